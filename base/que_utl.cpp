/*
 * Implements a fixed-size ring of 32-bit values, with the slots directly behind the record in one
 * allocation. Values sit at head and the count - 1 positions after it, wrapping at capacity.
 */
#include "base/que_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

namespace {

uint32_t *_que_slots(Que *q) { return reinterpret_cast<uint32_t *>(q + 1); }

// The sum is 64-bit so it cannot wrap before the modulo; capacity must not be 0. Head 3, k 2 and
// capacity 4 give slot 1.
uint32_t _que_pos(const Que *q, uint32_t k) { return static_cast<uint32_t>((uint64_t{q->head} + k) % q->capacity); }

}  // namespace

Que *QUE_Create(uint32_t capacity, uint32_t flags)
{
    auto *q = static_cast<Que *>(MEM_MALLOC(sizeof(Que) + uint64_t{capacity} * sizeof(uint32_t)));
    if (!q) return nullptr;
    q->head = 0;
    q->count = 0;
    q->capacity = capacity;
    q->flags = flags;
    return q;
}

void QUE_Delete(Que *queue)
{
    if (queue) MEM_FREE(queue);
}

int QUE_Push(Que *queue, uint32_t value)
{
    if (queue->capacity == 0) return -1;
    if (queue->count == queue->capacity) {
        if (!(queue->flags & QUE_FLAG_OVERWRITE)) return -1;
        // Dropping the oldest value frees the very slot the new one is written to.
        queue->head = _que_pos(queue, 1);
        queue->count--;
    }
    _que_slots(queue)[_que_pos(queue, queue->count)] = value;
    queue->count++;
    return 0;
}

int QUE_Pop(Que *queue, uint32_t *out)
{
    if (queue->count == 0) return RC_EMPTY;
    *out = _que_slots(queue)[queue->head];
    queue->head = _que_pos(queue, 1);
    queue->count--;
    return 0;
}

int QUE_Remove(Que *queue, uint32_t value, uint32_t *out)
{
    uint32_t *slots = _que_slots(queue);
    uint32_t kept = 0;
    // Compacts in place: kept never passes k, so no unread value is overwritten. Removing 7 from
    // 7, 5, 7, 9 leaves 5, 9.
    for (uint32_t k = 0; k < queue->count; k++) {
        uint32_t v = slots[_que_pos(queue, k)];
        if (v != value) slots[_que_pos(queue, kept++)] = v;
    }
    if (kept == queue->count) return RC_NOT_FOUND;
    queue->count = kept;
    *out = value;
    return 0;
}

uint32_t QUE_GetCount(const Que *queue) { return queue->count; }
int QUE_IsFull(const Que *queue) { return queue->count == queue->capacity; }
