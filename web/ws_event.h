// Plugs: handlers that observe a transaction's events in three stages, each
// stage kept in priority order, and decide whether the request goes on to the
// next plug, skips to the next stage, is finished, or fails.
#pragma once

#include "base/list_utl.h"
#include "web/ws_instance.h"

#include <cstdint>

using WsPlugFn = int (*)(WsTrans *trans, uint32_t event);

enum {
    WS_PLUG_CONTINUE = 0,  // next plug of the same stage
    WS_PLUG_BREAK = 1,     // next stage
    WS_PLUG_STOP = 2,      // the event ends; WS_Event gives 0
    WS_PLUG_INHERIT = 3,   // the plug took the host connection; WS_Event gives -30
    WS_PLUG_ERROR = 4,     // the event ends; WS_Event gives -1
};

struct WsPlug {
    ListNode node;
    const char *name;   // not copied
    uint32_t priority;  // lower runs first
    uint32_t mask;      // WsEventId bits wanted
    WsPlugFn handler;
};

// 0, -13 for a stage of 3 or more, -10 out of memory. Among equal priorities
// the latest registration runs first.
int WS_Event_RegPlugExt(WsInstance *ins, const char *name, uint32_t stage, uint32_t priority, uint32_t mask,
                        WsPlugFn handler);
// One of the built-in plugs by name, any letter case: 0, -20 for an unknown
// name, or as WS_Event_RegPlugExt.
int WS_Event_RegPlug(WsInstance *ins, const char *name);
// Runs the event through the stages: 0, -1 (Error) or -30 (Inherit). "Destory"
// always reaches every stage and gives 0.
int WS_Event(WsTrans *trans, uint32_t event);
void WS_Event_FreePlugs(WsInstance *ins);
// "Continue", "Break", "Stop", "Inherit", "Error", or "".
const char *WS_PlugResultName(int result);
