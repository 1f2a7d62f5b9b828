// The handle pool's hot paths: taking the lowest free slot among many used
// ones (the sparse bitmap with full-subtree marks against a scan of a flat
// bitmap), an allocate-and-free cycle, and a lookup by handle, on both back
// ends with 65536 live objects.
#include "base/bitmap_utl.h"
#include "base/large_bitmap.h"
#include "base/nap_utl.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr uint32_t kLive = 65536;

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

Nap *_filled(int back_end, std::vector<NapID> *ids)
{
    NapCreateInfo ci = {nullptr, static_cast<int32_t>(kLive * 2), 32};
    Nap *pool = back_end ? NAP_CreatePtrArray(&ci) : NAP_CreateHash(&ci);
    NAP_SetIDGeneration(pool, 0, 1024);
    for (uint32_t i = 0; i < kLive; i++) ids->push_back(NAP_GetID(pool, NAP_Alloc(pool)));
    return pool;
}

void BM_NapAllocFree(benchmark::State &state)
{
    std::vector<NapID> ids;
    Nap *pool = _filled(static_cast<int>(state.range(0)), &ids);
    std::mt19937 rng(2);
    for (auto _ : state) {
        NapID &id = ids[rng() % kLive];
        NAP_FreeByID(pool, id);
        id = NAP_GetID(pool, NAP_Alloc(pool));
    }
    NAP_Destroy(pool);
}
BENCHMARK(BM_NapAllocFree)->Arg(0)->Arg(1)->ArgName("ptr_array");

void BM_NapGetByID(benchmark::State &state)
{
    std::vector<NapID> ids;
    Nap *pool = _filled(static_cast<int>(state.range(0)), &ids);
    std::mt19937 rng(3);
    for (auto _ : state) benchmark::DoNotOptimize(NAP_GetByID(pool, ids[rng() % kLive]));
    NAP_Destroy(pool);
}
BENCHMARK(BM_NapGetByID)->Arg(0)->Arg(1)->ArgName("ptr_array");

}  // namespace
