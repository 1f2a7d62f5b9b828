// Two reliable-UDP contexts joined by a pair of simulated links on virtual
// time: end a at 198.51.100.1:4001, end b at 198.51.100.2:4002. Every
// datagram a context emits is recorded (with the connection it came from and,
// for a reset without a connection, the address it was meant for) and then
// carried by the link towards the other end, unless that end is cut off.
#pragma once

#include "tests/transport/link_sim.h"

#include "transport/kcp_arq.h"
#include "transport/kcp_ctx.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace kcptest {

struct Sent {
    std::vector<uint8_t> bytes;
    KcpConn *conn;  // null for a reset without a connection
    KcpAddr to;     // for such a reset
    uint64_t at_us;

    uint32_t Cmd() const { return bytes.size() > 16 ? bytes[16] : 0; }
    uint64_t Dst() const { return KCP_PktGetDstConv(bytes.data()); }
    uint64_t Src() const { return KCP_PktGetSrcConv(bytes.data()); }
};

struct End {
    KcpCtx ctx{};
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
    linksim::Link *out = nullptr;
    bool cut = false;  // datagrams from this end are recorded but not carried
    std::vector<Sent> sent;

    size_t Count(uint32_t cmd) const
    {
        size_t n = 0;
        for (const Sent &s : sent) n += s.Cmd() == cmd;
        return n;
    }
};

class Pair {
public:
    explicit Pair(linksim::LinkConfig ab = {}, linksim::LinkConfig ba = {}, uint64_t seed = 1)
        : ab_(std::move(ab), seed), ba_(std::move(ba), seed + 1)
    {
        _init(a, "198.51.100.1", 4001, &ab_);
        _init(b, "198.51.100.2", 4002, &ba_);
    }
    ~Pair()
    {
        KCPCTX_Destroy(&a.ctx);
        KCPCTX_Destroy(&b.ctx);
        auto &r = _registry();
        std::erase_if(r, [this](const Reg &x) { return x.pair == this; });
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    End a, b;
    linksim::VirtualClock clock;

    linksim::Link &LinkAB() { return ab_; }
    linksim::Link &LinkBA() { return ba_; }
    End &Other(End &e) { return &e == &a ? b : a; }

    // Feeds a datagram to `to` as if `from` had sent it.
    int Inject(End &to, const End &from, const void *data, size_t len)
    {
        return InjectFrom(to, from.ip, from.port, data, len);
    }
    int InjectFrom(End &to, uint32_t ip, uint16_t port, const void *data, size_t len)
    {
        End *saved = current_;
        current_ = &to;
        int r = KCPCTX_Input(&to.ctx, ip, port, ip, port, data, static_cast<int>(len));
        current_ = saved;
        return r;
    }
    int Inject(End &to, const End &from, const std::vector<uint8_t> &d) { return Inject(to, from, d.data(), d.size()); }

    // One millisecond: the links deliver what is due, then both contexts
    // tick when a 10 ms boundary is crossed.
    void Step()
    {
        clock.now_us += 1000;
        _deliver(ab_, b, a);
        _deliver(ba_, a, b);
        if (clock.now_us % 10000 == 0) {
            KCPCTX_Update(&a.ctx);
            KCPCTX_Update(&b.ctx);
        }
    }

    // Steps until done() holds or max_ms have passed; whether it held.
    bool RunUntil(const std::function<bool()> &done, uint64_t max_ms)
    {
        for (uint64_t i = 0; i < max_ms; i++) {
            if (done()) return true;
            Step();
        }
        return done();
    }

    void Run(uint64_t ms)
    {
        for (uint64_t i = 0; i < ms; i++) Step();
    }

    // Steps to the next 10 ms tick and through it.
    void Tick()
    {
        do {
            Step();
        } while (clock.now_us % 10000 != 0);
    }

private:
    struct Reg {
        KcpCtx *ctx;
        End *end;
        Pair *pair;
    };
    static std::vector<Reg> &_registry()
    {
        static std::vector<Reg> r;
        return r;
    }

    static uint64_t _clock(void *user) { return static_cast<Pair *>(user)->clock.Ns(); }

    static int _output(const void *data, int len, KcpConn *conn, void *user)
    {
        // A reset without a connection comes from the end being fed.
        for (Reg &r : _registry()) {
            if (conn ? conn->ctx != r.ctx : r.pair->current_ != r.end) continue;
            End &from = *r.end;
            auto *p = static_cast<const uint8_t *>(data);
            Sent s{std::vector<uint8_t>(p, p + len), conn, {}, r.pair->clock.now_us};
            bool carry = !from.cut;
            if (!conn) {
                s.to = *static_cast<const KcpAddr *>(user);
                const End &other = r.pair->Other(from);
                carry = carry && s.to.ip == other.ip && s.to.port == other.port;
            }
            from.sent.push_back(std::move(s));
            if (carry) from.out->Send(r.pair->clock.now_us, data, static_cast<size_t>(len));
            return 0;
        }
        return 0;
    }

    void _init(End &e, const char *ip, uint16_t port, linksim::Link *out)
    {
        KCPCTX_Init(&e.ctx);
        KCPCTX_SetOutput(&e.ctx, _output);
        KCPCTX_SetClock(&e.ctx, _clock, this);
        inet_pton(AF_INET, ip, &e.ip);
        e.port = htons(port);
        e.out = out;
        _registry().push_back({&e.ctx, &e, this});
    }

    void _deliver(linksim::Link &link, End &to, End &from)
    {
        link.Deliver(clock.now_us, [&](const uint8_t *d, size_t n) { Inject(to, from, d, n); });
    }

    linksim::Link ab_, ba_;
    End *current_ = nullptr;
};

// A 40-byte header with the given fields (all others zero), plus payload.
inline std::vector<uint8_t> Segment(uint64_t dst, uint64_t src, uint8_t cmd, uint32_t len = 0,
                                    std::vector<uint8_t> payload = {}, uint32_t sn = 0, uint32_t una = 0,
                                    uint16_t wnd = 128)
{
    std::vector<uint8_t> d(KCP_OVERHEAD, 0);
    KCP_WriteU64(d.data(), dst);
    KCP_WriteU64(d.data() + 8, src);
    d[16] = cmd;
    d[18] = static_cast<uint8_t>(wnd >> 8);
    d[19] = static_cast<uint8_t>(wnd);
    KCP_WriteU32(d.data() + 24, sn);
    KCP_WriteU32(d.data() + 28, una);
    KCP_WriteU32(d.data() + 32, len);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Stands an allocator in for the transport while in scope and puts the
// default back however the test leaves, a failed ASSERT included.
class ScopedAllocator {
public:
    ScopedAllocator(void *(*alloc)(size_t), void (*release)(void *)) { ikcp_allocator(alloc, release); }
    ~ScopedAllocator() { ikcp_allocator(nullptr, nullptr); }
    ScopedAllocator(const ScopedAllocator &) = delete;
    ScopedAllocator &operator=(const ScopedAllocator &) = delete;
};

}  // namespace kcptest
