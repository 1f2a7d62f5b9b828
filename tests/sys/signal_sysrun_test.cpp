/*
 * Checks signal names, handlers and masks, and the list of functions called when the process
 * exits. Signal dispositions belong to the whole process, so the handler tests put the default
 * back before they end. Tests that end a process run their body in a forked child whose exit
 * functions write to a pipe. The parent reads until the pipe closes, collects the child, and
 * compares both the text and the exit status.
 */
#include "sys/signal_utl.h"
#include "sys/sysrun_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

// Uses the platform's own macros, so it holds however the signals are numbered. Numbers out of
// range give "errnum". Lookup by name ignores case and returns 0 for an unknown, empty or null
// name.
TEST(Signal, NamesFollowThePlatformNumbers)
{
    struct Case {
        int number;
        const char *name;
    } cases[] = {
        {0, "ZERO"},          {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGUSR1, "SIGUSR1"}, {SIGPIPE, "SIGPIPE"},
        {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},
        {SIGSYS, "SIGSYS"},   {-1, "errnum"},       {1000, "errnum"},
    };
    for (const Case &c : cases) EXPECT_STREQ(Signal_GetName(c.number), c.name) << c.number;
    EXPECT_EQ(Signal_GetNumber("sigterm"), SIGTERM);
    EXPECT_EQ(Signal_GetNumber("SIGNOPE"), 0);
    EXPECT_EQ(Signal_GetNumber(""), 0);
    EXPECT_EQ(Signal_GetNumber(nullptr), 0);
}

TEST(Signal, ClassicTable)
{
#if defined(SIGSTKFLT) && defined(SIGPWR)
    // The numbers below are written out, so the test runs only where the platform agrees with
    // them.
    if (SIGUSR1 != 10 || SIGCHLD != 17 || _NSIG != 65) GTEST_SKIP() << "signals are numbered differently here";
#else
    GTEST_SKIP() << "signals are numbered differently here";
#endif
    struct Case {
        int number;
        const char *name;
    } cases[] = {
        {0, "ZERO"},      {1, "SIGHUP"},      {2, "SIGINT"},       {10, "SIGUSR1"},     {13, "SIGPIPE"},
        {14, "SIGALRM"},  {15, "SIGTERM"},    {16, "SIGSTKFLT"},   {17, "SIGCHLD"},     {18, "SIGCONT"},
        {19, "SIGSTOP"},  {29, "SIGIO"},      {31, "SIGSYS"},      {32, "UNKNOWN"},     {33, "UNKNOWN"},
        {34, "SIGRTMIN"}, {35, "SIGRTMIN+1"}, {49, "SIGRTMIN+15"}, {50, "SIGRTMAX-14"}, {63, "SIGRTMAX-1"},
        {64, "SIGRTMAX"}, {65, "errnum"},
    };
    // Real-time names count up from SIGRTMIN to 49, which is 34 + 15, and from 50 on they count
    // down from SIGRTMAX, 50 being 64 - 14.
    for (const Case &c : cases) EXPECT_STREQ(Signal_GetName(c.number), c.name) << c.number;
    EXPECT_EQ(Signal_GetNumber("sigterm"), 15);
    EXPECT_EQ(Signal_GetNumber("SIGRTMAX-1"), 63);
    // Both 32 and 33 are called "UNKNOWN"; the lookup returns the lower one.
    EXPECT_EQ(Signal_GetNumber("unknown"), 32);
}

TEST(Signal, PlatformTableAgreesWhereTheNumberingIsClassic)
{
    // The table other platforms build from their macros gives the classic
    // names here; the real-time part only where the libc starts them at 34.
    const char *names[256];
    // The result is the number of entries, one more than the highest signal because the table
    // starts at 0.
    int need = Signal_PlatformNames(names, 256);
    EXPECT_EQ(need, SIGRTMAX + 1);
    for (int n = 0; n < 32; ++n) EXPECT_STREQ(names[n], Signal_GetName(n)) << n;
    if (SIGRTMIN == 34 && SIGRTMAX == 64) {
        for (int n = 32; n <= 64; ++n) EXPECT_STREQ(names[n], Signal_GetName(n)) << n;
    }
    EXPECT_STREQ(names[SIGRTMIN], "SIGRTMIN");
    EXPECT_STREQ(names[SIGRTMAX], "SIGRTMAX");
}

namespace {

// Written by the signal handlers and read by the tests. Handlers may do very little, so they only
// store to atomics.
std::atomic<int> g_hits{0};
std::atomic<int> g_info_signo{0};

void _on_signal(int) { g_hits++; }
void _on_action(int, siginfo_t *info, void *) { g_info_signo = info->si_signo; }

int _flags_of(int signo)
{
    // A null new action makes sigaction report the current one without changing it.
    struct sigaction sa {};
    sigaction(signo, nullptr, &sa);
    return sa.sa_flags;
}

}  // namespace

TEST(Signal, SetHandlerAndRestartFlag)
{
    SignalFunc old = Signal_SetHandler(SIGUSR1, 1, _on_signal);
    EXPECT_EQ(old, SIG_DFL);
    EXPECT_TRUE(_flags_of(SIGUSR1) & SA_RESTART);
    // raise returns after the handler has run in this thread, so the counter can be read straight
    // away.
    raise(SIGUSR1);
    EXPECT_EQ(g_hits.load(), 1);
    EXPECT_EQ(Signal_SetHandler(SIGUSR1, 0, SIG_IGN), &_on_signal);
    EXPECT_FALSE(_flags_of(SIGUSR1) & SA_RESTART);
    raise(SIGUSR1);
    EXPECT_EQ(g_hits.load(), 1);
    EXPECT_EQ(Signal_SetHandler(SIGUSR1, 0, SIG_DFL), SIG_IGN);

    SignalFunc alrm = Signal_SetHandler(SIGALRM, 1, _on_signal);
    // SIGALRM gets no SA_RESTART even though it was asked for, so an alarm can still interrupt a
    // blocking call.
    EXPECT_FALSE(_flags_of(SIGALRM) & SA_RESTART);
    Signal_SetHandler(SIGALRM, 0, alrm);
    // The system lets no process catch SIGKILL, which makes it a dependable failure case.
    EXPECT_EQ(Signal_SetHandler(SIGKILL, 0, _on_signal), SIG_ERR);
}

TEST(Signal, SetSigAction)
{
    SignalFunc old = Signal_SetSigAction(SIGUSR2, _on_action);
    EXPECT_EQ(old, SIG_DFL);
    int flags = _flags_of(SIGUSR2);
    // SA_SIGINFO is what makes the system pass the siginfo_t that the handler reads.
    EXPECT_TRUE(flags & SA_SIGINFO);
    EXPECT_TRUE(flags & SA_RESTART);
    raise(SIGUSR2);
    EXPECT_EQ(g_info_signo.load(), SIGUSR2);
    Signal_SetHandler(SIGUSR2, 0, SIG_DFL);

    testing::internal::CaptureStderr();
    // SIGSTOP cannot be caught either. This call also reports the failure on stderr, and the exact
    // text is checked.
    EXPECT_EQ(Signal_SetSigAction(SIGSTOP, _on_action), SIG_ERR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "setsignal " + std::to_string(SIGSTOP) + " err!\n");
}

TEST(Signal, ThreadMask)
{
    // A signal mask belongs to one thread, so a short-lived thread keeps the change away from the
    // other tests.
    std::thread([] {
        int sigs[] = {SIGUSR1, SIGUSR2};
        ASSERT_EQ(Signal_SetMask(sigs, 2), 0);
        sigset_t cur;
        // With a null set the first argument is ignored and the call only reads the mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &cur);
        EXPECT_TRUE(sigismember(&cur, SIGUSR1));
        EXPECT_TRUE(sigismember(&cur, SIGUSR2));
        EXPECT_FALSE(sigismember(&cur, SIGTERM));
        ASSERT_EQ(Signal_UnblockAll(), 0);
        pthread_sigmask(SIG_SETMASK, nullptr, &cur);
        EXPECT_FALSE(sigismember(&cur, SIGUSR1));
    }).join();
}

// Expects the flag to be clear at first and leaves it set. The other tests here that exit do so in
// a child, which cannot change the flag of this process.
TEST(Sysrun, ExitingFlag)
{
    EXPECT_EQ(SysrunUtl_IsExiting(), 0);
    SysrunUtl_SetExiting();
    EXPECT_EQ(SysrunUtl_IsExiting(), 1);
}

namespace {

// Set only in the child, to the write end of its pipe.
int g_pipe = -1;

// Writes "<tag>:<code>:<argument or null>;" to the pipe.
void _note(uint32_t code, const void *arg)
{
    char line[64];
    const char *text = arg ? static_cast<const char *>(arg) : "null";
    int n = std::snprintf(line, sizeof(line), "%u:%s;", code, text);
    // write passes the text straight to the pipe, so nothing waits in a buffer when the process
    // ends.
    ssize_t w = write(g_pipe, line, static_cast<size_t>(n));
    (void)w;
}

// Runs body in a child whose exit list writes to a pipe; returns what was
// written and the child's wait status.
std::string _in_child(void (*body)(), int *status)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_pipe = fds[1];
        body();
        // Status 99 tells a body that returned from one that exited as it should.
        _exit(99);
    }
    // While the parent holds a write end, its read never sees the end of the pipe, and the loop
    // below would not finish.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Collecting the child comes after the reading, so a child blocked on a full pipe cannot block
    // the parent too.
    waitpid(pid, status, 0);
    return out;
}

}  // namespace

// Each function gets the exit code and its own argument, in the order of registration. Changing
// the buffer after registration must not alter the output, and a null argument arrives as null.
TEST(Sysrun, ExitCallsTheListInOrder)
{
    int status = 0;
    std::string out = _in_child(
        [] {
            char first[16] = "first";
            _SysrunUtl_RegExitNotifyFunc(_note, first);
            _SysrunUtl_RegExitNotifyFunc(_note, nullptr);
            std::memcpy(first, "changed", 8);  // the list keeps its own copy
            SysrunUtl_Exit(3);
        },
        &status);
    EXPECT_EQ(out, "3:first;3:null;");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The second function exits again with 5 while the list is being run. The third must then not be
// called, and the status is 5 and not the 4 of the first call.
TEST(Sysrun, ExitFromAnExitFunctionEndsTheProcess)
{
    int status = 0;
    std::string out = _in_child(
        [] {
            _SysrunUtl_RegExitNotifyFunc(_note, nullptr);
            _SysrunUtl_RegExitNotifyFunc([](uint32_t, const void *) { SysrunUtl_Exit(5); }, nullptr);
            _SysrunUtl_RegExitNotifyFunc(_note, nullptr);
            SysrunUtl_Exit(4);
        },
        &status);
    EXPECT_EQ(out, "4:null;");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(Sysrun, TermAndIntEndWithStatusZeroThroughTheExitList)
{
    for (int sig : {SIGTERM, SIGINT}) {
        // A lambda converts to the plain function pointer that _in_child takes only if it captures
        // nothing, so the signal number travels in a static.
        static int s_sig;
        s_sig = sig;
        int status = 0;
        std::string out = _in_child(
            [] {
                char arg[16] = "bye";
                _SysrunUtl_RegExitNotifyFunc(_note, arg);
                // Status 98 keeps a failed installation apart from a wrong exit.
                if (SysrunUtl_InstallExitSignals() != 0) _exit(98);
                kill(getpid(), s_sig);
                // The body never returns, so the process can end normally only through the signal.
                for (;;) pause();
            },
            &status);
        EXPECT_EQ(out, "0:bye;") << sig;
        ASSERT_TRUE(WIFEXITED(status)) << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
    }
}
