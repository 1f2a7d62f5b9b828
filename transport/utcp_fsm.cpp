// The state machine: a flag byte becomes one of seven events, and the cell
// of the state x event table handles it. Also the option parser, the release
// of a handle and the error event.
#include "transport/utcp_internal.h"

#include "sys/ip46_utl.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

uint8_t g_flag_event[256];

using Seg = UtcpSeg;

using Handler = int (*)(UtcpHandle *h, Seg &g);

int _drop(UtcpHandle *, Seg &g)
{
    MBUF_Free(g.m);
    return -1;
}

void _free(Seg &g) { MBUF_Free(g.m); }

// A peer MSS too small for the timestamp option would leave no room for data.
uint16_t _peer_mss(uint16_t m) { return m < 48 ? 48 : m; }

// The accept queue holds at most the backlog (at least one), so connections
// an application does not take cannot pile up without end.
bool _accept_full(const UtcpListenBlock *lb)
{
    uint32_t cap = lb->backlog ? lb->backlog : 1;
    return lb->accept_count >= cap;
}

// How long after the last cookie sent an ACK is still checked as one: the
// age a cookie's counter may reach, three steps of 64 s.
constexpr uint64_t kCookieTicks = 3ull * 6400;

// Window scaling, SACK and timestamps as the peer's SYN settles them.
void _settle(UtcpHandle *h, const UtcpSegOpts &o, uint64_t now)
{
    if (o.has_ws && (h->options & UTCP_OPT_WS_OFFER)) {
        h->options |= UTCP_OPT_WS_OK;
        h->rcv_shift = h->wanted_shift;
        h->snd_shift = o.ws > 14 ? 14 : o.ws;
    }
    if (!o.has_sack_ok) h->options &= ~UTCP_OPT_SACK;
    if (o.has_ts && o.tsval != 0 && (h->options & UTCP_OPT_TS_OFFER)) {
        h->options |= UTCP_OPT_TS_OK;
        h->ts_recent = o.tsval;
        h->ts_recent_stamp = static_cast<uint32_t>(now);
    }
}

void _copy_listener(UtcpHandle *h, const UtcpHandle *l, const Seg &g)
{
    if (l->options & UTCP_OPT_TOS) {
        h->options |= UTCP_OPT_TOS;
        h->tos = l->tos;
    }
    h->mss = l->mss;
    h->transparent = l->transparent;
    h->bufsize = l->bufsize;
    h->rcv_wnd = l->rcv_wnd;
    h->snd_shift = l->snd_shift;
    h->rcv_shift = l->rcv_shift;
    h->wanted_shift = l->wanted_shift;
    h->loss_window = l->loss_window;
    h->route_low = g.route_low;
    h->route_high = g.route_high;
    std::memcpy(h->local_addr, &g.daddr, 4);
    std::memcpy(h->peer_addr, &g.saddr, 4);
    h->local_port = g.dport;
    h->peer_port = g.sport;
}

void _deliver(UtcpHandle *h, Seg &g);

// Common tail of both passive paths: the connection is handed to the listener.
int _passive_finish(UtcpHandle *h, Seg &g, bool cookie)
{
    UtcpStack *s = h->stack;
    char ct[128];
    h->snd_wnd = static_cast<uint32_t>(g.win) << h->snd_shift;
    h->snd_una = g.ack;
    h->snd_wl1 = g.seq;
    UtcpHandle *l = _utcp_find_listener(s, h->local_port, g.daddr);
    if (!l && s->wildcard_port) l = _utcp_find_listener(s, s->wildcard_port, g.daddr);
    if (!l || !l->listen) {
        _free(g);
        _utcp_log(s, UTCP_LOG_ERROR, "Can't find listening TCP proxy data block for %s [%s].", _utcp_role(h, true),
                  _utcp_conn_text(h, ct, sizeof ct));
        _utcp_release(h);
        if (!cookie) _utcp_unref(h);
        return -1;
    }
    if (!cookie) _utcp_table_remove(h);
    _utcp_migrate(h, UTCP_ESTABLISHED);
    // A handshake that carries nothing keeps the establishment deadline; a
    // cookie's connection has had none so far.
    if (cookie && _utcp_quiet_watched(h)) _utcp_list_join(h, UTCP_L_ESTAB, UTCP_Now(s) + UTCP_ESTAB_TICKS);
    {
        UtcpListenBlock *lb = l->listen;
        MutexGuard lg(&lb->lock, __FILE_NAME__, __LINE__);
        h->queued = 1;
        h->listener = l;
        h->accept_next = nullptr;
        if (lb->accept_last) {
            lb->accept_last->accept_next = h;
        } else {
            lb->accept_first = h;
        }
        lb->accept_last = h;
        lb->accept_count++;
    }
    _utcp_conn_insert(h);
    if (h->options & UTCP_OPT_KEEPALIVE) _utcp_ka_arm(h, h->ka_idle * 100u);
    _utcp_cc_init(h);
    if (!l->callback) {
        _utcp_log(s, UTCP_LOG_EVENT, "Application ignored a new connection on %s [%s].\r\n", _utcp_role(h, false),
                  _utcp_conn_text(h, ct, sizeof ct));
        _free(g);
        return -1;
    }
    _utcp_log(s, UTCP_LOG_EVENT, "%s [%s] submitted a new connection to application.\r\n", _utcp_role(h, true),
              _utcp_conn_text(h, ct, sizeof ct));
    unsigned depth = MUTEX_GetDepth(&h->lock);
    for (unsigned i = 0; i < depth; i++) MUTEX_Unlock(&h->lock);
    _utcp_lock(l);
    _utcp_notify(l, UTCP_READABLE, 0);
    _utcp_unlock(l);
    for (unsigned i = 0; i < depth; i++) MUTEX_LOCK(&h->lock);
    if (g.len) {
        _deliver(h, g);
        _utcp_delack(h);
    } else {
        _free(g);
    }
    if (h->callback && h->recvq.first) {
        _utcp_log(s, UTCP_LOG_EVENT, "Resubmitted data to application.\r\n");
        _utcp_notify(h, UTCP_READABLE, 0);
    }
    return 0;
}

// Copies a small payload behind the data of the last queued packet (or any
// that fits the room left there) and frees its own. A packet holds whole 2 KB clusters: a peer
// sending one-byte segments would otherwise make a 64 KB window cost a
// hundred megabytes. Only the last segment is touched (the packet may be
// long), and a new cluster is filled from its start, so the next payload
// finds room behind it. True when the payload went into the tail.
bool _pack_into_tail(MBuf *last, MBuf *m, uint32_t n)
{
    MBufSeg *first = MBUF_FirstSeg(m);
    MBufSeg *tail = last ? MBUF_LastSeg(last) : nullptr;
    if (!tail || !first || first->len < n) return false;
    uint32_t k = MBUF_SegTailRoom(tail) < n ? MBUF_SegTailRoom(tail) : n;
    // A payload of a full segment keeps its own cluster (at most a quarter
    // of it is lost): copying each would halve the throughput of a reader
    // that lags behind.
    if (k < n && n >= UTCP_PACK_BELOW) return false;
    MBufCluster *c = nullptr;
    if (k < n) {
        c = MBUF_AllocCluster();
        if (!c) return false;
        std::memcpy(c->block, first->data + k, n - k);
        if (MBUF_AddCluster(last, c, 0, n - k) != 0) {
            MBUF_FreeCluster(c);
            return false;
        }
    }
    // The cluster went behind the old last segment, whose room fills now.
    std::memcpy(tail->data + tail->len, first->data, k);
    tail->len += k;
    last->len += k;
    MBUF_Free(m);
    return true;
}

void _deliver(UtcpHandle *h, Seg &g)
{
    UtcpStack *s = h->stack;
    char ct[128];
    MBUF_CutHead(g.m, 20 + g.hlen);
    uint32_t n = h->rcv_nxt - g.seq;
    if (static_cast<int32_t>(n) >= static_cast<int32_t>(g.len) && g.len) {
        h->dupacks++;
        s->counters.old_ignored++;
        _utcp_log(s, UTCP_LOG_EVENT, "%s [%s] received a retransmitted packet and ignored it.\r\n", _utcp_role(h, true),
                  _utcp_conn_text(h, ct, sizeof ct));
        _utcp_ack_now(h);
        _free(g);
        return;
    }
    if (static_cast<int32_t>(n) > 0) {
        MBUF_CutHead(g.m, n);
        _utcp_log(s, UTCP_LOG_EVENT, "%u bytes of overlapping data has been erased from packet.\r\n", n);
    }
    uint32_t fresh = MBUF_GetLength(g.m);
    h->rcv_nxt = g.seq + g.len;
    bool zero = false;
    {
        MutexGuard w(&h->win_lock, __FILE_NAME__, __LINE__);
        h->rcv_wnd = h->rcv_wnd > fresh ? h->rcv_wnd - fresh : 0;
        zero = h->rcv_wnd == 0;
    }
    if (zero) _utcp_ack_now(h);
    {
        MutexGuard r(&h->recv_lock, __FILE_NAME__, __LINE__);
        if (h->recv_count < UTCP_RECV_LOOSE || !_pack_into_tail(h->recvq.last, g.m, fresh)) {
            g.m->qnext = nullptr;
            if (h->recvq.last) {
                h->recvq.last->qnext = g.m;
            } else {
                h->recvq.first = g.m;
            }
            h->recvq.last = g.m;
            h->recv_count++;
        }
        _utcp_hold(h, &h->held_recv, fresh);
    }
    s->counters.to_app++;
    _utcp_carried(h);
    if (h->callback) {
        _utcp_log(s, UTCP_LOG_EVENT, "%s [%s] submitted %u bytes of data to application.\r\n", _utcp_role(h, true),
                  _utcp_conn_text(h, ct, sizeof ct), fresh);
        _utcp_notify(h, UTCP_READABLE, 0);
    } else {
        _utcp_log(s, UTCP_LOG_EVENT, "Application ignored %u bytes of data on %s [%s].\r\n", fresh,
                  _utcp_role(h, false), _utcp_conn_text(h, ct, sizeof ct));
    }
}

int _new_connection(UtcpHandle *l, Seg &g)
{
    UtcpStack *s = l->stack;
    UtcpHandle *h = _utcp_new_handle(s, l->family, 1);
    if (!h) {
        _utcp_log(s, UTCP_LOG_ERROR, "Failed to create TCP proxy data block due to insufficient memory.");
        return _drop(l, g);
    }
    _copy_listener(h, l, g);
    h->snd_wnd = g.win;
    UtcpSegOpts o{};
    _utcp_parse_options(g.tcp, g.hlen, true, &o);
    bool cookie;
    int why;
    uint64_t now = UTCP_Now(s);
    {
        // A full accept queue is answered like a full half-open table: the
        // cookie keeps no state, and its ACK finds room once the
        // application has taken connections.
        MutexGuard lg(&l->listen->lock, __FILE_NAME__, __LINE__);
        cookie = l->listen->halfopen_count >= l->listen->backlog || _accept_full(l->listen);
        // A cookie's connection is counted when its ACK makes it.
        why = _utcp_admit(l, g.saddr, cookie ? nullptr : h);
        // A full listener answers with a cookie when it has a place to take
        // back: the place is taken once the cookie's ACK has shown that the
        // peer receives at its address, so SYNs from forged addresses take
        // none.
        if (why == UTCP_ADMIT_LISTENER && _utcp_can_take_back(l)) {
            cookie = true;
            why = UTCP_ADMIT_OK;
        }
        if (!why && cookie && h->family == 2) l->listen->cookie_until = now + kCookieTicks;
    }
    if (why) {
        _utcp_refuse(s, g, why);
        _utcp_unref(h);
        return _drop(l, g);
    }
    uint16_t mss = h->mss != 0xffff ? h->mss : _utcp_family_mss(h);
    bool skip = false;
    if (cookie && !o.has_ts) {
        bool mss_set = h->mss != 0xffff;
        o = UtcpSegOpts{};
        if (mss_set) {
            h->options &= ~UTCP_OPT_SACK;
            skip = true;
        }
    }
    if (!skip) {
        if (o.has_mss) mss = mss < _peer_mss(o.mss) ? mss : _peer_mss(o.mss);
        _settle(h, o, now);
    }
    h->mss = mss;
    h->snd_una = 0;
    h->rcv_nxt = h->last_ack_sent = g.seq + 1;
    if (!cookie) {
        _utcp_lock(h);
        _utcp_migrate(h, UTCP_SYNRECEIVED);
        _utcp_halfopen_insert(l, h);
        _utcp_list_join(h, UTCP_L_ESTAB, now + UTCP_ESTAB_TICKS);
        _utcp_rtx_arm(h, _utcp_rto_arm(h));
        h->snd_nxt = _utcp_isn(s, g.daddr, g.saddr, g.dport, g.sport);
        h->snd_una = h->snd_nxt;
    } else {
        _utcp_lock(h);
        h->snd_nxt = h->family == 2 ? _utcp_cookie_make(s, g.saddr, g.daddr, g.sport, g.dport, g.seq, h->mss) : 0;
        if (h->options & UTCP_OPT_TS_OK) h->status |= UTCP_ST_COOKIE_TS;
    }
    if (_utcp_send_ctrl(h, g.m, UTCP_SYN | UTCP_ACKF) != 0) {
        _utcp_log(s, UTCP_LOG_ERROR, "Failed to send SYN ACK packet.");
    }
    if (cookie) {
        _utcp_release(h);
        _utcp_unlock(h);
        _utcp_unref(h);
        return 0;
    }
    _utcp_unlock(h);
    _utcp_unref(h);  // the half-open table now owns the connection
    return 0;
}

int _resend_synack(UtcpHandle *h, Seg &g)
{
    UtcpSegOpts o{};
    _utcp_parse_options(g.tcp, g.hlen, true, &o);
    uint16_t mss = _utcp_family_mss(h);
    if (o.has_mss && _peer_mss(o.mss) < mss) mss = _peer_mss(o.mss);
    h->mss = mss;
    if (o.has_ts) {
        h->ts_recent = o.tsval;
        h->ts_recent_stamp = static_cast<uint32_t>(UTCP_Now(h->stack));
    }
    h->snd_nxt--;
    if (_utcp_send_ctrl(h, g.m, UTCP_SYN | UTCP_ACKF) != 0) {
        _utcp_log(h->stack, UTCP_LOG_ERROR, "Failed to send SYN ACK packet.");
    }
    return 0;
}

int _cookie_ack(UtcpHandle *l, Seg &g)
{
    UtcpStack *s = l->stack;
    bool sent, full;
    {
        MutexGuard lg(&l->listen->lock, __FILE_NAME__, __LINE__);
        sent = l->listen->cookie_until != 0 && UTCP_Now(s) <= l->listen->cookie_until;
        full = _accept_full(l->listen);
    }
    uint16_t cmss =
        l->family == 2 && sent ? _utcp_cookie_check(s, g.saddr, g.daddr, g.sport, g.dport, g.seq, g.ack) : 0;
    if (!cmss) {
        _utcp_log(s, UTCP_LOG_ERROR, "Invalid Cookie. Dropped it.");
        return _drop(l, g);
    }
    // The peer sends the ACK again (or its first data) while the
    // application has not made room.
    if (full) return _drop(l, g);
    UtcpHandle *h = _utcp_new_handle(s, l->family, 1);
    if (!h) {
        _utcp_log(s, UTCP_LOG_ERROR, "Failed to create TCP proxy data block due to insufficient memory.");
        return _drop(l, g);
    }
    _copy_listener(h, l, g);
    int why = _utcp_admit(l, g.saddr, h);
    if (why == UTCP_ADMIT_LISTENER && _utcp_take_back(l)) why = _utcp_admit(l, g.saddr, h);
    if (why) {
        _utcp_refuse(s, g, why);
        _utcp_unref(h);
        return _drop(l, g);
    }
    uint16_t fm = _utcp_family_mss(h);
    // The same floor as a SYN's MSS: below it the timestamps leave no room.
    h->mss = _peer_mss(cmss < fm ? cmss : fm);
    UtcpSegOpts o{};
    _utcp_parse_options(g.tcp, g.hlen, false, &o);
    if (o.has_ts) {
        UtcpSegOpts syn{};
        syn.has_ts = 1;
        syn.tsval = o.tsval;
        if (o.tsecr & 0xff) {
            syn.has_ws = 1;
            syn.ws = static_cast<uint8_t>(o.tsecr & 0xff);
        }
        syn.has_sack_ok = (o.tsecr & 0x100) != 0;
        _settle(h, syn, UTCP_Now(s));
    } else {
        // Nothing kept the SYN's SACK permission: sending blocks the peer
        // never permitted could confuse it.
        h->options &= ~UTCP_OPT_SACK;
    }
    h->snd_nxt = g.ack;
    h->rcv_nxt = h->last_ack_sent = g.seq;
    _utcp_trim_to_window(h, &g);
    _utcp_lock(h);
    int rc = _passive_finish(h, g, true);
    _utcp_unlock(h);
    if (rc != 0 && !h->queued) {
        _utcp_unref(h);
        return rc;
    }
    // The accept queue holds the application's reference from here on.
    return rc;
}

int _passive_establish(UtcpHandle *h, Seg &g)
{
    if (g.ack != h->snd_nxt || g.seq != h->last_ack_sent) return _drop(h, g);
    if (h->listener && h->listener->listen) {
        // No room in the accept queue: the connection stays half-open and
        // its SYN-ACK is sent again, so the peer's ACK comes back later.
        MutexGuard lg(&h->listener->listen->lock, __FILE_NAME__, __LINE__);
        if (_accept_full(h->listener->listen)) return _drop(h, g);
    }
    UtcpSegOpts o{};
    _utcp_parse_options(g.tcp, g.hlen, false, &o);
    if (o.has_ts && (h->options & UTCP_OPT_TS_OK)) h->ts_recent = o.tsval;
    _utcp_rtt_sample(h, g.ack, o.has_ts ? o.tsecr : 0);
    h->retransmissions = 0;
    _utcp_rtx_stop(h);
    // Established, but an idle handshake until a byte goes either way: its
    // deadline runs on from the SYN.
    if (!_utcp_quiet_watched(h)) _utcp_list_leave(h, UTCP_L_ESTAB);
    _utcp_ref(h);  // the half-open table's reference moves to the accept queue
    int rc = _passive_finish(h, g, false);
    return rc;
}

int _active_establish(UtcpHandle *h, Seg &g)
{
    if (g.ack != h->snd_nxt) {
        _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
        return _drop(h, g);
    }
    UtcpSegOpts o{};
    _utcp_parse_options(g.tcp, g.hlen, true, &o);
    uint16_t mss = _utcp_family_mss(h);
    if (o.has_mss && _peer_mss(o.mss) < mss) mss = _peer_mss(o.mss);
    h->mss = mss;
    _settle(h, o, UTCP_Now(h->stack));
    h->rcv_nxt = h->last_ack_sent = g.seq + 1;
    h->snd_una = g.ack;
    h->snd_wnd = g.win;
    h->snd_wl1 = g.seq;
    _utcp_rtt_sample(h, g.ack, o.has_ts ? o.tsecr : 0);
    _utcp_rtx_stop(h);
    _utcp_list_leave(h, UTCP_L_ESTAB);
    h->retransmissions = 0;
    _utcp_send_ctrl(h, g.m, UTCP_ACKF);
    _utcp_migrate(h, UTCP_ESTABLISHED);
    _utcp_cc_init(h);
    if (h->options & UTCP_OPT_KEEPALIVE) _utcp_ka_arm(h, h->ka_idle * 100u);
    char ct[128];
    if (h->callback) {
        _utcp_log(h->stack, UTCP_LOG_EVENT, "%s [%s] submitted a pipe writable event to application.\r\n",
                  _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct));
        _utcp_notify(h, UTCP_WRITABLE, 0);
    } else {
        _utcp_log(h->stack, UTCP_LOG_EVENT, "Application ignored a pipe writable event on %s [%s].\r\n",
                  _utcp_role(h, false), _utcp_conn_text(h, ct, sizeof ct));
    }
    return 0;
}

int _dup_synack(UtcpHandle *h, Seg &g)
{
    if (g.seq + 1 == h->rcv_nxt) _utcp_ack_now(h);
    _free(g);
    return 0;
}

int _data(UtcpHandle *h, Seg &g)
{
    // The input path acknowledges the data by the delayed-ACK rule.
    if (g.len) {
        _deliver(h, g);
    } else {
        _free(g);
    }
    if ((h->status & UTCP_ST_FIN_PENDING) && !h->sendq.first && !(h->status & UTCP_ST_CLOSED)) {
        h->status &= ~UTCP_ST_FIN_PENDING;
        _utcp_send_fin(h, UTCP_FINWAIT1);
    }
    return 0;
}

// The peer's FIN reaches an application that shut down its sending and
// still holds the handle: it hears the end as in ESTABLISHED, 9 while data
// is left to read, else 8.
void _tell_peer_closed(UtcpHandle *h)
{
    if (h->orphan || !h->callback || (h->status & UTCP_ST_CLOSED)) return;
    char ct[128];
    _utcp_log(h->stack, UTCP_LOG_EVENT, "%s [%s] submitted a disconnection event to application.\r\n",
              _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct));
    _utcp_notify(h, h->recvq.first ? UTCP_READABLE | UTCP_ERROR : UTCP_ERROR, 0);
}

int _peer_close(UtcpHandle *h, Seg &g)
{
    if (g.len) {
        _deliver(h, g);
        if (h->status & UTCP_ST_CLOSED) return 0;  // the application let it go meanwhile
        h->rcv_nxt++;
    } else {
        h->rcv_nxt = g.seq + 1;
        _free(g);
    }
    // Data an application queued before shutting down its sending still
    // goes first: CLOSE-WAIT sends it, then the FIN.
    if ((h->status & UTCP_ST_FIN_PENDING) && (h->orphan || !h->sendq.first)) {
        h->status &= ~UTCP_ST_FIN_PENDING;
        _utcp_send_fin(h, UTCP_CLOSING);
        _tell_peer_closed(h);
        return 0;
    }
    _utcp_migrate(h, UTCP_CLOSEWAIT);
    _utcp_ack_now(h);
    char ct[128];
    if (h->callback) {
        _utcp_log(h->stack, UTCP_LOG_EVENT, "%s [%s] submitted a disconnection event to application.\r\n",
                  _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct));
        _utcp_notify(h, h->recvq.first ? UTCP_READABLE | UTCP_ERROR : UTCP_ERROR, 0);
        return 0;
    }
    _utcp_log(h->stack, UTCP_LOG_EVENT, "Application ignored a disconnection event on %s [%s].\r\n",
              _utcp_role(h, false), _utcp_conn_text(h, ct, sizeof ct));
    return -1;
}

int _error_close(UtcpHandle *h, Seg &g)
{
    _free(g);
    _utcp_error_event(h, 0);
    return 0;
}

int _window_reset(UtcpHandle *h, Seg &g)
{
    if (_utcp_seq_before(g.seq, h->rcv_nxt) || _utcp_seq_before(h->rcv_nxt + 65535, g.seq)) return _drop(h, g);
    _free(g);
    _utcp_release_app(h);
    return 0;
}

int _quiet_close(UtcpHandle *h, Seg &g)
{
    _free(g);
    // An application that still holds the handle hears the reset.
    if (!h->orphan) {
        _utcp_error_event(h, 0);
        return 0;
    }
    _utcp_release_app(h);
    return 0;
}

// Whether the application still takes what arrives after this side's FIN:
// it shut down its sending only. After a close, data is acknowledged and
// dropped.
bool _still_reads(const UtcpHandle *h) { return !h->orphan; }

// In-order data after this side's FIN, for an application that still
// reads; the input path acknowledges it by the delayed-ACK rule. False when
// the application let the handle go meanwhile.
bool _deliver_late(UtcpHandle *h, Seg &g)
{
    if (!g.len) {
        _free(g);
        return true;
    }
    _deliver(h, g);
    return !(h->status & UTCP_ST_CLOSED);
}

void _to_timewait(UtcpHandle *h)
{
    _utcp_list_leave(h, UTCP_L_CLOSE);
    _utcp_migrate(h, UTCP_TIMEWAIT);
    _utcp_rtx_stop(h);
    _utcp_timewait_join(h);
}

// The data and the FIN of a segment after this side's FIN: the data goes
// to an application that still reads, and the FIN is acknowledged at once.
// False when the application let the handle go meanwhile.
bool _take_late_fin(UtcpHandle *h, Seg &g)
{
    const uint32_t end = g.seq + g.len + 1;
    if (_still_reads(h)) {
        if (!_deliver_late(h, g)) return false;
    } else {
        _free(g);
    }
    h->rcv_nxt = end;
    _utcp_ack_now(h);
    return true;
}

int _fin_fw1(UtcpHandle *h, Seg &g)
{
    if (_utcp_seq_before(g.seq + g.len, h->rcv_nxt)) return _drop(h, g);
    if (!_take_late_fin(h, g)) return 0;
    if (h->snd_una == h->snd_nxt) {
        _to_timewait(h);
    } else {
        _utcp_migrate(h, UTCP_CLOSING);
        _utcp_rtx_arm(h, _utcp_rto_arm(h));
    }
    _tell_peer_closed(h);
    return 0;
}

int _ack_fw1(UtcpHandle *h, Seg &g)
{
    if (h->snd_una == h->snd_nxt) {
        _utcp_rtx_stop(h);
        _utcp_migrate(h, UTCP_FINWAIT2);
        _utcp_list_join(h, UTCP_L_CLOSE, UTCP_Now(h->stack) + UTCP_FINWAIT2_TICKS);
    }
    if (_still_reads(h)) {
        _deliver_late(h, g);
        return 0;
    }
    if (_utcp_seq_before(h->rcv_nxt, g.seq + g.len)) h->rcv_nxt = g.seq + g.len;
    if (g.len) _utcp_delack(h);
    _free(g);
    return 0;
}

int _fin_closing(UtcpHandle *h, Seg &g)
{
    if (h->rcv_nxt != g.seq + g.len + 1) return _drop(h, g);
    _free(g);
    _utcp_ack_now(h);
    if (h->snd_una == h->snd_nxt) _to_timewait(h);
    return 0;
}

int _ack_closing(UtcpHandle *h, Seg &g)
{
    if (h->snd_una == h->snd_nxt) _to_timewait(h);
    if (g.len) _utcp_ack_now(h);
    _free(g);
    return 0;
}

int _fin_lastack(UtcpHandle *h, Seg &g)
{
    if (h->rcv_nxt != g.seq + g.len + 1) return _drop(h, g);
    _free(g);
    h->snd_nxt--;
    _utcp_send_ctrl(h, nullptr, UTCP_FIN | UTCP_ACKF);
    if (h->snd_una == h->snd_nxt) _utcp_release_end(h);
    return 0;
}

int _ack_lastack(UtcpHandle *h, Seg &g)
{
    if (g.len) _utcp_ack_now(h);
    _free(g);
    if (h->snd_una == h->snd_nxt) _utcp_release_end(h);
    return 0;
}

int _fin_fw2(UtcpHandle *h, Seg &g)
{
    if (_utcp_seq_before(g.seq + g.len, h->rcv_nxt)) return _drop(h, g);
    if (!_take_late_fin(h, g)) return 0;
    _to_timewait(h);
    _tell_peer_closed(h);
    return 0;
}

int _ack_fw2(UtcpHandle *h, Seg &g)
{
    if (_still_reads(h)) {
        _deliver_late(h, g);
        return 0;
    }
    if (_utcp_seq_before(h->rcv_nxt, g.seq + g.len)) h->rcv_nxt = g.seq + g.len;
    if (g.len) _utcp_ack_now(h);
    _free(g);
    return 0;
}

int _fin_timewait(UtcpHandle *h, Seg &g)
{
    _free(g);
    h->rcv_nxt = g.seq + g.len + 1;
    _utcp_ack_now(h);
    return 0;
}

constexpr Handler D = nullptr;  // the default cell

const Handler kTable[UTCP_STATE_COUNT][UTCP_EV_COUNT] = {
    /* CLOSED      */ {D, D, D, D, D, D, D},
    /* LISTEN      */ {_new_connection, D, D, _cookie_ack, D, D, D},
    /* SYNSENT     */ {D, _active_establish, _drop, D, _error_close, D, D},
    /* SYNRECEIVED */ {_resend_synack, D, D, _passive_establish, _window_reset, D, D},
    /* ESTABLISHED */ {D, _dup_synack, _peer_close, _data, _error_close, D, D},
    /* CLOSEWAIT   */ {D, D, D, D, D, D, D},
    /* FINWAIT1    */ {D, D, _fin_fw1, _ack_fw1, _quiet_close, D, D},
    /* CLOSING     */ {D, D, _fin_closing, _ack_closing, _quiet_close, D, D},
    /* LASTACK     */ {D, D, _fin_lastack, _ack_lastack, _quiet_close, D, D},
    /* FINWAIT2    */ {D, D, _fin_fw2, _ack_fw2, _quiet_close, D, D},
    /* TIMEWAIT    */ {D, D, _fin_timewait, D, _quiet_close, D, D},
};

void _fsm_trace(UtcpHandle *h, const char *when, int ev)
{
    char ct[128];
    _utcp_log(h->stack, UTCP_LOG_FSM,
              "%s [%s] %s FSM processed %s\r\n   Info:Seq=0x%08x, Ack=0x%08x, sent Ack=0x%08x, received Ack=0x%08x, "
              "lwin=%u, fwin=%u, State: %s.\r\n",
              _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct), when, _utcp_event_name(ev), h->snd_nxt,
              h->rcv_nxt, h->last_ack_sent, h->snd_una, h->rcv_wnd, h->snd_wnd, _utcp_state_name(h->state));
}

int _run(UtcpHandle *h, Seg &g)
{
    int ev = g_flag_event[g.flags];
    int st = h->state < UTCP_STATE_COUNT ? h->state : 0;
    if (h->stack->log_mask & UTCP_LOG_FSM) _fsm_trace(h, "before", ev);
    Handler fn = kTable[st][ev];
    int rc;
    if (!fn) {
        char ct[128];
        _utcp_log(h->stack, UTCP_LOG_ERROR, "%s [%s] is unable to process %s event in %s state.\r\n",
                  _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct), _utcp_event_name(ev), _utcp_state_name(st));
        rc = _drop(h, g);
    } else {
        rc = fn(h, g);
    }
    if (h->stack->log_mask & UTCP_LOG_FSM) _fsm_trace(h, "after", ev);
    return rc;
}

}  // namespace

void _utcp_fsm_init()
{
    static bool done = false;
    if (done) return;
    for (uint8_t &e : g_flag_event) e = UTCP_EV_NONE;
    g_flag_event[0x02] = UTCP_EV_SYN;
    g_flag_event[0x12] = UTCP_EV_SYNACK;
    g_flag_event[0x01] = g_flag_event[0x11] = g_flag_event[0x19] = UTCP_EV_FIN;
    g_flag_event[0x10] = g_flag_event[0x18] = UTCP_EV_ACK;
    g_flag_event[0x04] = g_flag_event[0x14] = UTCP_EV_RST;
    done = true;
}

// A host without ECN answers an ECN-setup SYN as a plain one, so ECE and CWR
// never decide the event; URG still does.
int _utcp_flag_event(uint8_t flags) { return g_flag_event[flags & ~(UTCP_ECE | UTCP_CWR)]; }

int _utcp_parse_options(const uint8_t *tcp, uint32_t hlen, bool syn, UtcpSegOpts *o)
{
    *o = UtcpSegOpts{};
    uint32_t i = 20;
    while (i < hlen) {
        uint8_t kind = tcp[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hlen) return -1;
        uint8_t len = tcp[i + 1];
        if (len < 2 || i + len > hlen) return -1;
        const uint8_t *v = tcp + i + 2;
        if (kind == 2 && len == 4 && syn) {
            o->has_mss = 1;
            o->mss = IP46_GetBe16(v);
            if (o->mss == 0) o->mss = 576;  // a zero MSS would leave no room for data
        } else if (kind == 3 && len == 3 && syn) {
            o->has_ws = 1;
            o->ws = v[0] > 14 ? 14 : v[0];
        } else if (kind == 4 && len == 2 && syn) {
            o->has_sack_ok = 1;
        } else if (kind == 5 && len > 2 && (len - 2) % 8 == 0) {
            o->sack_count = static_cast<uint8_t>((len - 2) / 8);
            o->sack = v;
        } else if (kind == 8 && len == 10) {
            o->has_ts = 1;
            o->tsval = IP46_GetBe32(v);
            o->tsecr = IP46_GetBe32(v + 4);
        }
        i += len;
    }
    return 0;
}

int _utcp_dispatch(UtcpHandle *h, MBuf *m, uint32_t route_low, uint32_t route_high)
{
    Seg g{};
    if (_utcp_parse_seg(m, &g) != 1) {
        MBUF_Free(m);
        return -1;
    }
    g.route_low = route_low;
    g.route_high = route_high;
    return _run(h, g);
}

int _utcp_run(UtcpHandle *h, UtcpSeg *g) { return _run(h, *g); }

void _utcp_send_fin(UtcpHandle *h, int next)
{
    _utcp_rtx_arm(h, _utcp_rto_arm(h));
    _utcp_ka_stop(h);
    if (_utcp_send_ctrl(h, nullptr, UTCP_FIN | UTCP_ACKF) != 0) {
        _utcp_log(h->stack, UTCP_LOG_ERROR, "%s",
                  h->state == UTCP_CLOSEWAIT ? "Failed to send FIN packet when CloseWait state close."
                                             : "Failed to send FIN packet when Established state close.");
    }
    _utcp_migrate(h, next);
}

void _utcp_release(UtcpHandle *h)
{
    if (h->status & UTCP_ST_CLOSED) return;
    bool drop_queue_ref = false;
    _utcp_list_leave(h, UTCP_L_ESTAB);
    _utcp_list_leave(h, UTCP_L_CLOSED);
    h->interest = 0;
    _utcp_list_leave(h, UTCP_L_EVENT);
    _utcp_table_remove(h);
    if (h->queued && h->listener && h->listener->listen) {
        UtcpListenBlock *lb = h->listener->listen;
        MutexGuard g(&lb->lock, __FILE_NAME__, __LINE__);
        UtcpHandle **pp = &lb->accept_first;
        UtcpHandle *prev = nullptr;
        while (*pp && *pp != h) {
            prev = *pp;
            pp = &(*pp)->accept_next;
        }
        bool found = *pp != nullptr;
        if (found) {
            *pp = h->accept_next;
            if (lb->accept_last == h) lb->accept_last = prev;
            lb->accept_count--;
        }
        h->accept_next = nullptr;
        h->queued = 0;
        h->listener = nullptr;
        if (found) drop_queue_ref = true;
    }
    if (!h->passive && h->local_port) {
        _utcp_bind_remove(h);
        _utcp_port_release(h->stack, h->local_port);
    }
    _utcp_list_leave(h, UTCP_L_CLOSE);
    _utcp_delack_cancel(h);
    _utcp_ka_stop(h);
    _utcp_rtx_stop(h);
    _utcp_uncount(h);
    h->state = UTCP_CLOSED;
    h->status |= UTCP_ST_CLOSED;
    // Nobody accepted it: the accept queue held the application's reference.
    if (drop_queue_ref) _utcp_unref(h);
}

void _utcp_error_event(UtcpHandle *h, int cause)
{
    h->status |= UTCP_ST_ERROR;
    if (h->callback) {
        char ct[128];
        _utcp_log(h->stack, UTCP_LOG_EVENT, "%s [%s] submitted an error event to application.\r\n", _utcp_role(h, true),
                  _utcp_conn_text(h, ct, sizeof ct));
        _utcp_ref(h);
        _utcp_notify(h, UTCP_ERROR, cause);
        _utcp_release_app(h);
        _utcp_unref(h);
        return;
    }
    _utcp_release_app(h);
}

void _utcp_release_end(UtcpHandle *h)
{
    if (!h->orphan && h->callback && !(h->status & UTCP_ST_CLOSED)) {
        _utcp_ref(h);
        _utcp_notify(h, UTCP_ERROR, 0);
        _utcp_release_app(h);
        _utcp_unref(h);
        return;
    }
    _utcp_release_app(h);
}

void _utcp_release_app(UtcpHandle *h)
{
    bool was_closed = (h->status & UTCP_ST_CLOSED) != 0;
    _utcp_release(h);
    // Only a handle the application has closed left its reference here; one
    // it still holds is given up by its own close.
    if (!was_closed && h->orphan) {
        h->orphan = 0;
        _utcp_unref(h);
    }
}
