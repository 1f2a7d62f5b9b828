// Components may add and remove component nodes themselves, on the base
// poller's own list too, while other threads do the same: the locks taken
// on the two paths must come in one order, or the base poller's thread and
// a caller can deadlock.
#include "framework/poller_bs.h"
#include "framework/poller_comp.h"
#include "framework/poller_ins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_runs{0};
PollerComp g_flip{};
PollerComp g_other{};
PollerComp g_outside{};

void _noop(PollerComp *) {}

// Runs on the base poller's thread and changes the base list it is on.
void _flip(PollerComp *)
{
    POLLER_BS_DelComp(&g_other);
    POLLER_BS_AddComp(&g_other);
    g_runs.fetch_add(1);
}

TEST(PollerCompLock, BaseComponentsChangeTheBaseListWhileOthersDoToo)
{
    ASSERT_EQ(POLLER_Init(), 0);
    g_flip.callback = _flip;
    g_other.callback = _noop;
    g_outside.callback = _noop;
    ASSERT_EQ(POLLER_BS_AddComp(&g_flip), 0);

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) {
            POLLER_BS_AddComp(&g_outside);
            POLLER_BS_DelComp(&g_outside);
        }
    });
    for (int i = 0; i < 200 && g_runs.load() < 100; ++i) {
        POLLER_BS_Notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    changer.join();
    EXPECT_GT(g_runs.load(), 0);
    POLLER_BS_DelComp(&g_flip);
    POLLER_BS_DelComp(&g_other);
}

}  // namespace
