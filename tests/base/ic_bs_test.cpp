/*
 * Exercises a print module that echoes text to standard output and hands it to registered sinks
 * whose mask shares a bit with the level, and then the path from a termination signal to process
 * exit. A sink receives the text and its slot's block of user bytes, in which the tests store a
 * pointer to their own collector or gate. Slots belong to the whole process, so each test has to
 * give back what it registered or later ones run short. The exit path is checked in-process with a
 * recording function and, for the real exit, in child processes.
 */
#include "base/ic_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A sink whose user bytes hold a pointer to the texts it collected.
struct Collected {
    std::mutex mu;
    std::vector<std::string> texts;
};

void _collect(const char *text, void *user)
{
    Collected *c;
    // The user block is plain bytes with no promised alignment, so the pointer is copied out, not
    // read through a cast. The Collected it names must outlive the registration.
    std::memcpy(&c, user, sizeof(c));
    std::lock_guard<std::mutex> g(c->mu);
    c->texts.emplace_back(text);
}

struct UserBytes {
    uint8_t b[IC_USER_SIZE] = {};
};

UserBytes _user_of(Collected *c)
{
    UserBytes u;
    // Only the first sizeof(c) bytes carry the pointer and the rest stay zero. IC_USER_SIZE must
    // be at least the size of a pointer, since nothing checks it here.
    std::memcpy(u.b, &c, sizeof(c));
    return u;
}

IcOutput *_reg(Collected *c, unsigned mask)
{
    // u ends with this function while the sink is called later, so IC_RegOutput has to copy the
    // bytes and not keep the pointer.
    const UserBytes u = _user_of(c);
    return IC_RegOutput(_collect, u.b, mask);
}

// Keeps the green echo out of the test log.
std::string _quiet_print(unsigned level, const char *text)
{
    // gtest allows one stdout capture at a time, so two threads must not be in here together.
    testing::internal::CaptureStdout();
    IC_Output(level, text);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(IcPrint, EchoesWithoutSinksInPlainBytesWhenNotATerminal)
{
    testing::internal::CaptureStdout();
    // %pI4 takes a pointer to four bytes and prints them in dotted decimal. The second byte is
    // zero, so the argument cannot be handled as a string.
    IC_Print(IC_LEVEL_DEBUG, "link %pI4 up %d\r\n", "\xc0\x00\x02\x01", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "link 192.0.2.1 up 3\r\n");
}

TEST(IcPrint, RoutesByMask)
{
    Collected info, all;
    IcOutput *a = _reg(&info, IC_LEVEL_INFO);
    IcOutput *b = _reg(&all, IC_LEVEL_ALL);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    _quiet_print(16, "i");
    // 48 is 16 + 32, and one shared bit is enough: this reaches the info sink, while 32 alone does
    // not. The top bit used further down has no named level, yet IC_LEVEL_ALL covers it.
    _quiet_print(48, "i+d");
    _quiet_print(32, "d");
    _quiet_print(0x80000000u, "hi");
    EXPECT_EQ(info.texts, (std::vector<std::string>{"i", "i+d"}));
    EXPECT_EQ(all.texts, (std::vector<std::string>{"i", "i+d", "d", "hi"}));

    // The new mask applies to the slot already in use: 32 now gets through to a and 16 no longer
    // does.
    IC_SetOutputMask(a, IC_LEVEL_DEBUG);
    _quiet_print(32, "d2");
    _quiet_print(16, "i2");
    EXPECT_EQ(info.texts.back(), "d2");
    EXPECT_EQ(info.texts.size(), 3u);

    IC_UnRegOutput(a);
    IC_UnRegOutput(b);
    _quiet_print(IC_LEVEL_ALL, "gone");
    // The six are the four texts checked above plus d2 and i2; the print after unregistering added
    // nothing.
    EXPECT_EQ(all.texts.size(), 6u);
    IC_UnRegOutput(nullptr);
}

TEST(IcPrint, SixteenSlotsThenFull)
{
    Collected c;
    IcOutput *slots[IC_OUTPUT_MAX];
    // This loop succeeds only if every slot is free at the start, so it also depends on the other
    // tests having returned theirs.
    for (int i = 0; i < IC_OUTPUT_MAX; ++i) {
        slots[i] = _reg(&c, IC_LEVEL_ALL);
        ASSERT_NE(slots[i], nullptr) << i;
    }
    EXPECT_EQ(_reg(&c, IC_LEVEL_ALL), nullptr);

    // A freed slot is the lowest free one and is taken again.
    IC_UnRegOutput(slots[9]);
    // Slot 9 is freed before slot 5 but handed out after it, which rules out reuse in the order of
    // freeing.
    IC_UnRegOutput(slots[5]);
    EXPECT_EQ(_reg(&c, IC_LEVEL_ALL), slots[5]);
    EXPECT_EQ(_reg(&c, IC_LEVEL_ALL), slots[9]);
    EXPECT_EQ(_reg(&c, IC_LEVEL_ALL), nullptr);

    _quiet_print(1, "x");
    EXPECT_EQ(c.texts.size(), static_cast<size_t>(IC_OUTPUT_MAX));
    for (IcOutput *s : slots) IC_UnRegOutput(s);
}

TEST(IcPrint, NullUserKeepsTheSlotBytes)
{
    Collected c;
    IcOutput *s = _reg(&c, IC_LEVEL_ALL);
    IC_UnRegOutput(s);
    IcOutput *again = IC_RegOutput(_collect, nullptr, IC_LEVEL_ALL);
    // This has to be fatal: _collect follows the pointer left in the slot by the first
    // registration, and another slot would hold other bytes.
    ASSERT_EQ(again, s);
    _quiet_print(1, "kept");
    EXPECT_EQ(c.texts, (std::vector<std::string>{"kept"}));
    IC_UnRegOutput(again);
}

TEST(IcPrint, CutsAt2047Characters)
{
    Collected c;
    IcOutput *s = _reg(&c, IC_LEVEL_ALL);
    const std::string big(3000, 'q');
    testing::internal::CaptureStdout();
    IC_Print(IC_LEVEL_INFO, "%s", big.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(c.texts.size(), 1u);
    // The limit applies to the formatted text, so the sink and the echo both receive the same
    // first 2047 characters.
    EXPECT_EQ(c.texts[0], big.substr(0, 2047));
    EXPECT_EQ(out, big.substr(0, 2047));
    IC_UnRegOutput(s);
}

TEST(IcPrint, LevelNames)
{
    struct {
        const char *name;
        unsigned bits;
    } const table[] = {
        {"fatal", 1},   {"ERR", 2},    {"WARN", 4},           {"Fail", 8},
        {"info", 16},   {"debug", 32}, {"all", IC_LEVEL_ALL}, {"ALL", IC_LEVEL_ALL},
        {"warning", 0}, {"", 0},       {nullptr, 0},
    };
    // Unknown, empty and null names all give 0. The message needs its own null check because a
    // null string must not be streamed.
    for (const auto &t : table) EXPECT_EQ(IC_LevelFromName(t.name), t.bits) << (t.name ? t.name : "null");

    const char *names[IC_LEVEL_NAME_MAX] = {};
    // 0x21 is 32 + 1, and names are filled in from the lowest bit up, so fatal precedes debug.
    EXPECT_EQ(IC_LevelToNames(0x21, names), 2);
    EXPECT_STREQ(names[0], "fatal");
    EXPECT_STREQ(names[1], "debug");
    // This value has the six lowest bits clear and all others set, so no name applies.
    EXPECT_EQ(IC_LevelToNames(0xFFFFFFC0u, names), 0);
    EXPECT_EQ(IC_LevelToNames(IC_LEVEL_ALL, names), 6);
    EXPECT_STREQ(names[5], "debug");
}

namespace {

// A two-step handshake under mu: the sink sets entered and then waits until the test sets
// released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
};

void _blocking_sink(const char *, void *user)
{
    Gate *g;
    std::memcpy(&g, user, sizeof(g));
    std::unique_lock<std::mutex> lk(g->mu);
    g->entered = true;
    g->cv.notify_all();
    // The wait gives up mu while it sleeps; otherwise the test could never lock it to set
    // released.
    g->cv.wait(lk, [g] { return g->released; });
}

// The sink needs its own handle, which exists only after registration returns, so it cannot travel
// in the user bytes.
IcOutput *g_self_slot;
int g_self_calls;

void _self_unregistering_sink(const char *, void *)
{
    ++g_self_calls;
    // The print in flight here is the caller's own, so unregistering must not wait for it or the
    // thread would block on itself.
    IC_UnRegOutput(g_self_slot);
}

}  // namespace

TEST(IcPrint, UnregisterWaitsForPrintsInFlight)
{
    Gate gate;
    Gate *gp = &gate;
    uint8_t user[IC_USER_SIZE] = {};
    std::memcpy(user, &gp, sizeof(gp));
    IcOutput *s = IC_RegOutput(_blocking_sink, user, IC_LEVEL_ALL);
    ASSERT_NE(s, nullptr);

    std::thread printer([] { _quiet_print(IC_LEVEL_INFO, "held"); });
    {
        std::unique_lock<std::mutex> lk(gate.mu);
        // Without this wait the remover could finish before the print had reached the sink, and
        // nothing would be tested.
        gate.cv.wait(lk, [&] { return gate.entered; });
    }
    std::atomic<bool> done{false};
    std::thread remover([&] {
        IC_UnRegOutput(s);
        done = true;
    });
    // While the sink runs, unregistration must not return. (Not returning
    // within 50 ms is all a correct module can show; a wrong one fails.)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Not fatal on purpose: returning here would skip the release and the joins, and destroying a
    // joinable thread terminates the program.
    EXPECT_FALSE(done.load());
    {
        std::lock_guard<std::mutex> lk(gate.mu);
        gate.released = true;
    }
    gate.cv.notify_all();
    remover.join();
    printer.join();
    EXPECT_TRUE(done.load());
}

TEST(IcPrint, SinkMayUnregisterItself)
{
    g_self_slot = IC_RegOutput(_self_unregistering_sink, nullptr, IC_LEVEL_ALL);
    ASSERT_NE(g_self_slot, nullptr);
    _quiet_print(1, "once");
    _quiet_print(1, "twice");
    EXPECT_EQ(g_self_calls, 1);
}

namespace {

// The exit function runs on the exit thread, so the codes are guarded by a mutex and their arrival
// is signalled.
std::mutex g_exit_mu;
std::condition_variable g_exit_cv;
std::vector<int> g_exit_codes;

void _record_exit(int status)
{
    std::lock_guard<std::mutex> lk(g_exit_mu);
    g_exit_codes.push_back(status);
    g_exit_cv.notify_all();
}

bool _wait_exits(size_t n)
{
    std::unique_lock<std::mutex> lk(g_exit_mu);
    // Gives up after 10 seconds and returns false, so a lost wake-up fails the test and does not
    // hang it.
    return g_exit_cv.wait_for(lk, std::chrono::seconds(10), [n] { return g_exit_codes.size() >= n; });
}

}  // namespace

// The handler only wakes the exit thread; the thread runs the exit path.
TEST(IcExitSignal, WakesTheExitThread)
{
    // The recorder takes the place of the real exit, which lets the test process outlive both
    // signals.
    IC_SetExitFunc(_record_exit);
    ASSERT_EQ(IC_InstallExitSignals(), 0);
    ASSERT_EQ(IC_InstallExitSignals(), 0);  // a second call changes nothing
    raise(SIGTERM);
    // Waiting before the next raise ties each recorded exit to one signal.
    ASSERT_TRUE(_wait_exits(1));
    raise(SIGINT);
    ASSERT_TRUE(_wait_exits(2));
    EXPECT_EQ(g_exit_codes, (std::vector<int>{0, 0}));

    // Back to the default actions, so a later signal ends the process in the usual way.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    IC_SetExitFunc(nullptr);
}

namespace {

// 18 is the length of the text with its newline. It goes to standard error, where death tests look
// for their pattern.
void _say_exit_ran() { (void)!write(2, "exit handlers ran\n", 18); }

[[noreturn]] void _signal_self_and_wait(int signo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // atexit functions run on exit but not on _exit, so the message proves which way the process
    // ended.
    std::atexit(_say_exit_ran);
    if (IC_InstallExitSignals() != 0) _exit(5);
    raise(signo);
    // Up to 1000 waits of 10 ms, about 10 seconds, for the exit thread. Status 3 then means no
    // exit came, and 5 that installing failed; neither prints the message.
    for (int i = 0; i < 1000; ++i) usleep(10000);
    _exit(3);
}

// The threadsafe death-test style runs the test program again through exec,
// which user-mode qemu cannot do for a target program without a binfmt
// handler; the cross run names its emulator in OVLY_TEST_EMULATOR.
bool _cannot_reexec() { return std::getenv("OVLY_TEST_EMULATOR") != nullptr; }

}  // namespace

TEST(IcExitSignalDeathTest, TermAndIntExitWithZeroThroughExitHandlers)
{
    if (_cannot_reexec()) GTEST_SKIP() << "threadsafe death tests need exec of the test program";
    // This style starts the program afresh for each child, so handlers and threads of the parent
    // do not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_signal_self_and_wait(SIGTERM), testing::ExitedWithCode(0), "exit handlers ran");
    EXPECT_EXIT(_signal_self_and_wait(SIGINT), testing::ExitedWithCode(0), "exit handlers ran");
}

TEST(IcExitSignalDeathTest, OtherSignalsDoNothing)
{
    if (_cannot_reexec()) GTEST_SKIP() << "threadsafe death tests need exec of the test program";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is called as a plain function, so no signal is delivered. Status 7 can be
    // reached only if both calls return.
    EXPECT_EXIT(
        {
            IC_OnExitSignal(SIGHUP);
            IC_OnExitSignal(SIGUSR1);
            _exit(7);
        },
        testing::ExitedWithCode(7), "");
}
