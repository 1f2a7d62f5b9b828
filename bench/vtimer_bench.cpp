// VTimer costs on their own, over a process timer stand-in that does no
// work: taking and giving back a slot (two sections of the global lock and
// the lowest-free search), filling the whole default table and emptying it
// again, and the hand-over of expiries to the "VTimer" thread. The table
// compares the hand-over with the outside baseline, a queue under a mutex
// and a condition variable drained by a thread of its own.
#include "bench/ratio_reporter.h"
#include "framework/vtimer_bs.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

namespace {

std::atomic<uint32_t> g_next{1};
TimerUtlFunc g_expire;
alignas(8) unsigned char g_key[16];

uint32_t _create(uint32_t, uint32_t, TimerUtlFunc cb, const void *data)
{
    g_expire = cb;
    std::memcpy(g_key, data, sizeof(g_key));
    return g_next.fetch_add(1);
}
int _ok(uint32_t) { return 0; }
int _reset(uint32_t, uint32_t) { return 0; }
const VTimerTimerOps kOps = {_create, _ok, _ok, _ok, _reset};

std::atomic<int64_t> g_fired{0};
void _count(uint32_t, void *) { g_fired.fetch_add(1, std::memory_order_relaxed); }

void BM_VTimerAddDelete(benchmark::State &state)
{
    VTimer_SetTimerOps(&kOps);
    for (auto _ : state) {
        uint32_t id = VTimer_Add(1000, 1, _count, nullptr);
        benchmark::DoNotOptimize(id);
        VTimer_Delete(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VTimerAddDelete);

// Every slot of the table taken, then freed from the lowest up.
void BM_VTimerFillAndEmpty(benchmark::State &state)
{
    VTimer_SetTimerOps(&kOps);
    VTimer_Delete(VTimer_Add(1000, 1, _count, nullptr));  // start the service
    std::vector<uint32_t> ids(VTimer_GetCapacity());
    for (auto _ : state) {
        for (uint32_t &id : ids) id = VTimer_Add(1000, 1, _count, nullptr);
        for (uint32_t id : ids) VTimer_Delete(id);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_VTimerFillAndEmpty);

// Expiries fired from this thread, as the "Timer" thread would, in batches
// that fit the queue, each batch waited for until "VTimer" has run it.
void BM_VTimerExpiryHandOver(benchmark::State &state)
{
    VTimer_SetTimerOps(&kOps);
    uint32_t id = VTimer_Add(100, 1, _count, nullptr);
    const int batch = static_cast<int>(state.range(0));
    int64_t sent = g_fired.load();
    for (auto _ : state) {
        for (int i = 0; i < batch; i++) g_expire(1, g_key);
        sent += batch;
        while (g_fired.load(std::memory_order_relaxed) < sent) {}
    }
    VTimer_Delete(id);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_VTimerExpiryHandOver)->Arg(1)->Arg(64);

// The baseline: expiries (a timer id and its key) queued under a mutex; a
// consumer thread waits on a condition variable and runs the callback.
class CondvarQueue {
public:
    CondvarQueue()
        : worker_([this] {
              std::unique_lock<std::mutex> lock(mu_);
              for (;;) {
                  cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
                  if (q_.empty()) return;
                  uint32_t id = q_.front();
                  q_.pop_front();
                  lock.unlock();
                  _count(id, nullptr);
                  lock.lock();
              }
          })
    {}
    ~CondvarQueue()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }
    void Push(uint32_t id)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            q_.push_back(id);
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint32_t> q_;
    bool stop_ = false;
    std::thread worker_;
};

void _compare(int batch)
{
    VTimer_SetTimerOps(&kOps);
    uint32_t id = VTimer_Add(100, 1, _count, nullptr);
    CondvarQueue ref;
    int64_t sent = g_fired.load();
    bench::Compare(
        "VTimer expiry hand-over, batches of " + std::to_string(batch), "mutex + condvar queue",
        [&] {
            for (int i = 0; i < batch; i++) g_expire(1, g_key);
            sent += batch;
            while (g_fired.load(std::memory_order_relaxed) < sent) {}
        },
        [&] {
            for (int i = 0; i < batch; i++) ref.Push(1);
            sent += batch;
            while (g_fired.load(std::memory_order_relaxed) < sent) {}
        });
    VTimer_Delete(id);
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(argc, argv, [] {
        _compare(1);
        _compare(64);
    });
}
