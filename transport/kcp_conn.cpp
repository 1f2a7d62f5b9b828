/*
 * Runs the connection layer over the ARQ: handshake, keepalive, reset, idle death and event
 * reporting for connections that live in a KcpCtx. KCP_Input takes received datagrams and KCP_Tick
 * supplies time. Both move a connection through its states and pass data segments and
 * retransmission on to the ikcp functions. A listener answers a SYN by making a child with its own
 * id, which waits in the context's accept table, keyed by listener id and peer address, until the
 * peer confirms. State and event callbacks may close the connection they are called for, so the
 * order of steps around each call matters.
 */
#include "transport/kcp_conn.h"

#include "transport/kcp_ctx.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "sys/time_utl.h"

#include <cstdlib>
#include <cstring>

namespace {

// Commands without a case here read as "rst", so this suits connection-layer commands only.
const char *_cmd_name(uint32_t cmd)
{
    switch (cmd) {
    case KCP_CMD_SYN: return "syn";
    case KCP_CMD_SYNACK: return "synack";
    case KCP_CMD_CONNACK: return "ack";
    case KCP_CMD_KEEPALIVE: return "keepalive";
    default: return "rst";
    }
}

// A bare ARQ record has no context, hence the null test before the debug flags are read.
bool _debug(const KcpConn *c) { return c->ctx && (c->ctx->debug & KCP_DEBUG_MSG); }

void _log_msg(const KcpConn *c, const char *dir, uint32_t cmd, uint64_t dst, uint64_t src)
{
    if (!_debug(c)) return;
    IC_Print(IC_LEVEL_DEBUG, "%s %s, dst_conv:%llx, src_conv:%llx\r\n", dir, _cmd_name(cmd),
             static_cast<unsigned long long>(dst), static_cast<unsigned long long>(src));
}

// A bare connection-layer header (every field after cmd zero) to the
// connection's peer; a SYN carries the connect data with its length in len.
void _send_ctrl(KcpConn *c, uint32_t cmd, uint64_t dst)
{
    uint8_t msg[uint32_t{KCP_OVERHEAD} + KCP_CONNECT_DATA_MAX] = {};
    KCP_WriteU64(msg, dst);
    KCP_WriteU64(msg + 8, c->own_conv);
    msg[16] = static_cast<uint8_t>(cmd);
    uint32_t len = KCP_OVERHEAD;
    // The header's len stays 0 unless a SYN has connect data. With 5 bytes of it the datagram is
    // 40 + 5 = 45 bytes long.
    if (cmd == KCP_CMD_SYN && c->connect_len > 0 && c->connect_data) {
        KCP_WriteU32(msg + 32, c->connect_len);
        std::memcpy(msg + KCP_OVERHEAD, c->connect_data, c->connect_len);
        len += c->connect_len;
    }
    _log_msg(c, "Send", cmd, dst, c->own_conv);
    if (c->arq.output) c->arq.output(msg, static_cast<int>(len), c, c->arq.user);
}

// A child's target_conv holds its listener's id, copied in _listener_input, so together with the
// peer address it forms the key the child was entered under.
void _drop_accept_entry(KcpConn *c)
{
    if (!c->ctx) return;
    KCPCTX_DelFromAcceptTbl(c->ctx, static_cast<uint32_t>(c->target_conv), c->peer_ip, c->peer_port);
}

// Marks the connection dead and tells its owner. The owner may close it from
// the callback, so nothing touches it afterwards.
void _die(KcpConn *c)
{
    c->arq.state = -1;
    c->state = KCP_STATE_DEAD;
    if (c->state_cb) c->state_cb(c, KCP_SE_DEAD, nullptr);
}

// A bare ARQ record made without a context has no id to give back.
void _release(KcpConn *c)
{
    if (c->ctx) KCPCTX_ReleaseConv(c->ctx, c->own_conv);
}

void _report_events(KcpConn *c)
{
    if (!c->event_cb) return;
    // A single call carries all the ready events as one mask, and a zero mask makes no call.
    int ev = KCP_GetEvents(c);
    if (ev != 0) c->event_cb(c->own_conv, c, ev);
}

// A record at id, with the context's output installed and bound to the id;
// the id is given back when the record cannot be made.
KcpConn *_make(KcpCtx *ctx, uint64_t id, void *user)
{
    KcpConn *c = ikcp_create(id, user);
    if (!c) {
        KCPCTX_FreeConv(ctx, id);
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    c->ctx = ctx;
    c->arq.output = ctx->output;
    // Binding comes last, when the record is complete. If it fails, both the id and the record
    // have to be given back.
    if (KCPCTX_AssignKcp(ctx, id, c) != 0) {
        KCPCTX_FreeConv(ctx, id);
        ikcp_release(c);
        return nullptr;
    }
    return c;
}

// Returns 0 whether a child was made or the datagram was dropped. A dropped SYN costs only time,
// because the connecting side repeats it from KCP_Tick.
int _listener_input(KcpConn *l, uint32_t ip, uint16_t port, uint32_t origin_ip, uint16_t origin_port, const uint8_t *dg,
                    int size)
{
    if (dg[16] != KCP_CMD_SYN) return 0;
    uint64_t src = KCP_ReadU64(dg + 8);
    _log_msg(l, "Recv", KCP_CMD_SYN, KCP_ReadU64(dg), src);
    // Id 0 is never valid: such a child could not be answered and would
    // take any source as its peer.
    if (src == 0) return 0;
    KcpCtx *ctx = l->ctx;
    // One pending accept per peer address and listener; the peer's SYN
    // resend comes again once the first child is settled.
    if (KCPCTX_FindInAcceptTbl(ctx, l->own_conv, ip, port)) return 0;
    uint64_t id = KCPCTX_AllocConv(ctx);
    if (id == 0) return 0;
    KcpConn *c = _make(ctx, id, l->arq.user);
    if (!c) return 0;
    c->state = KCP_STATE_SYN_RCVD;
    c->target_conv = l->target_conv;
    c->remote_conv = src;
    c->peer_ip = ip;
    c->peer_port = port;
    c->origin_ip = origin_ip;
    c->origin_port = origin_port;
    // Replaces the context's output that _make installed, so a function set on the listener with
    // KCP_SetOutput also serves its children.
    c->arq.output = l->arq.output;
    c->event_cb = l->event_cb;
    c->state_cb = l->state_cb;
    c->interest = l->interest | KCP_EV_DEAD;
    std::memcpy(c->user_data, l->user_data, sizeof(c->user_data));
    // The announced length is trusted only as far as the datagram and the
    // entry reach.
    uint32_t have = static_cast<uint32_t>(size) - KCP_OVERHEAD;
    // KCP_Input has already required a full header, so the subtraction above cannot wrap. If a
    // 60-byte datagram announces 500 bytes, have is 20 and n drops to 20 before the entry's own
    // limit is applied.
    uint32_t n = KCP_ReadU32(dg + 32);
    if (n > have) n = have;
    if (n > KCP_CONNECT_DATA_MAX) n = KCP_CONNECT_DATA_MAX;
    (void)KCPCTX_AddToAcceptTbl(ctx, c, dg + KCP_OVERHEAD, static_cast<int>(n));
    // The child's own id travels as src_conv, which is how the peer learns whom to address from
    // now on. If this SYNACK is lost, KCP_Tick repeats it while the child is in SYN_RCVD.
    _send_ctrl(c, KCP_CMD_SYNACK, c->remote_conv);
    return 0;
}

}  // namespace

KcpConn *KCP_Create(KcpCtx *ctx, void *user)
{
    uint64_t id = KCPCTX_AllocConv(ctx);
    if (id == 0) {
        ERR_SET(RC_NO_RESOURCE, nullptr);
        return nullptr;
    }
    return _make(ctx, id, user);
}

KcpConn *KCP_Listen(KcpCtx *ctx, uint64_t id, void *user)
{
    // Listener ids are chosen by the caller and must lie in 1 to KCP_DYN_SLOT_LOW - 1.
    if (id == 0 || id >= KCP_DYN_SLOT_LOW) {
        ERR_SET(RC_BAD_PARAMS, nullptr);
        return nullptr;
    }
    if (KCPCTX_AllocConvAt(ctx, id) == 0) {
        ERR_SET(RC_ALREADY_EXIST, nullptr);
        return nullptr;
    }
    KcpConn *c = _make(ctx, id, user);
    if (!c) return nullptr;
    c->state = KCP_STATE_LISTEN;
    // Children copy this value and use it as their key into the accept table.
    c->target_conv = id;
    return c;
}

int KCP_Connect(KcpConn *c, uint64_t target)
{
    // Only a connection in the DEAD state may start connecting; one that is connecting, open,
    // listening or closing is refused unchanged.
    if (c->state != KCP_STATE_DEAD) {
        ERR_SET(RC_ALREADY_EXIST, "Already exist");
        return RC_ALREADY_EXIST;
    }
    c->state = KCP_STATE_SYN_SENT;
    c->target_conv = target;
    // With an idle count of 0 the SYN leaves at once. Otherwise KCP_Tick sends it when the count
    // reaches the next multiple of the period.
    if (c->idle_ticks % KCP_IDLE_SYN_PERIOD == 0) _send_ctrl(c, KCP_CMD_SYN, target);
    return 0;
}

// Detaches the owner but keeps the connection running, so that KCP_Tick can deliver what is still
// queued and then release it. No callback reaches the owner after this, and datagrams sent while
// draining go to the output function with a null user.
void KCP_Shutdown(KcpConn *c)
{
    // A child that was never taken must not keep its peer's address blocked
    // in the accept table.
    if (c->state == KCP_STATE_SYN_RCVD) _drop_accept_entry(c);
    c->state = KCP_STATE_CLOSING;
    c->event_cb = nullptr;
    c->state_cb = nullptr;
    c->arq.user = nullptr;
    c->interest = 0;
}

// Gives the connection up at once, without the wait for queued data that KCP_Shutdown alone
// allows.
void KCP_Close(KcpConn *c)
{
    KCP_Shutdown(c);
    _release(c);
}

// Sends nothing to the peer. The owner hears of it through the state callback, except when the
// connection is already closing: then the owner has been detached and the connection is released
// directly.
void KCP_Abort(KcpConn *c)
{
    if (c->state == KCP_STATE_SYN_RCVD) _drop_accept_entry(c);
    if (c->state == KCP_STATE_CLOSING) {
        _release(c);
        return;
    }
    _die(c);
}

// Frees the record alone; giving the id back to the context is the work of KCP_Close.
void KCP_Release(KcpConn *c) { ikcp_release(c); }

int KCP_Send(KcpConn *c, const void *buf, int len) { return ikcp_send(c, buf, len); }

int KCP_Recv(KcpConn *c, void *buf, int len) { return ikcp_recv(c, buf, len); }

// Not a pure query: with a timeout set it also moves last_event, so calling it affects when the
// next timeout is reported.
int KCP_GetEvents(KcpConn *c)
{
    // Death overrides the interest mask and hides every other event.
    if (c->arq.state == -1) return KCP_EV_DEAD;
    uint32_t ev = 0;
    if (c->state == KCP_STATE_ESTABLISHED) {
        if (ikcp_peeksize(c) > 0) ev |= KCP_EV_READ;
        // Writable means the queue of fragments not yet moved to the send buffer is shorter than
        // the send window. With a window of 32, 31 queued fragments still report it and 32 do not.
        if (c->arq.nsnd_que < c->arq.snd_wnd) ev |= KCP_EV_WRITE;
    }
    ev &= c->interest;
    if (!(c->flags & KCP_FLAG_TIMEOUT)) return static_cast<int>(ev);
    uint64_t now = KCPCTX_NowNs(c->ctx);
    // Any event of interest restarts the idle period. That includes KCP_EV_WRITE, so a connection
    // interested in writing does not time out while its queue has room.
    if (ev != 0) {
        c->last_event = now;
        return static_cast<int>(ev);
    }
    // The seconds are widened to 64 bits before the multiplication, which could overflow 32 bits.
    // Restarting the period here makes the timeout come once per period rather than on each call,
    // and it is reported whatever the interest mask says.
    if (now - c->last_event > uint64_t{c->idle_timeout} * OSTick_PerSec) {
        c->last_event = now;
        return static_cast<int>(KCP_EV_TIMEOUT);
    }
    return 0;
}

void KCP_SetEventCallback(KcpConn *c, KcpEventFn fn)
{
    c->event_cb = fn;
    c->interest |= KCP_EV_DEAD;
}

void KCP_SetStateCallback(KcpConn *c, KcpStateFn fn) { c->state_cb = fn; }

void KCP_SetOutput(KcpConn *c, KcpOutputFn fn) { c->arq.output = fn; }

// Returns the mask from before the change, which the caller can hand to KCP_SetEvents to restore
// it. The dead bit stays set in all three functions that edit the mask.
uint32_t KCP_AddEvents(KcpConn *c, uint32_t bits)
{
    uint32_t old = c->interest;
    c->interest |= bits | KCP_EV_DEAD;
    return old;
}

void KCP_DelEvents(KcpConn *c, uint32_t bits) { c->interest = (c->interest & ~bits) | KCP_EV_DEAD; }

void KCP_SetEvents(KcpConn *c, uint32_t bits) { c->interest = bits | KCP_EV_DEAD; }

void KCP_SetTimeout(KcpConn *c, uint32_t seconds)
{
    if (seconds == 0) {
        c->flags &= static_cast<uint8_t>(~KCP_FLAG_TIMEOUT);
        return;
    }
    c->idle_timeout = seconds;
    c->flags |= KCP_FLAG_TIMEOUT;
    // The first period counts from now, not from the clock's origin.
    c->last_event = KCPCTX_NowNs(c->ctx);
}

void KCP_SetEventReset(KcpConn *c, int on)
{
    if (on) {
        c->flags |= KCP_FLAG_EVENT_RESET;
    } else {
        c->flags &= static_cast<uint8_t>(~KCP_FLAG_EVENT_RESET);
    }
}

void KCP_SetStream(KcpConn *c) { c->arq.stream = 1; }

int KCP_SetMtu(KcpConn *c, int mtu) { return ikcp_setmtu(c, mtu); }

void KCP_SetMinRto(KcpConn *c, int ms) { c->arq.rx_minrto = ms; }

int KCP_SetConnectData(KcpConn *c, const void *data, uint8_t len)
{
    uint8_t *copy = nullptr;
    if (len > 0) {
        copy = static_cast<uint8_t *>(std::malloc(len));
        if (!copy) {
            ERR_SET(RC_NO_MEMORY, nullptr);
            return RC_NO_MEMORY;
        }
        std::memcpy(copy, data, len);
    }
    // The old data is freed only after the copy has succeeded, so running out of memory leaves the
    // earlier data in place. A length of 0 clears it.
    std::free(c->connect_data);
    c->connect_data = copy;
    c->connect_len = len;
    return 0;
}

void KCP_SetUser(KcpConn *c, void *user) { c->arq.user = user; }

void *KCP_GetUser(const KcpConn *c) { return c->arq.user; }

void KCP_SetUserData(KcpConn *c, unsigned index, void *data)
{
    if (index < 4) c->user_data[index] = data;
}

void *KCP_GetUserData(const KcpConn *c, unsigned index) { return index < 4 ? c->user_data[index] : nullptr; }

void KCP_SetPeer(KcpConn *c, uint32_t ip, uint16_t port)
{
    c->peer_ip = ip;
    c->peer_port = port;
}

uint64_t KCP_GetConv(const KcpConn *c) { return c->own_conv; }
uint64_t KCP_GetTargetConv(const KcpConn *c) { return c->target_conv; }
uint64_t KCP_GetRemoteConv(const KcpConn *c) { return c->remote_conv; }
uint32_t KCP_GetPeerIp(const KcpConn *c) { return c->peer_ip; }
uint16_t KCP_GetPeerPort(const KcpConn *c) { return c->peer_port; }
int KCP_GetState(const KcpConn *c) { return c->state; }

uint64_t KCP_PktGetDstConv(const void *datagram) { return KCP_ReadU64(static_cast<const uint8_t *>(datagram)); }

uint64_t KCP_PktGetSrcConv(const void *datagram) { return KCP_ReadU64(static_cast<const uint8_t *>(datagram) + 8); }

int KCP_Input(KcpConn *c, uint32_t ip, uint16_t port, uint32_t origin_ip, uint16_t origin_port, const void *datagram,
              int size)
{
    auto *dg = static_cast<const uint8_t *>(datagram);
    // The header reads below, and the length arithmetic in _listener_input, rely on these 40 bytes
    // being present.
    if (!dg || size < static_cast<int>(KCP_OVERHEAD)) return -1;
    if (c->state == KCP_STATE_DEAD) return -1;
    if (c->state == KCP_STATE_LISTEN) return _listener_input(c, ip, port, origin_ip, origin_port, dg, size);

    uint32_t cmd = dg[16];
    uint64_t dst = KCP_ReadU64(dg);
    uint64_t src = KCP_ReadU64(dg + 8);
    if (cmd == KCP_CMD_RST) {
        _log_msg(c, "Recv", cmd, dst, src);
        if (c->arq.state == -1) return 0;
        // A reset from the wrong source is dropped without an answer. Replying to resets with
        // resets could keep two ends at it forever.
        if (c->remote_conv != 0 && src != c->remote_conv) return 0;
        if (c->state == KCP_STATE_SYN_RCVD) _drop_accept_entry(c);
        if (c->state == KCP_STATE_CLOSING) {
            _release(c);
            return 0;
        }
        _die(c);
        return 0;
    }
    if (c->remote_conv != 0 && src != c->remote_conv) {
        // The ids are swapped so that the reset is addressed to the conversation that sent this
        // datagram.
        KCPCTX_SendRst(c->ctx, ip, port, src, dst);
        return 0;
    }
    if (cmd == KCP_CMD_SYNACK) {
        _log_msg(c, "Recv", cmd, dst, src);
        if (c->arq.state == -1) return -1;
        // A SYNACK is also accepted when already established: the peer repeats it if our CONNACK
        // was lost, and needs another one to leave SYN_RCVD.
        if (c->state != KCP_STATE_SYN_SENT && c->state != KCP_STATE_ESTABLISHED) return -1;
        if (c->remote_conv == 0) c->remote_conv = src;
        c->state = KCP_STATE_ESTABLISHED;
        c->arq.xmit = 0;
        _send_ctrl(c, KCP_CMD_CONNACK, c->remote_conv);
        return 0;
    }

    // Traffic from the peer puts off both the next keepalive and the idle death. Even the bare
    // CONNACK that answers a keepalive gets here, so a quiet but living connection survives.
    c->idle_ticks = 0;
    if (cmd == KCP_CMD_KEEPALIVE) {
        _log_msg(c, "Recv", cmd, dst, src);
        if (c->state != KCP_STATE_ESTABLISHED || c->arq.state == -1) return -1;
        _send_ctrl(c, KCP_CMD_CONNACK, c->remote_conv);
        return 0;
    }
    // Not only a CONNACK confirms the child. If that was lost, the first data segment completes
    // the handshake and is then processed below.
    if (c->state == KCP_STATE_SYN_RCVD) {
        c->state = KCP_STATE_ESTABLISHED;
        c->arq.xmit = 0;
        // The callback may close the connection, so everything needed to delete the entry
        // afterwards is copied out first. The entry, with its connect data, is removed as soon as
        // the callback returns.
        KcpCtx *ctx = c->ctx;
        uint64_t listener = c->target_conv;
        uint32_t pip = c->peer_ip;
        uint16_t pport = c->peer_port;
        KcpAcceptEntry *e = KCPCTX_FindInAcceptTbl(ctx, listener, pip, pport);
        int r = c->state_cb ? c->state_cb(c, KCP_SE_CONNECTED, e) : 0;
        KCPCTX_DelFromAcceptTbl(ctx, static_cast<uint32_t>(listener), pip, pport);
        // A callback that gives the connection up must return a negative value; otherwise a data
        // segment goes on into ikcp_input with it.
        if (r < 0) return -1;
    }
    if (cmd == KCP_CMD_CONNACK) return 0;
    int r = ikcp_input(c, dg, size);
    // Events are reported even when r is an error, because segments ahead of the failing one have
    // been processed and may have completed a message.
    _report_events(c);
    return r;
}

void KCP_Tick(KcpConn *c, uint32_t now_ms)
{
    switch (c->state) {
    case KCP_STATE_LISTEN: return;
    case KCP_STATE_SYN_SENT:
        if (c->idle_ticks % KCP_IDLE_SYN_PERIOD == 0) _send_ctrl(c, KCP_CMD_SYN, c->target_conv);
        break;
    case KCP_STATE_SYN_RCVD:
        if (c->idle_ticks % KCP_IDLE_SYN_PERIOD == 0) _send_ctrl(c, KCP_CMD_SYNACK, c->remote_conv);
        break;
    case KCP_STATE_CLOSING:
        // Both counts must be 0: the first covers fragments not yet sent, the second those sent
        // but not yet acknowledged.
        if (c->arq.nsnd_que == 0 && c->arq.nsnd_buf == 0) {
            _release(c);
            return;
        }
        [[fallthrough]];
    case KCP_STATE_ESTABLISHED:
        // A nonzero result means the connection may be gone, so it must not be touched again, not
        // even to count the tick.
        if (ikcp_update_checked(c, now_ms)) return;
        break;
    default: break;
    }

    // Saturates: a dead connection left in the pool keeps reporting.
    if (c->idle_ticks < 0xFFFF) c->idle_ticks++;
    if ((c->state == KCP_STATE_ESTABLISHED || c->state == KCP_STATE_CLOSING) &&
        c->idle_ticks % KCP_IDLE_KEEPALIVE_PERIOD == 0) {
        _send_ctrl(c, KCP_CMD_KEEPALIVE, c->remote_conv);
    }
    // The count grows on each tick without traffic, whatever the state, so this one limit also
    // ends a connect that is never answered and a child whose peer never confirms.
    if (c->idle_ticks >= KCP_IDLE_DEATH) {
        if (c->state == KCP_STATE_SYN_RCVD) _drop_accept_entry(c);
        if (c->state == KCP_STATE_CLOSING) {
            _release(c);
            return;
        }
        _die(c);
    }
    _report_events(c);
}

// Handles the ARQ giving up on a segment. It returns 1 on both paths, since the connection may
// have been released here or closed by its owner's callback.
int KCP_OnDeadLink(KcpConn *c)
{
    if (c->state == KCP_STATE_CLOSING) {
        _release(c);
        return 1;
    }
    _die(c);
    return 1;
}
