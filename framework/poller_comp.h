// Components: callbacks a module hangs on a poller so that they run on that
// poller's thread when somebody asks for it with POLLER_COMP_Notify (of the
// pollers, poller_ins.h). Several notifications before the loop wakes give
// one run. This module keeps the lists; it knows nothing of pollers.
#pragma once

#include "base/list_utl.h"

#include <cstdint>

struct PollerComp;

typedef void (*PollerCompFunc)(PollerComp *node);

// Caller-owned; unlink it (POLLER_COMP_Del) before freeing it.
struct PollerComp {
    ListNode node;
    uintptr_t user;
    PollerCompFunc callback;
};

void POLLER_COMP_Init();  // the component mutex; part of POLLER_Init
int POLLER_COMP_Del(PollerComp *node);

// Calls every node of list with the node itself, in order, on the calling
// thread (the poller's), under the component mutex. A node may unlink itself.
void _POLLER_COMP_RunList(ListHead *list);
// Link and unlink on any component list under the component mutex.
int _POLLER_COMP_Link(ListHead *list, PollerComp *node);
int _POLLER_COMP_Unlink(PollerComp *node);
