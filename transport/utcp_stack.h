// A user-space TCP stack that terminates connections whose IPv4 packets
// travel inside the overlay: packets come in through UTCP_Input, every packet
// the stack emits leaves through the output hook, and the application works
// on socket-like handles. Time is counted in ticks of 10 ms.
#pragma once

#include "base/hash2_utl.h"
#include "base/mbuf_utl.h"
#include "base/mutex_utl.h"
#include "base/rcu_utl.h"
#include "sys/vclock_utl.h"

#include <atomic>
#include <cstdint>

struct UtcpStack;
struct UtcpHandle;
struct UtcpListenBlock;

enum UtcpState : uint8_t {
    UTCP_CLOSED = 0,
    UTCP_LISTEN,
    UTCP_SYNSENT,
    UTCP_SYNRECEIVED,
    UTCP_ESTABLISHED,
    UTCP_CLOSEWAIT,
    UTCP_FINWAIT1,
    UTCP_CLOSING,
    UTCP_LASTACK,
    UTCP_FINWAIT2,
    UTCP_TIMEWAIT,
    UTCP_STATE_COUNT
};

enum UtcpEvent : uint8_t {
    UTCP_EV_SYN = 0,
    UTCP_EV_SYNACK,
    UTCP_EV_FIN,
    UTCP_EV_ACK,
    UTCP_EV_RST,
    UTCP_EV_NONE,
    UTCP_EV_TIMEOUT,
    UTCP_EV_COUNT
};

// Application event bits.
enum : int { UTCP_READABLE = 1, UTCP_WRITABLE = 4, UTCP_ERROR = 8 };

// Log mask bits.
enum : uint32_t {
    UTCP_LOG_ERROR = 1u << 0,
    UTCP_LOG_EVENT = 1u << 1,
    UTCP_LOG_DUMP = 1u << 2,
    UTCP_LOG_FSM = 1u << 3,
};

// Handle option bits.
enum : uint32_t {
    UTCP_OPT_DELACK = 1u << 0,
    UTCP_OPT_TOS = 1u << 1,
    UTCP_OPT_WS_OFFER = 1u << 2,
    UTCP_OPT_WS_OK = 1u << 3,
    UTCP_OPT_TS_OFFER = 1u << 4,
    UTCP_OPT_TS_OK = 1u << 5,
    UTCP_OPT_SACK = 1u << 6,
    UTCP_OPT_ABORT = 1u << 7,
    UTCP_OPT_KEEPALIVE = 1u << 8,
    UTCP_OPT_REUSE = 1u << 9,
};

// Handle status bits.
enum : uint8_t {
    UTCP_ST_ERROR = 1u << 0,
    UTCP_ST_FIN_PENDING = 1u << 1,
    UTCP_ST_COOKIE_TS = 1u << 2,
    UTCP_ST_CLOSED = 1u << 3,
    UTCP_ST_WR_SHUT = 1u << 4,  // the application shut down its writing (UTCP_Shutdown)
};

using UtcpEventFn = void (*)(UtcpHandle *h, int events, int cause, void **user_slots);
// Sends one complete IPv4 packet and owns it from then on; h is null for the
// reset that answers a closed port.
using UtcpOutputFn = int (*)(UtcpStack *s, MBuf *ip_packet, UtcpHandle *h, int reserved, uint32_t route_low,
                             uint32_t route_high);
// Nanoseconds of a monotonic clock; tests inject a virtual one.
using UtcpClockFn = uint64_t (*)(void *user);

struct UtcpAddr {
    uint16_t family;  // 2 IPv4, 10 IPv6
    uint8_t addr[16];
};

struct MBufList {
    MBuf *first;
    MBuf *last;
    uint32_t count;
};

struct UtcpQueue {
    MBuf *first;
    MBuf *last;
};

// Links of the stack's deadline and event lists.
struct UtcpLink {
    UtcpHandle *prev;
    UtcpHandle *next;
    uint8_t on;
};

struct UtcpList {
    UtcpHandle *head;
    UtcpHandle *tail;
    uint32_t count;
};

// The deadline and event lists; UTCP_L_CLOSED holds the connections their
// application has closed that no longer count against their listener, the
// oldest at the tail.
enum UtcpListKind : uint8_t {
    UTCP_L_DELACK = 0,
    UTCP_L_ESTAB,
    UTCP_L_CLOSE,
    UTCP_L_EVENT,
    UTCP_L_CLOSED,
    UTCP_L_KINDS
};

struct UtcpRtxNode {
    UtcpRtxNode *prev;
    UtcpRtxNode *next;
    uint16_t flags;  // 1 SACKED, 2 LOST, 4 RETRANS
    uint32_t start;
    MBuf *payload;
};

enum : uint16_t { UTCP_RTX_SACKED = 1, UTCP_RTX_LOST = 2, UTCP_RTX_RETRANS = 4 };

struct UtcpCounters {
    std::atomic<uint32_t> to_app, data_sent, ooo_received, old_ignored, acked, freed_send, freed_recv, input,
        checksum_errors, rtx_giveups, persist_giveups, keepalive_giveups, finwait2_timeouts;
    // Connections refused with a reset by the bound each reached, and
    // segments whose data was cut because every connection together held
    // the byte bound.
    std::atomic<uint32_t> refused_listener, refused_source, refused_memory, memory_cuts;
    // Closed connections let go before their end because too many were
    // closing, places taken back from idle connections for new ones, and
    // connections reset for carrying nothing by their establishment deadline.
    std::atomic<uint32_t> recycled, taken_back, quiet_resets;
};

// Bounds on what outside peers can make the stack keep. The defaults fit a
// router with 64 MB of memory: each connection costs its relay a few
// kilobytes besides the data it holds.
//
// A connection counts against its listener from SYN-RECEIVED until its
// application has closed it and it holds no data; from then on it only
// finishes its closing exchange (TIME-WAIT included), and the stack keeps
// at most UTCP_CLOSING_PER_LISTENER times listener_conns of those, letting
// the oldest go first. A full listener takes the place of an idle
// connection for a new one: first of one that has carried no byte yet (the
// oldest), else of the one idle longest once it has been idle
// UTCP_TAKE_BACK_IDLE_TICKS.
struct UtcpLimits {
    uint32_t listener_conns;  // connections of one listener
    uint32_t source_conns;    // of those, from one peer address
    uint32_t bytes;           // payload in all receive and send queues together
    // 1: a counted connection that has carried no byte either way by its
    // establishment deadline (75 s after its SYN) is reset; 0: it stays.
    uint32_t quiet_reset;
};
inline constexpr UtcpLimits kUtcpDefaultLimits{256, 32, 4u << 20, 1};
enum : uint32_t { UTCP_CLOSING_PER_LISTENER = 4, UTCP_TAKE_BACK_IDLE_TICKS = 3000 };

// How many connections one peer address holds on a listener; a count of 0
// is a free slot.
struct UtcpSourceCount {
    uint32_t addr;
    uint32_t count;
};

// A listener's connections, in total and by peer address: an open-addressed
// table of twice the listener's bound, so a probe always ends at a free
// slot, and the list of the connections counted, from which a full
// listener takes a place back. The listener and each connection it counts
// hold a reference, so a connection gives its place back whichever of them
// goes first.
struct UtcpConnBounds {
    std::atomic<uint32_t> refs;
    Mutex lock;
    uint32_t conns;
    uint32_t slots;  // a power of two
    UtcpSourceCount *sources;
    UtcpHandle *first;  // linked through bound_prev and bound_next
};

// A congestion algorithm: empty slots are skipped.
struct UtcpCcOps {
    void (*init)(UtcpHandle *h);
    void (*ssthresh)(UtcpHandle *h);
    void (*cong_avoid)(UtcpHandle *h, uint32_t in_flight);
    void (*set_state)(UtcpHandle *h);
    void (*acked)(UtcpHandle *h, uint32_t segments);
};

struct UtcpStack {
    RcuCtx rcu;
    Mutex bind_lock;
    Hash2Table *bind_table;
    Mutex listen_lock;
    Hash2Table *listen_table;
    Mutex conn_lock;
    Hash2Table *conn_table;
    Mutex list_lock[UTCP_L_KINDS];
    UtcpList lists[UTCP_L_KINDS];
    UtcpList timewait;  // the close list holds FIN-WAIT-2 and this one TIME-WAIT
    UtcpCounters counters;
    Mutex port_lock;
    uint32_t ports[65536 / 32];
    uint32_t log_mask;
    uint32_t default_local;  // network order
    uint8_t input_flags;     // bit0 reset closed ports, bit1 drop everything
    uint16_t wildcard_port;  // network order
    UtcpOutputFn output;
    VclockWheel *wheel;
    UtcpClockFn clock;
    void *clock_user;
    uint8_t secret[16];  // keys the initial sequence numbers and the SYN cookies
    UtcpLimits limits;
    std::atomic<uint32_t> conns;  // connections counted against their listeners
    std::atomic<uint32_t> held;   // payload bytes in every receive and send queue
};

struct UtcpHandle {
    RcuHead rcu;
    uint8_t state;
    uint8_t transparent;
    uint8_t passive;
    uint8_t role;  // 0 server, 1 client
    uint8_t family;
    uint8_t retransmissions;
    uint8_t dupacks;
    uint8_t probes;
    uint8_t persist_shift;
    uint8_t snd_shift;
    uint8_t rcv_shift;
    uint8_t wanted_shift;
    uint8_t status;
    uint8_t timer_kind;  // 0 retransmission, 1 persist, 2 nothing
    uint8_t queued;      // waiting in a listener's accept queue
    uint8_t context_flag;
    uint8_t context_flag2;
    uint8_t orphan;  // closed by the application, which left its reference to the stack
    uint16_t mss;    // 0xffff unset
    uint16_t loss_window;
    uint32_t options;
    uint32_t timed_seq, timing_start;
    uint32_t srtt;
    uint32_t bufsize;
    uint32_t snd_wnd;
    uint32_t rcv_wnd;
    uint32_t rcv_credit;
    uint32_t rcv_nxt, snd_nxt, last_ack_sent, snd_una, snd_wl1;
    uint32_t mdev, mdev_max, rttvar, rto;
    uint32_t tos;
    uint32_t ts_recent, ts_recent_stamp;
    uint64_t last_input;
    uint64_t deadline[UTCP_L_KINDS];
    uint32_t route_low, route_high;
    UtcpEventFn callback;
    void *user[4];
    void *context;
    UtcpStack *stack;
    UtcpLink links[UTCP_L_KINDS];
    Hash2Item table_link;  // listener, connection or half-open table
    Hash2Item bind_link;
    uint8_t in_table;  // 0 none, 1 listener, 2 connection, 3 half-open
    uint8_t in_bind;
    UtcpRtxNode *rtx_head, *rtx_tail;
    // The congestion block, counted in segments. The packet counters are 32
    // bits wide: one-byte segments and SACKed holes could wrap 16-bit ones.
    const UtcpCcOps *cc_ops;
    uint32_t cwnd, ssthresh;
    uint32_t packets_out, lost_out, sacked_out, retrans_out;
    uint32_t cwnd_cnt;  // the window counter of congestion avoidance and rate halving
    uint8_t ca_state;   // UTCP_CA_*
    uint32_t recovery_point;
    uint16_t local_port, peer_port;  // network order
    uint8_t local_addr[16], peer_addr[16];
    uint16_t ka_idle, ka_interval, ka_probes;
    std::atomic<uint32_t> input_busy;  // packets taken for this handle and not yet processed
    Mutex in_lock;
    UtcpQueue inq;  // input that arrived while another thread was processing
    MBuf *ooo;      // the one out-of-order segment kept, a whole IP packet
    uint32_t recv_count, send_count;
    Mutex recv_lock, send_lock, win_lock;
    // Each queue and its count change under the handle lock and the queue's
    // own lock both, so either one is enough to read them.
    UtcpQueue recvq, sendq;
    uint32_t sack_count;
    uint32_t sack[4][2];
    uint32_t interest;
    std::atomic<uint32_t> refs;
    Mutex lock;  // recursive
    VclockTimer rtx_timer;
    VclockTimer ka_timer;
    uint8_t rtx_armed, ka_armed;
    UtcpListenBlock *listen;  // listeners only
    UtcpHandle *accept_next;  // link of the accept queue
    UtcpHandle *listener;     // the listener of a half-open or queued connection
    uint8_t *syn_data;
    uint32_t syn_data_len;
    UtcpConnBounds *counted_by;  // the bounds of the listener that counts this connection
    UtcpHandle *bound_prev, *bound_next;
    uint32_t held_recv;  // payload bytes of the receive queue, counted in the stack's held bytes
    uint32_t held_send;  // payload bytes given to send and not yet acknowledged
    // Whether a byte of payload has gone either way, and the tick (low 32
    // bits) it last did, or when the connection was counted before that.
    // Written under the handle lock; a full listener reads them to choose
    // the place it takes back.
    std::atomic<uint8_t> carried;
    std::atomic<uint32_t> quiet_since;
};

struct UtcpListenBlock {
    UtcpHandle *listener;
    Hash2Table *halfopen;
    UtcpHandle *accept_first, *accept_last;
    uint32_t backlog;
    uint32_t halfopen_count;
    uint32_t accept_count;  // connections waiting in the accept queue, at most max(backlog, 1)
    // The tick until which an ACK may carry a cookie of this listener: none
    // is checked before it has sent one, so a blind sweep of ACKs cannot
    // find a valid one at leisure.
    uint64_t cookie_until;
    Mutex lock;
    UtcpConnBounds *bounds;
};

// Stack.
int UTCP_Init(UtcpStack *s);
// Releases every handle still in a table and frees the tables and the wheel.
void UTCP_Fini(UtcpStack *s);
void UTCP_SetOutputHook(UtcpStack *s, UtcpOutputFn fn);
void UTCP_SetLogMask(UtcpStack *s, uint32_t mask);
void UTCP_SetRstEnable(UtcpStack *s, int on);
void UTCP_SetWildcardPort(UtcpStack *s, uint16_t port_be);
void UTCP_SetDefaultLocal(UtcpStack *s, uint32_t addr_be);
void UTCP_SetClock(UtcpStack *s, UtcpClockFn fn, void *user);
// Sets the bounds on connections and held bytes (kUtcpDefaultLimits until
// then); listeners made before keep the size of their address table, and
// refuse what does not fit it. 0, or -13 for a bound of 0 or a per-address
// bound above the per-listener one.
int UTCP_SetLimits(UtcpStack *s, const UtcpLimits *limits);
// Connections their application has closed that count against no listener
// any more and still finish their closing exchange; 0 for null.
uint32_t UTCP_ClosingCount(UtcpStack *s);
// The current 10 ms tick.
uint64_t UTCP_Now(const UtcpStack *s);
// 0 when a handle took the packet or it was not for this stack (not TCP over
// IPv4, or a closed port while resets are off), -1 when it was dropped or
// answered with a reset, -10 when no packet buffer could be made.
int UTCP_Input(UtcpStack *s, const void *ip_packet, uint32_t len, void *reserved, uint32_t route_low,
               uint32_t route_high);
void UTCP_Tick(UtcpStack *s);

// Handles. The results named by errno are the platform's positive values.
UtcpHandle *UTCP_Socket(UtcpStack *s, int family);
// 0, -13 (null, family, passive), EINVAL (no free port) or -3 (port in use).
int UTCP_Bind(UtcpHandle *h, const UtcpAddr *addr, uint16_t port_be);
int UTCP_Listen(UtcpHandle *h, uint32_t backlog);  // 0, EINVAL or ENOMEM
UtcpHandle *UTCP_Accept(UtcpHandle *listener);
int UTCP_Connect(UtcpHandle *h, const UtcpAddr *peer, uint16_t port_be);  // 0, EINVAL, EOPNOTSUPP, ECONNREFUSED
void UTCP_Close(UtcpHandle *h);
// Ends the writing direction only, as shutdown(SHUT_WR) does: the FIN goes
// out behind everything already queued, and the handle goes on receiving
// and reporting what the peer sends (FIN-WAIT-1 and FIN-WAIT-2 deliver
// data) until the peer's FIN, which is reported as in ESTABLISHED. A
// FIN-WAIT-2 whose peer has sent nothing for 60 s is reset and reported as
// a time-out (event 8, cause 1). The application still closes the handle
// with UTCP_Close. 0 (also when already shut down), -EINVAL for null,
// -ENOTCONN outside ESTABLISHED and CLOSE-WAIT or after an error.
int UTCP_Shutdown(UtcpHandle *h);
// Bytes or EINVAL / EAGAIN as positive numbers, which collide with byte
// counts: callers that need to tell them apart use the Ex forms.
int UTCP_Recv(UtcpHandle *h, void *buf, uint32_t size);
int UTCP_Send(UtcpHandle *h, const void *data, uint32_t size);
// Bytes (0 never: an empty queue is -EAGAIN), or -EINVAL, -EAGAIN, -ENOMEM;
// sending after UTCP_Shutdown is -EPIPE.
int UTCP_RecvEx(UtcpHandle *h, void *buf, uint32_t size);
int UTCP_SendEx(UtcpHandle *h, const void *data, uint32_t size);
int UTCP_RecvPackets(UtcpHandle *h, MBufList *out);
int UTCP_SendPackets(UtcpHandle *h, MBufList *in);
// The options of UTCP_SetOption and UTCP_GetOption, with the value each
// takes. The numbers are those callers have always passed.
enum : int {
    UTCP_OPTION_SYN_DATA = 0,  // bytes sent with an active open's SYN; NULL drops them
    UTCP_OPTION_MSS =
        1,  // u16, at most 65495 (more is cut to it); length 0 and NULL: unset (read: less 12 with timestamps)
    UTCP_OPTION_TOS = 2,               // u32 type of service, IPv4 handles; length 0 or NULL clears it
    UTCP_OPTION_TCLASS = 3,            // the same for IPv6 handles
    UTCP_OPTION_BUFFER = 4,            // u32 receive buffer and send budget, at most 1073725440
    UTCP_OPTION_ABORT = 5,             // u32 1: a close sends a reset instead of a FIN; 0: it does not
    UTCP_OPTION_KEEPALIVE = 8,         // u8 1: keepalive on; any other byte: off
    UTCP_OPTION_KEEPALIVE_PARAMS = 9,  // three u16 {idle s, interval s, probes}; length 0: 7200, 75, 9
    UTCP_OPTION_REUSE = 18,            // u8 1: address reuse on; any other byte: off
};
// 0, or -1 for an unknown option or a length and value it does not take.
// Get answers UTCP_OPTION_MSS, _TOS, _TCLASS and _ABORT only.
int UTCP_SetOption(UtcpHandle *h, int option, uint32_t length, const void *value);
int UTCP_GetOption(UtcpHandle *h, int option, uint32_t *length, void *value);
void UTCP_SetCallback(UtcpHandle *h, UtcpEventFn fn);
void UTCP_SetUserData(UtcpHandle *h, int index, void *data);
void *UTCP_GetUserData(UtcpHandle *h, int index);
void UTCP_SetEvent(UtcpHandle *h, uint32_t mask);
void UTCP_AddEvent(UtcpHandle *h, uint32_t mask);
void UTCP_DelEvent(UtcpHandle *h, uint32_t mask);
uint64_t UTCP_GetTag(const UtcpHandle *h);
int UTCP_GetSockName(const UtcpHandle *h, UtcpAddr *out, uint16_t *port_be);
int UTCP_GetPeerName(const UtcpHandle *h, UtcpAddr *out, uint16_t *port_be);
void UTCP_SetContext(UtcpHandle *h, void *context);
void UTCP_SetContextFlag(UtcpHandle *h, int on);
