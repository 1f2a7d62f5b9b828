/*
 * Checks the command tree end to end: syntax lines are expanded and registered into views, and
 * single words are then matched back to elements whose handler, level, flags and help are
 * compared. Tests on the fixture own a fresh root, register through helpers that return the
 * printed warnings, and look results up with a word-by-word walk. The global tests share one
 * process-wide root, so those that touch it call CMD_EXP_Init first and undo what they add.
 * Registration warnings are read from stdout, while matching messages are read from a captured
 * output channel. Syntax expansion and indexed matching are also compared, on seeded random input,
 * with a simpler way to get the same answer.
 */
#include "framework/cmd_exp.h"

#include "base/err_utl.h"
#include "framework/cmd_exp_run.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// The tree tests tell handlers apart by address; no test here runs a command line through them.
int _h1(int, char **, CmdCtx *) { return 1; }
int _h2(int, char **, CmdCtx *) { return 2; }
int _save1(CmdSaveCtx *) { return 0; }
int _save2(CmdSaveCtx *) { return 0; }
int _enter1(CmdCtx *) { return 0; }

// A private tree per test, with the built-in commands in every view.
class Tree : public testing::Test {
protected:
    void SetUp() override
    {
        t = cmdexp_CreateRoot();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use t without
        // checking it again.
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override { cmdexp_DestroyRoot(t); }

    // Registers quietly; returns the warnings printed.
    std::string Reg(const char *views, const char *syntax, CmdHandler h = _h1, uint8_t level = 0, uint32_t flags = 0)
    {
        // Value-initialised, so the fields not set below, such as new_view, reach the registration
        // as zero.
        CmdRegInfo info{};
        info.type = CMD_TYPE_CMD;
        info.flags = flags;
        info.level = level;
        info.handler = CMD_FUNC(h);
        info.views = views;
        info.syntax = syntax;
        // gtest allows one stdout capture at a time, so this helper must not be called while a
        // test has its own capture open.
        testing::internal::CaptureStdout();
        // The return value is taken up by the warnings, so the code is kept in the fixture. Read
        // it before the next registration overwrites it.
        last_rc = CmdExp_RegCmd(t, &info);
        return testing::internal::GetCapturedStdout();
    }
    // Works like Reg for a line that also creates a view. The handler may stay null, because
    // entering the view is what the line is for.
    std::string RegView(const char *views, const char *syntax, const char *new_view, CmdHandler h = nullptr,
                        uint32_t flags = 0)
    {
        CmdRegInfo info{};
        info.type = CMD_TYPE_VIEW;
        info.flags = flags;
        info.handler = CMD_FUNC(h);
        info.views = views;
        info.syntax = syntax;
        info.new_view = new_view;
        testing::internal::CaptureStdout();
        last_rc = CmdExp_RegCmd(t, &info);
        return testing::internal::GetCapturedStdout();
    }

    // Matches the blank-separated words from a view's element root.
    CmdNode *Walk(const char *view, const std::string &line, uint8_t level = 0)
    {
        // The walk starts at the view's root element, so an empty line gives the root itself and
        // an unknown view gives null.
        CmdView *v = cmdexp_GetView(t, view);
        if (!v) return nullptr;
        const CmdNode *n = &v->root;
        size_t pos = 0;
        // Each turn cuts one word and steps past its blank. For "a b", pos goes 0, 2, 4, and 4 is
        // beyond the size 3, which ends the loop. Words must be separated by exactly one blank,
        // since two in a row would pass an empty word on.
        while (pos < line.size()) {
            size_t end = line.find(' ', pos);
            if (end == std::string::npos) end = line.size();
            const std::string word = line.substr(pos, end - pos);
            // The element found becomes the place from which the next word is matched, so prefixes
            // and typed elements work at each depth.
            n = cmdexp_MatchWord(level, n, word.c_str());
            if (!n) return nullptr;
            pos = end + 1;
        }
        // The const was added by this function alone: the walk began at a root reached through a
        // non-const view.
        return const_cast<CmdNode *>(n);
    }
    // The handler at the end of a line, or null.
    CmdHandler HandlerOf(const char *view, const std::string &line, uint8_t level = 0)
    {
        CmdNode *n = Walk(view, line, level);
        // Null stands both for "no such element" and for "element without a handler". Tests that
        // must tell these apart use Walk.
        return n ? n->handler : nullptr;
    }
    std::vector<std::string> Children(const CmdNode *n)
    {
        std::vector<std::string> out;
        // Names come out in list order, not sorted here, so a comparison with the result also
        // checks the order of the siblings.
        LIST_FOREACH(&n->children, c) out.emplace_back(CMD_NODE(c)->name);
        return out;
    }

    CmdExpRoot *t = nullptr;
    int last_rc = 0;
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(Tree, BuiltinsInEveryView)
{
    RegView("user-view", "config-view", "config-view");
    // This line needs config-view to exist already, so the views are made from the outside in.
    RegView("config-view", "sub", "sub-view");
    for (const char *view : {"user-view", "config-view", "sub-view"}) {
        for (const char *cmd : {"quit", "show this", "show this all", "save"}) {
            // Level 200 would filter out an ordinary command of level 0. The built-ins still match
            // because they carry CMD_LEVEL_ALL.
            CmdNode *n = Walk(view, cmd, 200);
            ASSERT_NE(n, nullptr) << view << ": " << cmd;
            EXPECT_NE(n->handler, nullptr);
            EXPECT_EQ(n->level, CMD_LEVEL_ALL);
            EXPECT_EQ(n->flags, CMD_FLAG_VIEW_PCRE);
        }
        CmdNode *show = Walk(view, "show");
        ASSERT_NE(show, nullptr);
        ASSERT_NE(show->help, nullptr);
        EXPECT_STREQ(show->help, "Show information");
        // "show" is merely passed through by "show this", so it has a help text but no handler.
        EXPECT_EQ(show->handler, nullptr);
        EXPECT_STREQ(Walk(view, "quit")->help, "Quit current view");
    }
}

TEST_F(Tree, OptionalAndAlternativesExpand)
{
    // Expands to four commands: "no x a", "no x b", "x a" and "x b". The optional part doubles the
    // two alternatives.
    Reg("user-view", "[no] x {a|b}");
    for (const char *cmd : {"no x a", "no x b", "x a", "x b"}) EXPECT_EQ(HandlerOf("user-view", cmd), _h1) << cmd;
    // Braces demand one of their alternatives, so the words before them do not form a command by
    // themselves.
    EXPECT_EQ(HandlerOf("user-view", "x"), nullptr);
    EXPECT_EQ(HandlerOf("user-view", "no x"), nullptr);
    EXPECT_EQ(Children(Walk("user-view", "x")), (Names{"a", "b"}));
}

TEST_F(Tree, NestedGroupsExpandOutermostFirst)
{
    // An inner optional part exists only together with the outer one: the commands are "a b c", "a
    // b" and "a", with no "a c".
    Reg("user-view", "a [b [c]]");
    Reg("user-view", "p {x {y|z}|w} q");
    for (const char *cmd : {"a", "a b", "a b c", "p x y q", "p x z q", "p w q"})
        EXPECT_EQ(HandlerOf("user-view", cmd), _h1) << cmd;
    // "w" comes before "x" although the syntax names it last, because siblings are sorted rather
    // than kept in order of definition.
    EXPECT_EQ(Children(Walk("user-view", "p")), (Names{"w", "x"}));
}

TEST_F(Tree, RepeatGroupFollowsItselfForEver)
{
    Reg("user-view", "type {cmd|pipecmd|telnet|web}*");
    // The repeat mark allows more rounds but not zero rounds, so "type" alone has no handler.
    EXPECT_EQ(HandlerOf("user-view", "type"), nullptr);
    // After a word of the group the next word is matched among the same alternatives again, so
    // words may recur in any order and each stopping point is a full command.
    for (const char *cmd : {"type cmd", "type web", "type cmd telnet", "type web web pipecmd cmd telnet"})
        EXPECT_EQ(HandlerOf("user-view", cmd), _h1) << cmd;
    EXPECT_EQ(Walk("user-view", "type cmd other"), nullptr);
}

TEST_F(Tree, SiblingsInByteOrder)
{
    Reg("user-view", "zeta");
    Reg("user-view", "alpha");
    Reg("user-view", "%INT<1-5>");
    Reg("user-view", "5five");
    Reg("user-view", "Upper");
    // Plain byte values decide: '%' is 0x25, '5' is 0x35, 'U' is 0x55 and 'a' is 0x61, so upper
    // case sorts before lower case. The built-ins take their place among the rest.
    EXPECT_EQ(Children(&cmdexp_GetView(t, "user-view")->root),
              (Names{"%INT<1-5>", "5five", "Upper", "alpha", "quit", "save", "show", "zeta"}));
}

TEST_F(Tree, HelpTextsAndBlanks)
{
    // Blanks inside parentheses belong to the help text and do not split elements. The "x"
    // straight after a closing parenthesis does not become an element of its own either, or "set
    // level 3" below would not match.
    Reg("user-view", "  set(Set things)   level(The level, with blanks)x   %INT<1-9>(A number)  ");
    CmdNode *set = Walk("user-view", "set");
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set->help, "Set things");
    CmdNode *level = Walk("user-view", "set level");
    ASSERT_NE(level, nullptr);
    EXPECT_STREQ(level->help, "The level, with blanks");
    CmdNode *n = Walk("user-view", "set level 3");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "%INT<1-9>");
    EXPECT_STREQ(n->help, "A number");
    EXPECT_EQ(n->handler, _h1);
    EXPECT_EQ(n->type, CMD_TYPE_CMD);
    // Words passed through by a command line get the command type too, unlike the inner words of a
    // view line, which are CMD_TYPE_INNER.
    EXPECT_EQ(set->type, CMD_TYPE_CMD);
}

// The matching cases: keyword prefixes, typed elements, hidden elements.
TEST_F(Tree, MatchingTable)
{
    Reg("user-view", "show");  // completes the built-in inner element
    Reg("user-view", "shutdown");
    Reg("user-view", "k all");
    // Competes with the keyword "all": "k a" fits both and is ambiguous, "k all" goes to the exact
    // keyword, and "k abc" can only be the string.
    Reg("user-view", "k %STRING<1-15>");
    // A hidden keyword gives way to a visible one: "de" finds "describe" without complaint. Once
    // "deb" leaves no other candidate, the hidden element matches even when abbreviated.
    Reg("user-view", "debug", _h1, 0, CMD_FLAG_HIDE);
    Reg("user-view", "describe");
    Reg("user-view", "n %INT<1-65535>");
    Reg("user-view", "s16 %STRING<1-15>");
    Reg("user-view", "ip %IP");
    Reg("user-view", "pfx %IPPREFIX");
    Reg("user-view", "opt %OPTION");
    // The first '-' is a sign and the second one separates the bounds, so this accepts -10 up to
    // 10, both included.
    Reg("user-view", "neg %INT<-10-10>");
    struct Case {
        const char *line;
        const char *matched;  // name of the last element, or null for no match
        bool ambiguous;
    };
    // Range cases sit right at the edges: 1 and 65535 match while 0 and 65536 do not, and a string
    // of 15 characters matches while one of 16 does not.
    const Case cases[] = {
        {"sh", nullptr, true},
        {"sho", "show", false},
        {"show", "show", false},
        {"shu", "shutdown", false},
        {"k a", nullptr, true},
        {"k all", "all", false},
        {"k abc", "%STRING<1-15>", false},
        {"de", "describe", false},
        {"deb", "debug", false},
        {"debug", "debug", false},
        {"n 1", "%INT<1-65535>", false},
        {"n 65535", "%INT<1-65535>", false},
        {"n 0", nullptr, false},
        {"n 65536", nullptr, false},
        {"n 12x", nullptr, false},
        {"n -1", nullptr, false},
        {"s16 aaaaaaaaaaaaaaa", "%STRING<1-15>", false},
        {"s16 aaaaaaaaaaaaaaaa", nullptr, false},
        {"ip 10.1.2.3", "%IP", false},
        {"ip 10..1.2.3", "%IP", false},
        {"ip 10.1.2", nullptr, false},
        {"ip 10.1.2.256", nullptr, false},
        {"ip 10.1.2.3.4", nullptr, false},
        {"ip 10.1.x.3", nullptr, false},
        {"pfx 10.0.0.0/8", "%IPPREFIX", false},
        {"pfx 10.0.0.1", "%IPPREFIX", false},
        {"pfx host", nullptr, false},
        {"opt -v", "%OPTION", false},
        {"opt v", nullptr, false},
        {"neg -10", "%INT<-10-10>", false},
        {"neg 10", "%INT<-10-10>", false},
        {"neg -11", nullptr, false},
        {"zzz", nullptr, false},
    };
    CapturedChannel out;
    for (const Case &c : cases) {
        CmdNode *n = Walk("user-view", c.line);
        if (c.matched) {
            ASSERT_NE(n, nullptr) << c.line;
            EXPECT_STREQ(n->name, c.matched) << c.line;
        } else {
            EXPECT_EQ(n, nullptr) << c.line;
        }
        // Taken on each turn, so a message left by one case cannot be counted for the next.
        const std::string printed = out.Take();
        if (c.ambiguous) {
            // The message quotes the word that failed, not the whole line: for "k a" it names "a".
            const char *word = std::strrchr(c.line, ' ') ? std::strrchr(c.line, ' ') + 1 : c.line;
            EXPECT_EQ(printed, std::string(" There is more than one elements match the cmd element:") + word + ".\r\n")
                << c.line;
        } else {
            EXPECT_EQ(printed, "") << c.line;
        }
    }
}

TEST_F(Tree, ExactKeywordBeatsLongerOnes)
{
    Reg("user-view", "show");
    Reg("user-view", "showall");
    CapturedChannel out;
    // A complete keyword wins at once, although "showall" also begins with "show". The shorter
    // "sho" has no such exact match and stays ambiguous.
    EXPECT_STREQ(Walk("user-view", "show")->name, "show");
    EXPECT_STREQ(Walk("user-view", "showa")->name, "showall");
    EXPECT_EQ(Walk("user-view", "sho"), nullptr);
    EXPECT_EQ(out.Take(), " There is more than one elements match the cmd element:sho.\r\n");
}

TEST_F(Tree, TwoHiddenCandidatesMatchNothingQuietly)
{
    Reg("user-view", "debug1", _h1, 0, CMD_FLAG_HIDE);
    Reg("user-view", "debug2", _h1, 0, CMD_FLAG_HIDE);
    CapturedChannel out;
    EXPECT_EQ(Walk("user-view", "deb"), nullptr);
    EXPECT_EQ(out.Take(), "");
    // Hidden elements remain reachable: the full name is an exact match, so the second candidate
    // no longer matters.
    EXPECT_EQ(HandlerOf("user-view", "debug2"), _h1);
}

TEST_F(Tree, UnknownTypeAndBadRangeNeverMatch)
{
    // Three ways to be unusable: a type name that is not known, a string type without its range,
    // and a range with one bound instead of two.
    Reg("user-view", "a %WORD");
    Reg("user-view", "b %STRING");
    Reg("user-view", "c %INT<5>");
    EXPECT_EQ(Walk("user-view", "a x"), nullptr);
    // The range warning goes to stdout, not to the output channel, hence this kind of capture. The
    // text is searched once for both lookups, so it shows that at least one of them warned.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Walk("user-view", "b x"), nullptr);
    EXPECT_EQ(Walk("user-view", "c 5"), nullptr);
    const std::string warn = testing::internal::GetCapturedStdout();
    EXPECT_NE(warn.find("Bad cmd element!"), std::string::npos);
}

TEST(CmdElementRange, Table)
{
    struct Case {
        const char *name;
        int rc;
        // The bounds are 64-bit because 2147483648 is one more than a signed 32-bit integer can
        // hold.
        int64_t lo, hi;
    };
    // A '-' at the start of a bound is a sign and the next one is the separator, so "<-20--10>"
    // reads as -20 and -10. By the same rule "<-5>" is a single negative bound and is refused.
    const Case cases[] = {
        {"%STRING<1-63>", 0, 1, 63}, {"%INT<32-2147483648>", 0, 32, 2147483648LL},
        {"%INT<-5-10>", 0, -5, 10},  {"%INT<-20--10>", 0, -20, -10},
        {"%INT<0-0>", 0, 0, 0},      {"%STRING", -1, 0, 0},
        {"%STRING<1>", -1, 0, 0},    {"%STRING<1-5", -1, 0, 0},
        {"%STRING<-5>", -1, 0, 0},   {"%STRING<1->", -1, 0, 0},
        {"%STRING<a-5>", -1, 0, 0},  {"%STRING<", -1, 0, 0},
    };
    for (const Case &c : cases) {
        int64_t lo = 0, hi = 0;
        testing::internal::CaptureStdout();
        int rc = cmdexp_GetCmdElementRange(c.name, &lo, &hi);
        const std::string warn = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.name;
        // The bounds are compared on success alone; after a failure the test makes no demand on
        // what lo and hi hold.
        if (rc == 0) {
            EXPECT_EQ(lo, c.lo) << c.name;
            EXPECT_EQ(hi, c.hi) << c.name;
            EXPECT_EQ(warn, "");
        } else {
            EXPECT_NE(warn.find("Bad cmd element!"), std::string::npos) << c.name;
            EXPECT_EQ(ERR_GetCode(), RC_ERROR);
        }
    }
}

TEST_F(Tree, LevelFilter)
{
    Reg("user-view", "low", _h1, 0);
    Reg("user-view", "high", _h1, 10);
    EXPECT_EQ(HandlerOf("user-view", "low", 0), _h1);
    // An element is a candidate when its own level is at least the level asked for. Level 10
    // therefore drops "low" (0) and keeps "high" (10), and level 11 drops both.
    EXPECT_EQ(HandlerOf("user-view", "low", 10), nullptr);
    EXPECT_EQ(HandlerOf("user-view", "high", 0), _h1);
    EXPECT_EQ(HandlerOf("user-view", "high", 10), _h1);
    EXPECT_EQ(HandlerOf("user-view", "high", 11), nullptr);
    for (uint8_t level : {0, 10, 255}) {
        EXPECT_NE(HandlerOf("user-view", "quit", level), nullptr);
        EXPECT_NE(HandlerOf("user-view", "save", level), nullptr);
    }
    // An element through which a higher-level command passes carries that level.
    Reg("user-view", "mix a", _h1, 0);
    Reg("user-view", "mix b", _h1, 10);
    // "mix" was created at level 0 and raised to 10 by the second command; otherwise "mix b" could
    // not be reached at level 10.
    EXPECT_EQ(Walk("user-view", "mix", 10)->level, 10);
    // Passing the shared "mix" is not enough: "a" itself still has level 0 and is filtered out.
    EXPECT_EQ(HandlerOf("user-view", "mix a", 10), nullptr);
    // A filtered element is not a candidate: "m" is no longer ambiguous.
    Reg("user-view", "max", _h1, 0);
    EXPECT_STREQ(Walk("user-view", "m", 10)->name, "mix");
}

TEST_F(Tree, DuplicateKeepsTheFirstHandler)
{
    EXPECT_EQ(Reg("user-view", "dup cmd", _h1), "");
    // The doubled blank does not make a different command, since the line is reduced to the same
    // elements. The warning prints it with one blank.
    const std::string warn = Reg("user-view", "dup  cmd", _h2);
    // A duplicate still returns 0. The caller learns of it from the warning and from the recorded
    // error code.
    EXPECT_EQ(last_rc, 0);
    EXPECT_NE(warn.find("Warnning:"), std::string::npos);
    EXPECT_NE(warn.find("The cmd(dup cmd) is exist, view=user-view "), std::string::npos);
    EXPECT_EQ(ERR_GetCode(), RC_ALREADY_EXIST);
    EXPECT_EQ(HandlerOf("user-view", "dup cmd"), _h1);
}

TEST_F(Tree, CompletingAnInnerElement)
{
    Reg("user-view", "dbg x", _h1, 0, CMD_FLAG_HIDE);
    CmdNode *dbg = Walk("user-view", "dbg");
    ASSERT_NE(dbg, nullptr);
    EXPECT_TRUE(dbg->flags & CMD_FLAG_HIDDEN);
    EXPECT_EQ(dbg->handler, nullptr);
    // A visible command ending there completes it and makes it visible.
    EXPECT_EQ(Reg("user-view", "dbg", _h2, 5), "");
    // The pointer was fetched before the second registration, so this also shows that the element
    // is completed in place and not replaced by a new one.
    EXPECT_EQ(dbg->handler, _h2);
    EXPECT_EQ(dbg->flags & (CMD_FLAG_HIDDEN | CMD_FLAG_NO_CR), 0u);
    EXPECT_EQ(dbg->level, 5);
    // A visible command passing through a hidden element makes it visible too.
    Reg("user-view", "hid", _h1, 0, CMD_FLAG_HIDE);
    EXPECT_TRUE(Walk("user-view", "hid")->flags & CMD_FLAG_HIDDEN);
    Reg("user-view", "hid y");
    EXPECT_FALSE(Walk("user-view", "hid")->flags & CMD_FLAG_HIDDEN);
    // A hidden command passing through a visible element leaves it visible.
    Reg("user-view", "vis");
    Reg("user-view", "vis z", _h1, 0, CMD_FLAG_HIDE);
    EXPECT_FALSE(Walk("user-view", "vis")->flags & CMD_FLAG_HIDDEN);
    EXPECT_TRUE(Walk("user-view", "vis z")->flags & CMD_FLAG_HIDDEN);
}

TEST_F(Tree, ViewLines)
{
    EXPECT_EQ(RegView("user-view", "config-view(Enter the config view)", "config-view"), "");
    EXPECT_EQ(last_rc, 0);
    CmdView *cfg = cmdexp_GetView(t, "config-view");
    ASSERT_NE(cfg, nullptr);
    // The view embedded in the root is the user-view, the top of the view tree.
    EXPECT_EQ(cfg->parent, &t->view);
    CmdNode *entry = Walk("user-view", "config-view");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->view, cfg);
    EXPECT_EQ(entry->type, CMD_TYPE_VIEW);

    // One view entered from two views.
    RegView("user-view", "other", "other-view");
    // One line can be entered in several views, separated by '|'. They share a single new view,
    // whose parent is the first view listed, as the checks below show.
    EXPECT_EQ(RegView("config-view|other-view", "acl service %INT<0-31>", "acl-view", _h1, CMD_FLAG_TEMPLET), "");
    CmdView *acl = cmdexp_GetView(t, "acl-view");
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->parent, cfg);
    // The flags of the registration are carried over to the view it creates.
    EXPECT_EQ(acl->flags, CMD_FLAG_TEMPLET);
    EXPECT_EQ(Walk("config-view", "acl service 3")->view, acl);
    EXPECT_EQ(Walk("other-view", "acl service 3")->view, acl);
    EXPECT_EQ(Walk("other-view", "acl service 3")->handler, _h1);
    // Inner words of a view line are elements of type 0.
    EXPECT_EQ(Walk("config-view", "acl")->type, CMD_TYPE_INNER);
    EXPECT_EQ(Walk("config-view", "acl")->view, nullptr);
    // The new view has the built-in commands.
    EXPECT_NE(HandlerOf("acl-view", "quit"), nullptr);

    // Refused new view names register nothing.
    RegView("user-view", "again", "acl-view");
    EXPECT_EQ(last_rc, RC_ALREADY_EXIST);
    RegView("user-view", "again", "user-view");
    EXPECT_EQ(last_rc, RC_ALREADY_EXIST);
    // This name has 32 characters, one more than the longest element name accepted elsewhere in
    // these tests.
    RegView("user-view", "again", "a-view-name-of-thirty-two-chars_");
    EXPECT_EQ(last_rc, RC_BAD_PARAMS);
    RegView("user-view", "again", "");
    EXPECT_EQ(last_rc, RC_NULL_PARAM);
    // The refused lines share one entry word, so a single lookup shows that none of them left an
    // element behind.
    EXPECT_EQ(Walk("user-view", "again"), nullptr);
}

TEST_F(Tree, MissingViewIsRecordedOnly)
{
    Reg("no-such-view|user-view", "here");
    // A view that does not exist does not make the call fail and does not stop the remaining views
    // of the list. It shows up in the recorded error code, as checked after the second call.
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(HandlerOf("user-view", "here"), _h1);
    Reg("no-such-view", "lost");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(ERR_GetCode(), RC_NO_SUCH);
}

TEST_F(Tree, SyntaxLengthLimits)
{
    // Blanks are stripped before the length is checked, so a line of nothing but blanks counts as
    // empty.
    EXPECT_NE(Reg("user-view", "   ").find("Cmd length is 0!"), std::string::npos);
    std::string long_syntax;
    while (long_syntax.size() < 2100) long_syntax += "abcdefg ";
    // The loop stops at 263 words of 8 characters, that is 2104. The line is refused as a whole,
    // so not even its first word is registered.
    EXPECT_NE(Reg("user-view", long_syntax.c_str()).find("Cmd length exceed!"), std::string::npos);
    EXPECT_EQ(Walk("user-view", "abcdefg"), nullptr);
    // 2047 characters are fine.
    std::string ok;
    while (ok.size() + 8 <= 2047) ok += "abcdefg ";
    // The loop ends at 2040 characters. Dropping the last blank leaves 2039, and 8 more characters
    // give exactly 2047. They extend the last word to 15 characters, which keeps it within the
    // limit for a single element name.
    ok.resize(ok.size() - 1);
    ok += std::string(2047 - ok.size(), 'x');
    ASSERT_EQ(ok.size(), 2047u);
    EXPECT_EQ(Reg("user-view", ok.c_str()), "");
    EXPECT_NE(Walk("user-view", "abcdefg"), nullptr);
}

TEST_F(Tree, ElementNameLimits)
{
    // 31 characters is the longest element name that registers.
    const std::string name31(31, 'n');
    EXPECT_EQ(Reg("user-view", ("ok " + name31).c_str()), "");
    EXPECT_EQ(HandlerOf("user-view", "ok " + name31), _h1);
    // 32 characters: refused, but the elements before it stay (without handler).
    const std::string warn = Reg("user-view", ("keep " + name31 + "x").c_str());
    EXPECT_NE(warn.find("The cmd element length is too long"), std::string::npos);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_SUPPORT);
    // Elements are added one after another, so the refusal of the second leaves the first in the
    // tree. It has no handler and so is not a command.
    ASSERT_NE(Walk("user-view", "keep"), nullptr);
    EXPECT_EQ(Walk("user-view", "keep")->handler, nullptr);
    // The help text does not count.
    EXPECT_EQ(Reg("user-view", ("h" + std::string(30, 'x') + "(" + std::string(60, 'h') + ")").c_str()), "");
}

TEST_F(Tree, UnregisterPrunesOnlyWhatLeadsNowhere)
{
    Reg("user-view", "ip route %IP");
    Reg("user-view", "ip addr");
    Reg("user-view", "ip");
    ASSERT_EQ(CmdExp_DelCmdFrom(t, "user-view", "ip route %IP"), 0);
    // Removing the command took "%IP" away and left "route" with neither handler nor children, so
    // it went as well. "ip" stayed because it still led elsewhere.
    EXPECT_EQ(Walk("user-view", "ip route"), nullptr);
    EXPECT_EQ(Children(Walk("user-view", "ip")), (Names{"addr"}));
    CmdExp_DelCmdFrom(t, "user-view", "ip");
    // Here just the handler goes, since the element is still needed on the way to "addr".
    EXPECT_EQ(HandlerOf("user-view", "ip"), nullptr);
    ASSERT_NE(Walk("user-view", "ip addr"), nullptr);  // still leads to addr
    CmdExp_DelCmdFrom(t, "user-view", "ip addr");
    // With "addr" gone nothing hangs below "ip" and it has no handler, so pruning now reaches it.
    EXPECT_EQ(Walk("user-view", "ip"), nullptr);
    // Expansions are removed as they were added.
    Reg("user-view", "[no] x {a|b}");
    CmdExp_DelCmdFrom(t, "user-view", "[no] x {a|b}");
    EXPECT_EQ(Walk("user-view", "x"), nullptr);
    EXPECT_EQ(Walk("user-view", "no"), nullptr);
    // The built-ins are untouched; a view entry stays.
    RegView("user-view", "cv", "c-view");
    CmdExp_DelCmdFrom(t, "user-view", "cv");
    // The entry has no handler and no children, yet it leads to a view, and that keeps it from
    // being pruned.
    ASSERT_NE(Walk("user-view", "cv"), nullptr);
    EXPECT_NE(HandlerOf("user-view", "quit"), nullptr);
}

TEST_F(Tree, PatternCommandsReachPresentAndFutureViews)
{
    RegView("user-view", "a", "acl-view");
    RegView("user-view", "b", "web-view");
    CmdRegInfo info{};
    info.type = CMD_TYPE_CMD;
    info.flags = CMD_FLAG_VIEW_PCRE;
    info.handler = CMD_FUNC(_h2);
    // With CMD_FLAG_VIEW_PCRE set, views is a regular expression tested against view names, not a
    // list separated by '|'.
    info.views = "^acl-";
    info.syntax = "reset counters";
    ASSERT_EQ(CmdExp_RegCmd(t, &info), 0);
    // Made after the pattern was registered, so it can have the command only because stored
    // patterns are applied to new views too.
    RegView("acl-view", "c", "acl-sub");
    EXPECT_EQ(HandlerOf("acl-view", "reset counters"), _h2);
    EXPECT_EQ(HandlerOf("acl-sub", "reset counters"), _h2);
    EXPECT_EQ(HandlerOf("web-view", "reset counters"), nullptr);
    EXPECT_EQ(HandlerOf("user-view", "reset counters"), nullptr);
    // Unregistered: gone from the views and from views made later.
    ASSERT_EQ(CmdExp_UnRegCmd(t, &info), 0);
    EXPECT_EQ(Walk("acl-view", "reset"), nullptr);
    // The name fits the pattern, so finding the command here would mean that the pattern had been
    // left behind when the command was removed.
    RegView("user-view", "d", "acl-late");
    EXPECT_EQ(Walk("acl-late", "reset"), nullptr);

    info.views = "([";
    testing::internal::CaptureStdout();
    // An expression that does not compile is reported with this code, and the reason is printed to
    // stdout.
    EXPECT_EQ(CmdExp_RegCmd(t, &info), RC_NO_MEMORY);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("PCRE compilation failed"), std::string::npos);
    info.flags = 0;
    // Without the pattern flag the lower-level call answers with RC_ERROR, a different code from
    // the one for a bad expression.
    EXPECT_EQ(cmdexp_AddCmdViewPattern(t, &info), RC_ERROR);
}

TEST_F(Tree, SaveAndEnterCallbacks)
{
    RegView("user-view", "sys", "sys-view");
    CmdRegInfo info{};
    info.type = CMD_TYPE_SAVE;
    info.level = 10;
    info.handler = CMD_FUNC(_save1);
    // The list holds an empty name and an unknown view. Neither stops the others: both real views
    // get the callback, and the unknown one is noted in the error code while the call returns 0.
    info.views = "sys-view||user-view|nope-view";
    EXPECT_EQ(cmdexp_RegSave(t, "conf_dft/save/sys", &info), 0);
    EXPECT_EQ(ERR_GetCode(), RC_NO_SUCH);
    info.handler = CMD_FUNC(_save2);
    info.views = "sys-view";
    cmdexp_RegSave(t, "conf_dft/save/other", &info);
    CmdView *sys = cmdexp_GetView(t, "sys-view");
    ASSERT_EQ(LIST_Count(&sys->saves), 2u);
    // The list holds links embedded in the callback records, and LIST_ENTRY gets from a link back
    // to its record. The first entry is the one registered first.
    auto *first = LIST_ENTRY(LIST_First(&sys->saves), CmdSaveCb, link);
    EXPECT_EQ(first->handler, _save1);
    EXPECT_EQ(first->level, 10);
    EXPECT_STREQ(first->save_dir, "conf_dft/save/sys");
    EXPECT_EQ(LIST_Count(&t->view.saves), 1u);

    // Removal goes by save directory and view list, so the callback under the other directory
    // stays in sys-view.
    cmdexp_UnRegSave(t, "conf_dft/save/sys", "sys-view|user-view");
    ASSERT_EQ(LIST_Count(&sys->saves), 1u);
    EXPECT_EQ(LIST_ENTRY(LIST_First(&sys->saves), CmdSaveCb, link)->handler, _save2);
    EXPECT_EQ(LIST_Count(&t->view.saves), 0u);

    info.type = CMD_TYPE_ENTER;
    info.handler = CMD_FUNC(_enter1);
    // The views field still names sys-view from above, so both enter callbacks land there. One has
    // a directory and the other an empty one, which is how the removal below tells them apart.
    cmdexp_RegEnterDir(t, "plug", &info);
    cmdexp_RegEnter(t, &info);
    EXPECT_EQ(LIST_Count(&sys->enters), 2u);
    cmdexp_UnRegEnter(t, "plug", "sys-view");
    ASSERT_EQ(LIST_Count(&sys->enters), 1u);
    EXPECT_STREQ(LIST_ENTRY(LIST_First(&sys->enters), CmdEnterCb, link)->save_dir, "");

    info.handler = nullptr;
    testing::internal::CaptureStdout();
    // A missing handler is reported through stdout and the error code, not through the return
    // value.
    EXPECT_EQ(cmdexp_RegSave(t, "x", &info), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Null ptr!"), std::string::npos);
    EXPECT_EQ(ERR_GetCode(), RC_NULL_PARAM);
}

TEST_F(Tree, FindViewDepthFirst)
{
    RegView("user-view", "a", "a-view");
    RegView("a-view", "b", "b-view");
    RegView("user-view", "c", "c-view");
    // The search includes the view it starts from.
    EXPECT_EQ(cmdexp_FindView(&t->view, "user-view"), &t->view);
    CmdView *a = cmdexp_FindView(&t->view, "a-view");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cmdexp_FindView(a, "b-view")->parent, a);
    // The search goes downwards only. "c-view" is a sibling of "a-view", so it is not found from
    // there.
    EXPECT_EQ(cmdexp_FindView(a, "c-view"), nullptr);
    EXPECT_EQ(cmdexp_FindView(&t->view, "none"), nullptr);
}

TEST(CmdExpGlobal, InitOnceAndAutoSave)
{
    ASSERT_EQ(CMD_EXP_Init(), 0);
    CmdExpRoot *root = CMD_EXP_GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(CMD_EXP_Init(), 0);
    // A second call keeps the existing root, so pointers taken from it stay valid and each test
    // may call CMD_EXP_Init itself.
    EXPECT_EQ(CMD_EXP_GetRoot(), root);
    EXPECT_TRUE(root->flags & CMD_ROOT_SERIALIZE);
    CMD_EXP_SetAutoSave(1);
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 1);
    // The setting belongs to the shared root, so it is left off for the tests that follow.
    CMD_EXP_SetAutoSave(0);
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 0);
    // A depth of zero shows that the calls above released the lock as often as they took it.
    EXPECT_EQ(MUTEX_GetDepth(&root->lock), 0u);
}

TEST(CmdExpGlobal, NoDebugAllHooksRunInOrder)
{
    ASSERT_EQ(CMD_EXP_Init(), 0);
    // Static storage lets the hooks below use it from lambdas that capture nothing.
    static std::string order;
    // The static string survives when gtest repeats the test in one process, so it must start out
    // empty each time.
    order.clear();
    static NoDebugAllHook a{{}, [] { order += "a"; }};
    static NoDebugAllHook b{{}, [] { order += "b"; }};
    CMD_EXP_RegNoDebugAll(&a);
    CMD_EXP_RegNoDebugAll(&b);
    CapturedChannel out;
    EXPECT_EQ(CMD_EXP_CmdNoDebugAll(0, nullptr, nullptr), 0);
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(out.Take(), "");
    // The hook list outlives this test. Hooks left linked would run for later callers and would be
    // registered a second time on a repeated run.
    LIST_Unlink(&a.link);
    LIST_Unlink(&b.link);
}

TEST(CmdExpGlobal, AddAndDelFromCode)
{
    ASSERT_EQ(CMD_EXP_Init(), 0);
    EXPECT_EQ(CMD_EXP_AddCmd("user-view", "codecmd %INT<1-3>", _h1, 42), 0);
    CmdView *v = cmdexp_GetView(CMD_EXP_GetRoot(), "user-view");
    // The inner call finds the keyword and the outer one matches "2" against the range 1 to 3
    // beneath it.
    CmdNode *n = cmdexp_MatchWord(0, cmdexp_MatchWord(0, &v->root, "codecmd"), "2");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->handler, _h1);
    // The last argument of CMD_EXP_AddCmd is stored with the element that ends the command.
    EXPECT_EQ(n->data, 42u);
    EXPECT_EQ(CMD_EXP_DelCmd("user-view", "codecmd %INT<1-3>"), 0);
    EXPECT_EQ(cmdexp_MatchWord(0, &v->root, "codecmd"), nullptr);
}

TEST(CmdExpGlobal, QuitForceAndStandIn)
{
    CapturedChannel out;
    EXPECT_EQ(CMD_EXP_CmdQuitForce(0, nullptr, nullptr), RC_FORCE_QUIT_APP);
    EXPECT_EQ(CMD_StandIn(0, nullptr, nullptr), RC_NOT_SUPPORT);
    // Both calls write to the same capture, so this also shows that the forced quit printed
    // nothing.
    EXPECT_EQ(out.Take(), " Not supported yet.\r\n");
}

// --- syntax expansion -------------------------------------------------------------

namespace {

struct Plain {
    std::string text;
    int repeat;
    bool operator==(const Plain &o) const { return text == o.text && repeat == o.repeat; }
};

// Lets gtest print both sides of a failed comparison. It sits in the same namespace as Plain so
// that argument-dependent lookup finds it.
std::ostream &operator<<(std::ostream &os, const Plain &p) { return os << '"' << p.text << "\"/" << p.repeat; }

int _collect(const char *text, int repeat, void *user)
{
    // The text is copied into a string of its own, so the results do not depend on how long the
    // passed buffer lives.
    static_cast<std::vector<Plain> *>(user)->push_back({text, repeat});
    return 0;
}

std::vector<Plain> _expanded(const std::string &syntax, int *rc = nullptr)
{
    std::vector<Plain> got;
    // The 0 is the starting repeat value, the same one the model is given, so the two results can
    // be compared directly.
    const int r = cmdexp_ExpandSyntax(syntax.c_str(), 0, _collect, &got);
    if (rc) *rc = r;
    return got;
}

// The expansion written the plain way, as a model: the text is rewritten
// group by group, outermost first, brackets before braces, and registered
// recursively.
std::string _model_normalise(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == ' ') {
            // A blank is kept only after a word, which drops leading blanks and shortens runs; the
            // loop below removes a trailing one. "  a   b " becomes "a b".
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Finds the first opening character and the closing one that belongs to it, counting just this
// kind of bracket. In "{{a|b}*|c} d" the depth goes 1, 2, 1, 0, so the pair is at 0 and 9 and the
// inner group is stepped over.
bool _model_pair(const std::string &s, char open, char close, size_t *a, size_t *b)
{
    const size_t first = s.find(open);
    if (first == std::string::npos) return false;
    int depth = 0;
    for (size_t p = first; p < s.size(); ++p) {
        if (s[p] == open) {
            ++depth;
        } else if (s[p] == close && --depth == 0) {
            *a = first;
            *b = p;
            return true;
        }
    }
    return false;
}

void _model(std::string s, int repeat, std::vector<Plain> *out)
{
    size_t a, b;
    // Brackets go first, even inside braces, so a '|' within them joins the group around them. "{a
    // [b|c] d}" turns into "{a  b|c  d}" and gives "a b" and "c d"; leaving the part out gives "a
    // d".
    if (_model_pair(s, '[', ']', &a, &b)) {
        std::string with = s;
        with[a] = with[b] = ' ';
        // The version with the optional part comes before the one without it. The order matters,
        // because the results are compared as sequences.
        _model(with, repeat, out);
        // The whole part is overwritten with the same number of blanks; the extra ones vanish in
        // the final normalising.
        s.replace(a, b - a + 1, b - a + 1, ' ');
        _model(s, repeat, out);
    } else if (_model_pair(s, '{', '}', &a, &b)) {
        size_t end = b + 1;
        if (end < s.size() && s[end] == '*') {
            // Once set, the mark stays for whatever is expanded from this text, but not for
            // sibling alternatives: in "{{a|b}*|c}", "a" and "b" repeat and "c" does not. One '*'
            // is consumed, and a second stays as ordinary text.
            repeat = 1;
            ++end;
        }
        const std::string alts = s.substr(a + 1, b - a - 1);
        size_t from = 0;
        int depth = 0;
        // Runs one step past the end, so that the end of the text closes the last alternative just
        // as a '|' would. A '|' at a greater depth belongs to a nested group and is left for the
        // recursion.
        for (size_t p = 0;; ++p) {
            if (p < alts.size() && (alts[p] == '{' || alts[p] == '[')) ++depth;
            if (p < alts.size() && (alts[p] == '}' || alts[p] == ']')) --depth;
            if (p == alts.size() || (alts[p] == '|' && depth == 0)) {
                std::string t = s;
                // The group is blanked out and the alternative is laid over its start. In
                // "x{a|b}y" the first result is "xa y": joined to the word before, but parted from
                // the one after. An empty alternative leaves just blanks.
                t.replace(a, end - a, end - a, ' ');
                t.replace(a, p - from, alts.substr(from, p - from));
                _model(t, repeat, out);
                if (p == alts.size()) break;
                from = p + 1;
            }
        }
    } else {
        out->push_back({_model_normalise(s), repeat});
    }
}

// A random syntax of words, typed elements, optional parts and groups, nested.
std::string _random_syntax(std::mt19937 &rng, int depth)
{
    static const char *const kWords[] = {"show", "ip", "no", "%INT<1-9>", "%STRING<1-8>", "x", "all"};
    std::string s;
    const int items = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < items; ++i) {
        // One time in four the blank is left out, so that words and groups also occur glued
        // together.
        if (!s.empty() && rng() % 4 != 0) s += ' ';
        // Nesting stops at depth 2, where only words are produced, so the recursion ends.
        const unsigned kind = depth < 2 ? rng() % 6 : 0;
        if (kind == 4) {
            s += "[" + _random_syntax(rng, depth + 1) + "]";
        } else if (kind == 5) {
            s += "{";
            const int n = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < n; ++k) {
                if (k) s += '|';
                // About one alternative in six stays empty, which covers forms such as "{a||b}".
                if (rng() % 6 != 0) s += _random_syntax(rng, depth + 1);
            }
            s += rng() % 3 == 0 ? "}*" : "}";
        } else {
            s += kWords[rng() % 7];
        }
    }
    return s;
}

}  // namespace

TEST(CmdExpSyntax, ExpandsLikeRewritingGroupByGroup)
{
    // Hand-picked shapes: nesting both ways, an empty alternative, a '|' that
    // an optional part hands to the group around it, and repeat marks.
    const char *const kCases[] = {
        "show",
        "[no] hide",
        "a [b] [c]",
        "{x|y} [z]",
        "show memory size {%INT<32-2147483648>|large|all} [file %STRING<1-128>]",
        "type {cmd|pipecmd|telnet|web}*",
        "[no] set {name %STRING<1-15>|port %INT<1-65535>|net %IPPREFIX}*",
        "a {b [c {d|e}]|f}",
        "{a [b|c] d}",
        "{a||b}",
        "x{a|b}y",
        "[[a] b]",
        "{{a|b}*|c} d",
        "a * {b}**",
    };
    for (const char *c : kCases) {
        std::vector<Plain> want;
        _model(c, 0, &want);
        // Compares the texts, their order and their repeat marks, not just the set of commands.
        EXPECT_EQ(_expanded(c), want) << c;
    }
    // A fixed seed gives the same inputs on each run, so a failing syntax can be reproduced. Using
    // the raw generator with '%' avoids the standard distributions, whose results differ between
    // libraries.
    std::mt19937 rng(2026);
    for (int round = 0; round < 1500; ++round) {
        const std::string syntax = _random_syntax(rng, 0);
        std::vector<Plain> want;
        _model(syntax, 0, &want);
        ASSERT_EQ(_expanded(syntax), want) << syntax;
    }
}

TEST(CmdExpSyntax, RefusesBracketsAndBracesThatDoNotPairUp)
{
    CapturedChannel out;
    // Counting is not enough to catch the crossed cases: "[a {b] c}" has equal numbers of each
    // sign, and "][" has them in the wrong order.
    for (const char *bad : {"a [b", "a b]", "{a|b", "a}", "[a {b] c}", "{a [b} c]", "]["}) {
        int rc = 0;
        // An empty result shows that pairing is checked before the first expansion is handed to
        // the callback.
        EXPECT_TRUE(_expanded(bad, &rc).empty()) << bad;
        EXPECT_EQ(rc, RC_BAD_PARAMS) << bad;
    }
    // Nothing of such a definition is registered.
    CmdExpRoot *t = cmdexp_CreateTree();
    ASSERT_NE(t, nullptr);
    CmdRegInfo info{};
    info.type = CMD_TYPE_CMD;
    info.handler = CMD_FUNC(_h1);
    EXPECT_EQ(cmdexp_RegSingleCmd(t, "user-view", "broken [part", &info, 0), RC_BAD_PARAMS);
    // The count can be zero because a tree made this way starts without the built-in commands in
    // its user-view.
    EXPECT_EQ(t->view.root.children.count, 0u);
    cmdexp_DestroyRoot(t);
}

// Matching searches a node's name-ordered index; without one it walks the
// list. On a random tree (keywords that are prefixes of each other, type
// elements, levels, hidden keywords, commands added and taken away) every
// word must match the same element, with the same ambiguity message, both
// ways, and the index must list the children in list order.
TEST_F(Tree, IndexedMatchingAgreesWithTheListWalk)
{
    const char *kWords[] = {"a", "ab", "abc", "abd", "b", "ba", "show", "shutdown", "sh", "z"};
    const char *kTypes[] = {"%INT<1-10>", "%STRING<1-4>", "%OPTION"};
    std::mt19937 rng(23);
    std::vector<std::string> lines;
    for (int i = 0; i < 300; i++) {
        std::string line = kWords[rng() % 10];
        if (rng() % 3) line += std::string(" ") + (rng() % 4 ? kWords[rng() % 10] : kTypes[rng() % 3]);
        // One line in four starts with a typed element instead, so the root has keywords and types
        // competing for the same word.
        if (rng() % 4 == 0) line = std::string(kTypes[rng() % 3]) + " " + kWords[rng() % 10];
        const uint32_t flags = rng() % 5 == 0 ? uint32_t{CMD_FLAG_HIDE} : 0u;
        // Levels 0 to 2 are the ones tried in the matching loop below, so the filter gives
        // different results there.
        Reg("user-view", line.c_str(), _h1, static_cast<uint8_t>(rng() % 3), flags);
        lines.push_back(line);
        if (rng() % 4 == 0 && !lines.empty()) {
            CmdRegInfo info{};
            info.type = CMD_TYPE_CMD;
            info.views = "user-view";
            // Picks any line registered so far, perhaps one already removed. Its output is
            // captured just to keep the run quiet.
            info.syntax = lines[rng() % lines.size()].c_str();
            testing::internal::CaptureStdout();
            CmdExp_UnRegCmd(t, &info);
            testing::internal::GetCapturedStdout();
        }
    }
    CmdView *v = cmdexp_GetView(t, "user-view");
    ASSERT_NE(v, nullptr);
    std::vector<CmdNode *> nodes = {&v->root};
    // Collects the whole tree level by level. The vector grows inside the loop, so it is walked by
    // position; an iterator would be invalidated by push_back.
    for (size_t i = 0; i < nodes.size(); i++) {
        std::vector<std::string> listed;
        LIST_FOREACH(&nodes[i]->children, c)
        {
            nodes.push_back(CMD_NODE(c));
            listed.emplace_back(CMD_NODE(c)->name);
        }
        std::vector<std::string> indexed;
        for (uint32_t k = 0; k < nodes[i]->nindex; k++) indexed.emplace_back(nodes[i]->index[k]->name);
        // A stale or missing index entry after an insertion or a removal would show up here,
        // before any matching is tried.
        ASSERT_EQ(indexed, listed);
    }
    const char *kTry[] = {"a",        "ab", "abc", "abd", "abe", "b",   "s",  "sh",         "sho", "show",
                          "shutdown", "z",  "zz",  "5",   "11",  "xyz", "-v", "%INT<1-10>", ""};
    CapturedChannel out;
    for (CmdNode *n : nodes) {
        CmdNode *owner = n;
        // next is the list in which the following word is looked up. When that is not the node's
        // own child list, the parent is taken as the node whose index has to be switched off.
        if (n->next != &n->children) owner = n->parent;
        for (const char *w : kTry) {
            for (uint8_t level = 0; level < 3; level++) {
                CmdNode *indexed = cmdexp_MatchWord(level, n, w);
                // Taken before the second lookup, so that the two messages can be compared
                // separately.
                const std::string indexed_out = out.Take();
                CmdNode **saved = owner->index;
                // Without an index the match falls back to walking the list, which gives the
                // second answer for the same node and word.
                owner->index = nullptr;
                CmdNode *walked = cmdexp_MatchWord(level, n, w);
                // Put back before the assertions, because a failed ASSERT leaves the function at
                // once and the tree would then be torn down without its index.
                owner->index = saved;
                ASSERT_EQ(indexed, walked) << n->name << " / " << w << " at level " << int{level};
                ASSERT_EQ(indexed_out, out.Take()) << n->name << " / " << w;
            }
        }
    }
}
