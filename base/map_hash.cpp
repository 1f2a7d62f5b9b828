/*
 * Implements the map operations on top of a HashTable whose nodes are embedded in map entries. A
 * key of length 0 is the pointer itself, hashed and compared by address; other keys are compared
 * by their bytes. Both adds run the same check, then _link, which fills the entry and puts it in
 * the table last. Two flag bits in each entry record whether the map owns the key copy and the
 * entry memory, and _release goes by them on removal and clearing. Values are handed back or
 * passed to a callback, not freed.
 */
#include "base/map_hash.h"

#include "base/err_utl.h"
#include "base/lookup3.h"

#include <cstring>

namespace {

constexpr const char *kFile = "map_hash.c";
// Both adds share the key copy; its failure is filed under the operation slot that copies keys.
constexpr const char *kCopyKeyOp = "_map_hash_add";

MapEntry *_entry_of(MapItem *item)
{
    return reinterpret_cast<MapEntry *>(reinterpret_cast<char *>(item) - offsetof(MapEntry, item));
}

// The cast relies on the hash node being at the very start of MapEntry.
MapEntry *_entry_of(HashNode *node) { return reinterpret_cast<MapEntry *>(node); }

uint32_t _key_hash(const void *key, uint32_t len)
{
    // Only the low 32 bits of the address are kept, so distinct pointers can share a hash;
    // _key_equal then tells them apart.
    if (len == 0) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    return hashlittle(key, len, 0);
}

bool _key_equal(const MapItem &e, const void *key, uint32_t len)
{
    // Comparing lengths first keeps memcmp within both keys and stops a pointer key from matching
    // a byte key.
    if (e.key_len != len) return false;
    return len == 0 ? e.key == key : std::memcmp(e.key, key, len) == 0;
}

int _key_cmp(const void *key, const HashNode *node, void *)
{
    auto *k = static_cast<const MapKey *>(key);
    return _key_equal(reinterpret_cast<const MapEntry *>(node)->item, k->key, k->len) ? 0 : 1;
}

// Bytewise over the shorter key, the shorter first on a tie; pointer keys by
// address, before every byte key.
int _key_order(const void *a, uint32_t alen, const void *b, uint32_t blen)
{
    if (alen == 0 && blen == 0) {
        auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    uint32_t n = alen < blen ? alen : blen;
    // "ab" against "abc" ties over 2 bytes, so the length puts "ab" first; "b" against "abc" is
    // settled by the first byte. If just one key is a pointer key, n is 0 and its length 0 places
    // it first.
    int c = n ? std::memcmp(a, b, n) : 0;
    if (c) return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// Must give the same result as the hash the adds compute with _key_hash, because they link entries
// with that precomputed value.
uint32_t _map_hash_fn(const void *p, const HashTable *)
{
    auto *e = static_cast<const MapEntry *>(p);
    return _key_hash(e->item.key, e->item.key_len);
}

// A null key is acceptable with length 0, where the null address is itself the key.
bool _bad_key(const void *key, uint32_t len) { return len != 0 && key == nullptr; }

HashNode *_find(Map *m, const void *key, uint32_t len, uint32_t hash)
{
    MapKey k{key, len};
    return HASH_FindByHash(m->impl, hash, _key_cmp, &k, nullptr);
}

// Hashes the key into *hash and checks that it may be added.
int _map_hash_add_check(Map *m, const void *key, uint32_t len, uint32_t *hash, uint32_t flags)
{
    if (_bad_key(key, len)) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    *hash = _key_hash(key, len);
    // A limit of 0 means unlimited; with a limit of 3 the fourth add is refused. This test
    // precedes the duplicate test, so adding an existing key to a full map reports RC_NO_RESOURCE.
    if (m->limit != 0 && HASH_GetCount(m->impl) >= m->limit) {
        return ERR_FAIL(RC_NO_RESOURCE, nullptr, kFile);
    }
    if (!(flags & MAP_ADD_ALLOW_DUP) && _find(m, key, len, *hash)) {
        return ERR_FAIL(RC_ALREADY_EXIST, nullptr, kFile);
    }
    return 0;
}

// Steps shared by both adds once the entry exists: key, value, publication.
int _link(Map *m, MapEntry *e, const void *key, uint32_t len, void *value, uint32_t hash, uint32_t flags)
{
    // Pointer keys are not copied even when the flag asks for it, since their address is their
    // identity. A byte key that is not copied must stay valid and unchanged for as long as the
    // entry is in the map.
    if ((flags & MAP_ADD_COPY_KEY) && len > 0) {
        void *copy = ALLOC_Alloc(m->alloc_ops, len, kFile, __LINE__);
        if (!copy) {
            e->item.key = nullptr;
            return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kCopyKeyOp);
        }
        std::memcpy(copy, key, len);
        e->item.key = copy;
        e->item.flags |= MAP_ENTRY_OWNS_KEY;
    } else {
        e->item.key = const_cast<void *>(key);
    }
    e->item.key_len = len;
    e->item.value = value;
    // Linking comes last, so a failed key copy leaves the table untouched and the hash callback
    // finds a complete key.
    HASH_AddWithHash(m->impl, &e->node, hash);
    return 0;
}

int _map_hash_add(Map *m, const MapKey *key, void *value, MapEntry *entry, uint32_t flags)
{
    uint32_t hash = 0;
    int rc = _map_hash_add_check(m, key->key, key->len, &hash, flags);
    if (rc < 0) return rc;
    // The entry's memory belongs to the caller; clearing this bit keeps _release from freeing it.
    // It has to stay in place until it is removed from the map.
    entry->item.flags &= static_cast<uint8_t>(~MAP_ENTRY_ALLOCATED);
    return _link(m, entry, key->key, key->len, value, hash, flags);
}

int map_hash_add(Map *m, const void *key, uint32_t len, void *value, uint32_t flags)
{
    uint32_t hash = 0;
    int rc = _map_hash_add_check(m, key, len, &hash, flags);
    if (rc < 0) return rc;
    auto *e = static_cast<MapEntry *>(ALLOC_Alloc(m->alloc_ops, sizeof(MapEntry), kFile, __LINE__));
    if (!e) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    std::memset(e, 0, sizeof(*e));
    e->item.flags = MAP_ENTRY_ALLOCATED;
    rc = _link(m, e, key, len, value, hash, flags);
    // The entry is not in the table when _link fails, and no key copy exists, so freeing the entry
    // is the whole undo.
    if (rc < 0) ALLOC_Free(m->alloc_ops, e, kFile, __LINE__);
    return rc;
}

// Frees what the map owns of an unlinked entry.
void _release(Map *m, MapEntry *e)
{
    // The key goes first because its pointer is stored in the entry that the next line may free.
    if (e->item.flags & MAP_ENTRY_OWNS_KEY) ALLOC_Free(m->alloc_ops, e->item.key, kFile, __LINE__);
    if (e->item.flags & MAP_ENTRY_ALLOCATED) ALLOC_Free(m->alloc_ops, e, kFile, __LINE__);
}

void *_map_hash_remove_node(Map *m, MapEntry *e)
{
    HASH_Del(m->impl, &e->node);
    // Read before _release, which may free the entry holding it.
    void *value = e->item.value;
    _release(m, e);
    return value;
}

MapItem *_map_hash_find_entry(Map *m, const void *key, uint32_t len)
{
    if (_bad_key(key, len)) return nullptr;
    HashNode *n = _find(m, key, len, _key_hash(key, len));
    return n ? &_entry_of(n)->item : nullptr;
}

void *_map_hash_find(Map *m, const void *key, uint32_t len)
{
    MapItem *it = _map_hash_find_entry(m, key, len);
    // Null also comes back for a key stored with a null value; _map_hash_find_entry tells the two
    // cases apart.
    return it ? it->value : nullptr;
}

void *_map_hash_del(Map *m, const void *key, uint32_t len)
{
    MapItem *it = _map_hash_find_entry(m, key, len);
    return it ? _map_hash_remove_node(m, _entry_of(it)) : nullptr;
}

void *_map_hash_del_entry(Map *m, MapItem *item) { return _map_hash_remove_node(m, _entry_of(item)); }

// The clearing lambda captures nothing, so the map, callback and user pointer reach it through
// this record on the caller's stack.
struct ClearCtx {
    Map *m;
    MapValueFn cb;
    void *user;
};

void _map_hash_clear(Map *m, MapValueFn cb, void *user)
{
    ClearCtx c{m, cb, user};
    HASH_Clear(
        m->impl,
        [](HashTable *, HashNode *node, void *u) {
            auto *cc = static_cast<ClearCtx *>(u);
            MapEntry *e = _entry_of(node);
            // The callback gets the value while the entry still exists. With no callback the
            // values are simply dropped.
            if (cc->cb) cc->cb(e->item.value, cc->user);
            _release(cc->m, e);
        },
        &c);
}

void _map_hash_destroy(Map *m, MapValueFn cb, void *user)
{
    // Clearing needs both the table and the allocator, so the map record is freed last.
    _map_hash_clear(m, cb, user);
    HASH_Destroy(m->impl);
    ALLOC_Free(m->alloc_ops, m, kFile, __LINE__);
}

uint32_t _map_hash_count(Map *m) { return HASH_GetCount(m->impl); }

struct WalkCtx {
    MapWalkFn fn;
    void *user;
};

int _map_hash_walk(Map *m, MapWalkFn fn, void *user)
{
    WalkCtx w{fn, user};
    return HASH_Walk(
        m->impl,
        [](HashTable *, HashNode *node, void *u) {
            auto *wc = static_cast<WalkCtx *>(u);
            return wc->fn(&_entry_of(node)->item, wc->user);
        },
        &w);
}

int _entry_order(const HashNode *a, const HashNode *b, void *)
{
    const MapItem &x = reinterpret_cast<const MapEntry *>(a)->item;
    const MapItem &y = reinterpret_cast<const MapEntry *>(b)->item;
    return _key_order(x.key, x.key_len, y.key, y.key_len);
}

MapItem *_map_hash_next_key(Map *m, const MapItem *ref)
{
    // The reference may be any key slice, not an entry of this map.
    MapEntry probe{};
    // Only the item is copied, because _entry_order looks at nothing but key and key_len. The
    // probe is not released, so ownership flags copied along with it have no effect.
    if (ref) probe.item = *ref;
    HashNode *n = HASH_FindNextInOrder(m->impl, _entry_order, ref ? &probe.node : nullptr, nullptr);
    return n ? &_entry_of(n)->item : nullptr;
}

// The slots are filled by position and must follow the member order of MapOps. Some neighbours,
// such as _map_hash_find and _map_hash_del, share a signature, so swapping them would still
// compile.
constexpr MapOps kMapHashOps = {
    _map_hash_destroy,    _map_hash_clear, _map_hash_add,      _map_hash_remove_node, map_hash_add,
    _map_hash_find_entry, _map_hash_find,  _map_hash_del,      _map_hash_del_entry,   _map_hash_clear,
    _map_hash_count,      _map_hash_walk,  _map_hash_next_key,
};

}  // namespace

Map *map_hash_create(const AllocOps *ops, unsigned buckets)
{
    if (buckets == 0) buckets = 1024;
    auto *m = static_cast<Map *>(ALLOC_Alloc(ops, sizeof(Map), kFile, __LINE__));
    if (!m) return nullptr;
    // Zeroing leaves limit at 0, so a new map has no entry limit.
    std::memset(m, 0, sizeof(*m));
    m->impl = HASH_Create(ops, buckets, _map_hash_fn);
    if (!m->impl) {
        // Uses ops directly, as alloc_ops in the map is not set until the table exists.
        ALLOC_Free(ops, m, kFile, __LINE__);
        return nullptr;
    }
    m->ops = &kMapHashOps;
    m->alloc_ops = ops;
    return m;
}
