// Bob Jenkins' lookup3 hash (hashlittle), the hash of every byte-keyed table.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the key byte by byte in little-endian order: the same value on every
// platform, and no unaligned loads.
uint32_t hashlittle(const void *key, size_t length, uint32_t initval);
