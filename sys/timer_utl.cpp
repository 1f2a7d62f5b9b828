/*
 * Keeps timers as pool entries found by id, each backed by a node in a timer wheel that calls back
 * into _timer_utl_expire when due. Create, resume and re-set arm a node carrying the service
 * pointer and the id, and the expiry uses that id to find the entry again under the lock. The user
 * callback then runs outside the lock, with its id published in utl->running so that a delete on
 * another thread can wait for it. An entry's current node pointer decides whether an expiry still
 * counts, so it changes only under the lock.
 */
#include "sys/timer_utl.h"

#include "base/err_utl.h"
#include "base/nap_hash.h"
#include "base/nap_utl.h"
#include "sys/thread_named.h"

#include <atomic>
#include <ctime>

#include <cstring>

namespace {

// The user data of every wheel node of the service.
struct NodeData {
    // Copied bytewise into the node's fixed-size data area, hence the size check below.
    TimerUtl *utl;
    uint32_t id;
};
static_assert(sizeof(NodeData) <= VCLOCK_DATA_SIZE);

// Holds the service lock for one scope, handing the caller's line to MUTEX_Lock; early returns
// release it too.
class UtlGuard {
public:
    UtlGuard(TimerUtl *utl, int line) : utl_(utl) { MUTEX_Lock(&utl_->lock, __FILE_NAME__, line); }
    ~UtlGuard() { MUTEX_Unlock(&utl_->lock); }
    UtlGuard(const UtlGuard &) = delete;
    UtlGuard &operator=(const UtlGuard &) = delete;

private:
    TimerUtl *utl_;
};

// A period of 0 ms would be a wheel period of 0 ticks, which the wheel
// cannot serve: it is raised to one tick.
uint32_t _timer_utl_ticks(const TimerUtl *utl, uint32_t ms)
{
    // Rounds up in 64 bits, so adding tick_ms - 1 cannot wrap. With a 100 ms tick, 250 ms gives
    // 349 / 100 = 3 ticks, and 0 ms gives 99 / 100 = 0, raised to 1 below.
    uint64_t ticks = (static_cast<uint64_t>(ms) + utl->tick_ms - 1) / utl->tick_ms;
    if (ticks == 0) ticks = 1;
    return ticks > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(ticks);
}

// Call with the lock held, and keep using the entry only while holding it: a delete on another
// thread may free it afterwards.
TimerUtlEntry *_timer_utl_find(TimerUtl *utl, uint32_t id)
{
    if (!utl->pool) return nullptr;
    return static_cast<TimerUtlEntry *>(NAP_GetByID(utl->pool, id));
}

// The service whose callback the calling thread is running, if any.
thread_local const TimerUtl *t_in_callback;

// running is a plain field, so every access after set-up has to go through this reference to stay
// atomic.
std::atomic_ref<uint32_t> _running(TimerUtl *utl) { return std::atomic_ref<uint32_t>(utl->running); }

// Works from the id, not an entry pointer, because the entry may have been deleted between the
// node coming due and the lock being taken.
void _timer_utl_expire(VclockTimer *node, void *data)
{
    NodeData nd;
    std::memcpy(&nd, data, sizeof(nd));
    TimerUtl *utl = nd.utl;
    TimerUtlEntry copy;
    {
        UtlGuard g(utl, __LINE__);
        TimerUtlEntry *e = _timer_utl_find(utl, nd.id);
        // Gone, or its node was replaced or released (pause, re-set) after
        // this one was already due: the expiry is stale.
        if (!e || e->node != node) return;
        // The callback gets this copy, so it may delete its own timer without pulling the data
        // from under itself. Changes it makes to the data are therefore lost before the next
        // expiry.
        copy = *e;
        // A fired one-shot keeps its entry and its node; the paused bit lets TimerUtl_Resume start
        // it again.
        if (!(e->flags & TIMER_FLAG_PERIODIC)) e->flags |= TIMER_FLAG_PAUSED;
        if (!copy.callback) return;
        // Marked under the lock, so that a delete that found the entry
        // waits for this callback before its caller frees what it uses.
        _running(utl).store(nd.id, std::memory_order_release);
    }
    // Saved and restored rather than cleared, so a callback that advances another service's wheel
    // leaves the outer marker intact.
    const TimerUtl *outer = t_in_callback;
    t_in_callback = utl;
    copy.callback(nd.id, copy.data);
    t_in_callback = outer;
    _running(utl).store(0, std::memory_order_release);
    _running(utl).notify_all();
}

// A fresh wheel node for the entry; armed unless flags hold the paused bit.
VclockTimer *_timer_utl_arm(TimerUtl *utl, uint32_t id, uint32_t period_ms, uint32_t flags)
{
    uint32_t ticks = _timer_utl_ticks(utl, period_ms);
    alignas(8) unsigned char data[VCLOCK_DATA_SIZE] = {};
    NodeData nd{utl, id};
    std::memcpy(data, &nd, sizeof(nd));
    // The bits are passed on untranslated, so the TIMER_FLAG_ and VCLOCK_FLAG_ values for periodic
    // and paused must agree.
    uint32_t node_flags = flags & (VCLOCK_FLAG_PERIODIC | VCLOCK_FLAG_PAUSED);
    return VCLOCK_CreateTimer(utl->wheel, ticks, ticks, node_flags, _timer_utl_expire, data);
}

void _timer_utl_thread(void *block)
{
    TimerUtl *utl;
    std::memcpy(&utl, block, sizeof(utl));
    // One sleep per tick; the time a tick takes is not made up for.
    for (;;) {
        timespec ts{static_cast<time_t>(utl->tick_ms / 1000), static_cast<long>(utl->tick_ms % 1000) * 1000000L};
        // An interrupted sleep writes the time left back into ts, so the loop sleeps only the
        // remainder.
        while (nanosleep(&ts, &ts) != 0) {}
        VCLOCK_Tick(utl->wheel);
    }
}

}  // namespace

int TimerUtl_InitNoThread(TimerUtl *utl, uint32_t tick_ms)
{
    std::memset(static_cast<void *>(utl), 0, sizeof(*utl));
    MUTEX_InitRecursive(&utl->lock);
    if (tick_ms == 0) {
        ERR_SET(RC_BAD_PARAMS, nullptr);
        return RC_BAD_PARAMS;
    }
    utl->tick_ms = tick_ms;
    NapCreateInfo ci{nullptr, static_cast<int32_t>(TIMER_UTL_CAPACITY), sizeof(TimerUtlEntry)};
    utl->pool = NAP_CreateHash(&ci);
    if (!utl->pool || NAP_SetIDGeneration(utl->pool, TIMER_UTL_GEN_MASK, TIMER_UTL_CAPACITY) != 0 ||
        !(utl->wheel = VCLOCK_Create(1))) {
        NAP_Destroy(utl->pool);
        utl->pool = nullptr;
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    return 0;
}

int TimerUtl_Init(TimerUtl *utl, uint32_t tick_ms)
{
    int rc = TimerUtl_InitNoThread(utl, tick_ms);
    if (rc != 0) return rc;
    alignas(8) unsigned char block[THREAD_BLOCK_SIZE] = {};
    // The block carries the pointer, not the service, so utl must stay valid for as long as the
    // endless thread runs.
    std::memcpy(block, &utl, sizeof(utl));
    if (ThreadNamed_Create("Timer", nullptr, _timer_utl_thread, block) == 0) return RC_ERROR;
    return 0;
}

// Takes no lock, so nothing else may still be using the service or ticking its wheel.
void TimerUtl_Fini(TimerUtl *utl)
{
    if (utl->pool) {
        // The entries' wheel nodes go with the wheel; the pool frees the entries.
        for (int i = NAP_GetNextIndex(utl->pool, -1); i >= 0; i = NAP_GetNextIndex(utl->pool, i)) {
            auto *e = static_cast<TimerUtlEntry *>(NAP_GetByIndex(utl->pool, static_cast<uint32_t>(i)));
            if (e && e->node) VCLOCK_FreeTimer(utl->wheel, e->node);
        }
        NAP_Destroy(utl->pool);
        utl->pool = nullptr;
    }
    VCLOCK_Destroy(utl->wheel);
    utl->wheel = nullptr;
    MUTEX_Destroy(&utl->lock);
}

// The lock is held from allocation until e->node is set; an expiry on the timer thread cannot see
// a half-built entry.
uint32_t TimerUtl_Create(TimerUtl *utl, uint32_t period_ms, uint32_t flags, TimerUtlFunc callback, const void *data)
{
    UtlGuard g(utl, __LINE__);
    auto *e = utl->pool ? static_cast<TimerUtlEntry *>(NAP_AllocZero(utl->pool)) : nullptr;
    if (!e) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return 0;
    }
    e->flags = flags & (TIMER_FLAG_PERIODIC | TIMER_FLAG_PAUSED);
    e->period = period_ms;
    e->callback = callback;
    // Copies a full 16 bytes whatever the caller's type, so data must point to at least that many
    // readable bytes.
    if (data) std::memcpy(e->data, data, sizeof(e->data));
    auto id = static_cast<uint32_t>(NAP_GetID(utl->pool, e));
    e->node = _timer_utl_arm(utl, id, period_ms, e->flags);
    if (!e->node) {
        NAP_Free(utl->pool, e);
        ERR_SET(RC_ERROR, nullptr);
        return 0;
    }
    return id;
}

int TimerUtl_Delete(TimerUtl *utl, uint32_t id)
{
    if (id == 0) {
        ERR_SET(RC_NO_SUCH, nullptr);
        return RC_NO_SUCH;
    }
    {
        UtlGuard g(utl, __LINE__);
        TimerUtlEntry *e = _timer_utl_find(utl, id);
        if (!e) return 0;
        if (e->node) VCLOCK_FreeTimer(utl->wheel, e->node);
        NAP_Free(utl->pool, e);
    }
    // The wait comes after the lock is released, because the running callback may itself need the
    // lock to finish.
    if (t_in_callback == utl) return 0;  // its own thread: waiting would never end
    for (uint32_t r = _running(utl).load(std::memory_order_acquire); r == id;
         r = _running(utl).load(std::memory_order_acquire))
        _running(utl).wait(r, std::memory_order_acquire);
    return 0;
}

int TimerUtl_GetInfo(TimerUtl *utl, uint32_t id, TimerUtlInfo *info)
{
    if (id == 0) {
        ERR_SET(RC_BAD_PARAMS, nullptr);
        return RC_BAD_PARAMS;
    }
    UtlGuard g(utl, __LINE__);
    TimerUtlEntry *e = _timer_utl_find(utl, id);
    if (!e) return RC_NOT_FOUND;
    info->period = e->period;
    info->callback = e->callback;
    info->flags = e->flags;
    return 0;
}

// The time left is not kept: freeing the node drops it, and a later resume starts a whole period.
// A node already due no longer matches the null pointer and is ignored.
int TimerUtl_Pause(TimerUtl *utl, uint32_t id)
{
    UtlGuard g(utl, __LINE__);
    TimerUtlEntry *e = id ? _timer_utl_find(utl, id) : nullptr;
    if (!e) {
        ERR_SET(RC_NO_SUCH, nullptr);
        return RC_NO_SUCH;
    }
    if (e->flags & TIMER_FLAG_PAUSED) return 0;
    if (e->node) VCLOCK_FreeTimer(utl->wheel, e->node);
    e->node = nullptr;
    e->flags |= TIMER_FLAG_PAUSED;
    return 0;
}

int TimerUtl_Resume(TimerUtl *utl, uint32_t id)
{
    UtlGuard g(utl, __LINE__);
    TimerUtlEntry *e = id ? _timer_utl_find(utl, id) : nullptr;
    if (!e) {
        ERR_SET(RC_NO_SUCH, nullptr);
        return RC_NO_SUCH;
    }
    if (!(e->flags & TIMER_FLAG_PAUSED)) return 0;
    // Arms the new node before freeing any old one, so a failure leaves the timer paused and
    // unchanged.
    VclockTimer *node = _timer_utl_arm(utl, id, e->period, e->flags & ~TIMER_FLAG_PAUSED);
    if (!node) {
        ERR_SET(RC_ERROR, nullptr);
        return RC_ERROR;
    }
    if (e->node) VCLOCK_FreeTimer(utl->wheel, e->node);  // a fired one-shot's node
    e->node = node;
    e->flags &= ~TIMER_FLAG_PAUSED;
    return 0;
}

int TimerUtl_ReSetTime(TimerUtl *utl, uint32_t id, uint32_t period_ms)
{
    UtlGuard g(utl, __LINE__);
    TimerUtlEntry *e = id ? _timer_utl_find(utl, id) : nullptr;
    if (!e) {
        ERR_SET(RC_NO_SUCH, nullptr);
        return RC_NO_SUCH;
    }
    // Passing e->flags carries the paused bit over, so a paused timer or a fired one-shot gets a
    // node that does not run. The old node and period stay in force if this fails.
    VclockTimer *node = _timer_utl_arm(utl, id, period_ms, e->flags);
    if (!node) {
        ERR_SET(RC_ERROR, nullptr);
        return RC_ERROR;
    }
    if (e->node) VCLOCK_FreeTimer(utl->wheel, e->node);
    e->node = node;
    e->period = period_ms;
    return 0;
}
