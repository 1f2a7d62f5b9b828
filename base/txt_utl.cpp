/*
 * Works on NUL-terminated texts and length-bounded buffers: numbers, tokens, copies, trimming,
 * searching, lines, replacing, case, random characters and character tests. The splitters and
 * in-place editors write into the caller's buffer, and the pointers they give out lead into it, so
 * it must outlive them. Where a size is passed, it counts the NUL, and text that does not fit is
 * cut or refused. General replacing repeats a pass until the pattern is gone or nothing changes,
 * and reads from a temporary copy when the output could overtake its input.
 */
#include "base/txt_utl.h"

#include "base/err_utl.h"
#include "base/hstack_utl.h"
#include "base/mem_alloc.h"
#include "base/random_utl.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kFile[] = "txt_utl.c";

// Exactly these four characters; a vertical tab or form feed counts as text for the trimming
// functions.
bool _is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool _is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool _is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII letters only, whatever the locale; bytes from 128 up pass unchanged.
unsigned char _lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// strchr would also "find" the set's own terminator for a NUL byte.
bool _in_set(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// A separator set looked up in one step: the splitters test every byte of
// their text, and the start-up splits every command definition line.
class CharSet {
public:
    explicit CharSet(const char *set)
    {
        // Byte u is bit u & 31 of word u >> 5: ',' is 44, so it sets bit 12 of word 1. The loop
        // ends at the set's NUL, so the bit for NUL stays clear.
        for (auto *p = reinterpret_cast<const unsigned char *>(set); *p; ++p) bits_[*p >> 5] |= 1u << (*p & 31);
    }
    // Never true for NUL, as with _in_set.
    bool has(char c) const
    {
        // Converted first because a plain char may be negative for bytes above 127 and would index
        // outside the table.
        const auto u = static_cast<unsigned char>(c);
        return (bits_[u >> 5] >> (u & 31)) & 1u;
    }

private:
    // Has to start zeroed, since the constructor only adds bits.
    uint32_t bits_[8] = {};
};

// Gives -1 for any other byte, the NUL included, which is what ends the digit loop in TXT_XAtoui.
int _hex_value(unsigned char c)
{
    if (_is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One replacing pass from `in` into `out` (size bytes, size > 0), cut at size - 1
// characters. `in` is either a separate buffer or `out` itself, the latter only
// when the replacement is not longer than the pattern: the write position then
// never passes the read position, so out[o] still holds the input byte at o when
// it is overwritten. Returns whether the output differs from the input.
bool _txt_replace_pass(const char *in, const char *pat, size_t plen, const char *rep, size_t rlen, char *out,
                       size_t size)
{
    // Taken before the first write, because an in-place pass overwrites the very text being
    // measured.
    size_t inlen = std::strlen(in);
    size_t cap = size - 1;
    size_t o = 0;
    bool changed = false;
    // Compares with the input byte at the same position before storing, as an in-place store
    // destroys it. A byte written past the input's end is a change in itself.
    auto put = [&](char c) {
        if (o < inlen) {
            if (in[o] != c) changed = true;
        } else {
            changed = true;
        }
        out[o++] = c;
    };
    const char *p = in;
    while (*p && o < cap) {
        if (std::strncmp(p, pat, plen) == 0) {
            // The replacement may be cut short when the room runs out. Scanning goes on behind the
            // pattern, so text just written is not matched again in this pass.
            for (size_t i = 0; i < rlen && o < cap; i++) put(rep[i]);
            p += plen;
        } else {
            put(*p++);
        }
    }
    // Catches output that is only a prefix of the input: "xab" without "ab" writes an equal "x",
    // yet the text got shorter.
    if (o != inlen) changed = true;
    out[o] = '\0';
    return changed;
}

}  // namespace

// ---- numbers ----

int TXT_AtouiWithCheck(const char *text, uint32_t *out)
{
    // Ten characters is the length of 4294967295. Leading zeros and a '-' count too, while a
    // ten-digit value above that limit gets through and is clamped by TXT_Atoui.
    if (text && std::strlen(text) > 10) {
        return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
    }
    return TXT_Atoui(text, out);
}

int TXT_Atoll(const char *text, int64_t *out)
{
    if (!text || !*text) {
        return ERR_FAIL(RC_BAD_PTR, nullptr, kFile);
    }
    const char *p = text;
    bool neg = *p == '-';
    if (neg) p++;
    // Accumulate the magnitude up to 2^63, which is as far as either sign reaches.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    uint64_t mag = 0;
    bool overflow = false;
    // A lone "-" has no digits; like a stray character, it is an error that leaves *out untouched.
    if (!*p) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    for (; *p; p++) {
        if (!_is_digit(static_cast<unsigned char>(*p))) {
            return ERR_FAIL(RC_ERROR, nullptr, kFile);
        }
        if (!overflow) {
            mag = mag * 10 + static_cast<uint64_t>(*p - '0');
            if (mag > kLimit) overflow = true;
        }
    }
    // Magnitude 2^63 is singled out because int64_t has no such positive value: with '-' it is
    // INT64_MIN itself, without it the nearest value is INT64_MAX.
    int64_t v;
    if (neg)
        v = overflow || mag == kLimit ? INT64_MIN : -static_cast<int64_t>(mag);
    else
        v = overflow || mag >= kLimit ? INT64_MAX : static_cast<int64_t>(mag);
    *out = v;
    return 0;
}

int TXT_XAtoui(const char *text, uint32_t *out)
{
    if (!text || !*text) {
        return ERR_FAIL(RC_BAD_PTR, nullptr, kFile);
    }
    // strtoul(text, NULL, 16) as a 32-bit target computes it.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool neg = false;
    // Either sign is stepped over, but only '-' sets neg.
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    // The prefix counts only when a hex digit follows: "0x1F" gives 31, while "0xg" is read as the
    // number 0 ending at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && _hex_value(p[2]) >= 0) p += 2;
    uint64_t mag = 0;
    bool overflow = false;
    // The first character that is no hex digit ends the number without an error, so "12zz" gives
    // 18 and "zz" gives 0, both with code 0.
    for (int d; (d = _hex_value(*p)) >= 0; p++) {
        if (overflow) continue;
        mag = mag * 16 + static_cast<uint64_t>(d);
        if (mag > UINT32_MAX) overflow = true;
    }
    if (overflow)
        *out = UINT32_MAX;
    else
        *out = neg ? 0u - static_cast<uint32_t>(mag) : static_cast<uint32_t>(mag);
    return 0;
}

long TXT_Strtol(const char *text, int base)
{
    if (!text) return 0;
    // The target's long is 32 bits: clamp as its strtol would.
    long long v = std::strtoll(text, nullptr, base);
    // strtoll saturates at its own 64-bit limits, so a text too large even for it still ends at
    // the matching 32-bit bound.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<long>(v);
}

// ---- tokens ----

int TXT_Split(char *text, const char *set, char **tokens, int max)
{
    if (!text || !set || max <= 0) return 0;
    const CharSet in(set);
    // Runs of separators count as one and leading ones are skipped, so no token is empty. The
    // separator behind a token becomes its NUL.
    int n = 0;
    char *p = text;
    while (n < max) {
        while (in.has(*p)) p++;
        if (!*p) break;
        tokens[n++] = p;
        // The last token that fits in the array is not terminated and keeps the rest of the text:
        // with max 2, "a b c" gives "a" and "b c".
        if (n == max) break;
        while (*p && !in.has(*p)) p++;
        if (!*p) break;
        *p++ = '\0';
    }
    return n;
}

int TXT_CountTokens(const char *text, const char *set)
{
    if (!text || !set) return 0;
    const CharSet in(set);
    // Follows the same token rule as TXT_Split but writes nothing, so the count can size the array
    // for it.
    int n = 0;
    const char *p = text;
    for (;;) {
        while (in.has(*p)) p++;
        if (!*p) return n;
        n++;
        while (*p && !in.has(*p)) p++;
    }
}

int TXT_SplitEach(char *text, const char *set, char **tokens, int max)
{
    if (!text || !set || !*text || max <= 0) return 0;
    const CharSet in(set);
    int n = 0;
    char *p = text;
    // The first token starts at the text start even if a separator stands there, and empty tokens
    // are kept: ",a," gives "", "a" and "". Once max is reached, the last token holds the unsplit
    // rest.
    tokens[n++] = p;
    while (n < max) {
        while (*p && !in.has(*p)) p++;
        if (!*p) break;
        *p++ = '\0';
        tokens[n++] = p;
    }
    return n;
}

HStack *TXT_SplitToStack(char *text, const char *set)
{
    if (!text || !set || !*text) return nullptr;
    const CharSet in(set);
    // Empty text gives NULL, but text made only of separators gives an empty stack, which the
    // caller has to delete.
    HStack *stack = HSTACK_Create(0);
    if (!stack) return nullptr;
    char *p = text;
    for (;;) {
        while (in.has(*p)) p++;
        if (!*p) break;
        // The stack receives pointers into text, each pushed before its token gets its NUL. After
        // a failed push the stack is gone, but the NULs already written into text remain.
        if (HSTACK_Push(stack, p) != 0) {
            HSTACK_Delete(stack);
            return nullptr;
        }
        while (*p && !in.has(*p)) p++;
        if (!*p) break;
        *p++ = '\0';
    }
    return stack;
}

// ---- bounded copies ----

size_t TXT_Strlcpy(char *dst, const char *src, size_t size)
{
    // The full source length is returned, so a result of size or more means the copy was cut:
    // "hello" into 4 bytes gives "hel" and 5.
    size_t n = std::strlen(src);
    if (size == 0) return n;
    size_t c = n < size - 1 ? n : size - 1;
    // Source and target may overlap; TXT_Replace passes the same buffer for both.
    std::memmove(dst, src, c);
    dst[c] = '\0';
    return n;
}

size_t TXT_Strlcat(char *dst, const char *src, size_t size)
{
    size_t slen = std::strlen(src);
    size_t dlen = strnlen(dst, size);
    // There is no NUL within size bytes, so dst has no end to append at and stays untouched. The
    // result is at least size, which reads as a cut copy.
    if (dlen == size) return size + slen;
    size_t room = size - dlen - 1;
    size_t c = slen < room ? slen : room;
    std::memcpy(dst + dlen, src, c);
    dst[dlen + c] = '\0';
    return dlen + slen;
}

int TXT_Strcpy(char *dst, const char *src)
{
    // The size comes from the source, not the target: dst must have room for the whole text and
    // its NUL.
    TXT_Strlcpy(dst, src, std::strlen(src) + 1);
    return 0;
}

char *TXT_Reverse(const char *src, char *dst)
{
    size_t n = std::strlen(src);
    // In place, characters are swapped from both ends inwards and the middle one of an odd length
    // stays. The copying loop below would read characters it had already overwritten.
    if (src == dst) {
        for (size_t i = 0; i < n / 2; i++) {
            char t = dst[i];
            dst[i] = dst[n - 1 - i];
            dst[n - 1 - i] = t;
        }
        return dst;
    }
    for (size_t i = 0; i < n; i++) dst[i] = src[n - 1 - i];
    dst[n] = '\0';
    return dst;
}

char *TXT_Escape(const char *src, const char *set, char *dst, size_t size)
{
    if (size == 0) return nullptr;
    size_t cap = size - 1, o = 0;
    for (const char *p = src; *p; p++) {
        // A backslash gets its own escape only if set contains it, which a caller needs if the
        // result is to be unescaped without doubt.
        bool esc = _in_set(*p, set);
        // An escape and its character go in together or not at all.
        if (o + (esc ? 2 : 1) > cap) {
            // What was written so far stays a proper text: "a,b" with ',' escaped needs 5 bytes;
            // given 4, dst holds "a\," and the result is NULL.
            dst[o] = '\0';
            return nullptr;
        }
        if (esc) dst[o++] = '\\';
        dst[o++] = *p;
    }
    dst[o] = '\0';
    return dst;
}

char *TXT_LfToCrLf(const char *src, char *dst, size_t size)
{
    if (size == 0) return dst;
    size_t cap = size - 1, o = 0;
    char prev = '\0';
    for (const char *p = src; *p; prev = *p++) {
        // prev is the previous source character, so an existing CR LF pair stays as it is and only
        // a bare LF gains a CR.
        bool add_cr = *p == '\n' && prev != '\r';
        // An added CR and its LF go in together or not at all. The cut is silent, since dst is
        // returned either way.
        if (o + (add_cr ? 2 : 1) > cap) break;
        if (add_cr) dst[o++] = '\r';
        dst[o++] = *p;
    }
    dst[o] = '\0';
    return dst;
}

// ---- trimming ----

char *TXT_Trim(char *text)
{
    while (_is_blank(static_cast<unsigned char>(*text))) text++;
    size_t n = std::strlen(text);
    while (n > 0 && _is_blank(static_cast<unsigned char>(text[n - 1]))) n--;
    // The result may point past the start of text, so the caller must keep the original pointer
    // for freeing. TXT_TrimInPlace is the variant whose result is text itself.
    text[n] = '\0';
    return text;
}

char *TXT_TrimInPlace(char *text)
{
    char *p = text;
    while (_is_blank(static_cast<unsigned char>(*p))) p++;
    size_t n = std::strlen(p);
    // The extra byte brings the NUL along, so the text is already terminated before its right end
    // is trimmed.
    if (p != text) std::memmove(text, p, n + 1);
    while (n > 0 && _is_blank(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
    return text;
}

char *TXT_RemoveBlanks(char *text)
{
    // The write position never passes the read position, so the text can be squeezed within its
    // own buffer.
    char *o = text;
    for (char *p = text; *p; p++)
        if (!_is_blank(static_cast<unsigned char>(*p))) *o++ = *p;
    *o = '\0';
    return text;
}

char *TXT_SkipBlanks(const char *text, size_t len)
{
    if (!text) return nullptr;
    // Blank-only text gives NULL, unlike TXT_SkipChars, which then returns the position where it
    // stopped.
    for (size_t i = 0; i < len && text[i]; i++)
        if (!_is_blank(static_cast<unsigned char>(text[i]))) return const_cast<char *>(text + i);
    return nullptr;
}

char *TXT_SkipChars(const char *text, size_t len, const char *set)
{
    if (!text || !set) return nullptr;
    // Stops at len, at a NUL or at the first character outside set. The end position is a valid
    // result, which TXT_TrimSetN relies on to get length 0.
    size_t i = 0;
    while (i < len && _in_set(text[i], set)) i++;
    return const_cast<char *>(text + i);
}

size_t TXT_TrimRightLen(const char *text, size_t len, const char *set)
{
    // Only a length is worked out and nothing is written, so this also serves text that must not
    // be modified.
    if (!text || !set) return 0;
    while (len > 0 && _in_set(text[len - 1], set)) len--;
    return len;
}

char *TXT_TrimSet(char *text, const char *set)
{
    while (_in_set(*text, set)) text++;
    size_t n = std::strlen(text);
    while (n > 0 && _in_set(text[n - 1], set)) n--;
    text[n] = '\0';
    return text;
}

char *TXT_TrimSetN(const char *text, size_t len, const char *set, size_t *out_len)
{
    char *start = TXT_SkipChars(text, len, set);
    if (!start) {
        if (out_len) *out_len = 0;
        return nullptr;
    }
    // The right trim gets only what is left after the skip: for "  ab " with len 5 and set " ", 2
    // are skipped, 3 remain and the length is 2.
    size_t skipped = static_cast<size_t>(start - text);
    if (out_len) *out_len = TXT_TrimRightLen(start, len - skipped, set);
    return start;
}

char *TXT_CopyTrimmed(const char *src, char *dst)
{
    while (_is_blank(static_cast<unsigned char>(*src))) src++;
    // Trailing blanks are cut only after the copy, so dst needs room for them too. src may be dst.
    std::memmove(dst, src, std::strlen(src) + 1);
    // The returned pointer can be dropped: the leading blanks are already gone, so the trimmed
    // text starts at dst.
    TXT_Trim(dst);
    return dst;
}

char *TXT_CopyNoBlanks(const char *src, char *dst)
{
    while (_is_blank(static_cast<unsigned char>(*src))) src++;
    // Everything from the first non-blank on is copied before the inner blanks are removed, so dst
    // must hold that longer text.
    std::memmove(dst, src, std::strlen(src) + 1);
    return TXT_RemoveBlanks(dst);
}

char *TXT_RemoveCRLF(char *text)
{
    char *o = text;
    for (char *p = text; *p; p++)
        if (*p != '\r' && *p != '\n') *o++ = *p;
    *o = '\0';
    return text;
}

// ---- searching ----

char *TXT_Strnchr(const char *text, int ch, size_t n)
{
    if (!text) return nullptr;
    char c = static_cast<char>(ch);
    for (size_t i = 0; i < n; i++) {
        // Tested before the NUL check, so searching for 0 finds the terminator if it lies within
        // n.
        if (text[i] == c) return const_cast<char *>(text + i);
        if (text[i] == '\0') return nullptr;
    }
    return nullptr;
}

char *TXT_StrnRchr(const char *text, int ch, size_t len)
{
    if (!text) return nullptr;
    char c = static_cast<char>(ch);
    const char *found = nullptr;
    for (size_t i = 0; i < len; i++) {
        // The same order as in TXT_Strnchr lets a search for 0 succeed; the scan then ends at that
        // NUL.
        if (text[i] == c) found = text + i;
        if (text[i] == '\0') break;
    }
    return const_cast<char *>(found);
}

char *TXT_Strrchr(const char *text, int ch)
{
    if (!text) return nullptr;
    return const_cast<char *>(std::strrchr(text, ch));
}

char *TXT_StrnPbrk(const char *text, size_t len, const char *set)
{
    if (!text || !set || !*set) return nullptr;
    // A NUL neither matches nor ends the scan, so all len bytes must be readable unless a hit
    // comes first.
    for (size_t i = 0; i < len; i++)
        if (_in_set(text[i], set)) return const_cast<char *>(text + i);
    return nullptr;
}

char *TXT_Strpbrk(const char *text, const char *set)
{
    if (!text || !set || !*set) return nullptr;
    return const_cast<char *>(std::strpbrk(text, set));
}

char *TXT_Strnstr(const char *buf, const char *str, size_t len)
{
    size_t slen = std::strlen(str);
    if (slen == 0) return const_cast<char *>(buf);
    if (!buf || slen > len) return nullptr;
    // Compares raw bytes and runs past NULs, so len must not exceed the readable bytes. Adding
    // slen to i, rather than subtracting it from len, avoids an unsigned wrap.
    for (size_t i = 0; i + slen <= len; i++)
        if (std::memcmp(buf + i, str, slen) == 0) return const_cast<char *>(buf + i);
    return nullptr;
}

char *TXT_StrnCaseStr(const char *buf, const char *str, size_t len)
{
    size_t slen = std::strlen(str);
    if (slen == 0) return const_cast<char *>(buf);
    if (!buf) return nullptr;
    // Unlike TXT_Strnstr, the search ends at the buffer's NUL. If slen is then longer than what is
    // left, the loop does not run.
    len = strnlen(buf, len);
    for (size_t i = 0; i + slen <= len; i++) {
        size_t k = 0;
        while (k < slen && _lower(static_cast<unsigned char>(buf[i + k])) == _lower(static_cast<unsigned char>(str[k])))
            k++;
        if (k == slen) return const_cast<char *>(buf + i);
    }
    return nullptr;
}

char *TXT_EndsWith(const char *text, const char *tail, size_t n)
{
    size_t tlen = std::strlen(text);
    if (tlen < n) return nullptr;
    // For "file.txt" with a tail of 4 characters this is offset 4, and ".txt" is compared there.
    // With n 0 the result is the terminator's position.
    const char *end = text + tlen - n;
    return std::strncmp(end, tail, n) == 0 ? const_cast<char *>(end) : nullptr;
}

char *TXT_StrchrNth(const char *text, int ch, int n)
{
    if (!text || n < 0) return nullptr;
    // Handled apart because the loop below continues at p + 1, which for the terminator would lie
    // behind the text. A text has one NUL, so only n 1 finds it.
    if (ch == 0) {
        if (n == 0) return const_cast<char *>(text);
        return n == 1 ? const_cast<char *>(text + std::strlen(text)) : nullptr;
    }
    const char *p = text;
    for (int i = 0; i < n; i++) {
        // The first round may match at p itself, later ones start behind the previous hit: in
        // "a,b,c" the second ',' is at offset 3. With n 0 the result is text.
        p = std::strchr(i == 0 ? p : p + 1, ch);
        if (!p) return nullptr;
    }
    return const_cast<char *>(p);
}

int TXT_CountChar(const char *text, int ch)
{
    char c = static_cast<char>(ch);
    int n = 0;
    for (const char *p = text; *p; p++)
        if (*p == c) n++;
    return n;
}

int TXT_IsPrefixWord(const char *text, const char *word, size_t n, int delimiter)
{
    size_t wlen = strnlen(word, n);
    if (std::strncmp(text, word, wlen) != 0) return 0;
    // The equal prefix guarantees text has at least wlen characters, so this reads its NUL at the
    // latest. With "set" and '=', "set=5" matches and "settle" does not.
    char next = text[wlen];
    return next == '\0' || next == static_cast<char>(delimiter) ? 1 : 0;
}

size_t TXT_GetSamePrefixLen(const char *a, const char *b)
{
    // Checking a for its NUL is enough: if b ends first, the bytes differ there.
    size_t n = 0;
    while (a[n] && a[n] == b[n]) n++;
    return n;
}

int TXT_FindBracket(const char *text, size_t len, const char *pair, char **open, char **close)
{
    // The two characters must differ, since the opening one is tested first.
    char op = pair[0], cl = pair[1];
    int depth = 0;
    const char *start = nullptr;
    for (size_t i = 0; i < len && text[i]; i++) {
        char c = text[i];
        if (c == op) {
            // Only the outermost opening bracket is remembered; nested ones just raise the depth.
            // In "a(b(c)d)e" the results are offsets 1 and 7.
            if (depth++ == 0) start = text + i;
        } else if (c == cl) {
            // A closing bracket before any opening one is a recorded error, whereas text without a
            // complete pair gives RC_NOT_FOUND. Neither touches *open or *close.
            if (depth == 0) {
                return ERR_FAIL(RC_ERROR, nullptr, kFile);
            }
            if (--depth == 0) {
                *open = const_cast<char *>(start);
                *close = const_cast<char *>(text + i);
                return 0;
            }
        }
    }
    return RC_NOT_FOUND;
}

// ---- lines ----

int TXT_GetLine(const char *text, size_t *len, int *found, char **next)
{
    // CR is a line end only when no LF follows anywhere in the text: "a\rb\nc" has "a\rb" as its
    // first line.
    const char *e = std::strchr(text, '\n');
    if (!e) e = std::strchr(text, '\r');
    if (!e) {
        *found = 0;
        *len = std::strlen(text);
        *next = nullptr;
        return 0;
    }
    // The length leaves out the line end: in "ab\r\ncd" the LF is at 3, the CR before it brings
    // the length to 2, and next points to "cd". A line end at the very end of the text gives a
    // NULL next, so no empty last line follows.
    size_t l = static_cast<size_t>(e - text);
    if (l > 0 && (e[-1] == '\r' || e[-1] == '\n')) l--;
    *found = 1;
    *len = l;
    *next = e[1] ? const_cast<char *>(e + 1) : nullptr;
    return 0;
}

int TXT_GetLineN(const char *buf, size_t n, size_t *len, int *found, char **next)
{
    const char *e = TXT_Strnchr(buf, '\n', n);
    if (!e) {
        *found = 0;
        *len = n;
        *next = nullptr;
        return 0;
    }
    size_t l = static_cast<size_t>(e - buf);
    // Only LF ends a line here, and a CR is dropped only directly before it. The test of l keeps
    // an LF at the start from reading the byte before buf.
    if (l > 0 && e[-1] == '\r') l--;
    *found = 1;
    *len = l;
    // The byte after the LF is looked at only when it lies within the n bytes.
    size_t after = static_cast<size_t>(e - buf) + 1;
    *next = (after < n && buf[after]) ? const_cast<char *>(buf + after) : nullptr;
    return 0;
}

// ---- replacing ----

char *TXT_Replace(const char *src, const char *pattern, const char *replacement, char *dst, size_t size)
{
    if (size == 0) return dst;
    if (!*src) {
        dst[0] = '\0';
        return dst;
    }
    size_t plen = std::strlen(pattern);
    // Also covers an empty pattern, which would match everywhere without moving the scan forward.
    if (plen == 0 || !std::strstr(src, pattern)) {
        TXT_Strlcpy(dst, src, size);
        return dst;
    }
    size_t rlen = std::strlen(replacement);
    // Only a replacement no longer than the pattern keeps the write position behind the read
    // position, so that a pass may run within dst.
    bool in_place_ok = rlen <= plen;
    // A replacement that holds the pattern would recreate it forever: one pass only.
    bool repeat = std::strstr(replacement, pattern) == nullptr;

    char small[256];
    char *scratch = nullptr;
    size_t scratch_size = 0;
    auto release = [&] {
        // The stack buffer must not reach MEM_Free, and scratch is still NULL if no pass needed a
        // copy.
        if (scratch && scratch != small) MEM_Free(scratch, kFile, __LINE__);
    };
    // A pass whose output may overtake its input reads from a copy.
    auto copy_of = [&](const char *text) -> const char * {
        size_t n = std::strlen(text) + 1;
        // The scratch buffer is kept between passes and replaced only when too small: a text of
        // 200 characters uses small, while a later one of 300 moves to the heap. The old content
        // is not needed, as the text copied is never the scratch itself.
        if (n > scratch_size) {
            release();
            if (n <= sizeof(small)) {
                scratch = small;
                scratch_size = sizeof(small);
            } else {
                scratch = static_cast<char *>(MEM_Malloc(n, kFile, __LINE__));
                scratch_size = scratch ? n : 0;
                if (!scratch) return nullptr;
            }
        }
        std::memcpy(scratch, text, n);
        return scratch;
    };

    const char *in = src;
    // A separate src is read directly on the first pass; only when src is dst and the text may
    // grow is a copy needed here.
    if (src == dst && !in_place_ok) {
        in = copy_of(src);
        if (!in) return nullptr;
    }
    bool changed = _txt_replace_pass(in, pattern, plen, replacement, rlen, dst, size);
    // A replacement can join its neighbours into a new match: "aabb" without "ab" becomes "ab",
    // then "". A pass that changed nothing ends the loop, since repeating it would give the same
    // text.
    while (repeat && changed && std::strstr(dst, pattern)) {
        in = in_place_ok ? dst : copy_of(dst);
        // Without memory for the copy the result is NULL, and dst holds the output of the last
        // finished pass.
        if (!in) {
            release();
            return nullptr;
        }
        changed = _txt_replace_pass(in, pattern, plen, replacement, rlen, dst, size);
    }
    release();
    return dst;
}

char *TXT_RemoveAll(const char *src, const char *pattern, char *dst, size_t size)
{
    // Matches that arise from the removal itself are removed too, as TXT_Replace repeats its pass.
    return TXT_Replace(src, pattern, "", dst, size);
}

char *TXT_RemoveFirst(const char *src, const char *pattern, char *dst, size_t size)
{
    if (size == 0) return dst;
    const char *hit = *pattern ? std::strstr(src, pattern) : nullptr;
    if (!hit) {
        TXT_Strlcpy(dst, src, size);
        return dst;
    }
    size_t cap = size - 1;
    size_t head = static_cast<size_t>(hit - src);
    const char *tail = hit + std::strlen(pattern);
    // Measured before anything moves, because dst may be src.
    size_t tlen = std::strlen(tail);
    // When the part before the hit already fills dst, no room is left for the tail and t becomes
    // 0.
    if (head > cap) head = cap;
    std::memmove(dst, src, head);
    size_t t = tlen < cap - head ? tlen : cap - head;
    std::memmove(dst + head, tail, t);
    dst[head + t] = '\0';
    return dst;
}

char *TXT_DeleteToLineEnd(const char *text, const char *pattern, char *out)
{
    size_t plen = std::strlen(pattern);
    char *o = out;
    const char *p = text;
    while (*p) {
        // Each search starts behind the last deleted line end, and the writes stay behind p, so
        // out may be the same buffer as text.
        const char *hit = plen ? std::strstr(p, pattern) : nullptr;
        if (!hit) {
            size_t n = std::strlen(p);
            std::memmove(o, p, n);
            o += n;
            break;
        }
        std::memmove(o, p, static_cast<size_t>(hit - p));
        o += hit - p;
        // The line end is deleted with the rest, so the text before the pattern joins the next
        // line: "a#x\nb" with "#" becomes "ab".
        const char *e = hit + plen;
        while (*e && *e != '\r' && *e != '\n') e++;
        if (!*e) break;  // no line end: the copy stops before the pattern
        e++;
        if (*e == '\r' || *e == '\n') e++;
        p = e;
    }
    *o = '\0';
    return out;
}

char *TXT_ReplaceChar(char *text, char a, char b)
{
    for (char *p = text; *p; p++)
        if (*p == a) *p = b;
    return text;
}

// ---- case ----

int TXT_Lower(char *text)
{
    if (!text) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    // Only ASCII letters change, independent of the locale.
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
    return 0;
}

int TXT_Upper(char *text)
{
    if (!text) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    for (char *p = text; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
    return 0;
}

// ---- editing ----

int TXT_InsertChar(char *text, size_t pos, char ch)
{
    size_t n = std::strlen(text);
    // pos may equal the length, which appends. The caller's buffer must have one spare byte behind
    // the NUL, as no size is checked.
    if (pos > n) return 0;
    std::memmove(text + pos + 1, text + pos, n - pos + 1);
    text[pos] = ch;
    return 1;
}

int TXT_DeleteChar(char *text, size_t pos)
{
    size_t n = std::strlen(text);
    if (pos >= n) return 0;
    // n - pos bytes are the tail plus its NUL: in "abc" with pos 1, 2 bytes move and leave "ac".
    std::memmove(text + pos, text + pos + 1, n - pos);
    return 1;
}

// ---- random strings ----

namespace {

constexpr const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char kRandChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^*()<>[]{}_+=-|\\/,.:`";
// Stops the build if an edit changes the number of characters in either alphabet.
static_assert(sizeof(kAlnum) - 1 == 62 && sizeof(kRandChars) - 1 == 89);

// An empty alphabet gives NUL instead of asking for a random number below 0.
char _rand_of(const char *alphabet, size_t n) { return n ? alphabet[RANDOM_GetBelow(static_cast<uint32_t>(n))] : '\0'; }

void _rand_fill(const char *alphabet, char *buf, size_t size)
{
    if (size == 0) return;
    size_t n = std::strlen(alphabet);
    // size includes the NUL, so 9 bytes give 8 characters. An empty alphabet gives an empty text
    // rather than a buffer full of NULs.
    size_t count = n ? size - 1 : 0;
    for (size_t i = 0; i < count; i++) buf[i] = _rand_of(alphabet, n);
    buf[count] = '\0';
}

}  // namespace

// The - 1 leaves out the array's NUL, which could otherwise be drawn.
char TXT_RandChar() { return _rand_of(kRandChars, sizeof(kRandChars) - 1); }
void TXT_RandString(char *buf, size_t size) { _rand_fill(kRandChars, buf, size); }
void TXT_RandAlnum(char *buf, size_t size) { _rand_fill(kAlnum, buf, size); }
void TXT_RandStringOf(const char *alphabet, char *buf, size_t size) { _rand_fill(alphabet, buf, size); }
char TXT_RandCharOf(const char *alphabet) { return _rand_of(alphabet, std::strlen(alphabet)); }

// ---- character classes ----

int TXT_IsHostChars(const char *text, size_t len)
{
    // Empty text passes here, even as NULL, whereas TXT_IsInteger and TXT_IsAlnum refuse it.
    if (len == 0) return 1;
    if (!text) return 0;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        // Only the characters are tested, not their arrangement: "-..-" passes.
        if (!_is_digit(c) && !_is_alpha(c) && c != '-' && c != '.') return 0;
    }
    return 1;
}

int TXT_IsInteger(const char *text, size_t len)
{
    if (!text || len == 0) return 0;
    // One leading '-' is allowed but needs a digit after it. The range is not checked, so a pass
    // here does not mean the value fits an integer type.
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == len) return 0;
    for (; i < len; i++)
        if (!_is_digit(static_cast<unsigned char>(text[i]))) return 0;
    return 1;
}

int TXT_IsAlnum(const char *text, size_t len)
{
    if (!text || len == 0) return 0;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!_is_digit(c) && !_is_alpha(c)) return 0;
    }
    return 1;
}

int TXT_AllInSet(const char *text, size_t len, const char *set)
{
    if (len == 0) return 1;
    if (!text || !set) return 0;
    // A NUL within len belongs to no set and makes the answer 0.
    for (size_t i = 0; i < len; i++)
        if (!_in_set(text[i], set)) return 0;
    return 1;
}

// ---- other ----

char *TXT_U64ToBin(uint64_t value, int minimum, char *buf)
{
    if (minimum < 0) minimum = 0;
    // Limits the text to 64 digits, so a buf of 65 bytes is enough for any input, and the shifts
    // below stay under 64.
    if (minimum > 64) minimum = 64;
    int digits = 0;
    // Counts the digits up to the highest set bit; 0 has none, so value 0 with minimum 0 gives "".
    for (uint64_t v = value; v; v >>= 1) digits++;
    if (digits < minimum) digits = minimum;
    // Writes the highest digit first, and positions above the value's top bit become leading
    // zeros: 5 with minimum 8 gives "00000101".
    for (int i = 0; i < digits; i++) buf[i] = ((value >> (digits - 1 - i)) & 1) ? '1' : '0';
    buf[digits] = '\0';
    return buf;
}
