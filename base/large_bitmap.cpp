#include "base/large_bitmap.h"

#include "base/err_utl.h"

#include <bit>
#include <cstring>

namespace {

constexpr const char *kFile = "large_bitmap.c";
constexpr uint32_t kLeafLevel = 4;

// Both node kinds begin with their level.
uint32_t _level(const void *node) { return *static_cast<const uint32_t *>(node); }

// Index bits below an inner node's byte, and that byte's position.
unsigned _shift(uint32_t level) { return (kLeafLevel - level) * 8; }
uint32_t _rest_mask(uint32_t level) { return (uint32_t{1} << _shift(level)) - 1; }

bool _all_ones(const uint32_t *w)
{
    for (uint32_t i = 0; i < LBITMAP_MARK_WORDS; i++)
        if (w[i] != ~uint32_t{0}) return false;
    return true;
}

bool _all_zero(const uint32_t *w)
{
    for (uint32_t i = 0; i < LBITMAP_MARK_WORDS; i++)
        if (w[i]) return false;
    return true;
}

bool _no_children(const LBitmapInner *n)
{
    for (void *c : n->child)
        if (c) return false;
    return true;
}

bool _test_bit(const uint32_t *w, uint32_t i) { return (w[i / 32] >> (i % 32)) & 1; }
void _set_bit(uint32_t *w, uint32_t i) { w[i / 32] |= uint32_t{1} << (i % 32); }
void _clear_bit(uint32_t *w, uint32_t i) { w[i / 32] &= ~(uint32_t{1} << (i % 32)); }

// The first child index in [i, last] whose full mark is clear, or last + 1.
// Marks are read a word at a time: a dense pool has long runs of full
// children in front of its lowest hole.
uint32_t _next_not_full(const uint32_t *full, uint32_t i, uint32_t last)
{
    while (i <= last) {
        uint32_t word = full[i / 32] >> (i % 32);
        uint32_t ones = static_cast<uint32_t>(std::countr_one(word));
        // A shifted word has zeros shifted in at the top, so ones never runs
        // past the word's end.
        if (ones < 32 - i % 32) {
            i += ones;
            break;
        }
        i = (i / 32 + 1) * 32;
    }
    return i;
}

void *_node_new(const AllocOps *ops, uint32_t level)
{
    size_t size = level == kLeafLevel ? sizeof(LBitmapLeaf) : sizeof(LBitmapInner);
    void *node = ALLOC_Alloc(ops, size, kFile, __LINE__);
    if (!node) return nullptr;
    std::memset(node, 0, size);
    *static_cast<uint32_t *>(node) = level;
    return node;
}

void _node_free(const AllocOps *ops, void *node) { ALLOC_Free(ops, node, kFile, __LINE__); }

void _free_children(const AllocOps *ops, LBitmapInner *n)
{
    for (void *&c : n->child) {
        if (!c) continue;
        if (_level(c) != kLeafLevel) {
            _free_children(ops, static_cast<LBitmapInner *>(c));
        }
        _node_free(ops, c);
        c = nullptr;
    }
    std::memset(n->full, 0, sizeof(n->full));
}

// Subtree has every bit set: a leaf of all ones, or an inner node whose
// children are all marked full.
bool _complete(const void *node)
{
    if (_level(node) == kLeafLevel) return _all_ones(static_cast<const LBitmapLeaf *>(node)->bits);
    return _all_ones(static_cast<const LBitmapInner *>(node)->full);
}

// First bit of `bits` in [low, high] (leaf-local) that equals `set`, or -1.
int64_t _leaf_scan(const uint32_t *bits, uint32_t low, uint32_t high, bool set)
{
    uint32_t lw = low / 32, hw = high / 32;
    for (uint32_t w = lw; w <= hw; w++) {
        uint32_t x = set ? bits[w] : ~bits[w];
        if (!x) continue;
        if (w == lw) x &= ~uint32_t{0} << (low % 32);
        if (w == hw && high % 32 != 31) x &= (uint32_t{2} << (high % 32)) - 1;
        if (x) return int64_t{w} * 32 + std::countr_zero(x);
    }
    return -1;
}

int64_t _alloc(const AllocOps *ops, void *node, uint32_t low, uint32_t high)
{
    uint32_t level = _level(node);
    if (level == kLeafLevel) {
        auto *leaf = static_cast<LBitmapLeaf *>(node);
        int64_t bit = _leaf_scan(leaf->bits, low, high, false);
        if (bit < 0) return RC_NOT_FOUND;
        _set_bit(leaf->bits, static_cast<uint32_t>(bit));
        return bit;
    }
    auto *n = static_cast<LBitmapInner *>(node);
    unsigned shift = _shift(level);
    uint32_t mask = _rest_mask(level);
    uint32_t first = low >> shift, last = high >> shift;
    if (last < first) return RC_ERROR;
    for (uint32_t i = _next_not_full(n->full, first, last); i <= last; i = _next_not_full(n->full, i + 1, last)) {
        bool created = false;
        void *child = n->child[i];
        if (!child) {
            child = _node_new(ops, level + 1);
            if (!child) continue;
            n->child[i] = child;
            created = true;
        }
        uint32_t lo = i == first ? low & mask : 0;
        uint32_t hi = i == last ? high & mask : mask;
        int64_t r = _alloc(ops, child, lo, hi);
        if (r < 0) {
            // A failure below a node made for this call leaves it empty.
            if (created) {
                _node_free(ops, child);
                n->child[i] = nullptr;
            }
            continue;
        }
        if (_complete(child)) _set_bit(n->full, i);
        return r | (int64_t{i} << shift);
    }
    return RC_ERROR;
}

// The common allocation without recursion: straight down through the first
// child not marked full in the range, to a leaf that has a clear bit there.
// -1 when that path does not end in one (a missing node, a range boundary
// cutting a subtree off): the general search then decides, nothing having
// changed. The full marks are then updated as the general search does.
int64_t _alloc_direct(LBitmapInner *root, uint32_t low, uint32_t high)
{
    LBitmapInner *path[kLeafLevel - 1];
    uint32_t index[kLeafLevel - 1];
    void *node = root;
    uint32_t lo = low, hi = high, base = 0;
    for (uint32_t level = 1; level < kLeafLevel; level++) {
        auto *n = static_cast<LBitmapInner *>(node);
        const unsigned shift = _shift(level);
        const uint32_t mask = _rest_mask(level);
        const uint32_t first = lo >> shift, last = hi >> shift;
        const uint32_t i = _next_not_full(n->full, first, last);
        if (i > last || !n->child[i]) return -1;
        path[level - 1] = n;
        index[level - 1] = i;
        base |= i << shift;
        lo = i == first ? lo & mask : 0;
        hi = i == last ? hi & mask : mask;
        node = n->child[i];
    }
    auto *leaf = static_cast<LBitmapLeaf *>(node);
    const int64_t bit = _leaf_scan(leaf->bits, lo, hi, false);
    if (bit < 0) return -1;
    _set_bit(leaf->bits, static_cast<uint32_t>(bit));
    const void *child = leaf;
    for (uint32_t l = kLeafLevel - 1; l-- > 0;) {
        if (_complete(child)) _set_bit(path[l]->full, index[l]);
        child = path[l];
    }
    return base | bit;
}

int64_t _find_set(const void *node, uint32_t low, uint32_t high)
{
    uint32_t level = _level(node);
    if (level == kLeafLevel) return _leaf_scan(static_cast<const LBitmapLeaf *>(node)->bits, low, high, true);
    auto *n = static_cast<const LBitmapInner *>(node);
    unsigned shift = _shift(level);
    uint32_t mask = _rest_mask(level);
    uint32_t first = low >> shift, last = high >> shift;
    for (uint32_t i = first; i <= last; i++) {
        if (!n->child[i]) continue;
        uint32_t lo = i == first ? low & mask : 0;
        uint32_t hi = i == last ? high & mask : mask;
        int64_t r = _find_set(n->child[i], lo, hi);
        if (r >= 0) return r | (int64_t{i} << shift);
    }
    return -1;
}

int _set(const AllocOps *ops, LBitmapInner *n, uint32_t index)
{
    uint32_t i = (index >> _shift(n->level)) & 0xFF;
    void *child = n->child[i];
    bool created = false;
    if (!child) {
        child = _node_new(ops, n->level + 1);
        if (!child) return RC_NO_MEMORY;
        n->child[i] = child;
        created = true;
    }
    if (_level(child) == kLeafLevel) {
        _set_bit(static_cast<LBitmapLeaf *>(child)->bits, index & 0xFF);
        return 0;
    }
    int rc = _set(ops, static_cast<LBitmapInner *>(child), index);
    if (rc < 0 && created) {
        _node_free(ops, child);
        n->child[i] = nullptr;
    }
    return rc;
}

void _clear(const AllocOps *ops, LBitmapInner *n, uint32_t index)
{
    uint32_t i = (index >> _shift(n->level)) & 0xFF;
    _clear_bit(n->full, i);
    void *child = n->child[i];
    if (!child) return;
    bool empty;
    if (_level(child) == kLeafLevel) {
        auto *leaf = static_cast<LBitmapLeaf *>(child);
        _clear_bit(leaf->bits, index & 0xFF);
        empty = _all_zero(leaf->bits);
    } else {
        auto *inner = static_cast<LBitmapInner *>(child);
        _clear(ops, inner, index);
        empty = _no_children(inner);
    }
    if (empty) {
        _node_free(ops, child);
        n->child[i] = nullptr;
    }
}

}  // namespace

LargeBitmap *LBITMAP_Create(const AllocOps *ops, uint32_t)
{
    auto *bm = static_cast<LargeBitmap *>(ALLOC_Alloc(ops, sizeof(LargeBitmap), kFile, __LINE__));
    if (!bm) return nullptr;
    std::memset(bm, 0, sizeof(*bm));
    bm->node.level = 1;
    bm->ops = ops;
    return bm;
}

void LBITMAP_Destroy(LargeBitmap *bm)
{
    if (!bm) return;
    _free_children(bm->ops, &bm->node);
    _node_free(bm->ops, bm);
}

void LBITMAP_Reset(LargeBitmap *bm)
{
    if (bm) _free_children(bm->ops, &bm->node);
}

int LBITMAP_Test(const LargeBitmap *bm, uint32_t index)
{
    const void *node = &bm->node;
    while (_level(node) != kLeafLevel) {
        auto *n = static_cast<const LBitmapInner *>(node);
        node = n->child[(index >> _shift(n->level)) & 0xFF];
        if (!node) return 0;
    }
    return _test_bit(static_cast<const LBitmapLeaf *>(node)->bits, index & 0xFF) ? 1 : 0;
}

int LBITMAP_Set(LargeBitmap *bm, uint32_t index) { return _set(bm->ops, &bm->node, index); }

void LBITMAP_Clear(LargeBitmap *bm, uint32_t index) { _clear(bm->ops, &bm->node, index); }

int LBITMAP_AllocRange(LargeBitmap *bm, uint32_t low, uint32_t high, uint32_t *out)
{
    // An inverted range would otherwise walk down one path, making nodes.
    if (low > high) return RC_NOT_FOUND;
    int64_t r = _alloc_direct(&bm->node, low, high);
    if (r < 0) r = _alloc(bm->ops, &bm->node, low, high);
    if (r < 0) return static_cast<int>(r);
    if (out) *out = static_cast<uint32_t>(r);
    return 0;
}

int64_t LBITMAP_FindZero(LargeBitmap *bm, uint32_t low, uint32_t high)
{
    uint32_t index = 0;
    if (LBITMAP_AllocRange(bm, low, high, &index) != 0) return RC_NOT_FOUND;
    LBITMAP_Clear(bm, index);
    return index;
}

int LBITMAP_FindFirst(const LargeBitmap *bm, uint32_t *out)
{
    int64_t r = _find_set(&bm->node, 0, ~uint32_t{0});
    if (r < 0) return RC_NOT_FOUND;
    *out = static_cast<uint32_t>(r);
    return 0;
}

int LBITMAP_FindNext(const LargeBitmap *bm, uint32_t index, uint32_t *out)
{
    int64_t r = _find_set(&bm->node, index + 1, ~uint32_t{0});  // 0xFFFFFFFF wraps to 0
    if (r < 0) return RC_NOT_FOUND;
    *out = static_cast<uint32_t>(r);
    return 0;
}
