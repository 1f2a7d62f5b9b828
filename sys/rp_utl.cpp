/*
 * Expands a template in one pass: text up to an opening delimiter is copied, the name behind it is
 * looked up with MIME_GetValue, and the scan goes on after the closing one. Values are not scanned
 * again, so delimiters inside them are copied as they are.
 */
#include "sys/rp_utl.h"

#include "base/err_utl.h"
#include "sys/mime_utl.h"

#include <cstring>

namespace {

enum { kNameMax = 64 };

constexpr const char *kFile = "rp_utl";

}  // namespace

int RP_Do(const char *delimiters, const MimeList *list, const char *tmpl, char *out, uint32_t size)
{
    if (!tmpl || !tmpl[0]) {
        if (out && size) out[0] = '\0';
        return 0;
    }
    if (!delimiters || !delimiters[0] || !delimiters[1] || (!out && size))
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    if (size) out[0] = '\0';
    // Free bytes including the one for the NUL, so size - left is both the write position and the
    // length so far.
    uint32_t left = size;
    // Appends n bytes when they fit with the NUL; false leaves the output as it was.
    auto append = [&](const char *text, size_t n) {
        if (n == 0) return true;
        // Equality fails too, as the NUL needs a byte: with 8 left, 7 characters fit and 8 do not.
        if (n >= left) return false;
        std::memcpy(out + (size - left), text, n);
        left -= static_cast<uint32_t>(n);
        out[size - left] = '\0';
        return true;
    };
    const char open = delimiters[0], close = delimiters[1];
    const char *p = tmpl;
    for (;;) {
        const char *o = std::strchr(p, open);
        if (!o) {
            if (!append(p, std::strlen(p))) return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
            return static_cast<int>(size - left);
        }
        if (!append(p, o - p)) return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
        // Searching from o + 1 lets both delimiters be the same character, as in %name%.
        const char *c = std::strchr(o + 1, close);
        if (!c) return ERR_FAIL(RC_ERROR, nullptr, kFile);
        const size_t n = c - o - 1;
        if (n >= kNameMax) return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile);
        if (n) {
            char name[kNameMax];
            std::memcpy(name, o + 1, n);
            name[n] = '\0';
            const char *value = MIME_GetValue(list, name);
            if (value && !append(value, std::strlen(value))) return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
        }
        if (!c[1]) return static_cast<int>(size - left);
        p = c + 1;
    }
}
