// The Internet checksum (RFC 1071) the textbook way, word by word, as the
// reference that the optimised sums of the packet code must match.
#pragma once

#include <cstddef>
#include <cstdint>

// The folded 16-bit one's-complement sum of n bytes read as big-endian words
// (an odd last byte is the high half of a word), added to init.
inline uint32_t RefFoldSum(const uint8_t *p, size_t n, uint32_t init = 0)
{
    uint64_t s = init;
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) s += uint32_t(p[n - 1]) << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint32_t>(s);
}
