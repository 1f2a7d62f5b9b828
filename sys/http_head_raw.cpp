/*
 * Splits a received head into lines whose texts stay in the caller's buffer, and decodes a chunked
 * body piece by piece. HTTP_RAW_ParseLines finds the lines and hands them to a callback;
 * HTTP_RAW_Parse supplies the one that stores the start line and appends a heap record for each
 * further line. The lookups walk that list and HTTP_RAW_Build writes it out again. HTTP_RAW_Init
 * has to run before parsing, and HTTP_RAW_Clear frees the records but not the text. The chunk
 * decoder keeps its state between calls and reads size lines with HTTP_ParseChunkSize.
 */
#include "sys/http_head_raw.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mem_utl.h"
#include "base/sprintf_utl.h"

#include <cstring>

namespace {

const char kSrc[] = "http_head_raw";
const char kLineTrim[] = " \r\n";  // tabs stay part of a name or value

enum {
    kStateSize = 0,
    kStateData = 1,
    kStateDataEnd = 2,
    kStateTrailer = 3,
    kStateFailed = 4,
};

const char kTrailerEnd[] = "\r\n\r\n";

HttpRawField *_field_of(ListNode *node) { return node ? LIST_ENTRY(node, HttpRawField, node) : nullptr; }

StrSlice _trim(const char *p, uint32_t n)
{
    StrSlice out{nullptr, 0};
    SLICE_Trim(SLICE_Make(p, n), kLineTrim, &out);
    // The callback takes a NULL name as the start line, so a line such as ": x" must still get a
    // name pointer, with length 0.
    if (!out.len) out.ptr = p;
    return out;
}

int _http_head_raw_cb(const char *name, uint32_t name_len, const char *value, uint32_t value_len, HttpRawHead *raw)
{
    if (!name) {
        raw->start_line = SLICE_Make(value, value_len);
        return 0;
    }
    auto *f = static_cast<HttpRawField *>(MEM_Malloc(sizeof(HttpRawField), kSrc, __LINE__));
    if (!f) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kSrc);
    }
    std::memset(f, 0, sizeof(*f));
    f->name = SLICE_Make(name, name_len);
    f->value = SLICE_Make(value, value_len);
    LIST_Append(&raw->lines, &f->node);
    raw->line_count++;
    return 0;
}

bool _has_line_break(StrSlice s) { return s.len && MEM_FindAnyOf(s.ptr, s.len, "\r\n", 2) != nullptr; }

}  // namespace

// ---------------------------------------------------------------- raw head

int HTTP_RAW_Init(HttpRawHead *raw)
{
    raw->start_line = SLICE_Make(nullptr, 0);
    LIST_Init(&raw->lines);
    raw->line_count = 0;
    return 0;
}

int HTTP_RAW_ParseLines(const char *buffer, uint32_t length, HttpRawLineFunc func, HttpRawHead *raw)
{
    if (!buffer || !func) return 0;
    const char *end = buffer + length;
    const char *p = buffer;
    bool first = true;
    while (p < end) {
        // A logical line: physical lines joined while one ends in '\'.
        const char *start = p;
        const char *line_end;
        for (;;) {
            const char *lf = static_cast<const char *>(std::memchr(p, '\n', end - p));
            const char *e = lf ? lf : end;
            // The CR is dropped only in front of an LF; in a last line without an LF it stays part
            // of the text.
            line_end = e > p && e[-1] == '\r' && lf ? e - 1 : e;
            p = lf ? lf + 1 : end;
            // The test against start comes first so that line_end[-1] is not read for an empty
            // line. A '\' at the end of the buffer has nothing to join and stays in the text.
            if (line_end == start || line_end[-1] != '\\' || p >= end) break;
        }
        const auto n = static_cast<uint32_t>(line_end - start);
        // An empty line neither uses up the start line nor ends the split, so length should cover
        // the head alone; text behind the blank line would be read as more fields.
        if (n == 0) continue;
        int rc;
        if (first) {
            rc = func(nullptr, 0, start, n, raw);
            first = false;
        } else {
            // The first colon divides the line: "Host: a:80" gives the name "Host" and the value
            // "a:80".
            const char *colon = static_cast<const char *>(std::memchr(start, ':', n));
            StrSlice name, value{nullptr, 0};
            if (colon) {
                name = _trim(start, static_cast<uint32_t>(colon - start));
                value = _trim(colon + 1, static_cast<uint32_t>(line_end - colon - 1));
            } else {
                name = _trim(start, n);
            }
            rc = func(name.ptr, name.len, value.ptr, value.len, raw);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

int HTTP_RAW_Parse(HttpRawHead *raw, const char *buffer, uint32_t length)
{
    if (!raw) return RC_ERROR;
    return HTTP_RAW_ParseLines(buffer, length, _http_head_raw_cb, raw);
}

int HTTP_RAW_Clear(HttpRawHead *raw)
{
    if (!raw) return 0;
    while (ListNode *n = LIST_PopFirst(&raw->lines)) MEM_Free(_field_of(n), kSrc, __LINE__);
    return HTTP_RAW_Init(raw);
}

const StrSlice *HTTP_RAW_GetField(const HttpRawHead *raw, const char *name)
{
    if (!raw || !name || raw->line_count == 0) return nullptr;
    const size_t n = std::strlen(name);
    LIST_FOREACH(&raw->lines, node)
    {
        const HttpRawField *f = _field_of(node);
        // The result points into the list record, so it is valid until HTTP_RAW_Clear. For a line
        // without a colon it is not NULL, but its ptr is.
        if (f->name.len == n && std::memcmp(f->name.ptr, name, n) == 0) return &f->value;
    }
    return nullptr;
}

int HTTP_RAW_IsNotChunked(const HttpRawHead *raw)
{
    if (!raw) return 1;
    LIST_FOREACH(&raw->lines, node)
    {
        const HttpRawField *f = _field_of(node);
        // The value must be "chunked" and nothing more, in either case. A line with another value
        // does not end the walk, so a later one can still match.
        if (SLICE_CompareStr(f->name, "Transfer-Encoding") == 0 && f->value.len == 7 &&
            MEM_CompareNoCase(f->value.ptr, 7, "chunked", 7) == 0)
            return 0;
    }
    return 1;
}

int HTTP_RAW_GetBodyType(const HttpRawHead *raw)
{
    // Chunked is asked first, so it wins over a "Content-Length" line. A NULL head passes both
    // questions and gives 1.
    if (HTTP_RAW_IsNotChunked(raw) == 0) return 2;
    return HTTP_RAW_GetField(raw, "Content-Length") ? 0 : 1;
}

int HTTP_RAW_Build(const HttpRawHead *raw, char *buffer, int size)
{
    if (!raw || !buffer || size <= 0) return RC_FULL;
    const uint32_t start_len = raw->start_line.len;
    if (static_cast<int64_t>(start_len) + 4 > size) return RC_FULL;
    // A continued line spans its line ends; written out it would become
    // lines the parser never saw.
    if (_has_line_break(raw->start_line)) return RC_BAD_PARAMS;
    uint32_t o = 0;
    if (start_len) std::memcpy(buffer, raw->start_line.ptr, start_len);
    o = start_len;
    buffer[o++] = '\r';
    buffer[o++] = '\n';
    // Two bytes stay reserved for the closing blank line. The size check above gives o <= limit
    // and each accepted line keeps it, so limit - o cannot wrap. With size 20 and a start line of
    // 8, o is 10 and limit 18, so "A: bc" with its CR LF, 7 bytes, still fits.
    const uint32_t limit = static_cast<uint32_t>(size) - 2;
    LIST_FOREACH(&raw->lines, node)
    {
        const HttpRawField *f = _field_of(node);
        if (_has_line_break(f->name) || _has_line_break(f->value)) continue;
        const uint64_t need = uint64_t{f->name.len} + f->value.len + 4;
        if (need > limit - o) continue;
        if (f->name.len) std::memcpy(buffer + o, f->name.ptr, f->name.len);
        o += f->name.len;
        buffer[o++] = ':';
        buffer[o++] = ' ';
        if (f->value.len) std::memcpy(buffer + o, f->value.ptr, f->value.len);
        o += f->value.len;
        buffer[o++] = '\r';
        buffer[o++] = '\n';
    }
    buffer[o++] = '\r';
    buffer[o++] = '\n';
    return static_cast<int>(o);
}

// ---------------------------------------------------------------- chunked coding

int HTTP_FormatChunkSize(uint64_t size, char *buffer)
{
    // Sixteen hex digits for the largest 64-bit value, the CR LF and the NUL make up the 19 bytes.
    return BS_Snprintf(buffer, HTTP_CHUNK_SIZE_TEXT, "%llx\r\n", static_cast<unsigned long long>(size));
}

int HTTP_ParseChunkSize(const char *buffer, uint32_t length, uint32_t *size, uint32_t *line_length)
{
    if (!buffer || !size || !line_length || length == 0) return RC_ERROR;
    const char *crlf = static_cast<const char *>(MEM_Find(buffer, length, "\r\n", 2));
    if (!crlf) return length < HTTP_CHUNK_LINE_MAX ? RC_NOT_COMPLETE : RC_ERROR;
    const auto line_len = static_cast<uint32_t>(crlf - buffer);
    // Text from the ';' on is ignored: "1a;x=1" and its CR LF give size 26 and line length 8.
    const char *semi = static_cast<const char *>(std::memchr(buffer, ';', line_len));
    const uint32_t text_len = semi ? static_cast<uint32_t>(semi - buffer) : line_len;
    // Eight hex digits fill 32 bits, so the shifts below cannot lose one. Leading zeros count
    // towards the eight.
    if (text_len > 8) return RC_ERROR;
    uint32_t value = 0;
    for (uint32_t i = 0; i < text_len; i++) {
        const char c = buffer[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return RC_ERROR;
        value = value << 4 | d;
    }
    *size = value > 0x7FFFFFFFu ? 0x7FFFFFFFu : value;
    *line_length = line_len + 2;
    return 0;
}

HttpChunkDecoder *HTTP_CreateChunkDecoder(HttpChunkFunc callback, const void *user16)
{
    if (!callback) return nullptr;
    auto *d = static_cast<HttpChunkDecoder *>(MEM_Malloc(sizeof(HttpChunkDecoder), kSrc, __LINE__));
    if (!d) return nullptr;
    // Zero is kStateSize with an empty line buffer, so a new decoder expects a size line.
    std::memset(d, 0, sizeof(*d));
    d->callback = callback;
    // Reads 16 bytes from user16. The callback gets the address of this copy, so what it changes
    // there is kept for its next call.
    if (user16) std::memcpy(d->user, user16, sizeof(d->user));
    return d;
}

void HTTP_DestroyChunkDecoder(HttpChunkDecoder *decoder)
{
    if (decoder) MEM_Free(decoder, kSrc, __LINE__);
}

int HTTP_DecodeChunked(HttpChunkDecoder *d, const char *data, uint32_t length, uint32_t *consumed)
{
    if (!d || !data || !consumed) return RC_ERROR;
    *consumed = 0;
    if (length == 0) return RC_NOT_COMPLETE;
    d->input = data;
    d->remaining = length;
    // Reports the bytes passed before the failure. The failed state makes each later call with
    // data fail as well.
    auto fail = [d, data, consumed]() {
        *consumed = static_cast<uint32_t>(d->input - data);
        d->state = kStateFailed;
        return RC_ERROR;
    };
    while (d->remaining > 0) {
        switch (d->state) {
        case kStateSize: {
            // A full line buffer without CR LF is an error, so line_fill is below the maximum here
            // and at least one byte is copied.
            uint32_t n = HTTP_CHUNK_LINE_MAX - d->line_fill;
            if (n > d->remaining) n = d->remaining;
            std::memcpy(d->line + d->line_fill, d->input, n);
            d->line_fill += n;
            d->input += n;
            d->remaining -= n;
            uint32_t size = 0, line_len = 0;
            const int rc = HTTP_ParseChunkSize(d->line, d->line_fill, &size, &line_len);
            if (rc == RC_NOT_COMPLETE) break;  // the whole input is in the line buffer
            if (rc != 0) return fail();
            // Bytes copied behind the line go back to the input.
            const uint32_t back = d->line_fill - line_len;
            // Earlier calls left no CR LF in the buffer, so the line ends within the bytes just
            // copied and input cannot move in front of data. For "5\r\nhello\r\n0\r\n\r\n" in one
            // call, all 15 bytes are copied and 12 go back.
            d->input -= back;
            d->remaining += back;
            d->line_fill = 0;
            d->chunk_left = size;
            if (size) {
                d->state = kStateData;
            } else {
                d->state = kStateTrailer;
                d->trailer_match = 2;  // the size line's CR LF opens the closing CR LF CR LF
            }
            break;
        }
        case kStateData: {
            uint32_t n = d->chunk_left < d->remaining ? d->chunk_left : d->remaining;
            // The piece points straight into the caller's data. Input moves only after the call,
            // so a refused piece is not counted as consumed.
            if (d->callback(d->input, n, d->user) != 0) return fail();
            d->input += n;
            d->remaining -= n;
            d->chunk_left -= n;
            if (d->chunk_left == 0) {
                // From here chunk_left counts the line end behind the data, which may be split
                // between two calls.
                d->chunk_left = 2;
                d->state = kStateDataEnd;
            }
            break;
        }
        case kStateDataEnd: {
            // The two bytes after the data are skipped unexamined.
            uint32_t n = d->chunk_left < d->remaining ? d->chunk_left : d->remaining;
            d->input += n;
            d->remaining -= n;
            d->chunk_left -= n;
            if (d->chunk_left == 0) d->state = kStateSize;
            break;
        }
        case kStateTrailer: {
            if (d->trailer_match >= 4) return fail();  // the body already ended
            const char c = *d->input;
            // Going byte by byte lets the end be split over calls. A CR that breaks the match may
            // itself open the ending, so it counts as 1. Without trailer lines two more bytes
            // finish the body; after "X: y" the match has fallen to 0 and all four are needed.
            if (c == kTrailerEnd[d->trailer_match])
                d->trailer_match++;
            else
                d->trailer_match = c == kTrailerEnd[0] ? 1 : 0;
            d->input++;
            d->remaining--;
            if (d->trailer_match == 4) {
                d->callback(nullptr, 0, d->user);
                *consumed = length;
                return 0;
            }
            break;
        }
        default: return fail();
        }
    }
    *consumed = length;
    return RC_NOT_COMPLETE;
}
