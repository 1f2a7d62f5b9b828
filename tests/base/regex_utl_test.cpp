#include "base/regex_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int _match(const char *pattern, uint32_t bits, const std::string &subject, RegexPair *out = nullptr)
{
    pcre *re = REGEX_Compile(pattern, bits);
    if (!re) return -1000;
    const int rc = REGEX_Exec(re, subject.data(), static_cast<int>(subject.size()), out);
    REGEX_Free(re);
    return rc;
}

}  // namespace

TEST(Regex, CompileAndMatchPairs)
{
    EXPECT_EQ(REGEX_Compile("a(b", 0), nullptr);
    EXPECT_EQ(REGEX_Compile(nullptr, 0), nullptr);
    REGEX_Free(nullptr);

    RegexPair pairs[REGEX_PAIR_MAX];
    std::memset(pairs, 0x55, sizeof(pairs));
    ASSERT_EQ(_match("b(c+)(x)?d", 0, "abccd", pairs), 2);
    EXPECT_EQ(pairs[0].start, 1);
    EXPECT_EQ(pairs[0].end, 5);
    EXPECT_EQ(pairs[1].start, 2);
    EXPECT_EQ(pairs[1].end, 4);

    // An unset group before a set one reads -1, -1.
    ASSERT_EQ(_match("(a)|(b)", 0, "b", pairs), 3);
    EXPECT_EQ(pairs[1].start, -1);
    EXPECT_EQ(pairs[1].end, -1);
    EXPECT_EQ(pairs[2].start, 0);

    // The length bounds the subject, not its NUL.
    EXPECT_EQ(_match("c$", 0, std::string("abc\0def", 7)), -1);
    pcre *re = REGEX_Compile("c$", 0);
    EXPECT_EQ(REGEX_Exec(re, "abcdef", 3, nullptr), 1);
    EXPECT_EQ(REGEX_Exec(re, "abcdef", 6, nullptr), PCRE_ERROR_NOMATCH);
    REGEX_Free(re);
}

TEST(Regex, TenPairsAtMost)
{
    RegexPair pairs[REGEX_PAIR_MAX];
    std::memset(pairs, 0x55, sizeof(pairs));
    // Nine groups and the whole match fill the ten pairs.
    EXPECT_EQ(_match("(a)(b)(c)(d)(e)(f)(g)(h)(i)", 0, "abcdefghi", pairs), 10);
    EXPECT_EQ(pairs[9].start, 8);
    // Twelve groups that all match need more: 0, nothing copied.
    std::memset(pairs, 0x55, sizeof(pairs));
    EXPECT_EQ(_match("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", 0, "abcdefghijkl", pairs), 0);
    EXPECT_EQ(pairs[0].start, 0x55555555);
}

TEST(Regex, OwnBitsMapToPcreOptions)
{
    struct {
        const char *pattern;
        const char *subject;
        uint32_t bits;
        int with;     // result with the bits
        int without;  // result without them
    } const table[] = {
        {"abc", "xABC", REGEX_CASELESS, 1, -1},
        {"^b", "a\nb", REGEX_MULTILINE, 1, -1},
        {"a.b", "a\nb", REGEX_DOTALL, 1, -1},
        {"^.$", "\xc3\xa9", REGEX_UTF8, 1, -1},
        {"^\\w$", "\xc3\xa9", REGEX_UTF8 | REGEX_UCP, 1, -1},
        {"a b c", "abc", REGEX_EXTENDED, 1, -1},
        {"(a)(b)", "ab", REGEX_NO_AUTO_CAPTURE, 1, 3},
        {"b", "ab", REGEX_ANCHORED, -1, 1},
        {"^b", "a\rb", REGEX_MULTILINE | REGEX_NEWLINE_ANY, 1, -1},
        {"^b", "a\rb", REGEX_MULTILINE | REGEX_NEWLINE_ANY2, 1, -1},
        // Bits without an option change nothing.
        {"abc", "xABC", 0x200 | 0x400 | 0x8000 | 0x80000000u, -1, -1},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.pattern);
        // The other bits a case needs stay on in the run without the bit under test.
        uint32_t base = 0;
        if (t.bits & (REGEX_NEWLINE_ANY | REGEX_NEWLINE_ANY2)) base = REGEX_MULTILINE;
        if (t.bits & REGEX_UCP) base = REGEX_UTF8;
        EXPECT_EQ(_match(t.pattern, t.bits, t.subject), t.with);
        EXPECT_EQ(_match(t.pattern, base, t.subject), t.without);
    }

    // PCRE takes "not at line start" and partial matching only at match
    // time; asked for at compile time it refuses the pattern.
    EXPECT_EQ(REGEX_Compile("a", REGEX_NOTBOL), nullptr);
    EXPECT_EQ(REGEX_Compile("a", REGEX_PARTIAL), nullptr);
    EXPECT_EQ(REGEX_Compile("a", REGEX_PARTIAL2), nullptr);
}
