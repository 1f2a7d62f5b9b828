// VTimer: timers addressed by a 32-bit id out of a fixed slot table, whose
// callbacks run on a thread of their own, "VTimer". Each VTimer rides on a
// timer of the process timer service; its expiry on the "Timer" thread is
// handed through a message queue to "VTimer", so timer work never runs on a
// poll loop nor holds up the other process timers. The service starts with
// the first VTimer_Add.
#pragma once

#include "sys/timer_utl.h"

#include <cstdint>

enum : uint32_t {
    VTIMER_FLAG_PERIODIC = 1u << 0,
    VTIMER_FLAG_PAUSED = 1u << 1,  // at creation: start paused; later also a fired one-shot
};

// The slot count: key "capacity" of section "vtimer" in "config.ini".
enum : uint32_t {
    VTIMER_DEFAULT_CAPACITY = 256,  // key missing or unreadable
    VTIMER_MAX_CAPACITY = 65535,    // larger values are cut to this
    VTIMER_QUEUE_SIZE = 128,        // expiries waiting for the "VTimer" thread
};

// Id = (generation << 16) | (slot index + 1); 0 is never an id.
enum : uint32_t { VTIMER_SLOT_MASK = 0xffffu, VTIMER_GEN_SHIFT = 16 };

typedef void (*VTimerFunc)(uint32_t id, void *user_data);  // user_data: the slot's 16 bytes, copied

struct VTimerInfo {
    uint32_t period_ms;
    VTimerFunc callback;
    uint32_t flags;
};

// Every operation but VTimer_Add does nothing and returns 0 for an id that
// no live VTimer has (its slot was freed or handed out again).
//
// A new id, or 0 when the service is down, every slot is used or the
// process timer cannot be made. user_data: 16 bytes or null.
uint32_t VTimer_Add(uint32_t period_ms, uint32_t flags, VTimerFunc callback, const void *user_data);
// Once it returns no callback of the id runs any more (unless called on
// "VTimer", from a callback), so the caller may free what it uses.
int VTimer_Delete(uint32_t id);
int VTimer_Pause(uint32_t id);
// 0; -14 when the VTimer is not paused.
int VTimer_Resume(uint32_t id);
int VTimer_GetInfo(uint32_t id, VTimerInfo *info);
// 0; -1 when the process timer refuses the new period.
int VTimer_ReSetTime(uint32_t id, uint32_t period_ms);

// The capacity the service takes when it starts: the setting, or the
// default, cut to VTIMER_MAX_CAPACITY.
uint32_t VTimer_ReadCapacity();
// The slot count of the running service; 0 before it started or when its
// start failed.
uint32_t VTimer_GetCapacity();

// The process timer service that VTimers ride on, as a table so that tests
// can drive the expiries themselves. The expiry callback is given to create
// and runs on whatever thread the service fires from.
struct VTimerTimerOps {
    uint32_t (*create)(uint32_t period_ms, uint32_t flags, TimerUtlFunc callback, const void *data);
    int (*del)(uint32_t id);
    int (*pause)(uint32_t id);
    int (*resume)(uint32_t id);
    int (*reset)(uint32_t id, uint32_t period_ms);
};
// Null restores the process timer service (TM_Timer*). Only while no VTimer
// exists: the existing ones keep ids of the table they were made with.
void VTimer_SetTimerOps(const VTimerTimerOps *ops);
