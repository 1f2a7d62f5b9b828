// Several UDP datagrams per system call: recvmmsg to take what waits on a
// socket in one go, sendmmsg to hand a burst over in one go, and UDP
// segmentation (UDP_SEGMENT) to send a run of equal-sized datagrams to one
// address as a single message the kernel cuts up. Each datagram on the wire
// is exactly what one sendto of it would have sent.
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
// length, and its peer (network order).
struct UdpBatchMsg {
    uint8_t *data;
    uint32_t cap;
    uint32_t len;
    uint32_t ip_net;
    uint16_t port_net;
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

// Which calls are in use (each bit set while available).
enum : uint32_t { UDPB_MMSG_RECV = 1, UDPB_MMSG_SEND = 2, UDPB_SEGMENT = 4 };
uint32_t UDPB_Features(void);
// Tests: clears feature bits as a kernel without them would (0 restores all).
void UDPB_Disable(uint32_t features);
