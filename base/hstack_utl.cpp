/*
 * Keeps pointers in one contiguous array, where count is both the number of items and the index of
 * the next free slot. Push and pop move only count, except that a full growable stack first moves
 * to a larger array. The items themselves stay the caller's, and nothing here locks, so callers
 * that share a stack must serialise their calls.
 */
#include "base/hstack_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

HStack *HSTACK_Create(uint32_t n)
{
    auto *stack = static_cast<HStack *>(MEM_MALLOC(sizeof(HStack)));
    if (!stack) return nullptr;
    uint32_t cap = n ? n : HSTACK_GROW_STEP;
    stack->items = static_cast<void **>(MEM_MALLOC(uint64_t{cap} * sizeof(void *)));
    if (!stack->items) {
        MEM_FREE(stack);
        return nullptr;
    }
    stack->growable = n == 0;
    stack->capacity = cap;
    stack->count = 0;
    return stack;
}

void HSTACK_Delete(HStack *stack)
{
    if (!stack) return;
    MEM_FREE(stack->items);
    MEM_FREE(stack);
}

void HSTACK_Clear(HStack *stack) { stack->count = 0; }

int HSTACK_Push(HStack *stack, void *item)
{
    if (stack->count >= stack->capacity) {
        if (!stack->growable) return RC_FULL;
        uint64_t cap = uint64_t{stack->capacity} + HSTACK_GROW_STEP;
        // The sum is taken in 64 bits so that a capacity near UINT32_MAX is refused here instead
        // of wrapping round to a small one.
        if (cap > UINT32_MAX) return RC_FULL;
        // Allocating before anything is changed means a failure returns with the old array,
        // capacity and count intact.
        auto *items = static_cast<void **>(MEM_MALLOC(cap * sizeof(void *)));
        if (!items) return RC_FULL;
        std::memcpy(items, stack->items, stack->count * sizeof(void *));
        MEM_FREE(stack->items);
        stack->items = items;
        stack->capacity = static_cast<uint32_t>(cap);
    }
    stack->items[stack->count++] = item;
    return 0;
}

int HSTACK_Pop(HStack *stack, void **out)
{
    if (out) *out = nullptr;
    if (stack->count == 0) return RC_EMPTY;
    void *item = stack->items[--stack->count];
    if (out) *out = item;
    return 0;
}

// Unlike HSTACK_Pop, this needs a non-null out and leaves it untouched when the stack is empty.
int HSTACK_Top(const HStack *stack, void **out)
{
    if (stack->count == 0) return RC_EMPTY;
    *out = stack->items[stack->count - 1];
    return 0;
}

uint32_t HSTACK_GetCount(const HStack *stack) { return stack->count; }

void *HSTACK_GetItem(const HStack *stack, uint32_t index)
{
    return index < stack->count ? stack->items[index] : nullptr;
}

uint32_t HSTACK_GetCapacity(const HStack *stack) { return stack->capacity; }
int HSTACK_IsGrowable(const HStack *stack) { return stack->growable; }

int HSTACK_SetItem(HStack *stack, uint32_t index, void *item)
{
    // A slot at or above count stays hidden from HSTACK_GetItem, and the push that reaches it
    // overwrites it.
    if (index >= stack->capacity) return RC_OUT_OF_RANGE;
    stack->items[index] = item;
    return 0;
}
