#include "framework/poller_bs.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/thread_named.h"

#include <atomic>
#include <unistd.h>

namespace {

struct PollerBase {
    std::atomic<MyPoll *> poll;
    Mutex lock;
    ListHead comps;
    std::atomic<uint32_t> on_main;
    std::atomic<uint32_t> claimed;
    std::atomic<uint32_t> started;
};

constinit PollerBase g_base{};

int _poller_bs_notify(MyPoll *, uint32_t flags, void *)
{
    if (flags & 3u) _POLLER_COMP_RunList(&g_base.comps);
    return 0;
}

void _poller_bs_thread(void *)
{
    for (;;) MyPoll_Run(g_base.poll.load());
}

void _poller_bs_init_once()
{
    uint32_t expected = 0;
    if (!g_base.claimed.compare_exchange_strong(expected, 1)) {
        while (g_base.started.load() == 0) usleep(100);
        return;
    }
    MUTEX_InitRecursive(&g_base.lock);
    LIST_Init(&g_base.comps);
    MyPoll *p = MyPoll_Create();
    if (p != nullptr) {
        MyPoll_SetNotifyProcessor(p, _poller_bs_notify, nullptr);
        g_base.poll.store(p);
        if (g_base.on_main.load() == 0 && ThreadNamed_Create("pollerbs", nullptr, _poller_bs_thread, nullptr) == 0) {
            g_base.poll.store(nullptr);
            MyPoll_Destroy(p);
        }
    }
    g_base.started.store(1);
}

}  // namespace

void POLLER_BS_SetMainThread() { g_base.on_main.store(1); }

MyPoll *POLLER_BS_Get()
{
    if (g_base.started.load() == 0) _poller_bs_init_once();
    return g_base.poll.load();
}

int POLLER_BS_RunOnMain()
{
    if (g_base.on_main.load() == 0) return 1;
    MyPoll *p = POLLER_BS_Get();
    if (p == nullptr) return RC_ERROR;
    for (;;) MyPoll_Run(p);
}

// The component mutex guards every component list, this one included, and
// is held while a list runs. Taking the base mutex around it as well would
// give two lock orders: a component that changes this list from inside a
// run holds the component mutex first, and the poller's thread would
// deadlock with a caller holding the base mutex.
int POLLER_BS_AddComp(PollerComp *node)
{
    if (node == nullptr) return RC_NULL_PARAM;
    POLLER_BS_Get();
    return _POLLER_COMP_Link(&g_base.comps, node);
}

int POLLER_BS_DelComp(PollerComp *node)
{
    if (node == nullptr) return RC_NULL_PARAM;
    POLLER_BS_Get();
    return _POLLER_COMP_Unlink(node);
}

int POLLER_BS_Notify() { return MyPoll_Notify(POLLER_BS_Get(), 1); }

void POLLER_RunOnMainThread() { POLLER_BS_SetMainThread(); }

int POLLER_RunBase() { return POLLER_BS_RunOnMain(); }
