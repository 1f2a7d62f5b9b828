// The overlay link header in front of every overlay datagram: its fields,
// its checksum and the scramble of headers and text frames. Plain functions
// of the bytes they are given; the path that builds and reads datagrams is
// ovlyc_link.h.
//
// Wire layout (offsets from the datagram start): 0 link type in the low
// nibble; 1 header length in 4-byte words in the low nibble with the flags
// below; 2-5 salt and 6-7 checksum and 8-11 check token, least significant
// byte first; 12-15 network id, 16-19 destination and 20-23 source overlay
// address, network order; 24.. options. Headers are read and written with
// memcpy through OvlycLinkHeader, never overlaid on the datagram.
#pragma once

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
