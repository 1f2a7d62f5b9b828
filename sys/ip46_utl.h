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
