// A table-driven automaton over input codes: bytes, events and a few
// character classes. The state and action tables are static and shared by
// all instances; the action names of their transitions are compiled into
// indices once, before first use.
#pragma once

#include "base/action_utl.h"

#include <atomic>
#include <cstdint>

// Input codes a transition accepts.
enum : uint32_t {
    DFA_IN_EVENT256 = 256,  // 256..511: exactly that event code
    DFA_IN_END = 257,       // end of input, as the tokenizer feeds it
    DFA_IN_SPACE = 512,     // space or a byte 9..13
    DFA_IN_ALPHA = 513,     // 'a'-'z', 'A'-'Z'
    DFA_IN_DIGIT = 514,     // '0'-'9'
    DFA_IN_WORD = 515,      // letter, digit or '_'
    DFA_IN_XDIGIT = 516,    // hexadecimal digit
    DFA_IN_ANY = 517,       // any byte (never an event)
};

// Next-state values with a meaning of their own.
enum : uint32_t {
    DFA_STATE_STAY = 0xFFFF,  // stay in the current state
    DFA_STATE_PREV = 0xFFFE,  // return to the state before the last transition
};

enum : uint32_t { DFA_FLAG_TRACE = 1 };  // log every input and transition at debug level

struct DfaTransition {
    uint32_t input;
    uint32_t next_state;
    const char *action_names;          // "a, b" or NULL
    int16_t actions[ACTION_LIST_MAX];  // filled by DFA_CompileActions
};

// A row with NULL transitions and count 0 ends the state table.
struct DfaState {
    DfaTransition *transitions;
    uint32_t count;
};

struct Dfa {
    uint32_t flags;
    uint32_t state;
    uint32_t prev_state;
    uint32_t last_input;
    DfaState *states;
    const DfaAction *actions;
    void *user;
    uint32_t state_count;  // rows before the ending row; inputs in any other state are ignored
};

// Once-only guard for DFA_CompileActionsOnce; zero-initialised (static storage).
struct DfaCompileOnce {
    std::atomic<uint32_t> claimed;
    std::atomic<uint32_t> started;
};

void DFA_Init(Dfa *dfa, DfaState *states, const DfaAction *actions, uint32_t initial_state);
Dfa *DFA_Create(DfaState *states, const DfaAction *actions, uint32_t initial_state);
void DFA_Delete(Dfa *dfa);
void DFA_SetUserData(Dfa *dfa, void *user);
void *DFA_GetUserData(const Dfa *dfa);
uint32_t DFA_SetFlags(Dfa *dfa, uint32_t bits);
uint32_t DFA_ClearFlags(Dfa *dfa, uint32_t bits);
// Forces the state without a transition or actions; the previous state stays.
void DFA_SetState(Dfa *dfa, uint32_t state);
uint32_t DFA_GetState(const Dfa *dfa);
uint32_t DFA_GetLastInput(const Dfa *dfa);
uint32_t DFA_GetPrevState(const Dfa *dfa);
// Feeds one input code: the first transition of the current state that
// accepts it wins and its actions run. Returns the last action's result
// (0 when none ran; callers give it no meaning then).
int DFA_Input(Dfa *dfa, uint32_t code);
int DFA_InputChar(Dfa *dfa, char ch);
int DFA_InputEvent256(Dfa *dfa);
int DFA_InputEnd(Dfa *dfa);
// Compiles the action names of every transition into indices. Writes into
// the shared tables: not for concurrent use; see DFA_CompileActionsOnce.
void DFA_CompileActions(DfaState *states, const DfaAction *actions);
// DFA_CompileActions exactly once per guard, however many threads call it
// together; every caller returns after the compilation is complete.
void DFA_CompileActionsOnce(DfaCompileOnce *once, DfaState *states, const DfaAction *actions);
int DFA_IsSpace(unsigned char byte);
int DFA_IsWordChar(unsigned char byte);
