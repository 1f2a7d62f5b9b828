/*
 * Exercises the SMap kinds through their ops tables: hash and list run one shared set of tests,
 * while the array kind has its own. The linked kinds keep the caller's records and put their links
 * in the front of each, so a record must stay alive while linked and be unlinked before it is
 * freed. The fixture makes a fresh map per test, owns the ordinary records and destroys the map
 * before releasing them. Records that a callback deletes are allocated outside the fixture. The
 * array kind instead holds one zeroed block addressed by index, so it refuses add and update.
 */
#include "base/err_utl.h"
#include "base/smap_array.h"
#include "base/smap_hash.h"
#include "base/smap_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// Room in front for the links of either linked kind.
struct Rec {
    alignas(8) uint8_t header[32];
    uint32_t key;
    int body;
};
// If the links outgrew the 32 bytes, linking a record would overwrite its key, which follows
// directly after the header.
static_assert(sizeof(HashNode) <= sizeof(Rec::header) && sizeof(SMapLink) <= sizeof(Rec::header));

// Both create functions receive this offset (32) so that the map can read the key straight out of
// a record.
constexpr unsigned kKeyOff = offsetof(Rec, key);

// One row per linked implementation. The strings are what the error record must name after a
// refused add or a failed update.
struct Kind {
    const char *name;
    uint16_t kind;
    const char *file;
    const char *add_check;
    const char *update;
    SMap *(*create)();
};

const Kind kKinds[] = {
    {"hash", SMAP_KIND_HASH, "smap_hash.c", "_smap_hash_add_check", "smap_hash_update",
     [] { return smap_hash_create(4, sizeof(uint32_t), kKeyOff); }},
    {"list", SMAP_KIND_LIST, "smap_list.c", "_smap_list_add_check", "smap_list_update",
     [] { return smap_list_create(sizeof(uint32_t), kKeyOff); }},
};

// Call this straight after the failing operation: the record describes the latest failure, so a
// second one in between would replace it.
void _expect_err(int code, const char *file, const char *function)
{
    ErrRecord *r = ERR_GetRecord();
    EXPECT_EQ(r->code, code);
    EXPECT_STREQ(r->file, file);
    EXPECT_STREQ(r->function, function);
}

// The hash and list kinds share their contract.
struct LinkedSMapTest : ::testing::TestWithParam<Kind> {
    SMap *m = nullptr;
    // Holding each record by pointer keeps its address fixed when the vector grows; the map links
    // to those addresses.
    std::vector<std::unique_ptr<Rec>> recs;

    void SetUp() override
    {
        m = GetParam().create();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->kind, GetParam().kind);
        // The create calls take no record size, yet update needs it to know how many bytes to
        // copy.
        m->record_size = sizeof(Rec);
    }
    void TearDown() override
    {
        // No callback is passed because the records belong to recs. The pointer is null when a
        // test has already destroyed the map.
        if (m) m->ops->destroy(m, nullptr, nullptr);
    }
    Rec *New(uint32_t key, int body = 0)
    {
        recs.push_back(std::make_unique<Rec>());
        recs.back()->key = key;
        recs.back()->body = body;
        return recs.back().get();
    }
    Rec *Find(uint32_t key) { return static_cast<Rec *>(m->ops->find(m, &key)); }
};

}  // namespace

TEST_P(LinkedSMapTest, LimitRefusesUntilOneIsRemoved)
{
    m->limit = 2;
    Rec *a = New(1);
    ASSERT_EQ(m->ops->add(m, a, 0), 0);
    ASSERT_EQ(m->ops->add(m, New(2), 0), 0);
    Rec *c = New(3);
    EXPECT_EQ(m->ops->add(m, c, 0), RC_NO_RESOURCE);
    _expect_err(-12, GetParam().file, GetParam().add_check);
    EXPECT_EQ(Find(3), nullptr);
    m->ops->del(m, a);
    EXPECT_EQ(m->ops->count(m), 1u);
    // The refused record was left unlinked, so the same one can be added once the count has
    // dropped from 2 to 1.
    EXPECT_EQ(m->ops->add(m, c, 0), 0);
    EXPECT_EQ(Find(3), c);
    EXPECT_EQ(Find(1), nullptr);
}

TEST_P(LinkedSMapTest, DuplicatesRefusedUnlessAllowed)
{
    Rec *a = New(7, 1), *b = New(7, 2);
    ASSERT_EQ(m->ops->add(m, a, 0), 0);
    EXPECT_EQ(m->ops->add(m, b, 0), RC_ALREADY_EXIST);
    _expect_err(-3, GetParam().file, GetParam().add_check);
    EXPECT_EQ(m->ops->count(m), 1u);
    EXPECT_EQ(m->ops->add(m, b, SMAP_ADD_ALLOW_DUP), 0);
    EXPECT_EQ(m->ops->count(m), 2u);
    EXPECT_EQ(Find(7), b);  // both kinds put the newer record in front
    m->ops->del(m, b);
    EXPECT_EQ(Find(7), a);
    m->ops->del(m, b);  // not linked any more: nothing changes
    EXPECT_EQ(m->ops->count(m), 1u);
}

TEST_P(LinkedSMapTest, UpdateCopiesTheBodyAndKeepsTheLinks)
{
    Rec *a = New(1, 10), *b = New(2, 20);
    m->ops->add(m, a, 0);
    m->ops->add(m, b, 0);
    Rec absent{};
    absent.key = 9;
    EXPECT_EQ(m->ops->update(m, &absent), RC_NOT_FOUND);
    _expect_err(-20, GetParam().file, GetParam().update);

    Rec links_before = *b;
    Rec change{};
    // Fills the source's link area with junk, so an update that copied from offset 0 would corrupt
    // b's links and fail the memcmp below.
    std::memset(change.header, 0x5A, sizeof(change.header));
    change.key = 2;
    change.body = 99;
    EXPECT_EQ(m->ops->update(m, &change), 0);
    EXPECT_EQ(b->body, 99);
    // Only the bytes the links really occupy are compared; the rest of the header is padding that
    // update may overwrite.
    size_t link_size = GetParam().kind == SMAP_KIND_HASH ? sizeof(HashNode) : sizeof(SMapLink);
    EXPECT_EQ(std::memcmp(b->header, links_before.header, link_size), 0);
    EXPECT_EQ(Find(2), b);
    EXPECT_EQ(Find(1), a);
    EXPECT_EQ(m->ops->count(m), 2u);

    // A record size that covers only the links copies nothing.
    m->record_size = static_cast<uint32_t>(link_size);
    change.body = 5;
    // Still reports success, since the key was found; the body keeps the 99 from the previous
    // update.
    EXPECT_EQ(m->ops->update(m, &change), 0);
    EXPECT_EQ(b->body, 99);
}

TEST_P(LinkedSMapTest, CursorVisitsEveryRecordOnce)
{
    std::set<Rec *> want;
    for (uint32_t k = 0; k < 40; k++) {
        Rec *r = New(k * 3);
        m->ops->add(m, r, 0);
        want.insert(r);
    }
    SMapCursor c{};
    // A multiset keeps repeats, so the size check catches a record returned twice and the set
    // comparison catches one that was missed.
    std::multiset<Rec *> got;
    while (void *r = m->ops->next(m, &c)) got.insert(static_cast<Rec *>(r));
    EXPECT_EQ(got.size(), 40u);
    EXPECT_EQ(std::set<Rec *>(got.begin(), got.end()), want);
}

TEST_P(LinkedSMapTest, ClearWithFreeingCallbackThenReuse)
{
    for (uint32_t k = 0; k < 10; k++) {
        // Not made with New(): the callback deletes these, and recs would delete them a second
        // time.
        auto *r = new Rec{};
        r->key = k;
        ASSERT_EQ(m->ops->add(m, r, 0), 0);
    }
    int freed = 0;
    m->ops->clear(
        m,
        [](void *r, void *u) {
            // Freeing here requires clear to have read the record's link before making the call.
            delete static_cast<Rec *>(r);
            ++*static_cast<int *>(u);
        },
        &freed);
    EXPECT_EQ(freed, 10);
    EXPECT_EQ(m->ops->count(m), 0u);
    SMapCursor c{};
    EXPECT_EQ(m->ops->next(m, &c), nullptr);
    Rec *a = New(3);
    EXPECT_EQ(m->ops->add(m, a, 0), 0);
    EXPECT_EQ(Find(3), a);
}

TEST_P(LinkedSMapTest, WalkStopsAndMayFree)
{
    for (uint32_t k = 0; k < 5; k++) m->ops->add(m, New(k), 0);
    int calls = 0;
    // A non-zero return ends the walk and becomes its result, so only one of the five records is
    // visited.
    EXPECT_EQ(m->ops->walk(
                  m,
                  [](void *, void *u) {
                      ++*static_cast<int *>(u);
                      return -1;
                  },
                  &calls),
              -1);
    EXPECT_EQ(calls, 1);

    // Keys 10 to 14 mark heap records the walk will free; keys 0 to 4 belong to recs and must
    // survive.
    for (uint32_t k = 10; k < 15; k++) {
        auto *r = new Rec{};
        r->key = k;
        m->ops->add(m, r, 0);
    }
    // Remove and free the heap records during the walk; keep the others.
    int rc = m->ops->walk(
        m,
        [](void *r, void *u) {
            auto *map = static_cast<SMap *>(u);
            if (static_cast<Rec *>(r)->key >= 10) {
                // Unlink first, because del works on the links inside the record. The walk must
                // already hold the next record by then.
                map->ops->del(map, r);
                delete static_cast<Rec *>(r);
            }
            return 0;
        },
        m);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m->ops->count(m), 5u);
}

TEST_P(LinkedSMapTest, DestroyHandsEveryRecordBack)
{
    for (uint32_t k = 0; k < 6; k++) m->ops->add(m, New(k), 0);
    int seen = 0;
    m->ops->destroy(
        m, [](void *, void *u) { ++*static_cast<int *>(u); }, &seen);
    // Keeps TearDown from destroying the map a second time.
    m = nullptr;
    EXPECT_EQ(seen, 6);
}

// Random operations against a model, duplicates allowed at random.
TEST_P(LinkedSMapTest, MatchesAModel)
{
    // The fixed seed repeats the same operations on each run, so a failure can be reproduced.
    std::mt19937 rng(5);
    std::map<uint32_t, std::vector<Rec *>> model;  // newest last
    uint32_t total = 0;
    for (int step = 0; step < 2000; step++) {
        // Thirty keys over 2000 steps make repeated keys frequent, which exercises the duplicate
        // handling.
        uint32_t key = rng() % 30;
        auto &v = model[key];
        switch (rng() % 3) {
        case 0: {
            Rec *r = New(key, step);
            bool dup = rng() % 2;
            int rc = m->ops->add(m, r, dup ? SMAP_ADD_ALLOW_DUP : 0u);
            // Refusal needs both a missing flag and a key already present. A refused record stays
            // in recs but enters neither the map nor the model.
            if (!dup && !v.empty()) {
                EXPECT_EQ(rc, RC_ALREADY_EXIST);
            } else {
                EXPECT_EQ(rc, 0);
                v.push_back(r);
                total++;
            }
            break;
        }
        case 1:
            if (!v.empty()) {
                // Picks among duplicates at random, so del must unlink that exact record and not
                // merely the first with its key. Erasing from the vector keeps the others in age
                // order.
                size_t i = rng() % v.size();
                m->ops->del(m, v[i]);
                v.erase(v.begin() + static_cast<long>(i));
                total--;
            }
            break;
        default: {
            Rec *f = Find(key);
            if (v.empty()) {
                EXPECT_EQ(f, nullptr);
            } else {
                // Some record with the key; both kinds find the newest of those left.
                EXPECT_EQ(f, v.back());
            }
        }
        }
        ASSERT_EQ(m->ops->count(m), total);
    }
    SMapCursor c{};
    uint32_t n = 0;
    while (void *r = m->ops->next(m, &c)) {
        auto &v = model[static_cast<Rec *>(r)->key];
        EXPECT_NE(std::find(v.begin(), v.end(), r), v.end());
        n++;
    }
    EXPECT_EQ(n, total);
}

// Runs each LinkedSMapTest case once per row and uses the row's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Kinds, LinkedSMapTest, ::testing::ValuesIn(kKinds),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(SMapHash, CreateDefaults)
{
    SMap *m = smap_hash_create(0, 4, 8);
    ASSERT_NE(m, nullptr);
    auto *t = static_cast<HashTable *>(m->impl);
    // A size of 0 selects the default of 1024 buckets, hence the mask 1024 - 1.
    EXPECT_EQ(t->mask, 1023u);
    EXPECT_EQ(t->owner, m);
    EXPECT_EQ(m->limit, 0u);
    EXPECT_EQ(m->key_len, 4u);
    EXPECT_EQ(m->key_off, 8u);
    m->ops->destroy(m, nullptr, nullptr);
}

TEST(SMapArray, ContractOfTheBlock)
{
    struct ARec {
        uint32_t id;
        char name[12];
    };
    SMap *m = smap_array_create(sizeof(ARec), 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, SMAP_KIND_ARRAY);
    // The count is the fixed number of slots, already 4 although nothing was added.
    EXPECT_EQ(m->ops->count(m), 4u);

    ARec r{};
    EXPECT_EQ(m->ops->add(m, &r, 0), RC_NOT_SUPPORT);
    _expect_err(-7, "smap_array.c", "smap_array_add");
    EXPECT_EQ(m->ops->update(m, &r), RC_NOT_SUPPORT);
    _expect_err(-7, "smap_array.c", "smap_array_update");

    uint32_t idx = 3;
    auto *fourth = static_cast<ARec *>(m->ops->find(m, &idx));
    ASSERT_NE(fourth, nullptr);
    // The key is a slot number: index 3 with 16-byte records lies 48 bytes into the block.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(fourth), static_cast<uint8_t *>(m->impl) + 3 * sizeof(ARec));
    EXPECT_EQ(fourth->id, 0u);  // zero-filled
    idx = 4;
    EXPECT_EQ(m->ops->find(m, &idx), nullptr);
    // The index may sit unaligned in the caller's buffer.
    uint8_t raw[5] = {0, 2, 0, 0, 0};
    // Skipping the first byte leaves 2, 0, 0, 0, which reads as index 2 in little-endian order, so
    // the result is 32 bytes into the block.
    EXPECT_EQ(m->ops->find(m, raw + 1), static_cast<uint8_t *>(m->impl) + 2 * sizeof(ARec));

    for (uint32_t i = 0; i < 4; i++) {
        auto *rec = static_cast<ARec *>(m->ops->find(m, &i));
        rec->id = i + 100;
    }
    SMapCursor c{};
    std::vector<uint32_t> ids;
    while (void *p = m->ops->next(m, &c)) ids.push_back(static_cast<ARec *>(p)->id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{100, 101, 102, 103}));
    // Reaching the end sets the cursor's index back to 0.
    EXPECT_EQ(c.word[0], 0u);

    ids.clear();
    m->ops->walk(
        m,
        [](void *p, void *u) {
            static_cast<std::vector<uint32_t> *>(u)->push_back(static_cast<ARec *>(p)->id);
            return 0;
        },
        &ids);
    EXPECT_EQ(ids, (std::vector<uint32_t>{100, 101, 102, 103}));
    int calls = 0;
    // The callback returns 0 for the first record, which continues the walk, and -4 for the
    // second, which stops it.
    EXPECT_EQ(m->ops->walk(
                  m, [](void *, void *u) { return ++*static_cast<int *>(u) == 2 ? -4 : 0; }, &calls),
              -4);
    EXPECT_EQ(calls, 2);

    m->ops->del(m, fourth);  // nothing to unlink
    EXPECT_EQ(m->ops->count(m), 4u);
    m->ops->clear(m, nullptr, nullptr);
    // Clear zeroes the records in place without releasing the block, so the earlier pointer is
    // still valid and its id goes from 103 to 0.
    EXPECT_EQ(fourth->id, 0u);
    m->ops->destroy(m, nullptr, nullptr);
}

TEST(SMapArray, DegenerateSizes)
{
    EXPECT_EQ(smap_array_create(0, 4), nullptr);
    // A block size that does not fit size_t (32-bit targets) is refused
    // before any allocation.
    if (sizeof(size_t) < 8) {
        // With a 64-bit size_t this product still fits, so the call would go on to request an
        // enormous block; hence the guard.
        EXPECT_EQ(smap_array_create(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
    }
    // Zero records is legal, unlike a zero record size: the map exists, but the cursor and index 0
    // both find nothing.
    SMap *m = smap_array_create(8, 0);
    ASSERT_NE(m, nullptr);
    SMapCursor c{};
    EXPECT_EQ(m->ops->next(m, &c), nullptr);
    uint32_t idx = 0;
    EXPECT_EQ(m->ops->find(m, &idx), nullptr);
    m->ops->destroy(m, nullptr, nullptr);
}
