// Byte-array helpers: pattern search (plain, case-insensitive, streaming and
// quick search with a skip table), hex dumps, small manipulations, the
// host-name pattern match and a {name, value} table lookup.
#pragma once

#include <cstddef>
#include <cstdint>

void *MEM_FindByte(const void *data, size_t len, int byte);
// First byte of data that occurs in set, or null.
void *MEM_FindAnyOf(const void *data, size_t len, const void *set, size_t setlen);
// First place where the whole pattern occurs, or null; an empty pattern finds nothing.
void *MEM_Find(const void *data, size_t len, const void *pat, size_t patlen);
void *MEM_FindNoCase(const void *data, size_t len, const void *pat, size_t patlen);
// Difference of the first bytes that differ after tolower, else 0 for equal
// lengths, 1 when a is longer, -1 when b is longer.
int MEM_CompareNoCase(const void *a, size_t alen, const void *b, size_t blen);

// A pattern searched in a stream fed chunk by chunk. The matcher is the
// simple one: a byte that breaks a partial match is not tried as a new start.
struct MemFinder {
    const uint8_t *pattern;
    uint32_t patlen;
    uint32_t matched;  // pattern bytes matched so far
    uint64_t start;    // absolute offset where the partial match began
    uint64_t fed;      // bytes fed in earlier chunks
};

void MEM_FinderInit(MemFinder *f, const void *pattern, uint32_t patlen);
// 0 with the match's absolute offset in *out, or -20. A chunk holding a match
// is not added to the count of bytes fed.
int MEM_FinderFeed(MemFinder *f, const void *chunk, size_t len, uint64_t *out);

void MEM_ReverseCopy(const void *src, size_t len, void *dst);
int MEM_IsAllZero(const void *data, size_t len);  // 1 also for len 0
int MEM_IsAllFF(const void *data, size_t len);
size_t MEM_ReplaceByte(void *buf, size_t len, int from, int to);    // number replaced
int MEM_ReplaceFirstByte(void *buf, size_t len, int from, int to);  // 1 when replaced
void MEM_Swap(void *a, void *b, size_t len);
// Exchanges [0, off) and [off, count) so that the second part comes first. 0 or -10.
int MEM_SwapByOff(void *buf, size_t count, size_t off);
// Moves [p, p + size) by distance bytes (negative: down) and shifts the bytes
// it passes over into the place it left. 0 or -10.
int MEM_MoveData(void *p, uint64_t size, int64_t distance);
int MEM_MoveTo(void *p, uint64_t size, void *target);
void MEM_Copy(void *dst, const void *src, size_t len);

// Hex dumps into buf of size bytes, NUL-terminated; return the bytes dumped.
// "%02x " a byte, 16 a line, each line ended by a line feed.
int MEM_DumpHex(const void *data, int len, char *buf, int size);
// "0x%02x," a byte, 16 a line, each line ended by a line feed.
int MEM_DumpHexC(const void *data, int len, char *buf, int size);
// Dumps line by line to print, or to standard output when print is null.
typedef int (*MemPrintFunc)(const char *line);
void MEM_PrintHex(const void *data, int len, MemPrintFunc print);
void MEM_PrintHexC(const void *data, int len, MemPrintFunc print);

// Quick search: table[b] is how far the window moves when b follows it.
void BMH_MakeSkipTable(const void *pat, uint32_t len, int32_t table[256]);
const void *BMH_Search(const void *text, uint32_t textlen, const void *pat, uint32_t len, const int32_t table[256]);
const void *BMH_Find(const void *text, uint32_t textlen, const void *pat, uint32_t len);

// "*" matches every host (0); "*.suffix" a host ending in ".suffix" with at
// least one character before the dot (the suffix length); anything else the
// same host (its length). Case is ignored; -1 when nothing matches.
int HOST_MatchPattern(const char *pat, uint32_t patlen, const char *host, uint32_t hostlen);

struct TxtNameValue {
    const char *name;
    int value;
};
// The value of the first row named exactly name (the table ends with a null
// name), or 0.
int TXT_LookupName(const TxtNameValue *table, const char *name);
