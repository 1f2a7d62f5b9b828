// The overlay's stateful filter over the real ACL engine: the binding of
// "mirvak.input" and "mirvak.output", sessions and their re-match after an
// ACL change, the pool limit and the expiry by state; and the black and
// white lists.
#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_bwlist.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"

#include "../framework/capture.h"
#include "common/cmd_tree.h"

#include "acl/acl_app.h"
#include "base/err_utl.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/muc_core.h"
#include "sys/time_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kA = 0xCB007101;  // 203.0.113.1, this host
constexpr uint32_t kB = 0xCB007102;  // 203.0.113.2, a peer
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kSynAck = 0x12, kFin = 0x11;

std::atomic<int64_t> g_now{0};
int64_t _clock() { return g_now.load(); }

// An IPv4 packet (host-order arguments) with a TCP, UDP or ICMP header.
std::vector<uint8_t> Pkt(uint8_t proto, uint32_t src, uint32_t dst, uint16_t sport = 0, uint16_t dport = 0,
                         uint8_t flags = 0)
{
    const uint32_t l4 = proto == 6 ? 20 : 8;
    std::vector<uint8_t> p(20 + l4, 0);
    p[0] = 0x45;
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = proto;
    const uint32_t s = htonl(src), d = htonl(dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    const uint16_t sp = htons(sport), dp = htons(dport);
    std::memcpy(&p[20], &sp, 2);
    std::memcpy(&p[22], &dp, 2);
    if (proto == 6) {
        p[32] = 0x50;
        p[33] = flags;
    }
    if (proto == 1) p[20] = 8;
    return p;
}

int Filter(std::vector<uint8_t> p, int direction, uint32_t src_override = 0, uint16_t sport_override = 0)
{
    return ovlyc_pkt_filter(p.data(), static_cast<uint32_t>(p.size()), src_override ? htonl(src_override) : 0,
                            sport_override ? htons(sport_override) : 0, direction);
}

class OvlycAclTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(CmdTree_SetUpOnce([] { AclApp_Init(); },
                                                  [] {
                                                      MucCore_Create(0);
                                                      OVLYC_MAIN_RcuInit();
                                                      ASSERT_EQ(OVLYC_SESS_Init(), 0);
                                                  }));
    }

    void SetUp() override
    {
        buf_ = CmdBuf_Create();
        ASSERT_NE(buf_, nullptr);
        OVLYC_ACL_Disable();
        OVLYC_CMD_NoBlacklist(0, nullptr, nullptr);
        OVLYC_CMD_NoWhitelist(0, nullptr, nullptr);
        Acl("clear-all ip-acl\nclear-all ip-group\n"
            "ip-acl mirvak.input\nquit\nip-acl mirvak.output\ndefault action permit\nquit");
        OVLYC_SESS_Clear();
        OVLYC_SESS_SetClock(_clock);
        g_now = TM_GetUtc() - 10;
    }
    void TearDown() override
    {
        OVLYC_ACL_Disable();
        OVLYC_SESS_Clear();
        CmdBuf_Destroy(buf_);
    }

    // Lines run in the acl view; the result of the last failing one.
    int Acl(const std::string &lines)
    {
        const int rc = CmdBuf_RunCmd(buf_, ("config-view\nacl-view\n" + lines + "\n").c_str());
        return rc;
    }
    std::string Printed() const { return CmdBuf_GetOutput(buf_); }
    uint64_t Hits(const char *list, uint32_t rule)
    {
        ListRule *lr = ACL_GetCtx(0)->ip_acl;
        IPAclRule *r = IPACL_FindRule(lr, IPACL_FindListID(lr, list), rule);
        return r ? r->hits.load() : ~0ull;
    }
    int32_t Refs(const char *list)
    {
        ListRule *lr = ACL_GetCtx(0)->ip_acl;
        return IPACL_GetRefCount(lr, IPACL_FindListID(lr, list));
    }
    int SessionDir(uint8_t proto, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport)
    {
        OvlycSessInfo info{};
        if (OVLYC_SESS_Find(proto, htonl(src), htonl(dst), htons(sport), htons(dport), &info) != 0) return -1;
        return info.direction;
    }
    std::string ShowSession()
    {
        CapturedChannel out;
        OVLYC_SESS_Show(0, nullptr, nullptr);
        return out.Take();
    }

    CmdBuf *buf_ = nullptr;
};

TEST_F(OvlycAclTest, BindingHoldsOneReferencePerListAndNoneWhenALIstIsMissing)
{
    CapturedChannel out;
    EXPECT_EQ(OVLYC_ACL_Enable(), 0);
    EXPECT_EQ(OVLYC_ACL_Enable(), 0);
    EXPECT_EQ(OVLYC_ACL_IsEnabled(), 1);
    EXPECT_EQ(Refs("mirvak.input"), 1);
    EXPECT_EQ(Refs("mirvak.output"), 1);
    EXPECT_EQ(Acl("no ip-acl mirvak.output"), RC_REF_NOT_ZERO);
    EXPECT_EQ(OVLYC_ACL_Disable(), 0);
    EXPECT_EQ(OVLYC_ACL_IsEnabled(), 0);
    EXPECT_EQ(Refs("mirvak.input"), 0);
    EXPECT_EQ(Refs("mirvak.output"), 0);

    EXPECT_EQ(Acl("no ip-acl mirvak.output"), 0);
    out.Take();
    EXPECT_EQ(OVLYC_ACL_Enable(), RC_ERROR);
    EXPECT_EQ(out.Take(), "IPACL mirvak.output not exist.\r\n");
    EXPECT_EQ(Refs("mirvak.input"), 0);
    EXPECT_EQ(OVLYC_ACL_IsEnabled(), 0);
    EXPECT_EQ(Acl("no ip-acl mirvak.input"), 0);
    EXPECT_EQ(OVLYC_ACL_Enable(), RC_ERROR);
    EXPECT_EQ(out.Take(), "IPACL mirvak.input not exist.\r\n");
}

// One row: a packet, its direction, what the filter answers, and the
// session that it leaves for the packet's own tuple (-1 none).
struct Step {
    const char *what;
    uint8_t proto;
    uint32_t src, dst;
    uint16_t sport, dport;
    uint8_t flags;
    int direction;
    int result;
    int session;  // direction of the session found afterwards, -1 none
};

TEST_F(OvlycAclTest, SessionsDecideWhichPacketsAreMatched)
{
    const int IN = OVLYC_DIR_INPUT, OUT = OVLYC_DIR_OUTPUT, DROP = RC_NO_PERMIT;
    // Binding off: everything passes and sessions are still kept.
    EXPECT_EQ(Filter(Pkt(17, kB, kA, 5000, 53), IN), 0);
    EXPECT_EQ(SessionDir(17, kB, kA, 5000, 53), IN);
    OVLYC_SESS_Clear();

    ASSERT_EQ(OVLYC_ACL_Enable(), 0);
    ASSERT_EQ(Acl("ip-acl mirvak.input\nrule 10 permit -t 6 -o 22"), 0);
    const Step steps[] = {
        {"new inbound flow, input denies", 17, kB, kA, 5000, 53, 0, IN, DROP, -1},
        {"new outbound flow, output permits", 17, kA, kB, 5001, 53, 0, OUT, 0, OUT},
        {"its reply passes on the session", 17, kB, kA, 53, 5001, 0, IN, 0, OUT},
        {"inbound ssh SYN permitted", 6, kB, kA, 40000, 22, kSyn, IN, 0, IN},
        {"TCP without SYN: matched, not recorded", 6, kB, kA, 40001, 22, kAck, IN, 0, -1},
        {"...matched again", 6, kB, kA, 40001, 22, kAck, IN, 0, -1},
        {"inbound SYN to a closed port", 6, kB, kA, 40002, 23, kSyn, IN, DROP, -1},
        {"outbound SYN", 6, kA, kB, 2000, 80, kSyn, OUT, 0, OUT},
        {"SYN-ACK reply", 6, kB, kA, 80, 2000, kSynAck, IN, 0, OUT},
        // Re-matched in the outbound order (the session is older than the
        // last change), then made anew in the SYN's direction.
        {"a SYN from the peer replaces the session", 6, kB, kA, 80, 2000, kSyn, IN, 0, IN},
        {"ICMP out", 1, kA, kB, 0, 0, 0, OUT, 0, OUT},
        {"ICMP back", 1, kB, kA, 0, 0, 0, IN, 0, OUT},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(Filter(Pkt(s.proto, s.src, s.dst, s.sport, s.dport, s.flags), s.direction), s.result) << s.what;
        EXPECT_EQ(SessionDir(s.proto, s.src, s.dst, s.sport, s.dport), s.session) << s.what;
    }
    EXPECT_EQ(Hits("mirvak.input", 10), 3u);  // the SYN and both ACKs

    // A SYN with a first sender's address and port: matched with them, and
    // the new session keeps them.
    EXPECT_EQ(Filter(Pkt(6, kB, kA, 80, 2000, kSyn), IN, 0x0A000009, 8080), RC_NO_PERMIT);
    ASSERT_EQ(Acl("ip-acl mirvak.input\nrule 20 permit -t 6 -s 10.0.0.9 -p 8080"), 0);
    EXPECT_EQ(Filter(Pkt(6, kB, kA, 80, 2000, kSyn), IN, 0x0A000009, 8080), 0);
    EXPECT_EQ(SessionDir(6, kB, kA, 80, 2000), IN);
    EXPECT_NE(
        ShowSession().find(" direction:in, state:syn_send, protocol:TCP, sip:10.0.0.9:8080, dip:203.0.113.1:2000 \r\n"),
        std::string::npos)
        << ShowSession();
}

TEST_F(OvlycAclTest, AChangeReMatchesInTheCreatingOrder)
{
    const int IN = OVLYC_DIR_INPUT, OUT = OVLYC_DIR_OUTPUT;
    ASSERT_EQ(OVLYC_ACL_Enable(), 0);
    const int64_t now = TM_GetUtc();
    g_now = now - 10;
    EXPECT_EQ(Filter(Pkt(6, kA, kB, 2001, 80, kSyn), OUT), 0);
    EXPECT_EQ(Filter(Pkt(17, kA, kB, 5002, 53), OUT), 0);
    // A deny for this host's connections to port 80, written in the
    // outbound order: the inbound reply is re-matched against the output
    // list with the tuple of the packet that made the session.
    ASSERT_EQ(Acl("ip-acl mirvak.output\nrule 1 deny -s 203.0.113.1 -o 80\nrule 2 permit -t 17"), 0);
    g_now = now + 100;
    EXPECT_EQ(Filter(Pkt(6, kB, kA, 80, 2001, kSynAck), IN), RC_NO_PERMIT);
    EXPECT_EQ(Hits("mirvak.output", 1), 1u);
    // Without the deny the next packet is matched once and passes; the
    // session is then newer than the change and is not matched again.
    ASSERT_EQ(Acl("ip-acl mirvak.output\nno rule 1\nrule 3 permit -t 6"), 0);
    EXPECT_EQ(Filter(Pkt(6, kB, kA, 80, 2001, kSynAck), IN), 0);
    EXPECT_EQ(Filter(Pkt(6, kA, kB, 2001, 80, kAck), OUT), 0);
    EXPECT_EQ(Filter(Pkt(6, kB, kA, 80, 2001, kAck), IN), 0);
    EXPECT_EQ(Hits("mirvak.output", 3), 1u);
    // A UDP session keeps its creation time: matched at every packet.
    EXPECT_EQ(Filter(Pkt(17, kB, kA, 53, 5002), IN), 0);
    EXPECT_EQ(Filter(Pkt(17, kA, kB, 5002, 53), OUT), 0);
    EXPECT_EQ(Filter(Pkt(17, kB, kA, 53, 5002), IN), 0);
    EXPECT_EQ(Hits("mirvak.output", 2), 3u);
    // No decision from the lists: input drops, output passes.
    ListRule *lr = ACL_GetCtx(0)->ip_acl;
    IPACL_SetDefaultAction(lr, IPACL_FindListID(lr, "mirvak.input"), ACL_UNDEF);
    IPACL_SetDefaultAction(lr, IPACL_FindListID(lr, "mirvak.output"), ACL_UNDEF);
    Acl("ip-acl mirvak.output\nno rule 2\nno rule 3");
    EXPECT_EQ(Filter(Pkt(17, kB, kA, 6000, 6000), IN), RC_NO_PERMIT);
    EXPECT_EQ(Filter(Pkt(17, kA, kB, 6001, 6001), OUT), 0);
    EXPECT_EQ(_ovlyc_acl_match_input(17, htonl(kB), htonl(kA), 1, 1), ACL_DENY);
    EXPECT_EQ(_ovlyc_acl_match_output(17, htonl(kA), htonl(kB), 1, 1), ACL_PERMIT);
}

TEST_F(OvlycAclTest, ThePoolLimitsSessionsNotTraffic)
{
    // More flows than records: every packet still passes.
    for (uint32_t i = 0; i < OVLYC_SESS_POOL + 500; i++)
        ASSERT_EQ(Filter(Pkt(17, kA, kB, static_cast<uint16_t>(1 + i / 60000), static_cast<uint16_t>(1 + i % 60000)),
                         OVLYC_DIR_OUTPUT),
                  0);
    const uint32_t held = OVLYC_SESS_Count();
    EXPECT_LE(held, OVLYC_SESS_POOL);
    EXPECT_GT(held, OVLYC_SESS_POOL / 2);
    EXPECT_EQ(Filter(Pkt(17, kA, kB, 9, 9), OVLYC_DIR_OUTPUT), 0);
    const std::string shown = ShowSession();
    size_t lines = 0;
    for (size_t p = shown.find("\r\n"); p != std::string::npos; p = shown.find("\r\n", p + 2)) lines++;
    EXPECT_EQ(lines, OVLYC_SESS_Count());
    EXPECT_LE(lines, OVLYC_SESS_POOL);
    OVLYC_SESS_Clear();
    EXPECT_EQ(OVLYC_SESS_Count(), 0u);
}

TEST_F(OvlycAclTest, SessionsExpireByState)
{
    // state 0 (UDP) 5 s, syn_send 10 s, established 300 s, closing 10 s. A
    // new entry's timer fires one tick after its time-out, a state change
    // re-arms it to fire after the state's time-out counted from then.
    struct Case {
        uint8_t proto;
        std::vector<uint8_t> flags;  // packets of the flow, outbound
        int lives;                   // ticks it survives
    };
    const Case cases[] = {
        {17, {0}, 5},
        {6, {kSyn}, 9},
        {6, {kSyn, kAck}, 299},
        {6, {kSyn, kAck, kFin}, 9},
    };
    for (const Case &c : cases) {
        OVLYC_SESS_Clear();
        for (uint8_t f : c.flags) ASSERT_EQ(Filter(Pkt(c.proto, kA, kB, 1234, 80, f), OVLYC_DIR_OUTPUT), 0);
        for (int t = 0; t < c.lives; t++) OVLYC_SESS_Tick();
        EXPECT_EQ(SessionDir(c.proto, kA, kB, 1234, 80), OVLYC_DIR_OUTPUT) << c.lives;
        OVLYC_SESS_Tick();
        OVLYC_SESS_Tick();
        EXPECT_EQ(SessionDir(c.proto, kA, kB, 1234, 80), -1) << c.lives;
        EXPECT_EQ(OVLYC_SESS_Count(), 0u);
    }
}

TEST_F(OvlycAclTest, MalformedTransportHeadersAreDropped)
{
    auto tcp = Pkt(6, kB, kA, 1, 2, kSyn);
    tcp.resize(30);
    tcp[3] = 30;
    EXPECT_EQ(Filter(tcp, OVLYC_DIR_OUTPUT), RC_NO_PERMIT);
    auto udp = Pkt(17, kB, kA, 1, 2);
    udp.resize(24);
    udp[3] = 24;
    EXPECT_EQ(Filter(udp, OVLYC_DIR_OUTPUT), RC_NO_PERMIT);
    uint8_t tiny[10] = {0x45};
    EXPECT_EQ(ovlyc_pkt_filter(tiny, sizeof tiny, 0, 0, OVLYC_DIR_INPUT), RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_SESS_Count(), 0u);
}

TEST_F(OvlycAclTest, BlackAndWhiteLists)
{
    CapturedChannel out;
    EXPECT_EQ(OVLYC_CMD_SetBlacklist(0, nullptr, nullptr), RC_NO_SUCH);
    EXPECT_EQ(out.Take(), "Can't find ip pool\r\n");
    EXPECT_EQ(OVLYC_BLIST_IsEnabled(), 0);
    EXPECT_EQ(OVLYC_BLIST_Match(kB), 0);
    EXPECT_EQ(OVLYC_WLIST_Match(kB), 1);
    ASSERT_EQ(Acl("ip-group mirvak.blist\nip 203.0.113.2\nquit\nip-group mirvak.wlist\nquit"), 0);
    EXPECT_EQ(OVLYC_CMD_SetBlacklist(0, nullptr, nullptr), 0);
    EXPECT_EQ(OVLYC_CMD_SetBlacklist(0, nullptr, nullptr), 0);
    EXPECT_EQ(OVLYC_CMD_SetWhitelist(0, nullptr, nullptr), 0);
    EXPECT_EQ(OVLYC_BLIST_IsEnabled(), 1);
    EXPECT_EQ(OVLYC_WLIST_IsEnabled(), 1);
    EXPECT_EQ(Acl("no ip-group mirvak.blist"), RC_REF_NOT_ZERO);
    EXPECT_EQ(OVLYC_BLIST_Match(kB), 1);
    EXPECT_EQ(OVLYC_BLIST_Match(kA), 0);
    // An empty white list refuses everyone.
    EXPECT_EQ(OVLYC_WLIST_Match(kA), 0);
    ASSERT_EQ(Acl("ip-group mirvak.wlist\nip 203.0.113.0/24"), 0);
    EXPECT_EQ(OVLYC_WLIST_Match(kA), 1);
    EXPECT_EQ(OVLYC_CMD_NoBlacklist(0, nullptr, nullptr), 0);
    EXPECT_EQ(OVLYC_CMD_NoWhitelist(0, nullptr, nullptr), 0);
    EXPECT_EQ(OVLYC_BLIST_Match(kB), 0);
    EXPECT_EQ(Acl("no ip-group mirvak.blist\nno ip-group mirvak.wlist"), 0);
}

}  // namespace
