// A port-mapping rule's server given again while relay threads choose the
// rule's server: every choice is the old server or the new one, never an
// empty group or a slot with one server's address and the other's port.
#include "apps/port_mapping.h"

#include "base/err_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "transport/vs_utl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

TEST(PortMappingStress, ServerReplacedWhileRelaysChoose)
{
    ASSERT_EQ(CMD_EXP_Init(), 0);
    CMD_CFG_Init();
    ASSERT_EQ(PortMapping_Init(), 0);
    char rule[] = "rule", name[] = "tcp:18181", rs[] = "rs", a_ip[] = "127.0.0.1", a_port[] = "18180",
         b_ip[] = "127.0.0.2", b_port[] = "28180";
    char *to_a[] = {rule, name, rs, a_ip, a_port};
    char *to_b[] = {rule, name, rs, b_ip, b_port};
    ASSERT_EQ(PortMapping_CMD_Rule(5, to_a, nullptr), 0);
    Vs *vs = VS_Find(PortMapping_GetTable(), name);
    ASSERT_NE(vs, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> seen_a{0}, seen_b{0}, bad{0};
    std::vector<std::thread> relays;
    for (int t = 0; t < 3; t++) {
        relays.emplace_back([&] {
            while (!stop.load()) {
                RsTarget target{};
                if (VS_SelectRs(vs, nullptr, nullptr, 0, &target) != 0) {
                    bad++;
                } else if (target.ip == htonl(0x7F000001) && target.port == htons(18180)) {
                    seen_a++;
                } else if (target.ip == htonl(0x7F000002) && target.port == htons(28180)) {
                    seen_b++;
                } else {
                    bad++;
                }
            }
        });
    }
    // Until the relays have chosen often enough, however late a loaded
    // machine schedules them (at most about 5 s).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 3000 || (seen_a + seen_b + bad < 3000 && std::chrono::steady_clock::now() < until); i++)
        ASSERT_EQ(PortMapping_CMD_Rule(5, (i & 1) ? to_a : to_b, nullptr), 0);
    stop = true;
    for (auto &t : relays) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(seen_a.load() + seen_b.load(), 0);
}
