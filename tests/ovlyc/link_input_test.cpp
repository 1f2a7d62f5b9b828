// The receive dispatcher: each check and drop rule, what reaches the later
// stages, and which senders are learned.
#include "link_stub.h"

#include "base/err_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_eip.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_tun.h"
#include "sys/ip46_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

using namespace linkstub;

namespace {

const uint32_t kPeer = Ip("198.51.100.7");  // sender's UDP endpoint
const uint16_t kPeerPort = htons(40000);
const uint32_t kNode = Ip("198.51.100.20");  // an alive public node
const uint16_t kNodePort = htons(16001);
const uint32_t kOwn = Ip("203.0.113.2");
const uint32_t kOther = Ip("203.0.113.3");
const uint32_t kNodeOverlay = Ip("100.71.0.9");

class LinkInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        Install();
        S().vid = htonl(1234567);
        S().tun_ip = kOwn;
        S().token = 0xdeadbeef;
        for (uint32_t i = 0; i < OVLYC_SCRAMBLE_KEY_LEN; i++) S().key[i] = static_cast<uint8_t>(0x31 * i + 5);
        S().alive_addr = kNode;
        S().alive_port = kNodePort;
        const uint8_t session[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        OVLYC_ENCRYPT_SetKey(session, 32);
    }
    void TearDown() override { OVLYC_ENCRYPT_SetKey(nullptr, 0); }
    int Input(const Bytes &d, uint32_t from = kPeer, uint16_t port = kPeerPort)
    {
        Buf b(d);
        return ovlyc_link_input(from, port, &b.vb);
    }
};

// Datagrams that never get past the header checks reach nothing.
TEST_F(LinkInput, MalformedHeadersAndUnhandledTypesAreDropped)
{
    const Bytes pkt = Ipv4(kOther, kOwn, 40);
    Bytes good = Datagram(0, 6, kOther, kOwn, pkt);
    Bytes under = good;
    under[1] = (under[1] & 0xF0) | 5;
    Bytes past = Datagram(0, 6 | 0x20 | 0x40, kOther, kOwn, {});
    past[1] = (past[1] & 0xF0) | 7;  // 28 bytes of header in 24
    Bytes badsum = Datagram(0, 6 | 0x20, kOther, kOwn, pkt);
    badsum[13] ^= 0x01;
    struct Case {
        const char *name;
        Bytes d;
        int rc;
    } cases[] = {
        {"short datagram", Bytes(good.begin(), good.begin() + 23), -1},
        {"header under 6 words", under, -1},
        {"header past the end", past, -1},
        {"bad checksum", badsum, -1},
        {"type 4", Datagram(4, 6, kOther, kOwn, pkt), -7},
        {"type 0 plain from a peer", Datagram(0, 6 | 0x40, kOther, kOwn, pkt), -14},
        {"type 5 plain from a peer", Datagram(5, 6 | 0x40, kOther, 0, pkt), -14},
        {"type 6 from a peer", Datagram(6, 6 | 0x40, kOther, 0, pkt), -14},
        {"type 7 from a peer", Datagram(7, 6 | 0x40, kOther, 0, pkt), -14},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        S().calls.clear();
        EXPECT_EQ(Input(c.d), c.rc);
        EXPECT_TRUE(S().calls.empty()) << S().calls.front().what;
    }
    for (uint8_t type = 8; type <= 15; type++) {
        SCOPED_TRACE(int(type));
        S().calls.clear();
        EXPECT_EQ(Input(Datagram(type, 6, kOther, kOwn, pkt)), RC_NOT_SUPPORT);
        EXPECT_TRUE(S().calls.empty());
    }
    // The high nibble of byte 0 is not part of the type.
    S().calls.clear();
    Bytes hi = Datagram(0x13, 6, kOther, kOwn, pkt);
    EXPECT_EQ(Input(hi), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"text_input"});
}

// A type 0 packet from a peer: decrypted with the session key, its sender
// learned, the lists and the filter asked, then written to the TUN device.
TEST_F(LinkInput, PacketFromAPeerReachesTheTunDevice)
{
    const Bytes pkt = Ipv4(kOther, kOwn, 61);
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, pkt)), 61);
    EXPECT_EQ(Names(), (std::vector<std::string>{"learn", "blist", "wlist", "filter", "eip_lookup", "tun_output"}));
    auto learn = CallsOf("learn");
    EXPECT_EQ(learn[0].addr, kPeer);
    EXPECT_EQ(learn[0].port, kPeerPort);
    EXPECT_EQ(learn[0].addr2, kOther);
    EXPECT_EQ(CallsOf("blist")[0].addr2, ntohl(kOther));
    auto filter = CallsOf("filter");
    EXPECT_EQ(filter[0].word, uint32_t(OVLYC_DIR_INPUT));
    EXPECT_EQ(filter[0].addr2, 0u);
    EXPECT_EQ(CallsOf("tun_output")[0].data, pkt);
}

// The plain-header flag skips the unscramble; the header must then be plain.
TEST_F(LinkInput, PlainHeaderIsCheckedWithoutUnscrambling)
{
    const Bytes pkt = Ipv4(kOther, kOwn, 20);
    EXPECT_EQ(Input(Datagram(0, 6 | 0x20, kOther, kOwn, pkt)), 20);
    // A scrambled header sent with the flag set fails the checksum.
    Bytes d = Datagram(0, 6, kOther, kOwn, pkt);
    d[1] |= 0x20;
    S().calls.clear();
    EXPECT_EQ(Input(d), -1);
    EXPECT_TRUE(S().calls.empty());
}

TEST_F(LinkInput, InnerPacketOf19BytesIsDroppedAnd20Pass)
{
    Bytes p19 = Ipv4(kOther, kOwn, 20);
    p19.pop_back();
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, p19)), -1);
    EXPECT_TRUE(CallsOf("tun_output").empty());
    EXPECT_TRUE(CallsOf("filter").empty());
    S().calls.clear();
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, Ipv4(kOther, kOwn, 20))), 20);
    EXPECT_EQ(CallsOf("filter").size(), 1u);
    EXPECT_EQ(CallsOf("tun_output").size(), 1u);
}

TEST_F(LinkInput, FailedDecryptionIsDroppedAndNotLearned)
{
    std::vector<Bytes> sent;
    for (int n = 0; n < 8; n++) sent.push_back(Datagram(0, 6, kOther, kOwn, Ipv4(kOther, kOwn, 40 + n)));
    Bytes d = sent[0];
    const uint8_t other_key[32] = {9, 9, 9};
    OVLYC_ENCRYPT_SetKey(other_key, 32);
    // Under the wrong key the padding is almost never right; whatever gets
    // through never arrives intact, and a refused one is neither learned
    // nor written.
    int dropped = 0;
    for (const Bytes &x : sent) {
        S().calls.clear();
        if (Input(x) < 0) {
            dropped++;
            EXPECT_TRUE(S().calls.empty());
        }
    }
    EXPECT_GT(dropped, 0);
    // Not whole blocks: always refused.
    d.pop_back();
    S().calls.clear();
    EXPECT_LT(Input(d), 0);
    EXPECT_TRUE(S().calls.empty());
}

// Datagrams forged without the session key: CBC padding alone lets about
// one random payload in 256 decrypt. None of them may make the sender a
// peer's endpoint or reach the device.
TEST_F(LinkInput, ForgedPayloadsNeitherTeachAnEndpointNorReachTheDevice)
{
    const uint32_t before = OVLYC_LINK_GetBadPayloads();
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<uint8_t>(state >> 16);
    };
    const int kForged = 4096;
    for (int n = 0; n < kForged; n++) {
        Bytes junk(16 * (1 + n % 4));
        for (uint8_t &b : junk) b = next();
        Bytes d = Datagram(0, 6 | 0x40, kOther, kOwn, junk);
        d[1] &= static_cast<uint8_t>(~0x40);  // "encrypted": outside the checksum and the scramble
        (void)Input(d);
    }
    EXPECT_TRUE(CallsOf("learn").empty()) << CallsOf("learn").size() << " of " << kForged << " taught an endpoint";
    EXPECT_TRUE(CallsOf("tun_output").empty()) << CallsOf("tun_output").size() << " reached the device";
    EXPECT_EQ(OVLYC_LINK_GetBadPayloads() - before, uint32_t(kForged));
}

// A payload that decrypts is a packet only when it is one whole, well-formed
// IPv4 packet; it teaches the sender's endpoint only when it also carries
// the header's own addresses (a routed or mapped packet is delivered, and
// its path is left to detection).
TEST_F(LinkInput, OnlyWellFormedPacketsPassAndOnlyTheirOwnAddressesTeach)
{
    auto with = [](Bytes p, uint32_t off, uint8_t v) {
        p[off] = v;
        return p;
    };
    auto resum = [](Bytes p) {
        p[10] = p[11] = 0;
        IP46_SetIPv4CheckSum(p.data());
        return p;
    };
    const Bytes good = Ipv4(kOther, kOwn, 40);
    Bytes longer = good;
    longer.push_back(0);  // total length says 40, 41 bytes came
    struct Case {
        const char *name;
        Bytes payload;
        bool delivered;
        bool learned;
    } cases[] = {
        {"well-formed, own addresses", good, true, true},
        {"IPv6 version", resum(with(good, 0, 0x65)), false, false},
        {"header length under 20", resum(with(good, 0, 0x44)), false, false},
        {"header length past the packet", with(Ipv4(kOther, kOwn, 24), 0, 0x47), false, false},
        {"total length short of the payload", resum(longer), false, false},
        {"total length past the payload", resum(with(good, 3, 41)), false, false},
        {"bad header checksum", with(good, 10, good[10] ^ 1), false, false},
        {"routed: another destination", Ipv4(kOther, Ip("10.1.2.3"), 40), true, false},
        {"mapped: a source in the sender's external network", Ipv4(Ip("10.7.0.2"), kOwn, 40), true, false},
    };
    S().neip_hop = kOther;
    S().neip_net = Ip("10.7.0.0");
    S().neip_mask = Ip("255.255.0.0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        S().calls.clear();
        const uint32_t before = OVLYC_LINK_GetBadPayloads();
        const int rc = Input(Datagram(0, 6, kOther, kOwn, c.payload));
        EXPECT_EQ(CallsOf("tun_output").size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(CallsOf("learn").size(), c.learned ? 1u : 0u);
        if (!c.delivered) {
            EXPECT_LT(rc, 0);
            EXPECT_TRUE(S().calls.empty());
            EXPECT_EQ(OVLYC_LINK_GetBadPayloads(), before + 1);
        }
    }
}

TEST_F(LinkInput, NoLearnFlagAndSourceZeroAreNotLearned)
{
    const Bytes pkt = Ipv4(kOther, kOwn, 30);
    EXPECT_EQ(Input(Datagram(0, 6 | 0x10, kOther, kOwn, pkt)), 30);
    // A header that names no member owns no source either.
    EXPECT_EQ(Input(Datagram(0, 6, 0, kOwn, pkt)), RC_NO_PERMIT);
    EXPECT_TRUE(CallsOf("learn").empty());
    EXPECT_EQ(CallsOf("tun_output").size(), 1u);
}

// Any member can seal a packet with any inner source; the host gets only
// the sources that member may use, and the rest are counted. A copy of a
// datagram already taken (the peer table knows its salt) goes nowhere.
TEST_F(LinkInput, MemberPacketsReachTheHostOnlyFromTheMembersOwnSources)
{
    S().route_hop = 0;
    S().neip_hop = kOther;
    S().neip_net = Ip("10.7.0.0");
    S().neip_mask = Ip("255.255.0.0");
    const uint32_t kThird = Ip("203.0.113.4");
    struct Case {
        const char *name;
        uint32_t inner_src;
        uint32_t route_hop;  // what our routes give for the inner source
        bool delivered;
    } cases[] = {
        {"its own address", kOther, 0, true},
        {"a network routed to it", Ip("192.0.2.7"), kOther, true},
        {"its external network", Ip("10.7.3.4"), 0, true},
        {"another member's address", kThird, 0, false},
        {"a network routed to another member", Ip("192.0.2.7"), kThird, false},
        {"outside every network", Ip("192.0.2.7"), 0, false},
        {"our own address", kOwn, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        S().calls.clear();
        S().route_hop = c.route_hop;
        const uint32_t spoofed = OVLYC_LINK_GetSpoofedSources();
        const int rc = Input(Datagram(0, 6 | 0x10, kOther, kOwn, Ipv4(c.inner_src, kOwn, 40)));
        EXPECT_EQ(CallsOf("tun_output").size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(OVLYC_LINK_GetSpoofedSources(), spoofed + (c.delivered ? 0 : 1));
        if (!c.delivered) {
            EXPECT_EQ(rc, RC_NO_PERMIT);
            EXPECT_TRUE(CallsOf("blist").empty());
        }
    }
    // The peer table calls it a replay: dropped before the lists, counted.
    S().calls.clear();
    S().learn_rc = RC_NO_PERMIT;
    const uint32_t replays = OVLYC_LINK_GetReplays();
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, Ipv4(kOther, kOwn, 40))), RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_LINK_GetReplays(), replays + 1);
    EXPECT_TRUE(CallsOf("blist").empty());
    EXPECT_TRUE(CallsOf("tun_output").empty());
    // Public nodes carry outside users' packets: no such check.
    S().calls.clear();
    EXPECT_EQ(Input(Datagram(0, 6 | 0x40, kNodeOverlay, kOwn, Ipv4(kThird, kOwn, 24)), kNode, kNodePort), 24);
}

// The first sender stands in for the packet's source in the lists and the
// filter, but only from a header that holds the whole option.
TEST_F(LinkInput, FirstSenderOptionReachesTheListsAndTheFilter)
{
    const Bytes pkt = Ipv4(kOther, kOwn, 30);
    const uint32_t first = Ip("198.51.100.99");
    const uint16_t first_port = htons(5353);
    EXPECT_EQ(Input(Datagram(0, 8, kOther, kOwn, pkt, first, first_port)), 30);
    EXPECT_EQ(CallsOf("blist")[0].addr2, ntohl(first));
    EXPECT_EQ(CallsOf("wlist")[0].addr2, ntohl(first));
    EXPECT_EQ(CallsOf("filter")[0].addr2, first);
    EXPECT_EQ(CallsOf("filter")[0].port2, first_port);

    // Seven words cannot hold the address: the packet's own source counts.
    S().calls.clear();
    Bytes d7 = Datagram(0, 7, kOther, kOwn, pkt);
    EXPECT_EQ(Input(d7), 30);
    EXPECT_EQ(CallsOf("blist")[0].addr2, ntohl(kOther));
    EXPECT_EQ(CallsOf("filter")[0].addr2, 0u);

    // A listed first sender is refused before the filter.
    S().calls.clear();
    S().blist_addr = ntohl(first);
    EXPECT_EQ(Input(Datagram(0, 8, kOther, kOwn, pkt, first, first_port)), RC_NO_PERMIT);
    EXPECT_TRUE(CallsOf("filter").empty());
    EXPECT_TRUE(CallsOf("tun_output").empty());
    // A white list that does not hold the sender refuses it too.
    S().calls.clear();
    S().blist_addr = 0;
    S().wlist_on = true;
    S().wlist_addr = ntohl(kOther);
    EXPECT_EQ(Input(Datagram(0, 8, kOther, kOwn, pkt, first, first_port)), RC_NO_PERMIT);
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, pkt)), 30);
}

TEST_F(LinkInput, FilterRefusalAndDestinationMapping)
{
    const Bytes pkt = Ipv4(kOther, Ip("10.9.0.5"), 28);
    S().filter_rc = -14;
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, pkt)), RC_NO_PERMIT);
    EXPECT_TRUE(CallsOf("tun_output").empty());

    // 10.9.0.0/16 is the external network, 192.168.1.0 the base: 10.9.0.5
    // goes to 192.168.1.5.
    S().filter_rc = 0;
    S().eip_net = 0x0A090000;
    S().eip_mask = 0xFFFF0000;
    S().eip_base = 0xC0A80100;
    S().calls.clear();
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, pkt)), 28);
    Bytes out = CallsOf("tun_output")[0].data;
    uint32_t dst;
    std::memcpy(&dst, &out[16], 4);
    EXPECT_EQ(dst, Ip("192.168.1.5"));
    // An explicit rule wins.
    S().eip_rules = {{0x0A090005, 0xC0A80163}};
    S().calls.clear();
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, pkt)), 28);
    std::memcpy(&dst, &CallsOf("tun_output")[0].data[16], 4);
    EXPECT_EQ(dst, Ip("192.168.1.99"));
}

// Public nodes: their own cipher for sources in 100.71.0.0/16, and plain
// payloads only from an alive node.
TEST_F(LinkInput, PacketsFromPublicNodes)
{
    const Bytes pkt = Ipv4(kOther, kOwn, 24);
    EXPECT_EQ(Input(Datagram(0, 6 | 0x40, kNodeOverlay, kOwn, pkt), kNode, kNodePort), 24);
    EXPECT_EQ(Input(Datagram(0, 6 | 0x40, kNodeOverlay, kOwn, pkt), kNode, htons(1)), RC_NO_PERMIT);

    // Encrypted from a node's overlay address: the node's cipher, never the
    // session key (the stand-in's node cipher leaves the payload as is).
    // Bit 0x40 lies outside the checksum and the scramble.
    Bytes viaNode = Datagram(0, 6 | 0x40, kNodeOverlay, kOwn, pkt);
    viaNode[1] &= static_cast<uint8_t>(~0x40);
    S().calls.clear();
    EXPECT_EQ(Input(viaNode, kNode, kNodePort), 24);
    EXPECT_EQ(CallsOf("pnt_decrypt").size(), 1u);
    S().calls.clear();
    EXPECT_EQ(Input(viaNode, kPeer, kPeerPort), RC_NOT_FOUND);
    EXPECT_TRUE(CallsOf("learn").empty());
    EXPECT_TRUE(CallsOf("tun_output").empty());
}

TEST_F(LinkInput, ControlTypesGoToTheControlInputs)
{
    const Bytes body = {0x00, 0x07, 1, 2, 3};
    EXPECT_EQ(Input(Datagram(1, 6 | 0x40, 0, 0, body)), 0);
    EXPECT_EQ(Input(Datagram(2, 6 | 0x40, 0, 0, body)), 0);
    EXPECT_EQ(Input(Datagram(3, 6 | 0x40, 0, 0, body)), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"protocol_input", "protocol_input", "text_input"}));
    // The handler gets the whole datagram with the header unscrambled.
    Bytes got = CallsOf("text_input")[0].data;
    EXPECT_EQ(got.size(), 24 + body.size());
    EXPECT_EQ(got[1], 6 | 0x40 | 0x20);
    EXPECT_EQ(OVLYC_LINK_CheckChecksum(got.data(), 24), 1);
    EXPECT_EQ(CallsOf("text_input")[0].addr, kPeer);
}

TEST_F(LinkInput, ReliableUdpSegments)
{
    const Bytes seg = {'s', 'e', 'g', 'm', 'e', 'n', 't'};
    const uint32_t first = Ip("198.51.100.44");
    const uint16_t first_port = htons(443);
    // From an alive node, plain, with the first sender.
    EXPECT_EQ(Input(Datagram(5, 8 | 0x40, kNodeOverlay, 0, seg, first, first_port), kNode, kNodePort), 0);
    auto k = CallsOf("kcp_input");
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0].addr, kNode);
    EXPECT_EQ(k[0].addr2, first);
    EXPECT_EQ(k[0].port2, first_port);
    EXPECT_EQ(k[0].data, seg);
    // From a peer under the session key: taken after the decryption.
    S().calls.clear();
    EXPECT_EQ(Input(Datagram(5, 6, kOther, 0, seg)), 0);
    k = CallsOf("kcp_input");
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0].data, seg);
    EXPECT_EQ(k[0].addr2, 0u);
    // An empty one is passed on empty.
    S().calls.clear();
    EXPECT_EQ(Input(Datagram(5, 6 | 0x40, kNodeOverlay, 0, {}), kNode, kNodePort), 0);
    EXPECT_TRUE(CallsOf("kcp_input").at(0).data.empty());
    // Claiming a node's overlay address does not make a peer a node.
    S().calls.clear();
    EXPECT_EQ(Input(Datagram(5, 6, kNodeOverlay, 0, seg)), RC_NO_PERMIT);
    EXPECT_TRUE(S().calls.empty());
}

TEST_F(LinkInput, InnerPacketsByProtocol)
{
    Bytes tcp = Ipv4(kOther, kOwn, 40, 6);
    Bytes udp = Ipv4(kOther, kOwn, 28, 17);
    Bytes icmp = Ipv4(kOther, kOwn, 28, 1);
    Bytes d = Datagram(6, 6 | 0x40, kNodeOverlay, 0, tcp);
    // The selector byte is the first byte of the destination field.
    OVLYC_LINK_UnscrambleHeader(d.data(), 24, S().key);
    d[16] = 0x02;
    OVLYC_LINK_SetChecksum(d.data(), 24);
    EXPECT_EQ(Input(d, kNode, kNodePort), 0);
    Bytes viaNode = Datagram(6, 6 | 0x40, kNodeOverlay, 0, udp);
    viaNode[1] &= static_cast<uint8_t>(~0x40);  // the node's cipher, which the stand-in leaves as is
    EXPECT_EQ(Input(viaNode, kNode, kNodePort), 0);
    EXPECT_EQ(CallsOf("pnt_decrypt").size(), 1u);
    EXPECT_EQ(Input(Datagram(6, 6 | 0x40, kNodeOverlay, 0, icmp), kNode, kNodePort), RC_NOT_SUPPORT);
    Bytes short19(19, 0x45);
    EXPECT_EQ(Input(Datagram(6, 6 | 0x40, kNodeOverlay, 0, short19), kNode, kNodePort), -1);
    auto t = CallsOf("utcp_input");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].word, 2u);
    EXPECT_EQ(t[0].data, tcp);
    auto u = CallsOf("ur_input_inner");
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].addr, kNode);
    EXPECT_EQ(u[0].port, kNodePort);
}

TEST_F(LinkInput, RelayDatagramsGoWholeWithTheFirstSender)
{
    const Bytes body = {'p', 'i', 'n', 'g'};
    const uint32_t user = Ip("198.51.100.61");
    const uint16_t user_port = htons(9999);
    EXPECT_EQ(Input(Datagram(7, 8 | 0x40, kNodeOverlay, 0, body, user, user_port), kNode, kNodePort), 0);
    auto r = CallsOf("ur_input_link");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].addr2, user);
    EXPECT_EQ(r[0].port2, user_port);
    ASSERT_EQ(r[0].data.size(), 32 + body.size());
    EXPECT_EQ(r[0].data[0], 7);
    EXPECT_EQ(Bytes(r[0].data.begin() + 32, r[0].data.end()), body);
}

// Until the module's start-up wires the later stages in, the defaults drop
// what they would take and the lists let everything pass.
TEST_F(LinkInput, DefaultsDropLaterStagesInput)
{
    OVLYC_LINK_ResetHooks();
    OvlycLinkHooks h{};
    h.get_scramble_key = [] { return static_cast<const uint8_t *>(S().key); };
    OVLYC_LINK_SetHooks(&h);
    EXPECT_EQ(Input(Datagram(1, 6 | 0x40, 0, 0, {0, 1})), RC_NOT_SUPPORT);
    EXPECT_EQ(Input(Datagram(3, 6 | 0x40, 0, 0, {0, 1})), RC_NOT_SUPPORT);
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, Ipv4(kOther, kOwn, 20))), RC_NOT_SUPPORT);  // no device wired in
    EXPECT_EQ(Input(Datagram(5, 6 | 0x40, kNodeOverlay, 0, {1}), kNode, kNodePort), RC_NO_PERMIT);  // no node alive
    // With the device wired in, a packet still needs the tunnel feature and
    // an open device.
    h.tun_output = _ovlyc_tun_output;
    OVLYC_LINK_SetHooks(&h);
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, Ipv4(kOther, kOwn, 20))), 0);  // tunnel feature withdrawn
    OVLYC_CFG_SetFeature(OVLYC_FEATURE_TUN);
    EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, Ipv4(kOther, kOwn, 20))), RC_NOT_INIT);  // no TUN device yet
    OVLYC_CFG_SetFeature(0);
}

}  // namespace

namespace {

// The receive path through the real external-IP tables: the base mapping,
// then an explicit rule winning over it, each leaving a valid IP checksum.
TEST_F(LinkInput, DestinationMappingThroughTheEipTables)
{
    ASSERT_EQ(OVLYC_EipInit(), 0);
    OVLYC_EipClear();
    OvlycEipHooks quiet{[] {}, [] { return 0; }};
    OVLYC_EipSetHooks(&quiet);
    OvlycLinkHooks h{};
    h.eip_lookup = OVLYC_EipLookupHost;
    h.eip_get_network = OVLYC_EipGetNetwork;
    h.eip_get_base_ip = OVLYC_EipGetBaseIp;
    OVLYC_LINK_SetHooks(&h);
    ASSERT_EQ(_ovlyc_eip_set_network(0x0A080000, 0xFFFF0000), 0);
    OVLYC_EipSetBaseIp(0xC0A80100);
    Bytes pkt = Ipv4(kOther, Ip("10.8.0.20"), 28);
    auto ip_sum = [](const Bytes &p) {
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        return sum;
    };
    pkt[10] = pkt[11] = 0;
    const uint32_t c = ~ip_sum(pkt) & 0xFFFF;
    pkt[10] = static_cast<uint8_t>(c >> 8);
    pkt[11] = static_cast<uint8_t>(c);
    auto dst_of = [&] {
        S().calls.clear();
        EXPECT_EQ(Input(Datagram(0, 6, kOther, kOwn, pkt)), 28);
        const Bytes out = CallsOf("tun_output")[0].data;
        EXPECT_EQ(ip_sum(out), 0xFFFFu) << "IP checksum";
        uint32_t d;
        std::memcpy(&d, &out[16], 4);
        return d;
    };
    EXPECT_EQ(dst_of(), Ip("192.168.1.20"));
    ASSERT_EQ(OVLYC_EipAddRule(Ip("10.8.0.20"), Ip("192.168.1.99")), 0);
    EXPECT_EQ(dst_of(), Ip("192.168.1.99"));
    OVLYC_EipClear();
}

}  // namespace
