// Segment input: the listener search, the closed-port reset, the checks of
// the IP and TCP headers, the reset and window rules of a connection, the
// acknowledgement steps, the out-of-order slot, the SACK blocks of both
// directions and the per-handle input serialisation.
#include "tests/transport/utcp_harness.h"

#include <atomic>
#include <thread>

namespace {

std::vector<uint8_t> SackOpt(std::initializer_list<std::pair<uint32_t, uint32_t>> blocks)
{
    std::vector<uint8_t> o = {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks.size())};
    for (auto [a, b] : blocks) {
        uint8_t w[8];
        IP46_PutBe32(w, a);
        IP46_PutBe32(w + 4, b);
        o.insert(o.end(), w, w + 8);
    }
    return o;
}

// SACK blocks of a captured segment's option, empty without one.
std::vector<std::pair<uint32_t, uint32_t>> SackBlocks(const Out &o)
{
    std::vector<std::pair<uint32_t, uint32_t>> r;
    uint32_t end = 40 + OptLen(o);
    for (uint32_t i = 40; i < end;) {
        uint8_t k = o.bytes[i];
        if (k == 0) break;
        if (k == 1) {
            i++;
            continue;
        }
        uint8_t len = o.bytes[i + 1];
        if (k == 5) {
            for (uint32_t j = i + 2; j + 8 <= i + len; j += 8) {
                r.emplace_back(IP46_GetBe32(&o.bytes[j]), IP46_GetBe32(&o.bytes[j + 4]));
            }
        }
        i += len;
    }
    return r;
}

TEST(UtcpInput, ClosedPortResetAnswersEverythingButResets)
{
    struct Case {
        uint8_t flags;
        uint32_t seq, ack;
        std::string payload;
        bool answered;
    } cases[] = {
        {0x02, 1000, 0, "", true},                                        // a SYN
        {0x18, 5000, 777, "data", true},                                  // data: sequence = its ACK field
        {0x11, 9000, 0xfffffff0u, "", true}, {0x04, 1000, 0, "", false},  // never a reset for a reset
        {0x14, 1000, 55, "", false},
    };
    for (const Case &c : cases) {
        Harness t;
        UTCP_SetRstEnable(&t.s, 1);
        SCOPED_TRACE(int(c.flags));
        EXPECT_EQ(t.Send(c.flags, c.seq, c.ack, {}, c.payload, 40000), -1);
        if (!c.answered) {
            EXPECT_TRUE(t.out.empty());
            continue;
        }
        ASSERT_EQ(t.out.size(), 1u);
        const Out &o = t.out[0];
        EXPECT_FALSE(o.with_handle);
        ASSERT_EQ(o.bytes.size(), 40u);
        EXPECT_EQ(o.bytes[8], 128);
        EXPECT_EQ(IP46_GetBe16(&o.bytes[4]), 0);
        EXPECT_EQ(IP46_CheckSum(o.bytes.data(), 20), 0);
        EXPECT_EQ(IP46_GetBe32(&o.bytes[12]), kLocal);
        EXPECT_EQ(IP46_GetBe32(&o.bytes[16]), kPeer);
        EXPECT_EQ(IP46_GetBe16(&o.bytes[20]), 80);
        EXPECT_EQ(IP46_GetBe16(&o.bytes[22]), 40000);
        EXPECT_EQ(Flags(o), 0x14);
        EXPECT_EQ(Seq(o), c.ack);
        EXPECT_EQ(AckNo(o), c.seq + 1);
        EXPECT_EQ(o.bytes[32], 0x50);
        EXPECT_EQ(IP46_GetBe16(&o.bytes[34]), 64240);
        uint32_t src, dst;
        std::memcpy(&src, &o.bytes[12], 4);
        std::memcpy(&dst, &o.bytes[16], 4);
        EXPECT_EQ(TCP_Checksum(&o.bytes[20], 20, src, dst), 0);
    }
    // Without the setting closed ports stay silent and the packet is not taken.
    Harness quiet;
    EXPECT_EQ(quiet.Send(0x02, 1000, 0), 0);
    EXPECT_TRUE(quiet.out.empty());
}

TEST(UtcpInput, ListenerSearchOrder)
{
    Harness t;
    auto listen = [&](uint32_t addr_host, uint16_t port) {
        UtcpHandle *l = UTCP_Socket(&t.s, 2);
        UtcpAddr a{2, {}};
        uint32_t be = htonl(addr_host);
        std::memcpy(a.addr, &be, 4);
        EXPECT_EQ(UTCP_Bind(l, &a, htons(port)), 0);
        EXPECT_EQ(UTCP_Listen(l, 16), 0);
        UTCP_SetCallback(l, Harness::Ignore);
        return l;
    };
    constexpr uint32_t kOther = 0xC6336409;  // 198.51.100.9
    // One port has one listener, bound to an address or to any.
    UtcpHandle *exact = listen(kLocal, 80);
    UtcpHandle *any = listen(0, 82);
    UtcpHandle *wild_exact = listen(kLocal, 9);
    UTCP_SetWildcardPort(&t.s, htons(9));
    struct Case {
        uint16_t dport;
        uint32_t dst;
        UtcpHandle *want;  // null: nobody, the segment is not taken
    } cases[] = {
        {80, kLocal, exact},    // the port's own listener before the wildcard
        {80, kOther, nullptr},  // bound to another address
        {82, kOther, any},      // any address
        {8080, kLocal, wild_exact}, {8080, kOther, nullptr},
    };
    uint16_t sport = 41000;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dport << " " << std::hex << c.dst);
        uint32_t before = c.want ? c.want->listen->halfopen_count : 0;
        t.out.clear();
        int rc = t.Input(Harness::Build(0x02, 1000, 0, {}, "", sport++, c.dport, 8192, kPeer, c.dst));
        if (!c.want) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(t.out.empty());
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(c.want->listen->halfopen_count, before + 1);
        ASSERT_EQ(t.out.size(), 1u);
        // The new connection answers from the port and address the SYN was sent to.
        EXPECT_EQ(IP46_GetBe16(&t.out[0].bytes[20]), c.dport);
        EXPECT_EQ(IP46_GetBe32(&t.out[0].bytes[12]), c.dst);
    }
    // The handshake completes through the address-bound wildcard listener,
    // and the connection keeps the port the SYN was sent to.
    t.out.clear();
    ASSERT_EQ(t.Input(Harness::Build(0x02, 7000, 0, {}, "", 42000, 8080)), 0);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(t.Input(Harness::Build(0x10, 7001, Seq(t.out[0]) + 1, {}, "", 42000, 8080)), 0);
    UtcpHandle *c = UTCP_Accept(wild_exact);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, UTCP_ESTABLISHED);
    EXPECT_EQ(ntohs(c->local_port), 8080);
    UTCP_Close(c);
    // The wildcard port on the any address takes every address.
    UTCP_Close(wild_exact);
    UtcpHandle *wild_any = listen(0, 10);
    UTCP_SetWildcardPort(&t.s, htons(10));
    EXPECT_EQ(t.Input(Harness::Build(0x02, 1000, 0, {}, "", sport++, 8081, 8192, kPeer, kOther)), 0);
    EXPECT_EQ(wild_any->listen->halfopen_count, 1u);
    // A listener without a callback takes nothing.
    UtcpHandle *mute = UTCP_Socket(&t.s, 2);
    UtcpAddr a{2, {}};
    ASSERT_EQ(UTCP_Bind(mute, &a, htons(81)), 0);
    ASSERT_EQ(UTCP_Listen(mute, 4), 0);
    t.out.clear();
    EXPECT_EQ(t.Input(Harness::Build(0x02, 1000, 0, {}, "", sport++, 81)), -1);
    EXPECT_TRUE(t.out.empty());
    for (UtcpHandle *l : {exact, any, wild_any, mute}) UTCP_Close(l);
}

TEST(UtcpInput, MalformedPacketsAreDroppedAndOthersNotTaken)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    std::vector<uint8_t> good = Harness::Build(0x02, 1000, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int rc;
    };
    std::vector<Case> cases;
    auto patched = [&](uint32_t at, uint8_t v) {
        std::vector<uint8_t> p = good;
        p[at] = v;
        return p;
    };
    cases.push_back({"IP total length past the bytes", patched(3, 41), -1});
    cases.push_back({"IP total length below the headers", patched(3, 39), -1});
    cases.push_back({"data offset past the packet", patched(32, 0x60), -1});
    cases.push_back({"data offset below 5", patched(32, 0x40), -1});
    cases.push_back({"IP header length below 5", patched(0, 0x44), -1});
    cases.push_back({"a later fragment", patched(7, 1), -1});
    cases.push_back({"bad checksum", patched(36, good[36] ^ 1), -1});
    cases.push_back({"UDP", patched(9, 17), 0});
    cases.push_back({"IPv6", patched(0, 0x65), 0});
    cases.push_back({"too short", std::vector<uint8_t>(good.begin(), good.begin() + 30), -1});
    for (const Case &c : cases) {
        t.out.clear();
        EXPECT_EQ(t.Input(c.bytes), c.rc) << c.what;
        EXPECT_TRUE(t.out.empty()) << c.what;
    }
    EXPECT_EQ(t.s.counters.checksum_errors.load(), 1u);
    EXPECT_EQ(l->listen->halfopen_count, 0u);

    // Bytes after the IP total length are ignored; IP options are removed.
    std::vector<uint8_t> padded = good;
    padded.resize(good.size() + 7, 0xee);
    EXPECT_EQ(t.Input(padded), 0);
    EXPECT_EQ(l->listen->halfopen_count, 1u);
    std::vector<uint8_t> opt = Harness::Build(0x02, 1000, 0, {}, "", 40001);
    opt.insert(opt.begin() + 20, {1, 1, 1, 0});
    opt[0] = 0x46;
    IP46_PutBe16(&opt[2], static_cast<uint16_t>(opt.size()));
    IP46_SetIPv4CheckSum(opt.data());
    t.out.clear();
    EXPECT_EQ(t.Input(opt), 0);
    EXPECT_EQ(l->listen->halfopen_count, 2u);
    ASSERT_EQ(t.out.size(), 1u);
    EXPECT_EQ(AckNo(t.out[0]), 1001u);
    UTCP_Close(l);
}

TEST(UtcpInput, OptionParser)
{
    struct Case {
        std::vector<uint8_t> opts;
        bool syn;
        UtcpSegOpts want;
    } cases[] = {
        {{2, 4, 0, 0}, true, {1, 0, 0, 0, 576, 0, 0, 0, 0, nullptr}},
        {{2, 4, 5, 0xb4}, false, {}},  // MSS only in a SYN
        {{3, 3, 20, 0}, true, {0, 1, 0, 0, 0, 14, 0, 0, 0, nullptr}},
        {{1, 1, 4, 2}, true, {0, 0, 1, 0, 0, 0, 0, 0, 0, nullptr}},
        {{8, 10, 0, 0, 0, 9, 0, 0, 0, 3}, false, {0, 0, 0, 1, 0, 0, 9, 3, 0, nullptr}},
        {{8, 9, 0, 0, 0, 9, 0, 0, 0, 3}, false, {}},                             // wrong length: skipped
        {{30, 1, 2, 4, 5, 0xb4, 0, 0}, true, {}},                                // a length below 2 ends the walk
        {{2, 4, 5, 0xb4, 3, 9}, true, {1, 0, 0, 0, 1460, 0, 0, 0, 0, nullptr}},  // runs past: ends
        {{0, 0, 2, 4, 5, 0xb4, 0, 0}, true, {}},                                 // end of list
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> tcp(20, 0);
        tcp.insert(tcp.end(), c.opts.begin(), c.opts.end());
        UtcpSegOpts o{};
        _utcp_parse_options(tcp.data(), static_cast<uint32_t>(tcp.size()), c.syn, &o);
        SCOPED_TRACE(testing::Message() << "first kind " << int(c.opts[0]));
        EXPECT_EQ(o.has_mss, c.want.has_mss);
        EXPECT_EQ(o.mss, c.want.mss);
        EXPECT_EQ(o.has_ws, c.want.has_ws);
        EXPECT_EQ(o.ws, c.want.ws);
        EXPECT_EQ(o.has_sack_ok, c.want.has_sack_ok);
        EXPECT_EQ(o.has_ts, c.want.has_ts);
        EXPECT_EQ(o.tsval, c.want.tsval);
        EXPECT_EQ(o.tsecr, c.want.tsecr);
        EXPECT_EQ(o.sack_count, 0u);
    }
    for (uint8_t len : {10, 18, 34, 12, 2}) {
        std::vector<uint8_t> tcp(20, 0);
        tcp.push_back(5);
        tcp.push_back(len);
        tcp.resize(tcp.size() + len - 2, 0);
        UtcpSegOpts o{};
        _utcp_parse_options(tcp.data(), static_cast<uint32_t>(tcp.size()), false, &o);
        uint8_t want = (len - 2) % 8 == 0 ? (len - 2) / 8 : 0;
        EXPECT_EQ(o.sack_count, want) << int(len);
        if (want) {
            EXPECT_EQ(o.sack, tcp.data() + 22);
        }
    }
}

// An established connection whose peer agreed SACK and timestamps.
struct Conn {
    Harness t;
    UtcpHandle *l = nullptr;
    UtcpHandle *h = nullptr;
    uint32_t rcv = 1001;  // the peer's next sequence number

    explicit Conn(bool sack = true)
    {
        l = t.Listener();
        std::vector<uint8_t> syn = {2, 4, 0x05, 0xb4, 4, 2, 1, 1};
        if (!sack) syn = {2, 4, 0x05, 0xb4};
        h = Establish(t, l, syn);
        EXPECT_NE(h, nullptr);
        t.out.clear();
    }
    ~Conn()
    {
        if (h) UTCP_Close(h);
        UTCP_Close(l);
    }
    int Data(uint32_t off, const std::string &d, const std::vector<uint8_t> &opts = {})
    {
        return t.Send(0x18, rcv + off, h->snd_una, opts, d);
    }
};

TEST(UtcpInput, OutOfOrderSlotKeepsTheLowestSegment)
{
    Conn c;
    UtcpHandle *h = c.h;
    // Increasing order: the second is dropped, so after the gap is filled
    // only the first comes through.
    EXPECT_EQ(c.Data(10, "BBBBBBBBBB"), 0);
    ASSERT_EQ(c.t.out.size(), 1u);  // a duplicate ACK at once
    EXPECT_EQ(AckNo(c.t.out[0]), c.rcv);
    EXPECT_EQ(c.Data(20, "CCCCCCCCCC"), 0);
    EXPECT_EQ(h->rcv_nxt, c.rcv);
    EXPECT_EQ(c.t.s.counters.ooo_received.load(), 2u);
    EXPECT_EQ(c.Data(0, "AAAAAAAAAA"), 0);
    EXPECT_EQ(h->rcv_nxt, c.rcv + 20);
    EXPECT_EQ(Drain(h), "AAAAAAAAAABBBBBBBBBB");
    EXPECT_EQ(h->ooo, nullptr);
    // Decreasing order: the later, lower one replaces the first.
    c.rcv += 20;
    EXPECT_EQ(c.Data(20, "zzzzzzzzzz"), 0);
    EXPECT_EQ(c.Data(10, "yyyyyyyyyy"), 0);
    EXPECT_EQ(c.Data(10, "YYYYYYYYYY"), 0);  // the same sequence: dropped
    EXPECT_EQ(c.Data(0, "xxxxxxxxxx"), 0);
    EXPECT_EQ(Drain(h), "xxxxxxxxxxyyyyyyyyyy");
    EXPECT_EQ(h->rcv_nxt, c.rcv + 20);
}

TEST(UtcpInput, ThisSidesSackBlocks)
{
    Conn c;
    UtcpHandle *h = c.h;
    ASSERT_TRUE(h->options & UTCP_OPT_SACK);
    using B = std::vector<std::pair<uint32_t, uint32_t>>;
    uint32_t r = c.rcv;
    struct Step {
        uint32_t off, len;
        B want;
    } steps[] = {
        {40, 10, {{r + 40, r + 50}}},
        {60, 5, {{r + 40, r + 50}}},   // above the kept segment: dropped, so never reported
        {10, 10, {{r + 10, r + 20}}},  // below it: takes the slot, and the block
        {20, 20, {{r + 10, r + 20}}},
    };
    for (const Step &st : steps) {
        c.t.out.clear();
        c.Data(st.off, std::string(st.len, 'q'));
        ASSERT_FALSE(c.t.out.empty()) << st.off;
        EXPECT_EQ(SackBlocks(c.t.out.back()), st.want) << st.off;
    }
    // A segment without payload beyond rcv_nxt changes nothing.
    c.t.Send(0x10, r + 70, h->snd_una);
    EXPECT_EQ(h->sack_count, 1u);
    // An in-order segment clears the blocks although data beyond it waits.
    c.Data(0, "a");
    EXPECT_EQ(h->sack_count, 0u);
    EXPECT_NE(h->ooo, nullptr);
    EXPECT_EQ(h->rcv_nxt, r + 1);

    // Each lower segment replaces the one kept, and the block follows it.
    Conn d;
    uint32_t q = d.rcv;
    for (uint32_t off : {90u, 70u, 50u, 30u, 10u}) {
        d.Data(off, "12345");
        ASSERT_EQ(d.h->sack_count, 1u);
        EXPECT_EQ(SackBlocks(d.t.out.back()), (B{{q + off, q + off + 5}}));
    }

    // Without SACK agreed no blocks are kept.
    Conn n(false);
    n.Data(10, "abc");
    EXPECT_EQ(n.h->sack_count, 0u);
    EXPECT_TRUE(SackBlocks(n.t.out.back()).empty());
}

// Three segments of 100 bytes in flight from the stack.
void SendThree(Conn &c)
{
    c.h->snd_wnd = 65535;
    std::string blk(100, 'd');
    for (int i = 0; i < 3; i++) ASSERT_EQ(UTCP_SendEx(c.h, blk.data(), 100), 100);
    ASSERT_EQ(c.h->packets_out, 3u);
}

using RtxEntries = std::vector<std::tuple<uint32_t, uint32_t, uint16_t>>;

// The retransmission queue as (start - una, length, flags) per entry.
RtxEntries RtxQueue(const UtcpHandle *h, uint32_t una)
{
    RtxEntries got;
    for (UtcpRtxNode *e = h->rtx_head; e; e = e->next)
        got.emplace_back(e->start - una, MBUF_GetLength(e->payload), e->flags);
    return got;
}

TEST(UtcpInput, SackMarkingSplitsEntriesAtBlockEdges)
{
    Conn c;
    SendThree(c);
    UtcpHandle *h = c.h;
    uint32_t una = h->snd_una;
    // A duplicate ACK whose blocks cover 150..300, 400..500 (never sent) and
    // one block at or below snd_una: only the first is valid.
    c.t.Send(0x10, c.rcv, una, SackOpt({{una + 150, una + 300}, {una + 200, una + 400}, {una, una + 50}}));
    RtxEntries want = {{0, 100, 0}, {100, 50, 0}, {150, 50, UTCP_RTX_SACKED}, {200, 100, UTCP_RTX_SACKED}};
    EXPECT_EQ(RtxQueue(h, una), want);
    EXPECT_EQ(h->packets_out, 4u);
    EXPECT_EQ(h->sacked_out, 2u);
    EXPECT_EQ(h->rtx_tail->start, una + 200);

    // A block inside one entry cuts it twice; marking again changes nothing.
    Conn d;
    SendThree(d);
    una = d.h->snd_una;
    d.h->rtx_head->flags = UTCP_RTX_LOST | UTCP_RTX_RETRANS;
    d.h->lost_out = d.h->retrans_out = 1;
    for (int i = 0; i < 2; i++) d.t.Send(0x10, d.rcv, una, SackOpt({{una + 20, una + 30}}));
    want = {{0, 20, UTCP_RTX_LOST | UTCP_RTX_RETRANS},
            {20, 10, UTCP_RTX_SACKED},
            {30, 70, UTCP_RTX_LOST | UTCP_RTX_RETRANS},
            {100, 100, 0},
            {200, 100, 0}};
    EXPECT_EQ(RtxQueue(d.h, una), want);
    EXPECT_EQ(d.h->packets_out, 5u);
    EXPECT_EQ(d.h->sacked_out, 1u);
    EXPECT_EQ(d.h->lost_out, 2u);
    EXPECT_EQ(d.h->retrans_out, 2u);
}

TEST(UtcpInput, AcknowledgementCleansTheQueueAndUpdatesTheWindow)
{
    Conn c;
    SendThree(c);
    UtcpHandle *h = c.h;
    uint32_t una = h->snd_una;
    // Acknowledging data never sent drops the segment without a reply.
    EXPECT_EQ(c.t.Send(0x10, c.rcv, una + 301, {}, "", 40000, 1000), -1);
    EXPECT_EQ(h->snd_una, una);
    EXPECT_EQ(h->snd_wnd, 65535u);
    // A partial ACK frees the first entry and trims the second.
    EXPECT_EQ(c.t.Send(0x10, c.rcv, una + 150, {}, "", 40000, 1000), 0);
    EXPECT_EQ(h->snd_una, una + 150);
    EXPECT_EQ(h->snd_wnd, 1000u);
    EXPECT_EQ(h->packets_out, 2u);
    EXPECT_EQ(h->rtx_head->start, una + 150);
    EXPECT_EQ(MBUF_GetLength(h->rtx_head->payload), 50u);
    EXPECT_EQ(c.t.s.counters.acked.load(), 1u);
    EXPECT_TRUE(h->rtx_armed);
    EXPECT_EQ(h->timer_kind, 0);
    // Everything acknowledged: the retransmission timer stops, and with the
    // window shut the persist timer takes its place.
    EXPECT_EQ(c.t.Send(0x10, c.rcv, una + 300, {}, "", 40000, 0), 0);
    EXPECT_EQ(h->packets_out, 0u);
    EXPECT_EQ(h->rtx_head, nullptr);
    EXPECT_EQ(h->timer_kind, 1);
    // An old ACK (below snd_una) with a newer sequence is dropped silently.
    c.t.out.clear();
    h->snd_wl1 = c.rcv - 5;
    EXPECT_EQ(c.t.Send(0x10, c.rcv, una + 100, {}, "", 40000, 3000), -1);
    EXPECT_EQ(h->snd_wnd, 0u);
    EXPECT_TRUE(c.t.out.empty());
}

// Which acknowledgements count as duplicates for the congestion step.
TEST(UtcpInput, DuplicateAckDecision)
{
    struct Case {
        const char *what;
        uint8_t flags;
        std::string payload;
        uint16_t win;        // the window field; the connection's was 65535
        uint32_t old_wnd;    // the send window before the segment
        uint8_t want_state;  // congestion state after one such segment
    } cases[] = {
        {"a pure ACK at snd_una", 0x10, "", 65535, 65535, UTCP_CA_DISORDER},
        {"one carrying data", 0x18, "x", 65535, 65535, UTCP_CA_OPEN},
        {"one that opens the window", 0x10, "", 65535, 100, UTCP_CA_OPEN},
        {"one that shuts the window", 0x10, "", 0, 65535, UTCP_CA_OPEN},
    };
    for (const Case &k : cases) {
        Conn c;
        SendThree(c);
        c.h->snd_wnd = k.old_wnd;
        c.t.Send(k.flags, c.rcv, c.h->snd_una, {}, k.payload, 40000, k.win);
        EXPECT_EQ(c.h->ca_state, k.want_state) << k.what;
    }
    // The third duplicate with SACK resends the head segment once.
    Conn c;
    SendThree(c);
    uint32_t una = c.h->snd_una;
    c.t.out.clear();
    for (int i = 0; i < 3; i++) {
        c.t.Send(0x10, c.rcv, una, SackOpt({{una + 100, una + 100 + 100 * static_cast<uint32_t>(i + 1)}}), "", 40000,
                 65535);
    }
    EXPECT_EQ(c.h->ca_state, UTCP_CA_RECOVERY);
    std::vector<uint32_t> resent;
    for (const Out &o : c.t.out) {
        if (o.bytes.size() > 40u + OptLen(o)) resent.push_back(Seq(o));
    }
    EXPECT_EQ(resent, std::vector<uint32_t>{una});
}

TEST(UtcpInput, TimestampsFollowTheLastAckSent)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    UtcpHandle *h = Establish(t, l, kAllOpts);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->options & UTCP_OPT_TS_OK);
    auto ts = [](uint32_t val) {
        std::vector<uint8_t> o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
        IP46_PutBe32(&o[4], val);
        return o;
    };
    uint32_t next = h->rcv_nxt;
    ASSERT_EQ(h->last_ack_sent, next);
    // At the last ACK sent the peer's clock is taken; elsewhere it is not.
    t.Send(0x18, next, h->snd_una, ts(500), "abc");
    EXPECT_EQ(h->ts_recent, 500u);
    t.Send(0x18, next + 3, h->snd_una, ts(600), "def");
    EXPECT_EQ(h->ts_recent, 500u);
    // An older value is not refused, and after 24 days it clears ts_recent.
    h->last_ack_sent = h->rcv_nxt - 1;
    uint32_t before = h->rcv_nxt;
    t.ns += 207360001ull * 10000000ull;
    t.Send(0x18, h->rcv_nxt, h->snd_una, ts(400), "ghi");
    EXPECT_EQ(h->rcv_nxt, before + 3);
    EXPECT_EQ(h->ts_recent, 0u);
    UTCP_Close(h);
    UTCP_Close(l);
}

// An application that closes in CLOSE-WAIT with data still queued: the FIN
// follows the data instead of skipping it.
TEST(UtcpInput, CloseInCloseWaitSendsQueuedDataBeforeTheFin)
{
    Conn c;
    UtcpHandle *h = c.h;
    EXPECT_EQ(c.t.Send(0x11, c.rcv, h->snd_una), -1);  // no callback for the disconnection
    ASSERT_EQ(h->state, UTCP_CLOSEWAIT);
    h->snd_wnd = 0;
    ASSERT_EQ(UTCP_SendEx(h, "tail", 4), 4);
    c.t.out.clear();
    UTCP_Close(h);
    EXPECT_TRUE(c.t.out.empty());
    EXPECT_EQ(h->state, UTCP_CLOSEWAIT);
    uint32_t data_seq = h->snd_nxt;
    c.t.Send(0x10, c.rcv + 1, h->snd_una, {}, "", 40000, 8192);
    ASSERT_EQ(c.t.out.size(), 2u);
    EXPECT_EQ(Flags(c.t.out[0]), 0x18);
    EXPECT_EQ(Seq(c.t.out[0]), data_seq);
    EXPECT_EQ(Flags(c.t.out[1]), 0x11);
    EXPECT_EQ(Seq(c.t.out[1]), data_seq + 4);
    EXPECT_EQ(h->state, UTCP_LASTACK);
    // The peer's ACK of both ends the connection.
    _utcp_ref(h);
    c.t.Send(0x10, c.rcv + 1, data_seq + 5);
    EXPECT_EQ(h->state, UTCP_CLOSED);
    _utcp_unref(h);
    c.h = nullptr;
}

TEST(UtcpInput, ResetsAreTakenOnlyAtTheExpectedSequence)
{
    std::vector<int> evs;
    Recorder::sink = &evs;
    Conn c;
    UtcpHandle *h = c.h;
    UTCP_SetCallback(h, Recorder::Fn);
    // Below the window, and far beyond it: dropped without a word.
    for (uint32_t seq : {c.rcv - 1, c.rcv - 0x40000000u, c.rcv + 70000}) {
        EXPECT_EQ(c.t.Send(0x04, seq, 0), -1);
        EXPECT_EQ(c.t.Send(0x14, seq, h->snd_una), -1);
    }
    EXPECT_TRUE(c.t.out.empty());
    // Inside the window but off rcv_nxt: a challenge ACK.
    EXPECT_EQ(c.t.Send(0x04, c.rcv + 100, 0), -1);
    ASSERT_EQ(c.t.out.size(), 1u);
    EXPECT_EQ(Flags(c.t.out[0]), 0x10);
    EXPECT_EQ(AckNo(c.t.out[0]), c.rcv);
    EXPECT_EQ(Seq(c.t.out[0]), h->snd_nxt);
    EXPECT_EQ(h->state, UTCP_ESTABLISHED);
    EXPECT_TRUE(evs.empty());
    // Exactly at rcv_nxt: the connection ends with the error event, cause 0.
    EXPECT_EQ(c.t.Send(0x04, c.rcv, 0), 0);
    EXPECT_EQ(h->state, UTCP_CLOSED);
    EXPECT_EQ(evs, std::vector<int>{8});
}

// Before the handshake ends: a connecting handle takes only a reset that
// acknowledges its SYN, a half-open one only a reset at rcv_nxt.
TEST(UtcpInput, ResetsDuringTheHandshake)
{
    Harness t;
    UTCP_SetDefaultLocal(&t.s, htonl(kLocal));
    UtcpHandle *h = UTCP_Socket(&t.s, 2);
    UtcpAddr peer{2, {198, 51, 100, 2}};
    ASSERT_EQ(UTCP_Connect(h, &peer, htons(80)), 0);
    uint16_t lport = ntohs(h->local_port);
    uint32_t isn = Seq(t.out.at(0));
    auto rst = [&](uint8_t flags, uint32_t ack) {
        return t.Input(Harness::Build(flags, 5000, ack, {}, "", 80, lport, 0));
    };
    EXPECT_EQ(rst(0x04, 0), -1);
    EXPECT_EQ(rst(0x14, isn + 2), -1);
    EXPECT_EQ(rst(0x14, isn), -1);
    EXPECT_EQ(h->state, UTCP_SYNSENT);
    EXPECT_EQ(rst(0x14, isn + 1), 0);
    EXPECT_EQ(h->state, UTCP_CLOSED);
    UTCP_Close(h);

    UtcpHandle *l = t.Listener();
    t.out.clear();
    t.Send(0x02, 1000, 0);
    ASSERT_EQ(l->listen->halfopen_count, 1u);
    for (uint32_t seq : {1000u, 1002u, 1500u}) EXPECT_EQ(t.Send(0x04, seq, 0), -1) << seq;
    EXPECT_EQ(l->listen->halfopen_count, 1u);
    EXPECT_EQ(t.Send(0x04, 1001, 0), 0);
    EXPECT_EQ(l->listen->halfopen_count, 0u);
    UTCP_Close(l);
}

TEST(UtcpInput, SegmentsAgainstTheReceiveWindow)
{
    Conn c;
    UtcpHandle *h = c.h;
    h->rcv_wnd = 10;
    // Starts inside the window and runs past it: only the part inside is
    // taken, and the peer hears at once where the window ends.
    EXPECT_EQ(c.Data(0, std::string(30, 'w')), 0);
    EXPECT_EQ(h->rcv_nxt, c.rcv + 10);
    ASSERT_FALSE(c.t.out.empty());
    EXPECT_EQ(AckNo(c.t.out.back()), c.rcv + 10);
    EXPECT_EQ(IP46_GetBe16(&c.t.out.back().bytes[34]), 0);
    // Starts beyond the right edge: an ACK now, and dropped.
    c.t.out.clear();
    EXPECT_EQ(c.Data(21, "late"), -1);
    ASSERT_EQ(c.t.out.size(), 1u);
    EXPECT_EQ(AckNo(c.t.out[0]), c.rcv + 10);
    EXPECT_EQ(h->ooo, nullptr);
    // At the zero window a segment at rcv_nxt gives no data, but its
    // acknowledgement counts and the probe is answered at once.
    ASSERT_EQ(UTCP_Send(h, "hello", 5), 5);
    ASSERT_EQ(h->snd_nxt, h->snd_una + 5);
    c.t.out.clear();
    EXPECT_EQ(c.t.Send(0x18, c.rcv + 10, h->snd_nxt, {}, "probe"), 0);
    EXPECT_EQ(h->rcv_nxt, c.rcv + 10);
    EXPECT_EQ(h->snd_una, h->snd_nxt);
    ASSERT_EQ(c.t.out.size(), 1u);
    EXPECT_EQ(AckNo(c.t.out[0]), c.rcv + 10);
    // A FIN behind data cut off is not taken either; a bare FIN is.
    EXPECT_EQ(c.t.Send(0x19, c.rcv + 10, h->snd_nxt, {}, "more"), 0);
    EXPECT_EQ(h->state, UTCP_ESTABLISHED);
    // An old pure ACK (a window probe below rcv_nxt) is answered at once.
    c.t.out.clear();
    EXPECT_EQ(c.t.Send(0x10, c.rcv + 9, h->snd_una), 0);
    ASSERT_EQ(c.t.out.size(), 1u);
    EXPECT_EQ(AckNo(c.t.out[0]), c.rcv + 10);
    EXPECT_EQ(Drain(h), std::string(10, 'w'));
    c.t.Send(0x11, c.rcv + 10, h->snd_nxt);
    EXPECT_EQ(h->state, UTCP_CLOSEWAIT);
    EXPECT_EQ(h->rcv_nxt, c.rcv + 11);
    // The stack's drop-all setting drops even established input.
    c.t.s.input_flags |= 2;
    EXPECT_EQ(c.Data(11, "x"), -1);
    EXPECT_EQ(h->rcv_nxt, c.rcv + 11);
}

// Bytes of packet memory a connection holds for its peer: every cluster of
// the receive queue and of the out-of-order slot.
uint32_t Held(UtcpHandle *h)
{
    uint32_t n = 0;
    for (MBuf *m = h->recvq.first; m; m = m->qnext) n += MBUF_GetSegCount(m) * MBUF_CLUSTER_SIZE;
    if (h->ooo) n += MBUF_GetSegCount(h->ooo) * MBUF_CLUSTER_SIZE;
    return n;
}

std::string Pattern(uint32_t from, uint32_t n)
{
    std::string d(n, 0);
    for (uint32_t i = 0; i < n; i++) d[i] = static_cast<char>('a' + (from + i) % 23);
    return d;
}

// A peer that ignores the window and an application that reads nothing: in
// tiny or full segments, in order or beyond a hole, the connection keeps
// its window's bytes in a few clusters more than they fill, and they are
// the peer's bytes in order.
TEST(UtcpInput, PeerIgnoringTheWindowIsHeldToIt)
{
    constexpr uint32_t kBuf = 8192;
    struct Case {
        uint32_t seg;
        uint32_t first;  // bytes sent in order before the hole; 0: no hole
    } cases[] = {{1, 0}, {7, 0}, {905, 0}, {1460, 0}, {2000, 0}, {2000, 7000}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "segments of " << k.seg << ", hole after " << k.first);
        Conn c;
        UtcpHandle *h = c.h;
        uint32_t v = kBuf;
        ASSERT_EQ(UTCP_SetOption(h, UTCP_OPTION_BUFFER, 4, &v), 0);
        uint32_t off = 0;
        if (k.first) {
            for (uint32_t i = 0; i < k.first; i += 1000) c.Data(i, Pattern(i, 1000));
            off = k.first + 1;
        }
        for (uint32_t sent = 0; sent < 4 * kBuf; sent += k.seg) c.Data(off + sent, Pattern(off + sent, k.seg));
        EXPECT_LE(Held(h), kBuf + (UTCP_RECV_LOOSE + 4) * MBUF_CLUSTER_SIZE);
        if (k.first) c.Data(k.first, Pattern(k.first, 1));  // the hole filled
        EXPECT_EQ(h->rcv_nxt, c.rcv + kBuf);
        EXPECT_EQ(Drain(h), Pattern(0, kBuf));
        // Once read, the window opens again and the peer's next bytes come in.
        EXPECT_EQ(c.Data(kBuf, Pattern(kBuf, 100)), 0);
        EXPECT_EQ(Drain(h), Pattern(kBuf, 100));
    }
}

struct Feeder {
    static Harness *t;
    static std::vector<std::vector<uint8_t>> *next;
    static std::vector<std::string> *seen;
    // Feeds the next packet while the stack is still inside the input of
    // the previous one.
    static void Fn(UtcpHandle *h, int ev, int, void **)
    {
        if (!(ev & UTCP_READABLE)) return;
        char buf[64];
        int n = UTCP_RecvEx(h, buf, sizeof buf);
        if (n > 0) seen->emplace_back(buf, static_cast<size_t>(n));
        if (!next->empty()) {
            std::vector<uint8_t> p = next->front();
            next->erase(next->begin());
            EXPECT_EQ(h->input_busy.load(), 1u);
            t->Input(p);
            EXPECT_NE(h->inq.first, nullptr);  // queued for the thread at work
        }
    }
};
Harness *Feeder::t = nullptr;
std::vector<std::vector<uint8_t>> *Feeder::next = nullptr;
std::vector<std::string> *Feeder::seen = nullptr;

TEST(UtcpInput, InputForABusyHandleIsQueuedAndProcessedInTurn)
{
    Conn c;
    UtcpHandle *h = c.h;
    std::vector<std::vector<uint8_t>> next = {Harness::Build(0x18, c.rcv + 3, h->snd_una, {}, "two"),
                                              Harness::Build(0x18, c.rcv + 6, h->snd_una, {}, "three")};
    std::vector<std::string> seen;
    Feeder::t = &c.t;
    Feeder::next = &next;
    Feeder::seen = &seen;
    UTCP_SetCallback(h, Feeder::Fn);
    UTCP_SetEvent(h, UTCP_READABLE);
    EXPECT_EQ(c.Data(0, "one"), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(h->input_busy.load(), 0u);
    EXPECT_EQ(h->inq.first, nullptr);
    UTCP_SetCallback(h, Harness::Ignore);

    // Threads racing on one handle: every packet is processed once and none
    // is left behind.
    std::atomic<int> go{0};
    std::vector<std::thread> th;
    uint32_t una = h->snd_una;
    uint32_t seq = h->rcv_nxt;
    for (int i = 0; i < 4; i++) {
        th.emplace_back([&, i] {
            std::vector<uint8_t> p = Harness::Build(0x10, seq, una, {}, "", 40000, static_cast<uint16_t>(1000 + i));
            while (!go.load()) {}
            for (int k = 0; k < 200; k++) UTCP_Input(&c.t.s, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, 0);
        });
    }
    go = 1;
    for (std::thread &x : th) x.join();
    EXPECT_EQ(h->input_busy.load(), 0u);
    EXPECT_EQ(h->inq.first, nullptr);
    EXPECT_EQ(c.t.s.counters.input.load() >= 800u, true);
}

}  // namespace

// A segment of any size the IP header allows is taken whole, whatever the
// packet buffer's clusters cut it into: the stack advertises a larger MSS
// when told to, and a peer may send up to it.
TEST(UtcpInput, SegmentsLargerThanAClusterAreTaken)
{
    for (uint32_t n : {1460u, 2008u, 2009u, 4001u, 16384u, 65495u}) {
        SCOPED_TRACE(testing::Message() << n << " bytes of data");
        Conn c;
        UtcpHandle *h = c.h;
        uint32_t v = 1u << 17;
        ASSERT_EQ(UTCP_SetOption(h, UTCP_OPTION_BUFFER, 4, &v), 0);
        h->rcv_wnd = v;
        EXPECT_EQ(c.Data(0, Pattern(0, n)), 0);
        EXPECT_EQ(h->rcv_nxt, c.rcv + n);
        EXPECT_EQ(c.t.s.counters.checksum_errors.load(), 0u);
        EXPECT_EQ(Drain(h), Pattern(0, n));
    }
}

// Both ways at an MSS larger than a cluster: the segments sent carry valid
// checksums over all their pieces, and the peer's are taken.
TEST(UtcpInput, LargeMssBothWays)
{
    Harness t;
    UtcpHandle *l = t.Listener();
    uint16_t mss = 9000;
    ASSERT_EQ(UTCP_SetOption(l, UTCP_OPTION_MSS, 2, &mss), 0);
    UtcpHandle *h = Establish(t, l, {2, 4, 0x23, 0x28});
    ASSERT_NE(h, nullptr);
    uint32_t v = 1u << 17;
    ASSERT_EQ(UTCP_SetOption(h, UTCP_OPTION_BUFFER, 4, &v), 0);
    const std::string data = Pattern(3, 7001);
    t.out.clear();
    ASSERT_EQ(UTCP_Send(h, data.data(), static_cast<uint32_t>(data.size())), 7001);
    std::string sent;
    for (const Out &o : t.out) {
        ExpectValid(o);
        sent.append(o.bytes.begin() + 40 + OptLen(o), o.bytes.end());
    }
    EXPECT_EQ(sent, data);
    ASSERT_FALSE(t.out.empty());
    EXPECT_GT(t.out[0].bytes.size(), size_t{MBUF_CLUSTER_SIZE});
    t.out.clear();
    t.Send(0x18, 1001, h->snd_nxt, {}, data, 40000, 65535);
    EXPECT_EQ(h->rcv_nxt, 1001u + 7001);
    EXPECT_EQ(Drain(h), data);
    UTCP_Close(h);
    UTCP_Close(l);
}
