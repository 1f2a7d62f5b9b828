/*
 * Keeps an ordered list of name and value pairs, parsed from header-like or form text. The parsers
 * differ only in separator and copy function: MIME_ParseText cuts the text into pairs and
 * MIME_AddParam trims, copies and appends each one. Items and strings come from the list's own
 * pool, so MIME_Destroy releases them together and pointers from MIME_GetValue or MIME_GetNext end
 * with it.
 */
#include "sys/mime_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "sys/http_head_parse.h"

#include <cstdio>
#include <cstring>

namespace {

const char kSrc[] = "mime_utl";
const char kBlanks[] = " \t";

// Null is passed through, so the end of the list reaches callers as a null item wherever node lies
// in MimeParam.
MimeParam *_item_of(ListNode *node) { return node ? LIST_ENTRY(node, MimeParam, node) : nullptr; }

char *_copy(MemPool *pool, const char *text, size_t length)
{
    auto *s = static_cast<char *>(MEMPOOL_Alloc(pool, length + 1));
    if (!s) return nullptr;
    if (length) std::memcpy(s, text, length);
    s[length] = '\0';
    return s;
}

}  // namespace

char *MIME_CopyValue(MimeList *list, const char *text, uint32_t length)
{
    if (!list || !text) return nullptr;
    // Stops at a zero byte within length, whereas MIME_CopyRaw below copies all length bytes,
    // zeros included.
    return _copy(list->pool, text, strnlen(text, length));
}

char *MIME_CopyRaw(MimeList *list, const char *text, uint32_t length)
{
    if (!list || !text) return nullptr;
    return _copy(list->pool, text, length);
}

char *MIME_CopyUrlDecoded(MimeList *list, const char *text, uint32_t length)
{
    return list ? HTTP_UrlDecode(list->pool, text, length) : nullptr;
}

char *MIME_CopyFormDecoded(MimeList *list, const char *text, uint32_t length)
{
    return list ? HTTP_FormDecode(list->pool, text, length) : nullptr;
}

// Strips every quote at both ends, paired or not, and leaves inner ones: ""a"b" becomes a"b. Text
// of quotes alone gives an empty string, since e never falls below s.
char *MIME_CopyUnquoted(MimeList *list, const char *text, uint32_t length)
{
    if (!list || !text) return nullptr;
    uint32_t s = 0, e = length;
    while (s < e && text[s] == '"') s++;
    while (e > s && text[e - 1] == '"') e--;
    return _copy(list->pool, text + s, e - s);
}

MimeList *MIME_Create()
{
    auto *list = static_cast<MimeList *>(MEM_Malloc(sizeof(MimeList), kSrc, __LINE__));
    if (!list) return nullptr;
    std::memset(list, 0, sizeof(*list));
    list->pool = MEMPOOL_Create(0);
    if (!list->pool) {
        MEM_Free(list, kSrc, __LINE__);
        return nullptr;
    }
    LIST_Init(&list->items);
    return list;
}

void MIME_Destroy(MimeList *list)
{
    if (!list) return;
    MEMPOOL_Destroy(list->pool);
    MEM_Free(list, kSrc, __LINE__);
}

// Appends without looking for an equal name, so duplicates can stand side by side. The copier must
// allocate from the list's pool, because a dropped item's strings are given back to it. It is
// applied to the name as well as the value.
int MIME_AddParam(MimeList *list, const char *name, uint32_t name_len, const char *value, uint32_t value_len,
                  MimeCopyFunc copier)
{
    if (!list || !name) return RC_ERROR;
    if (!copier) copier = MIME_CopyValue;
    uint32_t nlen = 0, vlen = 0;
    const char *n = HTTP_Trim(name, name_len, kBlanks, &nlen);
    // A blank name counts as success with nothing added; MIME_SetValue has to detect this itself.
    if (nlen == 0) return 0;
    const char *v = value ? HTTP_Trim(value, value_len, kBlanks, &vlen) : nullptr;

    auto *item = static_cast<MimeParam *>(MEMPOOL_Alloc(list->pool, sizeof(MimeParam)));
    if (!item) return RC_ERROR;
    std::memset(item, 0, sizeof(*item));
    item->name = copier(list, n, nlen);
    // A failed name copy leaves value null too, so the one test below catches either failure. An
    // empty value bypasses the copier.
    item->value = !item->name ? nullptr : vlen ? copier(list, v, vlen) : _copy(list->pool, "", 0);
    if (!item->value) {
        MEMPOOL_Free(list->pool, item->name);
        MEMPOOL_Free(list->pool, item);
        return RC_ERROR;
    }
    // A name that decodes to nothing ("%00") cannot be looked up: drop it.
    if (!item->name[0]) {
        MEMPOOL_Free(list->pool, item->name);
        MEMPOOL_Free(list->pool, item->value);
        MEMPOOL_Free(list->pool, item);
        return 0;
    }
    LIST_Append(&list->items, &item->node);
    list->count++;
    return 0;
}

// With ';' the text "a=1;;=x;b" gives a with 1 and b with an empty value; the empty piece and the
// one without a name are skipped. Only the first '=' splits, so "k=a=b" has the value a=b. On
// failure the pairs already added stay in the list.
int MIME_ParseText(MimeList *list, const char *text, char separator, MimeCopyFunc copier)
{
    if (!list || !text) return RC_ERROR;
    const char *p = text;
    while (*p) {
        const char *e = std::strchr(p, separator);
        if (!e) e = p + std::strlen(p);
        const auto len = static_cast<uint32_t>(e - p);
        if (len && *p != '=') {
            const char *eq = static_cast<const char *>(std::memchr(p, '=', len));
            int rc = eq ? MIME_AddParam(list, p, static_cast<uint32_t>(eq - p), eq + 1,
                                        static_cast<uint32_t>(e - eq - 1), copier)
                        : MIME_AddParam(list, p, len, "", 0, copier);
            if (rc != 0) return RC_ERROR;
        }
        // The last piece ends at the terminator, and stepping past it would read beyond the text.
        if (!*e) break;
        p = e + 1;
    }
    return 0;
}

int MIME_ParseBySep(MimeList *list, char separator, const char *text)
{
    return MIME_ParseText(list, text, separator, MIME_CopyValue);
}

int MIME_ParseUrlParams(MimeList *list, const char *text)
{
    return MIME_ParseText(list, text, ';', MIME_CopyUrlDecoded);
}
// Cutting comes before decoding, so an encoded %26 stays part of its value instead of starting a
// new pair.
int MIME_ParseForm(MimeList *list, const char *text) { return MIME_ParseText(list, text, '&', MIME_CopyFormDecoded); }
int MIME_ParseRaw(MimeList *list, const char *text) { return MIME_ParseText(list, text, ';', MIME_CopyRaw); }

// The leading word has no name of its own, so one is put in front: form-data; name="f" is parsed
// as Disposition-Type=form-data; name="f" and gives the values form-data and f.
int MIME_ParseDisposition(MimeList *list, const char *text)
{
    if (!list || !text) return RC_ERROR;
    static const char kType[] = "Disposition-Type=";
    const size_t n = std::strlen(text);
    // sizeof(kType) already counts a terminator, so this fits both texts and one final zero.
    auto *joined = static_cast<char *>(MEMPOOL_Alloc(list->pool, sizeof(kType) + n));
    if (!joined) return RC_ERROR;
    std::memcpy(joined, kType, sizeof(kType) - 1);
    std::memcpy(joined + sizeof(kType) - 1, text, n + 1);
    int rc = MIME_ParseText(list, joined, ';', MIME_CopyUnquoted);
    MEMPOOL_Free(list->pool, joined);
    return rc;
}

// Adds the new item before unlinking an old one, so a failed allocation leaves the old value in
// place. The replaced name moves to the end of the list.
int MIME_SetValue(MimeList *list, const char *name, const char *value)
{
    if (!list || !name) return RC_NULL_PARAM;
    if (!value) value = "";
    ListNode *before = LIST_Last(&list->items);
    if (MIME_AddParam(list, name, static_cast<uint32_t>(std::strlen(name)), value,
                      static_cast<uint32_t>(std::strlen(value)), MIME_CopyValue) != 0)
        return RC_ERROR;
    ListNode *added = LIST_Last(&list->items);
    if (added == before) return 0;  // an empty name adds nothing
    // Compares with the stored name, which has been trimmed, and not with the caller's text.
    const char *stored = _item_of(added)->name;
    LIST_FOREACH(&list->items, node)
    {
        if (node == added) break;
        if (std::strcmp(_item_of(node)->name, stored) == 0) {
            LIST_Unlink(node);  // its memory stays in the pool
            list->count--;
            // Leaving at once keeps the loop from following links of the node just unlinked.
            break;
        }
    }
    return 0;
}

// The first match wins and case counts. Null means absent, while a name given without a value
// returns an empty string.
const char *MIME_GetValue(const MimeList *list, const char *name)
{
    if (!list || !name || list->count == 0) return nullptr;
    LIST_FOREACH(&list->items, node)
    {
        const MimeParam *p = _item_of(node);
        if (std::strcmp(p->name, name) == 0) return p->value;
    }
    return nullptr;
}

MimeParam *MIME_GetNext(const MimeList *list, const MimeParam *item)
{
    if (!list) return nullptr;
    if (!item) return _item_of(LIST_First(&list->items));
    return _item_of(LIST_Next(&item->node));
}

// Moves the nodes without copying, so their memory still belongs to the pool of src: src must not
// be destroyed while dst is in use. Equal names are not merged.
void MIME_Merge(MimeList *dst, MimeList *src)
{
    if (!dst || !src || dst == src) return;
    LIST_Splice(&dst->items, &src->items);
    dst->count += src->count;
    src->count = 0;
}

// A null list prints nothing, as MIME_GetNext returns null for it.
void MIME_Show(const MimeList *list)
{
    for (MimeParam *p = MIME_GetNext(list, nullptr); p; p = MIME_GetNext(list, p))
        std::printf("%s:%s\n", p->name, p->value);
}
