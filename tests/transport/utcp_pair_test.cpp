// Two user-space TCP stacks back to back in virtual time: bulk transfers
// both ways under loss and reordering, every close order, a close that
// leaves unread data, a reader that stops (persist probes) and the fast
// retransmission of one lost segment.
#include "common/sha256.h"
#include "tests/transport/utcp_pair.h"

#include "transport/utcp_internal.h"
#include "transport/utcp_stack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace {

using utcptest::Pair;
using utcptest::Sent;

// One direction of a transfer: the source bytes, how far the sender got
// them into its stack, and what the receiver has read.
struct Flow {
    UtcpHandle *from = nullptr, *to = nullptr;
    std::vector<uint8_t> data;
    size_t queued = 0;
    size_t got = 0;
    bool reading = true;
    uint32_t chunk = 4096;  // bytes per send call
    Sha256 sent_digest, got_digest;

    Flow(size_t n, uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        data.resize(n);
        for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
        sent_digest.Add(data.data(), data.size());
    }
    void Pump()
    {
        while (from && queued < data.size()) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - queued));
            int rc = UTCP_SendEx(from, data.data() + queued, n);
            if (rc < 0) break;
            queued += static_cast<size_t>(rc);
        }
        uint8_t buf[4096];
        while (to && reading) {
            int rc = UTCP_RecvEx(to, buf, sizeof buf);
            if (rc <= 0) break;
            got_digest.Add(buf, static_cast<size_t>(rc));
            got += static_cast<size_t>(rc);
        }
    }
    bool Done() const { return got == data.size(); }
};

size_t ConnCount(UtcpStack &s)
{
    size_t n = 0;
    for (uint32_t b = 0; b < s.conn_table->count; b++) {
        for (Hash2Item *it = s.conn_table->buckets[b]; it; it = it->next) n++;
    }
    return n;
}

linksim::LinkConfig Lossy(double loss, uint64_t jitter_us)
{
    linksim::LinkConfig c;
    c.delay_us = 5000;
    c.jitter_us = jitter_us;
    c.loss = loss;
    return c;
}

class UtcpTransfer : public testing::TestWithParam<int> {};

TEST_P(UtcpTransfer, BothWaysArriveIntactUnderLossAndReordering)
{
    double loss = GetParam() / 100.0;
    for (uint64_t seed : {1u, 2u}) {
        Pair p(Lossy(loss, 4000), Lossy(loss, 4000), seed * 7 + static_cast<uint64_t>(GetParam()));
        auto [srv, cli] = p.Connect();
        ASSERT_NE(srv, nullptr) << "seed " << seed;
        Flow down(150000, seed), up(100000, seed + 100);
        down.from = srv;
        down.to = cli;
        up.from = cli;
        up.to = srv;
        p.on_step = [&] {
            down.Pump();
            up.Pump();
        };
        bool ok = p.RunUntil([&] { return down.Done() && up.Done(); }, 3000000000ull);
        ASSERT_TRUE(ok) << "seed " << seed << ": down " << down.got << ", up " << up.got;
        EXPECT_EQ(down.got_digest.Hex(), down.sent_digest.Hex());
        EXPECT_EQ(up.got_digest.Hex(), up.sent_digest.Hex());
        EXPECT_TRUE(p.a.errors.empty());
        EXPECT_TRUE(p.b.errors.empty());
        p.on_step = nullptr;
        UTCP_Close(cli);
        UTCP_Close(srv);
        UTCP_Close(p.listener);
        // Every handle goes after its FIN exchange and TIME-WAIT, even when
        // FINs and their ACKs are lost.
        p.RunTicks(20000);
        EXPECT_EQ(ConnCount(p.a.s), 0u);
        EXPECT_EQ(ConnCount(p.b.s), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, UtcpTransfer, testing::Values(0, 1, 3, 5));

// Which end closes first: a, b, or both in the same instant.
class UtcpCloseOrder : public testing::TestWithParam<int> {};

TEST_P(UtcpCloseOrder, EndsCleanlyThroughTimeWait)
{
    Pair p;
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    const char hello[] = "hello";
    ASSERT_EQ(UTCP_SendEx(cli, hello, 5), 5);
    p.RunTicks(5);
    char buf[16];
    ASSERT_EQ(UTCP_RecvEx(srv, buf, sizeof buf), 5);
    UtcpHandle *first = GetParam() == 1 ? cli : srv;
    UtcpHandle *second = first == srv ? cli : srv;
    utcptest::Node &first_node = first == srv ? p.a : p.b;
    utcptest::Node &second_node = first == srv ? p.b : p.a;
    _utcp_ref(first);  // to look at its state after the application let go
    _utcp_ref(second);
    UTCP_Close(first);
    if (GetParam() == 2) {
        UTCP_Close(second);
        p.RunTicks(50);
        EXPECT_EQ(first->state, UTCP_TIMEWAIT);
        EXPECT_EQ(second->state, UTCP_TIMEWAIT);
    } else {
        p.RunTicks(50);
        EXPECT_EQ(first->state, UTCP_FINWAIT2);
        EXPECT_EQ(second->state, UTCP_CLOSEWAIT);
        // The application hears that its peer closed, again at every tick
        // while it has not closed too.
        ASSERT_GE(second_node.errors.size(), 1u);
        for (const utcptest::ErrorEvent &e : second_node.errors) {
            EXPECT_EQ(e.h, second);
            EXPECT_EQ(e.cause, 0);
        }
        UTCP_Close(second);
        p.RunTicks(50);
        EXPECT_EQ(first->state, UTCP_TIMEWAIT);
        EXPECT_EQ(second->status & UTCP_ST_CLOSED, UTCP_ST_CLOSED);
    }
    EXPECT_TRUE(first_node.errors.empty());
    EXPECT_EQ(p.a.Count(UTCP_RST | UTCP_ACKF) + p.b.Count(UTCP_RST | UTCP_ACKF), 0u);
    p.RunTicks(6100);
    EXPECT_EQ(first->status & UTCP_ST_CLOSED, UTCP_ST_CLOSED);
    EXPECT_EQ(ConnCount(p.a.s), 0u);
    EXPECT_EQ(ConnCount(p.b.s), 0u);
    _utcp_unref(first);
    _utcp_unref(second);
    UTCP_Close(p.listener);
}

INSTANTIATE_TEST_SUITE_P(Order, UtcpCloseOrder, testing::Values(0, 1, 2));

// A server answers and shuts down its sending while the client's upload
// goes on under loss and reordering: the client reads the answer and then
// the end, the server every byte of the upload in order and then, once the
// client closes, the end, with no error.
TEST(UtcpPair, HalfClosedServerReadsTheWholeUploadUnderLoss)
{
    Pair p(Lossy(0.03, 4000), Lossy(0.03, 4000), 5);
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(UTCP_SendEx(srv, "answer", 6), 6);
    ASSERT_EQ(UTCP_Shutdown(srv), 0);
    Flow up(300000, 9);
    up.from = cli;
    up.to = srv;
    std::string answer;
    p.on_step = [&] {
        up.Pump();
        char buf[64];
        int n;
        while ((n = UTCP_RecvEx(cli, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    };
    bool ok = p.RunUntil([&] { return up.Done() && cli->state == UTCP_CLOSEWAIT; }, 600000000ull);
    p.on_step = nullptr;
    ASSERT_TRUE(ok) << "up " << up.got << ", client state " << _utcp_state_name(cli->state);
    EXPECT_EQ(answer, "answer");
    EXPECT_EQ(up.got_digest.Hex(), up.sent_digest.Hex());
    EXPECT_EQ(srv->state, UTCP_FINWAIT2);
    EXPECT_TRUE(p.a.errors.empty());
    UTCP_Close(cli);
    ASSERT_TRUE(p.RunUntil([&] { return srv->state == UTCP_TIMEWAIT; }, 60000000ull));
    ASSERT_FALSE(p.a.errors.empty());
    for (const utcptest::ErrorEvent &e : p.a.errors) {
        EXPECT_EQ(e.h, srv);
        EXPECT_EQ(e.cause, 0);
    }
    EXPECT_EQ(p.a.Count(UTCP_RST | UTCP_ACKF) + p.b.Count(UTCP_RST | UTCP_ACKF), 0u);
    UTCP_Close(srv);
    UTCP_Close(p.listener);
}

TEST(UtcpPair, CloseWithUnreadDataResets)
{
    Pair p;
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(UTCP_SendEx(cli, "unread", 6), 6);
    p.RunTicks(5);
    UTCP_Close(srv);
    EXPECT_EQ(p.a.sent.back().Flags(), UTCP_RST | UTCP_ACKF);
    p.RunTicks(5);
    ASSERT_EQ(p.b.errors.size(), 1u);
    EXPECT_EQ(p.b.errors[0].h, cli);
    EXPECT_EQ(ConnCount(p.a.s), 0u);
    EXPECT_EQ(ConnCount(p.b.s), 0u);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

// The zero-window probes between their bounds, ever further apart.
void ExpectProbeSpacing(const std::vector<uint64_t> &ticks)
{
    for (size_t i = 1; i < ticks.size(); i++) {
        uint64_t gap = ticks[i] - ticks[i - 1];
        EXPECT_GE(gap, 500u) << i;
        EXPECT_LE(gap, 6001u) << i;
        if (i > 1) {
            EXPECT_GE(gap + 1, ticks[i - 1] - ticks[i - 2]) << i;
        }
    }
}

std::vector<uint64_t> Probes(const utcptest::Node &n, size_t from, uint32_t snd_nxt)
{
    std::vector<uint64_t> t;
    for (size_t i = from; i < n.sent.size(); i++) {
        const Sent &x = n.sent[i];
        if (x.Flags() == UTCP_ACKF && x.PayloadLen() == 0 && x.Seq() == snd_nxt - 1) t.push_back(x.tick);
    }
    return t;
}

// Sends from srv to cli with the reader stopped until the sender faces a
// zero window.
void StallReader(Pair &p, Flow &down, UtcpHandle *srv, UtcpHandle *cli)
{
    down.from = srv;
    down.to = cli;
    down.reading = false;
    p.on_step = [&down] { down.Pump(); };
    p.RunTicks(200);
    ASSERT_EQ(srv->snd_wnd, 0u);
}

TEST(UtcpPair, ReaderThatStopsGetsPersistProbesAndResumes)
{
    Pair p;
    uint32_t small = 8192;
    auto [srv, cli] = p.Connect(80, small);
    ASSERT_NE(srv, nullptr);
    Flow down(100000, 5);
    ASSERT_NO_FATAL_FAILURE(StallReader(p, down, srv, cli));
    ASSERT_EQ(srv->snd_una, srv->snd_nxt);
    size_t mark = p.a.sent.size();
    p.RunTicks(30000);
    std::vector<uint64_t> probes = Probes(p.a, mark, srv->snd_nxt);
    ASSERT_GE(probes.size(), 8u);
    ExpectProbeSpacing(probes);
    EXPECT_TRUE(p.a.errors.empty());  // answered probes keep the connection
    down.reading = true;
    ASSERT_TRUE(p.RunUntil([&] { return down.Done(); }, 600000000ull)) << down.got;
    EXPECT_EQ(down.got_digest.Hex(), down.sent_digest.Hex());
    p.on_step = nullptr;
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

TEST(UtcpPair, SixteenthUnansweredPersistExpiryReportsCauseOne)
{
    Pair p;
    uint32_t small = 8192;
    auto [srv, cli] = p.Connect(80, small);
    ASSERT_NE(srv, nullptr);
    Flow down(100000, 6);
    ASSERT_NO_FATAL_FAILURE(StallReader(p, down, srv, cli));
    p.b.cut = true;  // the reader's host goes silent
    size_t mark = p.a.sent.size();
    uint32_t snd_nxt = srv->snd_nxt;
    p.RunTicks(15 * 6001 + 1000);
    std::vector<uint64_t> probes = Probes(p.a, mark, snd_nxt);
    EXPECT_EQ(probes.size(), 15u);
    ExpectProbeSpacing(probes);
    ASSERT_EQ(p.a.errors.size(), 1u);
    EXPECT_EQ(p.a.errors[0].h, srv);
    EXPECT_EQ(p.a.errors[0].cause, 1);
    EXPECT_EQ(p.a.s.counters.persist_giveups.load(), 1u);
    p.on_step = nullptr;
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

TEST(UtcpPair, OneLostSegmentIsResentOnceAfterThreeSackedDuplicates)
{
    Pair p;
    auto [srv, cli] = p.Connect();
    ASSERT_NE(srv, nullptr);
    ASSERT_TRUE(srv->options & UTCP_OPT_SACK);
    // a's packets on its link so far: the SYN-ACK; the third data segment is lost.
    uint64_t base = p.LinkAB().Stats().sent;
    linksim::LinkConfig c = p.LinkAB().Config();
    c.drop = [base](uint64_t n) { return n == base + 2; };
    p.LinkAB().Configure(c);
    Flow down(_utcp_seg_size(srv) * 10, 9);
    down.from = srv;
    down.to = cli;
    size_t mark = p.a.sent.size();
    size_t b_mark = p.b.sent.size();
    p.on_step = [&] { down.Pump(); };
    ASSERT_TRUE(p.RunUntil([&] { return down.Done(); }, 10000000ull));
    p.RunTicks(20);
    EXPECT_EQ(down.got_digest.Hex(), down.sent_digest.Hex());
    uint32_t lost_seq = p.a.sent.at(mark + 2).Seq();
    size_t copies = 0;
    for (size_t i = mark; i < p.a.sent.size(); i++) {
        copies += p.a.sent[i].PayloadLen() > 0 && p.a.sent[i].Seq() == lost_seq;
    }
    EXPECT_EQ(copies, 2u);  // the first and one fast retransmission, no time-out
    size_t dups = 0;
    for (size_t i = b_mark; i < p.b.sent.size(); i++) {
        const Sent &x = p.b.sent[i];
        if (x.Ack() == lost_seq && x.SackBlocks() > 0) dups++;
    }
    EXPECT_GE(dups, 3u);
    EXPECT_EQ(p.a.s.counters.rtx_giveups.load(), 0u);
    EXPECT_EQ(srv->retransmissions, 0u);
    EXPECT_EQ(srv->ca_state, UTCP_CA_OPEN);
    EXPECT_LT(srv->ssthresh, 65535u);
    p.on_step = nullptr;
    UTCP_Close(srv);
    UTCP_Close(cli);
    UTCP_Close(p.listener);
}

// Whatever MSS the applications set, every segment fits an IPv4 datagram
// with its headers and options, and its total length field says its size:
// a larger MSS is clamped to what 65,535 bytes leave, both ends announcing
// as much.
TEST(UtcpPair, EveryMssFitsTheDatagram)
{
    for (uint16_t mss :
         {uint16_t{1460}, uint16_t{65495}, uint16_t{65496}, uint16_t{65500}, uint16_t{65534}, uint16_t{65535}}) {
        SCOPED_TRACE(testing::Message() << "MSS " << mss);
        Pair p;
        uint32_t buffer = 1u << 20;
        p.listener = UTCP_Socket(&p.a.s, 2);
        UtcpAddr any{2, {}};
        ASSERT_EQ(UTCP_Bind(p.listener, &any, htons(80)), 0);
        ASSERT_EQ(UTCP_SetOption(p.listener, UTCP_OPTION_MSS, 2, &mss), 0);
        ASSERT_EQ(UTCP_SetOption(p.listener, UTCP_OPTION_BUFFER, 4, &buffer), 0);
        ASSERT_EQ(UTCP_Listen(p.listener, 4), 0);
        Pair::Watch(p.listener, &p.a);
        UtcpHandle *cli = UTCP_Socket(&p.b.s, 2);
        Pair::Watch(cli, &p.b);
        ASSERT_EQ(UTCP_SetOption(cli, UTCP_OPTION_MSS, 2, &mss), 0);
        ASSERT_EQ(UTCP_SetOption(cli, UTCP_OPTION_BUFFER, 4, &buffer), 0);
        UtcpAddr to = p.a.Addr();
        ASSERT_EQ(UTCP_Connect(cli, &to, htons(80)), 0);
        UtcpHandle *srv = nullptr;
        ASSERT_TRUE(p.RunUntil(
            [&] {
                if (!srv) srv = UTCP_Accept(p.listener);
                return srv && cli->state == UTCP_ESTABLISHED;
            },
            10000000));
        Pair::Watch(srv, &p.a);
        Flow down(1u << 20, 5), up(1u << 20, 6);
        down.from = up.to = srv;
        down.to = up.from = cli;
        down.chunk = up.chunk = 1u << 18;
        p.on_step = [&] {
            down.Pump();
            up.Pump();
        };
        bool done = p.RunUntil([&] { return down.Done() && up.Done(); }, 60000000ull);
        p.on_step = nullptr;
        uint32_t largest = 0, longer = 0, wrong = 0;
        for (const utcptest::Node *n : {&p.a, &p.b}) {
            for (const Sent &x : n->sent) {
                longer += x.bytes.size() > 65535;
                wrong += IP46_GetBe16(&x.bytes[2]) != x.bytes.size();
                largest = std::max(largest, x.PayloadLen());
            }
        }
        EXPECT_EQ(longer, 0u) << "packets longer than an IPv4 datagram";
        EXPECT_EQ(wrong, 0u) << "packets whose total length field is not their size";
        // Timestamps take 12 bytes of each segment's MSS.
        EXPECT_EQ(largest, std::min<uint32_t>(mss, 65495) - 12);
        ASSERT_TRUE(done) << "down " << down.got << ", up " << up.got;
        EXPECT_EQ(down.got_digest.Hex(), down.sent_digest.Hex());
        EXPECT_EQ(up.got_digest.Hex(), up.sent_digest.Hex());
        UTCP_Close(srv);
        UTCP_Close(cli);
        UTCP_Close(p.listener);
    }
}

}  // namespace
