// Several threads register, change and remove descriptors of one poll loop
// while it serves traffic on socket pairs, as the web master and command
// handlers do to the loops of other threads. Owners free what their handles
// point to through the loop's RCU domain after removing the descriptor.
#include "sys/mypoll_utl.h"

#include "base/err_utl.h"
#include "base/rcu_utl.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kLive = 0x11fe11fe;
constexpr uint32_t kStopFlag = 0x80000000u;

struct Stats {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> empty_reads{0};  // a read event with nothing to read: a stale event
    std::atomic<uint32_t> bad_handles{0};
    std::atomic<uint32_t> writes{0};
    std::atomic<uint32_t> closes{0};
    std::atomic<uint32_t> timeouts{0};
    std::atomic<uint32_t> notify_flags{0};
};

Stats g_stats;

// What a registration's handle points to; freed through the loop's domain.
struct Conn {
    RcuHead rcu;
    std::atomic<uint32_t> magic{kLive};
    int fd = -1;
    int close_fds[2] = {-1, -1};  // closed with the object, after the grace period
    std::atomic<uint32_t> received{0};
};

void _free_conn(RcuHead *head)
{
    Conn *c = reinterpret_cast<Conn *>(head);
    c->magic.store(0);
    for (int fd : c->close_fds)
        if (fd >= 0) close(fd);
    delete c;
}

Conn *_handle_conn(const void *user)
{
    Conn *c;
    std::memcpy(&c, user, sizeof(c));
    return c;
}

int _conn_cb(MyPoll *poller, int fd, uint32_t events, void *user)
{
    Conn *c = _handle_conn(user);
    if (c->magic.load() != kLive || c->fd != fd) {
        g_stats.bad_handles++;
        return 0;
    }
    if (events == MYPOLL_EV_CLOSE) {
        g_stats.closes++;
        return 0;
    }
    if (events == MYPOLL_EV_TIMEOUT) {
        g_stats.timeouts++;
        MyPoll_SetTimeoutTime(poller, fd, 0);
        return 0;
    }
    if (events & MYPOLL_EV_WRITE) {
        g_stats.writes++;
        MyPoll_DelEvent(poller, fd, MYPOLL_EV_WRITE);
    }
    if (events & MYPOLL_EV_READ) {
        char buf[512];
        uint32_t got = 0;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            got += static_cast<uint32_t>(n);
        }
        // Only the loop reads, and nothing reads between the wait and the
        // dispatch: a reported read event always finds bytes.
        if (got == 0) g_stats.empty_reads++;
        g_stats.bytes += got;
        c->received += got;
    }
    return 0;
}

int _notify_cb(MyPoll *, uint32_t flags, void *)
{
    g_stats.notify_flags.fetch_or(flags & ~kStopFlag);
    return (flags & kStopFlag) ? RC_STOP : 0;
}

bool _wait_received(const Conn *c, uint32_t want)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c->received.load() < want) {
        if (std::chrono::steady_clock::now() > end) return false;
        sched_yield();
    }
    return true;
}

// One owner thread: registrations come and go on numbers the other owners
// are reusing at the same time.
void _owner(MyPoll *poller, RcuCtx *rcu, unsigned seed, int rounds, std::atomic<int> *failures)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; i++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
            (*failures)++;
            return;
        }
        Conn *c = new Conn;
        c->fd = sv[0];
        unsigned char handle[MYPOLL_USER_SIZE] = {};
        std::memcpy(handle, &c, sizeof(c));
        if (MyPoll_SetEvent(poller, sv[0], MYPOLL_EV_READ, _conn_cb, handle) != 0) (*failures)++;

        // Orderly owners wait until the loop consumed every burst before they
        // change or remove anything; abrupt ones remove the descriptor while
        // its bytes may still be on their way through the loop, and close it
        // only after the grace period, as a handler on another thread must.
        const bool abrupt = rng() % 2;
        uint32_t sent = 0;
        const int bursts = 1 + static_cast<int>(rng() % 3);
        for (int b = 0; b < bursts; b++) {
            const uint32_t len = 1 + rng() % 300;
            char data[300];
            std::memset(data, 'a' + b, sizeof(data));
            if (write(sv[1], data, len) != static_cast<ssize_t>(len)) (*failures)++;
            sent += len;
            switch (rng() % 6) {
            case 0: MyPoll_AddEvent(poller, sv[0], MYPOLL_EV_WRITE); break;
            case 1: MyPoll_ModifyEvent(poller, sv[0], MYPOLL_EV_READ | MYPOLL_EV_WRITE); break;
            case 2: MyPoll_SetTimeoutTime(poller, sv[0], 1 + rng() % 2); break;
            case 3: MyPoll_NotifyCloseFd(poller, sv[0]); break;
            case 4: MyPoll_Notify(poller, 1u << (rng() % 8)); break;
            default: MyPoll_SetEventResetTime(poller, sv[0], static_cast<int>(rng() % 2)); break;
            }
            if (abrupt) break;
            if (!_wait_received(c, sent)) {
                (*failures)++;
                break;
            }
        }
        if (rng() % 2) MyPoll_ClearEvent(poller, sv[0]);
        MyPoll_DelFd(poller, sv[0]);
        if (abrupt) {
            c->close_fds[0] = sv[0];
            c->close_fds[1] = sv[1];
        } else {
            close(sv[1]);
            close(sv[0]);
        }
        RCU_Call(rcu, &c->rcu, _free_conn);
    }
}

TEST(MyPollStress, OwnersChurnRegistrationsWhileTheLoopServesTraffic)
{
    MyPoll *poller = MyPoll_Create();
    ASSERT_NE(poller, nullptr);
    RcuCtx rcu;
    RCU_Init(&rcu);
    ASSERT_EQ(MyPoll_SetRcuState(poller, &rcu), 0);
    ASSERT_EQ(MyPoll_SetNotifyProcessor(poller, _notify_cb, nullptr), 0);
    ASSERT_EQ(MyPoll_SetTimeoutInterval(poller, 1), 0);
    static std::atomic<uint32_t> ticks{0};
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(
                  poller, [](MyPoll *, uintptr_t) { ticks++; }, 0),
              0);

    std::atomic<int> result{0};
    std::thread loop([&] { result = MyPoll_Run(poller); });

    std::atomic<int> failures{0};
    std::vector<std::thread> owners;
    for (unsigned t = 0; t < 4; t++) owners.emplace_back(_owner, poller, &rcu, 1000 + t, 400, &failures);
    for (auto &t : owners) t.join();

    MyPoll_Notify(poller, kStopFlag);
    loop.join();
    EXPECT_EQ(result.load(), RC_STOP);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_stats.empty_reads.load(), 0u);
    EXPECT_EQ(g_stats.bad_handles.load(), 0u);
    EXPECT_GT(g_stats.bytes.load(), 0u);
    EXPECT_GT(ticks.load(), 0u);
    EXPECT_EQ(rcu.readers[0] + rcu.readers[1], 0u);
    MyPoll_Destroy(poller);
    // Run what was still deferred when the loop stopped.
    for (int i = 0; i < 2; i++) RCU_ReadUnlock(&rcu, RCU_ReadLock(&rcu));
}

}  // namespace
