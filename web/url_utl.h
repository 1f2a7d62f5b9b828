// Small text routines of the web framework: URLs given as slices (pointer
// and length, not NUL-terminated) split and classified, and the check of an
// e-mail address that a user registers with.
#pragma once

#include "base/str_slice.h"

#include <cstdint>

enum {
    URL_KIND_ABSOLUTE = 0,  // holds "://"
    URL_KIND_NETWORK = 1,   // "//host/..." (or backslashes)
    URL_KIND_PATH = 2,      // "/..." (or a backslash)
    URL_KIND_RELATIVE = 3,  // starts with '.', a letter or a digit
    URL_KIND_OTHER = 4,
};

struct UrlParts {
    StrSlice scheme;
    StrSlice host;
    StrSlice port;
    StrSlice path;
    StrSlice query;
};

int URL_Classify(const char *text, uint32_t length);
// out->ptr, or null when there is no path ({NULL, 0} for an empty input).
// Any text but an absolute URL is its own path; an absolute URL gives the
// path URL_Split finds (query included).
const char *URL_GetPath(const StrSlice *in, StrSlice *out);
// 0, or -1 without "://". A missing path is "/"; a missing port {NULL, 0}.
// Any out slice may be null.
int URL_Split(const char *text, uint32_t length, StrSlice *scheme, StrSlice *host, StrSlice *port, StrSlice *path);
// 0; the query is set only when the text after '?' is not empty.
int URL_Parse(const char *text, uint32_t length, UrlParts *parts);
// scheme "://" host [":" port] (path or "/"), NUL-terminated in out (size
// bytes). The port is left out when it is empty, "0", or the scheme's
// default (http 80, https 443). 0, -11 for a null scheme, host or out, -8
// when the text does not fit (out then holds "").
int URL_Build(const StrSlice *scheme, const StrSlice *host, const StrSlice *port, const StrSlice *path, char *out,
              uint32_t size);
// Leading "../" segments, "./" segments skipped on the way; 0 unless the
// text starts with '.'.
int URL_CountDotDot(const char *text, uint32_t length);

// 1 when text is an acceptable e-mail address, 0 otherwise.
int EMAIL_IsValid(const char *text);
