// Command lines of different front ends run one at a time: each runner takes
// the tree's recursive mutex from Enter to its prompt, so handlers may use
// shared state without locks of their own.
#include "framework/cmd_buf.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Deliberately unguarded: only the tree's mutex keeps it consistent.
long g_counter;
std::vector<int> g_order;

int _bump(int, char **argv, CmdCtx *)
{
    const long v = g_counter;
    g_order.push_back(argv[1][0] - '0');
    g_counter = v + 1;
    EXEC_Printf(" %ld\r\n", g_counter);
    return 0;
}

int _drop(ExecChannel *, const char *) { return 0; }

}  // namespace

TEST(CmdExpRunnerLock, LinesFromSeveralThreadsNeverInterleave)
{
    ASSERT_EQ(CMD_EXP_Init(), 0);
    ASSERT_EQ(CMD_EXP_AddCmd("user-view", "bump %INT<0-9>", _bump, 0), 0);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            ExecChannel *ch = EXEC_Create(_drop, nullptr);
            EXEC_SetCurrent(ch);
            CmdExp *r = CMD_EXP_CreateRunner(CMDEXP_TYPE_TELNET);
            CmdExp_SetInteractive(r, 1);
            const std::string line = "bump " + std::to_string(t) + "\r\n";
            for (int i = 0; i < kLines; ++i) CmdExp_InputString(r, line.c_str());
            CmdExp_DestroyRunner(r);
            EXEC_Delete(ch);
        });
    }
    // A command buffer on this thread joins in.
    CmdBuf *b = CmdBuf_Create();
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(CmdBuf_RunCmd(b, "bump 9"), 0);
    CmdBuf_Destroy(b);
    for (auto &th : threads) th.join();
    EXPECT_EQ(g_counter, (kThreads + 1) * kLines);
    EXPECT_EQ(g_order.size(), static_cast<size_t>((kThreads + 1) * kLines));
}
