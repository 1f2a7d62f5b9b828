// EMAIL_IsValid against a plain reference of its four rules, and the URL
// routines on slices copied to buffers of their exact size, so that a read
// past a slice's end is an out-of-bounds read for the sanitizer.
#include "web/url_utl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool _alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Works on the whole string at once, and each failed rule ends in 0 straight away, so later lines
// may rely on earlier ones.
int _reference(const std::string &s)
{
    if (s.empty() || s.size() > 254) return 0;
    // Exactly one '@' means the find below cannot return npos.
    if (std::count(s.begin(), s.end(), '@') != 1) return 0;
    const size_t at = s.find('@');
    const std::string local = s.substr(0, at), domain = s.substr(at + 1);
    if (local.empty() || local.size() > 64 || domain.empty()) return 0;
    if (local[0] == '.' || local.find("..") != std::string::npos) return 0;
    for (char c : local) {
        if (!_alnum(c) && std::string(".%+-_").find(c) == std::string::npos) return 0;
    }
    for (char c : domain) {
        if (!_alnum(c) && c != '-' && c != '.') return 0;
    }
    if (domain.find('.') == std::string::npos || domain.front() == '.' || domain.back() == '.') return 0;
    // ".-" bars a label that starts with a hyphen, but "-." is not looked for: "a@b-.c" gives 1.
    if (domain.find("..") != std::string::npos || domain.find(".-") != std::string::npos) return 0;
    if (domain.front() == '-' || domain.back() == '-') return 0;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Cut at the first NUL, so that both checkers judge the same text.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    if (EMAIL_IsValid(text.c_str()) != _reference(text)) abort();

    // Exact-size slice: no terminator behind it.
    std::vector<char> exact(data, data + size);
    const char *p = exact.empty() ? nullptr : exact.data();
    const auto n = static_cast<uint32_t>(size);
    const int kind = URL_Classify(p, n);
    if (kind < 0 || kind > URL_KIND_OTHER) abort();
    StrSlice parts[4];
    if (URL_Split(p, n, &parts[0], &parts[1], &parts[2], &parts[3]) == 0) {
        for (const StrSlice &s : parts) {
            const bool inside = s.ptr >= p && s.ptr + s.len <= p + n;
            // A part may also lie outside the input when it is null or a lone "/", which is
            // recognised by its content.
            const bool fixed = s.len <= 1 && (s.ptr == nullptr || (s.len == 1 && *s.ptr == '/'));
            if (!inside && !fixed) abort();
        }
    }
    const StrSlice in{p, n};
    StrSlice out;
    URL_GetPath(&in, &out);
    UrlParts up;
    URL_Parse(p, n, &up);
    // The result of URL_Parse is not looked at, so the slices must be null or inside the input
    // even when it fails.
    for (const StrSlice &s : {up.scheme, up.host, up.port, up.path, up.query}) {
        if (s.ptr && (s.ptr < p || s.ptr + s.len > p + n)) abort();
    }
    const int dots = URL_CountDotDot(p, n);
    // Each counted step must account for three bytes of input: 8 bytes allow 2, since 3 * 3 = 9
    // exceeds 8.
    if (dots < 0 || static_cast<size_t>(dots) * 3 > size) abort();
    char built[64];
    if (URL_Build(&up.scheme, &up.host, &up.port, &up.path, built, sizeof(built)) == 0 && !memchr(built, 0, 64))
        abort();
    return 0;
}
