/*
 * Stores a handle pool's entries as separately allocated blocks, reached through an array with one
 * pointer per slot. The pool core calls in through the kNapPtrOps table. Array elements are
 * written with release and read with acquire order, so a lookup without the owner's lock sees
 * either null or an entry whose header is filled in. Removal empties the element first and only
 * then frees the entry, at once or through the pool's rcu.
 */
#include "base/nap_ptr_array.h"

#include "base/err_utl.h"
#include "base/nap_entry.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "nap_ptr_array.c";

NapPtrEntry *&_element(Nap *pool, uint32_t index) { return static_cast<NapPtrEntry **>(pool->store)[index]; }

NapPtrEntry *_load(Nap *pool, uint32_t index)
{
    return std::atomic_ref<NapPtrEntry *>(_element(pool, index)).load(std::memory_order_acquire);
}

void _publish(Nap *pool, uint32_t index, NapPtrEntry *e)
{
    std::atomic_ref<NapPtrEntry *>(_element(pool, index)).store(e, std::memory_order_release);
}

void _release(NapPtrEntry *e) { ALLOC_Free(e->pool->alloc_ops, e, kFile, __LINE__); }

void _release_deferred(RcuHead *head)
{
    auto *e = reinterpret_cast<NapPtrEntry *>(reinterpret_cast<char *>(head) - offsetof(NapPtrEntry, rcu));
    Nap *pool = e->pool;
    // Second call of free_cb for this object: the pool core already made one with 0 when the slot
    // was released.
    if (pool->free_cb) pool->free_cb(pool, &e->id + 1, 1);
    _release(e);
}

void _nap_ptr_destroy(Nap *pool)
{
    if (!pool) {
        BS_WARN("Null ptr!");
        return;
    }
    if (pool->store) {
        // Objects still in the pool go with it, as on the hash back end.
        for (uint32_t i = 0; i < static_cast<uint32_t>(pool->capacity); i++) {
            if (NapPtrEntry *e = _element(pool, i)) _release(e);
        }
        ALLOC_Free(pool->alloc_ops, pool->store, kFile, __LINE__);
    }
    ALLOC_Free(pool->alloc_ops, pool, kFile, __LINE__);
}

uint64_t *_nap_ptr_alloc_at(Nap *pool, uint32_t index)
{
    // The pool core admits indexes up to index_mask, which can lie past the end of the array: with
    // capacity 100 the mask is 127, so index 120 gets this far and must be refused.
    if (index >= static_cast<uint32_t>(pool->capacity)) return nullptr;
    uint64_t size = sizeof(NapPtrEntry) + uint64_t{pool->obj_size};
    auto *e = static_cast<NapPtrEntry *>(ALLOC_Alloc(pool->alloc_ops, size, kFile, __LINE__));
    if (!e) return nullptr;
    std::memset(e, 0, sizeof(*e));  // the handle reads 0 until the pool publishes it
    e->pool = pool;
    _publish(pool, index, e);
    return &e->id;
}

void _nap_ptr_free_at(Nap *pool, uint64_t *handle, uint32_t index, int deferred)
{
    auto *e = reinterpret_cast<NapPtrEntry *>(reinterpret_cast<char *>(handle) - offsetof(NapPtrEntry, id));
    // Readers that arrive after this no longer find the entry, so a deferred release has only
    // earlier ones to wait for.
    if (index < static_cast<uint32_t>(pool->capacity) && _element(pool, index) == e) _publish(pool, index, nullptr);
    if (deferred)
        RCU_Call(pool->rcu, &e->rcu, _release_deferred);
    else
        _release(e);
}

uint64_t *_nap_ptr_get_at(Nap *pool, uint32_t index)
{
    if (index >= static_cast<uint32_t>(pool->capacity)) return nullptr;
    NapPtrEntry *e = _load(pool, index);
    return e ? &e->id : nullptr;
}

const NapOps kNapPtrOps = {_nap_ptr_destroy, _nap_ptr_alloc_at, _nap_ptr_free_at, _nap_ptr_get_at};

}  // namespace

Nap *NAP_CreatePtrArray(const NapCreateInfo *ci)
{
    if (!ci || ci->capacity <= 0) return nullptr;
    // Keeps the entry plus its object within 32 bits, and obj_size + 8 in _nap_Init from wrapping.
    if (ci->obj_size > UINT32_MAX - 2 * sizeof(NapPtrEntry)) return nullptr;
    auto *pool = static_cast<Nap *>(ALLOC_Alloc(ci->ops, sizeof(Nap), kFile, __LINE__));
    if (!pool) return nullptr;
    std::memset(pool, 0, sizeof(*pool));
    // Set before the steps below can fail: on the error path NAP_Destroy frees the half-built pool
    // through ops.
    pool->ops = &kNapPtrOps;
    pool->alloc_ops = ci->ops;
    pool->capacity = ci->capacity;
    // Zero-filled so that a lookup can trust the array alone: the slot
    // bitmap is not safe to read without the owner's lock.
    uint64_t bytes = uint64_t(static_cast<uint32_t>(ci->capacity)) * sizeof(NapPtrEntry *);
    pool->store = ALLOC_AllocZero(ci->ops, bytes, kFile, __LINE__);
    if (!pool->store || _nap_Init(pool, ci) != 0) {
        NAP_Destroy(pool);
        return nullptr;
    }
    return pool;
}
