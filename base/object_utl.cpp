/*
 * Adds two hidden pointers, for property slots and for key-value text, to the objects of a handle
 * pool. The pool's block starts with an ObjectHead, and callers get the address behind it; _head
 * and _user convert between the two. Both attachments start null and are made by the first set
 * call, while reads never create them. The ByID variants look the handle up and then use the
 * pointer variants. Objects have to be released through OBJECT_Free, which frees the attachments
 * before the block returns to the pool.
 */
#include "base/object_utl.h"

#include "base/err_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "object_utl.c";
constexpr uint16_t kPropertyStep = 32;

// obj must not be null: stepping back from null would give a bad address that later null tests
// miss.
ObjectHead *_head(void *obj) { return static_cast<ObjectHead *>(obj) - 1; }
const ObjectHead *_head(const void *obj) { return static_cast<const ObjectHead *>(obj) - 1; }

void *_user(void *nap_obj) { return nap_obj ? static_cast<ObjectHead *>(nap_obj) + 1 : nullptr; }

}  // namespace

ObjectPool *OBJECT_CreatePool(const NapCreateInfo *ci)
{
    // Keeps the enlarged size below from wrapping in 32 bits.
    if (!ci || ci->obj_size > UINT32_MAX - sizeof(ObjectHead)) return nullptr;
    NapCreateInfo info = *ci;
    info.obj_size = ci->obj_size + static_cast<uint32_t>(sizeof(ObjectHead));
    return NAP_CreateHash(&info);
}

void OBJECT_DestroyPool(ObjectPool *pool)
{
    if (!pool) return;
    // Must come before NAP_Destroy, since the property arrays and lists are reached only through
    // the objects.
    OBJECT_FreeAll(pool);
    NAP_Destroy(pool);
}

int OBJECT_SetIDGeneration(ObjectPool *pool, uint64_t mask) { return NAP_SetIDGeneration(pool, mask, 1); }

// The zero fill is required: null props and kv are how the other functions recognise that nothing
// has been made yet.
void *OBJECT_Alloc(ObjectPool *pool) { return _user(NAP_AllocZero(pool)); }

void OBJECT_Free(ObjectPool *pool, void *obj)
{
    if (!pool || !obj) return;
    ObjectHead *h = _head(obj);
    // Only an object of this pool: its property array and list are freed here.
    if (NAP_GetByID(pool, NAP_GetID(pool, h)) != h) return;
    DARRAY_Delete(h->props);
    KV_Destroy(h->kv);
    // Cleared so that the block goes back to the pool without pointers to freed memory.
    h->props = nullptr;
    h->kv = nullptr;
    NAP_Free(pool, h);
}

void *OBJECT_GetByID(ObjectPool *pool, NapID id) { return _user(NAP_GetByID(pool, id)); }

void OBJECT_FreeByID(ObjectPool *pool, NapID id) { OBJECT_Free(pool, OBJECT_GetByID(pool, id)); }

void OBJECT_FreeAll(ObjectPool *pool)
{
    if (!pool) return;
    // Starts from 0 on each pass because the object just found has been freed; the loop ends when
    // the pool is empty.
    for (NapID id = NAP_GetNextID(pool, 0); id; id = NAP_GetNextID(pool, 0)) OBJECT_FreeByID(pool, id);
}

NapID OBJECT_GetID(ObjectPool *pool, const void *obj) { return obj ? NAP_GetID(pool, _head(obj)) : 0; }

NapID OBJECT_GetNextID(ObjectPool *pool, NapID id) { return pool ? NAP_GetNextID(pool, id) : 0; }

int32_t OBJECT_GetCount(ObjectPool *pool) { return NAP_GetCount(pool); }

// Because the next handle is fetched early, fn may free its own object but should leave the
// following one alone. Zero and positive results continue the walk.
int OBJECT_Walk(ObjectPool *pool, int (*fn)(ObjectPool *pool, NapID id, void *user), void *user)
{
    if (!pool || !fn) return 0;
    for (NapID id = NAP_GetNextID(pool, 0); id;) {
        NapID next = NAP_GetNextID(pool, id);  // fn may free this one
        int rc = fn(pool, id, user);
        if (rc < 0) return rc;
        id = next;
    }
    return 0;
}

int OBJECT_SetProperty(void *obj, uint32_t index, void *value)
{
    if (!obj) return RC_NULL_PARAM;
    ObjectHead *h = _head(obj);
    // If creation fails, props stays null and a later call tries again.
    if (!h->props) {
        h->props = DARRAY_Create(0, kPropertyStep);
        if (!h->props) {
            return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        }
    }
    return DARRAY_Set(h->props, index, value);
}

int OBJECT_SetPropertyByID(ObjectPool *pool, NapID id, uint32_t index, void *value)
{
    // Looking up here lets an unknown handle return RC_NO_SUCH, where a null object pointer gives
    // RC_NULL_PARAM.
    void *obj = OBJECT_GetByID(pool, id);
    if (!obj) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    }
    return OBJECT_SetProperty(obj, index, value);
}

int OBJECT_GetProperty(void *obj, uint32_t index, void **out)
{
    if (out) *out = nullptr;
    if (!obj || !out) return RC_NULL_PARAM;
    const ObjectHead *h = _head(obj);
    // An object with no properties yet is reported without recording an error, unlike an index
    // beyond an existing array.
    if (!h->props) return RC_NO_SUCH;
    if (index >= DARRAY_GetSize(h->props)) {
        return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    }
    *out = DARRAY_Get(h->props, index);
    return 0;
}

int OBJECT_GetPropertyByID(ObjectPool *pool, NapID id, uint32_t index, void **out)
{
    // Cleared here too, because the return for an unknown handle happens before OBJECT_GetProperty
    // is reached.
    if (out) *out = nullptr;
    void *obj = OBJECT_GetByID(pool, id);
    if (!obj) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    }
    return OBJECT_GetProperty(obj, index, out);
}

// pool must be the one the object came from, since its allocator makes the list. A list made here
// stays with the object even if KV_SetValue then fails.
int OBJECT_SetKeyValue(ObjectPool *pool, void *obj, const char *key, const char *value)
{
    if (!pool || !obj) return RC_NULL_PARAM;
    ObjectHead *h = _head(obj);
    if (!h->kv) {
        KvConfig config = {NAP_GetAllocOps(pool), 0};
        h->kv = KV_Create(&config);
        if (!h->kv) {
            return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        }
    }
    return KV_SetValue(h->kv, key, value);
}

int OBJECT_SetKeyValueByID(ObjectPool *pool, NapID id, const char *key, const char *value)
{
    void *obj = OBJECT_GetByID(pool, id);
    if (!obj) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    }
    return OBJECT_SetKeyValue(pool, obj, key, value);
}

const char *OBJECT_GetKeyValue(void *obj, const char *key)
{
    if (!obj) return nullptr;
    const ObjectHead *h = _head(obj);
    // Without a list the answer is null, whatever the key.
    return h->kv ? KV_GetValue(h->kv, key) : nullptr;
}

// An unknown handle gives a null object, which OBJECT_GetKeyValue answers with null.
const char *OBJECT_GetKeyValueByID(ObjectPool *pool, NapID id, const char *key)
{
    return OBJECT_GetKeyValue(OBJECT_GetByID(pool, id), key);
}
