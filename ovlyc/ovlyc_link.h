// The overlay link header in front of every overlay datagram, its checksum
// and scramble, the senders of link types 0 (TUN packets), 5, 6 and 7, and
// the receive dispatcher that every datagram from the overlay UDP socket
// passes through.
//
// Wire layout (offsets from the datagram start): 0 link type in the low
// nibble; 1 header length in 4-byte words in the low nibble with the flags
// below; 2-5 salt and 6-7 checksum and 8-11 check token, least significant
// byte first; 12-15 network id, 16-19 destination and 20-23 source overlay
// address, network order; 24.. options. Headers are read and written with
// memcpy through OvlycLinkHeader, never overlaid on the datagram.
#pragma once

#include "base/vbuf_utl.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_LINK_HDR_LEN = 24,       // header without options
    OVLYC_LINK_HDR_WORDS_MIN = 6,  // a header shorter than this is malformed
    OVLYC_LINK_OPT_HDR_LEN = 32,   // header holding a whole first-sender option
    OVLYC_SCRAMBLE_KEY_LEN = 13,   // the key string shared by clients and servers
    OVLYC_LINK_INNER_MIN = 20,     // an inner IPv4 header
    OVLYC_PN_NET = 0x64470000u,    // 100.71.0.0/16, the public nodes' range (host order)
    OVLYC_PN_MASK = 0xFFFF0000u,
};

// Byte 1: header length in words and flags.
enum : uint8_t {
    OVLYC_LINK_HLEN_MASK = 0x0F,
    OVLYC_LINK_F_NO_LEARN = 0x10,      // do not learn the sender
    OVLYC_LINK_F_PLAIN_HDR = 0x20,     // header not scrambled
    OVLYC_LINK_F_PLAIN_PAYLOAD = 0x40  // payload neither encrypted nor scrambled
};

enum OvlycLinkType : uint8_t {
    OVLYC_LINK_T_PACKET = 0,     // IP packet between peers
    OVLYC_LINK_T_CTRL = 1,       // binary control message
    OVLYC_LINK_T_DETECT = 2,     // binary control message (detect reply)
    OVLYC_LINK_T_TEXT = 3,       // text control message
    OVLYC_LINK_T_KCP = 5,        // reliable-UDP segment of a published connection
    OVLYC_LINK_T_INNER = 6,      // inner TCP or UDP packet of a published connection
    OVLYC_LINK_T_UDP_RELAY = 7,  // UDP relay datagram
};

// Directions of the stateful filter.
enum : int { OVLYC_DIR_INPUT = 0, OVLYC_DIR_OUTPUT = 1 };

// The decoded fixed fields. Salt, checksum and token hold their values;
// network id and addresses keep network order, as the module state does.
struct OvlycLinkHeader {
    uint8_t type;  // byte 0 whole
    uint8_t hlen;  // byte 1 whole: words and flags
    uint32_t salt;
    uint16_t checksum;
    uint32_t token;
    uint32_t vid;
    uint32_t dst;
    uint32_t src;
};

// The first-sender option (kind 0) read from a header of 8 words or more.
struct OvlycLinkOption {
    uint32_t addr;  // network order, 0 when absent
    uint16_t port;  // network order
    uint8_t present;
};

// Codec. Every reader takes the bytes it may read and refuses shorter input.
//
// Decodes the 24 fixed bytes: 0, or -13 when len < 24.
int OVLYC_LINK_ReadHeader(const uint8_t *data, uint32_t len, OvlycLinkHeader *out);
// Encodes the fixed fields into 24 bytes.
void OVLYC_LINK_WriteHeader(uint8_t *data, const OvlycLinkHeader *h);
// Header length in bytes from byte 1.
inline uint32_t OVLYC_LINK_HeaderBytes(const uint8_t *data) { return uint32_t{data[1] & 0x0Fu} * 4; }
// The first-sender option when hdr_len >= 32 and the first option's kind is 0;
// other kinds and shorter headers give present 0.
OvlycLinkOption OVLYC_LINK_ReadOption(const uint8_t *data, uint32_t hdr_len);
// The Internet checksum over bytes 6 to hdr_len - 1 with bytes 6-7 counted as
// 0 (nothing is written); 0xffff for a header shorter than 8 bytes.
uint16_t OVLYC_LINK_Checksum(const uint8_t *data, uint32_t hdr_len);
// Writes the checksum into bytes 6-7, least significant byte first.
void OVLYC_LINK_SetChecksum(uint8_t *data, uint32_t hdr_len);
// 1 when bytes 6-7 hold the checksum of the header, else 0.
int OVLYC_LINK_CheckChecksum(const uint8_t *data, uint32_t hdr_len);

// The two scramble passes over n bytes, position k counted from p[0]: a
// backward pass XORing each byte with the low byte of (salt >> (k mod 4))
// and the new value of the byte after it, then a forward pass XORing each
// byte with the new value of the byte before it and key[k mod 13]. The
// header passes run over bytes 6 to its end, the text frames' over their
// payload, both with the salt of header bytes 2-5.
void OVLYC_LINK_ScrambleBytes(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key);
void OVLYC_LINK_UnscrambleBytes(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key);
// Scrambles bytes 6 to hdr_len - 1 and clears bit 0x20 (unscrambling sets it).
void OVLYC_LINK_ScrambleHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key);
void OVLYC_LINK_UnscrambleHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key);
// What a receiver does first: unscrambles the header unless bit 0x20 says it
// is plain, sets bit 0x20, and tests the checksum: 1 when it holds, else 0
// (also for a length that is not 24 to 60 bytes in whole words).
int OVLYC_LINK_OpenHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key);
// The text frames: the bytes from the header end to len - 1 (payload
// position k from the header end). Unscrambling sets bit 0x40 of byte 1,
// scrambling leaves the flags alone. -13 when the header is longer than len.
int OVLYC_LINK_ScramblePayload(uint8_t *data, uint32_t len, const uint8_t *key);
int OVLYC_LINK_UnscramblePayload(uint8_t *data, uint32_t len, const uint8_t *key);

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
    int (*vht_learn)(uint32_t overlay_addr, uint32_t addr, uint16_t port);
    int (*blist_match)(uint32_t addr);  // host order; 1 refuses
    int (*wlist_match)(uint32_t addr);  // host order; 0 refuses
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

// Receive dispatcher: the result of the stage that took the datagram, or a
// negative code when it was dropped: -1 malformed (length, header length,
// checksum), -7 a link type nobody handles, -14 refused (lists, filter, a
// sender that may not send it), or the decryption's error.
int ovlyc_link_input(uint32_t addr, uint16_t port, VBuf *vb);
// Datagrams dropped since start because their payload did not open: a
// failed decryption, or a type 0 payload that is not one well-formed IPv4
// packet of the datagram's length.
uint32_t OVLYC_LINK_GetBadPayloads();
