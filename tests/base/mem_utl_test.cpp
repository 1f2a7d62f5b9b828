/*
 * Checks the byte-buffer helpers: hex dumps, searches, in-place edits, host patterns and name
 * lookups. Most cases are literal inputs with the exact result expected, and small tables of cases
 * are used where one call has many edge conditions. The plain and skip-table searches are also
 * compared with std::string::find on generated input. The printing test gathers its output in a
 * global string, which has to be cleared before each new capture.
 */
#include "base/err_utl.h"
#include "base/mem_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Seq(uint8_t from, int n)
{
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; i++) v[i] = static_cast<uint8_t>(from + i);
    return v;
}

TEST(MemDump, Hex)
{
    auto b = Seq(0x10, 20);
    char buf[200];
    // The result is the number of input bytes dumped, not the characters written, so a caller can
    // continue from there when the buffer was too small.
    EXPECT_EQ(MEM_DumpHex(b.data(), 20, buf, 200), 20);
    EXPECT_STREQ(buf, "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n"
                      "20 21 22 23\n");
    // A full line takes 16 * 3 = 48 characters, the last separator being the newline. With the
    // terminator that is exactly 49, so the dump stops after one line.
    EXPECT_EQ(MEM_DumpHex(b.data(), 20, buf, 49), 16);
    EXPECT_EQ(std::strlen(buf), 48u);
    EXPECT_EQ(buf[47], '\n');
    std::memset(buf, 'x', 4);
    // One byte needs three characters plus the terminator, so nothing fits in 3. The buffer,
    // filled with 'x' just before, must still become an empty string.
    EXPECT_EQ(MEM_DumpHex(b.data(), 20, buf, 3), 0);
    EXPECT_STREQ(buf, "");
}

TEST(MemDump, HexC)
{
    auto b = Seq(0x10, 20);
    char buf[200];
    // Each byte takes five characters here. Nine bytes need 45 plus newline and terminator, 47 in
    // all, while a tenth would need 52 and the buffer has 50.
    EXPECT_EQ(MEM_DumpHexC(b.data(), 20, buf, 50), 9);
    EXPECT_STREQ(buf, "0x10,0x11,0x12,0x13,0x14,0x15,0x16,0x17,0x18,\n");
    // This is the exact fit for a full line: 16 * 5 = 80 characters, a newline and the terminator
    // make 82.
    EXPECT_EQ(MEM_DumpHexC(b.data(), 16, buf, 82), 16);
    EXPECT_EQ(std::strlen(buf), 81u);
    EXPECT_EQ(buf[80], '\n');
    EXPECT_EQ(MEM_DumpHexC(b.data(), 17, buf, 200), 17);
    EXPECT_EQ(std::string(buf + 80), "\n0x20,\n");
}

// The callback receives the line and no context pointer, so the text has to be collected in a
// global.
std::string g_lines;
int _collect(const char *line)
{
    g_lines += line;
    // The bar marks where one call ended, which shows that each dump line arrives in a call of its
    // own.
    g_lines += '|';
    return 0;
}

TEST(MemDump, PrintLineByLine)
{
    auto b = Seq(0, 34);
    g_lines.clear();
    MEM_PrintHex(b.data(), 34, _collect);
    EXPECT_EQ(g_lines, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n|"
                       "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n|"
                       "20 21\n|");
    g_lines.clear();
    MEM_PrintHexC(b.data(), 17, _collect);
    // The seventeenth byte, 0x10, falls on a second line. The last nine characters cover the end
    // of the first line and all of the second.
    EXPECT_EQ(g_lines.substr(g_lines.size() - 9), "\n|0x10,\n|");
    g_lines.clear();
    MEM_PrintHex(b.data(), 0, _collect);
    EXPECT_EQ(g_lines, "");
    testing::internal::CaptureStdout();
    // Without a callback the lines go to standard output.
    MEM_PrintHex(b.data(), 2, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 01\n");
}

TEST(MemFind, Plain)
{
    const char *t = "abcabcabd";
    EXPECT_EQ(MEM_Find(t, 9, "abd", 3), t + 6);
    // The match occupies bytes 6 to 8, so a length of 8 cuts off its last byte and the search must
    // not read past that.
    EXPECT_EQ(MEM_Find(t, 8, "abd", 3), nullptr);
    EXPECT_EQ(MEM_Find(t, 2, "abc", 3), nullptr);
    // An empty pattern is not found here, whereas BMH_Find returns the start of the text for it.
    EXPECT_EQ(MEM_Find(t, 9, "", 0), nullptr);
    EXPECT_EQ(MEM_FindByte(t, 9, 'c'), t + 2);
    EXPECT_EQ(MEM_FindByte(t, 2, 'c'), nullptr);
    // The earliest position of any listed byte wins, whatever their order in the set: 'c' at 2
    // comes before 'd' at 8.
    EXPECT_EQ(MEM_FindAnyOf(t, 9, "dc", 2), t + 2);
    EXPECT_EQ(MEM_FindAnyOf(t, 9, "xy", 2), nullptr);

    // Against a naive search on random bytes of a small alphabet.
    std::mt19937 rng(3);
    for (int round = 0; round < 300; round++) {
        std::string hay, pat;
        for (int i = 0, n = int(rng() % 40); i < n; i++) hay += char('a' + rng() % 3);
        // Patterns have one to four letters and are never empty, because std::string::find would
        // report an empty one at 0 while MEM_Find returns null.
        for (int i = 0, n = 1 + int(rng() % 4); i < n; i++) pat += char('a' + rng() % 3);
        size_t want = hay.find(pat);
        const void *got = MEM_Find(hay.data(), hay.size(), pat.data(), pat.size());
        EXPECT_EQ(got, want == std::string::npos ? nullptr : hay.data() + want) << hay << " " << pat;
        int32_t table[256];
        BMH_MakeSkipTable(pat.data(), uint32_t(pat.size()), table);
        got = BMH_Search(hay.data(), uint32_t(hay.size()), pat.data(), uint32_t(pat.size()), table);
        EXPECT_EQ(got, want == std::string::npos ? nullptr : hay.data() + want) << hay << " " << pat;
    }
}

TEST(MemFind, NoCaseAndCompare)
{
    const char *t = "xxHeLLo";
    EXPECT_EQ(MEM_FindNoCase(t, 7, "hello", 5), t + 2);
    EXPECT_EQ(MEM_FindNoCase(t, 6, "hello", 5), nullptr);
    EXPECT_EQ(MEM_CompareNoCase("ABC", 3, "abc", 3), 0);
    EXPECT_EQ(MEM_CompareNoCase("abd", 3, "ABC", 3), 1);
    EXPECT_EQ(MEM_CompareNoCase("ab\xff", 3, "ab\x01", 3), 0xfe);  // bytes are unsigned
    // When the common part is equal the length decides, giving 1 for the longer first argument and
    // -1 for the shorter.
    EXPECT_EQ(MEM_CompareNoCase("abc", 3, "ab", 2), 1);
    EXPECT_EQ(MEM_CompareNoCase("ab", 2, "abc", 3), -1);
}

TEST(MemFind, StreamFinder)
{
    MemFinder f;
    uint64_t at = 0;
    MEM_FinderInit(&f, "\r\n\r\n", 4);
    EXPECT_EQ(MEM_FinderFeed(&f, "GET / HTTP/1.1\r\n", 16, &at), RC_NOT_FOUND);
    EXPECT_EQ(MEM_FinderFeed(&f, "Host: a\r", 8, &at), RC_NOT_FOUND);
    EXPECT_EQ(MEM_FinderFeed(&f, "\n\r", 2, &at), RC_NOT_FOUND);
    EXPECT_EQ(MEM_FinderFeed(&f, "\nbody", 5, &at), 0);
    // The offset counts from the init call across all feeds: 16 bytes, then the '\r' at index 7 of
    // the second piece, gives 23. The match therefore starts in a piece that was passed earlier.
    EXPECT_EQ(at, 23u);

    // The simple matcher: a byte that breaks a partial match does not start one.
    MEM_FinderInit(&f, "aab", 3);
    // After "aa" the third 'a' breaks the match and is dropped, so the final 'b' finds no progress
    // to complete, although "aab" does occur at offset 3.
    EXPECT_EQ(MEM_FinderFeed(&f, "xxaaab", 6, &at), RC_NOT_FOUND);
    MEM_FinderInit(&f, "aab", 3);
    EXPECT_EQ(MEM_FinderFeed(&f, "xxaab", 5, &at), 0);
    EXPECT_EQ(at, 2u);
}

TEST(MemFind, QuickSearch)
{
    const char *t = "abcabc";
    EXPECT_EQ(BMH_Find(t, 6, "cab", 3), t + 2);
    EXPECT_EQ(BMH_Find("ab", 2, "abc", 3), nullptr);
    EXPECT_EQ(BMH_Find(t, 6, "", 0), t);
    int32_t table[256];
    // An entry is the pattern length minus the last index of that byte: 'a' gives 4 - 3 = 1 and
    // 'b' gives 4 - 1 = 3. A byte not in the pattern gives length + 1 = 5, moving the window past
    // it.
    BMH_MakeSkipTable("abca", 4, table);
    EXPECT_EQ(table['a'], 1);
    EXPECT_EQ(table['b'], 3);
    EXPECT_EQ(table['c'], 2);
    EXPECT_EQ(table['z'], 5);
}

TEST(MemEdit, Manipulations)
{
    uint8_t b[6] = {1, 2, 3, 4, 5, 6}, r[6];
    MEM_ReverseCopy(b, 6, r);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 6), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
    // An empty range counts as all zero, even though the first byte of b is 1.
    EXPECT_EQ(MEM_IsAllZero(b, 0), 1);
    EXPECT_EQ(MEM_IsAllZero(b, 1), 0);
    uint8_t ff[3] = {0xff, 0xff, 0xff};
    EXPECT_EQ(MEM_IsAllFF(ff, 3), 1);
    EXPECT_EQ(MEM_IsAllFF(b, 3), 0);

    char t[] = "a.b.c";
    EXPECT_EQ(MEM_ReplaceFirstByte(t, 5, '.', '/'), 1);
    EXPECT_STREQ(t, "a/b.c");
    // This call returns how many bytes were replaced. One dot is left after the previous call, so
    // it returns 1, and the next attempt finds none.
    EXPECT_EQ(MEM_ReplaceByte(t, 5, '.', '/'), 1u);
    EXPECT_EQ(MEM_ReplaceFirstByte(t, 5, '.', '/'), 0);

    char x[] = "abc", y[] = "xyz";
    MEM_Swap(x, y, 3);
    EXPECT_STREQ(x, "xyz");
    EXPECT_STREQ(y, "abc");

    struct Case {
        const char *in;
        size_t off;
        const char *out;
    };
    // The first off bytes move behind the rest, so "abcdef" with 2 becomes "cdefab". Offsets 0 and
    // the full size both leave the text unchanged.
    for (const Case &c : {Case{"abcdef", 2, "cdefab"}, Case{"abcdef", 3, "defabc"}, Case{"abcdef", 6, "abcdef"},
                          Case{"abcdef", 0, "abcdef"}, Case{"abcdef", 5, "fabcde"}}) {
        std::string s = c.in;
        EXPECT_EQ(MEM_SwapByOff(s.data(), s.size(), c.off), 0);
        EXPECT_EQ(s, c.out) << c.in << " " << c.off;
    }
}

TEST(MemEdit, MoveData)
{
    struct Case {
        size_t at, size;
        int64_t distance;
        const char *out;
    };
    const Case cases[] = {
        {1, 2, 3, "0345126789"},   // "12" moves up over "345"
        {5, 3, -4, "0567123489"},  // "567" moves down over "1234"
        {2, 3, 0, "0123456789"},
    };
    // Both calls must give the same text: MEM_MoveData takes a signed distance, MEM_MoveTo the
    // address where the block will start. The bytes in between slide over to fill the space left
    // behind.
    for (const Case &c : cases) {
        std::string s = "0123456789";
        EXPECT_EQ(MEM_MoveData(s.data() + c.at, c.size, c.distance), 0);
        EXPECT_EQ(s, c.out);
        s = "0123456789";
        EXPECT_EQ(MEM_MoveTo(s.data() + c.at, c.size, s.data() + c.at + c.distance), 0);
        EXPECT_EQ(s, c.out);
    }
    char d[4] = "";
    // The length of 4 includes the terminator, which the string comparison relies on.
    MEM_Copy(d, "abc", 4);
    EXPECT_STREQ(d, "abc");
}

TEST(Lookups, HostPattern)
{
    struct Case {
        const char *pat, *host;
        int want;
    };
    // A match returns the length of the literal part, so "*.bb.cc" gives 5 for "bb.cc" and a bare
    // "*" gives 0; -1 means no match. Letter case is ignored. A wildcard needs at least one
    // character before the dot, which rules out ".a" and "bb.cc", and the suffix must begin at a
    // dot, which rules out "aabb.cc".
    const Case cases[] = {
        {"*", "anything.example", 0},
        {"*.a", "b.a", 1},
        {"*.a", ".a", -1},
        {"h.a.x", "H.A.X", 5},
        {"*.bb.cc", "a.bb.cc", 5},
        {"*.bb.cc", "xyz.BB.cc", 5},
        {"*.bb.cc", "bb.cc", -1},
        {"*.bb.cc", "aabb.cc", -1},
        {"a.b", "a.bc", -1},
        {"*.", "x.", -1},  // "*." is a literal pattern of two characters
    };
    for (const Case &c : cases)
        EXPECT_EQ(HOST_MatchPattern(c.pat, uint32_t(std::strlen(c.pat)), c.host, uint32_t(std::strlen(c.host))), c.want)
            << c.pat << " " << c.host;
}

TEST(Lookups, NameTable)
{
    // The null name ends the table. For a repeated name the first entry wins, so "get" gives 1 and
    // not 9.
    const TxtNameValue table[] = {{"get", 1}, {"zero", 0}, {"post", 2}, {"get", 9}, {nullptr, 0}};
    EXPECT_EQ(TXT_LookupName(table, "get"), 1);
    EXPECT_EQ(TXT_LookupName(table, "post"), 2);
    EXPECT_EQ(TXT_LookupName(table, "GET"), 0);
    // A stored value of 0 looks the same as a name that is absent, so the result alone cannot tell
    // the two apart.
    EXPECT_EQ(TXT_LookupName(table, "zero"), 0);
    EXPECT_EQ(TXT_LookupName(table, "none"), 0);
}

}  // namespace
