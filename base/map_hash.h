// The byte-key map: a key (bytes, or with length 0 a pointer that is itself
// the key) to one pointer-sized value, reached only through its operation
// table. The one implementation hashes keys with lookup3 into a chained
// hash table of fixed size.
//
// The map takes no lock; its owner serialises writers. Readers inside a
// read-copy-update read section may look up and walk while one writer
// changes the map, as long as the map's allocator defers its frees past the
// grace period.
#pragma once

#include "base/hash_utl_create.h"
#include "base/mem_alloc.h"

#include <cstddef>
#include <cstdint>

// Add flags.
enum : uint32_t {
    MAP_ADD_COPY_KEY = 1,   // the map keeps its own copy of the key bytes
    MAP_ADD_ALLOW_DUP = 2,  // no duplicate check; the new entry is found first
};

// Entry flags.
enum : uint8_t {
    MAP_ENTRY_OWNS_KEY = 1,   // the key copy is freed with the entry
    MAP_ENTRY_ALLOCATED = 2,  // the map allocated the entry and frees it
};

// An entry handle: the part of an entry behind its hash node. Its first and
// third words also make a key reference for next_key.
struct MapItem {
    void *key;  // the key bytes, or the key pointer itself when key_len is 0
    void *value;
    uint32_t key_len;
    uint8_t flags;
};

struct MapEntry {
    HashNode node;
    MapItem item;
};

// The key of add_entry.
struct MapKey {
    const void *key;
    uint32_t len;
};

struct MapOps;

struct Map {
    const MapOps *ops;
    const AllocOps *alloc_ops;  // map record, table, entries and key copies
    HashTable *impl;
    uint32_t limit;  // most entries allowed; 0 means no limit
};

using MapValueFn = void (*)(void *value, void *user);
// A negative result stops the walk.
using MapWalkFn = int (*)(MapItem *entry, void *user);

// Slot order is part of the interface: callers are written against the table.
struct MapOps {
    // Calls cb for every value, frees entries, key copies, the table and the map.
    void (*destroy)(Map *m, MapValueFn cb, void *user);
    // As destroy, but the map stays usable with no entries.
    void (*clear)(Map *m, MapValueFn cb, void *user);
    // Links a caller's zero-filled entry; the map never frees it.
    int (*add_entry)(Map *m, const MapKey *key, void *value, MapEntry *entry, uint32_t flags);
    // Unlinks the entry, frees what the map owns of it, returns the value.
    void *(*remove_node)(Map *m, MapEntry *entry);
    // 0, RC_NO_RESOURCE at the limit, RC_ALREADY_EXIST, RC_NO_MEMORY.
    int (*add)(Map *m, const void *key, uint32_t len, void *value, uint32_t flags);
    MapItem *(*find_entry)(Map *m, const void *key, uint32_t len);
    void *(*find)(Map *m, const void *key, uint32_t len);
    // Removes the first entry with the key; its value, or null when absent.
    void *(*del)(Map *m, const void *key, uint32_t len);
    void *(*del_entry)(Map *m, MapItem *entry);
    void (*reset)(Map *m, MapValueFn cb, void *user);
    uint32_t (*count)(Map *m);
    // Buckets in order; fn may remove the entry it was given (no other).
    int (*walk)(Map *m, MapWalkFn fn, void *user);
    // The entry with the smallest key above ref (the smallest of all for a
    // null ref); null after the greatest. One pass over the map per call.
    MapItem *(*next_key)(Map *m, const MapItem *ref);
};

static_assert(offsetof(Map, ops) == 0, "every map carries its table as its first word");
static_assert(offsetof(MapEntry, node) == 0);
static_assert(offsetof(MapItem, key) == 0 && offsetof(MapItem, key_len) == 2 * sizeof(void *));

// buckets 0 means 1024; the count should be a power of two. There is no
// resize, which the lock-free readers rely on: size it for the expected load,
// the smallest power of two at or above the most keys the map will hold
// (1M keys: 1 << 20). Lookups walk chains of keys / buckets entries, so an
// undersized table slows every find (1M keys in 65,536 buckets: 16 per chain,
// several times slower than a table of the right size). Null when an
// allocation fails.
Map *map_hash_create(const AllocOps *ops, unsigned buckets);
