/*
 * Checks the timer service through its public calls: the time left after adding a timer, how
 * pause, resume and a new period behave, and which thread runs the callbacks. User data travels as
 * raw bytes holding a pointer, which the callbacks copy out before they use the object. Tests that
 * compare exact times hold the wheel's lock, so they start the service first to be sure the wheel
 * exists. The last test relies on deletion waiting for a running callback.
 */
#include "framework/mtimer_bs.h"

#include "base/mutex_utl.h"
#include "sys/thread_named.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

struct Hits {
    std::atomic<int> count{0};
    std::atomic<uint32_t> thread{0};
};

void _on_fire(MTimer *, void *data)
{
    Hits *h = nullptr;
    // The data block holds the pointer's own bytes, so they are copied out rather than cast. An
    // all-zero block gives null and is ignored.
    std::memcpy(&h, data, sizeof(h));
    if (h == nullptr) return;
    h->thread.store(ThreadNamed_Self());
    // The count goes up last because waiters watch it: once they see it, the thread id is already
    // stored.
    h->count.fetch_add(1);
}

bool _wait_for(const std::atomic<int> &v, int at_least, int ms = 5000)
{
    for (int i = 0; i < ms / 5; i++) {
        if (v.load() >= at_least) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return v.load() >= at_least;
}

// Adds and reads under the wheel's lock so that no tick slips in between.
struct WheelHold {
    WheelHold() { MUTEX_LOCK(&MTimer_GetWheel()->lock); }
    ~WheelHold() { MUTEX_Unlock(&MTimer_GetWheel()->lock); }
};

// WheelHold dereferences the wheel, so it must exist first. Adding one timer is enough for that,
// and the timer is deleted before its stack storage goes.
void _start_service()
{
    MTimer t{};
    ASSERT_EQ(MTimer_Add(&t, 100, 0, _on_fire, nullptr), 0);
    ASSERT_NE(MTimer_GetWheel(), nullptr);
    MTimer_Del(&t);
}

TEST(MTimer, RemainAndPeriodInTicksOfHundredMs)
{
    _start_service();
    struct Case {
        uint32_t period_ms;
        uint32_t remain_ms;  // right after MTimer_Add
        uint32_t info_period_ms;
    } cases[] = {
        {1000, 1200, 1000}, {100, 300, 100}, {250, 500, 300}, {1, 300, 100}, {0, 200, 100},
    };
    // The time left is the period rounded up to whole 100 ms ticks, plus 200 ms: 250 becomes 300,
    // so 500 remain. A period of 0 leaves 200 but is reported as 100.
    for (const Case &c : cases) {
        MTimer t{};
        WheelHold hold;
        ASSERT_EQ(MTimer_Add(&t, c.period_ms, MTIMER_FLAG_PERIODIC, _on_fire, nullptr), 0);
        EXPECT_EQ(MTimer_GetRemainMs(&t), c.remain_ms) << c.period_ms;
        MTimerInfo info{};
        ASSERT_EQ(MTimer_GetInfo(&t, &info), 0);
        EXPECT_EQ(info.period_ms, c.info_period_ms) << c.period_ms;
        EXPECT_EQ(info.flags, MTIMER_FLAG_PERIODIC);
        EXPECT_EQ(info.callback, &_on_fire);
        EXPECT_TRUE(MTimer_IsActive(&t));
        MTimer_Del(&t);
        EXPECT_FALSE(MTimer_IsActive(&t));
    }
}

TEST(MTimer, FiresOnTheMTimerThreadWithItsUserData)
{
    Hits h;
    Hits *hp = &h;
    unsigned char data[16] = {};
    std::memcpy(data, &hp, sizeof(hp));
    MTimer t{};
    ASSERT_EQ(MTimer_Add(&t, 100, MTIMER_FLAG_PERIODIC, _on_fire, data), 0);
    ASSERT_TRUE(_wait_for(h.count, 2));
    MTimer_Del(&t);
    ThreadNamedInfo info{};
    ASSERT_EQ(ThreadNamed_GetByName("MTimer", &info), 0);
    EXPECT_EQ(h.thread.load(), info.id);
}

TEST(MTimer, PauseResumeAndReset)
{
    _start_service();
    MTimer t{};
    WheelHold hold;
    ASSERT_EQ(MTimer_Add(&t, 500, MTIMER_FLAG_PERIODIC | MTIMER_FLAG_PAUSED, _on_fire, nullptr), 0);
    EXPECT_FALSE(MTimer_IsActive(&t));
    ASSERT_EQ(MTimer_Resume(&t), 0);
    EXPECT_TRUE(MTimer_IsActive(&t));
    EXPECT_EQ(MTimer_GetRemainMs(&t), 100u);  // resumed one tick from now
    ASSERT_EQ(MTimer_Pause(&t), 0);
    EXPECT_FALSE(MTimer_IsActive(&t));
    ASSERT_EQ(MTimer_ReSetTime(&t, 1000), 0);
    MTimerInfo info{};
    ASSERT_EQ(MTimer_GetInfo(&t, &info), 0);
    EXPECT_EQ(info.period_ms, 1000u);
    MTimer_Del(&t);
}

}  // namespace

namespace {

// An object that owns a timer and whose callback keeps using it for a while.
struct Slow {
    MTimer timer{};
    std::atomic<int> started{0};
    int touched = 0;
};

void _slow_fire(MTimer *, void *data)
{
    Slow *o = nullptr;
    std::memcpy(&o, data, sizeof(o));
    o->started.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    o->touched++;  // after delete returned, this would write freed memory
}

}  // namespace

TEST(MTimer, DeleteWaitsForARunningCallbackSoTheObjectCanBeFreed)
{
    auto *o = new Slow;
    alignas(8) unsigned char data[16] = {};
    std::memcpy(data, &o, sizeof(o));
    ASSERT_EQ(MTimer_Add(&o->timer, 100, MTIMER_FLAG_PERIODIC, _slow_fire, data), 0);
    std::atomic<int> &started = o->started;
    ASSERT_TRUE(_wait_for(started, 1));
    EXPECT_EQ(MTimer_Del(&o->timer), 0);
    // A value of 1 shows that deletion returned only after the 150 ms sleep and the increment,
    // which is what lets the object be freed next.
    EXPECT_EQ(o->touched, 1);
    delete o;
}
