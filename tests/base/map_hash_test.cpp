/*
 * Checks the lookup3 hash against known values and a reference copy, then the hash map reached
 * through its ops table. The map tests share a fixture that makes a default map and destroys it
 * afterwards; small integers cast to pointers serve as values. Refused calls are checked by return
 * code and by the error record they leave. Further tests count allocations and make chosen ones
 * fail, and a random run compares the map with a stack of values per key.
 */
#include "base/err_utl.h"
#include "base/lookup3.h"
#include "base/map_hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

// The published vectors of lookup3's own driver.
TEST(Lookup3, PublishedVectors)
{
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    EXPECT_EQ(hashlittle("", 0, 0xdeadbeefu), 0xbd5b7ddeu);
    const char *four = "Four score and seven years ago";
    EXPECT_EQ(hashlittle(four, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(four, 30, 1), 0xcd628161u);
}

namespace {

// lookup3's tail handling as its author wrote it (a falling-through switch),
// to check every tail length of the byte-wise version.
uint32_t _ref_hashlittle(const uint8_t *k, size_t length, uint32_t initval)
{
    // Valid for rotations of 1 to 31 bits; a rotation by 0 would shift by 32, which is undefined.
    // The amounts used here lie between 4 and 25.
    auto rot = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    uint32_t a, b, c;
    // Length and seed enter through the start value, so an empty input with seed 0 yields
    // 0xdeadbeef itself, as the published vector expects.
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    // Strictly greater, so a last block of exactly 12 bytes is left to the switch and gets the
    // final mix. 24 bytes take one round here and 12 go to the tail.
    while (length > 12) {
        // Words are put together byte by byte, lowest first, so neither alignment nor the host's
        // byte order affects the result.
        a += k[0] + (uint32_t{k[1]} << 8) + (uint32_t{k[2]} << 16) + (uint32_t{k[3]} << 24);
        b += k[4] + (uint32_t{k[5]} << 8) + (uint32_t{k[6]} << 16) + (uint32_t{k[7]} << 24);
        c += k[8] + (uint32_t{k[9]} << 8) + (uint32_t{k[10]} << 16) + (uint32_t{k[11]} << 24);
        a -= c;
        a ^= rot(c, 4);
        c += b;
        b -= a;
        b ^= rot(a, 6);
        a += c;
        c -= b;
        c ^= rot(b, 8);
        b += a;
        a -= c;
        a ^= rot(c, 16);
        c += b;
        b -= a;
        b ^= rot(a, 19);
        a += c;
        c -= b;
        c ^= rot(b, 4);
        b += a;
        length -= 12;
        k += 12;
    }
    // Entering at the remaining length and falling through adds the bytes from the last to the
    // first. Length 5 adds k[4] to b, then k[3] down to k[0] to a.
    switch (length) {
    case 12: c += uint32_t{k[11]} << 24; [[fallthrough]];
    case 11: c += uint32_t{k[10]} << 16; [[fallthrough]];
    case 10: c += uint32_t{k[9]} << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += uint32_t{k[7]} << 24; [[fallthrough]];
    case 7: b += uint32_t{k[6]} << 16; [[fallthrough]];
    case 6: b += uint32_t{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t{k[3]} << 24; [[fallthrough]];
    case 3: a += uint32_t{k[2]} << 16; [[fallthrough]];
    case 2: a += uint32_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    // Reached for empty input alone, since the loop leaves 1 to 12 bytes of anything longer. It
    // skips the final mix.
    case 0: return c;
    }
    c ^= b;
    c -= rot(b, 14);
    a ^= c;
    a -= rot(c, 11);
    b ^= a;
    b -= rot(a, 25);
    c ^= b;
    c -= rot(b, 16);
    a ^= c;
    a -= rot(c, 4);
    b ^= a;
    b -= rot(a, 14);
    c ^= b;
    c -= rot(b, 24);
    return c;
}

}  // namespace

TEST(Lookup3, EveryLengthAndAlignment)
{
    uint8_t buf[64];
    // The odd multiplier makes all 64 bytes differ, so reading a wrong position changes the input
    // to the hash.
    for (size_t i = 0; i < sizeof(buf); i++) buf[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t off = 0; off < 4; off++) {
        // Four offsets cover the alignments of a 32-bit word. Length 40 runs three full blocks and
        // a tail of 4, while the shorter lengths reach each case of the switch.
        for (size_t len = 0; len + off <= 40; len++) {
            EXPECT_EQ(hashlittle(buf + off, len, 7), _ref_hashlittle(buf + off, len, 7)) << off << "/" << len;
        }
    }
}

namespace {

// Gives each test a fresh map with the default allocator and size. Errors are cleared after
// creation, so a record read later stems from the test's own calls. A test that destroys the map
// itself must set m to null, or TearDown would destroy it twice.
struct MapTest : ::testing::Test {
    Map *m = nullptr;
    void SetUp() override
    {
        m = map_hash_create(nullptr, 0);
        ASSERT_NE(m, nullptr);
        ERR_Clear();
    }
    void TearDown() override
    {
        if (m) m->ops->destroy(m, nullptr, nullptr);
    }
    // The integer travels in the value pointer and is not dereferenced. Use nonzero values where
    // Find or Del must tell a hit from a miss, because both give 0 for an absent key.
    int Add(const char *k, intptr_t v, uint32_t flags = MAP_ADD_COPY_KEY)
    {
        return m->ops->add(m, k, static_cast<uint32_t>(std::strlen(k)), reinterpret_cast<void *>(v), flags);
    }
    intptr_t Find(const char *k)
    {
        return reinterpret_cast<intptr_t>(m->ops->find(m, k, static_cast<uint32_t>(std::strlen(k))));
    }
    intptr_t Del(const char *k)
    {
        return reinterpret_cast<intptr_t>(m->ops->del(m, k, static_cast<uint32_t>(std::strlen(k))));
    }
};

// Call it directly after the failing operation, before another failure can leave its own record.
// The function name shows which stage refused the call.
void _expect_err(int code, const char *function)
{
    ErrRecord *r = ERR_GetRecord();
    EXPECT_EQ(r->code, code);
    EXPECT_STREQ(r->file, "map_hash.c");
    EXPECT_STREQ(r->function, function);
}

}  // namespace

TEST_F(MapTest, CreateDefaultsTo1024Buckets)
{
    // The mask is the bucket count less one, so 1024 buckets give 1023. A limit of 0 means
    // unlimited, which is why other tests can add entries without setting it.
    EXPECT_EQ(m->impl->mask, 1023u);
    EXPECT_EQ(m->limit, 0u);
    EXPECT_EQ(m->ops->count(m), 0u);
}

TEST_F(MapTest, DuplicatesRefusedOrStackedNewestFirst)
{
    EXPECT_EQ(Add("k", 1), 0);
    // Without the duplicate flag the second value is refused and the first stays; the lookups
    // below still find 1 under the stacked 3.
    EXPECT_EQ(Add("k", 2), RC_ALREADY_EXIST);
    _expect_err(-3, "_map_hash_add_check");
    EXPECT_EQ(m->ops->count(m), 1u);
    EXPECT_EQ(Add("k", 3, MAP_ADD_COPY_KEY | MAP_ADD_ALLOW_DUP), 0);
    EXPECT_EQ(m->ops->count(m), 2u);
    // The duplicate 3 hides 1 until it is deleted. Deletes thus peel off 3, then 1, then report 0
    // for an absent key.
    EXPECT_EQ(Find("k"), 3);
    EXPECT_EQ(Del("k"), 3);
    EXPECT_EQ(Find("k"), 1);
    EXPECT_EQ(Del("k"), 1);
    EXPECT_EQ(Del("k"), 0);
    EXPECT_EQ(m->ops->count(m), 0u);
}

TEST_F(MapTest, LimitRefusesAndFreesAgain)
{
    // With a limit of 2 the third add is refused, and deleting one entry makes room for the same
    // key again.
    m->limit = 2;
    EXPECT_EQ(Add("a", 1), 0);
    EXPECT_EQ(Add("b", 2), 0);
    EXPECT_EQ(Add("c", 3), RC_NO_RESOURCE);
    _expect_err(-12, "_map_hash_add_check");
    EXPECT_EQ(Find("c"), 0);
    EXPECT_EQ(Del("a"), 1);
    EXPECT_EQ(Add("c", 3), 0);
}

TEST_F(MapTest, PointerKeysMatchByAddressOnly)
{
    char a[4] = "xyz", b[4] = "xyz";
    // A key length of 0 selects pointer keys: the address itself is the key and the bytes behind
    // it play no part.
    EXPECT_EQ(m->ops->add(m, a, 0, reinterpret_cast<void *>(1), MAP_ADD_COPY_KEY), 0);
    EXPECT_EQ(m->ops->find(m, a, 0), reinterpret_cast<void *>(1));
    EXPECT_EQ(m->ops->find(m, b, 0), nullptr);
    EXPECT_EQ(m->ops->find(m, b, 3), nullptr);  // equal bytes are another key
    MapItem *it = m->ops->find_entry(m, a, 0);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->key, a);  // the copy flag is ignored for pointer keys
    EXPECT_EQ(it->key_len, 0u);
    // The same address counts as a duplicate even though the new value is null.
    EXPECT_EQ(m->ops->add(m, a, 0, nullptr, 0), RC_ALREADY_EXIST);
    EXPECT_EQ(m->ops->add(m, b, 0, reinterpret_cast<void *>(2), 0), 0);
    EXPECT_EQ(m->ops->del(m, a, 0), reinterpret_cast<void *>(1));
    EXPECT_EQ(m->ops->find(m, b, 0), reinterpret_cast<void *>(2));
}

TEST_F(MapTest, CopiedKeysSurviveTheCallersBuffer)
{
    char copied[] = "alpha", borrowed[] = "omega";
    EXPECT_EQ(Add(copied, 1, MAP_ADD_COPY_KEY), 0);
    EXPECT_EQ(Add(borrowed, 2, 0), 0);
    MapItem *it = m->ops->find_entry(m, "omega", 5);
    ASSERT_NE(it, nullptr);
    // Without the copy flag the entry points straight at the caller's buffer, which must then stay
    // unchanged while the key is in the map.
    EXPECT_EQ(it->key, borrowed);
    copied[0] = 'X';
    borrowed[0] = 'X';
    EXPECT_EQ(Find("alpha"), 1);
    // The borrowed key now reads "Xmega", so a lookup for "omega" no longer matches its bytes; the
    // copied "alpha" is unaffected.
    EXPECT_EQ(Find("omega"), 0);
}

TEST_F(MapTest, NextKeyOrder)
{
    for (const char *k : {"b", "a", "ab"}) ASSERT_EQ(Add(k, 1), 0);
    std::vector<std::string> order;
    // Null asks for the smallest key, and passing back the returned item asks for the one after
    // it. Keys compare by bytes with a prefix first, hence "a", "ab", "b".
    for (MapItem *it = m->ops->next_key(m, nullptr); it; it = m->ops->next_key(m, it))
        order.emplace_back(static_cast<const char *>(it->key), it->key_len);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b"}));

    // Any key slice works as the reference, present or not.
    MapItem ref{const_cast<char *>("aa"), nullptr, 2, 0};
    // "aa" is not in the map; it sorts between "a" and "ab", so the next key is "ab".
    MapItem *it = m->ops->next_key(m, &ref);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(it->key), it->key_len), "ab");
}

TEST_F(MapTest, WalkStopsAtTheFirstNegative)
{
    for (const char *k : {"a", "b", "c", "d"}) Add(k, 1);
    int calls = 0;
    // The callback counts through the user pointer and returns -5 on its second call. The walk
    // must stop there, although four entries exist, and hand the -5 back.
    EXPECT_EQ(m->ops->walk(
                  m, [](MapItem *, void *u) { return ++*static_cast<int *>(u) == 2 ? -5 : 0; }, &calls),
              -5);
    EXPECT_EQ(calls, 2);

    // A walk may remove the entry it is given.
    EXPECT_EQ(m->ops->walk(
                  m,
                  [](MapItem *e, void *u) {
                      // The entry is gone when the callback returns, so the walk has to take its
                      // next link before making the call.
                      static_cast<Map *>(u)->ops->del_entry(static_cast<Map *>(u), e);
                      return 0;
                  },
                  m),
              0);
    EXPECT_EQ(m->ops->count(m), 0u);
}

TEST_F(MapTest, ClearAndDestroyHandEveryValueBack)
{
    for (int i = 0; i < 50; i++) {
        std::string k = "key" + std::to_string(i);
        // The key string dies at the end of each turn, so the map needs its own copy. The integers
        // are heap blocks that the callback below must free.
        ASSERT_EQ(m->ops->add(m, k.data(), static_cast<uint32_t>(k.size()), new int(i), MAP_ADD_COPY_KEY), 0);
    }
    int freed = 0;
    m->ops->clear(
        m,
        [](void *v, void *u) {
            delete static_cast<int *>(v);
            ++*static_cast<int *>(u);
        },
        &freed);
    EXPECT_EQ(freed, 50);
    EXPECT_EQ(m->ops->count(m), 0u);
    // Clearing empties the map but leaves it usable.
    EXPECT_EQ(Add("new", 7), 0);
    EXPECT_EQ(Find("new"), 7);

    // A null callback drops the values without a call. That suits the plain integer 7 stored here
    // but would leak heap values.
    m->ops->reset(m, nullptr, nullptr);
    EXPECT_EQ(m->ops->count(m), 0u);
    Add("x", 1);
    Add("y", 2);
    int sum = 0;
    // Destroy hands back the values that are left, 1 and 2, so the sum is 3.
    m->ops->destroy(
        m, [](void *v, void *u) { *static_cast<int *>(u) += static_cast<int>(reinterpret_cast<intptr_t>(v)); }, &sum);
    // Keeps TearDown from destroying the map a second time.
    m = nullptr;
    EXPECT_EQ(sum, 3);
}

TEST_F(MapTest, CallerEntriesAreNeverFreed)
{
    MapEntry mine{};
    MapKey key{"caller", 6};
    EXPECT_EQ(m->ops->add_entry(m, &key, reinterpret_cast<void *>(9), &mine, MAP_ADD_COPY_KEY), 0);
    // The flags hold just the key bit: the map made the key copy and must free it, while the entry
    // stays the caller's.
    EXPECT_EQ(mine.item.flags, MAP_ENTRY_OWNS_KEY);
    EXPECT_NE(mine.item.key, key.key);
    EXPECT_EQ(Find("caller"), 9);
    // The duplicate is refused before the entry is touched; mine is still linked with value 9, as
    // the removal below shows.
    EXPECT_EQ(m->ops->add_entry(m, &key, nullptr, &mine, 0), RC_ALREADY_EXIST);
    _expect_err(-3, "_map_hash_add_check");
    // Removal by node needs no key lookup and returns the stored value.
    EXPECT_EQ(m->ops->remove_node(m, &mine), reinterpret_cast<void *>(9));
    EXPECT_EQ(Find("caller"), 0);

    // A caller entry left in the map at clear is unlinked, not freed.
    MapEntry again{};
    EXPECT_EQ(m->ops->add_entry(m, &key, nullptr, &again, 0), 0);
    EXPECT_EQ(again.item.key, key.key);
    // Must run while the entry is in scope; otherwise TearDown would reach a stack object that no
    // longer exists.
    m->ops->clear(m, nullptr, nullptr);
    EXPECT_EQ(m->ops->count(m), 0u);
}

namespace {

// Counts blocks and refuses the allocation numbered fail_at (1-based).
struct CountingAlloc {
    // The callbacks get no user pointer, so the counters are static and shared. Each use has to
    // reset them first.
    static inline int live, calls, fail_at;
    static void *Alloc(uint32_t size, const char *, int)
    {
        // Refused calls are counted too, so calls + 1 names the next allocation and calls + 2 the
        // one after it.
        if (++calls == fail_at) return nullptr;
        live++;
        // malloc(0) may return null, which the map would take for a failure.
        return std::malloc(size ? size : 1);
    }
    static void Free(void *p)
    {
        live--;
        std::free(p);
    }
};

}  // namespace

TEST(MapAlloc, EveryBlockGoesThroughTheAllocator)
{
    AllocOps ops{CountingAlloc::Alloc, CountingAlloc::Free};
    CountingAlloc::live = CountingAlloc::calls = 0;
    // The call count starts at 1 and goes up, so -1 lets all allocations through.
    CountingAlloc::fail_at = -1;
    Map *m = map_hash_create(&ops, 16);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(CountingAlloc::live, 3);  // map, table, buckets
    ASSERT_EQ(m->ops->add(m, "abc", 3, nullptr, MAP_ADD_COPY_KEY), 0);
    EXPECT_EQ(CountingAlloc::live, 5);  // entry and key copy
    ASSERT_EQ(m->ops->add(m, "def", 3, nullptr, 0), 0);
    EXPECT_EQ(CountingAlloc::live, 6);

    // The entry cannot be had.
    CountingAlloc::fail_at = CountingAlloc::calls + 1;
    EXPECT_EQ(m->ops->add(m, "ghi", 3, nullptr, MAP_ADD_COPY_KEY), RC_NO_MEMORY);
    _expect_err(-10, "map_hash_add");
    // The key copy cannot be had: the entry is released again.
    CountingAlloc::fail_at = CountingAlloc::calls + 2;
    // Two calls ahead, the entry is granted and the key copy refused. The live count returns to 6
    // only if the entry is freed on that path.
    EXPECT_EQ(m->ops->add(m, "ghi", 3, nullptr, MAP_ADD_COPY_KEY), RC_NO_MEMORY);
    _expect_err(-10, "_map_hash_add");
    EXPECT_EQ(CountingAlloc::live, 6);
    EXPECT_EQ(m->ops->count(m), 2u);
    EXPECT_EQ(m->ops->find(m, "ghi", 3), nullptr);

    // A caller entry whose key copy fails is not linked and keeps a null key.
    MapEntry mine{};
    MapKey key{"jkl", 3};
    CountingAlloc::fail_at = CountingAlloc::calls + 1;
    // The caller supplies the entry, so the key copy is the next allocation and the one that
    // fails.
    EXPECT_EQ(m->ops->add_entry(m, &key, nullptr, &mine, MAP_ADD_COPY_KEY), RC_NO_MEMORY);
    _expect_err(-10, "_map_hash_add");
    EXPECT_EQ(mine.item.key, nullptr);
    EXPECT_EQ(m->ops->count(m), 2u);

    m->ops->destroy(m, nullptr, nullptr);
    EXPECT_EQ(CountingAlloc::live, 0);

    // Creation releases what it got when the table cannot be had.
    for (int fail = 1; fail <= 3; fail++) {
        // Failing the first, second and third allocation in turn stops creation at each of its
        // three blocks; whatever was obtained before must be released.
        CountingAlloc::live = CountingAlloc::calls = 0;
        CountingAlloc::fail_at = fail;
        EXPECT_EQ(map_hash_create(&ops, 16), nullptr);
        EXPECT_EQ(CountingAlloc::live, 0);
    }
}

TEST_F(MapTest, NullKeyBytesAreRefused)
{
    // A nonzero length promises key bytes, so null is refused here; with length 0 the pointer is
    // not read and null is acceptable.
    EXPECT_EQ(m->ops->add(m, nullptr, 4, nullptr, 0), RC_BAD_PARAMS);
    EXPECT_EQ(m->ops->find(m, nullptr, 4), nullptr);
    // A null pointer key is an ordinary pointer key.
    EXPECT_EQ(m->ops->add(m, nullptr, 0, reinterpret_cast<void *>(5), 0), 0);
    EXPECT_EQ(m->ops->find(m, nullptr, 0), reinterpret_cast<void *>(5));
}

// Random operations on few buckets against a model that keeps, per key, its
// values newest last.
TEST(MapModel, MatchesAStackPerKey)
{
    // Keys of one to three letters out of three give 3 + 9 + 27 = 39 possible keys, so four
    // buckets are bound to hold long collision chains.
    Map *m = map_hash_create(nullptr, 4);
    ASSERT_NE(m, nullptr);
    std::map<std::string, std::vector<intptr_t>> model;
    std::mt19937 rng(99);
    size_t total = 0;
    for (int step = 0; step < 4000; step++) {
        std::string key(1 + rng() % 3, 'a');
        for (auto &ch : key) ch = static_cast<char>('a' + rng() % 3);
        auto len = static_cast<uint32_t>(key.size());
        auto &vals = model[key];
        switch (rng() % 4) {
        case 0:
        case 1: {
            bool dup = rng() % 2;
            // Storing step + 1 keeps the value nonzero; a stored 0 would look like a missing key.
            int rc = m->ops->add(m, key.data(), len, reinterpret_cast<void *>(intptr_t{step + 1}),
                                 MAP_ADD_COPY_KEY | (dup ? uint32_t{MAP_ADD_ALLOW_DUP} : 0u));
            // An add fails only if the key has a value and duplicates are not allowed. A duplicate
            // add on an absent key is an ordinary add.
            if (!dup && !vals.empty()) {
                EXPECT_EQ(rc, RC_ALREADY_EXIST);
            } else {
                EXPECT_EQ(rc, 0);
                vals.push_back(step + 1);
                total++;
            }
            break;
        }
        case 2: {
            void *v = m->ops->del(m, key.data(), len);
            if (vals.empty()) {
                EXPECT_EQ(v, nullptr);
            } else {
                // The model pushes at the back, so its last element is the newest value, the one
                // the map must give up first.
                EXPECT_EQ(reinterpret_cast<intptr_t>(v), vals.back());
                vals.pop_back();
                total--;
            }
            break;
        }
        default: {
            void *v = m->ops->find(m, key.data(), len);
            EXPECT_EQ(reinterpret_cast<intptr_t>(v), vals.empty() ? 0 : vals.back());
        }
        }
        ASSERT_EQ(m->ops->count(m), total);
    }
    // next_key visits each distinct key once, in order (duplicates share a slot).
    std::vector<std::string> want, got;
    // Looking a key up in the model creates an empty vector, so keys without values are left out
    // here. std::map sorts strings in the order next_key promises, so the two lists compare
    // directly.
    for (auto &[k, v] : model)
        if (!v.empty()) want.push_back(k);
    for (MapItem *it = m->ops->next_key(m, nullptr); it; it = m->ops->next_key(m, it))
        got.emplace_back(static_cast<const char *>(it->key), it->key_len);
    EXPECT_EQ(got, want);
    m->ops->destroy(m, nullptr, nullptr);
}
