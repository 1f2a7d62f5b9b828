#include "framework/getopt2_utl.h"

#include "base/dfa_utl.h"

#include <cstdint>

namespace {

// What the tokenizer's actions work on, as the machine's user data.
struct TokenState {
    char *cur;  // the character being fed
    char **argv;
    int max;
    int count;
};

TokenState *_state(Dfa *dfa) { return static_cast<TokenState *>(DFA_GetUserData(dfa)); }

int _arg_start(Dfa *dfa)
{
    TokenState *t = _state(dfa);
    if (t->count < t->max) t->argv[t->count++] = t->cur;
    return 0;
}

int _quot_start(Dfa *dfa)
{
    TokenState *t = _state(dfa);
    if (t->count < t->max) t->argv[t->count++] = t->cur + 1;
    return 0;
}

int _arg_end(Dfa *dfa)
{
    *_state(dfa)->cur = '\0';
    return 0;
}

const DfaAction kActions[] = {
    {"arg_start", 0, _arg_start},
    {"quot_start", 0, _quot_start},
    {"arg_end", 0, _arg_end},
    {nullptr, 0, nullptr},
};

// State 0 between words, 1 in a plain word, 2 in a double-quoted word, 3 in
// a single-quoted word, 4 after a backslash inside quotes.
DfaTransition kBetween[] = {
    {DFA_IN_SPACE, DFA_STATE_STAY, nullptr, {}},
    {'"', 2, "quot_start", {}},
    {'\'', 3, "quot_start", {}},
    {DFA_IN_END, DFA_STATE_STAY, nullptr, {}},
    {DFA_IN_ANY, 1, "arg_start", {}},
};
DfaTransition kPlain[] = {
    {DFA_IN_SPACE, 0, "arg_end", {}},
    {DFA_IN_END, DFA_STATE_STAY, "arg_end", {}},
};
DfaTransition kDouble[] = {
    {'\\', 4, nullptr, {}},
    {'"', 0, "arg_end", {}},
};
DfaTransition kSingle[] = {
    {'\\', 4, nullptr, {}},
    {'\'', 0, "arg_end", {}},
};
DfaTransition kEscape[] = {
    {DFA_IN_ANY, DFA_STATE_PREV, nullptr, {}},
};

DfaState kStates[] = {
    {kBetween, sizeof(kBetween) / sizeof(kBetween[0])},
    {kPlain, sizeof(kPlain) / sizeof(kPlain[0])},
    {kDouble, sizeof(kDouble) / sizeof(kDouble[0])},
    {kSingle, sizeof(kSingle) / sizeof(kSingle[0])},
    {kEscape, sizeof(kEscape) / sizeof(kEscape[0])},
    {nullptr, 0},
};

DfaCompileOnce g_compiled;

}  // namespace

int cmdexp_Tokenize(char *line, char **argv, int max)
{
    if (!line || !argv || max < 0) return 0;
    DFA_CompileActionsOnce(&g_compiled, kStates, kActions);
    TokenState t{line, argv, max, 0};
    Dfa dfa;
    DFA_Init(&dfa, kStates, kActions, 0);
    DFA_SetUserData(&dfa, &t);
    for (; *t.cur; ++t.cur) DFA_InputChar(&dfa, *t.cur);
    DFA_Input(&dfa, DFA_IN_END);
    return t.count;
}
