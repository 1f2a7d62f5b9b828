// A sparse bit set over the whole 32-bit index space: a four-level tree of
// 256-way nodes, one index byte per level (most significant first), that
// exist only where bits are set.
//
// Inner nodes keep "full" marks of children whose subtree has every bit set.
// Only the allocating search sets them and every clear removes them along
// its path, so a mark is never wrong; a subtree filled with LBITMAP_Set is
// simply searched the slow way.
//
// No lock: the owner serialises every call, lookups included, since a clear
// frees nodes at once.
#pragma once

#include "base/mem_alloc.h"

#include <cstdint>

enum : uint32_t {
    LBITMAP_FANOUT = 256,
    LBITMAP_MARK_WORDS = LBITMAP_FANOUT / 32,
};

struct LBitmapInner {
    uint32_t level;  // 1 (root) to 3
    uint32_t full[LBITMAP_MARK_WORDS];
    void *child[LBITMAP_FANOUT];  // null: the subtree holds no set bit
};

struct LBitmapLeaf {
    uint32_t level;  // 4
    uint32_t bits[LBITMAP_MARK_WORDS];
};

// The root is a level-1 node that also carries the allocator of every node.
struct LargeBitmap {
    LBitmapInner node;
    const AllocOps *ops;  // null: MEM_Malloc / MEM_Free
};

// The capacity is not used: the bitmap always covers every 32-bit index.
LargeBitmap *LBITMAP_Create(const AllocOps *ops, uint32_t capacity);
void LBITMAP_Destroy(LargeBitmap *bm);
// Frees every node below the root and the root's marks; the bitmap is empty.
void LBITMAP_Reset(LargeBitmap *bm);
// 1 or 0; creates nothing.
int LBITMAP_Test(const LargeBitmap *bm, uint32_t index);
// 0, or -10 when a node cannot be allocated (nothing is left half-made).
int LBITMAP_Set(LargeBitmap *bm, uint32_t index);
// Clears the bit, the full marks of its path, and frees nodes left empty.
void LBITMAP_Clear(LargeBitmap *bm, uint32_t index);
// Sets the lowest clear index of [low, high] and stores it in *out. 0, or
// -20 / -1 when the range has none (also when low > high).
int LBITMAP_AllocRange(LargeBitmap *bm, uint32_t low, uint32_t high, uint32_t *out);
// The lowest clear index of [low, high] without setting it, or -20.
int64_t LBITMAP_FindZero(LargeBitmap *bm, uint32_t low, uint32_t high);
// The lowest set index; 0, or -20 when the bitmap is empty.
int LBITMAP_FindFirst(const LargeBitmap *bm, uint32_t *out);
// The lowest set index above `index` (from 0 again for 0xFFFFFFFF); 0 or -20.
int LBITMAP_FindNext(const LargeBitmap *bm, uint32_t index, uint32_t *out);
