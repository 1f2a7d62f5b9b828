#include "web/ws_conn.h"

#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "transport/conn_utl.h"
#include "web/ws_trans.h"

#include <cstring>
#include <new>

int WS_Conn_Create(WsInstance *ins, void *host, const void *peer)
{
    if (!ins) return -1;
    auto *c = new (std::nothrow) WsConn{};
    if (!c) return -1;
    c->instance = ins;
    c->host = host;
    c->on_event = WS_Trans_OnConnEvent;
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

static void _arm(WsConn *conn)
{
    if (conn->instance->ops.SetTimeout) conn->instance->ops.SetTimeout(conn, conn->instance->timeout);
}

void WS_Conn_ArmDeadline(WsConn *conn, uint32_t seconds)
{
    conn->deadline = seconds != 0;
    if (!conn->host || !conn->instance->ops.SetTimeout) return;
    conn->instance->ops.SetTimeout(conn, seconds != 0 ? seconds : conn->instance->timeout);
}

int WS_Conn_Read(WsConn *conn, void *buffer, uint32_t length)
{
    if (!conn->host || !conn->instance->ops.Read) return -1;
    if (!conn->deadline) _arm(conn);
    return conn->instance->ops.Read(conn, buffer, length);
}

int WS_Conn_Write(WsConn *conn, const void *buffer, uint32_t length)
{
    if (!conn->host || !conn->instance->ops.Write) return -1;
    _arm(conn);
    return conn->instance->ops.Write(conn, buffer, length);
}

void WS_Conn_SetEvent(WsConn *conn, uint32_t interest)
{
    if (conn->host && conn->instance->ops.SetEvent) conn->instance->ops.SetEvent(conn, interest);
}

void WS_Conn_HoldTimeout(WsConn *conn, int hold)
{
    if (!conn || !conn->host || !conn->instance->ops.SetTimeout) return;
    conn->instance->ops.SetTimeout(conn, hold ? 0 : conn->instance->timeout);
}
