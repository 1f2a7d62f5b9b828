// The overlay loop's timer classes on a clock the test moves, and the
// module start-up's step chain.
#include "ovlyc/ovlyc.h"
#include "ovlyc/ovlyc_main.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kSec = 1000000000ull;

std::vector<int> g_calls;

template <int N>
int _cb()
{
    g_calls.push_back(N);
    return N;
}

class OvlycTimersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ovlyc_timers_init(&t_);
        g_calls.clear();
    }
    // Runs one tick at the given second and gives the callbacks that ran.
    std::vector<int> Tick(double sec)
    {
        g_calls.clear();
        ovlyc_timers_run(&t_, static_cast<uint64_t>(sec * kSec), kSec);
        return g_calls;
    }
    OvlycTimers t_;
};

TEST_F(OvlycTimersTest, NinthSlotIsRefusedAndTheEightStay)
{
    const OvlycTimerFunc fns[] = {_cb<0>, _cb<1>, _cb<2>, _cb<3>, _cb<4>, _cb<5>, _cb<6>, _cb<7>};
    for (OvlycTimerFunc f : fns) ASSERT_EQ(ovlyc_timers_reg(&t_, OVLYC_TIMER_1M, f), 0);
    EXPECT_EQ(ovlyc_timers_reg(&t_, OVLYC_TIMER_1M, _cb<8>), RC_FULL);
    EXPECT_EQ(Tick(5), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ovlyc_timers_reg(&t_, 7, _cb<9>), RC_BAD_PARAMS);
    EXPECT_EQ(ovlyc_timers_reg(&t_, OVLYC_TIMER_1S, nullptr), RC_BAD_PARAMS);
}

TEST_F(OvlycTimersTest, FirstTickFiresEveryClassInOrderThenEachOnItsPeriod)
{
    ovlyc_timers_reg(&t_, OVLYC_TIMER_1M, _cb<60>);
    ovlyc_timers_reg(&t_, OVLYC_TIMER_10S, _cb<10>);
    ovlyc_timers_reg(&t_, OVLYC_TIMER_5S, _cb<5>);
    ovlyc_timers_reg(&t_, OVLYC_TIMER_1S, _cb<1>);
    ovlyc_timers_reg(&t_, OVLYC_TIMER_10MS, _cb<0>);
    ovlyc_timers_reg(&t_, OVLYC_TIMER_10MS, _cb<0>);  // twice: runs twice
    // Even a clock reading of 0 counts as a firing.
    EXPECT_EQ(Tick(0), (std::vector<int>{0, 0, 1, 5, 10, 60}));
    EXPECT_EQ(Tick(0.5), (std::vector<int>{0, 0}));
    EXPECT_EQ(Tick(1.01), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(Tick(5.01), (std::vector<int>{0, 0, 1, 5}));
    EXPECT_EQ(Tick(10.01), (std::vector<int>{0, 0, 1, 5, 10}));
    // The firing at 0 was kept as 1 ns: the minute is 1 ns longer.
    EXPECT_EQ(Tick(60.0), (std::vector<int>{0, 0, 1, 5, 10}));
    EXPECT_EQ(Tick(60.01), (std::vector<int>{0, 0, 60}));
}

TEST_F(OvlycTimersTest, LateRegistrationWaitsOnePeriodAndEmptySlotsAreSkipped)
{
    ovlyc_timers_reg(&t_, OVLYC_TIMER_1M, _cb<1>);
    EXPECT_EQ(Tick(100), (std::vector<int>{1}));
    // Registered after the first tick: about a minute later, not at once.
    ovlyc_timers_reg(&t_, OVLYC_TIMER_1M, _cb<2>);
    EXPECT_EQ(Tick(100.01), std::vector<int>{});
    EXPECT_EQ(Tick(159), std::vector<int>{});
    EXPECT_EQ(Tick(160), (std::vector<int>{1, 2}));
    // A callback behind an empty slot still runs.
    t_.slots[OVLYC_TIMER_1S][3].store(_cb<3>);
    EXPECT_EQ(Tick(161), (std::vector<int>{3}));
}

TEST_F(OvlycTimersTest, AfterAStallEachClassFiresOnceAndRestartsItsPeriod)
{
    ovlyc_timers_reg(&t_, OVLYC_TIMER_1S, _cb<1>);
    ovlyc_timers_reg(&t_, OVLYC_TIMER_5S, _cb<5>);
    ovlyc_timers_reg(&t_, OVLYC_TIMER_1M, _cb<60>);
    Tick(1000);
    // Ten minutes without a tick: no catching up.
    EXPECT_EQ(Tick(1600.5), (std::vector<int>{1, 5, 60}));
    EXPECT_EQ(Tick(1601), std::vector<int>{});
    EXPECT_EQ(Tick(1601.5), (std::vector<int>{1}));
    EXPECT_EQ(Tick(1660.4), (std::vector<int>{1, 5}));
    EXPECT_EQ(Tick(1660.5), (std::vector<int>{60}));
}

TEST(OvlycMain, ModuleRegistrationFillsEightSlotsThenRefuses)
{
    // From empty slots, whatever other cases registered, and leaving them
    // empty for the cases after it.
    OVLYC_MAIN_Stop();
    for (int i = 0; i < OVLYC_TIMER_SLOTS; i++) ASSERT_EQ(OVLYC_MAIN_RegTimer10s(_cb<0>), 0);
    ERR_Clear();
    EXPECT_EQ(OVLYC_MAIN_RegTimer10s(_cb<0>), RC_FULL);
    EXPECT_EQ(ERR_GetRecord()->code, RC_FULL);
    OVLYC_MAIN_Stop();
}

int g_steps_run;
int _ok()
{
    g_steps_run++;
    return 0;
}
int _fails()
{
    g_steps_run++;
    return RC_NOT_INIT;
}
int _fails_too()
{
    g_steps_run++;
    return RC_ERROR;
}

TEST(OvlycInit, AFailingStepLetsTheOthersRunAndTheResultIsTheOr)
{
    const OvlycInitStep steps[] = {_ok, _fails, _ok, _fails_too, _ok};
    g_steps_run = 0;
    EXPECT_EQ(ovlyc_run_steps(steps, 5), RC_NOT_INIT | RC_ERROR);
    EXPECT_EQ(g_steps_run, 5);
    const OvlycInitStep fine[] = {_ok, _ok};
    EXPECT_EQ(ovlyc_run_steps(fine, 2), 0);
}

}  // namespace
