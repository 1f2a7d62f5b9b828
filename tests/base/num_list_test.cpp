/*
 * Tests lists of inclusive number ranges: parsing them from text, searching and editing them, and
 * merging them into a minimal sorted form. The tables fix the exact result for each input, and a
 * random test compares merged lists with a plain set of the values they should cover. A list has
 * to be initialised before use and cleared at the end, since it owns its range nodes.
 */
#include "base/err_utl.h"
#include "base/num_list.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Copies the ranges in list order, so comparing the result also checks the order and not just the
// contents.
Ranges _ranges(const NumList *l)
{
    Ranges out;
    LIST_FOREACH(&l->ranges, n)
    {
        const NumRange *r = LIST_ENTRY(n, const NumRange, node);
        out.emplace_back(r->low, r->high);
    }
    return out;
}

}  // namespace

TEST(NumList, ParseElementTable)
{
    // A missing upper bound makes a single value, so "5-" is 5 to 5, but a missing lower bound is
    // an error. Either separator works, yet only one may appear, and the bounds must not run
    // backwards.
    struct {
        const char *text;
        int rc;
        uint32_t low, high;
    } cases[] = {
        {"7", 0, 7, 7},
        {"3-9", 0, 3, 9},
        {"3/9", 0, 3, 9},
        {" 3 - 9\t", 0, 3, 9},
        {"\r\n5\n", 0, 5, 5},
        {"5-", 0, 5, 5},
        {"5-5", 0, 5, 5},
        {"4294967295", 0, 4294967295u, 4294967295u},
        {"9-3", RC_ERROR, 0, 0},
        {"-5", RC_ERROR, 0, 0},
        {"", RC_ERROR, 0, 0},
        {"  ", RC_ERROR, 0, 0},
        {"x", RC_ERROR, 0, 0},
        {"1-x", RC_ERROR, 0, 0},
        {"1-2-3", RC_ERROR, 0, 0},
        {"1/2-3", RC_ERROR, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // 111 and 222 are markers: if lo still holds 111 after a failure, the parser did not write
        // it.
        uint32_t lo = 111, hi = 222;
        ERR_Clear();
        EXPECT_EQ(NumList_ParseElement(SLICE_FromStr(c.text), &lo, &hi), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(lo, c.low);
            EXPECT_EQ(hi, c.high);
        } else {
            EXPECT_EQ(ERR_GetCode(), RC_ERROR);
            EXPECT_EQ(lo, 111u);
        }
    }
}

TEST(NumList, ParseHexPrefixTable)
{
    // The number after the slash is how many top bits of the 64-bit value are kept. With 60, the
    // low four bits of 0xab are cleared, giving 0xa0. A missing length means 64, 100 is cut to 64,
    // and 0 keeps nothing. A text without hex digits such as zz reads as 0, while an empty value
    // fails.
    struct {
        const char *text;
        int rc;
        uint64_t value;
        uint8_t bits;
    } cases[] = {
        {"ffffffffffffffff/8", 0, 0xff00000000000000ull, 8},
        {"0x12345678abcdef01/100", 0, 0x12345678abcdef01ull, 64},
        {"1234", 0, 0x1234, 64},
        {" ab / 60 ", 0, 0xa0, 60},
        {"ff/0", 0, 0, 0},
        {"ff/64", 0, 0xff, 64},
        {"ff/", 0, 0xff, 64},
        {"zz/8", 0, 0, 8},
        {"", RC_ERROR, 0, 0},
        {" /8", RC_ERROR, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 5;
        uint8_t b = 5;
        EXPECT_EQ(NumList_ParseHexPrefix(SLICE_FromStr(c.text), &v, &b), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(b, c.bits);
        } else {
            EXPECT_EQ(v, 5u);
        }
    }
}

TEST(NumList, ParseKeepsGoodElements)
{
    NumList l;
    NumList_Init(&l);
    EXPECT_EQ(NumList_Parse(&l, "1-3,8, 10/12 "), 0);
    EXPECT_EQ(_ranges(&l), (Ranges{{1, 3}, {8, 8}, {10, 12}}));
    NumList_Clear(&l);
    // A bad element makes the result negative but does not stop the parse or undo the rest, so a
    // caller that wants all or nothing has to clear the list itself.
    EXPECT_LT(NumList_Parse(&l, "1,x,5-2,7"), 0);
    EXPECT_EQ(_ranges(&l), (Ranges{{1, 1}, {7, 7}}));
    NumList_Clear(&l);
    EXPECT_LT(NumList_Parse(&l, ""), 0);
    EXPECT_LT(NumList_Parse(&l, "1,"), 0);  // the empty last element fails
    EXPECT_EQ(_ranges(&l), (Ranges{{1, 1}}));
    NumList_Clear(&l);
    EXPECT_TRUE(LIST_IsEmpty(&l.ranges));
}

TEST(NumList, FindDelSpliceContains)
{
    NumList a, b;
    NumList_Init(&a);
    NumList_Init(&b);
    ASSERT_EQ(NumList_AddRange(&a, 5, 9), 0);
    ASSERT_EQ(NumList_AddRange(&b, -3, -1), 0);
    ASSERT_EQ(NumList_AddRange(&b, 20, 30), 0);
    EXPECT_EQ(NumList_Contains(&a, 7), 1);
    EXPECT_EQ(NumList_Contains(&a, 10), 0);
    // Moves the ranges of b to the end of a without sorting. b is left empty, so only a needs
    // clearing at the end.
    NumList_Splice(&a, &b);
    EXPECT_TRUE(LIST_IsEmpty(&b.ranges));
    EXPECT_EQ(_ranges(&a), (Ranges{{5, 9}, {-3, -1}, {20, 30}}));
    EXPECT_EQ(NumList_Contains(&a, -2), 1);
    NumRange *r = NumList_Find(&a, 20, 30);
    ASSERT_NE(r, nullptr);
    // The search wants both bounds to match exactly; overlapping is not enough.
    EXPECT_EQ(NumList_Find(&a, 20, 31), nullptr);
    NumList_Remove(&a, r);
    EXPECT_EQ(NumList_DelRange(&a, 5, 9), 0);
    // Deleting a range that is not there also reports success.
    EXPECT_EQ(NumList_DelRange(&a, 5, 9), 0);
    EXPECT_EQ(_ranges(&a), (Ranges{{-3, -1}}));
    NumList_Clear(&a);
}

TEST(NumList, MergeTable)
{
    struct {
        Ranges in, want;
    } cases[] = {
        {{{1, 5}, {3, 4}, {6, 9}, {1, 2}}, {{1, 9}}},
        {{{1, 5}, {3, 8}}, {{1, 8}}},  // starts inside an earlier range
        {{{10, 12}, {1, 2}, {4, 5}}, {{1, 2}, {4, 5}, {10, 12}}},
        {{{1, 5}, {2, 8}, {3, 4}, {9, 9}}, {{1, 9}}},
        {{{INT64_MAX - 1, INT64_MAX}, {0, 0}}, {{0, 0}, {INT64_MAX - 1, INT64_MAX}}},
        {{}, {}},
    };
    // Ranges that only touch are joined too: 1-5 and 6-9 become 1-9. The case with INT64_MAX
    // matters because the value after its upper bound does not fit in 64 bits, so a plain high + 1
    // would overflow.
    for (const auto &c : cases) {
        NumList l;
        NumList_Init(&l);
        for (auto [lo, hi] : c.in) NumList_AddRange(&l, lo, hi);
        NumList_Merge(&l);
        EXPECT_EQ(_ranges(&l), c.want);
        NumList_Clear(&l);
    }
    NumList l;
    NumList_Init(&l);
    for (auto [lo, hi] : Ranges{{1, 5}, {3, 4}, {6, 9}, {1, 2}}) NumList_AddRange(&l, lo, hi);
    // Unlike a merge, this keeps touching ranges apart. Once 1-2 is taken, 1-5 is left with 3-5,
    // 3-4 lies wholly inside that and goes, and 6-9 stays as it is.
    NumList_RemoveOverlap(&l);
    EXPECT_EQ(_ranges(&l), (Ranges{{1, 2}, {3, 5}, {6, 9}}));
    NumList_Clear(&l);
}

// Merged lists must cover exactly the values of their input, with ranges
// sorted, disjoint and not adjacent.
TEST(NumList, MergeRandomModel)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        NumList l;
        NumList_Init(&l);
        std::set<int64_t> model;
        int n = static_cast<int>(rng() % 8);
        for (int i = 0; i < n; i++) {
            // Low bounds reach 39 and widths add up to 7, so no value exceeds 46. The lookups from
            // -1 to 49 below therefore also try values outside the model on both sides.
            int64_t lo = rng() % 40, hi = lo + rng() % 8;
            NumList_AddRange(&l, lo, hi);
            for (int64_t v = lo; v <= hi; v++) model.insert(v);
        }
        NumList_Merge(&l);
        Ranges got = _ranges(&l);
        std::set<int64_t> covered;
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_LE(got[i].first, got[i].second);
            if (i) {
                // The + 1 rules out touching ranges as well as overlapping ones.
                ASSERT_GT(got[i].first, got[i - 1].second + 1);
            }
            for (int64_t v = got[i].first; v <= got[i].second; v++) covered.insert(v);
        }
        ASSERT_EQ(covered, model);
        for (int32_t v = -1; v < 50; v++) ASSERT_EQ(NumList_Contains(&l, v), model.count(v) ? 1 : 0);
        NumList_Clear(&l);
    }
}
