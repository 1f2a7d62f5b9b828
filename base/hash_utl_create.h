// Chained hash table over nodes embedded in the caller's records.
//
// Lookups and walks may run without a lock, inside a read-copy-update read
// section, while one writer inserts and removes: a node is complete before
// it is published, and a removed node keeps its forward link, so a reader
// standing on it still reaches the rest of the chain. Removed nodes must be
// released only after those readers have left. Writers are serialised by
// the table's owner.
#pragma once

#include "base/mem_alloc.h"

#include <cstdint>

struct HashNode {
    HashNode *next;
    HashNode **pprev;  // the link that points at this node
    uint32_t hash;     // stored when the node is inserted
};

struct HashTable;

// Called with a whole node (HASH_Add, HASH_GetNext) or with a key
// (HASH_Find); a table that uses both forms needs a function that accepts both.
using HashFn = uint32_t (*)(const void *node_or_key, const HashTable *t);
// 0 when the node matches the key.
using HashCompareFn = int (*)(const void *key, const HashNode *node, void *user);
using HashKeyHashFn = uint32_t (*)(const void *key, void *user);
// Negative when a sorts before b.
using HashOrderFn = int (*)(const HashNode *a, const HashNode *b, void *user);
// Walk visitor; a negative result stops the walk.
using HashWalkFn = int (*)(HashTable *t, HashNode *node, void *user);
using HashClearFn = void (*)(HashTable *t, HashNode *node, void *user);

struct HashTable {
    uint32_t mask;  // bucket count - 1; the bucket count is a power of two
    uint32_t count;
    const AllocOps *alloc_ops;
    void *owner;  // free for the owner, e.g. for its hash function
    HashFn hash_fn;
    HashNode **buckets;
};

// Resumable position of HASH_GetNextByAddr; zero-filled at the start.
struct HashCursor {
    uint32_t bucket;
    HashNode *node;
};

// Null when an allocation fails or buckets is 0. A count that is not a power
// of two still works but leaves some buckets unused.
HashTable *HASH_Create(const AllocOps *ops, unsigned buckets, HashFn hash_fn);
// A table in caller memory: bucket_memory holds `buckets` pointer slots.
// 0, or RC_BAD_PARAMS for a null argument or 0 buckets.
int HASH_Init(HashTable *t, void *bucket_memory, unsigned buckets, HashFn hash_fn);
// Frees the bucket array and the table; the nodes are the caller's.
void HASH_Destroy(HashTable *t);

// Links the node at the head of its bucket; returns the new count.
uint32_t HASH_AddWithHash(HashTable *t, HashNode *node, uint32_t hash);
uint32_t HASH_Add(HashTable *t, HashNode *node);
// Unlinks through the back link (no search); the node's next stays as it
// was, for readers standing on it. A node that is not linked is left alone.
uint32_t HASH_Del(HashTable *t, HashNode *node);
// Unlinks every node, then calls fn on it (fn may free it).
void HASH_Clear(HashTable *t, HashClearFn fn, void *user);

HashNode *HASH_FindByHash(const HashTable *t, uint32_t hash, HashCompareFn compare, const void *key, void *user);
HashNode *HASH_FindByKeyHash(const HashTable *t, HashCompareFn compare, HashKeyHashFn key_hash_fn, const void *key,
                             void *user);
HashNode *HASH_Find(const HashTable *t, HashCompareFn compare, const void *key, void *user);
uint32_t HASH_GetCount(const HashTable *t);

// Buckets in order, each chain from its head. fn may unlink or free the node
// it is given (no other). Returns fn's first negative result, else 0.
int HASH_Walk(HashTable *t, HashWalkFn fn, void *user);
// The node after `node` in walk order; the first node for null.
HashNode *HASH_GetNext(const HashTable *t, const HashNode *node);
// Within the cursor's bucket the node with the smallest address above the
// cursor's, then on through the following buckets. Every node once while
// the table does not change; null at the end.
HashNode *HASH_GetNextByAddr(const HashTable *t, HashCursor *cursor);
// The smallest node greater than ref (the smallest of all for a null ref);
// among equal nodes the first met in walk order.
HashNode *HASH_FindNextInOrder(const HashTable *t, HashOrderFn compare, const HashNode *ref, void *user);
