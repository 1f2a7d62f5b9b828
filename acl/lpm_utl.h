// Longest-prefix match table for IPv4: a multibit trie with controlled
// prefix expansion in one flat array of 32-bit entry words, allocated once.
// Child tables come from and go back to a free list inside that array, so
// adding and deleting prefixes never allocates; when the free list is empty
// an add that needs a new child table fails with -1.
//
// Layout: the level-0 table (2^stride[0] entries) first, then child tables
// of 2^stride[1] entries each; child table k starts at entry
// 2^stride[0] + k * 2^stride[1]. All strides after the first are equal. The
// ip groups use 0x80000 entries (2 MiB), 7 levels, strides 8,4,4,4,4,4,4:
// 32752 child tables of 16 entries.
//
// Entry word: bits 0-1 type (0 or 1 empty, 2 leaf, 3 child table), bits 2-7
// the leaf's prefix length, bits 8-31 the leaf's value (24 bits) or the
// child table number. Shorter prefixes are copied into the child tables
// below them, so a lookup stops at the first leaf it meets.
//
// No lock: one writer at a time (the command thread), lookups on any thread
// at the same time. Entry words are read and written whole and atomically; a
// child table is filled before the entry that points to it is published. A
// lookup racing with a change sees the old or the new answer, or misses that
// once, and never reads outside the array.
//
// The facade in lpm_common.h (LPM_Add, LPM_Del, LPM_Destroy, the recording)
// is how callers change a table; lookups go through table->ops->lookup.
#pragma once

#include "base/map_hash.h"
#include "base/mem_alloc.h"

#include <cstdint>

enum : uint32_t {
    LPM_ENTRY_EMPTY = 0,
    LPM_ENTRY_TAKEN = 1,  // first word of a child table just taken; empty
    LPM_ENTRY_LEAF = 2,
    LPM_ENTRY_CHILD = 3,
    LPM_LEVEL_COUNT_MASK = 0xFF,
    LPM_OWNS_MEMORY = 0x100,
    LPM_MAX_LEVELS = 32,
    // What the ip groups use.
    LPM_IPGROUP_ENTRIES = 0x80000,
    LPM_IPGROUP_LEVELS = 7,
    LPM_IPGROUP_FIRST_STRIDE = 8,
};

struct LpmTable;

// fn(entry address, prefix length, value, 0, user): a negative result stops
// the walk and is returned.
using LpmWalkFn = int (*)(uint32_t address, uint32_t length, uint64_t value, uint64_t zero, void *user);

// Slot order is part of the interface.
struct LpmOps {
    void (*reset)(LpmTable *t);
    void (*destroy)(LpmTable *t);
    int (*build_free_list)(LpmTable *t);
    // address already masked to length: 0, or -1 (length outside 1..32 or
    // beyond the strides, or no free child table).
    int (*add)(LpmTable *t, uint32_t address, uint32_t length, uint64_t value);
    // Stores the replacement (a leaf of rep_length and rep_value, or empty
    // when both are 0) where the deleted prefix was the longest match.
    int (*del)(LpmTable *t, uint32_t address, uint32_t length, uint32_t rep_length, uint64_t rep_value);
    // 0 with the value of the longest prefix holding address, -20 when none.
    int (*lookup)(LpmTable *t, uint32_t address, uint64_t *value);
    int (*walk)(LpmTable *t, LpmWalkFn fn, void *user);
};

struct LpmTable {
    uint8_t strides[LPM_MAX_LEVELS];  // level 0 first
    uint32_t level_word;              // bits 0-7 level count, bit 8 owns the entry array
    uint32_t entry_count;
    // The free list of child tables, as table number + 1 (0: empty); each
    // free table's first word holds the next one the same way (bits 8-31,
    // type empty), a form that stays one word on every target.
    uint32_t free_head;
    const AllocOps *alloc;  // of the recording; null: MEM_Malloc / MEM_Free
    Map *recording;         // null: recording off (always, in this system)
    const LpmOps *ops;
    uint32_t *entries;  // accessed only through std::atomic_ref
};

// The multibit-trie back end.
const LpmOps *LPM_GetMultibitOps();

// Zeroes the record; without entries allocates entry_count words ("lpm_utl.c")
// and owns them. 0, or -10 (recorded) when the array cannot be had.
int LPM_Init(LpmTable *t, uint32_t entry_count, uint32_t *entries);
// stride[0] = first, the others (32 - first) / (levels - 1); then builds the
// free list. 0; -13 for a level count outside 1..32, a first stride outside
// 1..31 or an array too small for the level-0 table.
int LPM_SetStrides(LpmTable *t, uint32_t levels, uint32_t first_stride);
// Number of tables on the free list (walks it; for checks and tests).
uint32_t LPM_CountFreeTables(const LpmTable *t);
// Number of child tables the array holds.
uint32_t LPM_ChildTableCount(const LpmTable *t);
// table->ops->lookup.
inline int LPM_Lookup(LpmTable *t, uint32_t address, uint64_t *value) { return t->ops->lookup(t, address, value); }
