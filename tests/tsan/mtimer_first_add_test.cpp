// Calls into the MTimer service from other threads while the first
// MTimer_Add is still starting it: they must see either no service or the
// whole of it.
#include "framework/mtimer_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

void _never(VclockTimer *, void *) {}

}  // namespace

TEST(MTimerFirstAdd, OtherCallsDuringStartSeeNoHalfMadeService)
{
    std::atomic<bool> go{false};
    std::atomic<bool> added{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i) {
        others.emplace_back([&] {
            MTimer idle{};
            while (!go.load()) std::this_thread::yield();
            do {
                (void)MTimer_Pause(&idle);  // refused either way: idle is not armed
                EXPECT_EQ(MTimer_GetRemainMs(&idle), 0u);
                (void)MTimer_GetWheel();
            } while (!added.load());
        });
    }
    MTimer node{};
    go.store(true);
    ASSERT_EQ(MTimer_Add(&node, 60000, 0, _never, nullptr), 0);
    added.store(true);
    for (auto &t : others) t.join();
    EXPECT_EQ(MTimer_Del(&node), 0);
}
