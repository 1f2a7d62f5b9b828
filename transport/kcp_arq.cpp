/*
 * Implements the KCP protocol: reliable, ordered messages over datagrams, with a 64-bit connection
 * id for each side in the header. ikcp_send cuts data into snd_queue; a flush numbers it, moves it
 * to snd_buf and passes it to the output callback, and it stays there until acknowledged.
 * ikcp_input sorts arrivals into rcv_buf, from which unbroken runs move to rcv_queue for
 * ikcp_recv. Input and receive only note acknowledgements and window messages; the next flush
 * sends them, so ikcp_update has to be called regularly. The first update also sets the clock, and
 * before it a flush does nothing. No state is locked, so calls on one connection must not overlap.
 */
#include "transport/kcp_arq.h"

#include "transport/kcp_conn.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// One pair serves all connections. Memory has to go back to the partner of the function that gave
// it, so ikcp_allocator must run while no connection exists.
void *(*g_malloc)(size_t) = std::malloc;
void (*g_free)(void *) = std::free;

// Sequence numbers and time stamps wrap; their order is the sign of the
// difference.
inline int32_t _diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

inline uint32_t _min(uint32_t a, uint32_t b) { return a <= b ? a : b; }
inline uint32_t _max(uint32_t a, uint32_t b) { return a >= b ? a : b; }
inline int32_t _bound(int32_t lo, int32_t v, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The lists are rings with the head as a sentinel: an empty one points at itself, so linking and
// unlinking need no null tests.
void _q_init(KcpQueue *q) { q->next = q->prev = q; }
bool _q_empty(const KcpQueue *q) { return q->next == q; }
void _q_add_tail(KcpQueue *node, KcpQueue *head)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}
// Inserts node right after pos.
void _q_add_after(KcpQueue *node, KcpQueue *pos)
{
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}
// The node ends up pointing at itself, so a loop has to fetch the next node before deleting the
// current one.
void _q_del(KcpQueue *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = node;
}

// The cast works only while node stays the first member of KcpSegment.
KcpSegment *_seg(KcpQueue *q) { return reinterpret_cast<KcpSegment *>(q); }
const KcpSegment *_seg(const KcpQueue *q) { return reinterpret_cast<const KcpSegment *>(q); }
// The payload lies directly behind the header in the same allocation.
uint8_t *_data(KcpSegment *s) { return reinterpret_cast<uint8_t *>(s + 1); }

// The header is zeroed and the payload is not. len stays 0 too, so the caller sets it.
KcpSegment *_seg_new(uint32_t size)
{
    void *p = g_malloc(sizeof(KcpSegment) + size);
    if (!p) return nullptr;
    auto *s = static_cast<KcpSegment *>(p);
    std::memset(s, 0, sizeof(*s));
    _q_init(&s->node);
    return s;
}

void _seg_delete(KcpSegment *s) { g_free(s); }

// The segment counters of the connection are not touched, so this suits only lists that are
// discarded whole.
void _free_queue(KcpQueue *head)
{
    while (!_q_empty(head)) {
        KcpSegment *s = _seg(head->next);
        _q_del(&s->node);
        _seg_delete(s);
    }
}

KcpArq &_arq(KcpConn *c) { return c->arq; }

bool _canlog(const KcpConn *c, int32_t mask) { return (c->arq.logmask & mask) && c->arq.writelog; }

void _log(KcpConn *c, int32_t mask, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void _log(KcpConn *c, int32_t mask, const char *fmt, ...)
{
    if (!_canlog(c, mask)) return;
    // Longer text is cut to 255 characters.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    c->arq.writelog(text, c, c->arq.user);
}

// Writes the header with its numbers big-endian and returns the place for the payload. The
// receiver's id comes first, because ikcp_input compares the first id with its own.
uint8_t *_encode(uint8_t *p, const KcpSegment *s)
{
    KCP_WriteU64(p, s->peer_conv);
    KCP_WriteU64(p + 8, s->own_conv);
    p[16] = static_cast<uint8_t>(s->cmd);
    p[17] = static_cast<uint8_t>(s->frg);
    p[18] = static_cast<uint8_t>(s->wnd >> 8);
    p[19] = static_cast<uint8_t>(s->wnd);
    KCP_WriteU32(p + 20, s->ts);
    KCP_WriteU32(p + 24, s->sn);
    KCP_WriteU32(p + 28, s->una);
    KCP_WriteU32(p + 32, s->len);
    std::memset(p + 36, 0, 4);
    return p + KCP_OVERHEAD;
}

// Room left in rcv_queue: a window of 128 with 28 queued gives 100. ikcp_wndsize can lower the
// window below what is queued, and the test keeps that from wrapping to a huge number.
uint32_t _wnd_unused(const KcpArq &k) { return k.nrcv_que < k.rcv_wnd ? k.rcv_wnd - k.nrcv_que : 0; }

// snd_buf is sorted by sequence number, so its front is the oldest one unacknowledged; when it is
// empty, everything numbered so far has arrived.
void _shrink_buf(KcpArq &k) { k.snd_una = _q_empty(&k.snd_buf) ? k.snd_nxt : _seg(k.snd_buf.next)->sn; }

// Cumulative acknowledgement: the peer has everything below una. With 3, 4 and 5 waiting, una 5
// frees 3 and 4.
void _parse_una(KcpArq &k, uint32_t una)
{
    while (!_q_empty(&k.snd_buf)) {
        KcpSegment *s = _seg(k.snd_buf.next);
        if (_diff(una, s->sn) <= 0) break;
        _q_del(&s->node);
        _seg_delete(s);
        k.nsnd_buf--;
    }
}

// Acknowledges one segment, which may lie behind a gap. Numbers outside snd_una up to snd_nxt - 1
// are already settled or were never sent.
void _parse_ack(KcpArq &k, uint32_t sn)
{
    if (_diff(sn, k.snd_una) < 0 || _diff(sn, k.snd_nxt) >= 0) return;
    for (KcpQueue *p = k.snd_buf.next; p != &k.snd_buf; p = p->next) {
        KcpSegment *s = _seg(p);
        if (sn == s->sn) {
            _q_del(&s->node);
            _seg_delete(s);
            k.nsnd_buf--;
            break;
        }
        // The list is sorted, so once past sn it can't come any more: it was acknowledged before.
        if (_diff(sn, s->sn) < 0) break;
    }
}

// Conservative counting: an ACK only speeds up the resend of a segment that
// was sent no later than the segment it acknowledges.
void _parse_fastack(KcpArq &k, uint32_t sn, uint32_t ts)
{
    if (_diff(sn, k.snd_una) < 0 || _diff(sn, k.snd_nxt) >= 0) return;
    for (KcpQueue *p = k.snd_buf.next; p != &k.snd_buf; p = p->next) {
        KcpSegment *s = _seg(p);
        if (_diff(sn, s->sn) < 0) break;
        // With 5 and 6 still waiting, an ACK for 7 counts once against each of them whose last
        // sending isn't later than the echoed time.
        if (sn != s->sn && _diff(ts, s->ts) >= 0) s->fastack++;
    }
}

// The peer echoes any timestamp it likes, so an RTT can be near 2^31: the
// weighted sums are taken in 64 bits. Each average stays between its inputs
// and so fits 32 bits again; the time-out is bounded before it is stored.
void _update_ack(KcpArq &k, int32_t rtt)
{
    // 0 means that no sample has been taken yet.
    if (k.rx_srtt == 0) {
        k.rx_srtt = rtt;
        k.rx_rttval = rtt / 2;
    } else {
        // After a first sample of 100 (srtt 100, rttval 50), a second of 180 has delta 80: rttval
        // becomes (150 + 80) / 4 = 57 and srtt (700 + 180) / 8 = 110. With an interval of 100 the
        // time-out is 110 + 228 = 338 before the bounds.
        int64_t delta = int64_t{rtt} - k.rx_srtt;
        if (delta < 0) delta = -delta;
        k.rx_rttval = static_cast<int32_t>((3 * int64_t{k.rx_rttval} + delta) / 4);
        k.rx_srtt = static_cast<int32_t>((7 * int64_t{k.rx_srtt} + rtt) / 8);
        // An average of 0 would make the next sample count as the first one again.
        if (k.rx_srtt < 1) k.rx_srtt = 1;
    }
    const int64_t var4 = 4 * int64_t{k.rx_rttval};
    const int64_t interval = k.interval;
    // The margin is at least one interval, since acknowledgements wait for a flush.
    const int64_t rto = k.rx_srtt + (interval > var4 ? interval : var4);
    k.rx_rto = _bound(k.rx_minrto, static_cast<int32_t>(std::min<int64_t>(rto, KCP_RTO_MAX)), KCP_RTO_MAX);
}

// An acknowledgement that does not fit when memory runs out is dropped: the
// peer resends the segment and it is acknowledged then.
void _ack_push(KcpArq &k, uint32_t sn, uint32_t ts)
{
    uint32_t need = k.ackcount + 1;
    if (need > k.ackblock) {
        // Capacity doubles from 8 pairs, so the ninth acknowledgement makes room for 16. Each
        // entry takes two words, sn and ts.
        uint32_t block = 8;
        while (block < need) block <<= 1;
        auto *list = static_cast<uint32_t *>(g_malloc(size_t{block} * 2 * sizeof(uint32_t)));
        if (!list) return;
        if (k.acklist) {
            std::memcpy(list, k.acklist, size_t{k.ackcount} * 2 * sizeof(uint32_t));
            g_free(k.acklist);
        }
        k.acklist = list;
        k.ackblock = block;
    }
    k.acklist[k.ackcount * 2] = sn;
    k.acklist[k.ackcount * 2 + 1] = ts;
    k.ackcount++;
}

// Delivers the unbroken run at the front of rcv_buf. With rcv_nxt 5 and 5, 6 and 8 waiting, 5 and
// 6 move, rcv_nxt becomes 7 and 8 stays. A full rcv_queue also stops it, which is why ikcp_recv
// calls it again after making room.
void _move_ready(KcpArq &k)
{
    while (!_q_empty(&k.rcv_buf)) {
        KcpSegment *s = _seg(k.rcv_buf.next);
        if (s->sn != k.rcv_nxt || k.nrcv_que >= k.rcv_wnd) break;
        _q_del(&s->node);
        k.nrcv_buf--;
        _q_add_tail(&s->node, &k.rcv_queue);
        k.nrcv_que++;
        k.rcv_nxt++;
    }
}

// Takes ownership of newseg: it is linked into rcv_buf or freed, so the caller must not use it
// afterwards.
void _parse_data(KcpArq &k, KcpSegment *newseg)
{
    uint32_t sn = newseg->sn;
    if (_diff(sn, k.rcv_nxt + k.rcv_wnd) >= 0 || _diff(sn, k.rcv_nxt) < 0) {
        _seg_delete(newseg);
        return;
    }
    bool repeat = false;
    // Searches from the back, where a segment arriving in order belongs. p ends on the last
    // smaller number, or on the head when there is none, and the new node goes right after it.
    KcpQueue *p = k.rcv_buf.prev;
    for (; p != &k.rcv_buf; p = p->prev) {
        KcpSegment *s = _seg(p);
        if (s->sn == sn) {
            repeat = true;
            break;
        }
        if (_diff(sn, s->sn) > 0) break;
    }
    if (repeat) {
        _seg_delete(newseg);
    } else {
        _q_add_after(&newseg->node, p);
        k.nrcv_buf++;
    }
    _move_ready(k);
}

// The packing buffer of one flush: segments go in back to back, and one
// that would pass the MTU first sends what is packed.
struct Packer {
    KcpConn *c;
    uint8_t *buffer;
    uint8_t *ptr;
    uint32_t mtu;

    // A segment without data (acknowledgement, window probe; its len is 0).
    // It has a call of its own so that no null data pointer reaches memcpy,
    // which the optimiser sees and warns about.
    void AddControl(const KcpSegment *s)
    {
        Room(KCP_OVERHEAD);
        ptr = _encode(ptr, s);
    }
    void AddData(const KcpSegment *s, const uint8_t *data)
    {
        Room(KCP_OVERHEAD + s->len);
        ptr = _encode(ptr, s);
        std::memcpy(ptr, data, s->len);
        ptr += s->len;
    }
    // Sends what is packed when need more bytes would pass the MTU.
    void Room(uint32_t need)
    {
        const uint32_t size = static_cast<uint32_t>(ptr - buffer);
        // A segment cut for a larger former MTU can exceed mtu by itself. It then goes out alone,
        // in a longer datagram, which ikcp_setmtu has sized the buffer for; with nothing packed,
        // ikcp_output ignores the size of 0.
        if (size + need > mtu) {
            ikcp_output(c, buffer, static_cast<int>(size));
            ptr = buffer;
        }
    }
    void Send()
    {
        if (ptr > buffer) ikcp_output(c, buffer, static_cast<int>(ptr - buffer));
        ptr = buffer;
    }
};

// What sending the data segments found, for the congestion window.
struct Resends {
    int fast = 0;       // segments fast-resent
    bool lost = false;  // a retransmission time-out expired
    uint32_t dead = 0;  // segments that reached the dead-link count
};

// The fast-resend threshold in duplicate acknowledgements; none when 0.
uint32_t _fast_threshold(const KcpArq &k)
{
    return k.fastresend > 0 ? static_cast<uint32_t>(k.fastresend) : 0xffffffffu;
}

// Flush acknowledges: one ACK per sequence number received since the last
// flush. hdr is the control header of this flush.
void _flush_acks(KcpArq &k, Packer &out, KcpSegment &hdr)
{
    hdr.cmd = KCP_CMD_ACK;
    for (uint32_t i = 0; i < k.ackcount; i++) {
        hdr.sn = k.acklist[i * 2];
        // The peer's own time stamp goes back to it, so it can measure the round trip on its own
        // clock.
        hdr.ts = k.acklist[i * 2 + 1];
        out.AddControl(&hdr);
    }
    // The array itself is kept for the next round. If these ACKs get lost, the resent data brings
    // new ones.
    k.ackcount = 0;
}

// Probe window size: while the peer's window is shut, ask for it at a
// growing interval; answer the peer's own question.
void _probe_window(KcpArq &k, Packer &out, KcpSegment &hdr)
{
    const uint32_t current = k.current;
    if (k.rmt_wnd == 0) {
        // The first flush that sees the window shut only starts the timer; the question goes out
        // when it expires.
        if (k.probe_wait == 0) {
            k.probe_wait = KCP_PROBE_INIT;
            k.ts_probe = current + k.probe_wait;
        } else if (_diff(current, k.ts_probe) >= 0) {
            if (k.probe_wait < KCP_PROBE_INIT) k.probe_wait = KCP_PROBE_INIT;
            // Each wait is half as long again, for example 1000, 1500, 2250, up to the limit.
            k.probe_wait += k.probe_wait / 2;
            if (k.probe_wait > KCP_PROBE_LIMIT) k.probe_wait = KCP_PROBE_LIMIT;
            k.ts_probe = current + k.probe_wait;
            k.probe |= KCP_ASK_SEND;
        }
    } else {
        k.ts_probe = 0;
        k.probe_wait = 0;
    }
    // The shared header still carries the numbers of the last ACK.
    hdr.sn = 0;
    hdr.ts = 0;
    if (k.probe & KCP_ASK_SEND) {
        hdr.cmd = KCP_CMD_WASK;
        out.AddControl(&hdr);
    }
    if (k.probe & KCP_ASK_TELL) {
        hdr.cmd = KCP_CMD_WINS;
        out.AddControl(&hdr);
    }
    k.probe = 0;
}

// Move data to the send buffer: as many queued segments as the window
// allows get their sequence numbers. Returns the window used.
uint32_t _move_to_snd_buf(KcpArq &k, uint32_t wnd)
{
    // The tightest of the own window, the peer's and, unless nocwnd is set, the congestion window.
    // A shut peer window gives 0, and nothing moves.
    uint32_t cwnd = _min(k.snd_wnd, k.rmt_wnd);
    if (k.nocwnd == 0) cwnd = _min(k.cwnd, cwnd);
    const uint32_t current = k.current;
    // With snd_una 10 and a window of 4, the numbers 10 to 13 may be out; the loop ends when
    // snd_nxt reaches 14.
    while (_diff(k.snd_nxt, k.snd_una + cwnd) < 0 && !_q_empty(&k.snd_queue)) {
        KcpSegment *s = _seg(k.snd_queue.next);
        _q_del(&s->node);
        _q_add_tail(&s->node, &k.snd_buf);
        k.nsnd_que--;
        k.nsnd_buf++;
        s->cmd = KCP_CMD_PUSH;
        s->wnd = wnd;
        s->ts = current;
        // Numbers are given here and not in ikcp_send, in queue order, which is what keeps snd_buf
        // sorted.
        s->sn = k.snd_nxt++;
        s->una = k.rcv_nxt;
        s->resendts = current;
        s->rto = static_cast<uint32_t>(k.rx_rto);
        s->fastack = 0;
        // A count of 0 tells _due that the segment has never been sent.
        s->xmit = 0;
    }
    return cwnd;
}

// Whether a segment of the send buffer goes out now: its first sending,
// its retransmission time-out, or enough duplicate acknowledgements.
bool _due(KcpArq &k, KcpSegment *s, uint32_t rtomin, Resends &r)
{
    const uint32_t current = k.current;
    if (s->xmit == 0) {
        s->xmit++;
        s->rto = static_cast<uint32_t>(k.rx_rto);
        // rtomin is an eighth of the time-out, and 0 in nodelay mode: with a time-out of 200 the
        // first resend is due after 225.
        s->resendts = current + s->rto + rtomin;
        return true;
    }
    if (_diff(current, s->resendts) >= 0) {
        s->xmit++;
        k.xmit++;
        if (k.nodelay == 0) {
            // At least doubles: 200, 400, 800 while the measured time-out is no larger.
            s->rto += _max(s->rto, static_cast<uint32_t>(k.rx_rto));
        } else {
            // Mode 1 grows by half of the segment's own time-out (200, 300, 450). From mode 2 on
            // it grows by half of the connection's current one, so the steps don't compound.
            uint32_t step = k.nodelay < 2 ? s->rto : static_cast<uint32_t>(k.rx_rto);
            s->rto += step / 2;
        }
        s->resendts = current + s->rto;
        r.lost = true;
        return true;
    }
    // fastlimit caps how often a segment may have been sent and still qualify; 0 or less means no
    // cap. The time-out isn't lengthened here, unlike after an expiry.
    if (s->fastack >= _fast_threshold(k) && (static_cast<int32_t>(s->xmit) <= k.fastlimit || k.fastlimit <= 0)) {
        s->xmit++;
        s->fastack = 0;
        s->resendts = current + s->rto;
        r.fast++;
        return true;
    }
    return false;
}

// Flush data segments: every due segment of the send buffer, stamped with
// the current time, window and acknowledgement.
Resends _flush_data(KcpConn *c, KcpArq &k, Packer &out, uint32_t wnd)
{
    Resends r;
    // Extra delay before a first resend, which spares a peer whose ACK is only slightly late.
    const uint32_t rtomin = k.nodelay == 0 ? static_cast<uint32_t>(k.rx_rto) >> 3 : 0;
    for (KcpQueue *p = k.snd_buf.next; p != &k.snd_buf; p = p->next) {
        KcpSegment *s = _seg(p);
        if (!_due(k, s, rtomin, r)) continue;
        // Stamped anew at each sending, so that the echoed time measures the latest one and the
        // peer learns the current window and acknowledgement.
        s->ts = k.current;
        s->wnd = wnd;
        s->una = k.rcv_nxt;
        // Set at sending time, so a remote_conv that became known after ikcp_send still gets into
        // the header.
        s->own_conv = c->own_conv;
        s->peer_conv = c->remote_conv;
        out.AddData(s, _data(s));
        _log(c, KCP_LOG_OUT_DATA, "output psh: sn=%lu ts=%lu", static_cast<unsigned long>(s->sn),
             static_cast<unsigned long>(s->ts));
        // The state turns to -1 here, but the rest of the buffer is still sent; _flush reports the
        // dead link after the loop.
        if (s->xmit >= k.dead_link) {
            k.state = -1;
            r.dead++;
        }
    }
    return r;
}

// Update ssthresh: halved over what is in flight after a fast resend, over
// the window after a time-out, which also drops the window to one segment.
void _update_ssthresh(KcpArq &k, uint32_t cwnd, const Resends &r)
{
    if (r.fast) {
        uint32_t inflight = k.snd_nxt - k.snd_una;
        k.ssthresh = inflight / 2;
        if (k.ssthresh < KCP_THRESH_MIN) k.ssthresh = KCP_THRESH_MIN;
        // A fast resend implies fastresend > 0, so the threshold is a real count here. With 20
        // segments in flight and fastresend 2, ssthresh is 10 and the window 12, if KCP_THRESH_MIN
        // is no higher than 10.
        k.cwnd = k.ssthresh + _fast_threshold(k);
        k.incr = k.cwnd * k.mss;
    }
    // Comes second so that a time-out overrides a fast resend found in the same flush.
    if (r.lost) {
        k.ssthresh = cwnd / 2;
        if (k.ssthresh < KCP_THRESH_MIN) k.ssthresh = KCP_THRESH_MIN;
        k.cwnd = 1;
        k.incr = k.mss;
    }
    // A new connection has cwnd 0. Under congestion control its first flush therefore moves no
    // data, unless input has raised the window, and this opens it to one segment for the next
    // flush.
    if (k.cwnd < 1) {
        k.cwnd = 1;
        k.incr = k.mss;
    }
}

// Returns 1 when the connection may be gone after a dead link.
int _flush(KcpConn *c)
{
    KcpArq &k = _arq(c);
    if (k.updated == 0) return 0;
    Packer out{c, k.buffer, k.buffer, k.mtu};
    // The header every control segment of this flush carries.
    KcpSegment hdr{};
    hdr.own_conv = c->own_conv;
    hdr.peer_conv = c->remote_conv;
    hdr.wnd = _wnd_unused(k);
    hdr.una = k.rcv_nxt;

    // Acknowledgements and probes are packed ahead of data, so they share datagrams with it and
    // don't depend on the send window.
    _flush_acks(k, out, hdr);
    _probe_window(k, out, hdr);
    const uint32_t cwnd = _move_to_snd_buf(k, hdr.wnd);
    const Resends r = _flush_data(c, k, out, hdr.wnd);
    out.Send();
    _update_ssthresh(k, cwnd, r);
    // Reported once, after the datagram went out: the owner may close the
    // connection from the state callback.
    if (r.dead) return KCP_OnDeadLink(c);
    return 0;
}

int _update(KcpConn *c, uint32_t current)
{
    KcpArq &k = _arq(c);
    k.current = current;
    if (k.updated == 0) {
        k.updated = 1;
        k.ts_flush = current;
    }
    int32_t slap = _diff(current, k.ts_flush);
    // A clock that jumped this far, either way, restarts the schedule and flushes now, so that a
    // backward jump can't silence the connection for long.
    if (slap >= 10000 || slap < -10000) {
        k.ts_flush = current;
        slap = 0;
    }
    if (slap < 0) return 0;
    // Counting from the planned time keeps the rhythm: with interval 100 and a flush planned for
    // 1000, a call at 1030 plans 1100. A call at 1250 is past that too and plans 1350, so missed
    // rounds aren't made up in a burst.
    k.ts_flush += k.interval;
    if (_diff(current, k.ts_flush) >= 0) k.ts_flush = current + k.interval;
    // Must stay last: the dead-link callback inside may close the connection, after which k is no
    // longer valid.
    return _flush(c);
}

}  // namespace

uint64_t KCP_ReadU64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

// Fills from the last byte backwards, so the most significant byte comes first, as KCP_ReadU64
// expects.
void KCP_WriteU64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint32_t KCP_ReadU32(const uint8_t *p)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void KCP_WriteU32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void ikcp_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *))
{
    g_malloc = new_malloc ? new_malloc : std::malloc;
    g_free = new_free ? new_free : std::free;
}

// Returns null when either allocation fails, with nothing left behind. The output callback is null
// at first, and packets are dropped until one is set.
KcpConn *ikcp_create(uint64_t own_conv, void *user)
{
    auto *c = static_cast<KcpConn *>(g_malloc(sizeof(KcpConn)));
    if (!c) return nullptr;
    std::memset(c, 0, sizeof(*c));
    KcpArq &k = c->arq;
    k.buffer = static_cast<uint8_t *>(g_malloc((KCP_MTU_DEF + KCP_OVERHEAD) * 3));
    if (!k.buffer) {
        g_free(c);
        return nullptr;
    }
    c->own_conv = own_conv;
    k.user = user;
    k.snd_wnd = KCP_WND_SND;
    k.rcv_wnd = KCP_WND_RCV;
    k.rmt_wnd = KCP_WND_RCV;
    k.mtu = KCP_MTU_DEF;
    k.mss = k.mtu - KCP_OVERHEAD;
    k.rx_rto = KCP_RTO_DEF;
    k.rx_minrto = KCP_RTO_MIN;
    k.interval = KCP_INTERVAL;
    k.ts_flush = KCP_INTERVAL;
    k.ssthresh = KCP_THRESH_INIT;
    k.fastlimit = KCP_FASTACK_LIMIT;
    k.dead_link = KCP_DEADLINK;
    _q_init(&k.snd_queue);
    _q_init(&k.rcv_queue);
    _q_init(&k.snd_buf);
    _q_init(&k.rcv_buf);
    return c;
}

// Data not yet acknowledged or read is discarded without a last flush.
void ikcp_release(KcpConn *c)
{
    if (!c) return;
    KcpArq &k = c->arq;
    _free_queue(&k.snd_buf);
    _free_queue(&k.rcv_buf);
    _free_queue(&k.snd_queue);
    _free_queue(&k.rcv_queue);
    g_free(k.buffer);
    g_free(k.acklist);
    std::free(c->connect_data);  // KCP_SetConnectData's copy
    g_free(c);
}

// Only queues; a later flush does the sending. Returns the bytes accepted, -1 for a negative
// length, -2 when the message needs too many segments and -10 without memory.
int ikcp_send(KcpConn *c, const void *buffer, int len)
{
    KcpArq &k = c->arq;
    if (len < 0) return -1;
    auto *src = static_cast<const uint8_t *>(buffer);
    uint32_t left = static_cast<uint32_t>(len);

    // Stream mode first tops up the last queued segment.
    KcpSegment *old = nullptr;
    uint32_t extend = 0;
    if (k.stream != 0 && !_q_empty(&k.snd_queue)) {
        old = _seg(k.snd_queue.prev);
        if (old->len < k.mss) {
            extend = _min(left, k.mss - old->len);
        } else {
            old = nullptr;
        }
    }
    uint32_t rest = left - extend;
    uint32_t count = 0;
    // With an mss of 1000, 2500 bytes need 3 segments. An empty message in message mode still
    // takes one segment, so the peer receives it as a message of length 0.
    if (k.stream == 0 || rest > 0) count = rest <= k.mss ? 1 : (rest + k.mss - 1) / k.mss;
    if (count >= k.snd_wnd) {
        // In stream mode the result can then be less than len, and the caller has to offer the
        // remainder again.
        if (k.stream == 0 || extend == 0) return -2;
        // Only what fits into the last segment goes now.
        count = 0;
        rest = 0;
    }

    // Every segment is allocated before anything is queued, so a failure
    // leaves the queue as it was.
    KcpQueue fresh;
    _q_init(&fresh);
    KcpSegment *merged = nullptr;
    if (old && extend > 0) {
        merged = _seg_new(old->len + extend);
        if (!merged) return -10;
    }
    for (uint32_t i = 0; i < count; i++) {
        // For 2500 bytes and an mss of 1000 the sizes are 1000, 1000 and 500. The inner minimum
        // keeps the unsigned subtraction from wrapping.
        uint32_t size = _min(rest - _min(rest, i * k.mss), k.mss);
        KcpSegment *s = _seg_new(size);
        if (!s) {
            _free_queue(&fresh);
            if (merged) _seg_delete(merged);
            return -10;
        }
        s->len = size;
        // Counts down to 0 on the last fragment, so three parts carry 2, 1, 0 and the receiver
        // knows from the first how many follow. Stream segments all carry 0 and can be read one by
        // one.
        s->frg = k.stream ? 0 : count - i - 1;
        _q_add_tail(&s->node, &fresh);
    }

    int sent = 0;
    // A segment can't grow in place, so a larger copy takes the place of the last one. One goes in
    // and one comes out, so nsnd_que doesn't change.
    if (merged) {
        std::memcpy(_data(merged), _data(old), old->len);
        if (src) std::memcpy(_data(merged) + old->len, src, extend);
        merged->len = old->len + extend;
        merged->frg = 0;
        _q_add_tail(&merged->node, &k.snd_queue);
        _q_del(&old->node);
        _seg_delete(old);
        if (src) src += extend;
        sent += static_cast<int>(extend);
    }
    while (!_q_empty(&fresh)) {
        KcpSegment *s = _seg(fresh.next);
        _q_del(&s->node);
        if (src && s->len > 0) {
            std::memcpy(_data(s), src, s->len);
            src += s->len;
        }
        _q_add_tail(&s->node, &k.snd_queue);
        k.nsnd_que++;
        sent += static_cast<int>(s->len);
    }
    return sent;
}

// The length of the next message, or -1 while it isn't complete. It can be 0, since empty messages
// are allowed.
int ikcp_peeksize(const KcpConn *c)
{
    const KcpArq &k = c->arq;
    if (_q_empty(&k.rcv_queue)) return -1;
    const KcpSegment *s = _seg(k.rcv_queue.next);
    if (s->frg == 0) return static_cast<int>(s->len);
    // A front fragment of 2 means that three segments must have arrived.
    if (k.nrcv_que < s->frg + 1) return -1;
    int length = 0;
    for (const KcpQueue *p = k.rcv_queue.next; p != &k.rcv_queue; p = p->next) {
        s = _seg(p);
        length += static_cast<int>(s->len);
        if (s->frg == 0) break;
    }
    return length;
}

// Takes one whole message, or one segment in stream mode. A negative len peeks: it copies up to
// -len bytes and leaves the message queued.
int ikcp_recv(KcpConn *c, void *buffer, int len)
{
    KcpArq &k = c->arq;
    bool peek = len < 0;
    if (_q_empty(&k.rcv_queue)) return -1;
    if (len < 0) len = -len;
    int peeksize = ikcp_peeksize(c);
    // -2 means that the beginning of a message is here but its end isn't; -1 above means nothing
    // at all.
    if (peeksize < 0) return -2;
    // The message stays queued, so the caller can try again with a larger buffer.
    if (peeksize > len) return -3;
    // Noted before anything is removed: a full queue means that the peer may have been told of a
    // window of 0.
    bool recover = k.nrcv_que >= k.rcv_wnd;

    auto *dst = static_cast<uint8_t *>(buffer);
    int total = 0;
    for (KcpQueue *p = k.rcv_queue.next; p != &k.rcv_queue;) {
        KcpSegment *s = _seg(p);
        // Next node and fragment number are read out before the segment is freed.
        p = p->next;
        if (dst) {
            std::memcpy(dst, _data(s), s->len);
            dst += s->len;
        }
        total += static_cast<int>(s->len);
        uint32_t fragment = s->frg;
        _log(c, KCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(s->sn));
        if (!peek) {
            _q_del(&s->node);
            _seg_delete(s);
            k.nrcv_que--;
        }
        if (fragment == 0) break;
    }
    _move_ready(k);
    // Announces the reopened window on the next flush; otherwise the peer would learn of it only
    // from other traffic or its own slow probe.
    if (k.nrcv_que < k.rcv_wnd && recover) k.probe |= KCP_ASK_TELL;
    return total;
}

// Handles all segments of one datagram. A bad one ends the call with -1, -2 or -3, but those
// before it have already taken effect. Replies wait for the next flush.
int ikcp_input(KcpConn *c, const void *data, int size)
{
    KcpArq &k = c->arq;
    uint32_t prev_una = k.snd_una;
    uint32_t maxack = 0, latest_ts = 0;
    bool flag = false;
    _log(c, KCP_LOG_INPUT, "[RI] %d bytes", size);
    if (!data || size < static_cast<int>(KCP_OVERHEAD)) return -1;
    auto *p = static_cast<const uint8_t *>(data);
    uint32_t left = static_cast<uint32_t>(size);

    while (left >= KCP_OVERHEAD) {
        uint64_t dst = KCP_ReadU64(p);
        uint64_t src = KCP_ReadU64(p + 8);
        uint32_t cmd = p[16];
        uint32_t frg = p[17];
        uint32_t wnd = (uint32_t{p[18]} << 8) | p[19];
        uint32_t ts = KCP_ReadU32(p + 20);
        uint32_t sn = KCP_ReadU32(p + 24);
        uint32_t una = KCP_ReadU32(p + 28);
        uint32_t len = KCP_ReadU32(p + 32);
        if (dst != c->own_conv) return -1;
        if (src == 0) return -1;
        p += KCP_OVERHEAD;
        left -= KCP_OVERHEAD;
        // Compared with what is left before len is used, so any 32-bit value in the header is kept
        // inside the datagram.
        if (len > left) return -2;
        if (cmd < KCP_CMD_PUSH || cmd > KCP_CMD_WINS) return -3;

        // Window and cumulative acknowledgement ride on each kind of segment, so they are applied
        // before looking at the command.
        k.rmt_wnd = wnd;
        _parse_una(k, una);
        _shrink_buf(k);

        if (cmd == KCP_CMD_ACK) {
            // The echoed time comes from this side's clock. One ahead of current would give a
            // negative round trip and is not used as a sample.
            if (_diff(k.current, ts) >= 0) _update_ack(k, _diff(k.current, ts));
            _parse_ack(k, sn);
            _shrink_buf(k);
            if (!flag) {
                // Only the highest ACK of the datagram is remembered, so many ACKs arriving
                // together count once towards a fast resend.
                flag = true;
                maxack = sn;
                latest_ts = ts;
            } else if (_diff(sn, maxack) > 0 && _diff(ts, latest_ts) > 0) {
                maxack = sn;
                latest_ts = ts;
            }
            _log(c, KCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld", static_cast<unsigned long>(sn),
                 static_cast<long>(_diff(k.current, ts)), static_cast<long>(k.rx_rto));
        } else if (cmd == KCP_CMD_PUSH) {
            _log(c, KCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", static_cast<unsigned long>(sn),
                 static_cast<unsigned long>(ts));
            // A segment beyond the window is not acknowledged either, so the peer keeps it and
            // sends it again.
            if (_diff(sn, k.rcv_nxt + k.rcv_wnd) < 0) {
                // Numbers below rcv_nxt are acknowledged too: their first ACK may have been lost,
                // and without another the peer would keep resending them.
                _ack_push(k, sn, ts);
                if (_diff(sn, k.rcv_nxt) >= 0) {
                    KcpSegment *s = _seg_new(len);
                    // Without memory the segment is dropped; its resend comes.
                    if (s) {
                        s->own_conv = dst;
                        s->peer_conv = src;
                        s->cmd = cmd;
                        s->frg = frg;
                        s->wnd = wnd;
                        s->ts = ts;
                        s->sn = sn;
                        s->una = una;
                        s->len = len;
                        if (len > 0) std::memcpy(_data(s), p, len);
                        _parse_data(k, s);
                    }
                }
            }
        } else if (cmd == KCP_CMD_WASK) {
            k.probe |= KCP_ASK_TELL;
            _log(c, KCP_LOG_IN_PROBE, "input probe");
        } else {
            _log(c, KCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(wnd));
        }
        p += len;
        left -= len;
    }

    // Runs after the loop, when the acknowledged segments have left snd_buf and only those still
    // missing are counted.
    if (flag) _parse_fastack(k, maxack, latest_ts);

    // The congestion window grows only when this datagram moved snd_una forward, and by one step
    // however many segments it acknowledged.
    if (_diff(k.snd_una, prev_una) > 0 && k.cwnd < k.rmt_wnd) {
        uint32_t mss = k.mss;
        // Below ssthresh each such datagram adds a whole segment.
        if (k.cwnd < k.ssthresh) {
            k.cwnd++;
            k.incr += mss;
        } else {
            if (k.incr < mss) k.incr = mss;
            // Above ssthresh growth is counted in bytes: with an mss of 1600 and incr 16000 it
            // adds 160 + 100 = 260. cwnd follows only when incr covers one more full segment.
            k.incr += (mss * mss) / k.incr + (mss / 16);
            if ((k.cwnd + 1) * mss <= k.incr) k.cwnd = (k.incr + mss - 1) / (mss > 0 ? mss : 1);
        }
        if (k.cwnd > k.rmt_wnd) {
            k.cwnd = k.rmt_wnd;
            k.incr = k.rmt_wnd * mss;
        }
    }
    return 0;
}

int ikcp_output(KcpConn *c, const void *data, int size)
{
    // Lets the packer hand over an empty buffer without a test of its own.
    if (size <= 0) return 0;
    _log(c, KCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(size));
    if (!c->arq.output) return 0;
    return c->arq.output(data, size, c, c->arq.user);
}

void ikcp_flush(KcpConn *c) { (void)_flush(c); }

void ikcp_update(KcpConn *c, uint32_t current) { (void)_update(c, current); }

// A result of 1 means that the connection may have been closed during the flush, so the caller
// must not touch c after it. ikcp_update and ikcp_flush drop this result.
int ikcp_update_checked(KcpConn *c, uint32_t current) { return _update(c, current); }

// Tells when the next update is worth calling, so an idle loop can sleep until then. It changes
// nothing, and new data or input makes the answer out of date.
uint32_t ikcp_check(const KcpConn *c, uint32_t current)
{
    const KcpArq &k = c->arq;
    if (k.updated == 0) return current;
    uint32_t ts_flush = k.ts_flush;
    if (_diff(current, ts_flush) >= 10000 || _diff(current, ts_flush) < -10000) ts_flush = current;
    if (_diff(current, ts_flush) >= 0) return current;
    uint32_t tm_flush = static_cast<uint32_t>(_diff(ts_flush, current));
    uint32_t tm_packet = 0x7fffffff;
    for (const KcpQueue *p = k.snd_buf.next; p != &k.snd_buf; p = p->next) {
        int32_t d = _diff(_seg(p)->resendts, current);
        if (d <= 0) return current;
        if (static_cast<uint32_t>(d) < tm_packet) tm_packet = static_cast<uint32_t>(d);
    }
    // With a flush due in 40, a resend in 25 and an interval of 100, the answer is current + 25.
    // The wait is never longer than one interval.
    uint32_t minimal = _min(tm_packet, tm_flush);
    if (minimal >= k.interval) minimal = k.interval;
    return current + minimal;
}

int ikcp_setmtu(KcpConn *c, int mtu)
{
    if (mtu < static_cast<int>(KCP_MTU_MIN)) return -1;
    KcpArq &k = c->arq;
    // Computed in 64 bits, since a large MTU times three would overflow 32.
    uint64_t bytes = (uint64_t{static_cast<uint32_t>(mtu)} + KCP_OVERHEAD) * 3;
    // Segments cut for a larger MTU still wait to be sent (or resent) whole;
    // the buffer must hold the largest of them.
    for (const KcpQueue *head : {&k.snd_queue, &k.snd_buf}) {
        for (const KcpQueue *p = head->next; p != head; p = p->next) {
            uint64_t need = uint64_t{_seg(p)->len} + KCP_OVERHEAD;
            if (need > bytes) bytes = need;
        }
    }
    if (bytes > SIZE_MAX) return -2;
    // Allocated before anything is changed, so a failure leaves the old MTU and buffer in use.
    auto *buffer = static_cast<uint8_t *>(g_malloc(static_cast<size_t>(bytes)));
    if (!buffer) return -2;
    k.mtu = static_cast<uint32_t>(mtu);
    k.mss = k.mtu - KCP_OVERHEAD;
    g_free(k.buffer);
    k.buffer = buffer;
    return 0;
}

int ikcp_interval(KcpConn *c, int interval)
{
    c->arq.interval = static_cast<uint32_t>(_bound(10, interval, 5000));
    return 0;
}

// A negative argument keeps its setting, so one can be changed alone. The interval is held within
// 10 to 5000: asking for 3 gives 10.
int ikcp_nodelay(KcpConn *c, int nodelay, int interval, int resend, int nc)
{
    KcpArq &k = c->arq;
    if (nodelay >= 0) {
        k.nodelay = static_cast<uint32_t>(nodelay);
        k.rx_minrto = nodelay ? KCP_RTO_NDL : KCP_RTO_MIN;
    }
    if (interval >= 0) k.interval = static_cast<uint32_t>(_bound(10, interval, 5000));
    if (resend >= 0) k.fastresend = resend;
    if (nc >= 0) k.nocwnd = nc;
    return 0;
}

int ikcp_wndsize(KcpConn *c, int sndwnd, int rcvwnd)
{
    if (!c) return 0;
    if (sndwnd > 0) c->arq.snd_wnd = static_cast<uint32_t>(sndwnd);
    // A message can be read only when all its fragments fit into rcv_queue, so the window has a
    // floor; 0 or less keeps the current one.
    if (rcvwnd > 0) c->arq.rcv_wnd = _max(static_cast<uint32_t>(rcvwnd), KCP_WND_RCV);
    return 0;
}

// Counts segments, not bytes: those still queued plus those sent and unacknowledged. A sender can
// watch it to hold back when the peer is slow.
int ikcp_waitsnd(const KcpConn *c) { return static_cast<int>(c->arq.nsnd_buf + c->arq.nsnd_que); }
