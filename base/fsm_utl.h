// The named-state, named-event state machine engine. A machine is described
// once as text tables (states and events with their ids, and rows "in these
// states, on these events, go to that state and run this action"), compiled
// into an FsmDef; any number of Fsm instances run over one definition, each
// with its own current state. No lock: an instance is driven by one thread
// at a time, and listeners are added before instances run.
#pragma once

#include "base/mempool_utl.h"
#include "base/que_utl.h"

#include <cstdint>

// A row of the state or event table; an id of -1 never matches a name.
struct FsmName {
    const char *name;
    int32_t id;
};

struct Fsm;
using FsmAction = int (*)(Fsm *fsm, int event);

// states and events are ','-separated names (no blanks); "*" in states means
// any state; next is one state name, or "@" to stay in the current state.
struct FsmRow {
    const char *states;
    const char *events;
    const char *next;
    FsmAction action;  // or null
};

enum : int32_t {
    FSM_STATE_STAY = -2,  // "@"
    FSM_STATE_ANY = -3,   // "*"
};

struct FsmTransition {
    FsmTransition *next;
    int32_t event;
    int32_t next_state;  // FSM_STATE_STAY for "@"
    FsmAction action;
};

struct FsmCompiledState {
    int32_t id;
    const char *name;
    FsmTransition *first;  // in the order the rows produced them
    FsmTransition *last;
    uint32_t count;
};

// user points at the 16 bytes copied at registration.
using FsmListenerFn = void (*)(Fsm *fsm, int old_state, int new_state, void *user);

struct FsmListener {
    FsmListener *next;
    FsmListenerFn fn;
    alignas(8) unsigned char user[16];
};

struct FsmDef {
    const FsmName *states;
    uint32_t state_count;
    const FsmName *events;
    uint32_t event_count;
    const FsmRow *rows;
    uint32_t row_count;
    MemPool *pool;               // every compiled record and listener
    FsmCompiledState *compiled;  // the table's states, then "*" and "@"
    uint32_t compiled_count;
    FsmListener *listeners;
    FsmListener *listeners_last;
    uint32_t listener_count;
};

enum : uint32_t {
    FSM_TRACE_EVENTS = 1,     // receive, push, pop
    FSM_TRACE_STATES = 2,     // state changes
    FSM_TRACE_UNHANDLED = 4,  // events no row accepts
};

struct Fsm {
    FsmDef *def;
    const char *name;  // for trace lines
    Que *queue;        // or null
    int32_t state;
    int32_t prev_state;
    uint32_t flags;
    void *user;
};

// The tables must outlive the definition. Null for null tables, an unknown
// name (with a warning), or no memory.
FsmDef *FSM_Create(const FsmName *states, uint32_t state_count, const FsmName *events, uint32_t event_count,
                   const FsmRow *rows, uint32_t row_count);
void FSM_Destroy(FsmDef *def);
// Appends a listener with a copy of 16 bytes of user (zeros for null). 0 or -10.
int FSM_AddListener(FsmDef *def, FsmListenerFn fn, const void *user);
// The name of the first table row with that id, or "".
const char *FSM_GetStateName(const FsmDef *def, int id);
const char *FSM_GetEventName(const FsmDef *def, int id);

void FSM_InitInstance(Fsm *fsm, const char *name, FsmDef *def);
// 0 or -10.
int FSM_CreateQueue(Fsm *fsm, uint32_t capacity);
void FSM_DeleteQueue(Fsm *fsm);
// Sets the state without calling listeners.
void FSM_InitState(Fsm *fsm, int state);
// Nothing for "@" or the current state; otherwise records the previous state
// and calls every listener in registration order.
void FSM_SetState(Fsm *fsm, int state);
// Runs the event, then every queued one. The state's own rows win over "*"
// rows; on a match the state changes first, then the action runs. An action
// result of -18 returns at once and leaves the queue for the next call.
// The result of the last event: the action's, or 0.
int FSM_InputEvent(Fsm *fsm, int event);
// 0, -1 (queue full), -7 (no queue).
int FSM_PushEvent(Fsm *fsm, int event);
// The oldest queued event, or -1.
int FSM_PopEvent(Fsm *fsm);
