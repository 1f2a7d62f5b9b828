#include "transport/netend_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "transport/conn_utl.h"
#include "transport/kcp_conn.h"
#include "transport/proxy_utl.h"
#include "transport/utcp_stack.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// --- kind 1: a socket descriptor on the endpoint's poller ------------------

int _fd_control(Netend *ne, int op, int *events)
{
    switch (op) {
    case NETEND_OP_CLOSE:
        if (ne->fd >= 0) {
            MyPoll_DelFd(ne->poller, ne->fd);
            Socket_Close(ne->fd);
        }
        ne->fd = -1;
        return 0;
    case NETEND_OP_ADD: return MyPoll_AddEvent(ne->poller, ne->fd, static_cast<uint32_t>(*events));
    case NETEND_OP_DEL: return MyPoll_DelEvent(ne->poller, ne->fd, static_cast<uint32_t>(*events));
    default: return RC_BAD_PARAMS;
    }
}

int _fd_read(Netend *ne, void *buf, int len) { return Socket_Read(ne->fd, buf, static_cast<size_t>(len), 0); }

int _fd_write(Netend *ne, const void *buf, int len)
{
    return Socket_Write(ne->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
}

int _fd_shutdown(Netend *ne) { return ::shutdown(ne->fd, SHUT_WR) == 0 ? 0 : RC_ERROR; }

// --- kind 2: a Conn (TLS) ---------------------------------------------------

Conn *_conn(const Netend *ne) { return static_cast<Conn *>(ne->handle); }

int _conn_control(Netend *ne, int op, int *events)
{
    switch (op) {
    case NETEND_OP_CLOSE:
        CONN_UnsetEvent(_conn(ne));
        CONN_Free(_conn(ne));
        ne->handle = nullptr;
        return 0;
    case NETEND_OP_ADD: {
        int bits = *events;
        // Bytes that TLS already decrypted give the socket nothing to
        // announce: ask for writability too, so that an event comes and the
        // read step finds them (NETEND_OnEvent reads pending bytes on any event).
        if ((bits & MYPOLL_EV_READ) && CONN_Pending(_conn(ne)) > 0) bits |= MYPOLL_EV_WRITE;
        return CONN_AddEvent(_conn(ne), bits);
    }
    case NETEND_OP_DEL: return CONN_DelEvent(_conn(ne), *events);
    default: return RC_BAD_PARAMS;
    }
}

int _conn_read(Netend *ne, void *buf, int len)
{
    int r = CONN_Read(_conn(ne), buf, len);
    if (r == SOCKET_WOULD_BLOCK) return 0;
    return r <= 0 ? RC_ERROR : r;
}

int _conn_write(Netend *ne, const void *buf, int len)
{
    int r = CONN_Write(_conn(ne), buf, len);
    return r == SOCKET_WOULD_BLOCK ? 0 : r;
}

// --- kind 4: a reliable-UDP connection --------------------------------------

KcpConn *_kcp(const Netend *ne) { return static_cast<KcpConn *>(ne->handle); }

int _kcp_control(Netend *ne, int op, int *events)
{
    switch (op) {
    case NETEND_OP_CLOSE:
        // Graceful: what is queued still goes out.
        KCP_Shutdown(_kcp(ne));
        ne->handle = nullptr;
        return 0;
    case NETEND_OP_ADD: KCP_AddEvents(_kcp(ne), static_cast<uint32_t>(*events)); return 0;
    case NETEND_OP_DEL: KCP_DelEvents(_kcp(ne), static_cast<uint32_t>(*events)); return 0;
    default: return RC_BAD_PARAMS;
    }
}

int _kcp_read(Netend *ne, void *buf, int len)
{
    // Nothing queued, an incomplete message or one larger than the room:
    // nothing now; the message stays queued until the room grows.
    int r = KCP_Recv(_kcp(ne), buf, len);
    return r < 0 ? 0 : r;
}

int _kcp_write(Netend *ne, const void *buf, int len) { return KCP_Send(_kcp(ne), buf, len); }

// --- kind 5: a user-space TCP handle ----------------------------------------
// The negative-code forms, so that 11 or 12 bytes are never taken for
// EAGAIN or ENOMEM.

UtcpHandle *_utcp(const Netend *ne) { return static_cast<UtcpHandle *>(ne->handle); }

int _utcp_control(Netend *ne, int op, int *events)
{
    switch (op) {
    case NETEND_OP_CLOSE:
        UTCP_Close(_utcp(ne));
        ne->handle = nullptr;
        return 0;
    case NETEND_OP_ADD: UTCP_AddEvent(_utcp(ne), static_cast<uint32_t>(*events)); return 0;
    case NETEND_OP_DEL: UTCP_DelEvent(_utcp(ne), static_cast<uint32_t>(*events)); return 0;
    default: return RC_BAD_PARAMS;
    }
}

int _utcp_read(Netend *ne, void *buf, int len)
{
    UtcpHandle *h = _utcp(ne);
    int r = UTCP_RecvEx(h, buf, static_cast<uint32_t>(len));
    if (r > 0) return r;
    if (r != -EAGAIN || (h->status & UTCP_ST_ERROR)) return RC_ERROR;
    // The receive call has no end-of-stream result: an empty queue after
    // the peer's FIN is the end.
    switch (h->state) {
    case UTCP_CLOSEWAIT:
    case UTCP_LASTACK:
    case UTCP_CLOSING:
    case UTCP_TIMEWAIT: return RC_PEER_CLOSED;
    // Released at the orderly end of a half-closed connection (the last
    // ACK or TIME-WAIT): nothing more will come.
    case UTCP_CLOSED: return (h->status & UTCP_ST_CLOSED) ? RC_PEER_CLOSED : 0;
    default: return 0;
    }
}

int _utcp_write(Netend *ne, const void *buf, int len)
{
    int r = UTCP_SendEx(_utcp(ne), buf, static_cast<uint32_t>(len));
    if (r >= 0) return r;
    return r == -EAGAIN ? 0 : RC_ERROR;
}

// The FIN goes behind what the stack has queued; the handle keeps reading.
int _utcp_shutdown(Netend *ne) { return UTCP_Shutdown(_utcp(ne)) == 0 ? 0 : RC_ERROR; }

// Sockets and the user-space TCP handles shut down one direction; TLS
// reports its peer's close notification as any other failure, and reliable
// UDP has no end of stream on its wire.
constexpr NetendOps kFdOps = {_fd_control, _fd_read, _fd_write, _fd_shutdown};
constexpr NetendOps kConnOps = {_conn_control, _conn_read, _conn_write, nullptr};
constexpr NetendOps kNoneOps = {nullptr, nullptr, nullptr, nullptr};
constexpr NetendOps kKcpOps = {_kcp_control, _kcp_read, _kcp_write, nullptr};
constexpr NetendOps kUtcpOps = {_utcp_control, _utcp_read, _utcp_write, _utcp_shutdown};

const NetendOps *_ops_of(uint8_t kind)
{
    switch (kind) {
    case NETEND_KIND_FD: return &kFdOps;
    case NETEND_KIND_CONN: return &kConnOps;
    case NETEND_KIND_NONE: return &kNoneOps;
    case NETEND_KIND_KCP: return &kKcpOps;
    case NETEND_KIND_UTCP: return &kUtcpOps;
    default: return nullptr;
    }
}

int _alloc(VBuf *vb, uint32_t size)
{
    auto *block = static_cast<uint8_t *>(MEM_MALLOC(size));
    if (!block) {
        ERR_SET(RC_NO_MEMORY, "netend buffer");
        return RC_NO_MEMORY;
    }
    vb->block = block;
    vb->capacity = size;
    vb->length = 0;
    vb->offset = 0;
    return 0;
}

void _consume(VBuf *vb, uint64_t n)
{
    if (n >= vb->length) {
        vb->length = 0;
        vb->offset = 0;
        return;
    }
    vb->offset += n;
    vb->length -= n;
}

void _compact(VBuf *vb)
{
    if (vb->offset == 0) return;
    if (vb->length) std::memmove(vb->block, vb->block + vb->offset, vb->length);
    vb->offset = 0;
}

// A new block of exactly size bytes (size >= length) with the data at its start.
int _regrow(VBuf *vb, uint64_t size)
{
    auto *block = static_cast<uint8_t *>(MEM_MALLOC(size));
    if (!block) {
        ERR_SET(RC_NO_MEMORY, "netend buffer");
        return RC_NO_MEMORY;
    }
    if (vb->length) std::memcpy(block, vb->block + vb->offset, vb->length);
    MEM_FREE(vb->block);
    vb->block = block;
    vb->capacity = size;
    vb->offset = 0;
    return 0;
}

bool _held(const Netend *ne) { return (ne->flags & NETEND_F_HELD) != 0; }

// The input is stream data from here on, or stays held while it may still
// be the start of a PROXY v2 header: 1 held, 0 go on, < 0 failed.
int _proxy_receive(Netend *ne)
{
    ProxyV2Addr a{};
    uint32_t used = 0;
    int r = PROXY_ParseV2(VBUF_GetData(&ne->in), static_cast<uint32_t>(ne->in.length), &a, &used);
    if (r < 0) return r;
    if (r == PROXY_V2_WAIT) return 1;
    if (r == PROXY_V2_NOT_HDR) {
        // Bytes that are not a header have been released as data: a
        // signature further on is part of the stream.
        ne->flags &= static_cast<uint8_t>(~NETEND_F_PROXY_EXPECT);
        return 0;
    }
    ne->proxy_src_ip = a.src_ip;
    ne->proxy_dst_ip = a.dst_ip;
    ne->proxy_src_port = a.src_port;
    ne->proxy_dst_port = a.dst_port;
    _consume(&ne->in, used);
    ne->flags = static_cast<uint8_t>((ne->flags & ~NETEND_F_PROXY_EXPECT) | NETEND_F_PROXY_TAKEN);
    return 0;
}

// PROXY reception, then the input hook: 0, or -1 when either fails.
int _after_input(Netend *ne)
{
    if ((ne->flags & NETEND_F_PROXY_EXPECT) && !(ne->flags & NETEND_F_PROXY_TAKEN)) {
        int r = _proxy_receive(ne);
        if (r < 0) return RC_ERROR;
        if (r > 0) {
            // The hook sees the stream only once the header is off it.
            ne->flags |= NETEND_F_HELD;
            return 0;
        }
    }
    ne->flags &= static_cast<uint8_t>(~NETEND_F_HELD);
    if (!ne->input_hook) return 0;
    int r = ne->input_hook(ne);
    if (r < 0) return RC_ERROR;
    if (r > 0) ne->flags |= NETEND_F_HELD;
    return 0;
}

// Step 2 of an event: the bytes read (0 when none came or there was no
// room), else the event's result. Reading stops at the mark only at the end
// of the event, once the peer had its chance to take the input.
int _read_step(Netend *ne)
{
    VBuf *in = &ne->in;
    if (in->capacity < ne->in_mark) {
        if (in->block) {
            _regrow(in, ne->in_mark);
        } else {
            _alloc(in, ne->in_mark);
        }
    } else {
        _compact(in);
    }
    uint64_t limit = in->capacity < ne->in_mark ? in->capacity : ne->in_mark;
    uint64_t end = in->offset + in->length;
    if (!in->block || end >= limit) return _held(ne) ? RC_FULL : 0;
    int r = ne->ops->read(ne, in->block + end, static_cast<int>(limit - end));
    if (r <= 0) return r;
    in->length += static_cast<uint64_t>(r);
    // The header and the hook look at every piece of input, also the one
    // that fills the buffer: otherwise a first read of a whole buffer would
    // pass a header on as data and never ask the hook.
    if (_after_input(ne) < 0) return RC_ERROR;
    if (in->length >= ne->in_mark && _held(ne)) return RC_FULL;
    return r;
}

// Whether the peer takes input straight into its transport: it pulls, is
// open, not paused, holds no older output, and its transport has reported
// itself writable once (a connect under way reports there first, and its
// owner hears of it before any data goes).
bool _takes_through(const Netend *peer)
{
    constexpr uint8_t kMask = NETEND_F_PULL | NETEND_F_PAUSED | NETEND_F_CLOSED | NETEND_F_WRITABLE;
    return (peer->flags & kMask) == (NETEND_F_PULL | NETEND_F_WRITABLE) && peer->out.length == 0 && peer->ops &&
           peer->ops->write && NETEND_IsOpen(peer);
}

// Moves the input into the peer's output and writes it there and then, as
// a plain forwarder does: while the peer keeps up, neither side's interest
// changes, which saves the poller's system calls on every chunk. What the
// peer cannot take now waits for its write interest as before; a failed
// write is left for the peer's own event to report.
void _pass_through(Netend *ne, Netend *peer)
{
    VBuf *out = &peer->out;
    _compact(out);
    uint64_t m = out->block ? out->capacity - out->length : 0;
    if (ne->in.length < m) m = ne->in.length;
    if (m == 0) return;
    std::memcpy(out->block + out->length, VBUF_GetData(&ne->in), m);
    out->length += m;
    _consume(&ne->in, m);
    const int r = peer->ops->write(peer, out->block, static_cast<int>(out->length));
    if (r > 0) _consume(out, static_cast<uint64_t>(r));
    if (out->length) NETEND_AddPollerEvent(peer, MYPOLL_EV_WRITE);
}

// Reads and passes on in turns while every read fills the room and the peer
// takes it all, a few times per event so that one busy stream does not keep
// the others of the loop waiting: 0 go on, else the event's result.
int _read_through(Netend *ne)
{
    constexpr int kRounds = 4;
    Netend *peer = ne->peer;
    for (int i = 0; i < kRounds; i++) {
        const uint64_t room = ne->in_mark > ne->in.length ? ne->in_mark - ne->in.length : 0;
        const int r = _read_step(ne);
        if (r <= 0) return r;
        if (!peer || _held(ne) || !_takes_through(peer)) return 0;
        _pass_through(ne, peer);
        if (static_cast<uint64_t>(r) < room || ne->in.length || !NETEND_IsOpen(ne)) return 0;
    }
    return 0;
}

// Step 3: 0 go on, else the write's negative result.
int _write_step(Netend *ne)
{
    VBuf *out = &ne->out;
    if (out->length == 0) {
        NETEND_DelPollerEvent(ne, MYPOLL_EV_WRITE);
        return 0;
    }
    if (!ne->ops->write) return RC_ERROR;
    int r = ne->ops->write(ne, VBUF_GetData(out), static_cast<int>(out->length));
    if (r < 0) return r;
    _consume(out, static_cast<uint64_t>(r));
    if (out->length == 0) NETEND_DelPollerEvent(ne, MYPOLL_EV_WRITE);
    return 0;
}

}  // namespace

int NETEND_Init(Netend *ne)
{
    std::memset(ne, 0, sizeof(*ne));
    ne->fd = -1;
    ne->in_mark = NETEND_MARK;
    ne->out_mark = NETEND_MARK;
    _alloc(&ne->in, NETEND_MARK);
    _alloc(&ne->out, NETEND_MARK);
    return 0;
}

void NETEND_Fini(Netend *ne)
{
    if (!ne) return;
    MEM_FREE(ne->in.block);
    MEM_FREE(ne->out.block);
    std::memset(&ne->in, 0, sizeof(ne->in));
    std::memset(&ne->out, 0, sizeof(ne->out));
}

void NETEND_SetType(Netend *ne, uint8_t kind)
{
    ne->kind = kind;
    ne->ops = _ops_of(kind);
    if (kind == NETEND_KIND_FD || kind == NETEND_KIND_NONE) ne->fd = -1;
}

void NETEND_SetFd(Netend *ne, int fd) { ne->fd = fd; }
void NETEND_SetHandle(Netend *ne, void *handle) { ne->handle = handle; }
void NETEND_SetInputHook(Netend *ne, NetendInputHook hook) { ne->input_hook = hook; }
void NETEND_SetOutputHook(Netend *ne, NetendOutputHook hook) { ne->output_hook = hook; }

uint32_t NETEND_GetInputLen(const Netend *ne) { return ne ? static_cast<uint32_t>(ne->in.length) : 0; }
uint32_t NETEND_GetOutputLen(const Netend *ne) { return ne ? static_cast<uint32_t>(ne->out.length) : 0; }

int NETEND_IsOpen(const Netend *ne)
{
    if (!ne || (ne->flags & NETEND_F_CLOSED)) return 0;
    if (ne->kind == NETEND_KIND_FD || ne->kind == NETEND_KIND_NONE) return ne->fd >= 0;
    return ne->handle != nullptr;
}

int NETEND_IsClosed(const Netend *ne) { return !ne || (ne->flags & NETEND_F_CLOSED) ? 1 : 0; }

int NETEND_AddPollerEvent(Netend *ne, int events)
{
    if (!ne) return RC_ERROR;
    if (!ne->ops) {
        ERR_SET(RC_NOT_INIT, "netend without operations");
        return RC_NOT_INIT;
    }
    if (!NETEND_IsOpen(ne) || !ne->ops->control) return RC_ERROR;
    if (ne->flags & NETEND_F_PAUSED) events &= ~static_cast<int>(MYPOLL_EV_WRITE);
    // A socket at the end of its input would report itself readable for ever.
    if (ne->ends & NETEND_E_IN) events &= ~static_cast<int>(MYPOLL_EV_READ);
    if (events == 0) return 0;
    return ne->ops->control(ne, NETEND_OP_ADD, &events);
}

int NETEND_DelPollerEvent(Netend *ne, int events)
{
    if (!ne) return RC_ERROR;
    if (!ne->ops) {
        ERR_SET(RC_NOT_INIT, "netend without operations");
        return RC_NOT_INIT;
    }
    if (!NETEND_IsOpen(ne) || !ne->ops->control) return RC_ERROR;
    return ne->ops->control(ne, NETEND_OP_DEL, &events);
}

void NETEND_PauseWrite(Netend *ne)
{
    ne->flags |= NETEND_F_PAUSED;
    NETEND_DelPollerEvent(ne, MYPOLL_EV_WRITE);
}

void NETEND_ResumeWrite(Netend *ne)
{
    ne->flags &= static_cast<uint8_t>(~NETEND_F_PAUSED);
    NETEND_AddPollerEvent(ne, MYPOLL_EV_WRITE);
}

void NETEND_SetAutoForward(Netend *ne, int on)
{
    if (on) {
        ne->flags |= NETEND_F_PULL;
    } else {
        ne->flags &= static_cast<uint8_t>(~NETEND_F_PULL);
    }
    NETEND_AddPollerEvent(ne, MYPOLL_EV_WRITE);
}

int _netend_write(Netend *ne, const void *data, int len, int force)
{
    if (!ne || !data || len < 0) return RC_ERROR;
    if (len == 0) return 0;
    VBuf *out = &ne->out;
    if (force >= 0 && out->length >= ne->out_mark) return 0;
    const uint64_t n = static_cast<uint64_t>(len);
    if (!out->block || out->capacity - out->offset - out->length < n) {
        if (out->length + n > out->capacity) {
            uint64_t size = out->length + n;
            if ((out->flags & VBUF_FLAG_DOUBLE) && out->capacity) {
                size = out->capacity;
                while (size < out->length + n) size *= 2;
            }
            if (_regrow(out, size) < 0) return RC_NO_MEMORY;
        } else {
            _compact(out);
        }
    }
    std::memcpy(out->block + out->offset + out->length, data, n);
    out->length += n;
    NETEND_AddPollerEvent(ne, MYPOLL_EV_WRITE);
    return 0;
}

int NETEND_Read(Netend *ne, void *buf, int n)
{
    if (!ne || !buf || n <= 0 || _held(ne)) return 0;
    uint64_t take = ne->in.length < static_cast<uint64_t>(n) ? ne->in.length : static_cast<uint64_t>(n);
    if (take) std::memcpy(buf, VBUF_GetData(&ne->in), take);
    _consume(&ne->in, take);
    if (ne->in.length < ne->in_mark) NETEND_AddPollerEvent(ne, MYPOLL_EV_READ);
    return static_cast<int>(take);
}

int NETEND_Flush(Netend *ne)
{
    if (!ne || !ne->ops) return RC_ERROR;
    VBuf *out = &ne->out;
    if (out->length == 0) {
        NETEND_DelPollerEvent(ne, MYPOLL_EV_WRITE);
        return 0;
    }
    if (!ne->ops->write || !NETEND_IsOpen(ne)) return RC_ERROR;
    int r = ne->ops->write(ne, VBUF_GetData(out), static_cast<int>(out->length));
    if (r < 0) return r;
    _consume(out, static_cast<uint64_t>(r));
    if (out->length == 0) NETEND_DelPollerEvent(ne, MYPOLL_EV_WRITE);
    return r;
}

int NETEND_Forward(Netend *from, Netend *to, int n)
{
    if (!from || !to) return RC_ERROR;
    VBuf *out = &to->out;
    uint64_t room = out->block ? out->capacity - out->offset - out->length : 0;
    uint64_t m = n < 0 ? 0 : static_cast<uint64_t>(n);
    if (from->in.length < m) m = from->in.length;
    if (room < m) m = room;
    if (m == 0) return 0;
    std::memcpy(out->block + out->offset + out->length, VBUF_GetData(&from->in), m);
    out->length += m;
    _consume(&from->in, m);
    NETEND_AddPollerEvent(to, MYPOLL_EV_WRITE);
    NETEND_AddPollerEvent(from, MYPOLL_EV_READ);
    return static_cast<int>(m);
}

void NETEND_Close(Netend *ne)
{
    if (!ne || (ne->flags & NETEND_F_CLOSED)) return;
    ne->flags |= NETEND_F_CLOSED;
    if (ne->ops && ne->ops->control) {
        int none = 0;
        ne->ops->control(ne, NETEND_OP_CLOSE, &none);
    }
    if (ne->peer) NETEND_AddPollerEvent(ne->peer, MYPOLL_EV_WRITE);
}

void NETEND_EndInput(Netend *ne)
{
    if (!ne || (ne->ends & NETEND_E_IN)) return;
    ne->ends |= NETEND_E_IN;
    NETEND_DelPollerEvent(ne, MYPOLL_EV_READ);
}

int NETEND_CanShutdown(const Netend *ne)
{
    return NETEND_IsOpen(ne) && ne->ops && ne->ops->shutdown && !(ne->ends & NETEND_E_OUT) ? 1 : 0;
}

int NETEND_ShutdownWrite(Netend *ne)
{
    if (!NETEND_CanShutdown(ne)) return RC_ERROR;
    ne->ends |= NETEND_E_OUT;
    NETEND_DelPollerEvent(ne, MYPOLL_EV_WRITE);
    return ne->ops->shutdown(ne);
}

int NETEND_AddProxyHeader(Netend *ne, uint32_t src_ip, uint32_t dst_ip, uint16_t src_port, uint16_t dst_port)
{
    if (!ne) return RC_ERROR;
    uint8_t hdr[PROXY_V2_IPV4_SIZE];
    ProxyV2Addr a{src_ip, dst_ip, src_port, dst_port};
    PROXY_BuildV2Ipv4(hdr, &a);
    if (VBUF_PrependBuf(&ne->out, hdr, sizeof(hdr)) < 0) return RC_ERROR;
    NETEND_AddPollerEvent(ne, MYPOLL_EV_WRITE);
    return 0;
}

int NETEND_OnEvent(Netend *ne, int events)
{
    if (!ne || !ne->ops) return RC_ERROR;
    if (events & MYPOLL_EV_WRITE) {
        ne->flags |= NETEND_F_WRITABLE;
        if (ne->output_hook) ne->output_hook(ne);
    }
    // TLS may hold decrypted bytes that no socket event announces.
    if (ne->kind == NETEND_KIND_CONN && NETEND_IsOpen(ne) && CONN_Pending(_conn(ne)) > 0) events |= MYPOLL_EV_READ;

    if (NETEND_IsOpen(ne) && (events & MYPOLL_EV_READ) && ne->ops->read && !(ne->ends & NETEND_E_IN)) {
        int r = _read_through(ne);
        if (r < 0) return r;
    }
    if (NETEND_IsOpen(ne) && (events & MYPOLL_EV_WRITE)) {
        int r = _write_step(ne);
        if (r < 0) return r;
    }
    Netend *peer = ne->peer;
    if (ne->out.length == 0 && (!peer || (peer->in.length == 0 && NETEND_IsClosed(peer)))) return RC_STOP;
    if (!_held(ne) && ne->in.length > 0 && peer) NETEND_AddPollerEvent(peer, MYPOLL_EV_WRITE);
    if (!(ne->flags & NETEND_F_PAUSED) && NETEND_IsOpen(ne) && ne->out.length < ne->out_mark) {
        if (ne->flags & NETEND_F_PULL) {
            if (peer) NETEND_Forward(peer, ne, static_cast<int>(ne->out_mark - ne->out.length));
        } else if (ne->output_hook) {
            ne->output_hook(ne);
        }
    }
    // A full input waits for the peer to take some before more is read.
    if (ne->in.length >= ne->in_mark && !_held(ne)) {
        NETEND_DelPollerEvent(ne, MYPOLL_EV_READ);
    } else if (ne->kind == NETEND_KIND_CONN && NETEND_IsOpen(ne) && CONN_Pending(_conn(ne)) > 0) {
        // The reads of this event stopped with decrypted bytes still in the
        // session (their rounds ran out, or the write step above dropped
        // the write interest that stood for them) and the socket may have
        // nothing more to announce: ask again, or the tail of the stream
        // waits for ever.
        NETEND_AddPollerEvent(ne, MYPOLL_EV_READ);
    }
    return 0;
}
