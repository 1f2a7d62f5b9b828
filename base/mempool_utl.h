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
    // Room made with the pool, from which blocks are cut before any is
    // allocated on its own: a short-lived pool of small blocks then costs
    // one allocation. A block of the room given back early is not used
    // again; the room is as large as it was made, no more.
    unsigned char *room;
    size_t room_size;
    size_t room_used;
};

enum { MEMPOOL_FLAG_LOCKED = 1 };

MemPool *MEMPOOL_Create(int flags);
// The same with room bytes made together with the pool (see MemPool).
MemPool *MEMPOOL_CreateWithRoom(int flags, size_t room);
void *MEMPOOL_Alloc(MemPool *pool, size_t size);
void MEMPOOL_Free(MemPool *pool, void *p);
void MEMPOOL_Destroy(MemPool *pool);
char *MEMPOOL_StrDup(MemPool *pool, const char *s);
