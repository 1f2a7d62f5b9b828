// The retransmission core of the reliable-UDP transport: the KCP ARQ
// (sequence numbers, cumulative and selective acknowledgement, smoothed RTO,
// fast resend, window probing, congestion window) over 40-byte big-endian
// segment headers that carry 64-bit conversation ids on both ends.
//
// The core never touches a socket: a flush hands packed datagrams to the
// connection's output function, and the connection layer (kcp_conn) feeds it
// received datagrams. One connection is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct KcpConn;

// Segment header, every field big-endian:
//   0 dst_conv u64, 8 src_conv u64, 16 cmd u8, 17 frg u8, 18 wnd u16,
//   20 ts u32, 24 sn u32, 28 una u32, 32 len u32, 36 four zero bytes.
enum : uint32_t {
    KCP_OVERHEAD = 40,
    KCP_CMD_PUSH = 81,
    KCP_CMD_ACK = 82,
    KCP_CMD_WASK = 83,
    KCP_CMD_WINS = 84,
    // Connection-layer messages (kcp_conn).
    KCP_CMD_SYN = 85,
    KCP_CMD_SYNACK = 86,
    KCP_CMD_CONNACK = 87,
    KCP_CMD_KEEPALIVE = 88,
    KCP_CMD_RST = 89,

    KCP_MTU_DEF = 1400,
    KCP_MTU_MIN = 50,
    KCP_WND_SND = 32,
    KCP_WND_RCV = 128,
    KCP_RTO_NDL = 30,
    KCP_RTO_MIN = 100,
    KCP_RTO_DEF = 200,
    KCP_RTO_MAX = 60000,
    KCP_INTERVAL = 100,
    KCP_THRESH_INIT = 2,
    KCP_THRESH_MIN = 2,
    KCP_DEADLINK = 20,
    KCP_FASTACK_LIMIT = 5,
    KCP_PROBE_INIT = 7000,
    KCP_PROBE_LIMIT = 120000,
    KCP_ASK_SEND = 1,  // probe bit: send a window probe
    KCP_ASK_TELL = 2,  // probe bit: answer with our window
};

// Sends one datagram. conn is the sending connection and user its ARQ user
// pointer; for a reset answering a datagram that found no connection (or a
// wrong source) conn is null and user points at a KcpAddr of the sender.
using KcpOutputFn = int (*)(const void *datagram, int len, KcpConn *conn, void *user);
using KcpLogFn = void (*)(const char *text, KcpConn *conn, void *user);

struct KcpQueue {
    KcpQueue *next;
    KcpQueue *prev;
};

// One queued or buffered fragment; its payload follows the record.
struct KcpSegment {
    KcpQueue node;
    uint64_t own_conv;   // written as src_conv
    uint64_t peer_conv;  // written as dst_conv
    uint32_t cmd, frg, wnd, ts, sn, una, len;
    uint32_t resendts, rto, fastack, xmit;
};

// The ARQ half of a KcpConn (the published control block without its
// conversation id, which the connection half keeps as 64 bits).
struct KcpArq {
    uint32_t mtu, mss;
    int32_t state;  // 0 normal, -1 dead link
    uint32_t snd_una, snd_nxt, rcv_nxt;
    uint32_t ts_recent, ts_lastack, ssthresh;
    int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
    uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
    uint32_t current, interval, ts_flush, xmit;
    uint32_t nrcv_buf, nsnd_buf;
    uint32_t nrcv_que, nsnd_que;
    uint32_t nodelay, updated;
    uint32_t ts_probe, probe_wait;
    uint32_t dead_link, incr;
    KcpQueue snd_queue, rcv_queue, snd_buf, rcv_buf;
    uint32_t *acklist;  // (sn, ts) pairs
    uint32_t ackcount, ackblock;
    void *user;
    uint8_t *buffer;  // packing buffer, 3 x (mtu + 40)
    int32_t fastresend, fastlimit, nocwnd, stream;
    int32_t logmask;
    KcpOutputFn output;
    KcpLogFn writelog;
};

// Log mask bits of the published algorithm.
enum : int32_t {
    KCP_LOG_OUTPUT = 1,
    KCP_LOG_INPUT = 2,
    KCP_LOG_SEND = 4,
    KCP_LOG_RECV = 8,
    KCP_LOG_IN_DATA = 16,
    KCP_LOG_IN_ACK = 32,
    KCP_LOG_IN_PROBE = 64,
    KCP_LOG_IN_WINS = 128,
    KCP_LOG_OUT_DATA = 256,
    KCP_LOG_OUT_ACK = 512,
    KCP_LOG_OUT_PROBE = 1024,
    KCP_LOG_OUT_WINS = 2048,
};

// A whole zeroed KcpConn with the ARQ defaults and the own id; null when an
// allocation fails (nothing stays allocated).
KcpConn *ikcp_create(uint64_t own_conv, void *user);
// Frees every segment, the packing buffer, the ack list and the record.
void ikcp_release(KcpConn *conn);
// Bytes queued; -1 len < 0; -2 too many fragments (at least snd_wnd; in
// stream mode the bytes already appended to the last segment are returned
// instead when there are some); -10 out of memory, with nothing queued.
int ikcp_send(KcpConn *conn, const void *buf, int len);
// Message length; -1 queue empty; -2 no complete message; -3 buf too small.
// A negative len peeks into a buffer of -len bytes.
int ikcp_recv(KcpConn *conn, void *buf, int len);
int ikcp_peeksize(const KcpConn *conn);  // -1 when no complete message
// 0; -1 short datagram, wrong dst_conv or src_conv 0; -2 len overruns the
// datagram; -3 unknown command. Segments before a failing one stay processed.
int ikcp_input(KcpConn *conn, const void *data, int size);
void ikcp_update(KcpConn *conn, uint32_t current);
void ikcp_flush(KcpConn *conn);
uint32_t ikcp_check(const KcpConn *conn, uint32_t current);
// 0; -1 mtu below 50; -2 no memory for the new packing buffer (the old stays).
int ikcp_setmtu(KcpConn *conn, int mtu);
int ikcp_interval(KcpConn *conn, int interval);
int ikcp_nodelay(KcpConn *conn, int nodelay, int interval, int resend, int nc);
int ikcp_wndsize(KcpConn *conn, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const KcpConn *conn);
int ikcp_output(KcpConn *conn, const void *data, int size);
// Process-wide; set before any connection exists. Null restores malloc/free.
void ikcp_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *));

// The update as the connection layer runs it: 1 when the connection may be
// gone (a dead link released it or a callback ran), else 0.
int ikcp_update_checked(KcpConn *conn, uint32_t current);

// Header fields of a raw datagram (no length check: at least 16 bytes).
uint64_t KCP_ReadU64(const uint8_t *p);
void KCP_WriteU64(uint8_t *p, uint64_t v);
uint32_t KCP_ReadU32(const uint8_t *p);
void KCP_WriteU32(uint8_t *p, uint32_t v);
