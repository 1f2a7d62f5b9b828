// Number ranges written as text ("1-5,8,10/12", "ff00/8") and lists of ranges.
#pragma once

#include "base/list_utl.h"
#include "base/str_slice.h"

#include <cstdint>

// Both ends belong to the range. Ranges order by low, then high (signed).
struct NumRange {
    ListNode node;
    int64_t low;
    int64_t high;
};

struct NumList {
    ListHead ranges;  // of NumRange
};

// One element: a number, or two joined by '-' or '/' (split at the first of
// them), blanks around each ignored, each read by TXT_Atoui. A missing second
// number means a single value. 0, or -1 (recorded) for an empty or bad first
// number, a bad second number, or a second below the first.
int NumList_ParseElement(StrSlice element, uint32_t *low, uint32_t *high);
// A hexadecimal number, optionally '/' and a decimal bit count c: only the top
// c bits of the 64-bit value are kept. Without a count (or with c >= 64) the
// count is 64 and the value is whole. 0, or -1 (recorded) for an empty number.
int NumList_ParseHexPrefix(StrSlice text, uint64_t *value, uint8_t *bits);

void NumList_Init(NumList *list);
// Frees every range.
void NumList_Clear(NumList *list);
// Appends without any check or merge; 0 or -10 (recorded).
int NumList_AddRange(NumList *list, int64_t low, int64_t high);
NumRange *NumList_Find(NumList *list, int64_t low, int64_t high);
// Frees the range with exactly these ends, if there is one; 0.
int NumList_DelRange(NumList *list, int64_t low, int64_t high);
void NumList_Remove(NumList *list, NumRange *range);
// Adds one range per ','-separated element in text order. Bad elements are
// skipped and the good ones still added; the result is the OR of the element
// results (0 when all were added). An empty text is one empty element.
int NumList_Parse(NumList *list, const char *text);
int NumList_ParseSlice(NumList *list, StrSlice text);
// Moves all ranges of b to the end of a.
void NumList_Splice(NumList *a, NumList *b);
void NumList_Sort(NumList *list);
// Sorts, then drops ranges covered by earlier ones and cuts the start of
// ranges that overlap an earlier one, so no two ranges overlap.
void NumList_RemoveOverlap(NumList *list);
// NumList_RemoveOverlap, then joins ranges that follow each other directly.
void NumList_Merge(NumList *list);
// 1 when some range holds value (widened with its sign), else 0.
int NumList_Contains(const NumList *list, int32_t value);
