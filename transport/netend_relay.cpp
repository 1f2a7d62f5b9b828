#include "transport/netend_relay.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "framework/local_info.h"
#include "sys/file_func.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "sys/tls_utl.h"
#include "transport/conn_utl.h"
#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"
#include "transport/utcp_stack.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

constexpr const char *kSelfCertFile = "self_signed_cert.p12";
constexpr uint32_t kBadEvents = MYPOLL_EV_CLOSE | MYPOLL_EV_TIMEOUT;

enum : uint8_t { PENDING_KCP = 1, PENDING_UTCP = 2 };

// --- poller handles --------------------------------------------------------

struct Handle {
    void *a;
    void *b;
};

void _put_handle(unsigned char (&h)[MYPOLL_USER_SIZE], void *a, void *b)
{
    std::memset(h, 0, sizeof(h));
    Handle x{a, b};
    std::memcpy(h, &x, sizeof(x));
}

Handle _get_handle(const void *user)
{
    Handle x;
    std::memcpy(&x, user, sizeof(x));
    return x;
}

NerelaySession *_of(Netend *ne) { return static_cast<NerelaySession *>(ne->user); }

int _owner(NerelaySession *s, int event, void *data) { return s->owner ? s->owner(s, event, data) : 0; }

// --- session life ------------------------------------------------------------

void _free_now(NerelaySession *s)
{
    s->~NerelaySession();
    MEM_FREE(s);
}

void _free_rcu(RcuHead *head)
{
    auto *s = reinterpret_cast<NerelaySession *>(reinterpret_cast<char *>(head) - offsetof(NerelaySession, rcu));
    _free_now(s);
}

void _drop_vs(NerelaySession *s)
{
    if (!s->vs) return;
    VS_Put(s->vs);
    s->vs = nullptr;
}

}  // namespace

// Teardown: once only; the owner hears event 6, both sides close, and the
// session leaves the list and is freed after the grace period.
void _nerelay_session_free(NerelaySession *s)
{
    if (s->torn) return;
    s->torn = 1;
    _drop_vs(s);
    _owner(s, VS_EV_CLOSED, nullptr);
    if (s->handshake) {
        CONN_Free(s->handshake);
        s->handshake = nullptr;
    }
    NETEND_Close(&s->client);
    NETEND_Close(&s->server);
    NETEND_Fini(&s->client);
    NETEND_Fini(&s->server);
    Nerelay *r = s->relay;
    bool unlink = false;
    {
        MutexGuard g(&r->lock, __FILE_NAME__, __LINE__);
        if (!(s->flags & NERELAY_S_UNLINKED)) {
            s->flags |= NERELAY_S_UNLINKED;
            LIST_Unlink(&s->link);
            unlink = true;
        }
    }
    if (!unlink) return;
    if (r->rcu) {
        RCU_Call(r->rcu, &s->rcu, _free_rcu);
    } else {
        _free_now(s);
    }
}

namespace {

int _connect_rs_hook(Netend *ne);

MyPoll *_pick_poller(Nerelay *r, uint32_t key)
{
    if (r->worker_count == 0) return r->main;
    return r->workers[key % r->worker_count];
}

}  // namespace

NerelaySession *_nerelay_session_new(Nerelay *r, Vs *vs, uint32_t key)
{
    MyPoll *p = _pick_poller(r, key);
    if (!p) return nullptr;
    auto *s = static_cast<NerelaySession *>(MEM_MALLOC(sizeof(NerelaySession)));
    if (!s) return nullptr;
    new (s) NerelaySession{};
    s->relay = r;
    s->poller = p;
    NETEND_Init(&s->client);
    NETEND_Init(&s->server);
    NETEND_SetType(&s->server, NETEND_KIND_NONE);
    s->client.peer = &s->server;
    s->server.peer = &s->client;
    s->client.flags |= NETEND_F_PULL;
    s->server.flags |= NETEND_F_PULL;
    s->client.user = s;
    s->server.user = s;
    s->client.poller = p;
    s->server.poller = p;
    s->owner = vs->relay;
    s->user[0] = vs->user;
    VS_Get(vs);
    s->vs = vs;
    if (vs->flags & VS_F_PROXY) s->client.flags |= NETEND_F_PROXY_EXPECT;
    NETEND_SetInputHook(&s->client, _connect_rs_hook);
    MutexGuard g(&r->lock, __FILE_NAME__, __LINE__);
    LIST_Prepend(&r->sessions, &s->link);
    // Readers walk the list without the lock: the session must be whole
    // before it can be seen.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return s;
}

namespace {

// Frees the session from inside one of its poller's callbacks, and stops
// that round of dispatch, which may still hold events for what was freed.
void _end_session(NerelaySession *s)
{
    MyPoll *p = s->poller;
    _nerelay_session_free(s);
    MyPoll_StopDispatch(p);
}

// The idle time-out of the session's sockets: the instance's, and once one
// direction has ended, the shorter one of a half-closed session.
uint32_t _idle_seconds(const NerelaySession *s)
{
    const Nerelay *r = s->relay;
    if (!s->half_closed) return r->timeout;
    return r->fin_timeout < r->timeout ? r->fin_timeout : r->timeout;
}

// Input is written straight into the other side's socket while it keeps
// up, so that socket sees no events of its own: its idle time-out is
// renewed here instead, or a long one-way transfer would end at it.
void _renew_peer(NerelaySession *s, Netend *peer)
{
    if (peer->kind == NETEND_KIND_FD && NETEND_IsOpen(peer))
        MyPoll_SetTimeoutTime(s->poller, peer->fd, _idle_seconds(s));
}

// Carries the end of each direction whose input has ended on to the other
// side, once everything before it has been written there: -1 when the
// transport refused.
int _carry_ends(Netend *side)
{
    for (Netend *w : {side, side->peer}) {
        const Netend *src = w->peer;
        if (!(src->ends & NETEND_E_IN) || src->in.length || w->out.length || !NETEND_CanShutdown(w)) continue;
        // A connection under way has nothing to shut down yet.
        if (!(w->flags & NETEND_F_WRITABLE)) continue;
        if (NETEND_ShutdownWrite(w) < 0) return RC_ERROR;
    }
    return 0;
}

// The first end of stream of a session whose other side can shut down its
// writing alone: the end is carried on as that shutdown and the other
// direction stays open until it ends too, idle for no longer than the
// half-closed bound. False when the side must close as before.
bool _half_close(NerelaySession *s, Netend *ne)
{
    Netend *other = ne->peer;
    if (!other || (other->ends & NETEND_E_IN) || !NETEND_CanShutdown(other)) return false;
    NETEND_EndInput(ne);
    s->half_closed = 1;
    for (Netend *e : {&s->client, &s->server})
        if (e->kind == NETEND_KIND_FD && NETEND_IsOpen(e)) MyPoll_SetTimeoutTime(s->poller, e->fd, _idle_seconds(s));
    // The other side takes what is still buffered, then the end.
    NETEND_AddPollerEvent(other, MYPOLL_EV_WRITE);
    return _carry_ends(ne) == 0;
}

// One event for one side of a session. A failure or the end closes that
// side (the first end of stream half-closes the session where the other
// side can carry it on); the session ends when the other side has nothing
// left to deliver.
void _session_event(NerelaySession *s, Netend *ne, int events)
{
    if (s->torn || NETEND_IsClosed(ne)) return;
    int r = RC_ERROR;
    if (!(static_cast<uint32_t>(events) & kBadEvents)) {
        // A hang-up without an error: what is still buffered is read first
        // and the read then reports the end.
        if (events & MYPOLL_EV_HUP) events |= MYPOLL_EV_READ;
        r = NETEND_OnEvent(ne, events);
        if (r >= 0) {
            if (events & MYPOLL_EV_READ) _renew_peer(s, ne->peer);
            if (_carry_ends(ne) == 0) return;
        } else if (r == RC_PEER_CLOSED && _half_close(s, ne)) {
            return;
        }
    }
    NETEND_Close(ne);
    Netend *other = ne->peer;
    if (!NETEND_IsOpen(other) || (other->out.length == 0 && ne->in.length == 0)) {
        _end_session(s);
    }
}

int _fd_event(MyPoll *, int, uint32_t events, void *user)
{
    Handle h = _get_handle(user);
    auto *ne = static_cast<Netend *>(h.b);
    _session_event(_of(ne), ne, static_cast<int>(events));
    return 0;
}

int _conn_event(Conn *, int events, void *arg)
{
    Handle h = _get_handle(arg);
    auto *ne = static_cast<Netend *>(h.b);
    _session_event(_of(ne), ne, events);
    return 0;
}

void _kcp_event(uint64_t, KcpConn *kc, int events)
{
    auto *s = static_cast<NerelaySession *>(KCP_GetUser(kc));
    if (!s) return;
    Netend *ne = s->client.handle == kc ? &s->client : &s->server;
    _session_event(s, ne, events);
}

void _utcp_event(UtcpHandle *h, int events, int, void **slots)
{
    auto *s = static_cast<NerelaySession *>(slots[0]);
    if (!s) return;
    Netend *ne = s->client.handle == h ? &s->client : &s->server;
    int ev = 0;
    if (events & UTCP_READABLE) ev |= MYPOLL_EV_READ;
    if (events & UTCP_WRITABLE) ev |= MYPOLL_EV_WRITE;
    // The stack also reports its error level once the peer's FIN is in:
    // only a real error ends the side at once; after a FIN what is still
    // queued is read first, as for a socket's hang-up.
    if (events & UTCP_ERROR) ev |= (h->status & UTCP_ST_ERROR) ? MYPOLL_EV_CLOSE : MYPOLL_EV_HUP;
    _session_event(s, ne, ev);
}

// A socket of a session on its loop, with the idle time-out renewed by
// every event.
int _subscribe_fd(NerelaySession *s, Netend *ne, int fd, uint32_t events)
{
    unsigned char h[MYPOLL_USER_SIZE];
    _put_handle(h, s, ne);
    int r = MyPoll_SetEvent(s->poller, fd, events, _fd_event, h);
    if (r < 0) return r;
    MyPoll_SetTimeoutTime(s->poller, fd, _idle_seconds(s));
    MyPoll_SetEventResetTime(s->poller, fd, 1);
    return 0;
}

int _subscribe_conn(NerelaySession *s, Netend *ne, Conn *c, int events)
{
    unsigned char arg[CONN_ARG_SIZE];
    _put_handle(arg, s, ne);
    return CONN_SetEvent(c, events, _conn_event, arg);
}

// --- hooks once the server connection has started ------------------------------

int _client_data_hook(Netend *ne) { return _owner(_of(ne), VS_EV_CLIENT_DATA, nullptr); }

int _server_data_hook(Netend *ne) { return _owner(_of(ne), VS_EV_SERVER_DATA, nullptr); }

int _server_out_hook(Netend *ne)
{
    NerelaySession *s = _of(ne);
    if (!s->connected) {
        s->connected = 1;
        return _owner(s, VS_EV_CONNECTED, nullptr);
    }
    return _owner(s, VS_EV_SERVER_WRITABLE, nullptr);
}

void _server_started(NerelaySession *s)
{
    _drop_vs(s);
    NETEND_SetInputHook(&s->client, _client_data_hook);
    NETEND_SetInputHook(&s->server, _server_data_hook);
    NETEND_SetOutputHook(&s->server, _server_out_hook);
}

// A non-blocking TCP socket for the session's server. The connecting step records a failure,
// so the record names that step.
int _server_socket(int *fd_out)
{
    int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return RC_ERROR;
    Socket_SetNonBlock(fd, 1);
    Socket_SetTcpNoDelay(fd, 1);
    *fd_out = fd;
    return 0;
}

// The session's end towards its server, as look-ups from other threads
// (a server asking whose connection it accepted) find it: they walk the
// sessions under the instance's lock, so the addresses change under it too.
void _set_server_local(NerelaySession *s, int fd)
{
    uint32_t ip = 0;
    uint16_t port = 0;
    if (Socket_GetLocalAddr(fd, &ip, &port) != 0) return;
    MutexGuard g(&s->relay->lock, __FILE_NAME__, __LINE__);
    s->server_local_ip = ip;
    s->server_local_port = port;
}

int _connect_fd(NerelaySession *s, int fd)
{
    // A server on loopback may accept the connection before connect()
    // returns, and asks then whose connection it is: its end on this side
    // must be known before it exists.
    if ((ntohl(s->server_ip) >> 24) == 127 && Socket_Bind(fd, htonl(INADDR_LOOPBACK), 0) == 0) _set_server_local(s, fd);
    int r = Socket_ConnectNB(fd, ntohl(s->server_ip), ntohs(s->server_port));
    if (r < 0) return RC_ERROR;
    _set_server_local(s, fd);
    return 0;
}

}  // namespace

int _nerelay_connect_tcp_rs(NerelaySession *s)
{
    int fd = -1;
    if (_server_socket(&fd) < 0) return ERR_FAIL(RC_ERROR, "no socket", __FILE_NAME__);
    NETEND_SetType(&s->server, NETEND_KIND_FD);
    NETEND_SetFd(&s->server, fd);
    int r = _owner(s, VS_EV_BEFORE_CONNECT, nullptr);
    if (r < 0) return r;
    if (_connect_fd(s, fd) < 0) return ERR_FAIL(RC_ERROR, "connect failed", __FILE_NAME__);
    _server_started(s);
    if (_subscribe_fd(s, &s->server, fd, MYPOLL_EV_READ | MYPOLL_EV_WRITE) < 0)
        return ERR_FAIL(RC_ERROR, "cannot subscribe", __FILE_NAME__);
    return 0;
}

namespace {

// One TLS handshake step (a bad event fails it as -1). A step that must
// wait re-arms the connection for what it waits on and answers true;
// otherwise *result is the step's result.
bool _tls_step_waits(Conn *c, int events, int (*step)(SSL *), int *result)
{
    const int r = (static_cast<uint32_t>(events) & kBadEvents) ? -1 : step(static_cast<SSL *>(CONN_GetHandle(c)));
    if (r == -2 || r == -3) {
        CONN_ModifyEvent(c, r == -2 ? MYPOLL_EV_READ : MYPOLL_EV_WRITE);
        return true;
    }
    *result = r;
    return false;
}

// One client handshake step of a server TLS connection.
int _tls_connect_step(Conn *c, int events, void *arg)
{
    Handle h = _get_handle(arg);
    auto *s = static_cast<NerelaySession *>(h.a);
    if (s->torn) return 0;
    int r = 0;
    if (_tls_step_waits(c, events, TlsUtl_Connect, &r)) return 0;
    if (r < 0) {
        _end_session(s);
        return 0;
    }
    s->handshake = nullptr;
    NETEND_SetType(&s->server, NETEND_KIND_CONN);
    NETEND_SetHandle(&s->server, c);
    _subscribe_conn(s, &s->server, c, MYPOLL_EV_READ | MYPOLL_EV_WRITE);
    return 0;
}

}  // namespace

int _nerelay_connect_ssl_rs(NerelaySession *s)
{
    int fd = -1;
    if (_server_socket(&fd) < 0) return ERR_FAIL(RC_ERROR, "no socket", __FILE_NAME__);
    Conn *c = CONN_Create(CONN_KIND_TLS);
    // Real servers are local: the shared client context verifies nothing.
    SSL *ssl = c ? TlsUtl_NewSsl(nullptr) : nullptr;
    if (!ssl) {
        Socket_Close(fd);
        CONN_Free(c);
        return ERR_FAIL(RC_ERROR, "no TLS session", __FILE_NAME__);
    }
    TlsUtl_SetFd(ssl, fd);
    CONN_SetFd(c, fd);
    CONN_SetHandle(c, ssl);
    CONN_SetPoller(c, s->poller);
    s->handshake = c;
    int r = _owner(s, VS_EV_BEFORE_CONNECT, nullptr);
    if (r < 0) return r;
    if (_connect_fd(s, fd) < 0) return ERR_FAIL(RC_ERROR, "connect failed", __FILE_NAME__);
    _server_started(s);
    unsigned char arg[CONN_ARG_SIZE];
    _put_handle(arg, s, nullptr);
    if (CONN_SetEvent(c, MYPOLL_EV_WRITE, _tls_connect_step, arg) < 0)
        return ERR_FAIL(RC_ERROR, "cannot subscribe", __FILE_NAME__);
    CONN_SetTimtoutTime(c, s->relay->timeout);
    CONN_SetEventResetTime(c, 1);
    return 0;
}

namespace {

void _tune_kcp(KcpConn *kc)
{
    ikcp_wndsize(kc, 1024, 1024);
    KCP_SetStream(kc);
    ikcp_nodelay(kc, 1, 10, 2, 1);
}

}  // namespace

int _nerelay_connect_kcp_rs(NerelaySession *s, uint16_t conv)
{
    KcpConn *kc = s->relay->kcp ? KCP_Create(s->relay->kcp, s) : nullptr;
    if (!kc) return ERR_FAIL(RC_ERROR, "no reliable-UDP connection", __FILE_NAME__);
    _tune_kcp(kc);
    if (KCP_Connect(kc, conv) < 0) {
        KCP_Close(kc);
        return ERR_FAIL(RC_ERROR, "connect failed", __FILE_NAME__);
    }
    NETEND_SetType(&s->server, NETEND_KIND_KCP);
    NETEND_SetHandle(&s->server, kc);
    _server_started(s);
    KCP_SetEventCallback(kc, _kcp_event);
    KCP_SetEvents(kc, MYPOLL_EV_READ | MYPOLL_EV_WRITE);
    return 0;
}

// The choice of a server and the start of its connection; also the client's
// input hook until then: > 0 waits for more client data, < 0 ends the session.
int _nerelay_connect_rs(NerelaySession *s)
{
    int r = _owner(s, VS_EV_CLIENT_DATA, nullptr);
    if (r != 0) return r;
    if (NETEND_IsClosed(&s->server)) return 0;
    if (!s->vs) return RC_ERROR;
    // A client that sends a PROXY header names the addresses to pass on:
    // no server is chosen before the header is in.
    if ((s->client.flags & NETEND_F_PROXY_EXPECT) && !(s->client.flags & NETEND_F_PROXY_TAKEN)) return 1;
    RsTarget t{};
    const void *in = VBUF_GetData(&s->client.in);
    const int in_len = static_cast<int>(s->client.in.length);
    if (s->vs->type == VS_TYPE_SSL && s->client.kind == NETEND_KIND_CONN) {
        // This side ended the client's TLS: the server name is in the
        // ClientHello kept from the handshake, not in the decrypted bytes.
        const uint8_t *hello = nullptr;
        int hello_len = 0;
        TlsUtl_GetFirstRecord(static_cast<SSL *>(CONN_GetHandle(static_cast<Conn *>(s->client.handle))), &hello,
                              &hello_len);
        r = VS_SelectRsHello(s->vs, s, in, in_len, hello, hello_len, &t);
    } else {
        r = VS_SelectRs(s->vs, s, in, in_len, &t);
    }
    if (r == 1) return 1;
    if (r < 0) return r;
    if (t.flags & RS_TARGET_F_PROXY) {
        const Netend &c = s->client;
        int pr = c.proxy_dst_ip != 0 ? NETEND_AddProxyHeader(&s->server, c.proxy_src_ip, c.proxy_dst_ip,
                                                             c.proxy_src_port, c.proxy_dst_port)
                                     : NETEND_AddProxyHeader(&s->server, s->client_ip, s->client_local_ip,
                                                             s->client_port, s->client_local_port);
        if (pr < 0) return RC_ERROR;
    }
    s->server_ip = t.ip;
    s->server_port = t.port;
    s->user[1] = t.server_user;
    if (t.session_user) s->user[0] = t.session_user;
    s->server_kind = t.type;
    switch (t.type) {
    case RS_TYPE_TCP: return _nerelay_connect_tcp_rs(s);
    case RS_TYPE_TLS:
    case RS_TYPE_TLS2: return _nerelay_connect_ssl_rs(s);
    case RS_TYPE_KCP: return _nerelay_connect_kcp_rs(s, t.kcp_conv);
    default: return ERR_FAIL(RC_NOT_SUPPORT, "server type", __FILE_NAME__);
    }
}

namespace {

int _connect_rs_hook(Netend *ne) { return _nerelay_connect_rs(_of(ne)); }

// Steps 4 to 8 of an accept, once the client endpoint is set up: the
// owner's verdict, the subscription, the handshake or the choice. Returns
// 0, 1 when the owner serves the client itself, or < 0 after the session
// has been torn down.
int _accepted(NerelaySession *s, void *entry, bool tls)
{
    int verdict = _owner(s, VS_EV_ACCEPTED, entry);
    // A target named by the peer is used only when an owner approved it.
    if (verdict >= 0 && s->server_ip && !s->owner) verdict = RC_NO_PERMIT;
    if (verdict < 0) {
        _nerelay_session_free(s);
        return verdict;
    }
    Netend *c = &s->client;
    switch (c->kind) {
    case NETEND_KIND_FD: _subscribe_fd(s, c, c->fd, MYPOLL_EV_READ | MYPOLL_EV_WRITE); break;
    case NETEND_KIND_CONN: {
        Conn *conn = static_cast<Conn *>(c->handle);
        CONN_SetTimtoutTime(conn, s->relay->timeout);
        CONN_SetEventResetTime(conn, 1);
        break;
    }
    case NETEND_KIND_KCP: {
        auto *kc = static_cast<KcpConn *>(c->handle);
        KCP_SetUser(kc, s);
        KCP_SetEventCallback(kc, _kcp_event);
        KCP_SetEvents(kc, MYPOLL_EV_READ | MYPOLL_EV_WRITE);
        break;
    }
    case NETEND_KIND_UTCP: {
        auto *h = static_cast<UtcpHandle *>(c->handle);
        UTCP_SetUserData(h, 0, s);
        UTCP_SetCallback(h, _utcp_event);
        UTCP_SetEvent(h, UTCP_READABLE | UTCP_WRITABLE);
        break;
    }
    default: break;
    }
    if (verdict > 0) {
        // The owner serves the client itself.
        if (c->kind == NETEND_KIND_KCP || c->kind == NETEND_KIND_UTCP) NETEND_Close(&s->server);
        return 1;
    }
    if (tls) return 0;  // the choice follows the handshake
    int r;
    if ((c->kind == NETEND_KIND_KCP || c->kind == NETEND_KIND_UTCP) && s->server_ip && s->server_port) {
        _drop_vs(s);
        r = _nerelay_connect_tcp_rs(s);
    } else {
        r = _nerelay_connect_rs(s);
        if (r > 0) r = 0;  // waits for client data
    }
    if (r < 0) {
        _nerelay_session_free(s);
        return r;
    }
    return 0;
}

// One server handshake step of a client TLS connection.
int _tls_accept_step(Conn *c, int events, void *arg)
{
    Handle h = _get_handle(arg);
    auto *s = static_cast<NerelaySession *>(h.a);
    if (s->torn) return 0;
    int r = 0;
    if (_tls_step_waits(c, events, TlsUtl_Accept, &r)) return 0;
    if (r >= 0) {
        _subscribe_conn(s, &s->client, c, MYPOLL_EV_READ);
        r = _nerelay_connect_rs(s);
        if (r >= 0) return 0;
    }
    _end_session(s);
    return 0;
}

void _close_listener(Nerelay *r, Vs *vs, int fd)
{
    MyPoll_DelFd(r->main, fd);
    if (vs->listener.load() == fd) {
        vs->listener = -1;
        vs->flags &= static_cast<uint8_t>(~VS_F_LISTENING);
        if (vs->tls) {
            TlsUtl_FreeCtx(vs->tls);
            vs->tls = nullptr;
        }
    }
    Socket_Close(fd);
    VS_Put(vs);
}

SSL_CTX *_tls_ctx(Nerelay *r, Vs *vs);

int _listen_event(MyPoll *, int fd, uint32_t events, void *user)
{
    Handle h = _get_handle(user);
    auto *r = static_cast<Nerelay *>(h.a);
    auto *vs = static_cast<Vs *>(h.b);
    if (events & (MYPOLL_EV_CLOSE | MYPOLL_EV_HUP | MYPOLL_EV_TIMEOUT)) {
        _close_listener(r, vs, fd);
        return 0;
    }
    if (!(events & MYPOLL_EV_READ)) return 0;
    int cfd = Socket_Accept(fd, nullptr, nullptr);
    if (cfd < 0) return 0;
    Socket_SetNonBlock(cfd, 1);
    Socket_SetTcpNoDelay(cfd, 1);
    NerelaySession *s = _nerelay_session_new(r, vs, static_cast<uint32_t>(cfd));
    if (!s) {
        Socket_Close(cfd);
        return 0;
    }
    Socket_GetLocalAddr(cfd, &s->client_local_ip, &s->client_local_port);
    Socket_GetPeerAddr(cfd, &s->client_ip, &s->client_port);
    const bool tls = vs->type == VS_TYPE_SSL;
    if (!tls) {
        NETEND_SetType(&s->client, NETEND_KIND_FD);
        NETEND_SetFd(&s->client, cfd);
        _accepted(s, nullptr, false);
        return 0;
    }
    if (!vs->tls) vs->tls = _tls_ctx(r, vs);
    Conn *c = vs->tls ? CONN_Create(CONN_KIND_TLS) : nullptr;
    SSL *ssl = c ? TlsUtl_NewSsl(vs->tls) : nullptr;
    if (!ssl) {
        Socket_Close(cfd);
        CONN_Free(c);
        _nerelay_session_free(s);
        return 0;
    }
    TlsUtl_SetFd(ssl, cfd);
    CONN_SetFd(c, cfd);
    CONN_SetHandle(c, ssl);
    CONN_SetPoller(c, s->poller);
    if (TlsUtl_KeepFirstRecord(ssl) < 0) {
        CONN_Free(c);  // closes the socket and frees the TLS session
        _nerelay_session_free(s);
        return 0;
    }
    NETEND_SetType(&s->client, NETEND_KIND_CONN);
    NETEND_SetHandle(&s->client, c);
    if (_accepted(s, nullptr, true) != 0) return 0;
    unsigned char arg[CONN_ARG_SIZE];
    _put_handle(arg, s, nullptr);
    if (CONN_SetEvent(c, MYPOLL_EV_READ, _tls_accept_step, arg) < 0) _nerelay_session_free(s);
    return 0;
}

// The reliable-UDP listener's accept: a child became established.
int _kcp_accept(KcpConn *child, int event, KcpAcceptEntry *entry)
{
    if (event != KCP_SE_CONNECTED) return 0;
    auto *r = static_cast<Nerelay *>(KCP_GetUser(child));
    auto *vs = static_cast<Vs *>(KCP_GetUserData(child, 0));
    if (!r || !vs) return -1;
    _tune_kcp(child);
    KCP_SetStateCallback(child, nullptr);
    NerelaySession *s = _nerelay_session_new(r, vs, static_cast<uint32_t>(KCP_GetConv(child)));
    if (!s) {
        KCP_Close(child);
        return -1;
    }
    NETEND_SetType(&s->client, NETEND_KIND_KCP);
    NETEND_SetHandle(&s->client, child);
    KCP_SetUser(child, s);
    KCP_SetTimeout(child, r->timeout);
    if (child->origin_ip) {
        s->client_ip = child->origin_ip;
        s->client_port = child->origin_port;
    } else {
        s->client_ip = KCP_GetPeerIp(child);
        s->client_port = KCP_GetPeerPort(child);
    }
    // Connect data 00 06: bytes 6-7 the server port, 8-11 its address, both
    // in network order. Shorter data names no target.
    if (entry && entry->data_len >= 12 && entry->data[0] == 0 && entry->data[1] == 6) {
        uint16_t port;
        uint32_t ip;
        std::memcpy(&port, entry->data + 6, 2);
        std::memcpy(&ip, entry->data + 8, 4);
        if (port && ip) {
            s->server_ip = ip;
            s->server_port = port;
        }
    }
    return _accepted(s, entry, false) < 0 ? -1 : 0;
}

void _kcp_listen_event(uint64_t own, KcpConn *kc, int events)
{
    if (!(static_cast<uint32_t>(events) & (KCP_EV_DEAD | KCP_EV_TIMEOUT))) return;
    auto *vs = static_cast<Vs *>(KCP_GetUserData(kc, 0));
    bool is_listener = KCP_GetState(kc) == KCP_STATE_LISTEN;
    KCP_Close(kc);
    if (is_listener && vs && vs->listener.load() == static_cast<intptr_t>(own)) vs->listener = -1;
}

void _utcp_listen_event(UtcpHandle *h, int events, int, void **slots)
{
    auto *r = static_cast<Nerelay *>(slots[0]);
    auto *vs = static_cast<Vs *>(slots[1]);
    if (events & UTCP_ERROR) {
        UTCP_Close(h);
        if (vs->listener.load() == reinterpret_cast<intptr_t>(h)) vs->listener = -1;
        return;
    }
    if (!(events & UTCP_READABLE)) return;
    while (UtcpHandle *c = UTCP_Accept(h)) {
        NerelaySession *s = _nerelay_session_new(r, vs, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)));
        if (!s) {
            UTCP_Close(c);
            continue;
        }
        NETEND_SetType(&s->client, NETEND_KIND_UTCP);
        NETEND_SetHandle(&s->client, c);
        UTCP_SetUserData(c, 0, s);
        UTCP_SetContext(c, reinterpret_cast<void *>(static_cast<uintptr_t>(r->timeout)));
        UTCP_SetContextFlag(c, 1);
        UtcpAddr a{};
        UTCP_GetPeerName(c, &a, &s->client_port);
        std::memcpy(&s->client_ip, a.addr, 4);
        UTCP_GetSockName(c, &a, &s->client_local_port);
        std::memcpy(&s->client_local_ip, a.addr, 4);
        _accepted(s, nullptr, false);
    }
}

}  // namespace

struct NerelayPendingClose {
    NerelayPendingClose *next;
    intptr_t listener;
    uint8_t kind;
    Vs *vs;
};

namespace {

// Listener closes that must happen on the loop thread.
void _pending_processor(MyPoll *, uintptr_t arg)
{
    auto *r = reinterpret_cast<Nerelay *>(arg);
    for (;;) {
        NerelayPendingClose *p;
        {
            MutexGuard g(&r->lock, __FILE_NAME__, __LINE__);
            p = r->pending_first;
            if (!p) return;
            r->pending_first = p->next;
            if (!r->pending_first) r->pending_last = nullptr;
        }
        const intptr_t l = p->listener;
        const uint8_t kind = p->kind;
        Vs *vs = p->vs;
        delete p;
        if (kind == PENDING_KCP) {
            // Closed here rather than aborted and left for its death event:
            // the id must be free again for the next open.
            if (KcpConn *kc = r->kcp ? KCPCTX_FindKcp(r->kcp, static_cast<uint64_t>(l)) : nullptr) {
                KCP_SetEventCallback(kc, nullptr);
                KCP_SetStateCallback(kc, nullptr);
                KCP_Close(kc);
            }
        } else {
            UTCP_Close(reinterpret_cast<UtcpHandle *>(l));
        }
        if (vs->listener.load() == l) {
            vs->listener = -1;
            vs->flags &= static_cast<uint8_t>(~VS_F_LISTENING);
        }
        VS_Put(vs);
    }
}

int _open_tcp(Nerelay *r, Vs *vs)
{
    int fd = Socket_Create(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return RC_ERROR;
    if (Socket_Listen(fd, vs->listen_ip, vs->port, SOCKET_BACKLOG_MAX) < 0) {
        if (!(vs->flags & VS_F_ANY_PORT) || Socket_Listen(fd, vs->listen_ip, 0, SOCKET_BACKLOG_MAX) < 0) {
            Socket_Close(fd);
            return RC_ERROR;
        }
    }
    uint32_t ip;
    Socket_GetLocalAddr(fd, &ip, &vs->bound_port);
    Socket_SetNonBlock(fd, 1);
    unsigned char h[MYPOLL_USER_SIZE];
    _put_handle(h, r, vs);
    if (MyPoll_SetEvent(r->main, fd, MYPOLL_EV_READ | MYPOLL_EV_WRITE, _listen_event, h) < 0) {
        Socket_Close(fd);
        return RC_ERROR;
    }
    vs->listener = fd;
    return 0;
}

// The self-signed certificate's file for the relay named r->name; false
// when the path cannot be made.
bool _self_cert_param(const Nerelay *r, SelfCertParam *p)
{
    SelfCert_GetDefaultParam(p);
    return LOCAL_INFO_ExpandToConfPath(r->name, kSelfCertFile, p->file) == 0;
}

// A TLS context with the service's certificate files, or the relay's
// self-signed certificate (made when there is none); null on failure.
SSL_CTX *_tls_ctx(Nerelay *r, Vs *vs)
{
    SSL_CTX *ctx = TlsUtl_CreateCtx(0, 0);
    if (!ctx) return nullptr;
    int rc = RC_ERROR;
    struct stat st {};
    SelfCertParam p;
    if (vs->cert_file[0] && stat(vs->cert_file, &st) == 0) {
        rc = TlsUtl_LoadCertFiles(ctx, vs->ca_file, vs->cert_file, vs->key_file);
    } else if (_self_cert_param(r, &p)) {
        // The plug directory holds a key: made private when it is new.
        char dir[sizeof(p.file)];
        std::memcpy(dir, p.file, sizeof(dir));
        if (char *slash = std::strrchr(dir, '/')) *slash = '\0';
        struct stat dst {};
        if (stat(dir, &dst) != 0) {
            FILE_MakeDirs(p.file);
            chmod(dir, 0700);
        }
        rc = TlsUtl_UseSelfSignedCert(ctx, &p);
    }
    if (rc < 0) {
        TlsUtl_FreeCtx(ctx);
        return nullptr;
    }
    return ctx;
}

// Whether the certificate the service will use is on disk already.
bool _tls_cert_on_disk(const Nerelay *r, const Vs *vs)
{
    struct stat st {};
    if (vs->cert_file[0] && stat(vs->cert_file, &st) == 0) return true;
    SelfCertParam p;
    return _self_cert_param(r, &p) && stat(p.file, &st) == 0;
}

// A certificate that is on disk is loaded at the listener's first
// connection (on the relay's loop): reading it (the key derivation of a
// PKCS#12 file) was half of a start's work before the first prompt, for a
// service most runs never see used. One still to be made is made here, so
// that no connection ever waits for a new key.
int _open_tls(Nerelay *r, Vs *vs)
{
    if (!_tls_cert_on_disk(r, vs)) {
        vs->tls = _tls_ctx(r, vs);
        if (!vs->tls) return RC_ERROR;
    }
    const int rc = _open_tcp(r, vs);
    if (rc < 0 && vs->tls) {
        TlsUtl_FreeCtx(vs->tls);
        vs->tls = nullptr;
    }
    return rc;
}

}  // namespace

int _nerelay_open_kcp_service(Nerelay *r, Vs *vs)
{
    KcpConn *l = r->kcp ? KCP_Listen(r->kcp, ntohs(vs->port), r) : nullptr;
    if (!l) return ERR_FAIL(RC_ERROR, "cannot listen", __FILE_NAME__);
    KCP_SetUserData(l, 0, vs);
    KCP_SetStateCallback(l, _kcp_accept);
    KCP_SetEventCallback(l, _kcp_listen_event);
    vs->bound_port = vs->port;
    vs->listener = static_cast<intptr_t>(ntohs(vs->port));
    return 0;
}

int _nerelay_open_utp_service(Nerelay *r, Vs *vs)
{
    UtcpHandle *h = r->utcp ? UTCP_Socket(r->utcp, 2) : nullptr;
    if (!h) return ERR_FAIL(RC_ERROR, "no handle", __FILE_NAME__);
    UtcpAddr a{};
    a.family = 2;
    std::memcpy(a.addr, &vs->listen_ip, 4);
    if (UTCP_Bind(h, &a, vs->port) != 0 || UTCP_Listen(h, 16) != 0) {
        UTCP_Close(h);
        return ERR_FAIL(RC_ERROR, "cannot listen", __FILE_NAME__);
    }
    UTCP_SetUserData(h, 0, r);
    UTCP_SetUserData(h, 1, vs);
    UTCP_SetCallback(h, _utcp_listen_event);
    UTCP_SetEvent(h, UTCP_READABLE);
    vs->bound_port = vs->port;
    vs->listener = reinterpret_cast<intptr_t>(h);
    return 0;
}

int NERELAY_Init(Nerelay *relay, MyPoll *main, const char *name)
{
    std::memset(static_cast<void *>(relay), 0, sizeof(*relay));
    relay->main = main;
    relay->timeout = NERELAY_TIMEOUT_DEFAULT;
    relay->fin_timeout = NERELAY_FIN_TIMEOUT_DEFAULT;
    std::snprintf(relay->name, sizeof(relay->name), "%s", name ? name : "");
    LIST_Init(&relay->sessions);
    MUTEX_Init(&relay->lock);
    return 0;
}

void NERELAY_SetKcpCtx(Nerelay *relay, KcpCtx *ctx) { relay->kcp = ctx; }
void NERELAY_SetUtcp(Nerelay *relay, UtcpStack *stack) { relay->utcp = stack; }
void NERELAY_SetRcu(Nerelay *relay, RcuCtx *rcu) { relay->rcu = rcu; }
void NERELAY_SetTimeout(Nerelay *relay, uint32_t seconds) { relay->timeout = seconds; }
void NERELAY_SetFinTimeout(Nerelay *relay, uint32_t seconds) { relay->fin_timeout = seconds; }

int NERELAY_AddWorkerPoller(Nerelay *relay, MyPoll *poller)
{
    if (relay->worker_count >= NERELAY_WORKERS_MAX) return ERR_FAIL(RC_FULL, "32 workers", __FILE_NAME__);
    relay->workers[relay->worker_count++] = poller;
    return 0;
}

void NERELAY_DelWorkerPoller(Nerelay *relay, MyPoll *poller)
{
    for (uint32_t i = 0; i < relay->worker_count; i++) {
        if (relay->workers[i] != poller) continue;
        relay->workers[i] = relay->workers[--relay->worker_count];
        relay->workers[relay->worker_count] = nullptr;
        return;
    }
}

int NERELAY_OpenService(Nerelay *relay, Vs *vs)
{
    if (!relay || !vs) return RC_ERROR;
    if (vs->flags & VS_F_LISTENING) return 0;
    vs->flags |= VS_F_OPEN_REQ;
    int rc;
    switch (vs->type) {
    case VS_TYPE_TCP: rc = _open_tcp(relay, vs); break;
    case VS_TYPE_SSL: rc = _open_tls(relay, vs); break;
    case VS_TYPE_KCP: rc = _nerelay_open_kcp_service(relay, vs); break;
    case VS_TYPE_UTCP: rc = _nerelay_open_utp_service(relay, vs); break;
    default: return ERR_FAIL(RC_NOT_SUPPORT, "service type", __FILE_NAME__);
    }
    if (rc < 0) return rc;
    vs->flags |= VS_F_LISTENING;
    VS_Get(vs);
    return 0;
}

int NERELAY_CloseService(Nerelay *relay, Vs *vs, int wait)
{
    if (!relay || !vs) return RC_NULL_PARAM;
    if (!(vs->flags & VS_F_LISTENING)) {
        vs->flags &= static_cast<uint8_t>(~VS_F_OPEN_REQ);
        return 0;
    }
    const intptr_t l = vs->listener.load();
    if (vs->type == VS_TYPE_TCP || vs->type == VS_TYPE_SSL) {
        MyPoll_NotifyCloseFd(relay->main, static_cast<int>(l));
    } else {
        // Every close is queued: one dropped would leave its listener open
        // for good while the service looks closed.
        auto *p = new (std::nothrow)
            NerelayPendingClose{nullptr, l, vs->type == VS_TYPE_KCP ? PENDING_KCP : PENDING_UTCP, vs};
        if (!p) return ERR_FAIL(RC_NO_MEMORY, "no memory for the close", __FILE_NAME__);
        MutexGuard g(&relay->lock, __FILE_NAME__, __LINE__);
        if (!relay->processor_added) {
            MyPoll_AddTimeoutProcesser(relay->main, _pending_processor, reinterpret_cast<uintptr_t>(relay));
            relay->processor_added = 1;
        }
        if (relay->pending_last) {
            relay->pending_last->next = p;
        } else {
            relay->pending_first = p;
        }
        relay->pending_last = p;
    }
    vs->flags &= static_cast<uint8_t>(~VS_F_OPEN_REQ);
    if (wait) {
        while (vs->listener.load() >= 0) usleep(10000);
    } else {
        vs->listener = -1;
    }
    vs->flags &= static_cast<uint8_t>(~VS_F_LISTENING);
    return 0;
}

void NERELAY_EndSession(NerelaySession *session)
{
    if (session) _nerelay_session_free(session);
}

void NERELAY_Reselect(NerelaySession *session)
{
    if (!session || session->torn || !session->vs || !NETEND_IsOpen(&session->client)) return;
    if (_nerelay_connect_rs(session) < 0) _end_session(session);
}

NerelaySession *NERELAY_FindSession(Nerelay *relay, uint32_t local_ip, uint32_t server_ip, uint16_t local_port,
                                    uint16_t server_port)
{
    LIST_FOREACH(&relay->sessions, n)
    {
        NerelaySession *s = LIST_ENTRY(n, NerelaySession, link);
        if (s->server_local_ip == local_ip && s->server_ip == server_ip && s->server_local_port == local_port &&
            s->server_port == server_port)
            return s;
    }
    return nullptr;
}
