/*
 * Tests the numbered instances from both sides: by calling the core functions directly and by
 * typing commands into a console runner whose whole output is compared. A command table and text
 * are registered once for the process, together with a listener that logs create and destroy
 * events. The recording command notes which instance, level and save directory it ran under, which
 * shows whether a line went to the outer runner or to an instance's own. Instances, events, load
 * stage and working directory outlive a single test, so the fixture sets them up and puts them
 * back around each one.
 */
#include "framework/muc_core.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"
#include "framework/cff_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/plug_mgr.h"
#include "sys/file_utl.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// What the instance-aware test command saw, one entry per run.
struct Seen {
    int muc;
    int level;
    std::string save_dir;
};
std::vector<Seen> g_seen;

extern "C" int MucTest_Record(int, char **, CmdCtx *ctx)
{
    CmdExp *r = CmdExp_GetRunner(ctx);
    // The directory is copied into a string so that the entry does not depend on the runner's
    // lifetime, and a null one is stored as a visible mark that tests can compare.
    g_seen.push_back({CmdExp_GetMucIndex(ctx), r->level, r->save_dir ? r->save_dir : "<none>"});
    return 0;
}

std::vector<std::pair<int, int>> g_events;
void _listen(MucListener *, int index, int event) { g_events.emplace_back(index, event); }

// The command text names its handlers by these strings, so a handler missing here could not be
// found by name. The null pair ends the table.
const CmdFuncEntry kFuncs[] = {
    {"MUC_CMD_Create", CMD_FUNC(MUC_CMD_Create)},
    {"MUC_CMD_Destroy", CMD_FUNC(MUC_CMD_Destroy)},
    {"MUC_CMD_Description", CMD_FUNC(MUC_CMD_Description)},
    {"MUC_CMD_Start", CMD_FUNC(MUC_CMD_Start)},
    {"MUC_CMD_Stop", CMD_FUNC(MUC_CMD_Stop)},
    {"MUC_CMD_Enter", CMD_FUNC(MUC_CMD_Enter)},
    {"MUC_CMD_EnterByIndex", CMD_FUNC(MUC_CMD_EnterByIndex)},
    {"MUC_CMD_Show", CMD_FUNC(MUC_CMD_Show)},
    {"MUC_Save", CMD_FUNC(MUC_Save)},
    {"MucTest_Record", CMD_FUNC(MucTest_Record)},
    {nullptr, nullptr},
};

// The module registers no command text of its own; this one is the tests'.
constexpr const char kText[] = "view|templet, user-view, muc %INT<0-4095>, muc-view, NULL\r\n"
                               "cmd, user-view, mucadd %STRING<1-15>, MUC_CMD_Create\r\n"
                               "cmd, user-view, mucdel %STRING<1-15>, MUC_CMD_Destroy\r\n"
                               "cmd, user-view, mucgo %STRING<1-15>, MUC_CMD_EnterByIndex\r\n"
                               "cmd, user-view, mucshow, MUC_CMD_Show\r\n"
                               "cmd, muc-view, description %STRING<1-200>, MUC_CMD_Description\r\n"
                               "cmd, muc-view, start, MUC_CMD_Start\r\n"
                               "cmd, muc-view, stop, MUC_CMD_Stop\r\n"
                               "cmd, muc-view, enter, MUC_CMD_Enter\r\n"
                               "cmd|level:10, user-view, mucrec, MucTest_Record\r\n"
                               "save, user-view, MUC_Save\r\n";

// Commands and the listener are process-wide, so a second registration would add to the first. The
// flag is set before the work, which means a failed attempt is not repeated by later tests.
void _register_once()
{
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(CMD_EXP_Init(), 0);
    ASSERT_EQ(CMD_CFG_RegFuncTable(kFuncs), 0);
    // The text is copied because registration gets a writable buffer, while the constant must stay
    // unchanged.
    std::string text = kText;
    testing::internal::CaptureStdout();
    CMD_CFG_RegCmdText(text.data(), nullptr, "muctest", "muctest");
    const std::string warn = testing::internal::GetCapturedStdout();
    // Nothing printed means that every line of the command text was accepted without complaint.
    EXPECT_EQ(warn, "");
    // The listener is registered by address and stays registered after this function returns,
    // hence the static storage.
    static MucListener listener{{}, _listen};
    MUC_RegListener(&listener);
}

// Each test in a scratch working directory, every context destroyed before
// and after, no instance directory and the load stage of a running process.
class Muc : public testing::Test {
protected:
    void SetUp() override
    {
        _register_once();
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        char cwd[FILE_PATH_SIZE];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // This comes after the change of directory, since instance files with no directory set are
        // looked up relative to the working directory.
        Reset();
        PLUGCT_SetLoadStage(11);
        r_ = CMD_EXP_CreateRunner(CMDEXP_TYPE_CONSOLE);
        ASSERT_NE(r_, nullptr);
        CmdExp_SetInteractive(r_, 1);
        // Drops whatever setting up the runner printed, so that the first typed line returns only
        // its own output.
        out_.Take();
    }
    void TearDown() override
    {
        // A nested runner is not destroyed with its parent.
        if (r_->nested) CmdExp_DestroyRunner(r_->nested);
        CmdExp_DestroyRunner(r_);
        Reset();
        PLUGCT_SetLoadStage(0);
        ASSERT_EQ(chdir(old_.c_str()), 0);
    }
    void Reset()
    {
        // The directory is unset before the loop, so destroying what is left over deletes no
        // files.
        MUC_SetDir(nullptr);
        // The walk goes on from the index just destroyed, which works because the search looks for
        // the next higher created index and does not need the current one to exist.
        for (int i = MUC_GetNextCreated(-1); i >= 0; i = MUC_GetNextCreated(i)) MucCore_Destroy(i);
        // The logs are emptied after the loop because each destroy above adds an event of its own.
        g_events.clear();
        g_seen.clear();
    }
    void Write(const std::string &rel, const std::string &text)
    {
        const std::string path = dir_ + "/" + rel;
        FILE_MakeDirs(path.c_str());
        ASSERT_EQ(FILE_WriteFile(path.c_str(), text.data(), text.size()), 0);
    }
    bool Exists(const std::string &rel) { return access((dir_ + "/" + rel).c_str(), F_OK) == 0; }
    // Types a line into the outer runner; everything it printed.
    std::string Type(const std::string &line)
    {
        // The carriage return ends the line and runs it. The result therefore holds the echoed
        // line, the command's output and the next prompt, in that order.
        CmdExp_InputString(r_, (line + "\r").c_str());
        return out_.Take();
    }

    CapturedChannel out_;
    CmdExp *r_ = nullptr;
    TempDir tmp_{"muc_core_test"};
    std::string dir_, old_;
};

// Valid indexes run from 0 to 4095. Creating an existing instance or destroying an absent one
// succeeds but changes nothing, so the second create of 5 and the destroy of 7 leave no event and
// the log holds just two entries.
TEST_F(Muc, CreateAndDestroyTellTheListenersOnce)
{
    ERR_Clear();
    EXPECT_EQ(MucCore_Create(4096), RC_OUT_OF_RANGE);
    EXPECT_EQ(ERR_GetCode(), RC_OUT_OF_RANGE);
    EXPECT_EQ(MucCore_Create(-1), RC_OUT_OF_RANGE);
    EXPECT_EQ(MucCore_Destroy(4096), RC_OUT_OF_RANGE);
    EXPECT_EQ(MucCore_Create(5), 0);
    EXPECT_EQ(MucCore_Create(5), 0);
    EXPECT_EQ(MucCore_Create(4095), 0);
    EXPECT_EQ(MucCore_Destroy(7), 0);  // never created: nobody hears of it
    EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{5, MUC_EVENT_CREATE}, {4095, MUC_EVENT_CREATE}}));
    EXPECT_EQ(MUC_GetCtx(5)->index, 5);
    EXPECT_EQ(MUC_GetCtx(5)->flags, MUC_FLAG_CREATED);
    EXPECT_EQ(MUC_GetCtx(4096), nullptr);
    EXPECT_EQ(MUC_GetCtx(-1), nullptr);

    // User data outlives a destroy and goes with the next create.
    int a = 1;
    EXPECT_EQ(MUC_SetUD(5, 2, &a), 0);
    EXPECT_EQ(MUC_GetUD(5, 2), &a);
    // There are three slots, 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(MUC_SetUD(5, 3, &a), RC_OUT_OF_RANGE);
    EXPECT_EQ(MUC_SetUD(4096, 0, &a), RC_OUT_OF_RANGE);
    EXPECT_EQ(MUC_GetUD(5, -1), nullptr);
    EXPECT_EQ(MUC_GetUD(6, 0), nullptr);
    g_events.clear();
    EXPECT_EQ(MucCore_Destroy(5), 0);
    EXPECT_EQ(MucCore_Destroy(5), 0);
    EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{5, MUC_EVENT_DESTROY}}));
    EXPECT_EQ(MUC_GetUD(5, 2), &a);
    // The context of a destroyed instance can still be reached; only its created and started flags
    // are gone. That is also why the user data above can still be read.
    EXPECT_EQ(MUC_GetCtx(5)->flags & (MUC_FLAG_CREATED | MUC_FLAG_STARTED), 0);
    EXPECT_EQ(MucCore_Create(5), 0);
    EXPECT_EQ(MUC_GetUD(5, 2), nullptr);
}

TEST_F(Muc, NextCreatedWalksInIndexOrder)
{
    // Created out of order on purpose, so that the sorted result comes from the walk and not from
    // the order of creation.
    for (int i : {4095, 0, 17, 3}) MucCore_Create(i);
    std::vector<int> seen;
    for (int i = MUC_GetNextCreated(-1); i >= 0; i = MUC_GetNextCreated(i)) seen.push_back(i);
    EXPECT_EQ(seen, (std::vector<int>{0, 3, 17, 4095}));
    EXPECT_EQ(MUC_GetNextCreated(4095), -1);
    EXPECT_EQ(MUC_GetNextCreated(5000), -1);
}

// The saved file holds the recording command, so each restore adds one entry to the log. Three
// starts with a stop between them give one entry, because the restored flag survives the stop and
// only a new creation clears it.
TEST_F(Muc, StartRestoresTheSavedFileOncePerCreation)
{
    MUC_SetDir((dir_ + "/inst").c_str());
    PLUGCT_SetLoadStage(0);  // still starting: the saved file survives the create
    Write("inst/muc_3/config.cfg", "mucrec\r\n");
    ASSERT_EQ(MucCore_Create(3), 0);
    MucCtx *c = MUC_GetCtx(3);
    EXPECT_EQ(MUC_Start(c), 0);
    EXPECT_EQ(MUC_Start(c), 0);
    EXPECT_EQ(MUC_Stop(c), 0);
    EXPECT_EQ(MUC_Start(c), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].muc, 3);  // a runner of the instance, at its level
    EXPECT_EQ(g_seen[0].level, CMDEXP_LEVEL_MUC);
    EXPECT_EQ(c->flags, MUC_FLAG_CREATED | MUC_FLAG_STARTED | MUC_FLAG_RESTORED);

    // Destroying deletes the instance's directory; a new one starts afresh.
    MucCore_Destroy(3);
    EXPECT_FALSE(Exists("inst/muc_3"));
    // Written after the destroy, which would have deleted it, and before the create. The load
    // stage is still 0, so the create keeps the file and the next start brings the log to two
    // entries.
    Write("inst/muc_3/config.cfg", "mucrec\r\n");
    // The context pointer taken earlier is used again below: a new creation of index 3 fills the
    // same context.
    MucCore_Create(3);
    MUC_Start(c);
    EXPECT_EQ(g_seen.size(), 2u);

    // Once start-up is over, a create clears what an earlier run left.
    MucCore_Destroy(3);
    Write("inst/muc_3/config.cfg", "mucrec\r\n");
    PLUGCT_SetLoadStage(11);
    MucCore_Create(3);
    EXPECT_FALSE(Exists("inst/muc_3"));
    MUC_Start(c);
    // The count stays at 2 because the create at stage 11 removed the directory, leaving the start
    // nothing to restore.
    EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(Muc, WithoutDirectoryFilesLiveInTheWorkingDirectoryAndAreKept)
{
    ASSERT_STREQ(MUC_GetDir(), "");
    Write("muc_7/config.cfg", "mucrec\r\n");
    ASSERT_EQ(MucCore_Create(7), 0);  // load stage 11, but nothing to delete without a directory
    EXPECT_TRUE(Exists("muc_7/config.cfg"));
    MUC_Start(MUC_GetCtx(7));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].muc, 7);
    MucCore_Destroy(7);
    EXPECT_TRUE(Exists("muc_7/config.cfg"));
}

TEST_F(Muc, EnteringAnInstanceNestsARunnerUntilQuit)
{
    // Missing, then stopped.
    EXPECT_EQ(Type("mucgo 1"), "mucgo 1\r\nHave no such muc \r\nuser-view>");
    EXPECT_EQ(Type("mucadd 1"), "mucadd 1\r\nuser-view>");
    EXPECT_EQ(Type("mucgo 1"), "mucgo 1\r\nMuc has not started \r\nuser-view>");
    ERR_Clear();
    CmdCtx ctx{r_, nullptr};
    EXPECT_EQ(MucCore_EnterCmd(MUC_GetCtx(1), &ctx), RC_NOT_INIT);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_INIT);
    // The direct call may have printed to the same channel, and that text would otherwise show up
    // in front of the next typed line's output.
    out_.Take();
    // The command takes its index as a string, so 4096 passes the pattern and is turned down by
    // the handler itself, with another message than for an index that is merely unused.
    EXPECT_EQ(Type("mucgo 4096"), "mucgo 4096\r\nCan't find the muc \r\nuser-view>");

    // Started through its view, then entered.
    EXPECT_EQ(Type("muc 1"), "muc 1\r\nmuc-view-1>");
    EXPECT_EQ(Type("start"), "start\r\nmuc-view-1>");
    EXPECT_EQ(Type("quit"), "quit\r\nuser-view>");
    EXPECT_EQ(Type("mucgo 1"), "mucgo 1\r\n  Enter muc-1 environment \r\nmuc-1-user-view>");
    // Lines now go to the instance's runner.
    EXPECT_EQ(Type("mucrec"), "mucrec\r\nmuc-1-user-view>");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].muc, 1);
    EXPECT_EQ(g_seen[0].level, CMDEXP_LEVEL_MUC);
    EXPECT_EQ(g_seen[0].save_dir, "<none>");  // no directory: files go to muc_1/ here
    EXPECT_EQ(Type("quit"), "quit\r\n  Quit muc-1 environment \r\nuser-view>");
    EXPECT_EQ(Type("mucrec"), "mucrec\r\nuser-view>");  // the outer runner again
    ASSERT_EQ(g_seen.size(), 2u);
    // Index 0 marks a runner that belongs to no entered instance, so the line reached the outer
    // runner again.
    EXPECT_EQ(g_seen[1].muc, 0);

    // From the instance's view, with a directory: it becomes the save prefix.
    MUC_SetDir("inst");
    EXPECT_EQ(Type("muc 1"), "muc 1\r\nmuc-view-1>");
    EXPECT_EQ(Type("enter"), "enter\r\n  Enter muc-1 environment \r\nmuc-1-user-view>");
    Type("mucrec");
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[2].save_dir, "inst");
    // Quitting ends only the nested runner. The outer one was still in the instance's view when it
    // was entered, so that prompt returns, not the user view's.
    EXPECT_EQ(Type("quit"), "quit\r\n  Quit muc-1 environment \r\nmuc-view-1>");
}

TEST_F(Muc, ShowListsCreatedInstancesAboveZero)
{
    MUC_Init();
    Type("mucadd 9");
    Type("mucadd 2");
    Type("muc 2");
    EXPECT_EQ(Type("description two"), "description two\r\nmuc-view-2>");
    Type("quit");
    Type("muc 9");
    Type("start");
    Type("quit");
    // Instance 0 does exist at this point, so its absence from the list below is the command's
    // doing. The rows come in index order, although 9 was created before 2.
    ASSERT_TRUE(MUC_GetCtx(0)->flags & MUC_FLAG_CREATED);
    EXPECT_EQ(Type("mucshow"), "mucshow\r\n"
                               " ID   Start Description \r\n"
                               " 2    0     two \r\n"
                               " 9    1      \r\n"
                               "user-view>");
    Type("mucdel 9");
    EXPECT_EQ(Type("mucshow"), "mucshow\r\n ID   Start Description \r\n 2    0     two \r\nuser-view>");
    // Index words are unsigned decimals.
    EXPECT_EQ(MUC_CMD_Create(2, std::vector<char *>{const_cast<char *>("x"), const_cast<char *>("-1")}.data(), nullptr),
              RC_OUT_OF_RANGE);
}

TEST_F(Muc, SaveWritesEachInstanceAsAView)
{
    Type("mucadd 4");
    Type("mucadd 12");
    Type("muc 4");
    EXPECT_EQ(Type("description \"two words\""), "description \"two words\"\r\nmuc-view-4>");
    Type("start");
    // A description that could not be read back is refused when set.
    EXPECT_EQ(MUC_CMD_Description(
                  2, std::vector<char *>{const_cast<char *>("d"), const_cast<char *>("a \"b' c")}.data(), nullptr),
              RC_NOT_FOUND);  // and without a view it names no instance
    CmdCtx ctx{r_, nullptr};
    // The runner is still in the view of instance 4, so this time the instance is found and the
    // text itself is judged: it holds both kinds of quote. This must come before the quit below.
    EXPECT_EQ(MUC_CMD_Description(
                  2, std::vector<char *>{const_cast<char *>("d"), const_cast<char *>("a \"b' c")}.data(), &ctx),
              RC_BAD_PARAMS);
    Type("quit");
    const std::string shown = Type("show this");
    const std::string want = "muc 4\r\n"
                             "    description \"two words\"\r\n"
                             "    start\r\n"
                             "    quit\r\n"
                             "muc 12\r\n"
                             "    quit\r\n";
    // Only this part of the output is compared, as the echo and other saved commands may surround
    // it. Instance 12 was neither described nor started, so its block holds just the view line and
    // the quit.
    EXPECT_NE(shown.find(want), std::string::npos) << shown;
    // The quotes belong to the command line, not to the stored value, and the refused text above
    // did not replace it.
    EXPECT_EQ(MUC_GetCtx(4)->description, std::string("two words"));
}

TEST_F(Muc, CurrentInstanceIsPerThread)
{
    EXPECT_EQ(MUC_GetCurrent(), -1);
    MUC_SetCurrent(9);
    // Starts at 0 so that the -1 seen afterwards must have come from the other thread.
    int other = 0;
    std::thread([&] { other = MUC_GetCurrent(); }).join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(MUC_GetCurrent(), 9);
    // The tests share this thread, so the value would otherwise carry over into the next one.
    MUC_SetCurrent(-1);
}

TEST_F(Muc, PlugInitTakesThePlugsSavePath)
{
    Cff *cff = CFF_OpenText("[p]\nconf_path=plug/p\nsave_path=save/p\n[q]\nfile=x\n", 0);
    ASSERT_NE(cff, nullptr);
    PlugCtx p{cff, "p", nullptr}, q{cff, "q", nullptr};
    EXPECT_EQ(MUC_PlugInit(&p), 0);
    EXPECT_STREQ(MUC_GetDir(), "save/p");
    // A section without a save path empties the directory rather than leaving the previous
    // plug-in's in place.
    EXPECT_EQ(MUC_PlugInit(&q), 0);
    EXPECT_STREQ(MUC_GetDir(), "");
    CFF_Close(cff);
}

}  // namespace
