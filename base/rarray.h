// A ring of fixed-size slots in one block that keeps the newest entries
// (the line editor's command history).
#pragma once

#include <cstdint>

struct RArray {
    uint32_t slots;      // n
    uint32_t slot_size;  // data size given at creation + 4 for the length word
    uint32_t oldest;
    uint32_t write_index;
    uint32_t used;
    uint8_t *data;  // the slots, right behind this header
};

// n slots of `size` data bytes; null (with a "Null ptr!" warning) for 0 or on no memory.
RArray *RArray_Create(uint32_t n, uint32_t size);
int RArray_Delete(RArray *array);
void RArray_Clear(RArray *array);
// Stores a copy in the next slot, overwriting the oldest entry when full.
int RArray_WriteForce(RArray *array, const void *data, uint32_t length);
// As RArray_WriteForce, but a full ring gives -15 and stores nothing.
int RArray_Write(RArray *array, const void *data, uint32_t length);
// Points *data at the oldest entry inside the ring (not a copy).
int RArray_ReadNoDel(RArray *array, void **data, uint32_t *length);
// As RArray_ReadNoDel, then drops the entry (the bytes stay valid until the next write).
int RArray_Read(RArray *array, void **data, uint32_t *length);
// Entry i places back from the newest (0 = newest) / from the oldest; null past the count.
void *RArray_GetFromNewest(RArray *array, uint32_t i, uint32_t *length);
void *RArray_GetFromOldest(RArray *array, uint32_t i, uint32_t *length);
