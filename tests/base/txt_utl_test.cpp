/*
 * Pins exact results of the TXT_ text routines, from number parsing and splitting to bounded
 * copying, trimming, searching, line reading, replacing and random text. The tables run literal
 * inputs through a call and compare the return code, the output and, where it matters, the
 * thread's error record, which is cleared beforehand so that an older failure cannot satisfy a
 * check. Several out variables and buffers start with a marker value, so a stray write or a lost
 * terminator shows. Pointer results are compared as base plus index, which checks the position and
 * not just the text found there. The splitters also run against a simple model on random bytes.
 */
#include "base/err_utl.h"
#include "base/hstack_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Preset into the out variable before the call. It must differ from the value a successful row
// expects, or an unwanted write could go unnoticed.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// One row of the TXT_Atoui table. The value column is checked on failing rows too, where it holds
// the marker.
struct AtouiCase {
    const char *text;
    int rc;
    uint32_t value;  // kUntouched: out must not change
};

}  // namespace

TEST(TxtAtoui, Table)
{
    // A minus sign wraps modulo 2^32: "-5" gives 4294967296 - 5 = 4294967291, and "-4294967295"
    // gives 1. A magnitude above 4294967295 sticks at that limit with or without the sign, so
    // "-4294967296" gives 4294967295 and not the 0 that wrapping would give.
    const AtouiCase cases[] = {
        {"123", 0, 123},
        {"0", 0, 0},
        {"007", 0, 7},
        {"-0", 0, 0},
        {"-1", 0, 4294967295u},
        {"-5", 0, 4294967291u},
        {"-4294967295", 0, 1},
        {"4294967295", 0, 4294967295u},
        {"4294967296", 0, 4294967295u},
        {"99999999999999999999999", 0, 4294967295u},
        {"-4294967296", 0, 4294967295u},
        {"+5", RC_NOT_SUPPORT, kUntouched},
        {" 12", RC_NOT_SUPPORT, kUntouched},
        {"12 ", RC_NOT_SUPPORT, kUntouched},
        {"12a", RC_NOT_SUPPORT, kUntouched},
        {"-", RC_NOT_SUPPORT, kUntouched},
        {"--1", RC_NOT_SUPPORT, kUntouched},
        {"0x10", RC_NOT_SUPPORT, kUntouched},
        {"", RC_BAD_PTR, kUntouched},
        {nullptr, RC_BAD_PTR, kUntouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        uint32_t v = kUntouched;
        ERR_Clear();
        EXPECT_EQ(TXT_Atoui(c.text, &v), c.rc);
        EXPECT_EQ(v, c.value);
        // The value variant has no return code, so a failure reads as 0 and cannot be told from
        // the text "0".
        EXPECT_EQ(TXT_AtouiValue(c.text), c.rc == 0 ? c.value : 0u);
        // An empty or null text is recorded, while malformed text returns its code and leaves the
        // record at 0. Both calls above have run by now, so the record must still name TXT_Atoui
        // after the value variant.
        if (c.rc == RC_BAD_PTR) {
            EXPECT_EQ(ERR_GetCode(), RC_BAD_PTR);
            EXPECT_STREQ(ERR_GetFile(), "txt_lib.c");
            EXPECT_STREQ(ERR_GetRecord()->function, "TXT_Atoui");
        } else {
            EXPECT_EQ(ERR_GetCode(), 0);  // -7 is not recorded
        }
    }
}

TEST(TxtAtoui, WithCheckAndAtoll)
{
    uint32_t v = 0;
    ERR_Clear();
    // The pair of inputs marks the boundary: eleven nines are refused and recorded, but ten nines,
    // also too large for 32 bits, pass and come back limited to 4294967295.
    EXPECT_EQ(TXT_AtouiWithCheck("99999999999", &v), RC_OUT_OF_RANGE);
    EXPECT_EQ(ERR_GetCode(), RC_OUT_OF_RANGE);
    EXPECT_STREQ(ERR_GetRecord()->function, "TXT_AtouiWithCheck");
    EXPECT_EQ(TXT_AtouiWithCheck("9999999999", &v), 0);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(TXT_AtouiWithCheck("", &v), RC_BAD_PTR);
    EXPECT_EQ(TXT_AtouiWithCheck("12", &v), 0);
    EXPECT_EQ(v, 12u);

    // Values beyond 64 bits stick at the nearer end and still return 0: 9223372036854775808 is one
    // above INT64_MAX and yields INT64_MAX. The failing rows expect 7, the number that out is
    // preset to below.
    struct {
        const char *text;
        int rc;
        int64_t value;
    } cases[] = {
        {"0", 0, 0},
        {"-12", 0, -12},
        {"9223372036854775807", 0, INT64_MAX},
        {"9223372036854775808", 0, INT64_MAX},
        {"-9223372036854775808", 0, INT64_MIN},
        {"-9223372036854775809", 0, INT64_MIN},
        {"123456789012345678901234567890", 0, INT64_MAX},
        {"1x", RC_ERROR, 7},
        {"-", RC_ERROR, 7},
        {" 1", RC_ERROR, 7},
        {"", RC_BAD_PTR, 7},
        {nullptr, RC_BAD_PTR, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        int64_t out = 7;
        ERR_Clear();
        EXPECT_EQ(TXT_Atoll(c.text, &out), c.rc);
        EXPECT_EQ(out, c.value);
        // The record must match the return code on success as well as failure. Malformed text is
        // therefore recorded here, unlike in TXT_Atoui.
        EXPECT_EQ(ERR_GetCode(), c.rc);
        if (c.rc) {
            EXPECT_STREQ(ERR_GetRecord()->function, "TXT_Atoll");
        }
    }
}

TEST(TxtAtoui, XAtouiAndStrtol)
{
    // The hexadecimal parser is lenient: it takes leading blanks, a sign and an optional 0x, and
    // stops at the first character that is no hex digit. "12zz" gives 0x12, and "zz" gives 0 with
    // return code 0, so success does not prove that a digit was read. "100000000" is 2^32 and
    // sticks at 4294967295.
    struct {
        const char *text;
        int rc;
        uint32_t value;
    } cases[] = {
        {"0x1F", 0, 31},
        {"1f", 0, 31},
        {"  ff", 0, 255},
        {"zz", 0, 0},
        {"12zz", 0, 0x12},
        {"0x", 0, 0},
        {"-1", 0, 4294967295u},
        {"+a", 0, 10},
        {"FFFFFFFF", 0, 4294967295u},
        {"100000000", 0, 4294967295u},
        {"", RC_BAD_PTR, kUntouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t v = kUntouched;
        EXPECT_EQ(TXT_XAtoui(c.text, &v), c.rc);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(TXT_Strtol("-42", 10), -42);
    EXPECT_EQ(TXT_Strtol("0x10", 16), 16);
    // The limits are those of 32 bits even where long has 64, so 99999999999 comes back as
    // 2147483647. The lower limit is written as a subtraction because the literal 2147483648 does
    // not fit a 32-bit long.
    EXPECT_EQ(TXT_Strtol("99999999999", 10), 2147483647L);
    EXPECT_EQ(TXT_Strtol("-99999999999", 10), -2147483647L - 1);
}

namespace {

// Runs one of the two splitters on a writable copy of text, terminator included, and turns the
// tokens into strings before that copy goes away. There are 16 token slots, so max must not exceed
// 16.
std::vector<std::string> _split(const char *text, const char *set, int max, bool each)
{
    std::vector<char> buf(text, text + std::strlen(text) + 1);
    char *tok[16];
    int n = each ? TXT_SplitEach(buf.data(), set, tok, max) : TXT_Split(buf.data(), set, tok, max);
    return std::vector<std::string>(tok, tok + n);
}

using Tokens = std::vector<std::string>;

}  // namespace

// The splitters against a plain model, over bytes of every value (high
// bytes are negative chars) and sets of one to four of them.
TEST(TxtSplit, ModelWithEveryByteValue)
{
    // The fixed seed makes mt19937 yield the same sequence on each run, so the round number in a
    // failure message is enough to reproduce it.
    std::mt19937 rng(81);
    auto in = [](char c, const std::string &set) { return c != '\0' && set.find(c) != std::string::npos; };
    for (int round = 0; round < 3000; round++) {
        std::string set;
        const int set_len = 1 + static_cast<int>(rng() % 4);
        // 1 + rng() % 255 lies in 1 to 255, so no NUL can cut the set or the text short when they
        // are passed as C strings. The set may hold the same byte twice.
        for (int i = 0; i < set_len; i++) set += static_cast<char>(1 + rng() % 255);
        std::string text;
        const int len = static_cast<int>(rng() % 15);  // at most 15 tokens: under _split's 16
        // Mostly bytes of the set and a few others, so that runs of both occur.
        for (int i = 0; i < len; i++) text += rng() % 2 ? set[rng() % set.size()] : static_cast<char>(1 + rng() % 255);
        Tokens want, want_each;
        // The model for TXT_Split, TXT_CountTokens and TXT_SplitToStack: skip a run of separators,
        // then take the run of other bytes. With "," as the set, ",a,,b" gives "a" and "b", so no
        // empty token arises.
        for (size_t i = 0; i < text.size();) {
            while (i < text.size() && in(text[i], set)) i++;
            // Trailing separators end the text here. Without this exit an empty token would be
            // added after them.
            if (i == text.size()) break;
            size_t j = i;
            while (j < text.size() && !in(text[j], set)) j++;
            want.push_back(text.substr(i, j - i));
            i = j;
        }
        // The model for TXT_SplitEach: a separator ends a token even if the token is empty, so n
        // separators give n + 1 tokens. Empty text is the exception, with no token at all, hence
        // the guard.
        if (!text.empty()) {
            size_t i = 0;
            for (;;) {
                size_t j = i;
                while (j < text.size() && !in(text[j], set)) j++;
                want_each.push_back(text.substr(i, j - i));
                // The end is tested before stepping over the separator. For "a," the step leaves i
                // equal to the size, and the next pass then adds the closing empty token.
                if (j == text.size()) break;
                i = j + 1;
            }
        }
        const std::string why = "round " + std::to_string(round);
        EXPECT_EQ(_split(text.c_str(), set.c_str(), 16, false), want) << why;
        EXPECT_EQ(_split(text.c_str(), set.c_str(), 16, true), want_each) << why;
        EXPECT_EQ(TXT_CountTokens(text.c_str(), set.c_str()), static_cast<int>(want.size())) << why;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        HStack *stack = TXT_SplitToStack(buf.data(), set.c_str());
        Tokens got;
        // A null stack means no tokens, so got stays empty and must equal an empty want. The items
        // are copied out before the stack is deleted.
        for (uint32_t i = 0; stack && i < HSTACK_GetCount(stack); i++)
            got.emplace_back(static_cast<char *>(HSTACK_GetItem(stack, i)));
        if (stack) HSTACK_Delete(stack);
        EXPECT_EQ(got, want) << why;
    }
}

TEST(TxtSplit, Table)
{
    EXPECT_EQ(_split("  a b ", " ", 16, false), (Tokens{"a", "b"}));
    // When max is reached, the last slot keeps the rest unsplit: with 1 the whole text is one
    // token, and with 2 the row below ends in "b;c".
    EXPECT_EQ(_split("a b c", " ", 1, false), (Tokens{"a b c"}));
    EXPECT_EQ(_split("a,b;c", ",;", 2, false), (Tokens{"a", "b;c"}));
    EXPECT_EQ(_split("a,,b", ",", 16, false), (Tokens{"a", "b"}));
    EXPECT_EQ(_split("", " ", 16, false), Tokens{});
    EXPECT_EQ(_split("   ", " ", 16, false), Tokens{});
    EXPECT_EQ(_split("a b", " ", 0, false), Tokens{});
    EXPECT_EQ(TXT_CountTokens("  a b  c ", " "), 3);
    EXPECT_EQ(TXT_CountTokens("", " "), 0);

    EXPECT_EQ(_split(",a", ",", 16, true), (Tokens{"", "a"}));
    EXPECT_EQ(_split("a,", ",", 16, true), (Tokens{"a", ""}));
    EXPECT_EQ(_split("a,,b", ",", 16, true), (Tokens{"a", "", "b"}));
    EXPECT_EQ(_split("", ",", 16, true), Tokens{});

    // The text is an array and not a literal because the splitter takes a pointer to writable
    // characters.
    char text[] = " x  yy z";
    HStack *s = TXT_SplitToStack(text, " ");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(HSTACK_GetCount(s), 3u);
    EXPECT_STREQ(static_cast<char *>(HSTACK_GetItem(s, 0)), "x");
    EXPECT_STREQ(static_cast<char *>(HSTACK_GetItem(s, 2)), "z");
    HSTACK_Delete(s);
    char empty[] = "";
    // Text without a token gives null and not an empty stack, so a caller must test the result
    // before counting or deleting.
    EXPECT_EQ(TXT_SplitToStack(empty, " "), nullptr);

    StrSlice head, rest;
    TXT_SplitByChar("key=value", '=', &head, &rest);
    EXPECT_EQ(SLICE_CompareStr(head, "key"), 0);
    EXPECT_EQ(SLICE_CompareStr(rest, "value"), 0);
    // The cut falls at the first character of the text that is in the set, whatever the order
    // within the set: ';' wins here although ',' is listed first.
    TXT_SplitBySet("a;b,c", ",;", &head, &rest);
    EXPECT_EQ(SLICE_CompareStr(head, "a"), 0);
    EXPECT_EQ(SLICE_CompareStr(rest, "b,c"), 0);
    TXT_SplitByChar("novalue", '=', &head, &rest);
    // A null rest.ptr is how a caller sees that the separator does not occur.
    EXPECT_EQ(rest.ptr, nullptr);
}

TEST(TxtCopy, StrlcpyStrlcat)
{
    char buf[8];
    std::memset(buf, 'z', sizeof(buf));
    // The result is the length of the source, not the number of characters copied. A result not
    // below the size means the text was cut: 5 >= 5 here, and four characters plus the terminator
    // are stored.
    EXPECT_EQ(TXT_Strlcpy(buf, "hello", 5), 5u);
    EXPECT_STREQ(buf, "hell");
    EXPECT_EQ(TXT_Strlcpy(buf, "hello", 1), 5u);
    EXPECT_STREQ(buf, "");
    // With size 0 nothing may be written, not even a terminator, so the 'q' has to survive.
    buf[0] = 'q';
    EXPECT_EQ(TXT_Strlcpy(buf, "hello", 0), 5u);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(TXT_Strlcpy(buf, "hi", 8), 2u);
    EXPECT_STREQ(buf, "hi");

    char cat[8] = "ab";
    // Returns the length the joined text would need, 2 + 4 = 6. Size 5 leaves room for four
    // characters and the terminator.
    EXPECT_EQ(TXT_Strlcat(cat, "cdef", 5), 6u);
    EXPECT_STREQ(cat, "abcd");
    std::strcpy(cat, "ab");
    // The two characters already present use up the stated size, so nothing is appended and the
    // text stays as it was. The result is still 2 + 4 = 6.
    EXPECT_EQ(TXT_Strlcat(cat, "cdef", 2), 6u);
    EXPECT_STREQ(cat, "ab");
    std::strcpy(cat, "ab");
    EXPECT_EQ(TXT_Strlcat(cat, "cd", 8), 4u);
    EXPECT_STREQ(cat, "abcd");

    EXPECT_EQ(TXT_Strcpy(buf, "xyz"), 0);
    EXPECT_STREQ(buf, "xyz");
    char *d = TXT_Strdup("copy");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "copy");
    // The caller owns the duplicate and gives it back through MEM_Free.
    MEM_Free(d, "t", 1);
    EXPECT_EQ(TXT_Strdup(nullptr), nullptr);

    char rev[8];
    EXPECT_STREQ(TXT_Reverse("abc", rev), "cba");
    char same[] = "abcd";
    // Source and destination may be the same buffer. A plain backward copy would read characters
    // it had already overwritten and turn "abcd" into "dccd".
    EXPECT_STREQ(TXT_Reverse(same, same), "dcba");
}

TEST(TxtCopy, EscapeAlwaysTerminates)
{
    char buf[16];
    EXPECT_EQ(TXT_Escape("a\"b'c", "\"'", buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "a\\\"b\\'c");
    std::memset(buf, 'z', sizeof(buf));
    // "a\"b" needs 4 characters; 3 fit, the escape is not split.
    EXPECT_EQ(TXT_Escape("a\"b", "\"", buf, 4), nullptr);
    EXPECT_STREQ(buf, "a\\\"");
    std::memset(buf, 'z', sizeof(buf));
    // After "a", the two characters of the escape and the terminator would need 4 bytes in total.
    // With 3, the pair is left out whole, the text is still terminated, and null reports the cut.
    EXPECT_EQ(TXT_Escape("a\"b", "\"", buf, 3), nullptr);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(TXT_Escape("ab", "\"", buf, 0), nullptr);

    // An LF that already follows a CR is left alone, so "\r\n" does not become "\r\r\n".
    EXPECT_STREQ(TXT_LfToCrLf("a\nb\r\nc", buf, sizeof(buf)), "a\r\nb\r\nc");
    // "a", CR, LF and the terminator need 4 bytes, so size 3 drops the pair whole instead of
    // leaving a lone CR. Unlike TXT_Escape, the call returns the buffer even when the text was
    // cut.
    EXPECT_STREQ(TXT_LfToCrLf("a\nb", buf, 3), "a");
    EXPECT_STREQ(TXT_LfToCrLf("a\nb", buf, 4), "a\r\n");
}

TEST(TxtTrim, Table)
{
    char t1[] = "  ab c \t\r\n";
    EXPECT_STREQ(TXT_Trim(t1), "ab c");
    char t2[] = "\vab\v";
    EXPECT_STREQ(TXT_Trim(t2), "\vab\v");  // vertical tab is not a blank
    char t3[] = " \t ";
    char *r = TXT_Trim(t3);
    // Text made of blanks alone yields a pointer to its terminator, here index 3. The result can
    // differ from the argument, so a caller that must release the memory has to keep the original
    // pointer.
    EXPECT_EQ(r, t3 + 3);
    EXPECT_STREQ(r, "");
    char t4[] = "  ab c  ";
    // This variant shifts the text to the front, so the array itself reads as trimmed and no new
    // pointer is needed.
    TXT_TrimInPlace(t4);
    EXPECT_STREQ(t4, "ab c");
    char t5[] = " a b\tc\r\n";
    EXPECT_STREQ(TXT_RemoveBlanks(t5), "abc");

    const char *s = "  x";
    EXPECT_EQ(TXT_SkipBlanks(s, 3), s + 2);
    // If the n bytes hold nothing but blanks the answer is null. TXT_SkipChars below differs: in
    // the same situation it returns the end position, sk + 2.
    EXPECT_EQ(TXT_SkipBlanks(s, 2), nullptr);
    EXPECT_EQ(TXT_SkipBlanks(s, 0), nullptr);
    const char *sk = "xxab";
    EXPECT_EQ(TXT_SkipChars(sk, 4, "x"), sk + 2);
    EXPECT_EQ(TXT_SkipChars(sk, 2, "x"), sk + 2);
    EXPECT_EQ(TXT_SkipChars(nullptr, 2, "x"), nullptr);
    EXPECT_EQ(TXT_TrimRightLen("ab  ", 4, " "), 2u);
    EXPECT_EQ(TXT_TrimRightLen("    ", 4, " "), 0u);
    EXPECT_EQ(TXT_TrimRightLen(nullptr, 4, " "), 0u);
    char t6[] = "--a-b--";
    EXPECT_STREQ(TXT_TrimSet(t6, "-"), "a-b");
    size_t n = 0;
    const char *ts = "xxabcxx";
    // The source is const, so the result is a start pointer plus a length: 7 bytes less two 'x' on
    // either side leave 3.
    EXPECT_EQ(TXT_TrimSetN(ts, 7, "x", &n), ts + 2);
    EXPECT_EQ(n, 3u);
    char dst[16];
    EXPECT_STREQ(TXT_CopyTrimmed("  a b  ", dst), "a b");
    EXPECT_STREQ(TXT_CopyNoBlanks("  a b  ", dst), "ab");
    char t7[] = "a\r\nb\n";
    EXPECT_STREQ(TXT_RemoveCRLF(t7), "ab");
}

TEST(TxtSearch, Table)
{
    const char *t = "abcabc";
    EXPECT_EQ(TXT_Strnchr(t, 'c', 6), t + 2);
    EXPECT_EQ(TXT_Strnchr(t, 'c', 2), nullptr);
    // Searching for NUL finds the terminator at index 6, and the search goes no further although n
    // is 10.
    EXPECT_EQ(TXT_Strnchr(t, '\0', 10), t + 6);
    EXPECT_EQ(TXT_Strnchr(nullptr, 'a', 3), nullptr);
    EXPECT_EQ(TXT_StrnRchr(t, 'a', 6), t + 3);
    // The limit of 3 covers indexes 0 to 2. This hides the 'a' at index 3, so the last one within
    // reach is at 0.
    EXPECT_EQ(TXT_StrnRchr(t, 'a', 3), t);
    EXPECT_EQ(TXT_Strrchr(t, 'b'), t + 4);
    // The array holds a NUL in the middle and none at its end, so n has to be the bound. The
    // search passes over the NUL and reports the earliest match in the text, 'x' at 2, although
    // 'y' comes first in the set.
    const char withnul[] = {'a', '\0', 'x', 'y'};
    EXPECT_EQ(TXT_StrnPbrk(withnul, 4, "yx"), withnul + 2);
    EXPECT_EQ(TXT_StrnPbrk(withnul, 4, ""), nullptr);
    EXPECT_EQ(TXT_Strpbrk(t, "xc"), t + 2);
    EXPECT_EQ(TXT_Strpbrk(t, ""), nullptr);

    const char buf[] = {'x', '\0', 'a', 'b', 'c'};
    EXPECT_EQ(TXT_Strnstr(buf, "bc", 5), buf + 3);
    // A match must lie wholly within n. "bc" takes up indexes 3 and 4 and therefore needs n = 5.
    EXPECT_EQ(TXT_Strnstr(buf, "bc", 4), nullptr);
    EXPECT_EQ(TXT_Strnstr(buf, "", 5), buf);
    const char *h = "xxHeLLo";
    EXPECT_EQ(TXT_StrnCaseStr(h, "hello", 7), h + 2);
    EXPECT_EQ(TXT_StrnCaseStr(buf, "abc", 5), nullptr);  // the NUL ends the search

    const char *f = "file.tar.gz";
    EXPECT_EQ(TXT_EndsWith(f, ".gz", 3), f + 8);
    // The length belongs to the suffix: 3 reduces ".gzip" to ".gz", which matches at index 8.
    EXPECT_EQ(TXT_EndsWith(f, ".gzip", 3), f + 8);
    EXPECT_EQ(TXT_EndsWith(f, ".zip", 4), nullptr);
    EXPECT_EQ(TXT_EndsWith("gz", ".gz", 3), nullptr);

    const char *c = "a.b.c";
    // Occurrences count from 1, and 0 yields the string itself. The dots are at indexes 1 and 3,
    // so the second gives c + 3 and a third does not exist.
    EXPECT_EQ(TXT_StrchrNth(c, '.', 0), c);
    EXPECT_EQ(TXT_StrchrNth(c, '.', 2), c + 3);
    EXPECT_EQ(TXT_StrchrNth(c, '.', 3), nullptr);
    EXPECT_EQ(TXT_CountChar(c, '.'), 2);
    // The prefix must be followed by the given separator or the end of the text, which is why
    // "shower" fails.
    EXPECT_EQ(TXT_IsPrefixWord("show ip", "show", 4, ' '), 1);
    EXPECT_EQ(TXT_IsPrefixWord("show", "show", 4, ' '), 1);
    EXPECT_EQ(TXT_IsPrefixWord("shower", "show", 4, ' '), 0);
    EXPECT_EQ(TXT_GetSamePrefixLen("interface", "internet"), 5u);
    EXPECT_EQ(TXT_GetSamePrefixLen("", "x"), 0u);
}

TEST(TxtSearch, FindBracket)
{
    // The match is the partner of the first opening bracket, found by nesting depth. "{{}" closes
    // only the inner pair, so it counts as not found and the inner pair is not offered instead. A
    // closing bracket before an opening one is a recorded error, while one left over after the
    // match, as in "a{b}}", is ignored.
    struct {
        const char *text;
        int rc;
        int open, close;
    } cases[] = {
        {"{a{b}c}d", 0, 0, 6},         {"a{b}}", 0, 1, 3},
        {"a}b{", RC_ERROR, -1, -1},    {"{a{b}", RC_NOT_FOUND, -1, -1},
        {"a{b", RC_NOT_FOUND, -1, -1}, {"{{}", RC_NOT_FOUND, -1, -1},
        {"", RC_NOT_FOUND, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *o = nullptr, *cl = nullptr;
        ERR_Clear();
        EXPECT_EQ(TXT_FindBracket(c.text, std::strlen(c.text), "{}", &o, &cl), c.rc);
        EXPECT_EQ(ERR_GetCode(), c.rc == RC_ERROR ? RC_ERROR : 0);
        if (c.rc == 0) {
            EXPECT_EQ(o, c.text + c.open);
            EXPECT_EQ(cl, c.text + c.close);
        }
    }
    char *o = nullptr, *cl = nullptr;
    // The length of 2 ends the text before the closing bracket.
    EXPECT_EQ(TXT_FindBracket("{a}", 2, "{}", &o, &cl), RC_NOT_FOUND);
    EXPECT_EQ(TXT_FindBracket("[a]", 3, "[]", &o, &cl), 0);
}

TEST(TxtLine, GetLine)
{
    // The starting values 99 and -1 are not among the expected results, so an output that was not
    // written shows.
    size_t len = 99;
    int found = -1;
    char *next = nullptr;
    const char *t = "abc\r\ndef";
    TXT_GetLine(t, &len, &found, &next);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(next, t + 5);
    TXT_GetLine("abc", &len, &found, &next);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(next, nullptr);
    TXT_GetLine("abc\n", &len, &found, &next);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(found, 1);
    // The text stops right after its LF, so next is null although found is 1. A loop that follows
    // next thus sees no extra empty line, and found tells this case from a last line without an
    // ending.
    EXPECT_EQ(next, nullptr);
    // A lone CR ends a line for TXT_GetLine.
    const char *cr = "ab\rcd";
    TXT_GetLine(cr, &len, &found, &next);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(next, cr + 3);
    TXT_GetLine("\nx", &len, &found, &next);
    EXPECT_EQ(len, 0u);

    const char *n = "\nx";
    TXT_GetLineN(n, 2, &len, &found, &next);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(next, n + 1);
    const char *m = "ab\r\ncd";
    TXT_GetLineN(m, 6, &len, &found, &next);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(next, m + 4);
    // An LF that ends the n bytes has nothing after it within reach.
    TXT_GetLineN(m, 4, &len, &found, &next);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(next, nullptr);
    // Three bytes cut the text between CR and LF. Here the CR ends no line: found is 0 and the CR
    // counts towards the length of 3.
    TXT_GetLineN(m, 3, &len, &found, &next);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(next, nullptr);
}

namespace {

std::string _replace(const char *src, const char *pat, const char *rep, size_t size)
{
    // The extra byte keeps data() valid when size is 0. In that case the 'z' fill has no
    // terminator, so the buffer is not read back as a string.
    std::vector<char> dst(size + 1, 'z');
    char *r = TXT_Replace(src, pat, rep, dst.data(), size);
    EXPECT_EQ(r, dst.data());
    return size ? std::string(dst.data()) : std::string("<untouched>");
}

// Source and destination are one buffer, so the source is first cut to size - 1 characters.
// "aXbXc" in 5 bytes starts as "aXbX" and must still end as "aYYb". The size must be at least 1,
// which is why size 0 is tested apart from the table.
std::string _replace_in_place(const char *src, const char *pat, const char *rep, size_t size)
{
    std::vector<char> buf(size, '\0');
    TXT_Strlcpy(buf.data(), src, size);
    TXT_Replace(buf.data(), pat, rep, buf.data(), size);
    return buf.data();
}

}  // namespace

TEST(TxtReplace, Table)
{
    // Replacement goes on until the pattern is gone: five blanks, halved pass by pass, shrink to
    // 3, 2 and then 1, and "aabb" without "ab" becomes "ab" and then nothing. A replacement that
    // itself contains the pattern gets one pass, as repeating would not end. An empty pattern
    // copies the text.
    struct {
        const char *src, *pat, *rep;
        size_t size;
        const char *want;
    } cases[] = {
        {"aXbXc", "X", "YY", 5, "aYYb"},
        {"Xab", "X", "Y", 16, "Yab"},
        {"aXXb", "X", "Y", 16, "aYYb"},
        {"  x", "  ", " ", 16, " x"},
        {"a     b c  d", "  ", " ", 32, "a b c d"},
        {"", "X", "Y", 16, ""},
        {"abc", "", "Y", 16, "abc"},
        {"abc", "X", "Y", 16, "abc"},
        {"abcdef", "X", "Y", 4, "abc"},
        {"aaa", "a", "", 16, ""},
        {"aXb", "X", "XX", 16, "aXXb"},  // replacement holds the pattern: one pass
        {"aXb", "X", "X", 16, "aXb"},
        {"aabb", "ab", "", 16, ""},  // repeated until none remains
        {"xab", "ab", "b", 16, "xb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " / " + c.pat + " / " + c.rep);
        EXPECT_EQ(_replace(c.src, c.pat, c.rep, c.size), c.want);
        EXPECT_EQ(_replace_in_place(c.src, c.pat, c.rep, c.size), c.want);
    }
    EXPECT_EQ(_replace("abc", "b", "x", 0), "<untouched>");

    char dst[16];
    EXPECT_STREQ(TXT_RemoveAll("aabb", "ab", dst, sizeof(dst)), "");
    EXPECT_STREQ(TXT_RemoveAll("a-b-c", "-", dst, sizeof(dst)), "abc");
    EXPECT_STREQ(TXT_RemoveFirst("a-b-c", "-", dst, sizeof(dst)), "ab-c");
    EXPECT_STREQ(TXT_RemoveFirst("abc", "-", dst, sizeof(dst)), "abc");
    // Removing the dash leaves "abcdef", of which size 4 keeps three characters.
    EXPECT_STREQ(TXT_RemoveFirst("a-bcdef", "-", dst, 4), "abc");
}

TEST(TxtReplace, GrowingReplacementThroughScratch)
{
    // A long text forces the scratch copy off the stack.
    std::string src(1000, ' ');
    src += "end";
    // The result needs 2000 + 3 characters and a terminator, 2004 bytes, so 2100 are enough and no
    // cut hides an error. Since the output outgrows the input in the same buffer, writing directly
    // would run over blanks not yet read.
    std::vector<char> buf(2100);
    TXT_Strlcpy(buf.data(), src.c_str(), buf.size());
    TXT_Replace(buf.data(), " ", "..", buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data()), std::string(2000, '.') + "end");

    char small[8] = "a b";
    TXT_Replace(small, " ", "__", small, sizeof(small));
    EXPECT_STREQ(small, "a__b");
}

TEST(TxtReplace, DeleteToLineEndAndReplaceChar)
{
    char out[64];
    // The deletion runs from the marker through the line ending, so "a" joins "b", and the line
    // "#y" disappears whole.
    EXPECT_STREQ(TXT_DeleteToLineEnd("a#x\r\nb\n#y\nc", "#", out), "ab\nc");
    EXPECT_STREQ(TXT_DeleteToLineEnd("keep\ndrop#tail", "#", out), "keep\ndrop");
    EXPECT_STREQ(TXT_DeleteToLineEnd("plain", "", out), "plain");
    char t[] = "a.b.c";
    EXPECT_STREQ(TXT_ReplaceChar(t, '.', '/'), "a/b/c");
}

TEST(TxtCase, LowerUpperEditing)
{
    // The byte 0xC9 lies outside ASCII and must come through both conversions unchanged.
    char t[] = "AbZ-\xC9";
    EXPECT_EQ(TXT_Lower(t), 0);
    EXPECT_STREQ(t, "abz-\xC9");
    EXPECT_EQ(TXT_Upper(t), 0);
    EXPECT_STREQ(t, "ABZ-\xC9");
    ERR_Clear();
    EXPECT_EQ(TXT_Lower(nullptr), RC_NULL_PARAM);
    EXPECT_STREQ(ERR_GetRecord()->function, "TXT_Lower");
    EXPECT_EQ(TXT_Upper(nullptr), RC_NULL_PARAM);
    EXPECT_STREQ(ERR_GetRecord()->function, "TXT_Upper");

    char e[8] = "abc";
    // An index equal to the length appends. Index 5 in the four-character "abcX" is refused with 0
    // and changes nothing. No size is passed, so the caller must provide room for the extra
    // character.
    EXPECT_EQ(TXT_InsertChar(e, 3, 'X'), 1);
    EXPECT_STREQ(e, "abcX");
    EXPECT_EQ(TXT_InsertChar(e, 5, 'Y'), 0);
    EXPECT_STREQ(e, "abcX");
    EXPECT_EQ(TXT_InsertChar(e, 0, '_'), 1);
    EXPECT_STREQ(e, "_abcX");
    // Index 5 is the terminator of "_abcX", which must not be deleted.
    EXPECT_EQ(TXT_DeleteChar(e, 5), 0);
    EXPECT_EQ(TXT_DeleteChar(e, 1), 1);
    EXPECT_STREQ(e, "_bcX");
}

TEST(TxtClass, Table)
{
    EXPECT_EQ(TXT_IsHostChars("a-b.c9", 6), 1);
    EXPECT_EQ(TXT_IsHostChars("a_b", 3), 0);
    // Zero length is accepted here and by TXT_AllInSet, but refused by TXT_IsInteger and
    // TXT_IsAlnum.
    EXPECT_EQ(TXT_IsHostChars("", 0), 1);
    EXPECT_EQ(TXT_IsInteger("-12", 3), 1);
    EXPECT_EQ(TXT_IsInteger("-", 1), 0);
    EXPECT_EQ(TXT_IsInteger("1-2", 3), 0);
    EXPECT_EQ(TXT_IsInteger("12", 0), 0);
    EXPECT_EQ(TXT_IsInteger(nullptr, 2), 0);
    EXPECT_EQ(TXT_IsAlnum("aZ9", 3), 1);
    EXPECT_EQ(TXT_IsAlnum("a_", 2), 0);
    EXPECT_EQ(TXT_IsAlnum("a", 0), 0);
    EXPECT_EQ(TXT_AllInSet("abba", 4, "ab"), 1);
    EXPECT_EQ(TXT_AllInSet("abc", 3, "ab"), 0);
    EXPECT_EQ(TXT_AllInSet("x", 0, "ab"), 1);

    // Up to 64 digits and the terminator. A minimum width above 64, such as the 100 below, is
    // therefore limited to 64.
    char buf[65];
    EXPECT_STREQ(TXT_U64ToBin(5, 0, buf), "101");
    EXPECT_STREQ(TXT_U64ToBin(5, 8, buf), "00000101");
    // Leading zeros come from the width alone, so the value 0 without a width gives an empty
    // string and not "0".
    EXPECT_STREQ(TXT_U64ToBin(0, 0, buf), "");
    EXPECT_STREQ(TXT_U64ToBin(0, -3, buf), "");
    EXPECT_EQ(std::strlen(TXT_U64ToBin(1, 100, buf)), 64u);
    EXPECT_EQ(std::string(TXT_U64ToBin(~0ull, 0, buf)), std::string(64, '1'));
}

TEST(TxtRandom, AlphabetsAndSizes)
{
    const std::string all =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^*()<>[]{}_+=-|\\/,.:`";
    // 26 + 26 + 10 letters and digits plus 27 punctuation marks. This guards the literal above, on
    // which the later count of 89 rests.
    ASSERT_EQ(all.size(), 89u);
    std::string seen;
    // With even odds a character turns up about 225 times in 20000 draws, so missing one by chance
    // is practically impossible.
    for (int i = 0; i < 20000; i++) {
        char c = TXT_RandChar();
        ASSERT_NE(all.find(c), std::string::npos) << static_cast<int>(c);
        if (seen.find(c) == std::string::npos) seen += c;
    }
    EXPECT_EQ(seen.size(), 89u);  // every character turns up in 20000 draws

    char buf[33];
    std::memset(buf, 'z', sizeof(buf));
    // The size includes the terminator: 33 bytes give 32 characters, and the 9 further down give
    // 8.
    TXT_RandString(buf, sizeof(buf));
    EXPECT_EQ(std::strlen(buf), 32u);
    TXT_RandAlnum(buf, sizeof(buf));
    ASSERT_EQ(std::strlen(buf), 32u);
    EXPECT_EQ(TXT_IsAlnum(buf, 32), 1);
    TXT_RandStringOf("01", buf, 9);
    ASSERT_EQ(std::strlen(buf), 8u);
    EXPECT_EQ(TXT_AllInSet(buf, 8, "01"), 1);
    buf[0] = 'q';
    TXT_RandString(buf, 0);
    EXPECT_EQ(buf[0], 'q');
    TXT_RandAlnum(buf, 1);
    EXPECT_STREQ(buf, "");
    TXT_RandStringOf("", buf, 5);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(TXT_RandCharOf("x"), 'x');
    EXPECT_EQ(TXT_RandCharOf(""), '\0');
}
