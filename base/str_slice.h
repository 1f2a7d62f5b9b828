// Views of text that is not NUL-terminated, and the parsing vocabulary over them.
//
// A slice never owns its text. {NULL, 0} means "no text" (for example the
// rest of a split that found no separator). Input slices are taken by value,
// so an out slice may be the very variable that was passed in, which lets a
// loop walk a list: SLICE_SplitByChar(list, ',', &item, &list).
#pragma once

#include <cstddef>
#include <cstdint>

struct StrSlice {
    const char *ptr;
    uint32_t len;
};

// Walk state over 'key=value' items.
struct SliceKvIter {
    StrSlice key;
    StrSlice value;
    StrSlice rest;
};

inline StrSlice SLICE_Make(const char *ptr, uint32_t len) { return StrSlice{ptr, len}; }
// A whole NUL-terminated text; NULL gives {NULL, 0}.
StrSlice SLICE_FromStr(const char *text);
inline bool SLICE_IsEmpty(StrSlice s) { return s.len == 0; }

// Searching and trimming.
// Out slice without leading/trailing characters of `set`; returns its length.
uint32_t SLICE_Trim(StrSlice slice, const char *set, StrSlice *out);
// First `ch` in the slice; a NUL inside the slice ends the search.
const char *SLICE_FindChar(StrSlice slice, char ch);
// Last `ch` in the slice; NULs do not stop it.
const char *SLICE_FindLastChar(StrSlice slice, char ch);
const char *SLICE_FindStr(StrSlice slice, const char *text);
// Drops one leading and, independently, one trailing quote (" or ') from the slice itself.
void SLICE_StripQuotes(StrSlice *slice);

// Splitting; the source text is never modified.
// head = before the first `ch`, rest = after it; without `ch`, head = all and rest = {NULL, 0}.
void SLICE_SplitByChar(StrSlice slice, char ch, StrSlice *head, StrSlice *rest);
// The same at the first byte found in `set` (NULs inside the slice are bytes like others).
void SLICE_SplitBySet(StrSlice slice, const char *set, StrSlice *head, StrSlice *rest);
// Items between `ch` separators (empty ones kept, no empty last item), at most max.
uint32_t SLICE_SplitAll(StrSlice slice, char ch, StrSlice *out, uint32_t max);

// Comparing: bytes as signed 8-bit values, then the longer slice is the greater (+1/-1).
int SLICE_Compare(StrSlice a, StrSlice b);
int SLICE_CompareStr(StrSlice slice, const char *text);
int SLICE_CompareNoCase(StrSlice a, StrSlice b);
int SLICE_CompareStrNoCase(StrSlice slice, const char *text);

// Conversion and copying.
// At most size - 1 bytes and a NUL; size must be at least 1. A NULL slice gives "".
char *SLICE_ToStr(StrSlice slice, size_t size, char *buf);
// As SLICE_ToStr, but size 0 writes nothing.
char *SLICE_CopyToBuf(StrSlice slice, char *buf, size_t size);
// Copies the slice behind builder's text and returns the new length; no bound, no NUL.
uint32_t SLICE_Append(StrSlice *builder, StrSlice slice);
// strtoull of the first 31 characters at most; 0 for a NULL or empty slice.
uint64_t SLICE_ToUint64(StrSlice slice, int base);
// TXT_Atoui / TXT_XAtoui of the first 127 characters at most, with their result codes.
int SLICE_Atoui(StrSlice slice, uint32_t *out);
uint32_t SLICE_GetUint(StrSlice slice);
int SLICE_XAtoui(StrSlice slice, uint32_t *out);
// Text after the last '.'; -1 and {NULL, 0} when empty, without '.', or ending with '.'.
int SLICE_GetExt(StrSlice slice, StrSlice *ext);
// Deletes every CR and LF inside the slice's text in place and shortens the slice.
void SLICE_RemoveCRLF(StrSlice *slice);

// Separated lists ('a,b,c').
const char *SLICE_FindToken(StrSlice list, char separator, StrSlice token);
// Rebuilds the list's text in place without every item equal to token.
void SLICE_DelToken(StrSlice *list, char separator, StrSlice token);
// 0 and rest = text after the first separator when the text before it is `name`
// and that rest is not empty; else -1 and rest = {NULL, 0}.
int SLICE_MatchKey(StrSlice slice, char separator, const char *name, StrSlice *rest);
void SLICE_IterInit(StrSlice list, SliceKvIter *iter);
// Splits off the next item into key and value; NULL when nothing remains.
SliceKvIter *SLICE_IterNextKV(SliceKvIter *iter, char item_separator, char key_separator);
typedef void (*SliceKvFunc)(StrSlice key, StrSlice value, void *user);
// Calls function for every item whose key is not empty; 0.
int SLICE_WalkKV(StrSlice list, char item_separator, char key_separator, SliceKvFunc function, void *user);
