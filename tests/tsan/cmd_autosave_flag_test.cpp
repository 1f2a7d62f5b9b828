// The automatic-save switch is flipped by a command on one front end while
// the runners of the others read the tree's flags to decide whether to take
// its mutex: those reads happen before the mutex is held.
#include "framework/cmd_exp.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

int _autoset(int argc, char **argv, CmdCtx *)
{
    CMD_EXP_SetAutoSave(argc > 1 && argv[1][1] == 'n' ? 1 : 0);
    return 0;
}

int _noop(int, char **, CmdCtx *) { return 0; }

int _drop(ExecChannel *, const char *) { return 0; }

int _no_save(int, char **, CmdCtx *) { return 0; }

}  // namespace

TEST(CmdAutoSaveFlag, SwitchedWhileOtherFrontEndsRunLines)
{
    ASSERT_EQ(CMD_EXP_Init(), 0);
    ASSERT_EQ(CMD_EXP_AddCmd("user-view", "autoset-test %STRING<1-3>", _autoset, 0), 0);
    ASSERT_EQ(CMD_EXP_AddCmd("user-view", "noop-test", _noop, 0), 0);
    // The walk itself is not the subject here.
    CmdExp_SetSaveWalk(_no_save, nullptr);
    constexpr int kLines = 300;
    auto front_end = [](const char *a, const char *b) {
        ExecChannel *ch = EXEC_Create(_drop, nullptr);
        EXEC_SetCurrent(ch);
        CmdExp *r = CMD_EXP_CreateRunner(CMDEXP_TYPE_TELNET);
        for (int i = 0; i < kLines; ++i) CmdExp_InputString(r, i % 2 ? a : b);
        CmdExp_DestroyRunner(r);
        EXEC_SetCurrent(nullptr);
        EXEC_Delete(ch);
    };
    std::thread t1(front_end, "autoset-test on\n", "autoset-test off\n");
    std::thread t2(front_end, "noop-test\n", "noop-test\n");
    t1.join();
    t2.join();
    CMD_EXP_SetAutoSave(0);
    CmdExp_SetSaveWalk(nullptr, nullptr);
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 0);
}
