// The transmit path of TUN packets, the type 5/6/7 senders and the payload
// cipher, through a stand-in socket and TUN device.
#include "link_stub.h"

#include "base/err_utl.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

using namespace linkstub;

namespace {

const uint32_t kOwn = Ip("203.0.113.2");
const uint32_t kOther = Ip("203.0.113.3");
const uint32_t kNode = Ip("198.51.100.20");
const uint16_t kNodePort = htons(16001);

class LinkSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        Install();
        S().vid = htonl(1234567);
        S().tun_ip = kOwn;
        S().token = 0xdeadbeef;
        for (uint32_t i = 0; i < OVLYC_SCRAMBLE_KEY_LEN; i++) S().key[i] = static_cast<uint8_t>(0x17 * i + 3);
        const uint8_t session[32] = {0xc0, 0xff, 0xee};
        OVLYC_ENCRYPT_SetKey(session, 32);
    }
    void TearDown() override { OVLYC_ENCRYPT_SetKey(nullptr, 0); }
    // The datagram as a receiver sees it after its header checks.
    static Bytes Open(Bytes d)
    {
        EXPECT_EQ(d[1] & 0x20, 0) << "header goes out scrambled";
        OVLYC_LINK_UnscrambleHeader(d.data(), 24, S().key);
        EXPECT_EQ(OVLYC_LINK_CheckChecksum(d.data(), 24), 1);
        return d;
    }
};

TEST_F(LinkSend, PacketGoesToItsPeerEncryptedInTheStepsOrder)
{
    const Bytes pkt = Ipv4(kOwn, kOther, 84);
    Buf b(pkt);
    const int rc = _ovlyc_link_tun_pkt(&b.vb);
    EXPECT_EQ(rc, 1);  // the stand-in socket's result
    EXPECT_EQ(Names(), (std::vector<std::string>{"filter", "eip_lookup", "route", "vht_send"}));
    EXPECT_EQ(CallsOf("filter")[0].word, uint32_t(OVLYC_DIR_OUTPUT));
    auto s = CallsOf("vht_send");
    EXPECT_EQ(s[0].addr, kOther);
    Bytes d = Open(s[0].data);
    OvlycLinkHeader h;
    ASSERT_EQ(OVLYC_LINK_ReadHeader(d.data(), static_cast<uint32_t>(d.size()), &h), 0);
    EXPECT_EQ(h.type, 0);
    EXPECT_EQ(h.hlen, 6 | 0x20);
    EXPECT_EQ(h.vid, htonl(1234567));
    EXPECT_EQ(h.token, 0xdeadbeefu);
    EXPECT_EQ(h.dst, kOther);
    EXPECT_EQ(h.src, kOwn);
    EXPECT_EQ(d.size(), 24u + 96u);  // 84 padded to whole blocks
    // The receiver's decryption gives the packet back.
    Buf r(d);
    ASSERT_EQ(OVLYC_ENCRYPT_Decrypt(&r.vb), 0);
    const Bytes back = r.Data();
    EXPECT_EQ(Bytes(back.begin() + 24, back.end()), pkt);
    // In place: the header went into the head room.
    EXPECT_EQ(b.vb.offset, 256u - 24u);
}

TEST_F(LinkSend, RouteNextHopAndPublicNodeRange)
{
    S().route_hop = Ip("203.0.113.77");
    Buf b(Ipv4(kOwn, Ip("10.20.30.40"), 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&b.vb), 1);
    Bytes d = Open(CallsOf("vht_send").at(0).data);
    uint32_t dst;
    std::memcpy(&dst, &d[16], 4);
    EXPECT_EQ(dst, Ip("203.0.113.77"));

    // A next hop inside 100.71.0.0/16 is refused and nothing is sent.
    S().calls.clear();
    S().route_hop = Ip("100.71.3.4");
    Buf c(Ipv4(kOwn, Ip("10.20.30.40"), 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&c.vb), RC_NOT_SUPPORT);
    EXPECT_TRUE(CallsOf("vht_send").empty());
    S().route_hop = 0;
    Buf e(Ipv4(kOwn, Ip("100.71.0.1"), 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&e.vb), RC_NOT_SUPPORT);
    EXPECT_TRUE(CallsOf("vht_send").empty());
}

TEST_F(LinkSend, DropsBeforeTheHeader)
{
    // Not logged in: every packet kicks the login and returns its result.
    S().vid = 0;
    S().kick_rc = -29;
    Buf a(Ipv4(kOwn, kOther, 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&a.vb), RC_NOT_READY);
    Buf a2(Ipv4(kOwn, kOther, 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&a2.vb), RC_NOT_READY);
    EXPECT_EQ(Names(), (std::vector<std::string>{"kick", "kick"}));
    // No tunnel address: one is asked for.
    S().calls.clear();
    S().vid = htonl(1);
    S().tun_ip = 0;
    Buf b(Ipv4(kOwn, kOther, 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&b.vb), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"tunip_request"});
    // The filter's refusal is the result.
    S().calls.clear();
    S().tun_ip = kOwn;
    S().filter_rc = -14;
    Buf c(Ipv4(kOwn, kOther, 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&c.vb), RC_NO_PERMIT);
    EXPECT_EQ(Names(), std::vector<std::string>{"filter"});
    // Destination 0.
    S().calls.clear();
    S().filter_rc = 0;
    Buf d(Ipv4(kOwn, 0, 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&d.vb), -1);
    EXPECT_EQ(Names(), std::vector<std::string>{"filter"});
    // Shorter than an IPv4 header.
    S().calls.clear();
    Buf e(Bytes(19, 0x45));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&e.vb), -1);
    // Not IPv4 (the kernel sends IPv6 router solicitations on the device):
    // its bytes 16-19 are no destination, so nothing is filtered or sent.
    S().calls.clear();
    Bytes v6 = Ipv4(kOwn, kOther, 60);
    v6[0] = 0x60;
    Buf f(v6);
    EXPECT_EQ(_ovlyc_link_tun_pkt(&f.vb), -1);
    EXPECT_TRUE(Names().empty());
    for (Buf *x : {&a, &b, &c, &d, &e, &f}) EXPECT_EQ(x->vb.offset, 256u) << "nothing was prepended";
}

TEST_F(LinkSend, SourceMappingIntoTheExternalNetwork)
{
    // 192.168.1.0 is the base of the external network 10.9.0.0/16.
    S().eip_net = 0x0A090000;
    S().eip_mask = 0xFFFF0000;
    S().eip_base = 0xC0A80100;
    Buf b(Ipv4(Ip("192.168.1.5"), kOther, 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&b.vb), 1);
    Buf r(Open(CallsOf("vht_send").at(0).data));
    ASSERT_EQ(OVLYC_ENCRYPT_Decrypt(&r.vb), 0);
    uint32_t src;
    std::memcpy(&src, r.Data().data() + 24 + 12, 4);
    EXPECT_EQ(src, Ip("10.9.0.5"));
    // An explicit rule for the mapped address that belongs to another source
    // keeps the packet's own.
    S().calls.clear();
    S().eip_rules = {{0x0A090005, 0xC0A80163}};
    Buf c(Ipv4(Ip("192.168.1.5"), kOther, 40));
    EXPECT_EQ(_ovlyc_link_tun_pkt(&c.vb), 1);
    Buf r2(Open(CallsOf("vht_send").at(0).data));
    ASSERT_EQ(OVLYC_ENCRYPT_Decrypt(&r2.vb), 0);
    std::memcpy(&src, r2.Data().data() + 24 + 12, 4);
    EXPECT_EQ(src, Ip("192.168.1.5"));
}

TEST_F(LinkSend, SamePacketTwiceDiffersOnTheWire)
{
    const Bytes pkt = Ipv4(kOwn, kOther, 60);
    Buf a(pkt), b(pkt);
    ASSERT_EQ(_ovlyc_link_tun_pkt(&a.vb), 1);
    ASSERT_EQ(_ovlyc_link_tun_pkt(&b.vb), 1);
    auto s = CallsOf("vht_send");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(Bytes(s[0].data.begin() + 24, s[0].data.end()), Bytes(s[1].data.begin() + 24, s[1].data.end()));
}

// A packet that fills the buffer leaves no room for the padding: it is
// dropped, and the buffer (exactly its capacity, so ASan watches the end)
// is not written past.
TEST_F(LinkSend, OverlongPacketIsDroppedWithoutWritingPastTheBuffer)
{
    Buf b(Ipv4(kOwn, kOther, 1792), 256, 2048);
    EXPECT_EQ(_ovlyc_link_tun_pkt(&b.vb), -1);
    EXPECT_TRUE(CallsOf("vht_send").empty());
    // With 16 bytes less it fits (1776 + 24 + 16 padding = 1816 bytes).
    S().calls.clear();
    Buf c(Ipv4(kOwn, kOther, 1776), 256, 2048);
    EXPECT_EQ(_ovlyc_link_tun_pkt(&c.vb), 1);
    EXPECT_EQ(CallsOf("vht_send").at(0).data.size(), 24u + 1792u);
}

TEST_F(LinkSend, PayloadCipherPadsAndRestores)
{
    struct Case {
        uint32_t plain, cipher;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1380, 1392}};
    for (auto c : cases) {
        SCOPED_TRACE(c.plain);
        Bytes d(24, 0);
        d[1] = 6 | 0x40;
        for (uint32_t i = 0; i < c.plain; i++) d.push_back(static_cast<uint8_t>(i));
        Buf b(d);
        ASSERT_EQ(OVLYC_ENCRYPT_Encrypt(&b.vb), 0);
        EXPECT_EQ(b.vb.length, 24u + c.cipher);
        EXPECT_EQ(b.Data()[1], 6);
        ASSERT_EQ(OVLYC_ENCRYPT_Decrypt(&b.vb), 0);
        EXPECT_EQ(b.Data(), d);
    }
    // The all-zero key before any login still works.
    OVLYC_ENCRYPT_SetKey(nullptr, 0);
    Bytes d(24 + 5, 7);
    d[1] = 6 | 0x40;
    Buf z(d);
    ASSERT_EQ(OVLYC_ENCRYPT_Encrypt(&z.vb), 0);
    ASSERT_EQ(OVLYC_ENCRYPT_Decrypt(&z.vb), 0);
    EXPECT_EQ(z.Data(), d);
    // A key longer than 32 bytes is cut; a short one is zero-filled.
    uint8_t k40[40];
    for (int i = 0; i < 40; i++) k40[i] = static_cast<uint8_t>(i + 1);
    OVLYC_ENCRYPT_SetKey(k40, 40);
    uint8_t got[32];
    OVLYC_ENCRYPT_GetKey(got);
    EXPECT_EQ(std::memcmp(got, k40, 32), 0);
    OVLYC_ENCRYPT_SetKey(k40, 3);
    OVLYC_ENCRYPT_GetKey(got);
    EXPECT_EQ(got[2], 3);
    EXPECT_EQ(got[3], 0);
}

TEST_F(LinkSend, CipherRefusesBadHeadersAndMissingRoom)
{
    Bytes d(40, 1);
    d[1] = 5;
    Buf a(d);
    EXPECT_EQ(OVLYC_ENCRYPT_Encrypt(&a.vb), RC_BAD_PARAMS);
    d[1] = 11;  // 44 bytes of header in 40
    Buf b(d);
    EXPECT_EQ(OVLYC_ENCRYPT_Decrypt(&b.vb), RC_BAD_PARAMS);
    d[1] = 6;
    Buf c(d, 0, 40 + 15);  // 16 bytes of payload need 32
    EXPECT_EQ(OVLYC_ENCRYPT_Encrypt(&c.vb), RC_OUT_OF_RANGE);
    EXPECT_EQ(c.Data(), d);
}

TEST_F(LinkSend, PublicNodeSenders)
{
    const Bytes seg = {1, 2, 3, 4, 5};
    Buf k(seg);
    EXPECT_EQ(OVLYC_LINK_SendKcp(kNode, kNodePort, &k.vb), 1);
    Buf i(Ipv4(kOwn, kOther, 20, 6));
    EXPECT_EQ(OVLYC_LINK_SendInner(kNode, kNodePort, &i.vb), 1);
    OvlycLinkUdpRelayTarget t{kNode, kNodePort, Ip("198.51.100.61"), htons(9999), htons(53)};
    Buf r(seg);
    EXPECT_EQ(OVLYC_LINK_SendRelay(&t, &r.vb), 1);
    auto s = CallsOf("pnt_send_to");
    ASSERT_EQ(s.size(), 3u);
    const uint8_t types[] = {5, 6, 7};
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(s[n].addr, kNode);
        EXPECT_EQ(s[n].port, kNodePort);
        EXPECT_EQ(s[n].word, htonl(1234567)) << "the node's key word is the network id as sent";
        Bytes d = Open(s[n].data);
        EXPECT_EQ(d[0], types[n]);
        EXPECT_EQ(d[1] & 0x40, 0);
    }
    Bytes k5 = Open(s[0].data);
    EXPECT_EQ(Bytes(k5.begin() + 16, k5.begin() + 20), Bytes(4, 0));
    EXPECT_EQ(Bytes(k5.begin() + 24, k5.end()), seg) << "the node's method protects the payload, not this layer";
    Bytes r7 = Open(s[2].data);
    EXPECT_EQ(ToHex(Bytes(r7.begin() + 16, r7.begin() + 24)), "c633643d270f0035");

    // Not logged in: the login is kicked and nothing is sent.
    S().calls.clear();
    S().vid = 0;
    Buf n(seg);
    EXPECT_EQ(OVLYC_LINK_SendKcp(kNode, kNodePort, &n.vb), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"kick"});
}

TEST_F(LinkSend, ControlHeader)
{
    uint8_t h[24];
    ovlyc_link_build_ctrl_header(1, kOther, h);
    Bytes d = Open(Bytes(h, h + 24));
    OvlycLinkHeader x;
    ASSERT_EQ(OVLYC_LINK_ReadHeader(d.data(), 24, &x), 0);
    EXPECT_EQ(x.type, 1);
    EXPECT_EQ(x.hlen, 6 | 0x20);
    EXPECT_EQ(x.dst, kOther);
    EXPECT_EQ(x.src, kOwn);
    EXPECT_EQ(x.vid, htonl(1234567));
    EXPECT_EQ(x.token, 0xdeadbeefu);
}

}  // namespace
