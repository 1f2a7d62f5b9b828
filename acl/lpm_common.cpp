/*
 * Passes prefix changes on to the table's own operations and, while recording is on, mirrors them
 * in a Map of LpmRecord entries. Both sides see the address with its host bits cleared, so any
 * address inside a prefix names the same entry. The records come from the table's allocator, which
 * therefore has to stay in place until they are freed.
 */
#include "acl/lpm_common.h"

#include "base/err_utl.h"

#include <cstring>

namespace {

constexpr const char kFile[] = "lpm_common.c";
constexpr uint32_t kKeyLen = 8;

uint32_t _mask(uint32_t address, uint32_t length)
{
    if (length == 0) return 0;
    // A shift by 32 would be undefined. For length 24 the shift below gives 0xFF, so 0x0A010203
    // becomes 0x0A010200.
    if (length >= 32) return address;
    return address & ~(0xFFFFFFFFu >> length);
}

// Builds the same eight bytes an LpmRecord begins with, since LPM_Add passes the record itself as
// key; the unused bytes must be zero to match.
void _key(uint32_t address, uint32_t length, unsigned char key[kKeyLen])
{
    std::memset(key, 0, kKeyLen);
    std::memcpy(key, &address, 4);
    key[4] = static_cast<unsigned char>(length);
}

void _free_record(void *value, void *user) { ALLOC_Free(static_cast<const AllocOps *>(user), value, kFile, __LINE__); }

}  // namespace

int LPM_Add(LpmTable *t, uint32_t address, uint32_t length, uint64_t value)
{
    address = _mask(address, length);
    if (t->recording == nullptr) return t->ops->add(t, address, length, value);
    // Checked before the narrowing to eight bits below, where 264 would be recorded as 8.
    if (length < 1 || length > 32) return RC_ERROR;
    auto *rec = static_cast<LpmRecord *>(ALLOC_Alloc(t->alloc, sizeof(LpmRecord), kFile, __LINE__));
    if (rec == nullptr) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    std::memset(rec, 0, sizeof(*rec));
    rec->address = address;
    rec->length = static_cast<uint8_t>(length);
    rec->value = value;
    Map *m = t->recording;
    // Recorded before the table is touched, so a refused duplicate leaves the stored prefix alone;
    // a table failure takes the record out again.
    int rc = m->ops->add(m, rec, kKeyLen, rec, 0);
    if (rc != 0) {
        ALLOC_Free(t->alloc, rec, kFile, __LINE__);
        return rc;
    }
    rc = t->ops->add(t, address, length, value);
    if (rc != 0) {
        m->ops->del(m, rec, kKeyLen);
        ALLOC_Free(t->alloc, rec, kFile, __LINE__);
    }
    return rc;
}

int LPM_Del(LpmTable *t, uint32_t address, uint32_t length, uint32_t rep_length, uint64_t rep_value)
{
    address = _mask(address, length);
    if (Map *m = t->recording) {
        unsigned char key[kKeyLen];
        _key(address, length, key);
        _free_record(m->ops->del(m, key, kKeyLen), const_cast<AllocOps *>(t->alloc));
        for (uint32_t n = length > 32 ? 32 : length; n-- > 0;) {
            _key(_mask(address, n), n, key);
            if (auto *rec = static_cast<LpmRecord *>(m->ops->find(m, key, kKeyLen))) {
                rep_length = n;
                rep_value = rec->value;
                break;
            }
        }
    }
    return t->ops->del(t, address, length, rep_length, rep_value);
}

void LPM_Destroy(LpmTable *t)
{
    // The recording goes first: the table's destroy zeroes the whole struct, its recording and
    // alloc pointers included.
    if (t->recording) {
        t->recording->ops->destroy(t->recording, _free_record, const_cast<AllocOps *>(t->alloc));
        t->recording = nullptr;
    }
    if (t->ops) t->ops->destroy(t);
}

void LPM_Reset(LpmTable *t)
{
    if (t->recording) t->recording->ops->clear(t->recording, _free_record, const_cast<AllocOps *>(t->alloc));
    // The table's reset zeroes these two fields, so they are carried across it.
    Map *keep = t->recording;
    const AllocOps *alloc = t->alloc;
    if (t->ops) t->ops->reset(t);
    t->recording = keep;
    t->alloc = alloc;
}

// Prefixes added earlier are not recorded, so a later delete cannot find them as replacements.
int LPM_EnableRecording(LpmTable *t)
{
    if (t->recording) return 0;
    t->recording = map_hash_create(t->alloc, 2048);
    if (t->recording == nullptr) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    return 0;
}

// Matches the exact prefix and length, not the longest match.
int LPM_FindRecording(LpmTable *t, uint32_t address, uint32_t length, uint64_t *value)
{
    Map *m = t->recording;
    if (m == nullptr) {
        return ERR_FAIL(RC_NOT_INIT, nullptr, kFile);
    }
    unsigned char key[kKeyLen];
    _key(_mask(address, length), length, key);
    auto *rec = static_cast<LpmRecord *>(m->ops->find(m, key, kKeyLen));
    if (rec == nullptr) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    }
    if (value) *value = rec->value;
    return 0;
}

namespace {

struct WalkCtx {
    LpmRecordFn fn;
    void *user;
};

int _walk_one(MapItem *item, void *user)
{
    auto *c = static_cast<WalkCtx *>(user);
    auto *rec = static_cast<LpmRecord *>(item->value);
    return c->fn(rec->address, rec->length, static_cast<uint32_t>(rec->value), static_cast<uint32_t>(rec->value >> 32),
                 c->user);
}

}  // namespace

int LPM_WalkRecording(LpmTable *t, LpmRecordFn fn, void *user)
{
    Map *m = t->recording;
    if (m == nullptr) {
        return ERR_FAIL(RC_NOT_INIT, nullptr, kFile);
    }
    if (fn == nullptr) return 0;
    WalkCtx c{fn, user};
    // The walk's result is dropped, so the caller gets 0 even if fn returned an error.
    m->ops->walk(m, _walk_one, &c);
    return 0;
}
