// Bounds on what outside peers can make the stack keep: connections per
// listener and per peer address, refused with a reset and counted, and the
// payload bytes that all connections hold together.
#include "transport/utcp_internal.h"

#include "base/lookup3.h"

#include <new>

namespace {

uint32_t _home(uint32_t addr, uint32_t slots) { return hashlittle(&addr, sizeof addr, 0) & (slots - 1); }

// The slot that holds addr, or the free one where it would go; null when the
// table is full (only after the bound was raised past the table's size).
UtcpSourceCount *_slot(UtcpConnBounds *b, uint32_t addr)
{
    const uint32_t mask = b->slots - 1;
    uint32_t k = _home(addr, b->slots);
    for (uint32_t i = 0; i < b->slots; i++, k = (k + 1) & mask) {
        UtcpSourceCount *e = &b->sources[k];
        if (e->count == 0 || e->addr == addr) return e;
    }
    return nullptr;
}

// Removal by backward shift: every entry after the hole that may sit
// earlier in its probe run moves into it, so no lookup stops short of its
// entry and no tombstones accumulate.
void _erase(UtcpConnBounds *b, UtcpSourceCount *e)
{
    const uint32_t mask = b->slots - 1;
    uint32_t hole = static_cast<uint32_t>(e - b->sources);
    for (uint32_t k = (hole + 1) & mask; b->sources[k].count; k = (k + 1) & mask) {
        uint32_t home = _home(b->sources[k].addr, b->slots);
        if (((k - home) & mask) >= ((k - hole) & mask)) {
            b->sources[hole] = b->sources[k];
            hole = k;
        }
    }
    b->sources[hole] = UtcpSourceCount{};
}

void _bounds_unref(UtcpConnBounds *b)
{
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    MUTEX_Destroy(&b->lock);
    delete[] b->sources;
    delete b;
}

bool _valid(const UtcpLimits &l)
{
    return l.listener_conns && l.source_conns && l.bytes && l.source_conns <= l.listener_conns &&
           l.listener_conns <= (1u << 20);
}

}  // namespace

int UTCP_SetLimits(UtcpStack *s, const UtcpLimits *limits)
{
    if (!s || !limits || !_valid(*limits)) return -13;
    s->limits = *limits;
    return 0;
}

bool _utcp_bounds_init(const UtcpStack *s, UtcpListenBlock *lb)
{
    uint32_t slots = 16;
    while (slots < 2 * s->limits.listener_conns) slots <<= 1;
    auto *b = new (std::nothrow) UtcpConnBounds();
    if (b) b->sources = new (std::nothrow) UtcpSourceCount[slots]();
    if (!b || !b->sources) {
        delete b;
        return false;
    }
    b->refs.store(1);
    b->slots = slots;
    MUTEX_Init(&b->lock);
    lb->bounds = b;
    return true;
}

void _utcp_bounds_fini(UtcpListenBlock *lb)
{
    if (lb->bounds) _bounds_unref(lb->bounds);
    lb->bounds = nullptr;
}

int _utcp_admit(UtcpHandle *l, uint32_t saddr, UtcpHandle *h)
{
    UtcpStack *s = l->stack;
    UtcpConnBounds *b = l->listen->bounds;
    MutexGuard g(&b->lock, __FILE_NAME__, __LINE__);
    UtcpSourceCount *e = _slot(b, saddr);
    if (e && e->count >= s->limits.source_conns) return UTCP_ADMIT_SOURCE;
    if (!e || b->conns >= s->limits.listener_conns) return UTCP_ADMIT_LISTENER;
    if (s->held.load(std::memory_order_relaxed) >= s->limits.bytes) return UTCP_ADMIT_MEMORY;
    if (!h) return UTCP_ADMIT_OK;
    e->addr = saddr;
    e->count++;
    b->conns++;
    b->refs.fetch_add(1, std::memory_order_relaxed);
    s->conns.fetch_add(1, std::memory_order_relaxed);
    h->counted_by = b;
    return UTCP_ADMIT_OK;
}

void _utcp_refuse(UtcpStack *s, const UtcpSeg &g, int why)
{
    switch (why) {
    case UTCP_ADMIT_SOURCE: s->counters.refused_source++; break;
    case UTCP_ADMIT_MEMORY: s->counters.refused_memory++; break;
    default: s->counters.refused_listener++; break;
    }
    _utcp_reset_reply(s, g);
}

void _utcp_uncount(UtcpHandle *h)
{
    UtcpConnBounds *b = h->counted_by;
    if (!b) return;
    h->counted_by = nullptr;
    {
        MutexGuard g(&b->lock, __FILE_NAME__, __LINE__);
        UtcpSourceCount *e = _slot(b, _utcp_word(h->peer_addr));
        if (e && e->count && --e->count == 0) _erase(b, e);
        b->conns--;
    }
    h->stack->conns.fetch_sub(1, std::memory_order_relaxed);
    _bounds_unref(b);
}

void _utcp_hold(UtcpHandle *h, uint32_t *part, uint32_t n)
{
    *part += n;
    h->stack->held.fetch_add(n, std::memory_order_relaxed);
}

void _utcp_unhold(UtcpHandle *h, uint32_t *part, uint32_t n)
{
    if (n > *part) n = *part;
    *part -= n;
    h->stack->held.fetch_sub(n, std::memory_order_relaxed);
}

bool _utcp_may_send(const UtcpHandle *h)
{
    const UtcpStack *s = h->stack;
    return h->held_send == 0 || s->held.load(std::memory_order_relaxed) < s->limits.bytes;
}

bool _utcp_trim_to_memory(UtcpHandle *h, UtcpSeg *g)
{
    UtcpStack *s = h->stack;
    if (g->len == 0 || h->held_recv == 0) return false;
    const uint32_t held = s->held.load(std::memory_order_relaxed);
    const uint32_t room = held < s->limits.bytes ? s->limits.bytes - held : 0;
    if (g->len <= room) return false;
    s->counters.memory_cuts++;
    _utcp_cut_after(g, g->seq + room);
    return true;
}
