// The overlay's event loop "ovlyc_main" and its timer slots.
//
// One thread runs one MyPoll loop for every overlay socket and every piece of
// periodic overlay work. The loop ticks every 10 ms; on each tick the timeout
// processor calls five classes of timer slots (every tick, 1 s, 5 s, 10 s,
// 1 min), each class 8 slots filled in registration order. A class fires when
// its period has passed since it last fired, measured on the raw monotonic
// clock; it never catches up after a stall. Every class fires on the first
// tick. The module's read-copy-update domain covers every callback and tick
// of the loop; other threads that walk module tables enter it with
// OVLYC_MAIN_ReadLock / OVLYC_MAIN_ReadUnlock.
#pragma once

#include "base/rcu_utl.h"

#include <atomic>
#include <cstdint>

struct MyPoll;

// A timer callback; its result is ignored.
typedef int (*OvlycTimerFunc)(void);

enum {
    OVLYC_TIMER_SLOTS = 8,
    OVLYC_MAIN_TICK_MS = 10,
};

// Timer classes in the order the processor visits them.
enum OvlycTimerClass : int {
    OVLYC_TIMER_10MS = 0,
    OVLYC_TIMER_1S = 1,
    OVLYC_TIMER_5S = 2,
    OVLYC_TIMER_10S = 3,
    OVLYC_TIMER_1M = 4,
    OVLYC_TIMER_CLASSES = 5,
};

// A set of timer classes. The module has one; tests make their own so that
// they can drive it with their own clock.
struct OvlycTimers {
    std::atomic<OvlycTimerFunc> slots[OVLYC_TIMER_CLASSES][OVLYC_TIMER_SLOTS];
    // Raw monotonic nanoseconds of the last firing per class; 0 = never. The
    // 10 ms class fires on every run and keeps no time.
    uint64_t last[OVLYC_TIMER_CLASSES];
};

// Empties every slot and forgets every firing.
void ovlyc_timers_init(OvlycTimers *timers);
// The lowest empty slot of the class takes fn: 0; -15 (recorded) when all 8
// are taken; -13 for a bad class or a null fn.
int ovlyc_timers_reg(OvlycTimers *timers, int cls, OvlycTimerFunc fn);
// One tick at now_ns with per_sec clock ticks per second: every 10 ms slot,
// then each slower class whose period has passed since it last fired.
void ovlyc_timers_run(OvlycTimers *timers, uint64_t now_ns, uint64_t per_sec);

extern "C" {
// Initialises the module domain: 0.
int OVLYC_MAIN_RcuInit(void);
RcuCtx *OVLYC_MAIN_GetRcu(void);
unsigned OVLYC_MAIN_ReadLock(void);
void OVLYC_MAIN_ReadUnlock(unsigned epoch);

// Creates the loop, attaches the domain, sets the 10 ms tick, adds the
// timeout processor and starts "ovlyc_main": 0, or -1 (recorded). A second
// call once the loop runs is 0 and changes nothing.
int OVLYC_MAIN_Init(void);
// Ends "ovlyc_main" and frees its loop, emptying the timer slots and tick
// hooks (also when no loop runs), so that the next OVLYC_MAIN_Init starts
// from nothing; returns once the thread has left the loop, at once when none
// runs. Descriptors still
// registered stay open. For tests: one that starts the loop stops it, so no
// thread it left behind reads a later test's state.
void OVLYC_MAIN_Stop(void);
// The module loop (null before OVLYC_MAIN_Init); descriptors are added to it
// from any thread with MyPoll_SetEvent.
MyPoll *OVLYC_MAIN_GetPoll(void);

// Registration into the module's classes: 0, or -15 (recorded) when the
// class is full. There is no removal; a callback registered twice runs twice.
int OVLYC_MAIN_RegTimer10ms(OvlycTimerFunc fn);
int OVLYC_MAIN_RegTimer1s(OvlycTimerFunc fn);
int OVLYC_MAIN_RegTimer5s(OvlycTimerFunc fn);
int OVLYC_MAIN_RegTimer10s(OvlycTimerFunc fn);
int OVLYC_MAIN_RegTimer1m(OvlycTimerFunc fn);
}

// A read section of the module domain for the life of a scope, for threads
// other than "ovlyc_main" that walk module tables.
using OvlycReadSection = RcuScopedRead<OVLYC_MAIN_ReadLock, OVLYC_MAIN_ReadUnlock>;

// The raw monotonic clock the module's intervals are measured on, in
// nanoseconds (CLOCK_MONOTONIC_RAW); replaceable for tests (null: the real
// clock).
typedef uint64_t (*OvlycClockFunc)(void);
uint64_t OVLYC_MAIN_Now(void);
void OVLYC_MAIN_SetClock(OvlycClockFunc clock);
// Clock ticks per second of OVLYC_MAIN_Now: the calibrated rate, 10^9 before
// calibration.
uint64_t OVLYC_MAIN_PerSec(void);
// Work other modules run at the start of every tick, outside the timer
// slots (the resolver's results). At most 4; 0 or -15.
int OVLYC_MAIN_AddTickHook(void (*fn)(void));
