/*
 * Checks a table of debug switches whose named rows point at bits in an array of words. Bits are
 * set and cleared by category and item or by row index, and read by word and mask; the last test
 * follows printed prefixes through a registered output into a vector. Expected words and prefixes
 * derive from kRows.
 */
#include "framework/dbg_switch.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const DbgSwitchRow kRows[] = {
    {"link", "rx", 0, 1},  {"link", "tx", 0, 2}, {"peer", "rx", 1, 1},
    {"peer", "add", 1, 4}, {"nat", "tx", 1, 8},  {nullptr, nullptr, 0, 0},
};

// t points at this object's own words, so a copied Table would still change the original's words.
struct Table {
    uint32_t words[2] = {};
    DbgSwitchTable t{"ovly", words, kRows, 2};
};

TEST(DbgSwitch, SetAndClearByCategoryAndItem)
{
    struct Case {
        const char *category;
        const char *item;
        int matched;
        uint32_t w0, w1;
    };
    // w0 and w1 are the OR of the matched masks: all/all gives 1|2 = 3 and 1|4|8 = 13. Matching is
    // case-sensitive.
    const Case cases[] = {
        {"all", "all", 5, 3, 13}, {"all", "rx", 2, 1, 1},  {"all", "tx", 2, 2, 8},
        {"link", "all", 2, 3, 0}, {"peer", "rx", 1, 0, 1}, {"peer", "tx", 0, 0, 0},
        {"ALL", "rx", 0, 0, 0},   {"all", "ALL", 0, 0, 0}, {"nope", "all", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.category) + "/" + c.item);
        Table t;
        EXPECT_EQ(c.matched, DBG_SetSwitch(&t.t, c.category, c.item));
        EXPECT_EQ(c.w0, t.words[0]);
        EXPECT_EQ(c.w1, t.words[1]);

        DBG_SetAllWords(&t.t);
        EXPECT_EQ(c.matched, DBG_ClearSwitch(&t.t, c.category, c.item));
        EXPECT_EQ(~c.w0, t.words[0]);
        EXPECT_EQ(~c.w1, t.words[1]);
    }
}

TEST(DbgSwitch, RowBitsAndOutOfRange)
{
    Table t;
    // The row only picks the word; the mask is the caller's. Row 3 puts 0x30 in word 1, and
    // clearing 0x10 through row 2 leaves 0x20.
    EXPECT_EQ(0, DBG_SetRowBits(&t.t, 3, 0x30));
    EXPECT_EQ(0x30u, t.words[1]);
    EXPECT_EQ(0, DBG_ClearRowBits(&t.t, 2, 0x10));
    EXPECT_EQ(0x20u, t.words[1]);
    // Index 5 is the null row that ends kRows.
    EXPECT_EQ(RC_OUT_OF_RANGE, DBG_SetRowBits(&t.t, 5, 1));
    EXPECT_EQ(RC_NULL_PARAM, DBG_SetRowBits(nullptr, 0, 1));

    const DbgSwitchRow bad_rows[] = {{"x", "y", 7, 1}, {nullptr, nullptr, 0, 0}};
    DbgSwitchTable bad{"bad", t.words, bad_rows, 2};
    EXPECT_EQ(0, DBG_SetSwitch(&bad, "all", "all"));  // word beyond the table
    EXPECT_EQ(RC_OUT_OF_RANGE, DBG_SetRowBits(&bad, 0, 1));
    EXPECT_EQ(0x20u, t.words[1]);

    EXPECT_EQ(1, DBG_IsOn(&t.t, 1, 0x20));
    EXPECT_EQ(0, DBG_IsOn(&t.t, 1, 1));
    EXPECT_EQ(0, DBG_IsOn(&t.t, 9, 1));
}

void _sink(const char *text, void *user)
{
    std::vector<std::string> *lines;
    // user holds the bytes of a pointer, so the pointer is copied out, not cast.
    std::memcpy(&lines, user, sizeof(lines));
    lines->push_back(text);
}

TEST(DbgSwitch, PrefixNamesTheFirstRowWithWordAndBit)
{
    std::vector<std::string> lines;
    unsigned char user[IC_USER_SIZE] = {};
    std::vector<std::string> *p = &lines;
    std::memcpy(user, &p, sizeof(p));
    IcOutput *out = IC_RegOutput(_sink, user, IC_LEVEL_INFO);
    ASSERT_NE(nullptr, out);
    testing::internal::CaptureStdout();
    Table t;
    DBG_PrintPrefix(&t.t, 1, 4);
    DBG_PrintPrefix(&t.t, 1, 2);  // no row has it
    DBG_PrintPrefix(&t.t, 0, 1);
    testing::internal::GetCapturedStdout();
    IC_UnRegOutput(out);
    EXPECT_EQ((std::vector<std::string>{"[ovly:peer:add] ", "[ovly:link:rx] "}), lines);
}

}  // namespace
