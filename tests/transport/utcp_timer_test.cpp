// The stack's timers and congestion control: the round-trip estimator, the
// retransmission back-off and give-up, the establishment deadline,
// keepalive, and the recovery steps, on two stacks back to back in virtual
// time.
#include "tests/transport/utcp_pair.h"

#include "transport/utcp_internal.h"
#include "transport/utcp_stack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

namespace {

using utcptest::Pair;
using utcptest::Sent;

// Ticks between consecutive packets of one kind, from the first.
std::vector<uint64_t> Offsets(const std::vector<Sent> &sent, uint8_t flags)
{
    std::vector<uint64_t> t;
    for (const Sent &x : sent) {
        if (x.Flags() == flags) t.push_back(x.tick);
    }
    for (size_t i = t.size(); i-- > 0;) t[i] -= t[0];
    return t;
}

// A node armed for d ticks fires d + 1 ticks later, so each re-arm may add
// one tick to the nominal schedule.
void ExpectSchedule(const std::vector<uint64_t> &got, const std::vector<uint64_t> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_GE(got[i], want[i]) << "packet " << i;
        EXPECT_LE(got[i], want[i] + i) << "packet " << i;
    }
}

struct Clocked {
    UtcpStack s{};
    uint64_t ns = 20000000000ull;  // tick 2000
    static uint64_t Clock(void *u) { return static_cast<Clocked *>(u)->ns; }
    Clocked()
    {
        UTCP_Init(&s);
        UTCP_SetClock(&s, Clock, this);
    }
    ~Clocked() { UTCP_Fini(&s); }
    void Ticks(uint32_t n) { ns += uint64_t{n} * 10000000u; }
};

TEST(UtcpRtt, FirstSampleSetsVarianceFloorAndLaterSamplesConverge)
{
    Clocked c;
    UtcpHandle *h = UTCP_Socket(&c.s, 2);
    h->options |= UTCP_OPT_TS_OK;
    uint32_t now = static_cast<uint32_t>(UTCP_Now(&c.s));
    // TSecr 10 ticks old: srtt 10, variance max(2 x 10, 20).
    _utcp_rtt_sample(h, 0, now - 10);
    EXPECT_EQ(h->srtt, 80u);
    EXPECT_EQ(h->rttvar, 20u);
    EXPECT_EQ(h->rto, 30u);

    // A steady 50-tick path: the mean follows, the variance decays toward
    // its 200 ms floor once per measured window, by quarters of the rest.
    for (int i = 0; i < 200; i++) {
        h->timed_seq = 100;
        h->snd_una = 200;
        _utcp_rtt_sample(h, 200, now - 50);
    }
    EXPECT_EQ(h->srtt / 8, 50u);
    EXPECT_GE(h->rto, 70u);
    EXPECT_LE(h->rto, 73u);
    uint32_t steady = h->rto;

    // A sample from the future or from days ago changes nothing.
    _utcp_rtt_sample(h, 200, now + 5);
    _utcp_rtt_sample(h, 200, now - 0x7000000);
    EXPECT_EQ(h->rto, steady);

    // A path suddenly 30 times slower raises the RTO at once, up to 120 s.
    _utcp_rtt_sample(h, 200, now - 1500);
    EXPECT_GT(h->rto, 1500u);
    for (int i = 0; i < 50; i++) _utcp_rtt_sample(h, 200, now - 20000);
    EXPECT_EQ(h->rto, 12000u);
    UTCP_Close(h);
}

TEST(UtcpRtt, WithoutTimestampsOnlyTheTimedSegmentCounts)
{
    Clocked c;
    UtcpHandle *h = UTCP_Socket(&c.s, 2);
    h->timing_start = static_cast<uint32_t>(UTCP_Now(&c.s));
    h->timed_seq = 1000;
    c.Ticks(7);
    _utcp_rtt_sample(h, 1000, 0);  // does not cover the timed byte
    EXPECT_EQ(h->srtt, 0u);
    EXPECT_EQ(h->rto, 300u);
    _utcp_rtt_sample(h, 1001, 0);
    EXPECT_EQ(h->srtt, 56u);
    EXPECT_EQ(h->rto, 27u);
    EXPECT_EQ(h->timing_start, 0u);
    UTCP_Close(h);
}

TEST(UtcpTimers, SynAckResentWithBackOffThenResetAtTheDeadline)
{
    Pair p;
    linksim::LinkConfig ba = p.LinkBA().Config();
    ba.drop = [](uint64_t n) { return n >= 1; };  // the client's SYN gets through, nothing after it
    p.LinkBA().Configure(ba);
    auto [srv, cli] = p.Connect();
    EXPECT_EQ(srv, nullptr);
    p.RunTicks(8000);
    std::vector<uint64_t> synacks = Offsets(p.a.sent, UTCP_SYN | UTCP_ACKF);
    ExpectSchedule(synacks, {0, 300, 900, 2100, 4500});
    ASSERT_EQ(p.a.Count(UTCP_RST | UTCP_ACKF), 1u);
    uint64_t first = 0;
    for (const Sent &x : p.a.sent) {
        if (x.Flags() == (UTCP_SYN | UTCP_ACKF)) {
            first = x.tick;
            break;
        }
    }
    uint64_t reset_at = p.a.sent.back().tick - first;
    EXPECT_EQ(p.a.sent.back().Flags(), UTCP_RST | UTCP_ACKF);
    EXPECT_GE(reset_at, 7500u);
    EXPECT_LE(reset_at, 7501u);
    // Released without an event: the listener never heard of it.
    EXPECT_TRUE(p.a.errors.empty());
    EXPECT_EQ(p.listener->listen->halfopen_count, 0u);
    EXPECT_EQ(UTCP_Accept(p.listener), nullptr);
    UTCP_Close(p.listener);
    UTCP_Close(cli);
}

TEST(UtcpTimers, SynResentUntilTheDeadlineReportsCauseOne)
{
    Pair p;
    p.b.cut = true;
    UtcpHandle *c = UTCP_Socket(&p.b.s, 2);
    Pair::Watch(c, &p.b);
    UtcpAddr to = p.a.Addr();
    ASSERT_EQ(UTCP_Connect(c, &to, htons(80)), 0);
    p.RunTicks(7600);
    ExpectSchedule(Offsets(p.b.sent, UTCP_SYN), {0, 300, 900, 2100, 4500});
    EXPECT_EQ(p.b.sent.back().Flags(), UTCP_RST | UTCP_ACKF);
    ASSERT_EQ(p.b.errors.size(), 1u);
    EXPECT_EQ(p.b.errors[0].events, UTCP_ERROR);
    EXPECT_EQ(p.b.errors[0].cause, 1);
    UTCP_Close(c);
}

// The connections of the timer tests below never carry a byte that arrives:
// the stack would reset them at their establishment deadline, before the
// timer under test has run its course.
void KeepQuietConnections(utcptest::Node &n)
{
    UtcpLimits lim = kUtcpDefaultLimits;
    lim.quiet_reset = 0;
    ASSERT_EQ(UTCP_SetLimits(&n.s, &lim), 0);
}

TEST(UtcpTimers, ThirteenthRetransmissionTimeOutResetsAndReportsCauseOne)
{
    Pair p;
    KeepQuietConnections(p.a);
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    ASSERT_NE(cli, nullptr);
    uint32_t rto = srv->rto;
    EXPECT_LT(rto, 300u);  // measured on the handshake
    p.a.cut = true;
    size_t before = p.a.sent.size();
    std::string data(1000, 'x');
    ASSERT_EQ(UTCP_SendEx(srv, data.data(), static_cast<uint32_t>(data.size())), 1000);
    p.RunTicks(60000);
    std::vector<Sent> after(p.a.sent.begin() + static_cast<long>(before), p.a.sent.end());
    std::vector<uint64_t> first_seg;
    uint32_t seq = after.at(0).Seq();
    std::vector<uint64_t> times;
    for (const Sent &x : after) {
        if (x.PayloadLen() > 0 && x.Seq() == seq) times.push_back(x.tick);
    }
    // The first transmission and twelve retransmissions, each interval twice
    // the last, never armed for more than 64 s.
    ASSERT_EQ(times.size(), 13u);
    uint64_t want = rto;
    for (size_t i = 1; i < times.size(); i++) {
        uint64_t gap = times[i] - times[i - 1];
        EXPECT_GE(gap, std::min<uint64_t>(want, 6400)) << i;
        EXPECT_LE(gap, std::min<uint64_t>(want, 6400) + 1) << i;
        want = std::min<uint64_t>(want * 2, 12000);
    }
    EXPECT_EQ(after.back().Flags(), UTCP_RST | UTCP_ACKF);
    ASSERT_EQ(p.a.errors.size(), 1u);
    EXPECT_EQ(p.a.errors[0].h, srv);
    EXPECT_EQ(p.a.errors[0].cause, 1);
    EXPECT_EQ(p.a.s.counters.rtx_giveups.load(), 1u);
    EXPECT_EQ(srv->cwnd, 2u);
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

TEST(UtcpTimers, TimeOutShrinksTheWindowAndResendsEverythingOutstanding)
{
    Pair p;
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    p.a.cut = true;
    uint32_t seg = _utcp_seg_size(srv);
    std::string data(seg * 10, 'y');
    ASSERT_EQ(UTCP_SendEx(srv, data.data(), static_cast<uint32_t>(data.size())), static_cast<int>(data.size()));
    size_t before = p.a.sent.size();
    ASSERT_EQ(before, 10u + 1u);  // the SYN-ACK and ten segments: the initial window
    p.RunTicks(srv->rto + 2);
    std::vector<Sent> again(p.a.sent.begin() + static_cast<long>(before), p.a.sent.end());
    ASSERT_EQ(again.size(), 10u);
    for (size_t i = 0; i < again.size(); i++) EXPECT_EQ(again[i].Seq(), p.a.sent[1 + i].Seq());
    EXPECT_EQ(srv->ca_state, UTCP_CA_LOSS);
    EXPECT_EQ(srv->cwnd, 2u);
    EXPECT_EQ(srv->ssthresh, 5u);
    EXPECT_EQ(srv->lost_out, 10u);
    EXPECT_EQ(srv->retrans_out, 10u);
    EXPECT_EQ(srv->recovery_point, srv->snd_nxt);
    // Nothing is timed across a time-out (Karn).
    EXPECT_EQ(srv->timing_start, 0u);
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

// A server handle with ten segments outstanding that the peer never sees,
// so that the congestion steps can be fed acknowledgements by hand.
struct Outstanding {
    Pair p;
    UtcpHandle *srv = nullptr, *cli = nullptr;
    uint32_t seg = 0;
    size_t mark = 0;

    explicit Outstanding(bool sack = true)
    {
        std::tie(srv, cli) = p.Connect();
        if (!srv) return;
        if (!sack) srv->options &= ~UTCP_OPT_SACK;
        p.a.cut = true;
        seg = _utcp_seg_size(srv);
        std::string data(seg * 10, 'z');
        UTCP_SendEx(srv, data.data(), static_cast<uint32_t>(data.size()));
        mark = p.a.sent.size();
    }
    ~Outstanding()
    {
        UTCP_Close(srv);
        UTCP_Close(cli);
        UTCP_Close(p.listener);
    }
    size_t Resent() const { return p.a.sent.size() - mark; }
    // A new ACK for n more segments, as segment input would report it.
    void Ack(uint32_t n)
    {
        uint32_t flight = _utcp_in_flight(srv);
        srv->snd_una += n * seg;
        uint32_t freed = _utcp_clean_rtx(srv, n * seg);
        _utcp_cc_ack(srv, UTCP_ACK_NEW, freed, flight);
    }
    void Dup() { _utcp_cc_ack(srv, UTCP_ACK_DUP, 0, _utcp_in_flight(srv)); }
    void Sack(int index)
    {
        UtcpRtxNode *e = srv->rtx_head;
        for (int i = 0; i < index && e; i++) e = e->next;
        if (!e || (e->flags & UTCP_RTX_SACKED)) return;
        if (e->flags & UTCP_RTX_LOST) srv->lost_out--;
        if (e->flags & UTCP_RTX_RETRANS) srv->retrans_out--;
        e->flags = UTCP_RTX_SACKED;
        srv->sacked_out++;
    }
};

TEST(UtcpCongestion, ThirdDuplicateEntersRecoveryAndResendsTheHeadOnce)
{
    Outstanding o;
    ASSERT_NE(o.srv, nullptr);
    UtcpHandle *h = o.srv;
    EXPECT_EQ(h->cwnd, 10u);
    EXPECT_EQ(h->ssthresh, 65535u);
    uint32_t head = h->rtx_head->start;
    for (int i = 1; i <= 2; i++) {
        o.Sack(i);
        o.Dup();
        EXPECT_EQ(h->ca_state, UTCP_CA_DISORDER);
        EXPECT_EQ(h->dupacks, i);
    }
    EXPECT_EQ(o.Resent(), 0u);
    o.Sack(3);
    o.Dup();
    EXPECT_EQ(h->ca_state, UTCP_CA_RECOVERY);
    EXPECT_EQ(h->ssthresh, 5u);
    EXPECT_EQ(h->recovery_point, h->snd_nxt);
    ASSERT_EQ(o.Resent(), 1u);
    EXPECT_EQ(o.p.a.sent.back().Seq(), head);
    EXPECT_EQ(h->rtx_head->flags, UTCP_RTX_LOST | UTCP_RTX_RETRANS);
    // Rate halving: the window falls toward what is in flight.
    EXPECT_LE(h->cwnd, _utcp_in_flight(h) + 1);
    // A partial ACK marks the next hole lost and resends it.
    o.Ack(1);
    EXPECT_EQ(h->ca_state, UTCP_CA_RECOVERY);
    EXPECT_EQ(h->rtx_head->flags & UTCP_RTX_LOST, UTCP_RTX_LOST);
    // Everything up to the recovery point: back to Open, the window at most
    // what is in flight plus three.
    o.Ack(9);
    EXPECT_EQ(h->ca_state, UTCP_CA_OPEN);
    EXPECT_LE(h->cwnd, _utcp_in_flight(h) + 3);
    EXPECT_EQ(h->dupacks, 0u);
    EXPECT_EQ(h->lost_out + h->sacked_out + h->retrans_out + h->packets_out, 0u);
}

TEST(UtcpCongestion, WithoutSackDuplicatesCountAsSackedSegments)
{
    Outstanding o(false);
    ASSERT_NE(o.srv, nullptr);
    UtcpHandle *h = o.srv;
    o.Dup();
    o.Dup();
    EXPECT_EQ(h->sacked_out, 2u);
    o.Dup();
    EXPECT_EQ(h->ca_state, UTCP_CA_RECOVERY);
    EXPECT_EQ(o.Resent(), 1u);
    // A partial ACK takes its segments off the emulated count.
    o.Ack(1);
    EXPECT_LE(h->sacked_out, h->packets_out - 1);
    o.Ack(9);
    EXPECT_EQ(h->ca_state, UTCP_CA_OPEN);
    EXPECT_EQ(h->sacked_out, 0u);
}

TEST(UtcpCongestion, AckThatStopsAtASackedEntryResendsIt)
{
    Outstanding o;
    ASSERT_NE(o.srv, nullptr);
    UtcpHandle *h = o.srv;
    o.p.RunTicks(h->rto + 2);
    ASSERT_EQ(h->ca_state, UTCP_CA_LOSS);
    ASSERT_EQ(o.Resent(), 10u);
    // The peer SACKs the ninth entry, then acknowledges only the eight
    // before it: it dropped what it had SACKed.
    o.Sack(8);
    UtcpRtxNode *e = h->rtx_head;
    for (int i = 0; i < 8; i++) e = e->next;
    uint32_t ninth = e->start;
    o.Ack(8);
    ASSERT_EQ(h->rtx_head->start, ninth);
    EXPECT_EQ(h->rtx_head->flags, UTCP_RTX_LOST | UTCP_RTX_RETRANS);
    EXPECT_EQ(h->sacked_out, 0u);
    ASSERT_EQ(o.Resent(), 11u);
    EXPECT_EQ(o.p.a.sent.back().Seq(), ninth);
}

TEST(UtcpCongestion, SlowStartThenOnePerWindowOnlyWhileTheWindowIsUsed)
{
    Outstanding o;
    ASSERT_NE(o.srv, nullptr);
    UtcpHandle *h = o.srv;
    // Ten in flight fill the window: each new ACK grows it by one.
    o.Ack(1);
    EXPECT_EQ(h->cwnd, 11u);
    // An application that leaves the window mostly unused does not grow it.
    h->cwnd = 40;
    o.Ack(1);
    EXPECT_EQ(h->cwnd, 40u);
    // Past ssthresh: one more segment per window's worth of ACKs.
    h->cwnd = 8;
    h->ssthresh = 4;
    h->cwnd_cnt = 0;
    for (int i = 0; i < 7; i++) _utcp_cc_ack(h, UTCP_ACK_NEW, 0, 8);
    EXPECT_EQ(h->cwnd, 8u);
    _utcp_cc_ack(h, UTCP_ACK_NEW, 0, 8);
    EXPECT_EQ(h->cwnd, 9u);
    EXPECT_EQ(h->cwnd_cnt, 0u);
}

TEST(UtcpTimers, DelayedAckWaitsTenTicksOrTheSecondSegment)
{
    Pair p;
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    uint32_t seg = _utcp_seg_size(cli);
    std::string one(seg, 'a');
    size_t mark = p.a.sent.size();
    ASSERT_GT(UTCP_SendEx(cli, one.data(), seg), 0);
    uint64_t sent_at = p.b.Now();
    p.RunTicks(30);
    ASSERT_EQ(p.a.sent.size(), mark + 1);
    EXPECT_EQ(p.a.sent.back().Flags(), UTCP_ACKF);
    // Sent by the tick after its 10-tick deadline, never before.
    EXPECT_GE(p.a.sent.back().tick - sent_at, 10u);
    EXPECT_LE(p.a.sent.back().tick - sent_at, 12u);
    mark = p.a.sent.size();
    std::string two(2 * seg, 'b');
    ASSERT_GT(UTCP_SendEx(cli, two.data(), 2 * seg), 0);
    sent_at = p.b.Now();
    p.RunTicks(30);
    ASSERT_EQ(p.a.sent.size(), mark + 1);
    EXPECT_LE(p.a.sent.back().tick - sent_at, 1u);  // the second segment is acknowledged at once
    EXPECT_EQ(p.a.sent.back().Ack(), cli->snd_nxt);
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

TEST(UtcpTimers, FinWait2TimesOutIntoTimeWaitThenGoes)
{
    Pair p;
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    _utcp_ref(srv);
    UTCP_Close(srv);  // the peer never closes its side
    p.RunTicks(20);
    EXPECT_EQ(srv->state, UTCP_FINWAIT2);
    p.RunTicks(6000);
    EXPECT_EQ(srv->state, UTCP_TIMEWAIT);
    EXPECT_EQ(p.a.s.counters.finwait2_timeouts.load(), 1u);
    p.RunTicks(6010);
    EXPECT_EQ(srv->status & UTCP_ST_CLOSED, UTCP_ST_CLOSED);
    _utcp_unref(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

TEST(UtcpTimers, AnsweredKeepaliveKeepsTheConnection)
{
    Pair p;
    KeepQuietConnections(p.a);
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    uint16_t ka[3] = {600, 75, 9};  // idle 10 minutes
    ASSERT_EQ(UTCP_SetOption(srv, UTCP_OPTION_KEEPALIVE_PARAMS, 6, ka), 0);
    uint8_t off = 0;
    ASSERT_EQ(UTCP_SetOption(cli, UTCP_OPTION_KEEPALIVE, 1, &off), 0);
    size_t mark = p.a.sent.size();
    p.RunTicks(3 * 60000 + 1000);
    size_t probes = 0;
    for (size_t i = mark; i < p.a.sent.size(); i++) {
        probes += p.a.sent[i].Flags() == UTCP_ACKF && p.a.sent[i].Seq() == srv->snd_nxt - 1;
    }
    // One probe per quiet idle time, each answered, so never a second in a row.
    EXPECT_EQ(probes, 3u);
    EXPECT_EQ(srv->probes, 0u);
    EXPECT_TRUE(p.a.errors.empty());
    EXPECT_TRUE(p.b.errors.empty());
    EXPECT_EQ(srv->state, UTCP_ESTABLISHED);
    EXPECT_GE(p.a.s.counters.input.load(), 2u);
    EXPECT_EQ(p.a.Count(UTCP_RST | UTCP_ACKF) + p.b.Count(UTCP_RST | UTCP_ACKF), 0u);
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

TEST(UtcpTimers, KeepaliveProbesNineTimesThenResets)
{
    Pair p;
    KeepQuietConnections(p.a);
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    uint8_t off = 0;
    ASSERT_EQ(UTCP_SetOption(cli, UTCP_OPTION_KEEPALIVE, 1, &off), 0);  // only the server probes
    p.a.cut = true;
    p.b.cut = true;
    size_t before = p.a.sent.size();
    uint64_t start = p.a.Now();
    p.RunTicks(7200 * 100 + 9 * 7500 + 200);
    std::vector<Sent> after(p.a.sent.begin() + static_cast<long>(before), p.a.sent.end());
    ASSERT_EQ(after.size(), 10u);
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(after[i].Flags(), UTCP_ACKF);
        EXPECT_EQ(after[i].Seq(), srv->snd_nxt - 1);  // a probe sits one below snd_nxt
        EXPECT_GE(after[i].tick - start, 720000u + 7500 * i);
        EXPECT_LE(after[i].tick - start, 720000u + 7500 * i + i + 2);
    }
    EXPECT_EQ(after[9].Flags(), UTCP_RST | UTCP_ACKF);
    ASSERT_EQ(p.a.errors.size(), 1u);
    EXPECT_EQ(p.a.errors[0].cause, 1);
    EXPECT_EQ(p.a.s.counters.keepalive_giveups.load(), 1u);
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

}  // namespace
