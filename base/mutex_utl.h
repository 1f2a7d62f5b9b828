// Mutexes that remember who holds them, and condition variables that keep
// that record right across a wait.
#pragma once

#include <pthread.h>
#include <cstdint>

struct Mutex {
    pthread_mutex_t mutex;
    uint32_t state;  // bits 0-14 holder's line, bit 15 initialised, bits 16-31 depth
    const char *file;
};

struct Cond {
    pthread_cond_t cond;
};

void MUTEX_Init(Mutex *m);
void MUTEX_InitRecursive(Mutex *m);
int MUTEX_IsInit(const Mutex *m);
void MUTEX_Destroy(Mutex *m);
void MUTEX_Lock(Mutex *m, const char *file, int line);
int MUTEX_TryLock(Mutex *m, const char *file, int line);  // 1 taken, 0 held elsewhere
void MUTEX_Unlock(Mutex *m);
unsigned MUTEX_GetDepth(const Mutex *m);
int MUTEX_GetLine(const Mutex *m);
const char *MUTEX_GetFile(const Mutex *m);

void COND_Init(Cond *c);
void COND_Destroy(Cond *c);
void COND_Signal(Cond *c);
void COND_Broadcast(Cond *c);
void COND_Wait(Cond *c, Mutex *m);
// Waits at most ms milliseconds on CLOCK_MONOTONIC (the condition must have
// been made by COND_Init); 0 when signalled, RC_TIMEOUT when the time ran out.
int COND_TimedWait(Cond *c, Mutex *m, uint32_t ms);

#define MUTEX_LOCK(m) MUTEX_Lock((m), __FILE_NAME__, __LINE__)

// A default (non-recursive) Mutex that is ready at load time, for
// process-wide locks that must not depend on constructor order:
// `constinit Mutex g_lock = MUTEX_INITIALIZER;`
#define MUTEX_INITIALIZER                           \
    {                                               \
        PTHREAD_MUTEX_INITIALIZER, 0x8000u, nullptr \
    }

// Scoped hold of a Mutex, for code that returns from several places.
class MutexGuard {
public:
    MutexGuard(Mutex *m, const char *file, int line) : m_(m) { MUTEX_Lock(m_, file, line); }
    ~MutexGuard() { MUTEX_Unlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    Mutex *m_;
};
