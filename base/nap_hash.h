// Hash back end of the handle pool: entries in a chained hash table keyed by
// slot number, any capacity up to 0x7FFFFFFF slots. The table starts with
// 16384 buckets; in a pool without an rcu (no lock-free readers) it grows
// fourfold whenever it holds more entries than buckets, up to
// NAP_HASH_MAX_BUCKETS.
#pragma once

#include "base/hash_utl_create.h"
#include "base/nap_utl.h"
#include "base/rcu_utl.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t { NAP_HASH_BUCKETS = 16384, NAP_HASH_MAX_BUCKETS = 1u << 20 };

// The handle and the object follow the entry; the handle is 8-byte aligned
// on every target.
struct NapHashEntry {
    HashNode node;
    RcuHead rcu;
    Nap *pool;
    uint32_t slot;
    alignas(8) uint64_t id;
};

static_assert(sizeof(NapHashEntry) % 8 == 0 && offsetof(NapHashEntry, id) + 8 == sizeof(NapHashEntry));
