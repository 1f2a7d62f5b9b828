// VTimer costs on their own, over a process timer stand-in that does no
// work: taking and giving back a slot (two sections of the global lock and
// the lowest-free search), filling the whole default table and emptying it
// again, and the hand-over of expiries to the "VTimer" thread.
#include "framework/vtimer_bs.h"

#include <benchmark/benchmark.h>

#include <atomic>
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

}  // namespace
