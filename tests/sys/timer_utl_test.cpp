/*
 * Tests the timer service in two ways: on a wheel advanced by hand, and as the process-wide
 * service on its real thread. The fixture sets a tick to 100 ms and logs the tick and id of each
 * firing, so expiries are compared exactly and without waiting. A period is rounded up to n whole
 * ticks, and a timer started at tick t first fires at t + n + 1 and then, if periodic, every n
 * ticks. The process-wide service must be seen at its very first use, so one test starts this
 * program again and the other does the work in that child.
 */
#include "sys/timer_utl.h"

#include "base/err_utl.h"
#include "sys/thread_named.h"
#include "sys/time_utl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// A service without its thread: the test advances the wheel, so a tick of
// 100 ms takes no time at all.
class TimerTest : public testing::Test {
public:
    // A failed ASSERT here makes gtest skip the test body, so no test runs on a wheel that was not
    // set up.
    void SetUp() override { ASSERT_EQ(TimerUtl_InitNoThread(&utl_, 100), 0); }
    void TearDown() override { TimerUtl_Fini(&utl_); }

    void Tick(uint32_t n = 1)
    {
        for (uint32_t i = 0; i < n; ++i) {
            // The count goes up before the wheel turns because callbacks run inside VCLOCK_Tick
            // and record now_; the other order would log each firing one tick early.
            ++now_;
            VCLOCK_Tick(utl_.wheel);
        }
    }

    static void Record(uint32_t id, void *data)
    {
        TimerTest *self;
        // The user data holds the fixture's address as raw bytes, and memcpy reads it back without
        // assuming the alignment or type of the data.
        std::memcpy(&self, data, sizeof(self));
        // Logged before the hook runs, so a hook that deletes the timer still leaves its firing in
        // the list.
        self->fired_.emplace_back(self->now_, id);
        if (self->on_fire_) self->on_fire_(id);
    }

    uint32_t Create(uint32_t ms, uint32_t flags)
    {
        // This buffer is gone by the time the timer fires, so the tests rely on the service
        // keeping its own copy of the bytes.
        alignas(8) unsigned char data[16] = {};
        TimerTest *self = this;
        std::memcpy(data, &self, sizeof(self));
        return TimerUtl_Create(&utl_, ms, flags, Record, data);
    }

    // Compares the full id, so firings of a reused slot are not credited to its earlier owner.
    std::vector<uint32_t> FiredTicks(uint32_t id) const
    {
        std::vector<uint32_t> out;
        for (auto &[tick, fid] : fired_)
            if (fid == id) out.push_back(tick);
        return out;
    }

public:
    TimerUtl utl_;
    // Number of ticks given to the wheel so far; it agrees with the wheel only while ticks go
    // through Tick().
    uint32_t now_ = 0;
    // Pairs of tick and id, in firing order.
    std::vector<std::pair<uint32_t, uint32_t>> fired_;
    // A plain function pointer, so a lambda stored here cannot capture anything.
    void (*on_fire_)(uint32_t id) = nullptr;
};

}  // namespace

TEST_F(TimerTest, PeriodsBecomeWholeTicks)
{
    uint32_t sec = Create(1000, TIMER_FLAG_PERIODIC);
    uint32_t quarter = Create(250, TIMER_FLAG_PERIODIC);
    uint32_t zero = Create(0, TIMER_FLAG_PERIODIC);
    ASSERT_NE(sec, 0u);
    Tick(31);
    // 1000 ms is 10 ticks, so the first firing is at 0 + 10 + 1 = 11. For 250 ms, 2.5 ticks round
    // up to 3, giving 4, 7, 10 and so on.
    EXPECT_EQ(FiredTicks(sec), (std::vector<uint32_t>{11, 21, 31}));
    EXPECT_EQ(FiredTicks(quarter), (std::vector<uint32_t>{4, 7, 10, 13, 16, 19, 22, 25, 28, 31}));
    EXPECT_EQ(FiredTicks(zero).size(), 30u);  // raised to one tick: every tick from the second on
    TimerUtlInfo info{};
    ASSERT_EQ(TimerUtl_GetInfo(&utl_, quarter, &info), 0);
    // The period is reported as it was requested, although the timer really fires every 300 ms.
    EXPECT_EQ(info.period, 250u);
    EXPECT_EQ(info.flags, TIMER_FLAG_PERIODIC);
    EXPECT_EQ(info.callback, &TimerTest::Record);
}

TEST_F(TimerTest, FirstIdsAndUserData)
{
    uint32_t a = Create(100, 0);
    uint32_t b = Create(100, 0);
    // The low 16 bits name the slot and come back when a slot is reused; the rest of the id then
    // differs, which makes old ids recognisable.
    EXPECT_EQ(a, 0x00010001u);
    EXPECT_EQ(b, 0x00010002u);
    Tick(3);
    EXPECT_EQ(FiredTicks(a), std::vector<uint32_t>{2});
    EXPECT_EQ(FiredTicks(b), std::vector<uint32_t>{2});
}

TEST_F(TimerTest, OneShotFiresOnceThenReadsPausedAndResumes)
{
    uint32_t id = Create(300, 0);
    Tick(20);
    EXPECT_EQ(FiredTicks(id), std::vector<uint32_t>{4});
    TimerUtlInfo info{};
    ASSERT_EQ(TimerUtl_GetInfo(&utl_, id, &info), 0);
    // A one-shot timer is not freed after firing. It keeps its id and reads as paused until it is
    // resumed or deleted.
    EXPECT_EQ(info.flags, TIMER_FLAG_PAUSED);
    EXPECT_EQ(TimerUtl_Resume(&utl_, id), 0);
    Tick(20);
    // Resumed at tick 20 with 3 ticks to run: 20 + 3 + 1 = 24.
    EXPECT_EQ(FiredTicks(id), (std::vector<uint32_t>{4, 24}));
}

TEST_F(TimerTest, PauseTwiceAndResumeOfARunningTimer)
{
    uint32_t id = Create(500, TIMER_FLAG_PERIODIC);
    EXPECT_EQ(TimerUtl_Resume(&utl_, id), 0);  // running: nothing changes
    Tick(6);
    EXPECT_EQ(FiredTicks(id), std::vector<uint32_t>{6});
    EXPECT_EQ(TimerUtl_Pause(&utl_, id), 0);
    EXPECT_EQ(TimerUtl_Pause(&utl_, id), 0);
    Tick(20);
    EXPECT_EQ(FiredTicks(id).size(), 1u);
    EXPECT_EQ(TimerUtl_Resume(&utl_, id), 0);
    Tick(11);
    // Resuming starts a full new period and does not continue the old one: 26 + 5 + 1 = 32, then
    // 37.
    EXPECT_EQ(FiredTicks(id), (std::vector<uint32_t>{6, 32, 37}));
}

TEST_F(TimerTest, StartPausedWaitsForResume)
{
    uint32_t id = Create(100, TIMER_FLAG_PERIODIC | TIMER_FLAG_PAUSED);
    ASSERT_NE(id, 0u);
    Tick(10);
    EXPECT_TRUE(FiredTicks(id).empty());
    EXPECT_EQ(TimerUtl_Resume(&utl_, id), 0);
    Tick(3);
    EXPECT_EQ(FiredTicks(id), (std::vector<uint32_t>{12, 13}));
}

TEST_F(TimerTest, DeleteFromItsOwnCallback)
{
    // The hook cannot capture, so the fixture is reached through a static pointer, set anew on
    // each run.
    static TimerTest *self;
    self = this;
    // Delete waits for a callback running on another thread, but from inside the callback itself
    // it must return at once, or it would wait for itself forever.
    on_fire_ = [](uint32_t id) { EXPECT_EQ(TimerUtl_Delete(&self->utl_, id), 0); };
    uint32_t id = Create(100, TIMER_FLAG_PERIODIC);
    Tick(10);
    EXPECT_EQ(FiredTicks(id), std::vector<uint32_t>{2});
    TimerUtlInfo info{};
    EXPECT_EQ(TimerUtl_GetInfo(&utl_, id, &info), RC_NOT_FOUND);
}

TEST_F(TimerTest, StaleIdsAreRefusedAfterTheSlotIsReused)
{
    uint32_t old_id = Create(100, TIMER_FLAG_PERIODIC);
    EXPECT_EQ(TimerUtl_Delete(&utl_, old_id), 0);
    uint32_t new_id = Create(100, TIMER_FLAG_PERIODIC);
    EXPECT_EQ(new_id & 0xffff, old_id & 0xffff);
    EXPECT_NE(new_id, old_id);
    TimerUtlInfo info{};
    // An outdated id gives RC_NOT_FOUND from GetInfo and RC_NO_SUCH from the calls that change a
    // timer, while Delete returns 0, so deleting twice is harmless.
    EXPECT_EQ(TimerUtl_GetInfo(&utl_, old_id, &info), RC_NOT_FOUND);
    EXPECT_EQ(TimerUtl_Pause(&utl_, old_id), RC_NO_SUCH);
    EXPECT_EQ(TimerUtl_Resume(&utl_, old_id), RC_NO_SUCH);
    EXPECT_EQ(TimerUtl_ReSetTime(&utl_, old_id, 500), RC_NO_SUCH);
    EXPECT_EQ(TimerUtl_Delete(&utl_, old_id), 0);
    Tick(3);
    EXPECT_EQ(FiredTicks(new_id), (std::vector<uint32_t>{2, 3}));  // untouched by the stale calls
}

TEST_F(TimerTest, IdZero)
{
    struct Case {
        int rc;
        int want;
        const char *function;
    };
    TimerUtlInfo info{};
    ERR_Clear();
    // Braced initialisers run from left to right, so ReSetTime is the last call to fail and the
    // one whose name the error record holds. Unlike an outdated id, id 0 is an error for Delete
    // too.
    Case cases[] = {
        {TimerUtl_Delete(&utl_, 0), RC_NO_SUCH, "TimerUtl_Delete"},
        {TimerUtl_GetInfo(&utl_, 0, &info), RC_BAD_PARAMS, "TimerUtl_GetInfo"},
        {TimerUtl_Pause(&utl_, 0), RC_NO_SUCH, "TimerUtl_Pause"},
        {TimerUtl_Resume(&utl_, 0), RC_NO_SUCH, "TimerUtl_Resume"},
        {TimerUtl_ReSetTime(&utl_, 0, 100), RC_NO_SUCH, "TimerUtl_ReSetTime"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.rc, c.want) << c.function;
    EXPECT_STREQ(ERR_GetRecord()->function, "TimerUtl_ReSetTime");
}

TEST_F(TimerTest, ReSetKeepsTheState)
{
    uint32_t paused = Create(100, TIMER_FLAG_PERIODIC | TIMER_FLAG_PAUSED);
    uint32_t running = Create(1000, TIMER_FLAG_PERIODIC);
    Tick(5);
    EXPECT_EQ(TimerUtl_ReSetTime(&utl_, paused, 700), 0);
    EXPECT_EQ(TimerUtl_ReSetTime(&utl_, running, 200), 0);
    TimerUtlInfo info{};
    TimerUtl_GetInfo(&utl_, paused, &info);
    EXPECT_EQ(info.period, 700u);
    EXPECT_TRUE(info.flags & TIMER_FLAG_PAUSED);
    Tick(10);
    EXPECT_TRUE(FiredTicks(paused).empty());
    // The new period counts from the reset at tick 5: 5 + 2 + 1 = 8, then every 2 ticks. The
    // paused timer gets its new period but starts only when resumed at tick 15, so it fires at 15
    // + 7 + 1 = 23.
    EXPECT_EQ(FiredTicks(running), (std::vector<uint32_t>{8, 10, 12, 14}));
    EXPECT_EQ(TimerUtl_Resume(&utl_, paused), 0);
    Tick(8);
    EXPECT_EQ(FiredTicks(paused), std::vector<uint32_t>{23});
}

TEST_F(TimerTest, FullPoolRefusesWithNoMemory)
{
    // Paused timers take up pool slots just as running ones do, so the pool can be filled without
    // any ticks.
    for (uint32_t i = 0; i < TIMER_UTL_CAPACITY; ++i) ASSERT_NE(Create(1000, TIMER_FLAG_PAUSED), 0u) << i;
    ERR_Clear();
    EXPECT_EQ(Create(1000, 0), 0u);
    EXPECT_EQ(ERR_GetCode(), RC_NO_MEMORY);
    EXPECT_STREQ(ERR_GetRecord()->function, "TimerUtl_Create");
}

// Random operations on live and stale ids against a model of each timer's
// state and next expiry tick.
TEST_F(TimerTest, AgreesWithModel)
{
    // What one timer should look like; next is the tick of its next firing and means nothing while
    // paused is true.
    struct Model {
        bool periodic;
        bool paused;
        uint32_t period_ms;
        uint32_t next;
    };
    std::map<uint32_t, Model> live;
    std::vector<uint32_t> dead;
    std::mt19937 rng(99);
    // Rounds up to whole ticks with a minimum of one: 250 gives 349 / 100 = 3, and 0 gives 1.
    auto ticks = [](uint32_t ms) { return ms == 0 ? 1u : (ms + 99) / 100; };
    auto pick = [&]() -> uint32_t {
        // About one pick in five is a deleted id, so calls on outdated ids are mixed in with the
        // rest.
        if (!dead.empty() && rng() % 5 == 0) return dead[rng() % dead.size()];
        if (live.empty()) return 0x7fff7fffu;
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        return it->first;
    };
    for (int step = 0; step < 20000; ++step) {
        uint32_t id = pick();
        auto it = live.find(id);
        switch (rng() % 8) {
        case 0:
        case 1: {
            uint32_t ms = rng() % 2500;
            uint32_t flags = (rng() % 2 ? TIMER_FLAG_PERIODIC : 0u) | (rng() % 6 == 0 ? TIMER_FLAG_PAUSED : 0u);
            // At most 300 timers are alive at once, so that every Create below can be required to
            // succeed.
            if (live.size() >= 300) break;
            uint32_t nid = Create(ms, flags);
            ASSERT_NE(nid, 0u);
            ASSERT_EQ(live.count(nid), 0u);
            live[nid] =
                Model{(flags & TIMER_FLAG_PERIODIC) != 0, (flags & TIMER_FLAG_PAUSED) != 0, ms, now_ + ticks(ms) + 1};
            break;
        }
        case 2:
            // Delete returns 0 for live, deleted and unknown ids alike, so the model changes only
            // when the id was live.
            ASSERT_EQ(TimerUtl_Delete(&utl_, id), 0);
            if (it != live.end()) {
                live.erase(it);
                dead.push_back(id);
            }
            break;
        case 3:
            ASSERT_EQ(TimerUtl_Pause(&utl_, id), it != live.end() ? 0 : RC_NO_SUCH);
            if (it != live.end()) it->second.paused = true;
            break;
        case 4:
            ASSERT_EQ(TimerUtl_Resume(&utl_, id), it != live.end() ? 0 : RC_NO_SUCH);
            // Resuming a running timer must not move its expiry, so next is recomputed only for a
            // paused one.
            if (it != live.end() && it->second.paused) {
                it->second.paused = false;
                it->second.next = now_ + ticks(it->second.period_ms) + 1;
            }
            break;
        case 5: {
            uint32_t ms = rng() % 2500;
            ASSERT_EQ(TimerUtl_ReSetTime(&utl_, id, ms), it != live.end() ? 0 : RC_NO_SUCH);
            if (it != live.end()) {
                it->second.period_ms = ms;
                // Also set for a paused timer, where it has no effect because resuming computes it
                // again.
                it->second.next = now_ + ticks(ms) + 1;
            }
            break;
        }
        case 6: {
            TimerUtlInfo info{};
            int rc = TimerUtl_GetInfo(&utl_, id, &info);
            if (it == live.end()) {
                ASSERT_EQ(rc, RC_NOT_FOUND);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(info.period, it->second.period_ms);
                uint32_t want =
                    (it->second.periodic ? TIMER_FLAG_PERIODIC : 0u) | (it->second.paused ? TIMER_FLAG_PAUSED : 0u);
                ASSERT_EQ(info.flags, want);
            }
            break;
        }
        default: {
            fired_.clear();
            // Time moves only in this case, by 1 to 4 ticks; the other operations happen between
            // two ticks.
            Tick(1 + rng() % 4);
            break;
        }
        }
        // Compare what fired since the last look with what the model expects.
        for (auto &[tick, fid] : fired_) {
            auto m = live.find(fid);
            ASSERT_NE(m, live.end()) << "stale timer fired";
            ASSERT_FALSE(m->second.paused) << fid;
            ASSERT_EQ(tick, m->second.next) << fid;
            // Done for each firing in order, so a one-tick timer that fires four times in one step
            // is checked against four successive values.
            if (m->second.periodic)
                m->second.next += ticks(m->second.period_ms);
            else
                m->second.paused = true;
        }
        fired_.clear();
        // The loop above catches wrong firings and this one catches missing ones: a running timer
        // whose tick has come must have been moved on already.
        for (auto &[mid, m] : live) ASSERT_TRUE(m.paused || m.next > now_) << mid << " did not fire";
    }
}

// ---- the process service, on its real thread, in a fresh process ----

namespace {

// Runs this test program again with only `filter` and the child flag set.
int _run_child(const char *filter)
{
    std::string arg = std::string("--gtest_filter=") + filter;
    char exe[] = "/proc/self/exe";
    char *argv[] = {exe, arg.data(), nullptr};
    std::vector<std::string> env_s;
    // The child gets a copy of the environment with the flag added, so this process never sees the
    // flag itself.
    for (char **e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.emplace_back("OVLY_TIMER_CHILD=1");
    std::vector<char *> envp;
    // Pointers are taken only after env_s has stopped growing, since growth could move the
    // strings.
    for (auto &s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid;
    // -2 means the child could not be started, and -1 below that it did not exit normally, for
    // instance because a signal ended it.
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return -2;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int _threads_named(const char *name)
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE *f = fopen(path.c_str(), "r");
        // A thread may end between the directory read and the open, so a missing file is passed
        // over.
        if (!f) continue;
        char buf[32] = {};
        // The kernel ends the comm text with a newline, so the name is compared with one added.
        if (fgets(buf, sizeof(buf), f) && std::string(buf) == std::string(name) + "\n") n++;
        fclose(f);
    }
    closedir(d);
    return n;
}

}  // namespace

TEST(TmTimerChild, ConcurrentFirstUseStartsOneThread)
{
    // In the ordinary run other tests might already have used the service, so the first-use checks
    // make sense only in the child.
    if (!getenv("OVLY_TIMER_CHILD")) GTEST_SKIP() << "runs in a fresh process started by TmTimer";
    // Before any create, other calls see no timer and start nothing.
    EXPECT_EQ(TM_TimerDelete(0x10001), 0);
    TimerUtlInfo info{};
    EXPECT_EQ(TM_TimerGetInfo(0x10001, &info), RC_NOT_FOUND);
    EXPECT_EQ(_threads_named("Timer"), 0);

    // Static because the callback is a plain function pointer and cannot capture locals.
    static std::atomic<uint32_t> fired_on{0};
    static std::atomic<int> fired{0};
    auto cb = +[](uint32_t, void *) {
        fired_on = ThreadNamed_Self();
        fired++;
    };
    std::atomic<int> go{0};
    std::vector<uint32_t> ids(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Each thread waits for go, so the eight first calls overlap, and writes only its own
            // element, which is read after the joins.
            ids[i] = TM_TimerCreate(100, 0, cb, nullptr);
        });
    auto t0 = std::chrono::steady_clock::now();
    go = 1;
    for (auto &t : ts) t.join();
    for (uint32_t id : ids) EXPECT_NE(id, 0u);
    // The bound only ends a run that already failed.
    for (int i = 0; i < 3000 && fired.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(fired.load(), 8);
    // A thread names itself once it runs, which on a busy machine can be
    // after the creates return; the one that fired the timers has.
    EXPECT_EQ(_threads_named("Timer"), 1);
    EXPECT_GE(took, 100);  // two ticks of 100 ms, the first of which may be partly gone
    ThreadNamedInfo timer{};
    ASSERT_EQ(ThreadNamed_GetByName("Timer", &timer), 0);
    EXPECT_EQ(fired_on.load(), timer.id);
    EXPECT_EQ(TM_TimerGetInfo(ids[0], &info), 0);
    EXPECT_EQ(info.flags, TIMER_FLAG_PAUSED);
    EXPECT_EQ(TM_TimerReSetTime(ids[0], 300), 0);
    EXPECT_EQ(TM_TimerPause(ids[0]), 0);
    EXPECT_EQ(TM_TimerResume(ids[0]), 0);
    for (uint32_t id : ids) EXPECT_EQ(TM_TimerDelete(id), 0);
}

TEST(TmTimer, StartsOnceUnderConcurrentFirstUse)
{
    // Keeps a child from starting further children.
    if (getenv("OVLY_TIMER_CHILD")) GTEST_SKIP() << "the parent side";
    int rc = _run_child("TmTimerChild.ConcurrentFirstUseStartsOneThread");
    // 127: the program cannot be started again here (a user-mode emulator
    // that runs no foreign binaries by itself).
    if (rc == 127 || rc == -2) GTEST_SKIP() << "cannot re-run the test program here";
    EXPECT_EQ(rc, 0);
}

namespace {

// started is atomic because another thread polls it. touched is a plain int: reading it after the
// delete is sound only if the delete has waited for the callback.
struct SlowObject {
    std::atomic<int> started{0};
    int touched = 0;
};

void _slow_fire(uint32_t, void *data)
{
    SlowObject *o = nullptr;
    std::memcpy(&o, data, sizeof(o));
    // Set before the sleep, which leaves about 150 ms in which the delete meets a callback still
    // in progress.
    o->started.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    o->touched++;  // after delete returned, this would write freed memory
}

}  // namespace

TEST_F(TimerTest, DeleteWaitsForARunningCallbackSoTheObjectCanBeFreed)
{
    auto *o = new SlowObject;
    alignas(8) unsigned char data[16] = {};
    std::memcpy(data, &o, sizeof(o));
    const uint32_t id = TimerUtl_Create(&utl_, 100, TIMER_FLAG_PERIODIC, _slow_fire, data);
    ASSERT_NE(id, 0u);
    // Another thread ticks, as the "Timer" thread would.
    std::thread ticker([this] {
        // A period of one tick fires on the second tick and would fire again on the third, so the
        // delete has to prevent the next firing as well as wait for the current one.
        for (int i = 0; i < 3; i++) VCLOCK_Tick(utl_.wheel);
    });
    for (int i = 0; i < 1000 && !o->started.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(o->started.load(), 1);
    EXPECT_EQ(TimerUtl_Delete(&utl_, id), 0);
    EXPECT_EQ(o->touched, 1);
    // Freed before the join, while the ticker may still have a tick to do; this holds only if no
    // callback starts after Delete returns.
    delete o;
    ticker.join();
}
