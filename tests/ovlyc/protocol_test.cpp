// The binary control protocol, the control step and the peer table with a
// stand-in socket and a clock the tests move.
#include "ctrl_fixture.h"

#include "base/err_utl.h"
#include "base/random_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_protocol.h"
#include "ovlyc/ovlyc_sproto.h"
#include "ovlyc/ovlyc_vht.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

using namespace ctrltest;

namespace {

const uint32_t kPeer = Ip("203.0.113.22");      // another client's overlay address
const uint32_t kPeerUdp = Ip("198.51.100.22");  // its public endpoint
const uint16_t kPeerPort = htons(40022);
const uint32_t kStranger = Ip("198.51.100.4");

Bytes _fields(uint16_t opcode, uint32_t len_from_24)
{
    Bytes f(len_from_24, 0);
    f[0] = static_cast<uint8_t>(opcode >> 8);
    f[1] = static_cast<uint8_t>(opcode);
    return f;
}

void _put32(Bytes &f, uint32_t off_from_24, uint32_t raw) { std::memcpy(f.data() + off_from_24 - 24, &raw, 4); }
void _put16(Bytes &f, uint32_t off_from_24, uint16_t raw) { std::memcpy(f.data() + off_from_24 - 24, &raw, 2); }

class Protocol : public Ctrl {
protected:
    // A detect order of the server about kPeer at kPeerUdp:kPeerPort.
    int Order(uint32_t from = 0)
    {
        Bytes f = _fields(7, 12);
        _put16(f, 26, kPeerPort);
        _put32(f, 28, kPeerUdp);
        _put32(f, 32, kPeer);
        return FeedCtrl(1, f, from ? from : server_, server_port_);
    }

    // A row for overlay from a datagram at ip:port (a new row, or one
    // without an endpoint) whose path check that address answered: direct
    // there. What it sent is taken.
    void Prove(uint32_t overlay, uint32_t ip, uint16_t port, uint32_t salt)
    {
        ASSERT_EQ(OVLYC_VHT_Input(overlay, ip, port, salt, 1), 0);
        OvlycVhtEntry e{};
        ASSERT_EQ(OVLYC_VHT_Get(overlay, &e), 1);
        ASSERT_EQ(OVLYC_VHT_CheckAnswer(overlay, ip, port, e.nonce_cand), 1);
        ASSERT_EQ(OVLYC_VHT_Get(overlay, &e), 1);
        ASSERT_EQ(e.flags & (OVLYC_VHT_DIRECT | OVLYC_VHT_PROVISIONAL), OVLYC_VHT_DIRECT);
        ASSERT_EQ(e.ip, ip);
        Take();
    }
};

TEST_F(Protocol, ControlStepFollowsTheLoginState)
{
    QuietSettings();
    OVLYC_CFG_SetStart(0);
    LiveSettings();
    Take();
    EXPECT_EQ(ovlyc_protocol_timer(), 0);
    EXPECT_TRUE(Take().empty());  // stopped: nothing

    QuietSettings();
    OVLYC_CFG_SetStart(1);
    LiveSettings();
    for (int i = 0; i < 3; i++) {
        ovlyc_protocol_timer();
        Advance(5);
        auto sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].proto(), "VpcReq");
    }
    OVLYC_CFG_SetVpcId(htonl(1234567));
    ovlyc_protocol_kick();
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].proto(), "TunIPReq");

    Online();  // its own kick went out before the relay was known
    OVLYC_SPROTO_ResetStamps();
    OVLYC_PROTOCOL_ResetState();
    OVLYC_PNT_SetRelayServer(Ip("198.51.100.1"), htons(16001));
    ovlyc_protocol_kick();
    sent = Take();
    // Relay keepalive (26 bytes, destination 0), then the paced texts.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0].opcode(), 0);
    EXPECT_EQ(sent[0].wire.size(), 26u);
    EXPECT_EQ(sent[0].port, htons(16001));
    EXPECT_EQ(sent[0].u32(16), 0u);
    EXPECT_EQ(sent[1].proto(), "KeepaliveC");
    EXPECT_EQ(sent[2].proto(), "VerReq");
    EXPECT_EQ(sent[3].proto(), "GetPnReq");

    // Kicks within 5 s: no second relay keepalive or server keepalive, but
    // the public-node list is asked for on each step while no node is alive.
    Advance(2);
    ovlyc_protocol_kick();
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].proto(), "GetPnReq");
    Advance(3);
    ovlyc_protocol_timer();
    sent = Take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].opcode(), 0);
    EXPECT_EQ(sent[1].proto(), "KeepaliveC");
    EXPECT_EQ(sent[2].proto(), "GetPnReq");
}

// The check token of a KeepaliveS travels in every later header.
TEST_F(Protocol, CheckTokenGoesIntoLaterHeaders)
{
    Online();
    OVLYC_CFG_SetCheckToken(0x01020304);
    OVLYC_PNT_SetRelayServer(Ip("198.51.100.1"), htons(16001));
    ovlyc_protocol_kick();
    auto sent = Take();
    ASSERT_FALSE(sent.empty());
    for (const Sent &s : sent) {
        EXPECT_EQ(s.plain[8], 0x04);
        EXPECT_EQ(s.plain[11], 0x01);
    }
}

TEST_F(Protocol, FirstPacketToAnUnknownPeerAsksTheServerAndGoesByTheRelay)
{
    Online();
    const uint8_t dgram[40] = {7};
    EXPECT_EQ(ovlyc_vht_send(kPeer, dgram, sizeof(dgram)), 40);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode(), 6);
    EXPECT_EQ(sent[0].wire.size(), 36u);
    EXPECT_EQ(sent[0].u32(16), kPeer);
    EXPECT_EQ(sent[0].u32(32), kPeer);
    EXPECT_EQ(sent[0].ip, server_);
    // No usable relay yet: the registration server carries it.
    EXPECT_EQ(sent[1].ip, server_);
    EXPECT_EQ(sent[1].wire, Bytes(dgram, dgram + 40));
    OvlycVhtEntry e{};
    ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(e.ip, 0u);
    EXPECT_EQ(e.flags & OVLYC_VHT_DIRECT, 0);

    // Later packets: no second request; a usable relay now carries them.
    OVLYC_PNT_SetRelayServer(Ip("198.51.100.1"), htons(16001));
    OVLYC_PNT_SetRelayServer(Ip("198.51.100.1"), htons(16001));
    ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, htons(16001));
    EXPECT_EQ(OVLYC_VHT_Count(), 1);
}

TEST_F(Protocol, DetectOrderRequestAndReply)
{
    Online();
    // No entry for the peer: the order is ignored.
    EXPECT_EQ(Order(), 0);
    EXPECT_TRUE(Take().empty());

    const uint8_t dgram[30] = {};
    ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
    Take();
    // From anyone but the server: refused, the entry keeps no endpoint.
    EXPECT_EQ(Order(kStranger), RC_NO_PERMIT);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Order(), 0);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode(), 8);
    EXPECT_EQ(sent[0].ip, kPeerUdp);
    EXPECT_EQ(sent[0].port, kPeerPort);
    EXPECT_EQ(sent[0].u32(28), kPeer);
    EXPECT_EQ(sent[0].u32(32), Ip("203.0.113.11"));
    EXPECT_EQ(sent[0].u32(16), kPeer);

    // The peer's reply proves the path.
    Bytes reply = _fields(9, 12);
    _put32(reply, 28, kPeer);
    _put32(reply, 32, Ip("203.0.113.11"));
    EXPECT_EQ(FeedCtrl(2, reply, kPeerUdp, kPeerPort), 0);
    OvlycVhtEntry e{};
    ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(e.flags & OVLYC_VHT_DIRECT, OVLYC_VHT_DIRECT);
    ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ip, kPeerUdp);
    EXPECT_EQ(sent[0].port, kPeerPort);
}

// A detect request is answered, but its sender does not become the peer's
// endpoint: that comes only from a datagram that decrypted. An unknown
// requester gets its answer by the relay path and no row: a flood of
// requests naming invented peers fills nothing and asks the server nothing.
TEST_F(Protocol, DetectRequestIsAnsweredWithoutLearningTheSender)
{
    Online();
    Bytes req = _fields(8, 12);
    _put32(req, 28, Ip("203.0.113.11"));
    _put32(req, 32, kPeer);
    EXPECT_EQ(FeedCtrl(1, req, kPeerUdp, kPeerPort), 0);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), OVLYC_LINK_T_DETECT);
    EXPECT_EQ(sent[0].opcode(), 9);
    EXPECT_EQ(sent[0].u32(16), kPeer);
    EXPECT_EQ(sent[0].u32(28), Ip("203.0.113.11"));
    EXPECT_EQ(sent[0].u32(32), kPeer);
    EXPECT_EQ(sent[0].ip, server_);  // no usable relay yet: the server carries it
    OvlycVhtEntry e{};
    EXPECT_EQ(OVLYC_VHT_Get(kPeer, &e), 0);

    // A known requester is answered the way the table knows it.
    Prove(kPeer, kPeerUdp, kPeerPort, 1);
    EXPECT_EQ(FeedCtrl(1, req, kStranger, kPeerPort), 0);
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ip, kPeerUdp);
    ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(e.ip, kPeerUdp);

    const int kFlood = 1100;
    for (int i = 0; i < kFlood; i++) {
        _put32(req, 32, htonl(0xCB000000u + 0x10000u + static_cast<uint32_t>(i)));
        EXPECT_EQ(FeedCtrl(1, req, kStranger, htons(static_cast<uint16_t>(1000 + i))), 0);
    }
    sent = Take();
    EXPECT_EQ(OVLYC_VHT_Count(), 1);
    int to_server = 0;
    for (const Sent &s : sent) to_server += s.opcode() == 6;
    EXPECT_EQ(to_server, 0);

    // Short requests and datagrams without room for an opcode.
    EXPECT_EQ(FeedCtrl(1, _fields(8, 8), kPeerUdp, kPeerPort), -1);
    EXPECT_EQ(FeedCtrl(1, Bytes(1, 0), kPeerUdp, kPeerPort), -1);
    EXPECT_EQ(FeedCtrl(1, _fields(9, 4), kPeerUdp, kPeerPort), 0);  // short reply: ignored
    EXPECT_TRUE(Take().empty());
}

// A detect reply proves a path only when this client asked for one a moment
// ago, and only from the peer's endpoint or from the servers that carry
// what a peer sends by the relay path.
TEST_F(Protocol, DetectReplyIsTakenOnlyWhenAwaitedAndFromThePeerOrAServer)
{
    const uint32_t relay = Ip("198.51.100.1");
    const uint16_t relay_port = htons(16001);
    struct Case {
        const char *name;
        bool asked;
        double wait;  // seconds between request and reply
        uint32_t from;
        uint16_t port;
        bool taken;
    } cases[] = {
        {"unasked, from the peer", false, 0, kPeerUdp, kPeerPort, false},
        {"asked, from the peer", true, 0.5, kPeerUdp, kPeerPort, true},
        {"asked, from the peer's address, another port", true, 0.5, kPeerUdp, htons(40023), false},
        {"asked, from a stranger", true, 0.5, kStranger, kPeerPort, false},
        {"asked, from the server", true, 0.5, Ip("198.51.100.1"), htons(16000), true},
        {"asked, from the server's address, another port", true, 0.5, Ip("198.51.100.1"), htons(16005), false},
        {"asked, from the relay", true, 0.5, relay, relay_port, true},
        {"asked too long ago, from the peer", true, 6, kPeerUdp, kPeerPort, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLYC_VHT_Destroy();
        ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
        Online();
        OVLYC_PNT_SetRelayServer(relay, relay_port);
        const uint8_t dgram[30] = {};
        ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
        if (c.asked)
            EXPECT_EQ(Order(), 0);
        else
            OVLYC_VHT_SetEndpoint(kPeer, kPeerUdp, kPeerPort);
        Take();
        Advance(c.wait);
        Bytes reply = _fields(9, 12);
        _put32(reply, 28, kPeer);
        _put32(reply, 32, Ip("203.0.113.11"));
        EXPECT_EQ(FeedCtrl(2, reply, c.from, c.port), c.taken ? 0 : -14);
        OvlycVhtEntry e{};
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        EXPECT_EQ(e.flags & OVLYC_VHT_DIRECT, c.taken ? OVLYC_VHT_DIRECT : 0);
        // An answered request is answered once.
        if (c.taken) {
            EXPECT_EQ(FeedCtrl(2, reply, c.from, c.port), RC_NO_PERMIT);
        }
    }
}

// A peer that went silent loses its direct path at 20 s even while someone
// sends detect replies naming it every second: its probes go unanswered.
TEST_F(Protocol, RepliesFromOthersDoNotKeepADeadPathDirect)
{
    Online();
    Prove(kPeer, kPeerUdp, kPeerPort, 1);
    Bytes reply = _fields(9, 12);
    _put32(reply, 28, kPeer);
    _put32(reply, 32, Ip("203.0.113.11"));
    for (int s = 0; s < 25; s++) {
        Advance(1);
        _ovlyc_vht_timer();
        (void)FeedCtrl(2, reply, kStranger, htons(5555));
    }
    OvlycVhtEntry e{};
    ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(e.flags & OVLYC_VHT_DIRECT, 0);
    const uint8_t dgram[30] = {};
    Take();
    ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ip, server_);  // by the relay path again
}

// Rows without an endpoint come from packets to peers not yet known; they
// take at most part of the table, the oldest going first, and never push
// out a peer with an endpoint.
TEST_F(Protocol, RowsWithoutAnEndpointAreBoundedOldestFirst)
{
    Online();
    Prove(kPeer, kPeerUdp, kPeerPort, 1);
    const uint8_t dgram[30] = {};
    const uint32_t kSent = OVLYC_VHT_PENDING_MAX + 40;
    for (uint32_t i = 0; i < kSent; i++) {
        Advance(0.01);
        ovlyc_vht_send(htonl(0xCB020000u + i), dgram, sizeof(dgram));
    }
    Take();
    EXPECT_EQ(OVLYC_VHT_Count(), int(OVLYC_VHT_PENDING_MAX) + 1);
    OvlycVhtEntry e{};
    EXPECT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(OVLYC_VHT_Get(htonl(0xCB020000u), &e), 0);
    EXPECT_EQ(OVLYC_VHT_Get(htonl(0xCB020000u + 39), &e), 0);
    EXPECT_EQ(OVLYC_VHT_Get(htonl(0xCB020000u + 40), &e), 1);
    EXPECT_EQ(OVLYC_VHT_Get(htonl(0xCB020000u + kSent - 1), &e), 1);
}

// The server's orders count only from its address and port.
TEST_F(Protocol, OrdersFromTheServerAddressAtAnotherPortAreRefused)
{
    Online();
    const uint8_t dgram[30] = {};
    ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
    Take();
    Bytes f = _fields(7, 12);
    _put16(f, 26, kPeerPort);
    _put32(f, 28, kStranger);
    _put32(f, 32, kPeer);
    EXPECT_EQ(FeedCtrl(1, f, server_, htons(16005)), RC_NO_PERMIT);
    Bytes fwd = _fields(1026, 12);
    _put16(fwd, 26, htons(9));
    _put32(fwd, 28, kStranger);
    EXPECT_EQ(FeedCtrl(1, fwd, server_, htons(16005)), RC_NO_PERMIT);
    EXPECT_EQ(FeedCtrl(1, _fields(13, 8), server_, htons(16005)), RC_NO_PERMIT);
    EXPECT_TRUE(Take().empty());
    OvlycVhtEntry e{};
    ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(e.ip, 0u);
}

TEST_F(Protocol, PeerTableLearningRules)
{
    Online();
    const uint32_t priv = Ip("192.168.1.20");
    // A private sender makes no entry.
    OVLYC_VHT_Learn(kPeer, priv, kPeerPort);
    EXPECT_EQ(OVLYC_VHT_Count(), 0);
    // Public nodes' addresses are never learned.
    OVLYC_VHT_Learn(Ip("100.71.0.5"), kPeerUdp, kPeerPort);
    EXPECT_EQ(OVLYC_VHT_Count(), 0);
    // The first public address is kept, provisional, and checked; it is
    // direct once it answered.
    OVLYC_VHT_Learn(kPeer, kPeerUdp, kPeerPort);
    OvlycVhtEntry e{};
    ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(e.ip, kPeerUdp);
    EXPECT_EQ(e.flags, OVLYC_VHT_PROVISIONAL);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ip, kPeerUdp);
    EXPECT_EQ(OVLYC_VHT_CheckAnswer(kPeer, kPeerUdp, kPeerPort, e.nonce_cand), 1);
    ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(e.flags, OVLYC_VHT_DIRECT);
    // A private sender does not replace the public endpoint...
    OVLYC_VHT_Learn(kPeer, priv, htons(1));
    OVLYC_VHT_Get(kPeer, &e);
    EXPECT_EQ(e.ip, kPeerUdp);
    // ...but refreshes a direct entry that is already that address.
    const uint32_t other = Ip("203.0.113.33");
    OVLYC_VHT_Learn(other, kPeerUdp, kPeerPort);
    ASSERT_EQ(OVLYC_VHT_Get(other, &e), 1);
    EXPECT_EQ(OVLYC_VHT_CheckAnswer(other, kPeerUdp, kPeerPort, e.nonce_cand), 1);
    OVLYC_VHT_SetEndpoint(other, priv, htons(2));
    Advance(15);
    OVLYC_VHT_Learn(other, priv, htons(2));
    OVLYC_VHT_Get(other, &e);
    EXPECT_EQ(e.ip, priv);
    OvlycVhtEntry first{};
    OVLYC_VHT_Get(kPeer, &first);
    EXPECT_GT(e.last_seen, first.last_seen);
    EXPECT_EQ(OVLYC_VHT_SetEndpoint(Ip("203.0.113.99"), kPeerUdp, kPeerPort), RC_NOT_FOUND);
}

// The salts of the datagrams a peer sent lately are remembered, by time and
// by count: a copy is dropped while its salt is, from wherever it comes. A
// salt taken less than OVLYC_VHT_SALT_SEC ago, with fewer than
// OVLYC_VHT_SALTS_MAX taken since, is always remembered; none is after
// 2 x OVLYC_VHT_SALT_SEC, or once 2 x OVLYC_VHT_SALTS_MAX newer ones came. A
// copy's salt is not taken again. Bursts fill the generations by count, a
// trickle lets them age by time, with and without the ageing walk.
TEST_F(Protocol, CopiesOfAPeersDatagramsAreDroppedWhileTheirSaltIsRemembered)
{
    const uint32_t kCopier = Ip("198.51.100.66");
    const double kSec = OVLYC_VHT_SALT_SEC, kSlack = 0.01;
    struct Phase {
        const char *name;
        uint32_t datagrams;
        double step;     // seconds between datagrams
        uint32_t range;  // salts drawn from 0 to range - 1: repeats, 0 among them
        bool walk;       // the ageing walk runs every second meanwhile
    } const phases[] = {
        {"a burst", 6000, 0.001, 3000, true},      {"a trickle", 500, 0.6, 300, true},
        {"a steady flow", 4000, 0.02, 2000, true}, {"a trickle, no walk", 300, 1.1, 150, false},
        {"seldom, no walk", 40, 45, 20, false},    {"a burst, no walk", 7000, 0.0005, 4000, false},
    };
    struct Taken {
        double at;
        uint64_t index;
    };
    std::unordered_map<uint32_t, Taken> taken;
    uint64_t count = 0;
    double clock = 0, walked = 0;
    uint32_t last = 0;
    auto take = [&](uint32_t salt) {
        taken[salt] = {clock, count++};
        last = salt;
    };
    Prove(kPeer, kPeerUdp, kPeerPort, 0xFFFFFFFFu);
    take(0xFFFFFFFFu);
    uint32_t seed = 12345;
    for (const Phase &p : phases) {
        SCOPED_TRACE(p.name);
        for (uint32_t i = 0; i < p.datagrams; i++) {
            Advance(p.step);
            clock += p.step;
            if (p.walk && clock - walked >= 1) {
                _ovlyc_vht_timer();
                walked = clock;
            }
            seed = seed * 1103515245u + 12345u;
            const uint32_t salt = (seed >> 8) % p.range;
            const uint32_t from = (i % 3) ? kPeerUdp : kCopier;
            const auto it = taken.find(salt);
            const int rc = OVLYC_VHT_Input(kPeer, from, kPeerPort, salt, 1);
            if (it != taken.end()) {
                const double age = clock - it->second.at;
                const uint64_t since = count - 1 - it->second.index;
                SCOPED_TRACE(testing::Message() << "datagram " << i << " salt " << salt << " taken " << age
                                                << " s ago, " << since << " taken since");
                if (age < kSec - kSlack && since < OVLYC_VHT_SALTS_MAX) {
                    ASSERT_EQ(rc, RC_NO_PERMIT);
                } else if (age > 2 * kSec + kSlack || since >= 2 * OVLYC_VHT_SALTS_MAX) {
                    ASSERT_EQ(rc, 0);
                }
            }
            if (rc == 0) take(salt);
        }
    }
    // A datagram that may not teach the sender is checked all the same.
    EXPECT_EQ(OVLYC_VHT_Input(kPeer, kCopier, kPeerPort, last, 0), RC_NO_PERMIT);
}

// Someone on the path recorded many datagrams of a quiet peer and sends
// them again in turn, fast or slow, soon after or long after: a copy is
// caught from the second round on (from the first while the peer's own
// salts are remembered), for as long as a round takes less than
// OVLYC_VHT_SALT_SEC.
TEST_F(Protocol, ARecordedSetSentInTurnIsCaughtFromItsSecondRound)
{
    const uint32_t kCopier = Ip("198.51.100.66");
    const uint16_t kCopierPort = htons(7777);
    const double kSec = OVLYC_VHT_SALT_SEC;
    struct Case {
        const char *name;
        uint32_t sent;      // datagrams of the peer
        uint32_t recorded;  // the latest of them, sent again
        double interval;    // between copies
        double later;       // the first copy this long after the last datagram
        bool walk;
    } const cases[] = {
        {"a thousand, a round a second, at once", 1000, 1000, 0.001, 2, true},
        {"a thousand, a round in 50 s, at once", 1000, 1000, 0.05, 2, true},
        {"a thousand, a round a second, minutes later", 1000, 1000, 0.001, 3 * kSec, true},
        {"a thousand, a round in 50 s, minutes later", 1000, 1000, 0.05, 3 * kSec, false},
        {"two hundred, a round in 50 s, minutes later", 200, 200, 0.25, 3 * kSec, true},
        {"the latest thousand of three thousand, at once", 3000, 1000, 0.01, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLYC_VHT_Destroy();
        ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
        Online();
        double clock = 0, walked = 0;
        auto step = [&](double dt) {
            Advance(dt);
            clock += dt;
            if (c.walk && clock - walked >= 1) {
                _ovlyc_vht_timer();
                walked = clock;
            }
        };
        Prove(kPeer, kPeerUdp, kPeerPort, 1);
        const uint32_t first = c.sent - c.recorded;
        std::vector<double> taken_at(c.recorded);  // when each recorded salt was taken
        for (uint32_t i = 0; i < c.sent; i++) {
            step(0.005);
            ASSERT_EQ(OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, 1000 + i, 1), 0);
            if (i >= first) taken_at[i - first] = clock;
        }
        step(c.later);
        uint32_t passed = 0;
        for (uint32_t i = 0; i < c.recorded; i++) {
            step(c.interval);
            if (OVLYC_VHT_Input(kPeer, kCopier, kCopierPort, 1000 + first + i, 1) == 0) {
                passed++;
                taken_at[i] = clock;
            }
        }
        EXPECT_EQ(passed, c.later < kSec ? 0u : c.recorded);
        // Later rounds, while the copies' salts are younger than a generation.
        int rounds = 0;
        while (clock + c.interval - taken_at[0] < kSec - 0.01) {
            rounds++;
            for (uint32_t i = 0; i < c.recorded; i++) {
                step(c.interval);
                if (clock - taken_at[i] >= kSec - 0.01) break;
                ASSERT_EQ(OVLYC_VHT_Input(kPeer, kCopier, kCopierPort, 1000 + first + i, 1), RC_NO_PERMIT)
                    << "round " << rounds + 1 << ", copy " << i;
            }
        }
        EXPECT_GE(rounds, 1);
        // The copies changed nothing, and the path checks they set off went
        // unanswered.
        OvlycVhtEntry e{};
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        EXPECT_EQ(e.ip, kPeerUdp);
        Take();
    }
}

// Rows that carry traffic take larger salt sets from one pool for the
// whole table, never beyond OVLYC_VHT_SALT_BUDGET, and claims never beyond
// half of it. A row that finds the pool spent forgets its own oldest salts
// (its latest OVLYC_VHT_SALTS are still remembered), never another row's:
// a quiet peer keeps all it had. The pool gets everything back once the
// rows are quiet for two generations, or gone.
TEST_F(Protocol, SaltSetsComeFromABoundedPoolAndGoBack)
{
    const uint32_t kCopier = Ip("198.51.100.66");
    const uint32_t kBig = 2 * (2 * OVLYC_VHT_SALTS_MAX) * sizeof(uint32_t);  // a row at its most
    auto peer = [](uint32_t i) { return htonl(0xCB000100u + i); };
    auto ep = [](uint32_t i) { return htonl(0xC6336400u + 100 + i); };
    const uint8_t data[30] = {};
    // Peers this client sends to, vouched for by the server.
    auto own = [&](uint32_t i) {
        ovlyc_vht_send(peer(i), data, sizeof(data));
        ASSERT_EQ(OVLYC_VHT_SetEndpoint(peer(i), ep(i), kPeerPort), 0);
    };
    auto fill = [](uint32_t overlay, uint32_t ip, uint32_t first, uint32_t n) {
        for (uint32_t k = 0; k < n; k++) (void)OVLYC_VHT_Input(overlay, ip, kPeerPort, first + k, 1);
    };
    uint32_t salt = 1;
    struct Case {
        const char *name;
        bool claims;
        uint32_t limit;
    } const cases[] = {
        {"peers this client talks to", false, OVLYC_VHT_SALT_BUDGET},
        {"claims", true, OVLYC_VHT_SALT_BUDGET / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLYC_VHT_Destroy();
        ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
        ASSERT_EQ(OVLYC_VHT_GetSaltBytes(), 0u);
        Online();
        // The quiet peer: 1,000 datagrams, then silence.
        Prove(kPeer, kPeerUdp, kPeerPort, salt++);
        const uint32_t quiet_first = salt;
        fill(kPeer, kPeerUdp, salt, 1000);
        salt += 1000;
        const uint32_t quiet_bytes = OVLYC_VHT_GetSaltBytes();
        EXPECT_GT(quiet_bytes, 0u);
        const uint32_t rows = OVLYC_VHT_SALT_BUDGET / kBig + 4;
        for (uint32_t i = 0; i < rows; i++) {
            Advance(0.01);
            if (!c.claims) own(i);
            fill(peer(i), ep(i), salt, 3 * OVLYC_VHT_SALTS_MAX);
            salt += 3 * OVLYC_VHT_SALTS_MAX;
            ASSERT_LE(OVLYC_VHT_GetSaltBytes(), std::max(c.limit, quiet_bytes)) << "row " << i;
        }
        EXPECT_GT(OVLYC_VHT_GetSaltBytes() + kBig, c.limit);
        // The last row found the pool spent: its latest salts are still
        // caught.
        const uint32_t last = peer(rows - 1);
        for (uint32_t k = 1; k <= OVLYC_VHT_SALTS; k++)
            EXPECT_EQ(OVLYC_VHT_Input(last, kCopier, kPeerPort, salt - k, 1), RC_NO_PERMIT) << k;
        // The quiet peer lost nothing to them.
        for (uint32_t k = 0; k < 1000; k++)
            ASSERT_EQ(OVLYC_VHT_Input(kPeer, kCopier, htons(7777), quiet_first + k, 1), RC_NO_PERMIT) << k;
        // Quiet for two generations: all back, with the walk or without.
        Advance(2.0 * OVLYC_VHT_SALT_SEC + 1);
        _ovlyc_vht_timer();
        EXPECT_EQ(OVLYC_VHT_GetSaltBytes(), 0u);
        Take();
    }
    // A row that goes (unheard for OVLYC_VHT_EXPIRE_SEC, with no walk
    // between) gives its salts back with it.
    OVLYC_VHT_Destroy();
    ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
    Online();
    Prove(kPeer, kPeerUdp, kPeerPort, salt++);
    fill(kPeer, kPeerUdp, salt, 500);
    EXPECT_GT(OVLYC_VHT_GetSaltBytes(), 0u);
    Advance(OVLYC_VHT_EXPIRE_SEC + 1);
    _ovlyc_vht_timer();
    OvlycVhtEntry e{};
    EXPECT_EQ(OVLYC_VHT_Get(kPeer, &e), 0);
    EXPECT_EQ(OVLYC_VHT_GetSaltBytes(), 0u);
    // And so does the whole table.
    Prove(kPeer, kPeerUdp, kPeerPort, salt++);
    fill(kPeer, kPeerUdp, salt, 500);
    EXPECT_GT(OVLYC_VHT_GetSaltBytes(), 0u);
    OVLYC_VHT_Destroy();
    EXPECT_EQ(OVLYC_VHT_GetSaltBytes(), 0u);
    ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
}

// The first address a row hears proves nothing: it may be a copier's, with
// an old datagram of the peer. Nothing goes there until it answers a path
// check; meanwhile the peer goes by the relay, and the peer's own address,
// once heard, is checked and taken.
TEST_F(Protocol, TheFirstAddressARowHearsIsCheckedBeforeAnythingGoesThere)
{
    const uint32_t kCopier = Ip("198.51.100.66");
    const uint16_t kCopierPort = htons(7777);
    struct Case {
        const char *name;
        bool own_row;  // this client's own datagram made the row, without an endpoint
        bool answers;  // the first address answers its check (a key holder)
    } const cases[] = {
        {"a new row from a copy", false, false},
        {"a new row from a key holder's datagram", false, true},
        {"a row without an endpoint hears a copy", true, false},
        {"a row without an endpoint hears a key holder", true, true},
    };
    const uint8_t dgram[30] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLYC_VHT_Destroy();
        ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
        Online();
        uint32_t salt = 1;
        if (c.own_row) ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
        Take();
        ASSERT_EQ(OVLYC_VHT_Input(kPeer, kCopier, kCopierPort, salt++, 1), 0);
        auto sent = Take();
        ASSERT_EQ(sent.size(), 1u);  // the check, to that address alone
        EXPECT_EQ(sent[0].ip, kCopier);
        EXPECT_EQ(sent[0].wire.size(), size_t{OVLYC_LINK_CHECK_LEN});
        // More datagrams from there change nothing while it runs.
        for (int i = 0; i < 5; i++) {
            Advance(0.1);
            ASSERT_EQ(OVLYC_VHT_Input(kPeer, kCopier, kCopierPort, salt++, 1), 0);
        }
        EXPECT_TRUE(Take().empty());
        ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
        sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].ip, server_) << "sent to the unproved address";
        OvlycVhtEntry e{};
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        EXPECT_EQ(e.flags & OVLYC_VHT_DIRECT, 0);
        if (c.answers) {
            EXPECT_EQ(OVLYC_VHT_CheckAnswer(kPeer, kCopier, kCopierPort, e.nonce_cand), 1);
            ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
            sent = Take();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].ip, kCopier);
            continue;
        }
        // Unanswered: once more half-way, then nothing moves; the copies go on.
        for (int i = 0; i < 2 * int{OVLYC_VHT_CHECK_SEC}; i++) {
            Advance(1);
            _ovlyc_vht_timer();
            (void)OVLYC_VHT_Input(kPeer, kCopier, kCopierPort, salt++, 1);
        }
        ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
        sent = Take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().ip, server_);
        for (const Sent &s : sent) EXPECT_TRUE(s.ip == server_ || s.ip == kCopier);
        // The peer speaks from its own address: checked, answered, taken.
        Advance(OVLYC_VHT_CHECK_AGAIN_SEC + OVLYC_VHT_MOVE_SEC);
        (void)OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, salt++, 1);
        sent = Take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].ip, kPeerUdp);
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        EXPECT_EQ(OVLYC_VHT_CheckAnswer(kPeer, kPeerUdp, kPeerPort, e.nonce_cand), 1);
        Advance(double{OVLYC_VHT_CHECK_SEC});
        _ovlyc_vht_timer();
        Take();
        ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
        sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].ip, kPeerUdp);
        EXPECT_EQ(sent[0].port, kPeerPort);
    }
}

// Nothing in a datagram shows who sent it, so a fresh datagram from another
// address moves nothing by itself: while the peer is heard at its endpoint
// it is ignored; once the endpoint is quiet, both addresses get a sealed
// echo request. The row moves only when the new address answers and the
// old one does not; when both answer, the peer goes by the relay; when the
// new one does not, nothing changes and the next check waits.
TEST_F(Protocol, AnotherAddressTakesAPeerOnlyWhenItAnswersAndTheOldOneDoesNot)
{
    const uint32_t kOther = Ip("198.51.100.66");
    const uint16_t kOtherPort = htons(7777);
    struct Case {
        const char *name;
        bool cand_answers;
        bool old_answers;
        bool old_talks;       // a fresh datagram from the endpoint during the check
        bool answer_via_old;  // the candidate's answer comes from the endpoint's address
        uint32_t ip_after;
        bool contested;
    } cases[] = {
        {"the peer moved", true, false, false, false, kOther, false},
        {"a member answers, the peer too", true, true, false, false, kPeerUdp, true},
        {"a member answers, the peer talks", true, false, true, false, kPeerUdp, true},
        {"a copier cannot answer", false, true, false, false, kPeerUdp, false},
        {"nobody answers", false, false, false, false, kPeerUdp, false},
        {"a copier passed the request on to the peer", false, false, false, true, kPeerUdp, false},
    };
    const uint8_t dgram[30] = {};
    // Each request its own nonce, as from the real source.
    static uint32_t counter = 0;
    static const RandomSource kCounting = {[](void *, uint8_t *buf, uint32_t n) {
                                               for (uint32_t i = 0; i < n; i++)
                                                   buf[i] = static_cast<uint8_t>(++counter);
                                           },
                                           nullptr};
    RANDOM_SetSource(&kCounting);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLYC_VHT_Destroy();
        ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
        Online();
        uint32_t salt = 1;
        Prove(kPeer, kPeerUdp, kPeerPort, salt++);
        // Heard at its endpoint: the other address is not even checked.
        for (int i = 0; i < 6; i++) {
            Advance(0.5);
            OVLYC_VHT_Input(kPeer, kOther, kOtherPort, salt++, 1);
            if (i % 2) OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, salt++, 1);
        }
        EXPECT_TRUE(Take().empty());
        Advance(double{OVLYC_VHT_MOVE_SEC} + 0.5);
        // A copy of a datagram already taken starts nothing either.
        EXPECT_EQ(OVLYC_VHT_Input(kPeer, kOther, kOtherPort, salt - 1, 1), RC_NO_PERMIT);
        EXPECT_TRUE(Take().empty());
        OVLYC_VHT_Input(kPeer, kOther, kOtherPort, salt++, 1);
        auto sent = Take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].ip, kOther);
        EXPECT_EQ(sent[1].ip, kPeerUdp);
        for (const Sent &s : sent) {
            EXPECT_EQ(s.type(), OVLYC_LINK_T_PACKET);
            EXPECT_EQ(s.wire.size(), size_t{OVLYC_LINK_CHECK_LEN});
        }
        OvlycVhtEntry e{};
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        EXPECT_EQ(e.ip, kPeerUdp);  // still where it was while the check runs
        // More datagrams from the candidate start no second check.
        OVLYC_VHT_Input(kPeer, kOther, kOtherPort, salt++, 1);
        EXPECT_TRUE(Take().empty());
        if (c.cand_answers) {
            EXPECT_EQ(OVLYC_VHT_CheckAnswer(kPeer, kOther, kOtherPort, e.nonce_cand), 1);
        }
        if (c.answer_via_old) {
            EXPECT_EQ(OVLYC_VHT_CheckAnswer(kPeer, kPeerUdp, kPeerPort, e.nonce_cand), 1);
        }
        if (c.old_answers) {
            EXPECT_EQ(OVLYC_VHT_CheckAnswer(kPeer, kPeerUdp, kPeerPort, e.nonce_old), 1);
        }
        if (c.old_talks) OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, salt++, 1);
        // Unanswered requests go once more half-way, then the check ends.
        Advance(double{OVLYC_VHT_CHECK_SEC} / 2);
        _ovlyc_vht_timer();
        sent = Take();
        const bool old_ok = c.old_answers || c.old_talks;
        EXPECT_EQ(sent.size(), size_t{!c.cand_answers} + size_t{!old_ok});
        Advance(double{OVLYC_VHT_CHECK_SEC} / 2);
        _ovlyc_vht_timer();
        Take();
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        EXPECT_EQ(e.ip, c.ip_after);
        EXPECT_EQ((e.flags & OVLYC_VHT_CONTESTED) != 0, c.contested);
        ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
        sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].ip, c.contested ? server_ : c.ip_after);
        if (c.contested) {
            // The other address keeps the peer off either path; once it is
            // quiet long enough, the endpoint is followed again.
            Advance(OVLYC_VHT_CONTEST_SEC - 1);
            OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, salt++, 1);
            OVLYC_VHT_Input(kPeer, kOther, kOtherPort, salt++, 1);
            _ovlyc_vht_timer();
            Advance(2);
            _ovlyc_vht_timer();
            ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
            EXPECT_NE(e.flags & OVLYC_VHT_CONTESTED, 0);
            Advance(OVLYC_VHT_CONTEST_SEC);
            OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, salt++, 1);
            _ovlyc_vht_timer();
            Take();
            ovlyc_vht_send(kPeer, dgram, sizeof(dgram));
            sent = Take();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].ip, kPeerUdp);
        } else if (c.ip_after == kOther) {
            // Fresh traffic from where the row left wins it back at once.
            EXPECT_EQ(e.left_ip, kPeerUdp);
            Advance(0.1);
            OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, salt++, 1);
            ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
            EXPECT_EQ(e.ip, kPeerUdp);
            EXPECT_EQ(e.port, kPeerPort);
        } else {
            // A check that moved nothing makes the next one wait.
            OVLYC_VHT_Input(kPeer, kOther, kOtherPort, salt++, 1);
            EXPECT_TRUE(Take().empty());
            Advance(OVLYC_VHT_CHECK_AGAIN_SEC + OVLYC_VHT_MOVE_SEC);
            OVLYC_VHT_Input(kPeer, kOther, kOtherPort, salt++, 1);
            EXPECT_EQ(Take().size(), 2u);
        }
    }
}

// One socket may own only a few overlay addresses; sockets enough to fill
// the table get rows while there is room, and their later claims are
// refused without pushing out a row, the peer still talking included. A
// peer this client sends to later takes the place of the oldest claim and
// gets a request to the server.
TEST_F(Protocol, OneEndpointOwnsAFewAddressesAndAFullTableRefusesClaims)
{
    Online();
    const uint32_t refused = OVLYC_VHT_GetRefused(), evicted = OVLYC_VHT_GetEvicted();
    const uint32_t kMember = Ip("198.51.100.66");
    auto claim = [](uint32_t i) { return htonl(0x0AC80000u + i); };
    for (uint32_t i = 0; i < 2000; i++) OVLYC_VHT_Input(claim(i), kMember, htons(7777), i + 1, 1);
    EXPECT_EQ(OVLYC_VHT_Count(), int(OVLYC_VHT_PER_ENDPOINT));

    OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, 1, 1);
    const uint32_t kFill = OVLYC_VHT_MAX + 200;
    for (uint32_t i = 0; i < kFill; i++) {
        Advance(0.001);
        OVLYC_VHT_Input(claim(10000 + i), kMember, htons(static_cast<uint16_t>(20000 + i)), i + 1, 1);
        if (i % 100 == 0) OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, 2 + i, 1);  // still talking
    }
    EXPECT_EQ(OVLYC_VHT_Count(), int(OVLYC_VHT_MAX));
    OvlycVhtEntry e{};
    EXPECT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(OVLYC_VHT_Get(claim(0), &e), 1);
    EXPECT_EQ(OVLYC_VHT_Get(claim(10000), &e), 1);
    EXPECT_EQ(OVLYC_VHT_Get(claim(10000 + kFill - 1), &e), 0);
    const uint32_t room = OVLYC_VHT_MAX - OVLYC_VHT_PER_ENDPOINT - 1;
    EXPECT_EQ(OVLYC_VHT_GetRefused() - refused, 2000 - OVLYC_VHT_PER_ENDPOINT + kFill - room);
    EXPECT_EQ(OVLYC_VHT_GetEvicted(), evicted);

    const uint32_t kLater = Ip("203.0.113.44");
    const uint8_t dgram[30] = {};
    Take();
    ovlyc_vht_send(kLater, dgram, sizeof(dgram));
    auto sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode(), 6);
    EXPECT_EQ(sent[0].u32(32), kLater);
    EXPECT_EQ(sent[1].ip, server_);
    EXPECT_EQ(OVLYC_VHT_Get(kLater, &e), 1);
    EXPECT_EQ(OVLYC_VHT_Get(claim(0), &e), 0);
    EXPECT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
    EXPECT_EQ(OVLYC_VHT_GetEvicted(), evicted + 1);
}

// A member may claim addresses from as many endpoints as it likes, four
// each: claims from 1,024 sockets, four rounds over the table, push out no
// row, whatever made it, even the row heard least recently; those past
// the table's room are refused and counted.
TEST_F(Protocol, ClaimsFromManyEndpointsPushOutNoRow)
{
    enum How { kClaim, kDetected, kVouched, kOwnPending };
    struct Case {
        const char *name;
        How how;
    } const cases[] = {
        {"a claim", kClaim},
        {"a claim that answered a detect request", kDetected},
        {"a row the server vouched for", kVouched},
        {"a row for this client's own datagram, no endpoint yet", kOwnPending},
    };
    auto claim = [](uint32_t i) { return htonl(0x0AC80000u + i); };
    const uint8_t data[30] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLYC_VHT_Destroy();
        ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
        Online();
        if (c.how == kVouched || c.how == kOwnPending) {
            ovlyc_vht_send(kPeer, data, sizeof(data));
            if (c.how == kVouched) {
                EXPECT_EQ(Order(), 0);
            }
        } else {
            ASSERT_EQ(OVLYC_VHT_Input(kPeer, kPeerUdp, kPeerPort, 1, 1), 0);
        }
        if (c.how == kDetected) {
            OVLYC_VHT_DetectSent(kPeer);
            ASSERT_EQ(OVLYC_VHT_DetectReply(kPeer, kPeerUdp, kPeerPort, 0), 0);
        }
        OvlycVhtEntry before{};
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &before), 1);
        Take();
        const uint32_t refused = OVLYC_VHT_GetRefused(), evicted = OVLYC_VHT_GetEvicted();

        const uint32_t kClaims = 4 * OVLYC_VHT_MAX;
        for (uint32_t round = 0; round < 4; round++) {
            for (uint32_t i = 0; i < kClaims; i++) {
                if (i % 64 == 0) Advance(0.001);
                const uint16_t port = htons(static_cast<uint16_t>(20000 + i % OVLYC_VHT_MAX));
                OVLYC_VHT_Input(claim(i), Ip("198.51.100.66"), port, round * kClaims + i + 1, 1);
            }
        }
        EXPECT_EQ(OVLYC_VHT_Count(), int(OVLYC_VHT_MAX));
        OvlycVhtEntry e{};
        ASSERT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        EXPECT_EQ(e.ip, before.ip);
        EXPECT_EQ(e.port, before.port);
        // The first claims keep their rows (their later rounds refresh
        // them); every other one is refused, every round.
        const uint32_t room = OVLYC_VHT_MAX - 1;
        EXPECT_EQ(OVLYC_VHT_GetRefused() - refused, 4 * (kClaims - room));
        EXPECT_EQ(OVLYC_VHT_GetEvicted(), evicted);
        EXPECT_EQ(OVLYC_VHT_Get(claim(0), &e), 1);
        EXPECT_EQ(OVLYC_VHT_Get(claim(room), &e), 0);
    }
}

// In a full table, a row for this client's own datagram to a new address
// takes the place of the oldest claim that has not been heard since; with
// no claim left, that of the row heard least recently that the server did
// not vouch for; a vouched peer goes last.
TEST_F(Protocol, TheOwnersNewPeerTakesAClaimsPlaceBeforeAConfirmedOne)
{
    struct Case {
        const char *name;
        bool detected;     // the filling rows answered a detect request
        uint32_t evicted;  // index of the filling row that makes room
    } const cases[] = {
        {"filled with claims, the first one heard again", false, 1},
        {"filled with rows that answered a detect request, the first heard again", true, 1},
    };
    const uint8_t data[30] = {};
    auto peer = [](uint32_t i) { return htonl(0x0AC90000u + i); };
    auto endpoint = [](uint32_t i) { return htonl(0xC6336400u + 1 + i % 200); };
    auto port = [](uint32_t i) { return htons(static_cast<uint16_t>(30000 + i)); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVLYC_VHT_Destroy();
        ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
        Online();
        ovlyc_vht_send(kPeer, data, sizeof(data));
        ASSERT_EQ(Order(), 0);  // vouched, and heard before everyone else
        for (uint32_t i = 0; i + 1 < OVLYC_VHT_MAX; i++) {
            Advance(0.001);
            ASSERT_EQ(OVLYC_VHT_Input(peer(i), endpoint(i), port(i), 1, 1), 0);
            if (c.detected) {
                OVLYC_VHT_DetectSent(peer(i));
                ASSERT_EQ(OVLYC_VHT_DetectReply(peer(i), endpoint(i), port(i), 0), 0);
            } else {
                // Its path check answered: its datagrams count as heard.
                OvlycVhtEntry e{};
                ASSERT_EQ(OVLYC_VHT_Get(peer(i), &e), 1);
                ASSERT_EQ(OVLYC_VHT_CheckAnswer(peer(i), endpoint(i), port(i), e.nonce_cand), 1);
            }
        }
        ASSERT_EQ(OVLYC_VHT_Count(), int(OVLYC_VHT_MAX));
        Advance(0.001);
        OVLYC_VHT_Input(peer(0), endpoint(0), port(0), 2, 1);  // still talking
        Take();
        const uint32_t refused = OVLYC_VHT_GetRefused(), evicted = OVLYC_VHT_GetEvicted();
        OvlycVhtEntry e{};
        const uint32_t kClaim = Ip("10.202.0.1");
        OVLYC_VHT_Input(kClaim, Ip("198.51.100.66"), htons(7777), 1, 1);
        EXPECT_EQ(OVLYC_VHT_Get(kClaim, &e), 0);
        EXPECT_EQ(OVLYC_VHT_GetRefused(), refused + 1);

        const uint32_t kLater = Ip("203.0.113.44");
        ovlyc_vht_send(kLater, data, sizeof(data));
        auto sent = Take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].opcode(), 6);
        EXPECT_EQ(OVLYC_VHT_Get(kLater, &e), 1);
        EXPECT_EQ(OVLYC_VHT_GetEvicted(), evicted + 1);
        EXPECT_EQ(OVLYC_VHT_Get(kPeer, &e), 1);
        for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(OVLYC_VHT_Get(peer(i), &e), i == c.evicted ? 0 : 1) << i;
    }
}

// The per-endpoint counts follow rows as they are made, move to another
// endpoint and age out: after a random history, a new claim from an
// endpoint is taken exactly when fewer than four rows sit at it.
TEST_F(Protocol, EndpointSharesFollowRowsThatMoveAndAge)
{
    Online();
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const uint32_t kAddrs = 600, kEndpoints = 300;
    auto addr = [](uint32_t i) { return htonl(0x0ACA0000u + i); };
    auto ep_ip = [](uint32_t j) { return htonl(0xC6336400u + 1 + j % 50); };
    auto ep_port = [](uint32_t j) { return htons(static_cast<uint16_t>(40000 + j / 50)); };
    uint32_t salt = 1;
    for (uint32_t step = 0; step < 20000; step++) {
        const uint32_t r = rnd(1000);
        if (r < 2) {
            Advance(double{OVLYC_VHT_EXPIRE_SEC} / 2 + 1);  // rows unheard twice in a row go
            _ovlyc_vht_timer();
        } else if (r < 60) {
            Advance(double{OVLYC_VHT_MOVE_SEC} + 0.5);  // rows may move
        } else {
            const uint32_t j = rnd(kEndpoints), a = addr(rnd(kAddrs));
            OVLYC_VHT_Input(a, ep_ip(j), ep_port(j), salt++, 1);
            // Most addresses answer the checks they get.
            OvlycVhtEntry e{};
            if (r < 800 && OVLYC_VHT_Get(a, &e) && e.check_start)
                OVLYC_VHT_CheckAnswer(a, e.cand_ip, e.cand_port, e.nonce_cand);
            if (r < 600 && OVLYC_VHT_Get(a, &e) && e.check_start && e.nonce_old)
                OVLYC_VHT_CheckAnswer(a, e.ip, e.port, e.nonce_old);
        }
    }
    Take();
    for (uint32_t j = 0; j < kEndpoints; j++) {
        uint32_t rows = 0;
        OvlycVhtEntry e{};
        for (uint32_t i = 0; i < kAddrs; i++)
            rows += OVLYC_VHT_Get(addr(i), &e) && e.ip == ep_ip(j) && e.port == ep_port(j);
        ASSERT_LE(rows, OVLYC_VHT_PER_ENDPOINT);
        const uint32_t probe = htonl(0x0ACB0000u + j);
        OVLYC_VHT_Input(probe, ep_ip(j), ep_port(j), salt++, 1);
        EXPECT_EQ(OVLYC_VHT_Get(probe, &e), rows < OVLYC_VHT_PER_ENDPOINT ? 1 : 0) << "endpoint " << j;
    }
}

TEST_F(Protocol, PeersAgeAt10And20And300Seconds)
{
    Online();
    Prove(kPeer, kPeerUdp, kPeerPort, 1);
    Advance(9);
    _ovlyc_vht_timer();
    EXPECT_TRUE(Take().empty());
    Advance(2);  // 11 s: a detect request on every walk, still direct
    for (int i = 0; i < 2; i++) {
        _ovlyc_vht_timer();
        auto sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].opcode(), 8);
        EXPECT_EQ(sent[0].ip, kPeerUdp);
    }
    OvlycVhtEntry e{};
    OVLYC_VHT_Get(kPeer, &e);
    EXPECT_EQ(e.flags, OVLYC_VHT_DIRECT);
    Advance(10);  // 21 s
    _ovlyc_vht_timer();
    EXPECT_EQ(Take().size(), 1u);
    OVLYC_VHT_Get(kPeer, &e);
    EXPECT_EQ(e.flags, 0);
    Advance(280);  // 301 s
    _ovlyc_vht_timer();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(OVLYC_VHT_Get(kPeer, &e), 0);
    EXPECT_EQ(OVLYC_VHT_Count(), 0);
}

struct NeipSeen {
    uint32_t version = 0;
    uint32_t count = 0;
    int calls = 0;
};
NeipSeen g_neip;
uint32_t _neip_version() { return 7; }
int _neip_update(uint32_t version, const uint8_t *, uint32_t count)
{
    g_neip = {version, count, g_neip.calls + 1};
    return 0;
}

TEST_F(Protocol, NeighbourExternalAddressesTakeOnlyTheEntriesThatCame)
{
    g_neip = {};
    OvlycCtrlProviders p{};
    p.neip_get_version = _neip_version;
    p.neip_update = _neip_update;
    OVLYC_CTRL_SetProviders(&p);
    auto msg = [](uint16_t count, uint32_t version, int entries) {
        Bytes f = _fields(13, 8 + 12 * entries);
        f[2] = static_cast<uint8_t>(count >> 8);
        f[3] = static_cast<uint8_t>(count);
        const uint32_t v = htonl(version);
        std::memcpy(f.data() + 4, &v, 4);
        return f;
    };
    EXPECT_EQ(FeedCtrl(1, msg(100, 9, 3), server_, server_port_), 0);
    EXPECT_EQ(g_neip.calls, 1);
    EXPECT_EQ(g_neip.count, 3u);
    EXPECT_EQ(g_neip.version, 9u);
    EXPECT_EQ(FeedCtrl(1, msg(2, 9, 3), server_, server_port_), 0);
    EXPECT_EQ(g_neip.count, 2u);
    // The current version, a short message, another sender: nothing.
    EXPECT_EQ(FeedCtrl(1, msg(3, 7, 3), server_, server_port_), 0);
    EXPECT_EQ(FeedCtrl(1, _fields(13, 6), server_, server_port_), 0);
    EXPECT_EQ(FeedCtrl(1, msg(3, 10, 3), kStranger, server_port_), RC_NO_PERMIT);
    EXPECT_EQ(g_neip.calls, 2);
}

TEST_F(Protocol, ForwardOnlyForTheServerOrTheRelay)
{
    Bytes f = _fields(1026, 12);
    _put16(f, 26, htons(5555));
    _put32(f, 28, Ip("198.51.100.77"));
    f[10] = 0xAB;
    EXPECT_EQ(FeedCtrl(1, f, kStranger, server_port_), RC_NO_PERMIT);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(FeedCtrl(1, f, server_, server_port_), 0);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ip, Ip("198.51.100.77"));
    EXPECT_EQ(sent[0].port, htons(5555));
    // Sent with its header plain, as it stood after the link checks.
    EXPECT_EQ(sent[0].wire[1] & OVLYC_LINK_F_PLAIN_HDR, OVLYC_LINK_F_PLAIN_HDR);
    EXPECT_EQ(sent[0].wire.size(), 36u);
    EXPECT_EQ(sent[0].wire[34], 0xAB);
    OVLYC_PNT_SetRelayServer(Ip("198.51.100.9"), htons(16001));
    EXPECT_EQ(FeedCtrl(1, f, Ip("198.51.100.9"), htons(16001)), 0);
    EXPECT_EQ(Take().size(), 1u);
}

int _two_alive() { return 2; }
int _one_node(OvlycPnWalkFunc fn, void *user) { return fn(Ip("198.51.100.20"), htons(16002), 0, user); }

// With two nodes alive the list is asked for once a minute; the node
// keepalive goes every 20 s, the version request once an hour.
TEST_F(Protocol, PeriodicRequestsKeepTheirOwnPace)
{
    OvlycCtrlProviders p{};
    p.pn_count_alive = _two_alive;
    p.pn_walk = _one_node;
    OVLYC_CTRL_SetProviders(&p);
    Online();
    OVLYC_SPROTO_ResetStamps();
    int getpn = 0, keepalive = 0, ver = 0, node = 0;
    for (int step = 0; step < 25; step++) {  // two minutes and five seconds
        ovlyc_protocol_timer();
        for (const Sent &s : Take()) {
            getpn += s.proto() == "GetPnReq";
            keepalive += s.proto() == "KeepaliveC" && s.ip == server_;
            node += s.proto() == "KeepaliveC" && s.ip == Ip("198.51.100.20");
            ver += s.proto() == "VerReq";
        }
        Advance(5);
    }
    EXPECT_EQ(getpn, 3);       // at 0, 60 and 120 s
    EXPECT_EQ(keepalive, 25);  // the server keepalive on every step
    EXPECT_EQ(ver, 1);
    EXPECT_EQ(node, 7);  // every 20 s: 0, 20, ... 120 s
}

// The reset in its order: logout first, then the new login.
TEST_F(Protocol, ResetLogsOutThenLogsInAgain)
{
    Online();
    OVLYC_CFG_SetFeature(8);
    OVLYC_CFG_SetUserLevel(3);
    Prove(kPeer, kPeerUdp, kPeerPort, 1);
    EXPECT_EQ(ovlyc_reset(), 0);
    auto sent = Take();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].proto(), "VpcQuit");
    EXPECT_EQ(sent.back().proto(), "VpcReq");
    EXPECT_EQ(OVLYC_CFG_GetVpcId(), 0u);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), 0u);
    EXPECT_EQ(OVLYC_CFG_GetFeature(), 0u);
    EXPECT_EQ(OVLYC_CFG_GetUserLevel(), 0);
    EXPECT_EQ(OVLYC_CFG_GetLoginErrCode(), -1);  // the VpcReq's "Please wait..."
    EXPECT_EQ(OVLYC_VHT_Count(), 1);             // the peer table stays
}

}  // namespace
