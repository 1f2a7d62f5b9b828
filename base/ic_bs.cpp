#include "base/ic_bs.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/sprintf_utl.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

// Slot states: a slot leaves "used" through "draining" while prints that saw
// it in use finish, and only then becomes free for a new registration, so no
// print ever reads a sink that is being replaced.
enum : uint8_t {
    IC_SLOT_USED = 0x01,
    IC_SLOT_DRAINING = 0x02,
};

struct IcOutput {
    std::atomic<uint8_t> flags;
    std::atomic<uint32_t> mask;
    IcOutputFn fn;
    uint8_t user[IC_USER_SIZE];
    std::atomic<uint32_t> active;  // prints between their check of this slot and the sink's return
};

namespace {

constinit IcOutput g_slots[IC_OUTPUT_MAX]{};
// How many of the active counts are this thread's own, so that a sink may
// unregister itself without waiting for its own return.
thread_local uint32_t t_own_active[IC_OUTPUT_MAX];

struct IcLock {
    Mutex m;
    IcLock() { MUTEX_InitRecursive(&m); }
};

// Made on first use, so registrations from other static constructors find it ready.
Mutex *_ic_mutex()
{
    static IcLock lock;
    return &lock.m;
}

constexpr const char *kLevelNames[IC_LEVEL_NAME_MAX] = {"fatal", "err", "warn", "fail", "info", "debug"};

int _slot_index(const IcOutput *slot)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(slot);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&g_slots[0]);
    if (p < first || (p - first) % sizeof(IcOutput) != 0) return -1;
    const uintptr_t i = (p - first) / sizeof(IcOutput);
    return i < IC_OUTPUT_MAX ? static_cast<int>(i) : -1;
}

void _wait_short()
{
    timespec ts{0, 100000};  // 100 us: prints are short, a sink rarely blocks
    nanosleep(&ts, nullptr);
}

// --- exit on SIGTERM / SIGINT -------------------------------------------

std::atomic<int> g_exit_wr{-1};
std::atomic<void (*)(int)> g_exit_fn{nullptr};
constexpr size_t kExitStack = 64 * 1024;

void *_exit_thread(void *arg)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    pthread_setname_np(pthread_self(), "sigexit");
    // Job-control signals are the console thread's to take (see
    // OsThread_Create); made at start-up, before any console runs.
    sigset_t job;
    sigemptyset(&job);
    sigaddset(&job, SIGTSTP);
    sigaddset(&job, SIGTTIN);
    sigaddset(&job, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &job, nullptr);
    for (;;) {
        char b;
        const ssize_t n = read(fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        void (*fn)(int) = g_exit_fn.load();
        if (fn)
            fn(0);
        else
            std::exit(0);
    }
}

}  // namespace

void IC_Output(unsigned level, const char *text)
{
    if (!text) text = "";
    for (int i = 0; i < IC_OUTPUT_MAX; ++i) {
        IcOutput &s = g_slots[i];
        if (!(s.flags.load(std::memory_order_relaxed) & IC_SLOT_USED)) continue;
        // Announce the call before the check that counts; unregistration
        // clears the bit before it reads the count (both sequentially consistent).
        s.active.fetch_add(1);
        ++t_own_active[i];
        if ((s.flags.load() & IC_SLOT_USED) && s.fn && (level & s.mask.load(std::memory_order_relaxed)))
            s.fn(text, s.user);
        --t_own_active[i];
        s.active.fetch_sub(1, std::memory_order_release);
    }
    std::printf("%s%s%s", BS_StdoutColour("\033[32m"), text, BS_StdoutColour("\033[0m"));
    std::fflush(stdout);
}

void IC_Print(unsigned level, const char *format, ...)
{
    char text[IC_PRINT_SIZE];
    va_list args;
    va_start(args, format);
    BS_Vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    IC_Output(level, text);
}

IcOutput *IC_RegOutput(IcOutputFn fn, const void *user, unsigned mask)
{
    MutexGuard guard(_ic_mutex(), "ic_bs.c", __LINE__);
    for (IcOutput &s : g_slots) {
        if (s.flags.load(std::memory_order_acquire) != 0) continue;
        s.fn = fn;
        s.mask.store(mask, std::memory_order_relaxed);
        if (user) std::memcpy(s.user, user, IC_USER_SIZE);
        // Sequentially consistent: the fields are visible before the slot reads as used.
        s.flags.store(IC_SLOT_USED);
        return &s;
    }
    return nullptr;
}

void IC_UnRegOutput(IcOutput *slot)
{
    const int i = _slot_index(slot);
    if (i < 0) return;
    {
        MutexGuard guard(_ic_mutex(), "ic_bs.c", __LINE__);
        if (!(slot->flags.load() & IC_SLOT_USED)) return;
        slot->flags.store(IC_SLOT_DRAINING);
    }
    while (slot->active.load() > t_own_active[i]) _wait_short();
    slot->flags.store(0, std::memory_order_release);
}

void IC_SetOutputMask(IcOutput *slot, unsigned mask)
{
    if (_slot_index(slot) < 0) return;
    slot->mask.store(mask, std::memory_order_relaxed);
}

unsigned IC_LevelFromName(const char *name)
{
    if (!name) return 0;
    if (strcasecmp(name, "all") == 0) return IC_LEVEL_ALL;
    for (int i = 0; i < IC_LEVEL_NAME_MAX; ++i)
        if (strcasecmp(name, kLevelNames[i]) == 0) return 1u << i;
    return 0;
}

int IC_LevelToNames(unsigned mask, const char **names)
{
    int n = 0;
    for (int i = 0; i < IC_LEVEL_NAME_MAX; ++i) {
        if (!(mask & (1u << i))) continue;
        if (names) names[n] = kLevelNames[i];
        ++n;
    }
    return n;
}

void IC_OnExitSignal(int signo)
{
    if (signo != SIGTERM && signo != SIGINT) return;
    const int fd = g_exit_wr.load(std::memory_order_relaxed);
    if (fd < 0) _exit(0);  // no exit thread to wake: nothing else is safe here
    const int saved = errno;
    const char b = 1;
    const ssize_t n = write(fd, &b, 1);  // a full pipe already holds a wake-up
    (void)n;
    errno = saved;
}

int IC_InstallExitSignals()
{
    MutexGuard guard(_ic_mutex(), "ic_bs.c", __LINE__);
    if (g_exit_wr.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return ERR_FAIL(RC_NO_RESOURCE, "exit pipe", "ic_bs.c");
        }
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);

        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        size_t stack = kExitStack;
        if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, stack);
        pthread_t tid;
        const int rc = pthread_create(&tid, &attr, _exit_thread, reinterpret_cast<void *>(intptr_t{fds[0]}));
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            close(fds[0]);
            close(fds[1]);
            return ERR_FAIL(RC_NO_RESOURCE, "exit thread", "ic_bs.c");
        }
        g_exit_wr.store(fds[1]);
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = IC_OnExitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
        return ERR_FAIL(RC_ERROR, "sigaction", "ic_bs.c");
    }
    return 0;
}

void IC_SetExitFunc(void (*fn)(int status)) { g_exit_fn.store(fn); }

void (*IC_GetExitFunc())(int status) { return g_exit_fn.load(); }
