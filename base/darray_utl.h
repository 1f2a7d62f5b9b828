// A growable array of pointers; a null slot is free and is reused by DARRAY_Add.
#pragma once

#include <cstdint>

struct DArray {
    uint32_t capacity;
    uint16_t step;  // slots added when DARRAY_Add finds no free slot
    void **items;   // null while the capacity is 0
};

inline constexpr uint32_t DARRAY_DEFAULT_STEP = 128;

// `capacity` null slots (none for 0), growing by `step` (128 for 0).
DArray *DARRAY_Create(uint32_t capacity, uint16_t step);
void DARRAY_Delete(DArray *array);
// Index of the slot used (the first free one, else the first new one); -1 on no memory.
int DARRAY_Add(DArray *array, void *item);
// Grows to exactly index + 1 slots when needed; 0, -10 on no memory, -13 for an index that cannot fit.
int DARRAY_Set(DArray *array, uint32_t index, void *item);
void *DARRAY_Get(const DArray *array, uint32_t index);
// Returns the item and frees its slot.
void *DARRAY_Take(DArray *array, uint32_t index);
uint32_t DARRAY_GetSize(const DArray *array);
// Index of the first slot holding item, or -1.
int DARRAY_Find(const DArray *array, const void *item);
