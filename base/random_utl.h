// Random values from the operating system's cryptographic source, read
// through a small per-thread buffer. Every secret of the system (session
// keys, salts, validation codes, random names) comes through here.
#pragma once

#include <cstdint>

uint32_t RANDOM_GetU32();
// Uniform in [0, n) without modulo bias; 0 when n is below 2.
uint32_t RANDOM_GetBelow(uint32_t n);
// Uniform in [min(low, high), max(low, high)], the whole 32-bit range
// included; equal bounds give that value.
uint32_t RANDOM_GetRange(uint32_t low, uint32_t high);
void RANDOM_FillBytes(uint8_t *buf, uint32_t n);
uint32_t RANDOM_GetNonZeroU32();
// The low 16 bits of RANDOM_GetU32, drawn again until they are not 0.
uint16_t RANDOM_GetNonZeroU16();

// A replacement byte source for tests: fill(user, buf, n) fills all n bytes.
// RANDOM_GetU32 reads four bytes as a little-endian value. The record must
// outlive its use; null restores the operating system's source.
struct RandomSource {
    void (*fill)(void *user, uint8_t *buf, uint32_t n);
    void *user;
};
void RANDOM_SetSource(const RandomSource *source);
