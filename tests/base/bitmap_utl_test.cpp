/*
 * Checks two bit stores with GoogleTest: a flat bitmap over an array of 32-bit words, and a sparse
 * tree indexed by a full 32-bit number. The flat cases compare raw words and returned indexes with
 * values worked out by hand, then with a vector<bool> model. The tree cases run through a counting
 * allocator, so one global counter shows which nodes an operation made or freed. Because that
 * counter is shared, each tree test starts it at zero, destroys its bitmap and expects zero again.
 * The random seeds are fixed, so a failing step can be repeated.
 */
#include "base/bitmap_utl.h"
#include "base/large_bitmap.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

// Counts live blocks so tests can see nodes being made and freed.
int g_live = 0;

// Pairs with _count_free: the counter balances only if each block handed out here comes back
// exactly once. The last two arguments are part of the callback signature and are not used.
void *_count_alloc(uint32_t size, const char *, int)
{
    g_live++;
    return std::malloc(size);
}

void _count_free(void *p)
{
    g_live--;
    std::free(p);
}

const AllocOps kCountOps = {_count_alloc, _count_free};

// Owns one tree for the length of a test and turns its end into a leak check. Use one at a time,
// since a second would reset the shared counter, and do not copy it, since both copies would
// destroy the same tree.
struct CountedBitmap {
    LargeBitmap *bm;
    CountedBitmap() : bm(nullptr)
    {
        // The reset must come before the create call, so that the root node is counted and a fresh
        // tree reads as 1.
        g_live = 0;
        bm = LBITMAP_Create(&kCountOps, 0);
    }
    ~CountedBitmap()
    {
        // Destroy has to run before the check, which then fails the test if a node was left behind
        // or freed twice.
        LBITMAP_Destroy(bm);
        EXPECT_EQ(g_live, 0);
    }
};

// Nodes a tree holding exactly these indexes must have: the root plus one
// node per distinct prefix of 8, 16 and 24 bits.
int _expected_nodes(const std::set<uint32_t> &s)
{
    // Sets drop repeated prefixes, so indexes under the same node count once. For {0, 0x100} the
    // prefixes are one of 8 bits, one of 16 and two of 24, which gives 1 + 1 + 1 + 2 = 5 nodes.
    std::set<uint32_t> l2, l3, l4;
    for (uint32_t i : s) {
        l2.insert(i >> 24);
        l3.insert(i >> 16);
        l4.insert(i >> 8);
    }
    return 1 + static_cast<int>(l2.size() + l3.size() + l4.size());
}

// Gathers the visited indexes in visiting order, so a comparison checks the order as well as the
// members. The walk callback is a plain function with a void pointer, so the lambda captures
// nothing and reaches the vector through that pointer.
std::vector<int64_t> _collect(const uint32_t *words, uint64_t limit, bool set)
{
    std::vector<int64_t> out;
    auto fn = [](uint64_t i, void *u) {
        static_cast<std::vector<int64_t> *>(u)->push_back(static_cast<int64_t>(i));
        // Zero lets the walk go on; a negative value would end it.
        return 0;
    };
    if (set)
        BITMAP_WalkSet(words, limit, fn, &out);
    else
        BITMAP_WalkZero(words, limit, fn, &out);
    return out;
}

}  // namespace

TEST(Bitmap, RangesAreClippedToTheBitCount)
{
    Bitmap bm;
    ASSERT_EQ(BITMAP_Create(&bm, 40), 0);
    EXPECT_EQ(bm.nwords, 2u);
    // Bits 30 to 39 are set: two at the top of word 0 (0xC0000000) and eight at the bottom of word
    // 1 (0xFF). The count of 100 is cut at bit 40 without an error.
    EXPECT_EQ(BITMAP_SetRange(&bm, 30, 100), 0);
    EXPECT_EQ(bm.words[0], 0xC0000000u);
    EXPECT_EQ(bm.words[1], 0xFFu);
    EXPECT_EQ(BITMAP_IsRangeSet(&bm, 30, 10), 1);
    EXPECT_EQ(BITMAP_IsRangeSet(&bm, 29, 2), 0);
    // Only a start at or past the bit count is refused, and the refused calls leave the words as
    // they were.
    EXPECT_EQ(BITMAP_SetRange(&bm, 40, 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(BITMAP_ClearRange(&bm, 40, 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(bm.words[1], 0xFFu);
    EXPECT_EQ(BITMAP_IsRangeSet(&bm, 40, 1), 0);
    EXPECT_EQ(BITMAP_FirstSet(&bm), 30);
    EXPECT_EQ(BITMAP_IsFull(&bm), 0);
    EXPECT_EQ(BITMAP_SetRange(&bm, 0, UINT64_MAX), 0);  // the end does not wrap
    EXPECT_EQ(BITMAP_IsFull(&bm), 1);
    EXPECT_EQ(BITMAP_FirstZero(&bm), -1);  // the bits past 40 in word 1 do not count
    // Clears bits 1 to 38, so only bit 0 and bit 39 stay. Bit 39 is bit 7 of word 1, hence 0x80.
    EXPECT_EQ(BITMAP_ClearRange(&bm, 1, 38), 0);
    EXPECT_EQ(bm.words[0], 1u);
    EXPECT_EQ(bm.words[1], 0x80u);
    EXPECT_EQ(BITMAP_Destroy(&bm), 0);
    EXPECT_EQ(bm.words, nullptr);
    EXPECT_EQ(bm.nbits, 0u);
}

TEST(Bitmap, CreateRefusesANullRecord) { EXPECT_EQ(BITMAP_Create(nullptr, 8), -11); }

TEST(Bitmap, WholeWordOperations)
{
    uint32_t mem[3] = {1, 2, 3};
    Bitmap bm;
    // The caller supplies the words here, and their old contents 1, 2, 3 must be gone after the
    // init, so no separate clearing is needed.
    BITMAP_Init(&bm, 96, mem);
    EXPECT_EQ(mem[0] | mem[1] | mem[2], 0u);
    // Word ranges are clipped like bit ranges: ten words from word 1 become words 1 and 2. A start
    // at word 3, the word count, is refused further down.
    EXPECT_EQ(BITMAP_FillWords(&bm, 1, 10), 0);
    EXPECT_EQ(mem[0], 0u);
    EXPECT_EQ(mem[1], ~0u);
    EXPECT_EQ(mem[2], ~0u);
    EXPECT_EQ(BITMAP_ZeroWords(&bm, 2, 1), 0);
    EXPECT_EQ(mem[2], 0u);
    EXPECT_EQ(BITMAP_FillWords(&bm, 3, 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(BITMAP_ZeroWords(&bm, 3, 1), RC_OUT_OF_RANGE);
    BITMAP_ZeroAll(&bm);
    EXPECT_EQ(mem[1], 0u);
    BITMAP_PutBit(&bm, 95, 1);
    BITMAP_PutBit(&bm, 96, 1);  // beyond the bitmap: ignored
    EXPECT_EQ(mem[2], 0x80000000u);
    BITMAP_ClearAll(&bm);
    EXPECT_EQ(mem[2], 0u);
}

TEST(Bitmap, NextZeroRotatingWrapsAround)
{
    uint32_t mem[1];
    Bitmap bm;
    BITMAP_Init(&bm, 8, mem);
    BITMAP_SetRange(&bm, 0, 3);
    std::vector<int64_t> got;
    // The call reports a zero bit without setting it, and only the cursor moves. That is why 3
    // comes up again after 7, once the search has wrapped past the set bits 0 to 2.
    for (int i = 0; i < 6; i++) got.push_back(BITMAP_NextZeroRotating(&bm));
    EXPECT_EQ(got, (std::vector<int64_t>{3, 4, 5, 6, 7, 3}));
    BITMAP_PutBit(&bm, 3, 1);
    BITMAP_PutBit(&bm, 4, 1);
    EXPECT_EQ(BITMAP_NextZeroRotating(&bm), 5);  // cursor was 4 after the wrap
    EXPECT_EQ(BITMAP_NextZeroRotating(&bm), 6);
    BITMAP_SetRange(&bm, 0, 8);
    // A failed search must leave the cursor alone, so it is saved to compare afterwards.
    uint32_t cursor = bm.cursor;
    EXPECT_EQ(BITMAP_NextZeroRotating(&bm), -1);
    EXPECT_EQ(bm.cursor, cursor);
}

TEST(Bitmap, WordScans)
{
    // Bits 0 to 47 are set and 48 to 95 are zero, so the one edge lies in the middle of word 1.
    // The expected values below follow from that.
    const uint32_t words[3] = {0xFFFFFFFFu, 0x0000FFFFu, 0x00000000u};
    EXPECT_EQ(BITMAP_FindFirstZero(words, 96), 48);
    // The limit is exclusive: with 48 bits in view the zero at 48 is out of reach.
    EXPECT_EQ(BITMAP_FindFirstZero(words, 48), -1);
    EXPECT_EQ(BITMAP_FindFirstZero(words, 0), -1);
    EXPECT_EQ(BITMAP_FindZeroFrom(words, 64, 64), -1);
    EXPECT_EQ(BITMAP_FindZeroFrom(words, 96, 50), 50);
    // The Next forms look strictly after the given index, while the From forms include it.
    EXPECT_EQ(BITMAP_FindNextZero(words, 96, 48), 49);
    // UINT64_MAX plus one is 0, so this value means "start from the beginning".
    EXPECT_EQ(BITMAP_FindNextZero(words, 96, UINT64_MAX), 48);
    EXPECT_EQ(BITMAP_FindSetFrom(words, 96, 40), 40);
    EXPECT_EQ(BITMAP_FindSetFrom(words, 96, 48), -1);
    EXPECT_EQ(BITMAP_FindNextSet(words, 96, 46), 47);
    EXPECT_EQ(BITMAP_CountSet(words, 96), 48u);
    EXPECT_EQ(BITMAP_CountZero(words, 96), 48u);
    EXPECT_EQ(BITMAP_CountSet(words, 40), 40u);
    EXPECT_EQ(BITMAP_CountZero(words, 0), 0u);
    EXPECT_EQ(_collect(words, 52, false), (std::vector<int64_t>{48, 49, 50, 51}));
    EXPECT_EQ(_collect(words, 52, true).size(), 48u);

    // A negative result stops the walk and is returned.
    int seen = 0;
    auto stop = [](uint64_t i, void *u) {
        ++*static_cast<int *>(u);
        return i == 2 ? -5 : 0;
    };
    // Indexes 0 and 1 return 0 and index 2 returns -5, so the callback has run three times when
    // the walk stops.
    EXPECT_EQ(BITMAP_WalkSet(words, 96, stop, &seen), -5);
    EXPECT_EQ(seen, 3);
}

TEST(Bitmap, LogicBetweenBitmaps)
{
    // b is one word shorter than a and d, so each operation has to decide what the second
    // destination word gets.
    uint32_t ma[2], mb[1], md[2];
    Bitmap a, b, d;
    BITMAP_Init(&a, 64, ma);
    BITMAP_Init(&b, 32, mb);
    BITMAP_Init(&d, 64, md);
    ma[0] = 0xF0F0F0F0u;
    ma[1] = 0x1u;
    mb[0] = 0xFF00FF00u;
    BITMAP_Or(&a, &b, &d);
    EXPECT_EQ(md[0], 0xFFF0FFF0u);
    EXPECT_EQ(md[1], 0x1u);  // b has no second word: it reads as 0
    BITMAP_And(&a, &b, &d);
    EXPECT_EQ(md[0], 0xF000F000u);
    EXPECT_EQ(md[1], 0u);
    BITMAP_Xor(&a, &b, &d);
    EXPECT_EQ(md[0], 0x0FF00FF0u);
    BITMAP_Not(&a, &d);
    EXPECT_EQ(md[0], 0x0F0F0F0Fu);
    EXPECT_EQ(md[1], 0xFFFFFFFEu);
    // Copying from the shorter bitmap also zeroes the rest of d, which still held 0xFFFFFFFE from
    // the Not above.
    BITMAP_Copy(&b, &d);
    EXPECT_EQ(md[0], 0xFF00FF00u);
    EXPECT_EQ(md[1], 0u);

    // a without b leaves 0x00F000F0 in word 0, whose lowest bit is 4. Their union is 0xFFF0FFF0,
    // so bit 0 is clear in both.
    EXPECT_EQ(BITMAP_FirstSetNotIn(&a, &b), 4);
    EXPECT_EQ(BITMAP_FirstZeroInBoth(&a, &b), 0);
    mb[0] = 0xFFFFFFFFu;
    // With b's only word full, nothing in word 0 qualifies. Bit 32 is set in a and absent from b,
    // and 33 is the first bit clear in both.
    EXPECT_EQ(BITMAP_FirstSetNotIn(&a, &b), 32);
    EXPECT_EQ(BITMAP_FirstZeroInBoth(&a, &b), 33);
    ma[1] = ~0u;
    EXPECT_EQ(BITMAP_FirstZeroInBoth(&a, &b), -1);
}

TEST(Bitmap, RandomRangesMatchAVectorModel)
{
    std::mt19937 rng(7);
    // The sizes sit on and around the 32-bit word edge, where the masks for the first and last
    // word are easiest to get wrong.
    for (uint32_t nbits : {1u, 31u, 32u, 33u, 100u, 257u}) {
        Bitmap bm;
        ASSERT_EQ(BITMAP_Create(&bm, nbits), 0);
        std::vector<bool> model(nbits);
        for (int step = 0; step < 400; step++) {
            // Both values run from 0 to nbits + 1, so empty ranges, overlong ranges and refused
            // starts all can occur.
            uint64_t start = rng() % (nbits + 2), count = rng() % (nbits + 2);
            bool set = rng() & 1;
            int rc = set ? BITMAP_SetRange(&bm, start, count) : BITMAP_ClearRange(&bm, start, count);
            ASSERT_EQ(rc, start < nbits ? 0 : -8);
            // The model clips at nbits in the same way as the bitmap. A refused start makes no
            // pass through this loop, so the model stays unchanged too.
            for (uint64_t i = start; i < start + count && i < nbits; i++) model[i] = set;

            // from may equal nbits; the loop below then finds nothing and both searches must give
            // -1.
            uint64_t from = rng() % (nbits + 1);
            int64_t want_set = -1, want_zero = -1;
            for (uint64_t i = from; i < nbits; i++) {
                if (model[i] && want_set < 0) want_set = static_cast<int64_t>(i);
                if (!model[i] && want_zero < 0) want_zero = static_cast<int64_t>(i);
            }
            ASSERT_EQ(BITMAP_SetFrom(&bm, from), want_set);
            ASSERT_EQ(BITMAP_ZeroFrom(&bm, from), want_zero);
            uint64_t n = 0;
            for (bool v : model) n += v;
            ASSERT_EQ(BITMAP_CountSet(bm.words, nbits), n);
        }
        BITMAP_Destroy(&bm);
    }
}

TEST(LargeBitmap, FirstAllocationMakesOneNodePerLevel)
{
    CountedBitmap c;
    ASSERT_NE(c.bm, nullptr);
    EXPECT_EQ(g_live, 1);
    uint32_t idx = 0;
    // A range that starts in an empty area has to build a second-level node, a third-level node
    // and a leaf, so the count goes from 1 to 4. The next allocation lands in the same leaf and
    // adds no node.
    ASSERT_EQ(LBITMAP_AllocRange(c.bm, 0x10000, 0x7FFFFFFE, &idx), 0);
    EXPECT_EQ(idx, 0x10000u);
    EXPECT_EQ(g_live, 4);
    EXPECT_EQ(LBITMAP_Test(c.bm, 0x10000), 1);
    ASSERT_EQ(LBITMAP_AllocRange(c.bm, 0x10000, 0x7FFFFFFE, &idx), 0);
    EXPECT_EQ(idx, 0x10001u);
    EXPECT_EQ(g_live, 4);
}

TEST(LargeBitmap, FullLeafIsMarkedAndSkipped)
{
    CountedBitmap c;
    uint32_t idx = 0;
    // Fills one leaf exactly. Each call must give the lowest free index, so the results count up
    // from 0 to 255.
    for (uint32_t i = 0; i < 256; i++) {
        ASSERT_EQ(LBITMAP_AllocRange(c.bm, 0, 255, &idx), 0);
        ASSERT_EQ(idx, i);
    }
    EXPECT_NE(LBITMAP_AllocRange(c.bm, 0, 255, &idx), 0);
    // Index 0 takes slot 0 on each level, so child[0] is followed down to the leaf. These pointers
    // stay usable because the leaf keeps bits set through the rest of the test.
    auto *l2 = static_cast<LBitmapInner *>(c.bm->node.child[0]);
    auto *l3 = static_cast<LBitmapInner *>(l2->child[0]);
    auto *leaf = static_cast<LBitmapLeaf *>(l3->child[0]);
    EXPECT_EQ(l3->full[0] & 1, 1u);
    // Punch a hole behind the mark's back: a search that honours the mark
    // cannot see it and goes on to the next leaf.
    leaf->bits[0] &= ~1u;
    ASSERT_EQ(LBITMAP_AllocRange(c.bm, 0, 511, &idx), 0);
    EXPECT_EQ(idx, 256u);
    // Puts the bit back, so that 17 is the only free index in the leaf when the search is tried
    // again.
    leaf->bits[0] |= 1u;

    // A clear removes the marks on its path, so the slot is found again.
    LBITMAP_Clear(c.bm, 17);
    EXPECT_EQ(l3->full[0] & 1, 0u);
    EXPECT_EQ(LBITMAP_FindZero(c.bm, 0, 511), 17);
    ASSERT_EQ(LBITMAP_AllocRange(c.bm, 0, 511, &idx), 0);
    EXPECT_EQ(idx, 17u);
}

TEST(LargeBitmap, ClearingTheLastBitFreesThePath)
{
    CountedBitmap c;
    ASSERT_EQ(LBITMAP_Set(c.bm, 0x12345678), 0);
    EXPECT_EQ(g_live, 4);
    // This index shares the leaf with the set bit but is itself clear, so the path must survive.
    LBITMAP_Clear(c.bm, 0x12345679);  // a neighbour: nothing to free
    EXPECT_EQ(g_live, 4);
    // The leaf becomes empty, then its parent, then the node above; all three go and the root
    // stays.
    LBITMAP_Clear(c.bm, 0x12345678);
    EXPECT_EQ(g_live, 1);
    uint32_t idx;
    EXPECT_EQ(LBITMAP_FindFirst(c.bm, &idx), RC_NOT_FOUND);
    LBITMAP_Clear(c.bm, 0x12345678);  // nothing there
    EXPECT_EQ(g_live, 1);
}

TEST(LargeBitmap, FindFirstAndNext)
{
    CountedBitmap c;
    ASSERT_EQ(LBITMAP_Set(c.bm, 0xFF05), 0);
    uint32_t idx = 0;
    ASSERT_EQ(LBITMAP_FindFirst(c.bm, &idx), 0);
    EXPECT_EQ(idx, 0xFF05u);
    // The search starts at 0xFF00, one past a leaf's last index, so the carry into the next leaf
    // is tested.
    ASSERT_EQ(LBITMAP_FindNext(c.bm, 0xFEFF, &idx), 0);
    EXPECT_EQ(idx, 0xFF05u);
    EXPECT_EQ(LBITMAP_FindNext(c.bm, 0xFF05, &idx), RC_NOT_FOUND);
    ASSERT_EQ(LBITMAP_FindNext(c.bm, 0xFFFFFFFF, &idx), 0);  // wraps to 0
    EXPECT_EQ(idx, 0xFF05u);
    ASSERT_EQ(LBITMAP_Set(c.bm, 0xFFFFFFFF), 0);
    ASSERT_EQ(LBITMAP_FindNext(c.bm, 0xFF05, &idx), 0);
    EXPECT_EQ(idx, 0xFFFFFFFFu);
}

TEST(LargeBitmap, TestCreatesNothingAndBadRangesFail)
{
    CountedBitmap c;
    EXPECT_EQ(LBITMAP_Test(c.bm, 0xABCDEF01), 0);
    EXPECT_EQ(g_live, 1);
    uint32_t idx;
    // A range with its low end above its high end must fail before it makes nodes.
    EXPECT_NE(LBITMAP_AllocRange(c.bm, 5, 3, &idx), 0);
    EXPECT_EQ(g_live, 1);
    // The result is a 64-bit signed value, so the highest index comes back as a positive number
    // that cannot be mistaken for a negative error code.
    EXPECT_EQ(LBITMAP_FindZero(c.bm, 0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFF);
    EXPECT_EQ(g_live, 1);  // the probe's nodes are gone again
    ASSERT_EQ(LBITMAP_Set(c.bm, 0xFFFFFFFF), 0);
    EXPECT_EQ(LBITMAP_FindZero(c.bm, 0xFFFFFFFF, 0xFFFFFFFF), RC_NOT_FOUND);
    LBITMAP_Reset(c.bm);
    EXPECT_EQ(g_live, 1);
    EXPECT_EQ(LBITMAP_Test(c.bm, 0xFFFFFFFF), 0);
}

TEST(LargeBitmap, SetFailureLeavesNoEmptyNodes)
{
    // Static, because a lambda that captures anything could not become the plain function pointer
    // that AllocOps holds.
    static int budget;
    AllocOps ops = {[](uint32_t size, const char *, int) -> void * {
                        // The budget drops on refused calls too and is not given back on free, so
                        // the test sets it anew before each step.
                        if (budget-- <= 0) return nullptr;
                        g_live++;
                        return std::malloc(size);
                    },
                    _count_free};
    g_live = 0;
    budget = 1;
    LargeBitmap *bm = LBITMAP_Create(&ops, 0);
    ASSERT_NE(bm, nullptr);
    budget = 2;  // levels 2 and 3 can be made, the leaf cannot
    EXPECT_EQ(LBITMAP_Set(bm, 0x01020304), RC_NO_MEMORY);
    EXPECT_EQ(g_live, 1);
    // The same shortage is tried through the allocation path, which must also free the two nodes
    // it managed to make.
    budget = 2;
    uint32_t idx;
    EXPECT_NE(LBITMAP_AllocRange(bm, 0, 10, &idx), 0);
    EXPECT_EQ(g_live, 1);
    LBITMAP_Destroy(bm);
    EXPECT_EQ(g_live, 0);
}

// Random operations in a few clusters that straddle node boundaries,
// checked against std::set; the node count is checked too, so empty nodes
// must be freed.
TEST(LargeBitmap, RandomOperationsMatchASetModel)
{
    // With the span of 0x300, the second cluster crosses a 16-bit boundary at 0x10000, the third a
    // 24-bit one at 0x01000000 and the fourth the middle of the index range. The last ends exactly
    // at 0xFFFFFFFF, so no sum overflows.
    const uint32_t bases[] = {0, 0xFF80, 0x00FFFF80, 0x7FFFFF00, 0xFFFFFD00};
    const uint32_t span = 0x300;
    std::mt19937 rng(12345);
    CountedBitmap c;
    std::set<uint32_t> model;
    auto pick = [&] { return bases[rng() % 5] + rng() % span; };

    for (int step = 0; step < 12000; step++) {
        uint32_t op = rng() % 8;
        uint32_t i = pick();
        switch (op) {
        case 0:
        case 1: {
            ASSERT_EQ(LBITMAP_Set(c.bm, i), 0);
            model.insert(i);
            break;
        }
        case 2:
        case 3:
            LBITMAP_Clear(c.bm, i);
            model.erase(i);
            break;
        case 4:
        case 5: {
            // Both ends come from one cluster, which keeps the model's scan below 0x300 steps long
            // or so.
            uint32_t base = bases[rng() % 5];
            uint32_t lo = base + rng() % span, hi = base + rng() % span;
            if (lo > hi) std::swap(lo, hi);
            int64_t want = -1;
            // The counter is 64 bits wide because hi can be 0xFFFFFFFF; a 32-bit one would wrap to
            // 0 and the loop would not end.
            for (uint64_t k = lo; k <= hi; k++) {
                if (!model.count(static_cast<uint32_t>(k))) {
                    want = static_cast<int64_t>(k);
                    break;
                }
            }
            uint32_t got = 0;
            if (op == 4) {
                int rc = LBITMAP_AllocRange(c.bm, lo, hi, &got);
                if (want < 0) {
                    ASSERT_NE(rc, 0);
                } else {
                    ASSERT_EQ(rc, 0);
                    ASSERT_EQ(got, static_cast<uint32_t>(want));
                    model.insert(got);
                }
            } else {
                // Finding must not reserve the index, so unlike the allocation branch the model is
                // left unchanged.
                ASSERT_EQ(LBITMAP_FindZero(c.bm, lo, hi), want < 0 ? -20 : want);
            }
            break;
        }
        case 6: {
            uint32_t got = 0;
            // The search after the last index starts over at 0.
            auto it = i == 0xFFFFFFFF ? model.begin() : model.upper_bound(i);
            if (it == model.end()) {
                ASSERT_EQ(LBITMAP_FindNext(c.bm, i, &got), RC_NOT_FOUND);
            } else {
                ASSERT_EQ(LBITMAP_FindNext(c.bm, i, &got), 0);
                ASSERT_EQ(got, *it);
            }
            if (model.empty()) {
                ASSERT_EQ(LBITMAP_FindFirst(c.bm, &got), RC_NOT_FOUND);
            } else {
                ASSERT_EQ(LBITMAP_FindFirst(c.bm, &got), 0);
                ASSERT_EQ(got, *model.begin());
            }
            break;
        }
        default: ASSERT_EQ(LBITMAP_Test(c.bm, i), model.count(i) ? 1 : 0); break;
        }
        // Counting the expected nodes goes through the whole model, so it is done on one step in
        // 16.
        if (step % 16 == 0) {
            ASSERT_EQ(g_live, _expected_nodes(model)) << "step " << step;
        }
    }
    EXPECT_EQ(g_live, _expected_nodes(model));
    // A full walk gives the model's order.
    std::vector<uint32_t> walked;
    uint32_t idx;
    for (int rc = LBITMAP_FindFirst(c.bm, &idx); rc == 0; rc = LBITMAP_FindNext(c.bm, idx, &idx)) {
        walked.push_back(idx);
        // The step after the last index wraps to 0, so without this break the walk would start
        // again and not end.
        if (idx == 0xFFFFFFFF) break;
    }
    EXPECT_EQ(walked, std::vector<uint32_t>(model.begin(), model.end()));
}
