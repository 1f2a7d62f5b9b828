// Bob Jenkins' lookup3 hash (hashlittle), the hash of every byte-keyed table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Reads the key byte by byte in little-endian order: the same value on every
// platform, and no unaligned loads.
uint32_t hashlittle(const void *key, size_t length, uint32_t initval);

// lookup3's final(): the last mixing of the three state words, c the hash.
// For keys of a fixed shape that load a, b and c themselves.
inline void LOOKUP3_Final(uint32_t &a, uint32_t &b, uint32_t &c)
{
    c ^= b;
    c -= std::rotl(b, 14);
    a ^= c;
    a -= std::rotl(c, 11);
    b ^= a;
    b -= std::rotl(a, 25);
    c ^= b;
    c -= std::rotl(b, 16);
    a ^= c;
    a -= std::rotl(c, 4);
    b ^= a;
    b -= std::rotl(a, 14);
    c ^= b;
    c -= std::rotl(b, 24);
}
