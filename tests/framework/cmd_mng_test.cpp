/*
 * Checks that configuration saved from the command tree lands in the right files with the right
 * text, and that replaying those files rebuilds the same state. A small demo module stands in the
 * middle: its save callbacks turn g_demo into command lines, and its command handlers turn command
 * lines back into g_demo. A round trip therefore saves, resets g_demo, restores and compares. The
 * command tree is registered once per process, while g_demo, the scratch directory and the runner
 * are set up anew for each fixture test. The file paths are relative, so they depend on the
 * fixture having entered the scratch directory first.
 */
#include "framework/cmd_mng.h"

#include "common/read_file.h"
#include "common/runner_fixture.h"
#include "base/err_utl.h"
#include "capture.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/getopt2_utl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A small module on the global tree: a view with a name, templet items with
// a value each, a mark command in config-view, and a level-10 module.
struct Demo {
    // Empty means unset: the save callback then writes no name line.
    std::string name;
    std::vector<std::pair<std::string, int>> items;
    std::vector<std::string> marks;
    std::vector<std::string> names_seen;  // every name the module was given
    // Makes Demo_Save add two lines that end in option markers.
    bool option_lines = false;
    // Starts at -1 so that a command that did not run can be told from one that saw index 0.
    int muc_seen = -1;
    std::string hi;
    // Counts callback runs, which shows that no save took place even where the file text alone
    // could not.
    int save_calls = 0;
    CmdExp *runner_in_save = nullptr;
};
// Shared by the handlers, the save callbacks and the tests. Restore tests overwrite it with a
// fresh Demo halfway, so whatever they find afterwards must have come from the file.
Demo g_demo;

// Quotes a value for a saved line and returns a copy, since the buffer is local. A value that
// cannot be quoted comes out as <bad>, which makes the mistake visible in the compared text.
std::string _quoted(const std::string &v)
{
    // Room for two quotes and the terminating NUL: "b c" has 3 characters, becomes 5 with its
    // quotes, and needs 6 bytes.
    std::string buf(v.size() + 3, '\0');
    const char *q = CmdExp_SaveQuote(v.c_str(), buf.data(), static_cast<uint32_t>(buf.size()));
    return q ? std::string(q) : "<bad>";
}

// Emits lines as seen from inside demo-view. The config-view and demo-view lines around them, the
// indentation and the closing quits are added by the framework.
int Demo_Save(CmdSaveCtx *w)
{
    ++g_demo.save_calls;
    g_demo.runner_in_save = CmdExp_GetCurrentCtx() ? CmdExp_GetCurrentCtx()->runner : nullptr;
    if (!g_demo.name.empty()) CmdExp_SavePrint(w, "name %s", _quoted(g_demo.name).c_str());
    for (const auto &[item, value] : g_demo.items) {
        // The value belongs inside the item's view, so it is printed only if entering succeeded.
        // Leaving is called in both cases, once for each enter.
        if (CmdExp_SaveEnterView(w, "item %s", _quoted(item).c_str()) == 0) CmdExp_SavePrint(w, "value %d", value);
        CmdExp_SaveLeaveView(w);
    }
    if (g_demo.option_lines) {
        CmdExp_SavePrint(w, "name terminal__OPT_S");
        CmdExp_SavePrint(w, "name all__OPT_H");
    }
    return 0;
}

// argv[0] is the command word, so the value is argv[1]. The name is also appended to names_seen,
// because name alone would hide a line that ran twice or a wrong one overwritten later.
int Demo_Name(int, char **argv, CmdCtx *)
{
    g_demo.name = argv[1];
    g_demo.names_seen.push_back(argv[1]);
    return 0;
}

int Demo_Fail(int, char **, CmdCtx *) { return RC_BAD_PARAMS; }
int Demo_Ok(int, char **, CmdCtx *) { return 0; }

// Runs when the templet view is entered. A known item is left as it is, so going back into it
// keeps its value and adds no duplicate; a new one starts at 0 until a value command follows.
int Demo_Item(int, char **argv, CmdCtx *)
{
    for (const auto &it : g_demo.items)
        if (it.first == argv[1]) return 0;
    g_demo.items.emplace_back(argv[1], 0);
    return 0;
}

// The words "no" and "item" take argv[0] and argv[1], which leaves the name in argv[2]. Removing
// an unknown item still returns 0, so it counts as a successful command for automatic saving.
int Demo_NoItem(int, char **argv, CmdCtx *)
{
    std::erase_if(g_demo.items, [&](const auto &it) { return it.first == argv[2]; });
    return 0;
}

// The item is not on the command line: it is the argument with which the current view was entered.
// If no item has that name, nothing changes and the result is still 0.
int Demo_ItemValue(int, char **argv, CmdCtx *ctx)
{
    for (auto &it : g_demo.items)
        if (it.first == CmdExp_GetViewArg(ctx)) it.second = std::atoi(argv[1]);
    return 0;
}

int Demo_Mark(int, char **argv, CmdCtx *)
{
    g_demo.marks.push_back(argv[1]);
    return 0;
}

int Demo_Muc(int, char **, CmdCtx *ctx)
{
    g_demo.muc_seen = CmdExp_GetMucIndex(ctx);
    return 0;
}

int Hi_Save(CmdSaveCtx *w)
{
    if (!g_demo.hi.empty()) CmdExp_SavePrint(w, "hi %s", g_demo.hi.c_str());
    return 0;
}

// Links the function names written in the command text to the functions, so each name must match
// its spelling there. The null entry ends the table.
const CmdFuncEntry kDemoFuncs[] = {
    {"Demo_Save", CMD_FUNC(Demo_Save)},
    {"Demo_Name", CMD_FUNC(Demo_Name)},
    {"Demo_Fail", CMD_FUNC(Demo_Fail)},
    {"Demo_Ok", CMD_FUNC(Demo_Ok)},
    {"Demo_Item", CMD_FUNC(Demo_Item)},
    {"Demo_NoItem", CMD_FUNC(Demo_NoItem)},
    {"Demo_ItemValue", CMD_FUNC(Demo_ItemValue)},
    {"Demo_Mark", CMD_FUNC(Demo_Mark)},
    {"Demo_Muc", CMD_FUNC(Demo_Muc)},
    {"Hi_Save", CMD_FUNC(Hi_Save)},
    {nullptr, nullptr},
};

// One definition per line, with the kind first, then the view it belongs to, the command pattern
// and the function name. The templet line also names the view it opens, item-view, before its
// function. demo-mark has no level while demo-muc has level 10, a difference the instance restore
// test relies on.
constexpr const char kDemoText[] = "view, config-view, demo-view(Enter the demo view), demo-view, NULL\r\n"
                                   "save, demo-view, Demo_Save\r\n"
                                   "cmd, demo-view, name %STRING<1-63>, Demo_Name\r\n"
                                   "cmd, demo-view, fail, Demo_Fail\r\n"
                                   "cmd, demo-view, debug demo, Demo_Ok\r\n"
                                   "cmd, demo-view, no debug demo, Demo_Ok\r\n"
                                   "cmd, demo-view, jshow demo, Demo_Ok\r\n"
                                   "view|templet, demo-view, item %STRING<1-31>, item-view, Demo_Item\r\n"
                                   "cmd, demo-view, no item %STRING<1-31>, Demo_NoItem\r\n"
                                   "cmd, item-view, value %INT<0-100>, Demo_ItemValue\r\n"
                                   "cmd, config-view, demo-mark %STRING<1-15>, Demo_Mark\r\n"
                                   "cmd|level:10, config-view, demo-muc, Demo_Muc\r\n";

// Hangs directly on config-view, so its saved lines sit one level deep, and at level 10, so a
// runner at that level saves it but not the demo module.
constexpr const char kHiText[] = "save|level:10, config-view, Hi_Save\r\n";

// The tree outlives a single test, so later calls return at once. The flag is set before the work,
// which means a failed registration is not tried again. The function table goes in ahead of the
// texts that refer to it by name, and the texts are copied because registration takes a writable
// buffer.
void _register_once()
{
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(CMD_EXP_Init(), 0);
    CMD_CFG_Init();
    ASSERT_EQ(CMD_CFG_RegFuncTable(kDemoFuncs), 0);
    std::string text = kDemoText;
    CMD_CFG_RegCmdText(text.data(), nullptr, "conf_dft/save/demo", "demo");
    std::string hi = kHiText;
    CMD_CFG_RegCmdText(hi.data(), nullptr, "conf_dft/save/hi", "hi");
}

// A bare file name such as "cfg" has an empty parent path, which create_directories cannot use,
// hence the ".". Binary mode keeps line ends and control bytes as given, and the temporary stream
// closes at the end of the statement, so the file is complete on return.
void _write(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The directories given at registration plus config.cfg; both must change together.
constexpr const char *kDemoFile = "conf_dft/save/demo/config.cfg";
constexpr const char *kHiFile = "conf_dft/save/hi/config.cfg";

// Each test runs in its own scratch directory with a fresh module state and
// a runner standing in user-view.
class SaveRestore : public ScratchRunner {
protected:
    // The scratch directory is entered before the runner starts. Automatic saving is a
    // process-wide switch, so it is turned off here and again in TearDown, which also runs after a
    // test that stopped at a failed ASSERT.
    void SetUp() override
    {
        _register_once();
        ASSERT_NO_FATAL_FAILURE(EnterScratch());
        g_demo = Demo{};
        CMD_EXP_SetAutoSave(0);
        ASSERT_NO_FATAL_FAILURE(StartRunner());
    }
    void TearDown() override
    {
        CMD_EXP_SetAutoSave(0);
        ScratchRunner::TearDown();
    }
};

// --- saving -----------------------------------------------------------------------------

TEST_F(SaveRestore, SaveWritesTheViewChainIndentedWithQuits)
{
    g_demo.name = "alpha";
    g_demo.items = {{"a", 5}, {"b c", 7}};
    g_demo.hi = "there";
    EXPECT_EQ(Run("save"), 0);
    // Each view adds four spaces, and its quit stands at the depth of the view's content, not of
    // the line that entered it. "item a" is at 8 spaces, so its value and its quit are both at 12;
    // the quit at 8 closes demo-view.
    EXPECT_EQ(ReadFile(kDemoFile), "config-view\r\n"
                                   "    demo-view\r\n"
                                   "        name alpha\r\n"
                                   "        item a\r\n"
                                   "            value 5\r\n"
                                   "            quit\r\n"
                                   "        item \"b c\"\r\n"
                                   "            value 7\r\n"
                                   "            quit\r\n"
                                   "        quit\r\n"
                                   "    quit\r\n");
    EXPECT_EQ(ReadFile(kHiFile), "config-view\r\n    hi there\r\n    quit\r\n");
    // Saved configuration is private, and so are the directories made for it.
    struct stat st;
    ASSERT_EQ(stat(kDemoFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char *d : {"conf_dft", "conf_dft/save", "conf_dft/save/demo"}) {
        ASSERT_EQ(stat(d, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    // The callback ran with the saving runner's context, put back afterwards.
    EXPECT_EQ(g_demo.runner_in_save, r);
    EXPECT_EQ(CmdExp_GetCurrentCtx(), nullptr);
}

TEST_F(SaveRestore, CallbackWritingNothingLeavesAnEmptiedFile)
{
    // g_demo is fresh here, so the callback has nothing to write. The old text must still go, or a
    // later restore would bring back settings that no longer exist; the view lines are left out
    // too.
    _write(kDemoFile, "stale\r\n");
    ASSERT_EQ(Run("save"), 0);
    EXPECT_TRUE(fs::exists(kDemoFile));
    EXPECT_EQ(ReadFile(kDemoFile), "");
    chmod(kDemoFile, 0644);
    g_demo.name = "x";
    ASSERT_EQ(Run("save"), 0);
    struct stat st;
    ASSERT_EQ(stat(kDemoFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file loses group and other access
}

TEST_F(SaveRestore, FileThatCannotBeWrittenFailsTheSaveAndTheOthersAreStillWritten)
{
    g_demo.name = "alpha";
    g_demo.hi = "there";
    // A directory where the demo module's file goes: it cannot be replaced.
    fs::remove(kDemoFile);
    // The inner directory keeps the outer one from being empty, so a plain remove of that path
    // fails as well.
    fs::create_directories(std::string(kDemoFile) + "/held");
    out.Take();
    EXPECT_EQ(Run("save"), RC_WRONG_FILE);
    const std::string said = out.Take();
    EXPECT_NE(said.find(" Save of module demo-view failed (-6): "), std::string::npos) << said;
    EXPECT_EQ(said.find("hi-"), std::string::npos) << said;
    EXPECT_EQ(ReadFile(kHiFile), "config-view\r\n    hi there\r\n    quit\r\n");
    CmdCtx ctx{r, nullptr};
    // Calling the command's handler directly reports the same code as the typed command.
    EXPECT_EQ(cmdexp_SaveAll(0, nullptr, &ctx), RC_WRONG_FILE);
    // Once the obstacle is gone the same call succeeds, so an earlier failure does not stick.
    fs::remove_all(kDemoFile);
    EXPECT_EQ(cmdexp_SaveAll(0, nullptr, &ctx), 0);
    EXPECT_NE(ReadFile(kDemoFile).find("name alpha"), std::string::npos);
}

TEST_F(SaveRestore, LevelTenRunnerTouchesOnlyLevelTenCallbacks)
{
    _write(kDemoFile, "untouched\r\n");
    g_demo.name = "alpha";
    g_demo.hi = "ten";
    // The demo save line has no level and the hi one has level 10. The demo file must keep its
    // text, not merely end up empty, which shows that a skipped callback's file is not opened for
    // writing.
    CmdExp_SetLevel(r, CMDEXP_LEVEL_MUC);
    CmdCtx ctx{r, nullptr};
    EXPECT_EQ(cmdexp_SaveAll(0, nullptr, &ctx), 0);
    EXPECT_EQ(ReadFile(kDemoFile), "untouched\r\n");
    EXPECT_EQ(g_demo.save_calls, 0);
    EXPECT_EQ(ReadFile(kHiFile), "config-view\r\n    hi ten\r\n    quit\r\n");
}

TEST_F(SaveRestore, InstanceRunnerWritesAllModulesIntoItsOwnFile)
{
    g_demo.hi = "inst";
    CmdExp_SetLevel(r, CMDEXP_LEVEL_MUC);
    CmdExp_SetMucIndex(r, 3);
    // The runner's own directory replaces the per-module ones: "inst" with index 3 gives
    // inst/muc_3/config.cfg, and the usual hi file is not created.
    ASSERT_EQ(CmdExp_SetSaveDir(r, "inst"), 0);
    CmdCtx ctx{r, nullptr};
    EXPECT_EQ(cmdexp_SaveAll(0, nullptr, &ctx), 0);
    EXPECT_EQ(ReadFile("inst/muc_3/config.cfg"), "config-view\r\n    hi inst\r\n    quit\r\n");
    EXPECT_FALSE(fs::exists(kHiFile));
}

TEST_F(SaveRestore, OptionMarkersChooseWhereALineGoes)
{
    g_demo.name = "n";
    g_demo.option_lines = true;
    ASSERT_EQ(Run("save"), 0);
    // S: terminal only; H: "show this all" only. Files get neither.
    EXPECT_EQ(ReadFile(kDemoFile), "config-view\r\n    demo-view\r\n        name n\r\n        quit\r\n    quit\r\n");
    Run("config-view\ndemo-view");
    // The marker decides where a line goes but is not stripped from what is shown. The "all" form
    // adds the H line to the S line instead of replacing it.
    EXPECT_EQ(Shown("show this"), "name n\r\nname terminal__OPT_S\r\n");
    EXPECT_EQ(Shown("show this all"), "name n\r\nname terminal__OPT_S\r\nname all__OPT_H\r\n");
}

TEST_F(SaveRestore, ShowThisPrintsTheCurrentViewAndBelow)
{
    g_demo.name = "alpha";
    g_demo.items = {{"a", 5}, {"b c", 7}};
    g_demo.hi = "there";
    // From the root view: everything, as it would be saved.
    const std::string all = Shown("show this");
    EXPECT_NE(all.find("config-view\r\n    demo-view\r\n        name alpha\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("config-view\r\n    hi there\r\n    quit\r\n"), std::string::npos) << all;
    Run("config-view");
    // Inside a view its own entering line and closing quit are dropped and the indentation starts
    // again at zero. The view's direct line, "hi there", comes before the nested demo-view.
    EXPECT_EQ(Shown("show configrution"), "hi there\r\n"
                                          "demo-view\r\n"
                                          "    name alpha\r\n"
                                          "    item a\r\n"
                                          "        value 5\r\n"
                                          "        quit\r\n"
                                          "    item \"b c\"\r\n"
                                          "        value 7\r\n"
                                          "        quit\r\n"
                                          "    quit\r\n");
    Run("demo-view");
    // The hi line belongs to the parent view and no longer appears.
    EXPECT_EQ(Shown("show this"), "name alpha\r\n"
                                  "item a\r\n"
                                  "    value 5\r\n"
                                  "    quit\r\n"
                                  "item \"b c\"\r\n"
                                  "    value 7\r\n"
                                  "    quit\r\n");
    // A templet sub-view is found by its entering line, quoting aside.
    Run("item \"b c\"");
    EXPECT_EQ(Shown("show this"), "value 7\r\n");
    // The item command is registered in demo-view, so the runner first has to leave the current
    // item.
    Run("quit\nitem a");
    EXPECT_EQ(Shown("show this"), "value 5\r\n");
    EXPECT_FALSE(fs::exists(kDemoFile));  // showing saves nothing
}

// Which successful commands save at once while automatic saving is on.
TEST_F(SaveRestore, AutomaticSaveFollowsConfigurationCommandsOnly)
{
    struct Row {
        const char *setup;  // run first, its saves ignored
        const char *line;
        bool saves;
    };
    const Row rows[] = {
        {"config-view\ndemo-view", "show this", false},
        {"config-view\ndemo-view", "item new", true},  // a templet view entry creates something
        {"config-view", "demo-view", false},           // entering a plain view changes nothing
        {"config-view", "no debug all", false},
        {"config-view\ndemo-view", "debug demo", false},
        {"config-view\ndemo-view", "no debug demo", false},
        {"config-view\ndemo-view", "jshow demo", false},
        {"config-view\ndemo-view", "name changed", true},
        {"config-view\ndemo-view", "no item x", true},
        {"config-view\ndemo-view", "fail", false},  // failures change nothing
        {"config-view\ndemo-view", "nosuch", false},
        {"config-view\ndemo-view", "save", true},
    };
    // The order matters. Setup runs with saving off, then the file is removed, then saving is
    // turned on, so a file that exists afterwards was written by the tested line. Existence is
    // enough as a sign because a save creates the file even when the callback writes nothing.
    for (const Row &row : rows) {
        CmdExp_Reset(r);
        CMD_EXP_SetAutoSave(0);
        Run(row.setup);
        fs::remove(kDemoFile);
        CMD_EXP_SetAutoSave(1);
        Run(row.line);
        EXPECT_EQ(fs::exists(kDemoFile), row.saves) << row.line;
    }
    CMD_EXP_SetAutoSave(0);
    CmdExp_Reset(r);
    // With the switch off again, a name command, which does save in the table above, must leave no
    // file.
    Run("config-view\ndemo-view\nname off");
    fs::remove(kDemoFile);
    Run("name still-off");
    EXPECT_FALSE(fs::exists(kDemoFile));
}

TEST_F(SaveRestore, OverlongOrBrokenLinesAreNotWritten)
{
    // The name line is dropped whole while the item after it is still saved. A shortened name
    // would later restore as a different value without any error.
    g_demo.name = std::string(3000, 'n');
    g_demo.items = {{"a", 1}};
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kDemoFile),
              "config-view\r\n    demo-view\r\n        item a\r\n            value 1\r\n            quit\r\n"
              "        quit\r\n    quit\r\n");
}

// --- the quoting of saved values ------------------------------------------------------------

TEST(SaveQuote, ValuesReadBackAsOneWord)
{
    struct Row {
        const char *value;
        const char *saved;  // NULL: refused
    };
    // A value with a blank, an empty one or one that starts with a quote needs quoting. Double
    // quotes are used unless the value contains them, then single ones; with both kinds inside
    // there is no way left and it is refused. "end \" is refused because its backslash would stand
    // right before the closing quote, whereas "back\" needs no quotes and passes.
    const Row rows[] = {
        {"plain", "plain"},
        {"a;b&c?", "a;b&c?"},
        {"two words", "\"two words\""},
        {"", "\"\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"\"lead", "'\"lead'"},
        {"'lead", "\"'lead\""},
        {"it's \"x\"", nullptr},
        {"tab\there", nullptr},
        {"line\nbreak", nullptr},
        {"end \\", nullptr},
        {"mid\\dle", "mid\\dle"},
        {"back\\", "back\\"},   // a plain word keeps its backslash
        {"x__OPT_S", nullptr},  // the marker would keep the line out of the file
    };
    for (const Row &row : rows) {
        char buf[64];
        const char *q = CmdExp_SaveQuote(row.value, buf, sizeof(buf));
        if (!row.saved) {
            EXPECT_EQ(q, nullptr) << row.value;
            // The check must agree with the quoting for every row, so a value it accepts is one
            // that can be saved.
            EXPECT_EQ(CmdExp_SaveCheckValue(row.value), RC_BAD_PARAMS) << row.value;
            continue;
        }
        ASSERT_NE(q, nullptr) << row.value;
        EXPECT_STREQ(q, row.saved);
        EXPECT_EQ(CmdExp_SaveCheckValue(row.value), 0);
        // The tokenizer gives the value back as one word.
        std::string line = std::string("name ") + q;
        char *argv[8];
        // Two words are expected even for the empty value, where the line reads name "" and the
        // second word is an empty string.
        ASSERT_EQ(cmdexp_Tokenize(line.data(), argv, 8), 2) << q;
        EXPECT_STREQ(argv[1], row.value);
    }
    char small[4];
    // The quoted form takes 5 characters and a NUL, 6 bytes in all. A buffer of 4 would just hold
    // the bare text, but the result is null and not a cut or unquoted value.
    EXPECT_EQ(CmdExp_SaveQuote("a b", small, sizeof(small)), nullptr);
}

// --- restoring -----------------------------------------------------------------------------------

TEST_F(SaveRestore, SavedConfigurationRestoresTheSameState)
{
    // Mixes blanks, double quotes and the characters ; & ?, so it is saved in single quotes and
    // has to come back as one argument of one command.
    g_demo.name = "say \"hi\" ; & ?";
    g_demo.items = {{"a", 5}, {"b c", 7}};
    ASSERT_EQ(Run("save"), 0);
    const std::string saved = ReadFile(kDemoFile);
    g_demo = Demo{};
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "demo"), 0);
    EXPECT_EQ(g_demo.name, "say \"hi\" ; & ?");
    EXPECT_EQ(g_demo.names_seen.size(), 1u);  // one line, one command
    EXPECT_EQ(g_demo.items, (std::vector<std::pair<std::string, int>>{{"a", 5}, {"b c", 7}}));
    ASSERT_EQ(Run("save"), 0);
    // Saving the restored state again must give the same bytes, which also covers order and
    // quoting.
    EXPECT_EQ(ReadFile(kDemoFile), saved);
}

TEST_F(SaveRestore, RestoreWithAutomaticSavingOnLeavesTheFilesAlone)
{
    g_demo.name = "alpha";
    g_demo.items = {{"a", 5}, {"b", 7}};
    g_demo.hi = "there";
    ASSERT_EQ(Run("save"), 0);
    const std::string demo = ReadFile(kDemoFile);
    const std::string hi = ReadFile(kHiFile);
    // Also sets save_calls back to 0, so the count checked below covers the restore alone.
    g_demo = Demo{};
    CMD_EXP_SetAutoSave(1);
    // A save after the first replayed line would write the demo file with
    // only the name, before its items were read back.
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "demo"), 0);
    EXPECT_EQ(g_demo.save_calls, 0);
    EXPECT_EQ(ReadFile(kDemoFile), demo);
    EXPECT_EQ(ReadFile(kHiFile), hi);
    EXPECT_EQ(g_demo.items, (std::vector<std::pair<std::string, int>>{{"a", 5}, {"b", 7}}));
    // Commands typed afterwards still save at once.
    ASSERT_EQ(Run("config-view\ndemo-view\nname beta\n"), 0);
    EXPECT_NE(ReadFile(kDemoFile).find("name beta"), std::string::npos);
}

TEST_F(SaveRestore, LinesUnderAFailingLineAreSkipped)
{
    // Depth decides what is skipped. "nosuch" fails at 4 spaces, so the lines at 8 and 12 below it
    // are passed over, and the next line at 4 runs again. Without this, "name skipped" would be
    // run in whatever view the runner happened to be in. The last line stands after the final
    // quit, outside config-view, where demo-mark does not exist.
    _write("cfg", "config-view\n"
                  "    nosuch\n"
                  "        demo-mark skipped\n"
                  "            demo-mark deeper\n"
                  "    demo-mark ran\n"
                  "    nosuch-view\n"
                  "        name skipped\n"
                  "    demo-view\n"
                  "        name kept\n"
                  "        quit\n"
                  "    quit\n"
                  "demo-mark not-in-view\n");
    // Failing lines do not fail the restore: the result is 0 as long as the file could be read.
    EXPECT_EQ(CMD_MNG_CmdRestoreByFile(0, "cfg"), 0);
    EXPECT_EQ(g_demo.marks, (std::vector<std::string>{"ran"}));
    EXPECT_EQ(g_demo.names_seen, (std::vector<std::string>{"kept"}));
}

TEST_F(SaveRestore, ByteOrderMarkAndCrLfRestoreAlike)
{
    const std::string body = "config-view\n    demo-view\n        name bom\n        quit\n    demo-mark m\n    quit\n";
    std::string crlf;
    for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    _write("plain.cfg", body);
    // Left in place, the three mark bytes would become part of the first word, config-view would
    // fail, and everything indented under it would be skipped.
    _write("bom.cfg", "\xEF\xBB\xBF" + crlf);
    ASSERT_EQ(CMD_MNG_CmdRestoreByFile(0, "plain.cfg"), 0);
    const Demo plain = g_demo;
    g_demo = Demo{};
    ASSERT_EQ(CMD_MNG_CmdRestoreByFile(0, "bom.cfg"), 0);
    EXPECT_EQ(g_demo.names_seen, plain.names_seen);
    EXPECT_EQ(g_demo.marks, plain.marks);
    EXPECT_EQ(g_demo.names_seen, (std::vector<std::string>{"bom"}));
    EXPECT_EQ(g_demo.marks, (std::vector<std::string>{"m"}));
}

TEST_F(SaveRestore, OverlongLineIsSkippedWholeNeverCut)
{
    // Makes the line longer than the restore accepts. It then counts as a failing line, so the
    // deeper line below it is skipped too and "name after" is the first to run.
    const std::string longname(2100, 'x');
    _write("long.cfg", "config-view\n"
                       "    demo-view\n"
                       "        name " +
                           longname +
                           "\n"
                           "            name under-long\n"
                           "        name after\n"
                           "        quit\n"
                           "    quit\n");
    // The warning is read from the process's standard output, not from the runner's channel.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CMD_MNG_CmdRestoreByFile(0, "long.cfg"), 0);
    std::fflush(stdout);
    const std::string warned = testing::internal::GetCapturedStdout();
    EXPECT_NE(warned.find("too long"), std::string::npos);
    EXPECT_EQ(g_demo.names_seen, (std::vector<std::string>{"after"}));
}

TEST_F(SaveRestore, ControlCharactersNeverEditARestoredLine)
{
    // A backspace or a NUL in a file line would make the runner run another
    // command than the one written there: such a line is skipped as failing.
    _write("ctl.cfg", std::string("config-view\n"
                                  "    demo-view\n"
                                  "        name ab\bc\n"
                                  "            name under-backspace\n"
                                  "        name nul") +
                          std::string(1, '\0') +
                          "cut\n"
                          "            name under-nul\n"
                          "        name after\n"
                          "        quit\n"
                          "    quit\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(CMD_MNG_CmdRestoreByFile(0, "ctl.cfg"), 0);
    std::fflush(stdout);
    const std::string warned = testing::internal::GetCapturedStdout();
    EXPECT_NE(warned.find("control character"), std::string::npos);
    EXPECT_EQ(g_demo.names_seen, (std::vector<std::string>{"after"}));
}

TEST_F(SaveRestore, RestoreOutputIsDiscardedAndTheChannelComesBack)
{
    // An unknown command and a show both produce output, and the file ends without leaving its
    // views.
    _write("noisy.cfg", "nosuch command\nconfig-view\n    demo-view\n        show this\n");
    out.Take();
    EXPECT_EQ(CMD_MNG_CmdRestoreByFile(0, "noisy.cfg"), 0);
    // The restore must put the caller's channel back as current; the exact match on "mine" then
    // shows that none of the replay's output reached it.
    EXPECT_EQ(EXEC_GetCurrent(), out.channel());
    EXEC_Print("mine");
    EXPECT_EQ(out.Take(), "mine");
}

TEST_F(SaveRestore, InstanceRestoreRunsAtLevelTenWithItsIndex)
{
    _write("inst.cfg", "config-view\n    demo-muc\n    demo-mark level-zero-only\n");
    // A nonzero first argument makes the replay run for that instance at level 10. demo-muc sees
    // index 2, while demo-mark is not available at that level and leaves no mark.
    EXPECT_EQ(CMD_MNG_CmdRestoreByFile(2, "inst.cfg"), 0);
    EXPECT_EQ(g_demo.muc_seen, 2);
    EXPECT_TRUE(g_demo.marks.empty());
}

TEST_F(SaveRestore, MissingFilesAndPlugNames)
{
    // Clears any earlier error, so the codes read below were set by these calls.
    ERR_Clear();
    EXPECT_EQ(CMD_MNG_CmdRestoreByFile(0, "missing.cfg"), RC_CANNOT_OPEN);
    EXPECT_EQ(ERR_GetCode(), RC_CANNOT_OPEN);
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "demo"), RC_NOT_FOUND);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_FOUND);
    // Names that contain path parts are refused as bad parameters instead of being looked up,
    // which would give the not-found code seen just above.
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "../demo"), RC_BAD_PARAMS);
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "/etc"), RC_BAD_PARAMS);
    // The plug's default configuration serves until one is saved.
    _write("conf_dft/plug/demo/config.dft", "config-view\n    demo-mark default\n");
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "demo"), 0);
    _write(kDemoFile, "config-view\n    demo-mark saved\n");
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "demo"), 0);
    // One entry per restore: once a saved file exists it is used instead of the default, not in
    // addition to it.
    EXPECT_EQ(g_demo.marks, (std::vector<std::string>{"default", "saved"}));
    // The init-table step replays config.cfg of the working directory.
    _write("config.cfg", "config-view\n    demo-mark sys\n");
    EXPECT_EQ(CMD_MNG_CmdRestoreSysCmd(), 0);
    EXPECT_EQ(g_demo.marks.back(), "sys");
}

}  // namespace
