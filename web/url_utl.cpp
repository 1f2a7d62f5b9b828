#include "web/url_utl.h"

#include "base/err_utl.h"

#include <cstring>
#include <strings.h>

namespace {

bool _is_slash(char c) { return c == '/' || c == '\\'; }
bool _is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Offset of the first "://" inside the slice, or -1.
int64_t _find_sep(const char *text, uint32_t length)
{
    if (!text) return -1;
    for (uint32_t i = 0; i + 3 <= length; i++) {
        if (text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/') return i;
    }
    return -1;
}

uint32_t _find_any(const char *text, uint32_t from, uint32_t length, const char *set)
{
    for (uint32_t i = from; i < length; i++) {
        if (strchr(set, text[i]) && text[i] != '\0') return i;
    }
    return length;
}

void _set(StrSlice *out, const char *ptr, uint32_t len)
{
    if (out) *out = StrSlice{ptr, len};
}

bool _slice_is(const StrSlice *s, const char *text)
{
    const size_t n = strlen(text);
    return s && s->ptr && s->len == n && strncasecmp(s->ptr, text, n) == 0;
}

}  // namespace

int URL_Classify(const char *text, uint32_t length)
{
    if (!text || length == 0) return URL_KIND_OTHER;
    if (text[0] == '.') return URL_KIND_RELATIVE;
    if (_is_slash(text[0])) {
        if (length <= 1) return URL_KIND_PATH;
        return _is_slash(text[1]) ? URL_KIND_NETWORK : URL_KIND_PATH;
    }
    if (_find_sep(text, length) >= 0) return URL_KIND_ABSOLUTE;
    return _is_alnum(text[0]) ? URL_KIND_RELATIVE : URL_KIND_OTHER;
}

int URL_Split(const char *text, uint32_t length, StrSlice *scheme, StrSlice *host, StrSlice *port, StrSlice *path)
{
    const int64_t sep = _find_sep(text, length);
    if (sep < 0) return RC_ERROR;
    const auto start = static_cast<uint32_t>(sep) + 3;
    _set(scheme, text, static_cast<uint32_t>(sep));
    const uint32_t host_end = _find_any(text, start, length, "/:");
    _set(host, text + start, host_end - start);
    uint32_t path_at = host_end;
    _set(port, nullptr, 0);
    if (host_end < length && text[host_end] == ':') {
        path_at = _find_any(text, host_end + 1, length, "/");
        _set(port, text + host_end + 1, path_at - host_end - 1);
    }
    if (path_at < length)
        _set(path, text + path_at, length - path_at);
    else
        _set(path, "/", 1);
    return 0;
}

const char *URL_GetPath(const StrSlice *in, StrSlice *out)
{
    StrSlice result{nullptr, 0};
    if (in && in->ptr && in->len) {
        if (URL_Classify(in->ptr, in->len) != URL_KIND_ABSOLUTE)
            result = *in;
        else
            URL_Split(in->ptr, in->len, nullptr, nullptr, nullptr, &result);
    }
    if (out) *out = result;
    return result.ptr;
}

int URL_Parse(const char *text, uint32_t length, UrlParts *parts)
{
    if (!parts) return RC_NULL_PARAM;
    *parts = UrlParts{};
    if (!text) return 0;
    uint32_t at = 0;
    const int64_t sep = _find_sep(text, length);
    if (sep >= 0) {
        parts->scheme = StrSlice{text, static_cast<uint32_t>(sep)};
        at = static_cast<uint32_t>(sep) + 3;
    }
    if (at >= length) return 0;
    const uint32_t host_end = _find_any(text, at, length, ":/");
    parts->host = StrSlice{text + at, host_end - at};
    uint32_t path_at = host_end;
    if (host_end < length && text[host_end] == ':') {
        path_at = _find_any(text, host_end + 1, length, "/");
        parts->port = StrSlice{text + host_end + 1, path_at - host_end - 1};
    }
    if (path_at >= length) return 0;
    const uint32_t query_at = _find_any(text, path_at, length, "?");
    parts->path = StrSlice{text + path_at, query_at - path_at};
    if (query_at + 1 < length) parts->query = StrSlice{text + query_at + 1, length - query_at - 1};
    return 0;
}

int URL_Build(const StrSlice *scheme, const StrSlice *host, const StrSlice *port, const StrSlice *path, char *out,
              uint32_t size)
{
    if (!scheme || !host || !out) return RC_NULL_PARAM;
    const bool default_port = !port || !port->ptr || port->len == 0 || _slice_is(port, "0") ||
                              (_slice_is(scheme, "http") && _slice_is(port, "80")) ||
                              (_slice_is(scheme, "https") && _slice_is(port, "443"));
    const bool has_path = path && path->ptr && path->len;
    const uint64_t need = uint64_t{scheme->len} + 3 + host->len + (default_port ? 0 : 1 + uint64_t{port->len}) +
                          (has_path ? path->len : 1) + 1;
    if (need > size) {
        if (size) out[0] = '\0';
        return RC_OUT_OF_RANGE;
    }
    char *p = out;
    auto put = [&p](const char *s, uint32_t n) {
        if (n) memcpy(p, s, n);
        p += n;
    };
    put(scheme->ptr, scheme->len);
    put("://", 3);
    put(host->ptr, host->len);
    if (!default_port) {
        put(":", 1);
        put(port->ptr, port->len);
    }
    if (has_path)
        put(path->ptr, path->len);
    else
        put("/", 1);
    *p = '\0';
    return 0;
}

int URL_CountDotDot(const char *text, uint32_t length)
{
    if (!text || length == 0 || text[0] != '.') return 0;
    int count = 0;
    uint32_t i = 0;
    while (i < length) {
        if (i + 3 <= length && text[i] == '.' && text[i + 1] == '.' && text[i + 2] == '/') {
            count++;
            i += 3;
        } else if (i + 2 <= length && text[i] == '.' && text[i + 1] == '/') {
            i += 2;
        } else {
            break;
        }
    }
    return count;
}

int EMAIL_IsValid(const char *text)
{
    if (!text) return 0;
    const size_t len = strnlen(text, 255);
    if (len == 0 || len > 254) return 0;
    const char *at = strchr(text, '@');
    if (!at || strchr(at + 1, '@')) return 0;
    const auto local_len = static_cast<size_t>(at - text);
    const char *domain = at + 1;
    const size_t domain_len = len - local_len - 1;
    if (local_len == 0 || local_len > 64 || domain_len == 0) return 0;

    if (text[0] == '.') return 0;
    for (size_t i = 0; i < local_len; i++) {
        const char c = text[i];
        if (!_is_alnum(c) && !strchr(".%+-_", c)) return 0;
        if (c == '.' && i + 1 < local_len && text[i + 1] == '.') return 0;
    }

    if (domain[0] == '.' || domain[domain_len - 1] == '.') return 0;
    if (domain[0] == '-' || domain[domain_len - 1] == '-') return 0;
    bool dot = false;
    for (size_t i = 0; i < domain_len; i++) {
        const char c = domain[i];
        if (!_is_alnum(c) && c != '-' && c != '.') return 0;
        if (c == '.') {
            dot = true;
            if (domain[i + 1] == '.' || domain[i + 1] == '-') return 0;
        }
    }
    return dot ? 1 : 0;
}
