// Random datagrams and operations against one reliable-UDP context that
// holds two listeners and connections to them: its own output is looped
// back into it, so real handshakes and transfers run alongside the
// fuzzer's datagrams, ticks, sends, receives and closes.
//
// Input: a sequence of operations, each one byte followed by its operands.
#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

uint64_t g_now_ns = 0;
std::deque<std::vector<uint8_t>> g_loop;  // datagrams the context sent

uint64_t _clock(void *) { return g_now_ns; }

int _output(const void *d, int len, KcpConn *, void *)
{
    if (g_loop.size() < 512) {
        auto *p = static_cast<const uint8_t *>(d);
        g_loop.emplace_back(p, p + len);
    }
    return 0;
}

int _on_state(KcpConn *c, int event, KcpAcceptEntry *)
{
    if (event == KCP_SE_CONNECTED) {
        KCP_SetStream(c);
        ikcp_nodelay(c, 1, 10, 2, 1);
    }
    return 0;
}

void _on_event(uint64_t, KcpConn *, int) {}

struct Reader {
    const uint8_t *p;
    size_t n;
    bool Has(size_t k) const { return n >= k; }
    uint8_t U8()
    {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
};

// The live connection with the given rank in slot order, or null.
KcpConn *_pick(KcpCtx *ctx, unsigned rank, uint64_t *id)
{
    std::vector<int> slots;
    for (int i = KCPCTX_NextIndex(ctx, -1); i >= 0; i = KCPCTX_NextIndex(ctx, i)) slots.push_back(i);
    if (slots.empty()) return nullptr;
    int s = slots[rank % slots.size()];
    if (id) *id = KCPCTX_GetConvByIndex(ctx, s);
    return KCPCTX_GetKcpByIndex(ctx, s);
}

// The context is made once: its id pool and tables cost far more than an
// input. Each input ends with a reset, which repeats the ids of a new
// context, so an input found here does the same alone.
KcpCtx *_context()
{
    static KcpCtx *ctx = [] {
        static KcpCtx c;
        if (KCPCTX_Init(&c) != 0) std::abort();
        KCPCTX_SetOutput(&c, _output);
        KCPCTX_SetClock(&c, _clock, nullptr);
        return &c;
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_now_ns = 1000000000ull;
    g_loop.clear();
    KcpCtx &ctx = *_context();
    for (uint64_t id : {1u, 2u}) {
        KcpConn *l = KCP_Listen(&ctx, id, nullptr);
        KCP_SetStateCallback(l, _on_state);
        KCP_SetEventCallback(l, _on_event);
    }
    for (uint64_t target : {1u, 2u, 7u}) {
        KcpConn *c = KCP_Create(&ctx, nullptr);
        KCP_SetStream(c);
        KCP_SetEventCallback(c, _on_event);
        KCP_SetTimeout(c, 3);
        KCP_SetConnectData(c, "connect", 7);
        KCP_Connect(c, target);
    }

    const uint32_t ip = 0x0264336Cu;  // an arbitrary sender; the context only compares it
    Reader r{data, size};
    static std::vector<uint8_t> buf(70000);
    while (r.Has(1)) {
        uint8_t op = r.U8();
        switch (op % 8) {
        case 0: {  // a raw datagram
            size_t len = r.U16() % 3000;
            uint16_t port = static_cast<uint16_t>(r.U8() & 3);
            if (len > r.n) len = r.n;
            KCPCTX_Input(&ctx, ip, port, ip, port, r.p, static_cast<int>(len));
            r.p += len;
            r.n -= len;
            break;
        }
        case 1: {  // a header aimed at live ids, then fuzz bytes
            uint64_t dst = 0, src = 0;
            _pick(&ctx, r.U8(), &dst);
            _pick(&ctx, r.U8(), &src);
            uint8_t h[40] = {};
            KCP_WriteU64(h, r.U8() & 1 ? dst : dst + 0x100000000ull);
            KCP_WriteU64(h + 8, r.U8() & 1 ? src : r.U8());
            h[16] = static_cast<uint8_t>(81 + r.U8() % 10);
            for (int i = 17; i < 40; i++) h[i] = r.U8();
            size_t extra = r.U8();
            if (extra > r.n) extra = r.n;
            std::vector<uint8_t> d(h, h + 40);
            d.insert(d.end(), r.p, r.p + extra);
            r.p += extra;
            r.n -= extra;
            KCPCTX_Input(&ctx, ip, 0, ip, 0, d.data(), static_cast<int>(d.size()));
            break;
        }
        case 2: {  // time passes
            unsigned ticks = 1 + r.U8() % 64;
            for (unsigned i = 0; i < ticks; i++) {
                g_now_ns += 10000000ull;
                KCPCTX_Update(&ctx);
            }
            break;
        }
        case 3: {  // the looped-back datagrams arrive, some of them
            size_t k = r.U8();
            for (size_t i = 0; i < k && !g_loop.empty(); i++) {
                std::vector<uint8_t> d = std::move(g_loop.front());
                g_loop.pop_front();
                KCPCTX_Input(&ctx, ip, 0, ip, 0, d.data(), static_cast<int>(d.size()));
            }
            break;
        }
        case 4: {  // a send
            KcpConn *c = _pick(&ctx, r.U8(), nullptr);
            int len = static_cast<int>(r.U16() % 60000);
            if (c) KCP_Send(c, buf.data(), len);
            break;
        }
        case 5: {  // receives everywhere
            for (int i = KCPCTX_NextIndex(&ctx, -1); i >= 0; i = KCPCTX_NextIndex(&ctx, i)) {
                KcpConn *c = KCPCTX_GetKcpByIndex(&ctx, i);
                if (c) KCP_Recv(c, buf.data(), (r.U8() & 1) ? -static_cast<int>(buf.size()) : 100);
            }
            break;
        }
        case 6: {  // closes
            KcpConn *c = _pick(&ctx, r.U8(), nullptr);
            if (!c) break;
            switch (r.U8() % 4) {
            case 0: KCP_Shutdown(c); break;
            case 1: KCP_Close(c); break;
            case 2: KCP_Abort(c); break;
            default: KCP_GetEvents(c); break;
            }
            break;
        }
        default: {  // settings
            KcpConn *c = _pick(&ctx, r.U8(), nullptr);
            if (!c) break;
            uint8_t v = r.U8();
            KCP_SetMtu(c, 40 + v * 8);
            ikcp_wndsize(c, v, v);
            ikcp_nodelay(c, v & 3, 10 + v, v & 3, v & 1);
            break;
        }
        }
    }
    // Released here rather than at the next input's start, so that the
    // leak check sees an input's allocations come back.
    KCPCTX_Reset(&ctx);
    g_loop.clear();
    return 0;
}
