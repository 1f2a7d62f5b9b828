// Side-by-side figures for the benchmarks: our code beside a named outside
// reference doing the same work, and the ratio of the two (our time over the
// reference's; above 1 is slower).
//
// The two sides run in alternating rounds, the order swapped every round,
// so that frequency changes and noisy neighbours hit both alike; the ratio
// printed is the median of the per-round ratios and the times are medians
// too. Pin the program to one core (taskset -c N) for stable figures.
// OVLY_BENCH_ROUNDS sets the number of rounds (default 15).
//
// A benchmark program that uses it has its own main: it runs the
// comparisons, prints the table, then runs any Google Benchmark cases
// (bench::RatioMain does both).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct RatioRow {
    std::string name;
    std::string ref_name;
    double ours_ns;  // per operation
    double ref_ns;
    double ratio;
    bool rounds = false;  // measured by Compare in alternating rounds
};

inline std::vector<RatioRow> &RatioRows()
{
    static std::vector<RatioRow> rows;
    return rows;
}

inline double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline int RatioRounds()
{
    const char *e = std::getenv("OVLY_BENCH_ROUNDS");
    int n = e ? std::atoi(e) : 0;
    return n > 0 ? n : 15;
}

// Nanoseconds that `iters` calls of fn take. A template, so that the call is
// inlined and tiny operations are not measured as an indirect call.
template <class F>
double TimeNs(F &fn, uint64_t iters)
{
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < iters; i++) fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// Times one operation of ours and of ref in alternating rounds and records
// a row. Each side runs long enough per round (about 20 ms) for the clock.
template <class F, class G>
RatioRow Compare(const std::string &name, const std::string &ref_name, F ours, G ref)
{
    uint64_t iters = 1;
    for (;;) {
        double t = std::max(TimeNs(ours, iters), TimeNs(ref, iters));
        if (t >= 20e6 || iters >= (uint64_t{1} << 40)) break;
        iters = t < 1e5 ? iters * 16 : static_cast<uint64_t>(static_cast<double>(iters) * 25e6 / t) + 1;
    }
    std::vector<double> o, r, q;
    int rounds = RatioRounds();
    for (int i = 0; i < rounds; i++) {
        double to, tr;
        if (i % 2 == 0) {
            to = TimeNs(ours, iters);
            tr = TimeNs(ref, iters);
        } else {
            tr = TimeNs(ref, iters);
            to = TimeNs(ours, iters);
        }
        o.push_back(to / static_cast<double>(iters));
        r.push_back(tr / static_cast<double>(iters));
        q.push_back(to / tr);
    }
    RatioRow row{name, ref_name, Median(o), Median(r), Median(q), true};
    RatioRows().push_back(row);
    return row;
}

// Records a row measured elsewhere (a figure per operation on each side).
inline void AddRatio(const std::string &name, const std::string &ref_name, double ours_ns, double ref_ns, double ratio)
{
    RatioRows().push_back({name, ref_name, ours_ns, ref_ns, ratio});
}

inline void PrintRatios(std::FILE *out = stdout)
{
    std::fprintf(out, "%-46s %12s  %-34s %12s %7s\n", "ours", "ns/op", "reference", "ns/op", "ratio");
    for (const RatioRow &r : RatioRows())
        std::fprintf(out, "%-46s %12.1f  %-34s %12.1f %6.2fx\n", r.name.c_str(), r.ours_ns, r.ref_name.c_str(),
                     r.ref_ns, r.ratio);
    bool rounds = false;
    for (const RatioRow &r : RatioRows()) rounds = rounds || r.rounds;
    if (rounds)
        std::fprintf(out, "(%d alternating rounds; ratio = median of per-round ratios, above 1 is slower)\n\n",
                     RatioRounds());
    else
        std::fprintf(out, "(ratio = our time over the reference's, above 1 is slower)\n\n");
    std::fflush(out);
}

// A Google Benchmark reporter that keeps the console output and notes each
// run's time per item (per iteration where the run counts no items), so that
// a program can set two runs side by side with AddRunRatio.
class RunReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            if (r.iterations <= 0 || r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && it->second.value > 0)
                ns_[r.benchmark_name()] = 1e9 / it->second.value;
            else
                ns_[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Adds a row for our run beside the reference run; false when either
    // did not run (a filter left it out).
    bool AddRunRatio(const std::string &ours_run, const std::string &name, const std::string &ref_run,
                     const std::string &ref_name) const
    {
        auto a = ns_.find(ours_run), b = ns_.find(ref_run);
        if (a == ns_.end() || b == ns_.end() || b->second <= 0) return false;
        AddRatio(name, ref_name, a->second, b->second, a->second / b->second);
        return true;
    }

private:
    std::map<std::string, double> ns_;
};

// Runs the comparisons, prints them, then the Google Benchmark cases (a
// program without any passes google_cases false). With --benchmark_filter
// given, only the Google Benchmark cases run.
inline int RatioMain(int argc, char **argv, const std::function<void()> &comparisons, bool google_cases = true)
{
    bool filtered = false;
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]).rfind("--benchmark_filter", 0) == 0) filtered = true;
    if (!filtered) {
        comparisons();
        PrintRatios();
    }
    if (!google_cases) return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
