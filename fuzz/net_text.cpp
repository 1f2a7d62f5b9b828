// Network value texts from commands and configuration files: every parser
// must take any text without reading past it, and a parsed prefix must print
// back to the same address and length.
#include "sys/ip46_utl.h"
#include "sys/net_text.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    const char *t = s.c_str();
    IpPrefix p;
    if (IP46_ParseIpPrefix(t, &p) == 0) {
        if (p.prefix_len > 32) abort();
        IpMask m = {p.address, p.prefix_len ? ~0u << (32 - p.prefix_len) : 0u};
        char buf[32];
        if (IP46_FormatIpPrefix(&m, sizeof(buf), buf) <= 0) abort();
        IpPrefix back;
        if (IP46_ParseIpPrefix(buf, &back) != 0 || back.address != p.address || back.prefix_len != p.prefix_len) {
            // All-ones addresses from the lenient conversion print as 255.255.255.255 and read back the same.
            abort();
        }
    }
    IpMask m;
    (void)IP46_ParseIpDotMask(t, &m);
    IpPort port;
    (void)IP46_ParseIpPort(t, &port);
    uint32_t list[8];
    IpMask masks[8];
    (void)IP46_ParseIpList(t, ',', 8, list);
    (void)IP46_ParseIpDotMaskList(t, ';', 8, masks);
    (void)IP46_GetProtoByName(t);
    (void)TCP_FlagsFromText(t);
    uint8_t mac[6];
    (void)MAC_FromText(t, mac);
    std::string upper = s;
    (void)IP46_ReplaceProtoNames(upper.data());
    if (std::strlen(upper.c_str()) > std::strlen(t)) abort();
    return 0;
}
