#pragma once

// A scratch runner whose overlay starts every test from a fresh state file
// and default settings, with hooks that keep devices and routes untouched.

#include "common/cmd_tree.h"
#include "common/runner_fixture.h"
#include "framework/cmd_cfg.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_main.h"
#include "sys/passwd.h"

#include <gtest/gtest.h>

class OvlycScratch : public ScratchRunner {
protected:
    // The command tree, and the read-copy-update domain where asked for,
    // are made once per test program; call through ASSERT_NO_FATAL_FAILURE.
    void StartOvlycState(const OvlycCfgHooks *hooks, bool with_rcu)
    {
        static bool rcu = false;
        ASSERT_NO_FATAL_FAILURE(CmdTree_SetUpOnce([] {
            OVLYC_CMD_Init();
            OVLYC_TUN_DebugInit();
        }));
        if (with_rcu && !rcu) {
            rcu = true;
            OVLYC_MAIN_RcuInit();
        }
        uint8_t key[PW_KEY_BYTES] = {9}, iv[PW_IV_BYTES] = {8};
        ASSERT_EQ(PW_SetKey(key, iv), 0);
        EnterScratch();
        ovlyc_info_set_pause_ms(0);
        ASSERT_EQ(OVLYC_INFO_InitAt((dir_ + "/ovlyc.info").c_str(), (dir_ + "/mirvak").c_str()), 0);
        OVLYC_CFG_Clear();
        OVLYC_CFG_SetHooks(hooks);
        ASSERT_EQ(OVLYC_CFG_Init(), 0);
    }
};
