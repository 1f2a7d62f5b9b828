/*
 * Runs a table-driven state machine: each input code is looked up in the current state's row, and
 * the first matching transition changes the state and runs its action list. The transitions name
 * their actions as text, which has to be compiled into the table before inputs rely on them. The
 * table belongs to the caller and can serve several machines, while the state, flags and user
 * pointer sit in each Dfa.
 */
#include "base/dfa_utl.h"

#include "base/ic_bs.h"
#include "base/mem_alloc.h"

#include <cstring>
#include <thread>

namespace {

// Both conditions are needed: a row with a non-null transitions pointer and count 0 is an ordinary
// state that accepts nothing.
bool _is_end_row(const DfaState &s) { return s.transitions == nullptr && s.count == 0; }

bool _is_alpha(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool _is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

// Codes above 255 must equal the transition's input, so even DFA_IN_ANY does not match them.
bool _accepts(uint32_t input, uint32_t code)
{
    if (input == code) return true;
    if (code > 255) return false;  // events match only exactly
    switch (input) {
    case DFA_IN_SPACE: return DFA_IsSpace(static_cast<unsigned char>(code)) != 0;
    case DFA_IN_ALPHA: return _is_alpha(code);
    case DFA_IN_DIGIT: return _is_digit(code);
    case DFA_IN_WORD: return DFA_IsWordChar(static_cast<unsigned char>(code)) != 0;
    case DFA_IN_XDIGIT: return _is_digit(code) || (code >= 'a' && code <= 'f') || (code >= 'A' && code <= 'F');
    case DFA_IN_ANY: return true;
    default: return false;
    }
}

}  // namespace

// The table must finish with an end row, as the count comes from walking to it. Null states give a
// count of 0, and DFA_Input then ignores every code.
void DFA_Init(Dfa *dfa, DfaState *states, const DfaAction *actions, uint32_t initial_state)
{
    std::memset(dfa, 0, sizeof(*dfa));
    dfa->states = states;
    dfa->actions = actions;
    dfa->state = initial_state;
    uint32_t n = 0;
    if (states)
        while (!_is_end_row(states[n])) n++;
    dfa->state_count = n;
}

Dfa *DFA_Create(DfaState *states, const DfaAction *actions, uint32_t initial_state)
{
    auto *dfa = static_cast<Dfa *>(MEM_Malloc(sizeof(Dfa), "dfa_utl.c", __LINE__));
    if (!dfa) return nullptr;
    DFA_Init(dfa, states, actions, initial_state);
    return dfa;
}

// Frees only the record; the state table, actions and user data are left alone.
void DFA_Delete(Dfa *dfa)
{
    if (dfa) MEM_Free(dfa, "dfa_utl.c", __LINE__);
}

void DFA_SetUserData(Dfa *dfa, void *user) { dfa->user = user; }
void *DFA_GetUserData(const Dfa *dfa) { return dfa->user; }

uint32_t DFA_SetFlags(Dfa *dfa, uint32_t bits) { return dfa->flags |= bits; }
uint32_t DFA_ClearFlags(Dfa *dfa, uint32_t bits) { return dfa->flags &= ~bits; }

// Leaves prev_state as it was, and does not check the range: with a state outside the table,
// DFA_Input returns 0 without matching.
void DFA_SetState(Dfa *dfa, uint32_t state)
{
    if (dfa->flags & DFA_FLAG_TRACE)
        IC_Print(IC_LEVEL_DEBUG, "Set state from %d to %d\r\n", static_cast<int>(dfa->state), static_cast<int>(state));
    dfa->state = state;
}

uint32_t DFA_GetState(const Dfa *dfa) { return dfa->state; }
uint32_t DFA_GetLastInput(const Dfa *dfa) { return dfa->last_input; }
uint32_t DFA_GetPrevState(const Dfa *dfa) { return dfa->prev_state; }

int DFA_Input(Dfa *dfa, uint32_t code)
{
    bool trace = dfa->flags & DFA_FLAG_TRACE;
    if (trace) IC_Print(IC_LEVEL_DEBUG, "Input:%c\r\n", static_cast<int>(code));
    if (dfa->state >= dfa->state_count) return 0;
    const DfaState &row = dfa->states[dfa->state];
    // Order within a row matters: a transition for one exact character must stand before a class
    // that also covers it, or it is never reached.
    for (uint32_t i = 0; i < row.count; i++) {
        DfaTransition &t = row.transitions[i];
        if (!_accepts(t.input, code)) continue;
        uint32_t old = dfa->state;
        uint32_t next = t.next_state;
        if (next == DFA_STATE_STAY)
            next = old;
        else if (next == DFA_STATE_PREV)
            next = dfa->prev_state;
        // The target is worked out before prev_state is overwritten. In state 5 with previous
        // state 2, DFA_STATE_PREV leads to 2 and records 5. A DFA_STATE_STAY match records the
        // current state as the previous one too.
        dfa->prev_state = old;
        dfa->state = next;
        dfa->last_input = code;
        if (trace)
            IC_Print(IC_LEVEL_DEBUG, "Input:%d, State %d to %d, action:%s\r\n", static_cast<int>(code),
                     static_cast<int>(old), static_cast<int>(next), t.action_names ? t.action_names : "");
        // The new state is stored before the actions run, so a state set by an action is not
        // overwritten here.
        return ACTION_RunList(dfa->actions, t.actions, dfa);
    }
    // With no match, the state, previous state and last input all keep their values.
    return 0;
}

// Going through unsigned char keeps bytes from 128 up in 128..255; a sign-extended char would
// become a huge code and miss the classes.
int DFA_InputChar(Dfa *dfa, char ch) { return DFA_Input(dfa, static_cast<unsigned char>(ch)); }
int DFA_InputEvent256(Dfa *dfa) { return DFA_Input(dfa, DFA_IN_EVENT256); }
int DFA_InputEnd(Dfa *dfa) { return DFA_Input(dfa, DFA_IN_END); }

void DFA_CompileActions(DfaState *states, const DfaAction *actions)
{
    for (DfaState *s = states; !_is_end_row(*s); s++)
        for (uint32_t i = 0; i < s->count; i++)
            ACTION_CompileList(actions, s->transitions[i].action_names, s->transitions[i].actions);
}

// The record must start zeroed and belong to one table. The thread that wins the exchange on
// claimed compiles; started is set only afterwards, so any thread that returns sees finished
// action lists.
void DFA_CompileActionsOnce(DfaCompileOnce *once, DfaState *states, const DfaAction *actions)
{
    if (once->started.load(std::memory_order_acquire)) return;
    uint32_t expected = 0;
    if (once->claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        DFA_CompileActions(states, actions);
        once->started.store(1, std::memory_order_seq_cst);
        return;
    }
    // The compilation is a few table walks: waiting by yielding is enough.
    while (!once->started.load(std::memory_order_acquire)) std::this_thread::yield();
}

// The range 9 to 13 is tab, line feed, vertical tab, form feed and carriage return, independent of
// the locale.
int DFA_IsSpace(unsigned char byte) { return byte == ' ' || (byte >= 9 && byte <= 13); }

int DFA_IsWordChar(unsigned char byte) { return _is_alpha(byte) || _is_digit(byte) || byte == '_'; }
