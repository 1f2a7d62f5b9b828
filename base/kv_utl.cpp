/*
 * Splits delimited text into key and value items and keeps them on a linked list, in arrival order
 * or sorted by key. Parsing cuts the text into slices, KV_ParseItem splits each one at its key
 * separator, and a fully built entry is then linked in, replacing an earlier match unless
 * duplicates are allowed. The list header, entries, keys and values are all released through the
 * allocator chosen at creation. Returned strings and items belong to the list and last until their
 * entry is replaced or removed.
 */
#include "base/kv_utl.h"

#include "base/err_utl.h"
#include "base/sprintf_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "kv_utl.c";
constexpr const char *kBlanks = " \t\r\n";

struct KvEntry {
    ListNode link;
    KvItem item;
};

KvEntry *_entry(ListNode *n) { return LIST_ENTRY(n, KvEntry, link); }

char *_default_copy(StrSlice value, const AllocOps *ops)
{
    auto *s = static_cast<char *>(ALLOC_Alloc(ops, uint64_t{value.len} + 1, kFile, __LINE__));
    if (!s) return nullptr;
    // The guard keeps memcpy away from an empty slice, whose pointer may be null; the result is
    // then a one-byte empty string.
    if (value.len) std::memcpy(s, value.ptr, value.len);
    s[value.len] = '\0';
    return s;
}

bool _same_key(const KVList *list, const char *key, StrSlice other)
{
    StrSlice k = SLICE_FromStr(key);
    // KV_FLAG_CASE makes matching exact; without it "Host" and "host" are the same key. The sort
    // order in _insert uses strcmp in both cases.
    return (list->flags & KV_FLAG_CASE ? SLICE_Compare(k, other) : SLICE_CompareNoCase(k, other)) == 0;
}

KvEntry *_find(KVList *list, StrSlice key)
{
    LIST_FOREACH(&list->items, n)
    {
        if (_same_key(list, _entry(n)->item.key, key)) return _entry(n);
    }
    return nullptr;
}

void _free_entry(KVList *list, KvEntry *e)
{
    ALLOC_Free(list->ops, e->item.value, kFile, __LINE__);
    ALLOC_Free(list->ops, e->item.key, kFile, __LINE__);
    ALLOC_Free(list->ops, e, kFile, __LINE__);
}

void _remove(KVList *list, KvEntry *e)
{
    LIST_Unlink(&e->link);
    _free_entry(list, e);
}

// A whole item, or null with nothing left allocated.
KvEntry *_make(KVList *list, StrSlice key, StrSlice value)
{
    auto *e = static_cast<KvEntry *>(ALLOC_Alloc(list->ops, sizeof(KvEntry), kFile, __LINE__));
    if (!e) return nullptr;
    std::memset(e, 0, sizeof(*e));
    e->item.key = _default_copy(key, list->ops);
    // A null from copy_value rejects the whole item, so a parser must return an allocated string
    // even for an empty value. It must take it from the ops it is given, because _free_entry
    // releases it through them.
    e->item.value = e->item.key ? list->copy_value(value, list->ops) : nullptr;
    if (!e->item.value) {
        ALLOC_Free(list->ops, e->item.key, kFile, __LINE__);
        ALLOC_Free(list->ops, e, kFile, __LINE__);
        return nullptr;
    }
    return e;
}

// Sorted lists: in front of the first greater key, so behind equal ones.
void _insert(KVList *list, KvEntry *e)
{
    if (list->flags & KV_FLAG_SORTED) {
        LIST_FOREACH(&list->items, n)
        {
            if (std::strcmp(_entry(n)->item.key, e->item.key) > 0) {
                LIST_InsertBefore(n, &e->link);
                return;
            }
        }
    }
    LIST_Append(&list->items, &e->link);
}

}  // namespace

KVList *KV_Create(const KvConfig *config)
{
    const AllocOps *ops = config ? config->ops : nullptr;
    auto *list = static_cast<KVList *>(ALLOC_Alloc(ops, sizeof(KVList), kFile, __LINE__));
    if (!list) return nullptr;
    list->flags = config ? config->flags : 0;
    // Only the ops pointer is kept, so what it points to must outlive the list; the config itself
    // may go once this returns.
    list->ops = ops;
    list->copy_value = _default_copy;
    LIST_Init(&list->items);
    return list;
}

void KV_Clear(KVList *list)
{
    if (!list) return;
    while (ListNode *n = LIST_PopFirst(&list->items)) _free_entry(list, _entry(n));
}

void KV_Destroy(KVList *list)
{
    if (!list) return;
    KV_Clear(list);
    ALLOC_Free(list->ops, list, kFile, __LINE__);
}

// Affects values stored from now on; entries already in the list keep the text they have.
void KV_SetValueParser(KVList *list, KvCopyFn fn) { list->copy_value = fn ? fn : _default_copy; }

int KV_ParseItem(KVList *list, StrSlice item, char key_sep)
{
    if (!list) return RC_NULL_PARAM;
    StrSlice trimmed;
    if (SLICE_Trim(item, kBlanks, &trimmed) == 0) return 0;
    // An item such as "=5" has no key and is refused, whereas a blank item was skipped above as a
    // success.
    if (trimmed.ptr[0] == key_sep) return RC_BAD_PARAMS;
    StrSlice key = trimmed, value = {trimmed.ptr + trimmed.len, 0};
    for (uint32_t i = 0; i < trimmed.len; i++) {
        // Only the first separator splits: "a=b=c" gives key "a" and value "b=c". Without one the
        // whole item is the key and the value is empty. Blanks next to the separator are kept, so
        // "a = b" gives "a " and " b".
        if (trimmed.ptr[i] == key_sep) {
            key.len = i;
            value = StrSlice{trimmed.ptr + i + 1, trimmed.len - i - 1};
            break;
        }
    }
    KvEntry *e = _make(list, key, value);
    if (!e) return RC_NO_MEMORY;
    if (!(list->flags & KV_FLAG_DUP)) {
        // Searching before the insert makes sure the match is the old entry, and removing it only
        // after _make succeeded keeps the old value when memory runs out.
        if (KvEntry *old = _find(list, key)) _remove(list, old);
    }
    _insert(list, e);
    return 0;
}

int KV_Parse(KVList *list, StrSlice text, char item_sep, char key_sep)
{
    if (!list || !text.ptr) return 0;
    uint32_t start = 0;
    for (uint32_t i = 0; i <= text.len; i++) {
        // The end of the text counts as a separator so that the last item is handled too, and
        // testing it first avoids reading past the slice. For "a=1;b=2" the cuts fall at 3 and 7.
        // A refused item does not stop the ones after it, and the result is still 0.
        if (i == text.len || text.ptr[i] == item_sep) {
            KV_ParseItem(list, StrSlice{text.ptr + start, i - start}, key_sep);
            start = i + 1;
        }
    }
    return 0;
}

int KV_ParseBySet(KVList *list, StrSlice text, const char *item_seps, char key_sep)
{
    if (!list || !text.ptr || !item_seps) return 0;
    uint32_t start = 0;
    for (uint32_t i = 0; i <= text.len; i++) {
        // strchr also matches the terminator of item_seps, so a NUL byte in the text is excluded
        // first; otherwise it would split an item.
        if (i == text.len || (text.ptr[i] && std::strchr(item_seps, text.ptr[i]))) {
            KV_ParseItem(list, StrSlice{text.ptr + start, i - start}, key_sep);
            start = i + 1;
        }
    }
    return 0;
}

const char *KV_GetValue(KVList *list, const char *key)
{
    if (!list || !key) return nullptr;
    KvEntry *e = _find(list, SLICE_FromStr(key));
    return e ? e->item.value : nullptr;
}

// A null value deletes the key. Otherwise the first match is replaced, even with KV_FLAG_DUP, and
// in an unsorted list the key moves to the end. The old entry goes last, so key and value may be
// strings this list returned.
int KV_SetValue(KVList *list, const char *key, const char *value)
{
    if (!list || !key) return RC_NULL_PARAM;
    KvEntry *old = _find(list, SLICE_FromStr(key));
    if (value) {
        KvEntry *e = _make(list, SLICE_FromStr(key), SLICE_FromStr(value));
        if (!e) return RC_NO_MEMORY;
        _insert(list, e);
    }
    if (old) _remove(list, old);
    return 0;
}

void KV_Del(KVList *list, const char *key)
{
    if (!list || !key) return;
    if (KvEntry *e = _find(list, SLICE_FromStr(key))) _remove(list, e);
}

// The key of prev is read, so its item must still be alive; fetch the next item before deleting
// the current one. A foreign key that matches nothing ends the iteration.
KvItem *KV_GetNext(KVList *list, const KvItem *prev)
{
    if (!list) return nullptr;
    ListNode *n = nullptr;
    if (!prev || !prev->key || !prev->key[0]) {
        n = LIST_First(&list->items);
    } else {
        // A view this list handed out continues from its own item; any other
        // continues behind the first item of that key.
        KvEntry *at = nullptr;
        LIST_FOREACH(&list->items, m)
        {
            // Comparing addresses first lets iteration pass through duplicate keys; a search by
            // key would return to the first of them each time.
            if (&_entry(m)->item == prev) {
                at = _entry(m);
                break;
            }
        }
        if (!at) at = _find(list, SLICE_FromStr(prev->key));
        n = at ? LIST_Next(&at->link) : nullptr;
    }
    return n ? &_entry(n)->item : nullptr;
}

void KV_Walk(KVList *list, void (*fn)(const char *key, const char *value, void *user), void *user)
{
    if (!list || !fn) return;
    LIST_FOREACH_SAFE(&list->items, n, next) fn(_entry(n)->item.key, _entry(n)->item.value, user);
}

int KV_ToString(KVList *list, char item_sep, char key_sep, uint32_t size, char *buf)
{
    if (!list || LIST_IsEmpty(&list->items)) {
        if (buf && size) buf[0] = '\0';  // an empty text rather than stale bytes
        return 0;
    }
    if (!buf || size < 2) return RC_OUT_OF_RANGE;
    uint32_t pos = 0;
    bool first = true;
    LIST_FOREACH(&list->items, n)
    {
        const KvItem &it = _entry(n)->item;
        if (first) {
            pos += static_cast<uint32_t>(BS_SnprintfClamp(buf, size, "%s%c%s", it.key, key_sep, it.value));
            first = false;
            continue;
        }
        // Another item needs room for at least its separator and the terminator. With size 8,
        // "a=1;b=2" fills 7 bytes, so a third item finds 1 left and fails, leaving the earlier
        // text in buf.
        if (size - pos < 2) return RC_OUT_OF_RANGE;
        pos += static_cast<uint32_t>(
            BS_SnprintfClamp(buf + pos, size - pos, "%c%s%c%s", item_sep, it.key, key_sep, it.value));
    }
    return 0;
}
