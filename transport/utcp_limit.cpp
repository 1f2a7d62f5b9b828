// Bounds on what outside peers can make the stack keep: connections per
// listener and per peer address, refused with a reset and counted, the
// places a full listener takes back from idle connections, the closing
// connections kept, and the payload bytes that all connections hold
// together.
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

void _link(UtcpConnBounds *b, UtcpHandle *h)
{
    h->bound_prev = nullptr;
    h->bound_next = b->first;
    if (b->first) b->first->bound_prev = h;
    b->first = h;
}

void _unlink(UtcpConnBounds *b, UtcpHandle *h)
{
    if (h->bound_prev) {
        h->bound_prev->bound_next = h->bound_next;
    } else {
        b->first = h->bound_next;
    }
    if (h->bound_next) h->bound_next->bound_prev = h->bound_prev;
    h->bound_prev = h->bound_next = nullptr;
}

uint32_t _quiet_for(const UtcpHandle *h, uint32_t now)
{
    auto d = static_cast<int32_t>(now - h->quiet_since.load(std::memory_order_relaxed));
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// The connection whose place a full listener takes back, under the bounds'
// lock: the oldest of those that have carried nothing (a handshake an
// outsider leaves idle costs it nothing to hold), else the one idle
// longest, once it has been idle long enough that an interactive user
// pausing does not lose it. Null when every connection is busy.
UtcpHandle *_victim(UtcpConnBounds *b, uint32_t now)
{
    UtcpHandle *quiet = nullptr, *idle = nullptr;
    uint32_t quiet_age = 0, idle_age = 0;
    // The list is newest first: on equal ages the later entry is older.
    for (UtcpHandle *h = b->first; h; h = h->bound_next) {
        uint32_t age = _quiet_for(h, now);
        if (!h->carried.load(std::memory_order_relaxed)) {
            if (!quiet || age >= quiet_age) {
                quiet = h;
                quiet_age = age;
            }
        } else if (age >= UTCP_TAKE_BACK_IDLE_TICKS && (!idle || age >= idle_age)) {
            idle = h;
            idle_age = age;
        }
    }
    return quiet ? quiet : idle;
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
           l.listener_conns <= (1u << 20) && l.quiet_reset <= 1;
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
    h->quiet_since.store(static_cast<uint32_t>(UTCP_Now(s)), std::memory_order_relaxed);
    _link(b, h);
    return UTCP_ADMIT_OK;
}

bool _utcp_can_take_back(UtcpHandle *l)
{
    UtcpConnBounds *b = l->listen->bounds;
    // Past the byte bound the new connection would be refused all the same.
    if (l->stack->held.load(std::memory_order_relaxed) >= l->stack->limits.bytes) return false;
    const auto now = static_cast<uint32_t>(UTCP_Now(l->stack));
    MutexGuard g(&b->lock, __FILE_NAME__, __LINE__);
    return _victim(b, now) != nullptr;
}

bool _utcp_take_back(UtcpHandle *l)
{
    UtcpStack *s = l->stack;
    UtcpConnBounds *b = l->listen->bounds;
    if (s->held.load(std::memory_order_relaxed) >= s->limits.bytes) return false;
    UtcpHandle *v;
    {
        MutexGuard g(&b->lock, __FILE_NAME__, __LINE__);
        v = _victim(b, static_cast<uint32_t>(UTCP_Now(s)));
        // Counted, so not yet released: its tables still hold it.
        if (v) _utcp_ref(v);
    }
    if (!v) return false;
    _utcp_lock(v);
    bool freed = v->counted_by == b && !(v->status & UTCP_ST_CLOSED);
    if (freed) {
        s->counters.taken_back++;
        _utcp_send_ctrl(v, nullptr, UTCP_RST | UTCP_ACKF);
        if (v->state == UTCP_SYNRECEIVED) {
            // Nobody asked for it yet, as at its establishment deadline.
            _utcp_release(v);
        } else {
            _utcp_error_event(v, 1);
        }
    }
    _utcp_unlock(v);
    _utcp_unref(v);
    return freed;
}

void _utcp_carried(UtcpHandle *h)
{
    h->quiet_since.store(static_cast<uint32_t>(UTCP_Now(h->stack)), std::memory_order_relaxed);
    if (h->carried.load(std::memory_order_relaxed)) return;
    h->carried.store(1, std::memory_order_relaxed);
    if (h->state >= UTCP_ESTABLISHED) _utcp_list_leave(h, UTCP_L_ESTAB);
}

bool _utcp_quiet_watched(const UtcpHandle *h)
{
    return h->stack->limits.quiet_reset && h->counted_by && !h->carried.load(std::memory_order_relaxed);
}

void _utcp_closed_settle(UtcpHandle *h)
{
    if (!h->orphan || !h->counted_by || h->held_send || h->held_recv || (h->status & UTCP_ST_CLOSED)) return;
    _utcp_uncount(h);
    _utcp_list_join(h, UTCP_L_CLOSED, UTCP_Now(h->stack));
}

void _utcp_recycle_closed(UtcpStack *s, uint64_t)
{
    const uint32_t keep = s->limits.listener_conns * UTCP_CLOSING_PER_LISTENER;
    for (uint32_t i = 0; i < UTCP_DRAIN_LIMIT; i++) {
        UtcpHandle *h = _utcp_list_take_over(s, UTCP_L_CLOSED, keep);
        if (!h) return;
        _utcp_lock(h);
        if (!(h->status & UTCP_ST_CLOSED)) {
            s->counters.recycled++;
            // A peer still waiting for the end hears it; TIME-WAIT has
            // nothing more to say, as a kernel that recycles it.
            if (h->state != UTCP_TIMEWAIT) _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
            _utcp_release_app(h);
        }
        _utcp_unlock(h);
        _utcp_unref(h);
    }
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
        _unlink(b, h);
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
