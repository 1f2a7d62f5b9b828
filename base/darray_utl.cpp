/*
 * Keeps pointers in a flat array whose indexes stay valid as it grows, since items keep their slot
 * when the storage moves. DARRAY_Add and DARRAY_Set both grow through one resize helper, and a
 * null slot counts as free throughout.
 */
#include "base/darray_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <climits>
#include <cstring>

namespace {

// Indexes are handed out as int, so the array never grows past INT_MAX slots.
constexpr uint64_t kMaxSlots = INT_MAX;

// Only grows: capacity must not be below the current one, or the copy would overrun the new block.
// The old block is freed after the new one is filled, so a failure leaves the array unchanged.
int _darray_resize(DArray *array, uint64_t capacity)
{
    if (capacity > kMaxSlots) return RC_BAD_PARAMS;
    auto *items = static_cast<void **>(MEM_MALLOC(capacity * sizeof(void *)));
    if (!items) return RC_NO_MEMORY;
    if (array->capacity) std::memcpy(items, array->items, array->capacity * sizeof(void *));
    for (uint64_t i = array->capacity; i < capacity; i++) items[i] = nullptr;
    MEM_FREE(array->items);
    array->items = items;
    array->capacity = static_cast<uint32_t>(capacity);
    return 0;
}

}  // namespace

DArray *DARRAY_Create(uint32_t capacity, uint16_t step)
{
    auto *array = static_cast<DArray *>(MEM_MALLOC(sizeof(DArray)));
    if (!array) return nullptr;
    array->capacity = 0;
    array->step = step ? step : DARRAY_DEFAULT_STEP;
    array->items = nullptr;
    if (capacity && _darray_resize(array, capacity) != 0) {
        MEM_FREE(array);
        return nullptr;
    }
    return array;
}

void DARRAY_Delete(DArray *array)
{
    if (!array) return;
    MEM_FREE(array->items);
    MEM_FREE(array);
}

int DARRAY_Add(DArray *array, void *item)
{
    for (uint32_t i = 0; i < array->capacity; i++) {
        if (!array->items[i]) {
            array->items[i] = item;
            return static_cast<int>(i);
        }
    }
    // The first new slot is the old capacity: a full array of 128 with step 128 grows to 256 and
    // the item lands at 128.
    uint32_t index = array->capacity;
    if (_darray_resize(array, uint64_t{array->capacity} + array->step) != 0) return -1;
    array->items[index] = item;
    return static_cast<int>(index);
}

int DARRAY_Set(DArray *array, uint32_t index, void *item)
{
    if (index >= array->capacity) {
        // The 64-bit sum keeps index UINT32_MAX from wrapping to 0; it becomes 2^32 and is refused
        // by the slot limit.
        int rc = _darray_resize(array, uint64_t{index} + 1);
        if (rc != 0) return rc;
    }
    array->items[index] = item;
    return 0;
}

void *DARRAY_Get(const DArray *array, uint32_t index)
{
    return index < array->capacity ? array->items[index] : nullptr;
}

void *DARRAY_Take(DArray *array, uint32_t index)
{
    if (index >= array->capacity) return nullptr;
    void *item = array->items[index];
    array->items[index] = nullptr;
    return item;
}

// Counts slots, free ones included, not stored items.
uint32_t DARRAY_GetSize(const DArray *array) { return array->capacity; }

int DARRAY_Find(const DArray *array, const void *item)
{
    for (uint32_t i = 0; i < array->capacity; i++)
        if (array->items[i] == item) return static_cast<int>(i);
    return -1;
}
