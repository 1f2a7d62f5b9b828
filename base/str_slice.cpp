/*
 * Cuts, searches, compares and converts text held as a pointer and a length, so no NUL is needed
 * at its end. Splitting and trimming copy nothing: the results point into the caller's text and
 * are valid only as long as it is. A null pointer differs from an empty slice: a split returns a
 * null rest when the separator is absent, and the token loops end on that. Number parsing first
 * copies into a local buffer, because the parsers take NUL-terminated text. Appending, removing
 * line ends and deleting tokens write through the slice's pointer, so those need writable memory.
 */
#include "base/str_slice.h"

#include "base/txt_utl.h"

#include <cstdlib>
#include <cstring>

namespace {

int _lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int _compare(StrSlice a, StrSlice b, bool nocase)
{
    uint32_t n = a.len < b.len ? a.len : b.len;
    for (uint32_t i = 0; i < n; i++) {
        int x, y;
        // Bytes are unsigned in this branch, so 0x80..0xFF order after ASCII, the reverse of the
        // case-sensitive one.
        if (nocase) {
            x = _lower(static_cast<unsigned char>(a.ptr[i]));
            y = _lower(static_cast<unsigned char>(b.ptr[i]));
        } else {
            // Signed bytes, so 0x80..0xFF order before ASCII.
            x = static_cast<signed char>(a.ptr[i]);
            y = static_cast<signed char>(b.ptr[i]);
        }
        if (x != y) return x - y;
    }
    // With the shared part equal the longer slice is greater, so "ab" comes before "abc". Only the
    // sign of the result has meaning, as a differing byte returns the plain difference.
    if (a.len == b.len) return 0;
    return a.len > b.len ? 1 : -1;
}

// Copies at most `limit` characters of the slice into buf as a NUL-terminated text.
char *_to_local(StrSlice s, char *buf, uint32_t limit)
{
    // buf must have room for limit + 1 bytes. A null slice gives an empty text.
    uint32_t n = s.ptr ? (s.len < limit ? s.len : limit) : 0;
    if (n) std::memcpy(buf, s.ptr, n);
    buf[n] = '\0';
    return buf;
}

}  // namespace

StrSlice SLICE_FromStr(const char *text)
{
    if (!text) return StrSlice{nullptr, 0};
    size_t n = std::strlen(text);
    return StrSlice{text, n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n)};
}

uint32_t SLICE_Trim(StrSlice slice, const char *set, StrSlice *out)
{
    if (!slice.ptr) {
        *out = StrSlice{nullptr, 0};
        return 0;
    }
    const char *start = TXT_SkipChars(slice.ptr, slice.len, set);
    uint32_t skipped = static_cast<uint32_t>(start - slice.ptr);
    // The right trim counts from the new start, so the characters skipped on the left have to come
    // off the length first.
    uint32_t len = static_cast<uint32_t>(TXT_TrimRightLen(start, slice.len - skipped, set));
    *out = StrSlice{start, len};
    return len;
}

const char *SLICE_FindChar(StrSlice slice, char ch)
{
    if (!slice.ptr) return nullptr;
    return TXT_Strnchr(slice.ptr, ch, slice.len);
}

const char *SLICE_FindLastChar(StrSlice slice, char ch)
{
    if (!slice.ptr) return nullptr;
    // Counting from len down to 1 and reading at i - 1 keeps the unsigned index from wrapping
    // below 0, also for an empty slice.
    for (uint32_t i = slice.len; i > 0; i--)
        if (slice.ptr[i - 1] == ch) return slice.ptr + i - 1;
    return nullptr;
}

const char *SLICE_FindStr(StrSlice slice, const char *text)
{
    if (!slice.ptr) return nullptr;
    return TXT_Strnstr(slice.ptr, text, slice.len);
}

void SLICE_StripQuotes(StrSlice *slice)
{
    if (!slice->ptr || slice->len == 0) return;
    if (slice->ptr[0] == '"' || slice->ptr[0] == '\'') {
        slice->ptr++;
        slice->len--;
    }
    // The ends are checked separately, so the quotes needn't match or come in pairs. The length is
    // tested again because a slice of a single quote is already empty by now.
    if (slice->len > 0 && (slice->ptr[slice->len - 1] == '"' || slice->ptr[slice->len - 1] == '\'')) slice->len--;
}

namespace {

// The separator belongs to neither part. "a," gives the head "a" and an empty rest with a pointer,
// while "a" gives a null rest. The slice is passed by value, so callers may pass the same object
// as the source and as rest.
void _split_at(StrSlice slice, const char *sep, StrSlice *head, StrSlice *rest)
{
    if (!sep) {
        *head = slice;
        *rest = StrSlice{nullptr, 0};
        return;
    }
    uint32_t at = static_cast<uint32_t>(sep - slice.ptr);
    *head = StrSlice{slice.ptr, at};
    *rest = StrSlice{sep + 1, slice.len - at - 1};
}

}  // namespace

void SLICE_SplitByChar(StrSlice slice, char ch, StrSlice *head, StrSlice *rest)
{
    _split_at(slice, SLICE_FindChar(slice, ch), head, rest);
}

void SLICE_SplitBySet(StrSlice slice, const char *set, StrSlice *head, StrSlice *rest)
{
    const char *sep = slice.ptr ? TXT_StrnPbrk(slice.ptr, slice.len, set) : nullptr;
    _split_at(slice, sep, head, rest);
}

// Ends when the rest is empty, so a trailing separator adds no item: "a,,b," gives "a", "" and
// "b". A result equal to max can mean that text was left unsplit.
uint32_t SLICE_SplitAll(StrSlice slice, char ch, StrSlice *out, uint32_t max)
{
    uint32_t n = 0;
    StrSlice rest = slice;
    while (rest.len > 0 && n < max) SLICE_SplitByChar(rest, ch, &out[n++], &rest);
    return n;
}

int SLICE_Compare(StrSlice a, StrSlice b) { return _compare(a, b, false); }
int SLICE_CompareStr(StrSlice slice, const char *text) { return _compare(slice, SLICE_FromStr(text), false); }
int SLICE_CompareNoCase(StrSlice a, StrSlice b) { return _compare(a, b, true); }
int SLICE_CompareStrNoCase(StrSlice slice, const char *text) { return _compare(slice, SLICE_FromStr(text), true); }

char *SLICE_ToStr(StrSlice slice, size_t size, char *buf)
{
    // With no room even for a NUL the buffer is left untouched; otherwise the text is cut to size
    // - 1 characters.
    if (size == 0) return buf;
    size_t cap = size - 1;
    uint32_t limit = cap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cap);
    return _to_local(slice, buf, limit);
}

char *SLICE_CopyToBuf(StrSlice slice, char *buf, size_t size) { return SLICE_ToStr(slice, size, buf); }

uint32_t SLICE_Append(StrSlice *builder, StrSlice slice)
{
    // The builder knows no capacity, so the caller must make sure the addition fits. memmove
    // allows the slice to overlap the target, and no NUL is added.
    if (slice.ptr && slice.len) std::memmove(const_cast<char *>(builder->ptr) + builder->len, slice.ptr, slice.len);
    builder->len += slice.len;
    return builder->len;
}

uint64_t SLICE_ToUint64(StrSlice slice, int base)
{
    if (!slice.ptr || slice.len == 0) return 0;
    char local[32];
    // Only the first 31 characters take part, and strtoull stops at the first one that is no digit
    // of the base.
    return std::strtoull(_to_local(slice, local, 31), nullptr, base);
}

int SLICE_Atoui(StrSlice slice, uint32_t *out)
{
    char local[128];
    return TXT_Atoui(_to_local(slice, local, 127), out);
}

uint32_t SLICE_GetUint(StrSlice slice)
{
    uint32_t v = 0;
    // A failed parse and a real 0 look the same here; SLICE_Atoui tells them apart.
    return SLICE_Atoui(slice, &v) == 0 ? v : 0;
}

int SLICE_XAtoui(StrSlice slice, uint32_t *out)
{
    char local[128];
    return TXT_XAtoui(_to_local(slice, local, 127), out);
}

int SLICE_GetExt(StrSlice slice, StrSlice *ext)
{
    const char *dot = SLICE_FindLastChar(slice, '.');
    // A dot at the very end counts as no extension: "a.tar.gz" gives "gz", but "name." fails.
    if (!dot || dot == slice.ptr + slice.len - 1) {
        *ext = StrSlice{nullptr, 0};
        return -1;
    }
    *ext = StrSlice{dot + 1, static_cast<uint32_t>(slice.ptr + slice.len - dot - 1)};
    return 0;
}

void SLICE_RemoveCRLF(StrSlice *slice)
{
    if (!slice->ptr) return;
    char *text = const_cast<char *>(slice->ptr);
    // The write index never passes the read index, so the text can be compacted in place. Bytes
    // behind the new length keep their old content.
    uint32_t o = 0;
    for (uint32_t i = 0; i < slice->len; i++)
        if (text[i] != '\r' && text[i] != '\n') text[o++] = text[i];
    slice->len = o;
}

const char *SLICE_FindToken(StrSlice list, char separator, StrSlice token)
{
    if (!list.ptr) return nullptr;
    StrSlice rest = list, item;
    // Tests the pointer rather than the length, so that an empty item behind a trailing separator
    // is still compared.
    while (rest.ptr) {
        SLICE_SplitByChar(rest, separator, &item, &rest);
        if (SLICE_Compare(item, token) == 0) return item.ptr;
    }
    return nullptr;
}

void SLICE_DelToken(StrSlice *list, char separator, StrSlice token)
{
    if (!list->ptr) {
        list->len = 0;
        return;
    }
    // Items are written back no further than they were read, so in place is safe.
    char *text = const_cast<char *>(list->ptr);
    uint32_t o = 0;
    StrSlice rest = *list, item;
    while (rest.ptr) {
        SLICE_SplitByChar(rest, separator, &item, &rest);
        if (SLICE_Compare(item, token) == 0) continue;
        // The separator is written ahead of an item and only when something precedes it, so
        // deleting the first or last item leaves no stray one: "a,b,c" without "c" becomes "a,b".
        if (o > 0) text[o++] = separator;
        if (item.len) std::memmove(text + o, item.ptr, item.len);
        o += item.len;
    }
    list->len = o;
}

int SLICE_MatchKey(StrSlice slice, char separator, const char *name, StrSlice *rest)
{
    StrSlice head, tail;
    SLICE_SplitByChar(slice, separator, &head, &tail);
    // Both a missing separator and an empty remainder count as no match, so "key" and "key=" fail
    // while "key=1" yields "1".
    if (tail.ptr && tail.len > 0 && SLICE_CompareStr(head, name) == 0) {
        *rest = tail;
        return 0;
    }
    *rest = StrSlice{nullptr, 0};
    return -1;
}

void SLICE_IterInit(StrSlice list, SliceKvIter *iter)
{
    iter->key = StrSlice{nullptr, 0};
    iter->value = StrSlice{nullptr, 0};
    iter->rest = list;
}

SliceKvIter *SLICE_IterNextKV(SliceKvIter *iter, char item_separator, char key_separator)
{
    if (!iter->rest.ptr || iter->rest.len == 0) return nullptr;
    StrSlice item;
    // Storing the remainder back in the iterator is what moves it forward. An item without the key
    // separator becomes a key with a null value: "a=1;b" yields a with 1, then b with null.
    SLICE_SplitByChar(iter->rest, item_separator, &item, &iter->rest);
    SLICE_SplitByChar(item, key_separator, &iter->key, &iter->value);
    return iter;
}

int SLICE_WalkKV(StrSlice list, char item_separator, char key_separator, SliceKvFunc function, void *user)
{
    SliceKvIter it;
    SLICE_IterInit(list, &it);
    // Items with an empty key are passed over, and the callback has no way to end the walk early.
    while (SLICE_IterNextKV(&it, item_separator, key_separator))
        if (it.key.len > 0) function(it.key, it.value, user);
    return 0;
}
