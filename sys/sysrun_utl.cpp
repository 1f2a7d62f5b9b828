#include "sys/sysrun_utl.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "sys/thread_named.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct ExitList {
    Mutex lock;  // recursive: an exit function may register another
    ListHead entries;

    ExitList()
    {
        MUTEX_InitRecursive(&lock);
        LIST_Init(&entries);
    }
};

ExitList &_exit_list()
{
    static ExitList l;
    return l;
}

std::atomic<uint32_t> g_exit_flag{0};
std::atomic<uint32_t> g_exit_thread{0};  // the thread on its way out

}  // namespace

int _SysrunUtl_RegExitNotifyFunc(SysrunExitFunc func, const void *block)
{
    auto *e = static_cast<SysrunExitNotify *>(MEM_MALLOC(sizeof(SysrunExitNotify)));
    if (!e) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, __FILE_NAME__);
    }
    std::memset(static_cast<void *>(e), 0, sizeof(*e));
    e->func = func;
    if (block) {
        e->has_arg = 1;
        std::memcpy(e->arg, block, sizeof(e->arg));
    }
    ExitList &l = _exit_list();
    MutexGuard g(&l.lock, __FILE_NAME__, __LINE__);
    LIST_Append(&l.entries, &e->node);
    return 0;
}

void SysrunUtl_Exit(int code)
{
    // exit() run by two threads at once is undefined; the first one through
    // here ends the process and any other waits for that. An exit function
    // that calls this again on the same thread just ends the process.
    uint32_t self = ThreadNamed_Self();
    uint32_t first = 0;
    if (!g_exit_thread.compare_exchange_strong(first, self)) {
        if (first == self) std::exit(code);
        for (;;) pause();
    }
    ExitList &l = _exit_list();
    MUTEX_LOCK(&l.lock);
    LIST_FOREACH_SAFE(&l.entries, node, next)
    {
        auto *e = LIST_ENTRY(node, SysrunExitNotify, node);
        if (e->func) e->func(static_cast<uint32_t>(code), e->has_arg ? e->arg : nullptr);
    }
    MUTEX_Unlock(&l.lock);
    // An exit that another thread starts (a signal's) runs beside the main
    // thread, which may still be inside library calls of its start-up that
    // exit() tears down; it gets a moment to leave them, as it always had.
    // When the main thread exits itself (a console quit) nothing of it is in
    // progress, and a restart of the daemon need not wait.
    if (self != static_cast<uint32_t>(getpid())) usleep(10000);
    std::exit(code);
}

void SysrunUtl_SetExiting() { g_exit_flag.fetch_or(1); }
int SysrunUtl_IsExiting() { return static_cast<int>(g_exit_flag.load() & 1); }

int SysrunUtl_InstallExitSignals()
{
    IC_SetExitFunc(SysrunUtl_Exit);
    return IC_InstallExitSignals();
}
