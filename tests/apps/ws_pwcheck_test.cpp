// Password checks off the loop: done runs on the loop's thread, jobs beyond
// the limit are refused, and a dropped job's done still runs exactly once.
#include "apps/ws_pwcheck.h"

#include "base/err_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/thread_named.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A loop on a thread of its own, and a way to run code on it.
class LoopThread {
public:
    LoopThread() : loop_(MyPoll_Create())
    {
        if (!loop_) return;
        MyPoll_SetNotifyProcessor(
            loop_, [](MyPoll *, uint32_t, void *) -> int { return RC_STOP; }, nullptr);
        thread_ = std::thread([this] { MyPoll_Run(loop_); });
    }
    ~LoopThread() { Destroy(); }
    // Ends the loop's run; its thread is gone afterwards.
    void Stop()
    {
        if (thread_.joinable()) {
            MyPoll_Notify(loop_, 1);
            thread_.join();
        }
    }
    void Destroy()
    {
        Stop();
        if (loop_) {
            MyPoll_Destroy(loop_);
            loop_ = nullptr;
        }
    }
    MyPoll *loop() const { return loop_; }

private:
    MyPoll *loop_;
    std::thread thread_;
};

// One gate the work functions wait at, so a test decides when checks end.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> started{0};
    void Open()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    void Wait()
    {
        ++started;
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return open; });
    }
};

struct Record {
    int id;
    Gate *gate;
    std::atomic<int> *done_count;
    std::vector<std::pair<int, int>> *results;  // (id, result or -1000 dropped)
    std::mutex *results_lock;
    std::atomic<uint32_t> *done_thread;
};

int _work(void *arg)
{
    auto *r = static_cast<Record *>(arg);
    if (r->gate) r->gate->Wait();
    return r->id * 10;
}

void _done(void *arg, int result, int dropped)
{
    auto *r = static_cast<Record *>(arg);
    {
        std::lock_guard<std::mutex> g(*r->results_lock);
        r->results->push_back({r->id, dropped ? -1000 : result});
    }
    r->done_thread->store(ThreadNamed_Self());
    ++*r->done_count;
    delete r;
}

bool _wait_for(const std::function<bool()> &cond)
{
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
}

class PwCheckTest : public testing::Test {
protected:
    Record *New(int id, Gate *gate) { return new Record{id, gate, &done, &results, &lock, &done_thread}; }
    std::atomic<int> done{0};
    std::vector<std::pair<int, int>> results;
    std::mutex lock;
    std::atomic<uint32_t> done_thread{0};
};

TEST_F(PwCheckTest, DoneRunsOnTheLoopInOrder)
{
    LoopThread lt;
    ASSERT_NE(lt.loop(), nullptr);
    WsPwCheck *c = WS_PwCheck_Create(lt.loop(), "test.pw.order");
    ASSERT_NE(c, nullptr);
    for (int i = 1; i <= 3; ++i) ASSERT_NE(WS_PwCheck_Submit(c, _work, _done, New(i, nullptr)), nullptr);
    ASSERT_TRUE(_wait_for([&] { return done.load() == 3; }));
    EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{1, 10}, {2, 20}, {3, 30}}));
    EXPECT_NE(done_thread.load(), ThreadNamed_Self());
    EXPECT_EQ(WS_PwCheck_Waiting(c), 0u);
    lt.Stop();
    WS_PwCheck_Destroy(c);
}

TEST_F(PwCheckTest, BeyondTheLimitIsRefusedAndDroppedJobsStillFinish)
{
    LoopThread lt;
    WsPwCheck *c = WS_PwCheck_Create(lt.loop(), "test.pw.limit");
    ASSERT_NE(c, nullptr);
    Gate gate;
    std::vector<WsPwJob *> jobs;
    for (int i = 1; i <= WS_PWCHECK_MAX_WAITING; ++i) {
        WsPwJob *j = WS_PwCheck_Submit(c, _work, _done, New(i, &gate));
        ASSERT_NE(j, nullptr);
        jobs.push_back(j);
    }
    Record *extra = New(99, &gate);
    EXPECT_EQ(WS_PwCheck_Submit(c, _work, _done, extra), nullptr);
    delete extra;
    EXPECT_EQ(WS_PwCheck_Waiting(c), static_cast<uint32_t>(WS_PWCHECK_MAX_WAITING));
    ASSERT_TRUE(_wait_for([&] { return gate.started.load() == 1; }));
    // The running one and a queued one are dropped: the queued one never
    // runs its work; both get done with dropped set.
    WS_PwCheck_Drop(c, jobs[0]);
    WS_PwCheck_Drop(c, jobs[3]);
    gate.Open();
    ASSERT_TRUE(_wait_for([&] { return done.load() == WS_PWCHECK_MAX_WAITING; }));
    EXPECT_EQ(gate.started.load(), WS_PWCHECK_MAX_WAITING - 1);
    for (const auto &[id, result] : results) EXPECT_EQ(result, (id == 1 || id == 4) ? -1000 : id * 10) << id;
    // Room again.
    ASSERT_NE(WS_PwCheck_Submit(c, _work, _done, New(7, nullptr)), nullptr);
    ASSERT_TRUE(_wait_for([&] { return done.load() == WS_PWCHECK_MAX_WAITING + 1; }));
    lt.Stop();
    WS_PwCheck_Destroy(c);
}

TEST_F(PwCheckTest, DestroyFinishesEveryJobAsDropped)
{
    LoopThread lt;
    WsPwCheck *c = WS_PwCheck_Create(lt.loop(), "test.pw.destroy");
    ASSERT_NE(c, nullptr);
    WS_PwCheck_SetDefault(c);
    EXPECT_EQ(WS_PwCheck_GetDefault(), c);
    Gate gate;
    for (int i = 1; i <= 3; ++i) ASSERT_NE(WS_PwCheck_Submit(c, _work, _done, New(i, &gate)), nullptr);
    ASSERT_TRUE(_wait_for([&] { return gate.started.load() == 1; }));
    // The running job may end only after Destroy has dropped the others,
    // which it shows by giving up the default.
    std::thread opener([&] {
        bool dropped = _wait_for([] { return WS_PwCheck_GetDefault() == nullptr; });
        gate.Open();
        EXPECT_TRUE(dropped);
    });
    // With the loop stopped, the done functions run here, in Destroy.
    lt.Stop();
    WS_PwCheck_Destroy(c);
    opener.join();
    EXPECT_EQ(WS_PwCheck_GetDefault(), nullptr);
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(gate.started.load(), 1);
}

}  // namespace
