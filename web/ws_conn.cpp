#include "web/ws_conn.h"

#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "transport/conn_utl.h"
#include "web/ws_trans.h"

#include <atomic>
#include <cstring>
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
    WS_Instance_Ref(ins);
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
    if (conn->host && ins->ops.Close) ins->ops.Close(conn);
    conn->host = nullptr;
    delete conn;
    WS_Instance_Unref(ins);
    return 0;
}

void WS_Conn_DetachHost(WsConn *conn)
{
    if (!conn->host) return;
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
    return conn->instance->ops.Read(conn, buffer, length);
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
