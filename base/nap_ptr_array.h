// Pointer-array back end of the handle pool: one entry pointer per slot, for
// pools of a bounded capacity.
#pragma once

#include "base/nap_utl.h"
#include "base/rcu_utl.h"

#include <cstddef>
#include <cstdint>

// The handle and the object follow the entry; the handle is 8-byte aligned
// on every target.
struct NapPtrEntry {
    RcuHead rcu;
    Nap *pool;
    alignas(8) uint64_t id;
};

static_assert(sizeof(NapPtrEntry) % 8 == 0 && offsetof(NapPtrEntry, id) + 8 == sizeof(NapPtrEntry));
