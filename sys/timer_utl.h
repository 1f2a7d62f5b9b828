// Millisecond timers by id: a locked timer wheel, a handle pool of entries
// that hands out the ids, and a thread named "Timer" that sleeps one tick
// and advances the wheel. Callbacks run on that thread.
#pragma once

#include "base/mutex_utl.h"
#include "sys/vclock_utl.h"

#include <cstdint>

struct Nap;

enum : uint32_t {
    TIMER_FLAG_PERIODIC = 1u << 0,
    TIMER_FLAG_PAUSED = 1u << 1,  // at creation: start paused; later also a fired one-shot
};

// Ids: pool slot + 1 in bits 0-15, the slot's generation in bits 16-31, so
// the id of a deleted timer is not found again when its slot is reused.
enum : uint32_t { TIMER_UTL_CAPACITY = 0xffff, TIMER_UTL_GEN_MASK = 0xffff0000u };

typedef void (*TimerUtlFunc)(uint32_t id, void *user_data);

struct TimerUtlEntry {
    uint32_t flags;
    uint32_t period;    // ms
    VclockTimer *node;  // null while paused by TimerUtl_Pause
    TimerUtlFunc callback;
    alignas(8) unsigned char data[16];
};

struct TimerUtl {
    Mutex lock;  // recursive; guards the pool and its entries
    Nap *pool;
    VclockWheel *wheel;
    uint32_t tick_ms;
    uint32_t running;  // id whose callback runs now, or 0; accessed atomically
};

struct TimerUtlInfo {
    uint32_t period;  // ms
    TimerUtlFunc callback;
    uint32_t flags;
};

// Sets the service up and starts its "Timer" thread; 0, -13 for a tick of
// 0, -10 without memory, -1 when the thread cannot start. Only one
// TimerUtl with a thread can exist per process: thread names are unique.
int TimerUtl_Init(TimerUtl *utl, uint32_t tick_ms);
// The same without the thread: the owner advances utl->wheel itself.
int TimerUtl_InitNoThread(TimerUtl *utl, uint32_t tick_ms);
// Releases what TimerUtl_InitNoThread made (the threaded service lives for
// the process).
void TimerUtl_Fini(TimerUtl *utl);

// A period of p ms is ceil(p / tick) ticks, at least one; the first expiry
// comes one tick after the period. Returns the id, or 0 with the error
// record (-10 no entry free, -1 no wheel node).
uint32_t TimerUtl_Create(TimerUtl *utl, uint32_t period_ms, uint32_t flags, TimerUtlFunc callback, const void *data);
// 0, also for an id not found; -2 for id 0. Safe from the timer's own
// callback. Once it returns no callback of the id runs any more (unless
// called from a callback of this service, which is then still running), so
// the caller may free what the callback uses; not to be called holding
// utl->lock.
int TimerUtl_Delete(TimerUtl *utl, uint32_t id);
// 0; -20 not found; -13 for id 0.
int TimerUtl_GetInfo(TimerUtl *utl, uint32_t id, TimerUtlInfo *info);
// 0 (also when already paused); -2 for id 0 or not found.
int TimerUtl_Pause(TimerUtl *utl, uint32_t id);
// Starts a paused timer one period from now (0 and nothing done when it
// runs); -1 without memory for the node; -2 for id 0 or not found.
int TimerUtl_Resume(TimerUtl *utl, uint32_t id);
// New period, same state (a paused timer stays paused); -1, -2 as above.
int TimerUtl_ReSetTime(TimerUtl *utl, uint32_t id, uint32_t period_ms);
