#include "sys/nat_func.h"

#include "base/err_utl.h"
#include "sys/ip46_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "nat_func";

uint32_t _nat_fold(uint32_t s)
{
    s = (s & 0xFFFF) + (s >> 16);
    return (s & 0xFFFF) + (s >> 16);
}

// RFC 1624 eqn. 3 for one 32-bit field, as its two 16-bit halves:
// HC' = ~(~HC + ~m + m'). The checksum field is read and written in place.
void _nat_adjust32(uint8_t *csum, const uint8_t *old_field, const uint8_t *new_field)
{
    uint32_t s = ~uint32_t{IP46_GetBe16(csum)} & 0xFFFF;
    for (int i = 0; i < 4; i += 2) {
        s += ~uint32_t{IP46_GetBe16(old_field + i)} & 0xFFFF;
        s += IP46_GetBe16(new_field + i);
    }
    IP46_PutBe16(csum, static_cast<uint16_t>(~_nat_fold(s)));
}

void _nat_adjust16(uint8_t *csum, const uint8_t *old_field, const uint8_t *new_field)
{
    uint32_t s = ~uint32_t{IP46_GetBe16(csum)} & 0xFFFF;
    s += ~uint32_t{IP46_GetBe16(old_field)} & 0xFFFF;
    s += IP46_GetBe16(new_field);
    IP46_PutBe16(csum, static_cast<uint16_t>(~_nat_fold(s)));
}

// Replaces a 16-bit field and, when it changes, adjusts csum for it.
void _nat_replace16(uint8_t *csum, uint8_t *field, uint16_t value)
{
    uint8_t v[2];
    std::memcpy(v, &value, 2);
    if (std::memcmp(field, v, 2) == 0) return;
    _nat_adjust16(csum, field, v);
    std::memcpy(field, v, 2);
}

int _nat_set_icmp_port(uint8_t *icmp, uint16_t id)
{
    if (icmp[0] != 0 && icmp[0] != 8) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    _nat_replace16(icmp + 2, icmp + 4, id);
    return 0;
}

}  // namespace

int NAT_ChangeIP(uint8_t *packet, uint32_t len, uint32_t new_src, uint32_t new_dst)
{
    // The IP header itself must be whole and sane before anything is
    // touched: a header length below 20 would put the transport header on
    // top of the addresses being rewritten.
    if (!packet || len < 20) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    uint32_t ihl = uint32_t{packet[0] & 0x0Fu} * 4;
    if (ihl < 20 || ihl > len) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // A fragment other than the first carries payload where the transport
    // header would be: only its IP header is rewritten.
    uint8_t proto = (IP46_GetBe16(packet + 6) & 0x1FFF) == 0 ? packet[9] : 0;
    uint8_t *transport = packet + ihl;
    if (proto == 6 && len - ihl < 20) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    if (proto == 17 && len - ihl < 8) return ERR_FAIL(RC_ERROR, nullptr, kFile);

    uint8_t *src = packet + 12;
    uint8_t *dst = packet + 16;
    uint8_t ns[4], nd[4];
    std::memcpy(ns, &new_src, 4);
    std::memcpy(nd, &new_dst, 4);
    bool src_changes = std::memcmp(src, ns, 4) != 0;
    bool dst_changes = std::memcmp(dst, nd, 4) != 0;
    if (!src_changes && !dst_changes) return 0;

    if (proto == 6) {
        // The pseudo-header carries the addresses, so the TCP sum moves with them.
        if (src_changes) _nat_adjust32(transport + 16, src, ns);
        if (dst_changes) _nat_adjust32(transport + 16, dst, nd);
    } else if (proto == 17) {
        std::memset(transport + 6, 0, 2);
    }
    if (src_changes) {
        _nat_adjust32(packet + 10, src, ns);
        std::memcpy(src, ns, 4);
    }
    if (dst_changes) {
        _nat_adjust32(packet + 10, dst, nd);
        std::memcpy(dst, nd, 4);
    }
    return 0;
}

int NAT_ChangePort(uint8_t protocol, uint8_t *header, uint16_t sport, uint16_t dport)
{
    switch (protocol) {
    case 6:
        _nat_replace16(header + 16, header, sport);
        _nat_replace16(header + 16, header + 2, dport);
        return 0;
    case 17:
        std::memcpy(header, &sport, 2);
        std::memcpy(header + 2, &dport, 2);
        std::memset(header + 6, 0, 2);
        return 0;
    case 1: return _nat_set_icmp_port(header, sport);
    default: return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile);
    }
}

int NAT_IsTcpSyn(uint8_t protocol, const uint8_t *header)
{
    if (protocol != 6) return 1;
    uint8_t flags = header[13];
    return (flags & 0x02) && !(flags & 0x10) ? 1 : 0;
}
