// Feeds arbitrary bytes to the ClientHello reader as a first record, and to
// the extension readers as a bare extensions block.
#include "sys/tls_hello.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) return 0;
    // An exact-size copy so that a read one past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    const auto len = static_cast<int32_t>(size);
    char text[128];

    TLSHelloInfo info;
    TLSHello_IsRecordComplete(buf.data(), len);
    const uint8_t *ext = buf.data();
    int32_t ext_len = len;
    if (TLSHello_Parse(buf.data(), len, &info) == 0) {
        ext = info.extensions;
        ext_len = info.extensions_len;
    }
    TLSExtIter it;
    TLSExt_IterInit(&it);
    while (TLSExt_Next(ext, ext_len, &it)) {
        TLSHello_FormatExtValue(it.type, &it, text, sizeof(text));
        TLSHello_IsGreaseOrListed(it.type);
    }
    TLSHelloSni sni;
    if (TLSHello_FindSni(ext, ext_len, &sni)) {
        volatile uint8_t sink = 0;
        for (uint16_t i = 0; i < sni.len; i++) sink = sink ^ sni.name[i];
    }
    TLSHello_CopySni(ext, ext_len, text, sizeof(text));
    return 0;
}
