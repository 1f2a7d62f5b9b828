// The relay service: a relay instance opens the listeners of virtual
// services (TCP, TLS, reliable UDP, user-space TCP), and splices every
// accepted client to a real server chosen by the service (waiting for
// client data when the choice needs it), over TCP, TLS or reliable UDP,
// optionally behind a PROXY v2 header. Each spliced pair is a session of
// two buffered endpoints; the service's owner follows every session through
// its relay callback (events 0 accepted .. 6 closed).
//
// Sessions and listeners run on the instance's main loop (or a worker
// loop); the session list is changed under the instance's mutex and read
// by NERELAY_FindSession inside a read section of the instance's RCU
// domain, which frees closed sessions after a grace period.
#pragma once

#include "base/list_utl.h"
#include "base/mutex_utl.h"
#include "base/rcu_utl.h"
#include "transport/netend_utl.h"
#include "transport/vs_utl.h"

#include <atomic>
#include <cstdint>

struct MyPoll;
struct KcpCtx;
struct UtcpStack;
struct Conn;
struct KcpConn;

enum : uint32_t {
    NERELAY_WORKERS_MAX = 32,
    NERELAY_NAME_SIZE = 64,
    NERELAY_TIMEOUT_DEFAULT = 300,     // seconds
    NERELAY_FIN_TIMEOUT_DEFAULT = 60,  // seconds idle of a half-closed session
};

struct NerelayPendingClose;

// Session flags: bit 0 is the relay's, the others belong to the owner.
enum : uint32_t { NERELAY_S_UNLINKED = 1 };

struct Nerelay {
    MyPoll *main;
    MyPoll *workers[NERELAY_WORKERS_MAX];
    uint32_t worker_count;
    uint32_t timeout;  // session idle time-out, seconds
    // Idle time-out once one direction has ended (at most the one above):
    // a half-closed session holds its places only as long as the other
    // direction keeps moving.
    uint32_t fin_timeout;
    KcpCtx *kcp;
    UtcpStack *utcp;
    char name[NERELAY_NAME_SIZE];  // also the plug directory of the default certificate
    ListHead sessions;
    RcuCtx *rcu;  // null: sessions are freed at once
    Mutex lock;   // sessions, and the pending listener closes below
    // Reliable-UDP and user-space TCP listeners are closed on the loop
    // thread, which takes them from here, oldest first, on its tick.
    NerelayPendingClose *pending_first, *pending_last;
    uint8_t processor_added;
};

struct NerelaySession {
    ListNode link;
    RcuHead rcu;
    uint32_t flags;
    Nerelay *relay;
    MyPoll *poller;
    Vs *vs;  // held until the server connection starts or the session ends
    Netend client;
    Netend server;
    uint32_t client_local_ip, client_ip;  // network order
    uint32_t server_local_ip, server_ip;
    uint16_t client_local_port, client_port;
    uint16_t server_local_port, server_port;
    uint32_t user[2];  // 0: the service's word or the hook's; 1: the server's
    VsRelayFn owner;
    void *owner_data;
    // The relay's own state.
    uint8_t torn;
    uint8_t connected;    // owner event 3 was reported
    uint8_t server_kind;  // RS_TYPE_* while connecting
    uint8_t half_closed;  // one direction has ended, the other goes on
    Conn *handshake;      // a server TLS connection still in its handshake
};

// Zeroed, the main loop, the name, the time-out 300 and the half-closed
// time-out 60; 0.
int NERELAY_Init(Nerelay *relay, MyPoll *main, const char *name);
void NERELAY_SetKcpCtx(Nerelay *relay, KcpCtx *ctx);
void NERELAY_SetUtcp(Nerelay *relay, UtcpStack *stack);
void NERELAY_SetRcu(Nerelay *relay, RcuCtx *rcu);
void NERELAY_SetTimeout(Nerelay *relay, uint32_t seconds);
void NERELAY_SetFinTimeout(Nerelay *relay, uint32_t seconds);
// 0, or -15 (recorded) when 32 are present.
int NERELAY_AddWorkerPoller(Nerelay *relay, MyPoll *poller);
void NERELAY_DelWorkerPoller(Nerelay *relay, MyPoll *poller);

// 0 when listening (also when it already was); -7 (recorded) for a type
// the relay does not open (udp, http, https); -1 when the listener cannot
// be made. The listener holds a service reference.
int NERELAY_OpenService(Nerelay *relay, Vs *vs);
// Asks the loop thread to close the listener (reliable-UDP and user-TCP
// listeners are closed by a periodic processor, so the main loop must run
// with a tick, as the overlay's does). With wait the caller sleeps
// in steps of 10 ms until the loop has cleared it (never call it so on the
// loop thread); without, the service is marked closed at once. 0 (also for
// a service that is not listening), or -10 (recorded) when no memory is
// left to queue the close: the service then stays open as it was.
int NERELAY_CloseService(Nerelay *relay, Vs *vs, int wait);
// Ends a session at once (an owner that serves a connection itself ends it
// so); the owner hears event 6. On the session's loop thread.
void NERELAY_EndSession(NerelaySession *session);
// Runs the choice of a server again on the client data kept, for an owner
// whose choice waited on something other than client data (a password
// check off the loop); a failure ends the session. On the session's loop
// thread.
void NERELAY_Reselect(NerelaySession *session);
// The session whose server-side addresses are these (network order); call
// inside a read section of the instance's RCU domain.
NerelaySession *NERELAY_FindSession(Nerelay *relay, uint32_t local_ip, uint32_t server_ip, uint16_t local_port,
                                    uint16_t server_port);
