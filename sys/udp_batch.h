// Several UDP datagrams per system call: recvmmsg to take what waits on a
// socket in one go, sendmmsg to hand a burst over in one go, and UDP
// segmentation (UDP_SEGMENT) to send a run of equal-sized datagrams to one
// address as a single message the kernel cuts up. Each datagram on the wire
// is exactly what one sendto of it would have sent. On the receiving side a
// socket may let the kernel join such a run back (UDP_GRO): one message then
// holds several datagrams back to back, all of one size but the last, which
// UDPB_Datagrams and UDPB_Datagram take apart again.
//
// Where the kernel lacks a call (older kernels, the router's), the first
// refusal switches the process to the plain calls for good, silently: one
// recvfrom or sendto per datagram.
#pragma once

#include <cstdint>

enum : uint32_t {
    UDPB_BATCH_MAX = 64,         // datagrams one call takes or sends at most
    UDPB_SEGMENT_BYTES = 65000,  // bytes of one segmented message at most
};

// One datagram: where its bytes are (cap bytes of room when receiving), its
// length, and its peer (network order). A received message may instead be a
// joined run (seg non-zero): datagrams of seg bytes back to back, the last
// one possibly shorter.
struct UdpBatchMsg {
    uint8_t *data;
    uint32_t cap;
    uint32_t len;
    uint32_t ip_net;
    uint16_t port_net;
    uint16_t flags = 0;  // received: UDPB_RX_* below
    uint32_t seg = 0;    // received: the size of each datagram of a joined run; 0 for one datagram
};

enum : uint16_t {
    UDPB_RX_CUT = 1,  // the message was longer than its room: the rest is lost
    UDPB_RX_ODD = 2,  // the kernel's note of the run's size was missing, cut or not one we can read
};

// Receives up to count (at most UDPB_BATCH_MAX) datagrams from the
// non-blocking socket, each into its message's room (a longer one is cut,
// as recvfrom cuts it) with its length and sender filled in: the number
// received, 0 when nothing waits, -1 on another error.
int UDPB_Recv(int fd, UdpBatchMsg *msgs, uint32_t count);

// Sends count (at most UDPB_BATCH_MAX) datagrams in order: the number the
// kernel took. A datagram the kernel refuses (a full buffer, an unreachable
// peer) is passed over and the rest still go, as separate sendto calls
// would have done.
int UDPB_Send(int fd, const UdpBatchMsg *msgs, uint32_t count);

// Asks the kernel to join runs of equal datagrams from one sender on this
// socket (UDP_GRO): 1 when granted; 0 when refused, and then no later socket
// asks again. Receives on such a socket need room for a whole run
// (UDPB_RUN_MAX) in each message, or a longer run is cut and lost.
int UDPB_EnableGro(int fd);
enum : uint32_t { UDPB_RUN_MAX = 65536 };

// The datagrams a received message holds, in order: 1 for a single one, one
// per seg bytes for a joined run; 0 when a run cannot be taken apart without
// guessing (cut short, or its size note missing or unreadable), so that it is
// dropped whole rather than split at the wrong places. A single datagram that
// was cut counts as one, cut, as recvfrom would have given it.
uint32_t UDPB_Datagrams(const UdpBatchMsg &msg);
// Datagram k (below UDPB_Datagrams) of a received message: its first byte,
// and its length in *len.
uint8_t *UDPB_Datagram(const UdpBatchMsg &msg, uint32_t k, uint32_t *len);

// Which calls are in use (each bit set while available).
enum : uint32_t { UDPB_MMSG_RECV = 1, UDPB_MMSG_SEND = 2, UDPB_SEGMENT = 4, UDPB_GRO = 8 };
uint32_t UDPB_Features(void);
// Tests: clears feature bits as a kernel without them would (0 restores all).
void UDPB_Disable(uint32_t features);
