/*
 * Exercises a list of name/value parameters through its parsers, lookup, replacement, merge and
 * direct adds. Parsing is table driven: a row gives the parser, its text, the expected return code
 * and the items the list must then hold, read back by walking it from the head. Owning pointers
 * hold the lists, so a list is freed even when an assertion ends its test early.
 */
#include "sys/mime_utl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct ListDeleter {
    void operator()(MimeList *l) const { MIME_Destroy(l); }
};
using ListPtr = std::unique_ptr<MimeList, ListDeleter>;

using Items = std::vector<std::pair<std::string, std::string>>;

// A null cursor yields the first item. Names and values are copied into strings, so the result
// survives later changes to the list, and comparing two results also checks the order of the
// items.
Items ItemsOf(const MimeList *l)
{
    Items v;
    for (MimeParam *p = MIME_GetNext(l, nullptr); p; p = MIME_GetNext(l, p)) v.emplace_back(p->name, p->value);
    return v;
}

struct ParseCase {
    const char *what;
    int (*parse)(MimeList *, const char *);
    const char *text;
    int rc;
    // Checked after a failure too, because items stored before the bad one stay: "a=1&b=%2&c=3"
    // returns -1 with a=1 in the list, and c is not reached.
    Items items;
};

// Fixes the separator to a comma so that the three-argument parser fits the signature of
// ParseCase::parse.
int BySemicolonComma(MimeList *l, const char *t) { return MIME_ParseBySep(l, ',', t); }

TEST(Mime, ParseTables)
{
    const ParseCase cases[] = {
        {"form", MIME_ParseForm, "a=1&b=x+y%21&c", 0, {{"a", "1"}, {"b", "x y!"}, {"c", ""}}},
        {"form bad escape", MIME_ParseForm, "a=%zz&b=1", -1, {}},
        {"form stops at failure", MIME_ParseForm, "a=1&b=%2&c=3", -1, {{"a", "1"}}},
        {"form keeps later '='", MIME_ParseForm, "k=a=b&&=x&", 0, {{"k", "a=b"}}},
        {"form name decoded", MIME_ParseForm, "%61+b=%3D", 0, {{"a b", "="}}},
        {"form name decoding to nothing", MIME_ParseForm, "%00=x&y=1", 0, {{"y", "1"}}},
        {"raw", MIME_ParseRaw, "sid=abc; theme = dark ;x=a=b", 0, {{"sid", "abc"}, {"theme", "dark"}, {"x", "a=b"}}},
        {"raw keeps escapes", MIME_ParseRaw, "a=%zz+1", 0, {{"a", "%zz+1"}}},
        {"by sep", BySemicolonComma, ",,a,=b, c", 0, {{"a", ""}, {"c", ""}}},
        {"url params", MIME_ParseUrlParams, "a=%20x;b=+", 0, {{"a", " x"}, {"b", "+"}}},
        {"url params bad", MIME_ParseUrlParams, "a=%2", -1, {}},
        {"empty", MIME_ParseForm, "", 0, {}},
        {"blank values", MIME_ParseForm, "a= \t&b", 0, {{"a", ""}, {"b", ""}}},
        {"disposition",
         MIME_ParseDisposition,
         "form-data; name=\"file\"; filename=\"a.txt\"",
         0,
         {{"Disposition-Type", "form-data"}, {"name", "file"}, {"filename", "a.txt"}}},
        {"disposition quotes",
         MIME_ParseDisposition,
         "attachment; \"q\"=\"\"x\"\"",
         0,
         {{"Disposition-Type", "attachment"}, {"q", "x"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ListPtr l(MIME_Create());
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(c.parse(l.get(), c.text), c.rc);
        EXPECT_EQ(ItemsOf(l.get()), c.items);
        // The stored count is compared separately from the walk, since the links could be right
        // while the count is not.
        EXPECT_EQ(l->count, c.items.size());
    }
    EXPECT_EQ(MIME_ParseForm(nullptr, "a"), -1);
    ListPtr l(MIME_Create());
    EXPECT_EQ(MIME_ParseForm(l.get(), nullptr), -1);
    EXPECT_EQ(MIME_ParseDisposition(l.get(), nullptr), -1);
}

TEST(Mime, LookupIsCaseSensitive)
{
    ListPtr l(MIME_Create());
    ASSERT_EQ(MIME_ParseForm(l.get(), "a=1&a=2"), 0);
    // With a repeated name the lookup returns the first item in list order.
    EXPECT_STREQ(MIME_GetValue(l.get(), "a"), "1");
    EXPECT_EQ(MIME_GetValue(l.get(), "A"), nullptr);
    EXPECT_EQ(MIME_GetValue(l.get(), nullptr), nullptr);
    EXPECT_EQ(MIME_GetValue(nullptr, "a"), nullptr);
}

TEST(Mime, SetValueMovesToTheEnd)
{
    ListPtr l(MIME_Create());
    ASSERT_EQ(MIME_ParseForm(l.get(), "x=1&y=3&x=5"), 0);
    ASSERT_EQ(MIME_SetValue(l.get(), "x", "2"), 0);
    EXPECT_EQ(ItemsOf(l.get()), (Items{{"y", "3"}, {"x", "5"}, {"x", "2"}}));  // only the first older one goes
    // The name is trimmed before it is stored, and a null value becomes an empty string.
    ASSERT_EQ(MIME_SetValue(l.get(), " z ", nullptr), 0);
    EXPECT_EQ(ItemsOf(l.get()), (Items{{"y", "3"}, {"x", "5"}, {"x", "2"}, {"z", ""}}));
    ASSERT_EQ(MIME_SetValue(l.get(), "  ", "v"), 0);  // nothing to add, nothing removed
    EXPECT_EQ(l->count, 4u);
    EXPECT_EQ(MIME_SetValue(nullptr, "x", "1"), -11);
    EXPECT_EQ(MIME_SetValue(l.get(), nullptr, "1"), -11);

    ListPtr m(MIME_Create());
    ASSERT_EQ(MIME_ParseForm(m.get(), "x=1&y=3"), 0);
    ASSERT_EQ(MIME_SetValue(m.get(), "x", "2"), 0);
    EXPECT_EQ(ItemsOf(m.get()), (Items{{"y", "3"}, {"x", "2"}}));
}

TEST(Mime, Merge)
{
    ListPtr a(MIME_Create()), b(MIME_Create());
    ASSERT_EQ(MIME_ParseForm(a.get(), "a=1"), 0);
    ASSERT_EQ(MIME_ParseForm(b.get(), "c=3"), 0);
    MIME_Merge(a.get(), b.get());
    EXPECT_EQ(ItemsOf(a.get()), (Items{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(a->count, 2u);
    // Merge moves the items instead of copying them. The emptied list is still destroyed by its
    // own pointer, so it must no longer reach what a now holds.
    EXPECT_EQ(b->count, 0u);
    EXPECT_EQ(MIME_GetNext(b.get(), nullptr), nullptr);
    EXPECT_STREQ(MIME_GetValue(a.get(), "c"), "3");
    // Still usable afterwards: the item moved is found and replaced in a.
    ASSERT_EQ(MIME_SetValue(a.get(), "c", "4"), 0);
    EXPECT_EQ(ItemsOf(a.get()), (Items{{"a", "1"}, {"c", "4"}}));
}

TEST(Mime, AddParamAndCopiers)
{
    ListPtr l(MIME_Create());
    EXPECT_EQ(MIME_AddParam(l.get(), " n\t", 3, "\tv w ", 5, nullptr), 0);
    const char raw[] = {'a', '\0', 'b'};
    EXPECT_EQ(MIME_AddParam(l.get(), "r", 1, raw, 3, MIME_CopyRaw), 0);
    EXPECT_EQ(MIME_AddParam(l.get(), "p", 1, raw, 3, MIME_CopyValue), 0);
    // An empty name counts as success but adds nothing, so "x" is missing from the items below.
    EXPECT_EQ(MIME_AddParam(l.get(), "", 0, "x", 1, nullptr), 0);
    // A copier that fails makes the add fail, and no half-built item named u remains.
    EXPECT_EQ(MIME_AddParam(l.get(), "u", 1, "%4", 2, MIME_CopyUrlDecoded), -1);
    EXPECT_EQ(MIME_AddParam(l.get(), "q", 1, "\"\"", 2, MIME_CopyUnquoted), 0);
    EXPECT_EQ(ItemsOf(l.get()), (Items{{"n", "v w"}, {"r", "a"}, {"p", "a"}, {"q", ""}}));
    EXPECT_EQ(MIME_AddParam(nullptr, "n", 1, "v", 1, nullptr), -1);
}

}  // namespace
