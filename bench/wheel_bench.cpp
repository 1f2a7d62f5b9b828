// Add-and-fire of 100,000 timers on the timer wheel: every node is armed,
// then the wheel is ticked until each one has fired once. The spread of the
// delays decides how many levels the nodes cascade through. The table
// compares it with the outside baseline, a binary heap of deadlines
// (std::priority_queue) popped tick by tick.
#include "bench/ratio_reporter.h"
#include "sys/vclock_utl.h"

#include <functional>
#include <queue>
#include <string>
#include <utility>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kTimers = 100000;

void _count(VclockTimer *, void *data) { ++**static_cast<int64_t **>(data); }

void _add_and_fire(benchmark::State &state, uint32_t spread, int locked)
{
    std::vector<VclockTimer> nodes(kTimers);
    std::vector<uint32_t> delays(kTimers);
    std::mt19937 rng(1);
    for (uint32_t &d : delays) d = rng() % spread;
    int64_t fired = 0;
    unsigned char data[VCLOCK_DATA_SIZE] = {};
    int64_t *counter = &fired;
    std::memcpy(data, &counter, sizeof(counter));

    for (auto _ : state) {
        VclockWheel *w = VCLOCK_Create(locked);
        fired = 0;
        for (int i = 0; i < kTimers; ++i) VCLOCK_AddTimer(w, &nodes[i], delays[i], 0, 0, _count, data);
        while (fired < kTimers) VCLOCK_Tick(w);
        benchmark::DoNotOptimize(fired);
        VCLOCK_Destroy(w);
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}

// Delays within level 0 and 1: most nodes fire without or after one cascade.
void BM_WheelAddAndFire_Near(benchmark::State &state) { _add_and_fire(state, 4096, 0); }
// Delays up to 2^18 ticks: nodes come down from level 2.
void BM_WheelAddAndFire_Far(benchmark::State &state) { _add_and_fire(state, 1u << 18, 0); }
// The locked wheel that the timer services use, near delays.
void BM_WheelAddAndFire_Locked(benchmark::State &state) { _add_and_fire(state, 4096, 1); }

}  // namespace

BENCHMARK(BM_WheelAddAndFire_Near)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WheelAddAndFire_Far)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WheelAddAndFire_Locked)->Unit(benchmark::kMillisecond);

namespace {

void _compare(uint32_t spread, int locked)
{
    std::vector<VclockTimer> nodes(kTimers);
    std::vector<uint32_t> delays(kTimers);
    std::mt19937 rng(1);
    for (uint32_t &d : delays) d = rng() % spread;
    int64_t fired = 0;
    unsigned char data[VCLOCK_DATA_SIZE] = {};
    int64_t *counter = &fired;
    std::memcpy(data, &counter, sizeof(counter));
    // The heap's entries name the timer, whose callback it calls like the wheel.
    using Entry = std::pair<uint64_t, uint32_t>;
    std::vector<Entry> room;
    room.reserve(kTimers);
    bench::Compare(
        std::string(locked ? "locked " : "") + "wheel add+fire 100K, delays < " + std::to_string(spread),
        "binary heap (std::priority_queue)",
        [&] {
            VclockWheel *w = VCLOCK_Create(locked);
            fired = 0;
            for (int i = 0; i < kTimers; ++i) VCLOCK_AddTimer(w, &nodes[i], delays[i], 0, 0, _count, data);
            while (fired < kTimers) VCLOCK_Tick(w);
            VCLOCK_Destroy(w);
        },
        [&] {
            std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap(std::greater<Entry>(),
                                                                                     std::move(room));
            fired = 0;
            for (uint32_t i = 0; i < kTimers; ++i) heap.emplace(delays[i], i);
            for (uint64_t now = 0; fired < kTimers; ++now) {
                while (!heap.empty() && heap.top().first <= now) {
                    _count(&nodes[heap.top().second], data);
                    heap.pop();
                }
            }
            room = std::vector<Entry>();
            room.reserve(kTimers);
        });
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(argc, argv, [] {
        _compare(4096, 0);
        _compare(1u << 18, 0);
        _compare(4096, 1);
    });
}
