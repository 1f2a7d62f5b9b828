// Random IPv4/TCP packets and operations against a user-space TCP stack that
// holds a listener and one connection made through it. Besides raw packets,
// the fuzzer builds segments with valid checksums around the connection's own
// sequence numbers, so they reach the acknowledgement steps, the out-of-order
// slot and the SACK marking instead of stopping at the checksum.
//
// Input: a sequence of operations, each one byte followed by its operands.
#include "transport/utcp_internal.h"
#include "transport/utcp_stack.h"

#include "sys/ip46_utl.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPeer = 0xC6336402;   // 198.51.100.2
constexpr uint32_t kLocal = 0xC6336401;  // 198.51.100.1

uint64_t g_now_ns = 0;
uint32_t g_last_seq = 0;  // of the stack's last segment

uint64_t _clock(void *) { return g_now_ns; }

int _output(UtcpStack *, MBuf *m, UtcpHandle *, int, uint32_t, uint32_t)
{
    if (MBUF_GetLength(m) >= 40) {
        uint8_t h[40];
        MBUF_CopyFromMbufToBuf(m, 0, 40, h);
        g_last_seq = IP46_GetBe32(h + 24);
    }
    MBUF_Free(m);
    return 0;
}

void _on_event(UtcpHandle *h, int ev, int, void **)
{
    if (ev & UTCP_READABLE) {
        char buf[512];
        while (UTCP_RecvEx(h, buf, sizeof buf) > 0) {}
    }
}

UtcpHandle *g_accepted = nullptr;

void _on_listener(UtcpHandle *l, int ev, int, void **)
{
    if (!(ev & UTCP_READABLE)) return;
    while (UtcpHandle *h = UTCP_Accept(l)) {
        if (g_accepted) {
            UTCP_Close(h);
            continue;
        }
        g_accepted = h;
        UTCP_SetCallback(h, _on_event);
        UTCP_SetEvent(h, UTCP_READABLE | UTCP_WRITABLE);
    }
}

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t U8()
    {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
};

int _segment(UtcpStack *s, uint16_t sport, uint8_t flags, uint32_t seq, uint32_t ack, uint16_t win,
             const std::vector<uint8_t> &opts, uint32_t payload)
{
    std::vector<uint8_t> p(40 + opts.size() + payload, 'p');
    uint32_t src = htonl(kPeer), dst = htonl(kLocal);
    IP46_BuildIPv4Header(p.data(), 6, src, dst, static_cast<uint16_t>(p.size()));
    IP46_PutBe16(&p[20], sport);
    IP46_PutBe16(&p[22], 80);
    IP46_PutBe32(&p[24], seq);
    IP46_PutBe32(&p[28], ack);
    p[32] = static_cast<uint8_t>((5 + opts.size() / 4) << 4);
    p[33] = flags;
    IP46_PutBe16(&p[34], win);
    p[36] = p[37] = p[38] = p[39] = 0;
    if (!opts.empty()) std::memcpy(&p[40], opts.data(), opts.size());
    uint16_t c = TCP_Checksum(&p[20], static_cast<uint32_t>(p.size() - 20), src, dst);
    std::memcpy(&p[36], &c, 2);
    return UTCP_Input(s, p.data(), static_cast<uint32_t>(p.size()), nullptr, 0, 0);
}

// Options of a whole number of words from the fuzzer's bytes.
std::vector<uint8_t> _options(Reader &r)
{
    uint32_t words = r.U8() % 11;
    std::vector<uint8_t> o(words * 4);
    for (uint8_t &b : o) b = r.U8();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_now_ns = 1000000000000ull;
    g_accepted = nullptr;
    UtcpStack s{};
    if (UTCP_Init(&s) != 0) return 0;
    UTCP_SetClock(&s, _clock, nullptr);
    UTCP_SetOutputHook(&s, _output);
    UtcpHandle *l = UTCP_Socket(&s, 2);
    UtcpAddr any{2, {}};
    UTCP_Bind(l, &any, htons(80));
    UTCP_Listen(l, 4);
    UTCP_SetCallback(l, _on_listener);
    UTCP_SetEvent(l, UTCP_READABLE);

    // The connection: a SYN with every option, then the ACK of the SYN-ACK.
    const std::vector<uint8_t> syn_opts = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    uint32_t peer_seq = 1000;
    _segment(&s, 40000, 0x02, peer_seq, 0, 65535, syn_opts, 0);
    uint32_t isn = g_last_seq;
    _segment(&s, 40000, 0x10, peer_seq + 1, isn + 1, 65535, {}, 0);
    peer_seq++;

    Reader r{data, size};
    int ops = 0;
    while (r.n && ops++ < 256) {
        uint8_t op = r.U8();
        UtcpHandle *h = g_accepted && !(g_accepted->status & UTCP_ST_CLOSED) ? g_accepted : nullptr;
        switch (op % 8) {
        case 0: {  // a raw packet, as it comes
            uint32_t n = r.U16() % 1600;
            uint8_t route = r.U8();
            if (n > r.n) n = static_cast<uint32_t>(r.n);
            UTCP_Input(&s, r.p, n, nullptr, route, 0);
            r.p += n;
            r.n -= n;
            break;
        }
        case 1:    // a segment around the connection's sequence numbers
        case 2: {  // a segment from another port: a new connection or a stray
            uint8_t flags = r.U8();
            int32_t dseq = static_cast<int16_t>(r.U16());
            int32_t dack = static_cast<int16_t>(r.U16());
            uint16_t win = r.U16();
            std::vector<uint8_t> opts = _options(r);
            uint32_t payload = r.U16() % 1500;
            uint16_t sport = op % 8 == 1 ? 40000 : static_cast<uint16_t>(40001 + r.U8() % 4);
            uint32_t seq = (h ? h->rcv_nxt : peer_seq) + static_cast<uint32_t>(dseq);
            uint32_t ack = (h ? h->snd_una : isn + 1) + static_cast<uint32_t>(dack);
            _segment(&s, sport, flags, seq, ack, win, opts, payload);
            break;
        }
        case 3: {  // SACK blocks around what the stack has in flight
            if (!h) break;
            std::vector<uint8_t> o = {1, 1, 5, 2};
            uint32_t k = 1 + r.U8() % 4;
            for (uint32_t i = 0; i < k; i++) {
                uint8_t w[8];
                IP46_PutBe32(w, h->snd_una + (r.U16() % 4096));
                IP46_PutBe32(w + 4, h->snd_una + (r.U16() % 4096));
                o.insert(o.end(), w, w + 8);
            }
            o[3] = static_cast<uint8_t>(2 + 8 * k);
            while (o.size() % 4) o.push_back(1);
            _segment(&s, 40000, 0x10, h->rcv_nxt, h->snd_una, 65535, o, 0);
            break;
        }
        case 4:  // time passes
            g_now_ns += (1 + r.U8()) * 10000000ull;
            UTCP_Tick(&s);
            break;
        case 5:  // the application sends
            if (h) {
                std::vector<uint8_t> d(r.U16() % 8192, 'd');
                UTCP_SendEx(h, d.data(), static_cast<uint32_t>(d.size()));
            }
            break;
        case 6:
            if (h) {
                char buf[256];
                UTCP_RecvEx(h, buf, sizeof buf);
            }
            break;
        default:
            if (h && r.U8() == 0) {
                UTCP_Close(h);
                g_accepted = nullptr;
            }
            break;
        }
    }
    if (g_accepted) UTCP_Close(g_accepted);
    UTCP_Close(l);
    UTCP_Fini(&s);
    return 0;
}
