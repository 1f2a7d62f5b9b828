// The connection layer and the context on two simulated ends: ids, the
// handshake with connect data, strangers and stale generations, a duplicate
// SYN, keep-alives, idle death, death by retransmission, the idle time-out,
// a draining shutdown and the grace period of a release.
#include "tests/transport/kcp_pair.h"

#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"

#include "base/ic_bs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kcptest::End;
using kcptest::Pair;
using kcptest::Segment;

// One call of _on_state. The connect data and child id are copied out because the accept entry
// they come from leaves the accept table once the child is established.
struct StateEvent {
    // For comparing only: after a release the record behind this pointer may already be freed, so
    // tests match it against a known pointer and do not follow it.
    KcpConn *conn;
    int event;
    bool had_entry;
    std::string data;
    uint64_t child;
    // Simulated microseconds, or 0 when the callback ran while g_pair was null.
    uint64_t at_us;
};
struct IoEvent {
    KcpConn *conn;
    int events;
    uint64_t at_us;
};

// Both logs grow in callback order and outlive a single test, so SetUp has to empty them;
// otherwise a reused connection address could match an event of an earlier test.
std::vector<StateEvent> g_states;
std::vector<IoEvent> g_events;
// Borrowed pointer to the Pair on the running test's stack, used just to stamp events with its
// clock.
Pair *g_pair = nullptr;
// What _on_state returns for any event. A test that wants an accept refused sets it to a negative
// value before the handshake ends.
int g_refuse = 0;

// Records the event and answers with g_refuse. The entry is null for events that have none, such
// as a death, so its fields are read only behind the check; its data is taken by length, not as a
// terminated string.
int _on_state(KcpConn *c, int event, KcpAcceptEntry *e)
{
    StateEvent s{c, event, e != nullptr, {}, 0, g_pair ? g_pair->clock.now_us : 0};
    if (e) {
        s.data.assign(reinterpret_cast<const char *>(e->data), e->data_len);
        s.child = e->child_conv;
    }
    g_states.push_back(s);
    return g_refuse;
}

void _on_event(uint64_t, KcpConn *c, int events) { g_events.push_back({c, events, g_pair ? g_pair->clock.now_us : 0}); }

size_t _count_states(KcpConn *c, int event)
{
    size_t n = 0;
    // The comparison binds tighter than +=, so each matching record adds 1 and each other record
    // adds 0.
    for (auto &s : g_states) n += s.conn == c && s.event == event;
    return n;
}

class KcpConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_states.clear();
        g_events.clear();
        g_refuse = 0;
    }
    void TearDown() override { g_pair = nullptr; }

    // A listener at id 1 on b and an established connection from a to it;
    // returns the child on b.
    KcpConn *Establish(Pair &p, KcpConn **client, const char *connect_data = nullptr)
    {
        g_pair = &p;
        KcpConn *l = KCP_Listen(&p.b.ctx, 1, nullptr);
        EXPECT_NE(l, nullptr);
        // The callbacks are set on the listener, yet events of the accepted child arrive through
        // them: a child takes over its listener's callbacks, and no test has to find the child
        // first.
        KCP_SetStateCallback(l, _on_state);
        KCP_SetEventCallback(l, _on_event);
        KcpConn *c = KCP_Create(&p.a.ctx, nullptr);
        KCP_SetEventCallback(c, _on_event);
        KCP_SetStateCallback(c, _on_state);
        // Must come before KCP_Connect, which sends the first SYN, connect data included, before
        // it returns. The length is narrowed to 8 bits, so a string may have at most 255
        // characters.
        if (connect_data)
            KCP_SetConnectData(c, connect_data, static_cast<uint8_t>(std::char_traits<char>::length(connect_data)));
        EXPECT_EQ(KCP_Connect(c, 1), 0);
        // Stays null when no CONNECTED event arrives within the 5000 ms below, which is why
        // callers assert on the result before using it.
        KcpConn *child = nullptr;
        p.RunUntil(
            [&] {
                // The connecting side gets no CONNECTED event, so the connection found here is the
                // accepted child on b, although c shares the same callback.
                for (auto &s : g_states)
                    if (s.event == KCP_SE_CONNECTED) child = s.conn;
                return child && KCP_GetState(c) == KCP_STATE_ESTABLISHED;
            },
            5000);
        *client = c;
        return child;
    }
};

TEST_F(KcpConnTest, DynamicAndFixedIds)
{
    Pair p;
    KcpConn *c1 = KCP_Create(&p.a.ctx, nullptr);
    KcpConn *c2 = KCP_Create(&p.a.ctx, nullptr);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    // The low 32 bits name the slot and start just above the fixed ids: 65537, then 65538. The
    // high 32 bits hold a generation that is not zero, so a dynamic id cannot equal a fixed one.
    EXPECT_EQ(KCP_GetConv(c1) & 0xFFFFFFFFu, 65537u);
    EXPECT_EQ(KCP_GetConv(c2) & 0xFFFFFFFFu, 65538u);
    EXPECT_NE(KCP_GetConv(c1) >> 32, 0u);
    EXPECT_NE(KCP_GetConv(c2) >> 32, 0u);
    EXPECT_EQ(KCPCTX_FindKcp(&p.a.ctx, KCP_GetConv(c1)), c1);
    // A lookup needs the full 64 bits; the slot number without its generation finds nothing.
    EXPECT_EQ(KCPCTX_FindKcp(&p.a.ctx, KCP_GetConv(c1) & 0xFFFFFFFFu), nullptr);

    KcpConn *l = KCP_Listen(&p.a.ctx, 1, nullptr);
    ASSERT_NE(l, nullptr);
    // A fixed id is the bare number, with an upper half of zero.
    EXPECT_EQ(KCP_GetConv(l), 1u);
    EXPECT_EQ(KCP_GetTargetConv(l), 1u);
    EXPECT_EQ(KCP_GetState(l), KCP_STATE_LISTEN);
    // An id already taken is refused, and so are 0 and 65536 on either side of the valid range 1
    // to 65535.
    EXPECT_EQ(KCP_Listen(&p.a.ctx, 1, nullptr), nullptr);
    EXPECT_EQ(KCP_Listen(&p.a.ctx, 0, nullptr), nullptr);
    EXPECT_EQ(KCP_Listen(&p.a.ctx, 65536, nullptr), nullptr);
    EXPECT_NE(KCP_Listen(&p.a.ctx, 65535, nullptr), nullptr);

    // -3 reports a connection in the wrong state for connecting; an established one gets the same
    // answer in the handshake test.
    EXPECT_EQ(KCP_Connect(l, 5), -3);
    // Index 3 is stored, while index 4 is past the end: the write is dropped and the read gives
    // null.
    KCP_SetUserData(c1, 3, c2);
    KCP_SetUserData(c1, 4, c1);
    EXPECT_EQ(KCP_GetUserData(c1, 3), c2);
    EXPECT_EQ(KCP_GetUserData(c1, 4), nullptr);

    // A released slot comes back with a new generation.
    uint64_t old_id = KCP_GetConv(c1);
    KCP_Close(c1);
    EXPECT_EQ(KCPCTX_FindKcp(&p.a.ctx, old_id), nullptr);
    KcpConn *c3 = KCP_Create(&p.a.ctx, nullptr);
    // The freed slot is taken again before a fresh one: c3 gets 65537 rather than 65539, and only
    // the upper half tells it from the closed c1.
    EXPECT_EQ(KCP_GetConv(c3) & 0xFFFFFFFFu, 65537u);
    EXPECT_NE(KCP_GetConv(c3), old_id);
    EXPECT_NE(KCP_GetConv(c3) >> 32, 0u);
}

TEST_F(KcpConnTest, ResetStartsOverWithTheIdsOfANewContext)
{
    Pair p;
    std::vector<uint64_t> first;
    // Both rounds make the same calls on one context, so equal id lists show that the reset also
    // restores the generations, not just the free slots.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        KcpConn *l = KCP_Listen(&p.a.ctx, 1, nullptr);
        ASSERT_NE(l, nullptr);  // the fixed id is free again
        std::vector<uint64_t> ids;
        for (int i = 0; i < 3; i++) {
            KcpConn *c = KCP_Create(&p.a.ctx, nullptr);
            ASSERT_NE(c, nullptr);
            ids.push_back(KCP_GetConv(c));
            // Each pass records two ids, one before and one after this close, so the list also
            // covers generations that have moved on.
            KCP_Close(c);  // a released slot moves its generation on
            c = KCP_Create(&p.a.ctx, nullptr);
            ASSERT_NE(c, nullptr);
            ids.push_back(KCP_GetConv(c));
        }
        if (round == 0) first = ids;
        // In round 0 this compares the list with itself; the real check is round 1.
        EXPECT_EQ(ids, first);
        KCPCTX_Reset(&p.a.ctx);
        // Starting from -1 asks for the first used index, and -1 as the answer means there is
        // none, so the listener is gone too.
        EXPECT_EQ(KCPCTX_NextIndex(&p.a.ctx, -1), -1);
        EXPECT_EQ(KCPCTX_FindKcp(&p.a.ctx, ids.back()), nullptr);
    }
}

TEST_F(KcpConnTest, HandshakeCarriesConnectDataAndBothIds)
{
    linksim::LinkConfig cfg;
    // With 10 ms each way the SYNACK cannot be back for 20 ms, so the first tick still finds the
    // client connecting and sends the second SYN checked below.
    cfg.delay_us = 10000;
    Pair p(cfg, cfg);
    KcpConn *c = nullptr;
    KcpConn *child = Establish(p, &c, "GET / HTTP/1.1");
    ASSERT_NE(child, nullptr);
    // The SYN went out at once, then again on the first tick.
    ASSERT_GE(p.a.sent.size(), 2u);
    EXPECT_EQ(p.a.sent[0].Cmd(), KCP_CMD_SYN);
    EXPECT_EQ(p.a.sent[0].Dst(), 1u);
    // A 40-byte header plus the 14 characters of the connect data.
    EXPECT_EQ(p.a.sent[0].bytes.size(), 40u + 14u);
    EXPECT_EQ(p.a.sent[1].Cmd(), KCP_CMD_SYN);

    ASSERT_EQ(_count_states(child, KCP_SE_CONNECTED), 1u);
    for (auto &s : g_states) {
        if (s.conn != child) continue;
        EXPECT_TRUE(s.had_entry);
        EXPECT_EQ(s.data, "GET / HTTP/1.1");
        EXPECT_EQ(s.child, KCP_GetConv(child));
    }
    // The target id is the listener the client asked for; the remote id is the client's own full
    // id. From here on the two ends address each other by the ids they exchanged.
    EXPECT_EQ(KCP_GetTargetConv(child), 1u);
    EXPECT_EQ(KCP_GetRemoteConv(child), KCP_GetConv(c));
    EXPECT_EQ(KCP_GetRemoteConv(c), KCP_GetConv(child));
    EXPECT_EQ(KCP_GetPeerIp(child), p.a.ip);
    EXPECT_EQ(KCP_GetPeerPort(child), p.a.port);
    EXPECT_EQ(child->origin_ip, p.a.ip);
    EXPECT_EQ(KCP_GetState(child), KCP_STATE_ESTABLISHED);
    // The accept entry lives only while the handshake is pending, so that a later SYN from this
    // address is not taken for a duplicate.
    EXPECT_EQ(KCPCTX_FindInAcceptTbl(&p.b.ctx, 1, p.a.ip, p.a.port), nullptr);
    // The connecting side hears of the connection only as writable.
    EXPECT_EQ(_count_states(c, KCP_SE_CONNECTED), 0u);
    EXPECT_EQ(KCP_Connect(c, 1), -3);

    // Set before the data is sent, so that its arrival shows up in g_events as exactly
    // KCP_EV_READ.
    KCP_SetEvents(child, KCP_EV_READ);
    ASSERT_EQ(KCP_Send(c, "ping", 4), 4);
    char buf[16];
    ASSERT_TRUE(p.RunUntil([&] { return ikcp_peeksize(child) == 4; }, 2000));
    bool saw_readable = false;
    for (auto &e : g_events) saw_readable |= e.conn == child && e.events == KCP_EV_READ;
    EXPECT_TRUE(saw_readable);
    EXPECT_EQ(KCP_Recv(child, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(KCP_Send(child, "pong", 4), 4);
    ASSERT_TRUE(p.RunUntil([&] { return ikcp_peeksize(c) == 4; }, 2000));
    EXPECT_EQ(KCP_Recv(c, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST_F(KcpConnTest, ARefusedAcceptReturnsMinusOne)
{
    Pair p;
    g_pair = &p;
    KcpConn *l = KCP_Listen(&p.b.ctx, 2, nullptr);
    KCP_SetStateCallback(l, _on_state);
    // Refusal works on the final ACK, not on the SYN: the SYN below still returns 0 and is
    // answered, and the -1 comes out of the CONNACK that raises CONNECTED.
    g_refuse = -1;
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(2, 0x500000001ull, KCP_CMD_SYN)), 0);
    // The child's id is known to the peer only as the source of the SYNACK, so the test reads it
    // there.
    uint64_t child = p.b.sent.back().Src();
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child, 0x500000001ull, KCP_CMD_CONNACK)), -1);
    // The lookup must still find the child for the count to be 1, so a refused accept leaves the
    // record in the table.
    EXPECT_EQ(_count_states(KCPCTX_FindKcp(&p.b.ctx, child), KCP_SE_CONNECTED), 1u);
}

TEST_F(KcpConnTest, StrangersGetOneResetAndStaleIdsFindNothing)
{
    Pair p;
    // An id never handed out.
    std::vector<uint8_t> push = Segment(0x300010005ull, 77, KCP_CMD_PUSH);
    // -2 means that no connection has this id. The reply swaps the ids, so the sender, 77, can
    // tell which of its peers is gone.
    EXPECT_EQ(p.Inject(p.b, p.a, push), -2);
    ASSERT_EQ(p.b.sent.size(), 1u);
    const kcptest::Sent &rst = p.b.sent[0];
    EXPECT_EQ(rst.Cmd(), KCP_CMD_RST);
    EXPECT_EQ(rst.Dst(), 77u);
    EXPECT_EQ(rst.Src(), 0x300010005ull);
    EXPECT_EQ(rst.bytes.size(), 40u);
    // The reset belongs to no connection, so the output hook is given a null one.
    EXPECT_EQ(rst.conn, nullptr);
    EXPECT_EQ(rst.to.ip, p.a.ip);
    EXPECT_EQ(rst.to.port, p.a.port);

    // An RST is never answered; short datagrams and dst 0 get nothing.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(0x300010005ull, 77, KCP_CMD_RST)), -2);
    // One byte less than the 40-byte header.
    std::vector<uint8_t> short_dg(39, 1);
    EXPECT_EQ(p.Inject(p.b, p.a, short_dg), -1);
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(0, 77, KCP_CMD_PUSH)), -1);
    EXPECT_EQ(p.b.sent.size(), 1u);

    // A released id of a reused slot reaches neither the old nor the new
    // connection.
    KcpConn *old = KCP_Create(&p.b.ctx, nullptr);
    uint64_t old_id = KCP_GetConv(old);
    KCP_Close(old);
    KcpConn *now = KCP_Create(&p.b.ctx, nullptr);
    ASSERT_EQ(KCP_GetConv(now) & 0xFFFFFFFFu, old_id & 0xFFFFFFFFu);
    ASSERT_NE(KCP_GetConv(now), old_id);
    KCP_Connect(now, 9);
    // Makes the source id of the stale datagram match, so that the generation in its destination
    // is the only thing that can keep it away from this connection.
    now->remote_conv = 77;
    // Taken after KCP_Connect, which has already sent a SYN of its own.
    size_t before = p.b.sent.size();
    // A marker: a datagram that reached this connection would restart its idle count, so finding
    // 100 afterwards shows that it was not touched.
    now->idle_ticks = 100;
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(old_id, 77, KCP_CMD_KEEPALIVE)), -2);
    ASSERT_EQ(p.b.sent.size(), before + 1);
    EXPECT_EQ(p.b.sent.back().Cmd(), KCP_CMD_RST);
    EXPECT_EQ(p.b.sent.back().Src(), old_id);
    EXPECT_EQ(now->idle_ticks, 100);
}

TEST_F(KcpConnTest, ListenerChildLifecycleAndResets)
{
    Pair p;
    g_pair = &p;
    KcpConn *l = KCP_Listen(&p.b.ctx, 1, nullptr);
    KCP_SetStateCallback(l, _on_state);
    const uint64_t peer = 0x200010001ull;
    p.a.cut = true;  // the datagrams below are made by hand; a itself only resets

    // Anything but a SYN is ignored by a listener, and so is a SYN from id 0.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(1, peer, KCP_CMD_PUSH)), 0);
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(1, 0, KCP_CMD_SYN)), 0);
    EXPECT_TRUE(p.b.sent.empty());
    EXPECT_EQ(KCPCTX_FindInAcceptTbl(&p.b.ctx, 1, p.a.ip, p.a.port), nullptr);

    // A SYN announcing 300 bytes of connect data while carrying 20 keeps 20.
    std::vector<uint8_t> syn = Segment(1, peer, KCP_CMD_SYN, 300, std::vector<uint8_t>(20, 'd'));
    // The stored length is the smallest of the announced length, the bytes present and 255: here
    // 300, 20 and 255 give 20, and further down 300, 300 and 255 give 255.
    EXPECT_EQ(p.Inject(p.b, p.a, syn), 0);
    ASSERT_EQ(p.b.Count(KCP_CMD_SYNACK), 1u);
    const uint64_t child_id = p.b.sent.back().Src();
    EXPECT_EQ(p.b.sent.back().Dst(), peer);
    KcpConn *child = KCPCTX_FindKcp(&p.b.ctx, child_id);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(KCP_GetState(child), KCP_STATE_SYN_RCVD);
    KcpAcceptEntry *e = KCPCTX_FindInAcceptTbl(&p.b.ctx, 1, p.a.ip, p.a.port);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data_len, 20);
    EXPECT_EQ(e->child_conv, child_id);

    // One announcing and carrying 300 bytes keeps 255 of them.
    std::vector<uint8_t> data300(300);
    for (size_t i = 0; i < data300.size(); i++) data300[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> big = Segment(1, peer + 100, KCP_CMD_SYN, 300, data300);
    // Another source port makes this a separate entry, since the accept table is keyed by listener
    // id, address and port. Ports are kept in network byte order, hence htons on both calls.
    EXPECT_EQ(p.InjectFrom(p.b, p.a.ip, htons(5555), big.data(), big.size()), 0);
    KcpAcceptEntry *e255 = KCPCTX_FindInAcceptTbl(&p.b.ctx, 1, p.a.ip, htons(5555));
    ASSERT_NE(e255, nullptr);
    EXPECT_EQ(e255->data_len, 255);
    EXPECT_EQ(std::vector<uint8_t>(e255->data, e255->data + 255),
              std::vector<uint8_t>(data300.begin(), data300.begin() + 255));

    // A second SYN from the same address: no new child, no SYNACK.
    int used = 0;
    for (int i = KCPCTX_NextIndex(&p.b.ctx, -1); i >= 0; i = KCPCTX_NextIndex(&p.b.ctx, i)) used++;
    // The source id differs from the first SYN, but the entry is matched by address, so this still
    // counts as a duplicate.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(1, peer + 1, KCP_CMD_SYN)), 0);
    int used_after = 0;
    for (int i = KCPCTX_NextIndex(&p.b.ctx, -1); i >= 0; i = KCPCTX_NextIndex(&p.b.ctx, i)) used_after++;
    EXPECT_EQ(used_after, used);
    // One for each of the two children; the duplicate added none.
    EXPECT_EQ(p.b.Count(KCP_CMD_SYNACK), 2u);

    // Each child resends its SYNACK on its first tick.
    p.Tick();
    // Two sent at once plus two resent.
    EXPECT_EQ(p.b.Count(KCP_CMD_SYNACK), 4u);

    // KEEPALIVE does not promote; a wrong source gets an RST and changes
    // nothing; the ACK promotes.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child_id, peer, KCP_CMD_KEEPALIVE)), -1);
    EXPECT_EQ(KCP_GetState(child), KCP_STATE_SYN_RCVD);
    // The call returns 0 although the source is wrong: the datagram was dealt with by a reset,
    // sent to the id that wrote and not to the real peer.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child_id, peer + 5, KCP_CMD_CONNACK)), 0);
    EXPECT_EQ(p.b.sent.back().Cmd(), KCP_CMD_RST);
    EXPECT_EQ(p.b.sent.back().Dst(), peer + 5);
    EXPECT_EQ(p.b.sent.back().Src(), child_id);
    EXPECT_EQ(KCP_GetState(child), KCP_STATE_SYN_RCVD);
    // The same command from the right source is what establishes the child, raises CONNECTED once
    // and removes the accept entry.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child_id, peer, KCP_CMD_CONNACK)), 0);
    EXPECT_EQ(KCP_GetState(child), KCP_STATE_ESTABLISHED);
    EXPECT_EQ(_count_states(child, KCP_SE_CONNECTED), 1u);
    EXPECT_EQ(KCPCTX_FindInAcceptTbl(&p.b.ctx, 1, p.a.ip, p.a.port), nullptr);

    // A KEEPALIVE to an established connection is answered with an ACK.
    size_t acks = p.b.Count(KCP_CMD_CONNACK);
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child_id, peer, KCP_CMD_KEEPALIVE)), 0);
    EXPECT_EQ(p.b.Count(KCP_CMD_CONNACK), acks + 1);

    // An RST from a wrong source is ignored; from the peer it kills.
    size_t sent = p.b.sent.size();
    // Unlike the CONNACK from a wrong source, this gets no reply, in line with resets not being
    // answered.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child_id, peer + 5, KCP_CMD_RST)), 0);
    EXPECT_EQ(p.b.sent.size(), sent);
    EXPECT_EQ(KCP_GetState(child), KCP_STATE_ESTABLISHED);
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child_id, peer, KCP_CMD_RST)), 0);
    EXPECT_EQ(KCP_GetState(child), KCP_STATE_DEAD);
    EXPECT_EQ(_count_states(child, KCP_SE_DEAD), 1u);
    EXPECT_EQ(KCP_GetEvents(child), KCP_EV_DEAD);
    // Dead: every input is refused.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(child_id, peer, KCP_CMD_PUSH)), -1);

    // The same peer may connect again now that its entry is gone.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(1, peer + 9, KCP_CMD_SYN)), 0);
    // Four so far plus one for the new child; no tick has run since, so the child still waiting on
    // port 5555 has not resent its own.
    EXPECT_EQ(p.b.Count(KCP_CMD_SYNACK), 5u);
}

TEST_F(KcpConnTest, SynackAnswersAndStates)
{
    Pair p;
    g_pair = &p;
    KcpConn *c = KCP_Create(&p.a.ctx, nullptr);
    KCP_SetStateCallback(c, _on_state);
    uint64_t id = KCP_GetConv(c);
    // Not connecting: a SYNACK is refused.
    EXPECT_EQ(p.Inject(p.a, p.b, Segment(id, 0x900000001ull, KCP_CMD_SYNACK)), -1);
    ASSERT_EQ(KCP_Connect(c, 7), 0);
    EXPECT_EQ(p.a.Count(KCP_CMD_SYN), 1u);
    // Nothing listens at id 7 on b, so this handmade SYNACK completes the handshake; its source id
    // becomes the remote id.
    EXPECT_EQ(p.Inject(p.a, p.b, Segment(id, 0x900000001ull, KCP_CMD_SYNACK)), 0);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
    EXPECT_EQ(KCP_GetRemoteConv(c), 0x900000001ull);
    EXPECT_EQ(p.a.Count(KCP_CMD_CONNACK), 1u);
    // Again in state 4: another ACK, nothing else.
    EXPECT_EQ(p.Inject(p.a, p.b, Segment(id, 0x900000001ull, KCP_CMD_SYNACK)), 0);
    // The repeat is answered because a second SYNACK means the first ACK may have been lost, and
    // the peer would otherwise stay in SYN_RCVD.
    EXPECT_EQ(p.a.Count(KCP_CMD_CONNACK), 2u);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
    EXPECT_TRUE(g_states.empty());
    KCP_Abort(c);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_DEAD);
    EXPECT_EQ(_count_states(c, KCP_SE_DEAD), 1u);
    // An aborted connection is dead but keeps its id until it is closed, hence -1 and not the -2
    // of an unknown id.
    EXPECT_EQ(p.Inject(p.a, p.b, Segment(id, 0x900000001ull, KCP_CMD_SYNACK)), -1);
}

TEST_F(KcpConnTest, KeepaliveAt256AndIdleDeathAt2001)
{
    Pair p;
    KcpConn *c = nullptr;
    KcpConn *child = Establish(p, &c);
    ASSERT_NE(child, nullptr);
    // Cutting both directions leaves the idle count as the only thing that moves; a single
    // arriving datagram would restart it.
    p.a.cut = p.b.cut = true;
    KCP_SetEvents(c, KCP_EV_READ | KCP_EV_WRITE);
    p.Run(100);  // whatever was in flight lands
    // Silence from here on: count ticks since the last received datagram.
    uint16_t start = c->idle_ticks;
    // Below 256, the next keep-alive must be the one at tick 256. From a higher start the first
    // one seen would be at 512 and the check would fail.
    ASSERT_LT(start, 256);
    size_t keepalives = p.a.Count(KCP_CMD_KEEPALIVE);
    while (p.a.Count(KCP_CMD_KEEPALIVE) == keepalives) p.Tick();
    // Keep-alives go out at multiples of 256 silent ticks.
    EXPECT_EQ(c->idle_ticks, 256);
    while (p.a.Count(KCP_CMD_KEEPALIVE) == keepalives + 1) p.Tick();
    EXPECT_EQ(c->idle_ticks, 512);

    g_events.clear();
    while (_count_states(c, KCP_SE_DEAD) == 0) {
        // Checked before each tick, so the state cannot have changed earlier than in the very tick
        // that reports the death.
        ASSERT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
        p.Tick();
    }
    EXPECT_EQ(c->idle_ticks, 2001);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_DEAD);
    EXPECT_EQ(KCP_GetEvents(c), KCP_EV_DEAD);
    p.Tick();
    p.Tick();
    // A dead connection reports its death on each tick until it is closed: once when it died and
    // once for each of the two ticks above. The event callback follows the same pattern.
    EXPECT_EQ(_count_states(c, KCP_SE_DEAD), 3u);
    size_t dead_events = 0;
    for (auto &e : g_events) {
        if (e.conn != c) continue;
        if (e.events == KCP_EV_DEAD) dead_events++;
    }
    EXPECT_EQ(dead_events, 3u);
}

TEST_F(KcpConnTest, DeathAfterTheTwentiethTransmission)
{
    linksim::LinkConfig cfg;
    cfg.delay_us = 20000;
    Pair p(cfg, cfg);
    KcpConn *c = nullptr;
    KcpConn *child = Establish(p, &c);
    ASSERT_NE(child, nullptr);
    // The third argument, 0, turns fast resend off, so repeats of the lost segment come from its
    // timer alone.
    ikcp_nodelay(c, 2, 10, 0, 1);
    ASSERT_EQ(KCP_Send(c, "warm", 4), 4);
    // Waits until the warm-up message is acknowledged, so that "lost" is the only data outstanding
    // when the link is cut.
    ASSERT_TRUE(p.RunUntil([&] { return ikcp_waitsnd(c) == 0; }, 3000));
    // From now on a's datagrams are lost, b's keep-alives still arrive, so
    // only the retransmission count can end the connection.
    p.a.cut = true;
    ASSERT_EQ(KCP_Send(c, "lost", 4), 4);
    // Everything sent before this index, the warm-up PUSH included, stays out of the count.
    size_t from = p.a.sent.size();
    ASSERT_TRUE(p.RunUntil([&] { return _count_states(c, KCP_SE_DEAD) > 0; }, 60000));
    int pushes = 0;
    for (size_t i = from; i < p.a.sent.size(); i++) {
        const auto &b = p.a.sent[i].bytes;
        // A datagram may hold several segments, so this walks from header to header: 40 bytes plus
        // the payload length at offset 32, with the command at offset 16. A lone "lost" segment
        // takes 44 bytes and ends the walk.
        for (size_t off = 0; off + 40 <= b.size(); off += 40 + KCP_ReadU32(&b[off + 32]))
            pushes += b[off + 16] == KCP_CMD_PUSH;
    }
    // The first transmission and 19 repeats.
    EXPECT_EQ(pushes, 20);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_DEAD);
    EXPECT_EQ(c->arq.state, -1);
    EXPECT_EQ(KCP_GetEvents(c), KCP_EV_DEAD);
    // Rules out the other way to die, an idle count of 2001.
    EXPECT_LT(c->idle_ticks, 2001);
}

TEST_F(KcpConnTest, IdleTimeoutStartsWhenSet)
{
    Pair p;
    KcpConn *c = nullptr;
    KcpConn *child = Establish(p, &c);
    ASSERT_NE(child, nullptr);
    // Lets the rest of the handshake land before the cut, so no late datagram disturbs the idle
    // time.
    p.Run(100);
    p.a.cut = p.b.cut = true;
    KCP_SetEvents(c, KCP_EV_READ);
    g_events.clear();
    // The timeout counts from the moment it is set, not from the last traffic, so the event times
    // are measured from here.
    uint64_t set_at = p.clock.now_us;
    KCP_SetTimeout(c, 5);
    // Long enough for the timeouts at 5 and 10 seconds, too short for a third at 15 and for the
    // death by silence at about 20.
    p.Run(12000);
    std::vector<uint64_t> timeouts;
    for (auto &e : g_events) {
        if (e.conn != c) continue;
        EXPECT_EQ(static_cast<uint32_t>(e.events), KCP_EV_TIMEOUT);
        timeouts.push_back(e.at_us - set_at);
    }
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_GT(timeouts[0], 5000000u);
    // The timeout is noticed on a tick, so it may come up to 10 ms late. The second period starts
    // from that late moment and may add another 10 ms, hence the 20 ms allowed further down.
    EXPECT_LE(timeouts[0], 5010000u);
    EXPECT_GT(timeouts[1], 10000000u);
    EXPECT_LE(timeouts[1], 10020000u);
    // Zero turns the timeout off; the 6 seconds that follow are longer than one old period, so a
    // leftover timer would show.
    KCP_SetTimeout(c, 0);
    g_events.clear();
    p.Run(6000);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(KcpConnTest, ShutdownDrainsThenTheIdAnswersReset)
{
    linksim::LinkConfig cfg;
    cfg.delay_us = 5000;
    cfg.loss = 0.1;
    Pair p(cfg, cfg, 3);
    KcpConn *c = nullptr;
    KcpConn *child = Establish(p, &c);
    ASSERT_NE(child, nullptr);
    // In stream mode the bytes form one run, so the 20000-byte sends can be read back in pieces of
    // up to 2000.
    KCP_SetStream(c);
    KCP_SetStream(child);
    std::string data(100000, '\0');
    // The pattern repeats only every 256 bytes, so lost, doubled or swapped pieces are likely to
    // break the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    size_t off = 0;
    while (off < data.size()) {
        // A send may take fewer bytes than offered, so the offset moves by what was accepted;
        // taken whole, the data needs five calls.
        int n = KCP_Send(c, data.data() + off, static_cast<int>(std::min<size_t>(20000, data.size() - off)));
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
    // Read now, because the record is released once the shutdown has drained and c must not be
    // used after that.
    uint64_t id = KCP_GetConv(c);
    KCP_Shutdown(c);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_CLOSING);
    std::string got;
    ASSERT_TRUE(p.RunUntil(
        [&] {
            char buf[2000];
            // Reading inside the condition keeps the child's receive window open; without it the
            // sender could stall and the shutdown would not finish.
            for (int n; (n = KCP_Recv(child, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
            // Both parts are needed: the sender has let go of its id, and the reader has every
            // byte.
            return KCPCTX_FindKcp(&p.a.ctx, id) == nullptr && got.size() == data.size();
        },
        30000));
    EXPECT_EQ(got, data);
    // Its callbacks were cleared by the shutdown: no release event is seen.
    EXPECT_EQ(_count_states(c, KCP_SE_RELEASED), 0u);
    size_t before = p.a.sent.size();
    EXPECT_EQ(p.Inject(p.a, p.b, Segment(id, KCP_GetConv(child), KCP_CMD_PUSH)), -2);
    ASSERT_EQ(p.a.sent.size(), before + 1);
    EXPECT_EQ(p.a.sent.back().Cmd(), KCP_CMD_RST);
    EXPECT_EQ(p.a.sent.back().Dst(), KCP_GetConv(child));
}

TEST_F(KcpConnTest, AClosingConnectionDiesByIdleAndIsReleased)
{
    Pair p;
    KcpConn *c = nullptr;
    KcpConn *child = Establish(p, &c);
    ASSERT_NE(child, nullptr);
    p.a.cut = p.b.cut = true;
    // Data that can no longer be acknowledged keeps the shutdown from completing, so only the idle
    // death can end it.
    ASSERT_EQ(KCP_Send(c, "unacked", 7), 7);
    uint64_t id = KCP_GetConv(c);
    KCP_Shutdown(c);
    size_t keepalives = p.a.Count(KCP_CMD_KEEPALIVE);
    ASSERT_TRUE(p.RunUntil([&] { return KCPCTX_FindKcp(&p.a.ctx, id) == nullptr; }, 25000));
    // A closing connection still sends keep-alives.
    EXPECT_GT(p.a.Count(KCP_CMD_KEEPALIVE), keepalives);
    // The lower bound shows that the id was held until about 2001 ticks had passed, rather than
    // dropped by the shutdown itself.
    EXPECT_GT(p.clock.now_us, 19000000u);
}

TEST_F(KcpConnTest, ReleaseWaitsForTheReadSection)
{
    Pair p;
    g_pair = &p;
    RcuCtx rcu;
    RCU_Init(&rcu);
    KCPCTX_SetRcu(&p.a.ctx, &rcu);
    KcpConn *c = KCP_Create(&p.a.ctx, nullptr);
    KCP_SetStateCallback(c, _on_state);
    uint64_t id = KCP_GetConv(c);
    // Enters a read section, as a reader on another thread would, and holds it across the release.
    unsigned ep = RCU_ReadLock(&rcu);
    // Release has two steps: the id is unlinked at once, while the RELEASED event and the freeing
    // wait until the read section is left.
    KCPCTX_ReleaseConv(&p.a.ctx, id);
    EXPECT_EQ(KCPCTX_FindKcp(&p.a.ctx, id), nullptr);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_DEAD);  // still readable
    EXPECT_TRUE(g_states.empty());
    RCU_ReadUnlock(&rcu, ep);
    // Leaving the last read section runs the waiting release directly, with no tick in between.
    ASSERT_EQ(g_states.size(), 1u);
    EXPECT_EQ(g_states[0].event, KCP_SE_RELEASED);
    EXPECT_EQ(g_states[0].conn, c);
    // The RCU context is declared after the pair and so is destroyed first; the pair must not keep
    // a pointer to it.
    KCPCTX_SetRcu(&p.a.ctx, nullptr);
}

// A state callback that closes its connection: the tick that reported the
// death must not touch the freed record (ASan checks).
int _close_on_dead(KcpConn *c, int event, KcpAcceptEntry *)
{
    // Acts on the death alone, so a RELEASED event would not lead to a second close.
    if (event == KCP_SE_DEAD) KCP_Close(c);
    return 0;
}

TEST_F(KcpConnTest, ClosingFromTheStateCallbackIsSafe)
{
    Pair p;
    KcpConn *c = KCP_Create(&p.a.ctx, nullptr);
    KCP_SetStateCallback(c, _close_on_dead);
    KCP_SetEventCallback(c, _on_event);
    // Saved up front, since c is gone by the time the condition holds and only the id can still be
    // looked up.
    uint64_t id = KCP_GetConv(c);
    ASSERT_EQ(KCP_Connect(c, 1), 0);
    p.a.cut = true;
    // 21 seconds leave room for the death at 2001 silent ticks.
    ASSERT_TRUE(p.RunUntil([&] { return KCPCTX_FindKcp(&p.a.ctx, id) == nullptr; }, 21000));
}

std::vector<std::string> g_log;
// Copies the text, so the log does not depend on how long the caller's buffer lives.
void _log_sink(const char *text, void *) { g_log.emplace_back(text); }

TEST_F(KcpConnTest, DebugBitLogsMessagesAtLevel32)
{
    Pair p;
    IcOutput *sink = IC_RegOutput(_log_sink, nullptr, IC_LEVEL_DEBUG);
    ASSERT_NE(sink, nullptr);
    g_log.clear();
    KcpConn *l = KCP_Listen(&p.b.ctx, 1, nullptr);
    ASSERT_NE(l, nullptr);
    KcpConn *quiet = KCP_Create(&p.a.ctx, nullptr);
    KCP_Connect(quiet, 7);  // debug off: nothing logged
    EXPECT_TRUE(g_log.empty());
    // Ends this connection before debug is turned on, or its repeated SYNs would be logged as
    // well.
    KCP_Abort(quiet);

    // The bit belongs to a context, so each end needs its own call.
    KCPCTX_SetDebug(&p.a.ctx, KCP_DEBUG_MSG);
    KCPCTX_SetDebug(&p.b.ctx, KCP_DEBUG_MSG);
    KcpConn *c = KCP_Create(&p.a.ctx, nullptr);
    KCP_Connect(c, 1);
    p.Run(30);
    ASSERT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
    char want[128];
    // Compares whole lines, the closing \r\n included.
    auto has = [&](const char *line) {
        for (auto &s : g_log)
            if (s == line) return true;
        return false;
    };
    // Widened to unsigned long long to fit %llx, since uint64_t may be a different type.
    unsigned long long cid = KCP_GetConv(c), sid = KCP_GetRemoteConv(c);
    std::snprintf(want, sizeof(want), "Send syn, dst_conv:1, src_conv:%llx\r\n", cid);
    EXPECT_TRUE(has(want)) << want;
    std::snprintf(want, sizeof(want), "Recv syn, dst_conv:1, src_conv:%llx\r\n", cid);
    EXPECT_TRUE(has(want)) << want;
    // Lines name the destination first, so the two ids change places between what the client
    // receives and what it sends.
    std::snprintf(want, sizeof(want), "Send synack, dst_conv:%llx, src_conv:%llx\r\n", cid, sid);
    EXPECT_TRUE(has(want)) << want;
    std::snprintf(want, sizeof(want), "Recv synack, dst_conv:%llx, src_conv:%llx\r\n", cid, sid);
    EXPECT_TRUE(has(want)) << want;
    std::snprintf(want, sizeof(want), "Send ack, dst_conv:%llx, src_conv:%llx\r\n", sid, cid);
    EXPECT_TRUE(has(want)) << want;

    // Emptied so that the log can be compared as a whole below, which also checks the order and
    // that no extra line appears.
    g_log.clear();
    // A datagram for an unknown id logs just the reset sent in reply, not its own arrival. The ids
    // are printed in hex without a prefix, so 0x500010001 appears as 500010001.
    EXPECT_EQ(p.Inject(p.b, p.a, Segment(0x500010001ull, 9, KCP_CMD_PUSH)), -2);
    EXPECT_EQ(p.Inject(p.a, p.b, Segment(cid, sid, KCP_CMD_KEEPALIVE)), 0);
    EXPECT_EQ(p.Inject(p.a, p.b, Segment(cid, sid, KCP_CMD_RST)), 0);
    char ka[128], ack[128], rst[128];
    std::snprintf(ka, sizeof(ka), "Recv keepalive, dst_conv:%llx, src_conv:%llx\r\n", cid, sid);
    std::snprintf(ack, sizeof(ack), "Send ack, dst_conv:%llx, src_conv:%llx\r\n", sid, cid);
    std::snprintf(rst, sizeof(rst), "Recv rst, dst_conv:%llx, src_conv:%llx\r\n", cid, sid);
    EXPECT_EQ(g_log, (std::vector<std::string>{"Send rst, dst_conv:9, src_conv:500010001\r\n", ka, ack, rst}));
    IC_UnRegOutput(sink);
}

}  // namespace
