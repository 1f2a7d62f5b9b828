// The link traces: written with their row's prefix only while the switch of
// category "link" is on.
#include "link_stub.h"

#include "base/ic_bs.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

using namespace linkstub;

namespace {

// Feeds the link layer good and damaged packets in both directions and checks which trace lines
// come out. The fixture registers _sink as a log output, and its user block carries the address of
// the fixture's line list, so the tests can search the collected text. Hooks, debug switches and
// the encryption key outlive a single test, so SetUp reinstalls the hooks and TearDown turns the
// switches off.
void _sink(const char *text, void *user)
{
    std::vector<std::string> *lines;
    std::memcpy(&lines, user, sizeof(lines));
    lines->push_back(text);
}

class LinkTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        Install();
        S().vid = htonl(1234567);
        S().tun_ip = Ip("203.0.113.2");
        unsigned char user[IC_USER_SIZE] = {};
        std::vector<std::string> *p = &lines_;
        // The address of lines_ goes into the block as raw bytes, and _sink copies it out the same
        // way; both sides must keep this layout.
        std::memcpy(user, &p, sizeof(p));
        out_ = IC_RegOutput(_sink, user, IC_LEVEL_INFO);
        ASSERT_NE(out_, nullptr);
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        testing::internal::GetCapturedStdout();
        // The output has to go before the fixture does, or _sink would write through the address
        // of a destroyed lines_.
        IC_UnRegOutput(out_);
        OVLYC_TUN_DebugSet("all", "all", 0);
    }
    // Everything printed, prefixes and lines run together.
    std::string Text()
    {
        std::string t;
        for (auto &l : lines_) t += l;
        return t;
    }
    void Exercise()
    {
        Buf zero(Ipv4(Ip("203.0.113.2"), 0, 40));
        _ovlyc_link_tun_pkt(&zero.vb);
        Buf ok(Ipv4(Ip("203.0.113.2"), Ip("203.0.113.3"), 40));
        _ovlyc_link_tun_pkt(&ok.vb);
        // A header of six words takes 24 bytes, so 23 is one byte short.
        Buf shortd(Bytes(23, 0));
        ovlyc_link_input(Ip("198.51.100.7"), htons(40000), &shortd.vb);
        // 0x20 leaves the header unscrambled, so the bit flipped in byte 9 damages a plain header
        // and the check fails.
        Bytes bad = Datagram(0, 6 | 0x20, Ip("203.0.113.3"), Ip("203.0.113.2"), Ipv4(0, 0, 20));
        bad[9] ^= 1;
        Buf badsum(bad);
        ovlyc_link_input(Ip("198.51.100.7"), htons(40000), &badsum.vb);
        Buf in(Datagram(0, 6, Ip("203.0.113.3"), Ip("203.0.113.2"), Ipv4(0, 0, 20)));
        ovlyc_link_input(Ip("198.51.100.7"), htons(40000), &in.vb);
    }

    std::vector<std::string> lines_;
    IcOutput *out_ = nullptr;
};

TEST_F(LinkTrace, SilentWhileTheSwitchIsOff)
{
    Exercise();
    EXPECT_EQ(Text(), "");
}

TEST_F(LinkTrace, ProcessAndErrorLines)
{
    ASSERT_EQ(OVLYC_TUN_DebugSet("link", "all", 1), 3);
    Exercise();
    const std::string t = Text();
    EXPECT_NE(t.find("[ovlyc:link:error] Send packet dst ip invalid \r\n"), std::string::npos) << t;
    // 64 is the 40-byte packet plus a 24-byte header.
    EXPECT_NE(t.find("[ovlyc:link:process] Send 64 bytes pkt, type:0, vni:1234567, 203.0.113.2->203.0.113.3\r\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("[ovlyc:link:error] Recv packet length error, length:23 \r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("[ovlyc:link:error] Link check error packet"), std::string::npos) << t;
    EXPECT_NE(t.find("[ovlyc:link:process] Recv packet from ip 203.0.113.3, bytes 56 type 0\r\n"), std::string::npos)
        << t;
}

// Payloads that do not open come from anyone at any rate: each is counted,
// but the trace says so only a few times a second.
TEST_F(LinkTrace, PayloadsThatDoNotOpenAreCountedAndTracedSparingly)
{
    OVLYC_TUN_DebugSet("link", "error", 1);
    const uint8_t key[32] = {7};
    OVLYC_ENCRYPT_SetKey(key, 32);
    const uint32_t before = OVLYC_LINK_GetBadPayloads();
    const int kJunk = 200;
    for (int n = 0; n < kJunk; n++) {
        Bytes junk(32);
        // 31 is odd, so the first byte, n * 31 modulo 256, differs in all 200 rounds.
        for (uint32_t i = 0; i < junk.size(); i++) junk[i] = static_cast<uint8_t>(n * 31 + i * 7);
        Bytes d = Datagram(0, 6 | 0x40, Ip("203.0.113.3"), Ip("203.0.113.2"), junk);
        // Built with 0x40, the junk goes in unencrypted; clearing the bit afterwards makes the
        // receiver try to open it.
        d[1] &= static_cast<uint8_t>(~0x40);
        Buf b(d);
        EXPECT_LT(ovlyc_link_input(Ip("198.51.100.7"), htons(40000), &b.vb), 0);
    }
    // The counter runs on across tests, so only its growth is compared.
    EXPECT_EQ(OVLYC_LINK_GetBadPayloads() - before, uint32_t(kJunk));
    int traced = 0;
    for (const std::string &l : lines_) traced += l.find("in all)") != std::string::npos;
    EXPECT_GE(traced, 1);
    EXPECT_LE(traced, 8) << Text();  // four a second, the run may straddle one second's end
    OVLYC_ENCRYPT_SetKey(nullptr, 0);
}

}  // namespace
