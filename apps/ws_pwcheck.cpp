#include "apps/ws_pwcheck.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/thread_named.h"

#include <openssl/crypto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

struct WsPwJob {
    WsPwJob *next;
    WsPwWorkFn work;
    WsPwDoneFn done;
    void *arg;
    int result;
    bool dropped;
};

namespace {

// A FIFO of jobs linked through next.
struct JobQueue {
    WsPwJob *head = nullptr;
    WsPwJob *tail = nullptr;

    void Push(WsPwJob *j)
    {
        j->next = nullptr;
        if (tail)
            tail->next = j;
        else
            head = j;
        tail = j;
    }
    WsPwJob *Pop()
    {
        WsPwJob *j = head;
        if (j) {
            head = j->next;
            if (!head) tail = nullptr;
            j->next = nullptr;
        }
        return j;
    }
    // The whole chain, leaving the queue empty.
    WsPwJob *Take()
    {
        WsPwJob *j = head;
        head = tail = nullptr;
        return j;
    }
};

std::atomic<WsPwCheck *> g_default{nullptr};

}  // namespace

struct WsPwCheck {
    MyPoll *loop;
    int efd;
    Mutex lock;
    Cond wake;     // the thread waits for jobs or the stop
    Cond stopped;  // the destroyer waits for the thread's end
    JobQueue todo;
    JobQueue finished;
    uint32_t waiting;  // submitted, done not yet called
    bool stop;
    bool running;  // the thread was asked for and has not ended
    char name[THREAD_NAME_SIZE];
};

namespace {

void _signal_loop(WsPwCheck *c)
{
    const uint64_t one = 1;
    // A full counter (never with these few jobs) still leaves it readable.
    ssize_t n;
    do {
        n = write(c->efd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
}

void _thread(void *block)
{
    WsPwCheck *c = nullptr;
    std::memcpy(&c, block, sizeof(c));
    MUTEX_Lock(&c->lock, __FILE_NAME__, __LINE__);
    for (;;) {
        WsPwJob *j = c->todo.Pop();
        if (!j) {
            if (c->stop) break;
            COND_Wait(&c->wake, &c->lock);
            continue;
        }
        if (!j->dropped) {
            MUTEX_Unlock(&c->lock);
            const int result = j->work(j->arg);
            MUTEX_Lock(&c->lock, __FILE_NAME__, __LINE__);
            j->result = result;
        }
        c->finished.Push(j);
        _signal_loop(c);
    }
    // Work functions may use OpenSSL (the password digest does): its state
    // for this thread goes now, while the destroyer still waits, not in a
    // thread-exit handler that may run after the process has moved on.
    OPENSSL_thread_stop();
    c->running = false;
    COND_Broadcast(&c->stopped);
    MUTEX_Unlock(&c->lock);
}

// Calls the done functions of a chain, on the loop's thread.
void _finish(WsPwCheck *c, WsPwJob *j)
{
    while (j) {
        WsPwJob *next = j->next;
        j->done(j->arg, j->result, j->dropped ? 1 : 0);
        delete j;
        MUTEX_Lock(&c->lock, __FILE_NAME__, __LINE__);
        --c->waiting;
        MUTEX_Unlock(&c->lock);
        j = next;
    }
}

int _on_event(MyPoll *, int fd, uint32_t, void *user)
{
    WsPwCheck *c = nullptr;
    std::memcpy(&c, user, sizeof(c));
    uint64_t count;
    while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {}
    if (!c) return 0;
    MUTEX_Lock(&c->lock, __FILE_NAME__, __LINE__);
    WsPwJob *chain = c->finished.Take();
    MUTEX_Unlock(&c->lock);
    _finish(c, chain);
    return 0;
}

// The thread is started by the first check, not with the checker: most
// runs of the program never see a login, and every thread costs its start
// and its stack. False when it cannot be started.
bool _start_thread(WsPwCheck *c)
{
    {
        MutexGuard guard(&c->lock, __FILE_NAME__, __LINE__);
        if (c->running) return true;
        if (c->stop) return false;
        c->running = true;
    }
    unsigned char block[THREAD_BLOCK_SIZE] = {};
    std::memcpy(block, &c, sizeof(c));
    if (ThreadNamed_Create(c->name, nullptr, _thread, block) != 0) return true;
    MutexGuard guard(&c->lock, __FILE_NAME__, __LINE__);
    c->running = false;
    COND_Broadcast(&c->stopped);
    return false;
}

// Frees the record, its lock and conditions; the caller closes its descriptor.
void _free(WsPwCheck *c)
{
    COND_Destroy(&c->wake);
    COND_Destroy(&c->stopped);
    MUTEX_Destroy(&c->lock);
    delete c;
}

}  // namespace

WsPwCheck *WS_PwCheck_Create(MyPoll *loop, const char *thread_name)
{
    if (!loop || !thread_name) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return nullptr;
    }
    auto *c = new (std::nothrow) WsPwCheck{};
    if (!c) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    c->loop = loop;
    TXT_Strlcpy(c->name, thread_name, sizeof(c->name));
    c->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->efd < 0) {
        ERR_SET(RC_NO_RESOURCE, "eventfd");
        delete c;
        return nullptr;
    }
    MUTEX_Init(&c->lock);
    COND_Init(&c->wake);
    COND_Init(&c->stopped);
    unsigned char handle[MYPOLL_USER_SIZE] = {};
    std::memcpy(handle, &c, sizeof(c));
    if (MyPoll_SetEvent(loop, c->efd, MYPOLL_EV_READ, _on_event, handle) != 0) {
        close(c->efd);
        _free(c);
        return nullptr;
    }
    return c;
}

void WS_PwCheck_Destroy(WsPwCheck *c)
{
    if (!c) return;
    MUTEX_Lock(&c->lock, __FILE_NAME__, __LINE__);
    c->stop = true;
    // Jobs that have not started are not worth starting now.
    for (WsPwJob *j = c->todo.head; j; j = j->next) j->dropped = true;
    // The default goes only once nothing more will start, so whoever sees
    // it gone also knows the waiting jobs will be finished as dropped.
    WsPwCheck *self = c;
    g_default.compare_exchange_strong(self, nullptr);
    COND_Broadcast(&c->wake);
    while (c->running) COND_Wait(&c->stopped, &c->lock);
    WsPwJob *chain = c->finished.Take();
    MUTEX_Unlock(&c->lock);
    MyPoll_DelFd(c->loop, c->efd);
    close(c->efd);
    _finish(c, chain);
    _free(c);
}

WsPwJob *WS_PwCheck_Submit(WsPwCheck *c, WsPwWorkFn work, WsPwDoneFn done, void *arg)
{
    if (!c || !work || !done) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return nullptr;
    }
    if (!_start_thread(c)) {
        ERR_SET(RC_ERROR, c->name);
        return nullptr;
    }
    MutexGuard guard(&c->lock, __FILE_NAME__, __LINE__);
    if (c->stop || c->waiting >= WS_PWCHECK_MAX_WAITING) {
        ERR_SET(RC_FULL, "password checks waiting");
        return nullptr;
    }
    auto *j = new (std::nothrow) WsPwJob{nullptr, work, done, arg, 0, false};
    if (!j) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    ++c->waiting;
    c->todo.Push(j);
    COND_Signal(&c->wake);
    return j;
}

void WS_PwCheck_Drop(WsPwCheck *c, WsPwJob *job)
{
    if (!c || !job) return;
    MutexGuard guard(&c->lock, __FILE_NAME__, __LINE__);
    job->dropped = true;
}

uint32_t WS_PwCheck_Waiting(WsPwCheck *c)
{
    if (!c) return 0;
    MutexGuard guard(&c->lock, __FILE_NAME__, __LINE__);
    return c->waiting;
}

void WS_PwCheck_SetDefault(WsPwCheck *checker) { g_default.store(checker, std::memory_order_release); }

WsPwCheck *WS_PwCheck_GetDefault() { return g_default.load(std::memory_order_acquire); }
