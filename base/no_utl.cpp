/*
 * Keeps objects that can be reached by handle or by unique name, using an object pool and a hash
 * map together. Each pool object starts with a NoHeader that holds its name, and callers see the
 * area behind it; _header and _area convert between the two pointers. Adding allocates from the
 * pool and then enters the name in the map through _enter, while deletes and NO_Destroy go through
 * _remove, so pool and map stay in step. Property and key-value calls shift the pointer or pass
 * the handle on to the OBJECT_ functions.
 */
#include "base/no_utl.h"

#include "base/err_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "no_utl.c";
constexpr unsigned kNameBuckets = 1024;
// A 64-bit handle printed as a signed decimal: up to 20 digits and a sign.
constexpr uint32_t kAutoNameRoom = 20 + 1;

// obj must not be null, so callers test it first. The const is cast away so that the read-only
// getters can share this helper.
NoHeader *_header(const void *obj) { return const_cast<NoHeader *>(static_cast<const NoHeader *>(obj) - 1); }
// Null passes through, so a failed lookup can be wrapped directly.
void *_area(void *header) { return header ? static_cast<NoHeader *>(header) + 1 : nullptr; }

uint32_t _len(const char *name) { return static_cast<uint32_t>(std::strlen(name)); }

void _free_name(NoStore *store, char *name) { ALLOC_Free(store->ops, name, kFile, __LINE__); }

// Enters the header under its name; on refusal the object and the name go.
void *_enter(NoStore *store, NoHeader *h, char *name)
{
    h->name = name;
    // The map holds the header, not the user area, which is why NO_Find shifts its result.
    if (store->names->ops->add(store->names, name, _len(name), h, 0) != 0) {
        // OBJECT_Free knows nothing of the name, so the copy has to be freed separately.
        OBJECT_Free(store->pool, h);
        _free_name(store, name);
        return nullptr;
    }
    return _area(h);
}

void _remove(NoStore *store, NoHeader *h)
{
    // The map entry goes first because del still needs the name bytes. The name goes before the
    // object because the header holds the only pointer to it.
    store->names->ops->del(store->names, h->name, _len(h->name));
    _free_name(store, h->name);
    h->name = nullptr;
    OBJECT_Free(store->pool, h);
}

}  // namespace

NoStore *NO_Create(const NapCreateInfo *ci)
{
    // The bound keeps the sum below from wrapping in 32 bits. OBJECT_CreatePool makes the same
    // test again for its own head.
    if (!ci || ci->obj_size > UINT32_MAX - sizeof(NoHeader)) return nullptr;
    auto *store = static_cast<NoStore *>(ALLOC_Alloc(ci->ops, sizeof(NoStore), kFile, __LINE__));
    if (!store) return nullptr;
    store->ops = ci->ops;
    // The caller's record is const, so the larger size goes into a copy: an obj_size of 100
    // becomes 116 here.
    NapCreateInfo info = *ci;
    info.obj_size = ci->obj_size + static_cast<uint32_t>(sizeof(NoHeader));
    store->pool = OBJECT_CreatePool(&info);
    store->names = map_hash_create(nullptr, kNameBuckets);
    // Either part may be missing at this point. OBJECT_DestroyPool ignores null, but the map is
    // destroyed through its own ops table and needs the test.
    if (!store->pool || !store->names) {
        OBJECT_DestroyPool(store->pool);
        if (store->names) store->names->ops->destroy(store->names, nullptr, nullptr);
        ALLOC_Free(ci->ops, store, kFile, __LINE__);
        return nullptr;
    }
    return store;
}

void NO_Destroy(NoStore *store)
{
    if (!store) return;
    // Each pass asks for the first handle again, since the previous one has just been removed. Map
    // and pool must both still exist here, as _remove uses them.
    for (NapID id = OBJECT_GetNextID(store->pool, 0); id; id = OBJECT_GetNextID(store->pool, 0)) {
        _remove(store, static_cast<NoHeader *>(OBJECT_GetByID(store->pool, id)));
    }
    store->names->ops->destroy(store->names, nullptr, nullptr);
    OBJECT_DestroyPool(store->pool);
    ALLOC_Free(store->ops, store, kFile, __LINE__);
}

int NO_SetIDGeneration(NoStore *store, uint64_t mask) { return OBJECT_SetIDGeneration(store->pool, mask); }

void *NO_Add(NoStore *store, const char *name)
{
    // An empty key means "the pointer is the key" to the name map.
    if (!store || !name || !name[0]) return nullptr;
    // Widened before the 1 for the NUL is added, so the sum cannot wrap; "abc" needs 4 bytes.
    uint64_t size = uint64_t{_len(name)} + 1;
    auto *copy = static_cast<char *>(ALLOC_Alloc(store->ops, size, kFile, __LINE__));
    if (!copy) return nullptr;
    TXT_Strlcpy(copy, name, static_cast<size_t>(size));
    auto *h = static_cast<NoHeader *>(OBJECT_Alloc(store->pool));
    if (!h) {
        _free_name(store, copy);
        return nullptr;
    }
    // A duplicate name is noticed only here, by the map's refusal, and _enter then frees both the
    // object and the copy.
    return _enter(store, h, copy);
}

void *NO_AddAutoName(NoStore *store, const char *prefix)
{
    if (!store) return nullptr;
    if (!prefix) prefix = "";
    // The object comes before the name, the reverse of NO_Add, because the name contains the
    // object's handle.
    auto *h = static_cast<NoHeader *>(OBJECT_Alloc(store->pool));
    if (!h) return nullptr;
    // For the prefix "abc" this is 3 + 21 + 1 = 25 bytes, so no 64-bit handle is cut short.
    uint64_t size = uint64_t{_len(prefix)} + kAutoNameRoom + 1;
    auto *name = static_cast<char *>(ALLOC_Alloc(store->ops, size, kFile, __LINE__));
    if (!name) {
        OBJECT_Free(store->pool, h);
        return nullptr;
    }
    auto id = static_cast<long long>(OBJECT_GetID(store->pool, h));
    BS_Snprintf(name, static_cast<uint32_t>(size), "%s%lld", prefix, id);
    return _enter(store, h, name);
}

// A failed add gives null, which NO_GetID turns into 0.
NapID NO_AddGetID(NoStore *store, const char *name) { return NO_GetID(store, NO_Add(store, name)); }

void NO_Del(NoStore *store, void *obj)
{
    if (!store || !obj) return;
    NoHeader *h = _header(obj);
    // Only an object of this store: its name is freed here.
    if (OBJECT_GetByID(store->pool, OBJECT_GetID(store->pool, h)) != h) return;
    _remove(store, h);
}

// An unknown handle gives null, which NO_Del ignores; deleting by name works the same way.
void NO_DelByID(NoStore *store, NapID id) { NO_Del(store, NO_GetByID(store, id)); }

void NO_DelByName(NoStore *store, const char *name) { NO_Del(store, NO_Find(store, name)); }

void *NO_Find(NoStore *store, const char *name)
{
    if (!store || !name || !name[0]) return nullptr;
    return _area(store->names->ops->find(store->names, name, _len(name)));
}

void *NO_GetByID(NoStore *store, NapID id) { return store ? _area(OBJECT_GetByID(store->pool, id)) : nullptr; }

NapID NO_GetID(NoStore *store, const void *obj)
{
    if (!store || !obj) return 0;
    return OBJECT_GetID(store->pool, _header(obj));
}

NapID NO_GetIDByName(NoStore *store, const char *name) { return NO_GetID(store, NO_Find(store, name)); }

const char *NO_GetName(const void *obj) { return obj ? _header(obj)->name : nullptr; }

const char *NO_GetNameByID(NoStore *store, NapID id) { return NO_GetName(NO_GetByID(store, id)); }

NapID NO_GetNextID(NoStore *store, NapID id) { return store ? OBJECT_GetNextID(store->pool, id) : 0; }

// Walks the objects in handle order and keeps the smallest name seen so far that is above the
// given one. With "a", "c", "b" stored and "a" given, best becomes "c" and then "b". Stored names
// are not empty, so starting from null reaches the first one. The result is the store's own copy
// and is gone once that object is deleted.
const char *NO_GetNextName(NoStore *store, const char *name)
{
    if (!store) return nullptr;
    if (!name) name = "";
    const char *best = nullptr;
    for (NapID id = OBJECT_GetNextID(store->pool, 0); id; id = OBJECT_GetNextID(store->pool, id)) {
        const char *n = NO_GetNameByID(store, id);
        if (std::strcmp(n, name) > 0 && (!best || std::strcmp(n, best) < 0)) best = n;
    }
    return best;
}

int32_t NO_GetCount(NoStore *store) { return store ? OBJECT_GetCount(store->pool) : 0; }

int NO_SetProperty(void *obj, uint32_t index, void *value)
{
    return obj ? OBJECT_SetProperty(_header(obj), index, value) : RC_NULL_PARAM;
}

int NO_GetProperty(void *obj, uint32_t index, void **out)
{
    // Clears the result as OBJECT_GetProperty does, so the caller finds null there on this path
    // too.
    if (!obj) {
        if (out) *out = nullptr;
        return RC_NULL_PARAM;
    }
    return OBJECT_GetProperty(_header(obj), index, out);
}

int NO_SetPropertyByID(NoStore *store, NapID id, uint32_t index, void *value)
{
    return store ? OBJECT_SetPropertyByID(store->pool, id, index, value) : RC_NULL_PARAM;
}

int NO_GetPropertyByID(NoStore *store, NapID id, uint32_t index, void **out)
{
    if (!store) {
        if (out) *out = nullptr;
        return RC_NULL_PARAM;
    }
    return OBJECT_GetPropertyByID(store->pool, id, index, out);
}

int NO_SetKeyValue(NoStore *store, void *obj, const char *key, const char *value)
{
    // The store is needed as well as the object, because the key-value list is made with the
    // pool's allocator.
    if (!store || !obj) return RC_NULL_PARAM;
    return OBJECT_SetKeyValue(store->pool, _header(obj), key, value);
}

int NO_SetKeyValueByID(NoStore *store, NapID id, const char *key, const char *value)
{
    return store ? OBJECT_SetKeyValueByID(store->pool, id, key, value) : RC_NULL_PARAM;
}

const char *NO_GetKeyValue(void *obj, const char *key) { return obj ? OBJECT_GetKeyValue(_header(obj), key) : nullptr; }

const char *NO_GetKeyValueByID(NoStore *store, NapID id, const char *key)
{
    return store ? OBJECT_GetKeyValueByID(store->pool, id, key) : nullptr;
}

// An unknown name gives null, just as an object without a key-value list does.
const char *NO_GetKeyValueByName(NoStore *store, const char *name, const char *key)
{
    return NO_GetKeyValue(NO_Find(store, name), key);
}
