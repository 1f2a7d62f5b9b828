// Allocation entry points that carry the caller's source position, and the
// optional allocator record containers accept.
#pragma once

#include <cstddef>
#include <cstdint>

struct AllocOps {
    void *(*alloc)(uint32_t size, const char *file, int line);
    void (*free)(void *block);
};

// A size that does not fit size_t fails with null, as on a 32-bit target.
void *MEM_Malloc(uint64_t size, const char *file, int line);
void MEM_Free(void *p, const char *file, int line);
void *MEM_Realloc(void *p, uint64_t size, const char *file, int line);
// Zeroed memory. A large block comes straight from the system already zero,
// so its pages cost nothing until they are written: tables sized for the
// worst case stay small while they are little used.
void *MEM_MallocZero(uint64_t size, const char *file, int line);

// Container helpers: use the record's slot when present, else MEM_Malloc/MEM_Free.
void *ALLOC_Alloc(const AllocOps *ops, uint64_t size, const char *file, int line);
void ALLOC_Free(const AllocOps *ops, void *p, const char *file, int line);
// ALLOC_Alloc with the block zeroed (MEM_MallocZero when there is no record).
void *ALLOC_AllocZero(const AllocOps *ops, uint64_t size, const char *file, int line);

#define MEM_MALLOC(size) MEM_Malloc((size), __FILE_NAME__, __LINE__)
#define MEM_FREE(p) MEM_Free((p), __FILE_NAME__, __LINE__)
