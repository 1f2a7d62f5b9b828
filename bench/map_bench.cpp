// The byte-key map against std::unordered_map on the same keys: adding
// every key to a new map (keys copied by both, each side making and
// dropping its own map) and finding keys one by one, with 100,000 keys in
// their generated order and 1,000,000 keys in shuffled order. The map has a
// fixed bucket count and never resizes, so it is created with one suited to
// the load (the power of two at or above the key count) and the
// unordered_map reserves its room too; the last rows show what an
// undersized map (65,536 buckets for 1,000,000 keys) costs.
#include "base/map_hash.h"
#include "bench/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Longer than the small-string buffer, so both sides allocate a key copy.
std::vector<std::string> _keys(int n, bool shuffled)
{
    std::vector<std::string> v;
    v.reserve(static_cast<size_t>(n));
    uint32_t x = 2463534242u;
    char buf[32];
    for (int i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::snprintf(buf, sizeof(buf), "peer-%08x-%07d", x, i);
        v.emplace_back(buf);
    }
    if (shuffled) std::shuffle(v.begin(), v.end(), std::mt19937(7));
    return v;
}

Map *_filled(const std::vector<std::string> &keys, unsigned buckets)
{
    Map *m = map_hash_create(nullptr, buckets);
    for (const auto &k : keys)
        m->ops->add(m, k.data(), static_cast<uint32_t>(k.size()), const_cast<char *>(k.data()), MAP_ADD_COPY_KEY);
    return m;
}

using StdMap = std::unordered_map<std::string, const void *>;

void _compare_add(const char *what, const std::vector<std::string> &keys, unsigned buckets)
{
    bench::Compare(
        std::string("map_hash add ") + what, "std::unordered_map emplace",
        [&] {
            Map *m = _filled(keys, buckets);
            if (m->ops->count(m) != keys.size()) std::fprintf(stderr, "map_bench: keys lost\n");
            m->ops->destroy(m, nullptr, nullptr);
        },
        [&] {
            StdMap m;
            m.reserve(keys.size());
            for (const auto &k : keys) m.emplace(k, k.data());
            benchmark::DoNotOptimize(m.size());
        });
}

void _compare_find(const char *what, const std::vector<std::string> &keys, unsigned buckets)
{
    Map *m = _filled(keys, buckets);
    StdMap ref;
    ref.reserve(keys.size());
    for (const auto &k : keys) ref.emplace(k, k.data());
    // Both sides look the keys up in one shuffled order.
    std::vector<uint32_t> order(keys.size());
    for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(9));
    size_t i = 0, j = 0;
    bench::Compare(
        std::string("map_hash find ") + what, "std::unordered_map find",
        [&] {
            const std::string &k = keys[order[i++ % order.size()]];
            benchmark::DoNotOptimize(m->ops->find(m, k.data(), static_cast<uint32_t>(k.size())));
        },
        [&] {
            const std::string &k = keys[order[j++ % order.size()]];
            benchmark::DoNotOptimize(ref.find(k));
        });
    m->ops->destroy(m, nullptr, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(
        argc, argv,
        [] {
            const auto small = _keys(100000, false);
            _compare_add("100K keys, 131072 buckets", small, 131072);
            _compare_find("100K keys, 131072 buckets", small, 131072);
            const auto big = _keys(1000000, true);
            _compare_add("1M shuffled, 1M buckets", big, 1u << 20);
            _compare_find("1M shuffled, 1M buckets", big, 1u << 20);
            _compare_find("1M, only 65536 buckets", big, 65536);
        },
        false);
}
