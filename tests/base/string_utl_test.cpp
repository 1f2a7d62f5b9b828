/*
 * Checks the growable string through its public calls and also through its length, capacity,
 * offset and block fields. The stored length counts the terminating NUL, so an empty string
 * normally has length 1, but dropping the whole text leaves 0. The tests cover both empty states,
 * since reading, comparing, copying and appending must treat them alike.
 */
#include "base/err_utl.h"
#include "base/string_utl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(String, AppendGrowsByDoubling)
{
    VBufString *s = STRING_Create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 1u);
    EXPECT_EQ(STRING_GetLength(s), 0u);
    EXPECT_STREQ(STRING_Get(s), "");
    std::vector<uint64_t> caps;
    for (const char *t : {"ab", "cde", "", "fghij"}) {
        ASSERT_EQ(STRING_Append(s, t), 0);
        caps.push_back(s->capacity);
    }
    EXPECT_STREQ(STRING_Get(s), "abcdefghij");
    EXPECT_EQ(STRING_GetLength(s), 10u);
    EXPECT_EQ(s->length, 11u);
    // Capacity doubles when the text and its NUL no longer fit: 3 holds "ab", 6 holds "abcde", the
    // empty append changes nothing, and 11 needed bytes take it to 12.
    EXPECT_EQ(caps, (std::vector<uint64_t>{3, 6, 6, 12}));
    EXPECT_EQ(STRING_Delete(s), 0);
    EXPECT_EQ(STRING_Delete(nullptr), 0);
}

TEST(String, DropHead)
{
    VBufString *s = STRING_Create();
    STRING_Append(s, "abcdefghij");
    STRING_DropHead(s, 3);
    EXPECT_STREQ(STRING_Get(s), "defghij");
    // The remaining text starts at the front of the block again, not behind an offset.
    EXPECT_EQ(s->offset, 0u);
    STRING_DropHead(s, 100);
    // Dropping more than there is removes the NUL too, so GetLength must not compute 0 - 1.
    EXPECT_EQ(s->length, 0u);
    EXPECT_EQ(STRING_GetLength(s), 0u);
    EXPECT_STREQ(STRING_Get(s), "");  // reads as empty, not as the old text
    EXPECT_EQ(STRING_CompareText(s, ""), 0);
    EXPECT_LT(STRING_CompareText(s, "d"), 0);
    ASSERT_EQ(STRING_Append(s, "xy"), 0);
    EXPECT_STREQ(STRING_Get(s), "xy");
    STRING_Delete(s);
}

TEST(String, SetClearCopyCompare)
{
    VBufString *a = STRING_Create();
    VBufString *b = STRING_Create();
    STRING_Set(a, "hello");
    // The first difference is 'o' against the NUL, and 'o' is 111.
    EXPECT_EQ(STRING_CompareText(a, "hell"), 111);
    EXPECT_EQ(STRING_CompareText(a, "hello"), 0);
    EXPECT_LT(STRING_CompareText(a, "hello!"), 0);
    ASSERT_EQ(STRING_Copy(b, a), 0);
    EXPECT_EQ(STRING_Compare(a, b), 0);
    STRING_AppendString(b, a);
    EXPECT_STREQ(STRING_Get(b), "hellohello");
    // Source and target share one block here, which may have to grow during the append.
    STRING_AppendString(b, b);  // its own text
    EXPECT_STREQ(STRING_Get(b), "hellohellohellohello");
    EXPECT_GT(STRING_Compare(b, a), 0);

    // Clear keeps the allocation for reuse, so the block pointer must stay the same.
    uint8_t *block = b->block;
    STRING_Clear(b);
    EXPECT_EQ(b->block, block);
    EXPECT_EQ(b->length, 1u);
    EXPECT_STREQ(STRING_Get(b), "");
    EXPECT_LT(STRING_Compare(b, a), 0);

    // An emptied string copied over a longer one leaves no old text visible.
    STRING_DropHead(b, 10);
    STRING_Copy(a, b);
    EXPECT_STREQ(STRING_Get(a), "");
    EXPECT_EQ(STRING_Compare(a, b), 0);
    STRING_AppendString(a, b);  // a length-0 other still leaves a NUL behind
    EXPECT_EQ(a->length, 1u);
    EXPECT_STREQ(STRING_Get(a), "");
    STRING_Delete(a);
    STRING_Delete(b);
}

}  // namespace
