/*
 * Hands out blocks that carry a hidden header in front of the caller's bytes and are linked into a
 * ring closed by the pool itself, so one block is unlinked without a search and the rest go with
 * MEMPOOL_Destroy. A block is cut from the pool's room while that has space and otherwise comes
 * from MEM_Malloc; both kinds share the list and are told apart by address on release. In a pool
 * made with the locked flag, allocating and freeing change the list and the room under its lock.
 */
#include "base/mempool_utl.h"

#include "base/mem_alloc.h"

#include <cstring>
#include <new>

// Hidden header in front of every block; sized to keep the caller's bytes
// aligned for any type on 32-bit and 64-bit targets alike.
struct alignas(alignof(std::max_align_t)) MemPoolBlock {
    MemPoolBlock *next;
    MemPoolBlock *prev;
    MemPool *owner;
};

namespace {

// Only next and prev may be used through this view; owner would fall on the pool's other fields.
MemPoolBlock *_pool_head(MemPool *pool) { return reinterpret_cast<MemPoolBlock *>(pool); }

void _pool_lock(MemPool *pool)
{
    if (pool->flags & MEMPOOL_FLAG_LOCKED) MUTEX_Lock(&pool->lock, "mempool_utl.c", __LINE__);
}

void _pool_unlock(MemPool *pool)
{
    if (pool->flags & MEMPOOL_FLAG_LOCKED) MUTEX_Unlock(&pool->lock);
}

}  // namespace

// The list head overlays the pool's first two words, so they must line up
// with a block's links.
static_assert(offsetof(MemPool, first) == 0 && offsetof(MemPoolBlock, next) == 0);
static_assert(offsetof(MemPool, last) == offsetof(MemPoolBlock, prev));

MemPool *MEMPOOL_Create(int flags) { return MEMPOOL_CreateWithRoom(flags, 0); }

MemPool *MEMPOOL_CreateWithRoom(int flags, size_t room)
{
    // The room follows the pool, whose size keeps it aligned as blocks are.
    constexpr size_t kHead = (sizeof(MemPool) + sizeof(MemPoolBlock) - 1) / sizeof(MemPoolBlock) * sizeof(MemPoolBlock);
    room = room / sizeof(MemPoolBlock) * sizeof(MemPoolBlock);
    if (room > SIZE_MAX - kHead) return nullptr;
    void *mem = MEM_Malloc(kHead + room, "mempool_utl.c", __LINE__);
    if (!mem) return nullptr;
    auto *pool = static_cast<MemPool *>(mem);
    std::memset(pool, 0, sizeof(*pool));
    // An empty ring points at itself, so linking and unlinking need no null checks.
    pool->first = pool->last = _pool_head(pool);
    pool->flags = static_cast<uint32_t>(flags) & MEMPOOL_FLAG_LOCKED;
    if (pool->flags & MEMPOOL_FLAG_LOCKED) MUTEX_InitRecursive(&pool->lock);
    pool->room = room ? static_cast<unsigned char *>(mem) + kHead : nullptr;
    pool->room_size = room;
    return pool;
}

namespace {

bool _in_room(const MemPool *pool, const MemPoolBlock *b)
{
    const auto *p = reinterpret_cast<const unsigned char *>(b);
    return pool->room && p >= pool->room && p < pool->room + pool->room_size;
}

// A block cut from the room, or null when it has no such space left.
MemPoolBlock *_from_room(MemPool *pool, size_t size)
{
    // Header and bytes are rounded up to whole headers to keep the next block aligned: with a
    // 32-byte header, 10 bytes take 64.
    const size_t need =
        (sizeof(MemPoolBlock) + size + sizeof(MemPoolBlock) - 1) / sizeof(MemPoolBlock) * sizeof(MemPoolBlock);
    if (need < size || need > pool->room_size - pool->room_used) return nullptr;
    auto *b = reinterpret_cast<MemPoolBlock *>(pool->room + pool->room_used);
    pool->room_used += need;
    return b;
}

}  // namespace

void *MEMPOOL_Alloc(MemPool *pool, size_t size)
{
    // Without a pool the block gets no header, so it must go back through MEMPOOL_Free with a null
    // pool as well.
    if (!pool) return MEM_Malloc(size, "mempool_utl.c", __LINE__);
    if (size > SIZE_MAX - 2 * sizeof(MemPoolBlock)) return nullptr;
    _pool_lock(pool);
    MemPoolBlock *b = _from_room(pool, size);
    _pool_unlock(pool);
    if (!b) b = static_cast<MemPoolBlock *>(MEM_Malloc(sizeof(MemPoolBlock) + size, "mempool_utl.c", __LINE__));
    if (!b) return nullptr;
    b->owner = pool;
    _pool_lock(pool);
    MemPoolBlock *head = _pool_head(pool);
    b->next = head->next;
    b->prev = head;
    head->next->prev = b;
    head->next = b;
    pool->count++;
    _pool_unlock(pool);
    return b + 1;
}

void MEMPOOL_Free(MemPool *pool, void *p)
{
    if (!p) return;
    if (!pool) {
        MEM_Free(p, "mempool_utl.c", __LINE__);
        return;
    }
    // The header lies just before the caller's bytes, so p must be exactly what MEMPOOL_Alloc
    // returned for this same pool.
    MemPoolBlock *b = static_cast<MemPoolBlock *>(p) - 1;
    _pool_lock(pool);
    b->prev->next = b->next;
    b->next->prev = b->prev;
    b->owner = nullptr;
    pool->count--;
    _pool_unlock(pool);
    if (!_in_room(pool, b)) MEM_Free(b, "mempool_utl.c", __LINE__);
}

// Takes no lock, so no other thread may still be using the pool. Blocks cut from the room go with
// the pool's own memory in the last MEM_Free.
void MEMPOOL_Destroy(MemPool *pool)
{
    if (!pool) return;
    MemPoolBlock *head = _pool_head(pool);
    while (head->next != head) {
        MemPoolBlock *b = head->next;
        head->next = b->next;
        if (!_in_room(pool, b)) MEM_Free(b, "mempool_utl.c", __LINE__);
    }
    if (pool->flags & MEMPOOL_FLAG_LOCKED) MUTEX_Destroy(&pool->lock);
    MEM_Free(pool, "mempool_utl.c", __LINE__);
}

char *MEMPOOL_StrDup(MemPool *pool, const char *s)
{
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    auto *d = static_cast<char *>(MEMPOOL_Alloc(pool, n));
    if (d) std::memcpy(d, s, n);
    return d;
}
