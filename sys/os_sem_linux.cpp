/*
 * Keeps a count under a mutex and lets waiters sleep on a condition variable until it is above
 * zero. A wait takes its unit before unlocking; a post adds one and then signals. OsSem_Init must
 * have succeeded before a wait, post or destroy.
 */
#include "sys/os_sem_linux.h"

#include "base/err_utl.h"

#include <cerrno>

void OsSem_AddMs(timespec *ts, uint32_t ms)
{
    ts->tv_sec += static_cast<time_t>(ms / 1000);
    ts->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 1500 ms on 2 s 700000000 ns gives 3
    // s 1200000000 ns, then 4 s 200000000 ns.
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
}

int OsSem_Init(const char *, uint32_t count, OsSem *sem)
{
    if (pthread_mutex_init(&sem->mutex, nullptr) != 0) return RC_ERROR;
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        // Must be the clock that OsSem_Wait reads for its deadline.
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&sem->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&sem->mutex);
        return RC_ERROR;
    }
    sem->count = count;
    return 0;
}

int OsSem_Destroy(OsSem *sem)
{
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->mutex);
    return 0;
}

int OsSem_Wait(OsSem *sem, int block, uint32_t ms)
{
    if (pthread_mutex_lock(&sem->mutex) != 0) {
        BS_WARN("Can't lock linux sem!");
        return RC_ERROR;
    }
    int rc = 0;
    if (sem->count > 0) {
        sem->count--;
    } else if (block != 1) {
        rc = RC_NO_RESOURCE;
    } else if (ms == 0) {
        while (sem->count == 0) pthread_cond_wait(&sem->cond, &sem->mutex);
        sem->count--;
    } else {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        OsSem_AddMs(&deadline, ms);
        // The deadline is absolute, so waking without a free count does not prolong the wait.
        while (sem->count == 0) {
            if (pthread_cond_timedwait(&sem->cond, &sem->mutex, &deadline) == ETIMEDOUT) break;
        }
        // The count decides, not the time-out: a post may arrive just as the wait expires.
        if (sem->count > 0)
            sem->count--;
        else
            rc = RC_TIMEOUT;
    }
    pthread_mutex_unlock(&sem->mutex);
    return rc;
}

int OsSem_Post(OsSem *sem)
{
    if (pthread_mutex_lock(&sem->mutex) != 0) {
        BS_WARN("Can't lock linux sem!");
        return RC_ERROR;
    }
    sem->count++;
    pthread_mutex_unlock(&sem->mutex);
    pthread_cond_signal(&sem->cond);
    return 0;
}
