/*
 * Tests a tokenizer that cuts a command line into words in place, and an option parser that
 * matches words against a descriptor table. The parser converts values, stores them through the
 * pointers in the table and marks the entries it has seen. The two are tested apart: _tokens works
 * on a writable copy of a line, while Parse is given separate words. Descs builds the usual table
 * around a Vars, which has to outlive it. An empty descriptor ends a table.
 */
#include "framework/getopt2_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> _tokens(const std::string &line, int max = 100)
{
    // The tokenizer writes terminators into the line and returns pointers into it, so it gets a
    // writable copy. The words are copied out again before that buffer goes away.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    std::vector<char *> argv(static_cast<size_t>(max) + 1, nullptr);
    int n = cmdexp_Tokenize(buf.data(), argv.data(), max);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(argv[static_cast<size_t>(i)]);
    return out;
}

using Words = std::vector<std::string>;

struct Case {
    const char *line;
    Words words;
};

}  // namespace

TEST(Tokenize, Table)
{
    // The C++ escapes hide the real input. The line written as "\"a\\\"b\" c" reads "a\"b" c, and
    // its first word comes out as a\"b: the outer quotes are gone, the backslash is kept.
    const Case cases[] = {
        {"show ip  route", {"show", "ip", "route"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"a 'b c' d", {"a", "b c", "d"}},
        {"", {}},
        {" \t\r\n\v\f ", {}},
        {"  lead and trail  ", {"lead", "and", "trail"}},
        {"tab\tsep\nnl\vvt\fff\rcr", {"tab", "sep", "nl", "vt", "ff", "cr"}},
        // A quote inside a plain word is an ordinary character.
        {"a\"b c", {"a\"b", "c"}},
        {"it's x", {"it's", "x"}},
        // A backslash protects the next character and both stay.
        {"\"a\\\"b\" c", {"a\\\"b", "c"}},
        {"'a\\'b' c", {"a\\'b", "c"}},
        {"\"a\\\\\" c", {"a\\\\", "c"}},
        // Outside quotes a backslash is ordinary.
        {"a\\ b", {"a\\", "b"}},
        // A closing quote ends the word even with text right after it.
        {"\"a\"b", {"a", "b"}},
        {"\"a\"\"b\"", {"a", "b"}},
        {"'a''b'", {"a", "b"}},
        // The other quote kind inside quotes is ordinary.
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        // An unclosed quote runs to the end of the line.
        {"x \"open word", {"x", "open word"}},
        {"x 'open", {"x", "open"}},
        {"\"\" ''", {"", ""}},
        {"\"", {""}},
        // A backslash as the last character of a quoted word.
        {"\"ab\\", {"ab\\"}},
    };
    for (const Case &c : cases) EXPECT_EQ(_tokens(c.line), c.words) << "line: " << c.line;
}

TEST(Tokenize, MaxStoresOnlyThatManyButStillCuts)
{
    char line[] = "a b c d";
    char *argv[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(cmdexp_Tokenize(line, argv, 2), 2);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b");
    // The slot behind the maximum must stay untouched, since a caller may have an array of exactly
    // that size.
    EXPECT_EQ(argv[2], nullptr);
    // The words past the maximum were cut too.
    EXPECT_STREQ(line + 4, "c");
    EXPECT_STREQ(line + 6, "d");
}

TEST(Tokenize, MaxZeroStoresNothing)
{
    char line[] = "a b";
    char *argv[1] = {nullptr};
    EXPECT_EQ(cmdexp_Tokenize(line, argv, 0), 0);
    EXPECT_EQ(argv[0], nullptr);
}

// Where char is signed these bytes are negative; they must neither count as blanks nor end the
// word.
TEST(Tokenize, HighBytesAreWordCharacters) { EXPECT_EQ(_tokens("caf\xc3\xa9 \xff"), (Words{"caf\xc3\xa9", "\xff"})); }

// ---- Option parser

#include "base/err_utl.h"
#include "capture.h"
#include "sys/ip46_utl.h"

#include <cstring>

namespace {

// Targets for the values. The parser stores string values as pointers to the words, not as copies.
struct Vars {
    const char *name = nullptr;
    uint8_t verbose_unused = 0;
    uint32_t count = 0;
    uint8_t flag = 0;
    const char *file = nullptr;
    const char *target = nullptr;
};

// n (String), v (switch), c (U32, required unless relaxed), parameters file, target.
std::vector<Getopt2Desc> Descs(Vars &v, bool count_required = false, bool target = false)
{
    // A small letter marks an optional entry and a capital one a required entry: 'o' and 'O' for
    // options, 'p' and 'P' for parameters. A switch has type 0 and no target, so its seen mark is
    // its whole result.
    std::vector<Getopt2Desc> d = {
        {'o', 'n', "name", GETOPT2_STRING, &v.name, "the name", 0},
        {'o', 'v', "verbose", 0, nullptr, "more output", 0},
        {static_cast<uint8_t>(count_required ? 'O' : 'o'), 'c', "count", GETOPT2_U32, &v.count, "how many", 0},
        {'p', 0, "file", GETOPT2_STRING, &v.file, "input file", 0},
    };
    if (target) d.push_back({'P', 0, "target", GETOPT2_STRING, &v.target, "where to", 0});
    // The parser is given no length, so this empty entry has to stay last.
    d.push_back({});
    return d;
}

int Parse(const std::vector<std::string> &words, Getopt2Desc *d)
{
    // Static, because stored string values point into these words after the call returns. The next
    // Parse replaces them, so such values have to be checked before it.
    static std::vector<std::string> store;
    store = words;
    std::vector<char *> argv;
    for (auto &w : store) argv.push_back(w.data());
    // Makes sure that the text read after a failure comes from this parse.
    ERR_Clear();
    return getopt2_ParseParam(static_cast<int>(argv.size()), argv.data(), d);
}

}  // namespace

TEST(Getopt2, ListedCases)
{
    // An option counts once, so a second -c is reported as unknown. Letters can be joined, but in
    // "-nc" both want a value, which is refused. "g.txt" fails because the table has a single
    // parameter, already taken by "f.txt". "-c5" is not a way to attach a value; the long form
    // does that with "=". A lone "-" is accepted, and a value given to a switch is ignored.
    struct Case {
        std::vector<std::string> words;
        int rc;
        const char *info;  // recorded text, or null to skip the check
    } cases[] = {
        {{"-c", "5", "-c", "6"}, RC_NOT_FOUND, "Unknown option '-c'"},
        {{"-nc", "x", "3"}, RC_REACH_MAX, "Only support one opt with value '--nc'"},
        {{"--count", "7", "f.txt", "g.txt"}, RC_NOT_FOUND, nullptr},
        {{"-c", "abc"}, RC_BAD_PARAMS, "'-c abc' parse error"},
        {{"-c"}, RC_NOT_FOUND, "option '-c' should give value"},
        {{"--count"}, RC_NOT_FOUND, "option '--count' should give value"},
        {{"--count", "x1"}, RC_BAD_PARAMS, "'--count x1' parse error"},
        {{"--nope"}, RC_NOT_FOUND, "Unknown option '--nope'"},
        {{"--nope=3"}, RC_NOT_FOUND, "Unknown option '--nope'"},
        {{"--"}, RC_NOT_FOUND, "Unknown option '--'"},
        {{"-"}, 0, nullptr},
        {{"-c5"}, RC_NOT_FOUND, nullptr},
        {{"--count=1", "--count=2"}, RC_NOT_FOUND, "Unknown option '--count'"},
        {{"--verbose=ignored", "-n", "a"}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
        Vars v;
        // Fresh targets and a fresh table for each case, so nothing carries over from the one
        // before.
        auto d = Descs(v);
        EXPECT_EQ(Parse(c.words, d.data()), c.rc);
        if (c.info) {
            EXPECT_STREQ(ERR_GetInfo(), c.info);
        }
    }
}

TEST(Getopt2, StoresValuesAndSeenFlags)
{
    Vars v;
    auto d = Descs(v, false, true);
    // In "-vn" the switch v takes nothing, so "x" goes to n. The two plain words then fill file
    // and target in table order.
    ASSERT_EQ(Parse({"-vn", "x", "f.txt", "t"}, d.data()), 0);
    EXPECT_STREQ(v.name, "x");
    EXPECT_STREQ(v.file, "f.txt");
    EXPECT_STREQ(v.target, "t");
    EXPECT_TRUE(getopt2_IsSet(d.data(), 'v', nullptr));
    // An entry can be looked up by its letter or, with 0 as the letter, by its long name. With
    // neither, nothing matches.
    EXPECT_TRUE(getopt2_IsSet(d.data(), 0, "name"));
    EXPECT_FALSE(getopt2_IsSet(d.data(), 'c', "count"));
    EXPECT_FALSE(getopt2_IsSet(d.data(), 0, nullptr));

    Vars w;
    auto e = Descs(w);
    ASSERT_EQ(Parse({"--count=7", "f.txt"}, e.data()), 0);
    EXPECT_EQ(w.count, 7u);
    EXPECT_STREQ(w.file, "f.txt");

    Vars r;
    auto req = Descs(r, true, true);
    // The same table is parsed three times. The last call gives -c again and succeeds, so the seen
    // marks must start afresh with each parse.
    EXPECT_EQ(Parse({"t"}, req.data()), RC_NOT_COMPLETE);        // count missing
    EXPECT_EQ(Parse({"-c", "1"}, req.data()), RC_NOT_COMPLETE);  // target missing
    EXPECT_EQ(Parse({"-c", "1", "f", "t"}, req.data()), 0);
}

TEST(Getopt2, ValueTypes)
{
    uint8_t b = 9;
    Getopt2Range range{};
    uint8_t mac[6] = {};
    uint32_t ip4 = 0, proto = 0;
    uint8_t ip6[16] = {};
    IpPrefix prefix{};
    IpPort ipport{};
    uint64_t hex = 0;
    Getopt2HexRange hr{};
    // The cases that share a target run in order, a good text before the bad ones, and the checks
    // after the loop rely on that.
    struct Case {
        uint32_t type;
        void *out;
        const char *text;
        int ok;  // 1 parses, 0 fails
    } cases[] = {
        {GETOPT2_BOOL, &b, "yes", 1},
        {GETOPT2_RANGE, &range, "3-9", 1},
        {GETOPT2_RANGE, &range, "9-3", 0},
        {GETOPT2_RANGE, &range, "x", 0},
        {GETOPT2_MAC, mac, "00:1a:2B:3c:4d:5e", 1},
        {GETOPT2_MAC, mac, "00:1a:2B:3c:4d:5", 0},
        {GETOPT2_MAC, mac, "00:1a:2B:3c:4d:5e:", 0},
        {GETOPT2_MAC, mac, "0g:1a:2B:3c:4d:5e", 0},
        {GETOPT2_IPV4, &ip4, "10.1.2.3", 1},
        {GETOPT2_IPV4, &ip4, "10.1.2", 0},
        {GETOPT2_IPV6, ip6, "fe80::1", 1},
        {GETOPT2_IPV6, ip6, "1.2.3.4", 0},
        {GETOPT2_IP_PREFIX, &prefix, "10.0.0.0/8", 1},
        {GETOPT2_IP_PORT, &ipport, "1.2.3.4:80", 1},
        {GETOPT2_IP_PROTO, &proto, "tcp", 1},
        {GETOPT2_IP_PROTO, &proto, "nope", 0},
        {GETOPT2_HEX, &hex, "ff", 1},
        {GETOPT2_HEX_PREFIX, &hr, "ab00/8", 1},
        {0x999, &hex, "1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A table of one option, so the text can only be judged by the type under test.
        Getopt2Desc d[] = {{'o', 'x', "x", c.type, c.out, nullptr, 0}, {}};
        int rc = Parse({"-x", c.text}, d);
        EXPECT_EQ(rc == 0, c.ok == 1);
        if (!c.ok) {
            EXPECT_EQ(rc, RC_BAD_PARAMS);
        }
    }
    // The later "9-3" was refused and must not have overwritten this range. The same goes for the
    // address below, after the incomplete "10.1.2".
    EXPECT_EQ(range.low, 3u);
    EXPECT_EQ(range.high, 9u);
    EXPECT_EQ(ip4, 0x0A010203u);
    EXPECT_EQ(mac[5], 0x5e);
    EXPECT_EQ(ip6[0], 0xfe);
    EXPECT_EQ(prefix.prefix_len, 8u);
    EXPECT_EQ(ipport.port, 80);
    // The name is turned into the protocol number; TCP is 6.
    EXPECT_EQ(proto, 6u);
    EXPECT_EQ(hex, 0xffu);

    // Bool words, and the MAC length code.
    for (auto [text, want] :
         std::vector<std::pair<const char *, uint8_t>>{{"yes", 1}, {"TRUE", 1}, {"1", 1}, {"no", 0}, {"off", 0}}) {
        Getopt2Desc d[] = {{'o', 'b', nullptr, GETOPT2_BOOL, &b, nullptr, 0}, {}};
        // Neither 0 nor 1, so the check below proves that a value was really stored.
        b = 9;
        ASSERT_EQ(Parse({"-b", text}, d), 0);
        EXPECT_EQ(b, want);
    }
    // A MAC text has 17 characters; these have 16 and 18. Called directly, the value parser
    // returns its own code for that, while Parse reports RC_BAD_PARAMS for the same kind of text
    // in the table above.
    for (const char *text : {"00:11:22:33:44:5", "00:11:22:33:44:55:"}) {
        Getopt2Desc d[] = {{'o', 'm', nullptr, GETOPT2_MAC, mac, nullptr, 0}, {}};
        EXPECT_EQ(getopt2_ParseValue(&d[0], text), RC_BAD_PTR);
    }
    // A parameter with an unknown type: -7 under getopt2_ParseValue, then -13.
    Getopt2Desc bad[] = {{'p', 0, "x", 0, nullptr, nullptr, 0}, {}};
    EXPECT_EQ(Parse({"word"}, bad), RC_BAD_PARAMS);
}

TEST(Getopt2, UsageLayout)
{
    Vars v;
    Getopt2Desc d[] = {
        {'o', 'n', "name", GETOPT2_STRING, &v.name, "the name", 0},
        {'o', 'v', "verbose", 0, nullptr, nullptr, 0},
        {'O', 'c', "count", GETOPT2_U32, &v.count, "how many", 0},
        {'O', 'c', "count", GETOPT2_U32, &v.count, "how many", 0},  // may be given twice: listed once
        {'o', 0, "hidden", 0, nullptr, "x", GETOPT2_FLAG_NO_USAGE},
        {'o', 0, "odd", 0x999, nullptr, "h", 0},
        {'p', 0, "file", GETOPT2_STRING, &v.file, "input file", 0},
        {'P', 0, "target", GETOPT2_STRING, &v.target, nullptr, 0},
        {},
    };
    char buf[1024];
    // An asterisk marks a required option, and brackets mark an optional parameter. An unknown
    // type is shown as NULL, a missing help text leaves the column empty, and the entry flagged
    // GETOPT2_FLAG_NO_USAGE does not appear.
    const std::string want = "Command: [Options] [file] target\r\n"
                             " file: input file\r\n"
                             " target: \r\n"
                             "Options:\r\n"
                             "   -n --name String                 the name\r\n"
                             "   -v --verbose                     \r\n"
                             " * -c --count U32                   how many\r\n"
                             "      --odd NULL                    h\r\n";
    EXPECT_EQ(std::string(getopt2_FormatUsage(d, buf, sizeof buf, "cmd")), want);
    // Pins the column: the space before the help text is at offset 35 of the first option line, so
    // the text itself starts at 36.
    EXPECT_EQ(std::string(buf).find(" the name"), std::string("Command: [Options] [file] target\r\n"
                                                              " file: input file\r\n"
                                                              " target: \r\n"
                                                              "Options:\r\n")
                                                          .size() +
                                                      35);
    // Room for nine characters and the terminator, so the usage is cut right after "Command: ".
    char small[10];
    EXPECT_STREQ(getopt2_FormatUsage(d, small, sizeof small, "cmd"), "Command: ");

    Getopt2Desc params_only[] = {{'P', 0, "x", GETOPT2_STRING, nullptr, "h", 0}, {}};
    // Without options both the "[Options]" word and the section are left out, but its separating
    // space stays, hence the two spaces.
    EXPECT_STREQ(getopt2_FormatUsage(params_only, buf, sizeof buf, "cmd"), "Command:  x\r\n x: h\r\n");

    CapturedChannel ch;
    getopt2_ShowUsage(params_only, 0, nullptr, "cmd");
    // Showing the usage prints the formatted text and one more line end.
    EXPECT_EQ(ch.Take(), "Command:  x\r\n x: h\r\n\r\n");
}
