/*
 * Exercises a list of key and value strings that is filled by single sets or by parsing separated
 * text, and can be written back as text. Flags given at creation decide whether case matters in
 * keys, whether repeated keys are kept and whether items stay sorted. With no flags, setting a key
 * again drops the old item and appends the new one. Many checks compare the whole list as one
 * string, which covers content and order together, and an allocator with a countdown drives the
 * failure paths.
 */
#include "base/kv_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// "k=v;k=v" of the whole list, written with a roomy buffer.
std::string _text(KVList *l)
{
    char buf[512];
    EXPECT_EQ(KV_ToString(l, ';', '=', sizeof(buf), buf), 0);
    return buf;
}

KVList *_list(uint32_t flags)
{
    // c ends with this call, so the list has to copy what it needs from the configuration.
    KvConfig c = {nullptr, flags};
    return KV_Create(&c);
}

int g_budget = 1 << 30;
// Each request uses up one unit: a budget of 2 grants two requests and refuses those that follow.
// The count keeps falling below zero, so refusals last until a test sets it again.
void *_budget_alloc(uint32_t size, const char *, int) { return g_budget-- > 0 ? std::malloc(size) : nullptr; }
const AllocOps kBudgetOps = {_budget_alloc, std::free};

}  // namespace

TEST(KvList, ParseReplacesOrKeepsDuplicates)
{
    const char *text = "a=1;b=2;a=3";
    KVList *l = _list(0);
    EXPECT_EQ(KV_Parse(l, SLICE_FromStr(text), ';', '='), 0);
    EXPECT_EQ(_text(l), "b=2;a=3");  // the replaced a moves behind b
    KV_Destroy(l);

    l = _list(KV_FLAG_DUP);
    KV_Parse(l, SLICE_FromStr(text), ';', '=');
    EXPECT_EQ(_text(l), "a=1;b=2;a=3");
    EXPECT_STREQ(KV_GetValue(l, "a"), "1");  // the first of the key
    KV_Destroy(l);
}

TEST(KvList, ItemShapes)
{
    KVList *l = _list(KV_FLAG_CASE);
    const struct {
        const char *item;
        int rc;
    } cases[] = {
        {"=x", -13}, {"  =x", -13}, {"", 0}, {" \t\r\n", 0}, {"flag", 0}, {" k = v ", 0}, {"u=a=b", 0}, {"e=", 0},
    };
    // Blanks at the ends are trimmed before the key is checked, so "  =x" fails for its empty key
    // just like "=x". An item that is blank throughout is accepted but adds nothing.
    for (const auto &c : cases) EXPECT_EQ(KV_ParseItem(l, SLICE_FromStr(c.item), '='), c.rc) << c.item;
    EXPECT_STREQ(KV_GetValue(l, "flag"), "");
    EXPECT_STREQ(KV_GetValue(l, "k "), " v");  // only the item's ends are trimmed
    EXPECT_EQ(KV_GetValue(l, "k"), nullptr);
    // The first separator splits the item; later ones belong to the value.
    EXPECT_STREQ(KV_GetValue(l, "u"), "a=b");
    EXPECT_STREQ(KV_GetValue(l, "e"), "");
    EXPECT_EQ(_text(l), "flag=;k = v;u=a=b;e=");
    EXPECT_EQ(KV_ParseItem(nullptr, SLICE_FromStr("a=b"), '='), -11);
    KV_Destroy(l);
}

TEST(KvList, CaseFlag)
{
    KVList *l = _list(0);
    KV_SetValue(l, "Password", "x");
    EXPECT_STREQ(KV_GetValue(l, "PASSWORD"), "x");
    KV_Destroy(l);
    l = _list(KV_FLAG_CASE);
    KV_SetValue(l, "Password", "x");
    EXPECT_EQ(KV_GetValue(l, "PASSWORD"), nullptr);
    // With case significant this is a second key, so nothing is replaced and both items stay.
    KV_SetValue(l, "PASSWORD", "y");
    EXPECT_EQ(_text(l), "Password=x;PASSWORD=y");
    KV_Destroy(l);
}

TEST(KvList, SetValueReplacesRemovesAndKeepsSortedPlace)
{
    KVList *l = _list(KV_FLAG_SORTED);
    for (const char *k : {"m", "c", "x", "a"}) ASSERT_EQ(KV_SetValue(l, k, k), 0);
    EXPECT_EQ(_text(l), "a=a;c=c;m=m;x=x");
    ASSERT_EQ(KV_SetValue(l, "c", "new"), 0);
    EXPECT_EQ(_text(l), "a=a;c=new;m=m;x=x");
    // A null value removes the key, and doing so for an absent key still counts as success.
    ASSERT_EQ(KV_SetValue(l, "m", nullptr), 0);
    EXPECT_EQ(_text(l), "a=a;c=new;x=x");
    EXPECT_EQ(KV_SetValue(l, "absent", nullptr), 0);
    EXPECT_EQ(KV_SetValue(l, nullptr, "v"), -11);
    EXPECT_EQ(KV_SetValue(nullptr, "k", "v"), -11);
    KV_Del(l, "a");
    EXPECT_EQ(_text(l), "c=new;x=x");
    // Sorted parsing with duplicates puts an equal key behind the ones there.
    KV_Destroy(l);
    l = _list(KV_FLAG_SORTED | KV_FLAG_DUP);
    KV_Parse(l, SLICE_FromStr("b=1;a=2;b=3;a=4"), ';', '=');
    EXPECT_EQ(_text(l), "a=2;a=4;b=1;b=3");
    KV_Destroy(l);

    // Unsorted: the replacement goes to the end.
    l = _list(0);
    for (const char *k : {"m", "c", "x"}) KV_SetValue(l, k, "1");
    // C matches the stored c, so the old item goes, and the new one is appended with its new
    // spelling.
    KV_SetValue(l, "C", "2");
    EXPECT_EQ(_text(l), "m=1;x=1;C=2");
    KV_Destroy(l);
}

TEST(KvList, FailedReplaceKeepsTheOldValue)
{
    KvConfig c = {&kBudgetOps, 0};
    g_budget = 1 << 30;
    KVList *l = KV_Create(&c);
    ASSERT_EQ(KV_SetValue(l, "k", "old"), 0);
    // Budgets 0, 1 and 2 refuse the first, second and third allocation in turn. The old value
    // survives each time, so the new item must be complete before the old one is dropped.
    for (int budget = 0; budget < 3; budget++) {
        g_budget = budget;
        EXPECT_EQ(KV_SetValue(l, "k", "new"), RC_NO_MEMORY);
        EXPECT_EQ(KV_ParseItem(l, SLICE_FromStr("k=new"), '='), RC_NO_MEMORY);
        EXPECT_STREQ(KV_GetValue(l, "k"), "old");
    }
    // The budget is a global shared by every list that uses kBudgetOps, so it is restored for
    // whatever runs next.
    g_budget = 1 << 30;
    KV_Destroy(l);
}

TEST(KvList, ParseBySetAndCustomCopy)
{
    KVList *l = _list(0);
    KV_SetValueParser(l, [](StrSlice v, const AllocOps *ops) -> char * {
        // The 3 extra bytes hold the two brackets and the terminator: a value of length 1 takes 4.
        // Widening the length to 64 bits first keeps the sum from wrapping.
        char *s = static_cast<char *>(ALLOC_Alloc(ops, uint64_t{v.len} + 3, "t", 0));
        s[0] = '[';
        // v is a slice of the parsed text and need not end in a terminator, so its length governs
        // the copy.
        std::memcpy(s + 1, v.ptr, v.len);
        s[v.len + 1] = ']';
        s[v.len + 2] = '\0';
        return s;
    });
    // Either character of the set ends an item, so & and the newline can be mixed in one text.
    KV_ParseBySet(l, SLICE_FromStr("a:1&b:2\nc:3"), "&\n", ':');
    EXPECT_EQ(_text(l), "a=[1];b=[2];c=[3]");
    // Null brings back the plain copy; d is then stored without brackets, and the earlier values
    // are not parsed again.
    KV_SetValueParser(l, nullptr);
    KV_SetValue(l, "d", "4");
    EXPECT_STREQ(KV_GetValue(l, "d"), "4");
    KV_Destroy(l);
}

TEST(KvList, GetNextAndWalk)
{
    KVList *l = _list(0);
    KV_Parse(l, SLICE_FromStr("x=1;y=2;z=3"), ';', '=');
    std::string seen;
    for (KvItem *it = KV_GetNext(l, nullptr); it; it = KV_GetNext(l, it)) seen += it->key;
    EXPECT_EQ(seen, "xyz");
    KvItem outside = {const_cast<char *>("Y"), nullptr};
    // The cursor is located by key, not by address, and case is ignored here: Y stands for y, so z
    // follows.
    EXPECT_STREQ(KV_GetNext(l, &outside)->key, "z");
    KvItem empty = {const_cast<char *>(""), nullptr};
    EXPECT_STREQ(KV_GetNext(l, &empty)->key, "x");
    seen.clear();
    KV_Walk(
        l, [](const char *k, const char *v, void *u) { *static_cast<std::string *>(u) += std::string(k) + v; }, &seen);
    EXPECT_EQ(seen, "x1y2z3");
    KV_Destroy(l);
}

TEST(KvList, ToStringBounds)
{
    KVList *l = _list(0);
    char buf[16];
    // The filler makes the next check meaningful: an empty list must still write a terminator.
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(KV_ToString(l, ';', '=', sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "");
    KV_Parse(l, SLICE_FromStr("alpha=1;beta=2;gamma=3"), ';', '=');
    // One byte has room for the terminator only, so a list with items cannot fit.
    EXPECT_EQ(KV_ToString(l, ';', '=', 1, buf), RC_OUT_OF_RANGE);
    // "alpha=1" (7) + ";beta=2" (7) fills the 14 characters the buffer holds: no
    // byte is left for gamma, so the list does not fit.
    EXPECT_EQ(KV_ToString(l, ';', '=', 15, buf), RC_OUT_OF_RANGE);
    EXPECT_STREQ(buf, "alpha=1;beta=2");
    // With two bytes left the last item is started and cut short: still 0.
    EXPECT_EQ(KV_ToString(l, ';', '=', 16, buf), 0);
    // Sixteen bytes hold 15 characters, and the separator takes the last one. A result of 0 thus
    // does not prove that the final item was written whole.
    EXPECT_STREQ(buf, "alpha=1;beta=2;");
    KV_Destroy(l);
}
