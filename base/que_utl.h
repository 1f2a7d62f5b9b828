// A ring queue of 32-bit values in one block (the FSM engine's event queue).
#pragma once

#include <cstdint>

struct Que {
    uint32_t head;  // slot of the oldest value
    uint32_t count;
    uint32_t capacity;
    uint32_t flags;
    // `capacity` 32-bit value slots follow in the same block
};

enum { QUE_FLAG_OVERWRITE = 1 };  // a push onto a full queue drops the oldest value

Que *QUE_Create(uint32_t capacity, uint32_t flags);
void QUE_Delete(Que *queue);
// 0; -1 when full without QUE_FLAG_OVERWRITE (or when the capacity is 0).
int QUE_Push(Que *queue, uint32_t value);
// Removes the oldest value; -16 when empty.
int QUE_Pop(Que *queue, uint32_t *out);
// Removes every occurrence of value keeping the others' order; 0 and *out = value, or -20.
int QUE_Remove(Que *queue, uint32_t value, uint32_t *out);
uint32_t QUE_GetCount(const Que *queue);
int QUE_IsFull(const Que *queue);
