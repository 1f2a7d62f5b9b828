// Input for one user-space TCP connection from several threads at once, while
// the application sends and receives and the stack ticks: the per-handle
// serialisation must process every packet exactly once, in the order each
// thread gave its own, with nothing left in the input queue.
#include "transport/utcp_internal.h"
#include "transport/utcp_stack.h"

#include "sys/ip46_utl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kPeer = 0xC6336402;   // 198.51.100.2
constexpr uint32_t kLocal = 0xC6336401;  // 198.51.100.1

struct Stack {
    UtcpStack s{};
    std::atomic<uint64_t> ns{1000000000000ull};
    std::atomic<uint32_t> last_seq{0};
    std::atomic<uint32_t> sent{0};

    static uint64_t Clock(void *u) { return static_cast<Stack *>(u)->ns.load(); }
    static int Hook(UtcpStack *st, MBuf *m, UtcpHandle *, int, uint32_t, uint32_t)
    {
        auto *self = reinterpret_cast<Stack *>(reinterpret_cast<uintptr_t>(st) - offsetof(Stack, s));
        uint8_t h[40];
        if (MBUF_GetLength(m) >= 40) {
            MBUF_CopyFromMbufToBuf(m, 0, 40, h);
            self->last_seq.store(IP46_GetBe32(h + 24));
        }
        self->sent++;
        MBUF_Free(m);
        return 0;
    }
};

std::vector<uint8_t> Segment(uint8_t flags, uint32_t seq, uint32_t ack, const std::string &payload = "")
{
    std::vector<uint8_t> p(40 + payload.size());
    uint32_t src = htonl(kPeer), dst = htonl(kLocal);
    IP46_BuildIPv4Header(p.data(), 6, src, dst, static_cast<uint16_t>(p.size()));
    IP46_PutBe16(&p[20], 40000);
    IP46_PutBe16(&p[22], 80);
    IP46_PutBe32(&p[24], seq);
    IP46_PutBe32(&p[28], ack);
    p[32] = 0x50;
    p[33] = flags;
    IP46_PutBe16(&p[34], 65535);
    std::memcpy(p.data() + 40, payload.data(), payload.size());
    uint16_t c = TCP_Checksum(&p[20], static_cast<uint32_t>(p.size() - 20), src, dst);
    std::memcpy(&p[36], &c, 2);
    return p;
}

void Ignore(UtcpHandle *, int, int, void **) {}

// A listener on port 80 and the connection the peer opened to it, whose
// first data byte the peer numbers 1001; isn is the stack's own.
void Establish(Stack *st, UtcpHandle **l, UtcpHandle **h, uint32_t *isn)
{
    ASSERT_EQ(UTCP_Init(&st->s), 0);
    UTCP_SetClock(&st->s, Stack::Clock, st);
    UTCP_SetOutputHook(&st->s, Stack::Hook);
    *l = UTCP_Socket(&st->s, 2);
    UtcpAddr any{2, {}};
    ASSERT_EQ(UTCP_Bind(*l, &any, htons(80)), 0);
    ASSERT_EQ(UTCP_Listen(*l, 16), 0);
    UTCP_SetCallback(*l, Ignore);
    std::vector<uint8_t> syn = Segment(0x02, 1000, 0);
    UTCP_Input(&st->s, syn.data(), static_cast<uint32_t>(syn.size()), nullptr, 0, 0);
    *isn = st->last_seq.load();
    std::vector<uint8_t> ack = Segment(0x10, 1001, *isn + 1);
    UTCP_Input(&st->s, ack.data(), static_cast<uint32_t>(ack.size()), nullptr, 0, 0);
    *h = UTCP_Accept(*l);
    ASSERT_NE(*h, nullptr);
}

TEST(UtcpInputStress, ManyThreadsFeedOneConnection)
{
    Stack st;
    UtcpHandle *l = nullptr, *h = nullptr;
    uint32_t isn = 0;
    ASSERT_NO_FATAL_FAILURE(Establish(&st, &l, &h, &isn));

    // One thread sends the peer's data in order, within the window; others
    // send duplicate ACKs; the application reads, writes, and the clock runs.
    constexpr int kSegments = 300;
    constexpr int kChunk = 100;
    std::atomic<bool> data_done{false};
    std::string received;
    std::vector<std::thread> th;
    th.emplace_back([&] {
        for (int i = 0; i < kSegments; i++) {
            std::string d(kChunk, static_cast<char>('a' + i % 26));
            std::vector<uint8_t> p = Segment(0x18, 1001 + static_cast<uint32_t>(i * kChunk), isn + 1, d);
            UTCP_Input(&st.s, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, 0);
        }
        data_done = true;
    });
    for (int t = 0; t < 3; t++) {
        th.emplace_back([&] {
            std::vector<uint8_t> p = Segment(0x10, 1001, isn + 1);
            for (int i = 0; i < 300; i++) UTCP_Input(&st.s, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, 0);
        });
    }
    th.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
            st.ns += 10000000ull;
            UTCP_Tick(&st.s);
        }
    });
    char buf[4096];
    for (;;) {
        bool last = data_done.load();
        int n;
        while ((n = UTCP_RecvEx(h, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
        UTCP_SendEx(h, "x", 1);
        if (last) break;
        std::this_thread::yield();
    }
    for (std::thread &t : th) t.join();
    // A packet handed in while another thread processes the connection waits
    // in the input queue for that thread: the last data may arrive after its
    // sender returned, so read once more when every input thread is done.
    for (int n; (n = UTCP_RecvEx(h, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));

    std::string want;
    for (int i = 0; i < kSegments; i++) want.append(kChunk, static_cast<char>('a' + i % 26));
    EXPECT_EQ(received, want);
    EXPECT_EQ(h->input_busy.load(), 0u);
    EXPECT_EQ(h->inq.first, nullptr);
    UTCP_Close(h);
    UTCP_Close(l);
    UTCP_Fini(&st.s);
}

// The receive queue is filled by input and emptied by the application on
// another thread, while event interest, the tick and the peer's FIN look at
// whether it holds data: every one of them must see it under the same lock.
TEST(UtcpInputStress, ReceiveQueueSeenWhileTheApplicationReads)
{
    Stack st;
    UtcpHandle *l = nullptr, *h = nullptr;
    uint32_t isn = 0;
    ASSERT_NO_FATAL_FAILURE(Establish(&st, &l, &h, &isn));
    UTCP_SetCallback(h, Ignore);

    constexpr int kSegments = 200;
    constexpr int kChunk = 50;
    std::atomic<bool> data_done{false};
    std::vector<std::thread> th;
    th.emplace_back([&] {
        for (int i = 0; i < kSegments; i++) {
            std::string d(kChunk, static_cast<char>('a' + i % 26));
            std::vector<uint8_t> p = Segment(0x18, 1001 + static_cast<uint32_t>(i * kChunk), isn + 1, d);
            UTCP_Input(&st.s, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, 0);
        }
        std::vector<uint8_t> fin = Segment(0x11, 1001 + kSegments * kChunk, isn + 1);
        UTCP_Input(&st.s, fin.data(), static_cast<uint32_t>(fin.size()), nullptr, 0, 0);
        data_done = true;
    });
    th.emplace_back([&] {
        while (!data_done.load()) {
            UTCP_SetEvent(h, UTCP_READABLE);
            UTCP_DelEvent(h, UTCP_READABLE);
            std::this_thread::yield();
        }
    });
    th.emplace_back([&] {
        while (!data_done.load()) {
            UTCP_SetEvent(h, UTCP_READABLE);
            UTCP_Tick(&st.s);
            std::this_thread::yield();
        }
    });
    std::string received;
    char buf[512];
    for (;;) {
        bool last = data_done.load();
        int n;
        while ((n = UTCP_RecvEx(h, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
        if (last) break;
        std::this_thread::yield();
    }
    for (std::thread &t : th) t.join();
    for (int n; (n = UTCP_RecvEx(h, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));

    std::string want;
    for (int i = 0; i < kSegments; i++) want.append(kChunk, static_cast<char>('a' + i % 26));
    EXPECT_EQ(received, want);
    UTCP_Close(h);
    UTCP_Close(l);
    UTCP_Fini(&st.s);
}

}  // namespace
