// The user-space TCP stack driven by crafted segments: ports, events, the
// exact bytes of what it sends, the state machine cells, the keyed initial
// sequence numbers and the SYN cookies.
#include "tests/transport/utcp_harness.h"

#include "base/ic_bs.h"
#include "sys/ip46_utl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ports handed out stay taken until released, and the lowest free one is picked. 1024 and 1025 go
// out, 1024 is released and handed out again, so both are in use when a handle later asks for a
// port of its own.
TEST(UtcpPorts, EphemeralReusesLowestAndBindConflictFails)
{
    Harness t;
    EXPECT_EQ(ntohs(_utcp_port_ephemeral(&t.s)), 1024);
    EXPECT_EQ(ntohs(_utcp_port_ephemeral(&t.s)), 1025);
    _utcp_port_release(&t.s, htons(1024));
    EXPECT_EQ(ntohs(_utcp_port_ephemeral(&t.s)), 1024);

    UtcpHandle *a = UTCP_Socket(&t.s, 2);
    UtcpHandle *b = UTCP_Socket(&t.s, 2);
    UtcpAddr addr{2, {198, 51, 100, 1}};
    EXPECT_EQ(UTCP_Bind(a, &addr, htons(5000)), 0);
    // The same address and port on a second handle give -3. The failed bind leaves b unbound,
    // which the next query shows: port starts at 1, so reading 0 proves the call wrote it.
    EXPECT_EQ(UTCP_Bind(b, &addr, htons(5000)), -3);
    uint16_t port = 1;
    UtcpAddr got{};
    EXPECT_EQ(UTCP_GetSockName(b, &got, &port), 0);
    EXPECT_EQ(port, 0);
    // Port 0 asks the stack to choose. 1024 and 1025 are still held from the calls above, so b
    // gets 1026, the number the text form shows too.
    EXPECT_EQ(UTCP_Bind(b, &addr, 0), 0);
    EXPECT_EQ(UTCP_GetSockName(b, &got, &port), 0);
    EXPECT_EQ(ntohs(port), 1026);
    char ct[128];
    EXPECT_STREQ(_utcp_conn_text(b, ct, sizeof ct), "198.51.100.1/1026 --> None");
    UtcpHandle *c = UTCP_Socket(&t.s, 2);
    EXPECT_STREQ(_utcp_conn_text(c, ct, sizeof ct), "initial");
    EXPECT_EQ(UTCP_Bind(nullptr, &addr, 0), -13);
    // An address of family 10 does not fit a handle made for family 2 and gives -13, the same
    // result as a null handle.
    UtcpAddr v6{10, {}};
    EXPECT_EQ(UTCP_Bind(c, &v6, 0), -13);
    UTCP_Close(a);
    UTCP_Close(b);
    UTCP_Close(c);
    // Both arms of the expression are null, so this checks that UTCP_Close accepts a null handle.
    UTCP_Close(c == nullptr ? nullptr : nullptr);
    EXPECT_EQ(UTCP_Socket(&t.s, 3), nullptr);
}

// Bit 8 is part of the mask whatever the caller asks for: setting 1 gives 1 | 8 = 9, deleting 8
// changes nothing, deleting 1 leaves 8, and adding 4 gives 12. An application therefore cannot
// switch off the report of an error or a close.
TEST(UtcpEvents, InterestKeepsErrorBit)
{
    Harness t;
    UtcpHandle *h = UTCP_Socket(&t.s, 2);
    UTCP_SetEvent(h, 1);
    EXPECT_EQ(h->interest, 9u);
    UTCP_DelEvent(h, 8);
    EXPECT_EQ(h->interest, 9u);
    UTCP_DelEvent(h, 1);
    EXPECT_EQ(h->interest, 8u);
    UTCP_AddEvent(h, 4);
    EXPECT_EQ(h->interest, 12u);
    UTCP_Close(h);
}

// The SYN-ACK offers back just what the SYN offered. With all options that is 4 bytes of MSS, 2 of
// SACK-permitted, 10 of timestamps, 1 of padding and 3 of window scale, 20 in all; otherwise the
// MSS stands alone in 4. The MSS is 536 without an offer, and a smaller offer of 0x0200 brings it
// down to 512.
TEST(UtcpOutput, SynAckCarriesExactlyTheAgreedOptions)
{
    struct Case {
        std::vector<uint8_t> opts;
        uint32_t optlen;
        uint16_t mss;
    } cases[] = {{kAllOpts, 20, 536}, {{}, 4, 536}, {{2, 4, 0x02, 0x00}, 4, 512}};
    for (const Case &c : cases) {
        Harness t;
        UtcpHandle *l = t.Listener();
        t.Send(0x02, 1000, 0, c.opts);
        ASSERT_EQ(t.out.size(), 1u);
        const Out &o = t.out[0];
        ExpectValid(o);
        EXPECT_EQ(Flags(o), 0x12);
        EXPECT_EQ(AckNo(o), 1001u);
        EXPECT_EQ(OptLen(o), c.optlen);
        EXPECT_EQ(IP46_GetBe16(&o.bytes[34]), 65535);  // a SYN's window is never scaled
        // Options start at byte 40, behind 20 bytes of IPv4 header and 20 of fixed TCP header, so
        // the MSS value is at 42, SACK-permitted at 44, timestamps at 46 with the echoed value at
        // 52, and the window shift at 59.
        EXPECT_EQ(o.bytes[40], 2);
        uint16_t mss = IP46_GetBe16(&o.bytes[42]);
        EXPECT_EQ(mss, c.mss);
        if (c.optlen == 20) {
            EXPECT_EQ(o.bytes[44], 4);  // SACK-permitted
            EXPECT_EQ(o.bytes[46], 8);  // timestamps
            EXPECT_EQ(IP46_GetBe32(&o.bytes[52]), 5u);
            EXPECT_EQ(o.bytes[56], 1);
            EXPECT_EQ(o.bytes[57], 3);
            EXPECT_EQ(o.bytes[59], 0);  // 65535 bytes of buffer need no scale
        }
        UTCP_Close(l);
    }
}

TEST(UtcpOutput, LaterSegmentsScaleTheWindowAndCarryTimestamps)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    uint32_t big = 1u << 20;
    // The buffer size is set on the listener before the handshake, because the window shift is
    // settled in the SYN exchange and the accepted connection takes its size from the listener.
    ASSERT_EQ(UTCP_SetOption(l, UTCP_OPTION_BUFFER, 4, &big), 0);
    ASSERT_EQ(UTCP_Listen(l, 16), 0);
    UtcpHandle *h = Establish(t, l, kAllOpts);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, UTCP_ESTABLISHED);
    t.out.clear();
    ASSERT_EQ(UTCP_SendEx(h, "hello", 5), 5);
    ASSERT_EQ(t.out.size(), 1u);
    const Out &d = t.out[0];
    ExpectValid(d);
    EXPECT_EQ(Flags(d), 0x18);
    EXPECT_EQ(OptLen(d), 12u);
    // The payload begins at 20 + 20 + 12 = 52, since this segment carries 12 bytes of timestamp
    // option.
    EXPECT_EQ(d.bytes[52 + 0], 'h');
    // A shift of 4 reaches 65535 << 4 = 1048560, 16 bytes short of 1 MiB, so 5 is the smallest
    // that covers the buffer. The header then holds 1048576 >> 5 = 32768.
    EXPECT_EQ(IP46_GetBe16(&d.bytes[34]), big >> 5);  // wanted shift 5 for 1 MiB
    // SACK blocks ride on control segments only.
    h->sack_count = 1;
    // The block is written into the handle by hand, so no out-of-order segment is needed. The data
    // segment keeps its 12 option bytes, while the bare ACK grows to 24: 12 of timestamps, 2 of
    // padding, and 2 + 8 for one SACK block, whose kind byte 5 falls at 40 + 12 + 2 = 54.
    h->sack[0][0] = 5000;
    h->sack[0][1] = 6000;
    t.out.clear();
    ASSERT_EQ(UTCP_SendEx(h, "x", 1), 1);
    ASSERT_EQ(_utcp_ack_now(h), 0);
    ASSERT_EQ(t.out.size(), 2u);
    EXPECT_EQ(OptLen(t.out[0]), 12u);
    EXPECT_EQ(OptLen(t.out[1]), 24u);
    EXPECT_EQ(t.out[1].bytes[54], 5);
    ExpectValid(t.out[1]);
    UTCP_Close(h);
    UTCP_Close(l);
}

// A segment must map to one event to be handled. PSH alone, URG with ACK, SYN with FIN and URG
// with SYN map to none and are dropped without a reply. PSH beside ACK or FIN is ignored, and so
// are the two ECN bits on a SYN.
TEST(UtcpFsm, FlagBytesThatAreDropped)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    for (uint8_t f : {0x08, 0x30, 0x03, 0x22}) {
        t.out.clear();
        EXPECT_EQ(t.Send(f, 1000, 0), -1) << int(f);
        EXPECT_TRUE(t.out.empty());
    }
    EXPECT_EQ(_utcp_flag_event(0x18), UTCP_EV_ACK);
    EXPECT_EQ(_utcp_flag_event(0x19), UTCP_EV_FIN);
    EXPECT_EQ(_utcp_flag_event(0xC2), UTCP_EV_SYN);
    EXPECT_EQ(_utcp_flag_event(0x22), UTCP_EV_NONE);
    // An ECN-setup SYN gets a plain SYN-ACK.
    t.out.clear();
    EXPECT_EQ(t.Send(0xC2, 1000, 0), 0);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x12);
    UTCP_Close(l);
}

// One connection is taken through its passive life: handshake, data, the peer's close and this
// side's close. Sequence numbers carry over between the steps, so an added segment or payload byte
// shifts the numbers after it.
TEST(UtcpFsm, HandshakeDataPeerCloseAndLastAck)
{
    Harness t;
    std::vector<int> evs;
    Recorder::sink = &evs;
    UtcpHandle *l = t.Listener();
    UTCP_SetCallback(l, Recorder::Fn);
    UTCP_SetEvent(l, 1);
    t.Send(0x02, 1000, 0);
    uint32_t isn = Seq(t.out.at(0));
    // A retransmitted SYN gets the same initial sequence number.
    t.Send(0x02, 1000, 0);
    ASSERT_EQ(t.out.size(), 2u);
    EXPECT_EQ(Seq(t.out[1]), isn);
    // A reset far beyond the window is ignored in SYN-RECEIVED.
    EXPECT_EQ(t.Send(0x04, 1001 + 70000, 0), -1);
    EXPECT_EQ(t.Send(0x10, 1001, isn + 1), 0);
    EXPECT_EQ(evs, std::vector<int>{1});
    UtcpHandle *h = UTCP_Accept(l);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(UTCP_GetTag(h), 7ull | 9ull << 32);
    EXPECT_EQ(h->state, UTCP_ESTABLISHED);
    EXPECT_EQ(UTCP_Accept(l), nullptr);

    // A receive of exactly 11 bytes is told from an empty queue.
    char buf[32];
    EXPECT_EQ(UTCP_RecvEx(h, buf, sizeof buf), -EAGAIN);
    // UTCP_Recv returns its error as a positive number, and EAGAIN is 11 on Linux, the same value
    // as a read of 11 bytes. UTCP_RecvEx negates its errors, so its results can be told apart; the
    // 11-byte text below is the case in point.
    EXPECT_EQ(UTCP_Recv(h, buf, sizeof buf), EAGAIN);
    t.Send(0x18, 1001, isn + 1, {}, "hello world");
    // A buffer shorter than the queued segment takes 4 of the 11 bytes and leaves the other 7 in
    // the queue for the next call.
    EXPECT_EQ(UTCP_RecvEx(h, buf, 4), 4);
    EXPECT_EQ(UTCP_RecvEx(h, buf + 4, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 11), "hello world");

    // Peer close: CLOSE-WAIT, then 9 at every tick while the interest holds 1.
    evs.clear();
    UTCP_SetCallback(h, Recorder::Fn);
    UTCP_SetEvent(h, 1);
    t.out.clear();
    // The 11 data bytes moved the expected sequence number from 1001 to 1012. The FIN takes one
    // number itself, hence the acknowledgement of 1013.
    EXPECT_EQ(t.Send(0x11, 1012, isn + 1), 0);
    EXPECT_EQ(h->state, UTCP_CLOSEWAIT);
    ASSERT_FALSE(t.out.empty());
    EXPECT_EQ(AckNo(t.out.back()), 1013u);
    // Events raised by the FIN's arrival are discarded, so the list holds just what the two ticks
    // add. Each reports 9, the readable bit 1 together with bit 8.
    evs.clear();
    UTCP_Tick(&t.s);
    UTCP_Tick(&t.s);
    EXPECT_EQ(evs, (std::vector<int>{9, 9}));
    // Every cell of CLOSE-WAIT is the default one.
    EXPECT_EQ(t.Send(0x10, 1013, isn + 1), -1);

    t.out.clear();
    UTCP_Close(h);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x11);
    EXPECT_EQ(h->state, UTCP_LASTACK);
    // No data was sent, so the SYN took isn and the FIN isn + 1, and isn + 2 acknowledges both.
    // This ends the connection, so h must not be read after it.
    EXPECT_EQ(t.Send(0x10, 1013, isn + 2), 0);
    UTCP_Close(l);
}

// The application closes first, so the FIN is sent from ESTABLISHED. Its acknowledgement at snd +
// 1 leads to FIN-WAIT-2, and the peer's FIN at 1001 is answered with 1002 and leads to TIME-WAIT.
TEST(UtcpFsm, ActiveCloseThroughTimeWait)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    UtcpHandle *h = Establish(t, l);
    ASSERT_NE(h, nullptr);
    uint32_t snd = h->snd_nxt;
    t.out.clear();
    UTCP_Close(h);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x11);
    EXPECT_EQ(h->state, UTCP_FINWAIT1);
    EXPECT_EQ(t.Send(0x10, 1001, snd + 1), 0);
    EXPECT_EQ(h->state, UTCP_FINWAIT2);
    EXPECT_EQ(t.Send(0x11, 1001, snd + 1), 0);
    EXPECT_EQ(h->state, UTCP_TIMEWAIT);
    EXPECT_EQ(AckNo(t.out.back()), 1002u);
    // The clock is virtual, so moving it does nothing until the tick runs the timers. 61 s is past
    // the end of TIME-WAIT, and h is not touched from here on.
    t.ns += 61ull * 1000000000ull;
    UTCP_Tick(&t.s);
    UTCP_Close(l);
}

// Closing with received bytes still unread sends RST with ACK instead of a FIN, so the peer learns
// that its data was not consumed rather than seeing an orderly end.
TEST(UtcpFsm, CloseWithUnreadDataResets)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    UtcpHandle *h = Establish(t, l);
    ASSERT_NE(h, nullptr);
    t.Send(0x18, 1001, h->snd_nxt, {}, "abc");
    t.out.clear();
    UTCP_Close(h);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x14);
    UTCP_Close(l);
}

TEST(UtcpCookie, FullBacklogAnswersWithACookieThatEstablishes)
{
    Harness t;
    // A backlog of 0 makes the very first SYN exceed it, so the answer is a cookie and no
    // half-open entry is stored.
    UtcpHandle *l = t.Listener(0);
    t.Send(0x02, 5000, 0, kAllOpts);
    ASSERT_EQ(t.out.size(), 1u);
    const Out &sa = t.out[0];
    ExpectValid(sa);
    EXPECT_EQ(l->listen->halfopen_count, 0u);
    uint32_t cookie = Seq(sa);
    // The TSval's low 9 bits give back window scale 7 and SACK, never above now.
    uint32_t tsval = IP46_GetBe32(&sa.bytes[48]);
    // 0x107 splits into 0x100, the SACK permission, and 7, the peer's window scale. The timestamp
    // is the one place these survive, since the listener keeps nothing about the SYN.
    EXPECT_EQ(tsval & 0x1ff, 0x107u);
    EXPECT_LE(tsval, static_cast<uint32_t>(UTCP_Now(&t.s)));

    // Forged and wrongly keyed cookies are refused.
    t.out.clear();
    // The right acknowledgement is cookie + 1. One number further, or one flipped bit in the top
    // byte, fails the check.
    EXPECT_EQ(t.Send(0x10, 5001, cookie + 1 + 1), -1);
    EXPECT_EQ(t.Send(0x10, 5001, (cookie ^ 0x01000000) + 1), -1);
    Harness other;
    UtcpHandle *ol = other.Listener(0);
    EXPECT_EQ(other.Send(0x10, 5001, cookie + 1), -1);
    UTCP_Close(ol);

    std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 6, 0, 0, 0, 0};
    // The cookie's TSval goes back in the echo field, bytes 8 to 11 of this option block. From it
    // the listener recovers the scale of 7 and SACK, which the checks on the accepted handle
    // confirm.
    IP46_PutBe32(&ts[8], tsval);
    EXPECT_EQ(t.Send(0x10, 5001, cookie + 1, ts), 0);  // accepted and queued
    UtcpHandle *h = UTCP_Accept(l);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, UTCP_ESTABLISHED);
    EXPECT_EQ(h->mss, 536);
    EXPECT_TRUE(h->options & UTCP_OPT_WS_OK);
    EXPECT_EQ(h->snd_shift, 7);
    EXPECT_TRUE(h->options & UTCP_OPT_SACK);
    EXPECT_TRUE(h->options & UTCP_OPT_TS_OK);
    UTCP_Close(h);
    UTCP_Close(l);
}

// Window scale and SACK are carried in the echoed timestamp, so a SYN without timestamps leaves no
// place for them, and the connection opens with none of these options.
TEST(UtcpCookie, CookieWithoutTimestampsKeepsNoOptions)
{
    Harness t;
    UtcpHandle *l = t.Listener(0);
    t.Send(0x02, 5000, 0, {2, 4, 0x02, 0x00, 1, 1, 4, 2});
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(OptLen(t.out[0]), 4u);  // the MSS alone: the SYN's SACK permission is not kept
    uint32_t cookie = Seq(t.out[0]);
    t.Send(0x10, 5001, cookie + 1);
    UtcpHandle *h = UTCP_Accept(l);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mss, 536);  // the SYN's options were ignored past the backlog
    EXPECT_FALSE(h->options & UTCP_OPT_SACK);
    EXPECT_FALSE(h->options & (UTCP_OPT_TS_OK | UTCP_OPT_WS_OK));
    UTCP_Close(h);
    UTCP_Close(l);
}

// The cookie functions are called directly, which leaves out the listener's own condition on
// checking them. A check takes the sequence and acknowledgement numbers of the final ACK, each one
// above those of the SYN exchange, and returns the MSS or 0. The MSS is kept in steps of 8, and
// 536 = 67 * 8 comes back unchanged.
TEST(UtcpCookie, StaleCookieIsRefused)
{
    Harness t;
    uint32_t c = _utcp_cookie_make(&t.s, 1, 2, 3, 4, 5000, 536);
    EXPECT_EQ(_utcp_cookie_check(&t.s, 1, 2, 3, 4, 5001, c + 1), 536 & ~7);
    // The counter in a cookie steps every 64 s. Two steps later, at 128 s, the cookie still
    // passes; one more, at 192 s, and it is refused.
    t.ns += 2ull * 64 * 1000000000ull;
    EXPECT_NE(_utcp_cookie_check(&t.s, 1, 2, 3, 4, 5001, c + 1), 0);
    t.ns += 64ull * 1000000000ull;
    EXPECT_EQ(_utcp_cookie_check(&t.s, 1, 2, 3, 4, 5001, c + 1), 0);
    EXPECT_EQ(_utcp_cookie_check(&t.s, 1, 2, 3, 4, 5002, c + 1), 0);
}

// An application that takes no connections: the accept queue keeps its
// backlog, later handshakes are answered with cookies whose ACKs are dropped
// until there is room, and a half-open connection waits the same way.
TEST(UtcpCookie, AcceptQueueHoldsAtMostTheBacklog)
{
    Harness t;
    UtcpHandle *l = t.Listener(2);
    // Sends a SYN from the given port and returns the sequence number of the answer, or 0 if there
    // was none. The answer may come from a half-open entry or be a cookie; the caller tells them
    // apart by halfopen_count.
    auto syn = [&](uint16_t port) {
        t.out.clear();
        t.Send(0x02, 1000, 0, {}, "", port);
        return t.out.empty() ? 0u : Seq(t.out[0]);
    };
    uint32_t a = syn(40001), b = syn(40002);
    EXPECT_EQ(l->listen->halfopen_count, 2u);
    t.Send(0x10, 1001, a + 1, {}, "", 40001);
    uint32_t c = syn(40003);  // room again in the half-open table
    EXPECT_EQ(l->listen->halfopen_count, 2u);
    t.Send(0x10, 1001, b + 1, {}, "", 40002);
    // a and b now fill the accept queue of two. The ACK for c is not lost for good: its half-open
    // entry remains, and a repeated ACK can complete it later.
    t.Send(0x10, 1001, c + 1, {}, "", 40003);  // the queue is full: c stays half-open
    EXPECT_EQ(l->listen->halfopen_count, 1u);
    uint32_t cookie = 0;
    for (uint16_t port = 40010; port < 40100; port++) {
        // The half-open table holds one of two, yet the full accept queue is enough to make the
        // answer a cookie, so the count stays at 1 through all 90 ports. A valid cookie ACK gives
        // -1 for the same reason.
        uint32_t isn = syn(port);
        if (port == 40010) cookie = isn;
        EXPECT_EQ(l->listen->halfopen_count, 1u);
        EXPECT_EQ(t.Send(0x10, 1001, isn + 1, {}, "", port), -1) << port;
    }
    std::vector<UtcpHandle *> taken;
    while (UtcpHandle *h = UTCP_Accept(l)) taken.push_back(h);
    EXPECT_EQ(taken.size(), 2u);
    // With room made, the half-open one's ACK and a cookie's are taken.
    t.Send(0x10, 1001, c + 1, {}, "", 40003);
    t.Send(0x10, 1001, cookie + 1, {}, "", 40010);
    while (UtcpHandle *h = UTCP_Accept(l)) taken.push_back(h);
    // The first two are a and b, drained before these ACKs. The next two stand in the order their
    // ACKs came: c from its half-open entry, then port 40010 from the cookie alone.
    ASSERT_EQ(taken.size(), 4u);
    uint16_t port;
    UtcpAddr peer{};
    EXPECT_EQ(UTCP_GetPeerName(taken[2], &peer, &port), 0);
    EXPECT_EQ(ntohs(port), 40003);
    EXPECT_EQ(UTCP_GetPeerName(taken[3], &peer, &port), 0);
    EXPECT_EQ(ntohs(port), 40010);
    for (UtcpHandle *h : taken) UTCP_Close(h);
    UTCP_Close(l);
}

// A sweep of every value of the bits a cookie's check once had, with the MSS
// byte of 8, from one address, port and sequence: while the listener sends
// no cookies, no ACK is even checked as one.
TEST(UtcpCookie, BareAcksWithoutCookiesSentEstablishNothing)
{
    Harness t;
    UtcpHandle *l = t.Listener(16);
    // Rebuilds the layout of a cookie: the current 64 s counter in the top byte, then an MSS byte
    // of 1, meaning 1 * 8 = 8, then the 16 low bits that the loop sweeps. The + 1 turns each value
    // into the acknowledgement number a client would send.
    uint32_t counter = static_cast<uint32_t>(t.ns / 64000000000ull) & 0xff;
    for (uint32_t i = 0; i < 65536; i++) {
        EXPECT_EQ(t.Send(0x10, 5001, (counter << 24 | 1u << 16 | i) + 1), -1) << i;
    }
    EXPECT_EQ(UTCP_Accept(l), nullptr);
    UTCP_Close(l);
}

TEST(UtcpCookie, CookiesAreCheckedOnlyWhileTheListenerSendsThem)
{
    Harness t;
    UtcpHandle *l = t.Listener(0);
    uint32_t peer = htonl(kPeer), local = htonl(kLocal);
    // A cookie a blind sender guessed right is still refused before any
    // was sent.
    uint32_t guess = _utcp_cookie_make(&t.s, peer, local, htons(40000), htons(80), 5000, 536);
    EXPECT_EQ(t.Send(0x10, 5001, guess + 1), -1);
    EXPECT_EQ(UTCP_Accept(l), nullptr);
    // Once the listener answers a SYN with a cookie, cookies are checked;
    // one for an MSS of 8 gives the floor of 48, with room for data.
    t.Send(0x02, 7000, 0, kAllOpts, "", 40001);
    uint32_t small = _utcp_cookie_make(&t.s, peer, local, htons(40000), htons(80), 5000, 8);
    EXPECT_EQ(t.Send(0x10, 5001, small + 1), 0);
    UtcpHandle *h = UTCP_Accept(l);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mss, 48);
    EXPECT_GT(_utcp_seg_size(h), 0u);
    UTCP_Close(h);
    // Three counter steps later the listener has sent none since: refused
    // even with a cookie of the current counter.
    t.ns += 3ull * 64 * 1000000000ull + 20000000ull;
    // Made after the clock moved, so the cookie itself is fresh. The refusal comes from the age of
    // the listener's last cookie, 192.02 s, and needs no tick to take effect.
    uint32_t late = _utcp_cookie_make(&t.s, peer, local, htons(40002), htons(80), 5000, 536);
    EXPECT_EQ(t.Send(0x10, 5001, late + 1, {}, "", 40002), -1);
    EXPECT_EQ(UTCP_Accept(l), nullptr);
    UTCP_Close(l);
}

TEST(UtcpIsn, KeyedPerStackAndGrowingWithTime)
{
    Harness a, b;
    // Equal clocks and equal arguments leave the key of each stack as the source of the
    // difference.
    b.ns = a.ns;
    uint32_t ia = _utcp_isn(&a.s, 1, 2, 3, 4);
    uint32_t ib = _utcp_isn(&b.s, 1, 2, 3, 4);
    EXPECT_NE(ia, ib);
    a.ns += 1000000;  // 1 ms later
    uint32_t later = _utcp_isn(&a.s, 1, 2, 3, 4);
    // The signed difference also holds when the 32-bit number wraps. The number grows by one each
    // 4 microseconds, so 1000000 ns / 4000 = 250.
    EXPECT_GT(static_cast<int32_t>(later - ia), 0);
    EXPECT_EQ(later - ia, 250u);
}

// The peer offers an MSS of 10, less than the 12 bytes of timestamps in each data segment. Raised
// to 48, it leaves 48 - 12 = 36 bytes of payload, so 100 bytes need three segments of 36, 36 and
// 28.
TEST(UtcpFsm, PeerMssRaisedToFortyEight)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    UtcpHandle *h = Establish(t, l, {2, 4, 0, 10, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0, 1, 1, 1, 1});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mss, 48);
    EXPECT_EQ(_utcp_seg_size(h), 36u);
    EXPECT_EQ(UTCP_SendEx(h, std::string(100, 'a').data(), 100), 100);
    UTCP_Close(h);
    UTCP_Close(l);
}

// Every cell of the table for a connection put into each state: the result,
// the reply and the state after. seq_back moves the segment's sequence
// number below rcv_nxt (a FIN that must match rcv_nxt = seq + 1).
TEST(UtcpFsm, TableCells)
{
    struct Cell {
        uint8_t state;
        uint8_t flags;
        uint32_t seq_back;
        int rc;
        int reply;  // flags of the one reply, -1 for none
        uint8_t after;
    };
    const uint8_t kEvents[] = {0x02, 0x12, 0x11, 0x10, 0x14, 0x08};
    // Pairs not listed here expect the default: result -1, no reply, state unchanged. The result
    // alone does not say that a segment was ignored: a FIN in ESTABLISHED gives -1 yet is
    // acknowledged and moves the state to CLOSE-WAIT.
    const Cell handled[] = {
        {UTCP_SYNSENT, 0x12, 0, 0, 0x10, UTCP_ESTABLISHED},    {UTCP_SYNSENT, 0x11, 0, -1, -1, UTCP_SYNSENT},
        {UTCP_SYNSENT, 0x14, 0, 0, -1, UTCP_CLOSED},           {UTCP_SYNRECEIVED, 0x02, 1, 0, 0x12, UTCP_SYNRECEIVED},
        {UTCP_SYNRECEIVED, 0x14, 0, 0, -1, UTCP_CLOSED},       {UTCP_ESTABLISHED, 0x12, 1, 0, 0x10, UTCP_ESTABLISHED},
        {UTCP_ESTABLISHED, 0x11, 0, -1, 0x10, UTCP_CLOSEWAIT}, {UTCP_ESTABLISHED, 0x10, 0, 0, -1, UTCP_ESTABLISHED},
        {UTCP_ESTABLISHED, 0x14, 0, 0, -1, UTCP_CLOSED},       {UTCP_FINWAIT1, 0x11, 0, 0, 0x10, UTCP_TIMEWAIT},
        {UTCP_FINWAIT1, 0x10, 0, 0, -1, UTCP_FINWAIT2},        {UTCP_FINWAIT1, 0x14, 0, 0, -1, UTCP_CLOSED},
        {UTCP_CLOSING, 0x11, 1, 0, 0x10, UTCP_TIMEWAIT},       {UTCP_CLOSING, 0x10, 0, 0, -1, UTCP_TIMEWAIT},
        {UTCP_CLOSING, 0x14, 0, 0, -1, UTCP_CLOSED},           {UTCP_LASTACK, 0x11, 1, 0, 0x11, UTCP_CLOSED},
        {UTCP_LASTACK, 0x10, 0, 0, -1, UTCP_CLOSED},           {UTCP_LASTACK, 0x14, 0, 0, -1, UTCP_CLOSED},
        {UTCP_FINWAIT2, 0x11, 0, 0, 0x10, UTCP_TIMEWAIT},      {UTCP_FINWAIT2, 0x10, 0, 0, -1, UTCP_FINWAIT2},
        {UTCP_FINWAIT2, 0x14, 0, 0, -1, UTCP_CLOSED},          {UTCP_TIMEWAIT, 0x11, 0, 0, 0x10, UTCP_TIMEWAIT},
        {UTCP_TIMEWAIT, 0x14, 0, 0, -1, UTCP_CLOSED},
    };
    for (uint8_t st = UTCP_SYNSENT; st < UTCP_STATE_COUNT; st++) {
        for (uint8_t f : kEvents) {
            Cell want{st, f, 0, -1, -1, st};
            for (const Cell &c : handled) {
                if (c.state == st && c.flags == f) want = c;
            }
            // SYN-RECEIVED's ACK is the handshake itself, tested on its own.
            if (st == UTCP_SYNRECEIVED && f == 0x10) continue;
            Harness t;
            UtcpHandle *l = t.Listener();
            UtcpHandle *h = Establish(t, l);
            ASSERT_NE(h, nullptr);
            // Depends on the numeric order of the states: those from UTCP_FINWAIT1 up are set up
            // as if the application had already closed. A reordering of the values would change
            // which cells get this setup.
            bool after_close = st >= UTCP_FINWAIT1;
            if (after_close) {
                h->orphan = 1;  // as if the application had closed it
                h->snd_nxt++;   // its FIN
                // The FIN counts as sent and acknowledged, so the segment's ack covers it. That is
                // why a FIN in FIN-WAIT-1 is expected to lead to TIME-WAIT here and not to
                // CLOSING.
                h->snd_una = h->snd_nxt;
            }
            if (st == UTCP_SYNSENT) h->snd_nxt = h->snd_una;
            h->state = st;
            // Several cells end in CLOSED, which can release the handle inside t.Send. The extra
            // reference keeps h readable for the state check and is dropped at the end of the
            // round.
            _utcp_ref(h);
            t.out.clear();
            uint32_t seq = h->rcv_nxt - want.seq_back;
            uint32_t ack = st == UTCP_SYNSENT ? h->snd_nxt : h->snd_una;
            int rc = t.Send(f, seq, ack);
            SCOPED_TRACE(testing::Message() << _utcp_state_name(st) << " flags " << int(f));
            EXPECT_EQ(rc, want.rc);
            if (want.reply < 0) {
                EXPECT_TRUE(t.out.empty());
            } else {
                ASSERT_EQ(t.out.size(), 1u);
                EXPECT_EQ(Flags(t.out[0]), want.reply);
                ExpectValid(t.out[0]);
            }
            EXPECT_EQ(h->state, want.after);
            // The orphaned states stand for a close already made, so UTCP_Close is called just for
            // the others.
            if (!after_close) UTCP_Close(h);
            _utcp_unref(h);
            UTCP_Close(l);
        }
    }
}

// With data held back by a closed window, UTCP_Close sends nothing and the state stays
// ESTABLISHED. The peer's FIN then takes the handle straight to CLOSING, and the last segment sent
// carries this side's FIN.
TEST(UtcpFsm, FinWhileCloseIsPendingGoesToClosing)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    UtcpHandle *h = Establish(t, l);
    ASSERT_NE(h, nullptr);
    h->snd_wnd = 0;  // keeps the data queued
    ASSERT_EQ(UTCP_SendEx(h, "abc", 3), 3);
    t.out.clear();
    UTCP_Close(h);
    EXPECT_TRUE(t.out.empty());
    EXPECT_EQ(h->state, UTCP_ESTABLISHED);
    EXPECT_EQ(t.Send(0x11, 1001, h->snd_una, {}, "", 40000, 0), 0);
    EXPECT_EQ(h->state, UTCP_CLOSING);
    ASSERT_FALSE(t.out.empty());
    EXPECT_EQ(Flags(t.out.back()), 0x11);
    UTCP_Close(l);
}

TEST(UtcpStackApi, OptionsAndNullArguments)
{
    Harness t;
    UtcpHandle *h = UTCP_Socket(&t.s, 2);
    uint16_t mss = 1000;
    uint32_t len = 2;
    uint16_t got = 0;
    EXPECT_EQ(UTCP_GetOption(h, UTCP_OPTION_MSS, &len, &got), -1);  // unset
    EXPECT_EQ(UTCP_SetOption(h, UTCP_OPTION_MSS, 2, &mss), 0);
    EXPECT_EQ(UTCP_GetOption(h, UTCP_OPTION_MSS, &len, &got), 0);
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(UTCP_SetOption(h, UTCP_OPTION_MSS, 3, &mss), -1);
    uint32_t tos = 0x10;
    EXPECT_EQ(UTCP_SetOption(h, UTCP_OPTION_TCLASS, 4, &tos), -1);  // the IPv6 option on an IPv4 handle
    EXPECT_EQ(UTCP_SetOption(h, UTCP_OPTION_TOS, 4, &tos), 0);
    uint32_t big = 0xffffffffu;
    EXPECT_EQ(UTCP_SetOption(h, UTCP_OPTION_BUFFER, 4, &big), 0);
    // The request is cut to the largest window TCP can announce: 65535 << 14 = 1073725440, 14
    // being the highest shift the window scale option allows.
    EXPECT_EQ(h->bufsize, 1073725440u);
    EXPECT_EQ(h->wanted_shift, 14);
    EXPECT_EQ(UTCP_SetOption(h, 99, 0, nullptr), -1);
    EXPECT_EQ(UTCP_Listen(h, 4), EINVAL);  // unbound
    EXPECT_EQ(UTCP_Listen(nullptr, 4), EINVAL);
    UtcpAddr peer{2, {198, 51, 100, 2}};
    EXPECT_EQ(UTCP_Connect(h, &peer, 0), EINVAL);
    EXPECT_EQ(UTCP_Connect(h, &peer, htons(80)), EOPNOTSUPP);  // no local address to use
    EXPECT_EQ(UTCP_RecvEx(nullptr, nullptr, 0), -EINVAL);
    EXPECT_EQ(UTCP_Recv(nullptr, nullptr, 0), EINVAL);
    EXPECT_EQ(UTCP_GetTag(nullptr), 0u);
    UTCP_SetUserData(h, 4, h);
    // Slots run from 0 to 3. Writing to slot 4 is ignored without an error, and reading it gives
    // null.
    EXPECT_EQ(UTCP_GetUserData(h, 4), nullptr);
    UTCP_SetUserData(h, 3, h);
    EXPECT_EQ(UTCP_GetUserData(h, 3), h);
    UTCP_Close(h);
}

TEST(UtcpFsm, ActiveOpenSendsTheFullSynAndEstablishes)
{
    Harness t;
    // An unbound handle needs this default address to connect; without it UTCP_Connect gives
    // EOPNOTSUPP.
    UTCP_SetDefaultLocal(&t.s, htonl(kLocal));
    std::vector<int> evs;
    Recorder::sink = &evs;
    UtcpHandle *h = UTCP_Socket(&t.s, 2);
    UTCP_SetCallback(h, Recorder::Fn);
    UTCP_SetEvent(h, 4);
    UtcpAddr peer{2, {198, 51, 100, 2}};
    ASSERT_EQ(UTCP_Connect(h, &peer, htons(40000)), 0);
    ASSERT_EQ(t.out.size(), 1u);
    const Out &syn = t.out[0];
    ExpectValid(syn);
    EXPECT_EQ(Flags(syn), 0x02);
    EXPECT_EQ(OptLen(syn), 20u);
    EXPECT_EQ(h->state, UTCP_SYNSENT);
    uint16_t lport = IP46_GetBe16(&syn.bytes[20]);
    EXPECT_EQ(lport, 1024);
    uint32_t isn = Seq(syn);
    // A SYN-ACK that acknowledges something else is answered by a reset.
    std::vector<uint8_t> p(44);
    // Builds a SYN-ACK of 44 bytes, 20 of IPv4 and 24 of TCP with an MSS option, which is why the
    // data offset is 6 words. It is addressed to the port the stack picked for the SYN.
    auto reply = [&](uint32_t ack) {
        uint32_t src = htonl(kPeer), dst = htonl(kLocal);
        IP46_FillIPv4Header(p.data(), 6, src, dst, 44);
        IP46_PutBe16(&p[20], 40000);
        IP46_PutBe16(&p[22], lport);
        IP46_PutBe32(&p[24], 7000);
        IP46_PutBe32(&p[28], ack);
        p[32] = 6 << 4;
        p[33] = 0x12;
        IP46_PutBe16(&p[34], 4096);
        p[40] = 2;
        p[41] = 4;
        IP46_PutBe16(&p[42], 1400);
        // The buffer is reused between calls, so the checksum field must be cleared first;
        // otherwise the second reply would be summed over the checksum of the first.
        p[36] = p[37] = 0;
        uint16_t c = TCP_Checksum(&p[20], 24, src, dst);
        std::memcpy(&p[36], &c, 2);
        return UTCP_Input(&t.s, p.data(), 44, nullptr, 0, 0);
    };
    t.out.clear();
    // The wrong acknowledgement is answered with a reset, but the handle itself stays in SYN-SENT,
    // as the correct reply afterwards still establishes it.
    EXPECT_EQ(reply(isn + 5), -1);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x14);
    t.out.clear();
    EXPECT_EQ(reply(isn + 1), 0);
    EXPECT_EQ(h->state, UTCP_ESTABLISHED);
    EXPECT_EQ(evs, std::vector<int>{4});
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x10);
    EXPECT_EQ(OptLen(t.out[0]), 0u);  // the peer offered no timestamps
    // The peer offers 1400, yet the connection keeps to this side's smaller 536.
    EXPECT_EQ(h->mss, 536);
    UTCP_Close(h);
}

// Collects log text for the test. The vector is reached through a static pointer, which must be
// set before Fn is registered and stay valid until it is unregistered.
struct LogSink {
    static std::vector<std::string> *lines;
    static void Fn(const char *text, void *) { lines->push_back(text); }
};
std::vector<std::string> *LogSink::lines = nullptr;

// Searches for a part of a line, because some lines continue with text that varies, such as the
// time in an output dump.
bool Has(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(UtcpLog, LinesFollowTheirMaskBits)
{
    std::vector<std::string> lines;
    LogSink::lines = &lines;
    IcOutput *sink = IC_RegOutput(LogSink::Fn, nullptr, IC_LEVEL_DEBUG);
    ASSERT_NE(sink, nullptr);
    {
        Harness t;
        UtcpHandle *l = t.Listener();
        EXPECT_TRUE(lines.empty());  // mask 0: silent
        UTCP_SetLogMask(&t.s, UTCP_LOG_EVENT);
        UtcpHandle *b = UTCP_Socket(&t.s, 2);
        UtcpAddr a{2, {198, 51, 100, 1}};
        ASSERT_EQ(UTCP_Bind(b, &a, htons(81)), 0);
        ASSERT_EQ(UTCP_Listen(b, 1), 0);
        EXPECT_TRUE(Has(lines, "Application has created a new handle.\r\n"));
        EXPECT_TRUE(
            Has(lines, "Application is binding handle [198.51.100.1/81 --> None] to IPv4 198.51.100.1/81/0.\r\n"));
        EXPECT_TRUE(Has(lines, "Server [198.51.100.1/81 --> None] state migrated: CLOSED -> LISTEN.\r\n"));
        EXPECT_FALSE(Has(lines, "Input packet"));
        lines.clear();
        // Replaces the mask rather than adding to it: event lines stop, and dumps, errors and
        // state machine lines begin.
        UTCP_SetLogMask(&t.s, UTCP_LOG_DUMP | UTCP_LOG_ERROR | UTCP_LOG_FSM);
        t.Send(0x02, 0x1000, 0);
        EXPECT_TRUE(Has(lines, "Input packet: total length=40\r\n  TCP: 198.51.100.2/40000 -> 198.51.100.1/80\r\n"
                               "       seq=0x00001000, ack=0x00000000, flag=S\r\n       win=8192"));
        EXPECT_TRUE(Has(lines, "Output packet: Time: "));
        EXPECT_TRUE(Has(lines, "Server [0.0.0.0/80 --> None] after FSM processed SYN\r\n"));
        lines.clear();
        t.Send(0x01, 0x1001, 0, {}, "", 40001);
        EXPECT_TRUE(Has(lines, "Server [0.0.0.0/80 --> None] is unable to process FIN event in LISTEN state.\r\n"));
        UTCP_Close(b);
        UTCP_Close(l);
    }
    IC_UnRegOutput(sink);
}

// The listener owns a half-open connection and a completed one that nobody accepted. Closing it
// must dispose of both, without the application ever having held a handle to either.
TEST(UtcpStackApi, FreeingAListenerTakesItsConnectionsAlong)
{
    Harness t;
    std::vector<int> evs;
    Recorder::sink = &evs;
    UtcpHandle *l = t.Listener();
    UTCP_SetCallback(l, Recorder::Fn);  // told, but never accepts
    UTCP_SetEvent(l, 1);
    t.Send(0x02, 1000, 0, {}, "", 40000);  // stays half-open
    uint32_t isn = 0;
    t.out.clear();
    t.Send(0x02, 2000, 0, {}, "", 40001);
    isn = Seq(t.out.at(0));
    // The final ACK of the handshake carries data. It completes the connection and queues the five
    // bytes at once, so accept_first already has one received segment.
    t.Send(0x18, 2001, isn + 1, {}, "early", 40001);  // completes, queued with data
    EXPECT_EQ(l->listen->halfopen_count, 1u);
    ASSERT_NE(l->listen->accept_first, nullptr);
    EXPECT_EQ(l->listen->accept_first->recv_count, 1u);
    t.out.clear();
    UTCP_Close(l);
    // The queued connection had unread data: it is reset, not finished.
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x14);
    // A later ACK for the half-open one finds nobody, and closed ports are
    // not answered unless the stack is told to.
    t.out.clear();
    EXPECT_EQ(t.Send(0x10, 1001, 1, {}, "", 40000), 0);
    EXPECT_TRUE(t.out.empty());
}

// Readiness is reported as a level, not as an edge: once on arrival and again at each tick while
// data is queued and the interest holds bit 1. Removing the bit pauses the reports, and restoring
// it resumes them for the same unread data.
TEST(UtcpEvents, ReadableRepeatsEveryTickUntilRead)
{
    Harness t;
    std::vector<int> evs;
    Recorder::sink = &evs;
    UtcpHandle *l = t.Listener();
    UtcpHandle *h = Establish(t, l);
    ASSERT_NE(h, nullptr);
    UTCP_SetCallback(h, Recorder::Fn);
    UTCP_SetEvent(h, 1);
    t.Send(0x18, 1001, h->snd_nxt, {}, "data");
    EXPECT_EQ(evs, std::vector<int>{1});
    UTCP_Tick(&t.s);
    UTCP_Tick(&t.s);
    EXPECT_EQ(evs, (std::vector<int>{1, 1, 1}));
    UTCP_DelEvent(h, 1);
    UTCP_Tick(&t.s);
    EXPECT_EQ(evs.size(), 3u);
    UTCP_AddEvent(h, 1);
    UTCP_Tick(&t.s);
    EXPECT_EQ(evs.size(), 4u);
    char buf[8];
    EXPECT_EQ(UTCP_RecvEx(h, buf, sizeof buf), 4);
    UTCP_Tick(&t.s);
    EXPECT_EQ(evs.size(), 4u);
    UTCP_Close(h);
    UTCP_Close(l);
}

TEST(UtcpStackApi, PacketInterfacesAndSendBudget)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    UtcpHandle *h = Establish(t, l);
    ASSERT_NE(h, nullptr);
    t.Send(0x18, 1001, h->snd_nxt, {}, "one");
    t.Send(0x18, 1004, h->snd_nxt, {}, "two");
    MBufList got{};
    EXPECT_EQ(UTCP_RecvPackets(h, &got), 2);
    EXPECT_EQ(got.count, 2u);
    // Taking the packets frees their share of the buffer, so the receive window is back at its
    // full 65535.
    EXPECT_EQ(h->rcv_wnd, 65535u);
    // The received buffers belong to the caller, who must free them. The link is read before
    // MBUF_Free, as the buffer is gone afterwards.
    while (MBuf *m = got.first) {
        got.first = m->qnext;
        MBUF_Free(m);
    }
    MBufList in{};
    in.first = in.last = MBUF_CreateFromBuf(200, "pkt", 3, 0);
    in.first->qnext = nullptr;
    in.count = 1;
    t.out.clear();
    EXPECT_EQ(UTCP_SendPackets(h, &in), 0);
    // A successful send takes the buffers and empties the list, so the caller must not free them.
    EXPECT_EQ(in.first, nullptr);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(Flags(t.out[0]), 0x18);
    // With the peer's window closed the queue fills to its budget.
    h->snd_wnd = 0;
    // The budget is four segments, 536 * 4 = 2144 bytes. A block of just that size is taken whole,
    // and a single byte more gives EAGAIN, negative from UTCP_SendEx and positive from UTCP_Send.
    uint32_t small = 536 * 4;
    ASSERT_EQ(UTCP_SetOption(h, UTCP_OPTION_BUFFER, 4, &small), 0);
    std::string block(536 * 4, 'z');
    EXPECT_EQ(UTCP_SendEx(h, block.data(), static_cast<uint32_t>(block.size())), 536 * 4);
    EXPECT_EQ(UTCP_SendEx(h, "a", 1), -EAGAIN);
    EXPECT_EQ(UTCP_Send(h, "a", 1), EAGAIN);
    UTCP_Close(h);
    UTCP_Close(l);
}

}  // namespace
