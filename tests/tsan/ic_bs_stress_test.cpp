// Prints on several threads while sinks come and go: a sink must never run
// after its unregistration returned (its context is freed right then).
#include "base/ic_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct SinkCtx {
    std::atomic<int> calls{0};
    int alive = 1;
};

void _sink(const char *text, void *user)
{
    SinkCtx *c;
    std::memcpy(&c, user, sizeof(c));
    // A plain read: TSan sees a race and ASan a use after free if the
    // context could be freed while this runs.
    if (c->alive != 1 || text[0] != 'm') std::abort();
    c->calls.fetch_add(1, std::memory_order_relaxed);
}

// Sends standard output to /dev/null for the scope: the echo is not the subject.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

}  // namespace

TEST(IcPrintStress, UnregisterNeverLeavesASinkRunning)
{
    QuietStdout quiet;
    std::atomic<bool> stop{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < 3; ++t) {
        printers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) IC_Output(IC_LEVEL_INFO, "m\n");
        });
    }

    int total = 0;
    for (int round = 0; round < 300; ++round) {
        SinkCtx *ctx[4];
        IcOutput *slot[4];
        for (int i = 0; i < 4; ++i) {
            ctx[i] = new SinkCtx;
            uint8_t user[IC_USER_SIZE] = {};
            std::memcpy(user, &ctx[i], sizeof(ctx[i]));
            slot[i] = IC_RegOutput(_sink, user, i % 2 ? IC_LEVEL_ALL : IC_LEVEL_INFO);
            ASSERT_NE(slot[i], nullptr);
        }
        if (round % 8 == 0) IC_SetOutputMask(slot[0], IC_LEVEL_DEBUG);
        std::this_thread::yield();
        for (int i = 0; i < 4; ++i) {
            IC_UnRegOutput(slot[i]);
            total += ctx[i]->calls.load();
            ctx[i]->alive = 0;
            delete ctx[i];
        }
    }
    stop = true;
    for (auto &t : printers) t.join();
    EXPECT_GE(total, 0);
}
