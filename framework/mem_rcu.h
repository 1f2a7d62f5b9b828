// Blocks whose free goes through the deferred-free engine: a hidden header
// holding an RcuHead sits in front of the caller's bytes.
#pragma once

#include "base/rcu_utl.h"

#include <cstddef>
#include <cstdint>

// The header is an RcuHead rounded up to the platform's allocation
// alignment (8 bytes on a 32-bit target), so the caller's bytes stay as
// aligned as a plain allocation's.
inline constexpr size_t MEM_RCU_HEAD_SIZE =
    (sizeof(RcuHead) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

void *MEM_RcuAlloc(uint32_t size, const char *file, int line);
void *MEM_RcuZalloc(uint32_t size, const char *file, int line);
void *MEM_RcuDup(const void *src, uint32_t size, const char *file, int line);
// Frees the whole allocation on the "MTimer" thread after the grace period.
void MEM_RcuFree(void *block);
