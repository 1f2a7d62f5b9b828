// Read-copy-update: readers walk shared structures without locks, and a
// writer that unlinked an object defers its release until every reader that
// might still see it has left.
//
// Two engines, both with two epochs, per-epoch reader counts and per-epoch
// lists of deferred callbacks:
// - RcuCtx, a domain with explicit read sections; the last reader to leave an
//   epoch runs what was deferred in it, on its own thread.
// - RcuEpoch, the core of the process-wide deferred-free engine: an owner
//   advances it on a periodic tick and the callbacks run inside the advance.
#pragma once

#include <cstdint>

struct RcuHead;
using RcuCallback = void (*)(RcuHead *node);

// Embedded in the object to be released; the callback usually frees the
// object that contains the node.
struct RcuHead {
    RcuHead *next;
    RcuCallback func;
};

// All fields are changed under the spin flag only.
struct RcuCtx {
    uint32_t spin;     // 0 free, 1 held
    uint32_t current;  // epoch new readers count themselves in
    uint32_t readers[2];
    RcuHead *lists[2];  // callbacks deferred while that epoch was current
};

struct RcuEpoch {
    RcuHead *lists[2];
    uint32_t readers[2];  // changed by readers with atomic add and subtract
    uint32_t gp_count;    // grows by 1 on every successful advance
    uint32_t current;
    uint32_t spin;
};

void RCU_Init(RcuCtx *ctx);
// Enters a read section; the result must be passed to the matching unlock.
// Sections may nest and may span any amount of work.
unsigned RCU_ReadLock(RcuCtx *ctx);
// Leaves a read section; may run deferred callbacks on the calling thread.
void RCU_ReadUnlock(RcuCtx *ctx, unsigned epoch);
// Runs fn(node) at once when ctx is null or no reader is inside, else queues it
// for the last reader that could still see the object.
void RCU_Call(RcuCtx *ctx, RcuHead *node, RcuCallback fn);

int RCU_EpochInit(RcuEpoch *ep);
// Queues fn(node) on the current epoch. Callers serialise their deferrals
// among themselves; a deferral may run at the same time as an advance.
void RCU_EpochDefer(RcuEpoch *ep, RcuHead *node, RcuCallback fn);
// One reclaim step: runs the other epoch's callbacks and makes it current.
// Returns the new grace-period count, or the reader count that blocked it.
uint32_t RCU_EpochAdvance(RcuEpoch *ep);
// Returns after two grace periods counted from the call: every callback
// deferred before the call has run.
void RCU_EpochSynchronize(RcuEpoch *ep);
void RCU_EpochWait(RcuEpoch *ep);
// As synchronize, but returns as soon as neither epoch has readers.
void RCU_EpochBarrier(RcuEpoch *ep);
// The reader side of an RcuEpoch: atomic add and subtract on the count of
// the current epoch, outside the spin flag. The lock counts the reader again
// when the epoch flipped while it was counting itself.
unsigned RCU_EpochReadLock(RcuEpoch *ep);
void RCU_EpochReadUnlock(RcuEpoch *ep, unsigned epoch);

// A read section held for the life of a scope, so that every way out of a
// reader leaves the section, and with the epoch it entered.
//   RcuReadSection rs(ctx);   // an RcuCtx domain
class RcuReadSection {
public:
    explicit RcuReadSection(RcuCtx *ctx) : ctx_(ctx), epoch_(RCU_ReadLock(ctx)) {}
    ~RcuReadSection() { RCU_ReadUnlock(ctx_, epoch_); }
    RcuReadSection(const RcuReadSection &) = delete;
    RcuReadSection &operator=(const RcuReadSection &) = delete;

private:
    RcuCtx *ctx_;
    unsigned epoch_;
};

// The same for a domain whose read side is a pair of plain functions (the
// process-wide deferred-free engine): Enter gives the index Leave takes.
//   using EngineReadSection = RcuScopedRead<RCU_EngineReadLock, RCU_EngineReadUnlock>;
template <unsigned (*Enter)(), void (*Leave)(unsigned)>
class RcuScopedRead {
public:
    RcuScopedRead() : index_(Enter()) {}
    ~RcuScopedRead() { Leave(index_); }
    RcuScopedRead(const RcuScopedRead &) = delete;
    RcuScopedRead &operator=(const RcuScopedRead &) = delete;

private:
    unsigned index_;
};
