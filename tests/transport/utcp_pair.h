// Two user-space TCP stacks back to back on simulated links in virtual time:
// stack a at 198.51.100.1, stack b at 198.51.100.2. Every packet a stack
// emits is recorded with its tick and then carried by the link towards the
// other stack unless the sender is cut off. Both stacks tick every 10 ms of
// virtual time; nothing reads a real clock.
#pragma once

#include "tests/transport/link_sim.h"

#include "transport/utcp_internal.h"
#include "transport/utcp_stack.h"

#include "sys/ip46_utl.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace utcptest {

struct Sent {
    std::vector<uint8_t> bytes;
    uint64_t tick;

    uint8_t Flags() const { return bytes[33]; }
    uint32_t Seq() const { return IP46_GetBe32(&bytes[24]); }
    uint32_t Ack() const { return IP46_GetBe32(&bytes[28]); }
    uint16_t Window() const { return IP46_GetBe16(&bytes[34]); }
    uint32_t HeaderLen() const { return 20u + (bytes[32] >> 4) * 4u; }
    uint32_t PayloadLen() const { return static_cast<uint32_t>(bytes.size()) - HeaderLen(); }
    // The number of SACK blocks the segment carries.
    uint32_t SackBlocks() const
    {
        for (uint32_t i = 40; i < HeaderLen();) {
            uint8_t kind = bytes[i];
            if (kind == 0) break;
            if (kind == 1) {
                i++;
                continue;
            }
            if (i + 1 >= HeaderLen() || bytes[i + 1] < 2) break;
            if (kind == 5) return (bytes[i + 1] - 2u) / 8u;
            i += bytes[i + 1];
        }
        return 0;
    }
};

struct ErrorEvent {
    UtcpHandle *h;
    int events;
    int cause;
    uint64_t tick;
};

struct Node {
    UtcpStack s{};
    uint32_t ip = 0;  // host order
    linksim::Link *out = nullptr;
    class Pair *pair = nullptr;
    bool cut = false;  // packets from this stack are recorded but not carried
    std::vector<Sent> sent;
    std::vector<ErrorEvent> errors;

    UtcpAddr Addr() const
    {
        UtcpAddr a{2, {}};
        uint32_t be = htonl(ip);
        std::memcpy(a.addr, &be, 4);
        return a;
    }
    uint64_t Now() const { return UTCP_Now(&s); }
    size_t Count(uint8_t flags) const
    {
        size_t n = 0;
        for (const Sent &x : sent) n += x.Flags() == flags;
        return n;
    }
};

class Pair {
public:
    explicit Pair(linksim::LinkConfig ab = _default_link(), linksim::LinkConfig ba = _default_link(), uint64_t seed = 1)
        : ab_(std::move(ab), seed), ba_(std::move(ba), seed + 1)
    {
        _init(a, 0xC6336401, &ab_);
        _init(b, 0xC6336402, &ba_);
    }
    ~Pair()
    {
        UTCP_Fini(&a.s);
        UTCP_Fini(&b.s);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    Node a, b;
    uint64_t now_us = 10000000;  // ticks start at 1000, away from the 0 that means "unset"
    // Application work, run after every delivery and every tick.
    std::function<void()> on_step;

    linksim::Link &LinkAB() { return ab_; }
    linksim::Link &LinkBA() { return ba_; }

    // Runs virtual time until done() holds (checked after every step) or
    // max_us have passed; returns done's last answer.
    bool RunUntil(const std::function<bool()> &done, uint64_t max_us)
    {
        uint64_t end = now_us + max_us;
        for (;;) {
            if (done && done()) return true;
            uint64_t t = std::min({next_tick_us_, ab_.NextDue(), ba_.NextDue()});
            if (t > end) {
                now_us = end;
                return done && done();
            }
            now_us = t;
            ab_.Deliver(now_us, [this](const uint8_t *p, size_t n) { _input(b, p, n); });
            ba_.Deliver(now_us, [this](const uint8_t *p, size_t n) { _input(a, p, n); });
            if (now_us == next_tick_us_) {
                UTCP_Tick(&a.s);
                UTCP_Tick(&b.s);
                next_tick_us_ += 10000;
            }
            if (on_step) on_step();
        }
    }
    void Run(uint64_t us) { RunUntil(nullptr, us); }
    void RunTicks(uint64_t ticks) { Run(ticks * 10000); }

    // A listener on a's port and a connection to it from b, whose receive
    // buffer is client_buffer bytes when not 0; returns {a's accepted
    // handle, b's handle}, or nulls when no connection came up within ten
    // seconds.
    std::pair<UtcpHandle *, UtcpHandle *> Connect(uint16_t port = 80, uint32_t client_buffer = 0)
    {
        listener = UTCP_Socket(&a.s, 2);
        UtcpAddr any{2, {}};
        if (UTCP_Bind(listener, &any, htons(port)) != 0 || UTCP_Listen(listener, 16) != 0) return {};
        Watch(listener, &a);
        UtcpHandle *c = UTCP_Socket(&b.s, 2);
        Watch(c, &b);
        if (client_buffer) UTCP_SetOption(c, 4, 4, &client_buffer);
        UtcpAddr to = a.Addr();
        if (UTCP_Connect(c, &to, htons(port)) != 0) return {nullptr, c};
        UtcpHandle *srv = nullptr;
        RunUntil(
            [&] {
                if (!srv) srv = UTCP_Accept(listener);
                return srv && c->state == UTCP_ESTABLISHED;
            },
            10000000);
        if (srv) Watch(srv, &a);
        return {srv, c};
    }

    // Records the handle's error events on its node.
    static void Watch(UtcpHandle *h, Node *n)
    {
        UTCP_SetUserData(h, 0, n);
        UTCP_SetCallback(h, _event);
    }

    UtcpHandle *listener = nullptr;

private:
    static linksim::LinkConfig _default_link()
    {
        linksim::LinkConfig c;
        c.delay_us = 5000;
        return c;
    }

    static uint64_t _clock(void *user) { return static_cast<Node *>(user)->pair->now_us * 1000u; }

    static int _hook(UtcpStack *s, MBuf *m, UtcpHandle *, int, uint32_t, uint32_t)
    {
        auto *n = static_cast<Node *>(s->clock_user);
        Sent x;
        x.bytes.resize(MBUF_GetLength(m));
        MBUF_CopyFromMbufToBuf(m, 0, MBUF_GetLength(m), x.bytes.data());
        x.tick = UTCP_Now(s);
        MBUF_Free(m);
        if (!n->cut) n->out->Send(n->pair->now_us, x.bytes.data(), x.bytes.size());
        n->sent.push_back(std::move(x));
        return 0;
    }

    static void _event(UtcpHandle *h, int events, int cause, void **user)
    {
        auto *n = static_cast<Node *>(user[0]);
        if (n && (events & UTCP_ERROR)) n->errors.push_back({h, events, cause, UTCP_Now(&n->s)});
    }

    void _init(Node &n, uint32_t ip, linksim::Link *out)
    {
        n.ip = ip;
        n.out = out;
        n.pair = this;
        UTCP_Init(&n.s);
        UTCP_SetClock(&n.s, _clock, &n);
        UTCP_SetOutputHook(&n.s, _hook);
        UTCP_SetDefaultLocal(&n.s, htonl(ip));
    }

    static void _input(Node &to, const uint8_t *p, size_t n)
    {
        UTCP_Input(&to.s, p, static_cast<uint32_t>(n), nullptr, 0, 0);
    }

    linksim::Link ab_, ba_;
    uint64_t next_tick_us_ = 10000000;
};

}  // namespace utcptest
