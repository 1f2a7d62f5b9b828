/*
 * Adapts the general hash table to the map interface. A record's address is also the address of
 * its HashNode, so the two convert by a plain cast, and the key is found key_off bytes in. Adds
 * and lookups hash the key bytes themselves and hand the value to the table, while _record_hash
 * gives the table the same value for a whole record. The two must agree, or stored records could
 * not be found.
 */
#include "base/smap_hash.h"

#include "base/err_utl.h"
#include "base/lookup3.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

constexpr const char *kFile = "smap_hash.c";

HashTable *_table(const SMap *m) { return static_cast<HashTable *>(m->impl); }

const uint8_t *_key_of(const SMap *m, const void *record) { return static_cast<const uint8_t *>(record) + m->key_off; }

uint32_t _key_hash(const SMap *m, const void *key) { return hashlittle(key, m->key_len, 0); }

// The table hashes whole records; lookups hash keys themselves.
uint32_t _record_hash(const void *record, const HashTable *t)
{
    // The table's hash callback gets no user argument, so the map is reached through owner for its
    // key_len and key_off.
    auto *m = static_cast<const SMap *>(t->owner);
    return _key_hash(m, _key_of(m, record));
}

struct KeyRef {
    const SMap *m;
    const void *key;
};

// Reports only equal (0) or different (1), not an order.
int _key_cmp(const void *key, const HashNode *node, void *)
{
    auto *k = static_cast<const KeyRef *>(key);
    return std::memcmp(_key_of(k->m, node), k->key, k->m->key_len) == 0 ? 0 : 1;
}

HashNode *_find_key(SMap *m, const void *key, uint32_t hash)
{
    KeyRef k{m, key};
    return HASH_FindByHash(_table(m), hash, _key_cmp, &k, nullptr);
}

// The limit is tested before the duplicate, so adding an existing key to a full map gives
// RC_NO_RESOURCE, not RC_ALREADY_EXIST. The hash is computed once and serves both the search and
// the insertion.
int _smap_hash_add_check(SMap *m, void *record, uint32_t flags)
{
    uint32_t hash = _key_hash(m, _key_of(m, record));
    if (m->limit != 0 && HASH_GetCount(_table(m)) >= m->limit) {
        return ERR_FAIL(RC_NO_RESOURCE, nullptr, kFile);
    }
    if (!(flags & SMAP_ADD_ALLOW_DUP) && _find_key(m, _key_of(m, record), hash)) {
        return ERR_FAIL(RC_ALREADY_EXIST, nullptr, kFile);
    }
    HASH_AddWithHash(_table(m), static_cast<HashNode *>(record), hash);
    return 0;
}

int smap_hash_update(SMap *m, const void *record)
{
    const uint8_t *key = _key_of(m, record);
    HashNode *stored = _find_key(m, key, _key_hash(m, key));
    if (!stored) {
        return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    }
    // The stored record's links must survive, so the copy starts behind the HashNode. While
    // record_size is still 0, as creation leaves it, nothing is copied and the result is still 0.
    if (m->record_size > sizeof(HashNode)) {
        std::memcpy(reinterpret_cast<uint8_t *>(stored) + sizeof(HashNode),
                    static_cast<const uint8_t *>(record) + sizeof(HashNode), m->record_size - sizeof(HashNode));
    }
    return 0;
}

void _smap_hash_del(SMap *m, void *record) { HASH_Del(_table(m), static_cast<HashNode *>(record)); }

void *_smap_hash_find(SMap *m, const void *key) { return _find_key(m, key, _key_hash(m, key)); }

// The table's cursor is unpacked from the two opaque words, bucket first and node second, and
// packed again after the step. A zero-filled cursor therefore becomes bucket 0 with a null node.
void *_smap_hash_next(SMap *m, SMapCursor *cursor)
{
    HashCursor c{static_cast<uint32_t>(cursor->word[0]), reinterpret_cast<HashNode *>(cursor->word[1])};
    HashNode *n = HASH_GetNextByAddr(_table(m), &c);
    cursor->word[0] = c.bucket;
    cursor->word[1] = reinterpret_cast<uintptr_t>(c.node);
    return n;
}

uint32_t _smap_hash_count(SMap *m) { return HASH_GetCount(_table(m)); }

struct ClearVisit {
    SMapFn fn;
    void *user;
};

void _smap_hash_clear(SMap *m, SMapFn fn, void *user)
{
    // Table callbacks have another signature than SMapFn, so function and user pointer travel
    // together in a struct on the stack, which has to live only as long as the call.
    ClearVisit v{fn, user};
    HASH_Clear(
        _table(m),
        [](HashTable *, HashNode *node, void *u) {
            auto *cv = static_cast<ClearVisit *>(u);
            if (cv->fn) cv->fn(node, cv->user);
        },
        &v);
}

struct WalkVisit {
    SMapWalkFn fn;
    void *user;
};

int _smap_hash_walk(SMap *m, SMapWalkFn fn, void *user)
{
    WalkVisit v{fn, user};
    return HASH_Walk(
        _table(m),
        [](HashTable *, HashNode *node, void *u) {
            auto *wv = static_cast<WalkVisit *>(u);
            return wv->fn(node, wv->user);
        },
        &v);
}

// Records are handed to fn while the table still exists; the map goes last because _table reads
// it.
void _smap_hash_destroy(SMap *m, SMapFn fn, void *user)
{
    _smap_hash_clear(m, fn, user);
    HASH_Destroy(_table(m));
    MEM_Free(m, kFile, __LINE__);
}

// Positional: the order must follow the fields of SMapOps.
constexpr SMapOps kSMapHashOps = {
    _smap_hash_destroy, _smap_hash_clear, _smap_hash_add_check, smap_hash_update, _smap_hash_del,
    _smap_hash_find,    _smap_hash_next,  _smap_hash_count,     _smap_hash_walk,
};

}  // namespace

SMap *smap_hash_create(unsigned buckets, unsigned key_len, unsigned key_off)
{
    if (buckets == 0) buckets = 1024;
    auto *m = static_cast<SMap *>(MEM_Malloc(sizeof(SMap), kFile, __LINE__));
    if (!m) return nullptr;
    std::memset(m, 0, sizeof(*m));
    HashTable *t = HASH_Create(nullptr, buckets, _record_hash);
    if (!t) {
        MEM_Free(m, kFile, __LINE__);
        return nullptr;
    }
    // Must be set before the first record is added, since _record_hash dereferences it.
    t->owner = m;
    m->ops = &kSMapHashOps;
    m->impl = t;
    m->kind = SMAP_KIND_HASH;
    // limit and record_size keep the 0 from the memset: no limit on records, and updates that copy
    // nothing until the owner sets a size.
    m->key_len = key_len;
    m->key_off = key_off;
    return m;
}
