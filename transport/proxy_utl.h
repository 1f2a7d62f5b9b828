// The binary header of the PROXY protocol version 2, IPv4 over TCP only:
// written in front of a relayed stream so that a real server learns the
// client's address, and taken off the front of a client stream whose
// service says its clients send one.
#pragma once

#include <cstdint>

enum : uint32_t {
    PROXY_V2_SIG_SIZE = 12,
    PROXY_V2_FIXED_SIZE = 16,  // signature, version and command, family, length
    PROXY_V2_IPV4_SIZE = 28,   // the fixed part and 12 bytes of IPv4 addresses
    PROXY_V2_IPV4_ADDR_LEN = 12,
};

// Addresses and ports in network order, as they stand in the header.
struct ProxyV2Addr {
    uint32_t src_ip;
    uint32_t dst_ip;
    uint16_t src_port;
    uint16_t dst_port;
};

// Writes the first 16 bytes: the signature, 0x20 | command, family << 4 |
// transport, the address length big-endian.
void PROXY_BuildV2Header(void *buf, uint8_t command, uint8_t family, uint8_t transport, uint16_t addr_len);
// The 28 bytes of a PROXY command for an IPv4 stream.
void PROXY_BuildV2Ipv4(void *buf, const ProxyV2Addr *addr);
// 1 when len >= 12 and buf starts with the signature, else 0.
int PROXY_CheckV2Sig(const void *buf, int len);

enum : int {
    PROXY_V2_TAKEN = 0,    // *consumed bytes make the header; addr is filled
    PROXY_V2_WAIT = 1,     // a prefix of a header: hold the input
    PROXY_V2_NOT_HDR = 2,  // the stream does not start with a header
};
// Looks at the start of a client stream. Besides the three results above:
// -7 for a family and transport other than IPv4 over TCP (0x11), -21 for an
// address length below 12. The version and command byte is not examined.
int PROXY_ParseV2(const void *data, uint32_t len, ProxyV2Addr *addr, uint32_t *consumed);
