// The handle pool: fixed-size objects in numbered slots, each reached by a
// 64-bit handle (NapID) made of the slot number plus one and, when enabled,
// generation bits from a per-slot counter, so that a handle kept after its
// object was freed no longer finds the slot's next occupant.
//
// Used slots are tracked in a LargeBitmap, which hands out the lowest free
// slot of the allocation range. Storage comes from one of two back ends: a
// hash table of entries keyed by slot (NAP_CreateHash) or a plain array of
// entry pointers (NAP_CreatePtrArray, bounded capacity).
//
// Each object is preceded by its 8-byte handle; both are 8-byte aligned on
// every target, so objects may hold 64-bit fields.
//
// No lock: the owner serialises allocation and release. In a pool whose
// objects are released with NAP_FreeDeferred, NAP_GetByID, NAP_GetByIndex
// and NAP_GetIDByIndex may run without the owner's lock inside a read
// section of the pool's rcu that covers every use of the object found.
#pragma once

#include "base/large_bitmap.h"
#include "base/mem_alloc.h"
#include "base/rcu_utl.h"

#include <cstdint>

using NapID = uint64_t;

struct NapCreateInfo {
    const AllocOps *ops;  // null: MEM_Malloc / MEM_Free
    int32_t capacity;     // most slots; 0 means 0x7FFFFFFF on the hash back end
    uint32_t obj_size;
};

struct Nap;

// Back-end table. The handle field is the 8-byte handle in front of the object.
struct NapOps {
    void (*destroy)(Nap *pool);
    uint64_t *(*alloc_at)(Nap *pool, uint32_t index);
    void (*free_at)(Nap *pool, uint64_t *handle, uint32_t index, int deferred);
    uint64_t *(*get_at)(Nap *pool, uint32_t index);
};

using NapFreeFn = void (*)(Nap *pool, void *obj, int deferred);

struct Nap {
    const NapOps *ops;
    int32_t capacity;
    uint32_t obj_size;
    int32_t count;
    uint32_t index_mask;  // every bit up to the highest set bit of capacity
    uint32_t range_low;   // the slots NAP_Alloc hands out
    uint32_t range_high;
    LargeBitmap *slots;
    uint8_t gen_on;
    uint8_t gen_shift;
    uint32_t gen_count;
    uint64_t gen_mask;
    uint64_t *gen_counters;  // slot i uses counter i % gen_count
    const AllocOps *alloc_ops;
    NapFreeFn free_cb;
    RcuCtx *rcu;          // null: deferred releases run at once
    uint32_t entry_size;  // obj_size + 8
    void *store;          // HashTable, or the array of entry pointers
};

// Null for a negative capacity, an object size that cannot be allocated, or
// no memory.
Nap *NAP_CreateHash(const NapCreateInfo *ci);
// Null for a capacity of 0 or below, or no memory.
Nap *NAP_CreatePtrArray(const NapCreateInfo *ci);
// For the back ends: fills in the common part of a new pool. 0 or -10.
int _nap_Init(Nap *pool, const NapCreateInfo *ci);

// Frees the bitmap and the counters, then the back end's storage and every
// object still in the pool (without calling free_cb). Releases deferred
// through rcu must have run before: their callbacks read the pool. Null is
// ignored.
void NAP_Destroy(Nap *pool);
void NAP_SetRcu(Nap *pool, RcuCtx *rcu);
void NAP_SetFreeCallback(Nap *pool, NapFreeFn free_cb);
// Values not below the capacity become capacity - 1.
void NAP_SetIndexRange(Nap *pool, uint32_t low, uint32_t high);
// mask 0: every bit from 16 to 63 outside index_mask; index bits are removed
// from any mask. n counters are made on the first call only. 0, -1 (no
// usable generation bit), -13 (n is 0), -10.
int NAP_SetIDGeneration(Nap *pool, uint64_t mask, uint32_t n);
// Restarts every generation counter, so that handles repeat as after
// NAP_SetIDGeneration: only for an empty pool whose old handles nobody keeps.
void NAP_ResetIDGeneration(Nap *pool);
const AllocOps *NAP_GetAllocOps(Nap *pool);
uint32_t NAP_GetObjectSize(Nap *pool);

// The object, or null. AtIndex: index 0 means NAP_Alloc; the slot need not
// be in the allocation range but must be one a handle can name (at most
// index_mask). ByID: the slot named by id, keeping id as the handle; id 0
// means NAP_Alloc.
void *NAP_Alloc(Nap *pool);
void *NAP_AllocAtIndex(Nap *pool, uint32_t index);
void *NAP_AllocByID(Nap *pool, NapID id);
// The same with the object zero-filled.
void *NAP_AllocZero(Nap *pool);
void *NAP_AllocZeroAtIndex(Nap *pool, uint32_t index);
void *NAP_AllocZeroByID(Nap *pool, NapID id);

// Releases the object's slot, calls free_cb(pool, obj, 0), frees the entry.
// Null arguments, and an object that is not its slot's current occupant
// (already freed, or from another pool), are ignored.
void NAP_Free(Nap *pool, void *obj);
// As NAP_Free, but the memory is released through rcu after the current
// readers (free_cb(pool, obj, 1) just before); the slot is free at once.
// Returns the new count (0 for null arguments).
int32_t NAP_FreeDeferred(Nap *pool, void *obj);
// Only when the slot's handle equals id in both words.
void NAP_FreeByID(Nap *pool, NapID id);
void NAP_FreeByIndex(Nap *pool, uint32_t index);
// Every object, in slot order.
void NAP_FreeAll(Nap *pool);

// The object whose handle is id (whole handle compared), else null.
void *NAP_GetByID(Nap *pool, NapID id);
void *NAP_GetByIndex(Nap *pool, uint32_t index);
NapID NAP_GetID(Nap *pool, const void *obj);        // 0 for null
NapID NAP_GetIDByIndex(Nap *pool, uint32_t index);  // 0 when empty
// (low word & index_mask) - 1; index_mask when that AND is 0.
uint32_t NAP_IDToIndex(Nap *pool, NapID id);
int NAP_GetIndex(Nap *pool, const void *obj);  // -1 for null
// Replaces the handle when id names the object's slot; 0, -2 (null), -7.
int NAP_SetID(Nap *pool, void *obj, NapID id);
// Lowest used slot above index (the lowest of all for -1), or -1.
int NAP_GetNextIndex(Nap *pool, int index);
// Handle of the lowest used slot above id's slot (the first for 0); 0 at the end.
NapID NAP_GetNextID(Nap *pool, NapID id);
int32_t NAP_GetCount(Nap *pool);
