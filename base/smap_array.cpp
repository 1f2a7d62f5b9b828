/*
 * Serves the map table from one contiguous block in which a record's position is its key. Creation
 * makes the zeroed block and the map that points to it; find, next and walk then compute record
 * addresses from limit and record_size, so these two must not change afterwards. Every index below
 * limit counts as present, whether or not its record was ever filled in.
 */
#include "base/smap_array.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

constexpr const char *kFile = "smap_array.c";

uint8_t *_block(const SMap *m) { return static_cast<uint8_t *>(m->impl); }

size_t _bytes(const SMap *m) { return size_t{m->limit} * m->record_size; }

int smap_array_add(SMap *, void *, uint32_t) { return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile); }

int smap_array_update(SMap *, const void *) { return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile); }

// Records belong to the block: there is nothing to unlink.
void _smap_array_del(SMap *, void *) {}

void *_smap_array_find(SMap *m, const void *key)
{
    uint32_t index;
    // Copied out because the caller's key may have any alignment.
    std::memcpy(&index, key, sizeof(index));
    if (index >= m->limit) return nullptr;
    return _block(m) + size_t{index} * m->record_size;
}

// The cursor holds the address of the record returned last, 0 meaning start. At the end it goes
// back to 0, so a further call begins again. With 3 records of 8 bytes, the step after offset 16
// gives 24, which equals the block size and ends the iteration.
void *_smap_array_next(SMap *m, SMapCursor *cursor)
{
    if (m->limit == 0) return nullptr;
    uint8_t *block = _block(m);
    uint8_t *rec;
    if (cursor->word[0] == 0) {
        rec = block;
    } else {
        // Offsets rather than pointers, so the end test cannot overflow.
        size_t off = cursor->word[0] - reinterpret_cast<uintptr_t>(block) + m->record_size;
        if (off >= _bytes(m)) {
            cursor->word[0] = 0;
            return nullptr;
        }
        rec = block + off;
    }
    cursor->word[0] = reinterpret_cast<uintptr_t>(rec);
    return rec;
}

uint32_t _smap_array_count(SMap *m) { return m->limit; }

int _smap_array_walk(SMap *m, SMapWalkFn fn, void *user)
{
    for (uint32_t i = 0; i < m->limit; i++) {
        int rc = fn(_block(m) + size_t{i} * m->record_size, user);
        // Only a negative result stops the walk; positive ones are dropped and the walk returns 0.
        if (rc < 0) return rc;
    }
    return 0;
}

// Zeroes the contents without calling the callback; the count stays the same.
void _smap_array_clear(SMap *m, SMapFn, void *) { std::memset(_block(m), 0, _bytes(m)); }

void _smap_array_destroy(SMap *m, SMapFn, void *)
{
    MEM_Free(m->impl, kFile, __LINE__);
    MEM_Free(m, kFile, __LINE__);
}

// The entries are positional and must keep the order of the fields in SMapOps.
constexpr SMapOps kSMapArrayOps = {
    _smap_array_destroy, _smap_array_clear, smap_array_add,    smap_array_update, _smap_array_del,
    _smap_array_find,    _smap_array_next,  _smap_array_count, _smap_array_walk,
};

}  // namespace

SMap *smap_array_create(unsigned record_size, unsigned count)
{
    if (record_size == 0) return nullptr;
    // Two 32-bit factors cannot wrap 64 bits; the test below matters where size_t is narrower.
    uint64_t bytes = uint64_t{record_size} * count;
    if (bytes > SIZE_MAX) return nullptr;
    auto *m = static_cast<SMap *>(MEM_Malloc(sizeof(SMap), kFile, __LINE__));
    if (!m) return nullptr;
    std::memset(m, 0, sizeof(*m));
    // A block of no records still gets one byte, so creation succeeds.
    m->impl = MEM_Malloc(bytes ? bytes : 1, kFile, __LINE__);
    if (!m->impl) {
        MEM_Free(m, kFile, __LINE__);
        return nullptr;
    }
    std::memset(m->impl, 0, static_cast<size_t>(bytes));
    m->ops = &kSMapArrayOps;
    m->kind = SMAP_KIND_ARRAY;
    m->limit = count;
    m->record_size = record_size;
    return m;
}
