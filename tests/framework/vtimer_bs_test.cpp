/*
 * Tests VTimers, which share one "VTimer" thread for their callbacks and ride on a process timer
 * service reached through a table of operations. Most tests put a fake service in that table and
 * fire expiries by hand: the fake calls the stored callback, the expiry is queued, and the
 * "VTimer" thread runs the user callback, which records what it saw in a Hits object. A fence
 * VTimer then shows that earlier expiries have been dealt with. Other tests use the real service,
 * the capacity setting, or a fresh process where the whole table is filled.
 */
#include "framework/vtimer_bs.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"
#include "framework/syscfg_bs.h"
#include "sys/thread_named.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A process timer service the test fires by hand, so that every expiry the
// VTimers see is one the test chose (a late one included).
struct FakeTimer {
    uint32_t period;
    uint32_t flags;
    TimerUtlFunc callback;
    alignas(8) unsigned char data[16];
    bool live;
};

struct FakeTimers {
    std::mutex m;
    std::map<uint32_t, FakeTimer> timers;  // deleted ones stay, not live, for late expiries
    uint32_t next_id = 0x10000;
    uint32_t last_id = 0;
    bool refuse_create = false;
    bool refuse_reset = false;
    bool refuse_resume = false;

    void Reset()
    {
        // next_id is left running, so a process timer id from an earlier test is not handed out
        // again.
        std::lock_guard<std::mutex> l(m);
        timers.clear();
        last_id = 0;
        refuse_create = refuse_reset = refuse_resume = false;
    }
    FakeTimer Get(uint32_t id)
    {
        std::lock_guard<std::mutex> l(m);
        auto it = timers.find(id);
        // Gives a copy. An unknown id gives a zeroed one, which reads as not live.
        return it == timers.end() ? FakeTimer{} : it->second;
    }
    // Runs the expiry on the calling thread, as the process timer's thread
    // would; a deleted or paused timer can still be fired (a late expiry).
    void Fire(uint32_t id)
    {
        // The entry is copied under the lock and called after it is released. The mutex is not
        // recursive, so a callback that reached one of the fake operations with it held would
        // deadlock.
        FakeTimer t;
        {
            std::lock_guard<std::mutex> l(m);
            auto it = timers.find(id);
            if (it == timers.end()) return;
            t = it->second;
        }
        t.callback(id, t.data);
    }
};

FakeTimers g_fake;

// Stands in for the creation of a process timer. Nothing ever expires by itself: the period is
// only stored, and 0 is the refusal that VTimer_Add has to cope with.
uint32_t _fake_create(uint32_t period_ms, uint32_t flags, TimerUtlFunc cb, const void *data)
{
    std::lock_guard<std::mutex> l(g_fake.m);
    if (g_fake.refuse_create) return 0;
    // The empty braces zero the data, which stays so when the caller passes none.
    FakeTimer t{period_ms, flags, cb, {}, true};
    if (data) std::memcpy(t.data, data, sizeof(t.data));
    uint32_t id = g_fake.next_id++;
    g_fake.timers[id] = t;
    g_fake.last_id = id;
    return id;
}

int _fake_del(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_fake.m);
    auto it = g_fake.timers.find(id);
    // Only marked, not erased, so that Fire can still deliver an expiry that was under way when
    // the timer was deleted.
    if (it != g_fake.timers.end()) it->second.live = false;
    return 0;
}

int _fake_pause(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_fake.m);
    auto it = g_fake.timers.find(id);
    if (it == g_fake.timers.end()) return RC_NO_SUCH;
    // The flag is for the tests to look at. Fire ignores it, so swallowing an expiry after a pause
    // is left to the VTimer code.
    it->second.flags |= TIMER_FLAG_PAUSED;
    return 0;
}

int _fake_resume(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_fake.m);
    auto it = g_fake.timers.find(id);
    if (it == g_fake.timers.end()) return RC_NO_SUCH;
    // Checked after the lookup, so an unknown id still gives RC_NO_SUCH, and before the flag is
    // cleared, so a refused resume changes nothing.
    if (g_fake.refuse_resume) return RC_ERROR;
    it->second.flags &= ~TIMER_FLAG_PAUSED;
    return 0;
}

int _fake_reset(uint32_t id, uint32_t period_ms)
{
    std::lock_guard<std::mutex> l(g_fake.m);
    auto it = g_fake.timers.find(id);
    // A refusal leaves the stored period as it was.
    if (it == g_fake.timers.end() || g_fake.refuse_reset) return RC_ERROR;
    it->second.period = period_ms;
    return 0;
}

const VTimerTimerOps kFakeOps = {_fake_create, _fake_del, _fake_pause, _fake_resume, _fake_reset};

// What a VTimer callback saw; its address travels in the user data.
struct Hits {
    std::atomic<int> count{0};
    std::atomic<uint32_t> last_id{0};
    std::atomic<uint32_t> thread{0};
    unsigned char data[16] = {};
    // When set, the callback blocks until released (to fill the queue).
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    bool held = false;
};

// The user callback of most tests. It finds its Hits through the pointer in the first bytes of the
// data, notes the id, the thread and the data, and blocks while hold is set.
void _on_fire(uint32_t id, void *data)
{
    Hits *h = nullptr;
    std::memcpy(&h, data, sizeof(h));
    h->thread.store(ThreadNamed_Self());
    h->last_id.store(id);
    std::memcpy(h->data, data, sizeof(h->data));
    {
        std::unique_lock<std::mutex> l(h->m);
        // Tells a waiting test that the "VTimer" thread is now inside this callback and no longer
        // taking expiries from the queue.
        h->held = true;
        h->cv.notify_all();
        h->cv.wait(l, [h] { return !h->hold; });
    }
    // Counted last, so a test that has seen the count rise can read the other fields, and a Hits
    // on the stack is no longer touched after it.
    h->count.fetch_add(1);
}

struct UserData {
    alignas(8) unsigned char bytes[16] = {};
    explicit UserData(Hits *h, uint8_t tag = 0)
    {
        // Copies the pointer itself, not the object. It leaves the last byte free for the tag,
        // which shows whether all 16 bytes arrive.
        std::memcpy(bytes, &h, sizeof(h));
        bytes[15] = tag;
    }
};

bool _wait_for(const std::atomic<int> &v, int at_least, int ms = 5000)
{
    // Polls every 2 ms, so the default of 5000 gives at most 2500 rounds. The load after the loop
    // decides the result.
    for (int i = 0; i < ms / 2 && v.load() < at_least; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return v.load() >= at_least;
}

// An id carries the slot number plus one in its low part and the generation above it, so no valid
// id is 0.
uint32_t _slot_bits(uint32_t id) { return id & VTIMER_SLOT_MASK; }
uint32_t _gen_bits(uint32_t id) { return id >> VTIMER_GEN_SHIFT; }

// Gives each test the fake process timers with no entries left over. The VTimer table itself lives
// on between tests, so a test deletes what it adds to leave the low slots free for the next one.
class VTimer : public testing::Test {
protected:
    void SetUp() override
    {
        g_fake.Reset();
        VTimer_SetTimerOps(&kFakeOps);
    }
    // A null table goes back to the real process timer service.
    void TearDown() override { VTimer_SetTimerOps(nullptr); }

    uint32_t Add(Hits *h, uint32_t flags = 0, uint32_t period = 1000, uint8_t tag = 0)
    {
        // Gone when Add returns, which works because the VTimer keeps its own copy of the 16
        // bytes.
        UserData d(h, tag);
        return VTimer_Add(period, flags, _on_fire, d.bytes);
    }
    // The process timer behind the VTimer added last.
    uint32_t LastTimer() { return g_fake.last_id; }

    // The "VTimer" thread handles expiries in order: once a fresh VTimer's
    // expiry has run, every expiry fired before it has been handled too.
    void Fence()
    {
        // On the stack, so the count must be reached, with the callback done with it, before this
        // function returns.
        Hits f;
        uint32_t id = Add(&f);
        ASSERT_NE(id, 0u);
        g_fake.Fire(LastTimer());
        ASSERT_TRUE(_wait_for(f.count, 1));
        VTimer_Delete(id);
    }
};

TEST_F(VTimer, IdsCarrySlotPlusOneAndAGenerationThatGrowsOnReuse)
{
    Hits h;
    uint32_t a = Add(&h);
    uint32_t b = Add(&h);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(_slot_bits(a), 1u);
    EXPECT_EQ(_slot_bits(b), 2u);

    ASSERT_EQ(VTimer_Delete(a), 0);
    // The lowest free slot is taken first, so this VTimer lands where a was. Only the generation
    // tells the two ids apart.
    uint32_t c = Add(&h, 0, 500);
    EXPECT_EQ(_slot_bits(c), 1u);
    EXPECT_EQ(_gen_bits(c), (_gen_bits(a) + 1) & 0xffffu);
    EXPECT_NE(c, a);

    // The old id is refused by every operation and leaves the new VTimer be.
    uint32_t timer_c = LastTimer();
    // Operations on a dead id return 0, just as on a live one. The odd starting values are what
    // reveals that GetInfo wrote nothing.
    VTimerInfo info{999, nullptr, 77};
    EXPECT_EQ(VTimer_GetInfo(a, &info), 0);
    EXPECT_EQ(info.period_ms, 999u);  // untouched
    EXPECT_EQ(VTimer_Pause(a), 0);
    EXPECT_EQ(VTimer_Resume(a), 0);
    EXPECT_EQ(VTimer_ReSetTime(a, 42), 0);
    EXPECT_EQ(VTimer_Delete(a), 0);
    ASSERT_EQ(VTimer_GetInfo(c, &info), 0);
    EXPECT_EQ(info.period_ms, 500u);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.callback, &_on_fire);
    FakeTimer t = g_fake.Get(timer_c);
    EXPECT_TRUE(t.live);
    EXPECT_EQ(t.period, 500u);
    EXPECT_EQ(t.flags & TIMER_FLAG_PAUSED, 0u);

    VTimer_Delete(b);
    VTimer_Delete(c);
}

TEST_F(VTimer, ADeletedIdIsRefusedBeforeItsSlotIsReused)
{
    Hits h;
    uint32_t a = Add(&h, VTIMER_FLAG_PERIODIC);
    uint32_t timer_a = LastTimer();
    ASSERT_EQ(VTimer_Delete(a), 0);
    EXPECT_FALSE(g_fake.Get(timer_a).live);
    VTimerInfo info{1, nullptr, 1};
    EXPECT_EQ(VTimer_GetInfo(a, &info), 0);
    EXPECT_EQ(info.callback, nullptr);
    EXPECT_EQ(VTimer_Resume(a), 0);  // not -14: there is no VTimer to resume
    EXPECT_EQ(VTimer_ReSetTime(a, 10), 0);
    // Its late expiry is swallowed.
    g_fake.Fire(timer_a);
    // The count is only worth reading after the fence: without it, a wrongly accepted expiry might
    // still be waiting in the queue.
    Fence();
    EXPECT_EQ(h.count.load(), 0);
}

// The owner may delete a VTimer as soon as it knows the id, which its own
// callback does: a short first expiry can reach "VTimer" before VTimer_Add
// has stored the process timer. The deletion must not leave that process
// timer running, nor its id written into a slot that is free again.
uint32_t _create_then_delete(uint32_t period_ms, uint32_t flags, TimerUtlFunc cb, const void *data)
{
    // The data given to a process timer begins with the VTimer's id. Reading it here allows a
    // deletion before VTimer_Add has returned that id to its caller.
    uint32_t timer = _fake_create(period_ms, flags, cb, data);
    uint32_t id = 0;
    std::memcpy(&id, data, sizeof(id));
    VTimer_Delete(id);
    return timer;
}

TEST_F(VTimer, DeletedBeforeAddReturnsLeavesNoProcessTimer)
{
    const VTimerTimerOps racing = {_create_then_delete, _fake_del, _fake_pause, _fake_resume, _fake_reset};
    // The racing table serves a single Add. The plain fake is back before the checks, so that b
    // below is not deleted during its own creation.
    VTimer_SetTimerOps(&racing);
    Hits h;
    uint32_t a = Add(&h, VTIMER_FLAG_PERIODIC);
    uint32_t timer_a = LastTimer();
    VTimer_SetTimerOps(&kFakeOps);
    ASSERT_NE(timer_a, 0u);
    EXPECT_FALSE(g_fake.Get(timer_a).live);
    VTimerInfo info{1, nullptr, 1};
    EXPECT_EQ(VTimer_GetInfo(a, &info), 0);
    EXPECT_EQ(info.callback, nullptr);  // the id is dead

    // The slot is free again and its next VTimer reaches its own process
    // timer only.
    uint32_t b = Add(&h, VTIMER_FLAG_PERIODIC);
    uint32_t timer_b = LastTimer();
    ASSERT_NE(b, 0u);
    // VTimer_Add may return either 0 or the dead id in this race. The slots can be compared only
    // in the second case.
    if (a != 0) {
        EXPECT_EQ(_slot_bits(b), _slot_bits(a));
    }
    ASSERT_EQ(VTimer_Pause(b), 0);
    EXPECT_NE(g_fake.Get(timer_b).flags & TIMER_FLAG_PAUSED, 0u);
    ASSERT_EQ(VTimer_Delete(b), 0);
    EXPECT_FALSE(g_fake.Get(timer_b).live);
}

TEST_F(VTimer, IdsOutsideTheTableDoNothing)
{
    Hits h;
    uint32_t live = Add(&h);
    ASSERT_NE(live, 0u);
    const uint32_t cap = VTimer_GetCapacity();
    ASSERT_GT(cap, 2u);
    // Valid slot fields run from 1 to the capacity. The list has a zero field under two
    // generations, the first field past the end, all bits set, and the live id with one generation
    // bit flipped, which names the right slot but the wrong VTimer.
    const uint32_t bad[] = {0, 0xffff0000u, cap + 1, 0x00010000u | (cap + 1), 0xffffffffu, live ^ 0x10000u};
    for (uint32_t id : bad) {
        VTimerInfo info{7, nullptr, 7};
        EXPECT_EQ(VTimer_GetInfo(id, &info), 0) << id;
        EXPECT_EQ(info.period_ms, 7u) << id;
        EXPECT_EQ(VTimer_Pause(id), 0) << id;
        EXPECT_EQ(VTimer_Resume(id), 0) << id;
        EXPECT_EQ(VTimer_ReSetTime(id, 5), 0) << id;
        EXPECT_EQ(VTimer_Delete(id), 0) << id;
    }
    VTimerInfo info{};
    // The last bad id pointed at this slot, so the period and flags must still be those of the
    // Add.
    ASSERT_EQ(VTimer_GetInfo(live, &info), 0);
    EXPECT_EQ(info.period_ms, 1000u);
    EXPECT_EQ(info.flags, 0u);
    VTimer_Delete(live);
}

TEST_F(VTimer, OneShotFiresOnceOnTheVTimerThreadAndAgainAfterResume)
{
    Hits h;
    // The tag fills the last data byte, so the comparison of all 16 bytes below would notice a
    // short copy.
    UserData d(&h, 0x5a);
    uint32_t id = VTimer_Add(300, 0, _on_fire, d.bytes);
    ASSERT_NE(id, 0u);
    uint32_t timer = LastTimer();
    EXPECT_EQ(g_fake.Get(timer).period, 300u);
    EXPECT_EQ(g_fake.Get(timer).flags, 0u);

    g_fake.Fire(timer);
    g_fake.Fire(timer);  // a second expiry of a one-shot is swallowed
    Fence();
    EXPECT_EQ(h.count.load(), 1);
    EXPECT_EQ(h.last_id.load(), id);
    EXPECT_EQ(std::memcmp(h.data, d.bytes, sizeof(d.bytes)), 0);
    ThreadNamedInfo ti{};
    ASSERT_EQ(ThreadNamed_GetByName("VTimer", &ti), 0);
    EXPECT_EQ(h.thread.load(), ti.id);

    VTimerInfo info{};
    ASSERT_EQ(VTimer_GetInfo(id, &info), 0);
    // A fired one-shot is not deleted. It stays in its slot marked as paused, which is why the
    // resume that follows is accepted and arms it again.
    EXPECT_EQ(info.flags, uint32_t{VTIMER_FLAG_PAUSED});
    ASSERT_EQ(VTimer_Resume(id), 0);
    g_fake.Fire(timer);
    Fence();
    EXPECT_EQ(h.count.load(), 2);
    VTimer_Delete(id);
}

TEST_F(VTimer, ResumeOfARunningVTimerIsRefused)
{
    Hits h;
    uint32_t id = Add(&h, VTIMER_FLAG_PERIODIC);
    // Emptied first, so that the record read below can only come from this resume.
    ERR_Clear();
    EXPECT_EQ(VTimer_Resume(id), RC_NO_PERMIT);
    EXPECT_EQ(ERR_GetRecord()->code, RC_NO_PERMIT);
    EXPECT_STREQ(ERR_GetRecord()->info, "VTimer_Resume");
    VTimer_Delete(id);
}

TEST_F(VTimer, PausedAndDeletedVTimersSwallowLateExpiries)
{
    Hits h;
    uint32_t id = Add(&h, VTIMER_FLAG_PERIODIC);
    uint32_t timer = LastTimer();
    g_fake.Fire(timer);
    g_fake.Fire(timer);
    Fence();
    EXPECT_EQ(h.count.load(), 2);  // periodic: every expiry

    ASSERT_EQ(VTimer_Pause(id), 0);
    // The pause is passed down to the process timer as well. The expiry fired next plays one that
    // had left it just before.
    EXPECT_NE(g_fake.Get(timer).flags & TIMER_FLAG_PAUSED, 0u);
    g_fake.Fire(timer);
    Fence();
    EXPECT_EQ(h.count.load(), 2);

    ASSERT_EQ(VTimer_Resume(id), 0);
    EXPECT_EQ(g_fake.Get(timer).flags & TIMER_FLAG_PAUSED, 0u);
    g_fake.Fire(timer);
    Fence();
    EXPECT_EQ(h.count.load(), 3);

    ASSERT_EQ(VTimer_Delete(id), 0);
    // The expiry still carries the deleted VTimer's id, which no longer matches its slot, so the
    // count stays at 3.
    g_fake.Fire(timer);
    Fence();
    EXPECT_EQ(h.count.load(), 3);
}

TEST_F(VTimer, StartPausedWaitsForResume)
{
    Hits h;
    uint32_t id = Add(&h, VTIMER_FLAG_PERIODIC | VTIMER_FLAG_PAUSED);
    uint32_t timer = LastTimer();
    // Both VTimer flags are handed on as their process timer counterparts, so the timer beneath
    // starts paused too.
    EXPECT_EQ(g_fake.Get(timer).flags, uint32_t{TIMER_FLAG_PERIODIC | TIMER_FLAG_PAUSED});
    g_fake.Fire(timer);
    Fence();
    EXPECT_EQ(h.count.load(), 0);
    ASSERT_EQ(VTimer_Resume(id), 0);
    g_fake.Fire(timer);
    Fence();
    EXPECT_EQ(h.count.load(), 1);
    VTimer_Delete(id);
}

TEST_F(VTimer, ReSetTimeStoresThePeriodOrReportsARefusal)
{
    Hits h;
    uint32_t id = Add(&h, VTIMER_FLAG_PERIODIC, 1000);
    uint32_t timer = LastTimer();
    ASSERT_EQ(VTimer_ReSetTime(id, 2500), 0);
    EXPECT_EQ(g_fake.Get(timer).period, 2500u);
    VTimerInfo info{};
    ASSERT_EQ(VTimer_GetInfo(id, &info), 0);
    EXPECT_EQ(info.period_ms, 2500u);

    // With the process timer refusing, the new period must not be stored either: GetInfo has to
    // keep reporting 2500, the period that is really in force.
    g_fake.refuse_reset = true;
    ERR_Clear();
    EXPECT_EQ(VTimer_ReSetTime(id, 7000), RC_ERROR);
    EXPECT_STREQ(ERR_GetRecord()->info, "VTimer_ReSetTime");
    ASSERT_EQ(VTimer_GetInfo(id, &info), 0);
    EXPECT_EQ(info.period_ms, 2500u);
    VTimer_Delete(id);
}

TEST_F(VTimer, AFailedResumeLeavesThePausedFlag)
{
    Hits h;
    uint32_t id = Add(&h, VTIMER_FLAG_PERIODIC | VTIMER_FLAG_PAUSED);
    g_fake.refuse_resume = true;
    EXPECT_EQ(VTimer_Resume(id), RC_ERROR);
    VTimerInfo info{};
    ASSERT_EQ(VTimer_GetInfo(id, &info), 0);
    // Had the flag been cleared in spite of the failure, the second resume would be refused with
    // RC_NO_PERMIT and the VTimer could not be started again that way.
    EXPECT_NE(info.flags & VTIMER_FLAG_PAUSED, 0u);
    g_fake.refuse_resume = false;
    EXPECT_EQ(VTimer_Resume(id), 0);
    VTimer_Delete(id);
}

TEST_F(VTimer, AProcessTimerRefusalFreesTheSlot)
{
    Hits h;
    uint32_t a = Add(&h);
    ASSERT_NE(a, 0u);
    g_fake.refuse_create = true;
    EXPECT_EQ(Add(&h), 0u);
    g_fake.refuse_create = false;
    uint32_t b = Add(&h);
    // The slot of a is still taken, so the next free one is a's plus one. If the refused Add had
    // kept its slot, b would land at plus two.
    EXPECT_EQ(_slot_bits(b), _slot_bits(a) + 1);  // the refused one's slot is taken again
    VTimer_Delete(a);
    VTimer_Delete(b);
}

TEST_F(VTimer, ExpiriesBeyondTheQueueAreDropped)
{
    Hits blocker;
    Hits h;
    uint32_t b = Add(&blocker);
    uint32_t timer_b = LastTimer();
    uint32_t p = Add(&h, VTIMER_FLAG_PERIODIC);
    uint32_t timer_p = LastTimer();
    {
        // Set before the blocker is fired, or its callback could run through without stopping.
        std::lock_guard<std::mutex> l(blocker.m);
        blocker.hold = true;
    }
    g_fake.Fire(timer_b);
    {
        std::unique_lock<std::mutex> l(blocker.m);
        // The blocker's expiry must have left the queue before it is filled, otherwise it would
        // take up one of the places counted below.
        ASSERT_TRUE(blocker.cv.wait_for(l, std::chrono::seconds(5), [&] { return blocker.held; }));
    }
    // "VTimer" sits in a callback: the queue takes 128 expiries, no more.
    for (uint32_t i = 0; i < VTIMER_QUEUE_SIZE + 50; i++) g_fake.Fire(timer_p);
    {
        std::lock_guard<std::mutex> l(blocker.m);
        blocker.hold = false;
    }
    blocker.cv.notify_all();
    // The queue must have room again before the fence can pass through it.
    ASSERT_TRUE(_wait_for(h.count, VTIMER_QUEUE_SIZE));
    Fence();
    // 178 expiries were fired while the thread was blocked. 128 found room and the other 50 were
    // lost, not delivered late.
    EXPECT_EQ(h.count.load(), int{VTIMER_QUEUE_SIZE});
    VTimer_Delete(b);
    VTimer_Delete(p);
}

TEST_F(VTimer, RidesOnTheProcessTimerService)
{
    // Undoes the choice made in SetUp, so from here a real 100 ms timer does the firing.
    VTimer_SetTimerOps(nullptr);
    Hits h;
    uint32_t id = Add(&h, 0, 100);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(_wait_for(h.count, 1));
    EXPECT_EQ(h.last_id.load(), id);
    ThreadNamedInfo ti{};
    ASSERT_EQ(ThreadNamed_GetByName("VTimer", &ti), 0);
    EXPECT_EQ(h.thread.load(), ti.id);
    EXPECT_EQ(ThreadNamed_GetByName("Timer", &ti), 0);
    // The one-shot is paused before its callback runs: it will not fire again.
    VTimerInfo info{};
    ASSERT_EQ(VTimer_GetInfo(id, &info), 0);
    EXPECT_EQ(info.flags, uint32_t{VTIMER_FLAG_PAUSED});
    EXPECT_EQ(h.count.load(), 1);
    VTimer_Delete(id);
}

TEST_F(VTimer, PeriodicKeepsFiringOnTheProcessTimerTick)
{
    VTimer_SetTimerOps(nullptr);
    Hits h;
    uint32_t id = Add(&h, VTIMER_FLAG_PERIODIC, 100);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(_wait_for(h.count, 3));
    VTimerInfo info{};
    ASSERT_EQ(VTimer_GetInfo(id, &info), 0);
    // Unlike a one-shot, a periodic VTimer does not gain the paused flag when it fires.
    EXPECT_EQ(info.flags, uint32_t{VTIMER_FLAG_PERIODIC});
    VTimer_Delete(id);
}

// Checks only how the setting is read, so it needs no timer operations and adds no VTimer.
class VTimerCapacity : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    void TearDown() override { SYSCFG_Close(); }
    TempDir tmp_{"vtimer_test"};
    std::string dir_;
};

TEST_F(VTimerCapacity, ReadFromConfigIniAndCut)
{
    SYSCFG_Close();
    EXPECT_EQ(VTimer_ReadCapacity(), 256u);  // no settings file
    // A missing section, a missing key or a value that is no number gives 256. Larger numbers are
    // cut to 65535, and so is 99999999999, which does not fit in 32 bits: it counts as too large,
    // not as unreadable.
    struct Case {
        const char *text;
        uint32_t capacity;
    } cases[] = {
        {"[other]\r\ncapacity=9\r\n", 256},         {"[vtimer]\r\nname=x\r\n", 256},
        {"[vtimer]\r\ncapacity=many\r\n", 256},     {"[vtimer]\r\ncapacity=1000\r\n", 1000},
        {"[vtimer]\r\ncapacity=65535\r\n", 65535},  {"[vtimer]\r\ncapacity=65536\r\n", 65535},
        {"[vtimer]\r\ncapacity=100000\r\n", 65535}, {"[vtimer]\r\ncapacity=99999999999\r\n", 65535},
        {"[vtimer]\r\ncapacity=1\r\n", 1},
    };
    for (const Case &c : cases) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before SYSCFG_Open reads it. Each round overwrites the file of the one before.
        std::ofstream(dir_ + "/config.ini", std::ios::binary) << c.text;
        ASSERT_EQ(SYSCFG_Open(dir_.c_str()), 0);
        EXPECT_EQ(VTimer_ReadCapacity(), c.capacity) << c.text;
    }
}

// The service reads its capacity once, when it starts: each case runs in a
// fresh process of its own.
void _fill_service(const char *config, uint32_t expected)
{
    SYSCFG_Close();
    if (config != nullptr) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vtimer_cap.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::_Exit(2);
        std::string path = std::string(tmpl) + "/config.ini";
        std::ofstream(path, std::ios::binary) << config;
        int rc = SYSCFG_Open(tmpl);
        // Removed at once, since std::_Exit runs no destructors that could do it later. The
        // settings were read by the open and stay available.
        unlink(path.c_str());
        rmdir(tmpl);
        if (rc != 0) std::_Exit(3);
    }
    // With the fake service, 65535 VTimers cost no real process timers and none of them can expire
    // during the fill.
    g_fake.Reset();
    VTimer_SetTimerOps(&kFakeOps);
    Hits h;
    UserData d(&h);
    for (uint32_t i = 1; i <= expected; i++) {
        uint32_t id = VTimer_Add(60000, 0, _on_fire, d.bytes);
        // In a fresh table the slots are handed out in order, so add i must carry i. A failed Add
        // gives 0 and is caught here too.
        if (_slot_bits(id) != i) {
            std::fprintf(stderr, "add %u gave id %08x\n", i, id);
            std::_Exit(4);
        }
    }
    if (VTimer_GetCapacity() != expected) std::_Exit(5);
    // The table is full, so this Add has to give 0 instead of reusing a slot in use.
    if (VTimer_Add(60000, 0, _on_fire, d.bytes) != 0) std::_Exit(6);
    // EXPECT_EXIT matches this text on the standard error output besides checking the exit code.
    std::fprintf(stderr, "filled %u", expected);
    std::_Exit(0);
}

TEST(VTimerCapacityService, DefaultAndCutCapacityInAFreshProcess)
{
    // The threadsafe style runs the test program again through exec, which a
    // user-mode emulator without a binfmt handler cannot do; the cross run
    // names its emulator in OVLY_TEST_EMULATOR.
    if (std::getenv("OVLY_TEST_EMULATOR") != nullptr) GTEST_SKIP() << "death tests need exec of the test program";
    // In this style the child starts the program anew and runs only this test, so the service
    // cannot already be running with a capacity read for earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_fill_service(nullptr, 256), testing::ExitedWithCode(0), "filled 256");
    EXPECT_EXIT(_fill_service("[vtimer]\r\ncapacity=100000\r\n", 65535), testing::ExitedWithCode(0), "filled 65535");
}

}  // namespace

namespace {

struct SlowObject {
    std::atomic<int> started{0};
    // A plain int on purpose: the test reads it only after VTimer_Delete has returned, when the
    // callback must be over.
    int touched = 0;
};

void _slow_fire(uint32_t, void *data)
{
    SlowObject *o = nullptr;
    std::memcpy(&o, data, sizeof(o));
    o->started.store(1);
    // Long enough for the test to call VTimer_Delete while this callback is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    o->touched++;  // after delete returned, this would write freed memory
}

}  // namespace

TEST_F(VTimer, DeleteWaitsForARunningCallbackSoTheObjectCanBeFreed)
{
    auto *o = new SlowObject;
    alignas(8) unsigned char data[16] = {};
    std::memcpy(data, &o, sizeof(o));
    const uint32_t id = VTimer_Add(1000, VTIMER_FLAG_PERIODIC, _slow_fire, data);
    ASSERT_NE(id, 0u);
    g_fake.Fire(LastTimer());
    // The deletion must meet a callback that has begun. An expiry still in the queue would just be
    // dropped, and touched would stay 0.
    ASSERT_TRUE(_wait_for(o->started, 1));
    EXPECT_EQ(VTimer_Delete(id), 0);
    // Reads 1 only if the deletion waited for the callback's last line, 150 ms after it started.
    // That is also what makes the delete below legal.
    EXPECT_EQ(o->touched, 1);
    delete o;
}
