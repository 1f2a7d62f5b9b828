/*
 * Routes each operation by the kind stored in the Conn to the socket, TLS or KCP calls. The owner
 * fills in kind, fd, handle and poller, then CONN_SetEvent stores the callback and registers one
 * of two adapters, which find the Conn again when an event arrives and forward it. The
 * registration carries the Conn's address, so the record must not move or be freed while it is
 * registered. CONN_Close undoes the registration before it drops the transport, and CONN_Free also
 * gives back the record.
 */
#include "transport/conn_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "sys/tls_utl.h"
#include "transport/kcp_conn.h"

#include <sys/socket.h>

#include <cstring>

namespace {

// What a connection kind does not offer; the record's info names the call.
constexpr const char *kNotOffered = "not offered by this kind of connection";

// A TLS session is polled through the descriptor of its socket, so it shares the poller path with
// a plain socket.
bool _on_socket(const Conn *c) { return c->kind == CONN_KIND_SOCKET || c->kind == CONN_KIND_TLS; }

// Valid only for CONN_KIND_KCP: in a TLS connection the same field is an SSL pointer.
KcpConn *_kcp(const Conn *c) { return static_cast<KcpConn *>(c->handle); }

// The poller's handle holds the connection; the owner's argument stays in
// the Conn so that CONN_SetEvent can change it without a new registration.
int _poll_event(MyPoll *, int, uint32_t events, void *user)
{
    Conn *c = nullptr;
    // user points at the bytes CONN_SetEvent registered, which hold the pointer's value; memcpy
    // reads it whatever their alignment.
    std::memcpy(&c, user, sizeof(c));
    if (!c || !c->callback) return 0;
    return c->callback(c, static_cast<int>(events), c->argument);
}

// The callback's result is dropped here, so a negative value doesn't stop a loop as it can through
// _poll_event.
void _kcp_event(uint64_t, KcpConn *kc, int events)
{
    auto *c = static_cast<Conn *>(KCP_GetUser(kc));
    if (!c || !c->callback) return;
    c->callback(c, events, c->argument);
}

}  // namespace

// Overwrites the whole record without closing anything, so it is for new storage, not for a Conn
// that still owns a transport.
void CONN_Init(Conn *conn, uint8_t kind)
{
    if (!conn) return;
    std::memset(conn, 0, sizeof(*conn));
    conn->kind = kind;
    // 0 is a valid descriptor and CONN_Close treats fd >= 0 as open, so zeroed memory alone would
    // make it close descriptor 0.
    conn->fd = -1;
}

Conn *CONN_Create(uint8_t kind)
{
    auto *c = static_cast<Conn *>(MEM_Malloc(sizeof(Conn), __FILE_NAME__, __LINE__));
    if (!c) return nullptr;
    CONN_Init(c, kind);
    return c;
}

void CONN_Close(Conn *conn)
{
    if (!conn) return;
    switch (conn->kind) {
    case CONN_KIND_SOCKET:
    case CONN_KIND_TLS:
        if (conn->fd >= 0) {
            // The poller lets go first: once closed, the number can be handed out again, and a
            // late removal would hit the new owner's descriptor.
            MyPoll_DelFd(conn->poller, conn->fd);
            Socket_Close(conn->fd);
        }
        // The session is tested apart from the fd, so a TLS connection whose fd is -1 still frees
        // its handle.
        if (conn->kind == CONN_KIND_TLS && conn->handle) TlsUtl_FreeSsl(static_cast<SSL *>(conn->handle));
        break;
    case CONN_KIND_KCP:
        if (conn->handle) {
            KCP_SetEventCallback(_kcp(conn), nullptr);
            KCP_Close(_kcp(conn));
        }
        break;
    default: break;
    }
    // Kind, poller, callback and user words stay, so the record can be given a new transport.
    conn->fd = -1;
    conn->handle = nullptr;
}

void CONN_Free(Conn *conn)
{
    if (!conn) return;
    CONN_Close(conn);
    MEM_Free(conn, __FILE_NAME__, __LINE__);
}

// Changes only the tag. The handle is cast by kind later, so it must be set to match before the
// next operation.
void CONN_SetType(Conn *conn, uint8_t kind)
{
    if (conn) conn->kind = kind;
}

// A plain store, as in CONN_SetHandle: what was there before is neither closed nor unregistered.
void CONN_SetFd(Conn *conn, int fd)
{
    if (conn) conn->fd = fd;
}

void CONN_SetHandle(Conn *conn, void *handle)
{
    if (conn) conn->handle = handle;
}

void *CONN_GetHandle(const Conn *conn) { return conn ? conn->handle : nullptr; }

int CONN_GetFd(const Conn *conn) { return conn ? conn->fd : -1; }

void CONN_SetPoller(Conn *conn, MyPoll *poller)
{
    if (conn) conn->poller = poller;
}

MyPoll *CONN_GetPoller(const Conn *conn) { return conn ? conn->poller : nullptr; }

void CONN_SetUserData(Conn *conn, int index, uint32_t value)
{
    if (conn && (index == 0 || index == 1)) conn->user[index] = value;
}

uint32_t CONN_GetUserData(const Conn *conn, int index)
{
    return conn && (index == 0 || index == 1) ? conn->user[index] : 0;
}

int CONN_SetEvent(Conn *conn, int events, ConnEventFn fn, const void *argument)
{
    if (!conn) return RC_ERROR;
    // Checked before anything is stored, so a refused kind keeps its former callback and argument.
    if (!_on_socket(conn) && conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    // Stored before the registration, so that the first event already finds its callback and
    // argument.
    conn->callback = fn;
    // The source must hold CONN_ARG_SIZE readable bytes. A null argument keeps what an earlier
    // call stored.
    if (argument) std::memcpy(conn->argument, argument, CONN_ARG_SIZE);
    if (_on_socket(conn)) {
        unsigned char handle[MYPOLL_USER_SIZE] = {};
        std::memcpy(handle, &conn, sizeof(conn));
        return MyPoll_SetEvent(conn->poller, conn->fd, static_cast<uint32_t>(events), _poll_event, handle);
    }
    if (!conn->handle) return RC_ERROR;
    KCP_SetEventCallback(_kcp(conn), _kcp_event);
    KCP_AddEvents(_kcp(conn), static_cast<uint32_t>(events));
    return 0;
}

int CONN_UnsetEvent(Conn *conn)
{
    if (!conn) return RC_ERROR;
    if (_on_socket(conn)) return MyPoll_DelFd(conn->poller, conn->fd);
    if (conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    if (conn->handle) KCP_SetEventCallback(_kcp(conn), nullptr);
    return 0;
}

// A KCP connection without a handle gives 0 here and in the other interest calls below, where
// CONN_SetEvent gives RC_ERROR.
int CONN_AddEvent(Conn *conn, int bits)
{
    if (!conn) return RC_ERROR;
    if (_on_socket(conn)) return MyPoll_AddEvent(conn->poller, conn->fd, static_cast<uint32_t>(bits));
    if (conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    if (conn->handle) KCP_AddEvents(_kcp(conn), static_cast<uint32_t>(bits));
    return 0;
}

int CONN_DelEvent(Conn *conn, int bits)
{
    if (!conn) return RC_ERROR;
    if (_on_socket(conn)) return MyPoll_DelEvent(conn->poller, conn->fd, static_cast<uint32_t>(bits));
    if (conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    if (conn->handle) KCP_DelEvents(_kcp(conn), static_cast<uint32_t>(bits));
    return 0;
}

int CONN_ModifyEvent(Conn *conn, int bits)
{
    if (!conn) return RC_ERROR;
    if (_on_socket(conn)) return MyPoll_ModifyEvent(conn->poller, conn->fd, static_cast<uint32_t>(bits));
    if (conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    if (conn->handle) KCP_SetEvents(_kcp(conn), static_cast<uint32_t>(bits));
    return 0;
}

int CONN_ClearEvent(Conn *conn)
{
    if (!conn) return RC_ERROR;
    if (_on_socket(conn))
        return MyPoll_DelEvent(conn->poller, conn->fd, MYPOLL_EV_READ | MYPOLL_EV_WRITE | MYPOLL_EV_CLOSE);
    if (conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    if (conn->handle) KCP_SetEvents(_kcp(conn), KCP_EV_DEAD);
    return 0;
}

int CONN_SetTimtoutTime(Conn *conn, uint32_t seconds)
{
    if (!conn) return RC_ERROR;
    if (_on_socket(conn)) return MyPoll_SetTimeoutTime(conn->poller, conn->fd, seconds);
    if (conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    if (conn->handle) KCP_SetTimeout(_kcp(conn), seconds);
    return 0;
}

int CONN_SetEventResetTime(Conn *conn, int on)
{
    if (!conn) return RC_ERROR;
    if (_on_socket(conn)) return MyPoll_SetEventResetTime(conn->poller, conn->fd, on);
    if (conn->kind != CONN_KIND_KCP) return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    // Reduced to 0 or 1 because the field has 8 bits: a value of 256 stored directly would read
    // back as off.
    conn->event_reset = on ? 1 : 0;
    return 0;
}

int CONN_Read(Conn *conn, void *buf, int len)
{
    if (!conn) return RC_ERROR;
    switch (conn->kind) {
    // A negative length becomes 0 before the cast, since -1 as size_t would be the largest length
    // there is.
    case CONN_KIND_SOCKET: return Socket_Recv(conn->fd, buf, len < 0 ? 0 : static_cast<size_t>(len), 0);
    case CONN_KIND_TLS: return conn->handle ? TlsUtl_Read(static_cast<SSL *>(conn->handle), buf, len) : RC_ERROR;
    case CONN_KIND_KCP: return conn->handle ? KCP_Recv(_kcp(conn), buf, len) : RC_ERROR;
    default: return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    }
}

int CONN_Write(Conn *conn, const void *buf, int len)
{
    if (!conn) return RC_ERROR;
    switch (conn->kind) {
    case CONN_KIND_SOCKET:
        // A peer that went away must give an error, not a SIGPIPE.
        return Socket_Send(conn->fd, buf, len < 0 ? 0 : static_cast<size_t>(len), MSG_NOSIGNAL);
    case CONN_KIND_TLS: return conn->handle ? TlsUtl_Write(static_cast<SSL *>(conn->handle), buf, len) : RC_ERROR;
    case CONN_KIND_KCP: return conn->handle ? KCP_Send(_kcp(conn), buf, len) : RC_ERROR;
    default: return ERR_FAIL(RC_NOT_SUPPORT, kNotOffered, __FILE_NAME__);
    }
}

// Of 100 bytes, writes of 60 and 40 return 100; 60 followed by -11 returns -11, and the 60 are not
// reported. With len 0 or less the loop doesn't run and len comes back, even for a null
// connection.
int CONN_WriteAll(Conn *conn, const void *buf, int len)
{
    auto *p = static_cast<const uint8_t *>(buf);
    int done = 0;
    while (done < len) {
        int r = CONN_Write(conn, p + done, len - done);
        if (r <= 0) return r;
        done += r;
    }
    return len;
}

// A single CONN_Write without the terminator, so the result can be a short count.
int CONN_WriteString(Conn *conn, const char *text)
{
    if (!text) return RC_ERROR;
    return CONN_Write(conn, text, static_cast<int>(std::strlen(text)));
}

// Worth asking after a read, because the poller watches the socket: bytes that TLS has already
// taken from it raise no new readable event.
int CONN_Pending(const Conn *conn)
{
    if (!conn || conn->kind != CONN_KIND_TLS || !conn->handle) return 0;
    return TlsUtl_Pending(static_cast<SSL *>(conn->handle));
}
