// What the files of the user-space TCP stack share among themselves.
#pragma once

#include "transport/utcp_stack.h"

#include <cstdint>
#include <cstring>

enum : uint32_t { UTCP_HEADROOM = 200, UTCP_RTO_MAX_ARM = 6400, UTCP_ESTAB_TICKS = 7500 };

// The largest MSS whose segments fit the 65,535 bytes an IPv4 total length
// can say: 20 bytes of IP header and 20 of TCP header come on top of it, and
// the timestamp option that data segments carry comes out of it (the
// segment size is the MSS less 12). A larger one would wrap the length.
enum : uint16_t { UTCP_MSS_MAX = 65495 };

// Packets the receive queue keeps as they came; later payloads below
// UTCP_PACK_BELOW bytes are copied behind the last one, so that segments of
// a few bytes cannot each hold a whole cluster while the application does
// not read.
enum : uint32_t { UTCP_RECV_LOOSE = 8, UTCP_PACK_BELOW = 512 };

// Timer constants, in ticks of 10 ms unless named otherwise.
enum : uint32_t {
    UTCP_DELACK_TICKS = 10,
    UTCP_FINWAIT2_TICKS = 6000,
    UTCP_TIMEWAIT_TICKS = 6000,
    UTCP_RTO_INIT = 300,
    UTCP_RTO_MAX = 12000,
    UTCP_RTO_MIN_VAR = 20,
    UTCP_PERSIST_MIN = 500,
    UTCP_PERSIST_MAX = 6000,
    UTCP_RTX_LIMIT = 12,  // the 13th expiry gives up
    UTCP_PROBE_LIMIT = 15,
    UTCP_PERSIST_SHIFT_MAX = 9,
    UTCP_DRAIN_LIMIT = 300,  // deadline-list entries handled per tick
};

// Sequence numbers compare modulo 2^32 (RFC 9293, section 3.4): a lies
// before b when the signed 32-bit distance from b to a is negative, so the
// comparison holds across the wrap as long as the two are within 2^31.
constexpr bool _utcp_seq_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool _utcp_seq_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Congestion states.
enum : uint8_t { UTCP_CA_OPEN = 0, UTCP_CA_LOSS, UTCP_CA_DISORDER, UTCP_CA_RECOVERY };

// What one acknowledgement is to the congestion step.
enum : int { UTCP_ACK_OTHER = 0, UTCP_ACK_NEW, UTCP_ACK_DUP };

// TCP flag bits.
enum : uint8_t {
    UTCP_FIN = 0x01,
    UTCP_SYN = 0x02,
    UTCP_RST = 0x04,
    UTCP_PSH = 0x08,
    UTCP_ACKF = 0x10,
    UTCP_URG = 0x20,
    UTCP_ECE = 0x40,
    UTCP_CWR = 0x80
};

// Options of one segment as parsed.
struct UtcpSegOpts {
    uint8_t has_mss, has_ws, has_sack_ok, has_ts;
    uint16_t mss;
    uint8_t ws;
    uint32_t tsval, tsecr;
    uint8_t sack_count;   // SACK blocks of the option, 0 without one
    const uint8_t *sack;  // the first block's bytes inside the header
};

// One received segment with its headers contiguous at ip (an IPv4 header of
// 20 bytes, options removed, then the TCP header).
struct UtcpSeg {
    MBuf *m;
    uint8_t *ip;
    uint8_t *tcp;
    uint32_t hlen;  // TCP header length
    uint32_t len;   // payload length
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t win;
    uint32_t saddr, daddr;
    uint16_t sport, dport;  // network order
    uint32_t route_low, route_high;
    uint8_t cut;  // data past the receive window was cut off: the peer gets an ACK now
};

// Four bytes as they lie in memory, from wherever they lie: an address kept
// in network order stays in network order.
inline uint32_t _utcp_word(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Logging and texts (utcp_stack.cpp).
void _utcp_log(const UtcpStack *s, uint32_t bit, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
const char *_utcp_conn_text(const UtcpHandle *h, char *buf, uint32_t size);  // 128 bytes
const char *_utcp_role(const UtcpHandle *h, bool capital);
const char *_utcp_state_name(int state);
const char *_utcp_event_name(int ev);
void _utcp_migrate(UtcpHandle *h, int state);
// The text of an IPv4 TCP packet for the dumps of log bit 2 (256 bytes).
const char *_utcp_dump(const uint8_t *ip, uint32_t len, char *buf, uint32_t size);

// References and handles (utcp_table.cpp).
void _utcp_ref(UtcpHandle *h);
void _utcp_unref(UtcpHandle *h);
UtcpHandle *_utcp_new_handle(UtcpStack *s, int family, int passive);
void _utcp_wanted_shift(UtcpHandle *h);
uint16_t _utcp_family_mss(const UtcpHandle *h);
uint32_t _utcp_seg_size(const UtcpHandle *h);  // 0 when the MSS leaves no room
void _utcp_lock(UtcpHandle *h);
void _utcp_unlock(UtcpHandle *h);

// Tables and lists (utcp_table.cpp).
// The locks and the bind, listener and connection tables of a new stack:
// false when a table could not be made (the rest is still set up, so that
// _utcp_tables_fini undoes it).
bool _utcp_tables_init(UtcpStack *s);
// Releases every handle still in a table or a list, then frees the tables.
void _utcp_tables_fini(UtcpStack *s);
void _utcp_conn_insert(UtcpHandle *h);
void _utcp_listen_insert(UtcpHandle *h);
void _utcp_bind_insert(UtcpHandle *h);
void _utcp_bind_remove(UtcpHandle *h);
void _utcp_table_remove(UtcpHandle *h);
void _utcp_halfopen_insert(UtcpHandle *lst, UtcpHandle *h);
// A listener's block: its half-open table of max(8, min(backlog, 2^20))
// buckets rounded up to a power of two, and its empty accept queue. Null
// when memory runs out.
UtcpListenBlock *_utcp_listen_block_new(UtcpHandle *lst, uint32_t backlog);
UtcpHandle *_utcp_find_conn(UtcpStack *s, uint16_t lport, uint16_t pport, uint32_t laddr, uint32_t paddr);
UtcpHandle *_utcp_find_listener(UtcpStack *s, uint16_t lport, uint32_t laddr);
UtcpHandle *_utcp_find_halfopen(UtcpHandle *lst, uint16_t lport, uint16_t pport, uint32_t laddr, uint32_t paddr);
void _utcp_list_join(UtcpHandle *h, int kind, uint64_t deadline);
void _utcp_list_leave(UtcpHandle *h, int kind);
// Unlinks the oldest entry of a deadline list when it is due, in the same
// hold of the list lock as the check: released in between, another thread
// could take the entry off or put it back with a later deadline first. The
// list's reference passes to the caller.
UtcpHandle *_utcp_list_take_due(UtcpStack *s, int kind, UtcpList *l, uint64_t now);
void _utcp_timewait_join(UtcpHandle *h);
// Unlinks the oldest entry of a list while it holds more than keep entries;
// the list's reference passes to the caller.
UtcpHandle *_utcp_list_take_over(UtcpStack *s, int kind, uint32_t keep);
// Entries of a list, read under its lock.
uint32_t _utcp_list_count(UtcpStack *s, int kind);

// Timers (utcp_timer.cpp). Every arm of the retransmission node is cut to
// UTCP_RTO_MAX_ARM; the node fires ticks + 1 ticks later.
void _utcp_rtx_arm(UtcpHandle *h, uint32_t ticks);  // as the retransmission timer (kind 0)
void _utcp_rtx_stop(UtcpHandle *h);
// Arms the node as the persist timer: clamp(RTO << persist shift, 500, 6000).
void _utcp_persist_arm(UtcpHandle *h);
uint32_t _utcp_rto_arm(const UtcpHandle *h);  // min(RTO, 6400)
void _utcp_ka_arm(UtcpHandle *h, uint32_t ticks);
void _utcp_ka_stop(UtcpHandle *h);
void _utcp_delack(UtcpHandle *h);  // schedules a delayed ACK unless one is pending
void _utcp_delack_cancel(UtcpHandle *h);
// After in-order data: nothing when all is acknowledged, an ACK now when a
// delayed one was pending (every second segment), else a delayed ACK.
void _utcp_ack_rule(UtcpHandle *h);
// Takes a round-trip sample for an acknowledgement that newly covers data
// (ack is the segment's acknowledgement number, tsecr its TSecr or 0) and
// recomputes the RTO.
void _utcp_rtt_sample(UtcpHandle *h, uint32_t ack, uint32_t tsecr);

// Congestion control (utcp_cc.cpp).
uint32_t _utcp_in_flight(const UtcpHandle *h);  // out + retransmitted - lost - sacked, never below 0
void _utcp_cc_init(UtcpHandle *h);              // on entering ESTABLISHED
// The per-ACK step, after the retransmission queue was cleaned: kind is
// UTCP_ACK_NEW, UTCP_ACK_DUP or UTCP_ACK_OTHER, acked the entries the
// cleaning freed and in_flight the packets in flight before it.
void _utcp_cc_ack(UtcpHandle *h, int kind, uint32_t acked, uint32_t in_flight);
void _utcp_cc_timeout(UtcpHandle *h);  // a retransmission time-out: state Loss, everything LOST
void _utcp_cc_set_state(UtcpHandle *h, uint8_t state);
void _utcp_cwnd_reduce(UtcpHandle *h);  // rate halving
extern const UtcpCcOps g_utcp_cc_algorithms[1];

// Ports (utcp_table.cpp).
int _utcp_port_reserve(UtcpStack *s, uint16_t port_be);  // 0 or -3
uint16_t _utcp_port_ephemeral(UtcpStack *s);             // 0 none free
void _utcp_port_release(UtcpStack *s, uint16_t port_be);

// Events (utcp_stack.cpp).
uint32_t _utcp_levels(UtcpHandle *h);
void _utcp_membership(UtcpHandle *h);
void _utcp_notify(UtcpHandle *h, int events, int cause);

// State machine.
void _utcp_fsm_init();
int _utcp_flag_event(uint8_t flags);
int _utcp_dispatch(UtcpHandle *h, MBuf *m, uint32_t route_low, uint32_t route_high);
void _utcp_release(UtcpHandle *h);
// The FIN of an application's close, from ESTABLISHED or CLOSE-WAIT once
// nothing is left to send: the retransmission timer armed with min(RTO,
// 6400), keepalive stopped, FIN|ACK sent, then the state next.
void _utcp_send_fin(UtcpHandle *h, int next);
// Releases and drops the reference an application close left to the stack.
void _utcp_release_app(UtcpHandle *h);
// The same at the orderly end of a connection (LAST-ACK, TIME-WAIT): an
// application that shut down its sending and still holds the handle first
// hears the end (event 8 without the error bit).
void _utcp_release_end(UtcpHandle *h);
void _utcp_error_event(UtcpHandle *h, int cause);
int _utcp_parse_options(const uint8_t *tcp, uint32_t hlen, bool syn, UtcpSegOpts *o);
// Runs the cell of the segment's event in the handle's state; the cell owns
// the packet. 0, or -1 when the segment was dropped.
int _utcp_run(UtcpHandle *h, UtcpSeg *g);

// Output.
uint32_t _utcp_isn(const UtcpStack *s, uint32_t laddr, uint32_t paddr, uint16_t lport, uint16_t pport);
uint32_t _utcp_cookie_make(const UtcpStack *s, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                           uint32_t peer_isn, uint16_t mss);
// The MSS carried by a valid cookie, 0 when it is forged, wrongly keyed or stale.
uint16_t _utcp_cookie_check(const UtcpStack *s, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                            uint32_t seq, uint32_t ack);
MBuf *_utcp_build_ctrl(UtcpHandle *h, MBuf *reuse, uint8_t flags, bool probe);
MBuf *_utcp_build_data(MBuf *payload, UtcpHandle *h, uint32_t seq);
int _utcp_output(UtcpHandle *h, MBuf *m);
int _utcp_send_ctrl(UtcpHandle *h, MBuf *reuse, uint8_t flags);  // 0, -12 or the hook's result
int _utcp_ack_now(UtcpHandle *h);
void _utcp_transmit(UtcpHandle *h);
uint32_t _utcp_clean_rtx(UtcpHandle *h, uint32_t n);
// Retransmission after a time-out, by state: the LOST entries below the
// recovery point, a SYN, a SYN-ACK or a FIN.
void _utcp_retransmit_timeout(UtcpHandle *h);
// One segment during recovery: the LOST head, else with SACK the first
// untouched hole below the highest SACKed entry.
void _utcp_retransmit_one(UtcpHandle *h);
void _utcp_free_rtx(UtcpHandle *h);

// Input.
// 1 parsed, 0 not TCP over IPv4, -1 malformed. The packet is trimmed to the
// IP total length and its IP options are removed.
int _utcp_parse_seg(MBuf *m, UtcpSeg *g);
// Cuts the data of a segment that lies past the right edge of the receive
// window (a FIN behind it goes too) and marks the segment as cut; at a zero
// window no data is left, while the ACK, a FIN at rcv_nxt and the window
// probe itself are still processed. True when something was cut.
bool _utcp_trim_to_window(UtcpHandle *h, UtcpSeg *g);
// The TCP checksum of an IPv4 packet whose TCP segment (len bytes) starts
// 20 bytes in, over however many pieces the packet buffer holds it in: as
// TCP_Checksum gives it, 0 for a valid segment.
uint16_t _utcp_tcp_checksum(const MBuf *m, uint32_t len, uint32_t src, uint32_t dst);
// Frees the out-of-order segment and the input queue of a handle.
void _utcp_input_free(UtcpHandle *h);
// The RST|ACK that refuses a segment (RFC 9293 3.10.7.1): its sequence is
// the segment's acknowledgement, it acknowledges the segment's sequence + 1;
// a reset itself is never answered.
void _utcp_reset_reply(UtcpStack *s, const UtcpSeg &g);

// Bounds (utcp_limit.cpp).
enum : int { UTCP_ADMIT_OK = 0, UTCP_ADMIT_LISTENER, UTCP_ADMIT_SOURCE, UTCP_ADMIT_MEMORY };
// The connection bounds of a new listen block, sized by the stack's limits;
// false when memory runs out.
bool _utcp_bounds_init(const UtcpStack *s, UtcpListenBlock *lb);
// Drops the listen block's reference on its bounds.
void _utcp_bounds_fini(UtcpListenBlock *lb);
// Whether one more connection from saddr fits the listener's bounds, and
// when h is given and it does, h is counted against them. UTCP_ADMIT_*.
int _utcp_admit(UtcpHandle *l, uint32_t saddr, UtcpHandle *h);
// Counts the refusal and answers the segment with a reset.
void _utcp_refuse(UtcpStack *s, const UtcpSeg &g, int why);
// Gives back the connection's place on its listener; nothing when it has none.
void _utcp_uncount(UtcpHandle *h);
// Whether a full listener has a place to take back for a new connection
// (never while the byte bound is reached).
bool _utcp_can_take_back(UtcpHandle *l);
// Takes back the place of the listener's connection that holds it least
// usefully (see UtcpLimits): a half-open one is reset and let go without an
// event, another reset with the error event (cause 1). True when a place
// was freed; nothing while the byte bound is reached. Called under the
// listener's handle lock.
bool _utcp_take_back(UtcpHandle *l);
// Marks that a byte of payload went either way: the connection is no
// longer an idle handshake and leaves the establishment deadline.
void _utcp_carried(UtcpHandle *h);
// Whether the establishment deadline of a counted connection runs on
// after its handshake, until it carries a byte.
bool _utcp_quiet_watched(const UtcpHandle *h);
// A connection its application has closed gives its place back once it
// holds no data, and joins the closing connections of the stack.
void _utcp_closed_settle(UtcpHandle *h);
// The tick's step that lets the oldest closing connections go while there
// are more than their bound.
void _utcp_recycle_closed(UtcpStack *s, uint64_t now);
// Payload bytes entering and leaving one of the handle's two queues
// (&h->held_recv or &h->held_send); leaving is capped at what is held.
void _utcp_hold(UtcpHandle *h, uint32_t *part, uint32_t n);
void _utcp_unhold(UtcpHandle *h, uint32_t *part, uint32_t n);
// Whether the application may queue more to send: always while the handle
// holds nothing unacknowledged, so every connection keeps moving whatever
// the others hold, else while all connections hold less than the bound.
bool _utcp_may_send(const UtcpHandle *h);
// Cuts the data of a segment that would take the held bytes past the bound,
// unless the receive queue is empty (the same reason as above); true when
// something was cut.
bool _utcp_trim_to_memory(UtcpHandle *h, UtcpSeg *g);
// Cuts the segment's data from sequence right on (a FIN behind it goes too)
// and marks the segment as cut.
void _utcp_cut_after(UtcpSeg *g, uint32_t right);
