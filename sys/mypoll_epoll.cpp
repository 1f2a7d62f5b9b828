#include "sys/mypoll_epoll.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "sys/time_utl.h"

#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <unistd.h>

namespace {

struct EpollState {
    MyPoll *poller;
    int epfd;
};

EpollState *_epoll_state(MyPoll *poller) { return static_cast<EpollState *>(poller->backend); }

// The event data holds the descriptor and the sequence of the registration
// it belongs to; the two 32-bit halves fit every ABI's 64-bit data word.
uint64_t _epoll_data(int fd, uint32_t seq) { return (static_cast<uint64_t>(seq) << 32) | static_cast<uint32_t>(fd); }

uint32_t _epoll_interest(uint32_t bits)
{
    uint32_t ev = 0;
    if (bits & MYPOLL_EV_READ) ev |= EPOLLIN;
    if (bits & MYPOLL_EV_WRITE) ev |= EPOLLOUT;
    return ev;
}

// Kernel bits to ours by name, so a platform with other numbers still
// delivers 1, 4, 8 and 16.
uint32_t _epoll_to_events(uint32_t ev)
{
    uint32_t out = 0;
    if (ev & EPOLLIN) out |= MYPOLL_EV_READ;
    if (ev & EPOLLOUT) out |= MYPOLL_EV_WRITE;
    if (ev & EPOLLERR) out |= MYPOLL_EV_CLOSE;
    if (ev & EPOLLHUP) out |= MYPOLL_EV_HUP;
    return out;
}

int _epoll_ctl(EpollState *st, int op, int fd, uint32_t bits, uint32_t seq)
{
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = _epoll_interest(bits);
    ev.data.u64 = _epoll_data(fd, seq);
    return epoll_ctl(st->epfd, op, fd, &ev);
}

const MyPollOps kEpollOps = {
    MYPOLL_OPS_NO_WAKE, mypoll_epoll_Create, mypoll_epoll_Destroy, mypoll_epoll_Add,
    mypoll_epoll_Set,   mypoll_epoll_Del,    mypoll_epoll_Run,
};

}  // namespace

const MyPollOps *mypoll_epoll_GetOps() { return &kEpollOps; }

int mypoll_epoll_Create(MyPoll *poller)
{
    void *mem = MEM_MALLOC(sizeof(EpollState));
    if (!mem) {
        ERR_SET(RC_NO_MEMORY, "epoll state");
        return RC_NO_MEMORY;
    }
    EpollState *st = static_cast<EpollState *>(mem);
    st->poller = poller;
    // Close-on-exec: the daemon runs shell commands, which must not inherit it.
    st->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (st->epfd < 0) {
        MEM_FREE(st);
        ERR_SET(RC_CANNOT_OPEN, std::strerror(errno));
        return RC_CANNOT_OPEN;
    }
    poller->backend = st;
    return 0;
}

void mypoll_epoll_Destroy(MyPoll *poller)
{
    EpollState *st = _epoll_state(poller);
    if (!st) return;
    if (st->epfd >= 0) close(st->epfd);
    MEM_FREE(st);
    poller->backend = nullptr;
}

// Add and set run under the poller's mutex, with the entry already holding
// the sequence to carry.
int mypoll_epoll_Add(MyPoll *poller, int fd, uint32_t bits)
{
    EpollState *st = _epoll_state(poller);
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!st || !e) {
        ERR_SET(RC_BAD_PARAMS, "no back end");
        return RC_BAD_PARAMS;
    }
    const uint32_t seq = e->seq.load(std::memory_order_relaxed);
    if (_epoll_ctl(st, EPOLL_CTL_ADD, fd, bits, seq) == 0) return 0;
    // Still armed from a registration that was dropped without removing it
    // (the descriptor went through dup2): take it over with the new data.
    if (errno == EEXIST && _epoll_ctl(st, EPOLL_CTL_MOD, fd, bits, seq) == 0) return 0;
    return ERR_FAIL(RC_ERROR, std::strerror(errno), __FILE_NAME__);
}

int mypoll_epoll_Set(MyPoll *poller, int fd, uint32_t bits)
{
    EpollState *st = _epoll_state(poller);
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!st || !e) {
        ERR_SET(RC_BAD_PARAMS, "no back end");
        return RC_BAD_PARAMS;
    }
    if (_epoll_ctl(st, EPOLL_CTL_MOD, fd, bits, e->seq.load(std::memory_order_relaxed)) == 0) return 0;
    if (errno != ENOENT) return ERR_FAIL(RC_ERROR, std::strerror(errno), __FILE_NAME__);
    // The kernel forgot it: the descriptor was closed, and its number now
    // names another file. That is a new registration.
    const uint32_t seq = mypoll_next_seq(poller);
    mypoll_write_begin(e);
    e->seq.store(seq, std::memory_order_release);
    mypoll_write_end(e);
    if (_epoll_ctl(st, EPOLL_CTL_ADD, fd, bits, seq) == 0) return 0;
    return ERR_FAIL(RC_ERROR, std::strerror(errno), __FILE_NAME__);
}

int mypoll_epoll_Del(MyPoll *poller, int fd)
{
    EpollState *st = _epoll_state(poller);
    if (!st) return RC_BAD_PARAMS;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    return epoll_ctl(st->epfd, EPOLL_CTL_DEL, fd, &ev);
}

namespace {

int _epoll_dispatch(MyPoll *poller, int fd, uint32_t events, uint32_t seq, uint32_t gen)
{
    MyPollFd *e = mypoll_entry(poller, fd);
    if (!e) return 0;
    // The callback gets a handle and the callback of one registration,
    // copied together: another thread may be replacing both right now.
    MyPollEventFunc cb;
    alignas(8) unsigned char user[MYPOLL_USER_SIZE];
    uint32_t now_seq;
    mypoll_read(e, &cb, user, &now_seq);
    // Another registration now, or changed since the batch was stamped.
    if (now_seq != seq) return 0;
    if ((e->flags.load(std::memory_order_relaxed) & MYPOLL_FD_GEN) != (gen ? MYPOLL_FD_GEN : 0)) return 0;
    if (!cb) return 0;
    if (e->state.load(std::memory_order_relaxed) & MYPOLL_ST_RENEW)
        e->last_active.store(mypoll_now(poller), std::memory_order_relaxed);
    return cb(poller, fd, events, user);
}

}  // namespace

int mypoll_epoll_Dispatch(MyPoll *poller, int fd, uint32_t events, uint32_t seq, uint32_t gen)
{
    RcuCtx *rcu = poller->rcu.load(std::memory_order_acquire);
    if (!rcu) return _epoll_dispatch(poller, fd, events, seq, gen);
    // The section opens before the entry is looked up: an owner on another
    // thread that removes the descriptor and then frees its handle's object
    // through the domain cannot free it under a callback already on its way.
    const unsigned epoch = RCU_ReadLock(rcu);
    const int r = _epoll_dispatch(poller, fd, events, seq, gen);
    RCU_ReadUnlock(rcu, epoch);
    return r;
}

int mypoll_epoll_Tick(MyPoll *poller)
{
    const int32_t period = poller->tick_ms.load(std::memory_order_relaxed);
    if (period < 0) return 0;
    uint64_t now = mypoll_now(poller);
    const uint64_t last = poller->last_tick.load(std::memory_order_relaxed);
    if (now - last < static_cast<uint64_t>(period) * OSTick_PerMs) return 0;
    poller->last_tick.store(now, std::memory_order_relaxed);

    RcuCtx *rcu = poller->rcu.load(std::memory_order_acquire);
    const unsigned epoch = rcu ? RCU_ReadLock(rcu) : 0;
    for (MyPollProc &p : poller->procs) {
        MyPollTimeoutFunc fn = p.func.load(std::memory_order_acquire);
        if (fn) fn(poller, p.arg.load(std::memory_order_relaxed));
    }
    // The whole table is walked: time-outs are armed and disarmed from any
    // thread under the poller's mutex only, and a list of armed entries
    // would need that mutex on the loop thread as well. A tick comes at
    // most once per period and the table holds a few chunks.
    const uint32_t chunks = poller->chunk_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < chunks * MYPOLL_CHUNK_SIZE; i++) {
        MyPollFd *e = mypoll_entry(poller, static_cast<int>(i));
        if (!e || !(e->state.load(std::memory_order_acquire) & MYPOLL_ST_IDLE)) continue;
        now = mypoll_now(poller);
        const uint64_t idle = static_cast<uint64_t>(e->idle_sec.load(std::memory_order_relaxed)) * OSTick_PerSec;
        // Not renewed here: the event repeats on every tick until the owner
        // renews or disarms it.
        if (now - e->last_active.load(std::memory_order_relaxed) <= idle) continue;
        MyPollEventFunc cb;
        alignas(8) unsigned char user[MYPOLL_USER_SIZE];
        uint32_t seq;
        mypoll_read(e, &cb, user, &seq);
        if (cb) cb(poller, static_cast<int>(i), MYPOLL_EV_TIMEOUT, user);
    }
    if (rcu) RCU_ReadUnlock(rcu, epoch);
    return 0;
}

int mypoll_epoll_Run(MyPoll *poller)
{
    EpollState *st = _epoll_state(poller);
    if (!st) {
        ERR_SET(RC_BAD_PARAMS, "no back end");
        return RC_BAD_PARAMS;
    }
    struct epoll_event evs[MYPOLL_MAX_EVENTS];
    bool wait_failed = false;
    for (;;) {
        poller->flags.fetch_and(~(MYPOLL_F_STOP | MYPOLL_F_DISPATCH));
        // Nothing of the last batch is held any more.
        mypoll_reclaim(poller);
        const int n = epoll_wait(st->epfd, evs, MYPOLL_MAX_EVENTS, poller->tick_ms.load(std::memory_order_relaxed));
        // Set before any slot is read: registrations on other threads now
        // leave removed entries to us.
        poller->flags.fetch_or(MYPOLL_F_DISPATCH);
        if (n < 0) {
            // EINTR is a signal's wake-up. Any other failure would come back
            // on every pass: it is recorded once, until a wait succeeds.
            if (errno != EINTR && !wait_failed) {
                ERR_FAIL(RC_ERROR, std::strerror(errno), __FILE_NAME__);
                wait_failed = true;
            }
            continue;
        }
        wait_failed = false;
        mypoll_batch_begin();
        mypoll_epoll_Tick(poller);
        const uint32_t gen = (poller->flags.fetch_xor(MYPOLL_F_GEN) & MYPOLL_F_GEN) ? 1 : 0;
        if (n == 0) continue;
        for (int i = 0; i < n; i++) {
            MyPollFd *e = mypoll_entry(poller, static_cast<int>(static_cast<uint32_t>(evs[i].data.u64)));
            if (e) e->flags.store(gen ? MYPOLL_FD_GEN : 0, std::memory_order_relaxed);
        }
        for (int i = 0; i < n; i++) {
            if (poller->flags.load(std::memory_order_relaxed) & MYPOLL_F_STOP) break;
            const uint64_t data = evs[i].data.u64;
            const int r =
                mypoll_epoll_Dispatch(poller, static_cast<int>(static_cast<uint32_t>(data)),
                                      _epoll_to_events(evs[i].events), static_cast<uint32_t>(data >> 32), gen);
            if (r < 0) {
                poller->flags.fetch_and(~MYPOLL_F_DISPATCH);
                mypoll_reclaim(poller);
                return r;
            }
        }
    }
}
