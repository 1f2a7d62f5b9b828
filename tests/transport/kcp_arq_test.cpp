// The ARQ core on its own: the segment header on the wire, the input checks,
// the send limit, MTU and window settings, message and stream delivery over
// a lossy reordering link, sequence numbers across the 32-bit wrap, and
// memory running out inside send and the acknowledgement list.
#include "tests/transport/kcp_pair.h"

#include "transport/kcp_arq.h"
#include "transport/kcp_conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using kcptest::Segment;

struct Capture {
    std::vector<std::vector<uint8_t>> out;
};

// Copies the datagram, one entry per call, so tests can count and inspect packets after the core
// has moved on. The user pointer is the Capture passed to ikcp_create.
int _capture(const void *data, int len, KcpConn *, void *user)
{
    auto *p = static_cast<const uint8_t *>(data);
    static_cast<Capture *>(user)->out.emplace_back(p, p + len);
    return 0;
}

// Releases the core at scope end. Tests declare the Capture before the connection, so it outlives
// the core that points to it.
struct ConnDeleter {
    void operator()(KcpConn *c) const { ikcp_release(c); }
};
using ConnPtr = std::unique_ptr<KcpConn, ConnDeleter>;

// Sets the remote id by hand in place of a handshake, and sends output straight to the capture
// without a socket.
ConnPtr _make(uint64_t own, uint64_t remote, Capture *cap)
{
    KcpConn *c = ikcp_create(own, cap);
    c->remote_conv = remote;
    c->arq.output = _capture;
    return ConnPtr(c);
}

TEST(KcpArq, HeaderIsBigEndianWithBothIds)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    // The last argument turns the congestion window off, so the first update sends what is queued.
    ikcp_nodelay(c.get(), 1, 10, 0, 1);
    ASSERT_EQ(ikcp_send(c.get(), "x", 1), 1);
    ikcp_update(c.get(), 1000);
    ASSERT_EQ(cap.out.size(), 1u);
    const std::vector<uint8_t> &d = cap.out[0];
    // A 40-byte header and one byte of payload. The destination id comes first, then the source
    // id, 8 bytes apiece.
    ASSERT_EQ(d.size(), 41u);
    const uint8_t head[16] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(d.data(), head, 16), 0);
    EXPECT_EQ(d[16], KCP_CMD_PUSH);
    EXPECT_EQ(d[17], 0);
    EXPECT_EQ((d[18] << 8) | d[19], 128);   // free receive window
    EXPECT_EQ(KCP_ReadU32(&d[20]), 1000u);  // ts
    EXPECT_EQ(KCP_ReadU32(&d[24]), 0u);     // sn
    EXPECT_EQ(KCP_ReadU32(&d[28]), 0u);     // una
    EXPECT_EQ(KCP_ReadU32(&d[32]), 1u);     // len
    for (int i = 36; i < 40; i++) EXPECT_EQ(d[i], 0) << "reserved byte " << i;
    EXPECT_EQ(d[40], 'x');
    EXPECT_EQ(KCP_PktGetDstConv(d.data()), 2u);
    EXPECT_EQ(KCP_PktGetSrcConv(d.data()), 1u);
}

TEST(KcpArq, HighIdBitsSurviveTheWire)
{
    Capture cap;
    // Both ids have bits set in the upper half, so a cut to 32 bits anywhere on the way would
    // change them.
    ConnPtr c = _make(0x0000000700010001ull, 0xFFFFFFFF7FFFFFFFull, &cap);
    ikcp_nodelay(c.get(), 1, 10, 0, 1);
    // An empty message still produces a segment, here a bare header, which is enough to carry the
    // ids.
    ikcp_send(c.get(), "", 0);
    ikcp_update(c.get(), 5);
    ASSERT_EQ(cap.out.size(), 1u);
    EXPECT_EQ(KCP_PktGetDstConv(cap.out[0].data()), 0xFFFFFFFF7FFFFFFFull);
    EXPECT_EQ(KCP_PktGetSrcConv(cap.out[0].data()), 0x0000000700010001ull);
}

TEST(KcpArq, InputChecksInOrder)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> datagram;
        int want;
    };
    // The header claims 100 bytes while 99 follow, one short of a valid segment.
    std::vector<uint8_t> overrun = Segment(1, 2, KCP_CMD_PUSH, 100, std::vector<uint8_t>(99, 7));
    std::vector<uint8_t> two = Segment(1, 2, KCP_CMD_WINS);
    std::vector<uint8_t> bad_second = Segment(1, 2, KCP_CMD_ACK);
    // Byte 16 is the command. The first segment stays valid, so the error has to come from
    // checking the second one.
    bad_second[16] = 80;
    two.insert(two.end(), bad_second.begin(), bad_second.end());
    std::vector<uint8_t> huge_len = Segment(1, 2, KCP_CMD_PUSH);
    KCP_WriteU32(&huge_len[32], 0xFFFFFFF0u);  // would be negative as an int
    const Case cases[] = {
        {"40-byte ACK with len 0", Segment(1, 2, KCP_CMD_ACK), 0},
        {"39 bytes", std::vector<uint8_t>(39, 0), -1},
        {"dst_conv of another connection", Segment(3, 2, KCP_CMD_ACK), -1},
        {"src_conv 0", Segment(1, 0, KCP_CMD_ACK), -1},
        {"len 100 with 99 bytes behind", overrun, -2},
        {"len near 2^32", huge_len, -2},
        {"cmd 80", Segment(1, 2, 80), -3},
        {"cmd 85 (a connection-layer SYN)", Segment(1, 2, 85), -3},
        {"second segment with cmd 80", two, -3},
        {"100 bytes of payload", Segment(1, 2, KCP_CMD_PUSH, 100, std::vector<uint8_t>(100, 7)), 0},
    };
    for (const Case &t : cases) {
        Capture cap;
        // A fresh connection for each case keeps segments accepted in one from influencing the
        // next.
        ConnPtr c = _make(1, 2, &cap);
        EXPECT_EQ(ikcp_input(c.get(), t.datagram.data(), static_cast<int>(t.datagram.size())), t.want) << t.what;
    }
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    EXPECT_EQ(ikcp_input(c.get(), nullptr, 40), -1);
}

TEST(KcpArq, AnAckEchoingAnAncientTimestampBoundsTheTimeout)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    ikcp_update(c.get(), 0x7FFFFFF0u);
    // Twice: the first sets the averages near 2^31, the second weighs them.
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> ack = Segment(1, 2, KCP_CMD_ACK);
        // Bytes 20 to 23 hold the echoed timestamp. With the clock at 0x7FFFFFF0 an echo of 0
        // means a round trip of almost 2^31 ms, so a weighted sum of such values no longer fits a
        // signed 32-bit integer; the timeout must still end at its maximum.
        KCP_WriteU32(&ack[20], 0);
        ASSERT_EQ(ikcp_input(c.get(), ack.data(), static_cast<int>(ack.size())), 0);
        EXPECT_EQ(c->arq.rx_rto, KCP_RTO_MAX);
    }
}

TEST(KcpArq, SegmentsBeforeABadOneStayProcessed)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    std::vector<uint8_t> d = Segment(1, 2, KCP_CMD_PUSH, 3, {'a', 'b', 'c'});
    std::vector<uint8_t> bad = Segment(1, 2, 90);
    d.insert(d.end(), bad.begin(), bad.end());
    // A negative result does not mean that the datagram had no effect: the first segment was taken
    // in and can be received.
    EXPECT_EQ(ikcp_input(c.get(), d.data(), static_cast<int>(d.size())), -3);
    char buf[8];
    EXPECT_EQ(ikcp_recv(c.get(), buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(KcpArq, SendLimitFollowsTheSendWindow)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    // 1400 bytes of MTU minus the 40-byte header.
    EXPECT_EQ(c->arq.mss, 1360u);
    std::vector<uint8_t> big(1023 * 1360 + 1, 1);
    // The send window is 32 and a message may use one fragment less: 31 * 1360 bytes fit, and one
    // more byte needs a 32nd fragment. The refused send queues nothing, so the count stays at 31.
    EXPECT_EQ(ikcp_send(c.get(), big.data(), 31 * 1360), 31 * 1360);
    EXPECT_EQ(ikcp_waitsnd(c.get()), 31);
    EXPECT_EQ(ikcp_send(c.get(), big.data(), 31 * 1360 + 1), -2);
    EXPECT_EQ(ikcp_waitsnd(c.get()), 31);
    EXPECT_EQ(ikcp_send(c.get(), big.data(), -1), -1);

    ikcp_wndsize(c.get(), 1024, 1024);
    // With a window of 1024 the limit moves to 1023 fragments.
    EXPECT_EQ(ikcp_send(c.get(), big.data(), 1023 * 1360), 1023 * 1360);
    EXPECT_EQ(ikcp_send(c.get(), big.data(), 1023 * 1360 + 1), -2);

    // Stream mode returns what it could append to the last segment.
    ConnPtr s = _make(1, 2, &cap);
    s->arq.stream = 1;
    EXPECT_EQ(ikcp_send(s.get(), big.data(), 100), 100);
    // The last segment holds 100 bytes, so 1260 more fit. The remaining 42,260 bytes would need 32
    // fragments, one over the limit, so just the appended part is accepted and reported.
    EXPECT_EQ(ikcp_send(s.get(), big.data(), 32 * 1360), 1260);
    EXPECT_EQ(ikcp_waitsnd(s.get()), 1);
    EXPECT_EQ(ikcp_send(s.get(), big.data(), 31 * 1360), 31 * 1360);
    // The last segment is full now and nothing can be appended, so the same oversized send gives
    // an error instead of a partial count.
    EXPECT_EQ(ikcp_send(s.get(), big.data(), 32 * 1360), -2);
}

TEST(KcpArq, MtuAndWindowSettings)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    // 50 is the smallest MTU accepted; a refused value leaves the old one in place.
    EXPECT_EQ(ikcp_setmtu(c.get(), 49), -1);
    EXPECT_EQ(c->arq.mtu, 1400u);
    EXPECT_EQ(ikcp_setmtu(c.get(), 50), 0);
    EXPECT_EQ(c->arq.mss, 10u);
    // A 25-byte message is 3 fragments of at most 10 bytes, each one datagram.
    ikcp_nodelay(c.get(), 1, 10, 0, 1);
    ikcp_send(c.get(), "0123456789abcdefghijklmno", 25);
    ikcp_update(c.get(), 0);
    ASSERT_EQ(cap.out.size(), 3u);
    for (auto &d : cap.out) EXPECT_LE(d.size(), 50u);
    // Byte 17 counts the fragments still to come, so the three carry 2, 1 and 0, and 0 marks the
    // end of the message.
    EXPECT_EQ(cap.out[0][17], 2);
    EXPECT_EQ(cap.out[2][17], 0);

    // A zero leaves the send window alone, and a receive window of 16 does not go below 128.
    ikcp_wndsize(c.get(), 0, 16);
    EXPECT_EQ(c->arq.rcv_wnd, 128u);
    EXPECT_EQ(c->arq.snd_wnd, 32u);
    ikcp_wndsize(c.get(), 64, 300);
    EXPECT_EQ(c->arq.rcv_wnd, 300u);
    EXPECT_EQ(c->arq.snd_wnd, 64u);
    EXPECT_EQ(ikcp_wndsize(nullptr, 1, 1), 0);
    // The interval is held between 10 and 5000.
    ikcp_interval(c.get(), 1);
    EXPECT_EQ(c->arq.interval, 10u);
    ikcp_interval(c.get(), 100000);
    EXPECT_EQ(c->arq.interval, 5000u);
    // Negative arguments leave their settings unchanged, so this switches just the first one,
    // which selects a minimum timeout of 100 or 30.
    ikcp_nodelay(c.get(), 0, -1, -1, -1);
    EXPECT_EQ(c->arq.rx_minrto, 100);
    ikcp_nodelay(c.get(), 1, -1, -1, -1);
    EXPECT_EQ(c->arq.rx_minrto, 30);
}

// Segments cut before the MTU shrank are sent whole, not past the end of
// the smaller packing buffer.
TEST(KcpArq, ShrinkingTheMtuKeepsQueuedSegmentsWhole)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    ikcp_nodelay(c.get(), 1, 10, 0, 1);
    std::vector<uint8_t> msg(2 * 1360, 9);
    ASSERT_EQ(ikcp_send(c.get(), msg.data(), static_cast<int>(msg.size())), 2720);
    ikcp_update(c.get(), 0);  // one in flight...
    ASSERT_EQ(ikcp_setmtu(c.get(), 50), 0);
    ASSERT_EQ(ikcp_send(c.get(), msg.data(), 25), 25);  // ...and new ones cut small
    // Drops the datagrams sent under the old MTU, so the sum covers just what leaves after the
    // change.
    cap.out.clear();
    ikcp_update(c.get(), 5000);
    size_t total = 0;
    for (auto &d : cap.out) total += d.size();
    // Two old segments go out at 1400 bytes each, though the MTU is 50. The 25 new bytes are cut
    // into 10, 10 and 5, each with its header: 2800 + 120 + 25 = 2945.
    EXPECT_EQ(total, 2u * (40 + 1360) + 3u * 40 + 25u);
}

// Two bare ARQs joined by simulated links, driven in 1 ms steps.
struct Duo {
    // The links get different seeds, so losses in one direction do not mirror those in the other.
    // Both cores keep a pointer to this object, so it must stay where it was built.
    Duo(linksim::LinkConfig cfg, uint64_t seed) : ab(cfg, seed), ba(cfg, seed + 7)
    {
        a.reset(ikcp_create(1, this));
        b.reset(ikcp_create(2, this));
        a->remote_conv = 2;
        b->remote_conv = 1;
        a->arq.output = _out;
        b->arq.output = _out;
    }
    static int _out(const void *d, int len, KcpConn *c, void *user)
    {
        auto *self = static_cast<Duo *>(user);
        (c == self->a.get() ? self->ab : self->ba).Send(self->now_us, d, static_cast<size_t>(len));
        return 0;
    }
    // Delivery comes before the updates, so both cores have taken in what arrived by the time they
    // flush in the same millisecond.
    void Step()
    {
        now_us += 1000;
        ab.Deliver(now_us, [&](const uint8_t *d, size_t n) { ikcp_input(b.get(), d, static_cast<int>(n)); });
        ba.Deliver(now_us, [&](const uint8_t *d, size_t n) { ikcp_input(a.get(), d, static_cast<int>(n)); });
        ikcp_update(a.get(), static_cast<uint32_t>(now_us / 1000) + base_ms);
        ikcp_update(b.get(), static_cast<uint32_t>(now_us / 1000) + base_ms);
    }
    ConnPtr a, b;
    linksim::Link ab, ba;
    uint64_t now_us = 0;
    uint32_t base_ms = 0;
};

std::vector<uint8_t> _message(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> m(n);
    for (uint8_t &x : m) x = static_cast<uint8_t>(rng());
    return m;
}

// Messages of 0 to 20 fragments arrive whole and in order over a link that
// loses, reorders, duplicates and bounds the size of datagrams; the sender's
// sequence numbers start just below the 32-bit wrap.
TEST(KcpArq, MessagesArriveWholeAcrossLossReorderAndWrap)
{
    linksim::LinkConfig cfg;
    cfg.delay_us = 20000;
    cfg.jitter_us = 15000;
    cfg.loss = 0.1;
    cfg.duplicate = 0.05;
    cfg.mtu = 1400;
    Duo duo(cfg, 11);
    // The clock passes zero after 4096 steps of one millisecond.
    duo.base_ms = 0xFFFFF000u;  // the clock wraps too
    for (KcpConn *c : {duo.a.get(), duo.b.get()}) {
        ikcp_nodelay(c, 1, 10, 2, 1);
        ikcp_wndsize(c, 64, 128);
    }
    const uint32_t start = 0xFFFFFFF0u;
    // Sender and receiver must start from the same number, or the receiver would take the first
    // segments for old or out-of-window ones. From 0xFFFFFFF0 the numbers wrap after 16 segments.
    duo.a->arq.snd_una = duo.a->arq.snd_nxt = start;
    duo.b->arq.rcv_nxt = start;

    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> sent;
    size_t got = 0;
    std::vector<uint8_t> buf(64 * 1360);
    for (int step = 0; step < 60000 && got < 120; step++) {
        // Keeps the queue short, so sending and receiving overlap. A message has at most 20
        // fragments, well under the limit that a send window of 64 allows.
        if (sent.size() < 120 && ikcp_waitsnd(duo.a.get()) < 64) {
            size_t n = sent.size() % 7 == 0 ? 0 : rng() % (20 * 1360);
            sent.push_back(_message(rng, n));
            ASSERT_GE(ikcp_send(duo.a.get(), sent.back().data(), static_cast<int>(n)), 0);
        }
        duo.Step();
        for (;;) {
            int peek = ikcp_peeksize(duo.b.get());
            // Only a negative size means that no whole message is ready. Zero is an empty message,
            // which every seventh one is, and it still has to be received.
            if (peek < 0) break;
            int n = ikcp_recv(duo.b.get(), buf.data(), static_cast<int>(buf.size()));
            ASSERT_EQ(n, peek);
            ASSERT_LT(got, sent.size());
            ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), sent[got]) << "message " << got;
            got++;
        }
    }
    EXPECT_EQ(got, 120u);
    EXPECT_GT(duo.b->arq.rcv_nxt - start, 0u);
    EXPECT_LT(duo.b->arq.rcv_nxt, start);  // it wrapped
}

TEST(KcpArq, RecvErrorsAndPeek)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    char buf[16];
    EXPECT_EQ(ikcp_recv(c.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(ikcp_peeksize(c.get()), -1);
    // Fragment 1 of 2 only: nothing complete yet.
    std::vector<uint8_t> first = Segment(1, 2, KCP_CMD_PUSH, 4, {'a', 'b', 'c', 'd'}, 0);
    // Sets the fragment count to 1, so one more fragment must follow before the message is
    // complete.
    first[17] = 1;
    ASSERT_EQ(ikcp_input(c.get(), first.data(), static_cast<int>(first.size())), 0);
    EXPECT_EQ(ikcp_recv(c.get(), buf, sizeof(buf)), -2);
    std::vector<uint8_t> last = Segment(1, 2, KCP_CMD_PUSH, 2, {'e', 'f'}, 1);
    ASSERT_EQ(ikcp_input(c.get(), last.data(), static_cast<int>(last.size())), 0);
    EXPECT_EQ(ikcp_peeksize(c.get()), 6);
    // The 6-byte message does not fit in 5. It stays queued, as the two reads below show.
    EXPECT_EQ(ikcp_recv(c.get(), buf, 5), -3);
    // A negative length gives the buffer size and leaves the message in the queue, so the next
    // call returns the same 6 bytes.
    EXPECT_EQ(ikcp_recv(c.get(), buf, -16), 6);  // peek
    EXPECT_EQ(ikcp_recv(c.get(), buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(ikcp_recv(c.get(), buf, 16), -1);
    // Both segments are acknowledged on the next flush.
    c->arq.updated = 1;
    ikcp_flush(c.get());
    ASSERT_EQ(cap.out.size(), 1u);
    // Two bare 40-byte acknowledgements share one datagram. Both name 2 as the next number
    // expected, since 0 and 1 have arrived.
    ASSERT_EQ(cap.out[0].size(), 80u);
    EXPECT_EQ(cap.out[0][16], KCP_CMD_ACK);
    EXPECT_EQ(KCP_ReadU32(&cap.out[0][28]), 2u);  // una
}

// An allocator that fails from a given call on.
int g_allocs_left = -1;
// The counter gives the number of allocations that still succeed: 0 fails at once and -1 sets no
// limit.
void *_failing_malloc(size_t n)
{
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) g_allocs_left--;
    return std::malloc(n);
}

TEST(KcpArq, OutOfMemoryQueuesNothingAndDropsOnlyTheAck)
{
    Capture cap;
    ConnPtr c = _make(1, 2, &cap);
    kcptest::ScopedAllocator failing(_failing_malloc, std::free);
    g_allocs_left = 0;
    EXPECT_EQ(ikcp_setmtu(c.get(), 576), -2);
    EXPECT_EQ(c->arq.mtu, 1400u);
    std::vector<uint8_t> msg(10 * 1360, 5);
    g_allocs_left = 4;  // the fifth fragment fails
    // Four fragments were allocated before the fifth failed. None of them may stay queued, or the
    // peer would get a truncated message.
    EXPECT_EQ(ikcp_send(c.get(), msg.data(), static_cast<int>(msg.size())), -10);
    EXPECT_EQ(ikcp_waitsnd(c.get()), 0);

    c->arq.stream = 1;
    g_allocs_left = -1;
    ASSERT_EQ(ikcp_send(c.get(), msg.data(), 100), 100);
    g_allocs_left = 0;  // not even the merged segment
    // The new bytes would first be merged with the 100 already waiting. When that fails the old
    // segment must remain in the queue, so the count is still 1 and the list head does not point
    // to itself.
    EXPECT_EQ(ikcp_send(c.get(), msg.data(), 3000), -10);
    EXPECT_EQ(ikcp_waitsnd(c.get()), 1);
    EXPECT_EQ(c->arq.snd_queue.next == &c->arq.snd_queue, false);

    // Neither the ack list nor the segment can be had: both are dropped and
    // the resend is taken once memory is back.
    g_allocs_left = 0;
    std::vector<uint8_t> d = Segment(1, 2, KCP_CMD_PUSH, 1, {'z'}, 0);
    // Running out of memory is not reported as bad input. No acknowledgement may be recorded for
    // data that was not stored, because the sender would then stop resending it.
    EXPECT_EQ(ikcp_input(c.get(), d.data(), static_cast<int>(d.size())), 0);
    EXPECT_EQ(c->arq.ackcount, 0u);
    EXPECT_EQ(c->arq.nrcv_que, 0u);
    g_allocs_left = -1;
    EXPECT_EQ(ikcp_input(c.get(), d.data(), static_cast<int>(d.size())), 0);
    EXPECT_EQ(c->arq.ackcount, 1u);
    EXPECT_EQ(c->arq.nrcv_que, 1u);
}

}  // namespace
