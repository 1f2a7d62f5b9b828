// Growable NUL-terminated text kept in a VBuf whose length counts the NUL:
// the empty string has length 1 (a length of 0 also reads as empty).
// Growth doubles the capacity.
#pragma once

#include "base/vbuf_utl.h"

#include <cstdint>

typedef VBuf VBufString;

VBufString *STRING_Create();                       // holds the empty string; null when out of memory
int STRING_Delete(VBufString *str);                // 0; null is accepted
uint64_t STRING_GetLength(const VBufString *str);  // without the NUL
const char *STRING_Get(const VBufString *str);
// 0 or -10; on failure the text is as it was.
int STRING_Append(VBufString *str, const char *text);
int STRING_Set(VBufString *str, const char *text);
int STRING_Clear(VBufString *str);  // keeps the block
int STRING_AppendString(VBufString *str, const VBufString *other);
int STRING_Copy(VBufString *dst, const VBufString *src);
// Byte difference at the first differing position, NULs included; 0 when equal.
int STRING_CompareText(const VBufString *str, const char *text);
int STRING_Compare(const VBufString *a, const VBufString *b);
// Removes the first n bytes by moving the rest to the block start.
int STRING_DropHead(VBufString *str, uint64_t n);
