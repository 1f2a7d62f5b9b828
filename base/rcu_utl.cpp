#include "base/rcu_utl.h"

#include <atomic>
#include <cstring>

#include <sched.h>
#include <unistd.h>

namespace {

// Sections are a handful of stores, so spinning is cheaper than sleeping; a
// holder preempted on a single-core router would still make a pure spin burn
// its whole time slice, hence the occasional yield.
void _rcu_spin_lock(uint32_t *flag)
{
    std::atomic_ref<uint32_t> f(*flag);
    for (unsigned tries = 1;; tries++) {
        uint32_t expected = 0;
        if (f.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) return;
        if ((tries & 63) == 0) sched_yield();
    }
}

void _rcu_spin_unlock(uint32_t *flag) { std::atomic_ref<uint32_t>(*flag).store(0, std::memory_order_seq_cst); }

// The next link is read first: the callback usually frees the node.
void _rcu_run_chain(RcuHead *node)
{
    while (node) {
        RcuHead *next = node->next;
        node->func(node);
        node = next;
    }
}

}  // namespace

void RCU_Init(RcuCtx *ctx) { std::memset(ctx, 0, sizeof(*ctx)); }

unsigned RCU_ReadLock(RcuCtx *ctx)
{
    _rcu_spin_lock(&ctx->spin);
    unsigned e = ctx->current;
    ctx->readers[e]++;
    _rcu_spin_unlock(&ctx->spin);
    return e;
}

void RCU_ReadUnlock(RcuCtx *ctx, unsigned epoch)
{
    _rcu_spin_lock(&ctx->spin);
    ctx->readers[epoch & 1]--;
    unsigned cur = ctx->current;
    unsigned o = cur ^ 1;
    if (ctx->readers[o] != 0) {
        // Readers that may have seen older data are still inside.
        _rcu_spin_unlock(&ctx->spin);
        return;
    }
    RcuHead *chain;
    if (ctx->readers[cur] == 0 && ctx->lists[cur]) {
        // Nobody is inside at all: both lists are safe to run.
        chain = ctx->lists[cur];
        RcuHead *last = chain;
        while (last->next) last = last->next;
        last->next = ctx->lists[o];
        ctx->lists[cur] = nullptr;
    } else {
        chain = ctx->lists[o];
    }
    ctx->lists[o] = nullptr;
    ctx->current = o;
    _rcu_spin_unlock(&ctx->spin);
    _rcu_run_chain(chain);
}

void RCU_Call(RcuCtx *ctx, RcuHead *node, RcuCallback fn)
{
    if (!ctx) {
        fn(node);
        return;
    }
    node->func = fn;
    _rcu_spin_lock(&ctx->spin);
    if (ctx->readers[0] == 0 && ctx->readers[1] == 0) {
        _rcu_spin_unlock(&ctx->spin);
        fn(node);
        return;
    }
    unsigned cur = ctx->current;
    node->next = ctx->lists[cur];
    ctx->lists[cur] = node;
    _rcu_spin_unlock(&ctx->spin);
}

// RcuEpoch: readers and deferrals do not take the spin flag, so the fields
// they share with the advance are reached through atomics.

int RCU_EpochInit(RcuEpoch *ep)
{
    std::memset(ep, 0, sizeof(*ep));
    return 0;
}

void RCU_EpochDefer(RcuEpoch *ep, RcuHead *node, RcuCallback fn)
{
    node->func = fn;
    unsigned cur = std::atomic_ref<uint32_t>(ep->current).load();
    std::atomic_ref<RcuHead *> head(ep->lists[cur]);
    RcuHead *old = head.load();
    do {
        node->next = old;
    } while (!head.compare_exchange_weak(old, node));
}

uint32_t RCU_EpochAdvance(RcuEpoch *ep)
{
    _rcu_spin_lock(&ep->spin);
    std::atomic_ref<uint32_t> current(ep->current);
    unsigned o = current.load() ^ 1;
    uint32_t readers = std::atomic_ref<uint32_t>(ep->readers[o]).load();
    if (readers != 0) {
        _rcu_spin_unlock(&ep->spin);
        return readers;
    }
    _rcu_run_chain(std::atomic_ref<RcuHead *>(ep->lists[o]).exchange(nullptr));
    // Sequentially consistent stores: what the callbacks did is visible before
    // the new epoch is.
    std::atomic_ref<uint32_t> gp(ep->gp_count);
    uint32_t n = gp.load() + 1;
    gp.store(n);
    current.store(o);
    _rcu_spin_unlock(&ep->spin);
    return n;
}

namespace {

bool _rcu_epoch_idle(RcuEpoch *ep)
{
    return std::atomic_ref<uint32_t>(ep->readers[0]).load() == 0 &&
           std::atomic_ref<uint32_t>(ep->readers[1]).load() == 0;
}

void _rcu_epoch_wait(RcuEpoch *ep, bool until_idle)
{
    std::atomic_ref<uint32_t> gp(ep->gp_count);
    uint32_t start = gp.load();
    // Unsigned difference: the count may wrap during a long-lived process.
    while (gp.load() - start < 2) {
        usleep(0);
        RCU_EpochAdvance(ep);
        if (until_idle && _rcu_epoch_idle(ep)) return;
    }
}

}  // namespace

void RCU_EpochSynchronize(RcuEpoch *ep) { _rcu_epoch_wait(ep, false); }

void RCU_EpochWait(RcuEpoch *ep) { _rcu_epoch_wait(ep, false); }

void RCU_EpochBarrier(RcuEpoch *ep)
{
    if (_rcu_epoch_idle(ep)) return;
    _rcu_epoch_wait(ep, true);
}

unsigned RCU_EpochReadLock(RcuEpoch *ep)
{
    std::atomic_ref<uint32_t> current(ep->current);
    for (;;) {
        unsigned e = current.load() & 1;
        std::atomic_ref<uint32_t> readers(ep->readers[e]);
        readers.fetch_add(1);
        // Reading the index and counting oneself are two steps. A reader
        // that counted itself in an epoch which is no longer current could
        // have been passed over by an advance that checked that count just
        // before it was raised, while what it reads from now on is deferred
        // on the other list: it must count itself again.
        if ((current.load() & 1) == e) return e;
        readers.fetch_sub(1);
    }
}

void RCU_EpochReadUnlock(RcuEpoch *ep, unsigned epoch)
{
    std::atomic_ref<uint32_t>(ep->readers[epoch & 1]).fetch_sub(1);
}
