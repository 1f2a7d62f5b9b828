// Test helper: the global command tree, made once for the fixture that
// asks: the base command text and the modules a test program registers.
#pragma once

#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

// The base command text, then what modules() registers, with the
// registration's output dropped; then after(), for what needs the tree. A
// fixture's first call does it, later calls nothing. Call through
// ASSERT_NO_FATAL_FAILURE.
template <class Modules, class After>
void CmdTree_SetUpOnce(Modules modules, After after)
{
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(CMD_EXP_Init(), 0);
    testing::internal::CaptureStdout();
    CMD_CFG_Init();
    modules();
    testing::internal::GetCapturedStdout();
    if (testing::Test::HasFatalFailure()) return;
    after();
}

template <class Modules>
void CmdTree_SetUpOnce(Modules modules)
{
    CmdTree_SetUpOnce(modules, [] {});
}
