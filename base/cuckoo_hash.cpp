#include "base/cuckoo_hash.h"

#include "base/err_utl.h"
#include "base/lookup3.h"
#include "base/mem_alloc.h"
#include "base/random_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "cuckoo_hash.c";

bool _pow2(unsigned n) { return n != 0 && (n & (n - 1)) == 0; }

uint32_t _total(const CuckooHash *t) { return t->bucket_count * t->slots_per_bucket; }

uint32_t _primary(const CuckooHash *t, uint32_t h) { return h & t->bucket_mask; }

uint32_t _alternate(const CuckooHash *t, uint32_t h)
{
    uint32_t b1 = h & t->bucket_mask;
    uint32_t b2 = (h ^ (h >> 16)) & t->bucket_mask;
    if (b2 == b1) b2 = ((h >> 7) ^ 0x5bd1e995u) & t->bucket_mask;
    if (b2 == b1) b2 = ~b1 & t->bucket_mask;
    return b2;
}

// Where a value met in bucket x goes next: from its primary to its
// alternate, from anywhere else back to its primary.
uint32_t _other(const CuckooHash *t, uint32_t h, uint32_t x)
{
    return x == _primary(t, h) ? _alternate(t, h) : _primary(t, h);
}

// First free slot of a bucket, or -1 when it is full.
int _free_slot(const CuckooHash *t, uint32_t bucket)
{
    uint32_t base = bucket * t->slots_per_bucket;
    for (uint32_t i = 0; i < t->slots_per_bucket; i++) {
        if (!(t->slots[base + i].flags & CUCKOO_SLOT_USED)) return static_cast<int>(base + i);
    }
    return -1;
}

int _scan(const CuckooHash *t, uint32_t bucket, uint32_t h, const void *key)
{
    uint32_t base = bucket * t->slots_per_bucket;
    for (uint32_t i = 0; i < t->slots_per_bucket; i++) {
        const CuckooSlot &s = t->slots[base + i];
        // Used slots are packed: the first free one ends the bucket.
        if (!(s.flags & CUCKOO_SLOT_USED)) break;
        if (s.hash == h && t->compare_fn(t, s.value, key) == 0) return static_cast<int>(base + i);
    }
    return -1;
}

void _swap(CuckooSlot &s, uint32_t &h, void *&v)
{
    uint32_t oh = s.hash;
    void *ov = s.value;
    s.hash = h;
    s.value = v;
    h = oh;
    v = ov;
}

// Places (h, v) starting in bucket x at depth 1, evicting random occupants
// along the way. Written as a loop with a record of the victim slots rather
// than as recursion, so a large depth limit cannot exhaust a small thread
// stack; the moves and their undo are those of the recursive form. Returns
// the index where v finally lies, or -1 with every slot as it was.
int _displace(CuckooHash *t, uint32_t x, uint32_t h, void *v)
{
    if (t->max_depth == 0) return -1;
    uint32_t local[CUCKOO_DEFAULT_DEPTH];
    uint32_t *path = local;
    if (t->max_depth > CUCKOO_DEFAULT_DEPTH) {
        path = static_cast<uint32_t *>(MEM_Malloc(uint64_t{t->max_depth} * sizeof(uint32_t), kFile, __LINE__));
        if (!path) return -1;
    }
    int result = -1;
    uint32_t n = 0;
    // Where the value being inserted lies. A displacement chain can come back
    // to the slot it was first put in and evict it again, so the first victim
    // slot is not always where it ends up.
    int where = -1;
    bool carrying = true;
    for (uint32_t depth = 1; depth <= t->max_depth; depth++) {
        int free_slot = _free_slot(t, x);
        if (free_slot >= 0) {
            CuckooSlot &s = t->slots[free_slot];
            s.flags = CUCKOO_SLOT_USED;
            s.hash = h;
            s.value = v;
            result = carrying ? free_slot : where;
            break;
        }
        uint32_t victim = x * t->slots_per_bucket + (RANDOM_GetU32() & t->slot_mask);
        bool evicts_it = !carrying && static_cast<int>(victim) == where;
        _swap(t->slots[victim], h, v);
        if (carrying) {
            where = static_cast<int>(victim);
            carrying = false;
        }
        if (evicts_it) carrying = true;
        path[n++] = victim;
        x = _other(t, h, x);
    }
    if (result < 0) {
        // Put every evicted value back, last move first.
        while (n > 0) _swap(t->slots[path[--n]], h, v);
    }
    if (path != local) MEM_Free(path, kFile, __LINE__);
    return result;
}

bool _valid_index(const CuckooHash *t, int index)
{
    return index >= 0 && static_cast<uint32_t>(index) < _total(t) && (t->slots[index].flags & CUCKOO_SLOT_USED);
}

uint32_t _session_hash(const CuckooHash *, const void *key) { return hashlittle(key, 44, 0); }

int _session_compare(const CuckooHash *, const void *stored, const void *key) { return std::memcmp(stored, key, 44); }

}  // namespace

int CuckooHash_Init(CuckooHash *t, void *slots, unsigned bucket_count, unsigned slots_per_bucket)
{
    // The slot count must fit the signed indexes the lookups return.
    if (!_pow2(bucket_count) || !_pow2(slots_per_bucket) ||
        uint64_t{bucket_count} * slots_per_bucket > uint64_t{INT32_MAX}) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    uint64_t bytes = uint64_t{bucket_count} * slots_per_bucket * sizeof(CuckooSlot);
    uint16_t flags = 0;
    if (!slots) {
        slots = MEM_MallocZero(bytes, kFile, __LINE__);
        if (!slots) {
            BS_WARN("Can't alloc mem");
            return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        }
        flags = CUCKOO_OWNS_SLOTS;
    } else {
        std::memset(slots, 0, static_cast<size_t>(bytes));
    }
    std::memset(t, 0, sizeof(*t));
    t->bucket_mask = bucket_count - 1;
    t->slot_mask = slots_per_bucket - 1;
    t->bucket_count = bucket_count;
    t->slots_per_bucket = slots_per_bucket;
    t->slots = static_cast<CuckooSlot *>(slots);
    t->flags = flags;
    t->max_depth = CUCKOO_DEFAULT_DEPTH;
    return 0;
}

void CuckooHash_SetHashFn(CuckooHash *t, CuckooHashFn hash_fn) { t->hash_fn = hash_fn; }

void CuckooHash_SetCompareFn(CuckooHash *t, CuckooCompareFn compare_fn) { t->compare_fn = compare_fn; }

void CuckooHash_SetMaxDepth(CuckooHash *t, unsigned depth)
{
    t->max_depth = static_cast<uint16_t>(depth > 0xFFFF ? 0xFFFF : depth);
}

void CuckooHash_Destroy(CuckooHash *t)
{
    if (t->flags & CUCKOO_OWNS_SLOTS) MEM_Free(t->slots, kFile, __LINE__);
    std::memset(t, 0, sizeof(*t));
}

void CuckooHash_Clear(CuckooHash *t)
{
    std::memset(t->slots, 0, size_t{_total(t)} * sizeof(CuckooSlot));
    t->count = 0;
    t->hash_fn = nullptr;
    t->compare_fn = nullptr;
    t->max_depth = CUCKOO_DEFAULT_DEPTH;
}

int CuckooHash_FindIndex(const CuckooHash *t, const void *key)
{
    uint32_t h = t->hash_fn(t, key);
    int i = _scan(t, _primary(t, h), h, key);
    return i >= 0 ? i : _scan(t, _alternate(t, h), h, key);
}

void *CuckooHash_Find(const CuckooHash *t, const void *key)
{
    int i = CuckooHash_FindIndex(t, key);
    return i >= 0 ? t->slots[i].value : nullptr;
}

int CuckooHash_Insert(CuckooHash *t, void *value)
{
    uint32_t h = t->hash_fn(t, value);
    int i = _free_slot(t, _primary(t, h));
    if (i >= 0) {
        CuckooSlot &s = t->slots[i];
        s.flags = CUCKOO_SLOT_USED;
        s.hash = h;
        s.value = value;
    } else {
        i = _displace(t, _alternate(t, h), h, value);
        if (i < 0) return -1;
    }
    t->count++;
    return i;
}

void *CuckooHash_DeleteByIndex(CuckooHash *t, int index)
{
    if (!_valid_index(t, index)) return nullptr;
    auto idx = static_cast<uint32_t>(index);
    void *value = t->slots[idx].value;
    uint32_t base = idx & ~t->slot_mask;
    uint32_t last = base + t->slot_mask;
    while (!(t->slots[last].flags & CUCKOO_SLOT_USED)) last--;
    // Keep the bucket packed: its last value fills the hole.
    if (last != idx) t->slots[idx] = t->slots[last];
    t->slots[last].flags &= static_cast<uint8_t>(~CUCKOO_SLOT_USED);
    t->count--;
    return value;
}

void *CuckooHash_Delete(CuckooHash *t, const void *key)
{
    return CuckooHash_DeleteByIndex(t, CuckooHash_FindIndex(t, key));
}

void *CuckooHash_GetByIndex(const CuckooHash *t, int index)
{
    return _valid_index(t, index) ? t->slots[index].value : nullptr;
}

uint32_t CuckooHash_GetHashByIndex(const CuckooHash *t, int index)
{
    return _valid_index(t, index) ? t->slots[index].hash : 0;
}

uint32_t CuckooHash_GetCount(const CuckooHash *t) { return t->count; }

int IPSession_InitHash(CuckooHash *t, void *slots, unsigned bucket_count, unsigned slots_per_bucket)
{
    int rc = CuckooHash_Init(t, slots, bucket_count, slots_per_bucket);
    if (rc < 0) return rc;
    CuckooHash_SetHashFn(t, _session_hash);
    CuckooHash_SetCompareFn(t, _session_compare);
    return rc;
}
