/*
 * Passes fixed-size messages through a ring of slots that follows the queue record in memory,
 * without a lock. MSGQUE_Push alone advances writes and MSGQUE_Pop alone advances reads, so one
 * thread may push while another pops, but no more than one on each side. Both counters run on and
 * wrap at 32 bits; their difference is the fill level.
 */
#include "base/msgque_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>
#include <new>

namespace {

uint8_t *_que_slot(MsgQue *q, uint32_t index)
{
    return reinterpret_cast<uint8_t *>(q + 1) + static_cast<size_t>(index & q->mask) * MSGQUE_MSG_SIZE;
}

}  // namespace

MsgQue *MSGQUE_Create(unsigned n)
{
    if (n == 0) n = 128;
    if (n > 0x80000000u) return nullptr;  // the slot count would not fit 32 bits
    // Rounds up to a power of two so that the mask picks the slot, even across a counter wrap: n
    // 100 gives 128 slots while capacity stays 100.
    uint32_t slots = n - 1;
    slots |= slots >> 1;
    slots |= slots >> 2;
    slots |= slots >> 4;
    slots |= slots >> 8;
    slots |= slots >> 16;
    slots += 1;
    uint64_t bytes = sizeof(MsgQue) + static_cast<uint64_t>(slots) * MSGQUE_MSG_SIZE;
    void *mem = MEM_Malloc(bytes, "msgque_utl.c", __LINE__);
    if (!mem) return nullptr;
    auto *q = new (mem) MsgQue{n, slots - 1, {0}, {0}};
    return q;
}

void MSGQUE_Delete(MsgQue *q)
{
    if (!q) return;
    q->~MsgQue();
    MEM_Free(q, "msgque_utl.c", __LINE__);
}

unsigned MSGQUE_GetCount(const MsgQue *q)
{
    return q->writes.load(std::memory_order_acquire) - q->reads.load(std::memory_order_acquire);
}

unsigned MSGQUE_GetFree(const MsgQue *q) { return q->capacity - MSGQUE_GetCount(q); }
int MSGQUE_IsFull(const MsgQue *q) { return MSGQUE_GetCount(q) >= q->capacity ? 1 : 0; }
int MSGQUE_IsEmpty(const MsgQue *q) { return MSGQUE_GetCount(q) == 0 ? 1 : 0; }

int MSGQUE_Push(MsgQue *q, const void *msg)
{
    uint32_t w = q->writes.load(std::memory_order_relaxed);
    if (w - q->reads.load(std::memory_order_acquire) >= q->capacity) return RC_FULL;
    std::memcpy(_que_slot(q, w), msg, MSGQUE_MSG_SIZE);
    // Stored after the copy, so a reader that sees the new count also sees the whole message.
    q->writes.store(w + 1, std::memory_order_release);
    return 0;
}

int MSGQUE_Pop(MsgQue *q, void *out)
{
    uint32_t r = q->reads.load(std::memory_order_relaxed);
    if (q->writes.load(std::memory_order_acquire) == r) return RC_EMPTY;
    std::memcpy(out, _que_slot(q, r), MSGQUE_MSG_SIZE);
    // Gives the slot back only once the message is out; stored earlier, it would let MSGQUE_Push
    // overwrite the bytes being read.
    q->reads.store(r + 1, std::memory_order_release);
    return 0;
}
