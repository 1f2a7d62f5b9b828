// Concurrency stress of the semaphores, event flags and the locked timer
// wheel, meant to run under ThreadSanitizer as well.
#include "sys/event_utl.h"
#include "sys/sem_utl.h"
#include "sys/thread_named.h"
#include "sys/timer_utl.h"
#include "sys/vclock_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

TEST(SyncStress, SemaphorePostsRacingTimeOuts)
{
    // The count starts at zero, so every successful wait must be matched by one of the posts
    // below.
    SemUtl *s = SemUtl_Create("race", 0);
    constexpr int kPosts = 5000;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            while (!stop.load()) {
                // The short timeout brings an idle waiter back to look at stop, and makes
                // time-outs collide with posts. Only a wait that returns 0 counts as a post taken.
                if (SemUtl_Wait(s, 1, 1) == 0) taken++;
            }
        });
    for (int i = 0; i < kPosts; ++i) {
        SemUtl_Post(s);
        // The pause after every 32nd post lets the waiters drain the count and go back to waiting,
        // so that later posts meet waits that are about to expire.
        if (i % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    stop = true;
    for (auto &t : ts) t.join();
    // Posts that arrived after the waiters gave up are still in the count. They are drained
    // without blocking, so that taken plus left must come to exactly 5000; a lost or doubled post
    // breaks the sum.
    int left = 0;
    while (SemUtl_Wait(s, 0, 0) == 0) left++;
    EXPECT_EQ(taken.load() + left, kPosts);
    SemUtl_Delete(s);
}

TEST(SyncStress, RecursiveLockExcludes)
{
    SemUtl *l = SemUtl_CreateLock("lock");
    int shared = 0;  // guarded by the lock only
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                ASSERT_EQ(SemUtl_Wait(l, 1, 0), 0);
                // The second wait by the same thread must succeed at once, or it would block on
                // itself. Two posts are then needed before another thread can get in.
                ASSERT_EQ(SemUtl_Wait(l, 1, 0), 0);
                shared++;
                SemUtl_Post(l);
                SemUtl_Post(l);
            }
        });
    for (auto &t : ts) t.join();
    // Three threads with 2000 increments each.
    EXPECT_EQ(shared, 6000);
    SemUtl_Delete(l);
}

TEST(SyncStress, EventPostsAreNotLost)
{
    EventUtl *ev = EventUtl_Create();
    constexpr int kRounds = 3000;
    std::atomic<int> acked{0};
    std::thread waiter([&] {
        for (int i = 0; i < kRounds; ++i) {
            uint64_t got = 0;
            // The waiter expects exactly one successful wait per round, with no time limit, so a
            // single lost post would leave it waiting.
            ASSERT_EQ(EventUtl_Wait(ev, 1, &got, EVENT_WAKE_ON_POST, 0), 0);
            acked++;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // The same bit is posted every round, and two posts before a wait could merge into one.
        // The poster therefore holds back until the round is acknowledged: after post 0 it spins
        // until acked reaches 1.
        EventUtl_Post(ev, 1);
        while (acked.load() <= i) std::this_thread::yield();
    }
    waiter.join();
    EventUtl_Delete(ev);
}

TEST(SyncStress, LockedWheelWithForeignArming)
{
    VclockWheel *w = VCLOCK_Create(1);
    constexpr int kPerThread = 32;
    struct Node {
        VclockTimer timer;
        std::atomic<int> armed{0};
        std::atomic<int> fired{0};
    };
    // Static storage keeps the timers alive for as long as the wheel or a callback may refer to
    // them.
    static Node nodes[2][kPerThread];
    // The callback has no captures, so it can be a plain function pointer. It finds its node from
    // the pointer bytes stored in the timer's data, copied out with memcpy because the byte buffer
    // promises no alignment.
    auto cb = +[](VclockTimer *, void *data) {
        Node *n;
        std::memcpy(&n, data, sizeof(n));
        n->fired++;
    };
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load()) VCLOCK_Tick(w);
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t)
        ts.emplace_back([&, t] {
            std::mt19937 rng(t + 1);
            for (int op = 0; op < 20000; ++op) {
                // Each worker stays within its own row, so a timer is contended between one worker
                // and the ticker, not between the two workers.
                Node &n = nodes[t][rng() % kPerThread];
                unsigned char data[16] = {};
                Node *p = &n;
                std::memcpy(data, &p, sizeof(p));
                switch (rng() % 4) {
                case 0:
                    // Counts every attempt to arm, whatever VCLOCK_AddTimer returns, which makes
                    // it an upper bound for fired.
                    n.armed++;
                    VCLOCK_AddTimer(w, &n.timer, rng() % 200, 0, 0, cb, data);
                    break;
                case 1: _VCLOCK_DelTimer(w, &n.timer); break;
                case 2: VCLOCK_PauseTimer(w, &n.timer); break;
                default: VCLOCK_GetRemainTicks(w, &n.timer); break;
                }
            }
            // No timer may still be linked when the wheel is destroyed, so all are deleted whether
            // armed or not.
            for (Node &n : nodes[t]) _VCLOCK_DelTimer(w, &n.timer);
        });
    for (auto &t : ts) t.join();
    stop = true;
    ticker.join();
    for (auto &row : nodes)
        for (Node &n : row) EXPECT_LE(n.fired.load(), n.armed.load());
    VCLOCK_Destroy(w);
}

TEST(SyncStress, RegistryUnderConcurrentStartsAndListings)
{
    // Static, so that the lambda without captures can reach it.
    static std::atomic<int> ran{0};
    auto fn = +[](void *) { ran++; };
    std::atomic<bool> stop{false};
    std::thread lister([&] {
        while (!stop.load()) {
            ThreadNamedInfo cursor;
            ThreadNamed_IterInit(&cursor);
            char last[THREAD_NAME_SIZE] = "";
            while (ThreadNamed_IterNext(&cursor)) {
                // Names must come in strictly rising strcmp order even while threads start and
                // end, so no name is listed twice in a walk. The empty starting value lets any
                // non-empty first name pass.
                EXPECT_GT(std::strcmp(cursor.name, last), 0);
                std::memcpy(last, cursor.name, sizeof(last));
            }
        }
    });
    std::vector<std::thread> ts;
    std::atomic<int> started{0};
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                char name[32];
                std::snprintf(name, sizeof(name), "stress.%d.%d", t, i);
                if (ThreadNamed_Create(name, nullptr, fn, nullptr) != 0) started++;
            }
        });
    for (auto &t : ts) t.join();
    // The test has no handle to join these threads with, so it polls for about five seconds at
    // most until all that started have run.
    for (int i = 0; i < 5000 && ran.load() < started.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    lister.join();
    EXPECT_EQ(started.load(), 300);
    EXPECT_EQ(ran.load(), 300);
}

TEST(SyncStress, TimerServiceUnderForeignOperations)
{
    static TimerUtl utl;
    // The service gets no thread of its own here; the ticker below drives its wheel.
    ASSERT_EQ(TimerUtl_InitNoThread(&utl, 10), 0);
    static std::atomic<int> calls{0};
    // Some callbacks delete their own timer, as a one-shot owner would.
    auto cb = +[](uint32_t id, void *data) {
        calls++;
        // A first data byte of 1 makes the timer delete itself from inside its callback, while a
        // worker may be operating on the same id.
        if (static_cast<unsigned char *>(data)[0] == 1) TimerUtl_Delete(&utl, id);
    };
    std::atomic<bool> stop{false};
    std::atomic<bool> ticking{false};
    std::thread ticker([&] {
        while (!stop.load()) {
            VCLOCK_Tick(utl.wheel);
            ticking.store(true);
        }
    });
    // On a loaded machine the ticker might otherwise first run once the
    // workers are done.
    while (!ticking.load()) std::this_thread::yield();
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t)
        ts.emplace_back([&, t] {
            std::mt19937 rng(t + 7);
            std::vector<uint32_t> mine;
            for (int op = 0; op < 5000; ++op) {
                // An id stays in the list after its timer is deleted, so later operations also hit
                // stale ids. With no timers yet they are called with 0, the value that
                // TimerUtl_Create's caller below treats as failure.
                uint32_t id = mine.empty() ? 0 : mine[rng() % mine.size()];
                switch (rng() % 6) {
                case 0: {
                    unsigned char data[16] = {static_cast<unsigned char>(rng() % 2)};
                    uint32_t nid = TimerUtl_Create(&utl, rng() % 50, rng() % 2 ? TIMER_FLAG_PERIODIC : 0u, cb, data);
                    if (nid) mine.push_back(nid);
                    break;
                }
                case 1: TimerUtl_Delete(&utl, id); break;
                case 2: TimerUtl_Pause(&utl, id); break;
                case 3: TimerUtl_Resume(&utl, id); break;
                case 4: TimerUtl_ReSetTime(&utl, id, rng() % 50); break;
                default: {
                    TimerUtlInfo info;
                    TimerUtl_GetInfo(&utl, id, &info);
                    break;
                }
                }
            }
            for (uint32_t id : mine) TimerUtl_Delete(&utl, id);
        });
    for (auto &t : ts) t.join();
    // However the threads were scheduled, a last timer proves that callbacks
    // run at all.
    unsigned char keep[16] = {};
    // The first data byte is 0, so this timer does not delete itself and the test does so below.
    // If earlier callbacks have already run, the wait ends at once.
    const uint32_t last = TimerUtl_Create(&utl, 0, 0, cb, keep);
    for (int i = 0; i < 5000 && calls.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TimerUtl_Delete(&utl, last);
    // The ticker uses the wheel directly, so it must be joined before TimerUtl_Fini.
    stop = true;
    ticker.join();
    EXPECT_GT(calls.load(), 0);
    TimerUtl_Fini(&utl);
}
