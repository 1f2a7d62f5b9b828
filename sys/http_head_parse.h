// The head of one HTTP/1.x message: parsing a received head, answering
// questions about it, building a request or response head, and the values of
// particular fields (dates, ranges, Set-Cookie, encodings, content classes).
//
// Every string a head holds is a NUL-terminated copy in the head's own pool;
// it lives until the head is destroyed.
#pragma once

#include "base/list_utl.h"
#include "base/mempool_utl.h"

#include <cstddef>
#include <cstdint>

enum {
    HTTP_VER_09 = 0,
    HTTP_VER_10 = 1,
    HTTP_VER_11 = 2,
    HTTP_VER_UNKNOWN = 3,
};

enum {
    HTTP_METHOD_OPTIONS = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_PUT = 4,
    HTTP_METHOD_DELETE = 5,
    HTTP_METHOD_TRACE = 6,
    HTTP_METHOD_CONNECT = 7,
    HTTP_METHOD_OTHER = 8,
};

// Status indexes 0..39 of the status table; 40 is unknown.
enum { HTTP_STATUS_COUNT = 40, HTTP_STATUS_UNKNOWN = 40 };

// Well-known fields: slots of the known-field cache.
enum {
    HTTP_FIELD_HOST = 0,
    HTTP_FIELD_CONTENT_LENGTH = 1,
    HTTP_FIELD_TRANSFER_ENCODING = 2,
    HTTP_FIELD_CONNECTION = 3,
    HTTP_FIELD_USER_AGENT = 4,
    HTTP_FIELD_KNOWN_COUNT = 5,
};

// Kinds of HTTP_ParseHead.
enum {
    HTTP_PARSE_REQUEST = 0,
    HTTP_PARSE_RESPONSE = 1,
    HTTP_PARSE_FIELDS = 2,
    HTTP_PARSE_CGI = 3,
};

// Results of HTTP_GetBodyMode.
enum {
    HTTP_BODY_LENGTH = 0,    // "Content-Length" gives it
    HTTP_BODY_TO_CLOSE = 1,  // runs until the connection closes
    HTTP_BODY_CHUNKED = 2,
    HTTP_BODY_NONE = 3,  // keep-alive without a length
};

// The largest head text HTTP_BuildHead writes and the longest path
// HTTP_UrlDecode takes.
enum { HTTP_HEAD_TEXT_MAX = 8192 };
// A head text up to this long is written once, on the stack.
enum { HTTP_HEAD_TEXT_SMALL = 1024 };
// Bytes made with a head for its fields and texts before any is allocated
// on its own.
enum { HTTP_HEAD_POOL_ROOM = 1024 };

struct HttpHeadField {
    ListNode node;  // two links and the owning list
    char *name;
    char *value;
    uint8_t name_len;  // strlen(name) modulo 256: a quick pre-check for lookups
};

// One "Range" entry; HTTP_RANGE_NONE marks a bound that was not given.
enum : uint32_t { HTTP_RANGE_NONE = 0xFFFFFFFFu };
struct HttpRange {
    uint32_t start;
    uint32_t end;
};
struct HttpRangeList {
    uint32_t count;
    HttpRange *ranges;
};

struct HttpHead {
    uint32_t version;
    uint32_t method;
    char *method_text;
    char *uri;
    char *bare_uri;
    char *query;
    char *params;
    char *fragment;
    char *path;
    char *decoded_path;
    uint32_t status;
    HttpRangeList *range_list;
    char *reason;
    ListHead fields;
    uint32_t field_count;
    MemPool *pool;
    // 0: not looked up yet; 1: looked up and absent; else the value pointer.
    uintptr_t known[HTTP_FIELD_KNOWN_COUNT];
};

// Lifecycle and fields.
HttpHead *HTTP_CreateHead();
void HTTP_DestroyHead(HttpHead *head);
// Appends a field (fields may repeat): 0; -1 for a NULL argument or no record;
// -10 when a string copy fails (recorded).
int HTTP_SetHeadField(HttpHead *head, const char *name, const char *value);
// Value of the first field of that name, compared without regard to case.
const char *HTTP_GetHeadField(const HttpHead *head, const char *name);
// Removes the first field of that name and clears the known-field cache.
void HTTP_DelHeadField(HttpHead *head, const char *name);
HttpHeadField *HTTP_GetNextField(const HttpHead *head, const HttpHeadField *field);
// Value of a well-known field through the cache; NULL when absent.
const char *HTTP_GetKnownField(HttpHead *head, int index);
int HTTP_SetNoCache(HttpHead *head);
int HTTP_SetMaxAgeZero(HttpHead *head);
// 0 with the value; -2 when absent; -11 for a NULL head or out.
int HTTP_GetContentLength(HttpHead *head, uint64_t *length);
int HTTP_SetContentLength(HttpHead *head, uint64_t length);
int HTTP_SetChunked(HttpHead *head);
int HTTP_SetKeepAlive(HttpHead *head, int keep_alive);
int HTTP_IsNotChunked(HttpHead *head);  // 0 when chunked, else 1
int HTTP_IsKeepAlive(HttpHead *head);
int HTTP_GetBodyMode(HttpHead *head);

// Start line and URI. Getters give NULL / 3 / 8 / 40 for a NULL head;
// setters give 0, -1 for a NULL head, -10 when the copy fails.
uint32_t HTTP_GetVersion(const HttpHead *head);
int HTTP_SetVersion(HttpHead *head, uint32_t version);
const char *HTTP_GetVersionName(uint32_t version);
uint32_t HTTP_GetMethod(const HttpHead *head);
int HTTP_SetMethod(HttpHead *head, uint32_t method);
const char *HTTP_GetMethodName(uint32_t method);  // NULL above 7
const char *HTTP_GetMethodText(const HttpHead *head);
const char *HTTP_GetUri(const HttpHead *head);
const char *HTTP_GetBareUri(const HttpHead *head);
int HTTP_SetBareUri(HttpHead *head, const char *text, uint32_t length);
const char *HTTP_GetQuery(const HttpHead *head);
int HTTP_SetQuery(HttpHead *head, const char *text);
int HTTP_ClearQuery(HttpHead *head);
const char *HTTP_GetParams(const HttpHead *head);
int HTTP_SetParams(HttpHead *head, const char *text);
const char *HTTP_GetFragment(const HttpHead *head);
int HTTP_SetFragment(HttpHead *head, const char *text);
const char *HTTP_GetUrlPath(const HttpHead *head);
// The path %-decoded, '\' read as '/', dot segments removed: it always
// begins with '/' and never climbs above it.
const char *HTTP_GetDecodedPath(const HttpHead *head);
uint32_t HTTP_GetStatus(const HttpHead *head);
int HTTP_SetStatus(HttpHead *head, uint32_t status);
const char *HTTP_GetReason(const HttpHead *head);
int HTTP_SetReason(HttpHead *head, const char *reason);

// The status table: the index of a numeric code (40 when unlisted) and the
// status line of an index ("404 Not Found"; NULL for 40 and above).
uint32_t HTTP_GetStatusIndex(uint32_t code);
const char *HTTP_GetStatusLine(uint32_t index);

// Parsing and building.
// Length of the head up to its blank line, leading blank lines counted; 0
// while incomplete.
uint32_t HTTP_GetHeadLength(const char *buffer, uint32_t length);
// 0 or -1. A request target must be absolute ("scheme://host...") or begin
// with '/'; one whose path decodes to a NUL byte is refused.
int HTTP_ParseHead(HttpHead *head, const char *buffer, uint32_t length, int kind);
int HTTP_ParseFields(HttpHead *head, const char *text, uint32_t length);
// The head as text in a pool block, NUL-terminated; NULL when it cannot be
// written within 8192 characters, has no start-line text, or any piece holds
// a CR or LF.
char *HTTP_BuildHead(HttpHead *head, int kind, uint32_t *out_length);
// "%XX" decoded (and '+' as blank for the form variant); NULL for NULL text,
// length 0, a bad escape, or (URL variant) a length above 8192.
char *HTTP_UrlDecode(MemPool *pool, const char *text, uint32_t length);
char *HTTP_FormDecode(MemPool *pool, const char *text, uint32_t length);

// Character sets: a NUL byte counts as a member of every set.
const char *HTTP_SkipChars(const char *buffer, uint32_t length, const char *set);
uint32_t HTTP_TrimLength(const char *buffer, uint32_t length, const char *set);
const char *HTTP_Trim(const char *buffer, uint32_t length, const char *set, uint32_t *out_length);

// Field values.
enum { HTTP_DATE_SIZE = 30 };
// "Sun, 06 Nov 1994 08:49:37 GMT" of the low 32 bits of time; 0.
int HTTP_FormatDate(uint64_t time, char *buffer);
// Seconds since 1970 of any of the three HTTP date forms; 0 when invalid.
uint32_t HTTP_ParseDate(const char *text, uint32_t length);
// The "Range" entries, parsed once and cached; NULL when absent or malformed.
HttpRangeList *HTTP_GetRange(HttpHead *head);

enum { HTTP_COOKIE_PORTS = 16 };
struct HttpCookie {
    const char *name;
    const char *domain;
    const char *path;
    const char *value;
    const char *comment;
    const char *comment_url;
    int32_t max_age;                    // -1: not set
    uint16_t ports[HTTP_COOKIE_PORTS];  // 0: unused slot
    uint8_t discard;
    uint8_t secure;
    int32_t version;
};
// "Set-Cookie: ..." (kind 0) or "Set-Cookie2: ..." (kind 1) without a line
// end; NULL when it does not fit in 4096 bytes or a text holds CR or LF.
char *HTTP_BuildSetCookie(MemPool *pool, const HttpCookie *cookie, int kind, uint32_t *out_length);
char *HTTP_UrlEscape(MemPool *pool, const char *text, uint32_t length);
char *HTTP_FormEncode(MemPool *pool, const char *text, uint32_t length);

enum {
    HTTP_CONTENT_OTHER = 0,
    HTTP_CONTENT_MULTIPART = 1,
    HTTP_CONTENT_OCSP = 2,
    HTTP_CONTENT_JSON = 3,
    HTTP_CONTENT_NO_HEAD = 4,
};
int HTTP_GetContentType(const HttpHead *head);
int HTTP_GetContentClass(const char *text, uint32_t length);
// 1 when every byte is printable ASCII, CR or LF (also for length 0 or less).
int HTTP_IsTextBytes(const void *bytes, int length);
// 1 when the first 16 bytes are text and hold a blank (before any NUL).
int HTTP_LooksLikeText(const void *bytes, int length);
