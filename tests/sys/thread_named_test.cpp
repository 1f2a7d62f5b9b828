#include "sys/thread_named.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Seen {
    std::atomic<uint32_t> id{0};
    std::atomic<size_t> stack{0};
    std::atomic<int> detached{-1};
};

void _report(void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        size_t size = 0;
        int state = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
        s->stack = size;
        s->detached = (state == PTHREAD_CREATE_DETACHED);
    }
    s->id = OsThread_Self();
}

bool _wait_for(const std::atomic<uint32_t> &v)
{
    for (int i = 0; i < 5000 && v.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return v.load() != 0;
}

}  // namespace

TEST(OsThread, SelfIsTheKernelIdOnAnyThread)
{
    uint32_t main_id = ThreadNamed_Self();
    EXPECT_EQ(main_id, static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(ThreadNamed_Self(), main_id);
    uint32_t other = 0;
    std::thread([&] { other = ThreadNamed_Self(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, main_id);
}

TEST(OsThread, CreateReturnsTheNewThreadsIdAndSetsTheStack)
{
    Seen seen;
    uint32_t id = OsThread_Create(_report, 0, 0, &seen);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(_wait_for(seen.id));
    EXPECT_EQ(seen.id.load(), id);
    EXPECT_GE(seen.stack.load(), static_cast<size_t>(OSTHREAD_STACK_SIZE));
    EXPECT_EQ(seen.detached.load(), 1);
}

TEST(OsThread, ForkedChildLearnsItsNewId)
{
    uint32_t parent = OsThread_Self();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint32_t child = OsThread_Self();
        bool ok = child != parent && child == static_cast<uint32_t>(syscall(SYS_gettid));
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OsThread, StopAndContinueReachTheThread)
{
    // SIGSTOP halts the whole process, so it is tried on a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(ThreadNamed_Stop(OsThread_Self()) == 0 ? 7 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(ThreadNamed_Continue(OsThread_Self()), 0);
}
