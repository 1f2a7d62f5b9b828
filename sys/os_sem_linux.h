// The platform semaphore: a POSIX mutex, a condition variable and a count.
// Timed waits run on CLOCK_MONOTONIC, so a step of the wall clock (the first
// NTP sync of a router that booted in 1970) neither cuts nor stretches them.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>

struct OsSem {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t count;
};

// 0, or -1 when the mutex or the condition variable cannot be made.
int OsSem_Init(const char *name, uint32_t count, OsSem *sem);
int OsSem_Destroy(OsSem *sem);
// Takes one count: 0; -12 when not blocking (block != 1) and none is free;
// -9 when ms (0 = no limit) ran out; -1 when the mutex cannot be locked.
int OsSem_Wait(OsSem *sem, int block, uint32_t ms);
// Count + 1 and one waiter woken; 0, or -1 when the mutex cannot be locked.
int OsSem_Post(OsSem *sem);

// ts + ms, with the nanoseconds carried into the seconds.
void OsSem_AddMs(timespec *ts, uint32_t ms);
