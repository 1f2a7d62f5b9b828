/*
 * Parses decimal text into 32-bit values, splits whole texts and copies them into new memory. The
 * parser answers with a code and writes its result only on success, while the value form turns a
 * failure into 0. The splitters wrap the text in a slice first, so head and rest are views into
 * the caller's text.
 */
#include "base/txt_lib.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <cstring>

int TXT_Atoui(const char *text, uint32_t *out)
{
    if (!text || !*text) {
        return ERR_FAIL(RC_BAD_PTR, nullptr, "txt_lib.c");
    }
    // Written out rather than strtoul so the result is the 32-bit one the
    // target gives, whatever the host's long is.
    const char *p = text;
    bool neg = *p == '-';
    if (neg) p++;
    if (!*p) return RC_NOT_SUPPORT;
    uint64_t mag = 0;
    bool overflow = false;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return RC_NOT_SUPPORT;
        // Accumulation stops at the first overflow, which keeps mag within 64 bits, but the
        // remaining characters are still checked: "4294967296x" is refused, not clamped.
        if (!overflow) {
            mag = mag * 10 + static_cast<uint64_t>(*p - '0');
            if (mag > UINT32_MAX) overflow = true;
        }
    }
    uint32_t value;
    if (overflow)
        value = UINT32_MAX;
    else
        value = neg ? static_cast<uint32_t>(0u - static_cast<uint32_t>(mag)) : static_cast<uint32_t>(mag);
    *out = value;
    return 0;
}

uint32_t TXT_AtouiValue(const char *text)
{
    uint32_t v = 0;
    return TXT_Atoui(text, &v) == 0 ? v : 0;
}

void TXT_SplitByChar(const char *text, char ch, StrSlice *head, StrSlice *rest)
{
    SLICE_SplitByChar(SLICE_FromStr(text), ch, head, rest);
}

void TXT_SplitBySet(const char *text, const char *set, StrSlice *head, StrSlice *rest)
{
    SLICE_SplitBySet(SLICE_FromStr(text), set, head, rest);
}

char *TXT_Strdup(const char *text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(MEM_Malloc(n, "txt_lib.c", __LINE__));
    if (!copy) return nullptr;
    std::memcpy(copy, text, n);
    return copy;
}
