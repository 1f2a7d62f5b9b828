// The byte-key map against std::unordered_map on the same 100,000 keys:
// adding every key (keys copied by both) and finding every key. The map has
// a fixed bucket count and no resize, so it is created with one suited to
// the load (131072 buckets); the unordered_map reserves its room too. After
// the runs the time ratios map / unordered_map are printed.
#include "base/map_hash.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kKeys = 100000;
constexpr unsigned kBuckets = 131072;

// Longer than the small-string buffer, so both sides allocate a key copy.
const std::vector<std::string> &Keys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        uint32_t x = 2463534242u;
        char buf[32];
        for (int i = 0; i < kKeys; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            std::snprintf(buf, sizeof(buf), "peer-%08x-%05d", x, i);
            v.emplace_back(buf);
        }
        return v;
    }();
    return keys;
}

Map *FilledMap()
{
    Map *m = map_hash_create(nullptr, kBuckets);
    for (const auto &k : Keys())
        m->ops->add(m, k.data(), static_cast<uint32_t>(k.size()), const_cast<char *>(k.data()), MAP_ADD_COPY_KEY);
    return m;
}

void BM_Add_MapHash(benchmark::State &st)
{
    const auto &keys = Keys();
    for (auto _ : st) {
        st.PauseTiming();
        Map *m = map_hash_create(nullptr, kBuckets);
        st.ResumeTiming();
        for (const auto &k : keys)
            m->ops->add(m, k.data(), static_cast<uint32_t>(k.size()), const_cast<char *>(k.data()), MAP_ADD_COPY_KEY);
        st.PauseTiming();
        if (m->ops->count(m) != kKeys) st.SkipWithError("keys lost");
        m->ops->destroy(m, nullptr, nullptr);
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * kKeys);
}

void BM_Add_UnorderedMap(benchmark::State &st)
{
    const auto &keys = Keys();
    for (auto _ : st) {
        st.PauseTiming();
        auto *m = new std::unordered_map<std::string, const void *>();
        m->reserve(kKeys);
        st.ResumeTiming();
        for (const auto &k : keys) m->emplace(k, k.data());
        st.PauseTiming();
        if (m->size() != kKeys) st.SkipWithError("keys lost");
        delete m;
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * kKeys);
}

void BM_Find_MapHash(benchmark::State &st)
{
    const auto &keys = Keys();
    Map *m = FilledMap();
    for (auto _ : st) {
        for (const auto &k : keys) benchmark::DoNotOptimize(m->ops->find(m, k.data(), static_cast<uint32_t>(k.size())));
    }
    st.SetItemsProcessed(st.iterations() * kKeys);
    m->ops->destroy(m, nullptr, nullptr);
}

void BM_Find_UnorderedMap(benchmark::State &st)
{
    const auto &keys = Keys();
    std::unordered_map<std::string, const void *> m;
    m.reserve(kKeys);
    for (const auto &k : keys) m.emplace(k, k.data());
    for (auto _ : st) {
        for (const auto &k : keys) benchmark::DoNotOptimize(m.find(k));
    }
    st.SetItemsProcessed(st.iterations() * kKeys);
}

// Keeps the console output and notes each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            if (r.iterations > 0 && r.run_type == Run::RT_Iteration)
                times_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char *what, const std::string &ours, const std::string &theirs) const
    {
        auto a = times_.find(ours), b = times_.find(theirs);
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("%-5s map_hash / std::unordered_map time ratio: %.2f\n", what, a->second / b->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_Add_MapHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add_UnorderedMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_MapHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_UnorderedMap)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("add", "BM_Add_MapHash", "BM_Add_UnorderedMap");
    reporter.PrintRatio("find", "BM_Find_MapHash", "BM_Find_UnorderedMap");
    return 0;
}
