/*
 * Checks how command-list text turns into entries of the command tree. The CmdLst tests look at
 * parsing alone: a callback collects the lines that the scanner hands on. The Cfg tests register
 * handler names in a function table, feed texts or files to the registration calls and look up the
 * resulting nodes with Walk. Warnings go to stdout, so they are checked through a stdout capture
 * around the call. Tree and function table are shared by the whole process, so what a test
 * registers stays until it removes it, and the tests keep to names of their own.
 */
#include "framework/cmd_cfg.h"

#include "base/err_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_lst.h"
#include "framework/plug_mgr.h"
#include "framework/sysinfo.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The tests compare these handlers by address, not by what they do. CfgTest_Other supplies a
// second address, which tells the row of a name that won from one that lost.
extern "C" int CfgTest_Show(int, char **, CmdCtx *) { return 0; }
extern "C" int CfgTest_Other(int, char **, CmdCtx *) { return 0; }
extern "C" int CfgTest_Save(CmdSaveCtx *) { return 0; }
extern "C" int CfgTest_Enter(CmdCtx *) { return 0; }

namespace {

// Parsed lines as the parser hands them on.
struct Seen {
    uint8_t type, level;
    uint32_t flags;
    std::string views, syntax, new_view, handler, extra;
    // An absent field arrives as a null pointer, but the strings above store it as empty text.
    // These flags keep the difference between the two.
    bool has_syntax, has_new_view, has_extra;
};

// Copies one parsed line into the caller's vector. The fields become strings of their own, so they
// can still be read after the scanned buffer is gone. Returning 0 tells the scanner that the line
// was taken; a failure would make it print a warning.
int _collect(CmdLstCtx *ctx, const CmdLstLine *l)
{
    // Undoes the cast made where the context is set up: the slot holds the address of a vector,
    // not a path. A context with this callback must not carry a real directory there.
    auto *out = static_cast<std::vector<Seen> *>(const_cast<void *>(static_cast<const void *>(ctx->save_dir)));
    out->push_back(Seen{l->type, l->level, l->flags, l->views, l->syntax ? l->syntax : "",
                        l->new_view ? l->new_view : "", l->handler, l->extra ? l->extra : "", l->syntax != nullptr,
                        l->new_view != nullptr, l->extra != nullptr});
    return 0;
}

// Scans a text with a collecting callback; returns the warnings printed.
std::string Scan(const std::string &text, std::vector<Seen> *out)
{
    // The collector finds its vector through the save-directory slot.
    CmdLstCtx ctx{_collect, reinterpret_cast<const char *>(out), nullptr, "test"};
    // The scanner takes a non-const char pointer to NUL-terminated text, so it gets a writable
    // copy.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    testing::internal::CaptureStdout();
    CMDLST_ScanText(&ctx, buf.data(), "test");
    return testing::internal::GetCapturedStdout();
}

// Starts at the root node of the view, matches one word after the other with cmdexp_MatchWord and
// returns the last node reached. The answer is null when the view or one of the words is not
// found; an empty word list gives the root node itself. The level limits what can be seen: with
// level 10, a level-0 command such as show thread is not matched.
CmdNode *Walk(const char *view, const std::vector<const char *> &words, uint8_t level = 0)
{
    CmdView *v = cmdexp_GetView(CMD_EXP_GetRoot(), view);
    if (!v) return nullptr;
    const CmdNode *n = &v->root;
    for (const char *w : words) {
        n = cmdexp_MatchWord(level, n, w);
        if (!n) return nullptr;
    }
    return const_cast<CmdNode *>(n);
}

// Registers a text without a library handle, so handler names come from the function table, and
// returns what was printed. A refused line shows only in that printed text: the call still returns
// 0, which is checked here for good and bad texts alike.
std::string RegText(const std::string &text, const char *save_dir = "save/test")
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    testing::internal::CaptureStdout();
    EXPECT_EQ(CMD_CFG_RegCmdText(buf.data(), nullptr, save_dir, "unit"), 0);
    return testing::internal::GetCapturedStdout();
}

// CMD_CFG_RegFuncTable gets no length, so the row of nulls marks the end. CfgTest_Null has a name
// but no function, and a line that asks for it is refused just as one with an unknown name.
const CmdFuncEntry kTable[] = {
    {"CfgTest_Show", CMD_FUNC(CfgTest_Show)},
    {"CfgTest_Save", CMD_FUNC(CfgTest_Save)},
    {"CfgTest_Enter", CMD_FUNC(CfgTest_Enter)},
    {"CfgTest_Show", CMD_FUNC(CfgTest_Other)},  // a later duplicate never wins
    {"CfgTest_Null", nullptr},
    {nullptr, nullptr},
};

class Cfg : public testing::Test {
protected:
    // Runs once for all Cfg tests, so the rows of kTable are registered a single time while the
    // tree keeps growing from test to test.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(CMD_EXP_Init(), 0);
        ASSERT_EQ(CMD_CFG_RegFuncTable(kTable), 0);
    }
};

}  // namespace

TEST(CmdLst, LineForms)
{
    // Nine lines go in and eight come out, since the '#' line is skipped: seen[0] is the second
    // line of the text.
    std::vector<Seen> seen;
    const std::string warn = Scan("# comment, with, commas\r\n"
                                  "cmd, user-view|config-view, show x(Help, not) y, H1\r\n"
                                  "cmd,,, v1,,  s y  ,H2,  77 \n"
                                  "view|templet|level:10, v, service %INT<0-31>, telnet - service , H3\n"
                                  "view, v, s, nv, H4, \t \n"
                                  "save|level:300, sys-view, SYS_Save, ignored, more\r\n"
                                  "enter, config-view, LocalUser_Enter\n"
                                  "view|hide| templet|view_pcre|bogus|level:x, ^a, s, nv2, NULL, 5\n"
                                  "cmd|hide, v, s, H, -1\n",
                                  &seen);
    EXPECT_EQ(warn, "");
    ASSERT_EQ(seen.size(), 8u);
    // A comma inside help text still cuts fields: the text author's concern.
    EXPECT_EQ(seen[0].type, CMD_TYPE_CMD);
    EXPECT_EQ(seen[0].views, "user-view|config-view");
    // The comma after "Help" ends the syntax field. "not) y" thus moves into the handler's place,
    // and H1 into the place of DATA.
    EXPECT_EQ(seen[0].syntax, "show x(Help");
    EXPECT_EQ(seen[0].handler, "not) y");
    EXPECT_EQ(seen[0].extra, "H1");
    // Runs of commas are one separator; fields are trimmed; DATA kept as text.
    EXPECT_EQ(seen[1].views, "v1");
    EXPECT_EQ(seen[1].syntax, "s y");
    EXPECT_EQ(seen[1].handler, "H2");
    EXPECT_EQ(seen[1].extra, "77");
    // Flags and level; blanks removed from the new view.
    EXPECT_EQ(seen[2].type, CMD_TYPE_VIEW);
    EXPECT_EQ(seen[2].flags, CMD_FLAG_TEMPLET);
    EXPECT_EQ(seen[2].level, 10);
    EXPECT_EQ(seen[2].new_view, "telnet-service");
    EXPECT_EQ(seen[2].handler, "H3");
    EXPECT_FALSE(seen[2].has_extra);
    // An empty DATA field counts as absent.
    EXPECT_EQ(seen[3].handler, "H4");
    EXPECT_FALSE(seen[3].has_extra);
    // save: handler is field 3; level kept in 8 bits.
    EXPECT_EQ(seen[4].type, CMD_TYPE_SAVE);
    // 300 does not fit into 8 bits: 300 - 256 = 44.
    EXPECT_EQ(seen[4].level, 44);
    // The two further fields after the handler are passed over without a warning.
    EXPECT_EQ(seen[4].handler, "SYS_Save");
    EXPECT_FALSE(seen[4].has_syntax);
    EXPECT_EQ(seen[5].type, CMD_TYPE_ENTER);
    EXPECT_EQ(seen[5].handler, "LocalUser_Enter");
    // A flag word with a blank before it is ignored; so are unknown ones.
    EXPECT_EQ(seen[6].flags, CMD_FLAG_HIDE | CMD_FLAG_VIEW_PCRE);
    // "level:x" has no digits after the colon and gives level 0, again without a warning.
    EXPECT_EQ(seen[6].level, 0);
    EXPECT_EQ(seen[6].extra, "5");
    EXPECT_EQ(seen[7].flags, CMD_FLAG_HIDE);
}

// Each case says whether the line reaches the callback and whether the scanner warns. There are
// three outcomes: parsed without a word, skipped without a word (blank lines, comments, lines
// under six characters), and refused with a warning that quotes the info text. The line end does
// not count towards the six characters.
TEST(CmdLst, ShortLinesCommentsAndBadLines)
{
    struct Case {
        const char *text;
        bool parsed;
        bool warned;
    };
    const Case cases[] = {
        {"s,v,h\n", false, false},  // 5 characters: skipped even though valid
        {"save,v,h\n", true, false},
        {"sa,v,h\n", false, true},          // 6 characters, not a line
        {"cmd, v, s\n", false, true},       // cmd with only three fields
        {"view, v, s, nv\n", false, true},  // view with four
        {"save, v\n", false, true},
        {"bogus, v, s, h\n", false, true},
        {"#cmd, v, s, h\n", false, false},
        {" #cmd, v, s, h\n", false, true},  // no blanks before a comment mark
        {"", false, false},
        {"\n\n\r\n", false, false},
    };
    for (const Case &c : cases) {
        std::vector<Seen> seen;
        const std::string warn = Scan(c.text, &seen);
        EXPECT_EQ(seen.size(), c.parsed ? 1u : 0u) << c.text;
        if (c.warned) {
            EXPECT_NE(warn.find("Failed to parse cmd line: "), std::string::npos) << c.text;
            EXPECT_NE(warn.find(", info: test"), std::string::npos) << c.text;
        } else {
            EXPECT_EQ(warn, "") << c.text;
        }
    }
    std::vector<Seen> seen;
    Scan("bogus, v, s, h\n", &seen);
    // A refused line also leaves an error code behind, besides the printed warning.
    EXPECT_EQ(ERR_GetCode(), RC_ERROR);
}

TEST(CmdLst, LineEnds)
{
    std::vector<Seen> seen;
    // CR alone ends lines only in a text without LF further on.
    EXPECT_EQ(Scan("save, a-view, h1\rsave, b-view, h2\rsave, c-view, h3", &seen), "");
    ASSERT_EQ(seen.size(), 3u);
    // The last line needs no line end of its own.
    EXPECT_EQ(seen[2].handler, "h3");
    seen.clear();
    Scan("save, a-view, h1\rsave, b-view, h2\nsave, c-view, h3\n", &seen);
    ASSERT_EQ(seen.size(), 2u);
    // The LF further on makes the CR an ordinary character, so the first line runs up to the LF.
    // Its third field is "h1\rsave"; the b-view and h2 that follow are extra fields of a save line
    // and have no effect.
    EXPECT_EQ(seen[0].handler, "h1\rsave");
    EXPECT_EQ(seen[1].views, "c-view");
}

TEST(CmdLst, CallbackFailureWarnsAndGoesOn)
{
    // Refuses views that begin with 'x' and takes the others, so one text shows both outcomes.
    CmdLstCtx ctx{[](CmdLstCtx *, const CmdLstLine *l) { return l->views[0] == 'x' ? -3 : 0; }, nullptr, nullptr,
                  nullptr};
    char text[] = "save, x-view, h\r\nsave, y-view, h\r\n";
    testing::internal::CaptureStdout();
    // A line that the callback refuses neither ends the scan nor changes its result.
    EXPECT_EQ(CMDLST_ScanText(&ctx, text, nullptr), 0);
    const std::string warn = testing::internal::GetCapturedStdout();
    // The quoted line comes without its line end. With a null info text, only blanks stand between
    // "info:" and the end of the warning.
    EXPECT_NE(warn.find("Failed to reg cmd line: save, x-view, h, info:  \r"), std::string::npos) << warn;
    EXPECT_EQ(warn.find("y-view"), std::string::npos);
}

TEST(CmdLst, ScanByFile)
{
    std::vector<Seen> seen;
    CmdLstCtx ctx{_collect, reinterpret_cast<const char *>(&seen), nullptr, nullptr};
    EXPECT_EQ(CMDLST_ScanByFile(&ctx, "/nonexistent/dir/cmd.lst"), RC_CANNOT_OPEN);
    // mkstemp writes the real name over the X's, so the path has to be a writable array.
    char path[] = "/tmp/cmdlst_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "save, s-view, S\r\nenter, s-view, E\r\n";
    // sizeof counts the closing NUL of the literal; it is left out so that the file holds the text
    // alone.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    EXPECT_EQ(CMDLST_ScanByFile(&ctx, path), 0);
    // The file is removed before the next fatal assertion, which could leave the test early.
    unlink(path);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].type, CMD_TYPE_ENTER);
}

TEST_F(Cfg, FindFuncFirstRowWins)
{
    // kTable holds this name twice, with CfgTest_Other in the later row.
    EXPECT_EQ(CMD_CFG_FindFunc("CfgTest_Show"), CMD_FUNC(CfgTest_Show));
    EXPECT_EQ(CMD_CFG_FindFunc("CfgTest_Nope"), nullptr);
    EXPECT_EQ(CMD_CFG_FindFunc(nullptr), nullptr);
    // A later row of the same name changes nothing.
    ASSERT_EQ(CMD_CFG_RegFunc("CfgTest_Show", CMD_FUNC(CfgTest_Other)), 0);
    EXPECT_EQ(CMD_CFG_FindFunc("CfgTest_Show"), CMD_FUNC(CfgTest_Show));
    // Far more names than index buckets, each one found, each one its own.
    static std::vector<std::string> names;
    // All names are in the vector before the first one is registered: growing it later could move
    // the strings and change c_str() pointers already handed over. Being static, the vector also
    // keeps them valid after this test.
    for (int i = 0; i < 3000; i++) names.push_back("CfgTest_Many" + std::to_string(i));
    // Even numbers get CfgTest_Show and odd ones CfgTest_Other, so a lookup that lands on the
    // neighbouring name gives a wrong address.
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(CMD_CFG_RegFunc(names[i].c_str(), i % 2 ? CMD_FUNC(CfgTest_Other) : CMD_FUNC(CfgTest_Show)), 0);
    for (int i = 0; i < 3000; i++)
        EXPECT_EQ(CMD_CFG_FindFunc(names[i].c_str()), i % 2 ? CMD_FUNC(CfgTest_Other) : CMD_FUNC(CfgTest_Show))
            << names[i];
    // The names registered end at 2999.
    EXPECT_EQ(CMD_CFG_FindFunc("CfgTest_Many3000"), nullptr);
}

TEST_F(Cfg, RegistersCommandsViewsAndCallbacks)
{
    const std::string warn = RegText("view|level:10, user-view, cfgtest-view(Enter it), cfgtest-view, NULL\r\n"
                                     "view|templet, cfgtest-view, item %STRING<1-15>, cfgtest-item, CfgTest_Show, 9\r\n"
                                     "cmd, cfgtest-view, [no] flag {on|off}, CfgTest_Show, 4294967297\r\n"
                                     "cmd|hide, cfgtest-view, secret, CfgTest_Show\r\n"
                                     "cmd, cfgtest-view, nothing, NULL\r\n"
                                     "save, cfgtest-view, CfgTest_Save\r\n"
                                     "enter, cfgtest-view|cfgtest-item, CfgTest_Enter\r\n");
    EXPECT_EQ(warn, "");
    CmdNode *entry = Walk("user-view", {"cfgtest-view"}, 10);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->level, 10);
    EXPECT_STREQ(entry->help, "Enter it");
    // NULL in the text means that there is no handler and is no error, unlike a name that cannot
    // be found.
    EXPECT_EQ(entry->handler, nullptr);
    ASSERT_NE(entry->view, nullptr);
    // "abc" fits %STRING<1-15>, so the walk ends at the node that carries handler, DATA and new
    // view.
    CmdNode *item = Walk("cfgtest-view", {"item", "abc"});
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->handler, CfgTest_Show);
    EXPECT_EQ(item->data, 9u);
    EXPECT_EQ(item->view->flags & CMD_FLAG_TEMPLET, CMD_FLAG_TEMPLET);
    // The optional [no] and the choice {on|off} give 2 x 2 = 4 ways to type the command; two of
    // them are walked here, and both must lead to the same handler and DATA.
    for (auto words : {std::vector<const char *>{"flag", "on"}, {"no", "flag", "off"}}) {
        CmdNode *n = Walk("cfgtest-view", words);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->handler, CfgTest_Show);
        // 4294967297 is 2^32 + 1, which leaves 1.
        EXPECT_EQ(n->data, 1u);  // the low 32 bits of DATA
    }
    EXPECT_EQ(Walk("cfgtest-view", {"secret"})->flags, CMD_FLAG_HIDE);
    EXPECT_EQ(Walk("cfgtest-view", {"nothing"})->handler, nullptr);
    CmdView *v = entry->view;
    ASSERT_EQ(LIST_Count(&v->saves), 1u);
    // LIST_ENTRY goes from the link inside a record back to the CmdSaveCb around it. The count is
    // asserted first, since an empty list has no record to go back to.
    auto *save = LIST_ENTRY(LIST_First(&v->saves), CmdSaveCb, link);
    EXPECT_EQ(save->handler, CfgTest_Save);
    EXPECT_STREQ(save->save_dir, "save/test");
    EXPECT_EQ(LIST_Count(&v->enters), 1u);
    // A single enter line names both views with '|' between them, and each view gets the callback.
    EXPECT_EQ(LIST_Count(&item->view->enters), 1u);
}

TEST_F(Cfg, MissingHandlersWarn)
{
    const std::string warn = RegText("cmd, user-view, cfgmiss one, CfgTest_Missing\r\n"
                                     "cmd, user-view, cfgmiss two, CfgTest_Null\r\n"
                                     "cmd, user-view, cfgmiss three, CfgTest_Show, 12x\r\n"
                                     "cmd, user-view, cfgmiss four, CfgTest_Show\r\n");
    EXPECT_NE(warn.find("Can't get function CfgTest_Missing"), std::string::npos);
    EXPECT_NE(warn.find("Failed to reg cmd line: cmd, user-view, cfgmiss one, CfgTest_Missing, info: unit"),
              std::string::npos);
    EXPECT_NE(warn.find("Can't get function CfgTest_Null"), std::string::npos);
    // "12x" is not a number as a whole, so the line is refused although its handler is known.
    EXPECT_NE(warn.find("Failed to reg cmd line: cmd, user-view, cfgmiss three"), std::string::npos);
    EXPECT_EQ(warn.find("four"), std::string::npos);
    // A refused line must leave nothing that can be matched, while the good line after it is
    // registered all the same.
    EXPECT_EQ(Walk("user-view", {"cfgmiss", "one"}), nullptr);
    EXPECT_EQ(Walk("user-view", {"cfgmiss", "three"}), nullptr);
    ASSERT_NE(Walk("user-view", {"cfgmiss", "four"}), nullptr);
}

TEST_F(Cfg, DuplicateAndTakenViewsWarn)
{
    EXPECT_EQ(RegText("cmd, user-view, cfgdup, CfgTest_Show\r\n"
                      "view, user-view, cfgdupv, cfgdup-view, NULL\r\n"),
              "");
    // This text repeats cfgdup in user-view and then asks twice for a new view under a taken name:
    // cfgdup-view exists since the first text, and user-view has been there from the start.
    const std::string warn = RegText("cmd, user-view, cfgdup, CfgTest_Show\r\n"
                                     "view, user-view, cfgdupw, cfgdup-view, NULL\r\n"
                                     "view, user-view, cfgdupx, user-view, NULL\r\n");
    // A duplicate inside a view is the tree's warning only; a refused view the line's.
    EXPECT_NE(warn.find("The cmd(cfgdup) is exist, view=user-view "), std::string::npos);
    EXPECT_NE(warn.find("Failed to reg cmd line: view, user-view, cfgdupw"), std::string::npos);
    EXPECT_NE(warn.find("Failed to reg cmd line: view, user-view, cfgdupx"), std::string::npos);
    // The entry word of a refused view must not stay behind, or it would be a command that leads
    // nowhere.
    EXPECT_EQ(Walk("user-view", {"cfgdupw"}), nullptr);
}

TEST_F(Cfg, LibraryLookupComesFirst)
{
    // The C library stands in for a plug-in: "getpid" is found only there.
    void *lib = dlopen("libc.so.6", RTLD_NOW);
    // Where the C library has another file name, there is nothing to look up in, so the test is
    // skipped rather than failed.
    if (!lib) GTEST_SKIP() << "no libc.so.6 to open";
    char text[] = "cmd, user-view, cfglib one, getpid\r\n"
                  "cmd, user-view, cfglib two, CfgTest_Show\r\n";
    testing::internal::CaptureStdout();
    // getpid is in no row of the function table and has to come from lib, while CfgTest_Show is
    // not in lib and has to come from the table. One text thus uses both sources.
    CMD_CFG_RegCmdText(text, lib, "save", "lib");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reinterpret_cast<void *>(Walk("user-view", {"cfglib", "one"})->handler), dlsym(lib, "getpid"));
    EXPECT_EQ(Walk("user-view", {"cfglib", "two"})->handler, CfgTest_Show);
    // The node holds a code address inside lib. It has to go before dlclose, which may unmap that
    // code and leave a dangling handler in the shared tree.
    CMD_EXP_DelCmd("user-view", "cfglib one");
    dlclose(lib);
}

TEST_F(Cfg, RegisterAndUnregisterAFile)
{
    char path[] = "/tmp/cmdcfg_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "view, user-view, cfgfile, cfgfile-view, NULL\r\n"
                        "cmd, cfgfile-view, alpha beta, CfgTest_Show\r\n"
                        "cmd|view_pcre, ^cfgfile-, pat cmd, CfgTest_Show\r\n"
                        "save, cfgfile-view, CfgTest_Save\r\n"
                        "enter, cfgfile-view, CfgTest_Enter\r\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CMD_CFG_RegCmdFile(path, nullptr, "plug/x"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    CmdView *v = cmdexp_GetView(CMD_EXP_GetRoot(), "cfgfile-view");
    ASSERT_NE(v, nullptr);
    EXPECT_NE(Walk("cfgfile-view", {"alpha", "beta"}), nullptr);
    // This command names its views by a pattern: cfgfile-view matches ^cfgfile-, so the command is
    // found there.
    EXPECT_NE(Walk("cfgfile-view", {"pat", "cmd"}), nullptr);
    EXPECT_EQ(LIST_Count(&v->saves), 1u);
    EXPECT_EQ(LIST_Count(&v->enters), 1u);

    testing::internal::CaptureStdout();
    // Takes the same path again, so the file is deleted only after this call.
    EXPECT_EQ(CMD_CFG_UnRegCmdFile(path, "plug/x"), 0);
    testing::internal::GetCapturedStdout();
    unlink(path);
    EXPECT_EQ(Walk("cfgfile-view", {"alpha"}), nullptr);
    EXPECT_EQ(Walk("cfgfile-view", {"pat"}), nullptr);
    EXPECT_EQ(LIST_Count(&v->saves), 0u);
    EXPECT_EQ(LIST_Count(&v->enters), 0u);
    EXPECT_NE(Walk("user-view", {"cfgfile"}), nullptr);  // views stay
    EXPECT_EQ(CMD_CFG_RegCmdFile("/nonexistent/cmd.lst", nullptr, "x"), RC_CANNOT_OPEN);
}

TEST_F(Cfg, BaseTextRegistersWithoutWarnings)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(CMD_CFG_Init(), 0);
    const std::string warn = testing::internal::GetCapturedStdout();
    // The search covers the whole printed text, so one warning from any line of the base text
    // fails the test and is shown with it.
    EXPECT_EQ(warn.find("Warnning"), std::string::npos) << warn;
    // config-view: level 10, entered from user-view.
    CmdNode *cfg = Walk("user-view", {"config-view"}, 10);
    ASSERT_NE(cfg, nullptr);
    ASSERT_NE(cfg->view, nullptr);
    EXPECT_STREQ(cfg->help, "Enter the config view");
    // show carries the built-in help text.
    EXPECT_STREQ(Walk("user-view", {"show"})->help, "Show information");
    EXPECT_STREQ(Walk("user-view", {"show", "sysinfo"})->help, "Show system inforation");
    EXPECT_STREQ(Walk("config-view", {"show", "configrution"})->help, "Show configrution");
    // Commands only in config-view, and quit force only in user-view.
    EXPECT_EQ(Walk("user-view", {"memory", "check"}), nullptr);
    EXPECT_NE(Walk("config-view", {"memory", "check"}), nullptr);
    EXPECT_EQ(Walk("config-view", {"load", "plugin", "x.so"})->handler, PLUGCT_LoadPlug);
    EXPECT_EQ(Walk("config-view", {"show", "loaded", "plugin"})->handler, PLUGCT_ShowPlug);
    EXPECT_EQ(Walk("user-view", {"show", "process-key"})->handler, ProcessKey_ShowStatus);
    EXPECT_EQ(Walk("user-view", {"quit", "force"})->handler, CMD_EXP_CmdQuitForce);
    EXPECT_EQ(Walk("config-view", {"quit", "force"}), nullptr);
    EXPECT_EQ(Walk("config-view", {"terminal", "monitor"})->handler, EXEC_TM);
    EXPECT_EQ(Walk("config-view", {"no", "terminal", "monitor"})->handler, EXEC_NoTM);
    EXPECT_EQ(Walk("config-view", {"no", "debug", "all"})->handler, CMD_EXP_CmdNoDebugAll);
    // show memory size: numbers from 32 up, then the optional file.
    EXPECT_NE(Walk("user-view", {"show", "memory", "size", "100"}), nullptr);
    EXPECT_EQ(Walk("user-view", {"show", "memory", "size", "16"}), nullptr);
    // "large" is a keyword in the place where a number may stand as well.
    EXPECT_NE(Walk("user-view", {"show", "memory", "size", "large", "file", "name"}), nullptr);
    EXPECT_NE(Walk("user-view", {"show", "memory-debug", "size", "4096", "file", "f"}), nullptr);
    EXPECT_NE(Walk("user-view", {"show", "memory-debug", "line", "conflict"}), nullptr);
    // A level-10 runner sees config-view and the built-ins, not show thread.
    EXPECT_EQ(Walk("user-view", {"show", "thread"}, 10), nullptr);
    EXPECT_NE(Walk("user-view", {"show", "this"}, 10), nullptr);
    EXPECT_NE(Walk("user-view", {"show", "thread"}, 0), nullptr);
    // The system show commands reach their real handlers.
    EXPECT_EQ(Walk("user-view", {"show", "thread"})->handler, THREAD_Display);
    EXPECT_EQ(Walk("config-view", {"show", "splx"})->handler, SPLX_Display);
    // The handler below prints to the current channel, which this object takes over from here on.
    CapturedChannel out;
    CmdNode *splx = Walk("user-view", {"show", "splx"});
    // Called straight through the node, with no words and no context, which shows that the handler
    // stored in the tree can really be run.
    EXPECT_EQ(splx->handler(0, nullptr, nullptr), 0);
    EXPECT_EQ(out.Take(), " Owner file=NULL(0)\r\n");
}
