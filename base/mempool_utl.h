// A pool that owns a list of blocks and frees them all with itself.
#pragma once

#include "base/mutex_utl.h"

#include <cstddef>
#include <cstdint>

struct MemPoolBlock;

struct MemPool {
    MemPoolBlock *first;  // the pool itself is the list head
    MemPoolBlock *last;
    uint32_t count;
    uint32_t flags;  // bit 0: has its own recursive lock
    Mutex lock;
};

enum { MEMPOOL_FLAG_LOCKED = 1 };

MemPool *MEMPOOL_Create(int flags);
void *MEMPOOL_Alloc(MemPool *pool, size_t size);
void MEMPOOL_Free(MemPool *pool, void *p);
void MEMPOOL_Destroy(MemPool *pool);
char *MEMPOOL_StrDup(MemPool *pool, const char *s);
