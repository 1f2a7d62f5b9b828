/*
 * Folds a byte key of any length into 32 bits: blocks of 12 bytes are added to three state words
 * and stirred by _mix, and the tail goes through LOOKUP3_Final.
 */
#include "base/lookup3.h"

namespace {

constexpr uint32_t _rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void _mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
    a -= c;
    a ^= _rot(c, 4);
    c += b;
    b -= a;
    b ^= _rot(a, 6);
    a += c;
    c -= b;
    c ^= _rot(b, 8);
    b += a;
    a -= c;
    a ^= _rot(c, 16);
    c += b;
    b -= a;
    b ^= _rot(a, 19);
    a += c;
    c -= b;
    c ^= _rot(b, 4);
    b += a;
}

// Up to four bytes as a little-endian word.
inline uint32_t _le(const uint8_t *k, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) v |= uint32_t{k[i]} << (8 * i);
    return v;
}

}  // namespace

uint32_t hashlittle(const void *key, size_t length, uint32_t initval)
{
    const auto *k = static_cast<const uint8_t *>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    // Strictly more than 12, so a full last block is left for the tail code: 24 bytes make one
    // round here and leave 12, and length 0 below means the key itself was empty.
    while (length > 12) {
        a += _le(k, 4);
        b += _le(k + 4, 4);
        c += _le(k + 8, 4);
        _mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // The last block, zero-padded; an empty tail ends without the final mix.
    if (length == 0) return c;
    a += _le(k, length < 4 ? length : 4);
    if (length > 4) b += _le(k + 4, length < 8 ? length - 4 : 4);
    if (length > 8) c += _le(k + 8, length - 8);
    LOOKUP3_Final(a, b, c);
    return c;
}
