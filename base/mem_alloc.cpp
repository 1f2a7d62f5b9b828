/*
 * Puts one malloc-like interface over the C heap, with 64-bit sizes and a source position that the
 * heap versions ignore, and lets a container bring its own allocator in an AllocOps record, with
 * the heap standing in for an empty slot.
 */
#include "base/mem_alloc.h"

#include <cstdlib>
#include <cstring>
#include <limits>

void *MEM_Malloc(uint64_t size, const char *, int)
{
    if (size > std::numeric_limits<size_t>::max()) return nullptr;
    return std::malloc(static_cast<size_t>(size));
}

void MEM_Free(void *p, const char *, int) { std::free(p); }

void *MEM_Realloc(void *p, uint64_t size, const char *, int)
{
    if (size > std::numeric_limits<size_t>::max()) return nullptr;
    return std::realloc(p, static_cast<size_t>(size));
}

void *MEM_MallocZero(uint64_t size, const char *, int)
{
    if (size > std::numeric_limits<size_t>::max()) return nullptr;
    return std::calloc(1, static_cast<size_t>(size));
}

void *ALLOC_Alloc(const AllocOps *ops, uint64_t size, const char *file, int line)
{
    if (ops && ops->alloc) {
        // The record's alloc takes a 32-bit size, so a larger request has to fail here; the cast
        // would otherwise cut 0x100000010 down to 16 bytes.
        if (size > UINT32_MAX) return nullptr;
        return ops->alloc(static_cast<uint32_t>(size), file, line);
    }
    return MEM_Malloc(size, file, line);
}

void ALLOC_Free(const AllocOps *ops, void *p, const char *file, int line)
{
    if (ops && ops->free) {
        if (p) ops->free(p);
        return;
    }
    MEM_Free(p, file, line);
}

void *ALLOC_AllocZero(const AllocOps *ops, uint64_t size, const char *file, int line)
{
    if (ops && ops->alloc) {
        void *p = ALLOC_Alloc(ops, size, file, line);
        if (p) std::memset(p, 0, static_cast<size_t>(size));
        return p;
    }
    return MEM_MallocZero(size, file, line);
}
