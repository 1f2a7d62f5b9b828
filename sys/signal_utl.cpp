/*
 * Installs signal handlers through sigaction, replaces the calling thread's signal mask, and
 * translates between signal numbers and names. Both name lookups index one table by signal number:
 * the fixed array when a compile-time check shows that the platform numbers its signals that way,
 * otherwise a table that Signal_PlatformNames fills on first use. Table entries point at string
 * literals or at the static buffers of g_rt_names, so a name handed out stays valid and is not
 * freed by the caller.
 */
#include "sys/signal_utl.h"

#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// The numbering of x86 and Arm Linux as signal(7) lists it.
constexpr const char *kClassicNames[65] = {
    "ZERO",        "SIGHUP",      "SIGINT",      "SIGQUIT",     "SIGILL",      "SIGTRAP",     "SIGABRT",
    "SIGBUS",      "SIGFPE",      "SIGKILL",     "SIGUSR1",     "SIGSEGV",     "SIGUSR2",     "SIGPIPE",
    "SIGALRM",     "SIGTERM",     "SIGSTKFLT",   "SIGCHLD",     "SIGCONT",     "SIGSTOP",     "SIGTSTP",
    "SIGTTIN",     "SIGTTOU",     "SIGURG",      "SIGXCPU",     "SIGXFSZ",     "SIGVTALRM",   "SIGPROF",
    "SIGWINCH",    "SIGIO",       "SIGPWR",      "SIGSYS",      "UNKNOWN",     "UNKNOWN",     "SIGRTMIN",
    "SIGRTMIN+1",  "SIGRTMIN+2",  "SIGRTMIN+3",  "SIGRTMIN+4",  "SIGRTMIN+5",  "SIGRTMIN+6",  "SIGRTMIN+7",
    "SIGRTMIN+8",  "SIGRTMIN+9",  "SIGRTMIN+10", "SIGRTMIN+11", "SIGRTMIN+12", "SIGRTMIN+13", "SIGRTMIN+14",
    "SIGRTMIN+15", "SIGRTMAX-14", "SIGRTMAX-13", "SIGRTMAX-12", "SIGRTMAX-11", "SIGRTMAX-10", "SIGRTMAX-9",
    "SIGRTMAX-8",  "SIGRTMAX-7",  "SIGRTMAX-6",  "SIGRTMAX-5",  "SIGRTMAX-4",  "SIGRTMAX-3",  "SIGRTMAX-2",
    "SIGRTMAX-1",  "SIGRTMAX",
};

#if defined(SIGSTKFLT) && defined(SIGPWR)
// One differing number rejects the whole fixed array, because its index is the signal number. The
// real-time range is not compared: with glibc SIGRTMIN is a run-time call and cannot stand in a
// constant expression.
constexpr bool kClassicNumbering =
    SIGHUP == 1 && SIGINT == 2 && SIGQUIT == 3 && SIGILL == 4 && SIGTRAP == 5 && SIGABRT == 6 && SIGBUS == 7 &&
    SIGFPE == 8 && SIGKILL == 9 && SIGUSR1 == 10 && SIGSEGV == 11 && SIGUSR2 == 12 && SIGPIPE == 13 && SIGALRM == 14 &&
    SIGTERM == 15 && SIGSTKFLT == 16 && SIGCHLD == 17 && SIGCONT == 18 && SIGSTOP == 19 && SIGTSTP == 20 &&
    SIGTTIN == 21 && SIGTTOU == 22 && SIGURG == 23 && SIGXCPU == 24 && SIGXFSZ == 25 && SIGVTALRM == 26 &&
    SIGPROF == 27 && SIGWINCH == 28 && SIGIO == 29 && SIGPWR == 30 && SIGSYS == 31 && _NSIG == 65;
#else
// Without SIGSTKFLT or SIGPWR the comparison above would not compile.
constexpr bool kClassicNumbering = false;
#endif

struct Named {
    int number;
    const char *name;
};

// Every name the platform may define; the first name for a number wins.
constexpr Named kPlatformSignals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
    {SIGSYS, "SIGSYS"},
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
};

// Bounds both the built table and the real-time name buffers, which share the signal number as
// index.
constexpr int kMaxSignals = (_NSIG > 65 ? _NSIG : 65);

// The table of a platform without the classic numbering, built once.
struct PlatformTable {
    const char *names[kMaxSignals];
    // The count the platform needs, which may exceed kMaxSignals; _table clamps it before use.
    int size;

    PlatformTable() { size = Signal_PlatformNames(names, kMaxSignals); }
};

const PlatformTable &_platform_table()
{
    // A function-local static is initialised once even when threads race here, and is only read
    // afterwards.
    static PlatformTable t;
    return t;
}

const char *const *_table(int *size)
{
    if (kClassicNumbering) {
        *size = 65;
        return kClassicNames;
    }
    const PlatformTable &t = _platform_table();
    *size = t.size < kMaxSignals ? t.size : kMaxSignals;
    return t.names;
}

// Text of the real-time names: "SIGRTMIN+k" for the lower half of the range
// and "SIGRTMAX-k" for the upper, as the classic table has them.
char g_rt_names[kMaxSignals][24];

}  // namespace

// With size 0 nothing is written through names, so a caller can ask for the needed count first.
int Signal_PlatformNames(const char **names, int size)
{
    const int rtmin = SIGRTMIN;
    const int rtmax = SIGRTMAX;
    // The highest number plus one, at least 65: rtmax 64 gives 65, rtmax 127 gives 128.
    const int need = (rtmax + 1 > 65 ? rtmax + 1 : 65);
    for (int i = 0; i < size; ++i) names[i] = "UNKNOWN";
    if (size > 0) names[0] = "ZERO";
    for (const Named &n : kPlatformSignals) {
        // "UNKNOWN" doubles as the mark of a free slot, which is how an earlier name keeps its
        // number.
        if (n.number > 0 && n.number < size && std::strcmp(names[n.number], "UNKNOWN") == 0) names[n.number] = n.name;
    }
    // With a range of 34 to 64, half is 15: 49 becomes SIGRTMIN+15 and 50 becomes SIGRTMAX-14, as
    // in the fixed array.
    const int half = (rtmax - rtmin) / 2;
    // The size test protects the caller's array, the kMaxSignals test g_rt_names.
    for (int n = rtmin; n <= rtmax && n < size && n < kMaxSignals; ++n) {
        char *text = g_rt_names[n];
        int k = n - rtmin;
        if (k == 0)
            std::snprintf(text, sizeof(g_rt_names[0]), "SIGRTMIN");
        else if (k <= half)
            std::snprintf(text, sizeof(g_rt_names[0]), "SIGRTMIN+%d", k);
        else if (n == rtmax)
            std::snprintf(text, sizeof(g_rt_names[0]), "SIGRTMAX");
        else
            std::snprintf(text, sizeof(g_rt_names[0]), "SIGRTMAX-%d", rtmax - n);
        names[n] = text;
    }
    return need;
}

SignalFunc Signal_SetHandler(int signo, int restart, SignalFunc handler)
{
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART an alarm makes a blocking call return with EINTR, so it can serve as a
    // time-out.
    if (restart && signo != SIGALRM) sa.sa_flags |= SA_RESTART;
    if (sigaction(signo, &sa, &old) != 0) return SIG_ERR;
    return old.sa_handler;  // shares its storage with sa_sigaction
}

SignalFunc Signal_SetSigAction(int signo, SignalActionFunc handler)
{
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    // SA_SIGINFO makes the kernel pass all three arguments to the handler.
    sa.sa_flags = SA_SIGINFO | (signo != SIGALRM ? SA_RESTART : 0);
    if (sigaction(signo, &sa, &old) != 0) {
        std::fprintf(stderr, "setsignal %d err!\n", signo);
        return SIG_ERR;
    }
    return old.sa_handler;  // shares its storage with sa_sigaction
}

const char *Signal_GetName(int signo)
{
    int size = 0;
    const char *const *names = _table(&size);
    // A gap inside the table yields "UNKNOWN" instead.
    if (signo < 0 || signo >= size) return "errnum";
    return names[signo];
}

int Signal_GetNumber(const char *name)
{
    if (!name) return 0;
    int size = 0;
    const char *const *names = _table(&size);
    for (int i = 0; i < size; ++i) {
        // The full name with its SIG prefix is needed. "ZERO" also returns 0, the same as no
        // match, and "UNKNOWN" returns the first gap, 32 in the fixed array.
        if (strcasecmp(names[i], name) == 0) return i;
    }
    return 0;
}

int Signal_SetMask(const int *signals, int count)
{
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < count; ++i) sigaddset(&set, signals[i]);
    // SIG_SETMASK drops whatever was blocked before, so a count of 0 unblocks everything.
    // pthread_sigmask returns an error number, folded here to -1.
    return pthread_sigmask(SIG_SETMASK, &set, nullptr) == 0 ? 0 : -1;
}

int Signal_UnblockAll()
{
    sigset_t set;
    sigemptyset(&set);
    // Signals pending for the thread may be delivered before this call returns.
    return pthread_sigmask(SIG_SETMASK, &set, nullptr) == 0 ? 0 : -1;
}
