// The web service application ("ws" module): named gateways (listening
// endpoints, plain or TLS, each with its own web server instance) and named
// services (sets of contexts bound to gateways, claimed by the applications
// that serve pages or APIs), and the two threads every web connection
// passes through: "WsMaster" accepts and filters clients, "WsWorker" runs
// TLS handshakes, connections and transactions. Both start with the first
// listener or handed-over connection.
//
// One read-write lock guards both stores and what is reached through them.
// The master never takes it (its listeners carry what an accept needs), and
// the worker takes it only to look a gateway up by id, never while plugs or
// handlers run: a command run from a web request may take the write lock.
#pragma once

#include "base/nap_utl.h"
#include "framework/exec_utl.h"

#include <atomic>
#include <cstdint>

struct CmdCtx;
struct CmdSaveCtx;
struct Conn;
struct MyPoll;
struct WsContext;
struct WsDeliverList;
struct WsHostOps;
struct WsInstance;
struct ssl_ctx_st;
struct sockaddr_in;

enum {
    WSAPP_NAME_MAX = 63,
    WSAPP_BINDINGS = 10,
    WSAPP_STORE_CAPACITY = 1024,
    WSAPP_ROOT_MAX = 511,
    WSAPP_INDEX_MAX = 63,
    WSAPP_WORKER_WORDS = 16,
    // The longest queue of unaccepted connections the system allows: the
    // kernel cuts any larger backlog to net.core.somaxconn. A short queue
    // drops new clients whenever a burst outruns the accept loop for a
    // moment, and each dropped one waits a second or more to retry.
    WSAPP_BACKLOG = INT32_MAX,
    WSAPP_STOP_POLL_MS = 100,
};

// Gateway flags.
enum : uint8_t { WSAPP_GW_ENABLED = 1, WSAPP_GW_STARTED = 2, WSAPP_GW_TLS = 4 };

struct WsListener;

struct WsGateway {
    uint8_t flags;
    uint32_t services;  // service contexts created in the instance
    int32_t listen_fd;  // -1 when not listening
    WsInstance *instance;
    uint64_t acl_id;     // referenced ip-acl list, 0 for none
    ssl_ctx_st *tls[1];  // per worker index
    WsListener *listener;
};

// Service flags.
enum : uint32_t {
    WSAPP_SVC_TRANSIENT = 1,  // not written to the configuration file
    WSAPP_SVC_WC_HIDE = 2,
    WSAPP_SVC_WC_READONLY = 4,
    WSAPP_SVC_CLAIMED = 0x80000000u,
};

struct WsServiceEntry {
    char gateway[WSAPP_NAME_MAX + 1];  // empty: a free entry
    char vhost[WSAPP_NAME_MAX + 1];
    char domain[WSAPP_NAME_MAX + 1];
    WsContext *context;
};

struct WsService {
    WsServiceEntry bindings[WSAPP_BINDINGS];
    uint8_t enable;
    char root[WSAPP_ROOT_MAX + 1];
    char index_page[WSAPP_INDEX_MAX + 1];
    uint32_t flags;
    uint64_t user;
    WsDeliverList *deliver;
};

// What an application keeps to stay bound to the service it claimed.
struct WsServiceBinding {
    char name[WSAPP_NAME_MAX + 1];  // empty: not bound
    WsDeliverList *deliver;
};

struct WsWorker {
    MyPoll *poller;
    uint32_t thread;                 // thread id, 0 when it did not start
    uint32_t conn_user;              // user word 0 of every Conn: the worker index
    std::atomic<uint32_t> accepted;  // a statistic; it wraps
    uintptr_t words[WSAPP_WORKER_WORDS];
};

using WsappHookFn = void (*)(int x, int y, uintptr_t a, uintptr_t b);

// Module start-up (handler table, command text, stores): 0.
extern "C" int WSAPP_Init(void);
int WSAPP_Save(CmdSaveCtx *writer);

void WSAPP_StoreLockInit();
void WSAPP_StoreReadLock();
void WSAPP_StoreWriteLock();
void WSAPP_StoreUnlock();

// Runs op under the store's write lock and returns its result.
template <typename Op>
int WSAPP_WithStoreWriteLock(Op op)
{
    WSAPP_StoreWriteLock();
    const int rc = op();
    WSAPP_StoreUnlock();
    return rc;
}

// A command's store change: op runs under the write lock and, when it
// returns non-zero, `failed` is printed (nothing when null); the command
// itself answers 0 either way.
template <typename Op>
int WSAPP_CmdUnderStoreLock(Op op, const char *failed)
{
    return WSAPP_WithStoreWriteLock([&] {
        if (op() != 0 && failed) EXEC_Print(failed);
        return 0;
    });
}

// The host operations every gateway's instance drives its Conns with.
const WsHostOps *WSAPP_HostOps();

// Master: 0 or -1.
int WSAPP_MasterInit();
// Opens the gateway's listener on the master loop (ip and port in host
// order), starting the master and the worker (WSAPP_MasterInit,
// WSAPP_WorkerInit) the first time: 0; -12 no socket; -23 the address is in use (" Can not listen port
// %d.\r\n" printed); -1 it cannot be registered or no memory.
int WSAPP_MasterListen(WsGateway *gateway, NapID id, uint32_t ip, uint16_t port);
// Why the calling thread's last WSAPP_MasterListen failed ("" when it did
// not): the address and the system's reason.
const char *WSAPP_MasterListenError();
// Has the master close the listener, and returns once it is closed.
void WSAPP_MasterStopListen(WsGateway *gateway);
// The master's view of a gateway's ip-acl list, changed with the reference.
void WSAPP_MasterSetAcl(WsGateway *gateway, uint64_t acl_id);
// 1 when a gateway listens at ip:port (network order; a listener on any
// address matches every ip), or when more listen than are followed; else
// 0. Any thread, without the store's lock.
int WSAPP_IsListenAddr(uint32_t ip, uint16_t port);
// When the gateway listening at ip:port (network order; port 0: every
// gateway, the least recent) last found its queue of new connections empty,
// in monotonic ms: every connection queued before then has been accepted.
// 0 when it never has or more listen than are followed; the maximum when
// none listens there. Any thread, without the store's lock.
uint64_t WSAPP_ListenDrainedAt(uint32_t ip, uint16_t port);
// Who the outside client of a loopback connection from peer to local is,
// when a relay opened it on the client's behalf: 1 with *client filled
// (network order), else 0. Any thread.
typedef int (*WsappRelayedFn)(const struct sockaddr_in *peer, const struct sockaddr_in *local,
                              struct sockaddr_in *client);
// The master counts each accepted connection by the address fn names (null:
// by the peer's own); the web connection then carries that address.
void WSAPP_SetRelayed(WsappRelayedFn fn);

// Worker: 0 or -1 (no memory for the record).
int WSAPP_WorkerInit();
WsWorker *WSAPP_WorkerGet(int index);
int WSAPP_WorkerSetUserWord(int slot, int index, uintptr_t value);
uintptr_t WSAPP_WorkerGetUserWord(int slot, int index);
int WSAPP_WorkerRegHook(WsappHookFn fn, int x, uintptr_t a, uintptr_t b);
// Hands an accepted non-blocking socket to the worker (started the first
// time, as by WSAPP_MasterListen): 0 or negative (the socket is then closed).
int WSAPP_WorkerAddConn(NapID gateway_id, int sock);
// Attaches a Conn to its gateway (a web connection at once, or a TLS
// handshake): 0, or -1 with the Conn freed. The web connection's peer block
// holds the client's sockaddr_in.
int WSAPP_Gw_AcceptConn(NapID gateway_id, Conn *conn);

// --- gateways ----------------------------------------------------------------
// Callers hold the store lock unless said otherwise.
int WSAPP_Gw_InitStore();
WsGateway *WSAPP_Gw_Add(const char *name);
WsGateway *WSAPP_Gw_Find(const char *name);
int WSAPP_Gw_Exists(const char *name);
// 0, or -35 while services are bound.
int WSAPP_Gw_Del(const char *name);
// 0; -20 no such gateway; -1 TLS set-up failed; or the listening error.
int WSAPP_Gw_Enable(const char *name);
int WSAPP_Gw_Disable(const char *name);  // 0 or -1
int WSAPP_Gw_SetType(const char *name, const char *type);
int WSAPP_Gw_SetTlsFiles(const char *name, const char *ca, const char *cert, const char *key);
int WSAPP_Gw_SetIp(const char *name, const char *text);
int WSAPP_Gw_SetPort(const char *name, const char *text);
int WSAPP_Gw_SetDescription(const char *name, const char *text);
int WSAPP_Gw_SetWebCenterOpt(const char *name, const char *word);
int WSAPP_Gw_ClearWebCenterOpt(const char *name, const char *word);
int WSAPP_Gw_RefIpAcl(const char *name, const char *list);
int WSAPP_Gw_UnrefIpAcl(const char *name);
void WSAPP_Gw_SetDebug(const char *name, const char *word);
void WSAPP_Gw_ClearDebug(const char *name, const char *word);
void WSAPP_Gw_Walk(void (*fn)(WsGateway *gateway, void *user), void *user);
WsGateway *WSAPP_Gw_GetById(NapID id);
NapID WSAPP_Gw_GetId(WsGateway *gateway);
// The gateway's TLS context for a worker index (only 0 exists), or null.
ssl_ctx_st *WSAPP_Gw_GetTlsCtx(NapID id, uint32_t worker_index);
const char *WSAPP_Gw_GetName(WsGateway *gateway);
// "" when absent: "Type", "Description", "IP", "Port"; null when absent:
// "CaCert", "LocalCert", "KeyFile", "IPACL".
const char *WSAPP_Gw_GetValue(WsGateway *gateway, const char *key);
// Takes the store read lock itself: 1 allow, 0 refuse.
int WSAPP_Gw_CheckIpAcl(NapID gateway_id, int sock);
WsContext *WSAPP_Gw_AddContext(const char *gateway, const char *vhost, const char *domain);
void WSAPP_Gw_DelContext(const char *gateway, WsContext *context);
int WSAPP_Gw_Save(CmdSaveCtx *writer);

// --- services ----------------------------------------------------------------
int WSAPP_Service_InitStore();
WsService *WSAPP_Service_Find(const char *name);
WsService *WSAPP_Service_Add(const char *name);
// The new service's name (store memory), null on failure.
const char *WSAPP_Service_AddAuto(uint32_t flags);
const char *WSAPP_Service_AddAutoLocked(uint32_t flags);
int WSAPP_Service_Del(const char *name);        // 0 or -35 while claimed
int WSAPP_Service_IsClaimed(const char *name);  // 1 while an application holds it, else 0
// How many services bind the gateway, with the first one's name in name
// (NUL-terminated, cut to size; "" when none); under the store lock.
int WSAPP_Service_BoundTo(const char *gateway, char *name, size_t size);
int WSAPP_Service_DelLocked(const char *name);
// 0, -20, -3, -8 or -1, each with its message.
int WSAPP_Service_BindGateway(const char *service, const char *gateway, const char *vhost, const char *domain);
int WSAPP_Service_BindGatewayLocked(const char *service, const char *gateway, const char *vhost, const char *domain);
int WSAPP_Service_UnbindGateway(const char *service, const char *gateway, const char *vhost, const char *domain);
int WSAPP_Service_Enable(const char *name);   // 0 or -1
int WSAPP_Service_Disable(const char *name);  // 0 or -2
int WSAPP_Service_SetDescription(const char *name, const char *text);
int WSAPP_Service_SetWebCenterOpt(const char *name, const char *word);
int WSAPP_Service_ClearWebCenterOpt(const char *name, const char *word);
int WSAPP_Service_SetUserValue(const char *name, uint64_t value);
uint64_t WSAPP_Service_GetUserValueByContext(WsContext *context);
void WSAPP_Service_Walk(void (*fn)(WsService *service, void *user), void *user);
NapID WSAPP_Service_NextId(NapID id);
WsService *WSAPP_Service_GetById(NapID id);
const char *WSAPP_Service_NameById(NapID id);
int WSAPP_Service_IsHide(WsService *service);
int WSAPP_Service_IsReadOnly(WsService *service);
const char *WSAPP_Service_GetDescription(WsService *service);
int WSAPP_Service_Save(CmdSaveCtx *writer);

// For applications; each takes the store write lock itself.
// 0, -2 no such service, -23 already claimed.
int WSAPP_Service_Lock(const char *name);
int WSAPP_Service_SetDeliver(const char *name, WsDeliverList *list);  // 0 or -2
int WSAPP_Service_SetRootDir(const char *name, const char *dir);      // 0 or -20
int WSAPP_Service_SetIndexPage(const char *name, const char *page);   // 0 or -20
int WSAPP_Service_Unlock(const char *name);                           // 0
// The whole binding of an application: claim the service, attach its
// deliver list, the "web/" directory of its plug and "/index.htm". 0 or the
// claim's result (the binding then keeps its old name).
int WSAPP_Service_Bind(WsServiceBinding *binding, const char *name, const char *plug);
void WSAPP_Service_Unbind(WsServiceBinding *binding);

// Command handlers.
int WSAPP_GwCmd_EnterView(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_NoGateway(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_TypeTcp(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_TypeSsl(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_ConfigIPAddress(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_ConfigPort(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_RefIpAcl(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_NoRefIpAcl(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_Enable(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_NoEnable(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_Description(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_WebCenterOpt(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_DebugWs(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_NoDebugWs(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_ShowStatus(int argc, char **argv, CmdCtx *ctx);
// "limit connection [per-address] N", "timeout {head|body} SECONDS" and
// "show gateway limit": the bounds a gateway puts on its clients.
int WSAPP_GwCmd_Limit(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_Timeout(int argc, char **argv, CmdCtx *ctx);
int WSAPP_GwCmd_ShowLimit(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_EnterView(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_NoService(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_Description(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_BindGateway(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_Enable(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_NoEnable(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_WebCenterOpt(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_ShowGateway(int argc, char **argv, CmdCtx *ctx);
int WSAPP_ServiceCmd_Show(int argc, char **argv, CmdCtx *ctx);
