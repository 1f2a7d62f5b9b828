#include "framework/poller_comp.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"

#include <atomic>

namespace {

Mutex g_comp_lock;
std::atomic<uint32_t> g_comp_init{0};

}  // namespace

void POLLER_COMP_Init()
{
    uint32_t expected = 0;
    if (g_comp_init.compare_exchange_strong(expected, 1)) MUTEX_InitRecursive(&g_comp_lock);
}

int _POLLER_COMP_Link(ListHead *list, PollerComp *node)
{
    if (list == nullptr || node == nullptr) return RC_NULL_PARAM;
    POLLER_COMP_Init();
    MutexGuard g(&g_comp_lock, __FILE_NAME__, __LINE__);
    if (node->node.owner) LIST_Unlink(&node->node);
    LIST_Append(list, &node->node);
    return 0;
}

int POLLER_COMP_Del(PollerComp *node) { return _POLLER_COMP_Unlink(node); }

int _POLLER_COMP_Unlink(PollerComp *node)
{
    if (node == nullptr) return RC_NULL_PARAM;
    POLLER_COMP_Init();
    MutexGuard g(&g_comp_lock, __FILE_NAME__, __LINE__);
    if (node->node.owner) LIST_Unlink(&node->node);
    return 0;
}

void _POLLER_COMP_RunList(ListHead *list)
{
    POLLER_COMP_Init();
    // Held across the run so that a node removed from another thread is
    // never called after POLLER_COMP_Del returned; recursive, so components
    // may add and remove nodes themselves.
    MutexGuard g(&g_comp_lock, __FILE_NAME__, __LINE__);
    ListNode *n = LIST_First(list);
    while (n != nullptr) {
        // The successor is taken first: a node that unlinks itself has none.
        ListNode *next = LIST_Next(n);
        PollerComp *c = LIST_ENTRY(n, PollerComp, node);
        if (c->callback) c->callback(c);
        n = next;
    }
}
