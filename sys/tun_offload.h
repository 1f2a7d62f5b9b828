// TUN offloads: a device opened with a virtio-net header in front of every
// packet lets the kernel hand over a whole run of one TCP connection (up to
// 64 KiB, TSO) in one read and leave the checksums to whoever finishes them.
// The reader cuts such a run back into packets of the tunnel's MTU, each
// with its own IP and TCP header and checksums, before they are encrypted,
// so peers receive exactly the datagrams they would without the offload.
//
// Kernels that refuse the header or the offloads (older ones, the router's)
// get the plain device: the open reports which one it made, and everything
// else works on either.
#pragma once

#include "sys/tun_linux.h"

#include <cstdint>

enum : uint32_t {
    TUNOFF_HDR_LEN = 10,     // the virtio-net header before every packet
    TUNOFF_RUN_MAX = 65536,  // longest packet the kernel hands over with TSO
    TUNOFF_GSO_NONE = 0,     // header gso_type: one ordinary packet
    TUNOFF_GSO_TCPV4 = 1,    // a TCP/IPv4 run to be cut at gso_size
    TUNOFF_NEEDS_CSUM = 1,   // header flag: the checksum at csum_start+csum_offset is to be finished
};

// The header's fields. The kernel writes them in the host's byte order (the
// legacy virtio layout, which the device keeps unless told otherwise).
struct TunOffHdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};

// Opens a TUN interface as TUNOS_Open does, asking for the header with
// checksum and TCP/IPv4 segmentation offloads. *offload is 1 when granted
// (every read then starts with the header and every write must carry one),
// 0 when the kernel refused and a plain device was opened instead.
TunHandle TUNOS_OpenOffload(char *name, uint32_t size, int *offload);
// Tests: 1 makes TUNOS_OpenOffload behave as on a kernel without offloads.
void TUNOFF_ForcePlain(int on);

// Reads the header at the front of buf (len bytes): 0, or -1 when shorter.
int TUNOFF_ParseHdr(const uint8_t *buf, uint32_t len, TunOffHdr *hdr);
// Writes one packet behind a header that asks nothing of the kernel:
// write()'s result less the header, or -1.
int TUNOFF_Write(TunHandle fd, const void *pkt, uint32_t len);

// Receives each packet cut from a run: the packet lies at block + offset,
// len bytes, inside a block of capacity bytes that the receiver may change
// in place (the bytes before offset are head room). It is reused for the
// next packet once the call returns.
typedef void (*TunOffEmit)(void *ctx, uint8_t *block, uint32_t capacity, uint32_t offset, uint32_t len);

// Turns one packet read behind its header into the packets a device without
// offloads would have given, in order: an ordinary one has its checksum
// finished in place (it lies at pkt, with its head room before it in the
// caller's block); a TCP/IPv4 run is cut into segments of gso_size bytes of
// payload, each built in scratch (scratch_cap bytes, head room bytes before
// the packet). Returns the packets emitted, or -1 for a packet that cannot
// be one (a kind not offered, headers that do not fit, a checksum position
// outside the packet); nothing is emitted then.
int TUNOFF_Split(const TunOffHdr &hdr, uint8_t *block, uint32_t capacity, uint32_t offset, uint32_t len,
                 uint8_t *scratch, uint32_t scratch_cap, uint32_t headroom, TunOffEmit emit, void *ctx);

// Joins consecutive TCP/IPv4 segments of one connection, as the kernel's
// GRO would, into one run that a device with offloads takes in one write
// (the kernel then sees one large segment, as from a fast network card).
// Only segments whose checksums are right are joined: the run's checksum is
// left to the kernel, which trusts it.
struct TunOffJoin {
    uint32_t len;       // bytes of the run held in buf after the header; 0: none
    uint32_t hlen;      // its IP and TCP header bytes
    uint32_t seg;       // payload bytes of its first segment
    uint32_t count;     // segments joined
    uint32_t next_seq;  // sequence number the next segment must carry
    int closed;         // a shorter or pushed segment ended it
    alignas(8) uint8_t buf[TUNOFF_HDR_LEN + TUNOFF_RUN_MAX];
};

// Takes one packet for the device fd: held in the run (joined, or starting
// a new run after the old one was written), or written at once when it
// cannot be joined. The packet's length, or the failed write's result.
int TUNOFF_JoinWrite(TunOffJoin *j, TunHandle fd, const uint8_t *pkt, uint32_t len);
// Writes the run held, if any: 0, or the failed write's result.
int TUNOFF_JoinFlush(TunOffJoin *j, TunHandle fd);
