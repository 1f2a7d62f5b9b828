// A hierarchical timer wheel of six levels of 64 slots, advanced by its
// owner's tick. Nodes belong to the caller (or come from VCLOCK_CreateTimer);
// the wheel only links them.
#pragma once

#include "base/mutex_utl.h"

#include <cstddef>
#include <cstdint>

enum {
    VCLOCK_LEVELS = 6,
    VCLOCK_SLOTS = 64,
    VCLOCK_DATA_SIZE = 16,
};

enum : uint32_t {
    VCLOCK_FLAG_PERIODIC = 1u << 0,
    VCLOCK_FLAG_PAUSED = 1u << 1,  // at arming: start paused
};

enum : uint8_t { VCLOCK_WHEEL_LOCKED = 1u << 0 };

struct VclockTimer;
struct VclockSlot;

typedef void (*VclockTimerFunc)(VclockTimer *node, void *user_data);

// The links every slot and node begin with: {next, previous}.
struct VclockLink {
    VclockLink *next;
    VclockLink *prev;
};

struct VclockTimer {
    VclockLink link;
    VclockSlot *slot;  // armed exactly when set; written under the wheel's lock, read atomically
    uint32_t period;   // ticks
    uint32_t expiry;   // tick count at which it fires
    uint32_t flags;
    VclockTimerFunc callback;
    alignas(8) unsigned char data[VCLOCK_DATA_SIZE];
};

// An intrusive circular list of nodes; the head stands between last and first.
struct VclockSlot {
    VclockLink head;  // head.next = first node, head.prev = last node
    uint32_t count;
};

struct VclockWheel {
    uint8_t flags;
    Mutex lock;  // recursive, only with VCLOCK_WHEEL_LOCKED
    // The node whose callback VCLOCK_Tick is running with the lock released.
    VclockTimer *running;  // accessed atomically
    uint32_t ticks;
    uint32_t cursor[VCLOCK_LEVELS];
    VclockSlot slots[VCLOCK_LEVELS][VCLOCK_SLOTS];
};

struct VclockTimerInfo {
    uint32_t period;
    VclockTimerFunc callback;
    uint32_t flags;
};

int VCLOCK_Init(VclockWheel *wheel, int locked);
void VCLOCK_Fini(VclockWheel *wheel);
VclockWheel *VCLOCK_Create(int locked);
// Armed nodes are left as they are: neither freed nor called.
void VCLOCK_Destroy(VclockWheel *wheel);

// Sets the node up and, unless flags hold VCLOCK_FLAG_PAUSED, arms it to
// fire delay + 1 ticks from now (so delay 0 fires on the next tick). data is
// 16 bytes or null. A node armed on this wheel is moved; a fresh node needs
// no preparation.
int VCLOCK_AddTimer(VclockWheel *wheel, VclockTimer *node, uint32_t delay, uint32_t period, uint32_t flags,
                    VclockTimerFunc callback, const void *data);
VclockTimer *VCLOCK_CreateTimer(VclockWheel *wheel, uint32_t delay, uint32_t period, uint32_t flags,
                                VclockTimerFunc callback, const void *data);
// Disarms; -2 for a null node. A callback of the node already running on
// the ticking thread may still be running on return (see VCLOCK_WaitCallback).
int _VCLOCK_DelTimer(VclockWheel *wheel, VclockTimer *node);
// Returns once no callback of node runs on a locked wheel's ticking thread,
// at once when called from that thread (a callback deleting its own or
// another node). Called after disarming the node, it lets the caller free
// what the callback uses; the caller must not hold the wheel's lock.
void VCLOCK_WaitCallback(VclockWheel *wheel, const VclockTimer *node);
void VCLOCK_FreeTimer(VclockWheel *wheel, VclockTimer *node);
// Safe without the wheel's lock (the answer may change at once).
int VCLOCK_IsTimerActive(const VclockTimer *node);
int VCLOCK_PauseTimer(VclockWheel *wheel, VclockTimer *node);
// Arms a paused node delay ticks from now (callers pass at least 1); -30 when
// the node is not paused.
int VCLOCK_ResumeTimer(VclockWheel *wheel, VclockTimer *node, uint32_t delay);
// Stores the period and arms the node delay ticks from now, paused or not.
int VCLOCK_ReSetTimer(VclockWheel *wheel, VclockTimer *node, uint32_t delay, uint32_t period);
// Pushes the expiry back to one full period from now unless it is there already.
int VCLOCK_RestartTimer(VclockWheel *wheel, VclockTimer *node);
int VCLOCK_GetTimerInfo(VclockWheel *wheel, const VclockTimer *node, VclockTimerInfo *info);
// 0 for a node that is not armed (fresh, paused or fired once).
uint32_t VCLOCK_GetRemainTicks(VclockWheel *wheel, const VclockTimer *node);
void VCLOCK_SetTimerData(VclockTimer *node, VclockTimerFunc callback, const void *data);
// Advances one tick, cascades far nodes down and fires the due ones; the
// callbacks run with the wheel's lock released.
int VCLOCK_Tick(VclockWheel *wheel);
