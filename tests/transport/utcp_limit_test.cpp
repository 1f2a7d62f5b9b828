// The stack's bounds on what outside peers can make it keep: connections
// per listener and per peer address (refused with a reset and counted), and
// the payload bytes all connections hold.
#include "tests/transport/utcp_harness.h"

#include <cerrno>

namespace {

constexpr uint32_t kA = 0xC6336482, kB = 0xC6336483, kC = 0xC6336484;  // 198.51.100.130-132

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
    UtcpHandle *Connect(UtcpHandle *l, uint32_t addr, uint16_t port)
    {
        uint32_t isn = Syn(addr, port);
        if (!isn) return nullptr;
        From(addr, port, 0x10, 1001, isn + 1);
        return UTCP_Accept(l);
    }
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
        EXPECT_EQ(t.Syn(k.addr, k.port) != 0, k.admitted);
        EXPECT_EQ(t.Refused(0), k.listener);
        EXPECT_EQ(t.Refused(1), k.source);
    }
    EXPECT_EQ(t.s.conns.load(), 4u);
    // A half-open connection reset by its peer gives its place back to its
    // address and to the listener.
    t.From(kA, 2, 0x04, 1001, 0);
    EXPECT_EQ(t.s.conns.load(), 3u);
    EXPECT_NE(t.Syn(kC, 1), 0u);
    EXPECT_EQ(t.Syn(kA, 4), 0u);  // the listener is full again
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
