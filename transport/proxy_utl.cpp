#include "transport/proxy_utl.h"

#include "base/err_utl.h"

#include <cstring>

namespace {

constexpr uint8_t kSig[PROXY_V2_SIG_SIZE] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

}  // namespace

void PROXY_BuildV2Header(void *buf, uint8_t command, uint8_t family, uint8_t transport, uint16_t addr_len)
{
    auto *p = static_cast<uint8_t *>(buf);
    std::memcpy(p, kSig, sizeof(kSig));
    p[12] = static_cast<uint8_t>(0x20 | (command & 0x0F));
    p[13] = static_cast<uint8_t>(family << 4 | (transport & 0x0F));
    p[14] = static_cast<uint8_t>(addr_len >> 8);
    p[15] = static_cast<uint8_t>(addr_len);
}

void PROXY_BuildV2Ipv4(void *buf, const ProxyV2Addr *addr)
{
    auto *p = static_cast<uint8_t *>(buf);
    PROXY_BuildV2Header(p, 1, 1, 1, PROXY_V2_IPV4_ADDR_LEN);
    // The fields are already in network order: copied as they are.
    std::memcpy(p + 16, &addr->src_ip, 4);
    std::memcpy(p + 20, &addr->dst_ip, 4);
    std::memcpy(p + 24, &addr->src_port, 2);
    std::memcpy(p + 26, &addr->dst_port, 2);
}

int PROXY_CheckV2Sig(const void *buf, int len)
{
    if (!buf || len < static_cast<int>(PROXY_V2_SIG_SIZE)) return 0;
    return std::memcmp(buf, kSig, PROXY_V2_SIG_SIZE) == 0 ? 1 : 0;
}

int PROXY_ParseV2(const void *data, uint32_t len, ProxyV2Addr *addr, uint32_t *consumed)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // A stream may start with part of a header: as long as the bytes seen so
    // far are a prefix of the signature, nothing may be released.
    const uint32_t sig_seen = len < PROXY_V2_SIG_SIZE ? len : PROXY_V2_SIG_SIZE;
    if (len == 0) return PROXY_V2_WAIT;
    if (std::memcmp(p, kSig, sig_seen) != 0) return PROXY_V2_NOT_HDR;
    if (len < PROXY_V2_FIXED_SIZE) return PROXY_V2_WAIT;
    const uint32_t addr_len = static_cast<uint32_t>(p[14]) << 8 | p[15];
    // A header this end cannot take is refused as soon as its fixed part is
    // in, without waiting for an address block that may never fit.
    if (p[13] != 0x11) {
        ERR_SET(RC_NOT_SUPPORT, "PROXY v2: not IPv4 over TCP");
        return RC_NOT_SUPPORT;
    }
    if (addr_len < PROXY_V2_IPV4_ADDR_LEN) {
        ERR_SET(RC_NOT_COMPLETE, "PROXY v2: address block too short");
        return RC_NOT_COMPLETE;
    }
    if (len < PROXY_V2_FIXED_SIZE + addr_len) return PROXY_V2_WAIT;
    std::memcpy(&addr->src_ip, p + 16, 4);
    std::memcpy(&addr->dst_ip, p + 20, 4);
    std::memcpy(&addr->src_port, p + 24, 2);
    std::memcpy(&addr->dst_port, p + 26, 2);
    *consumed = PROXY_V2_FIXED_SIZE + addr_len;
    return PROXY_V2_TAKEN;
}
