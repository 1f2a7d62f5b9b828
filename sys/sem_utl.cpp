#include "sys/sem_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "sys/thread_named.h"

#include <cstring>
#include <new>

namespace {

bool _sem_kind_ok(const SemUtl *sem) { return sem && (sem->kind == SEM_KIND_COUNTING || sem->kind == SEM_KIND_LOCK); }

SemUtl *_sem_create(const char *name, uint32_t kind, uint32_t n)
{
    if (!name) name = "";
    size_t len = strnlen(name, SEM_NAME_MAX + 1);
    if (len > SEM_NAME_MAX) {
        BS_WARN("Too long sem name:%s", name);
        return nullptr;
    }
    if (n > static_cast<uint32_t>(INT32_MAX)) return nullptr;
    void *mem = MEM_MALLOC(sizeof(SemUtl));
    if (!mem) return nullptr;
    std::memset(mem, 0, sizeof(SemUtl));
    auto *sem = new (mem) SemUtl{};
    if (OsSem_Init(name, 0, &sem->os) != 0) {
        sem->~SemUtl();
        MEM_FREE(mem);
        BS_WARN("Can't create os sem!");
        return nullptr;
    }
    std::memcpy(sem->name, name, len);
    sem->kind = kind;
    sem->count.store(static_cast<int32_t>(n));
    return sem;
}

// A waiter whose platform wait failed (time-out, nothing free) is still
// counted in. It leaves only while the count shows unserved waiters, by a
// compare-and-swap; once a post has claimed it, that post's platform permit
// is on its way and the waiter takes it instead, so one post never serves
// two waiters nor leaves a stray permit behind.
int _sem_give_up(SemUtl *sem, int failure)
{
    int32_t c = sem->count.load();
    while (c < 0) {
        if (sem->count.compare_exchange_weak(c, c + 1)) return failure;
    }
    return OsSem_Wait(&sem->os, 1, 0);
}

int _sem_wait(SemUtl *sem, SemUtl *other, int block, uint32_t ms)
{
    if (!_sem_kind_ok(sem)) return RC_ERROR;
    const bool lock = sem->kind == SEM_KIND_LOCK;
    uint32_t self = 0;
    if (lock) {
        self = ThreadNamed_Self();
        if (sem->owner.load(std::memory_order_relaxed) == self) {
            sem->depth++;
            if (other) SemUtl_Post(other);
            return 0;
        }
    }
    int32_t c = sem->count.fetch_sub(1) - 1;
    if (other) SemUtl_Post(other);
    int rc = 0;
    if (c < 0) {
        rc = OsSem_Wait(&sem->os, block, ms);
        if (rc != 0) rc = _sem_give_up(sem, rc);
    }
    if (rc == 0 && lock) {
        sem->owner.store(self, std::memory_order_relaxed);
        sem->depth = 1;
    }
    return rc;
}

}  // namespace

SemUtl *SemUtl_Create(const char *name, uint32_t n) { return _sem_create(name, SEM_KIND_COUNTING, n); }
SemUtl *SemUtl_CreateLock(const char *name) { return _sem_create(name, SEM_KIND_LOCK, 1); }

void SemUtl_Delete(SemUtl *sem)
{
    if (!sem) return;
    OsSem_Destroy(&sem->os);
    sem->~SemUtl();
    MEM_FREE(sem);
}

int SemUtl_Wait(SemUtl *sem, int block, uint32_t ms) { return _sem_wait(sem, nullptr, block, ms); }

int SemUtl_WaitAndPost(SemUtl *sem, SemUtl *other, int block, uint32_t ms) { return _sem_wait(sem, other, block, ms); }

int SemUtl_Post(SemUtl *sem)
{
    if (!_sem_kind_ok(sem)) return RC_ERROR;
    if (sem->kind == SEM_KIND_LOCK) {
        // Only the holder may release: anyone else would free the lock under it.
        if (sem->owner.load(std::memory_order_relaxed) != ThreadNamed_Self()) return RC_ERROR;
        if (--sem->depth > 0) return 0;
        sem->owner.store(0, std::memory_order_relaxed);
    }
    if (sem->count.fetch_add(1) + 1 > 0) return 0;
    return OsSem_Post(&sem->os);
}

int SemUtl_Broadcast(SemUtl *sem)
{
    if (!sem || sem->kind != SEM_KIND_COUNTING) return RC_ERROR;
    int32_t c = sem->count.load();
    while (c < 0) {
        if (sem->count.compare_exchange_weak(c, c + 1)) {
            OsSem_Post(&sem->os);
            c = sem->count.load();
        }
    }
    return 0;
}

int SemUtl_GetWaiters(SemUtl *sem)
{
    if (!sem) return 0;
    int32_t c = sem->count.load();
    return c < 0 ? -c : 0;
}
