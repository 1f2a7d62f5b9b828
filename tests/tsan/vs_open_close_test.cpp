// A service opened and closed from a command thread while the relay's loop
// closes its listener and another thread shows its state: the service's
// flags are changed by the command thread and the loop and read by the show,
// so none of them may lose or tear another's change.
#include "transport/netend_relay.h"
#include "transport/vs_utl.h"

#include "common/netns.h"
#include "common/poll_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(VsOpenClose, FlagsStayWholeWhileTheLoopClosesTheListener)
{
    // The listener lives in a namespace of this thread's own.
    if (std::string why = NETNS_EnterNew(); !why.empty()) GTEST_SKIP() << why;
    PollLoop loop;
    Nerelay relay;
    NERELAY_Init(&relay, loop.get(), "tsan_vs");
    VsTable table;
    VS_InitTable(&table, 0);
    Vs *vs = VS_Add(&table, "svc", VS_TYPE_TCP);
    ASSERT_NE(vs, nullptr);
    VS_SetListenAddr(vs, htonl(INADDR_LOOPBACK), 0);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> shown{0};
    std::thread show([&] {
        while (!stop.load()) {
            shown += (vs->flags & VS_F_LISTENING) ? 1u : 0u;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; round++) {
        ASSERT_EQ(NERELAY_OpenService(&relay, vs), 0);
        ASSERT_TRUE((vs->flags & VS_F_LISTENING));
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            NERELAY_CloseService(&relay, vs, 1);
            closed = true;
        });
        EXPECT_TRUE(loop.RunUntil([&] { return closed.load(); }, 5000));
        closer.join();
        EXPECT_FALSE((vs->flags & VS_F_LISTENING));
        EXPECT_EQ(vs->listener.load(), -1);
    }
    stop = true;
    show.join();
    VS_Del(&table, vs);
}
