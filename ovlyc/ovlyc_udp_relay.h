// The UDP relay: datagrams of outside users that public nodes forward, as
// link type 7 (the local destination named in the link header) or as whole
// UDP/IPv4 packets inside link type 6 (host forwarding of UDP). Each user
// address and port gets one local UDP socket for 60 seconds from its first
// datagram; answers go back through the public node that forwarded last.
//
// Only published destinations are reached: type 7 only to an enabled UDP
// rule's resolved target, inner UDP only while host forwarding is announced.
#pragma once

#include "base/vbuf_utl.h"
#include "framework/dm_map.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_UR_MAX = 1024,
    OVLYC_UR_BUCKETS = 512,
    OVLYC_UR_SEC = 60,        // an entry lives this long from its creation
    OVLYC_UR_BUF = 65408,     // largest answer relayed
    OVLYC_UR_HEADROOM = 128,  // room for the link, IPv4 and UDP headers
    OVLYC_UR_F_INNER = 1,     // flags: inner UDP (set) or link type 7
};
#define OVLYC_UR_MAP "ovlyc.ur"

struct OvlycUdpRelayEntry {
    DataMapRecordHeader hdr;
    uint32_t user_addr;  // key: network order
    uint16_t user_port;  // key: network order
    uint16_t pad;        // key: zero
    int32_t fd;
    uint32_t pn_addr;  // network order, of the last forwarded datagram
    // Low half the node's port, high half link header bytes 22-23 (type 7)
    // or the requested destination port (inner UDP), each as on the wire.
    uint32_t ret;
    uint32_t req_dst;  // inner UDP: the requested destination (network order)
    uint8_t flags;
    uint64_t created;  // OVLYC_MAIN_Now
};

extern "C" {
// The map and the 10 ms expiry: 0, or -1 (recorded) when the map cannot be
// made.
int OVLYC_UR_Init(void);
// Link type 7 (the whole datagram with its header): the send result, 0
// when no entry could be had, -14 for a destination that no enabled UDP
// rule targets, -1 malformed or without a first sender.
int OVLYC_UR_InputLink(uint32_t pn_addr, uint16_t pn_port, uint32_t user_addr, uint16_t user_port, VBuf *dgram);
// Link type 6 carrying UDP (the inner IPv4 packet): the send result, 0 when
// no entry could be had, -1 without a UDP header, -14 while host forwarding
// is not announced.
int OVLYC_UR_InputInner(uint32_t pn_addr, uint16_t pn_port, VBuf *pkt);
// The expiry step: entries removed.
int OVLYC_UR_Expire(void);
// Entries present.
uint32_t OVLYC_UR_Count(void);
// Every entry removed (tests).
void OVLYC_UR_Clear(void);
}

// The read event of an entry's socket (the user's address and port name
// it): one datagram back toward the user. 0 when nothing came or no entry.
int ovlyc_ur_answer(uint32_t user_addr, uint16_t user_port);
// The local socket of a user's entry, -1 when none (tests).
int ovlyc_ur_socket(uint32_t user_addr, uint16_t user_port);
