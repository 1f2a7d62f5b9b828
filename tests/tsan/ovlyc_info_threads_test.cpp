// The overlay state file is changed from the overlay's loop (the tunnel
// address), from web workers and command threads (the main public node they
// look up) and from a host-name change: every change must reach the file, and
// the values in memory must never be read while another thread rewrites them.
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_info.h"

#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(OvlycInfoThreads, EveryThreadsLastValueReachesTheFile)
{
    TempDir dir;
    const std::string path = dir / "save/ovlyc/ovlyc.info";
    const std::string mirvak = dir / "mirvak";
    ovlyc_info_set_pause_ms(0);
    OVLYC_CFG_Clear();
    ASSERT_EQ(OVLYC_INFO_InitAt(path.c_str(), mirvak.c_str()), 0);
    const uint64_t phy = OVLYC_INFO_GetPhy();
    ASSERT_NE(phy, 0u);

    constexpr uint32_t kRounds = 40;
    std::vector<std::thread> th;
    th.emplace_back([] {
        for (uint32_t i = 1; i <= kRounds; i++) {
            EXPECT_EQ(OVLYC_INFO_SetMainPn(0xC6336400u + i), 0);
            (void)OVLYC_INFO_GetMainPn();
        }
    });
    th.emplace_back([] {
        for (uint32_t i = 1; i <= kRounds; i++) {
            EXPECT_EQ(OVLYC_INFO_SetDynamicIP(0xCB007100u + i), 0);
            (void)OVLYC_INFO_GetDynamicIP();
        }
    });
    th.emplace_back([] {
        for (uint32_t i = 1; i <= kRounds / 4; i++) {
            OVLYC_INFO_Rehash();
            (void)OVLYC_INFO_GetHid();
        }
    });
    for (std::thread &t : th) t.join();

    OVLYC_INFO_Close();
    ASSERT_EQ(OVLYC_INFO_InitAt(path.c_str(), mirvak.c_str()), 0);
    EXPECT_EQ(OVLYC_INFO_GetMainPn(), 0xC6336400u + kRounds);
    EXPECT_EQ(OVLYC_INFO_GetDynamicIP(), 0xCB007100u + kRounds);
    EXPECT_EQ(OVLYC_INFO_GetPhy(), phy);
    OVLYC_INFO_Close();
}
