// Debug switches: a table of named trace categories and items, each owning
// a bit of a 32-bit flag word, switched by category and item name ("all"
// matches any, case matters), and the trace prefix printer.
//
// A table is its owner's constant data plus the flag-word array. Commands
// write the words and tracing threads read them without a lock, each word as
// one atomic value (relaxed): a change may be seen late, never torn.
#pragma once

#include <cstdint>

struct DbgSwitchRow {
    const char *category;  // null ends the row array
    const char *item;
    uint32_t word;  // index of its flag word
    uint32_t bit;   // its bit mask
};

struct DbgSwitchTable {
    const char *name;  // printed in trace prefixes
    uint32_t *words;
    const DbgSwitchRow *rows;
    uint32_t word_count;
};

// Sets (clears) the bit of every matching row: for a category other than
// "all", its rows whose item equals `item` (any item when it is "all"); for
// the category "all", every row whose item equals `item`, or every row
// when the item is "all" too. Rows whose word lies outside the table are
// passed over. Returns the number of rows matched.
int DBG_SetSwitch(DbgSwitchTable *t, const char *category, const char *item);
int DBG_ClearSwitch(DbgSwitchTable *t, const char *category, const char *item);
void DBG_SetAllWords(DbgSwitchTable *t);  // every word all ones
// Sets (clears) mask in the flag word of the row: 0; -8 for a row index
// beyond the table or a word outside it; -11 for a null table.
int DBG_SetRowBits(DbgSwitchTable *t, uint32_t row, uint32_t mask);
int DBG_ClearRowBits(DbgSwitchTable *t, uint32_t row, uint32_t mask);
// 1 when the row's bit is set in its word (what a tracer tests first).
int DBG_IsOn(const DbgSwitchTable *t, uint32_t word, uint32_t bit);
// Logs "[table:category:item] " at info level for the first row with this
// word and bit; nothing when no row has them.
void DBG_PrintPrefix(const DbgSwitchTable *t, uint32_t word, uint32_t bit);
