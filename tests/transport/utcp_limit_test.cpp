// The stack's bounds on what outside peers can make it keep: connections
// per listener and per peer address (refused with a reset and counted), the
// places a full listener takes back from idle connections, idle handshakes
// reset at their establishment deadline, closed connections that stop
// counting and are bounded on their own, and the payload bytes all
// connections hold.
#include "tests/transport/utcp_harness.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr uint32_t kA = 0xC6336482, kB = 0xC6336483, kC = 0xC6336484;  // 198.51.100.130-132
constexpr uint32_t kD = 0xC6336485, kE = 0xC6336486;                   // 198.51.100.133-134

// What the application of accepted connections hears.
struct AppEvent {
    UtcpHandle *h;
    int events, cause;
};
std::vector<AppEvent> g_app_events;
void RecordEvent(UtcpHandle *h, int events, int cause, void **) { g_app_events.push_back({h, events, cause}); }

struct Bounded : Harness {
    explicit Bounded(UtcpLimits lim) { EXPECT_EQ(UTCP_SetLimits(&s, &lim), 0); }

    // One segment from addr:port to the listener's port 80; the stack's
    // answers in out.
    void From(uint32_t addr, uint16_t port, uint8_t flags, uint32_t seq, uint32_t ack, const std::string &data = "")
    {
        out.clear();
        Input(Build(flags, seq, ack, {}, data, port, 80, 8192, addr));
    }
    // A SYN: the initial sequence number of the SYN-ACK, or 0 after a reset.
    uint32_t Syn(uint32_t addr, uint16_t port)
    {
        From(addr, port, 0x02, 1000, 0);
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return 0;
        if (Flags(out[0]) == 0x14) {
            EXPECT_EQ(Seq(out[0]), 0u);
            EXPECT_EQ(AckNo(out[0]), 1001u);
            return 0;
        }
        EXPECT_EQ(Flags(out[0]), 0x12);
        return Seq(out[0]);
    }
    // A connection that carries a byte with its handshake; false when it
    // was refused.
    bool Busy(uint32_t addr, uint16_t port)
    {
        uint32_t isn = Syn(addr, port);
        if (!isn) return false;
        From(addr, port, 0x18, 1001, isn + 1, "x");
        return true;
    }
    UtcpHandle *Connect(UtcpHandle *l, uint32_t addr, uint16_t port)
    {
        uint32_t isn = Syn(addr, port);
        if (!isn) return nullptr;
        From(addr, port, 0x10, 1001, isn + 1);
        return UTCP_Accept(l);
    }
    // Virtual time, ticking the stack every 10 ms.
    void Advance(uint32_t ticks)
    {
        for (uint32_t i = 0; i < ticks; i++) {
            ns += 10000000ull;
            UTCP_Tick(&s);
        }
    }
    // The next connection the application takes; it hears the
    // connection's events (Keep).
    UtcpHandle *Take(UtcpHandle *l)
    {
        UtcpHandle *h = UTCP_Accept(l);
        if (h) Keep(h);
        return h;
    }
    // The application of h hears its events, and a reference is kept so
    // that h can be looked at after the stack let it go; the application
    // closes it at the end unless Close did.
    void Keep(UtcpHandle *h)
    {
        UTCP_SetCallback(h, RecordEvent);
        UTCP_SetEvent(h, UTCP_READABLE);
        _utcp_ref(h);
        kept.push_back(h);
        open.push_back(h);
    }
    void Close(UtcpHandle *h)
    {
        UTCP_Close(h);
        open.erase(std::find(open.begin(), open.end(), h));
    }
    // Whether the stack reset the connection with peer port port just now.
    bool ResetTo(uint16_t port) const
    {
        for (const Out &o : out) {
            if (Flags(o) == 0x14 && IP46_GetBe16(&o.bytes[22]) == port) return true;
        }
        return false;
    }
    ~Bounded()
    {
        for (UtcpHandle *h : open) UTCP_Close(h);
        for (UtcpHandle *h : kept) _utcp_unref(h);
        g_app_events.clear();
    }
    std::vector<UtcpHandle *> kept, open;
    uint32_t Refused(int which) const
    {
        const UtcpCounters &c = s.counters;
        return (which == 0 ? c.refused_listener : which == 1 ? c.refused_source : c.refused_memory).load();
    }
};

TEST(UtcpLimit, ConnectionsPerListenerAndPerAddress)
{
    Bounded t({4, 2, 1 << 20});
    UtcpHandle *l = t.Listener();
    // Every connection admitted carries a byte at once: a full listener has
    // no idle place to take back and refuses.
    struct Step {
        uint32_t addr;
        uint16_t port;
        bool admitted;
        uint32_t listener, source;  // refusals counted after the step
    } steps[] = {
        {kA, 1, true, 0, 0},  {kA, 2, true, 0, 0},  {kA, 3, false, 0, 1},  // A's two places
        {kB, 1, true, 0, 1},  {kB, 2, true, 0, 1},                         // the listener's four
        {kC, 1, false, 1, 1}, {kB, 3, false, 1, 2},                        // neither bound moves
    };
    for (const Step &k : steps) {
        SCOPED_TRACE(testing::Message() << "address " << std::hex << k.addr << " port " << k.port);
        EXPECT_EQ(t.Busy(k.addr, k.port), k.admitted);
        EXPECT_EQ(t.Refused(0), k.listener);
        EXPECT_EQ(t.Refused(1), k.source);
    }
    EXPECT_EQ(t.s.conns.load(), 4u);
    EXPECT_EQ(t.s.counters.taken_back.load(), 0u);
    // A connection reset by its peer gives its place back to its address
    // and to the listener.
    t.From(kA, 2, 0x04, 1002, 0);
    EXPECT_EQ(t.s.conns.load(), 3u);
    EXPECT_TRUE(t.Busy(kC, 1));
    EXPECT_FALSE(t.Busy(kA, 4));  // the listener is full again
    EXPECT_EQ(t.Refused(0), 2u);
    UTCP_Close(l);
}

TEST(UtcpLimit, CookieConnectionsAreCountedWhenTheirAckComes)
{
    Bounded t({2, 2, 1 << 20});
    UtcpHandle *l = t.Listener(1);
    ASSERT_NE(t.Syn(kA, 1), 0u);  // half-open: the backlog is full from here on
    uint32_t c2 = t.Syn(kA, 2), c3 = t.Syn(kA, 3);
    ASSERT_NE(c2, 0u);
    ASSERT_NE(c3, 0u);
    EXPECT_EQ(t.s.conns.load(), 1u);  // cookies keep nothing
    t.From(kA, 2, 0x10, 1001, c2 + 1);
    UtcpHandle *h = UTCP_Accept(l);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(t.s.conns.load(), 2u);
    // The second cookie is valid, but A holds its two places: a reset at
    // the sequence the peer expects.
    t.From(kA, 3, 0x10, 1001, c3 + 1);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x14);
    EXPECT_EQ(Seq(t.out[0]), c3 + 1);
    EXPECT_EQ(t.Refused(1), 1u);
    EXPECT_EQ(UTCP_Accept(l), nullptr);
    UTCP_Close(h);
    UTCP_Close(l);
}

// A full listener answers a SYN with a cookie when a place can be taken
// back, and takes it when the cookie's ACK comes: first from the oldest
// connection that carried nothing (established or half-open), then from
// the one idle longest once it has been idle 30 s; never for an address
// at its own bound, never for a SYN alone.
TEST(UtcpLimit, FullListenerTakesBackIdlePlaces)
{
    Bounded t({4, 2, 1 << 20});
    UtcpHandle *l = t.Listener();
    UtcpHandle *a1 = t.Connect(l, kA, 1);  // an idle handshake, the oldest
    t.Advance(1);
    UtcpHandle *a2 = t.Connect(l, kA, 2);  // another
    t.Advance(1);
    ASSERT_TRUE(t.Busy(kB, 1));
    UtcpHandle *b1 = t.Take(l);
    ASSERT_NE(t.Syn(kB, 2), 0u);  // half-open
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    ASSERT_NE(b1, nullptr);
    t.Keep(a1);
    t.Keep(a2);
    ASSERT_EQ(t.s.conns.load(), 4u);

    // take KEY DATA: a SYN and its cookie's ACK from KEY; which peer port
    // the stack reset for it (0 none).
    auto take = [&](uint32_t addr, uint16_t port, const std::string &data) -> int {
        t.out.clear();
        uint32_t isn = t.Syn(addr, port);
        if (!isn) return -1;
        t.From(addr, port, data.empty() ? 0x10 : 0x18, 1001, isn + 1, data);
        for (uint16_t p = 1; p < 5; p++) {
            if (t.ResetTo(p)) return p;
        }
        return 0;
    };
    // A SYN alone takes nothing: its address is not known to receive.
    ASSERT_NE(t.Syn(kC, 1), 0u);
    EXPECT_EQ(Flags(t.out[0]), 0x12);
    EXPECT_EQ(t.s.counters.taken_back.load(), 0u);
    EXPECT_EQ(t.s.conns.load(), 4u);

    EXPECT_EQ(take(kC, 1, "x"), 1);  // kA:1, the oldest idle handshake
    ASSERT_NE(t.Take(l), nullptr);
    EXPECT_EQ(a1->status & UTCP_ST_CLOSED, UTCP_ST_CLOSED);
    ASSERT_FALSE(g_app_events.empty());
    EXPECT_EQ(g_app_events.back().h, a1);
    EXPECT_EQ(g_app_events.back().events & UTCP_ERROR, UTCP_ERROR);
    EXPECT_EQ(g_app_events.back().cause, 1);
    EXPECT_EQ(take(kC, 2, "x"), 2);  // kA:2
    ASSERT_NE(t.Take(l), nullptr);
    EXPECT_EQ(take(kC, 3, "x"), -1);  // kC holds its two places
    EXPECT_EQ(t.Refused(1), 1u);
    EXPECT_EQ(take(kD, 1, "x"), 2);  // kB:2, half-open
    ASSERT_NE(t.Take(l), nullptr);
    EXPECT_EQ(t.s.counters.taken_back.load(), 3u);
    EXPECT_EQ(t.s.conns.load(), 4u);
    EXPECT_EQ(t.Refused(0), 0u);

    // Every place carries data now: the next is refused until one has been
    // idle 30 s, then the one idle longest goes.
    EXPECT_EQ(take(kE, 1, "x"), -1);
    EXPECT_EQ(t.Refused(0), 1u);
    t.Advance(1000);
    t.From(kB, 1, 0x18, 1002, b1->snd_nxt, "y");  // b1 is busy again
    t.Advance(UTCP_TAKE_BACK_IDLE_TICKS - 1000 - 1);
    EXPECT_EQ(take(kE, 2, "x"), -1);
    t.Advance(2);
    EXPECT_EQ(take(kE, 3, "x"), 1);  // kC:1, idle longest; b1 was busy later
    EXPECT_EQ(b1->status & UTCP_ST_CLOSED, 0);
    EXPECT_EQ(t.s.counters.taken_back.load(), 4u);
    EXPECT_EQ(t.s.conns.load(), 4u);
    UTCP_Close(l);
}

// A connection counted by a listener that carries no byte either way is
// reset when its establishment deadline passes, 75 s after its SYN (or its
// cookie's ACK); a byte either way keeps it, and so does a stack that does
// not ask for it.
TEST(UtcpLimit, IdleHandshakesAreResetAtTheirEstablishmentDeadline)
{
    enum Carry { kNothing, kPeerByte, kOwnByteAcked, kOwnByteUnacked };
    struct Case {
        const char *what;
        uint32_t quiet_reset;
        bool cookie;
        Carry carry;
        bool reset;
    } cases[] = {
        {"idle handshake", 1, false, kNothing, true},
        {"idle cookie connection", 1, true, kNothing, true},
        {"a byte from the peer", 1, false, kPeerByte, false},
        {"a byte to the peer, acknowledged", 1, false, kOwnByteAcked, false},
        {"a byte to the peer it never acknowledges", 1, false, kOwnByteUnacked, true},
        {"idle handshake, rule off", 0, false, kNothing, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bounded t({8, 8, 1 << 20, c.quiet_reset});
        UtcpHandle *l = t.Listener(c.cookie ? 1 : 16);
        if (c.cookie) {
            ASSERT_NE(t.Syn(kB, 2), 0u);  // fills the backlog of one
        }
        UtcpHandle *h = t.Connect(l, kA, 1);
        ASSERT_NE(h, nullptr);
        t.Keep(h);
        t.Advance(1000);
        if (c.carry == kPeerByte) t.From(kA, 1, 0x18, 1001, h->snd_nxt, "x");
        if (c.carry == kOwnByteAcked || c.carry == kOwnByteUnacked) {
            ASSERT_EQ(UTCP_SendEx(h, "y", 1), 1);
            if (c.carry == kOwnByteAcked) t.From(kA, 1, 0x10, 1001, h->snd_nxt);
        }
        t.out.clear();
        t.Advance(UTCP_ESTAB_TICKS - 1000 - 10);
        EXPECT_FALSE(t.ResetTo(1));
        EXPECT_EQ(h->status & UTCP_ST_CLOSED, 0);
        t.out.clear();
        t.Advance(20);
        EXPECT_EQ(t.ResetTo(1), c.reset);
        EXPECT_EQ((h->status & UTCP_ST_CLOSED) != 0, c.reset);
        EXPECT_EQ(t.s.counters.quiet_resets.load(), c.reset ? 1u : 0u);
        if (c.reset) {
            ASSERT_FALSE(g_app_events.empty());
            EXPECT_EQ(g_app_events.back().events & UTCP_ERROR, UTCP_ERROR);
            EXPECT_EQ(g_app_events.back().cause, 1);
            EXPECT_EQ(t.s.conns.load(), 0u);
        }
        UTCP_Close(l);
    }
}

// One outside user's short exchanges, one after the other, the local side
// closing first: each connection gives its place back as soon as its
// application has closed it and it holds no data, so the address's bound
// never refuses the next; a close that leaves data unacknowledged keeps the
// place until the peer has it. The closing connections are bounded on
// their own (four times the listener's bound): past it the oldest go, a
// peer still waiting for the end hears a reset, TIME-WAIT goes silently.
TEST(UtcpLimit, ClosedConnectionsStopCountingAndAreBoundedOnTheirOwn)
{
    Bounded t({2, 2, 1 << 20});
    UtcpHandle *l = t.Listener();
    const uint32_t keep = 2 * UTCP_CLOSING_PER_LISTENER;
    // How each peer ends its side: never acknowledging the FIN
    // (FIN-WAIT-1), acknowledging it only (FIN-WAIT-2), or closing too
    // (TIME-WAIT).
    const uint8_t ends[] = {UTCP_FINWAIT1, UTCP_FINWAIT2, UTCP_TIMEWAIT};
    auto end_of = [&](uint16_t port) { return ends[port % 3]; };
    std::vector<UtcpHandle *> closed;
    for (uint16_t port = 1; port <= keep + 4; port++) {
        SCOPED_TRACE(testing::Message() << "exchange " << port);
        ASSERT_TRUE(t.Busy(kA, port));
        UtcpHandle *h = t.Take(l);
        ASSERT_NE(h, nullptr);
        char buf[8];
        ASSERT_EQ(UTCP_RecvEx(h, buf, sizeof buf), 1);
        ASSERT_EQ(UTCP_SendEx(h, "answer", 6), 6);
        t.Close(h);
        EXPECT_EQ(t.s.conns.load(), 1u);       // the answer is not acknowledged yet
        const uint32_t answered = h->snd_nxt;  // the FIN follows the answer
        t.From(kA, port, 0x10, 1002, answered);
        EXPECT_EQ(h->state, UTCP_FINWAIT1);
        EXPECT_EQ(t.s.conns.load(), 0u);
        if (end_of(port) != UTCP_FINWAIT1) t.From(kA, port, 0x10, 1002, answered + 1);
        if (end_of(port) == UTCP_TIMEWAIT) t.From(kA, port, 0x11, 1002, answered + 1);
        EXPECT_EQ(h->state, end_of(port));
        closed.push_back(h);
    }
    EXPECT_EQ(t.Refused(0) + t.Refused(1), 0u);
    EXPECT_EQ(UTCP_ClosingCount(&t.s), keep + 4);
    t.out.clear();
    t.Advance(1);
    EXPECT_EQ(UTCP_ClosingCount(&t.s), keep);
    EXPECT_EQ(t.s.counters.recycled.load(), 4u);
    for (uint16_t port = 1; port <= keep + 4; port++) {
        SCOPED_TRACE(testing::Message() << "exchange " << port);
        UtcpHandle *h = closed[port - 1];
        bool gone = port <= 4;
        EXPECT_EQ((h->status & UTCP_ST_CLOSED) != 0, gone);
        EXPECT_EQ(t.ResetTo(port), gone && end_of(port) != UTCP_TIMEWAIT);
    }
    // What is left ends at its own pace: FIN-WAIT-2 and TIME-WAIT after
    // 60 s each, FIN-WAIT-1 once its FIN is acknowledged or given up.
    t.Advance(UTCP_FINWAIT2_TICKS + UTCP_TIMEWAIT_TICKS + 10);
    for (uint16_t port = 5; port <= keep + 4; port++) {
        SCOPED_TRACE(testing::Message() << "exchange " << port);
        EXPECT_EQ((closed[port - 1]->status & UTCP_ST_CLOSED) != 0, end_of(port) != UTCP_FINWAIT1);
    }
    UTCP_Close(l);
}

TEST(UtcpLimit, HeldBytesAreBounded)
{
    Bounded t({8, 8, 4000});
    UtcpHandle *l = t.Listener();
    UtcpHandle *a = t.Connect(l, kA, 1), *b = t.Connect(l, kB, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    t.From(kA, 1, 0x18, 1001, a->snd_nxt, std::string(1500, 'a'));
    t.From(kA, 1, 0x18, 2501, a->snd_nxt, std::string(1500, 'a'));
    EXPECT_EQ(t.s.held.load(), 3000u);
    // A connection that holds nothing takes its segment past the bound, so
    // no other can stop it; past that its data is cut and acknowledged as
    // not taken.
    t.From(kB, 1, 0x18, 1001, b->snd_nxt, std::string(2000, 'b'));
    EXPECT_EQ(b->rcv_nxt, 3001u);
    t.From(kB, 1, 0x18, 3001, b->snd_nxt, std::string(1000, 'c'));
    EXPECT_EQ(b->rcv_nxt, 3001u);
    ASSERT_FALSE(t.out.empty());
    EXPECT_EQ(AckNo(t.out.back()), 3001u);
    EXPECT_EQ(t.s.counters.memory_cuts.load(), 1u);
    // No new connection while the bound is reached, and no more to send for
    // a connection that already has some unacknowledged.
    EXPECT_EQ(t.Syn(kC, 1), 0u);
    EXPECT_EQ(t.Refused(2), 1u);
    EXPECT_EQ(UTCP_SendEx(b, "x", 1), 1);
    EXPECT_EQ(UTCP_SendEx(b, "y", 1), -EAGAIN);
    // What the application reads and the peer acknowledges is given back.
    char buf[4096];
    EXPECT_EQ(UTCP_RecvEx(a, buf, sizeof buf), 3000);
    EXPECT_EQ(t.s.held.load(), 2001u);
    t.From(kB, 1, 0x18, 3001, b->snd_una, std::string(1000, 'c'));
    EXPECT_EQ(b->rcv_nxt, 4001u);
    EXPECT_EQ(t.s.held.load(), 3001u);
    t.From(kB, 1, 0x10, 4001, b->snd_nxt);
    EXPECT_EQ(t.s.held.load(), 3000u);
    UTCP_Close(a);
    UTCP_Close(b);
    UTCP_Close(l);
}

TEST(UtcpLimit, SetLimitsRefusesWhatCannotHold)
{
    UtcpStack s{};
    ASSERT_EQ(UTCP_Init(&s), 0);
    EXPECT_EQ(s.limits.listener_conns, kUtcpDefaultLimits.listener_conns);
    for (UtcpLimits bad : {UtcpLimits{0, 1, 1}, UtcpLimits{1, 0, 1}, UtcpLimits{1, 1, 0}, UtcpLimits{2, 3, 1}}) {
        EXPECT_EQ(UTCP_SetLimits(&s, &bad), -13);
    }
    EXPECT_EQ(UTCP_SetLimits(&s, nullptr), -13);
    UTCP_Fini(&s);
}

}  // namespace
