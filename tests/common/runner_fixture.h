// A console runner on the global command tree that works in a scratch
// directory of its own: the fixture of the tests that type commands and look
// at what they print and save.
#pragma once

#include "../framework/capture.h"
#include "common/temp_dir.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class ScratchRunner : public testing::Test {
protected:
    // The scratch directory becomes the working directory (dir_).
    void EnterScratch()
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        in_ = std::make_unique<InDir>(dir_);
        ASSERT_TRUE(in_->ok());
    }
    // A console-type runner standing in user-view.
    void StartRunner()
    {
        r = CMD_EXP_CreateRunner(CMDEXP_TYPE_CONSOLE);
        ASSERT_NE(r, nullptr);
    }
    // Destroys the runner and returns to the previous working directory;
    // fixtures call it last in their own TearDown.
    void TearDown() override
    {
        if (r) CmdExp_DestroyRunner(r);
        r = nullptr;
        in_.reset();
    }

    // Types the lines (';' and '&' separate, as in any text fed to a runner).
    int Run(const std::string &lines) { return CmdExp_InputString(r, lines.c_str()); }
    // What typing one line printed.
    std::string Shown(const std::string &line)
    {
        out.Take();
        Run(line);
        return out.Take();
    }

    CapturedChannel out;
    CmdExp *r = nullptr;
    std::string dir_;

private:
    TempDir tmp_{"runner"};
    std::unique_ptr<InDir> in_;
};
