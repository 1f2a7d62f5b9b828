// Other threads switch the callback and the handle of a descriptor the
// loop is serving, read the handle of one that comes and goes, and replace
// the notify processor's block: every callback must get a handle set
// together with it, whole, never one of the other pair or a torn mix.
#include "sys/mypoll_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr uint32_t kStopFlag = 0x80000000u;

std::atomic<uint32_t> g_calls{0};
std::atomic<uint32_t> g_bad{0};

// A handle is one byte repeated; 'a' and 'A' belong to the first callback,
// 'b' and 'B' to the second.
void _handle(unsigned char *h, char c) { std::memset(h, c, MYPOLL_USER_SIZE); }

bool _whole(const void *user, char c1, char c2)
{
    const auto *h = static_cast<const unsigned char *>(user);
    if (h[0] != static_cast<unsigned char>(c1) && h[0] != static_cast<unsigned char>(c2)) return false;
    for (int i = 1; i < MYPOLL_USER_SIZE; i++)
        if (h[i] != h[0]) return false;
    return true;
}

int _first(MyPoll *, int, uint32_t, void *user)
{
    g_calls++;
    if (!_whole(user, 'a', 'A')) g_bad++;
    return 0;
}

int _second(MyPoll *, int, uint32_t, void *user)
{
    g_calls++;
    if (!_whole(user, 'b', 'B')) g_bad++;
    return 0;
}

int _notify(MyPoll *, uint32_t flags, void *arg)
{
    if (!_whole(arg, 'n', 'N')) g_bad++;
    return (flags & kStopFlag) ? RC_STOP : 0;
}

int _idle(MyPoll *, int, uint32_t, void *) { return 0; }

TEST(MyPollSwitch, CallbackAndHandleChangeTogetherOnALiveDescriptor)
{
    MyPoll *poller = MyPoll_Create();
    ASSERT_NE(poller, nullptr);
    unsigned char h[MYPOLL_USER_SIZE];
    _handle(h, 'n');
    ASSERT_EQ(MyPoll_SetNotifyProcessor(poller, _notify, h), 0);

    // Always readable: nothing ever reads the byte, so every wait reports it.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    _handle(h, 'a');
    ASSERT_EQ(MyPoll_SetEvent(poller, sv[0], MYPOLL_EV_READ, _first, h), 0);
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, other), 0);

    std::atomic<int> result{0};
    std::thread loop([&] { result = MyPoll_Run(poller); });

    std::thread switcher([&] {
        unsigned char u[MYPOLL_USER_SIZE];
        for (int i = 0; i < 3000; i++) {
            const bool first = i % 2 == 0;
            _handle(u, first ? 'a' : 'b');
            MyPoll_SetEvent(poller, sv[0], MYPOLL_EV_READ, first ? _first : _second, u);
            _handle(u, first ? 'A' : 'B');
            MyPoll_ModifyUserHandle(poller, sv[0], u);
        }
    });
    std::thread reader([&] {
        // The entry of the other descriptor is freed under the reader's feet.
        unsigned char u[MYPOLL_USER_SIZE];
        _handle(u, 'r');
        for (int i = 0; i < 3000; i++) {
            if (i % 2 == 0)
                MyPoll_SetEvent(poller, other[0], MYPOLL_EV_READ, _idle, u);
            else
                MyPoll_DelFd(poller, other[0]);
        }
    });
    std::thread getter([&] {
        for (int i = 0; i < 3000; i++) {
            const void *got = MyPoll_GetUserHandle(poller, other[0]);
            if (got && !_whole(got, 'r', 'r')) g_bad++;
        }
    });
    std::thread notifier([&] {
        unsigned char u[MYPOLL_USER_SIZE];
        for (int i = 0; i < 3000; i++) {
            _handle(u, i % 2 ? 'n' : 'N');
            MyPoll_SetNotifyProcessor(poller, _notify, u);
            MyPoll_Notify(poller, 1);
        }
    });
    switcher.join();
    reader.join();
    getter.join();
    notifier.join();
    // The loop has served the descriptor at least once, however late it ran.
    for (int i = 0; i < 10000 && g_calls.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MyPoll_Notify(poller, kStopFlag);
    loop.join();
    EXPECT_EQ(result.load(), RC_STOP);
    EXPECT_EQ(g_bad.load(), 0u);
    EXPECT_GT(g_calls.load(), 0u);
    MyPoll_Destroy(poller);
    for (int fd : {sv[0], sv[1], other[0], other[1]}) close(fd);
}

}  // namespace
