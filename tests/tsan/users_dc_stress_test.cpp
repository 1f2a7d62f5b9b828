// Three threads share the users store the way the commands, the web worker
// and the overlay's relay do: one adds accounts and sets their fields, one
// checks passwords and groups, one deletes. Every operation's steps run
// under the store's own lock, so no thread reads a half-made account and
// the file read back after the run matches what is left.
#include "apps/users_dc.h"
#include "common/users_store.h"
#include "framework/dc_utl.h"
#include "framework/dc_xml.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

enum { kNames = 6, kRounds = 24 };

std::string Name(int i) { return "user" + std::to_string(i); }

TEST(UsersDcStress, AddCheckAndDeleteFromThreeThreads)
{
    ScratchUsersStore store;
    ASSERT_EQ(store.open_result(), 0);
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};

    std::thread adder([&] {
        for (int r = 0; r < kRounds; ++r) {
            const std::string n = Name(r % kNames);
            if (USERS_DC_AddUser(n.c_str(), n.c_str()) != 0) ++bad;
            // A field set may find the account already deleted; nothing else.
            int rc = USERS_DC_SetGroup(n.c_str(), "ops,adm");
            if (rc != 0 && rc != -20) ++bad;
        }
        stop = true;
    });
    std::thread checker([&] {
        while (!stop) {
            for (int i = 0; i < kNames; ++i) {
                const std::string n = Name(i);
                // Whatever the interleaving, only the right password can pass.
                if (USERS_DC_CheckPassword(n.c_str(), "wrong") != 0) ++bad;
                (void)USERS_DC_CheckPassword(n.c_str(), n.c_str());
                if (USERS_DC_CheckGroup(n.c_str(), "adm,") != 0) ++bad;
                (void)USERS_DC_CheckGroup(n.c_str(), "adm");
            }
        }
    });
    std::thread deleter([&] {
        while (!stop) {
            for (int i = 0; i < kNames; i += 2) {
                if (USERS_DC_DelUser(Name(i).c_str()) != 0) ++bad;
            }
            std::this_thread::yield();
        }
    });
    adder.join();
    checker.join();
    deleter.join();
    EXPECT_EQ(bad.load(), 0);

    // The file holds exactly the accounts the store still has.
    int in_memory = 0;
    for (int i = 0; i < kNames; ++i) in_memory += USERS_DC_HasUser(Name(i).c_str());
    DcStore *copy = DC_XML_Open(store.path().c_str());
    ASSERT_NE(copy, nullptr);
    int on_disk = 0;
    DC_WalkRecords(
        copy, "user",
        [](const DcPairs *, void *u) {
            ++*static_cast<int *>(u);
            return 0;
        },
        &on_disk);
    DC_Close(copy);
    EXPECT_EQ(on_disk, in_memory);
}

}  // namespace
