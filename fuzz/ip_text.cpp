// Address text from outside (configuration, commands, control messages):
// the strict readers must agree with the C library's inet_pton and the
// dotted-quad shape test must never read past the text.
#include "sys/socket_utl.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    const char *t = s.c_str();  // stops at an embedded NUL, as callers' text would
    uint8_t mine[16], libc[16];
    for (int family : {AF_INET, AF_INET6}) {
        int a = IPAddr_Pton(family, t, mine);
        int b = inet_pton(family, t, libc);
        if (a != b) abort();
        if (a == 1 && std::memcmp(mine, libc, family == AF_INET ? 4 : 16) != 0) abort();
    }
    (void)IPv4_IsDottedQuad(t);
    (void)IPv4_IsDottedQuadN(t, std::strlen(t));
    IPAddr addr;
    (void)IPAddr_FromTextN(AF_INET6, reinterpret_cast<const char *>(data), size, &addr);
    if (IPv4_IsDottedQuad(t)) (void)Socket_GetHostAddr(t);  // never resolves a quad
    return 0;
}
