/*
 * Keeps an instance's plugs in one priority-sorted list per stage and runs transaction events
 * through them. The lists own the plugs; the per-event chains are flat arrays of pointers to the
 * same plugs, laid out again after a registration and after the lists are emptied, so dispatch
 * need not test masks. WS_Event takes a chain when the event is a single bit in range and its
 * plugs fitted, and walks the lists otherwise. Both routes leave the meaning of a handler's result
 * to _go_on, so they end alike.
 */
#include "web/ws_event.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "web/ws_conn.h"
#include "web/ws_deliver.h"
#include "web/ws_plug_file.h"
#include "web/ws_plug_site.h"
#include "web/ws_trans.h"

#include <new>
#include <strings.h>

namespace {

struct BuiltinPlug {
    const char *name;
    uint32_t stage;
    uint32_t priority;
    uint32_t mask;
    WsPlugFn handler;
};

// Priorities differ within each stage, so the order in which these are registered does not affect
// the order they run in. Masks are event bits: 0x24e is bits 1, 2, 3, 6 and 9, and 0x24a is the
// same without bit 2.
constexpr BuiltinPlug kBuiltins[] = {
    {"WsCmd", 0, 1, 0x2, WS_Plug_WsCmd},
    {"SetContext", 0, 2, 0x2, WS_Plug_SetContext},
    {"Context", 0, 3, 0x2, WS_Plug_Context},
    {"Index", 0, 4, 0x2, WS_Plug_Index},
    {"Deliver", 1, 1, 0x24e, WS_Plug_Deliver},
    {"dweb", 1, 2, 0x24a, WS_Plug_Dweb},
    {"Static", 1, 3, 0x24a, WS_Plug_Static},
    {"ContentType", 2, 1, 0x10, WS_Plug_ContentType},
    {"ConectionType", 2, 2, 0x10, WS_Plug_ConectionType},
};

// Lays out every event's chain anew from the stages.
void _make_chains(WsInstance *ins)
{
    for (uint32_t e = 0; e < WS_EVENT_KINDS; e++) {
        WsInstance::Chain &c = ins->chains[e];
        c.count = 0;
        c.overflow = false;
        for (uint32_t stage = 0; stage < WS_STAGE_COUNT; stage++) {
            for (ListNode *n = LIST_First(&ins->stages[stage]); n; n = LIST_Next(n)) {
                // The cast holds only while node is the first member of WsPlug.
                auto *p = reinterpret_cast<WsPlug *>(n);
                if (!(p->mask & (1u << e))) continue;
                // The break leaves this stage only, but a match in a later stage ends up here
                // again. The cut-off chain is never run, because the flag sends WS_Event to the
                // lists.
                if (c.count == WS_CHAIN_MAX) {
                    c.overflow = true;
                    break;
                }
                c.links[c.count].plug = p;
                c.links[c.count].stage = stage;
                c.count++;
            }
        }
    }
}

// What one plug's result means for the event: true to go on with the
// next plug (*next_stage: in the next stage), else *rc is WS_Event's result.
bool _go_on(WsTrans *trans, const WsPlug *p, int r, bool destroying, bool trace, bool *next_stage, int *rc)
{
    if (trace) IC_Print(IC_LEVEL_DEBUG, "WS_OB: %s return %s.\r\n", p->name, WS_PlugResultName(r));
    *next_stage = false;
    if (r == WS_PLUG_CONTINUE) return true;
    // While destroying, Stop, Inherit and Error count as Break too, so no plug can keep later
    // stages from their cleanup.
    if (r == WS_PLUG_BREAK || destroying) {
        *next_stage = true;
        return true;
    }
    if (r == WS_PLUG_INHERIT) {
        // The plug takes the connection after the head it was given.
        (void)WS_Trans_FlushHead(trans);
        WS_Conn_DetachHost(trans->conn);
        *rc = RC_ALREADY_PROCESSED;
        return false;
    }
    *rc = r == WS_PLUG_ERROR ? RC_ERROR : 0;
    return false;
}

// The event through the stages' lists, for an event without a chain.
int _walk_stages(WsTrans *trans, uint32_t event, bool destroying, bool trace)
{
    for (ListHead &stage : trans->instance->stages) {
        for (ListNode *n = LIST_First(&stage); n;) {
            auto *p = reinterpret_cast<WsPlug *>(n);
            // Read before the handler runs, so a plug linked in right behind p during the call is
            // not met in this pass.
            n = LIST_Next(n);
            if (!(p->mask & event)) continue;
            bool next_stage;
            int rc;
            if (!_go_on(trans, p, p->handler(trans, event), destroying, trace, &next_stage, &rc)) return rc;
            if (next_stage) break;
        }
    }
    return 0;
}

}  // namespace

const char *WS_PlugResultName(int result)
{
    static const char *const names[] = {"Continue", "Break", "Stop", "Inherit", "Error"};
    return result >= 0 && result <= WS_PLUG_ERROR ? names[result] : "";
}

int WS_Event_RegPlugExt(WsInstance *ins, const char *name, uint32_t stage, uint32_t priority, uint32_t mask,
                        WsPlugFn handler)
{
    if (stage >= WS_STAGE_COUNT) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, "ws_event.c");
    }
    auto *p = new (std::nothrow) WsPlug{};
    if (!p) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, "ws_event.c");
    }
    p->name = name;
    p->priority = priority;
    p->mask = mask;
    p->handler = handler;
    ListHead *list = &ins->stages[stage];
    for (ListNode *n = LIST_First(list); n; n = LIST_Next(n)) {
        // With priorities 1, 2, 3 in the list, a new 2 goes in front of the old 2.
        if (reinterpret_cast<WsPlug *>(n)->priority >= priority) {
            LIST_InsertBefore(n, &p->node);
            _make_chains(ins);
            return 0;
        }
    }
    LIST_Append(list, &p->node);
    _make_chains(ins);
    return 0;
}

int WS_Event_RegPlug(WsInstance *ins, const char *name)
{
    for (const BuiltinPlug &b : kBuiltins) {
        // The table's own name is passed on, not the caller's, so the caller's string need not
        // outlive the call.
        if (name && strcasecmp(name, b.name) == 0)
            return WS_Event_RegPlugExt(ins, b.name, b.stage, b.priority, b.mask, b.handler);
    }
    return ERR_FAIL(RC_NOT_FOUND, name, "ws_event.c");
}

int WS_Event(WsTrans *trans, uint32_t event)
{
    WsInstance *ins = trans->instance;
    const bool trace = ins->debug & WS_DEBUG_EVENT;
    if (trace) IC_Print(IC_LEVEL_DEBUG, "WS_Event: Issu trans event: %s.\r\n", WS_EventName(event));
    const bool destroying = event == WS_EVENT_DESTORY;
    // A single bit gives its index: 0x10 gives 4. Zero or several bits, such as 0x12, give
    // WS_EVENT_KINDS, which has no chain.
    const int kind = event != 0 && (event & (event - 1)) == 0 ? __builtin_ctz(event) : WS_EVENT_KINDS;
    if (kind >= WS_EVENT_KINDS || ins->chains[kind].overflow) return _walk_stages(trans, event, destroying, trace);
    const WsInstance::Chain &c = ins->chains[kind];
    for (uint32_t i = 0; i < c.count;) {
        WsPlug *p = c.links[i].plug;
        bool next_stage;
        int rc;
        if (!_go_on(trans, p, p->handler(trans, event), destroying, trace, &next_stage, &rc)) return rc;
        // Break skips the links that share this stage: with stages 0, 0, 1, a Break from the first
        // goes on at index 2.
        const uint32_t stage = c.links[i].stage;
        i++;
        if (next_stage) {
            while (i < c.count && c.links[i].stage == stage) i++;
        }
    }
    return 0;
}

void WS_Event_FreePlugs(WsInstance *ins)
{
    for (ListHead &stage : ins->stages) {
        while (ListNode *n = LIST_PopFirst(&stage)) delete reinterpret_cast<WsPlug *>(n);
    }
    // The chains still point at the deleted plugs; laid out from empty lists, they become empty
    // too.
    _make_chains(ins);
}
