#include "sys/thread_named.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// The kernel id of the calling thread, read once per thread. A forked child
// runs on a new id, so the cache is dropped there.
thread_local uint32_t t_self_id;

void _os_thread_forget_id() { t_self_id = 0; }

struct AtForkSetup {
    AtForkSetup() { pthread_atfork(nullptr, nullptr, _os_thread_forget_id); }
} g_atfork;

// What a new thread needs from its creator. Both sides hold a reference;
// the last one out frees it. The thread also posts its id here, which its
// creator reads only where the library would not tell it (see _os_known_id).
struct OsThreadStart {
    OsThreadFunc function;
    void *arg;
    std::atomic<uint32_t> id;
    std::atomic<int> refs;
};

void _os_start_release(OsThreadStart *s)
{
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    s->~OsThreadStart();
    MEM_FREE(s);
}

void *_os_thread_entry(void *p)
{
    auto *s = static_cast<OsThreadStart *>(p);
    OsThreadFunc function = s->function;
    void *arg = s->arg;
    s->id.store(OsThread_Self(), std::memory_order_release);
    s->id.notify_all();
    _os_start_release(s);
    function(arg);
    return nullptr;
}

// The kernel id of a thread that has not been joined or detached, without
// waiting for it to run: the C library stores the id in its record before
// pthread_create returns (the clone's CLONE_PARENT_SETTID), and its CPU clock
// id is made from it in the kernel's fixed encoding, ~id << 3 with the
// per-thread and scheduler-clock bits (glibc and musl alike). 0 when the
// clock id is not of that form.
uint32_t _os_known_id(pthread_t handle)
{
    clockid_t clock;
    if (pthread_getcpuclockid(handle, &clock) != 0 || (clock & 7) != 6) return 0;
    const long id = ~(static_cast<long>(clock) >> 3);
    return id > 0 ? static_cast<uint32_t>(id) : 0;
}

// The registry: named threads in strcmp order of their names, and the
// observers. Made on first use, and touched by a static constructor so that
// it exists before main.
struct Registry {
    Mutex lock;
    ListHead threads;
    ListHead observers;

    Registry()
    {
        MUTEX_InitRecursive(&lock);
        LIST_Init(&threads);
        LIST_Init(&observers);
    }
};

Registry &_reg()
{
    static Registry r;
    return r;
}

struct RegistrySetup {
    RegistrySetup() { _reg(); }
} g_registry_setup;

class RegistryGuard {
public:
    explicit RegistryGuard(int line) { MUTEX_Lock(&_reg().lock, __FILE_NAME__, line); }
    ~RegistryGuard() { MUTEX_Unlock(&_reg().lock); }
    RegistryGuard(const RegistryGuard &) = delete;
    RegistryGuard &operator=(const RegistryGuard &) = delete;
};

ThreadNamed *_thread_of(ListNode *node) { return LIST_ENTRY(node, ThreadNamed, node); }

int _thread_compare(const ListNode *node, const ListNode *other, void *)
{
    return std::strcmp(LIST_ENTRY(node, const ThreadNamed, node)->name,
                       LIST_ENTRY(other, const ThreadNamed, node)->name);
}

void _thread_info(const ThreadNamed *t, ThreadNamedInfo *info)
{
    std::memcpy(info->name, t->name, sizeof(info->name));
    std::memcpy(info->block, t->block, sizeof(info->block));
    info->function = t->function;
    info->id = t->id;
}

// Observers are called under the registry lock (it is recursive, so they
// may look threads up): one may be removed while another thread starts.
void _thread_notify(uint32_t event, ThreadNamed *t)
{
    RegistryGuard g(__LINE__);
    ThreadNamedInfo info;
    _thread_info(t, &info);
    LIST_FOREACH_SAFE(&_reg().observers, node, next)
    {
        auto *o = LIST_ENTRY(node, ThreadNamedObserver, node);
        if (o->func) o->func(event, &info);
    }
}

// Drops one hold on a record; the thread's own release also takes it out of
// the registry. The creator holds the record until it has stored the id, so
// a lookup right after ThreadNamed_Create finds the thread even when the
// thread has not reached its own bookkeeping yet.
void _thread_release(ThreadNamed *t, bool unlink)
{
    bool last;
    {
        RegistryGuard g(__LINE__);
        if (unlink) LIST_Unlink(&t->node);
        last = --t->refs == 0;
    }
    if (last) MEM_FREE(t);
}

void _thread_named_entry(void *arg)
{
    auto *t = static_cast<ThreadNamed *>(arg);
    char os_name[16];
    TXT_Strlcpy(os_name, t->name, sizeof(os_name));
    prctl(PR_SET_NAME, os_name, 0, 0, 0);
    {
        RegistryGuard g(__LINE__);
        t->id = OsThread_Self();
    }
    _thread_notify(THREAD_EVENT_START, t);
    t->function(t->block);
    _thread_notify(THREAD_EVENT_END, t);
    _thread_release(t, true);
}

int _os_thread_signal(uint32_t id, int sig)
{
    syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(id), static_cast<long>(sig));
    return 0;
}

}  // namespace

uint32_t OsThread_Self()
{
    if (t_self_id == 0) t_self_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_self_id;
}

uint32_t OsThread_Create(OsThreadFunc function, uintptr_t, uintptr_t, void *arg)
{
    void *mem = MEM_MALLOC(sizeof(OsThreadStart));
    if (!mem) return 0;
    auto *s = new (mem) OsThreadStart{function, arg, {0}, {2}};

    // Joinable until its id is read, so that a thread that ends at once
    // cannot take its record away first; detached right after.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, OSTHREAD_STACK_SIZE);
    // The job-control signals belong to the console, which waits for them
    // in sigsuspend on the thread that reads standard input. The kernel
    // hands a signal sent to the process to any thread not blocking it, and
    // one taken by another thread would never end that wait: every other
    // thread starts with them blocked (a new thread inherits the mask).
    sigset_t job, old;
    sigemptyset(&job);
    sigaddset(&job, SIGTSTP);
    sigaddset(&job, SIGTTIN);
    sigaddset(&job, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &job, &old);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, _os_thread_entry, s);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        s->refs.store(1);
        _os_start_release(s);
        return 0;
    }
    uint32_t id = _os_known_id(handle);
    pthread_detach(handle);
    // Only a C library that keeps the id elsewhere makes the creator wait
    // until the thread has run and posted it.
    if (id == 0) {
        s->id.wait(0, std::memory_order_acquire);
        id = s->id.load(std::memory_order_acquire);
    }
    _os_start_release(s);
    return id;
}

int OsThread_Stop(uint32_t id) { return _os_thread_signal(id, SIGSTOP); }
int OsThread_Continue(uint32_t id) { return _os_thread_signal(id, SIGCONT); }

int ThreadNamed_Stop(uint32_t id) { return OsThread_Stop(id); }
int ThreadNamed_Continue(uint32_t id) { return OsThread_Continue(id); }
uint32_t ThreadNamed_Self() { return OsThread_Self(); }

uint32_t ThreadNamed_Create(const char *name, const uintptr_t *options, ThreadNamedFunc function, const void *block)
{
    if (!name || !function) {
        ERR_FAIL(RC_NULL_PARAM, nullptr, __FILE_NAME__);
        return 0;
    }
    auto *t = static_cast<ThreadNamed *>(MEM_MALLOC(sizeof(ThreadNamed)));
    if (!t) {
        ERR_FAIL(RC_NO_MEMORY, nullptr, __FILE_NAME__);
        return 0;
    }
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    t->function = function;
    if (block) std::memcpy(t->block, block, sizeof(t->block));
    TXT_Strlcpy(t->name, name, sizeof(t->name));

    {
        RegistryGuard g(__LINE__);
        if (LIST_InsertSortedUnique(&_reg().threads, &t->node, _thread_compare, nullptr) != 0) {
            MEM_FREE(t);
            ERR_FAIL(RC_ALREADY_EXIST, nullptr, __FILE_NAME__);
            return 0;
        }
    }
    t->refs = 2;
    uint32_t id = OsThread_Create(_thread_named_entry, options ? options[0] : 0, options ? options[1] : 0, t);
    if (id == 0) {
        {
            RegistryGuard g(__LINE__);
            LIST_Unlink(&t->node);
        }
        MEM_FREE(t);
        ERR_FAIL(RC_ERROR, nullptr, __FILE_NAME__);
        return 0;
    }
    {
        RegistryGuard g(__LINE__);
        if (t->id == 0) t->id = id;
    }
    _thread_release(t, false);
    return id;
}

void ThreadNamed_AddObserver(ThreadNamedObserver *observer)
{
    RegistryGuard g(__LINE__);
    LIST_Append(&_reg().observers, &observer->node);
}

void ThreadNamed_DelObserver(ThreadNamedObserver *observer)
{
    RegistryGuard g(__LINE__);
    if (observer->node.owner == &_reg().observers) LIST_Unlink(&observer->node);
}

int ThreadNamed_GetByName(const char *name, ThreadNamedInfo *info)
{
    RegistryGuard g(__LINE__);
    LIST_FOREACH(&_reg().threads, node)
    {
        ThreadNamed *t = _thread_of(node);
        int c = std::strcmp(t->name, name);
        if (c > 0) break;
        if (c == 0) {
            _thread_info(t, info);
            return 0;
        }
    }
    return RC_NOT_FOUND;
}

int ThreadNamed_GetById(uint32_t id, ThreadNamedInfo *info)
{
    RegistryGuard g(__LINE__);
    LIST_FOREACH(&_reg().threads, node)
    {
        ThreadNamed *t = _thread_of(node);
        if (id != 0 && t->id == id) {
            _thread_info(t, info);
            return 0;
        }
    }
    return RC_NOT_FOUND;
}

void ThreadNamed_IterInit(ThreadNamedInfo *cursor) { std::memset(cursor, 0, sizeof(*cursor)); }

ThreadNamedInfo *ThreadNamed_IterNext(ThreadNamedInfo *cursor)
{
    RegistryGuard g(__LINE__);
    LIST_FOREACH(&_reg().threads, node)
    {
        ThreadNamed *t = _thread_of(node);
        if (std::strcmp(t->name, cursor->name) > 0) {
            _thread_info(t, cursor);
            return cursor;
        }
    }
    return nullptr;
}
