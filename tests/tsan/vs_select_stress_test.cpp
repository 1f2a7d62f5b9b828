// A service owner changes a virtual service's groups, patterns and servers
// on its thread while relay threads choose servers for their connections
// and take and drop references: every choice must see whole slots and a
// consistent group list, and the last reference frees the service once.
#include "transport/vs_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

TEST(VsStress, OwnerChangesWhileRelaysChoose)
{
    VsTable table;
    VS_InitTable(&table, 0);
    Vs *vs = VS_Add(&table, "stress", VS_TYPE_HTTP);
    ASSERT_NE(vs, nullptr);
    const std::string request = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<int> chosen{0};
    std::atomic<int> started{0};

    std::vector<std::thread> relays;
    for (int t = 0; t < 3; t++) {
        relays.emplace_back([&] {
            started++;
            while (!stop.load()) {
                VS_Get(vs);
                RsTarget target{};
                int r = VS_SelectRs(vs, nullptr, request.data(), static_cast<int>(request.size()), &target);
                EXPECT_TRUE(r == 0 || r == -1 || r == RC_EMPTY) << r;
                if (r == 0) {
                    // A slot is filled whole before it is enabled.
                    EXPECT_EQ(target.ip, 0x0100007Fu);
                    EXPECT_EQ(target.server_user, target.port);
                    chosen++;
                }
                VS_Put(vs);
            }
        });
    }
    // The owner's changes are meant to meet choices in progress: a loaded
    // machine may start the relays only after the owner is done.
    while (started.load() < 3) std::this_thread::yield();
    for (int round = 0; round < 3000; round++) {
        const std::string g = "g" + std::to_string(round % 4);
        VS_Lock(vs);
        RsGroup *grp = RSGROUP_Add(&vs->groups, g.c_str());
        VS_Unlock(vs);
        ASSERT_NE(grp, nullptr);
        VS_SetGroupPattern(vs, g.c_str(), round % 2 ? "*.example" : "*");
        Rs *rs = VS_AddRs(vs, g.c_str(), RS_TYPE_TCP, 0x0100007Fu, static_cast<uint16_t>(round % 8 + 1));
        if (rs) {
            VS_Lock(vs);
            rs->user = rs->port;
            RSGROUP_EnableRs(rs, 1);
            VS_Unlock(vs);
        }
        if (round % 5 == 0) VS_ClearRs(vs, g.c_str());
        if (round % 97 == 0) {
            VS_Lock(vs);
            RSGROUP_FreeAll(&vs->groups);
            VS_Unlock(vs);
        }
    }
    // The last rounds leave enabled servers in the groups the request
    // matches, so relays that the scheduler kept waiting still get to choose
    // one; the deadline only keeps a broken choice from hanging the run.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         chosen.load() == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread &t : relays) t.join();
    EXPECT_GT(chosen.load(), 0);
    VS_Del(&table, vs);
}
