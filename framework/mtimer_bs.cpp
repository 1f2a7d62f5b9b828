#include "framework/mtimer_bs.h"

#include "base/err_utl.h"
#include "sys/thread_named.h"
#include "sys/time_utl.h"

#include <atomic>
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
    return VCLOCK_AddTimer(g_mtimer.wheel, node, _mtimer_ms2ticks(first_ms) + 1, _mtimer_period_ticks(period_ms),
                           flags, callback, user_data);
}

int MTimer_Add(MTimer *node, uint32_t period_ms, uint32_t flags, MTimerFunc callback, const void *user_data)
{
    return MTimer_AddExt(node, period_ms, period_ms, flags, callback, user_data);
}

int MTimer_Del(MTimer *node)
{
    if (g_mtimer.wheel == nullptr) return VCLOCK_IsTimerActive(node) ? RC_NOT_INIT : 0;
    return _VCLOCK_DelTimer(g_mtimer.wheel, node);
}

int MTimer_IsActive(const MTimer *node) { return VCLOCK_IsTimerActive(node); }

int MTimer_Pause(MTimer *node)
{
    if (g_mtimer.wheel == nullptr) return RC_NOT_INIT;
    return VCLOCK_PauseTimer(g_mtimer.wheel, node);
}

int MTimer_Resume(MTimer *node)
{
    if (g_mtimer.wheel == nullptr) return RC_NOT_INIT;
    return VCLOCK_ResumeTimer(g_mtimer.wheel, node, 1);
}

int MTimer_GetInfo(const MTimer *node, MTimerInfo *info)
{
    if (g_mtimer.wheel == nullptr) return RC_NOT_INIT;
    VclockTimerInfo vi{};
    int rc = VCLOCK_GetTimerInfo(g_mtimer.wheel, node, &vi);
    if (rc < 0) return rc;
    info->period_ms = vi.period * MTIMER_TICK_MS;
    info->callback = vi.callback;
    info->flags = vi.flags;
    return rc;
}

int MTimer_ReSetTime(MTimer *node, uint32_t period_ms)
{
    if (g_mtimer.wheel == nullptr) return RC_NOT_INIT;
    return VCLOCK_ReSetTimer(g_mtimer.wheel, node, 1, _mtimer_period_ticks(period_ms));
}

uint32_t MTimer_GetRemainMs(const MTimer *node)
{
    if (g_mtimer.wheel == nullptr) return 0;
    return VCLOCK_GetRemainTicks(g_mtimer.wheel, node) * MTIMER_TICK_MS;
}

VclockWheel *MTimer_GetWheel() { return g_mtimer.wheel; }
