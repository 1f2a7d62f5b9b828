/*
 * Exercises a list of unique keys, each with a pointer and a length, kept in order for iteration.
 * Matching a key ignores case while ordering goes by its bytes, so the spelling last set decides
 * where an item stands. Data with a length is copied into the list; with length zero the pointer
 * itself is stored. Iteration finds its place through the key of the item passed in, which
 * therefore need not belong to the list.
 */
#include "base/kd_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> _keys(KDList *list)
{
    std::vector<std::string> out;
    // Null fetches the first item, and each item then leads to the one after it.
    for (KdItem *it = KD_GetNext(list, nullptr); it; it = KD_GetNext(list, it)) out.push_back(it->key);
    return out;
}

StrSlice _bytes(const char *s) { return SLICE_FromStr(s); }

}  // namespace

TEST(KdList, KeysStayInByteOrder)
{
    KDList *l = KD_Create();
    // Setting A replaces a and also moves it: B, Ba, a, ab becomes A, B, Ba, ab.
    for (const char *k : {"b", "a", "Ba", "B", "ab", "A"}) ASSERT_EQ(KD_SetInt(l, k, 1), 0) << k;
    // Upper case sorts before lower case; "A" and "a" are one key (the later spelling stays).
    EXPECT_EQ(_keys(l), (std::vector<std::string>{"A", "B", "Ba", "ab"}));
    KD_Destroy(l);
}

TEST(KdList, ReplaceIgnoresCaseAndKeepsTheNewSpelling)
{
    KDList *l = KD_Create();
    StrSlice v1 = _bytes("one"), v2 = _bytes("second");
    ASSERT_EQ(KD_Set(l, "Content-Type", &v1), 0);
    ASSERT_EQ(KD_Set(l, "content-type", &v2), 0);
    EXPECT_EQ(_keys(l), (std::vector<std::string>{"content-type"}));
    KdData *d = KD_Find(l, "CONTENT-TYPE");
    ASSERT_NE(d, nullptr);
    // The string is built from the stored length, so the test does not rely on a terminator after
    // the data.
    EXPECT_EQ(std::string(static_cast<char *>(d->data), d->length), "second");
    EXPECT_NE(d->data, v2.ptr);                     // a copy
    EXPECT_EQ(KD_Find(l, "content-typ"), nullptr);  // lengths must match
    KD_Destroy(l);
}

TEST(KdList, WordsAreStoredWithoutACopy)
{
    KDList *l = KD_Create();
    static int target;
    StrSlice ptr = {reinterpret_cast<const char *>(&target), 0};
    ASSERT_EQ(KD_Set(l, "ptr", &ptr), 0);
    EXPECT_EQ(KD_Find(l, "PTR")->data, &target);
    EXPECT_EQ(KD_Find(l, "ptr")->length, 0u);
    ASSERT_EQ(KD_SetInt(l, "n", -42), 0);
    EXPECT_EQ(KD_GetInt(l, "N"), -42);
    // A missing key reads as 0, the same as a stored zero; KD_Find can tell the two apart.
    EXPECT_EQ(KD_GetInt(l, "missing"), 0);
    ASSERT_EQ(KD_SetInt(l, "n", 7), 0);
    EXPECT_EQ(KD_GetInt(l, "n"), 7);
    KD_Destroy(l);
}

TEST(KdList, NullArgumentsAndDelete)
{
    KDList *l = KD_Create();
    StrSlice v = _bytes("x");
    EXPECT_EQ(KD_Set(nullptr, "k", &v), -11);
    EXPECT_EQ(KD_Set(l, nullptr, &v), -11);
    EXPECT_EQ(KD_Set(l, "k", nullptr), -11);
    // A null pointer with a length promises bytes that are not there and is refused, unlike a
    // valid pointer with length zero.
    StrSlice no_bytes = {nullptr, 4};
    EXPECT_EQ(KD_Set(l, "k", &no_bytes), -11);
    EXPECT_EQ(KD_SetInt(l, nullptr, 1), -11);
    for (const char *k : {"x", "y", "z"}) KD_SetInt(l, k, 1);
    KD_Del(l, "Y");
    KD_Del(l, "nothing");
    EXPECT_EQ(_keys(l), (std::vector<std::string>{"x", "z"}));

    // A cursor with an empty key starts over; one that is not in the list
    // continues behind its key.
    KdItem empty = {const_cast<char *>(""), {}};
    EXPECT_STREQ(KD_GetNext(l, &empty)->key, "x");
    KdItem mid = {const_cast<char *>("y"), {}};
    // y was deleted above, so the cursor matches no item and the next greater key follows.
    EXPECT_STREQ(KD_GetNext(l, &mid)->key, "z");

    std::vector<std::string> walked;
    KD_Walk(
        l, [](KdItem *it, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(it->key); }, &walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"x", "z"}));
    KD_Walk(nullptr, nullptr, nullptr);
    KD_Destroy(l);
    KD_Destroy(nullptr);
}
