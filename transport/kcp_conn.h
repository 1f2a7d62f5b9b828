// The reliable-UDP connection layer on top of the ARQ core: a three-way
// handshake towards listeners at fixed conversation ids, keep-alives, idle
// death after about 20 s of silence, resets for strangers and mismatched
// sources, a graceful close that drains the send queue, and level-triggered
// events that look like a socket's (1 readable, 4 writable, 8 dead, bit 31
// idle time-out).
//
// Everything runs on the thread that ticks the owning context every 10 ms
// and feeds it datagrams.
#pragma once

#include "transport/kcp_arq.h"

#include <cstdint>

struct KcpCtx;
struct KcpAcceptEntry;

enum : uint8_t {
    KCP_STATE_DEAD = 0,
    KCP_STATE_LISTEN = 1,
    KCP_STATE_SYN_SENT = 2,
    KCP_STATE_SYN_RCVD = 3,
    KCP_STATE_ESTABLISHED = 4,
    KCP_STATE_CLOSING = 5,
};

enum : uint32_t {
    KCP_EV_READ = 1,
    KCP_EV_WRITE = 4,
    KCP_EV_DEAD = 8,
    KCP_EV_TIMEOUT = 0x80000000u,
};

// State callback events.
enum : int {
    KCP_SE_CONNECTED = 0,
    KCP_SE_DEAD = 1,
    KCP_SE_RELEASED = 2,
};

enum : uint32_t {
    KCP_CONNECT_DATA_MAX = 255,
    KCP_IDLE_SYN_PERIOD = 64,         // ticks between SYN / SYNACK resends
    KCP_IDLE_KEEPALIVE_PERIOD = 256,  // ticks of silence between keep-alives
    KCP_IDLE_DEATH = 2001,            // ticks of silence before death
    KCP_FLAG_TIMEOUT = 1,
    KCP_FLAG_EVENT_RESET = 4,
};

// (own id, connection, events): events is 8 exactly when the connection is dead.
using KcpEventFn = void (*)(uint64_t own_conv, KcpConn *conn, int events);
// (connection, event 0 connected / 1 dead / 2 released, accept entry or null).
// A negative result to event 0 refuses the connection.
using KcpStateFn = int (*)(KcpConn *conn, int event, KcpAcceptEntry *entry);

// A sender's address, network order; what the output function's user points
// at for a reset without a connection.
struct KcpAddr {
    uint32_t ip;
    uint16_t port;
};

struct KcpConn {
    uint64_t last_event;  // monotonic ns of the last event or idle time-out
    uint32_t idle_timeout;
    uint8_t flags;
    uint32_t peer_ip;  // network order
    uint16_t peer_port;
    uint16_t idle_ticks;
    uint8_t state;
    uint8_t connect_len;
    uint16_t origin_port;
    uint32_t origin_ip;
    uint32_t interest;  // always holds KCP_EV_DEAD
    uint64_t target_conv;
    uint64_t remote_conv;  // 0 until learned
    uint64_t own_conv;
    KcpEventFn event_cb;
    KcpStateFn state_cb;
    KcpCtx *ctx;
    uint8_t *connect_data;
    void *user_data[4];
    KcpArq arq;
};

// A connection at a fresh dynamic id, state 0; null when ids or memory ran out.
KcpConn *KCP_Create(KcpCtx *ctx, void *user);
// A listener at a fixed id (1..65535), state 1; null when taken, out of range
// or out of memory.
KcpConn *KCP_Listen(KcpCtx *ctx, uint64_t id, void *user);
// 0; -3 when the state is not 0. Sends the SYN at once.
int KCP_Connect(KcpConn *conn, uint64_t target);
// Graceful close: state 5, callbacks, user pointer and interest cleared; the
// tick releases the connection once everything sent was acknowledged.
void KCP_Shutdown(KcpConn *conn);
// KCP_Shutdown, then the id is released at once.
void KCP_Close(KcpConn *conn);
void KCP_Abort(KcpConn *conn);
// Frees the record; only the context's free callback calls it.
void KCP_Release(KcpConn *conn);

int KCP_Send(KcpConn *conn, const void *buf, int len);
int KCP_Recv(KcpConn *conn, void *buf, int len);
int KCP_GetEvents(KcpConn *conn);
void KCP_SetEventCallback(KcpConn *conn, KcpEventFn fn);
void KCP_SetStateCallback(KcpConn *conn, KcpStateFn fn);
void KCP_SetOutput(KcpConn *conn, KcpOutputFn fn);
uint32_t KCP_AddEvents(KcpConn *conn, uint32_t bits);  // the previous interest
void KCP_DelEvents(KcpConn *conn, uint32_t bits);
void KCP_SetEvents(KcpConn *conn, uint32_t bits);
// Seconds; 0 switches the idle time-out off. The period starts now.
void KCP_SetTimeout(KcpConn *conn, uint32_t seconds);
void KCP_SetEventReset(KcpConn *conn, int on);

void KCP_SetStream(KcpConn *conn);
int KCP_SetMtu(KcpConn *conn, int mtu);
void KCP_SetMinRto(KcpConn *conn, int ms);
// Copied; 0 when stored, -10 without memory (the old data stays).
int KCP_SetConnectData(KcpConn *conn, const void *data, uint8_t len);
void KCP_SetUser(KcpConn *conn, void *user);
void *KCP_GetUser(const KcpConn *conn);
void KCP_SetUserData(KcpConn *conn, unsigned index, void *data);  // index 0..3
void *KCP_GetUserData(const KcpConn *conn, unsigned index);
// Where this connection's datagrams go (network order).
void KCP_SetPeer(KcpConn *conn, uint32_t ip, uint16_t port);
uint64_t KCP_GetConv(const KcpConn *conn);
uint64_t KCP_GetTargetConv(const KcpConn *conn);
uint64_t KCP_GetRemoteConv(const KcpConn *conn);
uint32_t KCP_GetPeerIp(const KcpConn *conn);
uint16_t KCP_GetPeerPort(const KcpConn *conn);
int KCP_GetState(const KcpConn *conn);
// Ids of a raw datagram of at least 16 bytes, big-endian.
uint64_t KCP_PktGetDstConv(const void *datagram);
uint64_t KCP_PktGetSrcConv(const void *datagram);

// Entry points of the context. The datagram has at least 40 bytes and its
// dst_conv names this connection.
int KCP_Input(KcpConn *conn, uint32_t ip, uint16_t port, uint32_t origin_ip, uint16_t origin_port, const void *datagram,
              int size);
void KCP_Tick(KcpConn *conn, uint32_t now_ms);

// Called by the ARQ core when a segment reached its dead_link transmissions:
// releases a closing connection, else marks it dead and reports state event
// 1. Returns 1: the caller must not touch the connection afterwards.
int KCP_OnDeadLink(KcpConn *conn);
