// Two threads run the overlay's stateful filter all the time, one for each
// direction, over many flows, while the command thread switches "acl
// enable" on and off, adds and deletes rules of the bound lists and deletes
// and recreates a list between enables. Every answer must be pass or drop,
// and a match must never reach a list or rule that a command released: the
// filter reads the binding and matches inside the read section that the
// ACL engine's grace period waits for.
#include "acl/acl_app.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/muc_core.h"
#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxSteps = 400;
constexpr auto kMaxTime = std::chrono::milliseconds(2000);

std::vector<uint8_t> Packet(uint8_t proto, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags)
{
    std::vector<uint8_t> p(proto == 6 ? 40 : 28, 0);
    p[0] = 0x45;
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = proto;
    const uint32_t s = htonl(src), d = htonl(dst);
    const uint16_t sp = htons(sport), dp = htons(dport);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    std::memcpy(&p[20], &sp, 2);
    std::memcpy(&p[22], &dp, 2);
    if (proto == 6) {
        p[32] = 0x50;
        p[33] = flags;
    }
    return p;
}

TEST(OvlycFilterStress, BindingAndListsChangeWhileTwoThreadsFilter)
{
    ASSERT_EQ(CMD_EXP_Init(), 0);
    testing::internal::CaptureStdout();
    CMD_CFG_Init();
    AclApp_Init();
    testing::internal::GetCapturedStdout();
    MucCore_Create(0);
    OVLYC_MAIN_RcuInit();
    ASSERT_EQ(OVLYC_SESS_Init(), 0);
    CmdBuf *cmd = CmdBuf_Create();
    ASSERT_NE(cmd, nullptr);
    auto run = [&](const std::string &lines) {
        return CmdBuf_RunCmd(cmd, ("config-view\nacl-view\n" + lines).c_str());
    };
    ASSERT_EQ(run("ip-acl mirvak.input\nrule 1 permit -t 17\nquit\nip-acl mirvak.output\ndefault action permit\n"), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto filter = [&](int direction) {
        uint32_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint16_t port = static_cast<uint16_t>(1000 + n % 3000);
            const uint8_t proto = (n & 1) ? 6 : 17;
            const uint8_t flags = (n & 2) ? 0x02 : 0x10;
            auto p = direction == OVLYC_DIR_OUTPUT ? Packet(proto, 0xCB007101, 0xCB007102, port, 80, flags)
                                                   : Packet(proto, 0xCB007102, 0xCB007101, 80, port, flags);
            const int rc = ovlyc_pkt_filter(p.data(), static_cast<uint32_t>(p.size()), 0, 0, direction);
            if (rc != 0 && rc != -14) bad.fetch_add(1);
            n++;
            if (n % 512 == 0) OVLYC_SESS_Tick();
        }
    };
    std::thread in(filter, OVLYC_DIR_INPUT);
    std::thread out(filter, OVLYC_DIR_OUTPUT);

    const auto end = std::chrono::steady_clock::now() + kMaxTime;
    for (int step = 0; step < kMaxSteps && std::chrono::steady_clock::now() < end; step++) {
        switch (step % 6) {
        case 0: OVLYC_ACL_Enable(); break;
        case 1: run("ip-acl mirvak.output\nrule 5 deny -t 6 -o 80\n"); break;
        case 2: run("ip-acl mirvak.input\nrule 2 permit -t 6\nno rule 1\n"); break;
        case 3: OVLYC_ACL_Disable(); break;
        case 4:
            // Deleted and made again while nothing holds it.
            run("no ip-acl mirvak.output\nip-acl mirvak.output\ndefault action permit\n");
            break;
        default: run("ip-acl mirvak.input\nrule 1 permit -t 17\nno rule 2\nquit\nip-acl mirvak.output\nno rule 5\n");
        }
    }
    stop = true;
    in.join();
    out.join();
    OVLYC_ACL_Disable();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(OVLYC_SESS_Count(), OVLYC_SESS_POOL);
    OVLYC_SESS_Clear();
    CmdBuf_Destroy(cmd);
}

}  // namespace
