// 64-bit event flags: any thread posts bits, one thread at a time waits for
// all or any of a set of them.
#pragma once

#include "base/mutex_utl.h"
#include "sys/sem_utl.h"

#include <cstdint>

enum : uint32_t {
    EVENT_WAIT_ALL = 1u << 0,      // clear: any of the wanted bits
    EVENT_WAKE_ON_POST = 1u << 1,  // clear: the waiter looks again only at its time-out
};

struct EventUtl {
    uint64_t posted;
    uint64_t wanted;  // of the blocked waiter
    Mutex lock;       // recursive
    SemUtl *sem;      // "EventSem", counting, starts at 0
    uint32_t mode;    // of the blocked waiter; 0 while nobody waits
};

EventUtl *EventUtl_Create();
void EventUtl_Delete(EventUtl *ev);
// ORs the bits in and wakes the waiter when its condition now holds; 0.
int EventUtl_Post(EventUtl *ev, uint64_t bits);
// Waits until the condition on `wanted` holds, then moves the matched bits
// from the posted set to *got: 0, or -9 when a sleep of ms (0 = no limit)
// ran out and the condition still fails. The limit applies to each sleep.
int EventUtl_Wait(EventUtl *ev, uint64_t wanted, uint64_t *got, uint32_t mode, uint32_t ms);
