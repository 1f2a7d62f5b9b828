/*
 * Runs one poll loop on its own thread and uses its tick to call tick hooks and then periodic
 * timer callbacks. Init publishes the loop in g_poll before starting the thread, which re-enters
 * MyPoll_Run until Stop raises g_stopping and wakes it through an eventfd. Registration can come
 * from other threads while the loop ticks, because slots and hooks are atomics claimed by
 * compare-exchange. Stop waits for g_left before it frees the loop and empties the slots.
 */
#include "ovlyc/ovlyc_main.h"

#include "base/err_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/thread_named.h"
#include "sys/time_utl.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>

namespace {

constexpr const char *kFile = "ovlyc_main.c";
constexpr int kTickHooks = 4;

constinit RcuCtx g_rcu{};
constinit std::atomic<MyPoll *> g_poll{nullptr};
constinit OvlycTimers g_timers{};
constinit std::atomic<OvlycClockFunc> g_clock{nullptr};
constinit std::atomic<void (*)(void)> g_tick_hooks[kTickHooks]{};
// OVLYC_MAIN_Stop asks the thread to leave and waits until it has.
constinit std::atomic<bool> g_stopping{false};
constinit std::atomic<bool> g_left{false};

// Class periods in seconds; the 10 ms class runs on every tick.
constexpr uint64_t kPeriodSec[OVLYC_TIMER_CLASSES] = {0, 1, 5, 10, 60};

uint64_t _raw_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Visits every slot of the class without a lock. A callback registered during the pass runs in
// this pass or on the class's next firing, depending on whether its slot was already visited.
void _run_class(OvlycTimers *t, int cls)
{
    for (auto &slot : t->slots[cls]) {
        OvlycTimerFunc fn = slot.load(std::memory_order_acquire);
        if (fn) (void)fn();
    }
}

// The loop's 10 ms processor; the loop holds a read section of the domain.
void _ovlyc_main_timeout(MyPoll *, uintptr_t)
{
    for (auto &h : g_tick_hooks) {
        void (*fn)(void) = h.load(std::memory_order_acquire);
        if (fn) fn();
    }
    ovlyc_timers_run(&g_timers, OVLYC_MAIN_Now(), OVLYC_MAIN_PerSec());
}

void _ovlyc_main_thread(void *)
{
    MyPoll *loop = g_poll.load(std::memory_order_acquire);
    // MyPoll_Run only returns on a callback's failure; the overlay keeps
    // serving whatever one callback reported, until it is stopped.
    while (!g_stopping.load(std::memory_order_acquire)) (void)MyPoll_Run(loop);
    // The thread's last use of shared state: once this is true, Stop may destroy the loop, so
    // nothing after it may touch loop.
    g_left.store(true, std::memory_order_release);
    g_left.notify_all();
}

// The stop descriptor's event: a failure, which ends MyPoll_Run.
int _ovlyc_main_stop_event(MyPoll *, int, uint32_t, void *) { return RC_ERROR; }

int _reg(int cls, OvlycTimerFunc fn, const char *op)
{
    int r = ovlyc_timers_reg(&g_timers, cls, fn);
    if (r < 0) ERR_Set(r, "timer slots", kFile, op, __LINE__);
    return r;
}

}  // namespace

// The stores are relaxed and last is plain memory, so no other thread may be running this set
// meanwhile.
void ovlyc_timers_init(OvlycTimers *timers)
{
    for (auto &cls : timers->slots)
        for (auto &slot : cls) slot.store(nullptr, std::memory_order_relaxed);
    for (auto &l : timers->last) l = 0;
}

int ovlyc_timers_reg(OvlycTimers *timers, int cls, OvlycTimerFunc fn)
{
    if (!timers || !fn || cls < 0 || cls >= OVLYC_TIMER_CLASSES) return RC_BAD_PARAMS;
    for (auto &slot : timers->slots[cls]) {
        // Reset for each slot, because a failed exchange writes the slot's current callback into
        // it; carried over, it could match and overwrite a later slot.
        OvlycTimerFunc empty = nullptr;
        // One store fills a slot; the loop may already be ticking.
        if (slot.compare_exchange_strong(empty, fn, std::memory_order_acq_rel)) return 0;
    }
    return RC_FULL;
}

void ovlyc_timers_run(OvlycTimers *timers, uint64_t now_ns, uint64_t per_sec)
{
    _run_class(timers, OVLYC_TIMER_10MS);
    for (int cls = OVLYC_TIMER_1S; cls < OVLYC_TIMER_CLASSES; cls++) {
        // With per_sec 10^9 and the 1 s class last fired at 5.000 s, a tick at 5.995 s skips and
        // one at 6.003 s fires. The next firing is then due from 7.003 s, so lateness shifts the
        // schedule instead of causing extra runs.
        uint64_t &last = timers->last[cls];
        // Never fired: fires now, whatever the clock reads.
        if (last != 0 && now_ns - last < kPeriodSec[cls] * per_sec) continue;
        // 0 is reserved for never fired, so a clock reading of 0 is kept as 1.
        last = now_ns ? now_ns : 1;
        _run_class(timers, cls);
    }
}

extern "C" int OVLYC_MAIN_RcuInit(void)
{
    RCU_Init(&g_rcu);
    return 0;
}

extern "C" RcuCtx *OVLYC_MAIN_GetRcu(void) { return &g_rcu; }

extern "C" unsigned OVLYC_MAIN_ReadLock(void) { return RCU_ReadLock(&g_rcu); }

extern "C" void OVLYC_MAIN_ReadUnlock(unsigned epoch) { RCU_ReadUnlock(&g_rcu, epoch); }

extern "C" int OVLYC_MAIN_Init(void)
{
    if (g_poll.load(std::memory_order_acquire)) return 0;
    MyPoll *loop = MyPoll_Create();
    if (!loop) {
        return ERR_FAIL(RC_ERROR, "MyPoll_Create", kFile);
    }
    MyPoll_SetRcuState(loop, &g_rcu);
    if (MyPoll_SetTimeoutInterval(loop, OVLYC_MAIN_TICK_MS) != 0) {
        MyPoll_Destroy(loop);
        return ERR_FAIL(RC_ERROR, "MyPoll_SetTimeoutInterval", kFile);
    }
    (void)MyPoll_AddTimeoutProcesser(loop, _ovlyc_main_timeout, 0);
    // Must precede the thread's creation, since the thread loads this pointer once, at its start.
    g_poll.store(loop, std::memory_order_release);
    if (ThreadNamed_Create("ovlyc_main", nullptr, _ovlyc_main_thread, nullptr) == 0) {
        // Withdrawn before the loop is destroyed, so that OVLYC_MAIN_GetPoll stops handing it out.
        g_poll.store(nullptr, std::memory_order_release);
        MyPoll_Destroy(loop);
        return ERR_FAIL(RC_ERROR, "ovlyc_main", kFile);
    }
    return 0;
}

// Must not be called from a callback of the loop: the thread would wait for itself to leave.
void OVLYC_MAIN_Stop(void)
{
    MyPoll *loop = g_poll.load(std::memory_order_acquire);
    if (!loop) {
        // No thread reads the slots: emptied at once.
        ovlyc_timers_init(&g_timers);
        for (auto &h : g_tick_hooks) h.store(nullptr, std::memory_order_relaxed);
        return;
    }
    // Readable from the start: the loop sees it on its next wait.
    const int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        ERR_FAIL(RC_ERROR, "eventfd", kFile);
        return;
    }
    // Cleared before g_stopping is raised, because the thread may leave at once and its true must
    // not be overwritten.
    g_left.store(false, std::memory_order_relaxed);
    // Raised before the event is added; otherwise the thread could return from MyPoll_Run, still
    // read false and enter the loop again.
    g_stopping.store(true, std::memory_order_release);
    if (MyPoll_SetEvent(loop, fd, MYPOLL_EV_READ, _ovlyc_main_stop_event, nullptr) != 0) {
        g_stopping.store(false, std::memory_order_release);
        close(fd);
        return;
    }
    g_left.wait(false, std::memory_order_acquire);
    (void)MyPoll_DelFd(loop, fd);
    close(fd);
    g_poll.store(nullptr, std::memory_order_release);
    MyPoll_Destroy(loop);
    ovlyc_timers_init(&g_timers);
    for (auto &h : g_tick_hooks) h.store(nullptr, std::memory_order_relaxed);
    // Lowered last, after the thread has gone; left true, it would make the next Init's thread
    // leave without running the loop.
    g_stopping.store(false, std::memory_order_release);
}

extern "C" MyPoll *OVLYC_MAIN_GetPoll(void) { return g_poll.load(std::memory_order_acquire); }

extern "C" int OVLYC_MAIN_RegTimer10ms(OvlycTimerFunc fn)
{
    return _reg(OVLYC_TIMER_10MS, fn, "OVLYC_MAIN_RegTimer10ms");
}

extern "C" int OVLYC_MAIN_RegTimer1s(OvlycTimerFunc fn) { return _reg(OVLYC_TIMER_1S, fn, "OVLYC_MAIN_RegTimer1s"); }

extern "C" int OVLYC_MAIN_RegTimer5s(OvlycTimerFunc fn) { return _reg(OVLYC_TIMER_5S, fn, "OVLYC_MAIN_RegTimer5s"); }

extern "C" int OVLYC_MAIN_RegTimer10s(OvlycTimerFunc fn) { return _reg(OVLYC_TIMER_10S, fn, "OVLYC_MAIN_RegTimer10s"); }

extern "C" int OVLYC_MAIN_RegTimer1m(OvlycTimerFunc fn) { return _reg(OVLYC_TIMER_1M, fn, "OVLYC_MAIN_RegTimer1m"); }

uint64_t OVLYC_MAIN_Now(void)
{
    OvlycClockFunc clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : _raw_now();
}

void OVLYC_MAIN_SetClock(OvlycClockFunc clock) { g_clock.store(clock, std::memory_order_release); }

uint64_t OVLYC_MAIN_PerSec(void) { return OSTick_PerSec ? OSTick_PerSec : 1000000000ull; }

// Lock-free like the timer slots, but a full table is only returned as RC_FULL, not recorded
// through ERR_Set.
int OVLYC_MAIN_AddTickHook(void (*fn)(void))
{
    for (auto &h : g_tick_hooks) {
        void (*empty)(void) = nullptr;
        if (h.compare_exchange_strong(empty, fn, std::memory_order_acq_rel)) return 0;
    }
    return RC_FULL;
}
