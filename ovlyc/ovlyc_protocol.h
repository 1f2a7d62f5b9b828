// The binary control protocol (link types 1 and 2), the 5-second control
// step that drives the login and the keepalives, and the module reset.
//
// A binary control message is a 24-byte link header, a 16-bit opcode in
// network order at offset 24 and fields at fixed offsets from the start of
// the datagram:
//   0     to the relay server, 26 bytes (keepalive, destination 0)
//   6     to the server, 36 bytes: 32 the peer's overlay address (info request)
//   7     from the server: 26 port, 28 public address, 32 overlay address (detect order)
//   8     to a peer, 36 bytes: 28 the peer's overlay address, 32 our own (detect request)
//   9     type 2 back to the requester: 28 and 32 copied (detect reply)
//   12    to the server, 32 bytes (neighbour external-address request)
//   13    from the server: 26 count, 28 version, 12-byte entries from 32
//   1026  from the server or the relay: forward the datagram to 28:26
//
// Login states: stopped (not started) -> logging in (no network id: each
// step sends "VpcReq") -> waiting for an address (each step "TunIPReq") ->
// online (relay keepalive, periodic text requests, "PortMappingReq").
#pragma once

#include <cstdint>

struct VBuf;

enum : uint16_t {
    OVLYC_OP_KEEPALIVE = 0,
    OVLYC_OP_INFO_REQ = 6,
    OVLYC_OP_DETECT_ORDER = 7,
    OVLYC_OP_DETECT_REQ = 8,
    OVLYC_OP_DETECT_REPLY = 9,
    OVLYC_OP_NEIP_REQ = 12,
    OVLYC_OP_NEIP = 13,
    OVLYC_OP_FORWARD = 1026,
};

enum : uint32_t {
    OVLYC_CTRL_KEEPALIVE_LEN = 26,
    OVLYC_CTRL_PEER_LEN = 36,  // opcodes 6 to 9
    OVLYC_CTRL_NEIP_LEN = 32,
    OVLYC_NEIP_ENTRY_LEN = 12,
    OVLYC_RELAY_KEEPALIVE_SEC = 5,
};

extern "C" {
// Registers the control step in the 5-second slots: 0.
int OVLYC_PROTOCOL_Init(void);
// The 5-second step, and the same step at once (after a change of the
// settings, "start", a granted login, a reset, or a packet to send before
// the login): 0.
int ovlyc_protocol_timer(void);
int ovlyc_protocol_kick(void);
// Link types 1 and 2 from the receive dispatcher (header checked and
// unscrambled): 0, or -1 for a datagram too short for its opcode or a short
// detect request, -14 for a message its sender may not send.
int ovlyc_protocol_input(uint32_t addr, uint16_t port, VBuf *vb);
// Drops the login and logs in again: the result of the final kick.
int ovlyc_reset(void);

// The senders (the send result).
int _ovlyc_vht_request_info(uint32_t peer);
int _ovlyc_protocol_send_detect_req(uint32_t peer, uint32_t ip, uint16_t port);
// The peer table's path check: a sealed echo request to peer at ip:port.
int _ovlyc_protocol_send_check(uint32_t peer, uint32_t ip, uint16_t port, uint64_t nonce);
int _ovlyc_protocol_send_neip_req(void);
// Forgets the relay keepalive's time (tests).
void OVLYC_PROTOCOL_ResetState(void);
}
