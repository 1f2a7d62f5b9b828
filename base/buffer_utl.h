// The buffered writer: collects small writes in a fixed buffer and hands them
// to a sink in larger pieces. At most capacity - 1 bytes wait in the buffer;
// a write as large as the buffer goes to the sink directly, after the bytes
// waiting, so the sink sees everything in order.
#pragma once

#include <cstdint>

typedef void (*BufferSink)(const char *data, uint32_t len, void *user);

struct BufferWriter {
    BufferSink sink;
    alignas(8) unsigned char user[16];  // the sink receives their address
    uint32_t capacity;
    uint32_t used;
    uint8_t flags;
    char *buffer;
};

enum { BUFFER_FLAG_OWN = 1 };  // the buffer came from BUFFER_AllocBuf

void BUFFER_Init(BufferWriter *w);
// An own buffer of n bytes plus one spare, so a sink may store a NUL behind
// what it receives. 0 or -10 (the writer then has no buffer).
int BUFFER_AllocBuf(BufferWriter *w, uint32_t n);
// Uses the caller's buffer of n bytes.
void BUFFER_SetBuf(BufferWriter *w, char *buf, uint32_t n);
void BUFFER_FreeBuf(BufferWriter *w);
// user, when not null, is 16 bytes copied into the writer.
void BUFFER_SetOutput(BufferWriter *w, BufferSink sink, const void *user);

// 0, or -1 for a null writer. Bytes reaching the sink while none is set are dropped.
int BUFFER_Write(BufferWriter *w, const void *data, uint32_t n);
inline void BUFFER_Flush(BufferWriter *w)
{
    if (w->used == 0) return;
    uint32_t n = w->used;
    w->used = 0;
    if (w->sink) w->sink(w->buffer, n, w->user);
}
// The bytes (when n > 0), then "\n"; returns the last result.
int BUFFER_WriteLine(BufferWriter *w, const void *data, int n);
int BUFFER_WriteString(BufferWriter *w, const char *s);
int BUFFER_WriteStringLine(BufferWriter *w, const char *s);
// Two lower-case hex digits a byte, written in pieces of 1024 characters.
int BUFFER_WriteHex(BufferWriter *w, const void *data, int n);
// At most 1023 characters formatted by the system's print engine; longer texts are cut.
int BUFFER_Printf(BufferWriter *w, const char *format, ...) __attribute__((format(printf, 2, 3)));
