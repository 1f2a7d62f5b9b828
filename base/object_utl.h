// The object pool: handle-pool objects that each carry a growable array of
// property slots and a key-value list of text attributes, both made on
// first use. The pointer the OBJECT_ operations take and return is the
// object's user area. No lock: every pool has one owner.
#pragma once

#include "base/darray_utl.h"
#include "base/kv_utl.h"
#include "base/nap_utl.h"

#include <cstdint>

using ObjectPool = Nap;

// In front of every user area, behind the pool's handle.
struct ObjectHead {
    DArray *props;
    KVList *kv;
};

static_assert(sizeof(ObjectHead) % 8 == 0, "user areas stay 8-byte aligned");

// A hash-backed pool of objects with ci->obj_size bytes of user area; null on failure.
ObjectPool *OBJECT_CreatePool(const NapCreateInfo *ci);
// Frees every object, then the pool; null is ignored.
void OBJECT_DestroyPool(ObjectPool *pool);
// One generation counter shared by every slot.
int OBJECT_SetIDGeneration(ObjectPool *pool, uint64_t mask);
// A zero-filled user area, or null.
void *OBJECT_Alloc(ObjectPool *pool);
// Frees the object with its properties and key-value pairs.
void OBJECT_Free(ObjectPool *pool, void *obj);
void *OBJECT_GetByID(ObjectPool *pool, NapID id);
void OBJECT_FreeByID(ObjectPool *pool, NapID id);
void OBJECT_FreeAll(ObjectPool *pool);
NapID OBJECT_GetID(ObjectPool *pool, const void *obj);
// Slot order; 0 starts and ends.
NapID OBJECT_GetNextID(ObjectPool *pool, NapID id);
int32_t OBJECT_GetCount(ObjectPool *pool);
// fn may free the object it is given. Returns fn's first negative result, else 0.
int OBJECT_Walk(ObjectPool *pool, int (*fn)(ObjectPool *pool, NapID id, void *user), void *user);

// 0, -10 (recorded), or -13 for an index the array cannot reach.
int OBJECT_SetProperty(void *obj, uint32_t index, void *value);
// -2 (recorded) when no object has the handle.
int OBJECT_SetPropertyByID(ObjectPool *pool, NapID id, uint32_t index, void *value);
// *out = null first; -2 without a property array, -8 (recorded) for an index
// beyond it; otherwise the slot (null if never set) and 0.
int OBJECT_GetProperty(void *obj, uint32_t index, void **out);
int OBJECT_GetPropertyByID(ObjectPool *pool, NapID id, uint32_t index, void **out);
// KV_SetValue on the object's list (made with the pool's allocator); -10
// (recorded) when the list cannot be made.
int OBJECT_SetKeyValue(ObjectPool *pool, void *obj, const char *key, const char *value);
int OBJECT_SetKeyValueByID(ObjectPool *pool, NapID id, const char *key, const char *value);
const char *OBJECT_GetKeyValue(void *obj, const char *key);
const char *OBJECT_GetKeyValueByID(ObjectPool *pool, NapID id, const char *key);
