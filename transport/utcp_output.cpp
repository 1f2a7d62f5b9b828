// Segment output: the packet format with its options, the keyed initial
// sequence number and SYN cookie, the control and data builders, the output
// step, the transmit walk and the retransmission queue.
#include "transport/utcp_internal.h"

#include "sys/ip46_utl.h"
#include "sys/md5.h"
#include "sys/net_text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// MD5 of the words and the stack's secret, as RFC 6528 suggests.
uint32_t _keyed_hash(const UtcpStack *s, const uint32_t *words, uint32_t n)
{
    Md5Ctx c;
    MD5_CtxInit(&c);
    MD5_CtxUpdate(&c, words, n * 4u);
    MD5_CtxUpdate(&c, s->secret, sizeof s->secret);
    uint8_t d[MD5_DIGEST_BYTES];
    MD5_CtxFinal(d, &c);
    // The first four digest bytes become the result. The secret goes in after the words, so nobody
    // without it can work out the value from addresses and ports they know.
    return _utcp_word(d);
}

// 21 bits keyed over the connection, the peer's initial sequence number,
// the cookie's counter and its MSS index.
uint32_t _cookie_hash(const UtcpStack *s, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                      uint32_t peer_isn, uint32_t counter, uint32_t idx)
{
    uint32_t ports = static_cast<uint32_t>(sport) | static_cast<uint32_t>(dport) << 16;
    // The counter is cut to 8 bits because the check recovers just that many from the cookie.
    // Hashing a wider value when making it would never match.
    uint32_t w[6] = {saddr, daddr, ports, peer_isn, counter & 0xff, idx & 7};
    return _keyed_hash(s, w, 6) & 0x1fffffu;
}

// The MSS values a cookie can carry, by a 3-bit index: the other 21 bits
// check it, so a forged ACK passes with a chance of 1 in 2^21 rather than
// 1 in 2^16 with the MSS in a byte of its own.
constexpr uint16_t kCookieMss[8] = {48, 128, 256, 536, 1024, 1220, 1360, 1460};

// The cookie's clock: one step every 64 seconds.
uint32_t _cookie_counter(const UtcpStack *s) { return static_cast<uint32_t>(s->clock(s->clock_user) / 64000000000ull); }

uint32_t _now32(const UtcpStack *s) { return static_cast<uint32_t>(UTCP_Now(s)); }

}  // namespace

// The clock counts nanoseconds, so the first term steps every 4 microseconds, 250000 per second.
// The hash adds a fixed offset per address and port pair, so a reused pair starts further along
// the sequence space while other pairs reveal nothing about it.
uint32_t _utcp_isn(const UtcpStack *s, uint32_t laddr, uint32_t paddr, uint16_t lport, uint16_t pport)
{
    uint32_t w[4] = {laddr, paddr, static_cast<uint32_t>(lport) | static_cast<uint32_t>(pport) << 16, 0};
    uint32_t clock4us = static_cast<uint32_t>(s->clock(s->clock_user) / 4000ull);
    return clock4us + _keyed_hash(s, w, 4);
}

// Bits 24 to 31 hold the counter, 21 to 23 the MSS index and 0 to 20 the keyed hash, so a SYN-ACK
// can be answered without stored state. The MSS is rounded down to a table entry: 1400 gives index
// 6, which is 1360.
uint32_t _utcp_cookie_make(const UtcpStack *s, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                           uint32_t peer_isn, uint16_t mss)
{
    uint32_t counter = _cookie_counter(s) & 0xff;
    uint32_t idx = 0;
    while (idx + 1 < 8 && kCookieMss[idx + 1] <= mss) idx++;
    return counter << 24 | idx << 21 | _cookie_hash(s, saddr, daddr, sport, dport, peer_isn, counter, idx);
}

// Returns the MSS the cookie carries, or 0 when it is stale or does not match; no table entry is
// 0, so the two cannot be confused. The final ACK acknowledges the cookie plus one and its own
// sequence number is the peer's initial one plus one, hence both subtractions.
uint16_t _utcp_cookie_check(const UtcpStack *s, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                            uint32_t seq, uint32_t ack)
{
    uint32_t c = ack - 1;
    uint32_t counter = c >> 24;
    // The difference is taken modulo 256 so that it survives the counter's wrap: a cookie made at
    // 255 and checked at 1 has age 2 and still passes. A cookie therefore lives between 128 and
    // 192 seconds.
    uint32_t age = (_cookie_counter(s) - counter) & 0xff;
    if (age > 2) return 0;
    uint32_t idx = (c >> 21) & 7;
    if ((c & 0x1fffff) != _cookie_hash(s, saddr, daddr, sport, dport, seq - 1, counter, idx)) return 0;
    return kCookieMss[idx];
}

namespace {

// Writes the options of a segment; returns their length (a multiple of 4).
uint32_t _options(UtcpHandle *h, uint8_t flags, bool data, uint8_t *o)
{
    uint32_t n = 0;
    uint32_t now = _now32(h->stack);
    if (flags & UTCP_SYN) {
        o[n++] = 2;
        o[n++] = 4;
        // The value 0xffff marks an MSS that was not set on the handle; the family's default is
        // sent in its place.
        uint16_t mss = h->mss == 0xffff ? _utcp_family_mss(h) : h->mss;
        IP46_PutBe16(o + n, mss);
        n += 2;
        // A SYN offers timestamps when the handle wants them; a SYN-ACK carries them only once the
        // peer's SYN has offered them too.
        bool ts = (h->options & UTCP_OPT_TS_OFFER) && (!(flags & UTCP_ACKF) || (h->options & UTCP_OPT_TS_OK));
        bool sack = (h->options & UTCP_OPT_SACK) != 0;
        if (ts) {
            // SACK-permitted takes the two bytes that would otherwise be padding before the
            // timestamp option, so the block is 12 bytes either way.
            if (sack) {
                o[n++] = 4;
                o[n++] = 2;
            } else {
                o[n++] = 1;
                o[n++] = 1;
            }
            uint32_t tsval = now;
            // The low nine bits of the timestamp carry what the cookie has no room for: the window
            // shift, and SACK in bit 8. If that pushes the value past the clock, it steps back 512
            // so the timestamp does not run ahead. With now 0x1234, SACK and shift 7, 0x1307 is
            // too late, so 0x1107 is sent.
            if (h->status & UTCP_ST_COOKIE_TS) {
                uint32_t low = ((h->options & UTCP_OPT_WS_OK) ? h->snd_shift : 0) | (sack ? 0x100u : 0);
                tsval = (now & ~0x1ffu) | low;
                if (tsval > now) tsval -= 512;
            }
            o[n++] = 8;
            o[n++] = 10;
            IP46_PutBe32(o + n, tsval);
            IP46_PutBe32(o + n + 4, h->ts_recent);
            n += 8;
        } else if (sack) {
            o[n++] = 1;
            o[n++] = 1;
            o[n++] = 4;
            o[n++] = 2;
        }
        // A SYN-ACK offers a scale only when the peer's SYN did.
        bool ws = (h->options & UTCP_OPT_WS_OFFER) && (!(flags & UTCP_ACKF) || (h->options & UTCP_OPT_WS_OK));
        if (ws) {
            o[n++] = 1;
            o[n++] = 3;
            o[n++] = 3;
            o[n++] = h->wanted_shift;
        }
        return n;
    }
    if (h->options & UTCP_OPT_TS_OK) {
        o[n++] = 1;
        o[n++] = 1;
        o[n++] = 8;
        o[n++] = 10;
        IP46_PutBe32(o + n, now);
        IP46_PutBe32(o + n + 4, h->ts_recent);
        n += 8;
    }
    // SACK blocks travel only on segments without data. With timestamps three blocks fit, 12 + 4 +
    // 24 = 40 bytes, the most a TCP header allows; without them four take 36.
    if (!data && h->sack_count) {
        uint32_t max = (h->options & UTCP_OPT_TS_OK) ? 3 : 4;
        uint32_t k = h->sack_count < max ? h->sack_count : max;
        o[n++] = 1;
        o[n++] = 1;
        o[n++] = 5;
        o[n++] = static_cast<uint8_t>(2 + 8 * k);
        for (uint32_t i = 0; i < k; i++) {
            IP46_PutBe32(o + n, h->sack[i][0]);
            IP46_PutBe32(o + n + 4, h->sack[i][1]);
            n += 8;
        }
    }
    return n;
}

uint16_t _window_field(const UtcpHandle *h, uint8_t flags)
{
    // The window in a SYN or SYN-ACK is never scaled, so it is clamped to 16 bits instead of
    // shifted.
    if (flags & UTCP_SYN) return static_cast<uint16_t>(h->rcv_wnd < 65535 ? h->rcv_wnd : 65535);
    // The cap is the largest window the field can express at this shift; without it the cast would
    // drop high bits. A window of 100000 at shift 7 is sent as 781, which the peer reads as 99968,
    // rounded down so that it never promises too much.
    uint64_t cap = 65535ull << h->rcv_shift;
    uint64_t w = h->rcv_wnd < cap ? h->rcv_wnd : cap;
    return static_cast<uint16_t>(w >> h->rcv_shift);
}

// Fills the IPv4 and TCP headers at the front of a contiguous packet whose
// payload follows the options.
void _fill(UtcpHandle *h, uint8_t *p, uint32_t total, uint32_t optlen, const uint8_t *opts, uint8_t flags, uint32_t seq)
{
    // Clearing first matters for both checksums: each is computed over a header whose own checksum
    // field must still be zero.
    std::memset(p, 0, 40);
    p[0] = 0x45;
    p[1] = static_cast<uint8_t>(h->tos);
    IP46_PutBe16(p + 2, static_cast<uint16_t>(total));
    p[8] = 255;
    p[9] = 6;
    std::memcpy(p + 12, h->local_addr, 4);
    std::memcpy(p + 16, h->peer_addr, 4);
    // Addresses and ports are copied byte for byte, so the handle must hold them in network order.
    std::memcpy(p + 20, &h->local_port, 2);
    std::memcpy(p + 22, &h->peer_port, 2);
    IP46_PutBe32(p + 24, seq);
    IP46_PutBe32(p + 28, h->rcv_nxt);
    // The header length is counted in 32-bit words: 12 option bytes give 5 + 3 = 8, stored as
    // 0x80. An option length that is not a multiple of 4 would be cut short here.
    p[32] = static_cast<uint8_t>((5 + optlen / 4) << 4);
    p[33] = flags;
    IP46_PutBe16(p + 34, _window_field(h, flags));
    std::memcpy(p + 40, opts, optlen);
    // This covers the IP header alone, so it comes after its fields are set. The TCP checksum
    // needs the payload as well and is left to _finish.
    uint16_t ipsum = IP46_CheckSum(p, 20);
    std::memcpy(p + 10, &ipsum, 2);
}

// Builds the headers in front of a payload held in m (which may be empty):
// the headers are made contiguous, the payload stays in the pieces it is in
// (a segment of a large MSS is longer than one cluster).
MBuf *_finish(UtcpHandle *h, MBuf *m, uint8_t flags, uint32_t seq, bool data)
{
    uint8_t opts[40];
    uint32_t optlen = _options(h, flags, data, opts);
    uint32_t hdr = 40 + optlen;
    // From here m belongs to this function: on failure it is freed and null returned, so callers
    // must not touch it again.
    if (MBUF_PrependSpace(m, hdr) != 0) {
        MBUF_Free(m);
        return nullptr;
    }
    uint32_t total = MBUF_GetLength(m);
    if (_MBUF_MakeContinue(m, hdr) != 0) {
        _utcp_log(h->stack, UTCP_LOG_ERROR, "Pull up failed.\r\n");
        MBUF_Free(m);
        return nullptr;
    }
    // The pointer is taken only after the headers were made contiguous, since that step may change
    // what the first segment holds.
    uint8_t *p = MBUF_FirstSeg(m)->data;
    _fill(h, p, total, optlen, opts, flags, seq);
    uint16_t sum = _utcp_tcp_checksum(m, total - 20, _utcp_word(h->local_addr), _utcp_word(h->peer_addr));
    std::memcpy(p + 36, &sum, 2);
    return m;
}

}  // namespace

// Takes over reuse on every path, including failure, and empties it before use. A SYN or FIN
// occupies one sequence number, so snd_nxt advances once the packet is built; whoever sends either
// again must step it back first.
MBuf *_utcp_build_ctrl(UtcpHandle *h, MBuf *reuse, uint8_t flags, bool probe)
{
    if (h->family == 10) {
        if (reuse) MBUF_Free(reuse);
        return nullptr;
    }
    MBuf *m = reuse;
    if (m) {
        MBUF_CutTail(m, MBUF_GetLength(m));
    } else {
        m = MBUF_Create(0, UTCP_HEADROOM);
        if (!m) return nullptr;
    }
    // A probe uses a sequence number already spent, which makes the peer answer with an ACK
    // without any new data being sent.
    uint32_t seq = probe ? h->snd_nxt - 1 : h->snd_nxt;
    if ((flags & UTCP_SYN) && !(flags & UTCP_ACKF) && h->syn_data_len) {
        if (MBUF_AppendData(m, h->syn_data, h->syn_data_len) != 0) {
            MBUF_Free(m);
            return nullptr;
        }
    }
    m = _finish(h, m, flags, seq, false);
    if (m && (flags & (UTCP_SYN | UTCP_FIN))) h->snd_nxt++;
    return m;
}

// The payload is copied, not consumed: the original stays with the caller, who keeps it for
// retransmission. An empty payload yields a bare segment.
MBuf *_utcp_build_data(MBuf *payload, UtcpHandle *h, uint32_t seq)
{
    uint32_t len = MBUF_GetLength(payload);
    MBuf *m = len ? MBUF_CopyPartWithHeadroom(payload, 0, len, UTCP_HEADROOM) : MBUF_Create(0, UTCP_HEADROOM);
    if (!m) return nullptr;
    return _finish(h, m, UTCP_PSH | UTCP_ACKF, seq, true);
}

const char *_utcp_dump(const uint8_t *ip, uint32_t len, char *buf, uint32_t size)
{
    // A packet too short or not IPv4 yields an empty string, so the result can be printed without
    // a check. The buffer must hold at least one byte.
    buf[0] = 0;
    if (len < 40 || (ip[0] >> 4) != 4) return buf;
    uint32_t ihl = (ip[0] & 15u) * 4;
    if (ihl < 20 || ihl + 20 > len) return buf;
    const uint8_t *t = ip + ihl;
    char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN], flags[9];
    inet_ntop(AF_INET, ip + 12, src, sizeof src);
    inet_ntop(AF_INET, ip + 16, dst, sizeof dst);
    uint32_t hl = (t[12] >> 4) * 4u;
    uint32_t total = IP46_GetBe16(ip + 2);
    // The data length comes from the header's total length, not from len. For 1500 with 20 and 32
    // header bytes it is 1448; a total smaller than the headers gives 0 instead of wrapping.
    uint32_t data = total > ihl + hl ? total - ihl - hl : 0;
    snprintf(buf, size,
             "  TCP: %s/%hu -> %s/%hu\r\n       seq=0x%08x, ack=0x%08x, flag=%s\r\n       win=%hu, checksum=0x%04x, "
             "headlen=%hu, datalen=%u.\r\n",
             src, IP46_GetBe16(t), dst, IP46_GetBe16(t + 2), IP46_GetBe32(t + 4), IP46_GetBe32(t + 8),
             TCP_FlagsToText(t[13], flags), IP46_GetBe16(t + 14), IP46_GetBe16(t + 16), static_cast<uint16_t>(hl),
             data);
    return buf;
}

namespace {

struct OutRoute {
    uint32_t low, high;
};

// What the hook takes of the handle, read (and the round-trip timing started)
// under the handle lock: a list of packets goes to the hook with it released.
OutRoute _out_prepare(UtcpHandle *h, MBuf *m)
{
    // One segment is timed at a time: a nonzero start means a measurement is running. The sequence
    // number is read back from offset 24, which holds because _fill writes an IP header without
    // options.
    if (h->stack->output && h->ca_state == 0 && h->timing_start == 0) {
        const uint8_t *p = MBUF_FirstSeg(m)->data;
        h->timed_seq = IP46_GetBe32(p + 24);
        h->timing_start = _now32(h->stack);
    }
    return {h->route_low, h->route_high};
}

// Consumes m: it goes to the output hook or, when none is set, is freed here. The route arrives as
// a value because the handle lock may not be held.
int _out_hand_over(UtcpHandle *h, MBuf *m, OutRoute r)
{
    UtcpStack *s = h->stack;
    if (s->log_mask & UTCP_LOG_DUMP) {
        char dump[256];
        _utcp_dump(MBUF_FirstSeg(m)->data, MBUF_GetLength(m), dump, sizeof dump);
        _utcp_log(s, UTCP_LOG_DUMP, "Output packet: Time: %lu, total length=%u\r\n%s",
                  static_cast<unsigned long>(UTCP_Now(s)), MBUF_GetLength(m), dump);
    }
    if (!s->output) {
        MBUF_Free(m);
        _utcp_log(s, UTCP_LOG_ERROR, "output func not set.\r\n");
        return -34;
    }
    return s->output(s, m, h, 0, r.low, r.high);
}

}  // namespace

int _utcp_output(UtcpHandle *h, MBuf *m) { return _out_hand_over(h, m, _out_prepare(h, m)); }

// Any segment with ACK does the work of a pending delayed ACK, so that is cancelled. Returns -12
// if no packet could be built, otherwise the result of the output step.
int _utcp_send_ctrl(UtcpHandle *h, MBuf *reuse, uint8_t flags)
{
    if (flags & (UTCP_FIN | UTCP_RST | UTCP_ACKF)) {
        if (flags & UTCP_ACKF) _utcp_delack_cancel(h);
        h->last_ack_sent = h->rcv_nxt;
    }
    MBuf *m = _utcp_build_ctrl(h, reuse, flags, false);
    if (!m) return -12;
    return _utcp_output(h, m);
}

int _utcp_ack_now(UtcpHandle *h) { return _utcp_send_ctrl(h, nullptr, UTCP_ACKF); }

namespace {

void _append(MBuf *&first, MBuf *&last, MBuf *m)
{
    m->qnext = nullptr;
    if (last) {
        last->qnext = m;
    } else {
        first = m;
    }
    last = m;
}

// Hands packets built under the handle lock to the hook in order, with the
// lock released so that a hook that feeds another stack cannot deadlock.
void _send_list(UtcpHandle *h, MBuf *first)
{
    OutRoute r{};
    // All packets are prepared before the lock is released, since this reads and writes the
    // handle. The route stays the same throughout, so the last copy serves them all.
    for (MBuf *m = first; m; m = m->qnext) r = _out_prepare(h, m);
    // The lock is recursive and the caller may hold it several times over; releasing one level
    // would leave it held during the hook. The same depth is restored afterwards, but the handle
    // may have changed in between, so callers must check its state again.
    unsigned depth = MUTEX_GetDepth(&h->lock);
    for (unsigned i = 0; i < depth; i++) MUTEX_Unlock(&h->lock);
    while (MBuf *m = first) {
        // The link is read before the packet is handed over, because afterwards it belongs to the
        // hook.
        first = m->qnext;
        m->qnext = nullptr;
        _out_hand_over(h, m, r);
    }
    for (unsigned i = 0; i < depth; i++) MUTEX_LOCK(&h->lock);
}

// A copy of an entry as a data segment, marked and counted as retransmitted.
MBuf *_retransmission(UtcpHandle *h, UtcpRtxNode *e)
{
    // The segment is rebuilt from the kept payload, so it carries the current acknowledgement,
    // window and timestamp. Callers pass only entries not yet marked as resent; otherwise
    // retrans_out would count one twice.
    MBuf *m = _utcp_build_data(e->payload, h, e->start);
    if (!m) {
        char ct[128];
        _utcp_log(h->stack, UTCP_LOG_ERROR, "Failed to create data packet on %s [%s].", _utcp_role(h, true),
                  _utcp_conn_text(h, ct, sizeof ct));
        return nullptr;
    }
    h->last_ack_sent = h->rcv_nxt;
    e->flags |= UTCP_RTX_RETRANS;
    h->retrans_out++;
    h->stack->counters.data_sent++;
    return m;
}

// Sends again every LOST entry below the recovery point not yet resent.
void _resend_lost(UtcpHandle *h)
{
    UtcpRtxNode *e = h->rtx_head;
    if (!e || _utcp_in_flight(h) >= h->cwnd || !_utcp_seq_before(e->start, h->recovery_point)) return;
    MBuf *first = nullptr, *last = nullptr;
    for (; e && _utcp_seq_before(e->start, h->recovery_point); e = e->next) {
        if ((e->flags & (UTCP_RTX_LOST | UTCP_RTX_RETRANS)) != UTCP_RTX_LOST) continue;
        MBuf *m = _retransmission(h, e);
        // Packets already built are still sent; the entry that failed keeps its LOST mark without
        // the resent one, so a later call picks it up.
        if (!m) break;
        _append(first, last, m);
    }
    if (!first) return;
    // The reference keeps the handle alive while _send_list has its lock released.
    _utcp_ref(h);
    _send_list(h, first);
    _utcp_unref(h);
}

}  // namespace

void _utcp_retransmit_timeout(UtcpHandle *h)
{
    switch (h->state) {
    case UTCP_SYNSENT:
        // The first SYN already advanced snd_nxt. Stepping back makes the repeat use the same
        // number: sent at 1000, it leaves 1001, goes back to 1000 and ends at 1001 again.
        h->snd_nxt--;
        _utcp_send_ctrl(h, nullptr, UTCP_SYN);
        break;
    case UTCP_SYNRECEIVED:
        h->snd_nxt--;
        _utcp_send_ctrl(h, nullptr, UTCP_SYN | UTCP_ACKF);
        break;
    // CLOSE-WAIT still sends data, so it must be able to repair its losses.
    case UTCP_ESTABLISHED:
    case UTCP_CLOSEWAIT: _resend_lost(h); break;
    case UTCP_FINWAIT1:
    case UTCP_CLOSING:
    case UTCP_LASTACK:
        _resend_lost(h);
        // The FIN has no entry in the retransmission queue, so it is repeated here by itself. The
        // closed check is needed because _resend_lost may have released the lock.
        if (!(h->status & UTCP_ST_CLOSED) && !h->rtx_armed && _utcp_in_flight(h) < h->cwnd) {
            h->snd_nxt--;
            _utcp_send_ctrl(h, nullptr, UTCP_FIN | UTCP_ACKF);
        }
        break;
    default: break;
    }
}

void _utcp_retransmit_one(UtcpHandle *h)
{
    constexpr uint16_t kAny = UTCP_RTX_SACKED | UTCP_RTX_LOST | UTCP_RTX_RETRANS;
    UtcpRtxNode *e = h->rtx_head;
    if (!e) return;
    // The head goes out if it is lost and neither resent nor acknowledged selectively. Otherwise,
    // with SACK, the first unmarked entry before the highest SACKed one below the recovery point
    // is taken. For entries resent, unmarked, SACKed, unmarked, that is the second. If none is
    // SACKed, the search runs to the tail.
    if ((e->flags & kAny) != UTCP_RTX_LOST) {
        if (!(h->options & UTCP_OPT_SACK)) return;
        UtcpRtxNode *high = nullptr;
        for (UtcpRtxNode *x = h->rtx_head; x && _utcp_seq_before(x->start, h->recovery_point); x = x->next) {
            if (x->flags & UTCP_RTX_SACKED) high = x;
        }
        e = nullptr;
        for (UtcpRtxNode *x = h->rtx_head; x && x != high; x = x->next) {
            if (!(x->flags & kAny)) {
                e = x;
                break;
            }
        }
        if (!e) return;
    }
    MBuf *m = _retransmission(h, e);
    if (!m) return;
    m->qnext = nullptr;
    _utcp_ref(h);
    _send_list(h, m);
    _utcp_unref(h);
}

void _utcp_transmit(UtcpHandle *h)
{
    if (h->state != UTCP_ESTABLISHED && h->state != UTCP_CLOSEWAIT) return;
    if (h->snd_nxt - h->snd_una >= h->snd_wnd || _utcp_in_flight(h) >= h->cwnd || !h->sendq.first) return;
    // Read before the loop moves snd_nxt: only when nothing was outstanding does the timer need
    // arming below.
    bool idle = h->snd_una == h->snd_nxt;
    char ct[128];
    MBuf *out_first = nullptr, *out_last = nullptr;
    uint32_t seg = _utcp_seg_size(h);
    {
        MutexGuard g(&h->send_lock, __FILE_NAME__, __LINE__);
        while (MBuf *m = h->sendq.first) {
            uint32_t len = MBUF_GetLength(m);
            uint32_t usable = h->snd_una + h->snd_wnd - h->snd_nxt;
            if (_utcp_in_flight(h) >= h->cwnd) {
                _utcp_log(h->stack, UTCP_LOG_EVENT, "%s [%s] cwnd is not enough. Stopped sending packet.\r\n",
                          _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct));
                break;
            }
            // A peer may shrink its window below what was already sent. With snd_una 1000, window
            // 500 and snd_nxt 1700, usable is -200, which as an unsigned number would look like
            // ample room; hence the signed test.
            if (static_cast<int32_t>(usable) < 0 || len > usable) {
                _utcp_log(h->stack, UTCP_LOG_EVENT, "%s [%s] window size is not enough. Stopped sending packet.\r\n",
                          _utcp_role(h, true), _utcp_conn_text(h, ct, sizeof ct));
                break;
            }
            if (len > seg) break;
            // The entry and the packet are both made before the queue is touched, so a failure
            // leaves the payload at the front of the send queue, in order.
            auto *e = new (std::nothrow) UtcpRtxNode();
            MBuf *seg_pkt = e ? _utcp_build_data(m, h, h->snd_nxt) : nullptr;
            if (!seg_pkt) {
                delete e;
                _utcp_log(h->stack, UTCP_LOG_ERROR, "Failed to create data packet on %s [%s].", _utcp_role(h, true),
                          _utcp_conn_text(h, ct, sizeof ct));
                break;
            }
            // Ownership of the payload moves from the send queue to the retransmission entry; what
            // goes on the wire is a copy.
            h->sendq.first = m->qnext;
            if (!h->sendq.first) h->sendq.last = nullptr;
            h->send_count--;
            m->qnext = nullptr;
            e->start = h->snd_nxt;
            e->payload = m;
            e->prev = h->rtx_tail;
            if (h->rtx_tail) {
                h->rtx_tail->next = e;
            } else {
                h->rtx_head = e;
            }
            h->rtx_tail = e;
            h->packets_out++;
            h->stack->counters.data_sent++;
            h->snd_nxt += len;
            seg_pkt->qnext = nullptr;
            if (out_last) {
                out_last->qnext = seg_pkt;
            } else {
                out_first = seg_pkt;
            }
            out_last = seg_pkt;
        }
    }
    if (!out_first) return;
    _utcp_ref(h);
    _send_list(h, out_first);
    // The hook ran without the lock, so the connection may have closed meanwhile; arming a timer
    // on it then would be wrong.
    if (!(h->status & UTCP_ST_CLOSED)) {
        _utcp_delack_cancel(h);
        h->last_ack_sent = h->rcv_nxt;
        if (idle) _utcp_rtx_arm(h, h->rto < UTCP_RTO_MAX_ARM ? h->rto : UTCP_RTO_MAX_ARM);
    }
    _utcp_unref(h);
}

// Drops n acknowledged bytes from the front and returns how many entries were freed whole. With
// two entries of 1000 bytes and n of 1500, the first is freed, the second loses 500 bytes and
// starts 500 later, and the result is 1.
uint32_t _utcp_clean_rtx(UtcpHandle *h, uint32_t n)
{
    uint32_t freed = 0;
    while (n > 0 && h->rtx_head) {
        UtcpRtxNode *e = h->rtx_head;
        uint32_t len = MBUF_GetLength(e->payload);
        if (len > n) {
            MBUF_CutHead(e->payload, n);
            e->start += n;
            break;
        }
        // Each mark has its own counter, and an entry may bear several, so every one is undone
        // before the entry goes.
        if (e->flags & UTCP_RTX_LOST) h->lost_out--;
        if (e->flags & UTCP_RTX_SACKED) h->sacked_out--;
        if (e->flags & UTCP_RTX_RETRANS) h->retrans_out--;
        h->rtx_head = e->next;
        if (h->rtx_head) {
            h->rtx_head->prev = nullptr;
        } else {
            h->rtx_tail = nullptr;
        }
        MBUF_Free(e->payload);
        delete e;
        n -= len;
        freed++;
    }
    h->packets_out -= freed;
    return freed;
}

void _utcp_free_rtx(UtcpHandle *h)
{
    while (UtcpRtxNode *e = h->rtx_head) {
        h->rtx_head = e->next;
        MBUF_Free(e->payload);
        delete e;
    }
    h->rtx_tail = nullptr;
    // The whole queue is gone, so the counters are cleared together rather than entry by entry.
    h->packets_out = h->lost_out = h->sacked_out = h->retrans_out = 0;
}
