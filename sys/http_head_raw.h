// Header lines as slices of the caller's buffer, and the chunked transfer
// coding: the size-line writer and parser and a streaming body decoder.
#pragma once

#include "base/list_utl.h"
#include "base/str_slice.h"

#include <cstdint>

// One "name: value" line. A line without ':' has the value {NULL, 0}.
struct HttpRawField {
    ListNode node;  // two links and the owning list
    StrSlice name;
    StrSlice value;
};

// A head whose texts all point into the parsed buffer, which must stay
// unchanged while the head is used. Lives on the caller's stack.
struct HttpRawHead {
    StrSlice start_line;
    ListHead lines;
    uint32_t line_count;
};

// Called for each logical line: a NULL name for the start line (the value
// is the whole line). A non-zero result stops the split and is returned.
typedef int (*HttpRawLineFunc)(const char *name, uint32_t name_len, const char *value, uint32_t value_len,
                               HttpRawHead *raw);

int HTTP_RAW_Init(HttpRawHead *raw);
// Appends the lines of the buffer: 0, or -10 when a line record cannot be
// had (the lines before stay; HTTP_RAW_Clear releases them).
int HTTP_RAW_Parse(HttpRawHead *raw, const char *buffer, uint32_t length);
int HTTP_RAW_Clear(HttpRawHead *raw);
// Value of the first line whose name is exactly name (case-sensitive); NULL
// when there is none.
const StrSlice *HTTP_RAW_GetField(const HttpRawHead *raw, const char *name);
int HTTP_RAW_IsNotChunked(const HttpRawHead *raw);  // 0 when chunked, else 1
// 2 chunked; 0 with a "Content-Length" line; 1 otherwise.
int HTTP_RAW_GetBodyType(const HttpRawHead *raw);
// Writes the head as text (not NUL-terminated) and returns its length. Lines
// that do not fit, or that hold a line break of their own, are left out;
// -15 when the start line does not fit; -13 when it holds a line break.
int HTTP_RAW_Build(const HttpRawHead *raw, char *buffer, int size);
// Splits the buffer into logical lines: a CR before the LF is dropped, a
// line ending in '\' continues on the next one (the slice then spans both,
// separators included), empty lines are skipped. 0 also for a NULL buffer.
int HTTP_RAW_ParseLines(const char *buffer, uint32_t length, HttpRawLineFunc func, HttpRawHead *raw);

// Chunked coding.
enum { HTTP_CHUNK_SIZE_TEXT = 19, HTTP_CHUNK_LINE_MAX = 1024 };
// Writes "%llx\r\n" (NUL-terminated) into at least 19 bytes; the characters written.
int HTTP_FormatChunkSize(uint64_t size, char *buffer);
// 0 with the size (at most 0x7FFFFFFF) and the line's length with its CR LF;
// -21 when no CR LF has arrived within fewer than 1024 bytes; -1 malformed.
int HTTP_ParseChunkSize(const char *buffer, uint32_t length, uint32_t *size, uint32_t *line_length);

// Receives each piece of chunk data, then (NULL, 0) once at the end of the
// body; a non-zero result stops decoding.
typedef int (*HttpChunkFunc)(const char *data, uint32_t length, void *user);

struct HttpChunkDecoder {
    HttpChunkFunc callback;
    uint8_t user[16];
    const char *input;
    uint32_t remaining;
    uint32_t state;  // 0 size line, 1 data, 2 line end after data, 3 trailer
    uint32_t trailer_match;
    uint32_t chunk_left;
    uint32_t line_fill;
    char line[HTTP_CHUNK_LINE_MAX];
};

HttpChunkDecoder *HTTP_CreateChunkDecoder(HttpChunkFunc callback, const void *user16);
void HTTP_DestroyChunkDecoder(HttpChunkDecoder *decoder);
// 0 when the body is complete (every byte of this call counts as consumed);
// -21 when all the data was taken and the body goes on; -1 on malformed
// input, a refusing callback, or a decoder that already finished or failed.
// The result and the data handed on do not depend on how the body is split.
int HTTP_DecodeChunked(HttpChunkDecoder *decoder, const char *data, uint32_t length, uint32_t *consumed);
