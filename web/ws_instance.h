// One embedded web server: the host operations through which it reaches its
// connections, its debug switches, its idle time-out, its virtual hosts and
// its three stages of plugs. The gateway that creates it, each open listener
// and each live web connection hold a reference; the last drop frees it.
#pragma once

#include "base/list_utl.h"
#include "web/ws_admit.h"

#include <atomic>
#include <mutex>
#include <cstdint>

struct WsConn;
struct WsTrans;
struct WsPlug;
struct MemPool;
struct WsFileCache;

// What the application gives the web server to reach a connection. Every
// operation takes the web connection first; the server never touches a
// socket itself.
struct WsHostOps {
    // interest is the complete set wanted from now on: 0, 1 read, 4 write, 5 both.
    void (*SetEvent)(WsConn *conn, uint32_t interest);
    // Closes and frees the host connection, if there still is one.
    void (*Close)(WsConn *conn);
    // > 0 bytes, 0 peer closed, -11 nothing now, another negative on error.
    int (*Read)(WsConn *conn, void *buffer, uint32_t length);
    // Bytes taken (maybe fewer), -11 nothing now, another negative on error.
    int (*Write)(WsConn *conn, const void *buffer, uint32_t length);
    // (Re)arms the idle time-out; expiry arrives as event 0x80000000.
    // 0 seconds disarms it.
    void (*SetTimeout)(WsConn *conn, uint32_t seconds);
    // Stops the host's event handling of the connection a plug took over, so
    // the plug can install its own; the host connection stays open. May be
    // null when the host has nothing to undo.
    void (*Detach)(WsConn *conn);
};

enum : uint32_t {
    WS_DEBUG_PACKET = 1,   // log received request heads
    WS_DEBUG_EVENT = 2,    // connection events, transaction events, plug results
    WS_DEBUG_PROCESS = 4,  // no output in this framework
    WS_DEBUG_ERR = 8,      // why a request was dropped
    WS_DEBUG_ALL = 0xFFFFFFFFu,
};

enum {
    WS_STAGE_COUNT = 3,
    WS_IDLE_TIMEOUT_DEFAULT = 10,
    WS_HEAD_TIMEOUT_DEFAULT = 10,
    WS_BODY_TIMEOUT_DEFAULT = 10,
    WS_EVENT_KINDS = 10,  // transaction events, "Create" to "Destory"
    WS_CHAIN_MAX = 16,    // plugs of one event run from its chain
};

struct WsInstance {
    WsHostOps ops;
    uint32_t debug;
    uint32_t timeout;  // idle seconds
    // Seconds a client has for a whole request head, counted from the
    // connection or from the first byte after the last reply, and for a
    // whole request body, counted from its head. Reads do not renew them, so
    // a client that trickles bytes cannot hold a connection for ever. 0: the
    // idle time-out alone, renewed by every read.
    std::atomic<uint32_t> head_timeout;
    std::atomic<uint32_t> body_timeout;
    WsAdmit admit;  // bounds on connections, kept by the host
    // The connections that give their places up to newcomers, by WsConn
    // place, longest there first; on the connections' thread only.
    ListHead idle_kept;
    ListHead idle_fresh;
    ListHead receiving;
    // The host's connections without a web connection (WsHostPlace):
    // handshakes under way and refused connections lingering.
    ListHead handshakes;
    ListHead lingering;
    std::atomic<int32_t> refs;
    std::mutex site_lock;  // vhost and context lists, roots and index pages
    ListHead vhosts;       // WsVhost in creation order
    uint32_t vhost_count;
    ListHead stages[WS_STAGE_COUNT];  // WsPlug in priority order
    // Per event (by its bit's index), the plugs that take it in the order
    // they run, each with its stage: an event then visits only its own
    // plugs. Made again with every registration; an event taken by more
    // plugs than a chain holds walks the stages instead.
    struct Chain {
        uint32_t count;
        bool overflow;
        struct {
            WsPlug *plug;
            uint32_t stage;
        } links[WS_CHAIN_MAX];
    } chains[WS_EVENT_KINDS];
    WsFileCache *files;  // made on the first static file, null before
};

// Transaction events, as bits matched against plug masks.
enum WsEventId : uint32_t {
    WS_EVENT_CREATE = 1,
    WS_EVENT_RECV_HEAD_OK = 2,
    WS_EVENT_RECV_BODY = 4,
    WS_EVENT_RECV_BODY_OK = 8,
    WS_EVENT_PRE_BUILD_HEAD = 16,
    WS_EVENT_SEND_HEAD_OK = 32,  // named, never raised
    WS_EVENT_BUILD_BODY = 64,
    WS_EVENT_FORMAT_BODY = 128,
    WS_EVENT_SEND_BODY_OK = 256,
    WS_EVENT_DESTORY = 512,
};

// "packet" 1, "event" 2, "process" 4, "err" 8, "all" every bit; 0 otherwise.
uint32_t WS_DebugFlagByName(const char *name);
// The event's name ("Create" ... "Destory"); "" for anything else.
const char *WS_EventName(uint32_t event);

// Null for a null argument or no memory. Count 1, debug 0, time-out 10.
WsInstance *WS_Instance_Create(const WsHostOps *ops);
void WS_Instance_Ref(WsInstance *ins);
// The count left while positive; at 0 the instance is freed and 0 returned.
int32_t WS_Instance_Unref(WsInstance *ins);
void WS_Instance_SetTimeout(WsInstance *ins, uint32_t seconds);
uint32_t WS_Instance_SetDebug(WsInstance *ins, uint32_t bits);
uint32_t WS_Instance_ClearDebug(WsInstance *ins, uint32_t bits);
// Unknown names change nothing. The new flags.
uint32_t WS_Instance_DebugOn(WsInstance *ins, const char *name);
uint32_t WS_Instance_DebugOff(WsInstance *ins, const char *name);

// The transaction's private pool (unlocked): 0 or -1.
int WS_Trans_PoolCreate(WsTrans *trans);
void WS_Trans_PoolDestroy(WsTrans *trans);
