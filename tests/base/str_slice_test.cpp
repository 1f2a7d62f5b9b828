/*
 * Checks the slice functions, which work on a pointer and a length instead of NUL-terminated text,
 * by comparing their results with exact expected values. S wraps a literal as a slice and Str
 * turns a result back into a std::string, so the tables can hold plain text. Storage stays with
 * the tests: slices point into literals or local arrays, and functions that edit the text get a
 * writable array. The tests share no state and can run in any order.
 */
#include "base/err_utl.h"
#include "base/str_slice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The slice points into t itself, which is why a search on S(l) can be compared with l + 2. The
// text must outlive the slice.
StrSlice S(const char *t) { return SLICE_FromStr(t); }
// A null pointer becomes "<null>", so an expected value can tell a missing part from an empty one.
std::string Str(StrSlice s) { return s.ptr ? std::string(s.ptr, s.len) : std::string("<null>"); }

}  // namespace

TEST(Slice, TrimAndFind)
{
    StrSlice out;
    // The second argument is a set of characters: a space and a tab go from the front and a space
    // from the end, leaving 2 of the 5 characters.
    EXPECT_EQ(SLICE_Trim(S(" \tab "), " \t", &out), 2u);
    EXPECT_EQ(Str(out), "ab");
    EXPECT_EQ(SLICE_Trim(S("   "), " ", &out), 0u);
    EXPECT_EQ(SLICE_Trim(S("x"), " ", &out), 1u);

    const char buf[] = {'a', '\0', 'b', 'a'};
    StrSlice s = SLICE_Make(buf, 4);
    EXPECT_EQ(SLICE_FindChar(s, 'b'), nullptr);  // the NUL stops the search
    EXPECT_EQ(SLICE_FindChar(s, 'a'), buf);
    // The backward search covers the full length of 4 and still finds the 'b' behind the NUL.
    EXPECT_EQ(SLICE_FindLastChar(s, 'b'), buf + 2);
    EXPECT_EQ(SLICE_FindLastChar(s, 'a'), buf + 3);
    EXPECT_EQ(SLICE_FindChar(StrSlice{nullptr, 0}, 'a'), nullptr);
    const char *h = "hello world";
    EXPECT_EQ(SLICE_FindStr(SLICE_Make(h, 11), "world"), h + 6);
    // With length 10 the slice ends before the final 'd', so the match at offset 6 would need one
    // byte too many and is refused.
    EXPECT_EQ(SLICE_FindStr(SLICE_Make(h, 10), "world"), nullptr);

    // Each end loses at most one quote, of either kind, and the two need not match. A lone quote
    // is taken once and gives length 0, not a length below zero.
    struct {
        const char *in, *want;
    } quotes[] = {{"\"ab\"", "ab"}, {"'ab\"", "ab"}, {"\"ab", "ab"}, {"ab'", "ab"}, {"\"", ""}, {"", ""}, {"ab", "ab"}};
    for (const auto &q : quotes) {
        StrSlice x = S(q.in);
        SLICE_StripQuotes(&x);
        EXPECT_EQ(std::string(x.ptr, x.len), q.want) << q.in;
    }
}

TEST(Slice, Split)
{
    // The cut is made at the first separator, so "a=b=c" gives "a" and "b=c". Without a separator
    // the rest is null, while "x=" gives an empty rest that is not null.
    struct {
        const char *text;
        const char *head, *rest;
    } cases[] = {
        {"key=value", "key", "value"}, {"novalue", "novalue", "<null>"}, {"=x", "", "x"}, {"x=", "x", ""},
        {"a=b=c", "a", "b=c"},
    };
    for (const auto &c : cases) {
        StrSlice head, rest;
        SLICE_SplitByChar(S(c.text), '=', &head, &rest);
        EXPECT_EQ(Str(head), c.head) << c.text;
        EXPECT_EQ(Str(rest), c.rest) << c.text;
    }
    // The rest may be the source variable itself.
    StrSlice list = S("a,b"), item;
    SLICE_SplitByChar(list, ',', &item, &list);
    EXPECT_EQ(Str(item), "a");
    EXPECT_EQ(Str(list), "b");

    const char nul[] = {'a', '\0', ';', 'b'};
    StrSlice head, rest;
    // The NUL neither ends the search nor counts as a member of the set: the cut falls on ';' at
    // index 2, so the head is 'a' plus the NUL.
    SLICE_SplitBySet(SLICE_Make(nul, 4), ",;", &head, &rest);
    EXPECT_EQ(head.len, 2u);
    EXPECT_EQ(Str(rest), "b");

    // Empty pieces at the front and in the middle are kept, but a trailing separator adds none:
    // "a,b," gives two. When max is reached the remaining text is dropped, as "c" is with max 2.
    struct {
        const char *text;
        uint32_t max;
        std::vector<std::string> want;
    } all[] = {
        {"a,,b", 8, {"a", "", "b"}}, {",a", 8, {"", "a"}}, {"a,b,", 8, {"a", "b"}},
        {"a,b,c", 2, {"a", "b"}},    {"", 8, {}},          {"abc", 8, {"abc"}},
    };
    for (const auto &c : all) {
        // No max in the table may exceed the 8 slots here.
        StrSlice out[8];
        uint32_t n = SLICE_SplitAll(S(c.text), ',', out, c.max);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < n; i++) got.push_back(Str(out[i]));
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(Slice, Compare)
{
    // When one slice is a prefix of the other, the shorter sorts first and the result is -1 or 1.
    EXPECT_EQ(SLICE_Compare(S("ab"), S("abc")), -1);
    EXPECT_EQ(SLICE_Compare(S("abc"), S("ab")), 1);
    EXPECT_EQ(SLICE_Compare(S("b"), S("a")), 1);
    // Differing bytes return their difference: 'a' - 'c' is 97 - 99 = -2.
    EXPECT_EQ(SLICE_Compare(S("a"), S("c")), -2);
    EXPECT_EQ(SLICE_Compare(S(""), S("")), 0);
    EXPECT_EQ(SLICE_Compare(StrSlice{nullptr, 0}, S("")), 0);
    // Bytes compare as signed values: 0xE9 counts as -23, below 'a' at 97.
    EXPECT_LT(SLICE_Compare(S("\xE9"), S("a")), 0);
    EXPECT_EQ(SLICE_CompareStr(S("abc"), "abc"), 0);
    EXPECT_EQ(SLICE_CompareStrNoCase(S("HOST"), "host"), 0);
    EXPECT_EQ(SLICE_CompareNoCase(S("Ab"), S("aB")), 0);
    EXPECT_EQ(SLICE_CompareStrNoCase(S("HOSTS"), "host"), 1);
    EXPECT_NE(SLICE_CompareStr(S("HOST"), "host"), 0);
}

TEST(Slice, Conversions)
{
    char buf[8];
    EXPECT_STREQ(SLICE_ToStr(S("abcdefghij"), sizeof(buf), buf), "abcdefg");
    // A null pointer reads as empty text even when the length says 5.
    EXPECT_STREQ(SLICE_ToStr(StrSlice{nullptr, 5}, sizeof(buf), buf), "");
    buf[0] = 'q';
    SLICE_CopyToBuf(S("abc"), buf, 0);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_STREQ(SLICE_CopyToBuf(S("abc"), buf, 3), "ab");

    char area[16] = "ab";
    StrSlice builder = SLICE_Make(area, 2);
    // The text is written straight behind the slice in its own storage, so the caller must provide
    // the room: 2 + 3 bytes fit in the 16 of area.
    EXPECT_EQ(SLICE_Append(&builder, S("cde")), 5u);
    EXPECT_EQ(std::string(area, 5), "abcde");

    EXPECT_EQ(SLICE_ToUint64(S("0x1f"), 16), 31u);
    EXPECT_EQ(SLICE_ToUint64(S(""), 16), 0u);
    EXPECT_EQ(SLICE_ToUint64(StrSlice{nullptr, 0}, 10), 0u);
    std::string forty(40, '1');
    EXPECT_EQ(SLICE_ToUint64(S(forty.c_str()), 2), (uint64_t{1} << 31) - 1);  // first 31 digits only
    // A value too large for 64 bits stops at the maximum instead of wrapping.
    EXPECT_EQ(SLICE_ToUint64(S("99999999999999999999999"), 10), UINT64_MAX);

    uint32_t v = 0;
    EXPECT_EQ(SLICE_Atoui(S("42"), &v), 0);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(SLICE_Atoui(S("4x"), &v), RC_NOT_SUPPORT);
    // Parsing ends with the slice, so the '3' that follows in memory is not read.
    EXPECT_EQ(SLICE_Atoui(SLICE_Make("123", 2), &v), 0);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(SLICE_Atoui(S(""), &v), RC_BAD_PTR);
    // A minus sign is accepted and the value wraps to 2^32 - 1. Text that is no number gives 0,
    // which looks the same as a real zero.
    EXPECT_EQ(SLICE_GetUint(S("-1")), 4294967295u);
    EXPECT_EQ(SLICE_GetUint(S("x")), 0u);
    EXPECT_EQ(SLICE_XAtoui(S("ff"), &v), 0);
    EXPECT_EQ(v, 255u);

    StrSlice ext;
    EXPECT_EQ(SLICE_GetExt(S("index.html"), &ext), 0);
    EXPECT_EQ(Str(ext), "html");
    EXPECT_EQ(SLICE_GetExt(S("a.tar.gz"), &ext), 0);
    EXPECT_EQ(Str(ext), "gz");
    // Nothing after the last dot counts as no extension, and the output is reset to null, so the
    // earlier "gz" does not linger.
    EXPECT_EQ(SLICE_GetExt(S("name."), &ext), -1);
    EXPECT_EQ(ext.ptr, nullptr);
    EXPECT_EQ(SLICE_GetExt(S("name"), &ext), -1);
    EXPECT_EQ(SLICE_GetExt(S(""), &ext), -1);

    char crlf[] = "a\r\nbX";
    StrSlice c = SLICE_Make(crlf, 4);
    SLICE_RemoveCRLF(&c);
    EXPECT_EQ(c.len, 2u);
    EXPECT_EQ(Str(c), "ab");
    EXPECT_EQ(crlf[4], 'X');  // nothing written past the slice
}

TEST(Slice, SeparatedLists)
{
    const char *l = "a,bb,c";
    EXPECT_EQ(SLICE_FindToken(S(l), ',', S("bb")), l + 2);
    // Only whole tokens match; "b" inside "bb" does not.
    EXPECT_EQ(SLICE_FindToken(S(l), ',', S("b")), nullptr);
    EXPECT_EQ(SLICE_FindToken(StrSlice{nullptr, 0}, ',', S("a")), nullptr);

    // Every matching token goes together with one separator. An empty token removes empty pieces,
    // so "a,,b" becomes "a,b".
    struct {
        const char *list, *token, *want;
    } del[] = {
        {"a,b,a,c", "a", "b,c"},
        {"a", "a", ""},
        {"b,c", "a", "b,c"},
        {"a,,b", "", "a,b"},
    };
    for (const auto &d : del) {
        // Deleting moves the remaining text together in place, so each row works on a writable
        // copy of its literal.
        std::string text = d.list;
        StrSlice s = SLICE_Make(text.data(), static_cast<uint32_t>(text.size()));
        SLICE_DelToken(&s, ',', S(d.token));
        EXPECT_EQ(std::string(s.ptr, s.len), d.want) << d.list;
    }
    StrSlice none{nullptr, 3};
    SLICE_DelToken(&none, ',', S("a"));
    EXPECT_EQ(none.len, 0u);

    StrSlice rest;
    EXPECT_EQ(SLICE_MatchKey(S("port=80"), '=', "port", &rest), 0);
    EXPECT_EQ(Str(rest), "80");
    // A matching key with an empty value fails just like a wrong key, and the rest is set to null.
    EXPECT_EQ(SLICE_MatchKey(S("port="), '=', "port", &rest), -1);
    EXPECT_EQ(rest.ptr, nullptr);
    EXPECT_EQ(SLICE_MatchKey(S("host=a"), '=', "port", &rest), -1);
    EXPECT_EQ(SLICE_MatchKey(S("port"), '=', "port", &rest), -1);

    SliceKvIter it;
    SLICE_IterInit(S("a=1;b;c=3"), &it);
    std::vector<std::string> got;
    while (SLICE_IterNextKV(&it, ';', '=')) got.push_back(Str(it.key) + ":" + Str(it.value));
    EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:<null>", "c:3"}));

    std::vector<std::string> walked;
    // Pairs with an empty key are skipped, so "=2" never reaches the callback. "y=" passes an
    // empty value and "z" a null one.
    SLICE_WalkKV(
        S("x=1&=2&y=&z"), '&', '=',
        [](StrSlice k, StrSlice v, void *u) {
            // The user pointer must be the vector passed as the last argument, since the cast is
            // unchecked.
            static_cast<std::vector<std::string> *>(u)->push_back(Str(k) + ":" + Str(v));
        },
        &walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"x:1", "y:", "z:<null>"}));
    EXPECT_EQ(SLICE_WalkKV(StrSlice{nullptr, 0}, '&', '=', nullptr, nullptr), 0);
}
