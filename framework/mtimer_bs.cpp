#include "framework/mtimer_bs.h"

#include "base/err_utl.h"
#include "sys/thread_named.h"
#include "sys/time_utl.h"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

struct MTimerService {
    VclockWheel *wheel;
    int fd;
    std::atomic<uint32_t> claimed;
    std::atomic<uint32_t> started;
};

MTimerService g_mtimer = {nullptr, -1, {0}, {0}};

uint32_t _mtimer_ms2ticks(uint32_t ms) { return ms / MTIMER_TICK_MS + (ms % MTIMER_TICK_MS != 0); }

// The wheel cannot serve a period of 0 ticks: a periodic timer would fire on
// every tick forever at the same expiry, so such periods become one tick.
uint32_t _mtimer_period_ticks(uint32_t ms)
{
    uint32_t t = _mtimer_ms2ticks(ms);
    return t ? t : 1;
}

void _mtimer_thread(void *)
{
    for (;;) {
        uint64_t expirations = 0;
        ssize_t n = read(g_mtimer.fd, &expirations, sizeof(expirations));
        // Several elapsed periods in one read still make one tick: a late
        // thread does not fire a burst of timers at once.
        if (n > 0) VCLOCK_Tick(g_mtimer.wheel);
    }
}

void _mtimer_InitOnce()
{
    uint32_t expected = 0;
    if (!g_mtimer.claimed.compare_exchange_strong(expected, 1)) {
        while (g_mtimer.started.load() == 0) usleep(1000);
        return;
    }
    VclockWheel *wheel = VCLOCK_Create(1);
    if (wheel == nullptr) {
        ERR_SET(RC_ERROR, "_mtimer_InitOnce");
    } else {
        int fd = TimerFd_Create(MTIMER_TICK_MS, 0);
        if (fd < 0) {
            VCLOCK_Destroy(wheel);
            ERR_SET(RC_ERROR, "_mtimer_InitOnce");
        } else {
            g_mtimer.wheel = wheel;
            g_mtimer.fd = fd;
            if (ThreadNamed_Create("MTimer", nullptr, _mtimer_thread, nullptr) == 0) {
                g_mtimer.wheel = nullptr;
                g_mtimer.fd = -1;
                VCLOCK_Destroy(wheel);
                TimerFd_Close(fd);
                BS_WARN("Can't crete MTimer thread!");
                ERR_SET(RC_ERROR, "_mtimer_InitOnce");
            }
        }
    }
    g_mtimer.started.store(1);
}

// The wheel once the service has started; other threads may call in while
// the first MTimer_Add is still setting it up.
VclockWheel *_mtimer_wheel() { return g_mtimer.started.load(std::memory_order_acquire) ? g_mtimer.wheel : nullptr; }

// Ticks back to milliseconds; periods near 2^32 ms round up past what 32
// bits hold, so the result saturates.
uint32_t _mtimer_ticks2ms(uint64_t ticks)
{
    uint64_t ms = ticks * MTIMER_TICK_MS;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

int MTimer_AddExt(MTimer *node, uint32_t first_ms, uint32_t period_ms, uint32_t flags, MTimerFunc callback,
                  const void *user_data)
{
    if (g_mtimer.started.load() == 0) _mtimer_InitOnce();
    if (g_mtimer.fd < 0) {
        BS_WARN("MTimer not init");
        ERR_SET(RC_NOT_INIT, "MTimer_AddExt");
        return RC_NOT_INIT;
    }
    return VCLOCK_AddTimer(g_mtimer.wheel, node, _mtimer_ms2ticks(first_ms) + 1, _mtimer_period_ticks(period_ms), flags,
                           callback, user_data);
}

int MTimer_Add(MTimer *node, uint32_t period_ms, uint32_t flags, MTimerFunc callback, const void *user_data)
{
    return MTimer_AddExt(node, period_ms, period_ms, flags, callback, user_data);
}

int MTimer_Del(MTimer *node)
{
    VclockWheel *w = _mtimer_wheel();
    if (w == nullptr) return VCLOCK_IsTimerActive(node) ? RC_NOT_INIT : 0;
    const int rc = _VCLOCK_DelTimer(w, node);
    // The caller frees the object that embeds the node next: a callback of
    // it still running on "MTimer" must be over by then.
    if (rc == 0) VCLOCK_WaitCallback(w, node);
    return rc;
}

int MTimer_IsActive(const MTimer *node) { return VCLOCK_IsTimerActive(node); }

int MTimer_Pause(MTimer *node)
{
    VclockWheel *w = _mtimer_wheel();
    if (w == nullptr) return RC_NOT_INIT;
    return VCLOCK_PauseTimer(w, node);
}

int MTimer_Resume(MTimer *node)
{
    VclockWheel *w = _mtimer_wheel();
    if (w == nullptr) return RC_NOT_INIT;
    return VCLOCK_ResumeTimer(w, node, 1);
}

int MTimer_GetInfo(const MTimer *node, MTimerInfo *info)
{
    VclockWheel *w = _mtimer_wheel();
    if (w == nullptr) return RC_NOT_INIT;
    VclockTimerInfo vi{};
    int rc = VCLOCK_GetTimerInfo(w, node, &vi);
    if (rc < 0) return rc;
    info->period_ms = _mtimer_ticks2ms(vi.period);
    info->callback = vi.callback;
    info->flags = vi.flags;
    return rc;
}

int MTimer_ReSetTime(MTimer *node, uint32_t period_ms)
{
    VclockWheel *w = _mtimer_wheel();
    if (w == nullptr) return RC_NOT_INIT;
    return VCLOCK_ReSetTimer(w, node, 1, _mtimer_period_ticks(period_ms));
}

uint32_t MTimer_GetRemainMs(const MTimer *node)
{
    VclockWheel *w = _mtimer_wheel();
    if (w == nullptr) return 0;
    return _mtimer_ticks2ms(VCLOCK_GetRemainTicks(w, node));
}

VclockWheel *MTimer_GetWheel() { return _mtimer_wheel(); }
