/*
 * Parses HTTP request, response and CGI heads into an HttpHead, answers questions about them and
 * builds heads, cookies and encoded text. HTTP_ParseHead trims the text, splits the start line
 * into parts and passes the rest to HTTP_ParseFields, which appends to a list in order of arrival.
 * Strings and fields live in the head's pool, so the pointers handed out end with HTTP_DestroyHead
 * or, for a field, with its deletion. Status, method and version are kept as indexes into the name
 * tables at the top. Known fields and the Range list are cached in the head after the first
 * lookup.
 */
#include "sys/http_head_parse.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mem_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_lib.h"
#include "sys/time_utl.h"

#include <array>
#include <initializer_list>
#include <cstring>
#include <strings.h>

namespace {

const char kSrc[] = "http_head_parse";
const char kBlanks[] = " \t";
const char kHeadTrim[] = " \t\r\n";

// A position in one of these tables is the number kept in the head, so the entries must stay in
// the order of the HTTP_METHOD_, HTTP_VER_ and HTTP_FIELD_ constants they are read with.
constexpr const char *kMethodNames[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};
constexpr const char *kVersionNames[] = {"HTTP/0.9", "HTTP/1.0", "HTTP/1.1"};
constexpr const char *kKnownNames[HTTP_FIELD_KNOWN_COUNT] = {"Host", "Content-Length", "Transfer-Encoding",
                                                             "Connection", "User-Agent"};

// Looked up by status index, not by code. _make_code_table reads the first three characters as the
// code, and _write_head sends the same three ahead of a reason of the head's own, so a line must
// begin with three digits. _parse_cgi_status names indexes 2 (200) and 11 (302) directly; a line
// inserted before them would shift its answers.
constexpr const char *kStatusLines[HTTP_STATUS_COUNT] = {
    "100 continue",
    "101 Switching Protocols",
    "200 OK",
    "201 Created",
    "202 Accepted",
    "203 Non-Authoritative Information",
    "204 No Content",
    "205 Reset Content",
    "206 Partial Content",
    "300 Multiple Choices",
    "301 Moved Permanently",
    "302 Found",
    "303 See Other",
    "304 Not Modified",
    "305 Use Proxy",
    "307 Temporary Redirect",
    "400 Bad Request",
    "401 Unauthorized",
    "402 Payment Required",
    "403 Forbidden",
    "404 Not Found",
    "405 Method Not Allowed",
    "406 Not Acceptable",
    "407 Proxy Authentication Required",
    "408 Request Time-out",
    "409 Conflict",
    "410 Gone",
    "411 Length Required",
    "412 Precondition Failed",
    "413 Request Entity Too Large",
    "414 Request-URI Too Large",
    "415 Unsupported Media Type",
    "416 Requested range not satisfiable",
    "417 Expectation Failed",
    "500 Internal Server Error",
    "501 Method Not Implemented",
    "502 Bad Gateway",
    "503 Service Unavailable",
    "504 Gateway Time-out",
    "505 HTTP Version not supported",
};

enum { kStatusCodeLimit = 506 };

// Code -> index, built from the lines themselves so the two cannot disagree.
constexpr std::array<uint8_t, kStatusCodeLimit> _make_code_table()
{
    std::array<uint8_t, kStatusCodeLimit> t{};
    for (auto &v : t) v = HTTP_STATUS_UNKNOWN;
    // For "404 Not Found" at index 20 the digits give 4 * 100 + 0 * 10 + 4, so t[404] becomes 20.
    // Codes without a line keep HTTP_STATUS_UNKNOWN from the loop above.
    for (int i = 0; i < HTTP_STATUS_COUNT; i++) {
        const char *s = kStatusLines[i];
        int code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
        t[code] = static_cast<uint8_t>(i);
    }
    return t;
}
constexpr auto kCodeTable = _make_code_table();
static_assert(kCodeTable[404] == 20 && kCodeTable[505] == 39 && kCodeTable[306] == HTTP_STATUS_UNKNOWN);

// A NUL counts as a member of whatever set is given, so skipping and trimming also pass over NUL
// bytes at the edges of a buffer.
bool _in_set(char c, const char *set) { return c == '\0' || std::strchr(set, c) != nullptr; }
bool _is_blank(char c) { return c == ' ' || c == '\t'; }
bool _is_token_end(char c) { return c == ' ' || c == '\t' || c == '\0'; }
bool _is_digit(char c) { return c >= '0' && c <= '9'; }

int _hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char *_pool_copy(MemPool *pool, const char *text, size_t length)
{
    auto *s = static_cast<char *>(MEMPOOL_Alloc(pool, length + 1));
    if (!s) return nullptr;
    if (length) std::memcpy(s, text, length);
    s[length] = '\0';
    return s;
}

// Stores a copy of text (NULL stays NULL) in *slot: 0, -1 or -10.
int _set_string(HttpHead *head, char **slot, const char *text)
{
    // Tested before slot is touched, because the setters pass a null slot together with a null
    // head. The string that *slot held before is not freed; it stays in the pool until the head is
    // destroyed.
    if (!head) return RC_ERROR;
    if (!text) {
        *slot = nullptr;
        return 0;
    }
    char *s = MEMPOOL_StrDup(head->pool, text);
    if (!s) return RC_NO_MEMORY;
    *slot = s;
    return 0;
}

// The trimmed piece [start, end) of text, copied into the pool.
char *_pool_copy_trimmed(MemPool *pool, const char *start, const char *end)
{
    uint32_t n = 0;
    const char *s = HTTP_Trim(start, static_cast<uint32_t>(end - start), kBlanks, &n);
    return _pool_copy(pool, s, n);
}

// A field with its name and value in one block of the pool, so that a head
// costs one allocation per field and freeing the field frees them too.
HttpHeadField *_new_field(MemPool *pool, const char *name, size_t nlen, const char *value, size_t vlen)
{
    // The two tests keep the sum passed to MEMPOOL_Alloc from wrapping to a small number, which
    // the copies below would then overrun. The 2 stands for the two terminators.
    if (nlen > SIZE_MAX - sizeof(HttpHeadField) - 2 || vlen > SIZE_MAX - sizeof(HttpHeadField) - 2 - nlen)
        return nullptr;
    auto *f = static_cast<HttpHeadField *>(MEMPOOL_Alloc(pool, sizeof(HttpHeadField) + nlen + vlen + 2));
    if (!f) return nullptr;
    std::memset(f, 0, sizeof(*f));
    // The texts follow the struct directly. With "Host" and "a.b" the name starts right after the
    // struct, the value 5 bytes later, and the block takes 4 + 3 + 2 bytes beyond the struct.
    f->name = reinterpret_cast<char *>(f + 1);
    f->value = f->name + nlen + 1;
    if (nlen) std::memcpy(f->name, name, nlen);
    f->name[nlen] = '\0';
    if (vlen) std::memcpy(f->value, value, vlen);
    f->value[vlen] = '\0';
    // Only the low 8 bits of the length are kept: a 260-character name stores 4. _find_field cuts
    // its own length the same way and then compares the full text, so long names are still found.
    f->name_len = static_cast<uint8_t>(std::strlen(f->name));
    return f;
}

// Decodes "%XX" (and '+' for forms) into a new pool string and gives its
// length, which may be more than strlen when the text held "%00".
char *_decode(MemPool *pool, const char *text, uint32_t length, bool form, uint32_t *out_length)
{
    // Null answers empty input as well as a broken escape or a failed allocation, so a caller
    // cannot tell these apart.
    if (!text || length == 0) return nullptr;
    auto *out = static_cast<char *>(MEMPOOL_Alloc(pool, static_cast<size_t>(length) + 1));
    if (!out) return nullptr;
    uint32_t o = 0;
    for (uint32_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4"
            // at the end or "%zz" fails the whole decode instead of being copied as it stands.
            int hi = i + 2 < length ? _hex_value(text[i + 1]) : -1;
            int lo = hi >= 0 ? _hex_value(text[i + 2]) : -1;
            if (lo < 0) {
                MEMPOOL_Free(pool, out);
                return nullptr;
            }
            out[o++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (form && c == '+') {
            out[o++] = ' ';
        } else {
            out[o++] = c;
        }
    }
    out[o] = '\0';
    if (out_length) *out_length = o;
    return out;
}

// Removes empty, "." and ".." segments of a path that begins with '/', in
// place. A ".." at the root is dropped, so the result never climbs above it.
void _remove_dot_segments(char *path, uint32_t length)
{
    // Traced on "/a/./b/../c": "a/" brings o to 3, "." adds nothing, "b/" brings it to 5, ".."
    // cuts it back to 3, and "c" ends the text as "/a/c". The path must start with '/' and have
    // room for a terminator at path[length].
    uint32_t o = 1;  // path[0] is the root's '/'
    uint32_t i = 1;
    for (;;) {
        uint32_t j = i;
        while (j < length && path[j] != '/') j++;
        const bool last = j >= length;
        const uint32_t n = j - i;
        if (n == 0 || (n == 1 && path[i] == '.')) {
            // an empty or "." segment leaves nothing behind
        } else if (n == 2 && path[i] == '.' && path[i + 1] == '.') {
            if (o > 1) {  // the output ends in "/prev/": cut back to "/"
                o--;
                while (path[o - 1] != '/') o--;
            }
        } else {
            // o does not run ahead of i, so unread text is not overwritten, but the two ranges can
            // overlap, hence memmove. The slash is added only when the segment had one, so "/a/"
            // keeps its slash and "/a" gets none.
            std::memmove(path + o, path + i, n);
            o += n;
            if (!last) path[o++] = '/';
        }
        if (last) break;
        i = j + 1;
    }
    path[o] = '\0';
}

bool _has_crlf(const char *s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// A bounded writer over the 8193-byte block of HTTP_BuildHead.
// Without a buffer it only counts, so that the text can be written into a
// block of its own length.
struct HeadWriter {
    char *buf;
    uint32_t len;
    // Once false it stays false and later Puts do nothing, so _write_head can write straight
    // through and its caller tests this once at the end.
    bool ok;
    uint32_t cap = HTTP_HEAD_TEXT_MAX;  // bytes buf holds

    void Put(const char *s) { Put(s, std::strlen(s)); }
    void Put(const char *s, size_t n)
    {
        if (!ok) return;
        if (n > cap - len) {
            ok = false;
            return;
        }
        if (buf) std::memcpy(buf + len, s, n);
        len += static_cast<uint32_t>(n);
    }
    // Text that must stay inside its line.
    void PutLine(const char *s)
    {
        // A CR or LF anywhere in s fails the whole head, not just this line; Put then sees ok
        // already false and writes nothing.
        const size_t n = std::strcspn(s, "\r\n");
        if (s[n]) ok = false;
        Put(s, n);
    }
};

HttpHeadField *_field_of(ListNode *node) { return node ? LIST_ENTRY(node, HttpHeadField, node) : nullptr; }

HttpHeadField *_find_field(const HttpHead *head, const char *name)
{
    if (!head || !name || head->field_count == 0) return nullptr;
    // The stored length is compared first because it rules out names of other lengths without
    // reading their text; strcasecmp then decides, ignoring case. With repeated names the first in
    // the list is returned.
    const uint8_t n8 = static_cast<uint8_t>(std::strlen(name));
    LIST_FOREACH(&head->fields, node)
    {
        HttpHeadField *f = _field_of(node);
        if (f->name_len == n8 && strcasecmp(f->name, name) == 0) return f;
    }
    return nullptr;
}

void _clear_known(HttpHead *head)
{
    // Marks the slots as not looked up. HTTP_DelHeadField needs this because a cached slot may
    // hold the address of a value inside the block it has just freed.
    for (auto &k : head->known) k = 0;
}

// Parses the request line [line, line + n).
int _parse_request_line(HttpHead *head, const char *line, uint32_t n)
{
    // Splits "GET /a;x=1?q=2#f HTTP/1.1" into method GET, uri "/a;x=1?q=2#f", fragment "f", query
    // "q=2", params "x=1" and bare_uri "/a". The parts are copies in the head's pool; on failure
    // those already made stay there until the head is destroyed.
    const char *end = line + n;
    const char *p = line;
    while (p < end && !_is_token_end(*p)) p++;
    if (p == line) return RC_ERROR;
    const char *method_end = p;
    p = HTTP_SkipChars(p, static_cast<uint32_t>(end - p), kBlanks);
    if (p >= end) return RC_ERROR;
    head->method_text = _pool_copy(head->pool, line, method_end - line);
    if (!head->method_text) return RC_ERROR;
    // The comparison is case sensitive and an unlisted method is not an error: "get" or "PATCH"
    // parses with HTTP_METHOD_OTHER, and method_text keeps what was sent.
    head->method = HTTP_METHOD_OTHER;
    for (uint32_t i = 0; i < HTTP_METHOD_OTHER; i++)
        if (std::strcmp(head->method_text, kMethodNames[i]) == 0) head->method = i;

    const char *uri = p;
    while (p < end && !_is_token_end(*p)) p++;
    const char *uri_end = p;
    head->uri = _pool_copy(head->pool, uri, uri_end - uri);
    if (!head->uri) return RC_ERROR;

    // The cuts run from the right end inwards, each search stopping where the last cut was made.
    // That way "/a?b;c#d?e" has fragment "d?e", query "b;c" and no params; another order would
    // split at marks that belong to a later part.
    const char *hash = static_cast<const char *>(std::memchr(uri, '#', uri_end - uri));
    const char *before_hash = hash ? hash : uri_end;
    if (hash && !(head->fragment = _pool_copy_trimmed(head->pool, hash + 1, uri_end))) return RC_ERROR;
    const char *qmark = static_cast<const char *>(std::memchr(uri, '?', before_hash - uri));
    const char *before_query = qmark ? qmark : before_hash;
    if (qmark && !(head->query = _pool_copy_trimmed(head->pool, qmark + 1, before_hash))) return RC_ERROR;
    const char *semi = static_cast<const char *>(std::memchr(uri, ';', before_query - uri));
    const char *bare_end = semi ? semi : before_query;
    if (semi && !(head->params = _pool_copy_trimmed(head->pool, semi + 1, before_query))) return RC_ERROR;
    if (!(head->bare_uri = _pool_copy_trimmed(head->pool, uri, bare_end))) return RC_ERROR;

    // The origin form begins with '/'; anything else must be the absolute
    // form, and a target that is neither (such as "x/../../etc") is refused
    // rather than letting a path start somewhere other than the root.
    const char *bare = head->bare_uri;
    const size_t bare_len = std::strlen(bare);
    const char *path = nullptr;
    size_t path_len = 0;
    bool has_path = true;
    if (bare[0] == '/') {
        path = bare;
        path_len = bare_len;
    } else {
        const char *scheme_end = static_cast<const char *>(MEM_Find(bare, bare_len, "://", 3));
        if (!scheme_end) return RC_ERROR;
        const char *slash = std::strchr(scheme_end + 3, '/');
        if (slash) {
            path = slash;
            path_len = bare + bare_len - slash;
        } else {
            has_path = false;  // nothing after the host: no path, still a valid head
        }
    }
    if (has_path) {
        if (!(head->path = _pool_copy(head->pool, path, path_len))) return RC_ERROR;
        if (path_len > HTTP_HEAD_TEXT_MAX) return RC_ERROR;
        uint32_t dlen = 0;
        // Escapes are decoded before the dot segments go, so "/a/%2e%2e/b" is seen as "/a/../b"
        // and ends as "/b". Doing it the other way round would leave a ".." in the result.
        // head->path keeps the undecoded text.
        char *decoded = _decode(head->pool, head->path, static_cast<uint32_t>(path_len), false, &dlen);
        if (!decoded) return RC_ERROR;
        // A "%00" would cut the path short for every C string user after us.
        if (std::memchr(decoded, '\0', dlen)) return RC_ERROR;
        for (uint32_t i = 0; i < dlen; i++)
            if (decoded[i] == '\\') decoded[i] = '/';
        _remove_dot_segments(decoded, dlen);
        head->decoded_path = decoded;
    }

    p = HTTP_SkipChars(uri_end, static_cast<uint32_t>(end - uri_end), kBlanks);
    const char *ver = p;
    while (p < end && !_is_token_end(*p)) p++;
    const size_t vlen = p - ver;
    // A missing or unlisted version does not fail the parse; it leaves HTTP_VER_UNKNOWN, which
    // HTTP_BuildHead refuses to write.
    head->version = HTTP_VER_UNKNOWN;
    if (vlen == 8)
        for (uint32_t i = 0; i < HTTP_VER_UNKNOWN; i++)
            if (std::memcmp(ver, kVersionNames[i], 8) == 0) head->version = i;
    return 0;
}

// Parses the status line [line, line + n).
int _parse_status_line(HttpHead *head, const char *line, uint32_t n)
{
    const char *end = line + n;
    const char *p = line;
    while (p < end && !_is_token_end(*p)) p++;
    const size_t vlen = p - line;
    head->version = HTTP_VER_UNKNOWN;
    if (vlen == 8)
        for (uint32_t i = 0; i < HTTP_VER_UNKNOWN; i++)
            if (std::memcmp(line, kVersionNames[i], 8) == 0) head->version = i;

    p = HTTP_SkipChars(p, static_cast<uint32_t>(end - p), kBlanks);
    const char *code = p;
    while (p < end && !_is_token_end(*p)) p++;
    if (p - code != 3 || !_is_digit(code[0]) || !_is_digit(code[1]) || !_is_digit(code[2])) return RC_ERROR;
    // A well-formed code that the table lacks, such as 299 or 999, is stored as
    // HTTP_STATUS_UNKNOWN and the parse goes on.
    head->status = HTTP_GetStatusIndex((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));

    uint32_t rlen = 0;
    const char *reason = HTTP_Trim(p, static_cast<uint32_t>(end - p), kBlanks, &rlen);
    if (rlen == 0) {
        head->reason = nullptr;
        return 0;
    }
    head->reason = _pool_copy(head->pool, reason, rlen);
    return head->reason ? 0 : RC_ERROR;
}

// The CGI reply's status from its "Status" or "Location" field.
int _parse_cgi_status(HttpHead *head)
{
    const char *status = HTTP_GetHeadField(head, "Status");
    if (!status) {
        // Index 11 is "302 Found" and 2 is "200 OK": a script that names no status means a
        // redirect when it gives a Location, else success.
        head->status = HTTP_GetHeadField(head, "Location") ? 11 : 2;
        return 0;
    }
    const uint32_t len = static_cast<uint32_t>(std::strlen(status));
    const char *p = HTTP_SkipChars(status, len, kBlanks);
    const char *end = status + len;
    const char *code = p;
    while (p < end && !_is_token_end(*p)) p++;
    if (p - code != 3 || !_is_digit(code[0]) || !_is_digit(code[1]) || !_is_digit(code[2])) return RC_ERROR;
    head->status = HTTP_GetStatusIndex((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
    uint32_t rlen = 0;
    const char *reason = HTTP_Trim(p, static_cast<uint32_t>(end - p), kBlanks, &rlen);
    if (rlen) {
        // The copy must come before HTTP_DelHeadField below, because reason points into the value
        // of the very field whose block is freed there.
        char *r = _pool_copy(head->pool, reason, rlen);
        if (!r) return RC_ERROR;
        head->reason = r;
    }
    HTTP_DelHeadField(head, "Status");
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

HttpHead *HTTP_CreateHead()
{
    auto *head = static_cast<HttpHead *>(MEM_Malloc(sizeof(HttpHead), kSrc, __LINE__));
    if (!head) return nullptr;
    // Zero is the starting state the rest counts on: null strings, no range list, and known slots
    // that read as not yet looked up.
    std::memset(head, 0, sizeof(*head));
    // Room for the fields and texts of a usual head: a head lives for one
    // exchange, and its small blocks then cost no allocation each.
    head->pool = MEMPOOL_CreateWithRoom(0, HTTP_HEAD_POOL_ROOM);
    if (!head->pool) {
        MEM_Free(head, kSrc, __LINE__);
        return nullptr;
    }
    // These three need a value of their own, since 0 is a valid index: HTTP/0.9, OPTIONS and 100.
    head->version = HTTP_VER_UNKNOWN;
    head->method = HTTP_METHOD_OTHER;
    head->status = HTTP_STATUS_UNKNOWN;
    LIST_Init(&head->fields);
    return head;
}

void HTTP_DestroyHead(HttpHead *head)
{
    if (!head) return;
    // Fields, texts, the range list and heads built by HTTP_BuildHead are all in this pool, so
    // pointers to them end here. The pool goes first because it is reached through head.
    MEMPOOL_Destroy(head->pool);
    MEM_Free(head, kSrc, __LINE__);
}

int HTTP_SetHeadField(HttpHead *head, const char *name, const char *value)
{
    if (!head || !name || !value) return RC_ERROR;
    // Appends without looking for an existing field of that name. Afterwards both are in the list
    // and are written by HTTP_BuildHead, while HTTP_GetHeadField returns the older one; delete
    // first to replace.
    HttpHeadField *f = _new_field(head->pool, name, std::strlen(name), value, std::strlen(value));
    if (!f) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kSrc);
    }
    LIST_Append(&head->fields, &f->node);
    head->field_count++;
    return 0;
}

const char *HTTP_GetHeadField(const HttpHead *head, const char *name)
{
    HttpHeadField *f = _find_field(head, name);
    return f ? f->value : nullptr;
}

void HTTP_DelHeadField(HttpHead *head, const char *name)
{
    HttpHeadField *f = _find_field(head, name);
    if (!f) return;
    LIST_Unlink(&f->node);
    head->field_count--;
    MEMPOOL_Free(head->pool, f);  // with its name and value
    _clear_known(head);
}

HttpHeadField *HTTP_GetNextField(const HttpHead *head, const HttpHeadField *field)
{
    if (!head || head->field_count == 0) return nullptr;
    // A null field starts the walk and a null result ends it. The link is read from field itself,
    // so fetch the next one before deleting it.
    if (!field) return _field_of(LIST_First(&head->fields));
    return _field_of(LIST_Next(&field->node));
}

const char *HTTP_GetKnownField(HttpHead *head, int index)
{
    if (!head || index < 0 || index >= HTTP_FIELD_KNOWN_COUNT) return nullptr;
    // A slot has three states: 0 is not looked up yet, 1 is looked up and absent, and anything
    // else is the address of the value text. The 1 saves walking the list again for a field that
    // is not there.
    uintptr_t &slot = head->known[index];
    if (slot == 0) {
        const char *v = HTTP_GetHeadField(head, kKnownNames[index]);
        slot = v ? reinterpret_cast<uintptr_t>(v) : 1;
    }
    return slot == 1 ? nullptr : reinterpret_cast<const char *>(slot);
}

int HTTP_SetNoCache(HttpHead *head)
{
    HTTP_SetHeadField(head, "Pragma", "no-cache");
    return HTTP_SetHeadField(head, "Cache-Control", "no-cache");
}

int HTTP_SetMaxAgeZero(HttpHead *head) { return HTTP_SetHeadField(head, "Cache-Control", "max-age=0"); }

int HTTP_GetContentLength(HttpHead *head, uint64_t *length)
{
    if (!head || !length) return RC_NULL_PARAM;
    const char *v = HTTP_GetKnownField(head, HTTP_FIELD_CONTENT_LENGTH);
    // An absent field is RC_NO_SUCH and leaves *length untouched, so it is not mistaken for a
    // length of 0.
    if (!v) return RC_NO_SUCH;
    *length = TXT_AtouiValue(v);
    return 0;
}

int HTTP_SetContentLength(HttpHead *head, uint64_t length)
{
    if (!head) return RC_ERROR;
    char text[24];
    BS_Snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(length));
    return HTTP_SetHeadField(head, "Content-Length", text);
}

int HTTP_SetChunked(HttpHead *head)
{
    if (!head) return RC_ERROR;
    return HTTP_SetHeadField(head, "Transfer-Encoding", "chunked");
}

int HTTP_SetKeepAlive(HttpHead *head, int keep_alive)
{
    if (!head || (keep_alive != 0 && keep_alive != 1)) return RC_ERROR;
    return HTTP_SetHeadField(head, "Connection", keep_alive ? "Keep-Alive" : "close") == 0 ? 0 : RC_ERROR;
}

int HTTP_IsNotChunked(HttpHead *head)
{
    const char *v = HTTP_GetKnownField(head, HTTP_FIELD_TRANSFER_ENCODING);
    // The sense is inverted: 0 means chunked. A null head or an absent field gives 1.
    return v && std::strcmp(v, "chunked") == 0 ? 0 : 1;
}

int HTTP_IsKeepAlive(HttpHead *head)
{
    if (!head) return 0;
    const char *v = HTTP_GetKnownField(head, HTTP_FIELD_CONNECTION);
    // A Connection field decides alone; the version counts only without one. HTTP/1.1 then keeps
    // the connection and HTTP/1.0 does not.
    if (v) return strcasecmp(v, "Keep-Alive") == 0 ? 1 : 0;
    return head->version == HTTP_VER_11 ? 1 : 0;
}

int HTTP_GetBodyMode(HttpHead *head)
{
    // The order is the rule: chunked wins over a Content-Length sent beside it. With neither, a
    // connection that stays open gives no way to mark the body's end, so there is no body; on a
    // closing one the body runs until the close.
    if (HTTP_IsNotChunked(head) == 0) return HTTP_BODY_CHUNKED;
    if (HTTP_GetKnownField(head, HTTP_FIELD_CONTENT_LENGTH)) return HTTP_BODY_LENGTH;
    if (HTTP_IsKeepAlive(head)) return HTTP_BODY_NONE;
    return HTTP_BODY_TO_CLOSE;
}

// ---------------------------------------------------------------- start line

uint32_t HTTP_GetVersion(const HttpHead *head) { return head ? head->version : uint32_t{HTTP_VER_UNKNOWN}; }

int HTTP_SetVersion(HttpHead *head, uint32_t version)
{
    if (!head) return RC_ERROR;
    head->version = version;
    return 0;
}

const char *HTTP_GetVersionName(uint32_t version)
{
    return version < HTTP_VER_UNKNOWN ? kVersionNames[version] : "HTTP/Unknown";
}

uint32_t HTTP_GetMethod(const HttpHead *head) { return head ? head->method : uint32_t{HTTP_METHOD_OTHER}; }

int HTTP_SetMethod(HttpHead *head, uint32_t method)
{
    if (!head) return RC_ERROR;
    head->method = method;
    return 0;
}

const char *HTTP_GetMethodName(uint32_t method) { return method < HTTP_METHOD_OTHER ? kMethodNames[method] : nullptr; }
const char *HTTP_GetMethodText(const HttpHead *head) { return head ? head->method_text : nullptr; }
const char *HTTP_GetUri(const HttpHead *head) { return head ? head->uri : nullptr; }
const char *HTTP_GetBareUri(const HttpHead *head) { return head ? head->bare_uri : nullptr; }

int HTTP_SetBareUri(HttpHead *head, const char *text, uint32_t length)
{
    if (!head) return RC_ERROR;
    if (!text) {
        head->bare_uri = nullptr;
        return 0;
    }
    char *s = _pool_copy(head->pool, text, strnlen(text, length));
    if (!s) return RC_NO_MEMORY;
    head->bare_uri = s;
    return 0;
}

const char *HTTP_GetQuery(const HttpHead *head) { return head ? head->query : nullptr; }
int HTTP_SetQuery(HttpHead *head, const char *text) { return _set_string(head, head ? &head->query : nullptr, text); }

int HTTP_ClearQuery(HttpHead *head)
{
    if (!head) return RC_ERROR;
    head->query = nullptr;
    return 0;
}

const char *HTTP_GetParams(const HttpHead *head) { return head ? head->params : nullptr; }
int HTTP_SetParams(HttpHead *head, const char *text) { return _set_string(head, head ? &head->params : nullptr, text); }
const char *HTTP_GetFragment(const HttpHead *head) { return head ? head->fragment : nullptr; }
int HTTP_SetFragment(HttpHead *head, const char *text)
{
    return _set_string(head, head ? &head->fragment : nullptr, text);
}
const char *HTTP_GetUrlPath(const HttpHead *head) { return head ? head->path : nullptr; }
const char *HTTP_GetDecodedPath(const HttpHead *head) { return head ? head->decoded_path : nullptr; }
uint32_t HTTP_GetStatus(const HttpHead *head) { return head ? head->status : uint32_t{HTTP_STATUS_UNKNOWN}; }

int HTTP_SetStatus(HttpHead *head, uint32_t status)
{
    if (!head) return RC_ERROR;
    head->status = status;
    return 0;
}

const char *HTTP_GetReason(const HttpHead *head) { return head ? head->reason : nullptr; }
int HTTP_SetReason(HttpHead *head, const char *reason)
{
    return _set_string(head, head ? &head->reason : nullptr, reason);
}

uint32_t HTTP_GetStatusIndex(uint32_t code)
{
    return code < kStatusCodeLimit ? uint32_t{kCodeTable[code]} : uint32_t{HTTP_STATUS_UNKNOWN};
}

const char *HTTP_GetStatusLine(uint32_t index) { return index < HTTP_STATUS_COUNT ? kStatusLines[index] : nullptr; }

// ---------------------------------------------------------------- character sets

const char *HTTP_SkipChars(const char *buffer, uint32_t length, const char *set)
{
    if (!buffer || !set) return nullptr;
    uint32_t i = 0;
    while (i < length && _in_set(buffer[i], set)) i++;
    return buffer + i;
}

uint32_t HTTP_TrimLength(const char *buffer, uint32_t length, const char *set)
{
    if (!buffer || !set) return 0;
    while (length > 0 && _in_set(buffer[length - 1], set)) length--;
    return length;
}

const char *HTTP_Trim(const char *buffer, uint32_t length, const char *set, uint32_t *out_length)
{
    if (!buffer || !set || !out_length) return nullptr;
    // For two blanks, "a b" and a tab, s moves by 2 and *out_length becomes 3; the blank inside
    // remains. Text made up wholly of set characters gives length 0.
    const char *s = HTTP_SkipChars(buffer, length, set);
    *out_length = HTTP_TrimLength(s, length - static_cast<uint32_t>(s - buffer), set);
    return s;
}

// ---------------------------------------------------------------- parsing

uint32_t HTTP_GetHeadLength(const char *buffer, uint32_t length)
{
    // A bare "\r\n\r\n" is no head, so four bytes or fewer give 0, which also stands for a head
    // that is not complete yet.
    if (!buffer || length <= 4) return 0;
    const char *s = HTTP_SkipChars(buffer, length, kHeadTrim);
    const uint32_t left = length - static_cast<uint32_t>(s - buffer);
    if (left <= 4) return 0;
    const char *m = static_cast<const char *>(MEM_Find(s, left, "\r\n\r\n", 4));
    // The count runs from buffer, not from s, so line breaks skipped in front are part of it: "GET
    // / HTTP/1.1" with its blank line gives 18, and 20 with a CR LF ahead.
    return m ? static_cast<uint32_t>(m - buffer) + 4 : 0;
}

int HTTP_ParseFields(HttpHead *head, const char *text, uint32_t length)
{
    if (!head || !text) return RC_ERROR;
    // Folded lines: the continuation joins the line before it with its
    // leading blank kept, so "1\r\n  2" reads as "1  2".
    if (MEM_Find(text, length, "\r\n ", 3) || MEM_Find(text, length, "\r\n\t", 3)) {
        // The joined text is no longer than the original, since a CR LF is written back only where
        // one was read; length + 1 is enough.
        auto *copy = static_cast<char *>(MEMPOOL_Alloc(head->pool, static_cast<size_t>(length) + 1));
        if (!copy) return RC_ERROR;
        uint32_t o = 0;
        const char *p = text, *end = text + length;
        bool first = true;
        while (p <= end) {
            const char *e = static_cast<const char *>(MEM_Find(p, end - p, "\r\n", 2));
            if (!e) e = end;
            const size_t n = e - p;
            // A line break is put back before a line that starts without a blank. An empty line
            // counts as such, and the first line gets none because nothing precedes it.
            if (!first && !(n > 0 && _is_blank(*p))) {
                copy[o++] = '\r';
                copy[o++] = '\n';
            }
            std::memcpy(copy + o, p, n);
            o += static_cast<uint32_t>(n);
            first = false;
            if (e == end) break;
            p = e + 2;
        }
        copy[o] = '\0';
        text = copy;
        length = o;
    }
    if (length == 0) return RC_ERROR;

    const char *p = text, *end = text + length;
    for (;;) {
        const char *e = static_cast<const char *>(MEM_Find(p, end - p, "\r\n", 2));
        if (!e) e = end;
        // A line without a colon is passed over in silence, so one odd line does not lose the
        // rest. Only the first colon splits: "Host: a:80" has the value "a:80".
        const char *colon = static_cast<const char *>(std::memchr(p, ':', e - p));
        if (colon) {
            uint32_t nlen = 0, vlen = 0;
            const char *n = HTTP_Trim(p, static_cast<uint32_t>(colon - p), kBlanks, &nlen);
            const char *v = HTTP_Trim(colon + 1, static_cast<uint32_t>(e - colon - 1), kBlanks, &vlen);
            HttpHeadField *f = _new_field(head->pool, n, nlen, v, vlen);
            if (!f) return RC_ERROR;
            LIST_Append(&head->fields, &f->node);
            head->field_count++;
        }
        if (e == end) break;
        p = e + 2;
    }
    return 0;
}

int HTTP_ParseHead(HttpHead *head, const char *buffer, uint32_t length, int kind)
{
    if (!head || !buffer || length < 4) return RC_ERROR;
    uint32_t n = 0;
    // Trimming removes the closing blank line, so the last field line ends at the text's end
    // without CR LF, and it drops line breaks left in front of the start line.
    const char *text = HTTP_Trim(buffer, length, kHeadTrim, &n);

    switch (kind) {
    case HTTP_PARSE_FIELDS: return n ? HTTP_ParseFields(head, text, n) : RC_ERROR;
    case HTTP_PARSE_CGI:
        // A CGI reply may be blank altogether; it then has no fields to parse and
        // _parse_cgi_status makes it 200 on a new head.
        if (n && HTTP_ParseFields(head, text, n) != 0) return RC_ERROR;
        return _parse_cgi_status(head);
    case HTTP_PARSE_REQUEST:
    case HTTP_PARSE_RESPONSE: break;
    default: return RC_ERROR;
    }

    // Without a CR LF the start line is the whole text, a head with no fields, and
    // HTTP_ParseFields is not called, as it would refuse a length of 0.
    const char *crlf = static_cast<const char *>(MEM_Find(text, n, "\r\n", 2));
    const uint32_t line_len = crlf ? static_cast<uint32_t>(crlf - text) : n;
    if (line_len == 0) return RC_ERROR;
    int rc = kind == HTTP_PARSE_REQUEST ? _parse_request_line(head, text, line_len)
                                        : _parse_status_line(head, text, line_len);
    if (rc != 0) return RC_ERROR;
    if (crlf) {
        const char *rest = crlf + 2;
        if (HTTP_ParseFields(head, rest, static_cast<uint32_t>(text + n - rest)) != 0) return RC_ERROR;
    }
    return 0;
}

char *HTTP_UrlDecode(MemPool *pool, const char *text, uint32_t length)
{
    if (length > HTTP_HEAD_TEXT_MAX) return nullptr;
    return _decode(pool, text, length, false, nullptr);
}

char *HTTP_FormDecode(MemPool *pool, const char *text, uint32_t length)
{
    return _decode(pool, text, length, true, nullptr);
}

// ---------------------------------------------------------------- building

namespace {

// The head's text into w; false for a status outside the table.
bool _write_head(const HttpHead *head, int kind, HeadWriter &w)
{
    if (kind == 0) {
        // HTTP_METHOD_OTHER has no entry in kMethodNames, so a head with an unlisted method cannot
        // be built, even when method_text is set.
        if (head->method >= HTTP_METHOD_OTHER)
            w.ok = false;
        else
            w.Put(kMethodNames[head->method]);
        w.Put(" ");
        // The target is put together from its parts, not from uri, so changes made through
        // HTTP_SetBareUri, HTTP_SetQuery, HTTP_SetParams and HTTP_SetFragment show up in the text.
        if (head->bare_uri)
            w.PutLine(head->bare_uri);
        else
            w.Put("/");
        if (head->params) {
            w.Put(";");
            w.PutLine(head->params);
        }
        if (head->query) {
            w.Put("?");
            w.PutLine(head->query);
        }
        if (head->fragment) {
            w.Put("#");
            w.PutLine(head->fragment);
        }
        w.Put(" ");
        w.Put(kVersionNames[head->version]);
        w.Put("\r\n");
    } else {
        if (head->status >= HTTP_STATUS_COUNT) return false;
        w.Put(kVersionNames[head->version]);
        w.Put(" ");
        const char *line = kStatusLines[head->status];
        if (head->reason) {
            w.Put(line, 3);
            w.Put(" ");
            w.PutLine(head->reason);
        } else {
            w.Put(line);
        }
        w.Put("\r\n");
    }
    LIST_FOREACH(&head->fields, node)
    {
        const HttpHeadField *f = _field_of(node);
        // A line break in a name or value would let outside text become a
        // field (or a body) of its own.
        w.PutLine(f->name);
        w.Put(": ");
        w.PutLine(f->value);
        w.Put("\r\n");
    }
    w.Put("\r\n");
    return true;
}

}  // namespace

char *HTTP_BuildHead(HttpHead *head, int kind, uint32_t *out_length)
{
    if (!head || !out_length || (kind != 0 && kind != 1)) return nullptr;
    if (head->version >= HTTP_VER_UNKNOWN) return nullptr;
    // A usual head is written once on the stack and copied into a block of
    // its own length; a longer one is counted first, as a block of the
    // limit's size for every head would cost a large allocation per reply.
    char small[HTTP_HEAD_TEXT_SMALL];
    HeadWriter first{small, 0, true, sizeof(small)};
    if (!_write_head(head, kind, first)) return nullptr;
    HeadWriter count{nullptr, 0, true};
    // The first pass fails for length or for a line break in some text. The counting pass tells
    // the two apart: it has the larger limit, so mere length succeeds up to there, while a line
    // break or an unlisted method fails again.
    if (!first.ok && (!_write_head(head, kind, count) || !count.ok)) return nullptr;
    const uint32_t len = first.ok ? first.len : count.len;
    auto *buf = static_cast<char *>(MEMPOOL_Alloc(head->pool, static_cast<size_t>(len) + 1));
    if (!buf) return nullptr;
    if (first.ok) {
        std::memcpy(buf, small, len);
    } else {
        // This pass writes the same text as the count, so it fills exactly len bytes, though cap
        // is larger than the block. The head must not change between the passes.
        HeadWriter w{buf, 0, true};
        _write_head(head, kind, w);
    }
    buf[len] = '\0';
    *out_length = len;
    return buf;
}

// ---------------------------------------------------------------- field values

namespace {

// Printable ASCII plus CR and LF.
constexpr std::array<bool, 256> _make_text_class()
{
    std::array<bool, 256> t{};
    for (int c = 32; c <= 126; c++) t[c] = true;
    t['\r'] = t['\n'] = true;
    return t;
}
constexpr auto kTextClass = _make_text_class();

// The reserved bytes of form encoding (a blank becomes '+' instead).
constexpr std::array<bool, 256> _make_form_reserved()
{
    std::array<bool, 256> t{};
    for (const char *p = "=~!#$%^&(){}|:<>?[]\\;',/`\"\t+"; *p; p++) t[static_cast<uint8_t>(*p)] = true;
    t[0] = true;
    return t;
}
constexpr auto kFormReserved = _make_form_reserved();

const char kHexUpper[] = "0123456789ABCDEF";

// A Set-Cookie text in its 4096-byte block. Each piece goes in whole only
// when its length stays below the room left (one byte is kept for the NUL);
// otherwise the whole build fails.
struct CookieWriter {
    char *buf;
    uint32_t len;
    size_t room;
    bool ok;

    void Put(std::initializer_list<const char *> parts)
    {
        if (!ok) return;
        size_t n = 0;
        for (const char *p : parts) n += std::strlen(p);
        if (n >= room) {
            ok = false;
            return;
        }
        for (const char *p : parts) {
            const size_t k = std::strlen(p);
            std::memcpy(buf + len, p, k);
            len += static_cast<uint32_t>(k);
        }
        room -= n;
    }
};

}  // namespace

int HTTP_FormatDate(uint64_t time, char *buffer)
{
    return TM_Utc2GmtString(static_cast<uint32_t>(time), buffer, HTTP_DATE_SIZE);
}

uint32_t HTTP_ParseDate(const char *text, uint32_t length)
{
    // The date's seconds in unsigned 32-bit arithmetic, as the field carries them.
    return static_cast<uint32_t>(TM_RfcString2Utc(text, length));
}

HttpRangeList *HTTP_GetRange(HttpHead *head)
{
    if (!head) return nullptr;
    // Later calls return the list parsed first, without reading the field again.
    if (head->range_list) return head->range_list;
    const char *v = HTTP_GetHeadField(head, "Range");
    if (!v) return nullptr;
    const size_t vlen = std::strlen(v);
    // The shortest usable value has 8 characters, such as "bytes=0-" or "bytes=-5".
    if (vlen < 8 || std::strncmp(v, "bytes", 5) != 0) return nullptr;
    const char *p = HTTP_SkipChars(v + 5, static_cast<uint32_t>(vlen - 5), kBlanks);
    if (*p != '=') return nullptr;
    p++;
    const char *end = v + vlen;

    // Entries are counted before parsing so that one block holds them all: one more than the
    // commas. "bytes=0-499,-500" gives two, {0, 499} and {HTTP_RANGE_NONE, 500}.
    uint32_t count = 1;
    for (const char *q = p; q < end; q++)
        if (*q == ',') count++;
    auto *list = static_cast<HttpRangeList *>(MEMPOOL_Alloc(head->pool, sizeof(HttpRangeList)));
    if (!list) return nullptr;
    list->count = count;
    list->ranges = static_cast<HttpRange *>(MEMPOOL_Alloc(head->pool, sizeof(HttpRange) * static_cast<size_t>(count)));
    if (!list->ranges) {
        MEMPOOL_Free(head->pool, list);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++)
        list->ranges[i] = i == 0 ? HttpRange{HTTP_RANGE_NONE, HTTP_RANGE_NONE} : HttpRange{0, 0};

    // One side of an entry: empty is "not given", else at most 20 digits.
    auto side = [](const char *s, const char *e, uint32_t *out) {
        uint32_t n = 0;
        const char *t = HTTP_Trim(s, static_cast<uint32_t>(e - s), kBlanks, &n);
        if (n == 0) {
            *out = HTTP_RANGE_NONE;
            return true;
        }
        if (n > 20) return false;
        char digits[21];
        for (uint32_t i = 0; i < n; i++) {
            if (!_is_digit(t[i])) return false;
            digits[i] = t[i];
        }
        digits[n] = '\0';
        return TXT_Atoui(digits, out) == 0;
    };
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; i++) {
        const char *comma = static_cast<const char *>(std::memchr(p, ',', end - p));
        const char *e = comma ? comma : end;
        const char *dash = static_cast<const char *>(std::memchr(p, '-', e - p));
        // One entry without a dash or with a bad number spoils the whole list, as the loop then
        // stops and both blocks are freed. "bytes=0-1," fails this way, for its second entry is
        // empty.
        ok = dash && side(p, dash, &list->ranges[i].start) && side(dash + 1, e, &list->ranges[i].end);
        p = comma ? comma + 1 : end;
    }
    if (!ok) {
        MEMPOOL_Free(head->pool, list->ranges);
        MEMPOOL_Free(head->pool, list);
        return nullptr;
    }
    head->range_list = list;
    return list;
}

char *HTTP_BuildSetCookie(MemPool *pool, const HttpCookie *cookie, int kind, uint32_t *out_length)
{
    if (!cookie || !out_length || kind < 0 || kind > 1 || !cookie->name || !cookie->value) return nullptr;
    // The line goes out as a field of a reply: a line break in any text would
    // let it add fields of its own.
    for (const char *s :
         {cookie->name, cookie->value, cookie->domain, cookie->path, cookie->comment, cookie->comment_url})
        if (_has_crlf(s)) return nullptr;
    enum { kBlock = 4096 };
    auto *buf = static_cast<char *>(MEMPOOL_Alloc(pool, kBlock));
    if (!buf) return nullptr;
    const char *field = kind == 0 ? "Set-Cookie" : "Set-Cookie2";
    const size_t flen = std::strlen(field);
    std::memcpy(buf, field, flen);
    std::memcpy(buf + flen, ": ", 2);
    CookieWriter w{buf, static_cast<uint32_t>(flen + 2), kBlock - 2 - flen, true};

    char num[16];
    // A failed Put makes the later ones do nothing, so ok needs one test at the end. Name a, value
    // b, max_age 60, path "/" and version 1 give "Set-Cookie: a=b; Max-Age=60; Path=/; Version=1"
    // when the rest is unset.
    w.Put({cookie->name, "=", cookie->value});
    if (cookie->comment) w.Put({"; Comment=", cookie->comment});
    if (cookie->comment_url) w.Put({"; CommentURL=\"", cookie->comment_url, "\""});
    if (cookie->discard == 1) w.Put({"; Discard"});
    if (cookie->domain) w.Put({"; Domain=", cookie->domain});
    // -1 means no age was given; 0 is written, as it tells the client to drop the cookie.
    if (cookie->max_age != -1) {
        BS_Snprintf(num, sizeof(num), "%d", cookie->max_age);
        w.Put({"; Max-Age=", num});
    }
    if (cookie->path) w.Put({"; Path=", cookie->path});
    bool any_port = false;
    // Zero entries are unused slots. This look ahead avoids an empty Port=""; ports 80, 0 and 8080
    // give Port="80,8080".
    for (uint16_t p : cookie->ports) any_port = any_port || p != 0;
    if (any_port) {
        w.Put({"; Port=\""});
        bool first = true;
        for (uint16_t p : cookie->ports) {
            if (!p) continue;
            BS_Snprintf(num, sizeof(num), "%d", static_cast<int>(p));
            w.Put({first ? "" : ",", num});
            first = false;
        }
        w.Put({"\""});
    }
    if (cookie->secure == 1) w.Put({"; Secure"});
    BS_Snprintf(num, sizeof(num), "%d", cookie->version);
    w.Put({"; Version=", num});
    if (!w.ok) {
        MEMPOOL_Free(pool, buf);
        return nullptr;
    }
    buf[w.len] = '\0';
    *out_length = w.len;
    return buf;
}

char *HTTP_UrlEscape(MemPool *pool, const char *text, uint32_t length)
{
    if (!text || length == 0) return nullptr;
    auto *out = static_cast<char *>(MEMPOOL_Alloc(pool, static_cast<size_t>(length) * 3 + 1));
    if (!out) return nullptr;
    char *o = out;
    for (uint32_t i = 0; i < length; i++) {
        const auto c = static_cast<uint8_t>(text[i]);
        // Only a tab, a blank and the escape sign itself are replaced: "a b%" becomes "a%20b%25".
        // Other bytes pass unchanged, including '/', '?' and '&'.
        if (c == '\t' || c == ' ' || c == '%') {
            *o++ = '%';
            *o++ = kHexUpper[c >> 4];
            *o++ = kHexUpper[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return out;
}

char *HTTP_FormEncode(MemPool *pool, const char *text, uint32_t length)
{
    if (!text || length == 0) return nullptr;
    auto *out = static_cast<char *>(MEMPOOL_Alloc(pool, static_cast<size_t>(length) * 3 + 1));
    if (!out) return nullptr;
    char *o = out;
    for (uint32_t i = 0; i < length; i++) {
        const auto c = static_cast<uint8_t>(text[i]);
        // The blank is tested before the table because it has a form of its own: "a b&c" becomes
        // "a+b%26c".
        if (c == ' ') {
            *o++ = '+';
        } else if (kFormReserved[c]) {
            *o++ = '%';
            *o++ = kHexUpper[c >> 4];
            *o++ = kHexUpper[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return out;
}

int HTTP_GetContentClass(const char *text, uint32_t length)
{
    if (!text) return HTTP_CONTENT_OTHER;
    static const struct {
        const char *name;
        int cls;
    } kClasses[] = {
        {"multipart", HTTP_CONTENT_MULTIPART},
        {"application/ocsp-response", HTTP_CONTENT_OCSP},
        {"application/json", HTTP_CONTENT_JSON},
    };
    for (const auto &c : kClasses)
        if (MEM_CompareNoCase(text, length, c.name, std::strlen(c.name)) == 0) return c.cls;
    return HTTP_CONTENT_OTHER;
}

int HTTP_GetContentType(const HttpHead *head)
{
    if (!head) return HTTP_CONTENT_NO_HEAD;
    const char *v = HTTP_GetHeadField(head, "Content-Type");
    return v ? HTTP_GetContentClass(v, static_cast<uint32_t>(std::strlen(v))) : HTTP_CONTENT_OTHER;
}

int HTTP_IsTextBytes(const void *bytes, int length)
{
    // Nothing to read counts as text, and this comes before the null check so that null with
    // length 0 gives 1.
    if (length <= 0) return 1;
    if (!bytes) return 0;
    const auto *b = static_cast<const uint8_t *>(bytes);
    for (int i = 0; i < length; i++)
        if (!kTextClass[b[i]]) return 0;
    return 1;
}

int HTTP_LooksLikeText(const void *bytes, int length)
{
    if (!bytes || length < 16) return 0;
    const auto *b = static_cast<const uint8_t *>(bytes);
    bool blank = false;
    // Looks for a blank ahead of any NUL in the first 16 bytes, then requires all 16 to be text.
    // "GET / HTTP/1.1" with its CR LF is exactly 16 bytes and passes.
    for (int i = 0; i < 16 && b[i] && !blank; i++) blank = b[i] == ' ';
    return blank && HTTP_IsTextBytes(b, 16) ? 1 : 0;
}
