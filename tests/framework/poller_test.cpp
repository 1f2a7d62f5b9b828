#include "framework/poller_bs.h"
#include "framework/poller_comp.h"
#include "framework/poller_ins.h"

#include "base/err_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "capture.h"
#include "sys/mypoll_utl.h"
#include "sys/thread_named.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Probe {
    PollerComp comp{};
    std::atomic<int> runs{0};
    std::atomic<uint32_t> thread{0};
    // When set, the first run blocks until released, so that notifications
    // can pile up while the loop is busy.
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    bool held = false;
};

void _probe_run(PollerComp *node)
{
    auto *p = reinterpret_cast<Probe *>(node->user);
    p->thread.store(ThreadNamed_Self());
    {
        std::unique_lock<std::mutex> l(p->m);
        p->held = true;
        p->cv.notify_all();
        p->cv.wait(l, [p] { return !p->hold; });
    }
    p->runs.fetch_add(1);
}

void _probe_init(Probe *p)
{
    p->comp.user = reinterpret_cast<uintptr_t>(p);
    p->comp.callback = _probe_run;
}

bool _wait_until(const std::function<bool()> &f, int ms = 5000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

class Poller : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(POLLER_Init(), 0); }
};

TEST_F(Poller, BaseRunsOnPollerbsInCommandMode)
{
    PollerIns *base = POLLER_Get(nullptr);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base, POLLER_Find(nullptr));
    EXPECT_NE(POLLER_GetMyPoll(base), nullptr);
    EXPECT_EQ(POLLER_GetMyPoll(base), POLLER_BS_Get());
    EXPECT_EQ(POLLER_BS_RunOnMain(), 1);
    EXPECT_EQ(POLLER_RunBase(), 1);
    ThreadNamedInfo info{};
    ASSERT_EQ(ThreadNamed_GetByName("pollerbs", &info), 0);
    POLLER_Put(base);
}

TEST_F(Poller, ComponentRunsOncePerBatchOnThePollerThread)
{
    PollerIns *base = POLLER_Get(nullptr);
    Probe p;
    _probe_init(&p);
    ASSERT_EQ(POLLER_COMP_Add(base, &p.comp), 0);
    ASSERT_EQ(POLLER_COMP_Notify(base), 0);
    ASSERT_TRUE(_wait_until([&] { return p.runs.load() == 1; }));
    ThreadNamedInfo info{};
    ASSERT_EQ(ThreadNamed_GetByName("pollerbs", &info), 0);
    EXPECT_EQ(p.thread.load(), info.id);

    // Hold the loop inside the component, pile up notifications, release.
    {
        std::lock_guard<std::mutex> l(p.m);
        p.hold = true;
        p.held = false;
    }
    ASSERT_EQ(POLLER_COMP_Notify(base), 0);
    {
        std::unique_lock<std::mutex> l(p.m);
        ASSERT_TRUE(p.cv.wait_for(l, std::chrono::seconds(5), [&] { return p.held; }));
    }
    for (int i = 0; i < 5; i++) POLLER_COMP_Notify(base);
    POLLER_BS_Notify();  // request 1 on the base poller runs the same list
    {
        std::lock_guard<std::mutex> l(p.m);
        p.hold = false;
    }
    p.cv.notify_all();
    ASSERT_TRUE(_wait_until([&] { return p.runs.load() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p.runs.load(), 3);  // the held run, then one for the whole batch

    ASSERT_EQ(POLLER_COMP_Del(&p.comp), 0);
    POLLER_COMP_Notify(base);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.runs.load(), 3);
    POLLER_COMP_Notify(nullptr);
    POLLER_Put(base);
}

TEST_F(Poller, NamedPollersLimitsNamesAndDeletion)
{
    EXPECT_EQ(POLLER_INS_Create(nullptr), nullptr);
    EXPECT_EQ(POLLER_INS_DelByName("nope"), RC_NO_SUCH);
    EXPECT_EQ(POLLER_INS_DelByName(nullptr), RC_NO_SUCH);
    EXPECT_EQ(POLLER_INS_Del(POLLER_Find(nullptr)), RC_NO_PERMIT);

    std::vector<std::string> names;
    for (int i = 0; i < POLLER_INS_MAX; i++) {
        names.push_back("np" + std::to_string(i));
        ASSERT_NE(POLLER_INS_Create(names.back().c_str()), nullptr) << i;
    }
    EXPECT_EQ(POLLER_INS_Create("one-too-many"), nullptr);
    EXPECT_EQ(POLLER_INS_Create("np3"), nullptr);
    ThreadNamedInfo info{};
    EXPECT_EQ(ThreadNamed_GetByName("poller.np3", &info), 0);

    // A component on a named poller runs on that poller's thread.
    PollerIns *r = POLLER_Get("np3");
    ASSERT_NE(r, nullptr);
    Probe p;
    _probe_init(&p);
    ASSERT_EQ(POLLER_COMP_Add(r, &p.comp), 0);
    POLLER_COMP_Notify(r);
    ASSERT_TRUE(_wait_until([&] { return p.runs.load() == 1; }));
    EXPECT_EQ(p.thread.load(), info.id);
    POLLER_COMP_Del(&p.comp);

    // Held: refused with the message on the caller's channel.
    {
        CapturedChannel out;
        EXPECT_EQ(POLLER_INS_DelByName("np3"), RC_NO_PERMIT);
        EXPECT_EQ(out.Take(), "Someone use the poller\r\n");
    }
    POLLER_Put(r);

    for (const std::string &n : names) EXPECT_EQ(POLLER_INS_DelByName(n.c_str()), 0) << n;
    ASSERT_TRUE(_wait_until([] {
        ThreadNamedInfo i{};
        return ThreadNamed_GetByName("poller.np3", &i) != 0;
    }));
    ASSERT_TRUE(_wait_until([&] {
        for (unsigned i = 0; i < POLLER_INS_MAX; i++)
            if (POLLER_INS_GetByIndex(i)->name[0] != '\0') return false;
        return true;
    }));
    // The records are free again.
    PollerIns *again = POLLER_GetOrCreate("np3");
    ASSERT_NE(again, nullptr);
    POLLER_Put(again);
    EXPECT_EQ(POLLER_INS_Del(again), 0);
    ASSERT_TRUE(_wait_until([&] { return again->name[0] == '\0'; }));
}

// A name is kept to 15 characters; the longer name it came from must find
// the same poller, or POLLER_GetOrCreate makes a poller it cannot return.
TEST_F(Poller, LongNamesFindThePollerMadeUnderTheirFirstFifteenCharacters)
{
    const char *longname = "abcdefghijklmnopqrs";
    PollerIns *r = POLLER_GetOrCreate(longname);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "abcdefghijklmno");
    EXPECT_EQ(POLLER_Find("abcdefghijklmno"), r);
    EXPECT_EQ(POLLER_Find(longname), r);
    EXPECT_EQ(POLLER_Find("abcdefghijklmn"), nullptr);  // a shorter name is another name
    EXPECT_EQ(POLLER_INS_Create(longname), nullptr);
    POLLER_Put(r);
    EXPECT_EQ(POLLER_INS_DelByName(longname), 0);
    ASSERT_TRUE(_wait_until([&] { return r->name[0] == '\0'; }));
}

TEST_F(Poller, CommandsCreateShowAndDeleteNamedPollers)
{
    char w_poller[] = "poller", w_no[] = "no", w_a[] = "cmd.a", w_b[] = "cmd.b";
    char *create_a[] = {w_poller, w_a};
    char *create_b[] = {w_poller, w_b};
    char *del_a[] = {w_no, w_poller, w_a};
    CapturedChannel out;
    ASSERT_EQ(POLLER_CMD_EnterIns(2, create_a, nullptr), 0);
    ASSERT_EQ(POLLER_CMD_EnterIns(2, create_b, nullptr), 0);
    EXPECT_EQ(POLLER_CMD_EnterIns(2, create_a, nullptr), RC_ERROR);
    EXPECT_EQ(out.Take(), "Can't create poller\r\n");

    ASSERT_EQ(POLLER_CMD_Show(1, create_a, nullptr), 0);
    std::string expect = " id   name\r\n-----------------------------------------\r\n";
    for (unsigned i = 0; i < POLLER_INS_MAX; i++) {
        const char *n = POLLER_INS_GetByIndex(i)->name;
        char line[64];
        std::snprintf(line, sizeof(line), " %-4u %-15s\r\n", i, n);
        if (n[0] != '\0') expect += line;
    }
    std::string shown = out.Take();
    EXPECT_EQ(shown, expect);
    EXPECT_NE(shown.find(" cmd.a          \r\n"), std::string::npos);

    // The save callback writes one line per named poller, in index order.
    CmdSaveCtx writer{};
    writer.flags = CMD_SAVE_ACTIVE | CMD_SAVE_VIEWS_DONE;  // printing, no view lines
    ASSERT_EQ(POLLER_CMD_Save(&writer), 0);
    std::string saved;
    for (unsigned i = 0; i < POLLER_INS_MAX; i++) {
        const char *n = POLLER_INS_GetByIndex(i)->name;
        if (n[0] != '\0') saved += std::string("poller ") + n + "\r\n";
    }
    EXPECT_EQ(out.Take(), saved);
    EXPECT_NE(saved.find("poller cmd.a\r\n"), std::string::npos);
    EXPECT_NE(saved.find("poller cmd.b\r\n"), std::string::npos);

    // A name with a blank is saved quoted, so that it reads back as one
    // word; one that no quoting can write back is never taken.
    char w_blank[] = "a b", w_quotes[] = "\"a b'c";
    char *create_blank[] = {w_poller, w_blank};
    char *create_quotes[] = {w_poller, w_quotes};
    ASSERT_EQ(POLLER_CMD_EnterIns(2, create_blank, nullptr), 0);
    ASSERT_EQ(POLLER_CMD_Save(&writer), 0);
    EXPECT_NE(out.Take().find("poller \"a b\"\r\n"), std::string::npos);
    EXPECT_EQ(POLLER_INS_DelByName("a b"), 0);
    EXPECT_EQ(POLLER_CMD_EnterIns(2, create_quotes, nullptr), RC_BAD_PARAMS);
    EXPECT_EQ(POLLER_Find(w_quotes), nullptr);

    ASSERT_EQ(POLLER_CMD_EnterIns(3, del_a, nullptr), 0);
    ASSERT_TRUE(_wait_until([] { return POLLER_Find("cmd.a") == nullptr; }));
    EXPECT_EQ(POLLER_CMD_EnterIns(3, del_a, nullptr), RC_NO_SUCH);
    EXPECT_EQ(POLLER_INS_DelByName("cmd.b"), 0);
    ASSERT_TRUE(_wait_until([] { return POLLER_Find("cmd.b") == nullptr; }));
    ASSERT_TRUE(_wait_until([] { return POLLER_Find("a b") == nullptr; }));
}

// Foreground and daemon modes: the program entry marks the main thread
// before the module inits, no "pollerbs" is started, and the components run
// on the thread that calls POLLER_BS_RunOnMain. A fresh process, since the
// base poller is made once per process.
void _run_base_on_main()
{
    POLLER_RunOnMainThread();
    POLLER_Init();
    PollerIns *base = POLLER_Get(nullptr);
    if (base == nullptr || POLLER_GetMyPoll(base) == nullptr) std::_Exit(2);
    ThreadNamedInfo info{};
    if (ThreadNamed_GetByName("pollerbs", &info) == 0) std::_Exit(3);
    std::atomic<uint32_t> loop_thread{0};
    std::thread main_like([&] {
        loop_thread.store(ThreadNamed_Self());
        POLLER_RunBase();  // never returns
    });
    main_like.detach();
    Probe p;
    _probe_init(&p);
    POLLER_COMP_Add(base, &p.comp);
    POLLER_COMP_Notify(base);
    if (!_wait_until([&] { return p.runs.load() == 1; })) std::_Exit(4);
    if (p.thread.load() != loop_thread.load()) std::_Exit(5);
    std::fprintf(stderr, "ran on the marked thread");
    std::_Exit(0);
}

TEST(PollerMain, BaseRunsOnTheMarkedThread)
{
    // The threadsafe style runs the test program again through exec, which a
    // user-mode emulator without a binfmt handler cannot do; the cross run
    // names its emulator in OVLY_TEST_EMULATOR.
    if (std::getenv("OVLY_TEST_EMULATOR") != nullptr) GTEST_SKIP() << "death tests need exec of the test program";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_run_base_on_main(), testing::ExitedWithCode(0), "ran on the marked thread");
}

}  // namespace
