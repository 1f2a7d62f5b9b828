// The "ws" module's start-up and save callback, its store lock, the master
// and worker threads and the host operations through which a gateway's web
// server instance drives its connections.
#include "acl/acl_app.h"
#include "acl/ip_acl.h"
#include "apps/wsapp.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/sprintf_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/mtimer_bs.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "sys/thread_named.h"
#include "sys/time_utl.h"
#include "sys/tls_utl.h"
#include "transport/conn_utl.h"
#include "web/ws_conn.h"
#include "web/ws_instance.h"
#include "apps/ws_pwcheck.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <new>

// What the accepting loop keeps of an open listener: everything an accept
// needs, so that it never waits for the store lock that a command stopping
// this very listener holds.
//
// The listener is watched by the worker's own loop: a connection is accepted
// and registered by the thread that serves it, with no hand-over between
// threads. A command stops it under the listener's lock, which an accept
// burst holds and which is never held while waiting for anything else, and
// the loop frees it afterwards, when no callback of its can still hold it.
struct WsListener {
    int fd;
    NapID gateway_id;
    WsInstance *instance;  // the listener's reference
    std::atomic<uint32_t> acl_id;
    bool tls;         // as the gateway was when it started
    ssl_ctx_st *ctx;  // a reference of the listener's own, or null
    MyPoll *loop;     // the loop that accepts on it
    std::mutex lock;  // an accept burst against the stop
    bool closed;      // under lock: the socket is gone
    // Accepting stopped for want of descriptors; linked on the list of
    // paused listeners (accepting loop's thread only).
    bool paused;
    WsListener *next_paused;
    WsListener *next_stopped;  // on the list of stopped ones the loop frees
    uint64_t endpoint;         // its place in the listening endpoints below
    int slot = -1;             // under lock: that place's index, -1 when it has none
    // The address it was bound to: every connection it accepts has it as its
    // local end, unless it is the wildcard (or port 0), which the kernel
    // decides per connection.
    sockaddr_in bound;
};

namespace {

constexpr const char *kFile = "wsapp_main.c";
constexpr uint32_t kNotifyStop = 1;
constexpr uint32_t kNotifyResume = 2;
constexpr int kAcceptBurst = 16;            // accepts per readable event
constexpr uint32_t kAcceptBackoffMs = 250;  // a listener's pause when descriptors run out

pthread_rwlock_t g_store_lock = PTHREAD_RWLOCK_INITIALIZER;

MyPoll *g_master = nullptr;
uint32_t g_master_thread = 0;
// Stopped listeners the accepting loop frees.
std::atomic<WsListener *> g_stopped{nullptr};
// Accepting loop's thread only: listeners whose accepting is paused, and
// whether the shortage that paused them was told.
WsListener *g_paused = nullptr;
bool g_shortage_told = false;
MTimer g_resume_timer;

WsWorker *g_worker = nullptr;

std::atomic<WsappHookFn> g_hooks[WSAPP_WORKER_WORDS];

// The 16-byte user blocks of the poll loop and of a Conn.
template <typename T>
void _to_block(unsigned char (&block)[16], const T &value)
{
    static_assert(sizeof(T) <= 16);
    memset(block, 0, sizeof(block));
    memcpy(block, &value, sizeof(T));
}
template <typename T>
T _from_block(const void *block)
{
    T value;
    memcpy(&value, block, sizeof(T));
    return value;
}

// A TLS handshake under way; the Conn's block points at it. The gateway
// id's low word (the high word is 0) rides in the Conn's user word 1. The
// record keeps a reference on the instance, to give the connection's place
// back whenever it ends, and the client as the accept counted it: after the
// handshake the socket's peer is only the relay's loopback end for a
// relayed client. Its place is in the instance's eviction lists, so that
// handshakes left unfinished cannot hold what newcomers need.
struct Handshake {
    WsHostPlace place;
    Conn *conn;
    WsInstance *instance;
    uint32_t client_ip;    // network order
    uint16_t client_port;  // network order
    bool client_known;     // else the socket's peer
    bool relayed;          // as the accept found it
};

// --- host operations -----------------------------------------------------------

Conn *_host(WsConn *w) { return static_cast<Conn *>(WS_Conn_GetHostConn(w)); }

// One exchange changes its interest several times while one event runs
// (nothing while the reply is built, write while it goes out, read again
// for the next request), and its time-out as often; only the last of each
// counts, so a change reaches the loop once, when the event is over, and
// not at all when it ends where it began or the connection is closed. The
// interest last given to the loop is kept in the web connection's host
// word, plus one (0: none yet).
struct Dispatch {
    WsConn *conn;  // the connection whose event runs on this thread
    Conn *host;
    uint32_t interest;
    uint32_t timeout;  // seconds, when timed
    bool changed;
    bool timed;
    bool gone;  // closed or taken over meanwhile: nothing to apply
    // A plain socket gave fewer bytes than asked: it held no more then, and
    // bytes that come later make the level-triggered loop report it again,
    // so a further read in this event would only find it empty.
    bool drained;
    // The web connection of host is being made (conn is still null): it is
    // this event's connection once the host hears of it.
    bool adopting;
    int8_t first_read;  // 0 none yet, 1 it brought bytes, -1 it found none
};
thread_local Dispatch t_dispatch;

int _conn_event(Conn *, int events, void *argument);

void _apply_interest(WsConn *w, Conn *c, uint32_t interest)
{
    const auto wanted = reinterpret_cast<void *>(static_cast<uintptr_t>(interest) + 1);
    if (w->host_user == wanted) return;
    w->host_user = wanted;
    unsigned char block[16];
    _to_block(block, w);
    CONN_SetEvent(c, static_cast<int>(interest), _conn_event, block);
}

// Whether w's changes wait for the end of the event running on this thread.
bool _deferred(WsConn *w)
{
    if (t_dispatch.adopting && !t_dispatch.conn && _host(w) == t_dispatch.host) {
        t_dispatch.conn = w;
        t_dispatch.adopting = false;
    }
    return t_dispatch.conn == w && !t_dispatch.gone;
}

// Runs fn(w) as one event of w's, whose changes reach the loop at its end.
// With adopt, w is not known yet: the connection being made for host.
template <typename Fn>
void _as_event(WsConn *w, Conn *c, bool adopt, Fn fn)
{
    const Dispatch outer = t_dispatch;
    t_dispatch = Dispatch{};
    t_dispatch.conn = w;
    t_dispatch.host = c;
    t_dispatch.adopting = adopt;
    fn();
    const Dispatch done = t_dispatch;
    t_dispatch = outer;
    if (done.gone || !done.conn) return;
    if (done.timed) CONN_SetTimtoutTime(c, done.timeout);
    if (done.changed) _apply_interest(done.conn, c, done.interest);
}

int _conn_event(Conn *c, int events, void *argument)
{
    WsConn *w = _from_block<WsConn *>(argument);
    _as_event(w, c, false, [w, events] { WS_Conn(w, static_cast<uint32_t>(events)); });
    return 0;
}

void _host_set_event(WsConn *w, uint32_t interest)
{
    if (_deferred(w)) {
        t_dispatch.interest = interest;
        t_dispatch.changed = true;
        return;
    }
    if (Conn *c = _host(w)) _apply_interest(w, c, interest);
}

void _forget(WsConn *w)
{
    (void)_deferred(w);  // adopts w when it is the one being made
    if (t_dispatch.conn == w) t_dispatch.gone = true;
}

// Frees an accepted connection, its place given back first: once the
// descriptor is closed another accept may get its number.
void _free_conn(WsInstance *ins, Conn *c)
{
    if (!c) return;
    WS_Admit_Release(ins, CONN_GetFd(c));
    // An accepted socket is close-on-exec and never copied: its close takes
    // it out of the loop's kernel set, and removing it first would cost a
    // system call for every connection.
    if (c->kind == CONN_KIND_SOCKET && c->fd >= 0) {
        MyPoll_ForgetFd(c->poller, c->fd);
        Socket_Close(c->fd);
        c->fd = -1;
    }
    CONN_Free(c);
}

// A refused client may still be sending its request: a close with its
// bytes unread resets the connection, and the reset can destroy the answer
// before the client has read it (RFC 9112 9.6). The socket stops writing
// instead, and what still comes is read and dropped until the client
// closes, within a bound of time and bytes; the connection keeps its place
// meanwhile.
constexpr uint32_t kLingerSeconds = 2;
constexpr uint32_t kLingerBytes = 1u << 20;
constexpr uint32_t kLingerRead = 2048;

// The Conn's block points at it; its place is the first to go when the
// gateway is full.
struct Linger {
    WsHostPlace place;
    Conn *conn;
    WsInstance *instance;  // a reference of the lingering connection's own
    uint32_t left;         // bytes still to drop
};

// Reads and drops what a readable event brings: true once the client has
// closed, failed or sent the bound.
bool _drop_input(Conn *c, Linger *l)
{
    char buf[kLingerRead];
    for (int i = 0; i < 16; i++) {
        const ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0 || static_cast<uint32_t>(n) >= l->left) return true;
        l->left -= static_cast<uint32_t>(n);
    }
    return false;
}

void _end_linger(Linger *l)
{
    WS_Conn_DropPlace(&l->place);
    WsInstance *ins = l->instance;
    _free_conn(ins, l->conn);
    delete l;
    WS_Instance_Unref(ins);
}

int _linger_event(Conn *c, int events, void *argument)
{
    auto *l = _from_block<Linger *>(argument);
    const auto bits = static_cast<uint32_t>(events);
    bool done = (bits & (8u | 0x80000000u)) != 0;
    if (!done && (bits & 17u)) done = _drop_input(c, l);
    if (done) _end_linger(l);
    return 0;
}

// Room is needed: what the client sent meanwhile is dropped first, so that
// the close resets nothing that need not be.
void _evict_linger(WsHostPlace *place)
{
    auto *l = LIST_ENTRY(place, Linger, place);
    (void)_drop_input(l->conn, l);
    _end_linger(l);
}

// true when the Conn lingers, and is freed later.
bool _linger(WsInstance *ins, Conn *c, bool local)
{
    if (c->kind != CONN_KIND_SOCKET && c->kind != CONN_KIND_TLS) return false;
    auto *l = new (std::nothrow) Linger{};
    if (!l) return false;
    if (c->fd < 0 || shutdown(c->fd, SHUT_WR) != 0) {
        delete l;
        return false;
    }
    l->conn = c;
    l->instance = ins;
    l->left = kLingerBytes;
    l->place.evict = _evict_linger;
    unsigned char block[16];
    _to_block(block, l);
    CONN_SetEventResetTime(c, 0);
    CONN_SetTimtoutTime(c, kLingerSeconds);
    if (CONN_SetEvent(c, 1, _linger_event, block) != 0) {
        delete l;
        return false;
    }
    WS_Instance_Ref(ins);
    WS_Conn_HoldPlace(ins, &l->place, WS_HOST_LINGER, local);
    return true;
}

void _host_close(WsConn *w)
{
    _forget(w);
    Conn *c = _host(w);
    if (c && w->linger && _linger(w->instance, c, w->local)) return;
    _free_conn(w->instance, c);
}
int _host_read(WsConn *w, void *buffer, uint32_t length)
{
    Conn *c = _host(w);
    if (!c) return RC_ERROR;
    const bool mine = _deferred(w);
    if (mine && t_dispatch.drained) return WS_CONN_AGAIN;
    const int r = CONN_Read(c, buffer, static_cast<int>(length));
    if (mine && t_dispatch.first_read == 0) t_dispatch.first_read = r > 0 ? 1 : r == WS_CONN_AGAIN ? -1 : 0;
    // TLS may keep decrypted bytes that the socket no longer shows.
    if (mine && r > 0 && static_cast<uint32_t>(r) < length && c->kind == CONN_KIND_SOCKET) t_dispatch.drained = true;
    return r;
}
int _host_write(WsConn *w, const void *buffer, uint32_t length)
{
    Conn *c = _host(w);
    return c ? CONN_Write(c, buffer, static_cast<int>(length)) : RC_ERROR;
}
void _host_set_timeout(WsConn *w, uint32_t seconds)
{
    if (_deferred(w)) {
        t_dispatch.timeout = seconds;
        t_dispatch.timed = true;
        return;
    }
    if (Conn *c = _host(w)) CONN_SetTimtoutTime(c, seconds);
}
void _host_detach(WsConn *w)
{
    _forget(w);
    // The plug that took the connection over bounds it from now on.
    if (Conn *c = _host(w)) {
        WS_Admit_Release(w->instance, CONN_GetFd(c));
        CONN_UnsetEvent(c);
    }
}

const WsHostOps kHostOps = {_host_set_event, _host_close, _host_read, _host_write, _host_set_timeout, _host_detach};

// --- master --------------------------------------------------------------------

Conn *_worker_conn(WsInstance *ins, int sock);
int _attach(NapID id, WsInstance *ins, bool tls, ssl_ctx_st *ctx, Conn *conn, const sockaddr_in *peer, bool relayed,
            bool serve);

// The loop that accepts: the worker's, where the connections are served,
// else the master's (connections are then refused, with no worker to serve).
MyPoll *_accept_loop()
{
    WsWorker *w = g_worker;
    return w && w->poller && w->thread ? w->poller : g_master;
}

bool _loop_runs(MyPoll *loop)
{
    WsWorker *w = g_worker;
    if (w && loop == w->poller) return w->thread != 0;
    return loop == g_master && g_master_thread != 0;
}

void _resume_soon(MTimer *, void *) { MyPoll_Notify(_accept_loop(), kNotifyResume); }

// A failed accept leaves the level-triggered listener readable, and the loop
// would call it again at once for as long as descriptors are short. It stops
// watching for clients instead (they wait in the backlog) and looks again
// after a short pause; the shortage is told once, until an accept succeeds.
void _pause_accepting(WsListener *l, int err)
{
    if (!l->paused) {
        l->paused = true;
        l->next_paused = g_paused;
        g_paused = l;
        MyPoll_ModifyEvent(l->loop, l->fd, MYPOLL_EV_CLOSE);
    }
    if (!MTimer_IsActive(&g_resume_timer)) MTimer_Add(&g_resume_timer, kAcceptBackoffMs, 0, _resume_soon, nullptr);
    if (!g_shortage_told) {
        g_shortage_told = true;
        BS_WARN("WsMaster: out of descriptors (%s); accepting pauses until some are free.", strerror(-err));
    }
}

void _resume_accepting()
{
    for (WsListener *l = g_paused; l; l = l->next_paused) {
        std::lock_guard<std::mutex> guard(l->lock);
        l->paused = false;
        if (!l->closed) MyPoll_ModifyEvent(l->loop, l->fd, MYPOLL_EV_READ | MYPOLL_EV_CLOSE);
    }
    g_paused = nullptr;
}

void _unlink_paused(WsListener *l)
{
    for (WsListener **p = &g_paused; *p; p = &(*p)->next_paused) {
        if (*p == l) {
            *p = l->next_paused;
            break;
        }
    }
}

bool _out_of_descriptors(int err) { return err == -EMFILE || err == -ENFILE || err == -ENOBUFS || err == -ENOMEM; }

// The gateway's ip-acl decides on accept: fields 15 (both addresses and
// ports, no protocol), host order; only permit admits.
int _acl_allows(uint32_t acl_id, int sock)
{
    if (acl_id == 0) return 1;
    IPAclKey key{};
    key.fields = 15;
    if (Socket_GetPeerAddrH(sock, &key.src_ip, &key.src_port) != 0) return 0;
    if (Socket_GetLocalAddrH(sock, &key.dst_ip, &key.dst_port) != 0) return 0;
    return ACL_Match(0, 0, acl_id, &key) == 2 ? 1 : 0;
}

// Listeners are made with TCP_NODELAY, which Linux hands on to the sockets
// they accept; the first accepted socket tells whether this kernel does, and
// where it does not, each accepted socket is given it on its own.
bool _nodelay_inherited(int sock)
{
    static std::atomic<int> inherited{-1};
    int known = inherited.load(std::memory_order_relaxed);
    if (known < 0) {
        int on = 0;
        socklen_t len = sizeof(on);
        known = getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0 ? 1 : 0;
        inherited.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

std::atomic<WsappRelayedFn> g_relayed{nullptr};

bool _loopback(const sockaddr_in &a) { return a.sin_family == AF_INET && (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// A connection that a relay opened from loopback for an outside client is
// that client's: its places and failed logins count against its address,
// never against loopback, which the owner uses. A client that claims
// loopback keeps the relay's end. *relayed tells the connection so for its
// whole life: the relay forgets its ended sessions in time, and a request
// may be read long after.
sockaddr_in _counted_peer(const WsListener *l, int sock, const sockaddr_in &peer, bool *relayed)
{
    *relayed = false;
    WsappRelayedFn fn = g_relayed.load(std::memory_order_acquire);
    if (!fn || !_loopback(peer)) return peer;
    // Without a listener (a connection handed over) the kernel tells.
    sockaddr_in local = l ? l->bound : sockaddr_in{};
    socklen_t len = sizeof(local);
    if ((local.sin_addr.s_addr == 0 || local.sin_port == 0) &&
        getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        local = sockaddr_in{};
    sockaddr_in client{};
    *relayed = fn(&peer, &local, &client) == 1;
    if (!*relayed || client.sin_family != AF_INET || _loopback(client)) return peer;
    return client;
}

void _note_drained(const WsListener *l);

int _accept(MyPoll *, int fd, uint32_t events, void *user)
{
    if (!(events & 1)) return 0;
    WsListener *l = _from_block<WsListener *>(user);
    // Connections are closed to make room, and served, only on the thread
    // that runs them.
    WsWorker *w = g_worker;
    const bool on_worker = w && w->thread && l->loop == w->poller;
    for (int i = 0; i < kAcceptBurst; i++) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int s;
        {
            // Held for the accept alone: serving a request may run a
            // command that stops this very listener.
            std::lock_guard<std::mutex> guard(l->lock);
            if (l->closed) return 0;
            s = Socket_AcceptNonBlock(fd, reinterpret_cast<sockaddr *>(&peer), &len);
            if (s < 0) {
                if (_out_of_descriptors(s)) _pause_accepting(l, s);
                if (s == SOCKET_WOULD_BLOCK) _note_drained(l);
                break;
            }
        }
        g_shortage_told = false;
        if (!_acl_allows(l->acl_id.load(std::memory_order_relaxed), s)) {
            Socket_Close(s);
            continue;
        }
        // Over the gateway's bounds the newest is closed at once, before a
        // byte is read, unless a connection that holds nothing gives its
        // place up; places are kept for the owner on loopback.
        bool relayed = false;
        const sockaddr_in client = len == sizeof(peer) ? _counted_peer(l, s, peer, &relayed) : peer;
        const bool local = !relayed && len == sizeof(peer) && _loopback(client);
        if (WS_Admit_Take(l->instance, s, client.sin_addr.s_addr, local, on_worker) != 0) {
            Socket_Close(s);
            continue;
        }
        // Head and body go out in two writes: without this, Nagle and the
        // client's delayed ACK hold every keep-alive reply back.
        if (!_nodelay_inherited(s)) Socket_SetTcpNoDelay(s, 1);
        if (Conn *c = _worker_conn(l->instance, s))
            (void)_attach(l->gateway_id, l->instance, l->tls, l->ctx, c, len == sizeof(peer) ? &client : nullptr,
                          relayed, on_worker);
    }
    return 0;
}

// Stops accepting and closes the socket at once, so that the port is free
// when the command that stops it returns; any thread.
void _stop_listener(WsListener *l)
{
    std::lock_guard<std::mutex> guard(l->lock);
    if (l->closed) return;
    l->closed = true;
    if (l->loop) MyPoll_DelFd(l->loop, l->fd);
    Socket_Close(l->fd);
}

// The endpoints gateways listen at, as address << 16 | port (network order)
// plus one, 0 for a free place: relays ask from their own threads whether a
// loopback connection of theirs went to a web server, and must not wait for
// the store's lock to learn it.
constexpr uint32_t kEndpointsMax = 64;
std::atomic<uint64_t> g_endpoints[kEndpointsMax];
std::atomic<bool> g_endpoints_overflow{false};
// Per place: when that listener last found its queue empty (monotonic ms,
// 0 never). A connection queued before then was accepted, and judged, by
// then.
std::atomic<uint64_t> g_drained[kEndpointsMax];

void _note_drained(const WsListener *l)
{
    if (l->slot >= 0) g_drained[l->slot].store(TM_GetMonoMs(), std::memory_order_release);
}

uint64_t _endpoint(uint32_t ip, uint16_t port) { return (uint64_t{ip} << 16 | port) + 1; }

void _endpoint_add(WsListener *l, uint32_t ip, uint16_t port)
{
    l->endpoint = _endpoint(ip, port);
    for (uint32_t i = 0; i < kEndpointsMax; i++) {
        uint64_t free_place = 0;
        if (g_endpoints[i].compare_exchange_strong(free_place, l->endpoint)) {
            std::lock_guard<std::mutex> guard(l->lock);
            l->slot = static_cast<int>(i);
            return;
        }
    }
    g_endpoints_overflow.store(true);
}

void _endpoint_del(WsListener *l)
{
    {
        // An accept burst still running must not stamp the place's next owner.
        std::lock_guard<std::mutex> guard(l->lock);
        l->slot = -1;
    }
    // The place's next owner starts as never drained.
    for (uint32_t i = 0; i < kEndpointsMax; i++) {
        uint64_t mine = l->endpoint;
        if (!mine || g_endpoints[i].load() != mine) continue;
        g_drained[i].store(0, std::memory_order_release);
        if (g_endpoints[i].compare_exchange_strong(mine, 0)) break;
    }
    l->endpoint = 0;
}

void _free_listener(WsListener *l)
{
    _unlink_paused(l);
    if (l->ctx) SSL_CTX_free(l->ctx);
    WS_Instance_Unref(l->instance);
    delete l;
}

int _accept_notify(MyPoll *, uint32_t flags, void *)
{
    // On the accepting loop's thread no accept is under way now, and the
    // stopped listeners' descriptors no longer deliver their events.
    if (flags & kNotifyStop) {
        WsListener *l = g_stopped.exchange(nullptr);
        while (l) {
            WsListener *next = l->next_stopped;
            _free_listener(l);
            l = next;
        }
    }
    if (flags & kNotifyResume) _resume_accepting();
    return 0;
}

void _master_main(void *)
{
    for (;;) MyPoll_Run(g_master);
}

void _worker_main(void *block)
{
    WsWorker *w = _from_block<WsWorker *>(block);
    MyPoll_Run(w->poller);
}

// --- connections -----------------------------------------------------------------

// The gateway's instance, held, or null when the id no longer resolves.
WsInstance *_hold_instance(NapID id, bool *tls, ssl_ctx_st **ctx, uint32_t index, uint32_t *timeout)
{
    WSAPP_StoreReadLock();
    WsGateway *gw = WSAPP_Gw_GetById(id);
    WsInstance *ins = gw ? gw->instance : nullptr;
    if (ins) {
        WS_Instance_Ref(ins);
        if (tls) *tls = gw->flags & WSAPP_GW_TLS;
        // SSL_new takes its own reference on the context, so a gateway
        // disabled meanwhile may free it.
        if (ctx) *ctx = index < 1 ? gw->tls[index] : nullptr;
        if (ctx && *ctx) SSL_CTX_up_ref(*ctx);
        if (timeout) *timeout = ins->timeout;
    }
    WSAPP_StoreUnlock();
    return ins;
}

// A web connection for a Conn whose client is peer, or the socket's peer
// when the caller does not have it from the accept; 0, or -1 with the Conn
// freed. With serve (on the thread that runs the connection) what the
// client has sent already is read and answered at once: a client sends its
// request as soon as it is connected, so the loop need not be asked first
// whether there is any, and a connection whose reply ends it (close mode)
// never reaches the loop at all.
// Whether a new connection's request is read at once: worth it while most
// clients' requests are there by the time their connections are accepted;
// a read that finds nothing is a system call more. Each read that found
// the request earns a try, each that found none costs two; without credit
// every eighth connection still tries, to learn when requests come sooner
// again. Per thread: each loop serves its own connections.
struct FirstRead {
    int32_t credit = 8;
    uint32_t skipped = 0;
};
thread_local FirstRead t_first_read;
constexpr int32_t kFirstReadCredit = 8;
constexpr uint32_t kFirstReadProbe = 8;

bool _try_first_read()
{
    FirstRead &f = t_first_read;
    if (f.credit > 0 || ++f.skipped >= kFirstReadProbe) {
        f.skipped = 0;
        return true;
    }
    return false;
}

void _first_read_was(int8_t outcome)
{
    FirstRead &f = t_first_read;
    if (outcome > 0) f.credit = std::min(f.credit + 1, kFirstReadCredit);
    if (outcome < 0) f.credit = std::max(f.credit - 2, 0);
}

int _web_conn(WsInstance *ins, Conn *c, const sockaddr_in *known, bool relayed, bool serve)
{
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (known)
        peer = *known;
    else if (getpeername(CONN_GetFd(c), reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        peer = sockaddr_in{};
    static_assert(sizeof(peer) == WS_PEER_ADDR_SIZE);
    int rc = 0;
    _as_event(nullptr, c, true, [&] {
        rc = WS_Conn_CreateAs(ins, c, &peer, relayed);
        if (rc == 0 && serve && t_dispatch.conn && !t_dispatch.gone && _try_first_read()) {
            WS_Conn(t_dispatch.conn, WS_CONN_READ);
            _first_read_was(t_dispatch.first_read);
        }
    });
    if (rc != 0) {
        _free_conn(ins, c);
        return RC_ERROR;
    }
    return 0;
}

// The handshake is over, the Conn handed on or freed: its record goes.
void _end_handshake(Handshake *h)
{
    WS_Conn_DropPlace(&h->place);
    WsInstance *ins = h->instance;
    delete h;
    WS_Instance_Unref(ins);
}

// Room is needed: an unfinished handshake gives its place up as a silent
// new connection does.
void _evict_handshake(WsHostPlace *place)
{
    auto *h = LIST_ENTRY(place, Handshake, place);
    _free_conn(h->instance, h->conn);
    _end_handshake(h);
}

int _handshake(Conn *c, int events, void *argument)
{
    auto *h = _from_block<Handshake *>(argument);
    // A client that never finishes its handshake is closed at the idle
    // time-out instead of holding a descriptor for ever; so is one whose
    // gateway is gone.
    WsInstance *ins = nullptr;
    if (!(static_cast<uint32_t>(events) & 0x80000000u))
        ins = _hold_instance(CONN_GetUserData(c, 1), nullptr, nullptr, 0, nullptr);
    const int r = ins ? TlsUtl_Accept(static_cast<SSL *>(CONN_GetHandle(c))) : -1;
    if (r >= 0) {
        CONN_ClearEvent(c);
        sockaddr_in client{};
        client.sin_family = AF_INET;
        client.sin_addr.s_addr = h->client_ip;
        client.sin_port = h->client_port;
        const sockaddr_in *known = h->client_known ? &client : nullptr;
        const bool relayed = h->relayed;
        WsInstance *owner = h->instance;
        // The web connection takes the place over, in its own list.
        WS_Conn_DropPlace(&h->place);
        (void)_web_conn(owner, c, known, relayed, true);
        _end_handshake(h);
    } else if (r == -2) {
        CONN_ModifyEvent(c, 1);
    } else if (r == -3) {
        CONN_ModifyEvent(c, 4);
    } else {
        _free_conn(h->instance, c);
        _end_handshake(h);
    }
    if (ins) WS_Instance_Unref(ins);
    return 0;
}

// A plain Conn on the worker's loop for an accepted socket; null (the
// socket closed, its place on ins given back) without a worker thread or
// memory.
Conn *_worker_conn(WsInstance *ins, int sock)
{
    WsWorker *w = g_worker;
    Conn *c = w && w->poller && w->thread ? CONN_Create(CONN_KIND_SOCKET) : nullptr;
    if (!c) {
        if (ins) WS_Admit_Release(ins, sock);
        Socket_Close(sock);
        return nullptr;
    }
    CONN_SetFd(c, sock);
    CONN_SetPoller(c, w->poller);
    CONN_SetUserData(c, 0, w->conn_user);
    w->accepted.fetch_add(1, std::memory_order_relaxed);
    return c;
}

// Attaches a Conn to a gateway's instance (held by the caller): a web
// connection at once, or a TLS handshake on the context. 0, or -1 with the
// Conn freed; peer is the client's address as the accept gave it, or null;
// relayed when a relay opened the connection for a client of its own.
// With serve, a web connection reads and answers what has come already
// (_web_conn). No store lock: the master calls it with what its listener
// keeps.
int _attach(NapID id, WsInstance *ins, bool tls, ssl_ctx_st *ctx, Conn *conn, const sockaddr_in *peer, bool relayed,
            bool serve)
{
    if (!tls) return _web_conn(ins, conn, peer, relayed, serve);
    SSL *ssl = ctx ? TlsUtl_NewSsl(ctx) : nullptr;
    if (!ssl) {
        _free_conn(ins, conn);
        return RC_ERROR;
    }
    TlsUtl_SetFd(ssl, CONN_GetFd(conn));
    CONN_SetType(conn, CONN_KIND_TLS);
    CONN_SetHandle(conn, ssl);
    auto *h = new (std::nothrow) Handshake{};
    if (!h) {
        _free_conn(ins, conn);
        return RC_ERROR;
    }
    h->conn = conn;
    h->instance = ins;
    h->relayed = relayed;
    h->place.evict = _evict_handshake;
    if (peer && peer->sin_family == AF_INET) {
        h->client_ip = peer->sin_addr.s_addr;
        h->client_port = peer->sin_port;
        h->client_known = true;
    }
    const bool local = h->client_known && !relayed && _loopback(*peer);
    // Armed first: once registered, the worker may finish (or fail) the
    // handshake and free the Conn before this thread goes on.
    CONN_SetTimtoutTime(conn, ins->timeout);
    CONN_SetUserData(conn, 1, static_cast<uint32_t>(id));
    WS_Instance_Ref(ins);
    WS_Conn_HoldPlace(ins, &h->place, WS_HOST_HANDSHAKE, local);
    unsigned char block[16];
    _to_block(block, h);
    if (CONN_SetEvent(conn, 1, _handshake, block) != 0) {
        _free_conn(ins, conn);
        _end_handshake(h);
        return RC_ERROR;
    }
    return 0;
}

const CmdFuncEntry kFuncs[] = {
    {"WSAPP_Save", CMD_FUNC(WSAPP_Save)},
    {"WSAPP_ServiceCmd_EnterView", CMD_FUNC(WSAPP_ServiceCmd_EnterView)},
    {"WSAPP_ServiceCmd_NoService", CMD_FUNC(WSAPP_ServiceCmd_NoService)},
    {"WSAPP_ServiceCmd_Description", CMD_FUNC(WSAPP_ServiceCmd_Description)},
    {"WSAPP_ServiceCmd_BindGateway", CMD_FUNC(WSAPP_ServiceCmd_BindGateway)},
    {"WSAPP_ServiceCmd_Enable", CMD_FUNC(WSAPP_ServiceCmd_Enable)},
    {"WSAPP_ServiceCmd_NoEnable", CMD_FUNC(WSAPP_ServiceCmd_NoEnable)},
    {"WSAPP_ServiceCmd_WebCenterOpt", CMD_FUNC(WSAPP_ServiceCmd_WebCenterOpt)},
    {"WSAPP_ServiceCmd_ShowGateway", CMD_FUNC(WSAPP_ServiceCmd_ShowGateway)},
    {"WSAPP_ServiceCmd_Show", CMD_FUNC(WSAPP_ServiceCmd_Show)},
    {"WSAPP_GwCmd_EnterView", CMD_FUNC(WSAPP_GwCmd_EnterView)},
    {"WSAPP_GwCmd_NoGateway", CMD_FUNC(WSAPP_GwCmd_NoGateway)},
    {"WSAPP_GwCmd_TypeTcp", CMD_FUNC(WSAPP_GwCmd_TypeTcp)},
    {"WSAPP_GwCmd_TypeSsl", CMD_FUNC(WSAPP_GwCmd_TypeSsl)},
    {"WSAPP_GwCmd_ConfigIPAddress", CMD_FUNC(WSAPP_GwCmd_ConfigIPAddress)},
    {"WSAPP_GwCmd_ConfigPort", CMD_FUNC(WSAPP_GwCmd_ConfigPort)},
    {"WSAPP_GwCmd_RefIpAcl", CMD_FUNC(WSAPP_GwCmd_RefIpAcl)},
    {"WSAPP_GwCmd_NoRefIpAcl", CMD_FUNC(WSAPP_GwCmd_NoRefIpAcl)},
    {"WSAPP_GwCmd_Enable", CMD_FUNC(WSAPP_GwCmd_Enable)},
    {"WSAPP_GwCmd_NoEnable", CMD_FUNC(WSAPP_GwCmd_NoEnable)},
    {"WSAPP_GwCmd_Description", CMD_FUNC(WSAPP_GwCmd_Description)},
    {"WSAPP_GwCmd_WebCenterOpt", CMD_FUNC(WSAPP_GwCmd_WebCenterOpt)},
    {"WSAPP_GwCmd_DebugWs", CMD_FUNC(WSAPP_GwCmd_DebugWs)},
    {"WSAPP_GwCmd_NoDebugWs", CMD_FUNC(WSAPP_GwCmd_NoDebugWs)},
    {"WSAPP_GwCmd_ShowStatus", CMD_FUNC(WSAPP_GwCmd_ShowStatus)},
    {"WSAPP_GwCmd_Limit", CMD_FUNC(WSAPP_GwCmd_Limit)},
    {"WSAPP_GwCmd_Timeout", CMD_FUNC(WSAPP_GwCmd_Timeout)},
    {"WSAPP_GwCmd_ShowLimit", CMD_FUNC(WSAPP_GwCmd_ShowLimit)},
    {nullptr, nullptr},
};

constexpr const char kText[] =
    "# The web service application: gateways and services\r\n"
    "view, config-view, ws-view(Enter the ws view), ws-view, NULL\r\n"
    "save, ws-view, WSAPP_Save\r\n"
    "view|templet, ws-view, gateway(Configure a listening gateway) %STRING<1-63>(gateway name), ws-gateway, "
    "WSAPP_GwCmd_EnterView\r\n"
    "view|templet, ws-view, service(Configure a web service) %STRING<1-63>(service name), ws-service, "
    "WSAPP_ServiceCmd_EnterView\r\n"
    "cmd, ws-view, no gateway %STRING<1-63>, WSAPP_GwCmd_NoGateway\r\n"
    "cmd, ws-view, no service %STRING<1-63>, WSAPP_ServiceCmd_NoService\r\n"
    "cmd, ws-view, show gateway(The gateways), WSAPP_GwCmd_ShowStatus\r\n"
    "cmd, ws-view, show gateway limit, WSAPP_GwCmd_ShowLimit\r\n"
    "cmd, ws-view, show service(The web services), WSAPP_ServiceCmd_Show\r\n"
    "cmd, ws-gateway, type tcp, WSAPP_GwCmd_TypeTcp\r\n"
    "cmd, ws-gateway, type ssl [ local %STRING<1-127> key %STRING<1-127> [ca %STRING<1-127>]], WSAPP_GwCmd_TypeSsl\r\n"
    "cmd, ws-gateway, ip address %IP, WSAPP_GwCmd_ConfigIPAddress\r\n"
    "cmd, ws-gateway, port %INT<1-65535>, WSAPP_GwCmd_ConfigPort\r\n"
    "cmd, ws-gateway, filter ip-acl %STRING<1-63>, WSAPP_GwCmd_RefIpAcl\r\n"
    "cmd, ws-gateway, no filter ip-acl, WSAPP_GwCmd_NoRefIpAcl\r\n"
    "cmd, ws-gateway, service enable, WSAPP_GwCmd_Enable\r\n"
    "cmd, ws-gateway, no service enable, WSAPP_GwCmd_NoEnable\r\n"
    "cmd, ws-gateway, description %STRING<1-512>, WSAPP_GwCmd_Description\r\n"
    "cmd, ws-gateway, no description, WSAPP_GwCmd_Description\r\n"
    "cmd, ws-gateway, [no] webcenter {hide|readonly}, WSAPP_GwCmd_WebCenterOpt\r\n"
    "cmd, ws-gateway, debug ws {packet|event|process|err|all}, WSAPP_GwCmd_DebugWs\r\n"
    "cmd, ws-gateway, no debug ws {packet|event|process|err|all}, WSAPP_GwCmd_NoDebugWs\r\n"
    "cmd, ws-gateway, limit connection %INT<1-65535>(connections of the gateway), WSAPP_GwCmd_Limit\r\n"
    "cmd, ws-gateway, limit connection per-address %INT<1-65535>(connections from one client address), "
    "WSAPP_GwCmd_Limit\r\n"
    "cmd, ws-gateway, timeout {head|body} %INT<1-3600>(seconds for a whole request head or body), "
    "WSAPP_GwCmd_Timeout\r\n"
    "cmd, ws-service, description %STRING<1-512>, WSAPP_ServiceCmd_Description\r\n"
    "cmd, ws-service, no description, WSAPP_ServiceCmd_Description\r\n"
    "cmd, ws-service, [no] bind gateway %STRING<1-63> [vhost %STRING<1-63>] [domain %STRING<1-63>], "
    "WSAPP_ServiceCmd_BindGateway\r\n"
    "cmd, ws-service, service enable, WSAPP_ServiceCmd_Enable\r\n"
    "cmd, ws-service, no service enable, WSAPP_ServiceCmd_NoEnable\r\n"
    "cmd, ws-service, [no] webcenter {hide|readonly}, WSAPP_ServiceCmd_WebCenterOpt\r\n"
    "cmd, ws-service, show gateway, WSAPP_ServiceCmd_ShowGateway\r\n";

}  // namespace

const WsHostOps *WSAPP_HostOps() { return &kHostOps; }

extern "C" int WSAPP_Init(void)
{
    (void)CMD_CFG_RegFuncTable(kFuncs);
    if (auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kText), kFile, __LINE__))) {
        memcpy(copy, kText, sizeof(kText));
        (void)CMD_CFG_RegCmdText(copy, nullptr, "conf_dft/save/ws", "ws");
        MEM_Free(copy, kFile, __LINE__);
    }
    WSAPP_StoreLockInit();
    (void)WSAPP_Gw_InitStore();
    (void)WSAPP_Service_InitStore();
    // The loops and their threads come with the first listener: most starts
    // (a console, a router without web gateways) never need them.
    return 0;
}

int WSAPP_Save(CmdSaveCtx *writer)
{
    WSAPP_StoreReadLock();
    WSAPP_Gw_Save(writer);
    WSAPP_Service_Save(writer);
    WSAPP_StoreUnlock();
    return 0;
}

void WSAPP_StoreLockInit() {}
void WSAPP_StoreReadLock() { pthread_rwlock_rdlock(&g_store_lock); }
void WSAPP_StoreWriteLock() { pthread_rwlock_wrlock(&g_store_lock); }
void WSAPP_StoreUnlock() { pthread_rwlock_unlock(&g_store_lock); }

int WSAPP_MasterInit()
{
    if (g_master) return 0;
    g_master = MyPoll_Create();
    if (!g_master) {
        return ERR_FAIL(RC_ERROR, "no master loop", kFile);
    }
    MyPoll_SetNotifyProcessor(g_master, _accept_notify, nullptr);
    // The timer service needs a descriptor of its own: started now, not first
    // when descriptors have run out.
    if (MTimer_Add(&g_resume_timer, kAcceptBackoffMs, MTIMER_FLAG_PAUSED, _resume_soon, nullptr) == 0)
        MTimer_Del(&g_resume_timer);
    g_master_thread = ThreadNamed_Create("WsMaster", nullptr, _master_main, nullptr);
    return g_master_thread ? 0 : RC_ERROR;
}

namespace {
thread_local char t_listen_error[96];

// The master and the worker, loops and threads, once: callers on command
// threads and the start-up's replay may come at the same time.
void _start_loops()
{
    static std::atomic<bool> started{false};
    static std::mutex lock;
    if (started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(lock);
    if (started.load(std::memory_order_relaxed)) return;
    (void)WSAPP_MasterInit();
    (void)WSAPP_WorkerInit();
    started.store(true, std::memory_order_release);
}

// Keeps (and prints after the refusal) the address and the system's reason,
// which "show gateway" repeats while the gateway stays down.
void _listen_failed(uint32_t ip, uint16_t port, int err)
{
    const uint32_t ip_net = htonl(ip);
    BS_Snprintf(t_listen_error, sizeof(t_listen_error), "%pI4:%u: %s", &ip_net, static_cast<unsigned>(port),
                strerror(err));
    EXEC_Printf(" %s.\r\n", t_listen_error);
}
}  // namespace

const char *WSAPP_MasterListenError() { return t_listen_error; }

int WSAPP_MasterListen(WsGateway *gateway, NapID id, uint32_t ip, uint16_t port)
{
    t_listen_error[0] = '\0';
    _start_loops();
    MyPoll *loop = _accept_loop();
    if (!loop || !gateway) return RC_ERROR;
    const int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        const int err = errno;
        EXEC_Printf(" Can not listen port %d.\r\n", port);
        _listen_failed(ip, port, err);
        return RC_NO_RESOURCE;
    }
    Socket_SetNonBlock(fd, 1);
    Socket_SetTcpNoDelay(fd, 1);
    if (Socket_Listen(fd, htonl(ip), htons(port), WSAPP_BACKLOG) != 0) {
        const int err = errno;
        EXEC_Printf(" Can not listen port %d.\r\n", port);
        _listen_failed(ip, port, err);
        Socket_Close(fd);
        return ERR_FAIL(RC_CONFLICT, nullptr, kFile);
    }
    const bool tls = gateway->flags & WSAPP_GW_TLS;
    auto *l = new (std::nothrow) WsListener{};
    if (!l) {
        Socket_Close(fd);
        return RC_ERROR;
    }
    l->fd = fd;
    l->gateway_id = id;
    l->instance = gateway->instance;
    l->acl_id.store(static_cast<uint32_t>(gateway->acl_id));
    l->tls = tls;
    l->ctx = tls ? gateway->tls[0] : nullptr;
    if (l->ctx) SSL_CTX_up_ref(l->ctx);
    l->bound.sin_family = AF_INET;
    l->bound.sin_addr.s_addr = htonl(ip);
    l->bound.sin_port = htons(port);
    WS_Instance_Ref(gateway->instance);
    unsigned char block[16];
    _to_block(block, l);
    l->loop = loop;
    if (MyPoll_SetEvent(loop, fd, 9, _accept, block) != 0) {
        _stop_listener(l);
        _free_listener(l);
        return RC_ERROR;
    }
    gateway->listen_fd = fd;
    gateway->listener = l;
    _endpoint_add(l, htonl(ip), htons(port));
    return 0;
}

void WSAPP_MasterStopListen(WsGateway *gateway)
{
    if (!gateway || gateway->listen_fd < 0 || !gateway->listener) return;
    WsListener *l = gateway->listener;
    gateway->listener = nullptr;
    gateway->listen_fd = -1;
    _endpoint_del(l);
    _stop_listener(l);
    if (!l->loop || !_loop_runs(l->loop)) {
        _free_listener(l);
        return;
    }
    // The loop may be in the middle of an accept burst on it, waiting for
    // the lock just released; it frees the listener once that is over.
    l->next_stopped = g_stopped.load();
    while (!g_stopped.compare_exchange_weak(l->next_stopped, l)) {}
    MyPoll_Notify(l->loop, kNotifyStop);
}

void WSAPP_SetRelayed(WsappRelayedFn fn) { g_relayed.store(fn, std::memory_order_release); }

int WSAPP_IsListenAddr(uint32_t ip, uint16_t port)
{
    if (g_endpoints_overflow.load()) return 1;
    for (const auto &slot : g_endpoints) {
        const uint64_t e = slot.load();
        if (e && (e == _endpoint(ip, port) || e == _endpoint(0, port))) return 1;
    }
    return 0;
}

uint64_t WSAPP_ListenDrainedAt(uint32_t ip, uint16_t port)
{
    if (g_endpoints_overflow.load()) return 0;
    uint64_t at = UINT64_MAX;
    for (uint32_t i = 0; i < kEndpointsMax; i++) {
        const uint64_t e = g_endpoints[i].load();
        if (e && (port == 0 || e == _endpoint(ip, port) || e == _endpoint(0, port)))
            at = std::min(at, g_drained[i].load(std::memory_order_acquire));
    }
    return at;
}

void WSAPP_MasterSetAcl(WsGateway *gateway, uint64_t acl_id)
{
    gateway->acl_id = acl_id;
    if (gateway->listener) gateway->listener->acl_id.store(static_cast<uint32_t>(acl_id));
}

int WSAPP_WorkerInit()
{
    if (g_worker) return 0;
    auto *w = new (std::nothrow) WsWorker{};
    if (!w) return RC_ERROR;
    g_worker = w;
    w->poller = MyPoll_Create();
    if (!w->poller) return 0;
    MyPoll_SetTimeoutInterval(w->poller, 1000);
    // Listeners are watched here; their stops and resumptions come this way.
    MyPoll_SetNotifyProcessor(w->poller, _accept_notify, nullptr);
    unsigned char block[16];
    _to_block(block, w);
    w->thread = ThreadNamed_Create("WsWorker", nullptr, _worker_main, block);
    if (!w->thread) {
        MyPoll_Destroy(w->poller);
        w->poller = nullptr;
        return 0;
    }
    // Password checks (bcrypt) of the web handlers run beside the worker and
    // report back to its loop; without the thread, logins are refused.
    WS_PwCheck_SetDefault(WS_PwCheck_Create(w->poller, "WsBcrypt"));
    return 0;
}

WsWorker *WSAPP_WorkerGet(int index) { return index == 0 ? g_worker : nullptr; }

int WSAPP_WorkerSetUserWord(int slot, int index, uintptr_t value)
{
    if (slot < 0 || slot >= WSAPP_WORKER_WORDS || index != 0 || !g_worker) return RC_BAD_PARAMS;
    g_worker->words[slot] = value;
    return 0;
}

uintptr_t WSAPP_WorkerGetUserWord(int slot, int index)
{
    if (slot < 0 || slot >= WSAPP_WORKER_WORDS || index != 0 || !g_worker) return 0;
    return g_worker->words[slot];
}

int WSAPP_WorkerRegHook(WsappHookFn fn, int x, uintptr_t a, uintptr_t b)
{
    (void)x;
    if (!fn) return RC_ERROR;
    int slot = RC_ERROR;
    for (int i = 0; i < WSAPP_WORKER_WORDS; i++) {
        WsappHookFn empty = nullptr;
        if (g_hooks[i].compare_exchange_strong(empty, fn)) {
            slot = i;
            break;
        }
    }
    fn(0, 1, a, b);
    return slot;
}

int WSAPP_WorkerAddConn(NapID gateway_id, int sock)
{
    _start_loops();
    Conn *c = _worker_conn(nullptr, sock);
    return c ? WSAPP_Gw_AcceptConn(gateway_id, c) : RC_ERROR;
}

int WSAPP_Gw_AcceptConn(NapID gateway_id, Conn *conn)
{
    bool tls = false;
    ssl_ctx_st *ctx = nullptr;
    WsInstance *ins = _hold_instance(gateway_id, &tls, &ctx, CONN_GetUserData(conn, 0), nullptr);
    if (!ins) {
        CONN_Free(conn);
        return RC_ERROR;
    }
    // Counted as the listeners count theirs: a relay's connection under its
    // outside client's address.
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = CONN_GetFd(conn);
    const bool known = fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
                       len == sizeof(peer) && peer.sin_family == AF_INET;
    bool relayed = false;
    const sockaddr_in client = known ? _counted_peer(nullptr, fd, peer, &relayed) : peer;
    const int rc = _attach(gateway_id, ins, tls, ctx, conn, known ? &client : nullptr, relayed, false);
    if (ctx) SSL_CTX_free(ctx);
    WS_Instance_Unref(ins);
    return rc;
}
