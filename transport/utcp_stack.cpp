// The stack object and the socket interface over its handles: create,
// bind, listen, accept, connect, receive, send, close, options and the
// application's events, with the texts its log lines name handles by.
#include "transport/utcp_internal.h"

#include "base/ic_bs.h"
#include "base/random_utl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// UTCP_OPTION_BUFFER clamps a handle's buffer size to this. It equals 65535 << 14, the most a
// 16-bit window field can express with a scale shift of 14.
constexpr uint32_t kMaxBuffer = 1073725440u;

// Returns nanoseconds that clock adjustments neither step nor slew. UTCP_Now divides whatever the
// clock returns by 10,000,000, so a clock given to UTCP_SetClock has to count nanoseconds as well.
uint64_t _default_clock(void *)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Logging.

void _utcp_log(const UtcpStack *s, uint32_t bit, const char *fmt, ...)
{
    // The mask is tested before any formatting, but the caller has already built its arguments by
    // then, including the connection texts. _utcp_migrate tests the mask itself first to avoid
    // that cost.
    if (!(s->log_mask & bit)) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished line goes through "%s" so that a percent sign in it is not read as a format
    // again. Text beyond 511 characters has been cut off by vsnprintf.
    IC_Print(32, "%s", line);
}

namespace {

// Compares 16 bytes for family 10 and the first 4 otherwise, so what lies in the tail of an IPv4
// handle's address array does not count.
bool _addr_set(const UtcpHandle *h, const uint8_t *a)
{
    static const uint8_t zero[16] = {};
    return std::memcmp(a, zero, h->family == 10 ? 16 : 4) != 0;
}

// The buffer must hold INET6_ADDRSTRLEN bytes. The result points into it, or to a literal when the
// conversion fails, so it must not outlive the buffer.
const char *_ntop(const UtcpHandle *h, const uint8_t *a, char *buf)
{
    return inet_ntop(h->family == 10 ? AF_INET6 : AF_INET, a, buf, INET6_ADDRSTRLEN) ? buf : "?";
}

}  // namespace

const char *_utcp_conn_text(const UtcpHandle *h, char *buf, uint32_t size)
{
    bool lset = _addr_set(h, h->local_addr) || h->local_port;
    bool pset = _addr_set(h, h->peer_addr) || h->peer_port;
    if (!lset && !pset) {
        snprintf(buf, size, "initial");
        return buf;
    }
    const uint8_t *a1 = h->local_addr, *a2 = h->peer_addr;
    uint16_t p1 = h->local_port, p2 = h->peer_port;
    bool second = pset;
    if (h->passive) {
        a1 = h->peer_addr;
        a2 = h->local_addr;
        p1 = h->peer_port;
        p2 = h->local_port;
        second = lset;
    }
    // Two buffers are needed because both addresses are arguments of the same snprintf call; a
    // shared one would print the same address twice.
    char t1[INET6_ADDRSTRLEN], t2[INET6_ADDRSTRLEN];
    if (!second) {
        snprintf(buf, size, "%s/%hu --> None", _ntop(h, a1, t1), ntohs(p1));
    } else {
        snprintf(buf, size, "%s/%hu --> %s/%hu", _ntop(h, a1, t1), ntohs(p1), _ntop(h, a2, t2), ntohs(p2));
    }
    return buf;
}

// Only UTCP_Connect in this file sets the role to 1, so a handle that is merely created or bound
// is still logged as a server.
const char *_utcp_role(const UtcpHandle *h, bool capital)
{
    if (h->role) return capital ? "Client" : "client";
    return capital ? "Server" : "server";
}

const char *_utcp_state_name(int state)
{
    // Indexed by the numeric state, so the order must follow the UTCP state constants, and a new
    // state needs its name in the same position.
    static const char *const names[UTCP_STATE_COUNT] = {"CLOSED",      "LISTEN",    "SYNSENT",  "SYNRECEIVED",
                                                        "ESTABLISHED", "CLOSEWAIT", "FINWAIT1", "CLOSING",
                                                        "LASTACK",     "FINWAIT2",  "TIMEWAIT"};
    return state >= 0 && state < UTCP_STATE_COUNT ? names[state] : "?";
}

const char *_utcp_event_name(int ev)
{
    static const char *const names[UTCP_EV_COUNT] = {"SYN", "SYNACK", "FIN", "ACK", "RST", "NONE", "TIMEOUT"};
    return ev >= 0 && ev < UTCP_EV_COUNT ? names[ev] : "?";
}

// Changes the state and logs it, nothing more. Table entries, timers and list membership that
// belong to the new state are the caller's work, as UTCP_Connect shows after moving to SYNSENT.
void _utcp_migrate(UtcpHandle *h, int state)
{
    int old = h->state;
    h->state = static_cast<uint8_t>(state);
    if (h->stack->log_mask & UTCP_LOG_EVENT) {
        char ct[128];
        _utcp_log(h->stack, UTCP_LOG_EVENT, "%s [%s] state migrated: %s -> %s.\r\n", _utcp_role(h, true),
                  _utcp_conn_text(h, ct, sizeof ct), _utcp_state_name(old), _utcp_state_name(state));
    }
}

namespace {

void _addr_text(const UtcpHandle *h, const uint8_t *a, uint16_t port, char *buf, uint32_t size)
{
    char t[INET6_ADDRSTRLEN];
    snprintf(buf, size, "%s %s/%hu/%hu", h->family == 10 ? "IPv6" : "IPv4", _ntop(h, a, t), ntohs(port),
             static_cast<unsigned short>(0));
}

}  // namespace

// ---------------------------------------------------------------------------
// Events.

uint32_t _utcp_levels(UtcpHandle *h)
{
    // Works out readiness from the handle's present state and queues without remembering earlier
    // results, so it can be asked again after any change. _utcp_membership and _interest_test
    // compare the result with the application's interest.
    uint32_t lv = 0;
    switch (h->state) {
    case UTCP_LISTEN:
        if (h->queued) lv |= UTCP_READABLE;
        if (h->status & UTCP_ST_ERROR) lv |= UTCP_ERROR;
        return lv;
    case UTCP_CLOSED:
    case UTCP_SYNSENT:
    case UTCP_SYNRECEIVED:
    case UTCP_ESTABLISHED:
        if (h->recvq.first) lv |= UTCP_READABLE;
        // Both sides count packets, not bytes: with a cwnd of 10, the handle is writable while at
        // most 9 packets are counted in send_count. After a shutdown of the sending it is never
        // reported writable.
        if (h->send_count < h->cwnd && !(h->status & UTCP_ST_WR_SHUT)) lv |= UTCP_WRITABLE;
        if (h->status & UTCP_ST_ERROR) lv |= UTCP_ERROR;
        return lv;
    // Only an application that shut down its writing still holds a handle
    // here: it reads on until the peer's FIN and writes nothing more.
    case UTCP_FINWAIT1:
    case UTCP_FINWAIT2:
        if (h->recvq.first) lv |= UTCP_READABLE;
        if (h->status & UTCP_ST_ERROR) lv |= UTCP_ERROR;
        return lv;
    // CLOSEWAIT, CLOSING, LASTACK and TIMEWAIT land here. They report readable and error whatever
    // the queue holds, so an application waiting for either is woken even when no data is left.
    default: return UTCP_READABLE | UTCP_ERROR;
    }
}

void _utcp_membership(UtcpHandle *h)
{
    // With no callback or a closed handle, the event list is left exactly as it is, with neither a
    // join nor a leave. Code that removes the callback must take the handle off the list itself,
    // as UTCP_Close does.
    if (!h->callback || (h->status & UTCP_ST_CLOSED)) return;
    if (_utcp_levels(h) & h->interest) {
        _utcp_list_join(h, UTCP_L_EVENT, 0);
    } else {
        _utcp_list_leave(h, UTCP_L_EVENT);
    }
}

// Calls the application with the handle lock released and a reference held,
// so the callback may close the handle.
void _utcp_notify(UtcpHandle *h, int events, int cause)
{
    UtcpEventFn cb = h->callback;
    // Taken while the lock is held: the application may change its interest
    // from another thread as soon as the lock is released.
    const int wanted = events & static_cast<int>(h->interest);
    if (cb && wanted) {
        _utcp_ref(h);
        // The lock can be held several levels deep, and every level must be released or other
        // threads would stay blocked during the callback. The same number is taken again
        // afterwards, so the callers' own unlocks still balance.
        unsigned depth = MUTEX_GetDepth(&h->lock);
        for (unsigned i = 0; i < depth; i++) MUTEX_Unlock(&h->lock);
        cb(h, wanted, cause, h->user);
        for (unsigned i = 0; i < depth; i++) MUTEX_LOCK(&h->lock);
        // The callback may have read, sent or changed its interest, so the membership from before
        // the call can no longer be relied on.
        _utcp_membership(h);
        _utcp_unref(h);
    }
}

// ---------------------------------------------------------------------------
// The stack.

int UTCP_Init(UtcpStack *s)
{
    // Zeroing comes first because it would wipe anything constructed earlier. The counters and
    // atomics are then built in place, since zeroed bytes alone do not make them live objects.
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    new (&s->counters) UtcpCounters();
    RCU_Init(&s->rcu);
    s->wheel = VCLOCK_Create(1);
    _utcp_fsm_init();
    const bool tables = _utcp_tables_init(s);
    s->clock = _default_clock;
    // Keys the initial sequence numbers and the cookies, so that a blind
    // sender can predict neither.
    RANDOM_FillBytes(s->secret, sizeof s->secret);
    s->limits = kUtcpDefaultLimits;
    new (&s->conns) std::atomic<uint32_t>(0);
    new (&s->held) std::atomic<uint32_t>(0);
    // Failures are judged only here, after all fields have been set, so one call to UTCP_Fini can
    // undo whichever part succeeded.
    if (!s->wheel || !tables) {
        UTCP_Fini(s);
        return -10;
    }
    return 0;
}

void UTCP_Fini(UtcpStack *s)
{
    _utcp_tables_fini(s);
    // The wheel is null when UTCP_Init failed to create it and called this function to clean up.
    if (s->wheel) VCLOCK_Destroy(s->wheel);
    s->wheel = nullptr;
}

void UTCP_SetOutputHook(UtcpStack *s, UtcpOutputFn fn)
{
    if (s) s->output = fn;
}
void UTCP_SetLogMask(UtcpStack *s, uint32_t mask)
{
    if (s) s->log_mask = mask;
}
void UTCP_SetRstEnable(UtcpStack *s, int on)
{
    // Only the lowest bit is switched; the other input flags keep their values.
    if (s) s->input_flags = static_cast<uint8_t>(on ? (s->input_flags | 1) : (s->input_flags & ~1));
}
void UTCP_SetWildcardPort(UtcpStack *s, uint16_t port_be)
{
    if (s) s->wildcard_port = port_be;
}
void UTCP_SetDefaultLocal(UtcpStack *s, uint32_t addr_be)
{
    if (s) s->default_local = addr_be;
}
void UTCP_SetClock(UtcpStack *s, UtcpClockFn fn, void *user)
{
    // A null clock is refused because UTCP_Now calls the pointer without testing it. The default
    // from UTCP_Init then stays in use.
    if (!s || !fn) return;
    s->clock = fn;
    s->clock_user = user;
}

uint32_t UTCP_ClosingCount(UtcpStack *s) { return s ? _utcp_list_count(s, UTCP_L_CLOSED) : 0; }

// One tick is 10 ms: a clock reading of 1,500,000,000 ns gives 150. Timer lengths in this file are
// in these ticks, which is why keepalive seconds are multiplied by 100.
uint64_t UTCP_Now(const UtcpStack *s) { return s->clock(s->clock_user) / 10000000ull; }

// ---------------------------------------------------------------------------
// Handles.

UtcpHandle *UTCP_Socket(UtcpStack *s, int family)
{
    // 2 and 10 are the Linux values of AF_INET and AF_INET6. The rest of the file tests for 10 and
    // treats everything else as IPv4, so no other family may get in here.
    if (!s || (family != 2 && family != 10)) return nullptr;
    UtcpHandle *h = _utcp_new_handle(s, family, 0);
    if (!h) return nullptr;
    _utcp_log(s, UTCP_LOG_EVENT, "Application has created a new handle.\r\n");
    return h;
}

int UTCP_Bind(UtcpHandle *h, const UtcpAddr *addr, uint16_t port_be)
{
    // Returns -13 for bad arguments, a family mismatch or a passive handle. Later failures use
    // other values, some of them positive, so callers must treat anything but 0 as failure.
    if (!h || !addr || addr->family != h->family || h->passive) return -13;
    UtcpStack *s = h->stack;
    unsigned ep = RCU_ReadLock(&s->rcu);
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    // Binding again is allowed. The old port is given up before the new one is obtained, so a
    // failure further down leaves the handle unbound and not on its former port.
    if (h->local_port) {
        _utcp_bind_remove(h);
        _utcp_port_release(s, h->local_port);
        h->local_port = 0;
    }
    int rc = 0;
    char at[96], ct[128];
    // Port 0 asks for an ephemeral port, and a 0 coming back means that none could be had. A port
    // named by the caller is reserved instead, and fails with -3.
    if (port_be == 0) {
        port_be = _utcp_port_ephemeral(s);
        if (port_be == 0) rc = EINVAL;
    } else if (_utcp_port_reserve(s, port_be) != 0) {
        rc = -3;
    }
    _addr_text(h, addr->addr, port_be, at, sizeof at);
    if (rc == 0) {
        // Address and port are stored before the handle enters the bind table, so the entry is
        // made with its final values.
        std::memcpy(h->local_addr, addr->addr, h->family == 10 ? 16 : 4);
        h->local_port = port_be;
        _utcp_bind_insert(h);
        _utcp_log(s, UTCP_LOG_EVENT, "Application is binding handle [%s] to %s.\r\n", _utcp_conn_text(h, ct, sizeof ct),
                  at);
    } else {
        std::memset(h->local_addr, 0, sizeof h->local_addr);
        std::memset(h->peer_addr, 0, sizeof h->peer_addr);
        h->local_port = h->peer_port = 0;
        _utcp_log(s, UTCP_LOG_ERROR, "Failed to bind to %s on handle [%s].\r\n", at, _utcp_conn_text(h, ct, sizeof ct));
    }
    RCU_ReadUnlock(&s->rcu, ep);
    return rc;
}

int UTCP_Listen(UtcpHandle *h, uint32_t backlog)
{
    // A handle must have a local port before it can listen, so UTCP_Bind comes first.
    if (!h || !h->local_port) return EINVAL;
    UtcpStack *s = h->stack;
    unsigned ep = RCU_ReadLock(&s->rcu);
    int rc = 0;
    {
        MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
        // Calling listen again keeps the existing block and its queued connections, and only the
        // backlog changes.
        if (!h->listen) {
            h->listen = _utcp_listen_block_new(h, backlog);
            if (!h->listen) rc = ENOMEM;
        }
        if (rc == 0) {
            h->listen->backlog = backlog;
            if (h->state != UTCP_LISTEN) _utcp_migrate(h, UTCP_LISTEN);
            char ct[128];
            _utcp_log(s, UTCP_LOG_EVENT, "Application set handle [%s] to listening state.\r\n",
                      _utcp_conn_text(h, ct, sizeof ct));
            _utcp_wanted_shift(h);
            // The insertion comes last, once the listen block, the state and the window shift are
            // in place, so a lookup does not find a half-prepared listener.
            _utcp_listen_insert(h);
        }
    }
    RCU_ReadUnlock(&s->rcu, ep);
    return rc;
}

// Takes the oldest connection off the listener's queue under the listen block's lock. With A and B
// queued, the first call returns A and leaves B at the head, the second returns B, and a third
// returns null. It does not wait.
UtcpHandle *UTCP_Accept(UtcpHandle *lst)
{
    if (!lst || !lst->listen) return nullptr;
    UtcpStack *s = lst->stack;
    char ct[128];
    _utcp_log(s, UTCP_LOG_EVENT, "Application accepted a new connection on handle [%s].\r\n",
              _utcp_conn_text(lst, ct, sizeof ct));
    UtcpListenBlock *lb = lst->listen;
    MutexGuard g(&lb->lock, __FILE_NAME__, __LINE__);
    UtcpHandle *c = lb->accept_first;
    if (!c) return nullptr;
    lb->accept_first = c->accept_next;
    // Once the last connection is gone the tail must be cleared too, or it would still point at a
    // handle that now belongs to the application.
    if (!lb->accept_first) lb->accept_last = nullptr;
    lb->accept_count--;
    c->accept_next = nullptr;
    c->queued = 0;
    c->listener = nullptr;
    // The queue's reference becomes the application's.
    return c;
}

int UTCP_Connect(UtcpHandle *h, const UtcpAddr *peer, uint16_t port_be)
{
    if (!h || !peer || port_be == 0 || h->passive || peer->family != h->family) return EINVAL;
    static const uint8_t zero[16] = {};
    uint32_t alen = h->family == 10 ? 16 : 4;
    if (std::memcmp(peer->addr, zero, alen) == 0) return EINVAL;
    UtcpStack *s = h->stack;
    unsigned ep = RCU_ReadLock(&s->rcu);
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    int rc = 0;
    char at[96], ct[128];
    // An address given by an earlier bind is kept. Without one, IPv4 falls back to the address
    // from UTCP_SetDefaultLocal, while IPv6 has no such default and must be bound before
    // connecting.
    if (std::memcmp(h->local_addr, zero, alen) == 0) {
        if (h->family == 2 && s->default_local) {
            std::memcpy(h->local_addr, &s->default_local, 4);
        } else {
            rc = EOPNOTSUPP;
        }
    }
    if (rc == 0 && !h->local_port) {
        h->local_port = _utcp_port_ephemeral(s);
        if (!h->local_port) {
            rc = EOPNOTSUPP;
        } else {
            _utcp_bind_insert(h);
        }
    }
    if (rc == 0) {
        _addr_text(h, peer->addr, port_be, at, sizeof at);
        _utcp_log(s, UTCP_LOG_EVENT, "Application is connecting to %s on handle [%s].\r\n", at,
                  _utcp_conn_text(h, ct, sizeof ct));
        std::memcpy(h->peer_addr, peer->addr, alen);
        h->peer_port = port_be;
        // 0xffff marks an MSS that the application has not set. A value chosen through
        // UTCP_OPTION_MSS is kept.
        if (h->mss == 0xffff) h->mss = _utcp_family_mss(h);
        // The initial sequence number is computed from both addresses and both ports, so these
        // must be final by now. Making snd_una and snd_nxt equal means that nothing is outstanding
        // yet.
        h->snd_nxt = h->snd_una =
            _utcp_isn(s, _utcp_word(h->local_addr), _utcp_word(h->peer_addr), h->local_port, port_be);
        h->role = 1;
        // Must precede the SYN, because TCP announces its window scale only on segments that carry
        // SYN.
        _utcp_wanted_shift(h);
        // The state, the connection table, the retransmit timer and the deadline change only after
        // the SYN was accepted for sending. On failure none of them has to be undone, though the
        // addresses and ports stay set.
        if (_utcp_send_ctrl(h, nullptr, UTCP_SYN) != 0) {
            _utcp_log(s, UTCP_LOG_ERROR, "Failed to connect to %s on handle [%s].", at,
                      _utcp_conn_text(h, ct, sizeof ct));
            rc = ECONNREFUSED;
        } else {
            _utcp_migrate(h, UTCP_SYNSENT);
            _utcp_conn_insert(h);
            _utcp_rtx_arm(h, h->rto < UTCP_RTO_MAX_ARM ? h->rto : UTCP_RTO_MAX_ARM);
            _utcp_list_join(h, UTCP_L_ESTAB, UTCP_Now(s) + UTCP_ESTAB_TICKS);
        }
    }
    RCU_ReadUnlock(&s->rcu, ep);
    return rc;
}

namespace {

void _close_noop(UtcpHandle *, int, int, void **) {}

// Ends the application's ownership. The caller needs a reference of its own, because the one
// dropped here may otherwise be the last while the handle is still locked.
void _release_and_drop(UtcpHandle *h)
{
    h->orphan = 0;
    _utcp_release(h);
    _utcp_unref(h);
}

}  // namespace

void UTCP_Close(UtcpHandle *h)
{
    if (!h) return;
    _utcp_ref(h);  // keeps the record alive until the lock is dropped
    _utcp_lock(h);
    char ct[128];
    _utcp_log(h->stack, UTCP_LOG_EVENT, "Application is closing %s [%s].\r\n", _utcp_role(h, false),
              _utcp_conn_text(h, ct, sizeof ct));
    if (h->state == UTCP_LISTEN) {
        h->callback = _close_noop;
        _utcp_list_leave(h, UTCP_L_EVENT);
        _release_and_drop(h);
    } else {
        // With no callback, _utcp_notify makes no more calls into the application and
        // _utcp_membership cannot put the handle back on the event list. The orphan mark records
        // that only the stack still looks after it.
        h->callback = nullptr;
        h->orphan = 1;
        _utcp_list_leave(h, UTCP_L_EVENT);
        if (h->status & (UTCP_ST_ERROR | UTCP_ST_CLOSED)) {
            _release_and_drop(h);
        } else if (h->recvq.first || (h->options & UTCP_OPT_ABORT)) {
            // Unread data means that the peer's bytes were never consumed, so it gets a reset
            // instead of an orderly FIN that would suggest they were. UTCP_OPT_ABORT asks for the
            // same on every close.
            _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
            _release_and_drop(h);
        } else {
            switch (h->state) {
            case UTCP_CLOSED:
            case UTCP_SYNSENT:
            case UTCP_SYNRECEIVED: _release_and_drop(h); break;
            case UTCP_ESTABLISHED:
                // The FIN must come after the last data byte. It goes out now only if nothing is
                // queued and everything sent is acknowledged; with snd_una at 1000 and snd_nxt at
                // 1500, 500 sequence numbers are still outstanding and it is left pending.
                if (h->sendq.first) {
                    h->status |= UTCP_ST_FIN_PENDING;
                } else if (h->snd_una == h->snd_nxt) {
                    _utcp_send_fin(h, UTCP_FINWAIT1);
                } else {
                    h->status |= UTCP_ST_FIN_PENDING;
                }
                break;
            case UTCP_CLOSEWAIT:
                // As in ESTABLISHED: a FIN now would skip the queued data;
                // input sends it once the queue has drained.
                if (h->sendq.first || h->snd_una != h->snd_nxt) {
                    h->status |= UTCP_ST_FIN_PENDING;
                } else {
                    _utcp_send_fin(h, UTCP_LASTACK);
                }
                break;
            // In the remaining states a FIN has already been sent, for instance by UTCP_Shutdown,
            // so the orphaned connection just runs to its end.
            default: break;
            }
            _utcp_closed_settle(h);
        }
    }
    // The lock lives inside the handle, so it is released before the reference that may be the
    // last one.
    _utcp_unlock(h);
    _utcp_unref(h);
}

int UTCP_Shutdown(UtcpHandle *h)
{
    if (!h) return -EINVAL;
    _utcp_ref(h);
    _utcp_lock(h);
    int rc = 0;
    // A repeated shutdown succeeds without doing anything, so no second FIN is sent.
    if (h->status & UTCP_ST_WR_SHUT) {
        rc = 0;
    } else if ((h->status & (UTCP_ST_ERROR | UTCP_ST_CLOSED)) || h->orphan ||
               (h->state != UTCP_ESTABLISHED && h->state != UTCP_CLOSEWAIT)) {
        rc = -ENOTCONN;
    } else {
        char ct[128];
        _utcp_log(h->stack, UTCP_LOG_EVENT, "Application is shutting down the sending of %s [%s].\r\n",
                  _utcp_role(h, false), _utcp_conn_text(h, ct, sizeof ct));
        // From here UTCP_SendEx answers -EPIPE and UTCP_SendPackets frees what it is given, so no
        // new data can slip in while the FIN is waiting.
        h->status |= UTCP_ST_WR_SHUT;
        // As for a close: the FIN waits behind the queued data, and input
        // sends it once the queue has drained.
        if (h->sendq.first || h->snd_una != h->snd_nxt) {
            h->status |= UTCP_ST_FIN_PENDING;
        } else {
            // In CLOSEWAIT the peer's FIN has already arrived, so only the acknowledgement of ours
            // is missing and the state goes straight to LASTACK.
            _utcp_send_fin(h, h->state == UTCP_ESTABLISHED ? UTCP_FINWAIT1 : UTCP_LASTACK);
        }
    }
    _utcp_unlock(h);
    _utcp_unref(h);
    return rc;
}

namespace {

// Opens the receive window after the application has taken data. Small reads are saved up as
// credit until they amount to a full segment, so the window does not creep open in tiny steps.
// With an MSS of 1460 and a closed window, reads of 500 bytes give credits of 500 and 1000, and
// the third opens the window to 1500.
void _window_grow(UtcpHandle *h, uint32_t consumed, bool full)
{
    uint32_t mss = h->mss == 0xffff ? _utcp_family_mss(h) : h->mss;
    bool update = false;
    {
        MutexGuard w(&h->win_lock, __FILE_NAME__, __LINE__);
        uint32_t before = h->rcv_wnd;
        if (full) {
            h->rcv_wnd = h->bufsize;
            h->rcv_credit = 0;
        } else {
            h->rcv_credit += consumed;
            if (h->rcv_credit >= mss) {
                // Added in 64 bits so that the sum cannot wrap before it is capped at the buffer
                // size.
                uint64_t w2 = uint64_t{h->rcv_wnd} + h->rcv_credit;
                h->rcv_wnd = w2 > h->bufsize ? h->bufsize : static_cast<uint32_t>(w2);
                h->rcv_credit = 0;
            }
        }
        // A separate ACK is sent only when the window rises from below one segment to at least
        // one, since the peer may then be stalled waiting for room. Other growth is left for later
        // segments to announce.
        update = before < mss && h->rcv_wnd >= mss;
    }
    if (update && h->state >= UTCP_ESTABLISHED) _utcp_ack_now(h);
}

}  // namespace

int UTCP_RecvEx(UtcpHandle *h, void *buf, uint32_t size)
{
    if (!h || (!buf && size)) return -EINVAL;
    UtcpStack *s = h->stack;
    unsigned ep = RCU_ReadLock(&s->rcu);
    uint32_t got = 0;
    {
        MutexGuard hg(&h->lock, __FILE_NAME__, __LINE__);
        // The handle lock is taken before the queue's own lock, here and wherever both are held.
        // Reversing the order in one place could deadlock.
        MutexGuard g(&h->recv_lock, __FILE_NAME__, __LINE__);
        auto *out = static_cast<uint8_t *>(buf);
        while (h->recvq.first && got < size) {
            MBuf *m = h->recvq.first;
            uint32_t len = MBUF_GetLength(m);
            // With packets of 1000 and 600 bytes and a buffer of 1200, the first is copied and
            // freed, then 200 bytes come from the second, which stays at the head with 400 left.
            // An empty packet is simply freed.
            uint32_t take = len <= size - got ? len : size - got;
            if (take) MBUF_CopyFromMbufToBuf(m, 0, take, out + got);
            got += take;
            _utcp_unhold(h, &h->held_recv, take);
            if (take == len) {
                h->recvq.first = m->qnext;
                if (!h->recvq.first) h->recvq.last = nullptr;
                h->recv_count--;
                MBUF_Free(m);
            } else {
                MBUF_CutHead(m, take);
            }
        }
    }
    char ct[128];
    _utcp_log(s, UTCP_LOG_EVENT, "Application wanted %u bytes of data, actually received %u bytes on %s [%s].\r\n",
              size, got, _utcp_role(h, false), _utcp_conn_text(h, ct, sizeof ct));
    if (got) {
        MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
        _window_grow(h, got, false);
    }
    RCU_ReadUnlock(&s->rcu, ep);
    // Zero bytes gives -EAGAIN whatever the reason, including a size of 0. This function does not
    // report the end of the stream separately.
    return got ? static_cast<int>(got) : -EAGAIN;
}

int UTCP_Recv(UtcpHandle *h, void *buf, uint32_t size)
{
    // Errors come back as positive errno values, in the same range as byte counts. Callers that
    // must tell them apart use UTCP_RecvEx, which keeps the sign; UTCP_Send relates to UTCP_SendEx
    // in the same way.
    int rc = UTCP_RecvEx(h, buf, size);
    return rc < 0 ? -rc : rc;
}

int UTCP_SendEx(UtcpHandle *h, const void *data, uint32_t size)
{
    if (!h || (!data && size)) return -EINVAL;
    UtcpStack *s = h->stack;
    uint32_t seg;
    {
        // The segment size reads the options and MSS that input and the tick
        // change under the handle lock; the send count moves under the send
        // lock while the stack transmits.
        MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
        seg = _utcp_seg_size(h);
        // A peer MSS is raised to at least 48 when it is taken, so seg is only 0
        // for an unusable handle: refuse rather than divide by it.
        if (seg == 0) return -EINVAL;
        // Nothing may follow the FIN.
        if (h->status & UTCP_ST_WR_SHUT) return -EPIPE;
        MutexGuard sg(&h->send_lock, __FILE_NAME__, __LINE__);
        // The buffer size is turned into a packet limit: 65536 bytes at 1460 per segment allow 44
        // packets. It is checked once before queueing, so an accepted call may take the count past
        // it.
        if (h->send_count >= h->bufsize / seg || !_utcp_may_send(h)) return -EAGAIN;
    }
    unsigned ep = RCU_ReadLock(&s->rcu);
    // The packets are first chained privately without the handle's locks. If one allocation fails
    // the whole chain is freed and the send queue is untouched, so the data is taken completely or
    // not at all.
    UtcpQueue made{};
    uint32_t count = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint32_t off = 0; off < size; off += seg) {
        // Each packet holds a full segment except perhaps the last: 3000 bytes at a segment size
        // of 1460 become 1460, 1460 and 80.
        uint32_t n = size - off < seg ? size - off : seg;
        MBuf *m = MBUF_CreateFromBuf(UTCP_HEADROOM, p + off, n, 0);
        if (!m) {
            for (MBuf *x = made.first; x;) {
                MBuf *nx = x->qnext;
                MBUF_Free(x);
                x = nx;
            }
            _utcp_log(s, UTCP_LOG_ERROR,
                      "Failed to create new packet for data of %hu bytes due to insufficient memory.",
                      static_cast<unsigned short>(n));
            // The read section has no guard object, so this early return has to end it by hand.
            RCU_ReadUnlock(&s->rcu, ep);
            return -ENOMEM;
        }
        m->qnext = nullptr;
        if (made.last) {
            made.last->qnext = m;
        } else {
            made.first = m;
        }
        made.last = m;
        count++;
    }
    if (made.first) {
        // Input and the tick look at the send queue under the handle lock
        // alone, so it changes under both.
        MutexGuard hg(&h->lock, __FILE_NAME__, __LINE__);
        MutexGuard g(&h->send_lock, __FILE_NAME__, __LINE__);
        if (h->sendq.last) {
            h->sendq.last->qnext = made.first;
        } else {
            h->sendq.first = made.first;
        }
        h->sendq.last = made.last;
        h->send_count += count;
        // The held amount is counted in bytes, while send_count just above counts packets.
        _utcp_hold(h, &h->held_send, size);
    }
    char ct[128];
    _utcp_log(s, UTCP_LOG_EVENT, "Application is sending %u bytes on %s [%s].\r\n", size, _utcp_role(h, false),
              _utcp_conn_text(h, ct, sizeof ct));
    {
        MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
        // Sends what the windows allow now and leaves the rest queued. The returned size therefore
        // means accepted, not transmitted.
        _utcp_transmit(h);
    }
    RCU_ReadUnlock(&s->rcu, ep);
    return static_cast<int>(size);
}

int UTCP_Send(UtcpHandle *h, const void *data, uint32_t size)
{
    int rc = UTCP_SendEx(h, data, size);
    return rc < 0 ? -rc : rc;
}

// Hands over the whole receive queue without copying. The packets are appended to the caller's
// list, which owns them from then on, and the return value is how many were added.
int UTCP_RecvPackets(UtcpHandle *h, MBufList *out)
{
    if (!h || !out) return EINVAL;
    uint32_t n = 0;
    {
        MutexGuard hg(&h->lock, __FILE_NAME__, __LINE__);
        MutexGuard g(&h->recv_lock, __FILE_NAME__, __LINE__);
        if (h->recvq.first) {
            if (out->last) {
                out->last->qnext = h->recvq.first;
            } else {
                out->first = h->recvq.first;
            }
            out->last = h->recvq.last;
            n = h->recv_count;
            out->count += n;
            h->recvq.first = h->recvq.last = nullptr;
            h->recv_count = 0;
            _utcp_unhold(h, &h->held_recv, h->held_recv);
        }
    }
    char ct[128];
    _utcp_log(h->stack, UTCP_LOG_EVENT, "Application received %u packets on %s [%s].\r\n", n, _utcp_role(h, false),
              _utcp_conn_text(h, ct, sizeof ct));
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    // The full flag reopens the window to the entire buffer size instead of adding up credit, and
    // this happens even when no packet was waiting.
    _window_grow(h, 0, true);
    return static_cast<int>(n);
}

// Takes over the caller's packets once the arguments are valid: they are either queued or freed,
// and the list is emptied in both cases. The caller must not touch them afterwards.
int UTCP_SendPackets(UtcpHandle *h, MBufList *in)
{
    if (!h || !in) return EINVAL;
    char ct[128];
    _utcp_log(h->stack, UTCP_LOG_EVENT, "Application is sending %u packets on %s [%s].\r\n", in->count,
              _utcp_role(h, false), _utcp_conn_text(h, ct, sizeof ct));
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    // After a shutdown of the sending nothing may follow the FIN.
    switch ((h->status & UTCP_ST_WR_SHUT) ? uint8_t{UTCP_CLOSED} : h->state) {
    case UTCP_LISTEN:
    case UTCP_SYNSENT:
    case UTCP_SYNRECEIVED:
    case UTCP_ESTABLISHED:
    case UTCP_CLOSEWAIT: break;
    default:
        for (MBuf *m = in->first; m;) {
            MBuf *n = m->qnext;
            MBUF_Free(m);
            m = n;
        }
        *in = MBufList{};
        return EINVAL;
    }
    if (in->first) {
        MutexGuard sg(&h->send_lock, __FILE_NAME__, __LINE__);
        if (h->sendq.last) {
            h->sendq.last->qnext = in->first;
        } else {
            h->sendq.first = in->first;
        }
        h->sendq.last = in->last;
        h->send_count += in->count;
        // Runs over the caller's chain until a null link, so the last packet's qnext must be null.
        // It has to come before the list is reset.
        for (MBuf *m = in->first; m; m = m->qnext) _utcp_hold(h, &h->held_send, MBUF_GetLength(m));
    }
    *in = MBufList{};
    _utcp_transmit(h);
    // EAGAIN here does not mean refusal. The packets are already queued, so the caller should hold
    // back further data and not send the same again.
    if (h->send_count >= h->cwnd) {
        _utcp_log(h->stack, UTCP_LOG_EVENT, "Foreign window on %s [%s] is not enough, declined to send %u packets.\r\n",
                  _utcp_role(h, false), _utcp_conn_text(h, ct, sizeof ct), 0u);
        return EAGAIN;
    }
    return 0;
}

int UTCP_SetOption(UtcpHandle *h, int option, uint32_t length, const void *value)
{
    if (!h) return -1;
    UtcpStack *s = h->stack;
    unsigned ep = RCU_ReadLock(&s->rcu);
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    int rc = 0;
    uint32_t v32 = 0;
    // Copied with memcpy because the caller's pointer need not be aligned. It stays 0 for any
    // other length, and the cases that use it test for 4 bytes first.
    if (value && length == 4) std::memcpy(&v32, value, 4);
    switch (option) {
    case UTCP_OPTION_SYN_DATA:
        // A null value discards the stored data. New data is accepted only when none is stored, so
        // replacing it takes a clearing call first.
        if (!value) {
            delete[] h->syn_data;
            h->syn_data = nullptr;
            h->syn_data_len = 0;
        } else if (length > 0 && !h->passive && !h->syn_data) {
            h->syn_data = new (std::nothrow) uint8_t[length];
            if (h->syn_data) {
                std::memcpy(h->syn_data, value, length);
                h->syn_data_len = length;
            } else {
                rc = -1;
            }
        } else {
            rc = -1;
        }
        break;
    case UTCP_OPTION_MSS:
        if (length == 0 && !value) {
            h->mss = 0xffff;
        } else if (length == 2 && value) {
            uint16_t mss;
            std::memcpy(&mss, value, 2);
            h->mss = mss < UTCP_MSS_MAX ? mss : uint16_t{UTCP_MSS_MAX};
        } else {
            rc = -1;
        }
        break;
    case UTCP_OPTION_TOS:
    case UTCP_OPTION_TCLASS:
        // True when option and family do not match: TOS is for IPv4 handles only, the traffic
        // class for IPv6 only.
        if ((option == UTCP_OPTION_TOS) != (h->family == 2)) {
            rc = -1;
        } else if (length == 4 && value) {
            h->tos = v32;
            h->options |= UTCP_OPT_TOS;
        } else if (length == 0 || !value) {
            h->tos = 0;
            h->options &= ~UTCP_OPT_TOS;
        } else {
            rc = -1;
        }
        break;
    case UTCP_OPTION_BUFFER:
        if (length == 4 && value) {
            // The new size is stored first because the window shift and the receive window below
            // are derived from it.
            h->bufsize = v32 < kMaxBuffer ? v32 : kMaxBuffer;
            _utcp_wanted_shift(h);
            h->rcv_wnd = h->bufsize;
        } else {
            rc = -1;
        }
        break;
    case UTCP_OPTION_ABORT:
        if (length == 4 && value) {
            // Values other than 0 and 1 change nothing and still return 0.
            if (v32 == 1) h->options |= UTCP_OPT_ABORT;
            if (v32 == 0) h->options &= ~UTCP_OPT_ABORT;
        } else {
            rc = -1;
        }
        break;
    case UTCP_OPTION_KEEPALIVE:
        if (length == 1 && value) {
            if (*static_cast<const uint8_t *>(value) == 1) {
                h->options |= UTCP_OPT_KEEPALIVE;
                // The timer is started only on a connection that is already up; otherwise just the
                // option is recorded. The idle time is in seconds, so 7200 becomes 720,000 ticks
                // of 10 ms.
                if (h->state == UTCP_ESTABLISHED || h->state == UTCP_CLOSEWAIT) _utcp_ka_arm(h, h->ka_idle * 100u);
            } else {
                h->options &= ~UTCP_OPT_KEEPALIVE;
                _utcp_ka_stop(h);
            }
        } else {
            rc = -1;
        }
        break;
    case UTCP_OPTION_KEEPALIVE_PARAMS:
        // Expects three 16-bit values in host order: idle time, interval and number of probes. A
        // length of 0 with a non-null pointer restores the defaults.
        if (length == 6 && value) {
            uint16_t v[3];
            std::memcpy(v, value, 6);
            h->ka_idle = v[0];
            h->ka_interval = v[1];
            h->ka_probes = v[2];
        } else if (length == 0 && value) {
            h->ka_idle = 7200;
            h->ka_interval = 75;
            h->ka_probes = 9;
        } else {
            rc = -1;
        }
        // A running connection is armed again so that the new idle time counts from now and not
        // only after the old timer has expired.
        if (rc == 0 && (h->options & UTCP_OPT_KEEPALIVE) &&
            (h->state == UTCP_ESTABLISHED || h->state == UTCP_CLOSEWAIT)) {
            _utcp_ka_arm(h, h->ka_idle * 100u);
        }
        break;
    case UTCP_OPTION_REUSE:
        if (length == 1 && value) {
            if (*static_cast<const uint8_t *>(value) == 1) {
                h->options |= UTCP_OPT_REUSE;
            } else {
                h->options &= ~UTCP_OPT_REUSE;
            }
        } else {
            rc = -1;
        }
        break;
    default: rc = -1;
    }
    RCU_ReadUnlock(&s->rcu, ep);
    return rc;
}

int UTCP_GetOption(UtcpHandle *h, int option, uint32_t *length, void *value)
{
    // The length is the buffer's capacity on the way in and the size written on the way out. It is
    // left alone on failure.
    if (!h || !length || !value) return -1;
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    switch (option) {
    case UTCP_OPTION_MSS: {
        if (*length < 2 || h->mss == 0xffff) return -1;
        // Timestamps take 12 bytes of every segment, 10 for the option and 2 for padding, so an
        // MSS of 1460 is reported as 1448 when they are in use.
        uint16_t m = static_cast<uint16_t>(h->mss - ((h->options & UTCP_OPT_TS_OK) ? 12 : 0));
        std::memcpy(value, &m, 2);
        *length = 2;
        return 0;
    }
    case UTCP_OPTION_TOS:
    case UTCP_OPTION_TCLASS:
        if (*length < 4 || (option == UTCP_OPTION_TOS) != (h->family == 2)) return -1;
        std::memcpy(value, &h->tos, 4);
        *length = 4;
        return 0;
    case UTCP_OPTION_ABORT: {
        if (*length < 4) return -1;
        uint32_t v = (h->options & UTCP_OPT_ABORT) ? 1 : 0;
        std::memcpy(value, &v, 4);
        *length = 4;
        return 0;
    }
    default: return -1;
    }
}

void UTCP_SetCallback(UtcpHandle *h, UtcpEventFn fn)
{
    // A null function is refused, so an application stops events through its interest mask or by
    // closing. Setting a callback does not itself put the handle on the event list.
    if (!h || !fn) return;
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    h->callback = fn;
}

void UTCP_SetUserData(UtcpHandle *h, int index, void *data)
{
    // There are four slots, and the callback receives the whole array, not a single entry.
    if (h && index >= 0 && index < 4) h->user[index] = data;
}

void *UTCP_GetUserData(UtcpHandle *h, int index) { return h && index >= 0 && index < 4 ? h->user[index] : nullptr; }

namespace {

// Only ever joins the list, unlike _utcp_membership. It lets a condition that already holds, such
// as data waiting, be reported after the interest widens, without needing a new packet.
void _interest_test(UtcpHandle *h)
{
    if (!h->links[UTCP_L_EVENT].on && !(h->status & UTCP_ST_CLOSED) && (_utcp_levels(h) & h->interest)) {
        _utcp_list_join(h, UTCP_L_EVENT, 0);
    }
}

}  // namespace

void UTCP_SetEvent(UtcpHandle *h, uint32_t mask)
{
    if (!h) return;
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    // Errors are always part of the interest, here and in the two functions below, so an
    // application cannot mask them out.
    h->interest = mask | UTCP_ERROR;
    _interest_test(h);
}

void UTCP_AddEvent(UtcpHandle *h, uint32_t mask)
{
    if (!h) return;
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    h->interest |= mask | UTCP_ERROR;
    _interest_test(h);
}

void UTCP_DelEvent(UtcpHandle *h, uint32_t mask)
{
    if (!h) return;
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    // Does not take the handle off the event list; the next _utcp_membership call does that. Until
    // then _utcp_notify filters the removed events by the interest mask.
    h->interest = (h->interest & ~mask) | UTCP_ERROR;
}

// Joins the two 32-bit halves: a low half of 5 and a high half of 1 give 0x100000005.
uint64_t UTCP_GetTag(const UtcpHandle *h) { return h ? (uint64_t{h->route_low} | uint64_t{h->route_high} << 32) : 0; }

int UTCP_GetSockName(const UtcpHandle *h, UtcpAddr *out, uint16_t *port_be)
{
    if (!h || !out || !port_be) return EINVAL;
    out->family = h->family;
    // All 16 bytes are copied for both families, with an IPv4 address in the first four. An
    // unbound handle still returns 0, with a zero port.
    std::memcpy(out->addr, h->local_addr, 16);
    *port_be = h->local_port;
    return 0;
}

int UTCP_GetPeerName(const UtcpHandle *h, UtcpAddr *out, uint16_t *port_be)
{
    if (!h || !out || !port_be) return EINVAL;
    out->family = h->family;
    std::memcpy(out->addr, h->peer_addr, 16);
    *port_be = h->peer_port;
    return 0;
}

void UTCP_SetContext(UtcpHandle *h, void *context)
{
    if (!h) return;
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    // A null context clears only the flag and leaves the stored pointer in place, so code must
    // check the flag before using the pointer.
    if (context) h->context = context;
    h->context_flag = context != nullptr;
}

void UTCP_SetContextFlag(UtcpHandle *h, int on)
{
    if (!h) return;
    MutexGuard g(&h->lock, __FILE_NAME__, __LINE__);
    // Independent of the flag that UTCP_SetContext keeps, and the context pointer is not touched.
    h->context_flag2 = on != 0;
}
