// Bucketised cuckoo hash of pointer values with caller-supplied hash and
// compare functions. Every value has a primary and an alternate bucket of a
// few slots; a lookup inspects at most those two, and an insert into two
// full buckets displaces a random occupant to its other bucket, recursively
// up to a depth limit, undoing every move when no place is found.
//
// Slots live in one flat array (optionally the caller's) and are addressed
// by index, so an owner can keep an index as a handle between the moves it
// makes itself (inserts and deletes move values). No lock, no barriers: the
// owner serialises every access.
#pragma once

#include <cstdint>

enum : uint8_t { CUCKOO_SLOT_USED = 1 };
enum : uint16_t { CUCKOO_OWNS_SLOTS = 1 };
enum { CUCKOO_DEFAULT_DEPTH = 32 };

struct CuckooSlot {
    uint8_t flags;
    uint32_t hash;
    void *value;
};

struct CuckooHash;

// Called with a key in lookups and with the value itself in inserts, so a
// value must begin with (or otherwise expose) its key.
using CuckooHashFn = uint32_t (*)(const CuckooHash *t, const void *key_or_value);
// 0 when the stored value matches the key.
using CuckooCompareFn = int (*)(const CuckooHash *t, const void *stored, const void *key);

struct CuckooHash {
    uint32_t bucket_mask;
    uint32_t slot_mask;
    uint32_t bucket_count;
    uint32_t slots_per_bucket;
    uint32_t count;  // used slots
    CuckooCompareFn compare_fn;
    CuckooHashFn hash_fn;
    // Bucket b owns slots b * slots_per_bucket onwards; its used slots are
    // packed at the front.
    CuckooSlot *slots;
    uint16_t flags;
    uint16_t max_depth;
};

// Both counts must be non-zero powers of two (RC_BAD_PARAMS). With null slots
// the table allocates its array (RC_NO_MEMORY with a warning when it cannot);
// caller slots must hold bucket_count * slots_per_bucket CuckooSlot records.
// The hash and compare functions are set afterwards.
int CuckooHash_Init(CuckooHash *t, void *slots, unsigned bucket_count, unsigned slots_per_bucket);
void CuckooHash_SetHashFn(CuckooHash *t, CuckooHashFn hash_fn);
void CuckooHash_SetCompareFn(CuckooHash *t, CuckooCompareFn compare_fn);
void CuckooHash_SetMaxDepth(CuckooHash *t, unsigned depth);
// Frees an owned slot array and zeroes the record.
void CuckooHash_Destroy(CuckooHash *t);
// Empties the table but keeps its geometry and slot array; the hash and
// compare functions must be set again.
void CuckooHash_Clear(CuckooHash *t);

int CuckooHash_FindIndex(const CuckooHash *t, const void *key);  // -1 when absent
void *CuckooHash_Find(const CuckooHash *t, const void *key);
// The value's slot index, or -1 (table unchanged) when no place was found
// within the depth limit. Equal values are not looked for.
int CuckooHash_Insert(CuckooHash *t, void *value);
// Removes the value of a used slot and returns it; the bucket's last value
// moves into the freed slot.
void *CuckooHash_DeleteByIndex(CuckooHash *t, int index);
void *CuckooHash_Delete(CuckooHash *t, const void *key);
void *CuckooHash_GetByIndex(const CuckooHash *t, int index);
uint32_t CuckooHash_GetHashByIndex(const CuckooHash *t, int index);
uint32_t CuckooHash_GetCount(const CuckooHash *t);

// The IP session table's set-up: values begin with a 44-byte key, hashed
// with lookup3 and compared bytewise.
int IPSession_InitHash(CuckooHash *t, void *slots, unsigned bucket_count, unsigned slots_per_bucket);
