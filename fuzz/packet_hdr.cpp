// Packets from the TUN device and the overlay: every locator and parser must
// take any bytes without reading past them, and NAT rewriting must keep a
// valid IPv4 header checksum valid.
#include "base/mbuf_utl.h"
#include "sys/ip46_utl.h"
#include "sys/nat_func.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    const auto len = static_cast<uint32_t>(size);
    std::vector<uint8_t> buf(data, data + size);
    for (int kind = 0; kind <= 5; kind++) {
        IpHeaderRef ref{};
        (void)IP46_GetIPHeader(&ref, buf.data(), len, kind);
        (void)IP46_GetIPv4Header(buf.data(), len, kind);
        (void)UDP_GetHeader(buf.data(), len, kind);
        (void)IP46_GetIcmpEchoHeader(buf.data(), len, kind);
        uint8_t *tcp = TCP_GetHeader(buf.data(), len, kind);
        // The option walk reads up to the data offset, which the caller checks.
        if (tcp && static_cast<size_t>(tcp - buf.data()) + (tcp[12] >> 4) * 4u <= size) {
            TcpOptInfo o;
            TCP_ParseOptions(tcp, &o);
            char json[2048];
            TCP_FormatJson(tcp, json, sizeof(json));
        }
    }
    EthInfo e;
    (void)ETH_ParseHeader(buf.data(), len, &e);
    std::vector<uint8_t> frame = buf;
    uint8_t *start;
    uint32_t flen;
    if (ETH_ToEthernetII(frame.data(), len, &start, &flen) == 0 &&
        (start < frame.data() || start + flen > frame.data() + size))
        abort();

    std::vector<uint8_t> pkt = buf;
    bool valid = size >= 20 && (pkt[0] & 0x0F) >= 5 && (pkt[0] & 0x0F) * 4u <= size &&
                 IP46_CheckSum(pkt.data(), (pkt[0] & 0x0Fu) * 4) == 0;
    if (NAT_ChangeIP(pkt.data(), len, 0x0100000A, 0x0200000A) == 0 && valid &&
        IP46_CheckSum(pkt.data(), (pkt[0] & 0x0Fu) * 4) != 0)
        abort();

    if (MBuf *m = MBUF_CreateFromBuf(0, data, len, 0)) {
        uint32_t off = 0;
        uint8_t next = 0;
        (void)IPv6_SkipExtHeaders(m, &off, &next);
        if (off > len) abort();
        MBUF_Free(m);
    }
    return 0;
}
