/*
 * Converts IPv4 addresses, prefixes, ports and protocol names between text and numbers, and finds,
 * checks, builds and prints packet headers. The text parsers give addresses in host order, while
 * the packet functions and IP46_FormatIp take them as the bytes lie in the packet.
 * IP46_GetIPHeader and ETH_ParseHeader locate the network header, and the TCP, UDP and ICMP
 * getters build on them through one helper. The checksum functions share one summing routine;
 * header builders fill the fields first and sum last. The JSON and hex printers take a header
 * pointer without a length, so the caller must have checked the bounds.
 */
#include "sys/ip46_utl.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mbuf_utl.h"
#include "base/sprintf_utl.h"
#include "base/str_slice.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "sys/net_text.h"
#include "sys/socket_utl.h"

#include <bit>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char kBlanks[] = " \t\r\n";

// The 256 protocol names: five by name, the rest as their decimal text.
struct ProtoTable {
    // Three digits and the NUL are the longest text, for 100 to 255.
    char text[256][4];
    const char *name[256];
};

// Fills only the digits, dropping leading zeros: 117 becomes '1', '1', '7' and 6 becomes '6'. The
// name pointers are left to the ProtoNames constructor.
constexpr ProtoTable _ip46_make_protos()
{
    ProtoTable t{};
    for (int i = 0; i < 256; i++) {
        int k = 0;
        if (i >= 100) t.text[i][k++] = static_cast<char>('0' + i / 100);
        if (i >= 10) t.text[i][k++] = static_cast<char>('0' + i / 10 % 10);
        t.text[i][k++] = static_cast<char>('0' + i % 10);
        t.text[i][k] = '\0';
    }
    return t;
}

struct ProtoNames {
    ProtoTable t = _ip46_make_protos();
    // The pointers lead into this object's own text array, so they are set once the object is in
    // its final place. A copy would still point into the original.
    ProtoNames()
    {
        for (int i = 0; i < 256; i++) t.name[i] = t.text[i];
        t.name[0] = "IP";
        t.name[1] = "ICMP";
        t.name[2] = "IGMP";
        t.name[6] = "TCP";
        t.name[17] = "UDP";
    }
};

const ProtoNames &_ip46_protos()
{
    // Built on the first call and shared from then on; the language makes this first construction
    // happen once even with several threads.
    static const ProtoNames names;
    return names;
}

// Splits at the first ch and trims both parts into NUL-terminated copies;
// false when a part is longer than its buffer allows.
bool _ip46_split(const char *text, char ch, char *a, size_t asize, char *b, size_t bsize, bool *has_b)
{
    StrSlice head{}, rest{}, th{}, tr{};
    TXT_SplitByChar(text, ch, &head, &rest);
    SLICE_Trim(head, kBlanks, &th);
    SLICE_Trim(rest, kBlanks, &tr);
    if (th.len >= asize || tr.len >= bsize) return false;
    if (th.len) std::memcpy(a, th.ptr, th.len);
    a[th.len] = '\0';
    if (tr.len) std::memcpy(b, tr.ptr, tr.len);
    b[tr.len] = '\0';
    if (has_b) *has_b = tr.len > 0;
    return true;
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. A length of 24
// gives 0xFFFFFF00.
uint32_t _ip46_mask_of(uint32_t len) { return len == 0 ? 0 : (len >= 32 ? 0xFFFFFFFFu : ~0u << (32 - len)); }

// Records the failure with the given text and returns the same code, so that callers can fail in
// one statement.
int _ip46_bad(const char *what)
{
    ERR_SET(RC_BAD_PARAMS, what);
    return RC_BAD_PARAMS;
}

}  // namespace

int IP46_ParseIpPrefix(const char *text, IpPrefix *out)
{
    if (!text || !out) return _ip46_bad("null");
    char addr[16], len[3];
    bool has_len = false;
    if (!_ip46_split(text, '/', addr, sizeof(addr), len, sizeof(len), &has_len)) return _ip46_bad(text);
    if (!IPv4_IsDottedQuad(addr)) return _ip46_bad(text);
    uint32_t ip = IPv4_TextToHost(addr);
    int n = has_len ? std::atoi(len) : 32;
    // A length outside 0 to 32 counts as a single host: "/99" and "/-1" both become 32. "/128"
    // does not get this far, since three characters do not fit the buffer.
    if (n < 0 || n > 32) n = 32;
    out->prefix_len = static_cast<uint32_t>(n);
    out->address = ip & _ip46_mask_of(static_cast<uint32_t>(n));
    return 0;
}

int IP46_ParseIpMask(const char *text, IpMask *out)
{
    IpPrefix p{};
    int r = IP46_ParseIpPrefix(text, &p);
    if (r != 0) return r;
    out->address = p.address;
    // The mask is rebuilt from the length that IP46_ParseIpPrefix settled on, so it agrees with
    // the bits already cleared in the address.
    out->mask = _ip46_mask_of(p.prefix_len);
    return 0;
}

int IP46_ParseIpDotMask(const char *text, IpMask *out)
{
    if (!text || !out) return _ip46_bad("null");
    char addr[16], mask[16];
    if (!_ip46_split(text, '/', addr, sizeof(addr), mask, sizeof(mask), nullptr)) return _ip46_bad(text);
    // Unlike the prefix form, the address is stored without applying the mask, so its host bits
    // survive.
    out->address = IPv4_TextToHost(addr);
    out->mask = IPv4_TextToHost(mask);
    return 0;
}

int IP46_ParseIpPort(const char *text, IpPort *out)
{
    if (!text || !out) return _ip46_bad("null");
    char addr[16], port[6];
    if (!_ip46_split(text, ':', addr, sizeof(addr), port, sizeof(port), nullptr)) return _ip46_bad(text);
    uint32_t ip = 0;
    // An empty address part means address 0, so ":80" gives 0 and port 80. An empty port part
    // gives port 0.
    if (addr[0]) {
        if (!IPv4_IsDottedQuad(addr)) return _ip46_bad(text);
        ip = IPv4_TextToHost(addr);
    }
    out->address = ip;
    out->port = static_cast<uint16_t>(port[0] ? TXT_AtouiValue(port) : 0);
    return 0;
}

namespace {

// Walks the items of a list without touching the caller's text; an item too
// long to be an address is handed on as "", which parses as invalid.
template <class F>
int _ip46_walk_list(const char *text, char sep, int max, F store)
{
    if (!text || max <= 0) return 0;
    int n = 0;
    const char *p = text;
    while (*p && n < max) {
        const char *q = p;
        while (*q && *q != sep) q++;
        size_t len = static_cast<size_t>(q - p);
        // Empty items take no index: "a,,b" with ',' stores two items, at 0 and 1.
        if (len > 0) {
            char item[64];
            // The item is emptied rather than dropped, so it still takes its index and counts in
            // the result.
            if (len >= sizeof(item)) len = 0;
            std::memcpy(item, p, len);
            item[len] = '\0';
            store(n++, item);
        }
        // Steps over the separator, or stays on the NUL so that the loop ends.
        p = *q ? q + 1 : q;
    }
    return n;
}

}  // namespace

int IP46_ParseIpList(const char *text, char sep, int max, uint32_t *out)
{
    // The prefix parser writes only on success, so an invalid item is stored as 0 and still
    // counted. An item may carry a length, in which case its network address is stored.
    return _ip46_walk_list(text, sep, max, [out](int i, const char *item) {
        IpPrefix p{};
        (void)IP46_ParseIpPrefix(item, &p);
        out[i] = p.address;
    });
}

int IP46_ParseIpDotMaskList(const char *text, char sep, int max, IpMask *out)
{
    // A refused item leaves m zeroed, so its slot holds address 0 and mask 0 rather than old
    // contents.
    return _ip46_walk_list(text, sep, max, [out](int i, const char *item) {
        IpMask m{};
        (void)IP46_ParseIpDotMask(item, &m);
        out[i] = m;
    });
}

char *IP46_FormatIp(uint32_t ip_net, char buf[16])
{
    uint8_t b[4];
    // Taking the bytes in memory order makes the text the same on machines of either byte order,
    // provided ip_net is in network order. Returning buf lets two calls with separate buffers
    // stand in one print statement.
    std::memcpy(b, &ip_net, 4);
    BS_Snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

int IP46_FormatIpPrefix(const IpMask *m, uint32_t size, char *buf)
{
    uint32_t a = m->address;
    // Counts the leading one bits: 0xFFFFFF00 gives 24. A mask with gaps is described only up to
    // its first zero bit, so 0xFF00FF00 gives 8.
    auto len = static_cast<unsigned char>(std::countl_one(m->mask));
    int n = BS_Snprintf(buf, size, "%u.%u.%u.%u/%hhu", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, len);
    if (n < 0) return n;
    // A result of size or more means that the text was cut, which is reported as -1; equality
    // already fails because the NUL needs a byte.
    return static_cast<uint32_t>(n) < size ? n : -1;
}

int IP46_IsPrivateIP(uint32_t ip_net)
{
    uint8_t b[4];
    std::memcpy(b, &ip_net, 4);
    // Loopback counts as private here, and so does the link-local range 169.254 below.
    if (b[0] == 10 || b[0] == 127) return 1;
    // The upper four bits of the second byte select 172.16 to 172.31: 31 & 0xF0 is 16, while 32 &
    // 0xF0 is 32.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return 1;
    if (b[0] == 192 && b[1] == 168) return 1;
    if (b[0] == 169 && b[1] == 254) return 1;
    return 0;
}

int IP46_HasIpPair(const IpPair *pairs, uint32_t count, uint32_t first, uint32_t second)
{
    for (uint32_t i = 0; pairs && i < count; i++) {
        // The order within a pair matters: (a, b) does not match a stored (b, a).
        if (pairs[i].first == first && pairs[i].second == second) return 1;
    }
    return 0;
}

// An 8-bit index cannot leave the 256 entries, and the table lives as long as the program, so the
// result need not be copied or freed.
const char *IP46_GetProtoName(uint8_t proto) { return _ip46_protos().t.name[proto]; }

int IP46_GetProtoByName(const char *text)
{
    if (!text) return -1;
    // Decimal text is answered directly with its value; the table search below is for names,
    // without regard to case.
    if (TXT_IsInteger(text, std::strlen(text))) return static_cast<int>(TXT_AtouiValue(text));
    const ProtoNames &p = _ip46_protos();
    for (int i = 0; i < 256; i++) {
        if (strcasecmp(p.t.name[i], text) == 0) return i;
    }
    return -1;
}

int IP46_ReplaceProtoNames(char *text)
{
    if (!text) return 0;
    // The table names are upper case, so the text is raised first; the caller gets it back in
    // upper case even where no name was found. "tcp/udp" ends as "6/17".
    TXT_Upper(text);
    const ProtoNames &p = _ip46_protos();
    for (int i = 0; i < 256; i++) {
        const char *name = p.t.name[i];
        // Comparing pointers is enough, since unnamed entries point at their own digits.
        if (name == p.t.text[i]) continue;  // a number already
        // Every number is shorter than its name, so the text only shrinks.
        TXT_Replace(text, name, p.t.text[i], text, std::strlen(text) + 1);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Packet headers

namespace {

// The upper four bits of byte 12 count 32-bit words: 0x50 gives 20 bytes, and the largest value
// gives 60.
uint32_t _pkt_doff_bytes(const uint8_t *tcp) { return static_cast<uint32_t>(tcp[12] >> 4) * 4; }

constexpr const char *kPktFile = "ip46_utl";

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpv6 = 58;

// The low four bits of the first byte count 32-bit words, so 0x45 gives 20 and the result lies
// between 0 and 60.
uint32_t _pkt_ihl_bytes(const uint8_t *ip) { return uint32_t{ip[0] & 0x0Fu} * 4; }

// Sum of the data as native-order words, the odd last byte standing first
// in a word whose other byte is 0. Ones'-complement addition does not care
// about byte order (RFC 1071): folding this and swapping the two bytes on a
// little-endian machine gives the sum of the big-endian words. Four bytes
// are taken at a time since 2^16 = 1 modulo 0xFFFF.
uint64_t _pkt_sum_native(const uint8_t *p, uint32_t len)
{
    // A 32-bit len allows at most 2^30 four-byte words, each below 2^32, so 64 bits hold the sum
    // without losing a carry.
    uint64_t acc = 0;
    uint32_t w[4];
    while (len >= 16) {
        // Copying instead of casting the pointer allows data at any alignment.
        std::memcpy(w, p, 16);
        acc += uint64_t{w[0]} + w[1] + w[2] + w[3];
        p += 16;
        len -= 16;
    }
    while (len >= 4) {
        std::memcpy(w, p, 4);
        acc += w[0];
        p += 4;
        len -= 4;
    }
    uint16_t h;
    if (len >= 2) {
        std::memcpy(&h, p, 2);
        acc += h;
        p += 2;
        len -= 2;
    }
    if (len) {
        const uint8_t last[2] = {p[0], 0};
        std::memcpy(&h, last, 2);
        acc += h;
    }
    return acc;
}

// Adds the carries back in until 16 bits remain, since one pass can produce a new carry: 0x2FFFE
// becomes 0x10000 and then 1. A sum that is not 0 does not fold to 0.
uint32_t _pkt_fold(uint64_t acc)
{
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint32_t>(acc);
}

// The folded sum of the big-endian words.
uint32_t _pkt_sum(const void *data, uint32_t len)
{
    uint32_t s = _pkt_fold(_pkt_sum_native(static_cast<const uint8_t *>(data), len));
    // The bytes 45 00 read as 0x0045 on a little-endian machine; the swap gives the big-endian
    // 0x4500.
    if constexpr (std::endian::native == std::endian::little) s = ((s & 0xFF) << 8) | (s >> 8);
    return s;
}

// A host-order 16-bit value as the bytes it has on the wire, for callers
// that store it with memcpy.
uint16_t _pkt_as_stored(uint32_t v)
{
    uint16_t r;
    IP46_PutBe16(&r, static_cast<uint16_t>(v));
    return r;
}

uint32_t _pkt_pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint32_t len)
{
    // The 12-byte block that TCP and UDP checksums cover besides the segment: both addresses, a
    // zero byte, the protocol and the segment length. The addresses are copied as they lie, so
    // they must be in network order.
    uint8_t ph[12];
    std::memcpy(ph, &src, 4);
    std::memcpy(ph + 4, &dst, 4);
    ph[8] = 0;
    ph[9] = proto;
    IP46_PutBe16(ph + 10, static_cast<uint16_t>(len));
    return _pkt_sum(ph, sizeof(ph));
}

// The transport header behind an IP header (kinds 0-2) that carries proto4
// (IPv4) or proto6 (IPv6) and has need bytes in the buffer.
uint8_t *_pkt_transport(const void *buf, uint32_t len, int kind, uint8_t proto4, uint8_t proto6, uint32_t need)
{
    const auto *base = static_cast<const uint8_t *>(buf);
    const uint8_t *t;
    // With any other kind the buffer is taken to begin with the transport header itself, and the
    // protocol cannot be checked.
    if (kind >= IP46_KIND_ETH && kind <= IP46_KIND_IPV6) {
        IpHeaderRef ref{};
        if (IP46_GetIPHeader(&ref, buf, len, kind) != 0) return nullptr;
        if (ref.ethertype == ETH_P_IPV4) {
            if (ref.header[9] != proto4) return nullptr;
            t = ref.header + _pkt_ihl_bytes(ref.header);
        } else {
            // Only the next-header byte of the fixed IPv6 header is looked at, so a packet with
            // extension headers in between gives null. IPv6_SkipExtHeaders is the walker for
            // those.
            if (ref.header[6] != proto6) return nullptr;
            t = ref.header + 40;
        }
    } else {
        t = base;
    }
    // The sum is made in 64 bits so that it cannot wrap. It also covers a header length that leads
    // to the end of the buffer, where fewer than need bytes remain.
    if (static_cast<uint64_t>(t - base) + need > len) return nullptr;
    return const_cast<uint8_t *>(t);
}

}  // namespace

int IP46_GetIPHeader(IpHeaderRef *out, const void *buf, uint32_t len, int kind)
{
    auto *base = const_cast<uint8_t *>(static_cast<const uint8_t *>(buf));
    uint32_t off = 0;
    uint16_t type;
    switch (kind) {
    case IP46_KIND_ETH: {
        EthInfo eth{};
        if (ETH_ParseHeader(buf, len, &eth) != 0) return ERR_FAIL(RC_ERROR, nullptr, kPktFile);
        off = eth.hdr_len;
        type = eth.proto;
        if (type != ETH_P_IPV4 && type != ETH_P_IPV6) return ERR_FAIL(RC_ERROR, nullptr, kPktFile);
        break;
    }
    case IP46_KIND_IPV4: type = ETH_P_IPV4; break;
    case IP46_KIND_IPV6: type = ETH_P_IPV6; break;
    // An unlisted kind gives 0 without touching *out, so a caller must check the kind or set *out
    // beforehand.
    default: return 0;
    }
    if (type == ETH_P_IPV4) {
        // The fixed 20 bytes must be present before the header length in the first byte is read;
        // the full length with options is checked after that.
        if (uint64_t{off} + 20 > len) return ERR_FAIL(RC_ERROR, nullptr, kPktFile);
        out->ethertype = ETH_P_IPV4;
        out->header = base + off;
        if (uint64_t{off} + _pkt_ihl_bytes(base + off) > len) return ERR_FAIL(RC_ERROR, nullptr, kPktFile);
        return 0;
    }
    // Covers the fixed IPv6 header only; extension headers behind it are not looked at.
    if (uint64_t{off} + 40 > len) return ERR_FAIL(RC_ERROR, nullptr, kPktFile);
    out->ethertype = ETH_P_IPV6;
    out->header = base + off;
    return 0;
}

uint8_t *IP46_GetIPv4Header(const void *buf, uint32_t len, int kind)
{
    if (kind != IP46_KIND_ETH && kind != IP46_KIND_IPV4) return nullptr;
    // The quiet form: a packet that is not IPv4 is no failure worth a record.
    uint32_t off = 0;
    if (kind == IP46_KIND_ETH) {
        EthInfo eth{};
        if (ETH_ParseHeader(buf, len, &eth) != 0 || eth.proto != ETH_P_IPV4) return nullptr;
        off = eth.hdr_len;
    }
    auto *ip = const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)) + off;
    // The order matters: the header length is read only once the fixed 20 bytes are known to be
    // there.
    if (uint64_t{off} + 20 > len || uint64_t{off} + _pkt_ihl_bytes(ip) > len) return nullptr;
    return ip;
}

uint8_t *TCP_GetHeader(const void *buf, uint32_t len, int kind)
{
    // Checks the fixed 20 bytes only. Before reading options, a caller has to compare the header's
    // own length with what the buffer holds.
    return _pkt_transport(buf, len, kind, kProtoTcp, kProtoTcp, 20);
}

uint8_t *UDP_GetHeader(const void *buf, uint32_t len, int kind)
{
    return _pkt_transport(buf, len, kind, kProtoUdp, kProtoUdp, 8);
}

uint8_t *IP46_GetIcmpHeader(const void *buf, uint32_t len, int kind)
{
    // ICMP has a different protocol number in each IP version, hence the two values. Four bytes
    // cover the type, code and checksum.
    return _pkt_transport(buf, len, kind, kProtoIcmp, kProtoIcmpv6, 4);
}

uint8_t *IP46_GetIcmpEchoHeader(const void *buf, uint32_t len, int kind)
{
    uint8_t *icmp = IP46_GetIcmpHeader(buf, len, kind);
    if (!icmp) return nullptr;
    auto *base = static_cast<const uint8_t *>(buf);
    // An echo message has an identifier and a sequence number behind the first four bytes, so
    // eight are required.
    if (static_cast<uint64_t>(icmp - base) + 8 > len) return nullptr;
    // Only an IPv6 packet carries ICMPv6; a bare ICMP header is taken as ICMPv4.
    bool v6 = false;
    if (kind >= IP46_KIND_ETH && kind <= IP46_KIND_IPV6) {
        IpHeaderRef ref{};
        if (IP46_GetIPHeader(&ref, buf, len, kind) != 0) return nullptr;
        v6 = ref.ethertype == ETH_P_IPV6;
    }
    uint8_t type = icmp[0];
    // Echo request and reply are 8 and 0 in ICMPv4 but 128 and 129 in ICMPv6, so the type can only
    // be judged once the IP version is known.
    if (v6 ? (type == 128 || type == 129) : (type == 0 || type == 8)) return icmp;
    return nullptr;
}

uint16_t IP46_CheckSum16(uint32_t initial, const void *data, uint32_t len)
{
    // Gives the running sum in host order, not complemented, so it can be the initial value for
    // the next piece. Only the last piece may have an odd length, because an odd byte is padded to
    // a full word.
    return static_cast<uint16_t>(_pkt_fold(uint64_t{initial} + _pkt_sum(data, len)));
}

uint16_t IP46_CheckSumSub(uint32_t sum, const void *data, uint32_t len)
{
    // Subtracting a word is adding its complement; folding after every word
    // or once at the end gives the same value.
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t acc = sum;
    uint32_t i = 0;
    // Taking the word 0x0034 from the sum 0x1234 adds 0xFFCB, which gives 0x111FF and folds to
    // 0x1200.
    for (; i + 1 < len; i += 2) acc += 0xFFFFu - IP46_GetBe16(p + i);
    if (i < len) acc += 0xFFFFu - (uint32_t{p[i]} << 8);
    return static_cast<uint16_t>(_pkt_fold(acc));
}

// The checksum field inside the data must be 0 when a checksum is made. Over data that already
// holds its correct checksum, the result is 0.
uint16_t IP46_CheckSum(const void *data, uint32_t len) { return _pkt_as_stored(~_pkt_sum(data, len) & 0xFFFF); }

// Covers a header without options; IP46_SetIPv4CheckSum goes by the length in the header instead.
uint16_t IP46_IPv4HeaderSum(const void *header20) { return IP46_CheckSum(header20, 20); }

uint16_t TCP_Checksum(const void *segment, uint32_t len, uint32_t src, uint32_t dst)
{
    // The segment length enters twice, as the range to sum and as a field of the pseudo header, so
    // len must cover the TCP header and its data.
    uint32_t s = _pkt_fold(uint64_t{_pkt_pseudo_sum(src, dst, kProtoTcp, len)} + _pkt_sum(segment, len));
    return _pkt_as_stored(~s & 0xFFFF);
}

uint16_t UDP_Checksum(const void *datagram, uint32_t len, const void *src, const void *dst)
{
    // The addresses come as pointers, which may lead straight into a packet at any alignment, so
    // they are copied out first.
    uint32_t s4, d4;
    std::memcpy(&s4, src, 4);
    std::memcpy(&d4, dst, 4);
    uint32_t s = _pkt_fold(uint64_t{_pkt_pseudo_sum(s4, d4, kProtoUdp, len)} + _pkt_sum(datagram, len));
    uint32_t c = ~s & 0xFFFF;
    // 0 on the wire means "no checksum", so a computed 0 goes out as its
    // other ones'-complement form.
    return _pkt_as_stored(c == 0 ? 0xFFFF : c);
}

void IP46_FillIPv4Header(void *header, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t total_len)
{
    auto *h = static_cast<uint8_t *>(header);
    // Version 4 and five 32-bit words, a header of 20 bytes. Bytes 10 and 11 are not written here,
    // so the header is unfinished until IP46_SetIPv4CheckSum has run.
    h[0] = 0x45;
    h[1] = 0;
    IP46_PutBe16(h + 2, total_len);
    std::memset(h + 4, 0, 4);  // identification, flags and fragment offset
    h[8] = 128;
    h[9] = protocol;
    std::memcpy(h + 12, &src, 4);
    std::memcpy(h + 16, &dst, 4);
}

void IP46_SetIPv4CheckSum(void *header)
{
    auto *h = static_cast<uint8_t *>(header);
    // The sum covers its own field, so an old value left there would change the result. Any later
    // change to the header needs this call again.
    h[10] = h[11] = 0;
    uint16_t c = IP46_CheckSum(h, _pkt_ihl_bytes(h));
    std::memcpy(h + 10, &c, 2);
}

void IP46_BuildIPv4Header(void *header, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t total_len)
{
    IP46_FillIPv4Header(header, protocol, src, dst, total_len);
    IP46_SetIPv4CheckSum(header);
}

void TCP_BuildHeader(void *header, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags,
                     uint32_t seq, uint32_t ack)
{
    auto *h = static_cast<uint8_t *>(header);
    // Ports, sequence and acknowledgement numbers are copied unconverted, so they must come in
    // network order; only the window below is converted.
    std::memcpy(h, &sport, 2);
    std::memcpy(h + 2, &dport, 2);
    std::memcpy(h + 4, &seq, 4);
    std::memcpy(h + 8, &ack, 4);
    h[12] = 0x50;
    h[13] = flags;
    IP46_PutBe16(h + 14, 64240);
    std::memset(h + 16, 0, 4);  // checksum and urgent pointer
    // Done last, with the checksum field still 0. It covers the 20 header bytes alone, so a
    // segment with data needs a new checksum after the data is added.
    uint16_t c = TCP_Checksum(h, 20, src, dst);
    std::memcpy(h + 16, &c, 2);
}

int ETH_ParseHeader(const void *frame, uint32_t len, EthInfo *info)
{
    const auto *f = static_cast<const uint8_t *>(frame);
    // A frame must hold at least one byte behind the 14-byte header, which also makes the type
    // field readable.
    if (len <= 14) return -1;
    uint16_t t = IP46_GetBe16(f + 12);
    EthInfo e{};
    e.type_len = t;
    // Values from 0x0600 are a protocol type and values up to 1500 a payload length. Those in
    // between are neither and are reported as ETH_ENCAP_BAD_LEN.
    if (t >= 0x0600) {
        if (t == ETH_P_VLAN) {
            // The tag and inner type must be there before they are read; the
            // final check would refuse a frame this short anyway.
            if (len <= 18) return -1;
            // The low 12 bits of the tag are the VLAN number. Only one tag is taken off; the type
            // behind it is reported as it stands.
            e.vlan = IP46_GetBe16(f + 14) & 0x0FFF;
            e.proto = IP46_GetBe16(f + 16);
            e.hdr_len = 18;
            e.encap = ETH_ENCAP_II;
        } else if (t == ETH_P_8870) {
            e.proto = ETH_P_8870;
            // The 14-byte header and three LLC bytes; the final check below makes sure that the
            // frame goes beyond them.
            e.hdr_len = 17;
            e.encap = ETH_ENCAP_LLC;
        } else {
            e.proto = t;
            e.hdr_len = 14;
            e.encap = ETH_ENCAP_II;
            *info = e;
            return 0;
        }
    } else if (t > 1500) {
        e.proto = 0xFFFF;
        e.hdr_len = 14;
        e.encap = ETH_ENCAP_BAD_LEN;
        *info = e;
        return 0;
    } else {
        if (len < 17) return -1;
        uint8_t dsap = f[14], ssap = f[15];
        // AA AA announces SNAP: three LLC bytes, a three-byte organisation code and the real type
        // at offset 20, so the payload begins at 22.
        if (dsap == 0xAA && ssap == 0xAA) {
            if (len < 22) return -1;
            e.proto = IP46_GetBe16(f + 20);
            e.hdr_len = 22;
            e.encap = ETH_ENCAP_SNAP;
        } else if (dsap == 0xFF && ssap == 0xFF) {
            e.proto = 0xFFFF;
            // The two FF bytes belong to the payload, so the header ends before them.
            e.hdr_len = 14;
            e.encap = ETH_ENCAP_RAW;
            *info = e;
            return 0;
        } else {
            e.proto = (dsap == 0xFE && ssap == 0xFE && f[16] == 3) ? 0x8000 : 0xFFFF;
            e.hdr_len = 17;
            e.encap = ETH_ENCAP_LLC;
        }
    }
    // Keeps the promise that a successful parse leaves at least one payload byte. *info is written
    // only after this, so a failure leaves it unchanged.
    if (e.hdr_len >= len) return -1;
    *info = e;
    return 0;
}

int ETH_ToEthernetII(uint8_t *frame, uint32_t len, uint8_t **out_start, uint32_t *out_len)
{
    EthInfo e{};
    int r = ETH_ParseHeader(frame, len, &e);
    if (r != 0) return r;
    if (e.encap == ETH_ENCAP_II) {
        *out_start = frame;
        *out_len = len;
        return 0;
    }
    if (e.hdr_len < 14) return -1;
    // The distance by which the addresses move towards the payload. A SNAP header of 22 gives 8:
    // the addresses go to offset 8, the type to 20, and the frame starts 8 bytes later and is 8
    // shorter.
    uint32_t d = e.hdr_len - 14u;
    // The two ranges overlap when d is below 12, so memmove is needed. The old header is
    // overwritten, which is why the type comes from e and not from the frame.
    if (d) std::memmove(frame + d, frame, 12);
    IP46_PutBe16(frame + d + 12, e.proto);
    *out_start = frame + d;
    *out_len = len - d;
    return 0;
}

namespace {

// The first n bytes of the packet in its first segment, or null.
const uint8_t *_pkt_contig(MBuf *m, uint64_t n)
{
    // The length is checked in 64 bits before the cast, so an oversized n cannot be cut down to a
    // small one.
    if (n > MBUF_GetLength(m) || _MBUF_MakeContinue(m, static_cast<uint32_t>(n)) != 0) return nullptr;
    return MBUF_FirstSeg(m)->data;
}

}  // namespace

int IPv6_SkipOneExtHeader(MBuf *m, uint32_t *offset, uint8_t *next)
{
    if (!m || !offset || !next) return RC_BAD_PARAMS;
    uint32_t off = *offset;
    const uint8_t *p;
    switch (*next) {
    case 0:     // hop-by-hop options
    case 43:    // routing
    case 60: {  // destination options
        if (!(p = _pkt_contig(m, uint64_t{off} + 2))) return -1;
        // The next-header byte and the length are taken before _pkt_contig runs again, and p is
        // not used after that call.
        uint8_t nh = p[off];
        // The length byte counts units of 8 bytes beyond the first: 0 means 8 bytes and 2 means
        // 24.
        uint64_t end = uint64_t{off} + (uint32_t{p[off + 1]} + 1) * 8;
        if (!_pkt_contig(m, end)) return -1;
        *next = nh;
        *offset = static_cast<uint32_t>(end);
        return 0;
    }
    case 44:  // fragment
        if (!(p = _pkt_contig(m, uint64_t{off} + 8))) return -1;
        // The offset fills the upper 13 bits of this field, so 8 or more means that it is not 0. A
        // later fragment does not begin with the transport header, so the walk fails.
        if (IP46_GetBe16(p + off + 2) >= 8) return -1;  // not the first fragment
        *next = p[off];
        *offset = off + 8;
        return 0;
    // Success with the offset unchanged tells the caller that this is not one of the headers
    // skipped here.
    default: return 0;
    }
}

int IPv6_SkipExtHeaders(MBuf *m, uint32_t *offset, uint8_t *next)
{
    if (!m || !offset || !next) return RC_BAD_PARAMS;
    uint32_t off = *offset;
    uint8_t nh = *next;
    if (nh == 41 || off == 0) {
        // An IPv6 header at the offset: the packet's own at 0, or a tunnelled one.
        const uint8_t *p = _pkt_contig(m, uint64_t{off} + 40);
        if (!p) return -1;
        // Byte 6 of the fixed header names what follows its 40 bytes.
        nh = p[off + 6];
        off += 40;
    }
    for (;;) {
        uint32_t before = off;
        int r = IPv6_SkipOneExtHeader(m, &off, &nh);
        if (r != 0) return r;
        // Each skipped header moves the offset by at least 8 and must lie within the packet, so
        // the loop ends. An 8-byte hop-by-hop header before TCP takes the offset from 0 to 40 to
        // 48. Type 41 also stops here, and a second call with these results enters the tunnelled
        // packet.
        if (off == before) break;
    }
    *offset = off;
    *next = nh;
    return 0;
}

void TCP_ParseOptions(const void *header, TcpOptInfo *out)
{
    const auto *h = static_cast<const uint8_t *>(header);
    *out = TcpOptInfo{};
    // The end comes from the header itself, so the caller must have that many bytes. A length of
    // 20 or less leaves nothing to walk.
    uint32_t end = _pkt_doff_bytes(h);
    uint32_t i = 20;
    while (i < end) {
        uint8_t kind = h[i];
        if (kind == 0) {
            // An end-of-list byte is counted and stepped over like padding, so the walk runs on to
            // the end of the header.
            out->eol_count++;
            i++;
            continue;
        }
        if (kind == 1) {
            out->nop_count++;
            i++;
            continue;
        }
        if (end - i < 2) break;
        uint32_t olen = h[i + 1];
        // A length below 2 cannot cover its own two bytes, and 0 would keep the loop in place
        // forever. One that reaches past the header ends the walk, keeping what was found so far.
        if (olen < 2 || olen > end - i) break;
        // Values are taken only at their expected length; others are stepped over. The bytes 02 04
        // 05 B4 give an mss of 1460.
        if (kind == 2 && olen == 4) {
            out->mss = IP46_GetBe16(h + i + 2);
        } else if (kind == 3 && olen == 3) {
            out->wscale = h[i + 2];
        } else if (kind == 4) {
            out->sack_permitted = 1;
        } else if (kind == 8 && olen == 10) {
            out->ts_val = IP46_GetBe32(h + i + 2);
            out->ts_ecr = IP46_GetBe32(h + i + 6);
        }
        i += olen;
    }
}

namespace {

// Appends to buf[*used..size) and keeps *used at the length the whole text needs.
__attribute__((format(printf, 4, 5))) void _pkt_append(char *buf, uint32_t size, uint32_t *used, const char *format,
                                                       ...)
{
    // Once the text is longer than the buffer, the write position stays at its end with no room
    // left, while *used goes on counting.
    uint32_t at = *used < size ? *used : size;
    va_list ap;
    va_start(ap, format);
    int n = BS_Vsnprintf(buf + at, size - at, format, ap);
    va_end(ap);
    if (n > 0) *used += static_cast<uint32_t>(n);
}

}  // namespace

char *IP46_FormatIPv4Json(const void *header, char *buf, uint32_t size)
{
    const auto *h = static_cast<const uint8_t *>(header);
    // The upper three bits are the flags and the lower 13 the offset in units of 8 bytes: 0x4000
    // prints as flag 2 and offset 0.
    uint16_t frag = IP46_GetBe16(h + 6);
    uint16_t stored_sum;
    std::memcpy(&stored_sum, h + 10, 2);
    uint32_t src, dst;
    std::memcpy(&src, h + 12, 4);
    std::memcpy(&dst, h + 16, 4);
    char s[16], d[16];
    // Writes members without the enclosing braces, so the caller can join them with those of the
    // transport header.
    BS_Snprintf(buf, size,
                "\"ip_head_len\":%u,\"ip_tos\":%u,\"ip_total_length\":%u,\"ip_pkt_id\":%d,\"ip_flag\":%u,"
                "\"ip_frag_offset\":%u,\"ip_ttl\":%u,\"ip_protocol\":%u,\"ip_head_chksum\":\"%04x\","
                "\"sip\":\"%s\",\"dip\":\"%s\"",
                _pkt_ihl_bytes(h), unsigned{h[1]}, unsigned{IP46_GetBe16(h + 2)}, int{IP46_GetBe16(h + 4)},
                static_cast<unsigned>(frag >> 13), unsigned{frag & 0x1FFFu}, unsigned{h[8]}, unsigned{h[9]},
                unsigned{stored_sum}, IP46_FormatIp(src, s), IP46_FormatIp(dst, d));
    return buf;
}

int TCP_FormatOptionsJson(const void *header, char *buf, uint32_t size)
{
    TcpOptInfo o;
    TCP_ParseOptions(header, &o);
    uint32_t used = 0;
    // Without options nothing is appended, so the buffer is made a valid empty string first.
    if (size) buf[0] = '\0';
    // Each member begins with a comma because TCP_FormatJson puts this text behind its last
    // member. A value of 0 is left out, so an option sent with 0 looks the same as an absent one.
    if (o.mss) _pkt_append(buf, size, &used, ",\"tcp_opt_mss\":%u", unsigned{o.mss});
    if (o.wscale) _pkt_append(buf, size, &used, ",\"tcp_opt_wscale\":%u", unsigned{o.wscale});
    if (o.sack_permitted) _pkt_append(buf, size, &used, ",\"tcp_opt_sack\":1");
    if (o.ts_val)
        _pkt_append(buf, size, &used, ",\"tcp_opt_timestamp\":%u,\"tcp_opt_timestamp_echo\":%u", o.ts_val, o.ts_ecr);
    if (o.nop_count) _pkt_append(buf, size, &used, ",\"tcp_opt_nop\":%u", unsigned{o.nop_count});
    if (o.eol_count) _pkt_append(buf, size, &used, ",\"tcp_opt_eol\":%u", unsigned{o.eol_count});
    // This is the length the whole text needs; a result of size or more means that it was cut.
    return static_cast<int>(used);
}

char *TCP_FormatJson(const void *header, char *buf, uint32_t size)
{
    const auto *h = static_cast<const uint8_t *>(header);
    char opts[1024];
    // The option text is made first because it goes in as the last argument of the print below. It
    // is empty when there are no options, which leaves the member list well formed.
    TCP_FormatOptionsJson(header, opts, sizeof(opts));
    char flags[9];
    BS_Snprintf(buf, size,
                "\"sport\":%u,\"dport\":%u,\"sequence\":%u, \"ack\":%u,\"tcp_head_len\":%u,\"tcp_flags\":\"%s\","
                "\"tcp_wsize\":%u,\"tcp_chksum\":\"%02x\",\"tcp_urg\":%u%s",
                unsigned{IP46_GetBe16(h)}, unsigned{IP46_GetBe16(h + 2)}, IP46_GetBe32(h + 4), IP46_GetBe32(h + 8),
                _pkt_doff_bytes(h), TCP_FlagsToText(h[13], flags), unsigned{IP46_GetBe16(h + 14)},
                unsigned{IP46_GetBe16(h + 16)}, unsigned{IP46_GetBe16(h + 18)}, opts);
    return buf;
}

char *UDP_FormatJson(const void *header, char *buf, uint32_t size)
{
    const auto *h = static_cast<const uint8_t *>(header);
    BS_Snprintf(buf, size, "\"sport\":%u,\"dport\":%u,\"udp_total_len\":%u,\"udp_chksum\":\"%02x\"",
                unsigned{IP46_GetBe16(h)}, unsigned{IP46_GetBe16(h + 2)}, unsigned{IP46_GetBe16(h + 4)},
                unsigned{IP46_GetBe16(h + 6)});
    return buf;
}

char *IP46_IPv4HeaderToHex(const void *header, char *buf)
{
    // The length is taken from the header and can reach 60 bytes, so buf must have room for the
    // hex text of that many.
    return DH_Data2HexStr(header, _pkt_ihl_bytes(static_cast<const uint8_t *>(header)), buf);
}

char *TCP_HeaderToHex(const void *header, char *buf)
{
    // Includes the options, again up to 60 bytes, all of which must be readable.
    return DH_Data2HexStr(header, _pkt_doff_bytes(static_cast<const uint8_t *>(header)), buf);
}

// A UDP header has no options, so its length is fixed.
char *UDP_HeaderToHex(const void *header, char *buf) { return DH_Data2HexStr(header, 8, buf); }
