// Lookups in the ip groups' prefix table (the multibit trie, strides 8 then
// 4, one flat 2 MiB array) against a one-bit binary trie holding the same
// prefixes, in the same run: 1k and 10k random prefixes of /8 to /24
// (deeper random ones would exhaust the 32752 child tables), looked up with
// a random trace (an address inside any stored prefix) and a skewed one
// (nine lookups in ten inside 16 hot prefixes). Then the rates of adding
// and deleting all prefixes, beside building the binary trie. The time
// ratios table / trie come first (below 1: the table is faster).
#include "acl/lpm_common.h"
#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Prefix {
    uint32_t address;
    uint32_t length;
    uint32_t value;
};

uint32_t Mask(uint32_t a, uint32_t len) { return len == 0 ? 0 : len >= 32 ? a : a & ~(0xFFFFFFFFu >> len); }

struct XorShift {
    uint32_t x;
    uint32_t operator()()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

std::vector<Prefix> MakePrefixes(uint32_t n, uint32_t seed)
{
    XorShift rng{seed};
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::vector<Prefix> out;
    while (out.size() < n) {
        uint32_t len = 8 + rng() % 17;
        uint32_t a = Mask(rng(), len);
        if (!seen.insert({a, len}).second) continue;
        out.push_back({a, len, static_cast<uint32_t>(out.size() + 1)});
    }
    return out;
}

// The reference: one node per bit, the last value seen on the way down wins.
class BinaryTrie {
public:
    BinaryTrie() { nodes_.push_back(Node{}); }
    void Add(uint32_t a, uint32_t len, uint32_t value)
    {
        uint32_t n = 0;
        for (uint32_t d = 0; d < len; d++) {
            uint32_t bit = (a >> (31 - d)) & 1;
            if (nodes_[n].child[bit] == 0) {
                nodes_[n].child[bit] = static_cast<uint32_t>(nodes_.size());
                nodes_.push_back(Node{});
            }
            n = nodes_[n].child[bit];
        }
        nodes_[n].value = value;
        nodes_[n].has = 1;
    }
    int Lookup(uint32_t a, uint64_t *value) const
    {
        uint32_t n = 0;
        int found = -20;
        for (uint32_t d = 0;; d++) {
            const Node &node = nodes_[n];
            if (node.has) {
                *value = node.value;
                found = 0;
            }
            if (d == 32) break;
            uint32_t next = node.child[(a >> (31 - d)) & 1];
            if (next == 0) break;
            n = next;
        }
        return found;
    }

private:
    struct Node {
        uint32_t child[2] = {0, 0};
        uint32_t value = 0;
        uint32_t has = 0;
    };
    std::vector<Node> nodes_;
};

constexpr uint32_t kTrace = 1u << 16;

struct Setup {
    std::vector<Prefix> prefixes;
    LpmTable table{};
    BinaryTrie trie;
    std::vector<uint32_t> traces[2];  // 0 random, 1 skewed
    uint32_t refused = 0;
};

bool NewTable(LpmTable *t)
{
    return LPM_Init(t, LPM_IPGROUP_ENTRIES, nullptr) == 0 &&
           LPM_SetStrides(t, LPM_IPGROUP_LEVELS, LPM_IPGROUP_FIRST_STRIDE) == 0;
}

Setup &Get(uint32_t n)
{
    static std::map<uint32_t, Setup> cache;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    Setup &s = cache[n];
    s.prefixes = MakePrefixes(n, 0x9E3779B9u ^ n);
    if (!NewTable(&s.table)) std::abort();
    for (const Prefix &p : s.prefixes) {
        if (LPM_Add(&s.table, p.address, p.length, p.value) != 0) s.refused++;
        s.trie.Add(p.address, p.length, p.value);
    }
    XorShift rng{12345};
    for (int kind = 0; kind < 2; kind++) {
        s.traces[kind].reserve(kTrace);
        for (uint32_t i = 0; i < kTrace; i++) {
            uint32_t pick = kind == 1 && rng() % 10 != 0 ? rng() % 16 : rng() % n;
            const Prefix &p = s.prefixes[pick];
            s.traces[kind].push_back(p.address | (rng() & ~Mask(0xFFFFFFFFu, p.length)));
        }
    }
    return s;
}

void BM_Add_Table(benchmark::State &st)
{
    Setup &s = Get(static_cast<uint32_t>(st.range(0)));
    LpmTable t{};
    if (!NewTable(&t)) std::abort();
    for (auto _ : st) {
        st.PauseTiming();
        LPM_Reset(&t);
        LPM_SetStrides(&t, LPM_IPGROUP_LEVELS, LPM_IPGROUP_FIRST_STRIDE);
        st.ResumeTiming();
        for (const Prefix &p : s.prefixes) LPM_Add(&t, p.address, p.length, p.value);
    }
    LPM_Destroy(&t);
    st.SetItemsProcessed(st.iterations() * s.prefixes.size());
}

void BM_Add_Trie(benchmark::State &st)
{
    Setup &s = Get(static_cast<uint32_t>(st.range(0)));
    for (auto _ : st) {
        BinaryTrie trie;
        for (const Prefix &p : s.prefixes) trie.Add(p.address, p.length, p.value);
        benchmark::DoNotOptimize(trie);
    }
    st.SetItemsProcessed(st.iterations() * s.prefixes.size());
}

// Deletes newest first, each with no replacement: the rate of the table
// work alone (an ip group also searches its members for the replacement).
void BM_Del_Table(benchmark::State &st)
{
    Setup &s = Get(static_cast<uint32_t>(st.range(0)));
    LpmTable t{};
    if (!NewTable(&t)) std::abort();
    for (auto _ : st) {
        st.PauseTiming();
        LPM_Reset(&t);
        LPM_SetStrides(&t, LPM_IPGROUP_LEVELS, LPM_IPGROUP_FIRST_STRIDE);
        for (const Prefix &p : s.prefixes) LPM_Add(&t, p.address, p.length, p.value);
        st.ResumeTiming();
        for (auto it = s.prefixes.rbegin(); it != s.prefixes.rend(); ++it) LPM_Del(&t, it->address, it->length, 0, 0);
    }
    if (LPM_CountFreeTables(&t) != LPM_ChildTableCount(&t)) st.SkipWithError("tables not given back");
    LPM_Destroy(&t);
    st.SetItemsProcessed(st.iterations() * s.prefixes.size());
}

// One lookup per operation, stepping through the trace; both sides sum the
// values found so neither lookup can be dropped.
void Comparisons()
{
    std::vector<std::string> rates;
    for (uint32_t n : {1000u, 10000u}) {
        Setup &s = Get(n);
        if (s.refused) std::printf("warning: the table refused %u of %u prefixes\n", s.refused, n);
        for (int kind = 0; kind < 2; kind++) {
            const std::vector<uint32_t> &trace = s.traces[kind];
            uint32_t i = 0, j = 0;
            uint64_t sum_ours = 0, sum_ref = 0;
            auto ours = [&] {
                uint64_t v = 0;
                if (LPM_Lookup(&s.table, trace[i++ & (kTrace - 1)], &v) == 0) sum_ours += v;
            };
            auto ref = [&] {
                uint64_t v = 0;
                if (s.trie.Lookup(trace[j++ & (kTrace - 1)], &v) == 0) sum_ref += v;
            };
            std::string name =
                "prefix table lookup, " + std::to_string(n / 1000) + "k /8-/24, " + (kind ? "skewed" : "random");
            bench::RatioRow row = bench::Compare(name, "one-bit binary trie, same prefixes", ours, ref);
            benchmark::DoNotOptimize(sum_ours + sum_ref);
            char line[160];
            std::snprintf(line, sizeof(line), "%-46s %8.1f M lookups/s   binary trie %8.1f M lookups/s", name.c_str(),
                          1e3 / row.ours_ns, 1e3 / row.ref_ns);
            rates.push_back(line);
        }
    }
    for (const std::string &r : rates) std::printf("%s\n", r.c_str());
}

}  // namespace

BENCHMARK(BM_Add_Table)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Add_Trie)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Del_Table)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return bench::RatioMain(argc, argv, Comparisons); }
