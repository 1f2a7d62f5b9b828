/*
 * Checks a longest-prefix-match table for IPv4 addresses, kept as one flat array of 32-bit words.
 * The top 8 address bits pick one of 256 level-zero words; each further 4 bits pick a word in a
 * 16-entry child table taken from a free list. The fixture notes how many child tables are free at
 * the start, and many tests end by comparing against that number, since a table that is not
 * returned is lost. Deleting a prefix needs the covering prefix as replacement, given by the
 * caller or found by the optional recording. Further tests compare with a simple model, race
 * lookups against changes and cover setup failures.
 */
#include "acl/lpm_common.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

uint32_t Ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// Clears the host bits of the address. A length of 32 returns it unchanged, because a shift by 32
// would be undefined.
uint32_t Mask(uint32_t a, uint32_t len) { return len == 0 ? 0 : len >= 32 ? a : a & ~(0xFFFFFFFFu >> len); }

class LpmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LPM_Init(&t, LPM_IPGROUP_ENTRIES, nullptr), 0);
        // Setting the strides divides the array into tables and builds the free list, so it has to
        // come before the count is taken.
        ASSERT_EQ(LPM_SetStrides(&t, LPM_IPGROUP_LEVELS, LPM_IPGROUP_FIRST_STRIDE), 0);
        full = LPM_CountFreeTables(&t);
    }
    void TearDown() override { LPM_Destroy(&t); }

    int Look(const char *ip, uint64_t *v = nullptr)
    {
        uint64_t x = 0;
        int rc = LPM_Lookup(&t, Ip(ip), &x);
        if (v) *v = x;
        return rc;
    }
    uint64_t Val(const char *ip)
    {
        uint64_t v = 0;
        EXPECT_EQ(Look(ip, &v), 0) << ip;
        return v;
    }

    LpmTable t{};
    uint32_t full = 0;
};

TEST_F(LpmTest, IpGroupGeometry)
{
    // 0x80000 words less the 256 of level zero leave 524032, and dividing by 16 gives 32752 child
    // tables.
    EXPECT_EQ(full, 32752u);
    EXPECT_EQ(LPM_ChildTableCount(&t), 32752u);
    const uint8_t want[] = {8, 4, 4, 4, 4, 4, 4};
    EXPECT_EQ(std::memcmp(t.strides, want, sizeof(want)), 0);
    // The low part holds the number of levels, and 0x100 is the flag for an array the table
    // allocated itself. The strides 8 + 6 * 4 cover the 32 address bits.
    EXPECT_EQ(t.level_word, 0x100u | 7u);
    EXPECT_EQ(t.entry_count, 0x80000u);
}

TEST_F(LpmTest, LongestMatchAndLongerNotOverwritten)
{
    ASSERT_EQ(LPM_Add(&t, Ip("10.1.0.0"), 16, 2), 0);
    // Added second, the shorter prefix has to fill in around the longer one without overwriting
    // it.
    ASSERT_EQ(LPM_Add(&t, Ip("10.0.0.0"), 8, 1), 0);  // after the /16
    EXPECT_EQ(Val("10.1.2.3"), 2u);
    EXPECT_EQ(Val("10.2.0.1"), 1u);
    EXPECT_EQ(Val("10.255.255.255"), 1u);
    EXPECT_EQ(Look("11.0.0.1"), RC_NOT_FOUND);
    EXPECT_EQ(Look("9.255.255.255"), RC_NOT_FOUND);
    // A /16 goes 8 bits beyond level zero, which is two steps of 4 and therefore two child tables.
    EXPECT_EQ(full - LPM_CountFreeTables(&t), 2u);

    // Replacement (8, 1): the /16's two tables go back, the /8 answers.
    LPM_Del(&t, Ip("10.1.0.0"), 16, 8, 1);
    EXPECT_EQ(Val("10.1.2.3"), 1u);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
    // A leaf word is value << 8 | length << 2 | 2, here 0x122. Finding it at level zero shows that
    // the child link has been folded back into a leaf.
    EXPECT_EQ(t.entries[10], (1u << 8) | (8u << 2) | 2u);
    // A replacement length of 0 means that no prefix covers the deleted one.
    LPM_Del(&t, Ip("10.0.0.0"), 8, 0, 0);
    EXPECT_EQ(Look("10.1.2.3"), RC_NOT_FOUND);
    EXPECT_EQ(Look("10.2.0.1"), RC_NOT_FOUND);
}

TEST_F(LpmTest, ShortPrefixFillsLevelZeroEntries)
{
    ASSERT_EQ(LPM_Add(&t, Ip("8.0.0.0"), 6, 5), 0);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t w = t.entries[i];
        // A /6 leaves two of the first eight bits open, so it is written to four entries, 8 to 11,
        // without using a child table.
        if (i >= 8 && i < 12)
            EXPECT_EQ(w, (5u << 8) | (6u << 2) | 2u) << i;
        else
            EXPECT_EQ(w & 3u, 0u) << i;
    }
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
    ASSERT_EQ(LPM_Add(&t, Ip("0.0.0.0"), 1, 9), 0);  // keeps the longer /6
    EXPECT_EQ(Val("9.1.1.1"), 5u);
    EXPECT_EQ(Val("127.0.0.1"), 9u);
    EXPECT_EQ(Look("128.0.0.1"), RC_NOT_FOUND);
    ASSERT_EQ(LPM_Add(&t, Ip("1.2.3.4"), 32, 3), 0);
    EXPECT_EQ(Val("1.2.3.4"), 3u);
    // Neighbouring addresses share the /32's child tables, so those tables must have been filled
    // with the covering /1's value when they were created.
    EXPECT_EQ(Val("1.2.3.5"), 9u);
}

TEST_F(LpmTest, BadLengthsChangeNothing)
{
    const struct {
        // Lengths from 1 to 32 are accepted. A length of 0 is refused, so a default route cannot
        // be stored as a prefix.
        uint32_t len;
        int rc;
    } cases[] = {{0, -1}, {33, -1}, {64, -1}, {1, 0}, {32, 0}};
    for (const auto &c : cases) EXPECT_EQ(LPM_Add(&t, Ip("200.0.0.0"), c.len, 1), c.rc) << c.len;
    LPM_Del(&t, Ip("200.0.0.0"), 1, 0, 0);
    LPM_Del(&t, Ip("200.0.0.0"), 32, 0, 0);
    EXPECT_EQ(Look("200.0.0.0"), RC_NOT_FOUND);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
    // Deleting what was never added does nothing.
    LPM_Del(&t, Ip("10.1.2.0"), 24, 0, 0);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
}

TEST_F(LpmTest, ValueKeepsLow24Bits)
{
    // The word has 24 bits left above the length and flags. 0x1ABCDEF needs 25, so its top bit is
    // dropped and 0xABCDEF remains.
    ASSERT_EQ(LPM_Add(&t, Ip("10.0.0.0"), 8, 0x1ABCDEFull), 0);
    EXPECT_EQ(Val("10.0.0.1"), 0xABCDEFu);
}

// Once every child table is in use, an add needing one more fails, the
// lookups answer as before, and no table is lost to the failed add: deleting
// everything gives all 32752 back.
TEST_F(LpmTest, ExhaustionFailsCleanly)
{
    // A leaf in a /8 that the filling loop does not reach, used later to see whether a failed add
    // restores it.
    ASSERT_EQ(LPM_Add(&t, Ip("200.0.0.0"), 8, 7), 0);
    std::vector<std::pair<uint32_t, uint32_t>> added;  // (address, value)
    int rc = 0;
    for (uint32_t a = 0; a < 200 && rc == 0; a++) {
        for (uint32_t b = 0; b < 256 && rc == 0; b++) {
            // Builds a.b.16.0. Each /20 needs a table for its /16, so one full /8 takes 1 + 16 +
            // 256 = 273 tables, and the pool runs out in the 120th /8, well before the loop's
            // limit of 200.
            uint32_t p = a << 24 | b << 16 | 0x1000;
            rc = LPM_Add(&t, p, 20, (a << 8 | b) + 1);
            if (rc == 0) added.emplace_back(p, (a << 8 | b) + 1);
        }
    }
    ASSERT_EQ(rc, -1);
    ASSERT_GT(added.size(), 10000u);
    // An add of a /20 needs at most three tables, so it can fail only when fewer than three are
    // left.
    EXPECT_LT(LPM_CountFreeTables(&t), 3u);
    // Two /20s alone in their /16: two more tables free, fewer than the six
    // a /32 in a new /8 needs, so the add below takes some and then fails.
    LPM_Del(&t, added[0].first, 20, 0, 0);
    LPM_Del(&t, added[1].first, 20, 0, 0);
    added.erase(added.begin(), added.begin() + 2);
    uint32_t left = LPM_CountFreeTables(&t);
    ASSERT_GE(left, 2u);
    ASSERT_LT(left, 6u);

    // Compares the raw word: the failed add below has to turn this leaf into a child link on its
    // way down and must put it back afterwards.
    const uint32_t before200 = t.entries[200];
    EXPECT_EQ(LPM_Add(&t, Ip("200.1.2.3"), 32, 8), -1);
    EXPECT_EQ(LPM_Add(&t, Ip("201.1.2.3"), 32, 8), -1);  // a new /8
    // Whatever tables the two failed adds had taken are on the free list again.
    EXPECT_EQ(LPM_CountFreeTables(&t), left);
    EXPECT_EQ(t.entries[200], before200);
    EXPECT_EQ(Val("200.1.2.3"), 7u);
    EXPECT_EQ(Look("201.1.2.3"), RC_NOT_FOUND);
    for (size_t i = 0; i < added.size(); i += 97) {
        uint64_t v = 0;
        // The low 12 bits stay inside the /20, while adding 0x1000 moves on to the next /20,
        // a.b.32.0, which was not added.
        ASSERT_EQ(LPM_Lookup(&t, added[i].first | 0x123, &v), 0);
        EXPECT_EQ(v, added[i].second);
        EXPECT_EQ(LPM_Lookup(&t, added[i].first + 0x1000, &v), RC_NOT_FOUND);
    }

    for (const auto &p : added) LPM_Del(&t, p.first, 20, 0, 0);
    LPM_Del(&t, Ip("200.0.0.0"), 8, 0, 0);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
    EXPECT_EQ(Look("0.0.16.1"), RC_NOT_FOUND);
}

// A caller that deletes an inner prefix without naming the covering one as
// replacement leaves tables below the outer prefix holding its copies; the
// delete of the outer prefix must still fold them back, or they would be
// lost for good.
TEST_F(LpmTest, TablesBelowDeletedPrefixFoldBack)
{
    const struct {
        const char *outer;
        uint32_t outer_len;
        const char *inner;
        uint32_t inner_len;
    } cases[] = {
        {"10.0.0.0", 8, "10.1.2.0", 24},
        {"10.0.0.0", 6, "10.1.2.3", 32},
        {"10.16.0.0", 12, "10.16.0.128", 25},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(LPM_Add(&t, Ip(c.outer), c.outer_len, 1), 0);
        ASSERT_EQ(LPM_Add(&t, Ip(c.inner), c.inner_len, 2), 0);
        LPM_Del(&t, Ip(c.inner), c.inner_len, 0, 0);  // no replacement named
        // Without a named replacement the range of the inner prefix answers nothing, even though
        // the outer one covers it. The table does not look for the covering prefix by itself here.
        EXPECT_EQ(Look(c.inner), RC_NOT_FOUND);
        EXPECT_EQ(Val(c.outer), 1u);
        LPM_Del(&t, Ip(c.outer), c.outer_len, 0, 0);
        EXPECT_EQ(Look(c.outer), RC_NOT_FOUND);
        EXPECT_EQ(LPM_CountFreeTables(&t), full) << c.outer << "/" << c.outer_len;
    }
    // An outer prefix deleted first keeps the inner one, and its tables
    // fold once the inner one goes too.
    ASSERT_EQ(LPM_Add(&t, Ip("10.0.0.0"), 8, 1), 0);
    ASSERT_EQ(LPM_Add(&t, Ip("10.1.2.0"), 24, 2), 0);
    LPM_Del(&t, Ip("10.0.0.0"), 8, 0, 0);
    EXPECT_EQ(Val("10.1.2.9"), 2u);
    EXPECT_EQ(Look("10.1.3.9"), RC_NOT_FOUND);
    LPM_Del(&t, Ip("10.1.2.0"), 24, 0, 0);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
}

// A reset forgets every prefix: no stale child entry may lead into a table
// that the rebuilt free list hands out again.
TEST_F(LpmTest, ResetStartsEmpty)
{
    ASSERT_EQ(LPM_EnableRecording(&t), 0);
    ASSERT_EQ(LPM_Add(&t, Ip("10.1.2.0"), 24, 4), 0);
    ASSERT_EQ(LPM_Add(&t, Ip("10.0.0.0"), 8, 1), 0);
    LPM_Reset(&t);
    EXPECT_EQ(t.entry_count, 0x80000u);
    // The level count is gone and only the ownership flag is left, so the strides must be set
    // again before the table can be used.
    EXPECT_EQ(t.level_word, uint32_t{LPM_OWNS_MEMORY});
    ASSERT_EQ(LPM_SetStrides(&t, LPM_IPGROUP_LEVELS, LPM_IPGROUP_FIRST_STRIDE), 0);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
    EXPECT_EQ(Look("10.1.2.3"), RC_NOT_FOUND);
    // The code is "no such entry" and not "not initialised": recording stays switched on, but its
    // contents are gone.
    EXPECT_EQ(LPM_FindRecording(&t, Ip("10.0.0.0"), 8, nullptr), RC_NO_SUCH);
    ASSERT_EQ(LPM_Add(&t, Ip("10.1.0.0"), 16, 2), 0);
    EXPECT_EQ(Val("10.1.2.3"), 2u);
    EXPECT_EQ(Look("10.2.0.0"), RC_NOT_FOUND);
}

TEST_F(LpmTest, WalkReportsEveryLeafEntry)
{
    ASSERT_EQ(LPM_Add(&t, Ip("10.0.0.0"), 7, 1), 0);
    ASSERT_EQ(LPM_Add(&t, Ip("192.168.1.0"), 24, 2), 0);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // Returning 0 continues the walk; another value stops it and becomes the walk's own result, as
    // the -5 below shows.
    auto fn = [](uint32_t a, uint32_t len, uint64_t, uint64_t, void *u) {
        static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(u)->emplace_back(a, len);
        return 0;
    };
    EXPECT_EQ(t.ops->walk(&t, fn, &seen), 0);
    ASSERT_EQ(seen.size(), 3u);
    // The /7 occupies two level-zero entries and is therefore reported twice, each time with the
    // entry's own address and the length 7. The /24 ends exactly on a level boundary and fills one
    // entry.
    EXPECT_EQ(seen[0], std::make_pair(Ip("10.0.0.0"), 7u));
    EXPECT_EQ(seen[1], std::make_pair(Ip("11.0.0.0"), 7u));
    EXPECT_EQ(seen[2], std::make_pair(Ip("192.168.1.0"), 24u));
    EXPECT_EQ(t.ops->walk(
                  &t, [](uint32_t, uint32_t, uint64_t, uint64_t, void *) { return -5; }, nullptr),
              -5);
}

TEST_F(LpmTest, RecordingFindsItsOwnReplacement)
{
    // Recording is off until it is enabled, and the calls that depend on it say so instead of
    // reporting an empty result.
    EXPECT_EQ(LPM_FindRecording(&t, 0, 8, nullptr), RC_NOT_INIT);
    EXPECT_STREQ(ERR_GetFile(), "lpm_common.c");
    EXPECT_EQ(LPM_WalkRecording(&t, nullptr, nullptr), RC_NOT_INIT);
    ASSERT_EQ(LPM_EnableRecording(&t), 0);
    ASSERT_EQ(LPM_Add(&t, Ip("10.0.0.0"), 8, 1), 0);
    ASSERT_EQ(LPM_Add(&t, Ip("10.1.0.0"), 16, 2), 0);
    EXPECT_EQ(LPM_Add(&t, Ip("10.1.9.9"), 16, 3), RC_ALREADY_EXIST);  // masked: the same prefix
    // The length check still applies with recording on, so a bad length is not remembered as a
    // prefix.
    EXPECT_EQ(LPM_Add(&t, Ip("10.1.0.0"), 0, 3), -1);
    uint64_t v = 0;
    EXPECT_EQ(LPM_FindRecording(&t, Ip("10.1.0.0"), 16, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(LPM_FindRecording(&t, Ip("10.2.0.0"), 16, &v), RC_NO_SUCH);
    int count = 0;
    EXPECT_EQ(
        LPM_WalkRecording(
            &t, [](uint32_t, uint32_t, uint32_t, uint32_t, void *u) { return ++*static_cast<int *>(u), 0; }, &count),
        0);
    EXPECT_EQ(count, 2);
    LPM_Del(&t, Ip("10.1.0.0"), 16, 0, 0);  // the recording supplies (8, 1)
    EXPECT_EQ(Val("10.1.2.3"), 1u);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
}

// Random adds, deletes and lookups against a plain list of prefixes; the
// deleting caller supplies the longest remaining prefix that contains the
// deleted one, as the ip groups do.
TEST_F(LpmTest, ModelAgreesWithPlainList)
{
    // Fixed seeds make a failing step repeatable. The same table serves each seed, so what one run
    // left behind would upset the next.
    for (uint32_t seed : {1u, 7u, 42u, 2024u}) {
        std::mt19937 rng(seed);
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> model;  // (address, length) -> value
        std::vector<uint32_t> bases;
        for (int i = 0; i < 12; i++) bases.push_back(rng());
        // Flips only lower bits of a base address and leaves at least its top 8 alone, so that
        // prefixes often nest and lookups often hit.
        auto near = [&] {
            uint32_t b = bases[rng() % bases.size()];
            return b ^ (rng() >> (8 + rng() % 24));
        };
        // Returns the longest model prefix of at most maxlen bits that contains the address,
        // leaving out the one given as skip. The result points into the map and is valid only
        // until that element is erased.
        auto best = [&](uint32_t a, uint32_t maxlen, const std::pair<uint32_t, uint32_t> *skip) {
            const std::pair<const std::pair<uint32_t, uint32_t>, uint32_t> *hit = nullptr;
            for (const auto &kv : model) {
                if (skip && kv.first == *skip) continue;
                if (kv.first.second > maxlen || Mask(a, kv.first.second) != kv.first.first) continue;
                if (!hit || kv.first.second > hit->first.second) hit = &kv;
            }
            return hit;
        };
        for (int step = 0; step < 10000; step++) {
            uint32_t op = rng() % 10;
            // Once the model holds 300 prefixes, a step meant as an add falls through to the
            // delete branch.
            if (op < 3 && model.size() < 300) {
                uint32_t len = rng() % 4 == 0 ? 1 + rng() % 32 : 8 + rng() % 25;
                uint32_t a = Mask(near(), len);
                // Values run from 1 to 0xFFFFFF, the largest that the 24-bit field can return
                // unchanged.
                uint32_t v = 1 + rng() % 0xFFFFFF;
                ASSERT_EQ(LPM_Add(&t, a, len, v), 0);
                // The same prefix may come up again; its new value then replaces the old one in
                // the model, and the table must do likewise.
                model[{a, len}] = v;
            } else if (op < 5 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                // A copy, because the erase below destroys the element the iterator refers to.
                auto key = it->first;
                // The prefix being deleted is skipped, otherwise it would be found as its own
                // replacement.
                auto *rep = best(key.first, key.second, &key);
                LPM_Del(&t, key.first, key.second, rep ? rep->first.second : 0, rep ? rep->second : 0);
                model.erase(key);
            } else {
                uint32_t a = rng() % 8 == 0 ? rng() : near();
                auto *want = best(a, 32, nullptr);
                uint64_t v = 0;
                int rc = LPM_Lookup(&t, a, &v);
                ASSERT_EQ(rc, want ? 0 : -20) << "seed " << seed << " step " << step;
                if (want) {
                    ASSERT_EQ(v, want->second) << "seed " << seed << " step " << step;
                }
            }
        }
        while (!model.empty()) {
            // The map sorts by address and then by length, so at equal addresses the outer prefix
            // is deleted before the ones inside it.
            auto key = model.begin()->first;
            auto *rep = best(key.first, key.second, &key);
            LPM_Del(&t, key.first, key.second, rep ? rep->first.second : 0, rep ? rep->second : 0);
            model.erase(key);
        }
        EXPECT_EQ(LPM_CountFreeTables(&t), full) << "seed " << seed;
        // Bit 2 is set in leaves and in child links alike, so this finds a leftover of either
        // kind.
        for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(t.entries[i] & 2u, 0u) << i;
    }
}

// Lookups on another thread while the writer adds and deletes: each answer
// is one the table held at some time (here: the prefix's value or the
// covering /8's), never a crash or a foreign value.
TEST_F(LpmTest, LookupsRaceWithChanges)
{
    ASSERT_EQ(LPM_Add(&t, Ip("10.0.0.0"), 8, 1), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        std::mt19937 rng(3);
        while (!stop.load()) {
            uint64_t v = 0;
            uint32_t a = Ip("10.0.0.0") | (rng() & 0x00FFFFFF);
            int rc = LPM_Lookup(&t, a, &v);
            // Only the values 1 and 2 are ever stored, so anything else must have been read from a
            // table that was already serving another purpose.
            if (rc == 0 && v != 1 && v != 2) bad++;
        }
    });
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; i++) {
        // Lengths from 12 to 32 stay below the /8, which is why (8, 1) is the right replacement
        // for each delete.
        uint32_t len = 12 + rng() % 21;
        uint32_t a = Mask(Ip("10.0.0.0") | (rng() & 0x00FFFFFF), len);
        ASSERT_EQ(LPM_Add(&t, a, len, 2), 0);
        LPM_Del(&t, a, len, 8, 1);
    }
    stop = true;
    // The reader has to finish before the counter is judged and before the fixture destroys the
    // table.
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(LPM_CountFreeTables(&t), full);
}

TEST(LpmSetup, InitAndStrides)
{
    LpmTable t{};
    // Room for level zero and exactly four child tables. The array belongs to the caller, so the
    // ownership flag must stay clear.
    uint32_t own[256 + 4 * 16] = {};
    ASSERT_EQ(LPM_Init(&t, 256 + 4 * 16, own), 0);
    EXPECT_EQ(t.level_word & LPM_OWNS_MEMORY, 0u);
    EXPECT_EQ(LPM_SetStrides(&t, 0, 8), RC_BAD_PARAMS);
    EXPECT_EQ(LPM_SetStrides(&t, 7, 0), RC_BAD_PARAMS);
    ASSERT_EQ(LPM_SetStrides(&t, 7, 8), 0);
    EXPECT_EQ(LPM_CountFreeTables(&t), 4u);
    // The last table built is the first handed out.
    ASSERT_EQ(LPM_Add(&t, Ip("1.16.0.0"), 12, 1), 0);
    // A /12 needs one child table. The word links to table 3, the last of 0 to 3, as index << 8
    // with low bits 3, where a leaf would have 2.
    EXPECT_EQ(t.entries[1], (3u << 8) | 3u);
    LPM_Destroy(&t);
    EXPECT_EQ(t.entries, nullptr);

    LpmTable small{};
    uint32_t tiny[16] = {};
    ASSERT_EQ(LPM_Init(&small, 16, tiny), 0);
    // Sixteen words cannot hold a level zero of 256 entries. The size is judged when the strides
    // are set, not at init.
    EXPECT_LT(LPM_SetStrides(&small, 7, 8), 0);
    LPM_Destroy(&small);

    LpmTable huge{};
    // That many 4-byte entries would need about 16 GiB, and the request must fail with an error
    // code.
    EXPECT_EQ(LPM_Init(&huge, 0xFFFFFFFFu, nullptr), RC_NO_MEMORY);
    EXPECT_STREQ(ERR_GetFile(), "lpm_utl.c");
}

}  // namespace
