// Named action lists: a text of comma-separated action names compiled into
// indices of an action table, and run in order. Used by the DFA engine.
#pragma once

#include <cstdint>

struct Dfa;

typedef int (*DfaActionFunc)(Dfa *dfa);

// A row of an action table; a row with a NULL name ends the table. An
// action's index is its row number. name_len 0 means strlen(name).
struct DfaAction {
    const char *name;
    uint32_t name_len;
    DfaActionFunc func;
};

enum { ACTION_LIST_MAX = 32 };

// Splits names at ',', trims blanks, tabs, CR and LF, and stores the index of
// each name found (exact length and bytes) in order; unknown names are
// skipped. -1 follows the last index unless all 32 are used. NULL names give
// an empty list.
void ACTION_CompileList(const DfaAction *table, const char *names, int16_t *indices);
// Calls the actions in order, stopping at -1 or after 32; the last result (0 when none ran).
int ACTION_RunList(const DfaAction *table, const int16_t *indices, Dfa *dfa);
// Compiles names into a local list and runs it; `unused` is kept for the interface's shape.
int ACTION_RunNames(const DfaAction *table, const void *unused, const char *names, Dfa *dfa);
