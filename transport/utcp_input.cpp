// Segment input: the handle a packet belongs to, the serialised input of
// each handle, the acknowledgement steps, the out-of-order slot and the SACK
// blocks of both directions.
#include "transport/utcp_internal.h"

#include "base/err_utl.h"
#include "sys/ip46_utl.h"

#include <arpa/inet.h>
#include <sched.h>

#include <cstring>

namespace {

// Results of the input step.
enum : int { kNotTaken = 0, kDropped = 1, kTaken = 2 };

// A packet waiting in a queue keeps the routing words it came with.
void _route_put(MBuf *m, uint32_t low, uint32_t high)
{
    std::memcpy(m->area, &low, 4);
    std::memcpy(m->area + 4, &high, 4);
}

void _route_get(const MBuf *m, UtcpSeg *g)
{
    std::memcpy(&g->route_low, m->area, 4);
    std::memcpy(&g->route_high, m->area + 4, 4);
}

bool _checksum_ok(UtcpStack *s, const UtcpSeg &g)
{
    if (_utcp_tcp_checksum(g.m, g.hlen + g.len, g.saddr, g.daddr) == 0) return true;
    s->counters.checksum_errors++;
    _utcp_log(s, UTCP_LOG_ERROR, "Checksum error, drop the packet.\r\n");
    return false;
}

// A handle found in a table may be losing its last reference on another
// thread; inside the read section its memory stays, but a count that reached
// 0 must not be raised again, or the handle would be freed twice.
bool _ref_live(UtcpHandle *h)
{
    uint32_t n = h->refs.load(std::memory_order_relaxed);
    while (n != 0) {
        if (h->refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    }
    return false;
}

int _drop(UtcpSeg &g)
{
    MBUF_Free(g.m);
    return -1;
}

// ---------------------------------------------------------------------------
// This side's SACK blocks, newest first (RFC 2018 section 4).

void _sack_record(UtcpHandle *h, uint32_t seq, uint32_t len)
{
    if (len == 0) return;
    uint32_t start = seq, end = seq + len;
    uint32_t kept[4][2];
    uint32_t n = 0;
    for (uint32_t i = 0; i < h->sack_count && i < 4; i++) {
        uint32_t b0 = h->sack[i][0], b1 = h->sack[i][1];
        if (!_utcp_seq_after(b1, h->rcv_nxt)) continue;
        if (!_utcp_seq_before(b1, start) && !_utcp_seq_after(b0, end)) {
            if (_utcp_seq_before(b0, start)) start = b0;
            if (_utcp_seq_after(b1, end)) end = b1;
            continue;
        }
        kept[n][0] = b0;
        kept[n][1] = b1;
        n++;
    }
    uint32_t k = 0;
    if (_utcp_seq_after(start, h->rcv_nxt)) {
        h->sack[0][0] = start;
        h->sack[0][1] = end;
        k = 1;
    }
    for (uint32_t i = 0; i < n && k < 4; i++, k++) {
        h->sack[k][0] = kept[i][0];
        h->sack[k][1] = kept[i][1];
    }
    h->sack_count = k;
}

// ---------------------------------------------------------------------------
// Sender-side SACK marking of the retransmission queue.

uint32_t _end_of(const UtcpRtxNode *e) { return e->start + MBUF_GetLength(e->payload); }

// Cuts an entry in two at a sequence number strictly inside it; the tail
// keeps the flags and counts as one more packet out. Null when no memory.
UtcpRtxNode *_split(UtcpHandle *h, UtcpRtxNode *e, uint32_t at)
{
    uint32_t len = MBUF_GetLength(e->payload);
    uint32_t off = at - e->start;
    auto *n = new (std::nothrow) UtcpRtxNode(*e);
    MBuf *tail = n ? MBUF_CopyPartWithHeadroom(e->payload, off, len - off, UTCP_HEADROOM) : nullptr;
    if (!tail) {
        delete n;
        return nullptr;
    }
    MBUF_CutTail(e->payload, len - off);
    n->start = at;
    n->payload = tail;
    n->prev = e;
    n->next = e->next;
    if (e->next) {
        e->next->prev = n;
    } else {
        h->rtx_tail = n;
    }
    e->next = n;
    h->packets_out++;
    if (n->flags & UTCP_RTX_LOST) h->lost_out++;
    if (n->flags & UTCP_RTX_SACKED) h->sacked_out++;
    if (n->flags & UTCP_RTX_RETRANS) h->retrans_out++;
    return n;
}

void _mark_sacked(UtcpHandle *h, UtcpRtxNode *e)
{
    if (e->flags & UTCP_RTX_SACKED) return;
    if (e->flags & UTCP_RTX_LOST) h->lost_out--;
    if (e->flags & UTCP_RTX_RETRANS) h->retrans_out--;
    h->sacked_out++;
    e->flags = UTCP_RTX_SACKED;
}

void _sack_mark(UtcpHandle *h, uint32_t ack, const UtcpSegOpts &o)
{
    uint32_t blk[4][2];
    uint32_t n = 0;
    for (uint32_t i = 0; i < o.sack_count && i < 4; i++) {
        uint32_t start = IP46_GetBe32(o.sack + 8 * i);
        uint32_t end = IP46_GetBe32(o.sack + 8 * i + 4);
        if (!_utcp_seq_after(end, start) || !_utcp_seq_after(start, h->snd_una) || !_utcp_seq_after(start, ack) ||
            !_utcp_seq_after(end, h->snd_una) || _utcp_seq_after(end, h->snd_nxt)) {
            continue;
        }
        uint32_t j = n++;
        // Insertion by start keeps the walk below a single pass.
        while (j > 0 && _utcp_seq_before(start, blk[j - 1][0])) {
            blk[j][0] = blk[j - 1][0];
            blk[j][1] = blk[j - 1][1];
            j--;
        }
        blk[j][0] = start;
        blk[j][1] = end;
    }
    UtcpRtxNode *e = h->rtx_head;
    for (uint32_t b = 0; b < n && e; b++) {
        uint32_t start = blk[b][0], end = blk[b][1];
        while (e) {
            if (!_utcp_seq_after(_end_of(e), start)) {
                e = e->next;
                continue;
            }
            if (!_utcp_seq_before(e->start, end)) break;
            if (_utcp_seq_before(e->start, start)) {
                // Only the part from the block's start is covered.
                UtcpRtxNode *tail = _split(h, e, start);
                if (!tail) return;
                e = tail;
                continue;
            }
            if (_utcp_seq_after(_end_of(e), end) && !_split(h, e, end)) return;
            _mark_sacked(h, e);
            e = e->next;
        }
    }
}

// ---------------------------------------------------------------------------
// The out-of-order slot: it keeps the lowest segment seen since it was last
// drained.

uint32_t _seq_of(const MBuf *m) { return IP46_GetBe32(MBUF_FirstSeg(m)->data + 24); }

void _ooo_offer(UtcpHandle *h, UtcpSeg &g)
{
    _route_put(g.m, g.route_low, g.route_high);
    g.m->qnext = nullptr;
    if (!h->ooo) {
        h->ooo = g.m;
        return;
    }
    if (!_utcp_seq_before(g.seq, _seq_of(h->ooo))) {
        MBUF_Free(g.m);
        return;
    }
    MBUF_Free(h->ooo);
    h->ooo = g.m;
}

// After a close FIN-WAIT-1 drops all data, so any segment will do; an
// application that only shut down its sending still reads it, in order.
bool _in_order(const UtcpHandle *h, uint32_t seq)
{
    return h->state == UTCP_SYNSENT || (h->state == UTCP_FINWAIT1 && h->orphan) || !_utcp_seq_after(seq, h->rcv_nxt);
}

// ---------------------------------------------------------------------------
// Acknowledgement processing: 1 to go on with the in-order test, 0 when the
// segment ended here, -1 when it was dropped.

int _ack_steps(UtcpHandle *h, UtcpSeg &g)
{
    UtcpStack *s = h->stack;
    if (_utcp_seq_after(g.ack, h->snd_nxt)) return _drop(g);

    uint32_t old_wnd = h->snd_wnd;
    uint32_t acked = 0;
    uint32_t in_flight = _utcp_in_flight(h);
    if (_utcp_seq_after(g.seq, h->snd_wl1) || _utcp_seq_after(g.ack, h->snd_una) ||
        (g.seq == h->snd_wl1 && g.ack == h->snd_una)) {
        if (_utcp_seq_after(g.seq, h->snd_wl1)) h->snd_wl1 = g.seq;
        if (_utcp_seq_after(g.ack, h->snd_una)) {
            acked = g.ack - h->snd_una;
            h->snd_una = g.ack;
            // Payload among what was acknowledged (the rest is a FIN).
            if (h->held_send) _utcp_carried(h);
            _utcp_unhold(h, &h->held_send, acked);
            if (h->orphan) _utcp_closed_settle(h);
        }
        h->snd_wnd = static_cast<uint32_t>(g.win) << h->snd_shift;
    }

    uint32_t freed = 0;
    if (acked) {
        freed = _utcp_clean_rtx(h, acked);
        s->counters.acked += freed;
    }
    if (acked || h->snd_una == h->snd_nxt) {
        if (h->snd_una != h->snd_nxt) {
            _utcp_rtx_arm(h, _utcp_rto_arm(h));
        } else {
            h->probes = 0;
            _utcp_rtx_stop(h);
            if (h->snd_nxt - h->snd_una >= h->snd_wnd) {
                _utcp_persist_arm(h);
            } else {
                h->persist_shift = 0;
            }
        }
    }

    UtcpSegOpts o{};
    _utcp_parse_options(g.tcp, g.hlen, false, &o);
    if (o.has_ts) {
        auto now = static_cast<uint32_t>(UTCP_Now(s));
        if (g.seq == h->last_ack_sent) {
            h->ts_recent = o.tsval;
            h->ts_recent_stamp = now;
        }
        // A ts_recent that stayed 24 days is too old to compare with.
        if (h->ts_recent && _utcp_seq_before(o.tsval, h->ts_recent) && now - h->ts_recent_stamp > 207360000u) {
            h->ts_recent = 0;
        }
    }
    if (acked) _utcp_rtt_sample(h, g.ack, (h->options & UTCP_OPT_TS_OK) && o.has_ts ? o.tsecr : 0);
    if ((h->options & UTCP_OPT_SACK) && o.sack_count) _sack_mark(h, g.ack, o);

    uint32_t mss = _utcp_seg_size(h);
    bool opened = h->snd_wnd == 0 || (old_wnd < mss && h->snd_wnd >= mss);
    bool control = g.len || (g.flags & (UTCP_SYN | UTCP_FIN));
    if (h->snd_una == h->snd_nxt || _utcp_seq_before(g.seq, h->rcv_nxt)) {
        if (acked) _utcp_cc_ack(h, UTCP_ACK_NEW, freed, in_flight);
    } else if (acked) {
        _utcp_cc_ack(h, UTCP_ACK_NEW, freed, in_flight);
    } else if (!control && !opened && g.ack == h->snd_una) {
        _utcp_cc_ack(h, UTCP_ACK_DUP, 0, in_flight);
    } else {
        _utcp_cc_ack(h, UTCP_ACK_OTHER, 0, in_flight);
    }

    // A half-closed connection still sends what its application queued.
    if ((h->state == UTCP_ESTABLISHED || h->state == UTCP_CLOSEWAIT) && !(g.flags & UTCP_FIN)) {
        _utcp_transmit(h);
        if (h->state == UTCP_ESTABLISHED && h->callback && h->send_count < h->cwnd && !(h->status & UTCP_ST_WR_SHUT)) {
            char ct[128];
            _utcp_log(s, UTCP_LOG_EVENT, "%s [%s] submitted a pipe writable event to application.\r\n",
                      _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct));
            _utcp_notify(h, UTCP_WRITABLE, 0);
        }
        if (h->status & UTCP_ST_CLOSED) {
            MBUF_Free(g.m);
            return 0;
        }
        if (h->state == UTCP_CLOSEWAIT && (h->status & UTCP_ST_FIN_PENDING) && !h->sendq.first) {
            // The FIN an application's close in CLOSE-WAIT left pending
            // behind its data.
            h->status &= ~UTCP_ST_FIN_PENDING;
            _utcp_send_fin(h, UTCP_LASTACK);
        }
    }

    if (h->state == UTCP_ESTABLISHED && !control && !(h->status & UTCP_ST_FIN_PENDING)) {
        if (_utcp_seq_before(g.seq, h->rcv_nxt) || g.cut) _utcp_ack_now(h);
        MBUF_Free(g.m);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Connection input of one packet, under the handle lock.

void _drain_ooo(UtcpHandle *h)
{
    UtcpStack *s = h->stack;
    while (h->ooo && !(h->status & UTCP_ST_CLOSED)) {
        UtcpSeg q{};
        if (_utcp_parse_seg(h->ooo, &q) != 1) {
            MBUF_Free(h->ooo);
            h->ooo = nullptr;
            break;
        }
        if (!_in_order(h, q.seq)) break;
        h->ooo = nullptr;
        _route_get(q.m, &q);
        if (s->log_mask & UTCP_LOG_EVENT) {
            char dump[256];
            _utcp_dump(q.ip, q.len + q.hlen + 20, dump, sizeof dump);
            _utcp_log(s, UTCP_LOG_EVENT, "Processing disordered packet, \r\n%s\r\n", dump);
        }
        _utcp_run(h, &q);
    }
}

int _conn_input(UtcpHandle *h, UtcpSeg &g)
{
    UtcpStack *s = h->stack;
    if ((h->status & UTCP_ST_CLOSED) || !_checksum_ok(s, g) || (s->input_flags & 2)) return _drop(g);
    h->route_low = g.route_low;
    h->route_high = g.route_high;

    bool synced = h->state >= UTCP_ESTABLISHED;
    if (synced && (g.flags & UTCP_RST)) {
        // RFC 5961 section 3: only a reset at exactly rcv_nxt ends the
        // connection; one elsewhere in the window draws a challenge ACK, so a
        // blind sender must hit one number out of 2^32.
        if (g.seq == h->rcv_nxt) return _utcp_run(h, &g);
        if (_utcp_seq_after(g.seq, h->rcv_nxt) && _utcp_seq_before(g.seq, h->rcv_nxt + h->rcv_wnd)) {
            char ct[128];
            _utcp_log(s, UTCP_LOG_EVENT, "%s [%s] answered a reset off the expected sequence with an ACK.\r\n",
                      _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct));
            _utcp_ack_now(h);
        }
        return _drop(g);
    }
    if (synced) {
        if (_utcp_seq_after(g.seq, h->rcv_nxt + h->rcv_wnd)) {
            _utcp_ack_now(h);
            return _drop(g);
        }
        if ((g.flags & UTCP_ACKF) && _utcp_seq_after(g.seq, h->snd_wl1) && _utcp_seq_before(g.ack, h->snd_una))
            return _drop(g);
        _utcp_trim_to_window(h, &g);
        _utcp_trim_to_memory(h, &g);
    }
    // RFC 9293 3.10.7.3: before the handshake a reset counts only when it
    // acknowledges the SYN, so a blind one cannot refuse the connection.
    if ((g.flags & UTCP_RST) && h->state == UTCP_SYNSENT && (!(g.flags & UTCP_ACKF) || g.ack != h->snd_nxt)) {
        return _drop(g);
    }
    if (g.flags & UTCP_RST) return _utcp_run(h, &g);
    h->last_input = UTCP_Now(s);
    if (synced && (g.flags & UTCP_ACKF)) {
        int r = _ack_steps(h, g);
        if (r <= 0) return r;
    }

    if (!_in_order(h, g.seq)) {
        s->counters.ooo_received++;
        _utcp_log(s, UTCP_LOG_DUMP, "Received a disordered packet, expected seq=0x%08x, packet seq=0x%08x.", h->rcv_nxt,
                  g.seq);
        uint32_t seq = g.seq, len = g.len;
        _ooo_offer(h, g);
        // SACK blocks name only data that is queued (RFC 2018 section 4):
        // the one segment the slot keeps. A block for a segment dropped here
        // would tell the sender never to send it again.
        if ((h->options & UTCP_OPT_SACK) && h->ooo && _seq_of(h->ooo) == seq) {
            h->sack_count = 0;
            _sack_record(h, seq, len);
        }
        _utcp_ack_now(h);
        return 0;
    }
    bool gap = h->ooo != nullptr || h->sack_count != 0;
    bool cut = g.cut != 0;
    if (h->options & UTCP_OPT_SACK) h->sack_count = 0;
    int rc = _utcp_run(h, &g);
    _drain_ooo(h);
    if (!(h->status & UTCP_ST_CLOSED) && h->rcv_nxt != h->last_ack_sent) {
        // Data that fills a hole is acknowledged at once (RFC 5681 section
        // 4.2): a sender in recovery learns of each repair within one round
        // trip instead of one delayed-ACK time later.
        if (gap || cut) {
            _utcp_ack_now(h);
        } else {
            _utcp_ack_rule(h);
        }
    }
    return rc;
}

int _process(UtcpHandle *h, UtcpSeg &g, bool half_open)
{
    if (half_open) {
        // A half-open connection, too, ends only by a reset at rcv_nxt.
        if ((g.flags & UTCP_RST) && g.seq != h->rcv_nxt) return _drop(g);
        _utcp_trim_to_window(h, &g);
        return _utcp_run(h, &g);
    }
    return _conn_input(h, g);
}

MBuf *_inq_pop(UtcpHandle *h)
{
    MutexGuard q(&h->in_lock, __FILE_NAME__, __LINE__);
    MBuf *m = h->inq.first;
    if (m) {
        h->inq.first = m->qnext;
        if (!h->inq.first) h->inq.last = nullptr;
        m->qnext = nullptr;
    }
    return m;
}

// One thread at a time processes a handle's input: a packet that finds
// another thread at work is queued for it. The count holds every packet taken
// and not yet processed, so the worker leaves only when none is on its way.
int _serialised(UtcpHandle *h, UtcpSeg &g, bool half_open)
{
    if (h->input_busy.fetch_add(1, std::memory_order_acq_rel) != 0) {
        _route_put(g.m, g.route_low, g.route_high);
        g.m->qnext = nullptr;
        MutexGuard q(&h->in_lock, __FILE_NAME__, __LINE__);
        if (h->inq.last) {
            h->inq.last->qnext = g.m;
        } else {
            h->inq.first = g.m;
        }
        h->inq.last = g.m;
        return 0;
    }
    _utcp_lock(h);
    int rc = _process(h, g, half_open);
    while (h->input_busy.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        MBuf *m;
        // The other thread counted its packet just before queueing it.
        while (!(m = _inq_pop(h))) sched_yield();
        UtcpSeg q{};
        if (_utcp_parse_seg(m, &q) != 1) {
            MBUF_Free(m);
            continue;
        }
        _route_get(m, &q);
        _process(h, q, half_open);
    }
    _utcp_unlock(h);
    return rc;
}

}  // namespace

// Never a reset to a reset, so two such stacks cannot bounce resets between
// them.
void _utcp_reset_reply(UtcpStack *s, const UtcpSeg &g)
{
    if (g.flags & UTCP_RST) return;
    uint8_t p[40];
    IP46_BuildIPv4Header(p, 6, g.daddr, g.saddr, 40);
    TCP_BuildHeader(p + 20, g.daddr, g.saddr, g.dport, g.sport, UTCP_RST | UTCP_ACKF, htonl(g.ack), htonl(g.seq + 1));
    MBuf *r = MBUF_CreateFromBuf(UTCP_HEADROOM, p, sizeof p, 0);
    if (!r) return;
    if (!s->output) {
        MBUF_Free(r);
        return;
    }
    s->output(s, r, nullptr, 0, g.route_low, g.route_high);
}

namespace {

UtcpHandle *_listener_of(UtcpStack *s, const UtcpSeg &g)
{
    UtcpHandle *l = _utcp_find_listener(s, g.dport, g.daddr);
    if (!l && s->wildcard_port) l = _utcp_find_listener(s, s->wildcard_port, g.daddr);
    return l;
}

// The input step: kNotTaken, kDropped or kTaken; rc is the state machine's
// result for the packet.
int _input_step(UtcpStack *s, MBuf *m, uint32_t route_low, uint32_t route_high, int *rc)
{
    UtcpSeg g{};
    int parsed = _utcp_parse_seg(m, &g);
    if (parsed == 0) return kNotTaken;
    if (parsed < 0) {
        _utcp_log(s, UTCP_LOG_ERROR, "Cat't get tcp header, drop the packet.");
        return kDropped;
    }
    if (s->log_mask & UTCP_LOG_DUMP) {
        char dump[256];
        _utcp_dump(g.ip, g.len + g.hlen + 20, dump, sizeof dump);
        _utcp_log(s, UTCP_LOG_DUMP, "Input packet: total length=%u\r\n%s", g.len + g.hlen + 20, dump);
    }
    s->counters.input++;
    g.route_low = route_low;
    g.route_high = route_high;

    UtcpHandle *h = _utcp_find_conn(s, g.dport, g.sport, g.daddr, g.saddr);
    if (h && _ref_live(h)) {
        *rc = _serialised(h, g, false);
        _utcp_unref(h);
        return kTaken;
    }
    if (!_checksum_ok(s, g)) return kDropped;
    UtcpHandle *l = _listener_of(s, g);
    if (!l) {
        if (!(s->input_flags & 1)) return kNotTaken;
        _utcp_reset_reply(s, g);
        return kDropped;
    }
    UtcpHandle *half = _utcp_find_halfopen(l, g.dport, g.sport, g.daddr, g.saddr);
    if (half && _ref_live(half)) {
        *rc = _serialised(half, g, true);
        _utcp_unref(half);
        return kTaken;
    }
    if (!l->callback || (s->input_flags & 2)) {
        _utcp_log(s, UTCP_LOG_ERROR, "Notify not set.\r\n");
        return kDropped;
    }
    if (!_ref_live(l)) return kDropped;
    _utcp_lock(l);
    *rc = _utcp_run(l, &g);
    _utcp_unlock(l);
    _utcp_unref(l);
    return kTaken;
}

}  // namespace

int _utcp_parse_seg(MBuf *m, UtcpSeg *g)
{
    uint32_t total = MBUF_GetLength(m);
    if (total < 20 || _MBUF_MakeContinue(m, 20) != 0) return -1;
    uint8_t *p = MBUF_FirstSeg(m)->data;
    if ((p[0] >> 4) != 4) return 0;
    if (p[9] != 6) return 0;
    uint32_t ihl = (p[0] & 15u) * 4;
    uint32_t iplen = IP46_GetBe16(p + 2);
    if (ihl < 20 || iplen < ihl + 20 || iplen > total) return -1;
    // A fragment's TCP header may be anywhere; the overlay never fragments.
    if ((IP46_GetBe16(p + 6) & 0x3fff) != 0) return -1;
    if (total > iplen) MBUF_CutTail(m, total - iplen);
    if (ihl > 20) {
        // IP options mean nothing here: the packet is kept with a plain
        // header so every later step finds TCP at offset 20.
        if (_MBUF_MakeContinue(m, ihl) != 0) return -1;
        p = MBUF_FirstSeg(m)->data;
        std::memmove(p + ihl - 20, p, 20);
        MBUF_CutHead(m, ihl - 20);
        iplen -= ihl - 20;
        p = MBUF_FirstSeg(m)->data;
        p[0] = 0x45;
        IP46_PutBe16(p + 2, static_cast<uint16_t>(iplen));
        p[10] = p[11] = 0;
        uint16_t sum = IP46_CheckSum(p, 20);
        std::memcpy(p + 10, &sum, 2);
    }
    // Only the headers need to be in one piece: a segment longer than a
    // cluster (a large MSS) keeps its payload where it lies.
    if (_MBUF_MakeContinue(m, 40) != 0) return -1;
    p = MBUF_FirstSeg(m)->data;
    uint32_t hlen = (p[32] >> 4) * 4u;
    if (hlen < 20 || 20 + hlen > iplen || _MBUF_MakeContinue(m, 20 + hlen) != 0) return -1;
    p = MBUF_FirstSeg(m)->data;
    g->m = m;
    g->ip = p;
    g->tcp = p + 20;
    g->hlen = hlen;
    g->len = iplen - 20 - hlen;
    g->seq = IP46_GetBe32(p + 24);
    g->ack = IP46_GetBe32(p + 28);
    // ECE and CWR never decide anything here: this host does not speak ECN.
    g->flags = static_cast<uint8_t>(p[33] & ~(UTCP_ECE | UTCP_CWR));
    g->win = IP46_GetBe16(p + 34);
    std::memcpy(&g->saddr, p + 12, 4);
    std::memcpy(&g->daddr, p + 16, 4);
    std::memcpy(&g->sport, p + 20, 2);
    std::memcpy(&g->dport, p + 22, 2);
    return 1;
}

bool _utcp_trim_to_window(UtcpHandle *h, UtcpSeg *g)
{
    // RFC 9293 3.10.7.4: only the part of a segment inside the window is
    // taken. A peer that ignores the window would otherwise have this side
    // queue whatever it sends.
    uint32_t right = h->rcv_nxt + h->rcv_wnd;
    if (g->len == 0 || !_utcp_seq_after(g->seq + g->len, right)) return false;
    _utcp_cut_after(g, right);
    return true;
}

void _utcp_cut_after(UtcpSeg *g, uint32_t right)
{
    uint32_t over = g->seq + g->len - right;
    if (over > g->len) over = g->len;
    MBUF_CutTail(g->m, over);
    g->len -= over;
    // The FIN lies behind the data cut off; it comes again with that data.
    g->flags = static_cast<uint8_t>(g->flags & ~UTCP_FIN);
    // The out-of-order slot parses the packet again: its headers must say
    // what is left.
    IP46_PutBe16(g->ip + 2, static_cast<uint16_t>(20 + g->hlen + g->len));
    g->ip[33] = static_cast<uint8_t>(g->ip[33] & ~UTCP_FIN);
    g->cut = 1;
}

uint16_t _utcp_tcp_checksum(const MBuf *m, uint32_t len, uint32_t src, uint32_t dst)
{
    uint8_t ph[12] = {};
    std::memcpy(ph, &src, 4);
    std::memcpy(ph + 4, &dst, 4);
    ph[9] = 6;
    IP46_PutBe16(ph + 10, static_cast<uint16_t>(len));
    uint32_t sum = IP46_CheckSum16(0, ph, sizeof ph);
    uint32_t skip = 20, at = 0;
    for (const MBufSeg *p = MBUF_FirstSeg(m); p && at < len; p = MBUF_NextSeg(p)) {
        if (p->len <= skip) {
            skip -= p->len;
            continue;
        }
        uint32_t n = p->len - skip < len - at ? p->len - skip : len - at;
        uint32_t part = IP46_CheckSum16(0, p->data + skip, n);
        // A piece that starts at an odd offset adds its sum with the bytes
        // swapped (RFC 1071 2(B)).
        if (at & 1) part = ((part & 0xFF) << 8) | (part >> 8);
        sum += part;
        sum = (sum & 0xFFFF) + (sum >> 16);
        at += n;
        skip = 0;
    }
    uint16_t r;
    IP46_PutBe16(&r, static_cast<uint16_t>(~sum));
    return r;
}

void _utcp_input_free(UtcpHandle *h)
{
    if (h->ooo) MBUF_Free(h->ooo);
    h->ooo = nullptr;
    while (MBuf *m = _inq_pop(h)) MBUF_Free(m);
}

int UTCP_Input(UtcpStack *s, const void *ip_packet, uint32_t len, void *, uint32_t route_low, uint32_t route_high)
{
    if (!s || !ip_packet) return -1;
    MBuf *m = MBUF_CreateFromBuf(UTCP_HEADROOM, ip_packet, len, 0);
    if (!m) {
        ERR_SET(-10, ERR_GetText(-10));
        return -10;
    }
    unsigned ep = RCU_ReadLock(&s->rcu);
    int rc = 0;
    int step = _input_step(s, m, route_low, route_high, &rc);
    if (step != kTaken) MBUF_Free(m);
    RCU_ReadUnlock(&s->rcu, ep);
    if (step == kDropped) return -1;
    return step == kTaken ? rc : 0;
}
