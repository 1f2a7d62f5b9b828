// The process-wide deferred-free engine: one RcuEpoch advanced every 100 ms
// on the "MTimer" thread. Memory and destructors handed to it are released
// two successful advances later, so threads that walk shared structures
// without locks (inside RCU_EngineReadLock/Unlock) never see a block vanish.
#pragma once

#include "base/rcu_utl.h"

#include <cstdint>

// AllocOps with a third slot; containers that take AllocOps read the first
// two only.
struct RcuOps {
    void *(*alloc)(uint32_t size, const char *file, int line);
    void (*free)(void *block);
    void (*defer)(RcuHead *link, RcuCallback callback);
};

// Static initialisation step: zeroes the epoch and initialises the
// deferral mutex. The start-up calls it before anything defers; calling it
// again is harmless before the first deferral.
void RCU_EngineInit();

const RcuOps *RCU_GetOps();
// Starts the reclaimer on the first call in the process, then queues
// callback(link) on the engine epoch.
void RCU_Free(RcuHead *link, RcuCallback callback);
void RCU_Defer(RcuHead *link, RcuCallback callback);

unsigned RCU_EngineReadLock();
void RCU_EngineReadUnlock(unsigned index);
// A read section of the engine for the life of a scope.
using RcuEngineReadSection = RcuScopedRead<RCU_EngineReadLock, RCU_EngineReadUnlock>;
// Both wait for the readers and the callbacks queued in the current epochs.
void RCU_EngineSynchronize();
void RCU_EngineBarrier();

// The engine epoch, for tests that drive advances themselves.
RcuEpoch *RCU_EngineGetEpoch();
