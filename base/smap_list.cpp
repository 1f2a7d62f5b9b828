/*
 * Keeps records on a doubly linked list threaded through the SMapLink at their start, with the
 * head in a separate allocation. Adding puts a record in front; find, update and the duplicate
 * check scan from there, so their cost grows with the number of records. Every removal goes
 * through _unlink, which keeps count in step with the list.
 */
#include "base/smap_list.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

constexpr const char *kFile = "smap_list.c";

SMapListHead *_head(const SMap *m) { return static_cast<SMapListHead *>(m->impl); }

const uint8_t *_key_of(const SMap *m, const void *record) { return static_cast<const uint8_t *>(record) + m->key_off; }

// Where duplicates were allowed, the one added last is found, as new records go in front.
SMapLink *_find_key(const SMap *m, const void *key)
{
    for (SMapLink *r = _head(m)->first; r; r = r->next) {
        if (std::memcmp(_key_of(m, r), key, m->key_len) == 0) return r;
    }
    return nullptr;
}

int _smap_list_add_check(SMap *m, void *record, uint32_t flags)
{
    SMapListHead *h = _head(m);
    if (m->limit != 0 && h->count >= m->limit) {
        return ERR_FAIL(RC_NO_RESOURCE, nullptr, kFile);
    }
    if (!(flags & SMAP_ADD_ALLOW_DUP) && _find_key(m, _key_of(m, record))) {
        return ERR_FAIL(RC_ALREADY_EXIST, nullptr, kFile);
    }
    auto *r = static_cast<SMapLink *>(record);
    r->next = h->first;
    // pprev holds the address of whichever pointer leads to the record, either the head's first or
    // the previous record's next, so _unlink needs no special case for the front.
    r->pprev = &h->first;
    // The old first record must be redirected before h->first is overwritten below.
    if (h->first) h->first->pprev = &r->next;
    h->first = r;
    h->count++;
    return 0;
}

int smap_list_update(SMap *m, const void *record)
{
    SMapLink *stored = _find_key(m, _key_of(m, record));
    if (!stored) {
        return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    }
    if (m->record_size > sizeof(SMapLink)) {
        std::memcpy(reinterpret_cast<uint8_t *>(stored) + sizeof(SMapLink),
                    static_cast<const uint8_t *>(record) + sizeof(SMapLink), m->record_size - sizeof(SMapLink));
    }
    return 0;
}

void _unlink(SMapListHead *h, SMapLink *r)
{
    *r->pprev = r->next;
    if (r->next) r->next->pprev = r->pprev;
    // Marks the record as unlinked, so deleting it a second time does nothing. A record that was
    // never added needs a null pprev for the same reason.
    r->pprev = nullptr;
    h->count--;
}

void _smap_list_del(SMap *m, void *record)
{
    auto *r = static_cast<SMapLink *>(record);
    // A record that is not linked has no back link: nothing to undo.
    if (r->pprev) _unlink(_head(m), r);
}

void *_smap_list_find(SMap *m, const void *key) { return _find_key(m, key); }

// Returns records by rising address, not in list order: records at 0x30, 0x10 and 0x20 come out as
// 0x10, 0x20, 0x30, then null. The cursor's address is only compared, not dereferenced, so the
// record returned last may be removed and freed between calls. The price is a full scan for each
// step, and a record added below the cursor is missed.
void *_smap_list_next(SMap *m, SMapCursor *cursor)
{
    uintptr_t last = cursor->word[0];
    SMapLink *best = nullptr;
    for (SMapLink *r = _head(m)->first; r; r = r->next) {
        auto addr = reinterpret_cast<uintptr_t>(r);
        if (last && addr <= last) continue;
        if (!best || addr < reinterpret_cast<uintptr_t>(best)) best = r;
    }
    cursor->word[0] = reinterpret_cast<uintptr_t>(best);
    return best;
}

uint32_t _smap_list_count(SMap *m) { return _head(m)->count; }

int _smap_list_walk(SMap *m, SMapWalkFn fn, void *user)
{
    SMapLink *r = _head(m)->first;
    while (r) {
        // Read before the call because fn may free r. The saved record must itself stay linked, so
        // fn may remove only the one it was given.
        SMapLink *next = r->next;
        int rc = fn(r, user);
        if (rc < 0) return rc;
        r = next;
    }
    return 0;
}

void _smap_list_clear(SMap *m, SMapFn fn, void *user)
{
    SMapListHead *h = _head(m);
    while (SMapLink *r = h->first) {
        // Unlinked before fn runs, so fn may free the record; the loop then starts again from the
        // new first one.
        _unlink(h, r);
        if (fn) fn(r, user);
    }
}

void _smap_list_destroy(SMap *m, SMapFn fn, void *user)
{
    _smap_list_clear(m, fn, user);
    MEM_Free(m->impl, kFile, __LINE__);
    MEM_Free(m, kFile, __LINE__);
}

constexpr SMapOps kSMapListOps = {
    _smap_list_destroy, _smap_list_clear, _smap_list_add_check, smap_list_update, _smap_list_del,
    _smap_list_find,    _smap_list_next,  _smap_list_count,     _smap_list_walk,
};

}  // namespace

SMap *smap_list_create(unsigned key_len, unsigned key_off)
{
    auto *m = static_cast<SMap *>(MEM_Malloc(sizeof(SMap), kFile, __LINE__));
    if (!m) return nullptr;
    std::memset(m, 0, sizeof(*m));
    auto *h = static_cast<SMapListHead *>(MEM_Malloc(sizeof(SMapListHead), kFile, __LINE__));
    if (!h) {
        MEM_Free(m, kFile, __LINE__);
        return nullptr;
    }
    std::memset(h, 0, sizeof(*h));
    m->ops = &kSMapListOps;
    m->impl = h;
    m->kind = SMAP_KIND_LIST;
    m->key_len = key_len;
    m->key_off = key_off;
    return m;
}
