#include "sys/event_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

bool _event_holds(const EventUtl *ev, uint64_t wanted, uint32_t mode)
{
    uint64_t m = ev->posted & wanted;
    return (mode & EVENT_WAIT_ALL) ? m == wanted : m != 0;
}

}  // namespace

EventUtl *EventUtl_Create()
{
    auto *ev = static_cast<EventUtl *>(MEM_MALLOC(sizeof(EventUtl)));
    if (!ev) {
        BS_WARN("Can't malloc");
        return nullptr;
    }
    std::memset(static_cast<void *>(ev), 0, sizeof(*ev));
    ev->sem = SemUtl_Create("EventSem", 0);
    if (!ev->sem) {
        MEM_FREE(ev);
        return nullptr;
    }
    MUTEX_InitRecursive(&ev->lock);
    return ev;
}

void EventUtl_Delete(EventUtl *ev)
{
    if (!ev) return;
    SemUtl_Delete(ev->sem);
    MUTEX_Destroy(&ev->lock);
    MEM_FREE(ev);
}

int EventUtl_Post(EventUtl *ev, uint64_t bits)
{
    MutexGuard g(&ev->lock, __FILE_NAME__, __LINE__);
    ev->posted |= bits;
    if ((ev->mode & EVENT_WAKE_ON_POST) && _event_holds(ev, ev->wanted, ev->mode)) {
        SemUtl_Post(ev->sem);
        // One wake per sleep: later posts before the waiter runs again would
        // only leave permits that make its next wait spin once for nothing.
        ev->mode = 0;
    }
    return 0;
}

int EventUtl_Wait(EventUtl *ev, uint64_t wanted, uint64_t *got, uint32_t mode, uint32_t ms)
{
    MUTEX_LOCK(&ev->lock);
    while (!_event_holds(ev, wanted, mode)) {
        ev->wanted = wanted;
        ev->mode = mode;
        MUTEX_Unlock(&ev->lock);
        int rc = SemUtl_Wait(ev->sem, 1, ms);
        MUTEX_LOCK(&ev->lock);
        ev->mode = 0;
        // A waiter that is not woken by posts looks at its bits when its
        // time-out ends; only if they still fail is it a time-out.
        if (rc == RC_TIMEOUT && !_event_holds(ev, wanted, mode)) {
            MUTEX_Unlock(&ev->lock);
            return RC_TIMEOUT;
        }
    }
    uint64_t matched = ev->posted & wanted;
    ev->posted &= ~matched;
    if (got) *got = matched;
    MUTEX_Unlock(&ev->lock);
    return 0;
}
