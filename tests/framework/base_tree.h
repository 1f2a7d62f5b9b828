// Test helpers: the global command tree with the base command text, and a
// command run through a command buffer.
#pragma once

#include "common/cmd_tree.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

#include <string>

// Makes the tree once per process; the registration's own output is dropped.
inline void BaseTree_SetUp()
{
    CmdTree_SetUpOnce([] {});
}

// What the command prints; the command must succeed.
inline std::string BaseTree_Run(const char *text)
{
    CmdBuf *b = CmdBuf_Create();
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    EXPECT_EQ(CmdBuf_RunCmd(b, text), 0) << text;
    std::string out = CmdBuf_GetOutput(b);
    CmdBuf_Destroy(b);
    return out;
}
