/*
 * Tests three layers: the platform semaphore with its deadline arithmetic, the counting semaphore
 * and recursive lock that hold one in their os member, and the event bits whose waiters block on a
 * semaphore of the event. In a wait, a second argument of 0 means try once and 1 means block; the
 * last argument is a time-out in milliseconds, where 0 with blocking means no limit. Most threaded
 * tests let a thread block, poll the waiter count until it is registered, and then post. The last
 * two semaphore tests do the opposite and make posts collide with expiring waits, then check that
 * no permit was lost or doubled.
 */
#include "sys/event_utl.h"
#include "sys/os_sem_linux.h"
#include "sys/sem_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes of the wall time. The cast drops fractions, so a wait
// that ended after 39.9 ms reads as 39 and fails a check for at least 40.
int64_t _ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Waits (briefly, by polling) until n threads are counted in as waiters.
bool _waiters(SemUtl *s, int n)
{
    // Gives up after 5000 sleeps of at least 1 ms each, so a thread that never blocks fails the
    // caller's assertion instead of hanging the run. The count must equal n exactly; more waiters
    // do not satisfy it.
    for (int i = 0; i < 5000; ++i) {
        if (SemUtl_GetWaiters(s) == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// Adding milliseconds must leave tv_nsec below one second. From 10 s and 600000000 ns, 1500 ms
// adds 1 s and 500000000 ns; the sum of 1100000000 ns carries, which gives 12 s and 100000000 ns.
// The largest 32-bit time-out, 4294967 s and 295 ms, shows that the conversion to nanoseconds does
// not overflow.
TEST(OsSem, DeadlineCarriesIntoSeconds)
{
    struct Case {
        long sec, nsec;
        uint32_t ms;
        long want_sec, want_nsec;
    } cases[] = {
        {10, 600000000, 1500, 12, 100000000},
        {10, 0, 1500, 11, 500000000},
        {10, 999999999, 1, 11, 999999},
        {10, 400000000, 600, 11, 0},
        {10, 5, 0, 10, 5},
        {0, 0, 4294967295u, 4294967, 295000000},
    };
    for (const Case &c : cases) {
        timespec ts{static_cast<time_t>(c.sec), c.nsec};
        OsSem_AddMs(&ts, c.ms);
        EXPECT_EQ(ts.tv_sec, c.want_sec) << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.want_nsec) << c.ms;
    }
}

// One permit at the start serves the first wait. With none left, a try reports RC_NO_RESOURCE at
// once and a bounded wait reports RC_TIMEOUT, so callers can tell the two apart.
TEST(OsSem, TakeTryAndTimeOut)
{
    OsSem s;
    ASSERT_EQ(OsSem_Init("x", 1, &s), 0);
    EXPECT_EQ(OsSem_Wait(&s, 1, 0), 0);
    EXPECT_EQ(OsSem_Wait(&s, 0, 0), RC_NO_RESOURCE);
    auto t0 = Clock::now();
    EXPECT_EQ(OsSem_Wait(&s, 1, 40), RC_TIMEOUT);
    int64_t took = _ms_since(t0);
    EXPECT_GE(took, 40);
    // The upper bound is loose so that a busy machine passes, yet a deadline that is seconds too
    // late still fails.
    EXPECT_LT(took, 5000);
    EXPECT_EQ(OsSem_Post(&s), 0);
    EXPECT_EQ(OsSem_Wait(&s, 1, 40), 0);
    OsSem_Destroy(&s);
}

// Sixteen characters is the longest name accepted; the seventeenth makes both creators return
// null.
TEST(SemUtl, NameLength)
{
    SemUtl *s = SemUtl_Create("abcdefghijklmnop", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "abcdefghijklmnop");
    SemUtl_Delete(s);
    // The refusal is printed to stdout, so the output is captured around both calls. One matching
    // message is enough for the check below.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SemUtl_Create("abcdefghijklmnopq", 0), nullptr);
    EXPECT_EQ(SemUtl_CreateLock("abcdefghijklmnopq"), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Too long sem name:abcdefghijklmnopq"), std::string::npos);
    // Here the name is fine and the initial count is refused: 0x80000000 is one more than a signed
    // 32-bit count can hold.
    EXPECT_EQ(SemUtl_Create("n", 0x80000000u), nullptr);
}

TEST(SemUtl, CountingTakesPermitsThenBlocks)
{
    SemUtl *s = SemUtl_Create("count", 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SemUtl_Wait(s, 1, 0), 0);
    EXPECT_EQ(SemUtl_Wait(s, 1, 0), 0);
    EXPECT_EQ(SemUtl_Wait(s, 0, 0), RC_NO_RESOURCE);
    auto t0 = Clock::now();
    EXPECT_EQ(SemUtl_Wait(s, 1, 30), RC_TIMEOUT);
    EXPECT_GE(_ms_since(t0), 30);
    // Failed waits leave the count as it was.
    EXPECT_EQ(SemUtl_GetWaiters(s), 0);
    EXPECT_EQ(s->count.load(), 0);

    // The value 1 marks a wait that has not returned, since success stores 0.
    std::atomic<int> rc{1};
    std::thread waiter([&] { rc = SemUtl_Wait(s, 1, 0); });
    ASSERT_TRUE(_waiters(s, 1));
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(SemUtl_Post(s), 0);
    waiter.join();
    EXPECT_EQ(rc.load(), 0);
    // The post went to the blocked thread, so the count ends at 0 and not at 1.
    EXPECT_EQ(s->count.load(), 0);
    SemUtl_Delete(s);
}

// The holder can take the lock again without blocking, and each take adds one to the depth.
// Another thread gets in only after the same number of posts, here three.
TEST(SemUtl, RecursiveLockNeedsAsManyPosts)
{
    SemUtl *l = SemUtl_CreateLock("lock");
    ASSERT_NE(l, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SemUtl_Wait(l, 1, 0), 0);
    EXPECT_EQ(l->depth, 3u);

    std::atomic<int> other{1};
    std::atomic<int> tried{0};
    std::thread t([&] {
        tried = SemUtl_Wait(l, 1, 20);        // held: times out
        EXPECT_EQ(SemUtl_Post(l), RC_ERROR);  // not the holder
        other = SemUtl_Wait(l, 1, 0);
        EXPECT_EQ(SemUtl_Post(l), 0);
    });
    // Nothing may be posted before the other thread's 20 ms try has ended, or that try could
    // succeed. A success would store 0, which runs this loop to its end and fails the next check.
    for (int i = 0; i < 1000 && tried.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tried.load(), RC_TIMEOUT);
    // By now the thread has had its post refused and sits in the unlimited wait. Without this
    // step, finding other still at 1 after two posts would prove nothing.
    ASSERT_TRUE(_waiters(l, 1));
    EXPECT_EQ(SemUtl_Post(l), 0);
    EXPECT_EQ(SemUtl_Post(l), 0);
    EXPECT_EQ(other.load(), 1);  // still held once
    EXPECT_EQ(SemUtl_Post(l), 0);
    t.join();
    EXPECT_EQ(other.load(), 0);
    // A free lock has a count of 1 and an owner of 0.
    EXPECT_EQ(l->count.load(), 1);
    EXPECT_EQ(l->owner.load(), 0u);
    SemUtl_Delete(l);
}

TEST(SemUtl, BadKindIsRefused)
{
    SemUtl *s = SemUtl_Create("k", 1);
    // The kind is overwritten by hand to reach the branches that refuse an unknown one.
    s->kind = 7;
    EXPECT_EQ(SemUtl_Wait(s, 1, 0), RC_ERROR);
    EXPECT_EQ(SemUtl_Post(s), RC_ERROR);
    EXPECT_EQ(SemUtl_Broadcast(s), RC_ERROR);
    // A lock is a known kind, but broadcast refuses it too.
    s->kind = SEM_KIND_LOCK;
    EXPECT_EQ(SemUtl_Broadcast(s), RC_ERROR);
    SemUtl_Delete(s);
}

TEST(SemUtl, BroadcastReleasesEveryWaiterAndAddsNoPermit)
{
    SemUtl *s = SemUtl_Create("bc", 0);
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            if (SemUtl_Wait(s, 1, 0) == 0) done++;
        });
    // All three must be counted in before the broadcast. A thread that came later would find no
    // permit and block for good, and the join would hang.
    ASSERT_TRUE(_waiters(s, 3));
    EXPECT_EQ(SemUtl_Broadcast(s), 0);
    for (auto &t : ts) t.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(SemUtl_Wait(s, 0, 0), RC_NO_RESOURCE);
    EXPECT_EQ(SemUtl_Broadcast(s), 0);  // nobody waits: nothing changes
    EXPECT_EQ(s->count.load(), 0);
    SemUtl_Delete(s);
}

// Round i of the thread posts a for round i - 1 of the main loop, so the first round has nothing
// to answer and passes null. That makes 1999 posts from the loop, and the one after it brings them
// to 2000, matching the 2000 waits on a.
TEST(SemUtl, WaitAndPostLosesNoWakeUp)
{
    // Two threads hand a turn back and forth; each posts the other's
    // semaphore only once it is counted in on its own.
    SemUtl *a = SemUtl_Create("a", 0);
    SemUtl *b = SemUtl_Create("b", 0);
    constexpr int kRounds = 2000;
    std::thread t([&] {
        for (int i = 0; i < kRounds; ++i) ASSERT_EQ(SemUtl_WaitAndPost(b, i ? a : nullptr, 1, 0), 0);
        SemUtl_Post(a);
    });
    for (int i = 0; i < kRounds; ++i) {
        SemUtl_Post(b);
        ASSERT_EQ(SemUtl_Wait(a, 1, 0), 0);
    }
    t.join();
    EXPECT_EQ(a->count.load(), 0);
    EXPECT_EQ(b->count.load(), 0);
    SemUtl_Delete(a);
    SemUtl_Delete(b);
}

// Posts racing time-outs: every post serves exactly one waiter or stays as
// one free permit; a waiter that gives up while a post claims it takes that
// post. Short waits make the two meet often.
TEST(SemUtl, PostsRacingTimeOutsAreNeverCountedTwice)
{
    SemUtl *s = SemUtl_Create("race", 0);
    constexpr int kWaiters = 4;
    constexpr int kPosts = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::atomic<int> timeouts{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; ++i)
        ts.emplace_back([&] {
            while (!stop.load()) {
                // The 1 ms limit also ends the threads: once stop is set, no further post is
                // needed to get them out.
                int rc = SemUtl_Wait(s, 1, 1);
                if (rc == 0)
                    taken++;
                else if (rc == RC_TIMEOUT)
                    timeouts++;
                else
                    ADD_FAILURE() << rc;
            }
        });
    for (int i = 0; i < kPosts; ++i) {
        SemUtl_Post(s);
        // The pause lets the waiters use up the permits and block, and the posts resume just as
        // the 1 ms waits begin to expire.
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900));
    }
    stop = true;
    // Draining starts after the joins, when no waiter can still take a permit and change the sum.
    for (auto &t : ts) t.join();
    int left = 0;
    while (SemUtl_Wait(s, 0, 0) == 0) left++;
    EXPECT_EQ(taken.load() + left, kPosts) << "time-outs " << timeouts.load();
    EXPECT_EQ(s->count.load(), 0);
    // A platform count above 0 would be a wake-up left over with no waiter to use it.
    EXPECT_EQ(s->os.count, 0u);
    SemUtl_Delete(s);
}

// The same meeting, forced: the waiter's time-out passes while the platform
// semaphore's mutex is held here, and a post counts itself in before the
// waiter can give up. Whichever of the two then gets the mutex first, the
// one post must be taken exactly once: by the waiter or by the draining
// tries afterwards. (On a loaded machine the waiter may time out before the
// mutex is taken; the round then checks the plain path, which must hold too.)
TEST(SemUtl, PostClaimingATimingOutWaiterServesIt)
{
    int served = 0;
    for (int round = 0; round < 20; ++round) {
        SemUtl *s = SemUtl_Create("claim", 0);
        std::atomic<int> rc{1};
        auto t0 = Clock::now();
        std::thread waiter([&] { rc = SemUtl_Wait(s, 1, 30); });
        while (SemUtl_GetWaiters(s) == 0 && rc.load() == 1) std::this_thread::yield();
        // At 10 ms the waiter should be asleep with 20 ms to go. Holding the mutex until 45 ms
        // carries it past its 30 ms limit.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10));
        pthread_mutex_lock(&s->os.mutex);
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(45));
        // The post runs on its own thread because it may have to wait for the mutex that is held
        // here.
        std::thread poster([&] { SemUtl_Post(s); });
        while (s->os.count == 0 && s->count.load() < 0) std::this_thread::yield();
        // Released only once the count is no longer negative or the platform count has been
        // raised, so the post has made its claim while the waiter could not leave.
        pthread_mutex_unlock(&s->os.mutex);
        poster.join();
        waiter.join();
        int drained = 0;
        while (SemUtl_Wait(s, 0, 0) == 0) drained++;
        // Either the wait returned 0 and nothing is left to drain, or it timed out and exactly one
        // permit is. A sum of 0 is a lost post and 2 a doubled one.
        EXPECT_EQ((rc.load() == 0 ? 1 : 0) + drained, 1) << round << " rc " << rc.load();
        EXPECT_EQ(s->count.load(), 0) << round;
        EXPECT_EQ(s->os.count, 0u) << round;
        served += rc.load() == 0;
        SemUtl_Delete(s);
    }
    // Only recorded, because scheduling decides which side wins.
    RecordProperty("served_by_the_post", served);
}

// Posting 2 | 8 and waiting for any of 1 | 2 matches 2, so 8 stays posted. After 1 is posted as
// well, waiting for all of 1 | 8 takes 9 and leaves nothing.
TEST(EventUtl, AnyTakesOnlyTheMatchedBits)
{
    EventUtl *ev = EventUtl_Create();
    ASSERT_NE(ev, nullptr);
    EventUtl_Post(ev, 2 | 8);
    uint64_t got = 0;
    EXPECT_EQ(EventUtl_Wait(ev, 1 | 2, &got, 0, 0), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(ev->posted, 8u);
    EventUtl_Post(ev, 1);
    EXPECT_EQ(EventUtl_Wait(ev, 1 | 8, &got, EVENT_WAIT_ALL, 0), 0);
    EXPECT_EQ(got, 9u);
    EXPECT_EQ(ev->posted, 0u);
    EventUtl_Delete(ev);
}

TEST(EventUtl, WakeOnPostReturnsPromptly)
{
    EventUtl *ev = EventUtl_Create();
    uint64_t got = 0;
    std::atomic<int> rc{1};
    std::thread t([&] { rc = EventUtl_Wait(ev, 1, &got, EVENT_WAKE_ON_POST, 0); });
    // With the thread already blocked, the result depends on the post waking it and not on the bit
    // being found at the first look.
    ASSERT_TRUE(_waiters(ev->sem, 1));
    auto t0 = Clock::now();
    EventUtl_Post(ev, 1);
    t.join();
    EXPECT_LT(_ms_since(t0), 2000);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(got, 1u);
    EventUtl_Delete(ev);
}

// Without EVENT_WAKE_ON_POST a post stores its bits but does not end the sleep. The waiter looks
// again when its time-out passes, and returns 0 if the bits are there by then.
TEST(EventUtl, WithoutWakeOnPostTheWaiterLooksAtItsTimeOut)
{
    EventUtl *ev = EventUtl_Create();
    uint64_t got = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(EventUtl_Wait(ev, 1, &got, 0, 30), RC_TIMEOUT);
    EXPECT_GE(_ms_since(t0), 30);

    std::atomic<int> rc{1};
    t0 = Clock::now();
    std::thread t([&] { rc = EventUtl_Wait(ev, 1, &got, 0, 60); });
    ASSERT_TRUE(_waiters(ev->sem, 1));
    EventUtl_Post(ev, 1);
    t.join();
    EXPECT_GE(_ms_since(t0), 60);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(got, 1u);
    EventUtl_Delete(ev);
}

TEST(EventUtl, AllWaitsForEveryBit)
{
    EventUtl *ev = EventUtl_Create();
    uint64_t got = 0;
    std::atomic<int> rc{1};
    std::thread t([&] { rc = EventUtl_Wait(ev, 1 | 2, &got, EVENT_WAIT_ALL | EVENT_WAKE_ON_POST, 0); });
    ASSERT_TRUE(_waiters(ev->sem, 1));
    EventUtl_Post(ev, 1);
    // Gives a waiter that wrongly accepts bit 1 alone the time to return. It must still be counted
    // as waiting afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(SemUtl_GetWaiters(ev->sem), 1);
    EventUtl_Post(ev, 2);
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(got, 3u);
    EventUtl_Delete(ev);
}

TEST(EventUtl, TimeOutHoldsItsBound)
{
    EventUtl *ev = EventUtl_Create();
    uint64_t got = 5;
    auto t0 = Clock::now();
    EXPECT_EQ(EventUtl_Wait(ev, 4, &got, EVENT_WAKE_ON_POST, 40), RC_TIMEOUT);
    int64_t took = _ms_since(t0);
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 5000);
    // A failed wait leaves the caller's result untouched and no mode behind in the event.
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(ev->mode, 0u);
    EventUtl_Delete(ev);
}
