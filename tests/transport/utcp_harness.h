// A packet-script harness for the user-space TCP stack: crafted segments go
// in through UTCP_Input, everything the stack sends is captured, and a
// virtual clock drives it.
#pragma once

#include "transport/utcp_internal.h"
#include "transport/utcp_stack.h"

#include "sys/ip46_utl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Addresses are kept in host order: Build converts them with htonl, and tests compare them
// directly with what IP46_GetBe32 reads from a captured packet.
constexpr uint32_t kPeer = 0xC6336402;   // 198.51.100.2
constexpr uint32_t kLocal = 0xC6336401;  // 198.51.100.1

// One captured packet, starting at its IPv4 header. The accessors below assume a 20-byte IP
// header, so TCP starts at byte 20 and its options at byte 40.
struct Out {
    std::vector<uint8_t> bytes;
    bool with_handle;
};

struct Harness {
    UtcpStack s{};
    // Time stands still unless a test adds to this, so nothing that depends on the clock advances
    // by itself during a script.
    uint64_t ns = 1000000000000ull;
    std::vector<Out> out;
    std::vector<int> events;

    static uint64_t Clock(void *u) { return static_cast<Harness *>(u)->ns; }
    static int Hook(UtcpStack *s, MBuf *m, UtcpHandle *h, int, uint32_t, uint32_t)
    {
        // The hook receives only the stack pointer, so the harness is found by stepping back over
        // the offset of s. This holds only while s is a direct member of a Harness.
        auto *self = reinterpret_cast<Harness *>(reinterpret_cast<uintptr_t>(s) - offsetof(Harness, s));
        Out o;
        o.bytes.resize(MBUF_GetLength(m));
        MBUF_CopyFromMbufToBuf(m, 0, MBUF_GetLength(m), o.bytes.data());
        o.with_handle = h != nullptr;
        self->out.push_back(o);
        // The bytes were copied out above, so the capture outlives the buffer, which this hook has
        // to free.
        MBUF_Free(m);
        return 0;
    }

    Harness()
    {
        EXPECT_EQ(UTCP_Init(&s), 0);
        UTCP_SetClock(&s, Clock, this);
        UTCP_SetOutputHook(&s, Hook);
    }
    ~Harness() { UTCP_Fini(&s); }

    // A segment from the peer's port 40000 to local port 80.
    int Send(uint8_t flags, uint32_t seq, uint32_t ack, const std::vector<uint8_t> &opts = {},
             const std::string &payload = "", uint16_t sport = 40000, uint16_t win = 8192)
    {
        std::vector<uint8_t> p = Build(flags, seq, ack, opts, payload, sport, 80, win);
        return Input(p);
    }

    int Input(const std::vector<uint8_t> &p)
    {
        return UTCP_Input(&s, p.data(), static_cast<uint32_t>(p.size()), nullptr, 7, 9);
    }

    // The bytes of an IPv4 TCP segment with valid checksums; addresses in host order.
    static std::vector<uint8_t> Build(uint8_t flags, uint32_t seq, uint32_t ack, const std::vector<uint8_t> &opts = {},
                                      const std::string &payload = "", uint16_t sport = 40000, uint16_t dport = 80,
                                      uint16_t win = 8192, uint32_t src_host = kPeer, uint32_t dst_host = kLocal)
    {
        std::vector<uint8_t> p(40 + opts.size() + payload.size());
        uint32_t src = htonl(src_host), dst = htonl(dst_host);
        IP46_FillIPv4Header(p.data(), 6, src, dst, static_cast<uint16_t>(p.size()));
        IP46_SetIPv4CheckSum(p.data());
        IP46_PutBe16(&p[20], sport);
        IP46_PutBe16(&p[22], dport);
        IP46_PutBe32(&p[24], seq);
        IP46_PutBe32(&p[28], ack);
        // The upper four bits count 32-bit words: 12 bytes of options give 5 + 3 = 8, stored as
        // 0x80. Option lists must be padded to a multiple of 4, or the division rounds down and
        // the leftover bytes are read as payload.
        p[32] = static_cast<uint8_t>((5 + opts.size() / 4) << 4);
        p[33] = flags;
        IP46_PutBe16(&p[34], win);
        if (!opts.empty()) std::memcpy(&p[40], opts.data(), opts.size());
        if (!payload.empty()) std::memcpy(&p[40 + opts.size()], payload.data(), payload.size());
        // Computed last, over the finished header, options and payload, while the checksum field
        // still holds the zeros the vector was created with.
        uint16_t c = TCP_Checksum(&p[20], static_cast<uint32_t>(p.size() - 20), src, dst);
        std::memcpy(&p[36], &c, 2);
        return p;
    }

    static void Ignore(UtcpHandle *, int, int, void **) {}

    // A listener takes segments only once its application gave a callback.
    UtcpHandle *Listener(uint32_t backlog = 16)
    {
        UtcpHandle *l = UTCP_Socket(&s, 2);
        UtcpAddr a{2, {}};
        EXPECT_EQ(UTCP_Bind(l, &a, htons(80)), 0);
        EXPECT_EQ(UTCP_Listen(l, backlog), 0);
        UTCP_SetCallback(l, Ignore);
        return l;
    }
};

// MSS 1460, SACK permitted, timestamps with value 5 and echo 0, one padding byte, then window
// scale 7: 20 bytes, so no further padding is needed.
const std::vector<uint8_t> kAllOpts = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0, 1, 3, 3, 7};

inline uint32_t Seq(const Out &o) { return IP46_GetBe32(&o.bytes[24]); }
inline uint32_t AckNo(const Out &o) { return IP46_GetBe32(&o.bytes[28]); }
inline uint8_t Flags(const Out &o) { return o.bytes[33]; }
inline uint32_t OptLen(const Out &o) { return (o.bytes[32] >> 4) * 4u - 20; }

// Checks a segment sent by a connection. The closed-port reset would fail here, since it leaves
// with a TTL of 128, not 255.
inline void ExpectValid(const Out &o)
{
    ASSERT_GE(o.bytes.size(), 40u);
    EXPECT_EQ(o.bytes[0], 0x45);
    EXPECT_EQ(o.bytes[8], 255);
    EXPECT_EQ(o.bytes[9], 6);
    EXPECT_EQ(IP46_GetBe16(&o.bytes[2]), o.bytes.size());
    EXPECT_EQ(IP46_GetBe16(&o.bytes[6]), 0);
    EXPECT_EQ(IP46_CheckSum(o.bytes.data(), 20), 0);
    uint32_t src, dst;
    std::memcpy(&src, &o.bytes[12], 4);
    std::memcpy(&dst, &o.bytes[16], 4);
    // Summing over a segment that already contains its correct checksum gives 0. The addresses are
    // copied raw to stay in network order, as in Build.
    EXPECT_EQ(TCP_Checksum(&o.bytes[20], static_cast<uint32_t>(o.bytes.size() - 20), src, dst), 0);
}

// Completes a handshake on the listener and returns the accepted handle.
inline UtcpHandle *Establish(Harness &t, UtcpHandle *l, const std::vector<uint8_t> &opts = {})
{
    t.out.clear();
    t.Send(0x02, 1000, 0, opts);
    EXPECT_EQ(t.out.size(), 1u);
    // A SYN uses up one sequence number, so the final ACK carries 1001 and acknowledges isn + 1.
    uint32_t isn = Seq(t.out[0]);
    t.Send(0x10, 1001, isn + 1);
    return UTCP_Accept(l);
}

// Everything the receive queue holds, read as an application reads it.
inline std::string Drain(UtcpHandle *h)
{
    // Reading stops at the first result of zero or less, so an error ends the loop just like an
    // empty queue.
    std::string all;
    char buf[4096];
    int n;
    while ((n = UTCP_RecvEx(h, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
}

// The callback is a plain function without captures, so events go through a static pointer. A test
// must set sink before the first event and keep the vector alive while the callback is installed.
struct Recorder {
    static std::vector<int> *sink;
    static void Fn(UtcpHandle *, int ev, int, void **) { sink->push_back(ev); }
};
std::vector<int> *Recorder::sink = nullptr;

}  // namespace
