/*
 * Tests object pools that hand out numbered slots and handles, on a hash and a pointer array back
 * end. A handle holds the slot number plus 1 in its low bits; once generations are on, a counter
 * value sits above it, so a handle kept after its object was freed stops matching. The plain tests
 * pin exact masks, ids and limits, mostly on the hash, while the parameterised ones repeat their
 * steps on both back ends. The helpers share the globals g_budget and g_log, so a test that
 * changes one has to put it back before the next runs.
 */
#include "base/hash_utl_create.h"
#include "base/nap_hash.h"
#include "base/nap_utl.h"
#include "base/rcu_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using Creator = Nap *(*)(const NapCreateInfo *);

// The fields are filled in the order allocator, capacity, object size. Only the allocator failure
// test passes ops of its own.
Nap *_make(Creator create, int32_t capacity, uint32_t obj_size, const AllocOps *ops = nullptr)
{
    NapCreateInfo ci = {ops, capacity, obj_size};
    return create(&ci);
}

// An allocator that can be told to fail after a number of blocks.
int g_budget = 1 << 30;
// Blocks handed out and not yet given back; zero after a destroy means the pool released all it
// took.
int g_live = 0;

// The budget is tested before either counter moves, so a refused request does not count as live.
// With a budget of 2, two calls succeed and the third returns null; freeing a block gives no
// budget back.
void *_budget_alloc(uint32_t size, const char *, int)
{
    if (g_budget <= 0) return nullptr;
    g_budget--;
    g_live++;
    return std::malloc(size);
}

void _budget_free(void *p)
{
    g_live--;
    std::free(p);
}

const AllocOps kBudgetOps = {_budget_alloc, _budget_free};

// Each entry pairs a handle with the callback's deferred flag, in call order: 0 when the object
// leaves the pool, 1 when its postponed release runs.
struct FreeLog {
    std::vector<std::pair<NapID, int>> calls;
};
// The free callback gets no user pointer, so the log reaches it through this global. It points at
// a local of the running test and must be null again before that local goes away; while it is
// null, frees go unrecorded.
FreeLog *g_log = nullptr;

// Reads the handle out of the object being released, so the entry must still be intact at both
// stages.
void _log_free(Nap *pool, void *obj, int deferred)
{
    if (g_log) g_log->calls.emplace_back(NAP_GetID(pool, obj), deferred);
}

// The parameter is the create function, so a test body stays the same for both back ends.
class NapBackEnd : public ::testing::TestWithParam<Creator> {};

}  // namespace

TEST(Nap, HandlesWithoutAndWithGenerations)
{
    Nap *pool = _make(NAP_CreateHash, 1000, 16);
    ASSERT_NE(pool, nullptr);
    // The mask has to hold slot + 1 for the whole capacity: 1000 fits in ten bits, hence 0x3FF,
    // while the last slot in the range is 999.
    EXPECT_EQ(pool->index_mask, 0x3FFu);
    EXPECT_EQ(pool->range_high, 999u);
    void *a = NAP_Alloc(pool);
    EXPECT_EQ(NAP_GetID(pool, a), 1u);
    NAP_Free(pool, a);

    // A mask of 0 picks the default generation bits, here those from bit 16 up, and the 1 asks for
    // a single counter. Slot 0 therefore gives 1 << 16 | 1 = 0x10001 first and 0x20001 when it is
    // reused.
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0, 1), 0);
    EXPECT_EQ(pool->gen_mask, 0xFFFFFFFFFFFF0000ull);
    a = NAP_Alloc(pool);
    EXPECT_EQ(NAP_GetID(pool, a), 0x10001u);
    NAP_Free(pool, a);
    void *b = NAP_Alloc(pool);
    EXPECT_EQ(NAP_GetID(pool, b), 0x20001u);
    EXPECT_EQ(NAP_GetByID(pool, 0x10001), nullptr);
    EXPECT_EQ(NAP_GetByID(pool, 0x20001), b);
    NAP_FreeByID(pool, 0x10001);  // stale: the new occupant stays
    EXPECT_EQ(NAP_GetCount(pool), 1);
    EXPECT_EQ(NAP_GetByID(pool, 0x20001), b);
    NAP_FreeByID(pool, 0x20001);
    EXPECT_EQ(NAP_GetCount(pool), 0);
    NAP_Destroy(pool);
}

TEST(Nap, MaskValues)
{
    const struct {
        int32_t capacity;
        uint32_t mask;
    } cases[] = {{1, 1}, {1000, 0x3FF}, {1024, 0x7FF}, {0xFFFF, 0xFFFF}, {0, 0x7FFFFFFF}, {0x7FFFFFFF, 0x7FFFFFFF}};
    // 1024 needs eleven bits because the handle of its last slot is 1024 itself, so the mask is
    // 0x7FF and not 0x3FF. A capacity of 0 stands for the largest one, 0x7FFFFFFF.
    for (const auto &c : cases) {
        Nap *pool = _make(NAP_CreateHash, c.capacity, 8);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->index_mask, c.mask) << c.capacity;
        EXPECT_EQ(pool->capacity, c.capacity ? c.capacity : 0x7FFFFFFF);
        NAP_Destroy(pool);
    }
    EXPECT_EQ(_make(NAP_CreateHash, -1, 8), nullptr);
    // The pointer array refuses the capacity of 0 that the hash back end takes as its maximum.
    EXPECT_EQ(_make(NAP_CreatePtrArray, 0, 8), nullptr);
    EXPECT_EQ(_make(NAP_CreatePtrArray, -5, 8), nullptr);
    EXPECT_EQ(_make(NAP_CreateHash, 10, 0xFFFFFFF8u), nullptr);  // the entry size would wrap
}

TEST(Nap, GenerationSetUp)
{
    Nap *pool = _make(NAP_CreateHash, 1000, 8);
    EXPECT_EQ(NAP_SetIDGeneration(pool, 1, 4), -1);  // only an index bit
    EXPECT_EQ(NAP_SetIDGeneration(pool, 0, 0), RC_BAD_PARAMS);
    // A single bit can hold only 0 and 1, and 0 is not used as a generation, so a reused slot
    // could not get a new handle.
    EXPECT_EQ(NAP_SetIDGeneration(pool, 1ull << 63, 4), -1);
    // The refused calls must not leave generations half switched on.
    EXPECT_EQ(pool->gen_on, 0);
    // Index bits are taken out of a caller's mask.
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0xFF00, 4), 0);
    // The index mask for 1000 slots is 0x3FF, so 0xFF00 loses bits 8 and 9 and becomes 0xFC00. The
    // shift is the position of the lowest bit left, 10.
    EXPECT_EQ(pool->gen_mask, 0xFC00u);
    EXPECT_EQ(pool->gen_shift, 10);
    EXPECT_EQ(pool->gen_count, 4u);
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0, 9), 0);  // counters stay as they are
    EXPECT_EQ(pool->gen_count, 4u);
    NAP_Destroy(pool);
}

TEST(Nap, TimerServiceIdsAre32BitAndSkipGenerationZero)
{
    Nap *pool = _make(NAP_CreateHash, 0xFFFF, 24);
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0xFFFF0000, 0xFFFF), 0);
    std::vector<NapID> first;
    // With 0xFFFF counters each slot has its own, so all three handles carry generation 1. A
    // shared counter would give 1, 2 and 3.
    for (int i = 0; i < 3; i++) first.push_back(NAP_GetID(pool, NAP_Alloc(pool)));
    EXPECT_EQ(first, (std::vector<NapID>{0x00010001, 0x00010002, 0x00010003}));
    NAP_FreeAll(pool);
    // Slot 0's counter goes round its 16 bits; a generation of 0 is skipped.
    pool->gen_counters[0] = 0xFFFE;
    std::vector<NapID> wrap;
    // The counter holds the generation the next allocation takes. 0xFFFE and 0xFFFF are used up,
    // the next value no longer fits 16 bits and becomes 0, and that is passed over for 1. Freeing
    // in each pass makes the pool choose slot 0 again.
    for (int i = 0; i < 3; i++) {
        void *o = NAP_Alloc(pool);
        wrap.push_back(NAP_GetID(pool, o));
        NAP_Free(pool, o);
    }
    EXPECT_EQ(wrap, (std::vector<NapID>{0xFFFE0001, 0xFFFF0001, 0x00010001}));
    NAP_Destroy(pool);
}

TEST(Nap, ReliableUdpRangeAndHighWordGenerations)
{
    Nap *pool = _make(NAP_CreateHash, 0x7FFFFFFF, 32);
    // Automatic allocation starts at the low end of the range, so the first slot is 0x10000
    // although lower ones are free.
    NAP_SetIndexRange(pool, 0x10000, 0x7FFFFFFE);
    void *a = NAP_Alloc(pool);
    EXPECT_EQ(NAP_GetID(pool, a), 0x10001u);
    EXPECT_EQ(NAP_GetIndex(pool, a), 0x10000);
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0xFFFFFFFF00000000ull, 1024), 0);
    void *b = NAP_Alloc(pool);
    // Slot 0x10001 gives the low word 0x10002, and the high word is the first generation. The
    // object a was made before generations were on and keeps its plain handle.
    EXPECT_EQ(NAP_GetID(pool, b), 0x0000000100010002ull);

    // A peer's id: the slot comes from its low word and the id is kept.
    void *c = NAP_AllocByID(pool, 0x1234567800020000ull);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(NAP_GetIndex(pool, c), 0x1FFFF);
    EXPECT_EQ(NAP_GetByID(pool, 0x1234567800020000ull), c);
    EXPECT_EQ(NAP_AllocByID(pool, 0x9999999900020000ull), nullptr);  // slot in use
    EXPECT_EQ(NAP_GetCount(pool), 3);

    // Values at or beyond the capacity are clipped to the last slot.
    NAP_SetIndexRange(pool, 0x7FFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(pool->range_low, 0x7FFFFFFEu);
    EXPECT_EQ(pool->range_high, 0x7FFFFFFEu);
    // The range has shrunk to one slot. Once it is taken, allocation fails even though the pool is
    // almost empty.
    void *d = NAP_Alloc(pool);
    EXPECT_EQ(NAP_GetIndex(pool, d), 0x7FFFFFFE);
    EXPECT_EQ(NAP_Alloc(pool), nullptr);
    NAP_Destroy(pool);
}

TEST(Nap, IdToIndexFoldsACarryBackToTheMask)
{
    Nap *pool = _make(NAP_CreateHash, 1000, 8);
    EXPECT_EQ(NAP_IDToIndex(pool, 1), 0u);
    // The index is ((id & mask) - 1) & mask. 0x400 has no bit inside 0x3FF, so 0 - 1 wraps and is
    // cut to 0x3FF; 0x70000401 leaves 1 and gives 0.
    EXPECT_EQ(NAP_IDToIndex(pool, 0x400), 0x3FFu);
    EXPECT_EQ(NAP_IDToIndex(pool, 0x70000401), 0u);
    // The slot at the mask is the one slot + 1 carries out of; handles still
    // find it.
    void *o = NAP_AllocAtIndex(pool, 0x3FF);
    // Slot 0x3FF is 1023, past the capacity of 1000: a slot asked for by number is bounded by the
    // mask, not by the capacity.
    ASSERT_NE(o, nullptr);
    NapID id = NAP_GetID(pool, o);
    EXPECT_EQ(id, 0x400u);
    EXPECT_EQ(NAP_GetByID(pool, id), o);
    // No handle can name a slot above the mask.
    EXPECT_EQ(NAP_AllocAtIndex(pool, 0x400), nullptr);
    EXPECT_EQ(NAP_AllocAtIndex(pool, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(NAP_GetCount(pool), 1);
    NAP_Destroy(pool);
}

TEST(Nap, SetIdKeepsTheSlot)
{
    Nap *pool = _make(NAP_CreateHash, 100, 8);
    void *o = NAP_AllocAtIndex(pool, 5);
    EXPECT_EQ(NAP_GetID(pool, o), 6u);
    EXPECT_EQ(NAP_SetID(pool, o, 7), RC_NOT_SUPPORT);
    EXPECT_EQ(NAP_SetID(pool, o, 0), RC_NOT_SUPPORT);
    EXPECT_EQ(NAP_SetID(pool, nullptr, 6), RC_NO_SUCH);
    EXPECT_EQ(NAP_GetID(pool, o), 6u);
    // An id is accepted only if it names the slot the object already has. The mask is 0x7F here,
    // and 0xABC00000006 & 0x7F is 6, which is slot 5; 7 would be slot 6. Lookups compare the whole
    // handle, so the old 6 finds nothing afterwards.
    EXPECT_EQ(NAP_SetID(pool, o, 0xABC00000006ull), 0);
    EXPECT_EQ(NAP_GetByID(pool, 0xABC00000006ull), o);
    EXPECT_EQ(NAP_GetByID(pool, 6), nullptr);
    EXPECT_EQ(NAP_GetNextID(pool, 0), 0xABC00000006ull);
    NAP_Destroy(pool);
}

TEST_P(NapBackEnd, AllocationRules)
{
    Nap *pool = _make(GetParam(), 64, 12);
    ASSERT_NE(pool, nullptr);
    // 0 starts and ends a walk by handle, and -1 does the same for a walk by index.
    EXPECT_EQ(NAP_GetNextID(pool, 0), 0u);
    EXPECT_EQ(NAP_GetNextIndex(pool, -1), -1);
    void *a = NAP_Alloc(pool);
    // Index 0 means "any": the lowest free slot, here 1.
    void *b = NAP_AllocAtIndex(pool, 0);
    EXPECT_EQ(NAP_GetIndex(pool, b), 1);
    void *c = NAP_AllocZeroAtIndex(pool, 40);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(NAP_AllocAtIndex(pool, 40), nullptr);
    EXPECT_EQ(NAP_AllocAtIndex(pool, 0x80), nullptr);  // above the mask: no handle could name it
    EXPECT_EQ(NAP_GetCount(pool), 3);
    EXPECT_EQ(NAP_GetByIndex(pool, 40), c);
    EXPECT_EQ(NAP_GetIDByIndex(pool, 40), 41u);
    EXPECT_EQ(NAP_GetIDByIndex(pool, 41), 0u);
    EXPECT_EQ(NAP_GetNextIndex(pool, 1), 40);
    EXPECT_EQ(NAP_GetNextID(pool, 2), 41u);
    EXPECT_EQ(NAP_GetNextID(pool, 41), 0u);
    EXPECT_EQ(NAP_GetID(pool, nullptr), 0u);
    EXPECT_EQ(NAP_GetIndex(pool, nullptr), -1);
    EXPECT_EQ(NAP_GetByID(pool, 0), nullptr);

    // Objects and their handles are 8-byte aligned; zeroing covers the object.
    for (void *o : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 8, 0u);
    const char zeros[12] = {};
    EXPECT_EQ(std::memcmp(c, zeros, 12), 0);
    NAP_Free(pool, b);
    void *z = NAP_AllocZero(pool);
    EXPECT_EQ(NAP_GetIndex(pool, z), 1);
    EXPECT_EQ(std::memcmp(z, zeros, 12), 0);

    // The second call meets an empty slot and must not lower the count again.
    NAP_FreeByIndex(pool, 40);
    NAP_FreeByIndex(pool, 40);
    EXPECT_EQ(NAP_GetCount(pool), 2);
    NAP_Free(pool, nullptr);
    // The object a is live, but without a pool nothing may be released.
    NAP_Free(nullptr, a);
    EXPECT_EQ(NAP_FreeDeferred(nullptr, a), 0);
    EXPECT_EQ(NAP_GetCount(pool), 2);
    NAP_Destroy(pool);  // the remaining objects go with the pool
}

// Both objects sit in slot 0 with handle 1, so the handle cannot tell them apart; the free has to
// compare the object with the slot's occupant.
TEST_P(NapBackEnd, ObjectOfAnotherPoolIsNotFreed)
{
    Nap *p1 = _make(GetParam(), 8, 8);
    Nap *p2 = _make(GetParam(), 8, 8);
    void *a = NAP_Alloc(p1);
    void *b = NAP_Alloc(p2);
    NAP_Free(p2, a);  // same slot number, but not p2's occupant
    EXPECT_EQ(NAP_GetCount(p2), 1);
    EXPECT_EQ(NAP_GetByID(p2, 1), b);
    NAP_Destroy(p1);
    NAP_Destroy(p2);
}

TEST_P(NapBackEnd, AllocatorFailureLeavesTheSlotFree)
{
    g_live = 0;
    g_budget = 1 << 30;
    Nap *pool = _make(GetParam(), 16, 8, &kBudgetOps);
    ASSERT_NE(pool, nullptr);
    void *a = NAP_Alloc(pool);
    ASSERT_NE(a, nullptr);
    g_budget = 0;
    EXPECT_EQ(NAP_Alloc(pool), nullptr);
    EXPECT_EQ(NAP_AllocAtIndex(pool, 3), nullptr);
    EXPECT_EQ(NAP_GetCount(pool), 1);
    g_budget = 1 << 30;
    void *b = NAP_Alloc(pool);
    // The failed calls had picked slots 1 and 3. Had they kept slot 1 marked as used, this object
    // would land in slot 2.
    EXPECT_EQ(NAP_GetIndex(pool, b), 1);
    EXPECT_NE(NAP_AllocAtIndex(pool, 3), nullptr);
    NAP_Destroy(pool);
    EXPECT_EQ(g_live, 0);

    // Failing while the pool is made leaves nothing behind.
    for (int budget = 0; budget < 4; budget++) {
        // Each budget stops creation one block later, so a failure part way through has to release
        // the blocks already taken. A budget large enough gives a pool, which is destroyed before
        // the count is read.
        g_budget = budget;
        Nap *p = _make(GetParam(), 16, 8, &kBudgetOps);
        if (p) NAP_Destroy(p);
        EXPECT_EQ(g_live, 0) << budget;
    }
    g_budget = 1 << 30;
}

TEST_P(NapBackEnd, FreeCallbacksAndSlotOrder)
{
    FreeLog log;
    g_log = &log;
    Nap *pool = _make(GetParam(), 32, 8);
    NAP_SetFreeCallback(pool, _log_free);
    // The slots are taken out of order, so the walk and the callbacks below prove slot order and
    // not order of allocation.
    for (uint32_t i : {9u, 3u, 20u}) ASSERT_NE(NAP_AllocAtIndex(pool, i), nullptr);
    std::vector<NapID> walk;
    for (NapID id = NAP_GetNextID(pool, 0); id; id = NAP_GetNextID(pool, id)) walk.push_back(id);
    EXPECT_EQ(walk, (std::vector<NapID>{4, 10, 21}));
    NAP_FreeAll(pool);
    EXPECT_EQ(NAP_GetCount(pool), 0);
    EXPECT_EQ(log.calls, (std::vector<std::pair<NapID, int>>{{4, 0}, {10, 0}, {21, 0}}));
    g_log = nullptr;
    NAP_Destroy(pool);
}

TEST_P(NapBackEnd, DeferredFreeWaitsForReaders)
{
    FreeLog log;
    g_log = &log;
    RcuCtx rcu;
    RCU_Init(&rcu);
    Nap *pool = _make(GetParam(), 8, 16);
    NAP_SetRcu(pool, &rcu);
    NAP_SetFreeCallback(pool, _log_free);
    // Without generations the reused slot 0 would get the same handle again, and old_id could not
    // be told from the new one.
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0, 8), 0);
    auto *old = static_cast<char *>(NAP_Alloc(pool));
    // 14 characters and the terminator, which fit the 16-byte object.
    std::memcpy(old, "still readable", 15);
    NapID old_id = NAP_GetID(pool, old);

    // This open read section is what holds back the second stage of the free. The callback with
    // flag 0 still runs inside NAP_FreeDeferred.
    unsigned epoch = RCU_ReadLock(&rcu);
    EXPECT_EQ(NAP_FreeDeferred(pool, old), 0);
    EXPECT_EQ(NAP_GetByID(pool, old_id), nullptr);
    // The slot is free at once; the old entry lives until the reader leaves.
    void *fresh = NAP_Alloc(pool);
    EXPECT_EQ(NAP_GetIndex(pool, fresh), 0);
    EXPECT_NE(NAP_GetID(pool, fresh), old_id);
    EXPECT_STREQ(old, "still readable");
    EXPECT_EQ(log.calls, (std::vector<std::pair<NapID, int>>{{old_id, 0}}));
    RCU_ReadUnlock(&rcu, epoch);
    EXPECT_EQ(log.calls, (std::vector<std::pair<NapID, int>>{{old_id, 0}, {old_id, 1}}));

    // Without a reader the release happens at once.
    NAP_FreeDeferred(pool, fresh);
    // Both stages for the second object ran inside the call, adding two entries to the earlier
    // two.
    EXPECT_EQ(log.calls.size(), 4u);
    g_log = nullptr;
    NAP_Destroy(pool);
}

// Random allocations and releases against a map of live handles: every live
// handle finds its object, every stale one finds nothing, and the walk
// visits the live objects in slot order.
TEST_P(NapBackEnd, RandomOperationsMatchAModel)
{
    Nap *pool = _make(GetParam(), 200, 8);
    // 7 counters for 200 slots, so slots have to share them.
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0, 7), 0);
    std::mt19937 rng(99);
    std::map<uint32_t, std::pair<NapID, void *>> live;  // by slot
    // Handles are not removed from here when their slot is reused, so the check below holds only
    // if no slot repeats a generation during the run.
    std::vector<NapID> stale;
    for (int step = 0; step < 6000; step++) {
        uint32_t op = rng() % 4;
        if (op < 2) {
            // Index 0 would mean any free slot, so the explicit requests are drawn from 1 to 199.
            void *o = (op == 0) ? NAP_Alloc(pool) : NAP_AllocAtIndex(pool, 1 + rng() % 199);
            if (!o) {
                // An explicit request may fail because its slot is taken, but an automatic one may
                // fail only when all 200 slots are live.
                if (op == 0) {
                    ASSERT_EQ(live.size(), 200u);
                }
                continue;
            }
            uint32_t slot = static_cast<uint32_t>(NAP_GetIndex(pool, o));
            ASSERT_EQ(live.count(slot), 0u);
            if (op == 0) {
                uint32_t lowest = 0;
                while (live.count(lowest)) lowest++;
                ASSERT_EQ(slot, lowest);
            }
            *static_cast<uint64_t *>(o) = NAP_GetID(pool, o);
            // The object also stores its own handle, so the periodic check notices if another
            // entry has overwritten its memory.
            live[slot] = {NAP_GetID(pool, o), o};
        } else if (!live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            stale.push_back(it->second.first);
            if (op == 2)
                NAP_Free(pool, it->second.second);
            else
                NAP_FreeByID(pool, it->second.first);
            live.erase(it);
        }
        ASSERT_EQ(NAP_GetCount(pool), static_cast<int32_t>(live.size()));
        // The full comparison goes through the growing list of stale handles, so it runs only once
        // in 50 steps.
        if (step % 50 == 0) {
            for (auto &[slot, v] : live) {
                ASSERT_EQ(NAP_GetByID(pool, v.first), v.second);
                ASSERT_EQ(*static_cast<uint64_t *>(v.second), v.first);
            }
            for (NapID id : stale) ASSERT_EQ(NAP_GetByID(pool, id), nullptr) << std::hex << id;
            auto it = live.begin();
            // The map is sorted by slot, so the walk and the iterator must advance in step and end
            // together.
            for (NapID id = NAP_GetNextID(pool, 0); id; id = NAP_GetNextID(pool, id), ++it) {
                ASSERT_NE(it, live.end());
                ASSERT_EQ(id, it->second.first);
            }
            ASSERT_EQ(it, live.end());
        }
    }
    NAP_Destroy(pool);
}

// The names depend on the order of the values: index 0 is the hash. GoogleTest applies this to the
// whole suite, including the test defined below it.
INSTANTIATE_TEST_SUITE_P(BackEnds, NapBackEnd, ::testing::Values(NAP_CreateHash, NAP_CreatePtrArray),
                         [](const auto &p) { return p.index == 0 ? "Hash" : "PtrArray"; });

// A pool well past the hash table's first size and past whole words of
// full-subtree marks: the lowest free slot still comes first after random
// releases, and every live handle still finds its object after the table grew.
TEST_P(NapBackEnd, LargePoolKeepsLowestFirstAndFindsEveryHandle)
{
    constexpr uint32_t kFill = 70000;
    Nap *pool = _make(GetParam(), 140000, 8);
    ASSERT_EQ(NAP_SetIDGeneration(pool, 0, 64), 0);
    std::vector<NapID> ids(kFill);
    for (uint32_t i = 0; i < kFill; i++) {
        void *o = NAP_Alloc(pool);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(NAP_GetIndex(pool, o), static_cast<int>(i));
        ids[i] = NAP_GetID(pool, o);
    }
    std::mt19937 rng(5);
    std::set<uint32_t> holes;
    for (int round = 0; round < 4000; round++) {
        // About two rounds in three free a slot and the others fill one, so holes pile up and the
        // lowest one keeps changing.
        if (holes.empty() || rng() % 3 != 0) {
            uint32_t s = rng() % kFill;
            if (holes.count(s)) continue;
            NAP_FreeByID(pool, ids[s]);
            ASSERT_EQ(NAP_GetByID(pool, ids[s]), nullptr);
            holes.insert(s);
        } else {
            void *o = NAP_Alloc(pool);
            ASSERT_NE(o, nullptr);
            // The set is sorted, so its first element is the slot the pool has to choose, ahead of
            // the untouched slots from 70000 up.
            ASSERT_EQ(NAP_GetIndex(pool, o), static_cast<int>(*holes.begin()));
            ids[*holes.begin()] = NAP_GetID(pool, o);
            holes.erase(holes.begin());
        }
    }
    // For a hole, ids still has the freed handle, which must find nothing; a refilled slot has had
    // its entry replaced.
    for (uint32_t s = 0; s < kFill; s++) {
        void *o = NAP_GetByID(pool, ids[s]);
        ASSERT_EQ(o == nullptr, holes.count(s) == 1) << s;
        if (o) {
            ASSERT_EQ(NAP_GetIndex(pool, o), static_cast<int>(s));
        }
    }
    ASSERT_EQ(NAP_GetCount(pool), static_cast<int32_t>(kFill - holes.size()));
    NAP_Destroy(pool);
}

// Growing the hash table moves entries, which a lock-free reader could miss:
// only a pool without an rcu grows.
TEST(Nap, HashTableGrowsOnlyWithoutLockFreeReaders)
{
    // The cast is valid only for pools made by NAP_CreateHash. The mask is one less than the
    // number of buckets.
    auto buckets = [](Nap *p) { return static_cast<HashTable *>(p->store)->mask + 1; };
    RcuCtx rcu;
    RCU_Init(&rcu);
    Nap *plain = _make(NAP_CreateHash, 0, 8);
    Nap *read = _make(NAP_CreateHash, 0, 8);
    // The rcu is set before the first allocation, so this table has no chance to grow earlier.
    NAP_SetRcu(read, &rcu);
    for (uint32_t i = 0; i < 2 * NAP_HASH_BUCKETS; i++) {
        ASSERT_NE(NAP_Alloc(plain), nullptr);
        ASSERT_NE(NAP_Alloc(read), nullptr);
    }
    EXPECT_GT(buckets(plain), uint32_t{NAP_HASH_BUCKETS});
    EXPECT_EQ(buckets(read), uint32_t{NAP_HASH_BUCKETS});
    for (uint32_t i = 0; i < 2 * NAP_HASH_BUCKETS; i++) {
        EXPECT_NE(NAP_GetByIndex(plain, i), nullptr);
        EXPECT_NE(NAP_GetByIndex(read, i), nullptr);
    }
    NAP_Destroy(plain);
    NAP_Destroy(read);
}
