/*
 * Searches, compares, dumps and rearranges byte arrays given as pointer and length, so the data
 * may hold zero bytes. State outlives a call in two places: a MemFinder carries a partial match
 * from one chunk to the next, and a skip table has to be built from the same pattern before
 * BMH_Search uses it. Only MEM_SwapByOff and MEM_MoveData, which also serves MEM_MoveTo, take
 * scratch memory, and they report its failure through ERR_FAIL.
 */
#include "base/mem_utl.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kAllocFile = "mem_utl.c";

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up compare by exact value.
uint8_t _lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c; }

// Lines of at most 16 bytes are dumped into a fixed area and handed out.
void _mem_print_lines(const void *data, int len, MemPrintFunc print, int (*dump)(const void *, int, char *, int),
                      char *area, int size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (int done = 0; done < len;) {
        int n = dump(p + done, len - done < 16 ? len - done : 16, area, size);
        // A dump that makes no progress would keep this loop running forever, so zero ends it.
        if (n <= 0) return;
        if (print)
            print(area);
        else
            std::printf("%s", area);
        done += n;
    }
}

}  // namespace

void *MEM_FindByte(const void *data, size_t len, int byte)
{
    if (!data || !len) return nullptr;
    return const_cast<void *>(std::memchr(data, byte & 0xff, len));
}

void *MEM_FindAnyOf(const void *data, size_t len, const void *set, size_t setlen)
{
    if (!data || !set) return nullptr;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        if (std::memchr(set, p[i], setlen)) return const_cast<uint8_t *>(p + i);
    return nullptr;
}

void *MEM_Find(const void *data, size_t len, const void *pat, size_t patlen)
{
    if (!data || !pat || patlen == 0 || len < patlen) return nullptr;
    const auto *p = static_cast<const uint8_t *>(data);
    const auto *q = static_cast<const uint8_t *>(pat);
    for (size_t i = 0; i + patlen <= len; i++) {
        // Looks for the first pattern byte only where the whole pattern still fits: with len 5,
        // patlen 2 and i 0 that is 4 bytes, offsets 0 to 3. The loop condition keeps this count at
        // 1 or more.
        const void *hit = std::memchr(p + i, q[0], len - patlen - i + 1);
        if (!hit) return nullptr;
        i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - p);
        if (std::memcmp(p + i, q, patlen) == 0) return const_cast<uint8_t *>(p + i);
    }
    return nullptr;
}

void *MEM_FindNoCase(const void *data, size_t len, const void *pat, size_t patlen)
{
    if (!data || !pat || patlen == 0 || len < patlen) return nullptr;
    const auto *p = static_cast<const uint8_t *>(data);
    const auto *q = static_cast<const uint8_t *>(pat);
    for (size_t i = 0; i + patlen <= len; i++) {
        size_t j = 0;
        while (j < patlen && _lower(p[i + j]) == _lower(q[j])) j++;
        if (j == patlen) return const_cast<uint8_t *>(p + i);
    }
    return nullptr;
}

int MEM_CompareNoCase(const void *a, size_t alen, const void *b, size_t blen)
{
    const auto *p = static_cast<const uint8_t *>(a);
    const auto *q = static_cast<const uint8_t *>(b);
    size_t n = alen < blen ? alen : blen;
    for (size_t i = 0; i < n; i++) {
        int d = int(_lower(p[i])) - int(_lower(q[i]));
        if (d) return d;
    }
    if (alen == blen) return 0;
    return alen > blen ? 1 : -1;
}

// Keeps the pointer, not a copy, so the pattern must stay alive and unchanged while chunks are
// fed. A null pattern becomes an empty one, which MEM_FinderFeed reports as found at once.
void MEM_FinderInit(MemFinder *f, const void *pattern, uint32_t patlen)
{
    std::memset(f, 0, sizeof(*f));
    f->pattern = static_cast<const uint8_t *>(pattern);
    f->patlen = pattern ? patlen : 0;
}

int MEM_FinderFeed(MemFinder *f, const void *chunk, size_t len, uint64_t *out)
{
    if (f->patlen == 0) {
        if (out) *out = f->fed;
        return 0;
    }
    const auto *p = static_cast<const uint8_t *>(chunk);
    for (size_t i = 0; chunk && i < len; i++) {
        if (p[i] != f->pattern[f->matched]) {
            f->matched = 0;
            continue;
        }
        // Offsets count from the start of the stream, so a match may begin in an earlier chunk:
        // for "abc" fed as "xxab" and then "cd", start becomes 2 in the first call and is returned
        // by the second.
        if (f->matched == 0) f->start = f->fed + i;
        if (++f->matched == f->patlen) {
            // Ready for a new search; a matched pattern is never compared past its end.
            f->matched = 0;
            if (out) *out = f->start;
            return 0;
        }
    }
    f->fed += len;
    return RC_NOT_FOUND;
}

void MEM_ReverseCopy(const void *src, size_t len, void *dst)
{
    const auto *s = static_cast<const uint8_t *>(src);
    auto *d = static_cast<uint8_t *>(dst);
    for (size_t i = 0; i < len; i++) d[i] = s[len - 1 - i];
}

int MEM_IsAllZero(const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        if (p[i] != 0) return 0;
    return 1;
}

int MEM_IsAllFF(const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        if (p[i] != 0xff) return 0;
    return 1;
}

size_t MEM_ReplaceByte(void *buf, size_t len, int from, int to)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (p[i] == static_cast<uint8_t>(from)) {
            p[i] = static_cast<uint8_t>(to);
            n++;
        }
    }
    return n;
}

int MEM_ReplaceFirstByte(void *buf, size_t len, int from, int to)
{
    auto *p = static_cast<uint8_t *>(MEM_FindByte(buf, len, from));
    if (!p) return 0;
    *p = static_cast<uint8_t>(to);
    return 1;
}

void MEM_Swap(void *a, void *b, size_t len)
{
    auto *p = static_cast<uint8_t *>(a);
    auto *q = static_cast<uint8_t *>(b);
    for (size_t i = 0; i < len; i++) {
        uint8_t t = p[i];
        p[i] = q[i];
        q[i] = t;
    }
}

int MEM_SwapByOff(void *buf, size_t count, size_t off)
{
    if (off >= count) return 0;
    auto *p = static_cast<uint8_t *>(buf);
    if (2 * off == count) {
        MEM_Swap(p, p + off, off);
        return 0;
    }
    void *tmp = MEM_Malloc(off, kAllocFile, __LINE__);
    // With off 0 the allocation may return null without having failed, hence the test of off.
    if (!tmp && off) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kAllocFile);
    }
    if (off) std::memcpy(tmp, p, off);
    // The two ranges can overlap, so this must be memmove. "abcde" with off 2 becomes "cdeab":
    // "cde" slides down and the saved "ab" goes to offset 3.
    std::memmove(p, p + off, count - off);
    if (off) std::memcpy(p + count - off, tmp, off);
    MEM_Free(tmp, kAllocFile, __LINE__);
    return 0;
}

// The caller must own the bytes passed over as well as the block: distance bytes above it for a
// positive distance, as many below it for a negative one.
int MEM_MoveData(void *p, uint64_t size, int64_t distance)
{
    if (distance == 0 || size == 0) return 0;
    uint64_t dist = distance > 0 ? static_cast<uint64_t>(distance) : 0 - static_cast<uint64_t>(distance);
    if (size > SIZE_MAX || dist > SIZE_MAX) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kAllocFile);
    }
    void *tmp = MEM_Malloc(size, kAllocFile, __LINE__);
    if (!tmp) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kAllocFile);
    }
    auto *b = static_cast<uint8_t *>(p);
    auto n = static_cast<size_t>(size);
    auto d = static_cast<size_t>(dist);
    std::memcpy(tmp, b, n);
    // For "ABcde" with size 2 and distance 3, "cde" moves to the front and "AB" is written back at
    // offset 3, giving "cdeAB".
    if (distance > 0) {
        std::memmove(b, b + n, d);  // the bytes passed over fill the place left
        std::memcpy(b + d, tmp, n);
    } else {
        std::memmove(b - d + n, b - d, d);
        std::memcpy(b - d, tmp, n);
    }
    MEM_Free(tmp, kAllocFile, __LINE__);
    return 0;
}

int MEM_MoveTo(void *p, uint64_t size, void *target)
{
    auto from = reinterpret_cast<intptr_t>(p);
    auto to = reinterpret_cast<intptr_t>(target);
    return MEM_MoveData(p, size, static_cast<int64_t>(to) - static_cast<int64_t>(from));
}

void MEM_Copy(void *dst, const void *src, size_t len)
{
    if (len) std::memcpy(dst, src, len);
}

int MEM_DumpHex(const void *data, int len, char *buf, int size)
{
    if (!buf || size <= 0) return 0;
    if (!data) len = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    int used = 0;
    int n = 0;
    // Two digits, a separator and the final NUL must fit, so a full buffer ends the dump after a
    // whole byte and the return value tells the caller where to go on.
    while (n < len && size - used >= 4) {
        DH_Byte2Hex(p[n], buf + used);
        n++;
        buf[used + 2] = (n % 16 == 0) ? '\n' : ' ';
        used += 3;
    }
    // A short last line turns its trailing blank into the line feed. With nothing dumped n is 0,
    // which keeps this from writing in front of buf.
    if (n % 16 != 0) buf[used - 1] = '\n';
    buf[used] = '\0';
    return n;
}

int MEM_DumpHexC(const void *data, int len, char *buf, int size)
{
    if (!buf || size <= 0) return 0;
    if (!data) len = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    int used = 0;
    int n = 0;
    // Seven is five characters for the byte, a line feed and the NUL. The line feed is reserved
    // for each byte because any of them may be the last.
    while (n < len && size - used >= 7) {
        buf[used++] = '0';
        buf[used++] = 'x';
        DH_Byte2Hex(p[n], buf + used);
        used += 2;
        buf[used++] = ',';
        if (++n % 16 == 0) buf[used++] = '\n';
    }
    if (n % 16 != 0) buf[used++] = '\n';
    buf[used] = '\0';
    return n;
}

void MEM_PrintHex(const void *data, int len, MemPrintFunc print)
{
    if (!data || len <= 0) return;
    char area[49];
    _mem_print_lines(data, len, print, MEM_DumpHex, area, sizeof(area));
}

void MEM_PrintHexC(const void *data, int len, MemPrintFunc print)
{
    if (!data || len <= 0) return;
    char area[82];
    _mem_print_lines(data, len, print, MEM_DumpHexC, area, sizeof(area));
}

void BMH_MakeSkipTable(const void *pat, uint32_t len, int32_t table[256])
{
    const auto *p = static_cast<const uint8_t *>(pat);
    int32_t far = len < INT32_MAX ? static_cast<int32_t>(len) + 1 : INT32_MAX;
    for (int i = 0; i < 256; i++) table[i] = far;
    // Later positions overwrite earlier ones, so a repeated byte keeps its smallest shift and no
    // match is jumped over. For "abc" the table holds 3 for a, 2 for b, 1 for c, and 4 for other
    // bytes, which puts the window just past them.
    for (uint32_t i = 0; i < len; i++) table[p[i]] = static_cast<int32_t>(len - i);
}

const void *BMH_Search(const void *text, uint32_t textlen, const void *pat, uint32_t len, const int32_t table[256])
{
    if (len > textlen) return nullptr;
    if (len == 0) return text;
    const auto *t = static_cast<const uint8_t *>(text);
    uint64_t s = 0;
    for (;;) {
        if (std::memcmp(t + s, pat, len) == 0) return t + s;
        if (s + len >= textlen) return nullptr;
        // Searching "xxabc" for "abc", the window at 0 fails, the byte after it is b, and the skip
        // of 2 lands on the match.
        int32_t skip = table[t[s + len]];
        // The window has to advance on each round, so an entry that is not positive counts as 1.
        s += skip > 0 ? static_cast<uint64_t>(skip) : 1;
        if (s + len > textlen) return nullptr;
    }
}

const void *BMH_Find(const void *text, uint32_t textlen, const void *pat, uint32_t len)
{
    int32_t table[256];
    BMH_MakeSkipTable(pat, len, table);
    return BMH_Search(text, textlen, pat, len, table);
}

int HOST_MatchPattern(const char *pat, uint32_t patlen, const char *host, uint32_t hostlen)
{
    if (!pat || !host) return -1;
    if (patlen == 1 && pat[0] == '*') return 0;
    if (patlen > 2 && pat[0] == '*' && pat[1] == '.') {
        uint32_t suffix = patlen - 2;
        // The length test leaves at least one character before the dot, so "*.a.com" refuses
        // ".a.com". For "x.a.com" suffix is 5, the dot is expected at 7 - 5 - 1 = 1, and the
        // result is 5. The part before that dot may contain dots itself.
        if (hostlen < patlen || host[hostlen - suffix - 1] != '.') return -1;
        if (MEM_CompareNoCase(host + hostlen - suffix, suffix, pat + 2, suffix) != 0) return -1;
        return static_cast<int>(suffix);
    }
    if (patlen == hostlen && MEM_CompareNoCase(pat, patlen, host, hostlen) == 0) return static_cast<int>(hostlen);
    return -1;
}

// A missing name and a row whose value is 0 look the same to the caller.
int TXT_LookupName(const TxtNameValue *table, const char *name)
{
    if (!table || !name) return 0;
    for (; table->name; table++)
        if (std::strcmp(table->name, name) == 0) return table->value;
    return 0;
}
