/*
 * Compiles text tables of states, events and rows into per-state transition lists, then drives
 * instances over them. FSM_Create resolves the names and expands each row into one transition per
 * state and event pair, all held in the definition's pool. FSM_InputEvent looks up the current
 * state's list, then the "*" list, changes state through FSM_SetState, which informs the
 * listeners, and runs the action. It then drains the instance's queue in the same way. Instances
 * share the definition and its listeners, so the definition must outlive them.
 */
#include "base/fsm_utl.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kFile = "fsm_utl.c";

// The warning of an unresolved name, under this module's own source name.
#define FSM_WARN(what, name)                                                                     \
    do {                                                                                         \
        BS_WarnHead(kFile, __LINE__);                                                            \
        std::printf("Can' find " what ":%.*s.", static_cast<int>((name).size()), (name).data()); \
        BS_WarnTail();                                                                           \
    } while (0)

// Equal to the id that _lookup_table skips, so a table row with id -1 can't be mistaken for a
// successful lookup.
constexpr int32_t kUnresolved = -1;

int32_t _lookup_table(const FsmName *table, uint32_t count, std::string_view name)
{
    for (uint32_t i = 0; i < count; i++) {
        if (table[i].id != -1 && table[i].name && name == table[i].name) return table[i].id;
    }
    return kUnresolved;
}

int32_t _resolve_state(const FsmDef *def, std::string_view name)
{
    if (name == "@") return FSM_STATE_STAY;
    if (name == "*") return FSM_STATE_ANY;
    return _lookup_table(def->states, def->state_count, name);
}

// Finds the entry of a state id, both when rows are compiled and when events run, so a transition
// is looked for in the same entry it was appended to. FSM_STATE_ANY is negative and therefore
// takes the scan.
FsmCompiledState *_compiled(const FsmDef *def, int32_t id)
{
    // Tables usually number their states from 0 in order: the entry is
    // then found where its id points.
    if (id >= 0 && static_cast<uint32_t>(id) < def->compiled_count && def->compiled[id].id == id)
        return &def->compiled[id];
    for (uint32_t i = 0; i < def->compiled_count; i++) {
        if (def->compiled[i].id == id) return &def->compiled[i];
    }
    return nullptr;
}

const char *_table_name(const FsmName *table, uint32_t count, int id)
{
    for (uint32_t i = 0; i < count; i++) {
        if (table[i].id == id) return table[i].name ? table[i].name : "";
    }
    return "";
}

const char *_name(const Fsm *fsm) { return fsm->name ? fsm->name : ""; }

// Calls fn for every ','-separated item of list until fn fails.
template <typename Fn>
bool _each_name(const char *list, Fn fn)
{
    std::string_view rest = list ? list : "";
    for (;;) {
        size_t comma = rest.find(',');
        // For "idle,run" the comma is at 4: fn gets "idle", five characters are dropped, and the
        // next round passes "run" and ends. A null list or a trailing comma yields an empty name,
        // and blanks stay part of the name.
        if (!fn(rest.substr(0, comma))) return false;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

// Expands a row into the product of its lists: states "a,b" with events "x,y" append a/x, a/y, b/x
// and b/y. A failure midway leaves the earlier transitions linked; FSM_Create then discards the
// whole definition.
bool _compile_row(FsmDef *def, const FsmRow &row)
{
    return _each_name(row.states, [&](std::string_view state_name) {
        return _each_name(row.events, [&](std::string_view event_name) {
            int32_t state = _resolve_state(def, state_name);
            if (state == kUnresolved) {
                FSM_WARN("state", state_name);
                return false;
            }
            int32_t event = _lookup_table(def->events, def->event_count, event_name);
            if (event == kUnresolved) {
                FSM_WARN("event", event_name);
                return false;
            }
            std::string_view next_name = row.next ? row.next : "";
            int32_t next = _resolve_state(def, next_name);
            if (next == kUnresolved) {
                FSM_WARN("next state", next_name);
                return false;
            }
            FsmCompiledState *entry = _compiled(def, state);
            if (!entry) return false;
            auto *t = static_cast<FsmTransition *>(MEMPOOL_Alloc(def->pool, sizeof(FsmTransition)));
            if (!t) return false;
            *t = FsmTransition{nullptr, event, next, row.action};
            // Appending at the tail keeps row order, which decides in _find_in: when two rows give
            // the same state and event, the earlier one wins.
            if (entry->last)
                entry->last->next = t;
            else
                entry->first = t;
            entry->last = t;
            entry->count++;
            return true;
        });
    });
}

const FsmTransition *_find_in(const FsmCompiledState *entry, int event)
{
    if (!entry) return nullptr;
    for (const FsmTransition *t = entry->first; t; t = t->next) {
        if (t->event == event) return t;
    }
    return nullptr;
}

// Leaves *event unset when there is no queue or nothing could be popped, so callers must test the
// result first.
bool _pop(Fsm *fsm, int *event)
{
    uint32_t value;
    if (!fsm->queue || QUE_Pop(fsm->queue, &value) != 0) return false;
    *event = static_cast<int>(value);
    if (fsm->flags & FSM_TRACE_EVENTS)
        IC_Print(IC_LEVEL_DEBUG, "FSM(%s): Pop event %s.\r\n", _name(fsm), FSM_GetEventName(fsm->def, *event));
    return true;
}

}  // namespace

FsmDef *FSM_Create(const FsmName *states, uint32_t state_count, const FsmName *events, uint32_t event_count,
                   const FsmRow *rows, uint32_t row_count)
{
    if (!states || !events || !rows) return nullptr;
    auto *def = static_cast<FsmDef *>(MEM_Malloc(sizeof(FsmDef), kFile, __LINE__));
    if (!def) return nullptr;
    // The zero fill leaves compiled null if the pool could not be created, so the single test
    // below covers both failures.
    std::memset(def, 0, sizeof(*def));
    def->states = states;
    def->state_count = state_count;
    def->events = events;
    def->event_count = event_count;
    def->rows = rows;
    def->row_count = row_count;
    def->pool = MEMPOOL_Create(0);
    // Two extra entries hold "*" and "@". The sum is 64-bit because 0xFFFFFFFF + 2 would wrap to 1
    // in 32 bits, and the SIZE_MAX test keeps the cast to size_t from cutting the product.
    uint64_t entries = uint64_t{state_count} + 2;
    if (def->pool && entries * sizeof(FsmCompiledState) <= SIZE_MAX) {
        def->compiled = static_cast<FsmCompiledState *>(
            MEMPOOL_Alloc(def->pool, static_cast<size_t>(entries * sizeof(FsmCompiledState))));
    }
    if (!def->compiled) {
        FSM_Destroy(def);
        return nullptr;
    }
    def->compiled_count = static_cast<uint32_t>(entries);
    for (uint32_t i = 0; i < state_count; i++)
        def->compiled[i] = FsmCompiledState{states[i].id, states[i].name, nullptr, nullptr, 0};
    def->compiled[state_count] = FsmCompiledState{FSM_STATE_ANY, "*", nullptr, nullptr, 0};
    def->compiled[state_count + 1] = FsmCompiledState{FSM_STATE_STAY, "@", nullptr, nullptr, 0};
    // Rows come last because _compile_row appends to the entries filled in above.
    for (uint32_t r = 0; r < row_count; r++) {
        if (!_compile_row(def, rows[r])) {
            FSM_Destroy(def);
            return nullptr;
        }
    }
    return def;
}

// The pool holds the entries, transitions and listeners, so they go with it. The caller's name and
// row tables are not freed.
void FSM_Destroy(FsmDef *def)
{
    if (!def) return;
    MEMPOOL_Destroy(def->pool);
    MEM_Free(def, kFile, __LINE__);
}

int FSM_AddListener(FsmDef *def, FsmListenerFn fn, const void *user)
{
    if (!def) return RC_NULL_PARAM;
    auto *l = static_cast<FsmListener *>(MEMPOOL_Alloc(def->pool, sizeof(FsmListener)));
    if (!l) return RC_NO_MEMORY;
    l->next = nullptr;
    l->fn = fn;
    // Reads 16 bytes whatever the caller's object is, so user must point to at least that many.
    // The listener later gets this copy, and changes it makes there last until its next call.
    if (user)
        std::memcpy(l->user, user, sizeof(l->user));
    else
        std::memset(l->user, 0, sizeof(l->user));
    if (def->listeners_last)
        def->listeners_last->next = l;
    else
        def->listeners = l;
    def->listeners_last = l;
    def->listener_count++;
    return 0;
}

const char *FSM_GetStateName(const FsmDef *def, int id)
{
    return def ? _table_name(def->states, def->state_count, id) : "";
}

const char *FSM_GetEventName(const FsmDef *def, int id)
{
    return def ? _table_name(def->events, def->event_count, id) : "";
}

// Overwrites the whole instance, including the queue pointer, so a reused instance needs
// FSM_DeleteQueue first. The state is 0 until FSM_InitState sets another, and name is kept by
// pointer.
void FSM_InitInstance(Fsm *fsm, const char *name, FsmDef *def)
{
    std::memset(fsm, 0, sizeof(*fsm));
    fsm->def = def;
    fsm->name = name;
}

// Drops the old queue with its pending events before creating the new one. After a failure the
// instance has no queue, and FSM_PushEvent returns RC_NOT_SUPPORT.
int FSM_CreateQueue(Fsm *fsm, uint32_t capacity)
{
    FSM_DeleteQueue(fsm);
    fsm->queue = QUE_Create(capacity, 0);
    return fsm->queue ? 0 : RC_NO_MEMORY;
}

void FSM_DeleteQueue(Fsm *fsm)
{
    QUE_Delete(fsm->queue);
    fsm->queue = nullptr;
}

void FSM_InitState(Fsm *fsm, int state)
{
    fsm->state = state;
    if (fsm->flags & FSM_TRACE_STATES)
        IC_Print(IC_LEVEL_DEBUG, "FSM(%s): Init state to %s\r\n", _name(fsm), FSM_GetStateName(fsm->def, state));
}

void FSM_SetState(Fsm *fsm, int state)
{
    if (state == FSM_STATE_STAY || state == fsm->state) return;
    int old = fsm->state;
    // Both states are stored before the listeners run, so a listener that reads the instance
    // already sees the new state.
    fsm->prev_state = old;
    fsm->state = state;
    if (fsm->flags & FSM_TRACE_STATES) {
        IC_Print(IC_LEVEL_DEBUG, "FSM(%s): Change state from %s to %s\r\n", _name(fsm), FSM_GetStateName(fsm->def, old),
                 FSM_GetStateName(fsm->def, state));
    }
    for (FsmListener *l = fsm->def->listeners; l; l = l->next) {
        if (l->fn) l->fn(fsm, old, state, l->user);
    }
}

int FSM_InputEvent(Fsm *fsm, int event)
{
    const FsmDef *def = fsm->def;
    int result = 0;
    // With 7 and 9 queued, an input of 5 handles 5, 7 and 9 in turn and returns the result for 9.
    // An event pushed by an action is handled in this loop too, after those already queued,
    // without recursion.
    for (;;) {
        if (fsm->flags & FSM_TRACE_EVENTS)
            IC_Print(IC_LEVEL_DEBUG, "FSM(%s): Receive event %s.\r\n", _name(fsm), FSM_GetEventName(def, event));
        const FsmTransition *t = _find_in(_compiled(def, fsm->state), event);
        if (!t) t = _find_in(_compiled(def, FSM_STATE_ANY), event);
        if (t) {
            // The action sees the new state, and a failing result does not roll it back. With "@"
            // or an unchanged state no listener is called, yet the action still runs.
            FSM_SetState(fsm, t->next_state);
            result = t->action ? t->action(fsm, event) : 0;
            // Only RC_STOP ends the loop early; other negative results are overwritten if another
            // event follows.
            if (result == RC_STOP) return RC_STOP;
        } else {
            if (fsm->flags & FSM_TRACE_UNHANDLED) {
                IC_Print(IC_LEVEL_DEBUG, "FSM(%s): Can't find event %s in state %s.\r\n", _name(fsm),
                         FSM_GetEventName(def, event), FSM_GetStateName(def, fsm->state));
            }
            result = 0;
        }
        if (!_pop(fsm, &event)) return result;
    }
}

int FSM_PushEvent(Fsm *fsm, int event)
{
    if (!fsm->queue) return RC_NOT_SUPPORT;
    if (QUE_Push(fsm->queue, static_cast<uint32_t>(event)) != 0) return RC_ERROR;
    if (fsm->flags & FSM_TRACE_EVENTS)
        IC_Print(IC_LEVEL_DEBUG, "FSM(%s): Push event %s.\r\n", _name(fsm), FSM_GetEventName(fsm->def, event));
    return 0;
}

int FSM_PopEvent(Fsm *fsm)
{
    int event;
    return _pop(fsm, &event) ? event : -1;
}
