/*
 * Turns named trace categories and items on and off by setting and clearing bits in a table's flag
 * words, and tells tracers whether a bit is on. Name-based calls scan the rows up to the one with
 * a null category and change each matching row's word, while index-based calls count along the
 * same rows and apply a caller's mask. Both end in a relaxed atomic operation on the shared word
 * array, which the query reads in the same way.
 */
#include "framework/dbg_switch.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"

#include <atomic>
#include <cstring>

namespace {

bool _is_all(const char *name) { return std::strcmp(name, "all") == 0; }

// With rows (net, rx) and (disk, rx), the pair "all", "rx" matches both, "net", "all" matches the
// first, and "disk", "tx" matches neither.
bool _matches(const DbgSwitchRow &row, const char *category, const char *item)
{
    if (_is_all(category)) return _is_all(item) || std::strcmp(row.item, item) == 0;
    return std::strcmp(row.category, category) == 0 && (_is_all(item) || std::strcmp(row.item, item) == 0);
}

// Gives atomic access to a plain array element. It does no bounds check, so callers compare the
// index with word_count first.
std::atomic_ref<uint32_t> _word(const DbgSwitchTable *t, uint32_t index)
{
    return std::atomic_ref<uint32_t>(t->words[index]);
}

// Counts matching rows, not changed bits: a row whose bit already has the wanted state still adds
// one. A null argument gives 0, the same as no match.
int _switch(DbgSwitchTable *t, const char *category, const char *item, bool on)
{
    if (!t || !t->rows || !t->words || !category || !item) return 0;
    int matched = 0;
    for (const DbgSwitchRow *row = t->rows; row->category; ++row) {
        if (row->word >= t->word_count || !row->item || !_matches(*row, category, item)) continue;
        // One read-modify-write, so concurrent changes to other bits of the same word are not
        // lost.
        if (on)
            _word(t, row->word).fetch_or(row->bit, std::memory_order_relaxed);
        else
            _word(t, row->word).fetch_and(~row->bit, std::memory_order_relaxed);
        ++matched;
    }
    return matched;
}

int _row_bits(DbgSwitchTable *t, uint32_t index, uint32_t mask, bool on)
{
    if (!t || !t->rows || !t->words) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    const DbgSwitchRow *row = t->rows;
    // Stops at the end row, so index 5 in a table of three rows lands on the null category and is
    // refused below.
    for (uint32_t i = 0; i < index && row->category; ++i) ++row;
    if (!row->category || row->word >= t->word_count) {
        ERR_SET(RC_OUT_OF_RANGE, "debug switch row");
        return RC_OUT_OF_RANGE;
    }
    if (on)
        _word(t, row->word).fetch_or(mask, std::memory_order_relaxed);
    else
        _word(t, row->word).fetch_and(~mask, std::memory_order_relaxed);
    return RC_OK;
}

}  // namespace

int DBG_SetSwitch(DbgSwitchTable *t, const char *category, const char *item)
{
    return _switch(t, category, item, true);
}

int DBG_ClearSwitch(DbgSwitchTable *t, const char *category, const char *item)
{
    return _switch(t, category, item, false);
}

// Needs no rows, and also sets bits that no row describes.
void DBG_SetAllWords(DbgSwitchTable *t)
{
    if (!t || !t->words) return;
    for (uint32_t i = 0; i < t->word_count; ++i) _word(t, i).store(UINT32_MAX, std::memory_order_relaxed);
}

int DBG_SetRowBits(DbgSwitchTable *t, uint32_t row, uint32_t mask) { return _row_bits(t, row, mask, true); }

int DBG_ClearRowBits(DbgSwitchTable *t, uint32_t row, uint32_t mask) { return _row_bits(t, row, mask, false); }

// With a mask of several bits, one of them being set is enough for 1.
int DBG_IsOn(const DbgSwitchTable *t, uint32_t word, uint32_t bit)
{
    if (!t || !t->words || word >= t->word_count) return 0;
    return (_word(t, word).load(std::memory_order_relaxed) & bit) ? 1 : 0;
}

void DBG_PrintPrefix(const DbgSwitchTable *t, uint32_t word, uint32_t bit)
{
    if (!t || !t->rows) return;
    for (const DbgSwitchRow *row = t->rows; row->category; ++row) {
        // The mask must equal the row's exactly: asking for 3 does not find rows with bits 1 and
        // 2.
        if (row->word == word && row->bit == bit) {
            IC_Print(IC_LEVEL_INFO, "[%s:%s:%s] ", t->name ? t->name : "", row->category, row->item ? row->item : "");
            return;
        }
    }
}
