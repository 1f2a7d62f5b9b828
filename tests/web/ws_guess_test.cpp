#include "web/ws_guess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Clock {
    int64_t now = 5000;
    static int64_t Now(void *u) { return static_cast<Clock *>(u)->now; }
};

class GuessTest : public testing::Test {
protected:
    void SetUp() override { g_ = WS_Guess_Create(Clock::Now, &clock_); }
    void TearDown() override { WS_Guess_Destroy(g_); }

    // One whole check that fails for an existing account; the answer of
    // Begin.
    int Fail(uint32_t address, const char *account)
    {
        const int rc = WS_Guess_Begin(g_, address, account, nullptr);
        if (rc == WS_GUESS_OK) WS_Guess_End(g_, address, account, WS_GUESS_FAILED);
        return rc;
    }
    // Guesses as fast as the guard lets them through for the given seconds,
    // one attempt per second; the checks that ran.
    int GuessFor(uint32_t address, const char *account, int seconds)
    {
        int checked = 0;
        for (int i = 0; i < seconds; ++i, ++clock_.now) checked += Fail(address, account) == WS_GUESS_OK;
        return checked;
    }

    Clock clock_;
    WsGuess *g_ = nullptr;
};

constexpr uint32_t kGuesser = 0x0100000A, kOwner = 0x0200000A;

TEST_F(GuessTest, DelaysDoubleAfterTheFreeFailuresUpToTheCeiling)
{
    struct Case {
        uint32_t failures, free_failures, delay;
    } cases[] = {
        {0, 5, 0},    {5, 5, 0},    {6, 5, 1},
        {7, 5, 2},    {10, 5, 16},  {13, 5, 128},
        {14, 5, 256}, {15, 5, 300}, {4000000000u, 5, 300},
        {16, 15, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WS_Guess_Delay(c.failures, c.free_failures), c.delay) << c.failures << "/" << c.free_failures;
}

TEST_F(GuessTest, OneAddressIsSlowedAndTheOwnerElsewhereIsNot)
{
    // The free failures, then a refusal that names the wait.
    for (uint32_t i = 0; i < WS_GUESS_FREE; ++i) ASSERT_EQ(Fail(kGuesser, "admin"), WS_GUESS_OK) << i;
    ASSERT_EQ(Fail(kGuesser, "admin"), WS_GUESS_OK);
    uint32_t wait = 0;
    EXPECT_EQ(WS_Guess_Begin(g_, kGuesser, "admin", &wait), WS_GUESS_WAIT);
    EXPECT_EQ(wait, 1u);
    // Refused attempts cost nothing more: the wait is the same after them.
    EXPECT_EQ(WS_Guess_Begin(g_, kGuesser, "other", &wait), WS_GUESS_WAIT);
    EXPECT_EQ(wait, 1u);

    // An hour of one attempt a second gets through only a handful of
    // checks, and the owner from another address is let in at every point.
    int checked = 0;
    for (int minute = 0; minute < 60; ++minute) {
        checked += GuessFor(kGuesser, "admin", 60);
        ASSERT_EQ(WS_Guess_Begin(g_, kOwner, "admin", nullptr), WS_GUESS_OK) << minute;
        WS_Guess_End(g_, kOwner, "admin", WS_GUESS_PASSED);
    }
    EXPECT_LE(checked, 20);
    EXPECT_GE(checked, 10);  // the delays stop at their ceiling, not for ever
}

TEST_F(GuessTest, ManyAddressesOnOneAccountSlowThatAccount)
{
    // Each address spends its free failures; together they pass the
    // account's free failures, and the account starts to make them wait.
    bool limited = false;
    for (uint32_t address = 0x0A000000; !limited; ++address) {
        ASSERT_LT(address, 0x0A000000u + 100);
        for (uint32_t i = 0; i < WS_GUESS_FREE && !limited; ++i) {
            const int rc = Fail(address, "admin");
            limited = rc == WS_GUESS_WAIT;
            if (!limited) {
                ASSERT_EQ(rc, WS_GUESS_OK);
            }
        }
    }
    // A fresh address is slowed on that account, not on others.
    uint32_t wait = 0;
    EXPECT_EQ(WS_Guess_Begin(g_, 0x0B000001, "admin", &wait), WS_GUESS_WAIT);
    EXPECT_GE(wait, 1u);
    ASSERT_EQ(WS_Guess_Begin(g_, 0x0B000001, "bob", nullptr), WS_GUESS_OK);
    WS_Guess_End(g_, 0x0B000001, "bob", WS_GUESS_FAILED);
    // While limited, every failure lengthens the account's wait.
    clock_.now += wait;
    ASSERT_EQ(Fail(0x0B000002, "admin"), WS_GUESS_OK);
    uint32_t longer = 0;
    EXPECT_EQ(WS_Guess_Begin(g_, 0x0B000003, "admin", &longer), WS_GUESS_WAIT);
    EXPECT_GT(longer, wait);
    // A passed check (the owner, once the wait is over) clears the account.
    clock_.now += longer;
    ASSERT_EQ(WS_Guess_Begin(g_, kOwner, "admin", nullptr), WS_GUESS_OK);
    WS_Guess_End(g_, kOwner, "admin", WS_GUESS_PASSED);
    EXPECT_EQ(WS_Guess_Begin(g_, 0x0B000004, "admin", nullptr), WS_GUESS_OK);
    WS_Guess_End(g_, 0x0B000004, "admin", WS_GUESS_UNCHECKED);
}

TEST_F(GuessTest, AnAddressRunsOnlyAFewChecksAtOnce)
{
    for (uint32_t i = 0; i < WS_GUESS_RUNNING_MAX; ++i)
        ASSERT_EQ(WS_Guess_Begin(g_, kGuesser, "admin", nullptr), WS_GUESS_OK);
    EXPECT_EQ(WS_Guess_Begin(g_, kGuesser, "admin", nullptr), WS_GUESS_BUSY);
    EXPECT_EQ(WS_Guess_Begin(g_, kOwner, "admin", nullptr), WS_GUESS_OK);
    WS_Guess_End(g_, kOwner, "admin", WS_GUESS_PASSED);
    // A check that never ran frees its place without counting.
    WS_Guess_End(g_, kGuesser, "admin", WS_GUESS_UNCHECKED);
    ASSERT_EQ(WS_Guess_Begin(g_, kGuesser, "admin", nullptr), WS_GUESS_OK);
    for (uint32_t i = 0; i < WS_GUESS_RUNNING_MAX; ++i) WS_Guess_End(g_, kGuesser, "admin", WS_GUESS_UNCHECKED);
    for (uint32_t i = 0; i < WS_GUESS_FREE; ++i) ASSERT_EQ(Fail(kGuesser, "admin"), WS_GUESS_OK);
}

TEST_F(GuessTest, FailuresWithoutACheckCountAndRecordsAreForgotten)
{
    // Wrong validation codes: the address alone.
    for (uint32_t i = 0; i <= WS_GUESS_FREE; ++i) ASSERT_EQ(WS_Guess_Fail(g_, kGuesser), WS_GUESS_OK);
    uint32_t wait = 0;
    EXPECT_EQ(WS_Guess_Allowed(g_, kGuesser, &wait), WS_GUESS_WAIT);
    EXPECT_EQ(wait, 1u);
    EXPECT_EQ(WS_Guess_Allowed(g_, kOwner, nullptr), WS_GUESS_OK);
    // A quarter of an hour of quiet forgets everything.
    clock_.now += WS_GUESS_FORGET;
    EXPECT_EQ(WS_Guess_Allowed(g_, kGuesser, nullptr), WS_GUESS_OK);
    for (uint32_t i = 0; i < WS_GUESS_FREE; ++i) ASSERT_EQ(Fail(kGuesser, "admin"), WS_GUESS_OK);
    // A table full of addresses still counting keeps what it counted and
    // refuses newcomers; once their records are quiet, places come free.
    for (uint32_t i = 1; i < WS_GUESS_ADDRESSES_MAX; ++i) ASSERT_EQ(WS_Guess_Fail(g_, 0x0C000000 + i), WS_GUESS_OK);
    EXPECT_EQ(WS_Guess_Begin(g_, kOwner, "admin", nullptr), WS_GUESS_BUSY);
    EXPECT_EQ(WS_Guess_Fail(g_, kOwner), WS_GUESS_WAIT);
    ASSERT_EQ(Fail(kGuesser, "admin"), WS_GUESS_OK);
    EXPECT_EQ(WS_Guess_Begin(g_, kGuesser, "admin", &wait), WS_GUESS_WAIT) << "its sixth failure still counts";
    clock_.now += WS_GUESS_FORGET + 1;
    ASSERT_EQ(WS_Guess_Begin(g_, kOwner, "admin", nullptr), WS_GUESS_OK);
    WS_Guess_End(g_, kOwner, "admin", WS_GUESS_PASSED);
    // A null guard admits everything.
    EXPECT_EQ(WS_Guess_Begin(nullptr, kGuesser, "admin", &wait), WS_GUESS_OK);
    EXPECT_EQ(wait, 0u);
}

}  // namespace
