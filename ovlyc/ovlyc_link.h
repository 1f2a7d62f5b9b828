// The overlay link layer's path: the senders of link types 0 (TUN
// packets), 5, 6 and 7, and the receive dispatcher that every datagram from
// the overlay UDP socket passes through. The header's codec and scramble
// are ovlyc_link_codec.h.
#pragma once

#include "base/vbuf_utl.h"
#include "ovlyc/ovlyc_link_codec.h"

#include <cstdint>

// Directions of the stateful filter.
enum : int { OVLYC_DIR_INPUT = 0, OVLYC_DIR_OUTPUT = 1 };

// Neighbour services of the link layer, wired in by the module's start-up
// (ovlyc.cpp) in one place. Until then, and after OVLYC_LINK_ResetHooks, a
// default that calls nothing stands in: not logged in (network id, tunnel
// address and token 0, an all-zero scramble key), the filter and the lists
// pass, routes and the external-IP mapping find nothing, no peer and no
// public node can be reached or is alive, and every input drops what it gets.
// Addresses and ports are in network order unless a slot says host order.
struct OvlycLinkHooks {
    // Runtime state.
    uint32_t (*get_vid)();  // 0 while not logged in
    uint32_t (*get_tun_ip)();
    uint32_t (*get_check_token)();
    const uint8_t *(*get_scramble_key)();  // OVLYC_SCRAMBLE_KEY_LEN bytes
    // Transmit side.
    int (*protocol_kick)();  // starts the login at once
    int (*tunip_request)();  // asks the server for a tunnel address
    // 0 passes; overrides are 0 for none.
    int (*pkt_filter)(uint8_t *pkt, uint32_t len, uint32_t src_override, uint16_t sport_override, int direction);
    uint32_t (*route_lookup)(uint32_t dst);                  // next hop or 0
    int (*eip_lookup)(uint32_t addr, uint32_t *mapped);      // host order; 0 or -20
    void (*eip_get_network)(uint32_t *net, uint32_t *mask);  // host order
    uint32_t (*eip_get_base_ip)();                           // host order
    int (*vht_send)(uint32_t overlay_addr, const uint8_t *data, uint32_t len);
    int (*pnt_send_to)(uint32_t addr, uint16_t port, uint32_t key_word, VBuf *dgram);
    // Receive side.
    int (*pnt_is_alive)(uint32_t addr, uint16_t port);  // 1 for an alive public node
    int (*pnt_decrypt_from)(uint32_t addr, uint16_t port, VBuf *dgram);
    // A datagram sealed under the session key, from overlay_addr at
    // addr:port with header salt salt (wire order): 0 takes it (and learns
    // the sender when learn is set), non-zero drops it as a replay.
    int (*vht_learn)(uint32_t overlay_addr, uint32_t addr, uint16_t port, uint32_t salt, int learn);
    // An echo reply from overlay_addr at addr:port carrying nonce: 1 when
    // it answers a path check of the peer table (it goes no further).
    int (*vht_check_answer)(uint32_t overlay_addr, uint32_t addr, uint16_t port, uint64_t nonce);
    int (*neip_covers)(uint32_t overlay_addr, uint32_t addr);  // 1: a network behind that member holds addr
    int (*blist_match)(uint32_t addr);                         // host order; 1 refuses
    int (*wlist_match)(uint32_t addr);                         // host order; 0 refuses
    int (*tun_output)(VBuf *pkt);
    int (*protocol_input)(uint32_t addr, uint16_t port, VBuf *dgram);  // types 1 and 2
    int (*text_input)(uint32_t addr, uint16_t port, VBuf *dgram);      // type 3
    int (*kcp_input)(uint32_t addr, uint16_t port, uint32_t first_addr, uint16_t first_port, VBuf *payload);
    int (*utcp_input)(uint32_t addr, uint16_t port, uint8_t selector, VBuf *pkt);
    int (*ur_input_link)(uint32_t pn_addr, uint16_t pn_port, uint32_t user_addr, uint16_t user_port, VBuf *dgram);
    int (*ur_input_inner)(uint32_t pn_addr, uint16_t pn_port, VBuf *pkt);
};

// Installs every non-null slot of hooks; the others stay as they are. Safe
// while packets flow: each slot is one atomic store.
void OVLYC_LINK_SetHooks(const OvlycLinkHooks *hooks);
// Puts every slot back to its default.
void OVLYC_LINK_ResetHooks();

// What OVLYC_LINK_SendRelay writes for a UDP relay entry: its public node
// and, into header bytes 16-23, the entry's key address, key port and
// return field, each as stored in the entry (wire order).
struct OvlycLinkUdpRelayTarget {
    uint32_t pn_addr;
    uint16_t pn_port;
    uint32_t key_addr;
    uint16_t key_port;
    uint16_t field;
};

// Fills, checksums and scrambles a 24-byte header of a control message.
void ovlyc_link_build_ctrl_header(uint8_t type, uint32_t dst, uint8_t *hdr);

// Transmit path of one IPv4 packet read from the TUN device, with head room
// for the header: bytes sent, 0 when it only started the login or asked for
// a tunnel address, the kick's or the filter's result, -1 for destination 0,
// a packet shorter than an IPv4 header or a failed encryption, -7 for a next
// hop inside 100.71.0.0/16, or the send result.
int _ovlyc_link_tun_pkt(VBuf *vb);
// Prepend a type 5, 6 or 7 header and hand the datagram to the public node:
// the send result, or the kick's result / 0 while not logged in or without
// a tunnel address, -10 when no room for the header can be had.
int OVLYC_LINK_SendKcp(uint32_t addr, uint16_t port, VBuf *vb);
int OVLYC_LINK_SendInner(uint32_t addr, uint16_t port, VBuf *vb);
int OVLYC_LINK_SendRelay(const OvlycLinkUdpRelayTarget *entry, VBuf *vb);

// A path check of the peer table: a type-0 datagram to peer, sealed under
// the session key, holding an ICMP echo request from our tunnel address to
// peer whose 8 data bytes are nonce. The peer's host answers it with an
// echo reply that only a key holder can read the nonce for. Written to out
// (cap bytes, OVLYC_LINK_CHECK_LEN needed): the length, or a negative code
// while not logged in, without a tunnel address or on a failed encryption.
enum : uint32_t { OVLYC_LINK_CHECK_LEN = OVLYC_LINK_HDR_LEN + 48 };
int OVLYC_LINK_BuildCheck(uint32_t peer, uint64_t nonce, uint8_t *out, uint32_t cap);

// Receive dispatcher: the result of the stage that took the datagram, or a
// negative code when it was dropped: -1 malformed (length, header length,
// checksum), -7 a link type nobody handles, -14 refused (lists, filter, a
// sender that may not send it, a replay, an inner source the member may not
// use), or the decryption's error.
int ovlyc_link_input(uint32_t addr, uint16_t port, VBuf *vb);
// Datagrams dropped since start because their payload did not open: a
// failed decryption, or a type 0 payload that is not one well-formed IPv4
// packet of the datagram's length.
uint32_t OVLYC_LINK_GetBadPayloads();
// Member datagrams dropped since start: exact copies of one already taken,
// and packets whose inner source that member may not send from (neither its
// own address nor a network our routes or its external mapping give it).
uint32_t OVLYC_LINK_GetReplays();
uint32_t OVLYC_LINK_GetSpoofedSources();
