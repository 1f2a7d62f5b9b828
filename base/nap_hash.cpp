#include "base/nap_hash.h"

#include "base/err_utl.h"
#include "base/nap_entry.h"

#include <cstring>

namespace {

constexpr const char *kFile = "nap_hash.c";
constexpr int32_t kUnlimited = 0x7FFFFFFF;

NapHashEntry *_entry_of_node(const HashNode *node)
{
    return reinterpret_cast<NapHashEntry *>(const_cast<HashNode *>(node));
}

NapHashEntry *_entry_of_handle(uint64_t *handle)
{
    return reinterpret_cast<NapHashEntry *>(reinterpret_cast<char *>(handle) - offsetof(NapHashEntry, id));
}

// Slots are dense and handed out lowest first, so the slot number is its
// own hash; entries are always linked with it.
uint32_t _hash_node(const void *node, const HashTable *) { return static_cast<const NapHashEntry *>(node)->slot; }

int _same_slot(const void *key, const HashNode *node, void *)
{
    return _entry_of_node(node)->slot == *static_cast<const uint32_t *>(key) ? 0 : 1;
}

void _release(NapHashEntry *e) { ALLOC_Free(e->pool->alloc_ops, e, kFile, __LINE__); }

void _release_deferred(RcuHead *head)
{
    auto *e = reinterpret_cast<NapHashEntry *>(reinterpret_cast<char *>(head) - offsetof(NapHashEntry, rcu));
    Nap *pool = e->pool;
    if (pool->free_cb) pool->free_cb(pool, &e->id + 1, 1);
    _release(e);
}

void _clear_one(HashTable *, HashNode *node, void *) { _release(_entry_of_node(node)); }

void _nap_hash_destroy(Nap *pool)
{
    if (!pool) {
        BS_WARN("Null ptr!");
        return;
    }
    auto *t = static_cast<HashTable *>(pool->store);
    if (t) {
        HASH_Clear(t, _clear_one, nullptr);
        HASH_Destroy(t);
    }
    ALLOC_Free(pool->alloc_ops, pool, kFile, __LINE__);
}

// A lookup walks its bucket's chain, so a table that holds more entries
// than buckets is replaced by one with four times as many. Moving the
// entries would hide some of them from a reader that walks without the
// owner's lock, so a pool that allows such readers (one with an rcu) keeps
// the table it has. Without memory for the new buckets the old table stays.
void _grow(Nap *pool)
{
    auto *old = static_cast<HashTable *>(pool->store);
    const uint32_t buckets = old->mask + 1;
    if (pool->rcu || old->count <= buckets || buckets >= NAP_HASH_MAX_BUCKETS) return;
    HashTable *t = HASH_Create(pool->alloc_ops, buckets * 4, _hash_node);
    if (!t) return;
    for (uint32_t b = 0; b < buckets; b++) {
        while (HashNode *n = old->buckets[b]) {
            HASH_Del(old, n);
            HASH_AddWithHash(t, n, n->hash);
        }
    }
    HASH_Destroy(old);
    pool->store = t;
}

uint64_t *_nap_hash_alloc_at(Nap *pool, uint32_t index)
{
    uint64_t size = sizeof(NapHashEntry) + uint64_t{pool->obj_size};
    auto *e = static_cast<NapHashEntry *>(ALLOC_Alloc(pool->alloc_ops, size, kFile, __LINE__));
    if (!e) return nullptr;
    std::memset(e, 0, sizeof(*e));  // the handle reads 0 until the pool publishes it
    e->pool = pool;
    e->slot = index;
    HASH_AddWithHash(static_cast<HashTable *>(pool->store), &e->node, index);
    _grow(pool);
    return &e->id;
}

void _nap_hash_free_at(Nap *pool, uint64_t *handle, uint32_t, int deferred)
{
    NapHashEntry *e = _entry_of_handle(handle);
    HASH_Del(static_cast<HashTable *>(pool->store), &e->node);
    if (deferred)
        RCU_Call(pool->rcu, &e->rcu, _release_deferred);
    else
        _release(e);
}

uint64_t *_nap_hash_get_at(Nap *pool, uint32_t index)
{
    HashNode *n = HASH_FindByHash(static_cast<HashTable *>(pool->store), index, _same_slot, &index, nullptr);
    return n ? &_entry_of_node(n)->id : nullptr;
}

const NapOps kNapHashOps = {_nap_hash_destroy, _nap_hash_alloc_at, _nap_hash_free_at, _nap_hash_get_at};

}  // namespace

Nap *NAP_CreateHash(const NapCreateInfo *ci)
{
    if (!ci || ci->capacity < 0) return nullptr;
    // The entry size must stay a 32-bit count (an allocator's size argument).
    if (ci->obj_size > UINT32_MAX - 2 * sizeof(NapHashEntry)) return nullptr;
    NapCreateInfo info = *ci;
    if (info.capacity == 0) info.capacity = kUnlimited;
    auto *pool = static_cast<Nap *>(ALLOC_Alloc(info.ops, sizeof(Nap), kFile, __LINE__));
    if (!pool) return nullptr;
    std::memset(pool, 0, sizeof(*pool));
    pool->ops = &kNapHashOps;
    pool->alloc_ops = info.ops;
    pool->store = HASH_Create(info.ops, NAP_HASH_BUCKETS, _hash_node);
    if (!pool->store || _nap_Init(pool, &info) != 0) {
        NAP_Destroy(pool);
        return nullptr;
    }
    return pool;
}
