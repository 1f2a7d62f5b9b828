#include "framework/vtimer_bs.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/msgque_utl.h"
#include "framework/syscfg_bs.h"
#include "framework/sysinfo.h"
#include "sys/event_utl.h"
#include "sys/thread_named.h"
#include "sys/time_utl.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace {

struct VTimerSlot {
    uint8_t used;
    uint32_t flags;
    uint32_t id;
    uint32_t period;    // ms
    uint32_t timer_id;  // of the process timer
    VTimerFunc callback;
    alignas(8) unsigned char data[16];
};

// An expiry on its way from the process timer's thread to "VTimer".
struct VTimerMsg {
    uint32_t type;
    uint32_t timer_id;
    uint32_t id;
    uint32_t spare;
};
static_assert(sizeof(VTimerMsg) == MSGQUE_MSG_SIZE);

enum : uint32_t { VTIMER_MSG_EXPIRE = 1, VTIMER_EVENT_EXPIRE = 1 };

struct VTimerService {
    uint32_t capacity;
    uint32_t first_free;  // every slot below it is used; under the SPLX lock
    uint16_t *gens;
    VTimerSlot *slots;
    EventUtl *event;
    MsgQue *queue;
    std::atomic<uint32_t> claimed;
    std::atomic<uint32_t> started;
    std::atomic<uint32_t> ready;  // the start succeeded
    std::atomic<const VTimerTimerOps *> ops;
    std::atomic<uint32_t> running;  // id whose callback runs on "VTimer", or 0
};

const VTimerTimerOps kProcessTimers = {
    TM_TimerCreate, TM_TimerDelete, TM_TimerPause, TM_TimerResume, TM_TimerReSetTime,
};

VTimerService g_vt = {0, 0, nullptr, nullptr, nullptr, nullptr, {0}, {0}, {0}, {&kProcessTimers}, {0}};

// Set on the "VTimer" thread: a delete from a callback must not wait for it.
thread_local bool t_on_vtimer;

class SplxGuard {
public:
    explicit SplxGuard(int line) { SPLX_Lock(__FILE_NAME__, line); }
    ~SplxGuard() { SPLX_Unlock(); }
    SplxGuard(const SplxGuard &) = delete;
    SplxGuard &operator=(const SplxGuard &) = delete;
};

const VTimerTimerOps *_vtimer_ops() { return g_vt.ops.load(std::memory_order_acquire); }

// The slot an id points at, or null when its index is outside the table.
// Whether the slot still belongs to the id is checked under the lock.
VTimerSlot *_vtimer_slot(uint32_t id)
{
    if (g_vt.ready.load(std::memory_order_acquire) == 0) return nullptr;
    uint32_t index = (id & VTIMER_SLOT_MASK) - 1u;  // low bits 0 wrap past any capacity
    return index < g_vt.capacity ? &g_vt.slots[index] : nullptr;
}

// A deleted VTimer's id is refused at once, not only after its slot is
// handed out again: operations on a free slot would touch a process timer
// that is gone.
bool _vtimer_owns(const VTimerSlot *s, uint32_t id) { return s->used && s->id == id; }

void _vtimer_release_slot(VTimerSlot *s)
{
    s->used = 0;
    s->id = 0;
    s->callback = nullptr;
    auto index = static_cast<uint32_t>(s - g_vt.slots);
    if (index < g_vt.first_free) g_vt.first_free = index;
}

// On the process timer's thread: hand the expiry over and wake "VTimer".
void _vtimer_expire(uint32_t timer_id, void *data)
{
    VTimerMsg m{VTIMER_MSG_EXPIRE, timer_id, 0, 0};
    std::memcpy(&m.id, data, sizeof(m.id));
    // A full queue means "VTimer" is far behind: the expiry is dropped
    // rather than holding up every other process timer.
    if (MSGQUE_Push(g_vt.queue, &m) != 0) return;
    EventUtl_Post(g_vt.event, VTIMER_EVENT_EXPIRE);
}

void _vtimer_dispatch(const VTimerMsg &m)
{
    if (m.type != VTIMER_MSG_EXPIRE) return;
    uint32_t index = (m.id & VTIMER_SLOT_MASK) - 1u;
    if (index >= g_vt.capacity) return;
    VTimerSlot copy;
    {
        SplxGuard g(__LINE__);
        VTimerSlot *s = &g_vt.slots[index];
        if (!_vtimer_owns(s, m.id)) return;
        copy = *s;
        if (!(s->flags & VTIMER_FLAG_PERIODIC)) s->flags |= VTIMER_FLAG_PAUSED;
        // Late expiries of a paused VTimer are swallowed here.
        if ((copy.flags & VTIMER_FLAG_PAUSED) || !copy.callback) return;
        // Marked under the lock, so that a delete that still found the slot
        // waits for this callback before its caller frees what it uses.
        g_vt.running.store(m.id, std::memory_order_release);
    }
    copy.callback(m.id, copy.data);
    g_vt.running.store(0, std::memory_order_release);
    g_vt.running.notify_all();
}

void _vtimer_thread(void *)
{
    t_on_vtimer = true;
    for (;;) {
        uint64_t got = 0;
        if (EventUtl_Wait(g_vt.event, VTIMER_EVENT_EXPIRE, &got, EVENT_WAKE_ON_POST, 0) != 0) continue;
        if (!(got & VTIMER_EVENT_EXPIRE)) continue;
        VTimerMsg m;
        while (MSGQUE_Pop(g_vt.queue, &m) == 0) _vtimer_dispatch(m);
    }
}

void _vtimer_free_tables()
{
    MEM_Free(g_vt.gens, __FILE_NAME__, __LINE__);
    MEM_Free(g_vt.slots, __FILE_NAME__, __LINE__);
    g_vt.gens = nullptr;
    g_vt.slots = nullptr;
}

bool _vtimer_start()
{
    uint32_t capacity = VTimer_ReadCapacity();
    // One byte at least, so a capacity of 0 still gets distinct blocks.
    size_t n = capacity ? capacity : 1;
    g_vt.gens = static_cast<uint16_t *>(MEM_Malloc(n * sizeof(uint16_t), __FILE_NAME__, __LINE__));
    g_vt.slots = static_cast<VTimerSlot *>(MEM_Malloc(n * sizeof(VTimerSlot), __FILE_NAME__, __LINE__));
    if (g_vt.gens == nullptr || g_vt.slots == nullptr) {
        _vtimer_free_tables();
        return false;
    }
    std::memset(g_vt.gens, 0, n * sizeof(uint16_t));
    std::memset(static_cast<void *>(g_vt.slots), 0, n * sizeof(VTimerSlot));
    g_vt.capacity = capacity;
    g_vt.first_free = 0;
    g_vt.event = EventUtl_Create();
    if (g_vt.event != nullptr) {
        g_vt.queue = MSGQUE_Create(VTIMER_QUEUE_SIZE);
        if (g_vt.queue != nullptr) {
            if (ThreadNamed_Create("VTimer", nullptr, _vtimer_thread, nullptr) != 0) return true;
            MSGQUE_Delete(g_vt.queue);
            g_vt.queue = nullptr;
        }
        EventUtl_Delete(g_vt.event);
        g_vt.event = nullptr;
    }
    g_vt.capacity = 0;
    _vtimer_free_tables();
    return false;
}

void _vtimer_InitOnce()
{
    uint32_t expected = 0;
    if (!g_vt.claimed.compare_exchange_strong(expected, 1)) {
        while (g_vt.started.load() == 0) usleep(100);
        return;
    }
    if (_vtimer_start())
        g_vt.ready.store(1);
    else
        ERR_SET(RC_ERROR, "_vtimer_InitOnce");
    g_vt.started.store(1);
}

}  // namespace

uint32_t VTimer_ReadCapacity()
{
    unsigned n = 0;
    if (SYSCFG_GetKeyValueAsUint("vtimer", "capacity", &n) != 0) return VTIMER_DEFAULT_CAPACITY;
    return n > VTIMER_MAX_CAPACITY ? VTIMER_MAX_CAPACITY : n;
}

uint32_t VTimer_GetCapacity() { return g_vt.ready.load() ? g_vt.capacity : 0; }

void VTimer_SetTimerOps(const VTimerTimerOps *ops)
{
    g_vt.ops.store(ops ? ops : &kProcessTimers, std::memory_order_release);
}

uint32_t VTimer_Add(uint32_t period_ms, uint32_t flags, VTimerFunc callback, const void *user_data)
{
    if (g_vt.started.load() == 0) _vtimer_InitOnce();
    if (g_vt.ready.load() == 0) {
        BS_WARN("VTimer not init");
        return 0;
    }
    flags &= VTIMER_FLAG_PERIODIC | VTIMER_FLAG_PAUSED;
    VTimerSlot *s = nullptr;
    uint32_t id = 0;
    {
        SplxGuard g(__LINE__);
        uint32_t index = g_vt.first_free;
        while (index < g_vt.capacity && g_vt.slots[index].used) index++;
        if (index >= g_vt.capacity) return 0;
        s = &g_vt.slots[index];
        s->period = period_ms;
        s->callback = callback;
        s->flags = flags;
        s->timer_id = 0;
        if (user_data)
            std::memcpy(s->data, user_data, sizeof(s->data));
        else
            std::memset(s->data, 0, sizeof(s->data));
        // The id is in the slot before the lock is released: a late expiry
        // of the slot's previous VTimer must find another id there, never
        // the new timer's callback under the old id.
        id = (uint32_t{g_vt.gens[index]} << VTIMER_GEN_SHIFT) | (index + 1);
        g_vt.gens[index]++;
        s->id = id;
        s->used = 1;
        g_vt.first_free = index + 1;
    }
    alignas(8) unsigned char key[16] = {};
    std::memcpy(key, &id, sizeof(id));
    uint32_t timer_id = _vtimer_ops()->create(period_ms, flags, _vtimer_expire, key);
    {
        SplxGuard g(__LINE__);
        // The id may already have been deleted (by its own callback after an
        // early first expiry): the slot is then no longer this VTimer's and
        // the process timer has nobody left to stop it.
        const bool deleted = !_vtimer_owns(s, id);
        if (timer_id != 0 && !deleted) {
            s->timer_id = timer_id;
            return id;
        }
        if (!deleted) _vtimer_release_slot(s);
    }
    // A process timer here outlived its VTimer: the id was handed out and
    // deleted, so it is still the answer.
    if (timer_id != 0) {
        _vtimer_ops()->del(timer_id);
        return id;
    }
    BS_WARN("Can't create timer");
    return 0;
}

int VTimer_Delete(uint32_t id)
{
    VTimerSlot *s = _vtimer_slot(id);
    if (s == nullptr) return 0;
    uint32_t timer_id;
    {
        SplxGuard g(__LINE__);
        if (!_vtimer_owns(s, id)) return 0;
        timer_id = s->timer_id;
        _vtimer_release_slot(s);
    }
    _vtimer_ops()->del(timer_id);
    if (t_on_vtimer) return 0;
    for (uint32_t r = g_vt.running.load(std::memory_order_acquire); r == id;
         r = g_vt.running.load(std::memory_order_acquire))
        g_vt.running.wait(r, std::memory_order_acquire);
    return 0;
}

int VTimer_Pause(uint32_t id)
{
    VTimerSlot *s = _vtimer_slot(id);
    if (s == nullptr) return 0;
    uint32_t timer_id;
    {
        SplxGuard g(__LINE__);
        if (!_vtimer_owns(s, id)) return 0;
        s->flags |= VTIMER_FLAG_PAUSED;
        timer_id = s->timer_id;
    }
    _vtimer_ops()->pause(timer_id);
    return 0;
}

int VTimer_Resume(uint32_t id)
{
    VTimerSlot *s = _vtimer_slot(id);
    if (s == nullptr) return 0;
    uint32_t timer_id;
    {
        SplxGuard g(__LINE__);
        if (!_vtimer_owns(s, id)) return 0;
        if (!(s->flags & VTIMER_FLAG_PAUSED)) {
            ERR_SET(RC_NO_PERMIT, "VTimer_Resume");
            return RC_NO_PERMIT;
        }
        s->flags &= ~VTIMER_FLAG_PAUSED;
        timer_id = s->timer_id;
    }
    int rc = _vtimer_ops()->resume(timer_id);
    if (rc < 0) {
        // The process timer stays paused, and so does the VTimer.
        SplxGuard g(__LINE__);
        if (_vtimer_owns(s, id)) s->flags |= VTIMER_FLAG_PAUSED;
        return rc;
    }
    return 0;
}

int VTimer_GetInfo(uint32_t id, VTimerInfo *info)
{
    VTimerSlot *s = _vtimer_slot(id);
    if (s == nullptr || info == nullptr) return 0;
    SplxGuard g(__LINE__);
    if (!_vtimer_owns(s, id)) return 0;
    info->period_ms = s->period;
    info->callback = s->callback;
    info->flags = s->flags;
    return 0;
}

int VTimer_ReSetTime(uint32_t id, uint32_t period_ms)
{
    VTimerSlot *s = _vtimer_slot(id);
    if (s == nullptr) return 0;
    uint32_t timer_id;
    {
        SplxGuard g(__LINE__);
        if (!_vtimer_owns(s, id)) return 0;
        timer_id = s->timer_id;
    }
    if (_vtimer_ops()->reset(timer_id, period_ms) < 0) {
        ERR_SET(RC_ERROR, "VTimer_ReSetTime");
        return RC_ERROR;
    }
    SplxGuard g(__LINE__);
    if (_vtimer_owns(s, id)) s->period = period_ms;
    return 0;
}
