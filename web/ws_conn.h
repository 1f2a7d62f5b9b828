// The web server's view of one client connection. It reaches the connection
// only through the instance's host operations, and the host reports the
// connection's events back through WS_Conn. One exchange at a time: the
// event callback is the transaction driver.
#pragma once

#include "base/list_utl.h"
#include "web/ws_instance.h"

#include <cstdint>

enum : uint32_t {
    WS_CONN_READ = 1,
    WS_CONN_WRITE = 4,
    WS_CONN_ERROR = 8,
    WS_CONN_HANGUP = 16,
    WS_CONN_TIMEOUT = 0x80000000u,
};

enum { WS_PEER_ADDR_SIZE = 16, WS_CONN_AGAIN = -11 };  // AGAIN: the host would block

// Which of the instance's eviction lists a connection is in.
enum WsPlace : uint8_t {
    WS_PLACE_NONE = 0,  // busy: replying, paused, or gone
    WS_PLACE_KEPT,      // idle between requests after at least one exchange
    WS_PLACE_FRESH,     // idle before its first request
    WS_PLACE_RECV,      // receiving a request head or body
};

// A request that came at fewer bytes a second than this, its first second
// counted whole, gives its place up to a newcomer when every place is taken.
enum : uint32_t { WS_MIN_RATE = 512, WS_MIN_RATE_FLOOR_MS = 1000 };

struct WsConn {
    WsInstance *instance;
    void *host;  // the host connection; null once a plug has taken it over
    int (*on_event)(WsConn *conn, uint32_t events);
    WsTrans *trans;  // the exchange in progress, null between exchanges
    uint8_t peer[WS_PEER_ADDR_SIZE];
    void *host_user;  // free for the host's own use
    // A deadline of the request being received is armed: reads do not renew
    // the time-out until it is over.
    bool deadline;
    // When the connection times out, on the connection clock (ms); the
    // maximum while a paused transaction holds the time-out off. Reads and
    // writes move it on without reaching the host: the host's timer is
    // armed only when it would fire after this, and when it fires before,
    // it is armed again for the rest.
    uint64_t due;
    uint64_t host_due;  // the latest the host's timer fires as armed; the maximum: disarmed
    // A relay opened the connection on behalf of a client of its own, as the
    // host found when it accepted it: never a local client, however late
    // its requests are read.
    bool relayed;
    // A request was refused while the client may still be sending it: the
    // host stops writing and reads what comes for a while before it closes,
    // so that the client reads the answer rather than a reset (RFC 9112 9.6).
    bool linger;
    // A loopback client that no relay speaks for: the owner, for whom places
    // are kept that an outsider's newcomer never takes.
    bool local;
    bool served;  // an exchange has ended on it
    // Its place in one of the instance's eviction lists (kind WsPlace),
    // longest there first, and since when (connection clock, ms); rx counts
    // the bytes read and rx_mark the count when it last became idle, so a
    // request's rate is (rx - rx_mark) over the time since it began.
    ListNode place;
    uint8_t place_kind;
    uint64_t since;
    uint64_t rx;
    uint64_t rx_mark;
};

// 0, or -1 when out of memory (the caller then frees its host connection).
// The host learns the new record from the first SetEvent call, which asks
// read interest; the idle time-out is armed and an instance reference taken.
int WS_Conn_Create(WsInstance *ins, void *host, const void *peer);
// The same for a connection the host knows a relay opened (relayed true).
int WS_Conn_CreateAs(WsInstance *ins, void *host, const void *peer, bool relayed);
// The event entry the host calls with 1, 4, 8, 16 or 0x80000000 bits.
int WS_Conn(WsConn *conn, uint32_t events);
// Host Close, instance reference dropped, record freed; 0. The current
// transaction must already be gone.
int WS_Conn_Destroy(WsConn *conn);
// Forgets the host connection after a plug took it over (the host's Detach
// undoes its event handling); destroying the record later leaves it open.
void WS_Conn_DetachHost(WsConn *conn);
// The Detach operation of a host whose connections are Conn objects: the
// Conn's events stop reaching the web server (CONN_UnsetEvent) and the
// socket stays open for the plug that took it.
void WS_Conn_DetachConn(WsConn *conn);
// Renew the idle time-out, then the host's Read or Write; the result as is.
// -1 once the host connection is gone.
int WS_Conn_Read(WsConn *conn, void *buffer, uint32_t length);
int WS_Conn_Write(WsConn *conn, const void *buffer, uint32_t length);
// Files the connection in the eviction list its exchange now puts it in;
// the transaction driver calls it after each event the connection survives.
void WS_Conn_NotePlace(WsConn *conn);
// Closes the connection that holds least, to make room for a new one: a
// refused one left lingering, else the longest idle after an exchange,
// else the oldest request coming slower than the minimum rate, else the
// longest silent before its first request or stalled in its TLS handshake;
// with remote_only never a local client's. true when one was closed. On
// the thread that runs the instance's connections.
bool WS_Conn_Evict(WsInstance *ins, bool remote_only);

// A connection its host holds while the web server has none for it: a TLS
// handshake not yet done, or a refused request whose client is left time to
// read the answer. It has taken a place as a web connection does, and gives
// it up the same way when the server is full. The host embeds the record;
// on the thread that runs the instance's connections.
struct WsHostPlace {
    ListNode node;
    uint64_t since;  // connection clock (ms)
    bool local;      // a loopback client that no relay speaks for
    // Closes the host's connection (its place given back) and frees the
    // record; the record is out of its list already.
    void (*evict)(WsHostPlace *place);
};

enum WsHostPlaceKind : uint8_t {
    WS_HOST_HANDSHAKE,  // goes with the silent new connections, oldest first
    WS_HOST_LINGER,     // goes before anything else
};

// Files the record in the instance's list of that kind, as of now.
void WS_Conn_HoldPlace(WsInstance *ins, WsHostPlace *place, WsHostPlaceKind kind, bool local);
// Takes it out again (the host ends or hands on the connection itself);
// nothing for a record in no list.
void WS_Conn_DropPlace(WsHostPlace *place);
// Nothing once the host connection is gone.
void WS_Conn_SetEvent(WsConn *conn, uint32_t interest);
// Arms a deadline of seconds from now that reads do not renew; 0 ends the
// deadline and arms the idle time-out again.
void WS_Conn_ArmDeadline(WsConn *conn, uint32_t seconds);
// Holds off the idle time-out while a paused transaction waits for work done
// elsewhere (host SetTimeout with 0, which disarms it); hold 0 arms it again
// from now. The next read or write arms it anyway.
void WS_Conn_HoldTimeout(WsConn *conn, int hold);
// The connection clock in milliseconds: a coarse monotonic clock unless a
// test gives its own (null restores it).
void WS_Conn_SetClock(uint64_t (*now_ms)());

inline void *WS_Conn_GetHostConn(const WsConn *conn) { return conn->host; }
inline WsInstance *WS_Conn_GetInstance(const WsConn *conn) { return conn->instance; }
inline WsTrans *WS_Conn_GetTrans(const WsConn *conn) { return conn->trans; }
inline void WS_Conn_SetTrans(WsConn *conn, WsTrans *trans) { conn->trans = trans; }
inline const uint8_t *WS_Conn_GetPeerAddr(const WsConn *conn) { return conn->peer; }
inline bool WS_Conn_IsRelayed(const WsConn *conn) { return conn->relayed; }
