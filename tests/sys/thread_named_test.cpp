#include "sys/thread_named.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct Seen {
    std::atomic<uint32_t> id{0};
    std::atomic<size_t> stack{0};
    std::atomic<int> detached{-1};
    std::atomic<uint32_t> created{0};  // set once OsThread_Create returned
};

void _report(void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    // The creator detaches the thread only after reading its id, and a new
    // thread may well run first (it does under an emulator): look once the
    // creator is done. The bound is only for a failed run.
    for (int i = 0; i < 60000 && s->created.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    seen.created = 1;
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(_wait_for(seen.id));
    EXPECT_EQ(seen.id.load(), id);
    EXPECT_GE(seen.stack.load(), static_cast<size_t>(OSTHREAD_STACK_SIZE));
    EXPECT_EQ(seen.detached.load(), 1);
}

namespace {

std::atomic<uint32_t> g_os_ran{0};
std::atomic<uint32_t> g_named_ran{0};

void _note_self(std::atomic<uint32_t> *ran)
{
    ran->store(OsThread_Self());
    ran->notify_all();
}

// In a child pinned to one core with a real-time policy that its threads
// inherit: a new thread cannot run until its creator blocks, so what a create
// returns was known without the thread. 0 when both creates returned the
// thread's id and registered it before it ran; 77 when the policy is refused.
int _create_without_running()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_param prio{};
    prio.sched_priority = 1;
    if (sched_setaffinity(0, sizeof(one), &one) != 0 || sched_setscheduler(0, SCHED_FIFO, &prio) != 0) return 77;
    const uint32_t os_id = OsThread_Create([](void *) { _note_self(&g_os_ran); }, 0, 0, nullptr);
    if (os_id == 0 || g_os_ran.load() != 0) return 1;
    const uint32_t named = ThreadNamed_Create(
        "early.id", nullptr, [](void *) { _note_self(&g_named_ran); }, nullptr);
    ThreadNamedInfo info;
    if (named == 0 || g_named_ran.load() != 0 || ThreadNamed_GetById(named, &info) != 0) return 2;
    if (std::strcmp(info.name, "early.id") != 0) return 3;
    // Now the threads run, and say who they are.
    g_os_ran.wait(0);
    g_named_ran.wait(0);
    return g_os_ran.load() == os_id && g_named_ran.load() == named ? 0 : 4;
}

}  // namespace

// The creator never waits for its new thread to run (each wait cost a start
// a scheduling round on a busy machine), yet knows the thread's kernel id.
TEST(OsThread, CreateKnowsTheIdBeforeTheThreadRuns)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's pthread_create waits for the new thread itself";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(_create_without_running());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no real-time policy here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: OsThread_Create waited or failed, 2: ThreadNamed_Create waited or did "
                                         "not register, 3: wrong name, 4: wrong ids";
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

// ---- the registry ----

namespace {

struct Gate {
    std::atomic<int> open{0};
    std::atomic<int> runs{0};
};

void _wait_gate(void *block)
{
    Gate *g;
    std::memcpy(&g, block, sizeof(g));
    g->runs++;
    while (!g->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Block {
    Gate *gate;
    uint64_t tag;
};
static_assert(sizeof(Block) == THREAD_BLOCK_SIZE);

bool _gone(const char *name)
{
    ThreadNamedInfo info;
    for (int i = 0; i < 5000; ++i) {
        if (ThreadNamed_GetByName(name, &info) == RC_NOT_FOUND) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string _os_name(uint32_t id)
{
    std::string path = "/proc/self/task/" + std::to_string(id) + "/comm";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "";
    char buf[64] = {};
    if (!fgets(buf, sizeof(buf), f)) buf[0] = '\0';
    fclose(f);
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

TEST(ThreadNamed, LongNameIsCutAndTheKernelShowsFifteen)
{
    Gate gate;
    Block b{&gate, 0};
    const char *name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40 characters
    uint32_t id = ThreadNamed_Create(name, nullptr, _wait_gate, &b);
    ASSERT_NE(id, 0u);
    ThreadNamedInfo info;
    ASSERT_EQ(ThreadNamed_GetById(id, &info), 0);
    EXPECT_STREQ(info.name, "abcdefghijklmnopqrstuvwxyz01234");
    EXPECT_EQ(info.id, id);
    EXPECT_EQ(info.function, &_wait_gate);
    EXPECT_EQ(std::memcmp(info.block, &b, sizeof(b)), 0);
    EXPECT_EQ(ThreadNamed_GetByName("abcdefghijklmnopqrstuvwxyz01234", &info), 0);
    EXPECT_EQ(ThreadNamed_GetByName(name, &info), RC_NOT_FOUND);
    // The thread names itself once it runs, which may be after the creator
    // has its id.
    std::string os_name;
    for (int i = 0; i < 400 && (os_name = _os_name(id)) != "abcdefghijklmno"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(os_name, "abcdefghijklmno");
    gate.open = 1;
    EXPECT_TRUE(_gone("abcdefghijklmnopqrstuvwxyz01234"));
    EXPECT_EQ(ThreadNamed_GetById(id, &info), RC_NOT_FOUND);
}

TEST(ThreadNamed, DuplicateNameIsRefused)
{
    Gate gate;
    Block b{&gate, 0};
    uint32_t id = ThreadNamed_Create("dup.VTimer", nullptr, _wait_gate, &b);
    ASSERT_NE(id, 0u);
    ERR_Clear();
    EXPECT_EQ(ThreadNamed_Create("dup.VTimer", nullptr, _wait_gate, &b), 0u);
    EXPECT_EQ(ERR_GetCode(), RC_ALREADY_EXIST);
    EXPECT_STREQ(ERR_GetRecord()->function, "ThreadNamed_Create");
    // Same first 31 characters: the same registered name.
    EXPECT_EQ(ThreadNamed_Create("dup.VTimer", nullptr, _wait_gate, nullptr), 0u);
    // The first runs once the system gets to it (its creator does not wait);
    // a refused one, had it started anyway, would have had the same time.
    for (int i = 0; i < 5000 && gate.runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gate.runs.load(), 1);
    gate.open = 1;
    EXPECT_TRUE(_gone("dup.VTimer"));
    // Once the first has ended the name is free again.
    Gate again;
    again.open = 1;
    Block b2{&again, 0};
    EXPECT_NE(ThreadNamed_Create("dup.VTimer", nullptr, _wait_gate, &b2), 0u);
    EXPECT_TRUE(_gone("dup.VTimer"));
}

TEST(ThreadNamed, ListingIsInByteOrder)
{
    Gate gate;
    Block b{&gate, 0};
    const char *names[] = {"ls.VTimer", "ls.pollerbs", "ls.MTimer", "ls.Timer"};
    for (const char *n : names) ASSERT_NE(ThreadNamed_Create(n, nullptr, _wait_gate, &b), 0u) << n;
    std::vector<std::string> seen;
    ThreadNamedInfo cursor;
    ThreadNamed_IterInit(&cursor);
    EXPECT_STREQ(cursor.name, "");
    while (ThreadNamedInfo *i = ThreadNamed_IterNext(&cursor)) {
        EXPECT_EQ(i, &cursor);
        if (std::strncmp(i->name, "ls.", 3) == 0) seen.push_back(i->name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ls.MTimer", "ls.Timer", "ls.VTimer", "ls.pollerbs"}));
    gate.open = 1;
    for (const char *n : names) EXPECT_TRUE(_gone(n));
}

namespace {

struct Watch {
    std::mutex m;
    std::vector<std::tuple<uint32_t, std::string, uint64_t, uint32_t, uint32_t>> events;  // event, name, tag, id, on
};
Watch g_watch;

void _observe(uint32_t event, const ThreadNamedInfo *info)
{
    Block b;
    std::memcpy(&b, info->block, sizeof(b));
    if (std::strncmp(info->name, "obs.", 4) != 0) return;
    std::lock_guard<std::mutex> g(g_watch.m);
    g_watch.events.emplace_back(event, info->name, b.tag, info->id, OsThread_Self());
}

}  // namespace

TEST(ThreadNamed, ObserversSeeStartAndEnd)
{
    ThreadNamedObserver obs{};
    obs.func = _observe;
    ThreadNamed_AddObserver(&obs);
    Gate gate;
    gate.open = 1;
    Block b{&gate, 0x1234567890abcdefull};
    uint32_t id = ThreadNamed_Create("obs.worker", nullptr, _wait_gate, &b);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(_gone("obs.worker"));
    ThreadNamed_DelObserver(&obs);
    ThreadNamed_DelObserver(&obs);  // a second removal changes nothing

    std::lock_guard<std::mutex> g(g_watch.m);
    ASSERT_EQ(g_watch.events.size(), 2u);
    for (uint32_t e = 0; e < 2; ++e) {
        auto &[event, name, tag, info_id, on] = g_watch.events[e];
        EXPECT_EQ(event, e);
        EXPECT_EQ(name, "obs.worker");
        EXPECT_EQ(tag, 0x1234567890abcdefull);
        EXPECT_EQ(info_id, id);
        EXPECT_EQ(on, id);  // called on the thread itself
    }
}

TEST(ThreadNamed, NullBlockIsZeroes)
{
    static std::atomic<int> zero{-1};
    auto fn = +[](void *block) {
        unsigned char z[THREAD_BLOCK_SIZE] = {};
        zero = std::memcmp(block, z, sizeof(z)) == 0;
    };
    ASSERT_NE(ThreadNamed_Create("nullblock", nullptr, fn, nullptr), 0u);
    EXPECT_TRUE(_gone("nullblock"));
    EXPECT_EQ(zero.load(), 1);
}
