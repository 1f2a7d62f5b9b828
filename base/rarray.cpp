/*
 * Keeps variable-length byte entries in a ring of equal slots, each slot a 4-byte length followed
 * by the data. Both writers go through _rarray_write, which fills the slot at write_index; reads
 * take the slot at oldest, and the two getters count from either end without removing anything.
 * The entries in use run from oldest up to write_index, wrapping at slots, and used tells a full
 * ring from an empty one, since the two indexes are equal in both cases. There is no locking here,
 * and pointers handed out point into the slots themselves.
 */
#include "base/rarray.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

// Slots are size + 4 bytes, so the length word may sit at any alignment.
uint8_t *_rarray_slot(const RArray *a, uint32_t index) { return a->data + uint64_t{index} * a->slot_size; }

uint32_t _rarray_len(const uint8_t *slot)
{
    uint32_t len;
    std::memcpy(&len, slot, sizeof(len));
    return len;
}

void *_rarray_entry(const RArray *a, uint32_t index, uint32_t *length)
{
    uint8_t *slot = _rarray_slot(a, index);
    if (length) *length = _rarray_len(slot);
    return slot + 4;
}

int _rarray_write(RArray *a, const void *data, uint32_t length, bool force)
{
    if (!a || !data) {
        BS_WARN("Null ptr!");
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    // slot_size is at least 5 because RArray_Create refuses size 0, so the subtraction cannot
    // wrap. An entry of exactly the creation size still fits.
    if (length > a->slot_size - 4) {
        BS_WARN("Too long data!");
        ERR_SET(RC_TOO_LONG, nullptr);
        return RC_TOO_LONG;
    }
    bool full = a->used == a->slots;
    if (full && !force) {
        ERR_SET(RC_FULL, nullptr);
        return RC_FULL;
    }
    uint8_t *slot = _rarray_slot(a, a->write_index);
    std::memcpy(slot, &length, sizeof(length));
    if (length) std::memcpy(slot + 4, data, length);
    a->write_index = (a->write_index + 1) % a->slots;
    // In a full ring write_index equals oldest, so the write has just replaced the oldest entry
    // and the one after it becomes the oldest. With 3 full slots and both indexes at 1, slot 1 is
    // overwritten and both move to 2; used stays 3.
    if (full)
        a->oldest = a->write_index;
    else
        a->used++;
    return 0;
}

}  // namespace

RArray *RArray_Create(uint32_t n, uint32_t size)
{
    if (n == 0 || size == 0) {
        BS_WARN("Null ptr!");
        return nullptr;
    }
    // Added in 64 bits so that a size near the 32-bit limit is caught: 0xFFFFFFFC + 4 is 2^32 and
    // is refused, 0xFFFFFFFB is the largest size accepted.
    uint64_t slot_size = uint64_t{size} + 4;
    if (slot_size > UINT32_MAX) return nullptr;
    // n and slot_size are below 2^32, so the product fits 64 bits; MEM_Malloc
    // refuses what the address space cannot hold.
    uint64_t area = uint64_t{n} * slot_size;
    if (area > UINT64_MAX - sizeof(RArray)) return nullptr;
    auto *a = static_cast<RArray *>(MEM_MALLOC(sizeof(RArray) + area));
    if (!a) return nullptr;
    a->slots = n;
    a->slot_size = static_cast<uint32_t>(slot_size);
    a->oldest = 0;
    a->write_index = 0;
    a->used = 0;
    // Header and slots share one allocation, which is why RArray_Delete needs a single free.
    a->data = reinterpret_cast<uint8_t *>(a + 1);
    return a;
}

int RArray_Delete(RArray *array)
{
    if (!array) {
        BS_WARN("Null ptr!");
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    MEM_FREE(array);
    return 0;
}

void RArray_Clear(RArray *array)
{
    if (!array) return;
    array->oldest = 0;
    array->write_index = 0;
    array->used = 0;
}

int RArray_WriteForce(RArray *array, const void *data, uint32_t length)
{
    return _rarray_write(array, data, length, true);
}

int RArray_Write(RArray *array, const void *data, uint32_t length) { return _rarray_write(array, data, length, false); }

int RArray_ReadNoDel(RArray *array, void **data, uint32_t *length)
{
    if (!array || !data) {
        BS_WARN("Null ptr!");
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    if (array->used == 0) {
        ERR_SET(RC_EMPTY, nullptr);
        return RC_EMPTY;
    }
    *data = _rarray_entry(array, array->oldest, length);
    return 0;
}

int RArray_Read(RArray *array, void **data, uint32_t *length)
{
    int rc = RArray_ReadNoDel(array, data, length);
    if (rc != 0) return rc;
    // Only the index and the count move; the slot's bytes are left as they are.
    array->oldest = (array->oldest + 1) % array->slots;
    array->used--;
    return 0;
}

void *RArray_GetFromNewest(RArray *array, uint32_t i, uint32_t *length)
{
    if (!array) {
        BS_WARN("Null ptr!");
        return nullptr;
    }
    if (i >= array->used) return nullptr;
    uint32_t n = array->slots;
    // write_index is one past the newest entry, hence the extra 1. Adding n first keeps the sum
    // from going below zero, as i is less than used. With 4 slots, write_index 1 and i 2, (1 + 4 -
    // 2 - 1) % 4 gives slot 2.
    uint32_t index = static_cast<uint32_t>((uint64_t{array->write_index} + n - i - 1) % n);
    return _rarray_entry(array, index, length);
}

void *RArray_GetFromOldest(RArray *array, uint32_t i, uint32_t *length)
{
    if (!array) {
        BS_WARN("Null ptr!");
        return nullptr;
    }
    if (i >= array->used) return nullptr;
    uint32_t index = static_cast<uint32_t>((uint64_t{array->oldest} + i) % array->slots);
    return _rarray_entry(array, index, length);
}
