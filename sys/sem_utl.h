// Named semaphores and recursive locks over the platform semaphore: the
// count lives in an atomic word, and the platform semaphore is touched only
// when a thread has to block or be woken.
#pragma once

#include "sys/os_sem_linux.h"

#include <atomic>
#include <cstdint>

enum : uint32_t { SEM_KIND_COUNTING = 0, SEM_KIND_LOCK = 1 };
enum { SEM_NAME_MAX = 16 };

struct SemUtl {
    uint32_t kind;
    std::atomic<uint32_t> owner;  // lock: the holder's thread id, 0 when free
    uint32_t depth;               // lock: the holder's nested takes
    OsSem os;
    // > 0: free permits; < 0: minus the waiters that have not been served.
    std::atomic<int32_t> count;
    char name[SEM_NAME_MAX + 1];
};

// Counting semaphore with n free permits (n up to INT32_MAX); NULL for a
// name over 16 characters, without memory or without a platform semaphore.
SemUtl *SemUtl_Create(const char *name, uint32_t n);
// Recursive lock owned by the thread that takes it (ThreadNamed_Self).
SemUtl *SemUtl_CreateLock(const char *name);
void SemUtl_Delete(SemUtl *sem);
// Takes a permit (or the lock): 0; -9 time-out (ms 0 = none); -12 none free
// and block != 1; -1 platform failure or bad kind. A post that lands while a
// waiter gives up is never counted twice: the waiter then takes it.
int SemUtl_Wait(SemUtl *sem, int block, uint32_t ms);
// As SemUtl_Wait, posting `other` (if any) once this wait is counted in and
// before it blocks, so nothing posted in between is lost.
int SemUtl_WaitAndPost(SemUtl *sem, SemUtl *other, int block, uint32_t ms);
// Gives a permit back (the lock: one level of nesting); -1 for a bad kind or
// a lock that the caller does not hold.
int SemUtl_Post(SemUtl *sem);
// Wakes every waiter of a counting semaphore without adding a free permit; -1 for a lock.
int SemUtl_Broadcast(SemUtl *sem);
int SemUtl_GetWaiters(SemUtl *sem);
