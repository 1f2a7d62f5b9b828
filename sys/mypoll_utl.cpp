#include "sys/mypoll_utl.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "sys/mypoll_epoll.h"
#include "sys/signal_utl.h"
#include "sys/socket_utl.h"
#include "sys/sysrun_utl.h"
#include "sys/time_utl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

// The signal handler reads these with plain lock-free atomics only.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<MyPoll *>::is_always_lock_free);
static_assert(std::atomic<MyPollFd *>::is_always_lock_free);

namespace {

// The poller whose slots the process signal handler counts into, and the
// number of handlers inside right now (MyPoll_Destroy waits for them).
std::atomic<MyPoll *> g_sig_poller{nullptr};
std::atomic<uint32_t> g_sig_active{0};

uint64_t _mypoll_mono_clock(void *) { return TM_GetMonoNs(); }

// The handle as 32-bit words, each read and written atomically: the loop
// copies it while another thread may be replacing it (the version count
// tells the loop when its copy is torn).
constexpr size_t kUserWords = MYPOLL_USER_SIZE / sizeof(uint32_t);

std::atomic_ref<uint32_t> _mypoll_user_word(const MyPollFd *e, size_t i)
{
    auto *words = reinterpret_cast<uint32_t *>(const_cast<unsigned char *>(e->user));
    return std::atomic_ref<uint32_t>(words[i]);
}

void _mypoll_user_store(MyPollFd *e, const void *user)
{
    uint32_t w[kUserWords];
    std::memcpy(w, user, sizeof(w));
    for (size_t i = 0; i < kUserWords; i++) _mypoll_user_word(e, i).store(w[i], std::memory_order_release);
}

void _mypoll_user_load(const MyPollFd *e, void *out)
{
    uint32_t w[kUserWords];
    for (size_t i = 0; i < kUserWords; i++) w[i] = _mypoll_user_word(e, i).load(std::memory_order_acquire);
    std::memcpy(out, w, sizeof(w));
}

// Under the mutex: whether the handle differs from user.
bool _mypoll_user_differs(const MyPollFd *e, const void *user)
{
    unsigned char cur[MYPOLL_USER_SIZE];
    _mypoll_user_load(e, cur);
    return std::memcmp(cur, user, MYPOLL_USER_SIZE) != 0;
}

// The calling thread's copy for MyPoll_GetUserHandle.
alignas(8) thread_local unsigned char t_user_copy[MYPOLL_USER_SIZE];

thread_local uint32_t t_batch = 0;

void _mypoll_wake_byte(MyPoll *poller, char byte)
{
    if (poller->wake_wr < 0) return;
    // A full pair already holds a wake-up; nothing else can go wrong here.
    ssize_t n = write(poller->wake_wr, &byte, 1);
    (void)n;
}

MyPollFd *_mypoll_new_entry()
{
    void *mem = MEM_MALLOC(sizeof(MyPollFd));
    if (!mem) return nullptr;
    MyPollFd *e = new (mem) MyPollFd{};
    std::memset(e->user, 0, sizeof(e->user));
    static_assert(MYPOLL_USER_SIZE % sizeof(uint32_t) == 0 && alignof(MyPollFd) >= alignof(uint32_t));
    return e;
}

void _mypoll_free_entry(MyPollFd *e)
{
    e->~MyPollFd();
    MEM_FREE(e);
}

std::atomic<MyPollFd *> *_mypoll_slot(MyPoll *poller, int fd)
{
    if (fd < 0 || static_cast<uint32_t>(fd) >= MYPOLL_FD_LIMIT) return nullptr;
    const uint32_t n = static_cast<uint32_t>(fd);
    MyPollChunk *chunk = poller->dir[n >> MYPOLL_CHUNK_SHIFT].load(std::memory_order_acquire);
    return chunk ? &chunk->slots[n & (MYPOLL_CHUNK_SIZE - 1)] : nullptr;
}

// Under the mutex: the slot of fd, making its chunk when missing.
std::atomic<MyPollFd *> *_mypoll_make_slot(MyPoll *poller, int fd)
{
    if (fd < 0 || static_cast<uint32_t>(fd) >= MYPOLL_FD_LIMIT) return nullptr;
    const uint32_t n = static_cast<uint32_t>(fd);
    const uint32_t c = n >> MYPOLL_CHUNK_SHIFT;
    MyPollChunk *chunk = poller->dir[c].load(std::memory_order_relaxed);
    if (!chunk) {
        void *mem = MEM_MALLOC(sizeof(MyPollChunk));
        if (!mem) return nullptr;
        chunk = new (mem) MyPollChunk{};
        poller->dir[c].store(chunk, std::memory_order_release);
        if (poller->chunk_count.load(std::memory_order_relaxed) < c + 1)
            poller->chunk_count.store(c + 1, std::memory_order_release);
    }
    return &chunk->slots[n & (MYPOLL_CHUNK_SIZE - 1)];
}

// Under the mutex: the entry of fd, created empty (no events, no callback,
// zero handle) when missing.
MyPollFd *_mypoll_get_fd(MyPoll *poller, int fd, bool *created)
{
    if (created) *created = false;
    std::atomic<MyPollFd *> *slot = _mypoll_make_slot(poller, fd);
    if (!slot) return nullptr;
    MyPollFd *e = slot->load(std::memory_order_relaxed);
    if (e) return e;
    e = _mypoll_new_entry();
    if (!e) return nullptr;
    slot->store(e, std::memory_order_seq_cst);
    if (created) *created = true;
    return e;
}

// Under the mutex, after the entry left its slot. The loop holds entries
// only while its dispatch flag is set; the flag is set before it reads any
// slot and our check follows the clearing of the slot (both sequentially
// consistent), so either the loop can no longer find the entry or we see the
// flag and leave the entry for the loop to free between batches.
void _mypoll_retire(MyPoll *poller, MyPollFd *e)
{
    if (!(poller->flags.load(std::memory_order_seq_cst) & MYPOLL_F_DISPATCH)) {
        _mypoll_free_entry(e);
        return;
    }
    MyPollFd *head = poller->retired.load(std::memory_order_relaxed);
    do {
        e->retired_next = head;
    } while (!poller->retired.compare_exchange_weak(head, e, std::memory_order_release, std::memory_order_relaxed));
}

void _mypoll_unlink(MyPoll *poller, int fd)
{
    std::atomic<MyPollFd *> *slot = _mypoll_slot(poller, fd);
    if (!slot) return;
    MyPollFd *e = slot->exchange(nullptr, std::memory_order_seq_cst);
    if (e) _mypoll_retire(poller, e);
}

void _mypoll_free_table(MyPoll *poller)
{
    for (uint32_t c = 0; c < MYPOLL_DIR_SIZE; c++) {
        MyPollChunk *chunk = poller->dir[c].load(std::memory_order_relaxed);
        if (!chunk) continue;
        for (auto &slot : chunk->slots) {
            MyPollFd *e = slot.load(std::memory_order_relaxed);
            if (e) _mypoll_free_entry(e);
        }
        chunk->~MyPollChunk();
        MEM_FREE(chunk);
        poller->dir[c].store(nullptr, std::memory_order_relaxed);
    }
    mypoll_reclaim(poller);
}

int _mypoll_backend_create(MyPoll *poller)
{
    const MyPollOps *ops = mypoll_epoll_GetOps();
    if (ops->create(poller) < 0) return RC_ERROR;
    poller->ops = ops;
    return 0;
}

int _mypoll_backend_add(MyPoll *poller, int fd, uint32_t bits)
{
    int r = poller->ops->add(poller, fd, bits);
    if (r == 0 && !(poller->ops->flags & MYPOLL_OPS_NO_WAKE) && !(poller->flags.load() & MYPOLL_F_DISPATCH))
        _mypoll_wake_byte(poller, '1');
    return r;
}

int _mypoll_backend_set(MyPoll *poller, int fd, uint32_t bits)
{
    int r = poller->ops->set(poller, fd, bits);
    if (r == 0 && !(poller->ops->flags & MYPOLL_OPS_NO_WAKE) && !(poller->flags.load() & MYPOLL_F_DISPATCH))
        _mypoll_wake_byte(poller, '1');
    return r;
}

// The read end's callback: drains the wake bytes, then hands out what other
// threads and the signal handler left for the loop.
int _mypoll_wakeup_cb(MyPoll *poller, int, uint32_t, void *)
{
    char buf[256];
    Socket_Read(poller->wake_rd, buf, sizeof(buf), 0);

    int result = 0;
    MyPollNotifyFunc notify;
    uint32_t flags = 0;
    // The block is copied with the function: MyPoll_SetNotifyProcessor may
    // rewrite it on another thread while the processor runs.
    alignas(8) unsigned char arg[MYPOLL_NOTIFY_ARG_SIZE];
    MUTEX_LOCK(&poller->mutex);
    notify = poller->notify_func;
    if (notify) {
        flags = poller->notify_flags;
        poller->notify_flags = 0;
        std::memcpy(arg, poller->notify_arg, sizeof(arg));
    }
    MUTEX_Unlock(&poller->mutex);
    if (notify && flags) result = notify(poller, flags, arg);

    for (int s = 0; s < MYPOLL_SIGNAL_MAX; s++) {
        MyPollSignal &slot = poller->signals[s];
        MyPollSignalFunc fn = slot.func.load(std::memory_order_acquire);
        if (!fn || slot.pending.load(std::memory_order_relaxed) == 0) continue;
        slot.pending.exchange(0);
        int r = fn(s);
        if (r < 0) {
            result |= r;
            break;
        }
    }

    if (poller->close_req.exchange(0, std::memory_order_acquire)) {
        bool waiting = false;
        const uint32_t chunks = poller->chunk_count.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < chunks * MYPOLL_CHUNK_SIZE; i++) {
            MyPollFd *e = mypoll_entry(poller, static_cast<int>(i));
            if (!e || !(e->state.load(std::memory_order_acquire) & MYPOLL_ST_CLOSE)) continue;
            MyPollEventFunc cb;
            alignas(8) unsigned char user[MYPOLL_USER_SIZE];
            uint32_t seq;
            mypoll_read(e, &cb, user, &seq);
            if (!cb) {
                waiting = true;  // asked before it was registered: keep it for a later wake
                continue;
            }
            e->state.fetch_and(static_cast<uint8_t>(~MYPOLL_ST_CLOSE));
            cb(poller, static_cast<int>(i), MYPOLL_EV_CLOSE, user);
        }
        if (waiting) poller->close_req.store(1, std::memory_order_release);
    }
    return result;
}

void _mypoll_signal_handler(int signo)
{
    const int saved = errno;
    g_sig_active.fetch_add(1);
    MyPoll *poller = g_sig_poller.load();
    if (poller && signo >= 0 && signo < MYPOLL_SIGNAL_MAX) {
        poller->signals[signo].pending.fetch_add(1);
        _mypoll_wake_byte(poller, '0');
    }
    g_sig_active.fetch_sub(1);
    errno = saved;
}

int _mypoll_exit_signal(int)
{
    void (*fn)(int) = IC_GetExitFunc();
    if (fn)
        fn(0);
    else
        SysrunUtl_Exit(0);
    return 0;
}

}  // namespace

// --- back-end helpers --------------------------------------------------------

MyPollFd *mypoll_entry(MyPoll *poller, int fd)
{
    std::atomic<MyPollFd *> *slot = _mypoll_slot(poller, fd);
    return slot ? slot->load(std::memory_order_seq_cst) : nullptr;
}

uint64_t mypoll_now(MyPoll *poller) { return poller->clock(poller->clock_arg); }

void mypoll_reclaim(MyPoll *poller)
{
    if (!poller->retired.load(std::memory_order_relaxed)) return;
    MyPollFd *e = poller->retired.exchange(nullptr, std::memory_order_acquire);
    while (e) {
        MyPollFd *next = e->retired_next;
        _mypoll_free_entry(e);
        e = next;
    }
}

uint32_t mypoll_next_seq(MyPoll *poller) { return ++poller->next_seq; }

void mypoll_batch_begin()
{
    // 0 stays the mark of a thread without a loop.
    if (++t_batch == 0) t_batch = 1;
}

// The version count without fences: the writer stores every field with
// release after making the count odd, and the loop loads every field with
// acquire. A field the loop finds new therefore shows it the odd count when
// it reads the count again, so a torn copy is always seen and taken again.
void mypoll_write_begin(MyPollFd *e)
{
    e->ver.store(e->ver.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void mypoll_write_end(MyPollFd *e)
{
    e->ver.store(e->ver.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void mypoll_read(const MyPollFd *e, MyPollEventFunc *cb, void *user, uint32_t *seq)
{
    for (;;) {
        const uint32_t v = e->ver.load(std::memory_order_acquire);
        if (v & 1) {
            // A writer is between its two steps; it holds the mutex for a
            // few stores only.
            sched_yield();
            continue;
        }
        *cb = e->callback.load(std::memory_order_acquire);
        *seq = e->seq.load(std::memory_order_acquire);
        _mypoll_user_load(e, user);
        if (e->ver.load(std::memory_order_relaxed) == v) return;
    }
}

// --- interface ---------------------------------------------------------------

MyPoll *MyPoll_Create()
{
    void *mem = MEM_MALLOC(sizeof(MyPoll));
    if (!mem) return nullptr;
    MyPoll *poller = new (mem) MyPoll{};
    poller->wake_wr = -1;
    poller->wake_rd = -1;
    poller->tick_ms.store(-1);
    poller->clock = _mypoll_mono_clock;
    MUTEX_InitRecursive(&poller->mutex);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        ERR_SET(RC_CANNOT_OPEN, "wake socket pair");
        MyPoll_Destroy(poller);
        return nullptr;
    }
    poller->wake_wr = pair[0];
    poller->wake_rd = pair[1];

    // The first chunk stands for the table's initial 1024 slots.
    MUTEX_LOCK(&poller->mutex);
    const bool table = _mypoll_make_slot(poller, 0) != nullptr;
    MUTEX_Unlock(&poller->mutex);
    if (!table || _mypoll_backend_create(poller) < 0 ||
        MyPoll_SetEvent(poller, poller->wake_rd, MYPOLL_EV_READ, _mypoll_wakeup_cb, nullptr) < 0) {
        MyPoll_Destroy(poller);
        return nullptr;
    }
    return poller;
}

void MyPoll_Destroy(MyPoll *poller)
{
    if (!poller) return;
    MyPoll *self = poller;
    g_sig_poller.compare_exchange_strong(self, nullptr);
    // A handler may have picked this poller up just before; let it finish.
    while (g_sig_active.load() != 0) sched_yield();

    if (poller->ops) poller->ops->destroy(poller);
    if (poller->wake_wr >= 0) close(poller->wake_wr);
    if (poller->wake_rd >= 0) close(poller->wake_rd);
    _mypoll_free_table(poller);
    MUTEX_Destroy(&poller->mutex);
    poller->~MyPoll();
    MEM_FREE(poller);
}

int MyPoll_Run(MyPoll *poller)
{
    if (!poller || !poller->ops) return ERR_FAIL(RC_BAD_PARAMS, "poller", __FILE_NAME__);
    const int r = poller->ops->run(poller);
    // The thread runs no loop any more: what it does next is in no batch.
    t_batch = 0;
    return r;
}

int MyPoll_SetEvent(MyPoll *poller, int fd, uint32_t events, MyPollEventFunc func, const void *user)
{
    if (!poller) return -1;
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    bool created;
    MyPollFd *e = _mypoll_get_fd(poller, fd, &created);
    if (!e) return -1;
    const MyPollEventFunc old = e->callback.load(std::memory_order_relaxed);

    e->events = events;
    const bool gen = poller->flags.load() & MYPOLL_F_GEN;
    e->flags.store(gen ? MYPOLL_FD_GEN : 0);
    const bool new_user = user && _mypoll_user_differs(e, user);

    if (!func) {
        // Without a callback the descriptor is only known for a time-out or
        // a close request; it must not stay armed in the back end.
        mypoll_write_begin(e);
        if (new_user) _mypoll_user_store(e, user);
        e->callback.store(nullptr, std::memory_order_release);
        mypoll_write_end(e);
        if (old) poller->ops->del(poller, fd);
        return 0;
    }
    if (old) {
        if (func == old && !new_user) return _mypoll_backend_set(poller, fd, events);
        // Another callback or handle: events the loop has already fetched
        // belong to the old pair and are dropped by their sequence.
        mypoll_write_begin(e);
        if (new_user) _mypoll_user_store(e, user);
        e->callback.store(func, std::memory_order_release);
        e->seq.store(mypoll_next_seq(poller), std::memory_order_release);
        mypoll_write_end(e);
        return _mypoll_backend_set(poller, fd, events);
    }
    // A new registration: events still in flight for an earlier one carry an
    // older sequence and are dropped.
    mypoll_write_begin(e);
    if (new_user) _mypoll_user_store(e, user);
    e->seq.store(mypoll_next_seq(poller), std::memory_order_release);
    e->callback.store(func, std::memory_order_release);
    mypoll_write_end(e);
    int r = _mypoll_backend_add(poller, fd, events);
    if (r < 0) {
        mypoll_write_begin(e);
        e->callback.store(nullptr, std::memory_order_release);
        mypoll_write_end(e);
        if (created) _mypoll_unlink(poller, fd);
    }
    return r;
}

int MyPoll_AddEvent(MyPoll *poller, int fd, uint32_t bits)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!e) return ERR_FAIL(RC_ERROR, "descriptor not registered", __FILE_NAME__);
    if ((e->events & bits) == bits) return 0;
    return MyPoll_SetEvent(poller, fd, e->events | bits, e->callback.load(), nullptr);
}

int MyPoll_DelEvent(MyPoll *poller, int fd, uint32_t bits)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!e) return ERR_FAIL(RC_ERROR, "descriptor not registered", __FILE_NAME__);
    if (!(e->events & bits)) return 0;
    return MyPoll_SetEvent(poller, fd, e->events & ~bits, e->callback.load(), nullptr);
}

int MyPoll_ClearEvent(MyPoll *poller, int fd)
{
    return MyPoll_DelEvent(poller, fd, MYPOLL_EV_READ | MYPOLL_EV_WRITE | MYPOLL_EV_CLOSE);
}

int MyPoll_ModifyEvent(MyPoll *poller, int fd, uint32_t bits)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!e) return ERR_FAIL(RC_ERROR, "descriptor not registered", __FILE_NAME__);
    if (e->events == bits) return 0;
    return MyPoll_SetEvent(poller, fd, bits, e->callback.load(), nullptr);
}

int MyPoll_DelFd(MyPoll *poller, int fd)
{
    if (!poller) return 0;
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    poller->ops->del(poller, fd);  // fails harmlessly for a descriptor the back end never had
    _mypoll_unlink(poller, fd);
    return 0;
}

int MyPoll_ForgetFd(MyPoll *poller, int fd)
{
    if (!poller) return 0;
    // Only the descriptor's owner registers it, and the owner is here: a
    // descriptor it never registered (a connection served and closed in one
    // call) has no entry to take out, and none can appear meanwhile.
    if (!mypoll_entry(poller, fd)) return 0;
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    _mypoll_unlink(poller, fd);
    return 0;
}

MyPollEventFunc MyPoll_GetCallback(MyPoll *poller, int fd)
{
    if (!poller) return nullptr;
    MyPollFd *e = mypoll_entry(poller, fd);
    return e ? e->callback.load(std::memory_order_acquire) : nullptr;
}

void *MyPoll_GetUserHandle(MyPoll *poller, int fd)
{
    if (!poller) return nullptr;
    // Under the mutex the entry cannot be freed while it is copied; a
    // pointer into it would outlive a MyPoll_DelFd on another thread.
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!e) return nullptr;
    _mypoll_user_load(e, t_user_copy);
    return t_user_copy;
}

int MyPoll_ModifyUserHandle(MyPoll *poller, int fd, const void *user)
{
    if (!poller) return RC_NOT_FOUND;
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!e) return ERR_FAIL(RC_NOT_FOUND, "fd", __FILE_NAME__);
    if (!user || !_mypoll_user_differs(e, user)) return 0;
    const bool armed = e->callback.load(std::memory_order_relaxed) != nullptr;
    mypoll_write_begin(e);
    _mypoll_user_store(e, user);
    if (armed) e->seq.store(mypoll_next_seq(poller), std::memory_order_release);
    mypoll_write_end(e);
    // Re-armed under the new sequence: what the loop fetched for the old
    // handle is dropped, not handed the new one.
    return armed ? _mypoll_backend_set(poller, fd, e->events) : 0;
}

int MyPoll_SetTimeoutTime(MyPoll *poller, int fd, uint32_t seconds)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    MyPollFd *e = _mypoll_get_fd(poller, fd, nullptr);
    if (!e) return ERR_FAIL(RC_ERROR, "no entry for the descriptor", __FILE_NAME__);
    if (seconds == 0) {
        e->state.fetch_and(static_cast<uint8_t>(~MYPOLL_ST_IDLE));
        return 0;
    }
    e->idle_sec.store(seconds, std::memory_order_relaxed);
    e->last_active.store(mypoll_now(poller), std::memory_order_relaxed);
    e->state.fetch_or(MYPOLL_ST_IDLE, std::memory_order_release);
    return 0;
}

int MyPoll_SetEventResetTime(MyPoll *poller, int fd, int on)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    MyPollFd *e = _mypoll_get_fd(poller, fd, nullptr);
    if (!e) return ERR_FAIL(RC_ERROR, "no entry for the descriptor", __FILE_NAME__);
    if (on)
        e->state.fetch_or(MYPOLL_ST_RENEW);
    else
        e->state.fetch_and(static_cast<uint8_t>(~MYPOLL_ST_RENEW));
    return 0;
}

int MyPoll_SetTimeoutInterval(MyPoll *poller, int32_t ms)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    if (poller->tick_ms.load() == ms) return 0;
    poller->last_tick.store(mypoll_now(poller));
    poller->tick_ms.store(ms);
    return MyPoll_Wakeup(poller);
}

int MyPoll_ClearTimeoutInterval(MyPoll *poller)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    if (poller->tick_ms.load() < 0) return 0;
    poller->tick_ms.store(-1);
    return MyPoll_Wakeup(poller);
}

int MyPoll_AddTimeoutProcesser(MyPoll *poller, MyPollTimeoutFunc func, uintptr_t arg)
{
    if (!poller || !func) return ERR_FAIL(RC_BAD_PARAMS, "func", __FILE_NAME__);
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    for (MyPollProc &p : poller->procs) {
        if (p.func.load(std::memory_order_relaxed)) continue;
        p.arg.store(arg, std::memory_order_relaxed);
        p.func.store(func, std::memory_order_release);
        return 0;
    }
    return ERR_FAIL(RC_FULL, "no free processor slot", __FILE_NAME__);
}

int MyPoll_DelTimeoutProcesser(MyPoll *poller, MyPollTimeoutFunc func)
{
    if (!poller) return 0;
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    for (MyPollProc &p : poller->procs)
        if (p.func.load(std::memory_order_relaxed) == func) p.func.store(nullptr, std::memory_order_release);
    return 0;
}

int MyPoll_SetNotifyProcessor(MyPoll *poller, MyPollNotifyFunc func, const void *arg)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
    poller->notify_func = func;
    if (arg) std::memcpy(poller->notify_arg, arg, MYPOLL_NOTIFY_ARG_SIZE);
    return 0;
}

int MyPoll_Notify(MyPoll *poller, uint32_t flags)
{
    if (!poller) return 0;
    MUTEX_LOCK(&poller->mutex);
    const uint32_t was = poller->notify_flags;
    poller->notify_flags = was | flags;
    MUTEX_Unlock(&poller->mutex);
    // A non-empty set already has its wake byte on the way.
    if (was == 0) _mypoll_wake_byte(poller, '0');
    return 0;
}

int MyPoll_NotifyCloseFd(MyPoll *poller, int fd)
{
    if (!poller || fd < 0) return ERR_FAIL(RC_ERROR, "fd", __FILE_NAME__);
    {
        MutexGuard guard(&poller->mutex, __FILE_NAME__, __LINE__);
        MyPollFd *e = _mypoll_get_fd(poller, fd, nullptr);
        if (!e) return ERR_FAIL(RC_ERROR, "no entry for the descriptor", __FILE_NAME__);
        e->state.fetch_or(MYPOLL_ST_CLOSE, std::memory_order_release);
        poller->close_req.store(1, std::memory_order_release);
    }
    _mypoll_wake_byte(poller, '0');
    return 0;
}

int MyPoll_Wakeup(MyPoll *poller)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    _mypoll_wake_byte(poller, '0');
    return 0;
}

int MyPoll_StopDispatch(MyPoll *poller)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    poller->flags.fetch_or(MYPOLL_F_STOP);
    return 0;
}

int MyPoll_SetSignalProcessor(MyPoll *poller, int signo, MyPollSignalFunc func)
{
    if (signo < 0 || signo >= MYPOLL_SIGNAL_MAX) return ERR_FAIL(RC_OUT_OF_RANGE, "signal number", __FILE_NAME__);
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    poller->signals[signo].func.store(func, std::memory_order_release);
    g_sig_poller.store(poller);
    if (signo == 0) return 0;  // no signal carries number 0: nothing to install
    // No restart: an interrupted wait returns at once and the loop reads
    // the wake byte on its next wait.
    if (Signal_SetHandler(signo, 0, _mypoll_signal_handler) == SIG_ERR)
        return ERR_FAIL(RC_ERROR, std::strerror(errno), __FILE_NAME__);
    return 0;
}

int MyPoll_SetRcuState(MyPoll *poller, RcuCtx *rcu)
{
    if (!poller) return ERR_FAIL(RC_ERROR, "no poller", __FILE_NAME__);
    poller->rcu.store(rcu, std::memory_order_release);
    return 0;
}

int MyPoll_SetExitSignals(MyPoll *poller)
{
    int r = MyPoll_SetSignalProcessor(poller, SIGTERM, _mypoll_exit_signal);
    if (r < 0) return r;
    return MyPoll_SetSignalProcessor(poller, SIGINT, _mypoll_exit_signal);
}

uint32_t MyPoll_ThreadBatch() { return t_batch; }

void MyPoll_SetClock(MyPoll *poller, MyPollClockFunc clock, void *arg)
{
    if (!poller) return;
    poller->clock_arg = arg;
    poller->clock = clock ? clock : _mypoll_mono_clock;
}
