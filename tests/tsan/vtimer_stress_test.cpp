// VTimers added, paused, resumed, re-set and deleted from several threads
// while one thread fires expiries of live and of already deleted process
// timers: a callback must only ever run under the id its own VTimer_Add
// returned, never under the id of a slot's earlier VTimer.
#include "framework/vtimer_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

struct StressTimer {
    TimerUtlFunc callback;
    alignas(8) unsigned char data[16];
};

std::mutex g_m;
std::vector<StressTimer> g_timers;  // process timer id - 1 indexes it; never shrinks

uint32_t _create(uint32_t, uint32_t, TimerUtlFunc cb, const void *data)
{
    StressTimer t{cb, {}};
    std::memcpy(t.data, data, sizeof(t.data));
    std::lock_guard<std::mutex> l(g_m);
    g_timers.push_back(t);
    return static_cast<uint32_t>(g_timers.size());
}
int _ok(uint32_t) { return 0; }
int _reset(uint32_t, uint32_t) { return 0; }

const VTimerTimerOps kOps = {_create, _ok, _ok, _ok, _reset};

enum { kWorkers = 3, kRounds = 5000, kTokens = kWorkers * kRounds + 1 };

std::atomic<uint32_t> g_id_of[kTokens];  // the id VTimer_Add gave each token
std::atomic<int> g_wrong{0};
std::atomic<int> g_fired{0};

void _on_fire(uint32_t id, void *data)
{
    uint32_t token;
    std::memcpy(&token, data, sizeof(token));
    uint32_t known = token < kTokens ? g_id_of[token].load() : 0;
    // 0: the expiry came before VTimer_Add returned its id.
    if (known != 0 && known != id) g_wrong.fetch_add(1);
    g_fired.fetch_add(1);
}

std::atomic<int> g_fence{0};
void _on_fence(uint32_t, void *)
{
    g_fired.fetch_add(1);
    g_fence.store(1);
}

TEST(VTimerStress, CallbacksRunOnlyUnderTheirOwnId)
{
    // A run starts with every earlier VTimer deleted: no callback of an old
    // token can run any more.
    for (auto &id : g_id_of) id.store(0);
    VTimer_SetTimerOps(&kOps);
    std::atomic<bool> done{false};
    std::atomic<bool> producing{false};
    std::thread producer([&] {
        std::minstd_rand rng(7);
        producing.store(true);
        while (!done.load()) {
            StressTimer t{};
            uint32_t id = 0;
            {
                std::lock_guard<std::mutex> l(g_m);
                if (g_timers.empty()) continue;
                // Mostly recent timers, dead or alive, where reuse happens.
                size_t n = g_timers.size();
                size_t back = rng() % (n < 64 ? n : 64);
                id = static_cast<uint32_t>(n - back);
                t = g_timers[id - 1];
            }
            t.callback(id, t.data);
        }
    });
    // On a loaded machine the producer might otherwise first run once the
    // workers are done and fire nothing but dead timers.
    while (!producing.load()) std::this_thread::yield();
    std::vector<std::thread> workers;
    std::atomic<uint32_t> next_token{1};
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&, w] {
            std::minstd_rand rng(100 + w);
            std::vector<uint32_t> live;
            for (int i = 0; i < kRounds; i++) {
                uint32_t token = next_token.fetch_add(1);
                alignas(8) unsigned char data[16] = {};
                std::memcpy(data, &token, sizeof(token));
                uint32_t id = VTimer_Add(100, rng() % 2, _on_fire, data);
                if (id != 0) {
                    g_id_of[token].store(id);
                    live.push_back(id);
                }
                if (!live.empty()) {
                    size_t k = rng() % live.size();
                    switch (rng() % 4) {
                    case 0: VTimer_Pause(live[k]); break;
                    case 1: VTimer_Resume(live[k]); break;
                    case 2: VTimer_ReSetTime(live[k], 200); break;
                    default: break;
                    }
                }
                // Keep few alive so slots are reused often.
                while (live.size() > 4) {
                    size_t k = rng() % live.size();
                    VTimer_Delete(live[k]);
                    live[k] = live.back();
                    live.pop_back();
                }
            }
            for (uint32_t id : live) VTimer_Delete(id);
        });
    }
    for (std::thread &t : workers) t.join();
    done.store(true);
    producer.join();

    // A fence: "VTimer" handles expiries in order, so once a fresh VTimer's
    // own expiry has run, every one queued before it has been handled, and
    // at least one callback has run however the threads were scheduled.
    const uint32_t fence = VTimer_Add(100, 0, _on_fence, nullptr);
    ASSERT_NE(fence, 0u);
    StressTimer t{};
    uint32_t timer_id;
    {
        std::lock_guard<std::mutex> l(g_m);
        timer_id = static_cast<uint32_t>(g_timers.size());
        t = g_timers.back();
    }
    // A full queue drops an expiry, so the fence is fired until it arrives.
    for (int i = 0; i < 20000 && !g_fence.load(); i++) {
        if (i % 50 == 0) t.callback(timer_id, t.data);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(g_fence.load(), 1);
    VTimer_Delete(fence);
    VTimer_SetTimerOps(nullptr);
    EXPECT_EQ(g_wrong.load(), 0);
    EXPECT_GT(g_fired.load(), 0);
}

}  // namespace
