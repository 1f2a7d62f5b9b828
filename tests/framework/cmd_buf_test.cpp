/*
 * Runs command lines through a CmdBuf and checks the collected text, the result code and the state
 * of the runner behind the buffer. The handlers at the top print fixed texts with EXEC_Print;
 * _setup registers them once in the tree that CMD_EXP_GetRoot returns, and the fixture gives each
 * test a fresh buffer. The tree outlives the single test, so a further command here needs a name
 * of its own. The later tests also check that a run puts the caller's print channel back.
 */
#include "framework/cmd_buf.h"

#include "base/err_utl.h"
#include "capture.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int _alpha(int, char **, CmdCtx *)
{
    EXEC_Print(" alpha\r\n");
    return 0;
}
int _beta(int, char **, CmdCtx *)
{
    EXEC_Print(" beta\r\n");
    return 0;
}
int _broken(int, char **, CmdCtx *)
{
    EXEC_Print(" broken\r\n");
    return RC_BAD_PARAMS;
}
int _long(int, char **, CmdCtx *)
{
    // 600 characters in a single print; CollectsEveryAnswer expects them back whole.
    EXEC_Print(std::string(600, 'L').c_str());
    return 0;
}
// Runs a command buffer from inside a handler, then prints to its own channel.
int _inner(int, char **, CmdCtx *)
{
    // The inner buffer may hold the current channel only while it runs. If it did not put the
    // outer one back, " after" would be lost from the outer buffer's output.
    CmdBuf *b = CmdBuf_Create();
    int rc = CmdBuf_RunCmd(b, "cbuf-alpha");
    EXPECT_EQ(std::string(CmdBuf_GetOutput(b)), " alpha\r\n");
    CmdBuf_Destroy(b);
    EXEC_Print(" after\r\n");
    return rc;
}

// The global tree with the base text and a few commands of these tests.
void _setup()
{
    // SetUp calls this before each test, but the tree is shared, so the commands may be added only
    // once. The flag is set before the assertion, so later tests do not try a failed CMD_EXP_Init
    // again.
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(CMD_EXP_Init(), 0);
    CMD_EXP_AddCmd("user-view", "cbuf-alpha", _alpha, 0);
    CMD_EXP_AddCmd("user-view", "cbuf-beta", _beta, 0);
    CMD_EXP_AddCmd("user-view", "cbuf-broken", _broken, 0);
    CMD_EXP_AddCmd("user-view", "cbuf-long", _long, 0);
    CMD_EXP_AddCmd("user-view", "cbuf-inner", _inner, 0);
    // No handler: running this command answers RC_NO_SUCH.
    CMD_EXP_AddCmd("user-view", "cbuf-view", nullptr, 0);
    CmdRegInfo info{};
    info.type = CMD_TYPE_VIEW;
    info.views = "user-view";
    info.syntax = "cbuf-enter";
    info.new_view = "cbuf-test-view";
    CmdExp_RegCmd(CMD_EXP_GetRoot(), &info);
}

class CmdBufTest : public testing::Test {
protected:
    void SetUp() override
    {
        _setup();
        b = CmdBuf_Create();
        // A fatal failure in SetUp keeps the test body from running, so the tests use b unchecked.
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override { CmdBuf_Destroy(b); }
    std::string Output() const { return CmdBuf_GetOutput(b); }
    CmdBuf *b = nullptr;
};

}  // namespace

TEST_F(CmdBufTest, CollectsEveryAnswer)
{
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-alpha;cbuf-beta"), 0);
    EXPECT_EQ(Output(), " alpha\r\n beta\r\n");
    EXPECT_EQ(CmdBuf_GetResult(b), 0);
    // Each run starts with an empty output.
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-beta"), 0);
    EXPECT_EQ(Output(), " beta\r\n");
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-long"), 0);
    EXPECT_EQ(Output(), std::string(600, 'L'));
}

TEST_F(CmdBufTest, FailureAtAmpersandStopsTheText)
{
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-broken&cbuf-alpha"), RC_BAD_PARAMS);
    EXPECT_EQ(Output(), " broken\r\n");
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-broken;cbuf-alpha"), RC_BAD_PARAMS);
    // ';' goes on after a failure where '&' stops. The result stays that of the failed command,
    // although the last one returned 0.
    EXPECT_EQ(Output(), " broken\r\n alpha\r\n");
    EXPECT_EQ(CmdBuf_GetResult(b), RC_BAD_PARAMS);
    EXPECT_EQ(CmdBuf_RunCmd(b, "nothing-like-this"), RC_NO_SUCH);
    EXPECT_EQ(Output(), " Command not found. \r\n");
}

TEST_F(CmdBufTest, EveryRunStartsInUserView)
{
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-enter"), 0);
    // The view is still open after the run. The next run has to go back to user-view first, as
    // cbuf-alpha is registered only there.
    EXPECT_STREQ(b->runner->mode->name, "cbuf-test-view");
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-alpha"), 0);
    EXPECT_EQ(Output(), " alpha\r\n");
    // One entry, not two: lines of earlier runs do not pile up in the history.
    EXPECT_EQ(b->runner->history.count, 1u);
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-beta"), 0);
    EXPECT_EQ(b->runner->history.count, 1u);
}

TEST_F(CmdBufTest, CallersChannelComesBack)
{
    CapturedChannel outer;
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-alpha"), 0);
    EXPECT_EQ(EXEC_GetCurrent(), outer.channel());
    EXPECT_EQ(outer.Take(), "");
    // From inside a handler that prints to its own channel.
    EXPECT_EQ(CmdBuf_RunCmd(b, "cbuf-inner"), 0);
    EXPECT_EQ(Output(), " after\r\n");
    EXPECT_EQ(EXEC_GetCurrent(), outer.channel());
}

TEST_F(CmdBufTest, RunCmdStringPrintsTheOutput)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(CmdBuf_RunCmdString("cbuf-alpha;cbuf-broken"), RC_BAD_PARAMS);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(" alpha\r\n broken\r\n"), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CmdBuf_RunCmdString("cbuf-view"), RC_NO_SUCH);
    // Taking the text ends the capture, and only one capture of stdout can be active at a time.
    testing::internal::GetCapturedStdout();
}
