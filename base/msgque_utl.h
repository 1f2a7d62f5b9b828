// A power-of-two ring of 16-byte messages; one pusher and one popper may run
// on different threads without a lock.
#pragma once

#include <atomic>
#include <cstdint>

struct MsgQue {
    uint32_t capacity;
    uint32_t mask;
    std::atomic<uint32_t> writes;
    std::atomic<uint32_t> reads;
    // the slot array follows
};

enum { MSGQUE_MSG_SIZE = 16 };

MsgQue *MSGQUE_Create(unsigned n);  // n = 0 means 128
void MSGQUE_Delete(MsgQue *q);
unsigned MSGQUE_GetCount(const MsgQue *q);
unsigned MSGQUE_GetFree(const MsgQue *q);
int MSGQUE_IsFull(const MsgQue *q);
int MSGQUE_IsEmpty(const MsgQue *q);
int MSGQUE_Push(MsgQue *q, const void *msg);  // 0 or RC_FULL
int MSGQUE_Pop(MsgQue *q, void *out);         // 0 or RC_EMPTY
