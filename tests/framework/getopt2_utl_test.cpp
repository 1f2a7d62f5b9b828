#include "framework/getopt2_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> _tokens(const std::string &line, int max = 100)
{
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

TEST(Tokenize, HighBytesAreWordCharacters)
{
    EXPECT_EQ(_tokens("caf\xc3\xa9 \xff"), (Words{"caf\xc3\xa9", "\xff"}));
}
