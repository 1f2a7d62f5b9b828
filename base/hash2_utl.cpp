/*
 * Finds records in chains that the owner links through the buckets array, using the owner's bucket
 * and compare functions. Items belong to the owner throughout; HASH2_Destroy merely offers each
 * one to a callback.
 */
#include "base/hash2_utl.h"

#include "base/mem_alloc.h"

#include <cstring>

Hash2Table *HASH2_Create(unsigned buckets, Hash2Fn hash_fn)
{
    if (buckets == 0 || !hash_fn) return nullptr;
    static_assert(sizeof(Hash2Table) % alignof(Hash2Item *) == 0);
    // Table and heads share one block: with 8-byte pointers, 16 buckets take 24 + 128 = 152 bytes.
    // The zero fill makes every chain start empty.
    uint64_t bytes = sizeof(Hash2Table) + uint64_t{buckets} * sizeof(Hash2Item *);
    auto *t = static_cast<Hash2Table *>(MEM_MallocZero(bytes, "hash2_utl.c", __LINE__));
    if (!t) return nullptr;
    t->count = buckets;
    t->hash_fn = hash_fn;
    t->buckets = reinterpret_cast<Hash2Item **>(t + 1);
    return t;
}

void *HASH2_Find(const Hash2Table *t, const void *key, Hash2CompareFn compare)
{
    if (!t || !key || !compare) return nullptr;
    uint32_t b = t->hash_fn(key);
    if (b >= t->count) return nullptr;
    for (Hash2Item *it = t->buckets[b]; it; it = it->next) {
        if (compare(it, key) == 0) return it;
    }
    return nullptr;
}

void HASH2_Destroy(Hash2Table *t, void (*fn)(void *item))
{
    if (!t) return;
    if (fn) {
        for (uint32_t b = 0; b < t->count; b++) {
            Hash2Item *it = t->buckets[b];
            while (it) {
                // Read before fn, which may free the item.
                Hash2Item *next = it->next;
                fn(it);
                it = next;
            }
        }
    }
    MEM_Free(t, "hash2_utl.c", __LINE__);
}
