/*
 * Tests a table that finds functions by name and calls them with a variable number of arguments.
 * FUNCTBL_ADAPT wraps a C++ function so that parameters of different types are taken from one
 * uniform argument list and the result comes back as an integer. The small functions here probe
 * one conversion apiece. The table is shared by the whole process and entries stay until deleted,
 * so the tests use different names.
 */
#include "framework/functbl_bs.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char *ExePath() { return "/opt/ovly/"; }

// The weights differ, so swapped or missing arguments change the sum. With 1 to 10 it is the sum
// of their squares, 385.
int Sum10(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j)
{
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j;
}

int IsAllOnes32(uint64_t x) { return x == 0xFFFFFFFFull; }
uint64_t High(uint64_t x) { return x >> 32; }
int Deref(const int *p) { return *p; }
// Has no result, is noexcept and takes a narrow parameter, so the adapter has to cope with all
// three.
void Store(int *p, unsigned char v) noexcept { *p = v; }
int One() { return 1; }
int Two() { return 2; }

TEST(FuncTbl, CallsByNameThroughAdapters)
{
    ASSERT_EQ(0, FUNCTBL_Add("T_ExePath", FUNCTBL_ADAPT(ExePath), 0, nullptr));
    ASSERT_EQ(0, FUNCTBL_Add("T_Sum10", FUNCTBL_ADAPT(Sum10), 0, nullptr));
    ASSERT_EQ(0, FUNCTBL_Add("T_IsAllOnes32", FUNCTBL_ADAPT(IsAllOnes32), 0, nullptr));
    ASSERT_EQ(0, FUNCTBL_Add("T_High", FUNCTBL_ADAPT(High), 0, nullptr));
    ASSERT_EQ(0, FUNCTBL_Add("T_Deref", FUNCTBL_ADAPT(Deref), 0, nullptr));
    ASSERT_EQ(0, FUNCTBL_Add("T_Store", FUNCTBL_ADAPT(Store), 0, nullptr));

    // The pointer has to survive the trip through the integer result at full width.
    EXPECT_EQ(reinterpret_cast<intptr_t>(ExePath()), FUNCTBL_Call("T_ExePath", 0));
    EXPECT_STREQ("/opt/ovly/", reinterpret_cast<const char *>(FUNCTBL_Call("T_ExePath", 0)));
    EXPECT_EQ(385, FUNCTBL_Call("T_Sum10", 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
    // Only the first `count` arguments reach the function; the rest are 0.
    EXPECT_EQ(1 + 4, FUNCTBL_Call("T_Sum10", 2, 1, 2, 3));
    EXPECT_EQ(0, FUNCTBL_Call("T_Sum10", 0, 1, 2));
    // 32-bit arguments are zero-extended; wider ones pass whole.
    EXPECT_EQ(1, FUNCTBL_Call("T_IsAllOnes32", 1, -1));
    EXPECT_EQ(0, FUNCTBL_Call("T_High", 1, -1));
    EXPECT_EQ(7, FUNCTBL_Call("T_High", 1, uint64_t{7} << 32));
    int x = 42;
    EXPECT_EQ(42, FUNCTBL_Call("T_Deref", 1, &x));
    // A function without a result reports 0, and 0x1FF is cut to 0xFF for the unsigned char
    // parameter.
    EXPECT_EQ(0, FUNCTBL_Call("T_Store", 2, &x, 0x1FF));
    EXPECT_EQ(0xFF, x);
}

TEST(FuncTbl, TooManyArgumentsAndUnknownNames)
{
    ASSERT_EQ(0, FUNCTBL_Add("T_One", FUNCTBL_ADAPT(One), 0, nullptr));
    testing::internal::CaptureStdout();
    // Ten arguments is the limit. None are passed here, so the count has to be refused before any
    // argument is read.
    EXPECT_EQ(-1, FUNCTBL_Call("T_One", 11));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Args count is too large!")) << out;
    EXPECT_EQ(RC_NO_SUCH, FUNCTBL_Call("T_NotThere", 0));
    EXPECT_EQ(RC_NO_SUCH, FUNCTBL_CallArgs(nullptr, 0, nullptr));
    EXPECT_EQ(RC_NULL_PARAM, FUNCTBL_Add(nullptr, FUNCTBL_ADAPT(One), 0, nullptr));
    EXPECT_EQ(RC_NULL_PARAM, FUNCTBL_Add("T_Null", nullptr, 0, nullptr));
}

TEST(FuncTbl, SameBucketNamesAndDuplicates)
{
    // "ab" and "ba" have the same byte sum, so they share a bucket.
    ASSERT_EQ(0, FUNCTBL_Add("ab", FUNCTBL_ADAPT(One), 1, "first"));
    ASSERT_EQ(0, FUNCTBL_Add("ba", FUNCTBL_ADAPT(Two), 2, "second"));
    EXPECT_EQ(1, FUNCTBL_Call("ab", 0));
    EXPECT_EQ(2, FUNCTBL_Call("ba", 0));

    // A second entry under the same name is accepted and hidden behind the first one until that is
    // deleted.
    ASSERT_EQ(0, FUNCTBL_Add("T_Dup", FUNCTBL_ADAPT(One), 10, "one"));
    ASSERT_EQ(0, FUNCTBL_Add("T_Dup", FUNCTBL_ADAPT(Two), 20, "two"));
    int value = 0;
    char data[8] = "x";
    EXPECT_EQ(FUNCTBL_ADAPT(One), FUNCTBL_Find("T_Dup", &value, data, sizeof(data)));
    EXPECT_EQ(10, value);
    EXPECT_STREQ("one", data);
    // Removes one entry, the older, and so uncovers the second.
    EXPECT_EQ(0, FUNCTBL_Del("T_Dup"));
    EXPECT_EQ(2, FUNCTBL_Call("T_Dup", 0));
    EXPECT_EQ(0, FUNCTBL_Del("T_Dup"));
    EXPECT_EQ(RC_NO_SUCH, FUNCTBL_Call("T_Dup", 0));
    EXPECT_EQ(0, FUNCTBL_Del("T_Dup"));  // none left: still 0

    ASSERT_EQ(0, FUNCTBL_Add("T_LongData", FUNCTBL_ADAPT(One), 0, "a long data text"));
    // Longer data is cut to fit: four characters and the terminator.
    char small[5];
    EXPECT_NE(nullptr, FUNCTBL_Find("T_LongData", nullptr, small, sizeof(small)));
    EXPECT_STREQ("a lo", small);
    // The value and data outputs are optional.
    EXPECT_NE(nullptr, FUNCTBL_Find("ab", nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, FUNCTBL_Find("T_Nope", &value, data, sizeof(data)));
}

}  // namespace
