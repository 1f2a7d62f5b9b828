/*
 * Converts bytes to hex text and back through caller-supplied buffers, whose sizes are not checked
 * here. The strict decoder stops at a bad digit, while the loose one computes a value for whatever
 * it reads.
 */
#include "base/data2hex_utl.h"

#include "base/err_utl.h"

#include <cstring>

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int _hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void DH_Byte2Hex(uint8_t byte, char *out)
{
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 0x0f];
}

int DH_Data2Hex(const void *data, uint32_t len, char *out)
{
    if (!data || !out) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, "data2hex_utl.c");
    }
    const auto *p = static_cast<const uint8_t *>(data);
    // The offset is widened before use, since 2 * i would wrap in 32 bits from i = 2^31 on.
    for (uint32_t i = 0; i < len; i++) DH_Byte2Hex(p[i], out + 2 * static_cast<size_t>(i));
    return 0;
}

char *DH_Data2HexStr(const void *data, uint32_t len, char *out)
{
    if (DH_Data2Hex(data, len, out) != 0) return nullptr;
    out[2 * static_cast<size_t>(len)] = '\0';
    return out;
}

int DH_Hex2Data(const char *hex, uint32_t len, void *out)
{
    if (!hex || !out) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, "data2hex_utl.c");
    }
    auto *o = static_cast<uint8_t *>(out);
    // Testing i + 1 drops an odd last digit: for len 5 the pairs start at 0 and 2, and index 4 is
    // not read.
    for (uint32_t i = 0; i + 1 < len; i += 2) {
        int hi = _hex_value(hex[i]);
        int lo = _hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return ERR_FAIL(RC_ERROR, nullptr, "data2hex_utl.c");
        }
        o[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

int DH_HexString2Data(const char *hex, void *out)
{
    if (!hex || !out) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, "data2hex_utl.c");
    }
    size_t n = std::strlen(hex);
    if (n > UINT32_MAX) n = UINT32_MAX - 1;  // an even count keeps the pairs whole
    return DH_Hex2Data(hex, static_cast<uint32_t>(n), out);
}

// Performs no null check and returns 0 whatever the text holds.
int DH_HexToBytesLoose(const char *hex, void *out, uint32_t len)
{
    auto *o = static_cast<uint8_t *>(out);
    auto value = [](char c) {
        unsigned u = static_cast<unsigned char>(c);
        // Folding to upper case lets one subtraction serve both cases: 'a' (97) becomes 'A' (65),
        // and 65 - 55 gives 10.
        if (u >= 'a' && u <= 'z') u -= 'a' - 'A';
        return u > '9' ? u - 55 : u - 48;  // wraps for junk; only the low byte counts
    };
    for (uint32_t i = 0; i + 1 < len; i += 2) o[i / 2] = static_cast<uint8_t>((value(hex[i]) << 4) | value(hex[i + 1]));
    return 0;
}
