// The timers of a handle (retransmission and persist on one wheel node,
// keepalive on another, and the delayed-ACK, establishment, FIN-WAIT-2 and
// TIME-WAIT deadline lists), the round-trip estimator and the 10 ms tick.
#include "transport/utcp_internal.h"

#include <new>

namespace {

// Keeps the low 32 bits of the tick count. Unsigned differences of two such values stay right
// across a wrap, which is all the estimator needs.
uint32_t _now32(const UtcpStack *s) { return static_cast<uint32_t>(UTCP_Now(s)); }

// Steps back from a timer node to the handle it is embedded in. The offset must be that of the
// very field the callback was armed with, or the result points into the wrong place.
UtcpHandle *_of_node(VclockTimer *node, size_t offset)
{
    return reinterpret_cast<UtcpHandle *>(reinterpret_cast<uintptr_t>(node) - offset);
}

// A zero-window or keepalive probe: an ACK one below snd_nxt, which the peer
// must answer with its current window.
void _send_probe(UtcpHandle *h)
{
    // When no buffer can be built nothing goes out, yet both callers still count the probe and arm
    // the next one, so a shortage of memory cannot stall the timers.
    MBuf *m = _utcp_build_ctrl(h, nullptr, UTCP_ACKF, true);
    if (m) _utcp_output(h, m);
}

// Last step for a connection whose peer no longer answers. Retransmission and keepalive ask for a
// reset segment first; persist does not.
void _give_up(UtcpHandle *h, std::atomic<uint32_t> &counter, bool reset)
{
    if (reset) _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
    counter++;
    _utcp_error_event(h, 1);
}

void _retransmission_expired(UtcpHandle *h)
{
    // Nothing is in flight, so there is nothing to repeat: an ordinary transmit is tried and
    // neither the retry count nor the back-off changes.
    if (h->snd_nxt == h->snd_una) {
        _utcp_transmit(h);
        return;
    }
    if (h->state >= UTCP_ESTABLISHED) _utcp_cc_timeout(h);
    if (h->retransmissions < 255) h->retransmissions++;
    // The count is raised before the test, so a limit of 5 allows five retransmissions and the
    // sixth expiry in a row gives up.
    if (h->retransmissions > UTCP_RTX_LIMIT) {
        _give_up(h, h->stack->counters.rtx_giveups, true);
        return;
    }
    _utcp_retransmit_timeout(h);
    // The retransmission itself can end the connection, and a closed handle must not be armed
    // again.
    if (h->status & UTCP_ST_CLOSED) return;
    // Exponential back-off: 30 ticks become 60, then 120, up to the cap. The doubled value stays
    // in h->rto until the next round-trip sample computes it afresh.
    h->rto = h->rto * 2 < UTCP_RTO_MAX ? h->rto * 2 : UTCP_RTO_MAX;
    _utcp_rtx_arm(h, h->rto);
}

void _persist_expired(UtcpHandle *h)
{
    if (h->snd_nxt != h->snd_una) {
        h->probes = 0;
        return;
    }
    // Tested before sending: the full number of probes goes out, and each gets its waiting time,
    // before the connection is given up. The count is the same field that keepalive uses.
    if (h->probes >= UTCP_PROBE_LIMIT) {
        _give_up(h, h->stack->counters.persist_giveups, false);
        return;
    }
    _send_probe(h);
    if (h->status & UTCP_ST_CLOSED) return;
    // Still nothing in flight after the probe, so the window has not opened: wait longer next
    // time. The shift stops at its maximum while the probe count goes on towards the limit.
    if (h->snd_nxt == h->snd_una) {
        if (h->persist_shift < UTCP_PERSIST_SHIFT_MAX) h->persist_shift++;
        h->probes++;
        _utcp_persist_arm(h);
    } else {
        h->probes = 0;
        h->persist_shift = 0;
    }
}

void _rtx_fire(VclockTimer *node, void *)
{
    UtcpHandle *h = _of_node(node, offsetof(UtcpHandle, rtx_timer));
    _utcp_lock(h);
    // The armed flag and the kind are cleared before the handler runs, because the handler may arm
    // the node again. _arm_node then sees an unarmed node and takes a fresh reference, and the old
    // one is dropped below.
    h->rtx_armed = 0;
    uint8_t kind = h->timer_kind;
    h->timer_kind = 2;
    if (!(h->status & UTCP_ST_CLOSED)) {
        if (kind == 0) {
            _retransmission_expired(h);
        } else if (kind == 1) {
            _persist_expired(h);
        }
    }
    // Unlock comes before the unref, since the reference dropped may be the last one and the lock
    // is part of what it keeps alive.
    _utcp_unlock(h);
    _utcp_unref(h);  // the armed node's reference
}

void _ka_fire(VclockTimer *node, void *)
{
    UtcpHandle *h = _of_node(node, offsetof(UtcpHandle, ka_timer));
    _utcp_lock(h);
    h->ka_armed = 0;
    if (!(h->status & UTCP_ST_CLOSED) && (h->options & UTCP_OPT_KEEPALIVE) &&
        (h->state == UTCP_ESTABLISHED || h->state == UTCP_CLOSEWAIT)) {
        uint64_t idle = uint64_t{h->ka_idle} * 100u;
        // Input does not have to move this timer. When it fires, the real silence is measured and
        // only the rest is waited for: with ka_idle 2 the limit is 200 ticks, so after 150 quiet
        // ticks it is armed for 50 more.
        uint64_t quiet = UTCP_Now(h->stack) - h->last_input;
        if (quiet < idle) {
            _utcp_ka_arm(h, static_cast<uint32_t>(idle - quiet));
        } else if (h->probes < h->ka_probes) {
            _send_probe(h);
            if (!(h->status & UTCP_ST_CLOSED)) {
                h->probes++;
                _utcp_ka_arm(h, h->ka_interval * 100u);
            }
        } else {
            _give_up(h, h->stack->counters.keepalive_giveups, true);
        }
    }
    _utcp_unlock(h);
    _utcp_unref(h);
}

// Arms the node shared by retransmission and persist, so the latest kind replaces the earlier one.
// A reference is taken only on the change from unarmed to armed; arming again keeps the one
// already held.
void _arm_node(UtcpHandle *h, uint8_t kind, uint32_t ticks)
{
    if (!h->rtx_armed) _utcp_ref(h);
    h->rtx_armed = 1;
    h->timer_kind = kind;
    VCLOCK_AddTimer(h->stack->wheel, &h->rtx_timer, ticks, 0, 0, _rtx_fire, nullptr);
}

}  // namespace

// Caps only the delay handed out; h->rto keeps its own value.
uint32_t _utcp_rto_arm(const UtcpHandle *h) { return h->rto < UTCP_RTO_MAX_ARM ? h->rto : UTCP_RTO_MAX_ARM; }

void _utcp_rtx_arm(UtcpHandle *h, uint32_t ticks)
{
    _arm_node(h, 0, ticks < UTCP_RTO_MAX_ARM ? ticks : UTCP_RTO_MAX_ARM);
}

void _utcp_persist_arm(UtcpHandle *h)
{
    // The shift doubles the wait per step, then the result is clamped: an rto of 30 ticks with
    // shift 3 gives 240, if that lies between the two bounds.
    uint32_t t = h->rto << h->persist_shift;
    if (t < UTCP_PERSIST_MIN) t = UTCP_PERSIST_MIN;
    if (t > UTCP_PERSIST_MAX) t = UTCP_PERSIST_MAX;
    _arm_node(h, 1, t);
}

void _utcp_rtx_stop(UtcpHandle *h)
{
    // Kind 2 is neither of the two that _rtx_fire acts on. It is set even when the node is not
    // armed.
    h->timer_kind = 2;
    if (!h->rtx_armed) return;
    _VCLOCK_DelTimer(h->stack->wheel, &h->rtx_timer);
    h->rtx_armed = 0;
    // Gives back the reference taken on arming. The caller needs one of its own if it goes on
    // using the handle.
    _utcp_unref(h);
}

// Follows the same reference rule as _arm_node: one reference for an armed node, however often it
// is armed again.
void _utcp_ka_arm(UtcpHandle *h, uint32_t ticks)
{
    if (!h->ka_armed) _utcp_ref(h);
    h->ka_armed = 1;
    VCLOCK_AddTimer(h->stack->wheel, &h->ka_timer, ticks, 0, 0, _ka_fire, nullptr);
}

void _utcp_ka_stop(UtcpHandle *h)
{
    if (!h->ka_armed) return;
    _VCLOCK_DelTimer(h->stack->wheel, &h->ka_timer);
    h->ka_armed = 0;
    _utcp_unref(h);
}

void _utcp_delack(UtcpHandle *h)
{
    // An ACK is already pending. Keeping the first deadline stops a steady stream of segments from
    // pushing the ACK back for ever.
    if (h->options & UTCP_OPT_DELACK) return;
    h->options |= UTCP_OPT_DELACK;
    _utcp_list_join(h, UTCP_L_DELACK, UTCP_Now(h->stack) + UTCP_DELACK_TICKS);
}

void _utcp_delack_cancel(UtcpHandle *h)
{
    h->options &= ~UTCP_OPT_DELACK;
    _utcp_list_leave(h, UTCP_L_DELACK);
}

void _utcp_ack_rule(UtcpHandle *h)
{
    // Acknowledges every second advance. The first one finds no pending ACK and starts the delay;
    // the next one finds the flag set, cancels the delay and sends at once. If rcv_nxt has not
    // moved past the last ACK there is nothing to tell.
    if (!_utcp_seq_after(h->rcv_nxt, h->last_ack_sent)) return;
    if (h->options & UTCP_OPT_DELACK) {
        _utcp_delack_cancel(h);
        _utcp_ack_now(h);
    } else if (!(h->status & UTCP_ST_CLOSED)) {
        _utcp_delack(h);
    }
}

void _utcp_rtt_sample(UtcpHandle *h, uint32_t ack, uint32_t tsecr)
{
    uint32_t now = _now32(h->stack);
    int32_t m;
    // An echoed timestamp is preferred. Without one, a sample needs a running measurement and an
    // ACK that goes beyond the timed sequence number.
    if ((h->options & UTCP_OPT_TS_OK) && tsecr != 0) {
        m = static_cast<int32_t>(now - tsecr);
    } else if (h->timing_start != 0 && _utcp_seq_before(h->timed_seq, ack)) {
        m = static_cast<int32_t>(now - h->timing_start);
    } else {
        return;
    }
    // A TSecr from the future or from days ago is no measurement of this
    // path; taking it would overflow the estimator.
    if (m < 0 || m > 0xffffff) return;
    // An srtt of 0 means that no sample was taken yet, so a round trip shorter than a tick counts
    // as one.
    if (m == 0) m = 1;
    auto um = static_cast<uint32_t>(m);
    // srtt is kept times 8 and mdev times 4, to hold fractions in integers. A first sample of 10
    // gives srtt 80 and mdev 20; rttvar is 20 too, unless the minimum is larger.
    if (h->srtt == 0) {
        h->srtt = um * 8;
        h->mdev = um * 2;
        h->mdev_max = h->rttvar = um * 2 > UTCP_RTO_MIN_VAR ? um * 2 : UTCP_RTO_MIN_VAR;
        h->timed_seq = h->timing_start = 0;
    } else {
        // Adding the plain error to the scaled mean moves the mean by an eighth of it. After srtt
        // 80, a sample of 18 has error 8 and gives srtt 88, a mean of 11; mdev goes from 20 to 20
        // - 5 + 8 = 23.
        int32_t err = m - static_cast<int32_t>(h->srtt / 8);
        h->srtt = static_cast<uint32_t>(static_cast<int32_t>(h->srtt) + err);
        if (err >= 0) {
            h->mdev = h->mdev - h->mdev / 4 + static_cast<uint32_t>(err);
        } else if (static_cast<uint32_t>(-err) > h->mdev / 4) {
            // A sample far below the mean is good news and must not inflate the time-out, so it
            // gets an eighth of the usual weight. With srtt 80 and mdev 20, a sample of 2 has
            // error -8 and gives 20 + 1 - 0 = 21 rather than 23.
            h->mdev = h->mdev + static_cast<uint32_t>(-err) / 8 - h->mdev / 32;
        } else {
            h->mdev = h->mdev - h->mdev / 4 + static_cast<uint32_t>(-err);
        }
        bool raised = false;
        if (h->mdev > h->mdev_max) {
            h->mdev_max = h->mdev;
            if (h->mdev > h->rttvar) {
                h->rttvar = h->mdev;
                raised = true;
            }
        }
        // One measured window is over: let the variance decay toward this
        // window's largest deviation.
        if (!_utcp_seq_before(h->snd_una, h->timed_seq)) {
            // Growth is taken over at once, decay only a quarter at a time: rttvar 60 against a
            // largest deviation of 20 becomes 50. Since mdev_max restarts at the minimum, the
            // decay never goes below it.
            if (!raised && h->mdev_max < h->rttvar) h->rttvar -= (h->rttvar - h->mdev_max) / 4;
            h->timed_seq = h->timing_start = 0;
            h->mdev_max = UTCP_RTO_MIN_VAR;
        }
    }
    // rttvar already holds four times the deviation, so it is added unscaled. This also replaces
    // any value doubled by back-off.
    uint32_t rto = h->srtt / 8 + h->rttvar;
    h->rto = rto < UTCP_RTO_MAX ? rto : UTCP_RTO_MAX;
}

// ---------------------------------------------------------------------------
// The tick.

namespace {

void _drain_delack(UtcpStack *s, uint64_t now)
{
    // The limit bounds the work of one tick; handles beyond it stay on the list for the next. The
    // state is checked again under the handle's lock, since it may have changed after the handle
    // left the list.
    for (uint32_t i = 0; i < UTCP_DRAIN_LIMIT; i++) {
        UtcpHandle *h = _utcp_list_take_due(s, UTCP_L_DELACK, &s->lists[UTCP_L_DELACK], now);
        if (!h) return;
        _utcp_lock(h);
        if (!(h->status & UTCP_ST_CLOSED)) {
            h->options &= ~UTCP_OPT_DELACK;
            _utcp_ack_now(h);
        }
        _utcp_unlock(h);
        _utcp_unref(h);
    }
}

void _drain_establishment(UtcpStack *s, uint64_t now)
{
    for (uint32_t i = 0; i < UTCP_DRAIN_LIMIT; i++) {
        UtcpHandle *h = _utcp_list_take_due(s, UTCP_L_ESTAB, &s->lists[UTCP_L_ESTAB], now);
        if (!h) return;
        _utcp_lock(h);
        if (!(h->status & UTCP_ST_CLOSED)) {
            // The state decides who hears of the expiry. A handle that has moved on to any other
            // state just leaves the list.
            if (h->state == UTCP_SYNSENT) {
                _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
                _utcp_error_event(h, 1);
            } else if (h->state == UTCP_SYNRECEIVED) {
                // Nobody asked for this connection yet: it goes without an event.
                _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
                _utcp_release(h);
            } else if ((h->state == UTCP_ESTABLISHED || h->state == UTCP_CLOSEWAIT) && _utcp_quiet_watched(h)) {
                // A handshake that has carried nothing since its SYN holds a
                // place for nobody.
                s->counters.quiet_resets++;
                _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
                _utcp_error_event(h, 1);
            }
        }
        _utcp_unlock(h);
        _utcp_unref(h);
    }
}

void _drain_finwait2(UtcpStack *s, uint64_t now)
{
    for (uint32_t i = 0; i < UTCP_DRAIN_LIMIT; i++) {
        UtcpHandle *h = _utcp_list_take_due(s, UTCP_L_CLOSE, &s->lists[UTCP_L_CLOSE], now);
        if (!h) return;
        _utcp_lock(h);
        if (!(h->status & UTCP_ST_CLOSED) && h->state == UTCP_FINWAIT2) {
            // With no application left to inform, the handle passes to TIME-WAIT without a reset
            // or an event.
            if (h->orphan) {
                s->counters.finwait2_timeouts++;
                _utcp_migrate(h, UTCP_TIMEWAIT);
                // With a time-out of 6000 ticks and the last segment at 1000, a visit at 6500 puts
                // the handle back with the deadline 7000.
                _utcp_timewait_join(h);
            } else if (h->last_input + UTCP_FINWAIT2_TICKS > now) {
                // A half-closed connection lives on while its peer keeps
                // sending: the time-out counts from the last segment. The
                // deadline goes to the head of the list, ahead of any
                // later one; it may then be served late, never early.
                _utcp_list_join(h, UTCP_L_CLOSE, h->last_input + UTCP_FINWAIT2_TICKS);
            } else {
                // The peer fell silent without its FIN: the application must
                // not take that for the end of the stream.
                s->counters.finwait2_timeouts++;
                _utcp_send_ctrl(h, nullptr, UTCP_RST | UTCP_ACKF);
                _utcp_error_event(h, 1);
            }
        }
        _utcp_unlock(h);
        _utcp_unref(h);
    }
}

void _drain_timewait(UtcpStack *s, uint64_t now)
{
    for (uint32_t i = 0; i < UTCP_DRAIN_LIMIT; i++) {
        // TIME-WAIT has its own list head but shares the link slot of the FIN-WAIT-2 list, so a
        // handle can be on only one of the two.
        UtcpHandle *h = _utcp_list_take_due(s, UTCP_L_CLOSE, &s->timewait, now);
        if (!h) return;
        _utcp_lock(h);
        _utcp_release_end(h);
        _utcp_unlock(h);
        _utcp_unref(h);
    }
}

// Level events are delivered again at every tick while they last. The list
// is copied first: callbacks change it.
void _deliver_levels(UtcpStack *s)
{
    UtcpHandle **batch = nullptr;
    uint32_t n = 0;
    {
        MutexGuard g(&s->list_lock[UTCP_L_EVENT], __FILE_NAME__, __LINE__);
        uint32_t count = s->lists[UTCP_L_EVENT].count;
        if (count == 0) return;
        batch = new (std::nothrow) UtcpHandle *[count];
        if (!batch) return;  // the next tick tries again
        for (UtcpHandle *h = s->lists[UTCP_L_EVENT].tail; h && n < count; h = h->links[UTCP_L_EVENT].prev) {
            // The reference keeps the handle alive once the list lock is released. That lock is
            // not held while handles are locked or callbacks run.
            _utcp_ref(h);
            batch[n++] = h;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        UtcpHandle *h = batch[i];
        _utcp_lock(h);
        // The levels are computed anew under the handle's lock, as an earlier callback in this
        // batch may have changed them since the copy.
        uint32_t ev = _utcp_levels(h) & h->interest;
        if (ev && h->callback && !(h->status & UTCP_ST_CLOSED)) {
            _utcp_notify(h, static_cast<int>(ev), 0);
        } else {
            _utcp_membership(h);
        }
        _utcp_unlock(h);
        _utcp_unref(h);
    }
    delete[] batch;
}

}  // namespace

// Runs the wheel first, then the deadline lists against one common time, and level events last, so
// that callbacks see the state the timers left. Each step has a read section of its own, which
// keeps any single one short.
void UTCP_Tick(UtcpStack *s)
{
    if (!s || !s->wheel) return;
    unsigned ep = RCU_ReadLock(&s->rcu);
    VCLOCK_Tick(s->wheel);
    RCU_ReadUnlock(&s->rcu, ep);
    uint64_t now = UTCP_Now(s);
    void (*const steps[])(UtcpStack *, uint64_t) = {_drain_delack, _drain_establishment, _drain_finwait2,
                                                    _drain_timewait, _utcp_recycle_closed};
    for (auto step : steps) {
        ep = RCU_ReadLock(&s->rcu);
        step(s, now);
        RCU_ReadUnlock(&s->rcu, ep);
    }
    ep = RCU_ReadLock(&s->rcu);
    _deliver_levels(s);
    RCU_ReadUnlock(&s->rcu, ep);
}
