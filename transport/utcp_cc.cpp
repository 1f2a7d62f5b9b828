// Congestion control, counted in segments: NewReno with SACK in the manner
// of RFCs 5681, 6582 and 2018, with Linux's rate halving while recovering.
#include "transport/utcp_internal.h"

namespace {

constexpr uint32_t kCwndMax = 65535;

uint32_t _min(uint32_t a, uint32_t b) { return a < b ? a : b; }

void _reno_ssthresh(UtcpHandle *h)
{
    uint32_t half = h->cwnd / 2;
    h->ssthresh = half < 2 ? 2 : half;
}

// Grows the window only while the sender uses it: an application that
// sends little must not build up a window it never tested.
void _reno_cong_avoid(UtcpHandle *h, uint32_t in_flight)
{
    if (in_flight < h->cwnd && h->cwnd - in_flight >= 4) return;
    if (h->cwnd <= h->ssthresh) {
        if (h->cwnd < kCwndMax) h->cwnd++;
        return;
    }
    if (++h->cwnd_cnt >= h->cwnd) {
        if (h->cwnd < kCwndMax) h->cwnd++;
        h->cwnd_cnt = 0;
    }
}

void _ssthresh(UtcpHandle *h)
{
    if (h->cc_ops && h->cc_ops->ssthresh) h->cc_ops->ssthresh(h);
}

void _cong_avoid(UtcpHandle *h, uint32_t in_flight)
{
    if (h->cc_ops && h->cc_ops->cong_avoid) h->cc_ops->cong_avoid(h, in_flight);
}

bool _recovered(const UtcpHandle *h) { return !_utcp_seq_before(h->snd_una, h->recovery_point); }

void _exit_recovery(UtcpHandle *h, bool sack)
{
    _utcp_cc_set_state(h, UTCP_CA_OPEN);
    if (!sack) h->sacked_out = 0;
    h->cwnd = _min(h->cwnd, _utcp_in_flight(h) + 3);
    h->dupacks = 0;
    h->retransmissions = 0;
}

// Without SACK every duplicate ACK stands for one segment that left the
// network, counted as if it had been SACKed (RFC 6582's emulation).
void _emulate_sack(UtcpHandle *h)
{
    if (h->lost_out + h->sacked_out < h->packets_out && h->sacked_out + 1 < h->packets_out) h->sacked_out++;
}

void _open_dup(UtcpHandle *h, bool sack)
{
    h->recovery_point = h->snd_nxt;
    _utcp_cc_set_state(h, UTCP_CA_DISORDER);
    h->dupacks = 1;
    if (!sack) _emulate_sack(h);
}

// The head entry starts at snd_una, so the cumulative ACK says the peer
// does not hold it, whatever an earlier SACK block claimed: a receiver that
// dropped out-of-order data it had SACKed would otherwise leave the hole to
// the retransmission timer.
void _mark_head_lost(UtcpHandle *h)
{
    UtcpRtxNode *e = h->rtx_head;
    if (!e || (e->flags & UTCP_RTX_LOST)) return;
    if (e->flags & UTCP_RTX_SACKED) {
        e->flags &= static_cast<uint16_t>(~UTCP_RTX_SACKED);
        h->sacked_out--;
    }
    e->flags |= UTCP_RTX_LOST;
    h->lost_out++;
}

void _recovery(UtcpHandle *h, int kind, bool sack)
{
    if (_recovered(h)) {
        _exit_recovery(h, sack);
        return;
    }
    if (!sack && kind == UTCP_ACK_DUP && h->ssthresh < h->cwnd) _emulate_sack(h);
    if (kind == UTCP_ACK_NEW) _mark_head_lost(h);  // a partial ACK: the next hole is lost too
    if (kind != UTCP_ACK_OTHER) _utcp_cwnd_reduce(h);
    uint32_t flight = _utcp_in_flight(h);
    if (flight < h->cwnd && h->packets_out + h->retrans_out != h->lost_out + h->sacked_out + h->cwnd) {
        _utcp_retransmit_one(h);
    }
}

}  // namespace

const UtcpCcOps g_utcp_cc_algorithms[1] = {
    {nullptr, _reno_ssthresh, _reno_cong_avoid, nullptr, nullptr},
};

uint32_t _utcp_in_flight(const UtcpHandle *h)
{
    uint32_t out = h->packets_out + h->retrans_out;
    uint32_t gone = h->lost_out + h->sacked_out;
    return out > gone ? out - gone : 0;
}

void _utcp_cc_init(UtcpHandle *h)
{
    if (!h->cc_ops) h->cc_ops = &g_utcp_cc_algorithms[0];
    h->cwnd = 10;
    h->ssthresh = kCwndMax;
    h->lost_out = h->sacked_out = h->retrans_out = 0;
    h->ca_state = UTCP_CA_OPEN;
    h->cwnd_cnt = 0;
    if (h->cc_ops->init) h->cc_ops->init(h);
}

void _utcp_cc_set_state(UtcpHandle *h, uint8_t state)
{
    h->ca_state = state;
    h->cwnd_cnt = 0;
    if (h->cc_ops && h->cc_ops->set_state) h->cc_ops->set_state(h);
}

void _utcp_cwnd_reduce(UtcpHandle *h)
{
    uint32_t decr = h->cwnd_cnt & 1;
    h->cwnd_cnt = decr + 1;
    if (h->ssthresh < h->cwnd) h->cwnd -= decr;
    h->cwnd = _min(h->cwnd, _utcp_in_flight(h) + 1);
}

void _utcp_cc_timeout(UtcpHandle *h)
{
    if (h->ca_state != UTCP_CA_LOSS && h->ca_state != UTCP_CA_RECOVERY) _ssthresh(h);
    h->recovery_point = h->snd_nxt;
    h->cwnd = h->loss_window ? h->loss_window : 2;
    _utcp_cc_set_state(h, UTCP_CA_LOSS);
    uint32_t n = 0;
    for (UtcpRtxNode *e = h->rtx_head; e; e = e->next) {
        e->flags = UTCP_RTX_LOST;
        n++;
    }
    h->lost_out = n;
    h->sacked_out = h->retrans_out = 0;
    // Karn: a segment sent before the time-out cannot be timed any more.
    h->timed_seq = h->timing_start = 0;
}

void _utcp_cc_ack(UtcpHandle *h, int kind, uint32_t acked, uint32_t in_flight)
{
    bool sack = (h->options & UTCP_OPT_SACK) != 0;
    if (!sack && acked) {
        if (h->sacked_out < acked) {
            h->sacked_out = 0;
        } else {
            uint32_t cap = (h->packets_out ? h->packets_out : 1) - 1;
            h->sacked_out = _min(h->sacked_out + 1 - acked, cap);
        }
    }
    switch (h->ca_state) {
    case UTCP_CA_OPEN:
        if (kind == UTCP_ACK_DUP) {
            _open_dup(h, sack);
        } else if (kind == UTCP_ACK_NEW) {
            _cong_avoid(h, in_flight);
        }
        break;
    case UTCP_CA_LOSS:
        if (kind == UTCP_ACK_NEW) _cong_avoid(h, in_flight);
        if (_recovered(h)) {
            _exit_recovery(h, sack);
            break;
        }
        if (kind == UTCP_ACK_NEW) {
            h->retransmissions = 0;
            if (h->rtx_head && (h->rtx_head->flags & UTCP_RTX_SACKED)) _mark_head_lost(h);
        }
        if (kind != UTCP_ACK_OTHER) {
            h->cwnd = _min(h->cwnd, _utcp_in_flight(h) + 3);
            _utcp_retransmit_timeout(h);
        }
        break;
    case UTCP_CA_DISORDER:
        if (_recovered(h)) {
            _exit_recovery(h, sack);
            if (kind == UTCP_ACK_DUP) _open_dup(h, sack);
            break;
        }
        if (kind == UTCP_ACK_NEW) h->dupacks = 0;
        if (kind != UTCP_ACK_DUP) break;
        if (h->dupacks < 255) h->dupacks++;
        if (h->dupacks < 3) {
            if (!sack) _emulate_sack(h);
            break;
        }
        _mark_head_lost(h);
        _ssthresh(h);
        _utcp_rtx_arm(h, _utcp_rto_arm(h));
        h->recovery_point = h->snd_nxt;
        _utcp_cc_set_state(h, UTCP_CA_RECOVERY);
        _recovery(h, kind, sack);
        break;
    case UTCP_CA_RECOVERY: _recovery(h, kind, sack); break;
    default: break;
    }
    if (acked && h->cc_ops && h->cc_ops->acked) h->cc_ops->acked(h, acked);
}
