#include "acl/lpm_utl.h"

#include "base/err_utl.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char kFile[] = "lpm_utl.c";

inline uint32_t _load(const LpmTable *t, uint32_t pos)
{
    return std::atomic_ref<uint32_t>(t->entries[pos]).load(std::memory_order_acquire);
}

inline void _store(LpmTable *t, uint32_t pos, uint32_t w)
{
    std::atomic_ref<uint32_t>(t->entries[pos]).store(w, std::memory_order_release);
}

inline uint32_t _type(uint32_t w) { return w & 3u; }
inline uint32_t _len(uint32_t w) { return (w >> 2) & 0x3Fu; }
inline uint32_t _leaf(uint32_t len, uint64_t value)
{
    return static_cast<uint32_t>(value & 0xFFFFFFu) << 8 | len << 2 | LPM_ENTRY_LEAF;
}
inline uint32_t _child(uint32_t k) { return k << 8 | LPM_ENTRY_CHILD; }

inline uint32_t _levels(const LpmTable *t) { return t->level_word & LPM_LEVEL_COUNT_MASK; }
inline uint32_t _root_size(const LpmTable *t) { return 1u << t->strides[0]; }
inline uint32_t _child_size(const LpmTable *t) { return 1u << t->strides[1]; }
inline uint32_t _child_base(const LpmTable *t, uint32_t k) { return _root_size(t) + k * _child_size(t); }
inline uint32_t _table_size(const LpmTable *t, uint32_t level) { return level == 0 ? _root_size(t) : _child_size(t); }

// Bits consumed by the levels before level.
uint32_t _bits_before(const LpmTable *t, uint32_t level)
{
    uint32_t b = 0;
    for (uint32_t i = 0; i < level; i++) b += t->strides[i];
    return b;
}

inline uint32_t _index(uint32_t address, uint32_t before, uint32_t stride)
{
    uint32_t masked = before == 0 ? address : address & (0xFFFFFFFFu >> before);
    return masked >> (32 - before - stride);
}

uint32_t _total_bits(const LpmTable *t) { return _bits_before(t, _levels(t)); }

uint32_t _child_count(const LpmTable *t)
{
    if (_levels(t) < 2 || t->entries == nullptr || t->entry_count < _root_size(t)) return 0;
    return (t->entry_count - _root_size(t)) / _child_size(t);
}

// Pushes table k: its link first, a barrier, then the new head, so a table
// is never on the list before its link is in place.
void _push_free(LpmTable *t, uint32_t k)
{
    _store(t, _child_base(t, k), t->free_head << 8 | LPM_ENTRY_EMPTY);
    std::atomic_thread_fence(std::memory_order_release);
    t->free_head = k + 1;
}

// A zeroed table whose first word is marked taken, or a copy of the leaf it
// takes the place of; UINT32_MAX when the free list is empty.
uint32_t _take_table(LpmTable *t, uint32_t fill)
{
    if (t->free_head == 0) return UINT32_MAX;
    uint32_t k = t->free_head - 1;
    uint32_t base = _child_base(t, k);
    t->free_head = _load(t, base) >> 8;
    uint32_t n = _child_size(t);
    if (_type(fill) == LPM_ENTRY_LEAF) {
        for (uint32_t i = 0; i < n; i++) _store(t, base + i, fill);
    } else {
        _store(t, base, LPM_ENTRY_TAKEN);
        for (uint32_t i = 1; i < n; i++) _store(t, base + i, LPM_ENTRY_EMPTY);
    }
    return k;
}

// Writes word wherever the stored prefix is not longer than length, through
// the child tables below.
void _fill(LpmTable *t, uint32_t pos, uint32_t level, uint32_t word, uint32_t length)
{
    uint32_t w = _load(t, pos);
    if (_type(w) == LPM_ENTRY_CHILD) {
        uint32_t base = _child_base(t, w >> 8);
        for (uint32_t i = 0; i < _child_size(t); i++) _fill(t, base + i, level + 1, word, length);
        return;
    }
    if (_len(w) <= length) _store(t, pos, word);
}

struct PathStep {
    uint32_t parent;  // entry that points at the table
    uint32_t k;       // the table
    uint32_t depth;   // bits consumed down to and including the parent entry
    uint32_t old;     // parent entry before an add took the table
};

int _mb_add(LpmTable *t, uint32_t address, uint32_t length, uint64_t value)
{
    uint32_t levels = _levels(t);
    if (length < 1 || length > 32 || length > _total_bits(t)) return RC_ERROR;
    uint32_t word = _leaf(length, value);
    PathStep taken[LPM_MAX_LEVELS];
    uint32_t ntaken = 0;
    uint32_t base = 0, level = 0, before = 0;
    while (before + t->strides[level] < length) {
        uint32_t pos = base + _index(address, before, t->strides[level]);
        uint32_t w = _load(t, pos);
        before += t->strides[level];
        if (_type(w) != LPM_ENTRY_CHILD) {
            uint32_t k = _take_table(t, w);
            if (k == UINT32_MAX) {
                // Give back what this add took: those tables hold only
                // copies of the entries they replaced, so the answers stay
                // the same, and the tables are not lost to every later add.
                while (ntaken > 0) {
                    const PathStep &s = taken[--ntaken];
                    _store(t, s.parent, s.old);
                    _push_free(t, s.k);
                }
                return RC_ERROR;
            }
            taken[ntaken++] = PathStep{pos, k, before, w};
            _store(t, pos, _child(k));
            w = _child(k);
        }
        base = _child_base(t, w >> 8);
        level++;
        if (level >= levels) return RC_ERROR;  // unreachable: length fits the strides
    }
    uint32_t stride = t->strides[level];
    uint32_t span = 1u << (before + stride - length);
    uint32_t first = base + _index(address, before, stride);
    for (uint32_t i = 0; i < span; i++) _fill(t, first + i, level, word, length);
    return 0;
}

// The word a child table folds into: its entries are all the same leaf, no
// longer than the parent entry's depth, or all empty (then a taken-empty
// word). UINT32_MAX when the table still says more than one entry could.
uint32_t _fold_word(const LpmTable *t, uint32_t k, uint32_t depth)
{
    uint32_t base = _child_base(t, k);
    uint32_t first = _load(t, base);
    if (_type(first) < LPM_ENTRY_LEAF) first = LPM_ENTRY_TAKEN;
    if (_type(first) == LPM_ENTRY_CHILD || (_type(first) == LPM_ENTRY_LEAF && _len(first) > depth)) return UINT32_MAX;
    for (uint32_t i = 1; i < _child_size(t); i++) {
        uint32_t w = _load(t, base + i);
        if (_type(w) < LPM_ENTRY_LEAF) w = LPM_ENTRY_TAKEN;
        if (w != first) return UINT32_MAX;
    }
    return first;
}

// Folds child table k into its parent entry when it can. The parent entry
// first: new lookups no longer enter the table, and those already inside
// still find the same words there until the table is taken again.
bool _give_back(LpmTable *t, uint32_t parent, uint32_t k, uint32_t depth)
{
    uint32_t w = _fold_word(t, k, depth);
    if (w == UINT32_MAX) return false;
    _store(t, parent, w);
    _push_free(t, k);
    return true;
}

// The replacement where the stored prefix is not longer than length, through
// the child tables below (depth: the bits the entry at pos stands for).
// Tables down there that end up saying one thing fold into their parents
// too, so no table is stranded whatever replacement the caller passed.
void _replace(LpmTable *t, uint32_t pos, uint32_t depth, uint32_t rep, uint32_t length)
{
    uint32_t w = _load(t, pos);
    if (_type(w) == LPM_ENTRY_CHILD) {
        uint32_t k = w >> 8;
        uint32_t base = _child_base(t, k);
        for (uint32_t i = 0; i < _child_size(t); i++) _replace(t, base + i, depth + t->strides[1], rep, length);
        _give_back(t, pos, k, depth);
        return;
    }
    if (_len(w) <= length) _store(t, pos, rep);
}

int _mb_del(LpmTable *t, uint32_t address, uint32_t length, uint32_t rep_length, uint64_t rep_value)
{
    if (length < 1 || length > 32 || length > _total_bits(t)) return RC_ERROR;
    bool rep_empty = rep_length == 0 && rep_value == 0;
    uint32_t rep = rep_empty ? LPM_ENTRY_TAKEN : _leaf(rep_length, rep_value);
    PathStep path[LPM_MAX_LEVELS];
    uint32_t npath = 0;
    uint32_t base = 0, level = 0, before = 0;
    while (before + t->strides[level] < length) {
        uint32_t pos = base + _index(address, before, t->strides[level]);
        uint32_t w = _load(t, pos);
        before += t->strides[level];
        if (_type(w) != LPM_ENTRY_CHILD) return 0;  // nothing was stored for it
        path[npath++] = PathStep{pos, w >> 8, before, w};
        base = _child_base(t, w >> 8);
        level++;
    }
    uint32_t stride = t->strides[level];
    uint32_t span = 1u << (before + stride - length);
    uint32_t first = base + _index(address, before, stride);
    for (uint32_t i = 0; i < span; i++) _replace(t, first + i, before + stride, rep, length);

    // Back up the walk: each table that now says one thing folds into the
    // entry above it (with a sound replacement, that is the replacement).
    while (npath > 0) {
        const PathStep &s = path[--npath];
        if (!_give_back(t, s.parent, s.k, s.depth)) break;
    }
    return 0;
}

int _mb_lookup(LpmTable *t, uint32_t address, uint64_t *value)
{
    uint32_t levels = _levels(t);
    uint32_t base = 0, before = 0;
    for (uint32_t level = 0; level < levels; level++) {
        uint32_t stride = t->strides[level];
        uint32_t w = _load(t, base + _index(address, before, stride));
        uint32_t type = _type(w);
        if (type == LPM_ENTRY_LEAF) {
            if (value) *value = w >> 8;
            return 0;
        }
        if (type != LPM_ENTRY_CHILD) return RC_NOT_FOUND;
        base = _child_base(t, w >> 8);
        before += stride;
    }
    return RC_NOT_FOUND;
}

int _walk_table(LpmTable *t, uint32_t base, uint32_t level, uint32_t before, uint32_t prefix, LpmWalkFn fn, void *user)
{
    uint32_t stride = t->strides[level];
    for (uint32_t i = 0; i < _table_size(t, level); i++) {
        uint32_t w = _load(t, base + i);
        uint32_t address = prefix | i << (32 - before - stride);
        if (_type(w) == LPM_ENTRY_CHILD && level + 1 < _levels(t)) {
            int rc = _walk_table(t, _child_base(t, w >> 8), level + 1, before + stride, address, fn, user);
            if (rc < 0) return rc;
        } else if (_type(w) == LPM_ENTRY_LEAF) {
            int rc = fn(address, _len(w), w >> 8, 0, user);
            if (rc < 0) return rc;
        }
    }
    return 0;
}

int _mb_walk(LpmTable *t, LpmWalkFn fn, void *user)
{
    if (fn == nullptr || t->entries == nullptr || _levels(t) == 0) return 0;
    return _walk_table(t, 0, 0, 0, 0, fn, user);
}

int _mb_build_free_list(LpmTable *t)
{
    t->free_head = 0;
    if (t->entries == nullptr || t->entry_count < _root_size(t)) return RC_BAD_PARAMS;
    uint32_t n = _child_count(t);
    for (uint32_t k = 0; k < n; k++) _push_free(t, k);
    return static_cast<int>(n);
}

void _mb_reset(LpmTable *t)
{
    uint32_t count = t->entry_count;
    uint32_t owns = t->level_word & LPM_OWNS_MEMORY;
    uint32_t *entries = t->entries;
    const LpmOps *ops = t->ops;
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    t->entry_count = count;
    t->level_word = owns;
    t->entries = entries;
    t->ops = ops;
    // Stale child entries would lead into tables the next free list hands out.
    if (entries) std::memset(entries, 0, uint64_t{count} * 4);
}

void _mb_destroy(LpmTable *t)
{
    if (t->level_word & LPM_OWNS_MEMORY) MEM_Free(t->entries, kFile, __LINE__);
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
}

constinit const LpmOps g_multibit_ops = {_mb_reset,  _mb_destroy, _mb_build_free_list, _mb_add, _mb_del,
                                         _mb_lookup, _mb_walk};

}  // namespace

const LpmOps *LPM_GetMultibitOps() { return &g_multibit_ops; }

int LPM_Init(LpmTable *t, uint32_t entry_count, uint32_t *entries)
{
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    t->ops = &g_multibit_ops;
    if (entries == nullptr) {
        uint64_t bytes = uint64_t{entry_count} * 4;
        entries =
            bytes == 0 || bytes > 0x7FFFFFFF ? nullptr : static_cast<uint32_t *>(MEM_Malloc(bytes, kFile, __LINE__));
        if (entries == nullptr) {
            return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        }
        std::memset(entries, 0, bytes);
        t->level_word = LPM_OWNS_MEMORY;
    }
    t->entry_count = entry_count;
    t->entries = entries;
    return 0;
}

int LPM_SetStrides(LpmTable *t, uint32_t levels, uint32_t first_stride)
{
    if (levels < 1 || levels > LPM_MAX_LEVELS || first_stride < 1 || first_stride > 31) return RC_BAD_PARAMS;
    uint32_t rest = levels >= 2 ? (32 - first_stride) / (levels - 1) : 0;
    if (levels >= 2 && rest == 0) return RC_BAD_PARAMS;
    std::memset(t->strides, 0, sizeof(t->strides));
    t->strides[0] = static_cast<uint8_t>(first_stride);
    for (uint32_t i = 1; i < levels; i++) t->strides[i] = static_cast<uint8_t>(rest);
    t->level_word = (t->level_word & ~LPM_LEVEL_COUNT_MASK) | levels;
    int rc = t->ops->build_free_list(t);
    return rc > 0 ? 0 : rc;
}

uint32_t LPM_CountFreeTables(const LpmTable *t)
{
    uint32_t n = 0, limit = _child_count(t);
    for (uint32_t head = t->free_head; head != 0 && n <= limit; n++) head = _load(t, _child_base(t, head - 1)) >> 8;
    return n;
}

uint32_t LPM_ChildTableCount(const LpmTable *t) { return _child_count(t); }
