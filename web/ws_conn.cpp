#include "web/ws_conn.h"

#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "transport/conn_utl.h"
#include "web/ws_trans.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <ctime>
#include <new>

namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kSlackMs = 50;

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t _now_ms()
{
    if (uint64_t(*now)() = g_clock.load(std::memory_order_relaxed)) return now();
    // Time-outs count whole seconds; the coarse clock is read without
    // entering the kernel and without the fine clock's cost.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void _arm_host(WsConn *conn, uint64_t now, uint32_t seconds)
{
    if (!conn->host || !conn->instance->ops.SetTimeout) return;
    conn->instance->ops.SetTimeout(conn, seconds);
    conn->host_due = seconds ? now + seconds * uint64_t{1000} : kNever;
}

// The connection times out seconds from now. Moving the end later costs
// nothing: the host's timer fires first and is armed again for the rest.
void _due_in(WsConn *conn, uint32_t seconds)
{
    const uint64_t now = _now_ms();
    if (seconds == 0) {
        // No time-out at all.
        conn->due = kNever;
        if (conn->host_due != kNever) _arm_host(conn, now, 0);
        return;
    }
    conn->due = now + seconds * uint64_t{1000};
    if (conn->due < conn->host_due) _arm_host(conn, now, seconds);
}

// An expiry of the host's timer before the connection's own end (the end
// moved on since it was armed) arms it for the rest and is no time-out.
bool _early_expiry(WsConn *conn)
{
    if (conn->due == kNever || !conn->host) return false;
    const uint64_t now = _now_ms();
    // The coarse clock may lag the host's by a tick.
    if (now + kSlackMs >= conn->due) return false;
    const uint64_t rest = (conn->due - now + 999) / 1000;
    _arm_host(conn, now, static_cast<uint32_t>(rest));
    return true;
}

// A loopback client as the host gave its address (a sockaddr_in).
bool _is_loopback_peer(const uint8_t *peer)
{
    sockaddr_in a;
    static_assert(sizeof(a) == WS_PEER_ADDR_SIZE);
    memcpy(&a, peer, sizeof(a));
    return a.sin_family == AF_INET && (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

ListHead *_place_list(WsInstance *ins, uint8_t kind)
{
    switch (kind) {
    case WS_PLACE_KEPT: return &ins->idle_kept;
    case WS_PLACE_FRESH: return &ins->idle_fresh;
    case WS_PLACE_RECV: return &ins->receiving;
    default: return nullptr;
    }
}

// Moves the connection to the end of the list of kind (out of any list for
// WS_PLACE_NONE).
void _file(WsConn *conn, uint8_t kind, uint64_t now)
{
    LIST_Unlink(&conn->place);
    conn->place_kind = kind;
    if (ListHead *list = _place_list(conn->instance, kind)) {
        LIST_Append(list, &conn->place);
        conn->since = now;
    }
}

// Below the minimum rate, the first second counted whole: a request that
// has not even a second's worth of bytes is slow from its start, so that
// newcomers that keep coming cannot keep every slow request young.
bool _slow(const WsConn *c, uint64_t now)
{
    const uint64_t spent = std::max<uint64_t>(now > c->since ? now - c->since : 0, WS_MIN_RATE_FLOOR_MS);
    return (c->rx - c->rx_mark) * 1000u < uint64_t{WS_MIN_RATE} * spent;
}

WsConn *_first_in(ListHead *list, bool remote_only, bool (*fits)(const WsConn *, uint64_t), uint64_t now)
{
    for (ListNode *n = LIST_First(list); n; n = LIST_Next(n)) {
        WsConn *c = LIST_ENTRY(n, WsConn, place);
        if (remote_only && c->local) continue;
        if (fits && !fits(c, now)) continue;
        return c;
    }
    return nullptr;
}

WsHostPlace *_first_held(ListHead *list, bool remote_only)
{
    for (ListNode *n = LIST_First(list); n; n = LIST_Next(n)) {
        WsHostPlace *p = LIST_ENTRY(n, WsHostPlace, node);
        if (!(remote_only && p->local)) return p;
    }
    return nullptr;
}

}  // namespace

int WS_Conn_Create(WsInstance *ins, void *host, const void *peer) { return WS_Conn_CreateAs(ins, host, peer, false); }

int WS_Conn_CreateAs(WsInstance *ins, void *host, const void *peer, bool relayed)
{
    if (!ins) return -1;
    auto *c = new (std::nothrow) WsConn{};
    if (!c) return -1;
    c->instance = ins;
    c->host = host;
    c->relayed = relayed;
    c->on_event = WS_Trans_OnConnEvent;
    c->due = kNever;
    c->host_due = kNever;
    if (peer) memcpy(c->peer, peer, sizeof(c->peer));
    c->local = peer && !relayed && _is_loopback_peer(c->peer);
    WS_Instance_Ref(ins);
    _file(c, WS_PLACE_FRESH, _now_ms());
    // Armed before the host hears of the connection: a host that serves it
    // on another thread may have ended and freed it by the time SetEvent
    // returns. The first head is due within the head deadline.
    WS_Conn_ArmDeadline(c, ins->head_timeout.load(std::memory_order_relaxed));
    WS_Conn_SetEvent(c, WS_CONN_READ);
    return 0;
}

int WS_Conn(WsConn *conn, uint32_t events)
{
    if (conn->instance->debug & WS_DEBUG_EVENT)
        IC_Print(IC_LEVEL_DEBUG, "WS_Conn: Recv connection event 0x%x.\r\n", events);
    if ((events & WS_CONN_TIMEOUT) && _early_expiry(conn)) {
        events &= ~WS_CONN_TIMEOUT;
        if (events == 0) return 0;
    }
    if (!conn->on_event) return WS_Conn_Destroy(conn);
    return conn->on_event(conn, events);
}

int WS_Conn_Destroy(WsConn *conn)
{
    WsInstance *ins = conn->instance;
    LIST_Unlink(&conn->place);
    if (conn->host && ins->ops.Close) ins->ops.Close(conn);
    conn->host = nullptr;
    delete conn;
    WS_Instance_Unref(ins);
    return 0;
}

void WS_Conn_DetachHost(WsConn *conn)
{
    if (!conn->host) return;
    _file(conn, WS_PLACE_NONE, 0);
    if (conn->instance->ops.Detach) conn->instance->ops.Detach(conn);
    conn->host = nullptr;
}

void WS_Conn_DetachConn(WsConn *conn)
{
    if (conn && conn->host) CONN_UnsetEvent(static_cast<Conn *>(conn->host));
}

void WS_Conn_SetClock(uint64_t (*now_ms)()) { g_clock.store(now_ms, std::memory_order_relaxed); }

void WS_Conn_ArmDeadline(WsConn *conn, uint32_t seconds)
{
    conn->deadline = seconds != 0;
    if (!conn->host || !conn->instance->ops.SetTimeout) return;
    _due_in(conn, seconds != 0 ? seconds : conn->instance->timeout);
}

int WS_Conn_Read(WsConn *conn, void *buffer, uint32_t length)
{
    if (!conn->host || !conn->instance->ops.Read) return -1;
    if (!conn->deadline) _due_in(conn, conn->instance->timeout);
    const int r = conn->instance->ops.Read(conn, buffer, length);
    if (r > 0) conn->rx += static_cast<uint32_t>(r);
    return r;
}

int WS_Conn_Write(WsConn *conn, const void *buffer, uint32_t length)
{
    if (!conn->host || !conn->instance->ops.Write) return -1;
    _due_in(conn, conn->instance->timeout);
    return conn->instance->ops.Write(conn, buffer, length);
}

void WS_Conn_SetEvent(WsConn *conn, uint32_t interest)
{
    if (conn->host && conn->instance->ops.SetEvent) conn->instance->ops.SetEvent(conn, interest);
}

void WS_Conn_HoldTimeout(WsConn *conn, int hold)
{
    if (!conn || !conn->host || !conn->instance->ops.SetTimeout) return;
    if (hold) {
        conn->due = kNever;
        _arm_host(conn, 0, 0);
    } else {
        _due_in(conn, conn->instance->timeout);
    }
}

void WS_Conn_NotePlace(WsConn *conn)
{
    const WsTrans *t = conn->trans;
    uint8_t kind = WS_PLACE_NONE;
    if (!conn->host) {
        kind = WS_PLACE_NONE;
    } else if (!t || (t->fsm.state == WS_S_RECV_HEAD && t->head_got == 0 && !t->recv_buf)) {
        kind = conn->served ? WS_PLACE_KEPT : WS_PLACE_FRESH;
    } else if ((t->fsm.state == WS_S_RECV_HEAD || t->fsm.state == WS_S_RECV_BODY) && !(t->flags & WS_TRANS_PAUSED)) {
        kind = WS_PLACE_RECV;
    }
    const bool idle = kind == WS_PLACE_KEPT || kind == WS_PLACE_FRESH;
    // An idle connection that read meanwhile had a whole exchange in this
    // event: it is idle from now, behind every other.
    if (kind == conn->place_kind && !(idle && conn->rx != conn->rx_mark)) return;
    // A request is timed from when its connection stopped being idle.
    const uint64_t now = _now_ms();
    _file(conn, kind, now);
    if (idle) conn->rx_mark = conn->rx;
}

bool WS_Conn_Evict(WsInstance *ins, bool remote_only)
{
    const uint64_t now = _now_ms();
    // A refused connection holds nothing but its client's chance to read
    // the answer: it goes first. A connection that has just begun has had
    // no time to send its request: the fresh ones and the handshakes, newest
    // last, go after the slow requests, so that newcomers that keep coming
    // take each other's places first.
    WsHostPlace *held = _first_held(&ins->lingering, remote_only);
    bool idle = true;
    WsConn *victim = nullptr;
    if (!held) victim = _first_in(&ins->idle_kept, remote_only, nullptr, now);
    if (!held && !victim && (victim = _first_in(&ins->receiving, remote_only, _slow, now))) idle = false;
    if (!held && !victim) {
        victim = _first_in(&ins->idle_fresh, remote_only, nullptr, now);
        WsHostPlace *shake = _first_held(&ins->handshakes, remote_only);
        if (shake && (!victim || shake->since < victim->since)) {
            held = shake;
            victim = nullptr;
        }
    }
    if (!held && !victim) return false;
    (idle ? ins->admit.evicted_idle : ins->admit.evicted_slow).fetch_add(1, std::memory_order_relaxed);
    if (ins->debug & WS_DEBUG_EVENT) IC_Print(IC_LEVEL_DEBUG, "WS_Conn: Close a connection to make room.\r\n");
    if (held) {
        LIST_Unlink(&held->node);
        held->evict(held);
        return true;
    }
    if (victim->trans) WS_Trans_Destroy(victim->trans);
    WS_Conn_Destroy(victim);
    return true;
}

void WS_Conn_HoldPlace(WsInstance *ins, WsHostPlace *place, WsHostPlaceKind kind, bool local)
{
    LIST_Unlink(&place->node);
    place->since = _now_ms();
    place->local = local;
    LIST_Append(kind == WS_HOST_LINGER ? &ins->lingering : &ins->handshakes, &place->node);
}

void WS_Conn_DropPlace(WsHostPlace *place) { LIST_Unlink(&place->node); }
