/*
 * Stores key and value pairs as separately allocated entries on a linked list, each owning its
 * copy of the key. Setting builds a complete new entry, links it at its sorted place and then
 * drops the one it replaces, so pointers obtained earlier from a lookup of that key dangle
 * afterwards. Lookups scan from the head ignoring case, while ordering and iteration compare exact
 * bytes.
 */
#include "base/kd_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

namespace {

constexpr const char *kFile = "kd_utl.c";

struct KdEntry {
    ListNode link;
    KdItem item;
};

KdEntry *_entry(ListNode *n) { return LIST_ENTRY(n, KdEntry, link); }

KdEntry *_find(KDList *list, const char *key)
{
    LIST_FOREACH(list, n)
    {
        if (SLICE_CompareStrNoCase(SLICE_FromStr(_entry(n)->item.key), key) == 0) return _entry(n);
    }
    return nullptr;
}

void _free_entry(KdEntry *e)
{
    // With length 0 the data field holds the caller's word and not an allocation, so it must not
    // be freed.
    if (e->item.value.length) MEM_Free(e->item.value.data, kFile, __LINE__);
    MEM_Free(e->item.key, kFile, __LINE__);
    MEM_Free(e, kFile, __LINE__);
}

// Sorted by strcmp: a new entry goes in front of the first key that is not smaller.
void _insert(KDList *list, KdEntry *e)
{
    LIST_FOREACH(list, n)
    {
        if (std::strcmp(_entry(n)->item.key, e->item.key) >= 0) {
            LIST_InsertBefore(n, &e->link);
            return;
        }
    }
    LIST_Append(list, &e->link);
}

int _set(KDList *list, const char *key, void *data, uint32_t length)
{
    // The search has to come before the insert: the new entry goes in front of an equal key, so a
    // later search would find it instead of the old one.
    KdEntry *old = _find(list, key);
    size_t klen = std::strlen(key);
    auto *e = static_cast<KdEntry *>(MEM_Malloc(sizeof(KdEntry), kFile, __LINE__));
    char *kcopy = static_cast<char *>(MEM_Malloc(uint64_t{klen} + 1, kFile, __LINE__));
    void *block = length ? MEM_Malloc(length, kFile, __LINE__) : data;
    if (!e || !kcopy || !block) {
        MEM_Free(e, kFile, __LINE__);
        MEM_Free(kcopy, kFile, __LINE__);
        if (length) MEM_Free(block, kFile, __LINE__);
        return RC_NO_MEMORY;
    }
    // Both copies are made before the old entry is freed, so key and data may point into the very
    // entry being replaced.
    std::memcpy(kcopy, key, klen + 1);
    if (length) std::memcpy(block, data, length);
    std::memset(&e->link, 0, sizeof(e->link));
    e->item = KdItem{kcopy, KdData{block, length}};
    // The new entry is in place before the old one goes, so a failure above
    // leaves the old value.
    _insert(list, e);
    if (old) {
        LIST_Unlink(&old->link);
        _free_entry(old);
    }
    return 0;
}

}  // namespace

KDList *KD_Create()
{
    auto *list = static_cast<KDList *>(MEM_Malloc(sizeof(KDList), kFile, __LINE__));
    if (list) LIST_Init(list);
    return list;
}

void KD_Destroy(KDList *list)
{
    if (!list) return;
    while (ListNode *n = LIST_PopFirst(list)) _free_entry(_entry(n));
    MEM_Free(list, kFile, __LINE__);
}

int KD_Set(KDList *list, const char *key, const StrSlice *data)
{
    // A block to copy needs its bytes.
    if (!list || !key || !data || (data->len && !data->ptr)) return RC_NULL_PARAM;
    return _set(list, key, const_cast<char *>(data->ptr), data->len);
}

int KD_SetInt(KDList *list, const char *key, int32_t value)
{
    if (!list || !key) return RC_NULL_PARAM;
    // The value travels in the pointer itself: -5 is widened with its sign to pointer width, and
    // KD_GetInt narrows it back to -5.
    return _set(list, key, reinterpret_cast<void *>(static_cast<intptr_t>(value)), 0);
}

KdData *KD_Find(KDList *list, const char *key)
{
    if (!list || !key) return nullptr;
    KdEntry *e = _find(list, key);
    return e ? &e->item.value : nullptr;
}

int32_t KD_GetInt(KDList *list, const char *key)
{
    KdData *d = KD_Find(list, key);
    return d ? static_cast<int32_t>(reinterpret_cast<intptr_t>(d->data)) : 0;
}

KdItem *KD_GetNext(KDList *list, const KdItem *cursor)
{
    if (!list) return nullptr;
    bool from_start = !cursor || !cursor->key || !cursor->key[0];
    LIST_FOREACH(list, n)
    {
        // Position is found by key text and not by address, so iteration goes on even if the
        // cursor's entry has been deleted, provided the cursor's key is still readable. With keys
        // "a" and "c", a cursor holding "b" yields "c".
        if (from_start || std::strcmp(_entry(n)->item.key, cursor->key) > 0) return &_entry(n)->item;
    }
    return nullptr;
}

void KD_Del(KDList *list, const char *key)
{
    if (!list || !key) return;
    if (KdEntry *e = _find(list, key)) {
        LIST_Unlink(&e->link);
        _free_entry(e);
    }
}

// The visitor gets the stored item and not a copy; changing its key in place could break the order
// that KD_GetNext depends on.
void KD_Walk(KDList *list, void (*fn)(KdItem *item, void *user), void *user)
{
    if (!list || !fn) return;
    LIST_FOREACH_SAFE(list, n, next) fn(&_entry(n)->item, user);
}
