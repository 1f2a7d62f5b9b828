// Text helpers, part one: the decimal parser, splitting at a character and
// copies into new memory. The rest is in base/txt_utl.h.
#pragma once

#include "base/str_slice.h"

#include <cstdint>

// An optional '-' and at least one decimal digit, nothing else. The value is
// what a 32-bit strtoul gives: '-' negates modulo 2^32 and anything above
// 4294967295 gives 4294967295. 0; -4 (recorded) for NULL or ""; -7 for any
// other text, with *out untouched.
int TXT_Atoui(const char *text, uint32_t *out);
// The value, or 0 when TXT_Atoui fails.
uint32_t TXT_AtouiValue(const char *text);

// SLICE_SplitByChar / SLICE_SplitBySet over a whole NUL-terminated text.
void TXT_SplitByChar(const char *text, char ch, StrSlice *head, StrSlice *rest);
void TXT_SplitBySet(const char *text, const char *set, StrSlice *head, StrSlice *rest);

// A copy from MEM_Malloc, or NULL for NULL or on no memory.
char *TXT_Strdup(const char *text);
