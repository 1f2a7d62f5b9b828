/*
 * Puts a zeroed RcuHead in front of each block and hands out the address behind it; MEM_RcuFree
 * steps back to that head and queues it, so the memory stays readable until the release callback
 * runs.
 */
#include "framework/mem_rcu.h"

#include "base/mem_alloc.h"
#include "framework/rcu_engine.h"

#include <cstring>

namespace {

// The head is the first thing in the allocation, so its address is the one MEM_Malloc returned.
void _mem_rcu_release(RcuHead *head) { MEM_Free(head, __FILE_NAME__, __LINE__); }

}  // namespace

void *MEM_RcuAlloc(uint32_t size, const char *file, int line)
{
    // Computed in 64 bits: a size near 4 GiB must not wrap to a small block.
    auto *p = static_cast<unsigned char *>(MEM_Malloc(uint64_t{size} + MEM_RCU_HEAD_SIZE, file, line));
    if (p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(RcuHead));
    return p + MEM_RCU_HEAD_SIZE;
}

void *MEM_RcuZalloc(uint32_t size, const char *file, int line)
{
    void *p = MEM_RcuAlloc(size, file, line);
    if (p) std::memset(p, 0, size);
    return p;
}

void *MEM_RcuDup(const void *src, uint32_t size, const char *file, int line)
{
    void *p = MEM_RcuAlloc(size, file, line);
    if (p && size) std::memcpy(p, src, size);
    return p;
}

void MEM_RcuFree(void *block)
{
    if (block == nullptr) return;
    auto *head = reinterpret_cast<RcuHead *>(static_cast<unsigned char *>(block) - MEM_RCU_HEAD_SIZE);
    RCU_Free(head, _mem_rcu_release);
}
