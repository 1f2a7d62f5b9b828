// Structure maps: maps over caller-owned fixed-layout records that carry
// their key at a fixed offset and their links at their start. Three kinds
// (hash, array, list) answer through one nine-slot table, so users are
// written once against the table and pick the kind at creation.
//
// A map never allocates or copies a record. It takes no lock; its owner
// serialises writers. Only the hash kind may be read without a lock, inside
// read-copy-update read sections, while one writer adds and removes.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t { SMAP_KIND_HASH = 0, SMAP_KIND_ARRAY = 1, SMAP_KIND_LIST = 2 };

// Add flags.
enum : uint32_t { SMAP_ADD_ALLOW_DUP = 2 };

struct SMapOps;

struct SMap {
    const SMapOps *ops;
    void *impl;  // hash: HashTable; list: SMapListHead; array: the record block
    uint16_t kind;
    uint32_t limit;        // hash, list: most records (0: no limit); array: record count
    uint32_t record_size;  // set by the owner for update (array: at creation)
    uint32_t key_len;
    uint32_t key_off;
};

// The two link words a list-kind record begins with.
struct SMapLink {
    SMapLink *next;
    SMapLink **pprev;
};

struct SMapListHead {
    SMapLink *first;
    uint32_t count;
};

// Iteration state of next(); zero-filled before the first call and not
// interpreted by the caller.
struct SMapCursor {
    uintptr_t word[2];
};

using SMapFn = void (*)(void *record, void *user);
// A negative result stops the walk.
using SMapWalkFn = int (*)(void *record, void *user);

struct SMapOps {
    // Unlinks every record, calling fn on each when given; frees the map.
    void (*destroy)(SMap *m, SMapFn fn, void *user);
    void (*clear)(SMap *m, SMapFn fn, void *user);
    // 0, RC_NO_RESOURCE at the limit, RC_ALREADY_EXIST (array: RC_NOT_SUPPORT).
    int (*add)(SMap *m, void *record, uint32_t flags);
    // Copies the caller's record, except its link header, into the stored
    // record with the same key; RC_NOT_FOUND when there is none.
    int (*update)(SMap *m, const void *record);
    // Unlinks the record; it stays the caller's.
    void (*del)(SMap *m, void *record);
    // key_len bytes of key (array: a 32-bit index).
    void *(*find)(SMap *m, const void *key);
    void *(*next)(SMap *m, SMapCursor *cursor);
    uint32_t (*count)(SMap *m);
    // fn may remove and free the record it was given.
    int (*walk)(SMap *m, SMapWalkFn fn, void *user);
};

static_assert(offsetof(SMap, ops) == 0, "every map carries its table as its first word");
