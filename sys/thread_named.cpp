#include "sys/thread_named.h"

#include "base/mem_alloc.h"
#include "base/mutex_utl.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// The kernel id of the calling thread, read once per thread. A forked child
// runs on a new id, so the cache is dropped there.
thread_local uint32_t t_self_id;

void _os_thread_forget_id() { t_self_id = 0; }

struct AtForkSetup {
    AtForkSetup() { pthread_atfork(nullptr, nullptr, _os_thread_forget_id); }
} g_atfork;

// What a new thread needs until it has told its creator its id. Both sides
// hold a reference; the last one out frees it.
struct OsThreadStart {
    OsThreadFunc function;
    void *arg;
    Mutex lock;
    Cond known;
    uint32_t id;
    std::atomic<int> refs;
};

void _os_start_release(OsThreadStart *s)
{
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    COND_Destroy(&s->known);
    MUTEX_Destroy(&s->lock);
    s->~OsThreadStart();
    MEM_FREE(s);
}

void *_os_thread_entry(void *p)
{
    auto *s = static_cast<OsThreadStart *>(p);
    OsThreadFunc function = s->function;
    void *arg = s->arg;
    MUTEX_LOCK(&s->lock);
    s->id = OsThread_Self();
    COND_Signal(&s->known);
    MUTEX_Unlock(&s->lock);
    _os_start_release(s);
    function(arg);
    return nullptr;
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
    auto *s = new (mem) OsThreadStart{function, arg, {}, {}, 0, {2}};
    MUTEX_Init(&s->lock);
    COND_Init(&s->known);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, OSTHREAD_STACK_SIZE);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, _os_thread_entry, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        s->refs.store(1);
        _os_start_release(s);
        return 0;
    }
    MUTEX_LOCK(&s->lock);
    while (s->id == 0) COND_Wait(&s->known, &s->lock);
    uint32_t id = s->id;
    MUTEX_Unlock(&s->lock);
    _os_start_release(s);
    return id;
}

int OsThread_Stop(uint32_t id) { return _os_thread_signal(id, SIGSTOP); }
int OsThread_Continue(uint32_t id) { return _os_thread_signal(id, SIGCONT); }

int ThreadNamed_Stop(uint32_t id) { return OsThread_Stop(id); }
int ThreadNamed_Continue(uint32_t id) { return OsThread_Continue(id); }
uint32_t ThreadNamed_Self() { return OsThread_Self(); }
