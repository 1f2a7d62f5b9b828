// A minimal chained table whose owner links and unlinks the items itself:
// the table holds only the bucket heads and finds items by the owner's
// bucket function.
#pragma once

#include <cstdint>

// Any record whose first word is the link to the next item of its bucket.
struct Hash2Item {
    Hash2Item *next;
};

// Returns the bucket index of an item or of a key.
using Hash2Fn = uint32_t (*)(const void *item_or_key);
// 0 when the item matches the key.
using Hash2CompareFn = int (*)(const void *item, const void *key);

struct Hash2Table {
    uint32_t count;  // number of buckets
    Hash2Fn hash_fn;
    Hash2Item **buckets;  // allocated right behind the table
};

// Null for 0 buckets, a null function or a failed allocation.
Hash2Table *HASH2_Create(unsigned buckets, Hash2Fn hash_fn);
// An index the function returns at or above the bucket count finds nothing.
void *HASH2_Find(const Hash2Table *t, const void *key, Hash2CompareFn compare);
// Calls fn on every item when fn is given (fn may free it), then frees the table.
void HASH2_Destroy(Hash2Table *t, void (*fn)(void *item));
