/*
 * Hands out fixed-size objects in numbered slots and finds them again by a 64-bit handle stored in
 * the 8 bytes before the object. Allocation takes a bit in the slot bitmap, has the back end make
 * the entry, then publishes the handle; release clears the bit, runs free_cb and gives the entry
 * back. A lookup by handle derives the slot, asks the back end for its entry and compares the
 * stored handle, without touching the bitmap. The bitmap, count and generation counters have no
 * lock here, so the owner must serialise the calls that change them.
 */
#include "base/nap_utl.h"

#include "base/err_utl.h"
#include "base/nap_entry.h"

#include <bit>
#include <cstring>

namespace {

constexpr const char *kFile = "nap_utl.c";
constexpr uint64_t kDefaultGenMask = 0xFFFFFFFFFFFF0000ull;

uint64_t *_handle_of(const void *obj) { return static_cast<uint64_t *>(const_cast<void *>(obj)) - 1; }

// Joins slot + 1 with the next value of the slot's counter. With index_mask 127 and the default
// mask (shift 16), slot 5 first draws 0, which is skipped, then 1, giving 0x10006. Its next handle
// is 0x20006, unless another slot sharing the counter draws first.
NapID _make_id(Nap *pool, uint32_t slot)
{
    uint32_t low = slot + 1;
    if (!pool->gen_on) return low;
    uint64_t &counter = pool->gen_counters[slot % pool->gen_count];
    uint64_t g;
    // A zero generation would make the handle equal to one without
    // generation bits; it is skipped.
    do {
        uint64_t v = counter++;
        g = (v << pool->gen_shift) & pool->gen_mask;
    } while (g == 0);
    uint32_t glow = static_cast<uint32_t>(pool->gen_mask);
    // Generation bits win where slot + 1 reaches past the index bits: under index_mask 127, slot
    // 127 has low word 128, and NAP_IDToIndex finds the slot without that bit.
    return (g & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(g) | (low & ~glow);
}

// The slot's bit is already set; makes the entry and its handle.
void *_fill_slot(Nap *pool, uint32_t slot, NapID id, bool zero)
{
    uint64_t *h = pool->ops->alloc_at(pool, slot);
    if (!h) {
        LBITMAP_Clear(pool->slots, slot);
        return nullptr;
    }
    void *obj = h + 1;
    // Zeroing comes before the handle is published, so a reader that matches the handle does not
    // find old bytes.
    if (zero) std::memset(obj, 0, pool->obj_size);
    _nap_PublishID(h, id ? id : _make_id(pool, slot));
    pool->count++;
    return obj;
}

void *_alloc(Nap *pool, bool zero)
{
    if (!pool) return nullptr;
    uint32_t slot;
    if (LBITMAP_AllocRange(pool->slots, pool->range_low, pool->range_high, &slot) != 0) return nullptr;
    return _fill_slot(pool, slot, 0, zero);
}

// Slots above index_mask cannot be named by a handle (the slot would come
// back as a different one), so they are never handed out.
void *_alloc_at(Nap *pool, uint32_t index, NapID id, bool zero)
{
    if (index > pool->index_mask || LBITMAP_Test(pool->slots, index)) return nullptr;
    if (LBITMAP_Set(pool->slots, index) != 0) return nullptr;
    return _fill_slot(pool, index, id, zero);
}

void *_alloc_at_index(Nap *pool, uint32_t index, bool zero)
{
    if (!pool) return nullptr;
    if (index == 0) return _alloc(pool, zero);
    return _alloc_at(pool, index, 0, zero);
}

void *_alloc_by_id(Nap *pool, NapID id, bool zero)
{
    if (!pool) return nullptr;
    if (id == 0) return _alloc(pool, zero);
    return _alloc_at(pool, NAP_IDToIndex(pool, id), id, zero);
}

// Releases the entry whose handle h the back end holds for slot.
int32_t _free_entry(Nap *pool, uint64_t *h, uint32_t slot, int deferred)
{
    void *obj = h + 1;
    LBITMAP_Clear(pool->slots, slot);
    // Must come before free_at, which may free the object's memory at once. A deferred release
    // calls free_cb again, with 1, just before the memory goes.
    if (pool->free_cb) pool->free_cb(pool, obj, 0);
    pool->ops->free_at(pool, h, slot, deferred);
    return --pool->count;
}

int32_t _free(Nap *pool, void *obj, int deferred)
{
    if (!pool || !obj) return 0;
    uint64_t *h = _handle_of(obj);
    uint32_t slot = NAP_IDToIndex(pool, *h);
    // Only the slot's current occupant is released: a second free of the same
    // object, or an object of another pool, must not free a stranger.
    if (pool->ops->get_at(pool, slot) != h) return pool->count;
    return _free_entry(pool, h, slot, deferred);
}

}  // namespace

int _nap_Init(Nap *pool, const NapCreateInfo *ci)
{
    uint32_t capacity = static_cast<uint32_t>(ci->capacity);
    pool->capacity = ci->capacity;
    pool->obj_size = ci->obj_size;
    pool->entry_size = ci->obj_size + 8;
    pool->alloc_ops = ci->ops;
    // A handle holds slot + 1, which reaches capacity for the last slot, so the width comes from
    // capacity itself: 100 gives 7 bits and mask 127, 128 gives 8 bits and mask 255.
    unsigned width = static_cast<unsigned>(std::bit_width(capacity));
    pool->index_mask = width >= 32 ? ~uint32_t{0} : (uint32_t{1} << width) - 1;
    pool->slots = LBITMAP_Create(ci->ops, capacity);
    if (!pool->slots) return RC_NO_MEMORY;
    pool->range_low = 0;
    pool->range_high = capacity - 1;
    return 0;
}

void NAP_Destroy(Nap *pool)
{
    if (!pool) return;
    LBITMAP_Destroy(pool->slots);
    pool->slots = nullptr;
    ALLOC_Free(pool->alloc_ops, pool->gen_counters, kFile, __LINE__);
    pool->gen_counters = nullptr;
    // Comes last because the back end's destroy also frees the pool structure.
    pool->ops->destroy(pool);
}

void NAP_SetRcu(Nap *pool, RcuCtx *rcu) { pool->rcu = rcu; }

void NAP_SetFreeCallback(Nap *pool, NapFreeFn free_cb) { pool->free_cb = free_cb; }

void NAP_SetIndexRange(Nap *pool, uint32_t low, uint32_t high)
{
    uint32_t last = static_cast<uint32_t>(pool->capacity) - 1;
    pool->range_low = low > last ? last : low;
    pool->range_high = high > last ? last : high;
}

int NAP_SetIDGeneration(Nap *pool, uint64_t mask, uint32_t n)
{
    // Index bits are taken out so that a generation cannot change which slot a handle names.
    uint64_t m = (mask ? mask : kDefaultGenMask) & ~uint64_t{pool->index_mask};
    if (m == 0) return RC_ERROR;
    if (n == 0) return RC_BAD_PARAMS;
    // Shifting by this puts bit 0 of the counter on the lowest generation bit, so successive
    // counts change the handle from there upwards.
    unsigned shift = static_cast<unsigned>(std::countr_zero(m));
    if (shift == 0 || shift == 63) return RC_ERROR;
    // A later call keeps the existing counters and their number, whatever n is, so a new mask
    // carries on from the current counts.
    if (!pool->gen_counters) {
        uint64_t bytes = uint64_t{n} * sizeof(uint64_t);
        auto *counters = static_cast<uint64_t *>(ALLOC_AllocZero(pool->alloc_ops, bytes, kFile, __LINE__));
        if (!counters) return RC_NO_MEMORY;
        pool->gen_counters = counters;
        pool->gen_count = n;
    }
    pool->gen_mask = m;
    pool->gen_shift = static_cast<uint8_t>(shift);
    pool->gen_on = 1;
    return 0;
}

void NAP_ResetIDGeneration(Nap *pool)
{
    if (pool && pool->gen_counters) std::memset(pool->gen_counters, 0, pool->gen_count * sizeof(uint64_t));
}

const AllocOps *NAP_GetAllocOps(Nap *pool) { return pool->alloc_ops; }

uint32_t NAP_GetObjectSize(Nap *pool) { return pool->obj_size; }

void *NAP_Alloc(Nap *pool) { return _alloc(pool, false); }
void *NAP_AllocZero(Nap *pool) { return _alloc(pool, true); }
void *NAP_AllocAtIndex(Nap *pool, uint32_t index) { return _alloc_at_index(pool, index, false); }
void *NAP_AllocZeroAtIndex(Nap *pool, uint32_t index) { return _alloc_at_index(pool, index, true); }
void *NAP_AllocByID(Nap *pool, NapID id) { return _alloc_by_id(pool, id, false); }
void *NAP_AllocZeroByID(Nap *pool, NapID id) { return _alloc_by_id(pool, id, true); }

void NAP_Free(Nap *pool, void *obj) { _free(pool, obj, 0); }

int32_t NAP_FreeDeferred(Nap *pool, void *obj) { return _free(pool, obj, 1); }

// The back end has just named the slot's occupant, so the lookup is not
// repeated to check it.
void NAP_FreeByID(Nap *pool, NapID id)
{
    if (!pool || id == 0) return;
    uint32_t slot = NAP_IDToIndex(pool, id);
    uint64_t *h = pool->ops->get_at(pool, slot);
    if (h && _nap_ReadID(h) == id) _free_entry(pool, h, slot, 0);
}

void NAP_FreeByIndex(Nap *pool, uint32_t index)
{
    if (!pool) return;
    uint64_t *h = pool->ops->get_at(pool, index);
    if (h && NAP_IDToIndex(pool, *h) == index) _free_entry(pool, h, index, 0);
}

void NAP_FreeAll(Nap *pool)
{
    if (!pool) return;
    uint32_t slot;
    while (LBITMAP_FindFirst(pool->slots, &slot) == 0) {
        void *obj = NAP_GetByIndex(pool, slot);
        if (obj) {
            NAP_Free(pool, obj);
        } else {
            LBITMAP_Clear(pool->slots, slot);  // a bit without an entry: never loop on it
        }
    }
}

void *NAP_GetByID(Nap *pool, NapID id)
{
    if (!pool || id == 0) return nullptr;
    // The entry's handle decides, not the bitmap: its nodes are freed at once
    // and so cannot be read by lock-free readers.
    uint64_t *h = pool->ops->get_at(pool, NAP_IDToIndex(pool, id));
    if (!h || _nap_ReadID(h) != id) return nullptr;
    return h + 1;
}

void *NAP_GetByIndex(Nap *pool, uint32_t index)
{
    if (!pool) return nullptr;
    // No handle is compared, so the caller gets whichever object holds the slot now.
    uint64_t *h = pool->ops->get_at(pool, index);
    return h ? h + 1 : nullptr;
}

NapID NAP_GetID(Nap *, const void *obj) { return obj ? _nap_ReadID(_handle_of(obj)) : 0; }

NapID NAP_GetIDByIndex(Nap *pool, uint32_t index)
{
    if (!pool) return 0;
    uint64_t *h = pool->ops->get_at(pool, index);
    return h ? _nap_ReadID(h) : 0;
}

uint32_t NAP_IDToIndex(Nap *pool, NapID id)
{
    // Generation bits are ignored. With index_mask 127, 0x10006 leaves 6 and so names slot 5;
    // 0x10080 leaves 0, which stands for slot 127, the one whose slot + 1 does not fit in the
    // mask.
    uint32_t bits = static_cast<uint32_t>(id) & pool->index_mask;
    return bits ? bits - 1 : pool->index_mask;
}

int NAP_GetIndex(Nap *pool, const void *obj)
{
    if (!obj) return -1;
    return static_cast<int>(NAP_IDToIndex(pool, NAP_GetID(pool, obj)));
}

int NAP_SetID(Nap *pool, void *obj, NapID id)
{
    if (!obj) return RC_NO_SUCH;
    uint64_t *h = _handle_of(obj);
    // Lookups derive the slot from the handle, so one naming another slot would not lead back to
    // this object: under index_mask 127, an object in slot 5 accepts 0x20006 but refuses 0x20007.
    if (id == 0 || NAP_IDToIndex(pool, id) != NAP_IDToIndex(pool, *h)) return RC_NOT_SUPPORT;
    _nap_PublishID(h, id);
    return 0;
}

int NAP_GetNextIndex(Nap *pool, int index)
{
    if (!pool) return -1;
    uint32_t slot;
    // Walks the bitmap, so unlike the lookups by handle or index it needs the owner's lock.
    int rc = index < 0 ? LBITMAP_FindFirst(pool->slots, &slot)
                       : LBITMAP_FindNext(pool->slots, static_cast<uint32_t>(index), &slot);
    return rc == 0 ? static_cast<int>(slot) : -1;
}

NapID NAP_GetNextID(Nap *pool, NapID id)
{
    if (!pool) return 0;
    // Only the slot part of id counts, so a walk can go on after the object of id has been freed.
    int slot = NAP_GetNextIndex(pool, id == 0 ? -1 : static_cast<int>(NAP_IDToIndex(pool, id)));
    return slot < 0 ? 0 : NAP_GetIDByIndex(pool, static_cast<uint32_t>(slot));
}

int32_t NAP_GetCount(Nap *pool) { return pool ? pool->count : 0; }
