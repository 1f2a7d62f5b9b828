// MTimer: caller-owned timers on one locked wheel ticked every 100 ms by the
// "MTimer" thread from a timer descriptor. Callbacks run on "MTimer" with the
// wheel's lock released. The service starts with the first timer added.
#pragma once

#include "sys/vclock_utl.h"

#include <cstdint>

// Embedded in the caller's object; the caller disarms it (MTimer_Del)
// before freeing that object.
using MTimer = VclockTimer;
using MTimerFunc = VclockTimerFunc;  // (node, address of its user data)

enum : uint32_t {
    MTIMER_TICK_MS = 100,
    MTIMER_FLAG_PERIODIC = VCLOCK_FLAG_PERIODIC,
    MTIMER_FLAG_PAUSED = VCLOCK_FLAG_PAUSED,
};

struct MTimerInfo {
    uint32_t period_ms;
    MTimerFunc callback;
    uint32_t flags;
};

// Arms node to fire first after ceil(first_ms / 100) + 2 ticks, then every
// ceil(period_ms / 100) ticks (at least one). user_data: 16 bytes or null.
// 0; -34 when the service could not start.
int MTimer_AddExt(MTimer *node, uint32_t first_ms, uint32_t period_ms, uint32_t flags, MTimerFunc callback,
                  const void *user_data);
int MTimer_Add(MTimer *node, uint32_t period_ms, uint32_t flags, MTimerFunc callback, const void *user_data);
// Disarms; once it returns no callback of node runs any more (unless called
// from a callback on "MTimer", which is then still running), so the caller
// may free the object. Must not be called with the wheel's lock held.
int MTimer_Del(MTimer *node);
int MTimer_IsActive(const MTimer *node);
int MTimer_Pause(MTimer *node);
int MTimer_Resume(MTimer *node);
int MTimer_GetInfo(const MTimer *node, MTimerInfo *info);
int MTimer_ReSetTime(MTimer *node, uint32_t period_ms);
uint32_t MTimer_GetRemainMs(const MTimer *node);

// The service wheel (null before the service started). Holding its lock
// keeps the "MTimer" thread from ticking, which tests use to read a timer
// without a tick slipping in.
VclockWheel *MTimer_GetWheel();
