// The handle pool's hot paths with 65536 live objects, beside outside
// structures doing the same work: an allocate-and-free cycle (lowest free
// slot, object memory, a handle with a generation) against a min-heap of
// free indices with a pointer array and malloc; a lookup by handle against
// std::unordered_map (hash back end) and a checked vector index (pointer
// array). The Google Benchmark cases compare the sparse bitmap's lowest-free
// search with a scan of a flat bitmap.
#include "base/bitmap_utl.h"
#include "base/large_bitmap.h"
#include "base/nap_utl.h"
#include "bench/ratio_reporter.h"

#include <cstdlib>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kLive = 65536;
constexpr uint32_t kObj = 32;

// Every slot used but one random hole, refilled by each allocation.
void BM_LowestFreeSparse(benchmark::State &state)
{
    LargeBitmap *bm = LBITMAP_Create(nullptr, 0);
    uint32_t idx;
    for (uint32_t i = 0; i < kLive; i++) LBITMAP_AllocRange(bm, 0, 0x7FFFFFFE, &idx);
    std::mt19937 rng(1);
    for (auto _ : state) {
        LBITMAP_Clear(bm, rng() % kLive);
        LBITMAP_AllocRange(bm, 0, 0x7FFFFFFE, &idx);
        benchmark::DoNotOptimize(idx);
    }
    LBITMAP_Destroy(bm);
}
BENCHMARK(BM_LowestFreeSparse);

void BM_LowestFreeFlatScan(benchmark::State &state)
{
    Bitmap bm;
    BITMAP_Create(&bm, kLive + 1024);
    BITMAP_SetRange(&bm, 0, kLive);
    std::mt19937 rng(1);
    for (auto _ : state) {
        BITMAP_PutBit(&bm, rng() % kLive, 0);
        int64_t i = BITMAP_FirstZero(&bm);
        BITMAP_PutBit(&bm, static_cast<uint64_t>(i), 1);
        benchmark::DoNotOptimize(i);
    }
    BITMAP_Destroy(&bm);
}
BENCHMARK(BM_LowestFreeFlatScan);

Nap *_filled(int ptr_array, std::vector<NapID> *ids, uint32_t live = kLive)
{
    NapCreateInfo ci = {nullptr, static_cast<int32_t>(live * 2), kObj};
    Nap *pool = ptr_array ? NAP_CreatePtrArray(&ci) : NAP_CreateHash(&ci);
    NAP_SetIDGeneration(pool, 0, 1024);
    for (uint32_t i = 0; i < live; i++) ids->push_back(NAP_GetID(pool, NAP_Alloc(pool)));
    return pool;
}

// The reference pool: the lowest free index from a min-heap, one pointer
// per slot, the object and its handle in one malloc block.
struct HeapPool {
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> free_slots;
    std::vector<uint64_t *> slots;
    uint32_t next = 0;  // slots never used start here
    uint64_t gen = 0;

    uint64_t Alloc()
    {
        uint32_t s;
        if (!free_slots.empty()) {
            s = free_slots.top();
            free_slots.pop();
        } else {
            s = next++;
            slots.push_back(nullptr);
        }
        auto *h = static_cast<uint64_t *>(std::malloc(8 + kObj));
        *h = (++gen << 32) | (s + 1);
        slots[s] = h;
        return *h;
    }
    void Free(uint64_t id)
    {
        uint32_t s = static_cast<uint32_t>(id) - 1;
        uint64_t *h = slots[s];
        if (!h || *h != id) return;
        slots[s] = nullptr;
        std::free(h);
        free_slots.push(s);
    }
    void *Get(uint64_t id) const
    {
        uint32_t s = static_cast<uint32_t>(id) - 1;
        uint64_t *h = s < slots.size() ? slots[s] : nullptr;
        return h && *h == id ? h + 1 : nullptr;
    }
    ~HeapPool()
    {
        for (uint64_t *h : slots) std::free(h);
    }
};

// With 64K live objects both sides wait mostly for memory; with 1K live
// everything stays in the caches and the rows show the code's own cost.
void _compare_alloc_free(int ptr_array, uint32_t live)
{
    std::vector<NapID> ids, ref_ids;
    Nap *pool = _filled(ptr_array, &ids, live);
    HeapPool ref;
    for (uint32_t i = 0; i < live; i++) ref_ids.push_back(ref.Alloc());
    std::mt19937 rng(2), ref_rng(2);
    bench::Compare(
        std::string("NAP free+alloc, ") + (ptr_array ? "pointer array, " : "hash, ") + std::to_string(live / 1024) +
            "K live",
        "min-heap of free slots + malloc",
        [&] {
            NapID &id = ids[rng() % live];
            NAP_FreeByID(pool, id);
            id = NAP_GetID(pool, NAP_Alloc(pool));
        },
        [&] {
            uint64_t &id = ref_ids[ref_rng() % live];
            ref.Free(id);
            id = ref.Alloc();
        });
    NAP_Destroy(pool);
}

void _compare_lookup(int ptr_array)
{
    std::vector<NapID> ids;
    Nap *pool = _filled(ptr_array, &ids);
    std::vector<uint32_t> order(1 << 16);
    std::mt19937 rng(3);
    for (uint32_t &o : order) o = rng() % kLive;
    uint32_t i = 0, j = 0;
    if (ptr_array) {
        HeapPool ref;
        for (uint32_t k = 0; k < kLive; k++) ref.Alloc();
        std::vector<uint64_t> ref_ids;
        for (uint64_t *h : ref.slots) ref_ids.push_back(*h);
        bench::Compare(
            "NAP_GetByID, pointer array, 64K live", "vector index + handle check",
            [&] { benchmark::DoNotOptimize(NAP_GetByID(pool, ids[order[i++ & 0xFFFF]])); },
            [&] { benchmark::DoNotOptimize(ref.Get(ref_ids[order[j++ & 0xFFFF]])); });
    } else {
        std::unordered_map<uint64_t, void *> ref;
        for (NapID id : ids) ref.emplace(id, NAP_GetByID(pool, id));
        bench::Compare(
            "NAP_GetByID, hash, 64K live", "std::unordered_map::find",
            [&] { benchmark::DoNotOptimize(NAP_GetByID(pool, ids[order[i++ & 0xFFFF]])); },
            [&] {
                auto it = ref.find(ids[order[j++ & 0xFFFF]]);
                benchmark::DoNotOptimize(it == ref.end() ? nullptr : it->second);
            });
    }
    NAP_Destroy(pool);
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(argc, argv, [] {
        for (uint32_t live : {kLive, 1024u})
            for (int ptr_array : {1, 0}) _compare_alloc_free(ptr_array, live);
        for (int ptr_array : {1, 0}) _compare_lookup(ptr_array);
    });
}
