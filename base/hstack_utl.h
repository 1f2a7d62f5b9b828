// A stack of pointers: fixed-size, or growable in steps of 128 slots.
#pragma once

#include <cstdint>

struct HStack {
    uint8_t growable;
    uint32_t capacity;
    uint32_t count;
    void **items;
};

inline constexpr uint32_t HSTACK_GROW_STEP = 128;

// n > 0: exactly n slots, never grows; n = 0: growable, 128 slots to start.
HStack *HSTACK_Create(uint32_t n);
void HSTACK_Delete(HStack *stack);
void HSTACK_Clear(HStack *stack);
// 0, or -15 when full and the stack cannot (or may not) grow.
int HSTACK_Push(HStack *stack, void *item);
// Removes the top item into *out when out is given; -16 when empty.
int HSTACK_Pop(HStack *stack, void **out);
int HSTACK_Top(const HStack *stack, void **out);
uint32_t HSTACK_GetCount(const HStack *stack);
// Counted from the bottom (0 is the first pushed); null past the count.
void *HSTACK_GetItem(const HStack *stack, uint32_t index);
uint32_t HSTACK_GetCapacity(const HStack *stack);
int HSTACK_IsGrowable(const HStack *stack);
// Overwrites a slot below the capacity without changing the count, else -8.
int HSTACK_SetItem(HStack *stack, uint32_t index, void *item);
