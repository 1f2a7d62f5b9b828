/*
 * Exercises two chained hash tables with keys whose hashes are small and predictable, so that
 * collisions happen by design. Records carry their own link, and the tables only chain them: the
 * tests create each record, add it, then look it up, walk, clear or delete it and compare the
 * outcome with what they put in. The fixture cases share a fresh 8-bucket table per test, while
 * the model run, the creation checks and the second table build their own. The callbacks follow
 * one convention: 0 from a comparison means a match, and state travels through a user pointer.
 */
#include "base/hash2_utl.h"
#include "base/hash_utl_create.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// node must stay the first member: _rec casts a node pointer straight to its record, which works
// only while both have the same address. tag tells records with equal keys apart.
struct Rec {
    HashNode node;
    int key;
    int tag;
};

Rec *_rec(HashNode *n) { return reinterpret_cast<Rec *>(n); }
const Rec *_rec(const HashNode *n) { return reinterpret_cast<const Rec *>(n); }

// Keys and nodes share the Rec shape, so one function hashes both. Few
// distinct hashes keep the chains long.
uint32_t _hash(const void *p, const HashTable *)
{
    // The factor 7 is odd, so distinct keys never share a full hash, yet they do share buckets: in
    // a table of 8, keys 1 and 9 give 7 and 63, and both land in bucket 7.
    return static_cast<uint32_t>(static_cast<const Rec *>(p)->key) * 7u;
}

int _cmp(const void *key, const HashNode *n, void *)
{
    // The third parameter is ignored, so callers may pass null for it.
    return static_cast<const Rec *>(key)->key == _rec(n)->key ? 0 : 1;
}

// The subtraction cannot overflow for the keys used here, which run from 0 to 1000.
int _order(const HashNode *a, const HashNode *b, void *) { return _rec(a)->key - _rec(b)->key; }

struct HashTableTest : ::testing::Test {
    HashTable *t = nullptr;
    void SetUp() override
    {
        t = HASH_Create(nullptr, 8, _hash);
        ASSERT_NE(t, nullptr);
    }
    // This runs after the test body has returned, when its stack records are already gone.
    // HASH_Destroy must therefore not touch nodes that are still linked.
    void TearDown() override { HASH_Destroy(t); }
    Rec *Find(int key)
    {
        // Only key matters in a probe; the node stays zeroed and is never linked. A miss comes
        // back as null, because the cast in _rec keeps a null pointer null.
        Rec probe{{}, key, 0};
        return _rec(HASH_Find(t, _cmp, &probe, nullptr));
    }
};

}  // namespace

TEST_F(HashTableTest, NewestFirstAmongEqualHashes)
{
    Rec a{{}, 5, 1}, b{{}, 5, 2};
    // Both HASH_Add and HASH_Del return the number of records after the call, which explains the
    // 1, 2, 1, 1, 0 in this test.
    EXPECT_EQ(HASH_Add(t, &a.node), 1u);
    EXPECT_EQ(HASH_Add(t, &b.node), 2u);
    Rec probe{{}, 5, 0};
    // Both records hash to 35, so hash and key cannot separate them; b wins because a new node
    // goes in front of older ones.
    EXPECT_EQ(HASH_FindByHash(t, _hash(&probe, t), _cmp, &probe, nullptr), &b.node);
    EXPECT_EQ(HASH_Del(t, &b.node), 1u);
    EXPECT_EQ(Find(5), &a);
    // A removed node keeps its forward link for readers standing on it.
    EXPECT_EQ(b.node.next, &a.node);
    // Removing it again changes nothing.
    EXPECT_EQ(HASH_Del(t, &b.node), 1u);
    EXPECT_EQ(Find(5), &a);
    EXPECT_EQ(HASH_Del(t, &a.node), 0u);
    EXPECT_EQ(Find(5), nullptr);
}

TEST_F(HashTableTest, LookupComparesOnlyEqualHashes)
{
    Rec a{{}, 1, 0}, b{{}, 9, 0};  // 7 and 63: the same bucket of 8
    HASH_Add(t, &a.node);
    HASH_Add(t, &b.node);
    int calls = 0;
    Rec probe{{}, 1, 0};
    // The lambda captures nothing, so it converts to a plain function pointer, and the counter has
    // to arrive through user.
    auto counting = [](const void *key, const HashNode *n, void *user) {
        ++*static_cast<int *>(user);
        return _cmp(key, n, nullptr);
    };
    EXPECT_EQ(HASH_FindByHash(t, 7, counting, &probe, &calls), &a.node);
    // b was added last and heads the chain in bucket 7, so the search passes it before reaching a.
    // One call shows that b's stored hash, 63, was rejected without asking the callback.
    EXPECT_EQ(calls, 1);
    // This callback takes the user pointer as its second argument, not the table, so _hash needs a
    // wrapper. The null table is fine because _hash never reads it.
    auto key_hash = [](const void *key, void *) { return _hash(key, nullptr); };
    EXPECT_EQ(HASH_FindByKeyHash(t, _cmp, key_hash, &probe, nullptr), &a.node);
}

TEST_F(HashTableTest, WalkMayFreeEachNodeAndStopsOnNegative)
{
    for (int i = 0; i < 20; i++) {
        auto *r = new Rec{{}, i, 0};
        HASH_Add(t, &r->node);
    }
    int seen = 0;
    // A negative result ends the walk and becomes its return value: the third call returns -5 and
    // seen stays at 3. The table is left whole for the next walk.
    auto stop_at_third = [](HashTable *, HashNode *, void *user) { return ++*static_cast<int *>(user) == 3 ? -5 : 0; };
    EXPECT_EQ(HASH_Walk(t, stop_at_third, &seen), -5);
    EXPECT_EQ(seen, 3);

    std::set<int> visited;
    auto free_it = [](HashTable *tab, HashNode *n, void *user) {
        // The key has to be read before the record is deleted. The walk, in turn, must not look at
        // n once this callback has returned.
        static_cast<std::set<int> *>(user)->insert(_rec(n)->key);
        HASH_Del(tab, n);
        delete _rec(n);
        return 0;
    };
    EXPECT_EQ(HASH_Walk(t, free_it, &visited), 0);
    EXPECT_EQ(visited.size(), 20u);
    EXPECT_EQ(HASH_GetCount(t), 0u);
}

TEST_F(HashTableTest, ClearWithoutFunctionEmptiesTheTable)
{
    Rec recs[10];
    for (int i = 0; i < 10; i++) {
        recs[i] = {{}, i, 0};
        HASH_Add(t, &recs[i].node);
    }
    HASH_Clear(t, nullptr, nullptr);
    EXPECT_EQ(HASH_GetCount(t), 0u);
    // mask is the bucket count minus one, so the loop includes mask itself and checks all 8 heads.
    for (uint32_t b = 0; b <= t->mask; b++) EXPECT_EQ(t->buckets[b], nullptr);
    EXPECT_EQ(HASH_GetNext(t, nullptr), nullptr);
    // The node goes back in without being reset, so adding must not depend on what its fields held
    // before.
    HASH_Add(t, &recs[3].node);
    EXPECT_EQ(Find(3), &recs[3]);

    std::vector<int> cleared;
    HASH_Clear(
        t, [](HashTable *, HashNode *n, void *user) { static_cast<std::vector<int> *>(user)->push_back(_rec(n)->key); },
        &cleared);
    EXPECT_EQ(cleared, std::vector<int>{3});
}

TEST_F(HashTableTest, IteratorsVisitEveryNodeOnce)
{
    Rec recs[30];
    for (int i = 0; i < 30; i++) {
        // 13 and 30 share no factor, so this yields each key from 0 to 29 once, in scattered
        // order: 0, 13, 26, 9 and so on.
        recs[i] = {{}, (i * 13) % 30, 0};
        HASH_Add(t, &recs[i].node);
    }
    // Walk order through GetNext.
    std::vector<const HashNode *> walk;
    HASH_Walk(
        t,
        [](HashTable *, HashNode *n, void *u) {
            static_cast<std::vector<const HashNode *> *>(u)->push_back(n);
            return 0;
        },
        &walk);
    std::vector<const HashNode *> next;
    // Null starts the iteration, and each returned node then serves as the cursor for the next
    // call.
    for (HashNode *n = HASH_GetNext(t, nullptr); n; n = HASH_GetNext(t, n)) next.push_back(n);
    EXPECT_EQ(next, walk);

    // By address: ascending within each bucket, buckets in order.
    HashCursor c{};
    std::vector<std::pair<uint32_t, uintptr_t>> by_addr;
    while (HashNode *n = HASH_GetNextByAddr(t, &c)) {
        EXPECT_EQ(c.node, n);
        // Pairs compare by bucket first and address second, so one is_sorted call checks both
        // orders. With the sequence sorted, a node visited twice would show up as two equal
        // neighbours.
        by_addr.emplace_back(n->hash & t->mask, reinterpret_cast<uintptr_t>(n));
    }
    // A finished cursor stands one past the last bucket, and calling again from there keeps
    // returning null.
    EXPECT_EQ(c.bucket, t->mask + 1);
    EXPECT_EQ(HASH_GetNextByAddr(t, &c), nullptr);
    EXPECT_EQ(by_addr.size(), 30u);
    EXPECT_TRUE(std::is_sorted(by_addr.begin(), by_addr.end()));
    EXPECT_EQ(std::adjacent_find(by_addr.begin(), by_addr.end()), by_addr.end());

    // In key order.
    std::vector<int> ordered;
    // A null reference asks for the smallest node; after that each call finds the smallest one
    // strictly greater than the reference. Nodes equal to the reference are skipped, which is why
    // distinct keys are needed to see all 30.
    for (HashNode *n = HASH_FindNextInOrder(t, _order, nullptr, nullptr); n;
         n = HASH_FindNextInOrder(t, _order, n, nullptr))
        ordered.push_back(_rec(n)->key);
    std::vector<int> want(30);
    for (int i = 0; i < 30; i++) want[i] = i;
    EXPECT_EQ(ordered, want);
    Rec big{{}, 1000, 0};
    EXPECT_EQ(HASH_FindNextInOrder(t, _order, &big.node, nullptr), nullptr);
}

TEST_F(HashTableTest, NextInOrderPrefersFirstOfEqualNodesInWalkOrder)
{
    Rec a{{}, 4, 1}, b{{}, 4, 2}, c{{}, 2, 3};
    HASH_Add(t, &a.node);
    HASH_Add(t, &b.node);  // heads the bucket: met first
    HASH_Add(t, &c.node);
    Rec ref{{}, 2, 0};
    // ref is not in the table and only supplies the key 2. c equals it and is passed over; a and b
    // tie at 4, and the one met first is kept.
    EXPECT_EQ(HASH_FindNextInOrder(t, _order, &ref.node, nullptr), &b.node);
}

// Random inserts and removals against a model, with long chains.
TEST(HashTableModel, MatchesMultimap)
{
    HashTable *t = HASH_Create(nullptr, 4, _hash);
    ASSERT_NE(t, nullptr);
    // The fixed seed repeats the same sequence of steps on every run.
    std::mt19937 rng(7);
    // Each record has its own allocation, so its address holds while the vector grows. Removed
    // records stay in the pool too, and the table is destroyed before the pool goes.
    std::vector<std::unique_ptr<Rec>> pool;
    std::multimap<int, Rec *> model;
    for (int step = 0; step < 3000; step++) {
        int key = static_cast<int>(rng() % 40);
        if (rng() % 3 != 0) {
            // step serves as the tag and only rises, so the largest tag among equal keys marks the
            // newest record.
            pool.push_back(std::make_unique<Rec>(Rec{{}, key, step}));
            HASH_Add(t, &pool.back()->node);
            model.emplace(key, pool.back().get());
        } else {
            Rec probe{{}, key, 0};
            HashNode *n = HASH_Find(t, _cmp, &probe, nullptr);
            auto range = model.equal_range(key);
            if (range.first == range.second) {
                EXPECT_EQ(n, nullptr);
                continue;
            }
            ASSERT_NE(n, nullptr);
            // The newest record with the key is found first.
            auto newest = std::max_element(range.first, range.second,
                                           [](auto &x, auto &y) { return x.second->tag < y.second->tag; });
            EXPECT_EQ(_rec(n), newest->second);
            HASH_Del(t, n);
            model.erase(newest);
        }
        ASSERT_EQ(HASH_GetCount(t), model.size());
    }
    std::multiset<int> walked, want;
    for (auto &[k, r] : model) want.insert(k);
    HashCursor c{};
    while (HashNode *n = HASH_GetNextByAddr(t, &c)) walked.insert(_rec(n)->key);
    EXPECT_EQ(walked, want);
    HASH_Destroy(t);
}

TEST(HashTableCreate, AllocatorAndBadSizes)
{
    EXPECT_EQ(HASH_Create(nullptr, 0, _hash), nullptr);

    // The counters are static so that lambdas without captures can reach them and still convert to
    // function pointers.
    static int allocs, frees;
    allocs = frees = 0;
    AllocOps ops{[](uint32_t size, const char *, int) {
                     allocs++;
                     return std::malloc(size);
                 },
                 [](void *p) {
                     frees++;
                     std::free(p);
                 }};
    HashTable *t = HASH_Create(&ops, 16, _hash);
    ASSERT_NE(t, nullptr);
    // One allocation is for the table record and one for its bucket array; destroying must give
    // both back.
    EXPECT_EQ(allocs, 2);
    EXPECT_EQ(t->mask, 15u);
    HASH_Destroy(t);
    EXPECT_EQ(frees, 2);

    // The bucket array cannot be had: the record is released again.
    AllocOps one{[](uint32_t size, const char *, int) -> void * { return allocs++ == 0 ? std::malloc(size) : nullptr; },
                 [](void *p) {
                     frees++;
                     std::free(p);
                 }};
    // The reset is needed for more than counting: one grants a request only while allocs is 0, and
    // the earlier create left it at 2.
    allocs = frees = 0;
    EXPECT_EQ(HASH_Create(&one, 16, _hash), nullptr);
    EXPECT_EQ(frees, 1);

    HashTable local{};
    // The slots are not initialised here, so HASH_Init has to clear them before HASH_Add can link
    // in front of a head.
    HashNode *slots[4];
    EXPECT_EQ(HASH_Init(&local, slots, 0, _hash), RC_BAD_PARAMS);
    EXPECT_EQ(HASH_Init(&local, slots, 4, _hash), 0);
    Rec r{{}, 3, 0};
    HASH_Add(&local, &r.node);
    Rec probe{{}, 3, 0};
    EXPECT_EQ(HASH_Find(&local, _cmp, &probe, nullptr), &r.node);
}

namespace {

// next comes first because items are cast to and from Hash2Item.
struct Item2 {
    Item2 *next;
    uint32_t key;
};

uint32_t _h2(const void *p) { return static_cast<const Item2 *>(p)->key % 10; }
// The item comes first and the key second, the reverse of _cmp above.
int _c2(const void *item, const void *key)
{
    return static_cast<const Item2 *>(item)->key == static_cast<const Item2 *>(key)->key ? 0 : 1;
}

}  // namespace

TEST(Hash2Table, FindAndDestroy)
{
    EXPECT_EQ(HASH2_Create(0, _h2), nullptr);
    EXPECT_EQ(HASH2_Create(8, nullptr), nullptr);

    // A function that can answer 8 or 9 over an 8-bucket table.
    Hash2Table *t = HASH2_Create(8, _h2);
    ASSERT_NE(t, nullptr);
    Item2 probe{nullptr, 9};
    // Key 9 hashes to 9, beyond the last index 7, so the lookup must check the range before it
    // indexes the buckets.
    EXPECT_EQ(HASH2_Find(t, &probe, _c2), nullptr);
    EXPECT_EQ(HASH2_Find(nullptr, &probe, _c2), nullptr);
    EXPECT_EQ(HASH2_Find(t, nullptr, _c2), nullptr);

    // Keys 3, 13 and 23 share bucket 3 and 4 sits alone. Each item is linked by hand at the head,
    // so the chain reads 23, 13, 3 and the search for 13 has to step past one item.
    for (uint32_t k : {3u, 13u, 23u, 4u}) {
        auto *it = new Item2{nullptr, k};
        Hash2Item **head = &t->buckets[_h2(it)];
        it->next = reinterpret_cast<Item2 *>(*head);
        *head = reinterpret_cast<Hash2Item *>(it);
    }
    probe.key = 13;
    auto *found = static_cast<Item2 *>(HASH2_Find(t, &probe, _c2));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, 13u);
    // 33 also hashes to 3, so the whole chain is compared before the answer is null.
    probe.key = 33;
    EXPECT_EQ(HASH2_Find(t, &probe, _c2), nullptr);

    static int freed;
    freed = 0;
    // The callback frees the item, so the table has to read next before calling it.
    HASH2_Destroy(t, [](void *item) {
        freed++;
        delete static_cast<Item2 *>(item);
    });
    EXPECT_EQ(freed, 4);
    HASH2_Destroy(nullptr, nullptr);
}
