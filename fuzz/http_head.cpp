// Received HTTP heads through the head parser. Beyond not crashing: a decoded
// path always starts at the root and holds no segment that could climb above
// it, and a head that parses and builds again reads back the same, so no
// received text can smuggle a line of its own into a built head.
#include "sys/http_head_parse.h"
#include "sys/mime_utl.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

void _check_path(const char *p)
{
    if (!p) return;
    if (p[0] != '/') abort();
    if (std::strchr(p, '\\')) abort();
    // Every segment between two '/' (or before the end) must be an ordinary name.
    const char *s = p + 1;
    for (;;) {
        const char *e = std::strchr(s, '/');
        const size_t n = e ? static_cast<size_t>(e - s) : std::strlen(s);
        if (e && n == 0) abort();  // "//"
        if (n == 1 && s[0] == '.') abort();
        if (n == 2 && s[0] == '.' && s[1] == '.') abort();
        if (!e) break;
        s = e + 1;
    }
}

std::string _s(const char *p) { return p ? std::string("+") + p : std::string("-"); }

std::vector<std::pair<std::string, std::string>> _fields(const HttpHead *h)
{
    std::vector<std::pair<std::string, std::string>> v;
    for (HttpHeadField *f = HTTP_GetNextField(h, nullptr); f; f = HTTP_GetNextField(h, f))
        v.emplace_back(f->name, f->value);
    return v;
}

void _round_trip(HttpHead *h, int kind)
{
    uint32_t len = 0;
    const char *text = HTTP_BuildHead(h, kind, &len);
    if (!text) return;
    if (std::strlen(text) != len || len > HTTP_HEAD_TEXT_MAX) abort();
    if (HTTP_GetHeadLength(text, len) != len) abort();
    HttpHead *again = HTTP_CreateHead();
    if (!again) return;
    if (HTTP_ParseHead(again, text, len, kind) != 0) abort();
    if (_fields(h) != _fields(again)) abort();
    if (kind == 0) {
        if (HTTP_GetMethod(h) != HTTP_GetMethod(again) || HTTP_GetVersion(h) != HTTP_GetVersion(again)) abort();
        if (_s(HTTP_GetBareUri(h)) != _s(HTTP_GetBareUri(again)) || _s(HTTP_GetQuery(h)) != _s(HTTP_GetQuery(again)) ||
            _s(HTTP_GetParams(h)) != _s(HTTP_GetParams(again)) ||
            _s(HTTP_GetFragment(h)) != _s(HTTP_GetFragment(again)) ||
            _s(HTTP_GetDecodedPath(h)) != _s(HTTP_GetDecodedPath(again)))
            abort();
        _check_path(HTTP_GetDecodedPath(again));
    } else {
        // Without a reason of its own the built line carries the table's.
        const char *want = HTTP_GetReason(h) ? HTTP_GetReason(h) : HTTP_GetStatusLine(HTTP_GetStatus(h)) + 4;
        if (HTTP_GetStatus(h) != HTTP_GetStatus(again) || _s(want) != _s(HTTP_GetReason(again))) abort();
    }
    HTTP_DestroyHead(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384) return 0;
    const int kind = data[0] & 3;
    // An exact-size copy so that any read past the end is caught.
    std::vector<char> buf(data + 1, data + size);
    const auto len = static_cast<uint32_t>(buf.size());

    HTTP_GetHeadLength(buf.data(), len);
    HttpHead *h = HTTP_CreateHead();
    if (!h) return 0;
    const int rc = HTTP_ParseHead(h, buf.data(), len, kind);
    _check_path(HTTP_GetDecodedPath(h));
    if (rc == 0) {
        if (kind == 0 && HTTP_GetUrlPath(h) && !HTTP_GetDecodedPath(h)) abort();
        HTTP_IsKeepAlive(h);
        HTTP_GetBodyMode(h);
        uint64_t cl;
        HTTP_GetContentLength(h, &cl);
        if (HttpRangeList *r = HTTP_GetRange(h))
            for (uint32_t i = 0; i < r->count; i++) (void)r->ranges[i].start;
        HTTP_GetContentType(h);
        // The parameter lists the web server fills from a request.
        if (MimeList *l = MIME_Create()) {
            MIME_ParseForm(l, HTTP_GetQuery(h) ? HTTP_GetQuery(h) : "");
            MIME_ParseUrlParams(l, HTTP_GetParams(h) ? HTTP_GetParams(h) : "");
            if (const char *c = HTTP_GetHeadField(h, "Cookie")) MIME_ParseRaw(l, c);
            if (const char *d = HTTP_GetHeadField(h, "Content-Disposition")) MIME_ParseDisposition(l, d);
            for (MimeParam *p = MIME_GetNext(l, nullptr); p; p = MIME_GetNext(l, p))
                if (!p->name[0] || !p->value) abort();
            MIME_Destroy(l);
        }
        char date[HTTP_DATE_SIZE];
        if (const char *v = HTTP_GetHeadField(h, "If-Modified-Since")) {
            uint32_t t = HTTP_ParseDate(v, static_cast<uint32_t>(std::strlen(v)));
            HTTP_FormatDate(t, date);
            if (t && HTTP_ParseDate(date, static_cast<uint32_t>(std::strlen(date))) != t) abort();
        }
        // Stored strings end at a NUL byte, so a head holding one cannot read
        // back the same; everything else must.
        if ((kind == 0 || kind == 1) && !std::memchr(buf.data(), 0, len)) _round_trip(h, kind);
    }
    HTTP_DestroyHead(h);
    return 0;
}
