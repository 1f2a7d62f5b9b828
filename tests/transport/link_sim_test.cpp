// The simulated link itself: the transport tests trust its delay, order,
// loss schedule, rate and MTU, so those are checked here once.
#include "tests/transport/link_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Sends datagrams that carry their own number through a simulated link and checks which arrive, in
// what order and when. One helper writes the number big-endian into the first 8 bytes; the other
// polls the link in steps of 100 us of virtual time, reads the numbers back and can note the time
// of each arrival. A noted time is therefore the due time rounded up to the next 100 us.
std::vector<uint64_t> _deliver_all(linksim::Link &l, uint64_t until_us, std::vector<uint64_t> *times = nullptr)
{
    std::vector<uint64_t> order;
    for (uint64_t t = 0; t <= until_us; t += 100) {
        l.Deliver(t, [&](const uint8_t *d, size_t n) {
            uint64_t v = 0;
            for (size_t i = 0; i < n && i < 8; i++) v = (v << 8) | d[i];
            order.push_back(v);
            if (times) times->push_back(t);
        });
    }
    return order;
}

// len must be at least 8, as the number fills bytes 0 to 7; the rest stay zero.
void _send_numbered(linksim::Link &l, uint64_t now, uint64_t v, size_t len = 8)
{
    std::vector<uint8_t> d(len, 0);
    for (int i = 7; i >= 0; i--, v >>= 8) d[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    l.Send(now, d.data(), d.size());
}

TEST(LinkSim, DelayJitterAndOrder)
{
    linksim::LinkConfig cfg;
    cfg.delay_us = 30000;
    // Far more than the 1000 us between sends, so later datagrams can overtake earlier ones.
    cfg.jitter_us = 31000;
    linksim::Link free_order(cfg, 5);
    cfg.in_order = true;
    linksim::Link in_order(cfg, 5);
    for (uint64_t i = 0; i < 200; i++) {
        _send_numbered(free_order, i * 1000, i);
        _send_numbered(in_order, i * 1000, i);
    }
    std::vector<uint64_t> times;
    std::vector<uint64_t> a = _deliver_all(free_order, 400000, &times);
    std::vector<uint64_t> b = _deliver_all(in_order, 400000);
    ASSERT_EQ(a.size(), 200u);
    ASSERT_EQ(b.size(), 200u);
    bool overtaken = false;
    for (size_t i = 1; i < a.size(); i++) overtaken |= a[i] < a[i - 1];
    EXPECT_TRUE(overtaken);
    for (size_t i = 0; i < b.size(); i++) EXPECT_EQ(b[i], i);
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_GE(times[i], a[i] * 1000 + 30000);
        // Delay plus the largest jitter is 30000 + 31000 = 61000 us; the extra 100 covers the
        // polling step.
        EXPECT_LE(times[i], a[i] * 1000 + 61000 + 100);
    }
}

TEST(LinkSim, ShuffledScheduleDropsExactlyFivePerHundred)
{
    linksim::LinkConfig cfg;
    cfg.drop = linksim::ShuffledDrops(5, 100, 9);
    linksim::Link l(cfg, 1);
    for (uint64_t i = 0; i < 1000; i++) _send_numbered(l, 0, i);
    // No delay, jitter or rate is set, so everything is due at time 0 and a single poll collects
    // it.
    std::vector<uint64_t> got = _deliver_all(l, 0);
    EXPECT_EQ(got.size(), 950u);
    EXPECT_EQ(l.Stats().lost, 50u);
    std::vector<int> kept_per_block(10, 0);
    // Send numbers match the carried values, so v / 100 is the schedule's block: 250 belongs to
    // block 2.
    for (uint64_t v : got) kept_per_block[v / 100]++;
    for (int k : kept_per_block) EXPECT_EQ(k, 95);

    cfg.drop = linksim::DropNumbers({1, 3});
    linksim::Link l2(cfg, 1);
    for (uint64_t i = 0; i < 5; i++) _send_numbered(l2, 0, i);
    EXPECT_EQ(_deliver_all(l2, 0), (std::vector<uint64_t>{0, 2, 4}));
}

TEST(LinkSim, RateQueueMtuDuplicatesAndCorruption)
{
    linksim::LinkConfig cfg;
    cfg.rate_bps = 8000000;  // one byte per microsecond
    cfg.queue_bytes = 4000;
    cfg.mtu = 1000;
    linksim::Link l(cfg, 1);
    // The fourth finds 3000 bytes waiting and just fits, 3000 + 1000 = 4000; the fifth would make
    // 5000.
    for (uint64_t i = 0; i < 5; i++) _send_numbered(l, 0, i, 1000);
    // One byte over the MTU, which is tested before the queue, so it counts as too big and not as
    // queue full.
    _send_numbered(l, 0, 99, 1001);
    std::vector<uint64_t> times;
    std::vector<uint64_t> got = _deliver_all(l, 10000, &times);
    // 1000 bytes leave every 1000 us; the fifth finds 4000 bytes waiting.
    EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(times, (std::vector<uint64_t>{1000, 2000, 3000, 4000}));
    EXPECT_EQ(l.Stats().queue_full, 1u);
    EXPECT_EQ(l.Stats().too_big, 1u);

    linksim::LinkConfig dup;
    dup.duplicate = 1.0;
    // Each copy draws its own flip, and on an all-zero payload the set bits are exactly the
    // flipped ones.
    dup.corrupt = 1.0;
    linksim::Link d(dup, 1);
    std::vector<uint8_t> zero(16, 0);
    d.Send(0, zero.data(), zero.size());
    int copies = 0;
    d.Deliver(0, [&](const uint8_t *p, size_t n) {
        copies++;
        int bits = 0;
        for (size_t i = 0; i < n; i++) bits += __builtin_popcount(p[i]);
        EXPECT_EQ(bits, 1);
    });
    EXPECT_EQ(copies, 2);
}

}  // namespace
