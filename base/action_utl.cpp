/*
 * Turns a comma-separated text of action names into row numbers of a table and calls those rows'
 * functions in order. Compiling once and running the indices many times saves the name lookup;
 * ACTION_RunNames does both in one call. Indices belong to the table they were compiled against,
 * so the same table must be passed to the run.
 */
#include "base/action_utl.h"

#include <cstring>

namespace {

bool _is_trim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Compares by length because a name inside the list has no terminator of its own. The first
// matching row wins.
int _find_action(const DfaAction *table, const char *name, size_t len)
{
    for (int i = 0; table[i].name; i++) {
        size_t n = table[i].name_len ? table[i].name_len : std::strlen(table[i].name);
        if (n == len && std::memcmp(table[i].name, name, len) == 0) return i;
    }
    return -1;
}

}  // namespace

void ACTION_CompileList(const DfaAction *table, const char *names, int16_t *indices)
{
    int count = 0;
    if (names) {
        const char *p = names;
        while (count < ACTION_LIST_MAX) {
            const char *end = std::strchr(p, ',');
            const char *stop = end ? end : p + std::strlen(p);
            const char *a = p, *b = stop;
            while (a < b && _is_trim(*a)) a++;
            while (b > a && _is_trim(b[-1])) b--;
            // Empty items are dropped: "a, ,b" yields the indices of a and b.
            int idx = a < b ? _find_action(table, a, static_cast<size_t>(b - a)) : -1;
            if (idx >= 0 && idx <= INT16_MAX) indices[count++] = static_cast<int16_t>(idx);
            if (!end) break;
            p = end + 1;
        }
    }
    if (count < ACTION_LIST_MAX) indices[count] = -1;
}

int ACTION_RunList(const DfaAction *table, const int16_t *indices, Dfa *dfa)
{
    int result = 0;
    for (int i = 0; i < ACTION_LIST_MAX && indices[i] != -1; i++) {
        if (indices[i] < 0) break;
        DfaActionFunc fn = table[indices[i]].func;
        // A row without a function is passed over and leaves the previous result standing.
        if (fn) result = fn(dfa);
    }
    return result;
}

int ACTION_RunNames(const DfaAction *table, const void *, const char *names, Dfa *dfa)
{
    int16_t list[ACTION_LIST_MAX];
    ACTION_CompileList(table, names, list);
    return ACTION_RunList(table, list, dfa);
}
