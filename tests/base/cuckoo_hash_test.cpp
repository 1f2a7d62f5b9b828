#include "base/cuckoo_hash.h"
#include "base/err_utl.h"
#include "base/lookup3.h"
#include "base/random_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// A value begins with its key: the hash it asks for, and an id.
struct Val {
    uint32_t hash;
    int id;
};

uint32_t _hash(const CuckooHash *, const void *kv) { return static_cast<const Val *>(kv)->hash; }

int _cmp(const CuckooHash *, const void *stored, const void *key)
{
    return static_cast<const Val *>(stored)->id == static_cast<const Val *>(key)->id ? 0 : 1;
}

// A deterministic byte source, so runs repeat; nothing asserts on where a
// displaced value lands.
struct SeededSource {
    std::mt19937 rng;
    RandomSource src;
    explicit SeededSource(uint32_t seed) : rng(seed)
    {
        src = {[](void *u, uint8_t *buf, uint32_t n) {
                   auto *r = static_cast<std::mt19937 *>(u);
                   for (uint32_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>((*r)());
               },
               &rng};
        RANDOM_SetSource(&src);
    }
    ~SeededSource() { RANDOM_SetSource(nullptr); }
};

struct CuckooTest : ::testing::Test {
    CuckooHash t{};
    SeededSource source{42};

    void Make(unsigned buckets, unsigned slots)
    {
        ASSERT_EQ(CuckooHash_Init(&t, nullptr, buckets, slots), 0);
        CuckooHash_SetHashFn(&t, _hash);
        CuckooHash_SetCompareFn(&t, _cmp);
    }
    void TearDown() override { CuckooHash_Destroy(&t); }
    int Index(const Val &v) { return CuckooHash_FindIndex(&t, &v); }
};

// Every bucket keeps its used slots at the front.
void _expect_packed(const CuckooHash &t)
{
    uint32_t used = 0;
    for (uint32_t b = 0; b < t.bucket_count; b++) {
        bool hole = false;
        for (uint32_t i = 0; i < t.slots_per_bucket; i++) {
            bool u = t.slots[b * t.slots_per_bucket + i].flags & CUCKOO_SLOT_USED;
            EXPECT_FALSE(u && hole) << "bucket " << b;
            hole |= !u;
            used += u;
        }
    }
    EXPECT_EQ(used, t.count);
}

}  // namespace

TEST(CuckooInit, RejectsCountsThatAreNotPowersOfTwo)
{
    CuckooHash t;
    std::memset(&t, 0x77, sizeof(t));
    CuckooHash before = t;
    for (auto [b, s] : std::vector<std::pair<unsigned, unsigned>>{{12, 4}, {0, 4}, {8, 0}, {8, 3}}) {
        ERR_Clear();
        EXPECT_EQ(CuckooHash_Init(&t, nullptr, b, s), RC_BAD_PARAMS) << b << "x" << s;
        EXPECT_EQ(ERR_GetCode(), RC_BAD_PARAMS);
        EXPECT_EQ(std::memcmp(&t, &before, sizeof(t)), 0);
    }
}

TEST(CuckooInit, CallerSlotsAndClear)
{
    CuckooSlot slots[8];
    std::memset(slots, 0xFF, sizeof(slots));
    CuckooHash t;
    ASSERT_EQ(CuckooHash_Init(&t, slots, 4, 2), 0);
    EXPECT_EQ(t.slots, slots);
    EXPECT_EQ(t.flags, 0u);
    EXPECT_EQ(t.max_depth, 32u);
    EXPECT_EQ(t.bucket_mask, 3u);
    EXPECT_EQ(t.slot_mask, 1u);
    for (auto &s : slots) EXPECT_EQ(s.flags, 0u);

    CuckooHash_SetHashFn(&t, _hash);
    CuckooHash_SetCompareFn(&t, _cmp);
    CuckooHash_SetMaxDepth(&t, 5);
    Val a{1, 1};
    ASSERT_GE(CuckooHash_Insert(&t, &a), 0);
    CuckooHash_Clear(&t);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.hash_fn, nullptr);
    EXPECT_EQ(t.compare_fn, nullptr);
    EXPECT_EQ(t.max_depth, 32u);
    EXPECT_EQ(t.slots, slots);
    EXPECT_EQ(t.bucket_count, 4u);
    for (auto &s : slots) EXPECT_EQ(s.flags, 0u);
    CuckooHash_Destroy(&t);  // caller's array: not freed
    EXPECT_EQ(t.slots, nullptr);
}

TEST_F(CuckooTest, FullSingleBucketFailsAndKeepsItsValues)
{
    Make(1, 2);
    Val a{5, 1}, b{9, 2}, c{13, 3};
    EXPECT_EQ(CuckooHash_Insert(&t, &a), 0);
    EXPECT_EQ(CuckooHash_Insert(&t, &b), 1);
    EXPECT_EQ(CuckooHash_Insert(&t, &c), -1);
    EXPECT_EQ(CuckooHash_GetCount(&t), 2u);
    EXPECT_EQ(CuckooHash_Find(&t, &a), &a);
    EXPECT_EQ(CuckooHash_Find(&t, &b), &b);
    EXPECT_EQ(CuckooHash_Find(&t, &c), nullptr);
    // The failed displacement put every value back where it was.
    EXPECT_EQ(Index(a), 0);
    EXPECT_EQ(Index(b), 1);
    EXPECT_EQ(CuckooHash_GetHashByIndex(&t, 0), 5u);
}

TEST_F(CuckooTest, DeleteMovesTheBucketsLastValueIntoTheHole)
{
    Make(4, 4);
    Val v[3] = {{2, 1}, {6, 2}, {10, 3}};  // all primary bucket 2
    for (auto &x : v) ASSERT_EQ(CuckooHash_Insert(&t, &x), static_cast<int>(8 + (&x - v)));
    EXPECT_EQ(CuckooHash_Delete(&t, &v[0]), &v[0]);
    EXPECT_EQ(Index(v[2]), 8);
    EXPECT_EQ(Index(v[1]), 9);
    EXPECT_EQ(CuckooHash_GetByIndex(&t, 10), nullptr);
    EXPECT_EQ(CuckooHash_Find(&t, &v[0]), nullptr);
    EXPECT_EQ(CuckooHash_GetCount(&t), 2u);
    _expect_packed(t);

    // Deleting the last used slot moves nothing.
    EXPECT_EQ(CuckooHash_DeleteByIndex(&t, 9), &v[1]);
    EXPECT_EQ(Index(v[2]), 8);
    // Free slots and indexes outside the array give nothing.
    EXPECT_EQ(CuckooHash_DeleteByIndex(&t, 9), nullptr);
    EXPECT_EQ(CuckooHash_DeleteByIndex(&t, 16), nullptr);
    EXPECT_EQ(CuckooHash_DeleteByIndex(&t, -1), nullptr);
    EXPECT_EQ(CuckooHash_GetHashByIndex(&t, 16), 0u);
    EXPECT_EQ(CuckooHash_Delete(&t, &v[1]), nullptr);
    EXPECT_EQ(CuckooHash_GetCount(&t), 1u);
}

TEST_F(CuckooTest, SameValueTwiceIsStoredTwice)
{
    Make(4, 2);
    Val a{3, 1};
    int i = CuckooHash_Insert(&t, &a);
    int j = CuckooHash_Insert(&t, &a);
    ASSERT_GE(i, 0);
    ASSERT_GE(j, 0);
    EXPECT_NE(i, j);
    EXPECT_EQ(CuckooHash_GetCount(&t), 2u);
    int f = Index(a);
    EXPECT_TRUE(f == i || f == j);
}

TEST_F(CuckooTest, AlternateBucketRules)
{
    Make(8, 1);
    // The usual alternate: (h ^ h >> 16) & mask.
    Val a{0x00030001u, 1}, a2{0x00000001u, 2};  // both primary 1; a's alternate is 2
    ASSERT_EQ(CuckooHash_Insert(&t, &a2), 1);
    EXPECT_EQ(CuckooHash_Insert(&t, &a), 2);

    // A hash whose first two alternates both land on its primary bucket
    // falls back to the complement of the primary.
    uint32_t h = 0;
    for (uint32_t c = 1; c < 1u << 24; c++) {
        uint32_t b1 = c & 7;
        if (((c ^ (c >> 16)) & 7) == b1 && (((c >> 7) ^ 0x5bd1e995u) & 7) == b1 && b1 != 1 && b1 != 2 && b1 != 5 &&
            b1 != 6) {
            h = c;
            break;
        }
    }
    ASSERT_NE(h, 0u);
    uint32_t b1 = h & 7;
    Val blocker{b1, 10}, odd{h, 11};
    ASSERT_EQ(CuckooHash_Insert(&t, &blocker), static_cast<int>(b1));
    EXPECT_EQ(CuckooHash_Insert(&t, &odd), static_cast<int>(~b1 & 7));
    EXPECT_EQ(CuckooHash_Find(&t, &odd), &odd);

    // The second formula: the first alternate equals the primary, the second
    // does not. Both buckets must still be free.
    auto taken = [&](uint32_t b) { return b == 1 || b == 2 || b == b1 || b == (~b1 & 7); };
    uint32_t h2 = 0;
    for (uint32_t c = 1; c < 1u << 24; c++) {
        uint32_t p = c & 7, alt = ((c >> 7) ^ 0x5bd1e995u) & 7;
        if (((c ^ (c >> 16)) & 7) == p && alt != p && !taken(p) && !taken(alt)) {
            h2 = c;
            break;
        }
    }
    ASSERT_NE(h2, 0u);
    Val blocker2{h2 & 7, 20}, second{h2, 21};
    ASSERT_EQ(CuckooHash_Insert(&t, &blocker2), static_cast<int>(h2 & 7));
    EXPECT_EQ(CuckooHash_Insert(&t, &second), static_cast<int>(((h2 >> 7) ^ 0x5bd1e995u) & 7));
}

TEST_F(CuckooTest, DisplacementMovesAnOccupantToItsOtherBucket)
{
    Make(2, 1);
    // x lives in bucket 0 with alternate 1; y wants bucket 1 (its primary)
    // and, when that is taken, its alternate 0, which evicts x to 1.
    Val x{0x00010000u, 1}, y{0x00000001u, 2}, z{0x00010001u, 3};
    ASSERT_EQ(CuckooHash_Insert(&t, &x), 0);
    ASSERT_EQ(CuckooHash_Insert(&t, &y), 1);
    EXPECT_EQ(CuckooHash_Insert(&t, &z), -1);  // no room anywhere: undone
    EXPECT_EQ(Index(x), 0);
    EXPECT_EQ(Index(y), 1);
    CuckooHash_DeleteByIndex(&t, 1);
    // y's primary is bucket 1 again; z (primary 1, alternate 0) takes 1 now.
    EXPECT_EQ(CuckooHash_Insert(&t, &z), 1);
    CuckooHash_DeleteByIndex(&t, 1);
    // w: primary 1 is free.
    Val w{0x00000003u, 4};
    EXPECT_EQ(CuckooHash_Insert(&t, &w), 1);
    // v: primary 1 full, alternate 0 full: x (in its primary 0) moves to
    // its alternate 1... which is full with w (whose primary is 1), so w
    // would go to its alternate 0 -- a cycle that ends at the depth limit.
    Val v{0x00000001u, 5};
    EXPECT_EQ(CuckooHash_Insert(&t, &v), -1);
    EXPECT_EQ(Index(x), 0);
    EXPECT_EQ(Index(w), 1);
}

// A chain that evicts the new value again from the slot it first took: the
// index returned is where the value finally lies.
TEST_F(CuckooTest, InsertReportsWhereTheValueEndsUp)
{
    Make(4, 1);
    Val p{0x00020001u, 1};  // bucket 1, alternate 3
    Val a{0x00020000u, 2};  // bucket 0, alternate 2
    Val c{0x00020002u, 3};  // bucket 2, alternate 0
    Val v{0x00010001u, 4};  // bucket 1, alternate 0
    ASSERT_EQ(CuckooHash_Insert(&t, &p), 1);
    ASSERT_EQ(CuckooHash_Insert(&t, &a), 0);
    ASSERT_EQ(CuckooHash_Insert(&t, &c), 2);
    // v takes 0 (a to 2, c back to 0, v on to its primary 1, p to 3).
    int i = CuckooHash_Insert(&t, &v);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(CuckooHash_GetByIndex(&t, i), &v);
    EXPECT_EQ(Index(v), 1);
    EXPECT_EQ(Index(p), 3);
    EXPECT_EQ(Index(a), 2);
    EXPECT_EQ(Index(c), 0);
}

TEST_F(CuckooTest, DepthZeroNeverMovesAnything)
{
    Make(4, 1);
    CuckooHash_SetMaxDepth(&t, 0);
    Val a{0, 1}, b{0x00010000u, 2};  // b: primary 0 (taken), alternate 1 (free)
    ASSERT_EQ(CuckooHash_Insert(&t, &a), 0);
    EXPECT_EQ(CuckooHash_Insert(&t, &b), -1);
    EXPECT_EQ(CuckooHash_GetCount(&t), 1u);
    Val c{2, 3};
    EXPECT_EQ(CuckooHash_Insert(&t, &c), 2);  // a free primary needs no move
}

// Random inserts and deletes against a model: a failed insert changes
// nothing, every stored value stays findable, buckets stay packed.
TEST_F(CuckooTest, ModelWithDeepDisplacement)
{
    for (unsigned depth : {32u, 100u}) {
        Make(16, 2);
        CuckooHash_SetMaxDepth(&t, depth);
        std::mt19937 rng(depth);
        std::vector<std::unique_ptr<Val>> vals;
        std::map<int, Val *> model;
        int failed = 0;
        for (int step = 0; step < 3000; step++) {
            if (rng() % 3 != 0 || model.empty()) {
                vals.push_back(std::make_unique<Val>(Val{static_cast<uint32_t>(rng()), step}));
                std::vector<CuckooSlot> before(t.slots, t.slots + 32);
                int i = CuckooHash_Insert(&t, vals.back().get());
                if (i < 0) {
                    failed++;
                    EXPECT_EQ(std::memcmp(before.data(), t.slots, sizeof(CuckooSlot) * 32), 0);
                } else {
                    EXPECT_EQ(CuckooHash_GetByIndex(&t, i), vals.back().get());
                    model[step] = vals.back().get();
                }
            } else {
                auto it = model.begin();
                std::advance(it, static_cast<long>(rng() % model.size()));
                EXPECT_EQ(CuckooHash_Delete(&t, it->second), it->second);
                model.erase(it);
            }
            ASSERT_EQ(CuckooHash_GetCount(&t), model.size());
        }
        _expect_packed(t);
        for (auto &[id, v] : model) EXPECT_EQ(CuckooHash_Find(&t, v), v);
        EXPECT_GT(failed, 0);  // the table was driven full
        CuckooHash_Destroy(&t);
    }
}

TEST(CuckooSession, FortyFourByteKeys)
{
    struct Session {
        uint8_t key[44];
        int state;
    };
    CuckooHash t;
    ASSERT_EQ(IPSession_InitHash(&t, nullptr, 1024, 8), 0);
    EXPECT_EQ(IPSession_InitHash(&t, nullptr, 1000, 8), RC_BAD_PARAMS);
    Session s{}, probe{};
    for (int i = 0; i < 44; i++) s.key[i] = static_cast<uint8_t>(i);
    std::memcpy(probe.key, s.key, 44);
    int idx = CuckooHash_Insert(&t, &s);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(CuckooHash_GetHashByIndex(&t, idx), hashlittle(s.key, 44, 0));
    EXPECT_EQ(CuckooHash_Find(&t, &probe), &s);
    probe.key[43] ^= 1;
    EXPECT_EQ(CuckooHash_Find(&t, &probe), nullptr);
    CuckooHash_Destroy(&t);
}
