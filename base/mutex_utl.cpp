/*
 * Wraps pthread mutexes and condition variables so that a mutex carries a record of its holder:
 * source file, line and lock depth. Lock and trylock write the record once the mutex is taken,
 * while unlock and the condition waits change it before giving the mutex up, so the mutex itself
 * guards the record. COND_Init puts conditions on CLOCK_MONOTONIC, the clock COND_TimedWait uses
 * for its deadline.
 */
#include "base/mutex_utl.h"

#include "base/err_utl.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr uint32_t kLineMask = 0x7fff;
constexpr uint32_t kInitBit = 0x8000;
constexpr uint32_t kDepthOne = 0x10000;
static_assert(Mutex MUTEX_INITIALIZER.state == kInitBit, "MUTEX_INITIALIZER must mark the mutex initialised");

void _mutex_record(Mutex *m, const char *file, int line)
{
    m->file = file;
    m->state = (m->state & ~kLineMask) + kDepthOne;
    m->state |= static_cast<uint32_t>(line) & kLineMask;
}

}  // namespace

void MUTEX_Init(Mutex *m)
{
    pthread_mutex_init(&m->mutex, nullptr);
    m->state |= kInitBit;
}

void MUTEX_InitRecursive(Mutex *m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    m->state |= kInitBit;
}

int MUTEX_IsInit(const Mutex *m) { return (m->state & kInitBit) ? 1 : 0; }
void MUTEX_Destroy(Mutex *m) { pthread_mutex_destroy(&m->mutex); }

void MUTEX_Lock(Mutex *m, const char *file, int line)
{
    pthread_mutex_lock(&m->mutex);
    _mutex_record(m, file, line);
}

int MUTEX_TryLock(Mutex *m, const char *file, int line)
{
    if (pthread_mutex_trylock(&m->mutex) != 0) return 0;
    _mutex_record(m, file, line);
    return 1;
}

void MUTEX_Unlock(Mutex *m)
{
    m->file = nullptr;
    m->state = (m->state & ~kLineMask) - kDepthOne;
    pthread_mutex_unlock(&m->mutex);
}

unsigned MUTEX_GetDepth(const Mutex *m) { return m->state >> 16; }
int MUTEX_GetLine(const Mutex *m) { return static_cast<int>(m->state & kLineMask); }
const char *MUTEX_GetFile(const Mutex *m) { return m->file; }

void COND_Init(Cond *c)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c->cond, &attr);
    pthread_condattr_destroy(&attr);
}

void COND_Destroy(Cond *c) { pthread_cond_destroy(&c->cond); }
void COND_Signal(Cond *c) { pthread_cond_signal(&c->cond); }
void COND_Broadcast(Cond *c) { pthread_cond_broadcast(&c->cond); }

void COND_Wait(Cond *c, Mutex *m)
{
    // The wait releases the mutex, so this hold leaves the depth first and is counted again once
    // the mutex is back.
    m->state -= kDepthOne;
    pthread_cond_wait(&c->cond, &m->mutex);
    m->state += kDepthOne;
}

int COND_TimedWait(Cond *c, Mutex *m, uint32_t ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second. Both parts are below it, so one carry is enough: 10.4 s
    // plus 2750 ms gives 12 s and 1150000000 ns, then 13 s and 150000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    m->state -= kDepthOne;
    int rc = pthread_cond_timedwait(&c->cond, &m->mutex, &ts);
    m->state += kDepthOne;
    // A spurious wakeup also returns 0, so callers must recheck their condition.
    return rc == ETIMEDOUT ? RC_TIMEOUT : 0;
}
