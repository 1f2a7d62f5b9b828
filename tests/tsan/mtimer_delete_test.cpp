// Owners arm, query and delete MTimers embedded in objects they free at
// once after the delete, while "MTimer" runs their callbacks: a callback
// must be over before its delete returns, and whether a timer is armed can
// be asked without the wheel's lock.
#include "framework/mtimer_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Owned {
    MTimer timer{};
    std::atomic<uint32_t> fired{0};
    uint32_t scratch = 0;  // written by the callback without atomics
};

std::atomic<uint32_t> g_fired{0};

void _fire(MTimer *, void *data)
{
    Owned *o = nullptr;
    std::memcpy(&o, data, sizeof(o));
    o->scratch++;
    o->fired.fetch_add(1);
    g_fired.fetch_add(1);
}

}  // namespace

TEST(MTimerDelete, ObjectsFreedRightAfterDeleteAreNeverTouchedAgain)
{
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> armed_seen{0};
    std::vector<std::thread> owners;
    for (int t = 0; t < 3; t++) {
        owners.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                auto *o = new Owned;
                alignas(8) unsigned char data[16] = {};
                std::memcpy(data, &o, sizeof(o));
                // Fires on the next ticks and then every tick.
                ASSERT_EQ(MTimer_AddExt(&o->timer, 0, 100, MTIMER_FLAG_PERIODIC, _fire, data), 0);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (o->fired.load() == 0 && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (MTimer_IsActive(&o->timer)) armed_seen.fetch_add(1);
                EXPECT_EQ(MTimer_Del(&o->timer), 0);
                EXPECT_EQ(MTimer_IsActive(&o->timer), 0);
                delete o;
            }
        });
    }
    // Another thread asks about a timer others arm and disarm.
    Owned shared;
    std::thread asker([&] {
        while (!stop.load()) (void)MTimer_IsActive(&shared.timer);
    });
    for (int i = 0; i < 200; i++) {
        alignas(8) unsigned char data[16] = {};
        Owned *p = &shared;
        std::memcpy(data, &p, sizeof(p));
        MTimer_AddExt(&shared.timer, 60000, 60000, 0, _fire, data);
        MTimer_Del(&shared.timer);
    }
    for (auto &t : owners) t.join();
    stop.store(true);
    asker.join();
    EXPECT_GT(g_fired.load(), 0u);
    EXPECT_GT(armed_seen.load(), 0u);
}
