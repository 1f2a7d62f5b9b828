// Text forms of IPv4 prefixes, masks, address and port pairs, address lists
// and IP protocol names, as configuration commands and show output use them.
// Parsed records hold host order.
#pragma once

#include <cstddef>
#include <cstdint>

struct IpPrefix {
    uint32_t address;     // host bits cleared
    uint32_t prefix_len;  // 0..32
};

struct IpMask {
    uint32_t address;
    uint32_t mask;
};

struct IpPort {
    uint32_t address;  // 0 when absent
    uint16_t port;     // 0 when absent
};

struct IpPair {
    uint32_t first;
    uint32_t second;
};

// "a.b.c.d[/len]": 0 or -13. A length above 32 (or negative) keeps the whole
// address with length 32; no or an empty length is 32.
int IP46_ParseIpPrefix(const char *text, IpPrefix *out);
int IP46_ParseIpMask(const char *text, IpMask *out);  // the same, with the mask of the length
// "a.b.c.d/m.m.m.m": each part converted without validation (an invalid or
// missing part gives 0xFFFFFFFF); -13 only when a part is over 15 characters.
int IP46_ParseIpDotMask(const char *text, IpMask *out);
// "[a.b.c.d][:port]": 0 or -13; absent parts are 0.
int IP46_ParseIpPort(const char *text, IpPort *out);
// Addresses of the items between separators (empty items skipped, invalid
// ones stored as 0), at most max: the count stored.
int IP46_ParseIpList(const char *text, char sep, int max, uint32_t *out);
int IP46_ParseIpDotMaskList(const char *text, char sep, int max, IpMask *out);

char *IP46_FormatIp(uint32_t ip_net, char buf[16]);  // dotted quad; returns buf
// "a.b.c.d/n" with n the leading one bits of the mask: the length written,
// or -1 when it does not fit in size.
int IP46_FormatIpPrefix(const IpMask *m, uint32_t size, char *buf);
// 1 for 10/8, 127/8, 172.16/12, 192.168/16 and 169.254/16 (net order in), else 0.
int IP46_IsPrivateIP(uint32_t ip_net);
int IP46_HasIpPair(const IpPair *pairs, uint32_t count, uint32_t first, uint32_t second);  // 1 or 0

const char *IP46_GetProtoName(uint8_t proto);  // "IP", "ICMP", "IGMP", "TCP", "UDP" or the number
int IP46_GetProtoByName(const char *text);     // a decimal text's value, a name's number (any case), or -1
// Upper-cases the text and replaces the protocol names in it by their numbers: 0.
int IP46_ReplaceProtoNames(char *text);

// ---------------------------------------------------------------------------
// Packet headers, checksums and Ethernet encapsulations.
//
// Every field is read and written in network byte order in the caller's
// buffer, one byte run at a time (memcpy), so headers may lie at any
// alignment; values passed in and out are in network order unless a comment
// says host order. Nothing here allocates or keeps state.

#include <cstring>

struct MBuf;

// What a buffer handed to the locators starts with.
enum : int {
    IP46_KIND_ETH = 0,
    IP46_KIND_IPV4 = 1,
    IP46_KIND_IPV6 = 2,
    IP46_KIND_UDP = 3,
    IP46_KIND_TCP = 4,
    IP46_KIND_ICMP = 5,
};

enum : uint16_t {
    ETH_P_IPV4 = 0x0800,
    ETH_P_IPV6 = 0x86DD,
    ETH_P_VLAN = 0x8100,
    ETH_P_8870 = 0x8870,
};

enum : uint8_t {
    ETH_ENCAP_II = 0,  // Ethernet II or 802.1Q
    ETH_ENCAP_SNAP = 1,
    ETH_ENCAP_LLC = 2,
    ETH_ENCAP_RAW = 3,  // 802.3 without LLC
    ETH_ENCAP_BAD_LEN = 255,
};

struct IpHeaderRef {
    uint16_t ethertype;  // host order: ETH_P_IPV4 or ETH_P_IPV6
    uint8_t *header;
};

struct EthInfo {
    uint16_t hdr_len;  // bytes before the network-layer header
    uint8_t encap;
    uint16_t proto;     // host order; 0xFFFF when unknown
    uint16_t type_len;  // host order: bytes 12-13 of the frame
    uint16_t vlan;      // 802.1Q id, else 0
};

struct TcpOptInfo {  // host order, 0 when absent
    uint16_t mss;
    uint8_t wscale;
    uint8_t nop_count;
    uint8_t eol_count;
    uint8_t sack_permitted;
    uint32_t ts_val;
    uint32_t ts_ecr;
};

// Big-endian loads and stores at any alignment.
inline uint16_t IP46_GetBe16(const void *p)
{
    uint8_t b[2];
    std::memcpy(b, p, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t IP46_GetBe32(const void *p)
{
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
inline void IP46_PutBe16(void *p, uint16_t v)
{
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    std::memcpy(p, b, 2);
}
inline void IP46_PutBe32(void *p, uint32_t v)
{
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    std::memcpy(p, b, 4);
}

// Little-endian loads and stores at any alignment, for the few formats that
// keep that order (the overlay header's salt and token, bitmap pictures).
inline uint16_t IP46_GetLe16(const void *p)
{
    uint8_t b[2];
    std::memcpy(b, p, 2);
    return static_cast<uint16_t>(b[1] << 8 | b[0]);
}
inline uint32_t IP46_GetLe32(const void *p)
{
    uint8_t b[4];
    std::memcpy(b, p, 4);
    return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}
inline void IP46_PutLe16(void *p, uint16_t v)
{
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    std::memcpy(p, b, 2);
}
inline void IP46_PutLe32(void *p, uint32_t v)
{
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    std::memcpy(p, b, 4);
}

// Loads that keep the bytes as they lie, at any alignment: a network-order
// field comes out in network order, ready to compare with other such values.
inline uint16_t IP46_GetRaw16(const void *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t IP46_GetRaw32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Locators: they check every length and return NULL (or -1) when the header
// is not there or the buffer is too short.
//
// kind 0, 1 or 2: 0 with out filled; -1 with the error recorded when the
// frame does not parse, is neither IPv4 nor IPv6, or is too short for the
// IPv4 header's own length (out is filled by then) or for 40 bytes of IPv6.
// Any other kind returns 0 and fills nothing.
int IP46_GetIPHeader(IpHeaderRef *out, const void *buf, uint32_t len, int kind);
uint8_t *IP46_GetIPv4Header(const void *buf, uint32_t len, int kind);  // kinds 0 and 1
// Kinds 0-2 go through the IP header (protocol 6 / 17 / 1, or the IPv6
// next header 6 / 17 / 58; extension headers are not walked); any other kind
// means the buffer starts with the transport header itself.
uint8_t *TCP_GetHeader(const void *buf, uint32_t len, int kind);
uint8_t *UDP_GetHeader(const void *buf, uint32_t len, int kind);
uint8_t *IP46_GetIcmpHeader(const void *buf, uint32_t len, int kind);
// Only echo requests and replies (ICMP 8 and 0, ICMPv6 128 and 129) with
// their 8 bytes present.
uint8_t *IP46_GetIcmpEchoHeader(const void *buf, uint32_t len, int kind);

// Checksums. Sums are over 16-bit big-endian words; an odd last byte is the
// high byte of a word whose low byte is 0.
// The ones'-complement sum of the data plus initial, folded, not complemented.
uint16_t IP46_CheckSum16(uint32_t initial, const void *data, uint32_t len);
// sum with every word of the data subtracted in ones'-complement arithmetic.
uint16_t IP46_CheckSumSub(uint32_t sum, const void *data, uint32_t len);
// The Internet checksum with its in-memory bytes in network order: memcpy
// it straight into a header.
uint16_t IP46_CheckSum(const void *data, uint32_t len);
uint16_t IP46_IPv4HeaderSum(const void *header20);
// Over the IPv4 pseudo-header and the segment; src and dst as stored in the
// IP header. The segment's checksum field counts as it stands (0 to compute,
// the received value to verify: a valid segment then gives 0).
uint16_t TCP_Checksum(const void *segment, uint32_t len, uint32_t src, uint32_t dst);
// The same with protocol 17; a computed 0 becomes 0xFFFF. The addresses are
// read from the pointers (4 bytes each, any alignment).
uint16_t UDP_Checksum(const void *datagram, uint32_t len, const void *src, const void *dst);

// Header building. total_len is in host order.
void IP46_FillIPv4Header(void *header, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t total_len);
void IP46_SetIPv4CheckSum(void *header);
void IP46_BuildIPv4Header(void *header, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t total_len);
// 20 bytes: data offset 5, window 64240, urgent 0, the checksum over these 20 bytes.
void TCP_BuildHeader(void *header, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags,
                     uint32_t seq, uint32_t ack);

// Ethernet: 0 with info filled, -1 (nothing recorded) for a frame too short
// for what its type field announces.
int ETH_ParseHeader(const void *frame, uint32_t len, EthInfo *info);
// Rewrites an 802.3 frame (LLC, SNAP, raw) in place as Ethernet II: the new
// frame starts hdr_len - 14 bytes later. Ethernet II and 802.1Q frames stay
// as they are. 0, or -1.
int ETH_ToEthernetII(uint8_t *frame, uint32_t len, uint8_t **out_start, uint32_t *out_len);

// IPv6 extension headers in a packet buffer: walks from *offset (the IPv6
// header at 0, or next 41 for an IPv6 header at *offset) to the upper-layer
// header and stores its offset and protocol: 0; -13 for a null argument;
// -1 when a header cannot be made contiguous or a fragment is not the first.
int IPv6_SkipExtHeaders(MBuf *m, uint32_t *offset, uint8_t *next);
// One step of that walk; a value that is no extension header changes nothing.
int IPv6_SkipOneExtHeader(MBuf *m, uint32_t *offset, uint8_t *next);

// The options between byte 20 and the data offset. The caller guarantees
// that data offset times 4 bytes of header are readable.
void TCP_ParseOptions(const void *header, TcpOptInfo *out);

// Diagnostic dumps (never on a packet path). Like TCP_ParseOptions they read
// the header's own length (IHL or data offset times 4), which the caller
// guarantees to be present.
char *IP46_FormatIPv4Json(const void *header, char *buf, uint32_t size);
char *TCP_FormatJson(const void *header, char *buf, uint32_t size);
int TCP_FormatOptionsJson(const void *header, char *buf, uint32_t size);  // the length
char *UDP_FormatJson(const void *header, char *buf, uint32_t size);
// Lower-case hex of the whole header and a NUL (2 * length + 1 bytes).
char *IP46_IPv4HeaderToHex(const void *header, char *buf);
char *TCP_HeaderToHex(const void *header, char *buf);
char *UDP_HeaderToHex(const void *header, char *buf);
