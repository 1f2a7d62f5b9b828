#include "base/hash_utl_create.h"

#include "base/err_utl.h"

#include <atomic>
#include <cstring>

namespace {

// Chain links and bucket heads are read by lock-free readers while the
// writer changes them; everything else in a node is written before the node
// is published and then left alone.
HashNode *_load(HashNode *const &link)
{
    return std::atomic_ref<HashNode *>(const_cast<HashNode *&>(link)).load(std::memory_order_acquire);
}

void _store(HashNode *&link, HashNode *value)
{
    std::atomic_ref<HashNode *>(link).store(value, std::memory_order_release);
}

std::atomic_ref<uint32_t> _count(const HashTable *t)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(t->count));
}

}  // namespace

HashTable *HASH_Create(const AllocOps *ops, unsigned buckets, HashFn hash_fn)
{
    if (buckets == 0) return nullptr;
    auto *t = static_cast<HashTable *>(ALLOC_Alloc(ops, sizeof(HashTable), "hash_utl_create.c", __LINE__));
    if (!t) return nullptr;
    std::memset(t, 0, sizeof(*t));
    // ALLOC_Alloc refuses what does not fit size_t, so no product can wrap.
    uint64_t bytes = uint64_t{buckets} * sizeof(HashNode *);
    t->buckets = static_cast<HashNode **>(ALLOC_AllocZero(ops, bytes, "hash_utl_create.c", __LINE__));
    if (!t->buckets) {
        ALLOC_Free(ops, t, "hash_utl_create.c", __LINE__);
        return nullptr;
    }
    t->mask = buckets - 1;
    t->alloc_ops = ops;
    t->hash_fn = hash_fn;
    return t;
}

int HASH_Init(HashTable *t, void *bucket_memory, unsigned buckets, HashFn hash_fn)
{
    if (!t || !bucket_memory || buckets == 0) return RC_BAD_PARAMS;
    std::memset(bucket_memory, 0, size_t{buckets} * sizeof(HashNode *));
    t->mask = buckets - 1;
    t->count = 0;
    t->hash_fn = hash_fn;
    t->buckets = static_cast<HashNode **>(bucket_memory);
    return 0;
}

void HASH_Destroy(HashTable *t)
{
    if (!t) return;
    const AllocOps *ops = t->alloc_ops;
    ALLOC_Free(ops, t->buckets, "hash_utl_create.c", __LINE__);
    ALLOC_Free(ops, t, "hash_utl_create.c", __LINE__);
}

uint32_t HASH_AddWithHash(HashTable *t, HashNode *node, uint32_t hash)
{
    HashNode **slot = &t->buckets[hash & t->mask];
    HashNode *head = *slot;  // only the writer changes heads
    node->hash = hash;
    _store(node->next, head);
    node->pprev = slot;
    if (head) head->pprev = &node->next;
    // A full barrier: the node is whole before a reader can reach it.
    std::atomic_ref<HashNode *>(*slot).store(node, std::memory_order_seq_cst);
    uint32_t n = _count(t).load(std::memory_order_relaxed) + 1;
    _count(t).store(n, std::memory_order_relaxed);
    return n;
}

uint32_t HASH_Add(HashTable *t, HashNode *node) { return HASH_AddWithHash(t, node, t->hash_fn(node, t)); }

uint32_t HASH_Del(HashTable *t, HashNode *node)
{
    // A node that is not linked (never added, or already removed) has no
    // back link: removing it again must not corrupt a chain or the count.
    if (!node->pprev) return _count(t).load(std::memory_order_relaxed);
    HashNode *next = node->next;
    _store(*node->pprev, next);
    if (next) next->pprev = node->pprev;
    node->pprev = nullptr;
    uint32_t n = _count(t).load(std::memory_order_relaxed) - 1;
    _count(t).store(n, std::memory_order_relaxed);
    return n;
}

void HASH_Clear(HashTable *t, HashClearFn fn, void *user)
{
    if (_count(t).load(std::memory_order_relaxed) == 0) return;
    for (uint32_t b = 0; b <= t->mask; b++) {
        HashNode *node;
        while ((node = t->buckets[b]) != nullptr) {
            HASH_Del(t, node);
            if (fn) fn(t, node, user);
        }
    }
}

HashNode *HASH_FindByHash(const HashTable *t, uint32_t hash, HashCompareFn compare, const void *key, void *user)
{
    for (HashNode *n = _load(t->buckets[hash & t->mask]); n; n = _load(n->next)) {
        if (n->hash == hash && compare(key, n, user) == 0) return n;
    }
    return nullptr;
}

HashNode *HASH_FindByKeyHash(const HashTable *t, HashCompareFn compare, HashKeyHashFn key_hash_fn, const void *key,
                             void *user)
{
    return HASH_FindByHash(t, key_hash_fn(key, user), compare, key, user);
}

HashNode *HASH_Find(const HashTable *t, HashCompareFn compare, const void *key, void *user)
{
    return HASH_FindByHash(t, t->hash_fn(key, t), compare, key, user);
}

uint32_t HASH_GetCount(const HashTable *t) { return _count(t).load(std::memory_order_relaxed); }

int HASH_Walk(HashTable *t, HashWalkFn fn, void *user)
{
    for (uint32_t b = 0; b <= t->mask; b++) {
        HashNode *n = _load(t->buckets[b]);
        while (n) {
            HashNode *next = _load(n->next);
            int rc = fn(t, n, user);
            if (rc < 0) return rc;
            n = next;
        }
    }
    return 0;
}

HashNode *HASH_GetNext(const HashTable *t, const HashNode *node)
{
    uint32_t b = 0;
    if (node) {
        HashNode *next = _load(node->next);
        if (next) return next;
        // The stored hash names the bucket the node was linked into, even
        // when it was added with a hash other than hash_fn's.
        b = (node->hash & t->mask) + 1;
        if (b == 0 || b > t->mask) return nullptr;
    }
    for (;; b++) {
        HashNode *head = _load(t->buckets[b]);
        if (head) return head;
        if (b == t->mask) return nullptr;
    }
}

HashNode *HASH_GetNextByAddr(const HashTable *t, HashCursor *cursor)
{
    while (cursor->bucket <= t->mask) {
        HashNode *best = nullptr;
        for (HashNode *n = _load(t->buckets[cursor->bucket]); n; n = _load(n->next)) {
            auto addr = reinterpret_cast<uintptr_t>(n);
            if (cursor->node && addr <= reinterpret_cast<uintptr_t>(cursor->node)) continue;
            if (!best || addr < reinterpret_cast<uintptr_t>(best)) best = n;
        }
        if (best) {
            cursor->node = best;
            return best;
        }
        cursor->node = nullptr;
        // Past the last bucket the cursor stays at mask + 1; with a full
        // 32-bit bucket range it would wrap, but no table gets that big.
        cursor->bucket++;
    }
    return nullptr;
}

HashNode *HASH_FindNextInOrder(const HashTable *t, HashOrderFn compare, const HashNode *ref, void *user)
{
    HashNode *best = nullptr;
    for (uint32_t b = 0; b <= t->mask; b++) {
        for (HashNode *n = _load(t->buckets[b]); n; n = _load(n->next)) {
            if (ref && compare(n, ref, user) <= 0) continue;
            if (best && compare(n, best, user) >= 0) continue;
            best = n;
        }
    }
    return best;
}
