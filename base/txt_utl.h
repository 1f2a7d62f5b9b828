// Text helpers over NUL-terminated text: numbers, tokens, bounded copies,
// trimming, searching, lines, replacing, case, editing, character classes.
//
// Blanks are space, tab, CR and LF (not vertical tab or form feed). Search
// helpers return char * into the caller's text, as strchr does.
#pragma once

#include "base/txt_lib.h"

#include <cstddef>
#include <cstdint>

struct HStack;

// Numbers (0 or a negative code; out values are written only on success).
// TXT_Atoui, but a text longer than 10 characters gives -8 (recorded).
int TXT_AtouiWithCheck(const char *text, uint32_t *out);
// An optional '-' and digits, clamped to the signed 64-bit range; -4 for NULL
// or "", -1 for any other text (both recorded).
int TXT_Atoll(const char *text, int64_t *out);
// A 32-bit strtoul in base 16 without any check of the text; -4 for NULL or "".
int TXT_XAtoui(const char *text, uint32_t *out);
// A 32-bit strtol (clamped to the 32-bit long range of the target).
long TXT_Strtol(const char *text, int base);

// Tokens (the text is modified: the delimiter ending a token becomes NUL).
// Skips runs of delimiters; the max-th token keeps the rest of the text unsplit.
int TXT_Split(char *text, const char *set, char **tokens, int max);
int TXT_CountTokens(const char *text, const char *set);
// Splits at every delimiter, keeping empty tokens.
int TXT_SplitEach(char *text, const char *set, char **tokens, int max);
// The tokens of TXT_Split pushed into a new growable stack; NULL for "" or on failure.
HStack *TXT_SplitToStack(char *text, const char *set);

// Bounded copies.
// At most size - 1 characters and always a NUL (nothing for size 0); returns strlen(src).
size_t TXT_Strlcpy(char *dst, const char *src, size_t size);
// Returns the length it tried to create; size + strlen(src) when dst has no NUL within size.
size_t TXT_Strlcat(char *dst, const char *src, size_t size);
int TXT_Strcpy(char *dst, const char *src);
char *TXT_Reverse(const char *src, char *dst);
// Copies src with a backslash before every character of `set`. Returns dst, or
// NULL when the result does not fit in size - 1 characters; dst is NUL-terminated
// either way (when size > 0).
char *TXT_Escape(const char *src, const char *set, char *dst, size_t size);
// Copies src writing CR LF for a lone LF, at most size - 1 characters, NUL-terminated.
char *TXT_LfToCrLf(const char *src, char *dst, size_t size);

// Trimming and blanks.
// First non-blank character; a NUL is stored after the last non-blank one.
char *TXT_Trim(char *text);
// Moves the text over its leading blanks and clears trailing blanks; returns text.
char *TXT_TrimInPlace(char *text);
char *TXT_RemoveBlanks(char *text);
// First non-blank among the first len characters, NULL when none.
char *TXT_SkipBlanks(const char *text, size_t len);
// First of the first len characters not in set (text + len when all are); NULL for NULL args.
char *TXT_SkipChars(const char *text, size_t len, const char *set);
// Length left after dropping characters of set from the end.
size_t TXT_TrimRightLen(const char *text, size_t len, const char *set);
char *TXT_TrimSet(char *text, const char *set);
// First character not in set, and in *out_len the length up to the last such character.
char *TXT_TrimSetN(const char *text, size_t len, const char *set, size_t *out_len);
char *TXT_CopyTrimmed(const char *src, char *dst);
char *TXT_CopyNoBlanks(const char *src, char *dst);
char *TXT_RemoveCRLF(char *text);

// Searching.
// First ch among the first n characters, stopping at the NUL (a NUL ch finds it).
char *TXT_Strnchr(const char *text, int ch, size_t n);
char *TXT_StrnRchr(const char *text, int ch, size_t len);
char *TXT_Strrchr(const char *text, int ch);
// First of the first len bytes in set (bytes behind a NUL are examined too).
char *TXT_StrnPbrk(const char *text, size_t len, const char *set);
char *TXT_Strpbrk(const char *text, const char *set);
// First place where all of str lies inside buf[0, len), compared as bytes.
char *TXT_Strnstr(const char *buf, const char *str, size_t len);
// Case-insensitive, and a NUL in buf ends the search.
char *TXT_StrnCaseStr(const char *buf, const char *str, size_t len);
// The last n characters of text when they equal the first n of tail, else NULL.
char *TXT_EndsWith(const char *text, const char *tail, size_t n);
// The n-th occurrence of ch (n 0 gives text itself), NULL when fewer.
char *TXT_StrchrNth(const char *text, int ch, int n);
int TXT_CountChar(const char *text, int ch);
// 1 when text begins with the first n characters of word followed by delimiter or its end.
int TXT_IsPrefixWord(const char *text, const char *word, size_t n, int delimiter);
size_t TXT_GetSamePrefixLen(const char *a, const char *b);
// Matches the first open character of pair ("{}") with its closing one within
// len characters (a NUL also ends the text). 0; -1 (recorded) for a close
// before any open; -20 when the match is not complete.
int TXT_FindBracket(const char *text, size_t len, const char *pair, char **open, char **close);

// Lines.
// The line ends at the first LF, else the first CR; len excludes a CR before
// the LF; next is NULL when nothing follows. 0.
int TXT_GetLine(const char *text, size_t *len, int *found, char **next);
// The same within n bytes, LF only; next is NULL when no byte within n
// follows the LF or that byte is a NUL.
int TXT_GetLineN(const char *buf, size_t n, size_t *len, int *found, char **next);

// Replacing and removing.
// Replaces every occurrence, repeating on the result while occurrences remain
// (so "  " by " " collapses blank runs). A replacement holding the pattern
// gets one pass. dst may be src. Returns dst; NULL when a scratch copy could
// not be had (dst then holds the last complete pass).
char *TXT_Replace(const char *src, const char *pattern, const char *replacement, char *dst, size_t size);
char *TXT_RemoveAll(const char *src, const char *pattern, char *dst, size_t size);
char *TXT_RemoveFirst(const char *src, const char *pattern, char *dst, size_t size);
// Copies text dropping each pattern with the rest of its line and the line
// end; out needs strlen(text) + 1 bytes.
char *TXT_DeleteToLineEnd(const char *text, const char *pattern, char *out);
char *TXT_ReplaceChar(char *text, char a, char b);

// Case: 0, or -11 (recorded) for NULL.
int TXT_Lower(char *text);
int TXT_Upper(char *text);

// Line editing: 1 when done, 0 when pos is out of the text.
int TXT_InsertChar(char *text, size_t pos, char ch);
int TXT_DeleteChar(char *text, size_t pos);

// Random strings, drawn through RANDOM_GetBelow (the system's cryptographic source).
// One of the 89 characters: A-Z, a-z, 0-9, then ~!@#$%^*()<>[]{}_+=-|\/,.: and the backquote.
char TXT_RandChar();
// size - 1 characters of that alphabet and a NUL; nothing for size 0.
void TXT_RandString(char *buf, size_t size);
// size - 1 characters of A-Z, a-z, 0-9 and a NUL; nothing for size 0.
void TXT_RandAlnum(char *buf, size_t size);
// size - 1 characters drawn uniformly from alphabet and a NUL (an empty alphabet gives "").
void TXT_RandStringOf(const char *alphabet, char *buf, size_t size);
char TXT_RandCharOf(const char *alphabet);

// Character classes over text[0, len).
int TXT_IsHostChars(const char *text, size_t len);                // digits, letters, '-', '.'; 1 for len 0
int TXT_IsInteger(const char *text, size_t len);                  // optional '-' then digits; 0 for len 0
int TXT_IsAlnum(const char *text, size_t len);                    // 0 for len 0
int TXT_AllInSet(const char *text, size_t len, const char *set);  // 1 for len 0

// Binary digits without leading zeros, padded with '0' to `minimum` (0..64);
// buf needs 65 bytes.
char *TXT_U64ToBin(uint64_t value, int minimum, char *buf);
