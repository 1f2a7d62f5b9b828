/*
 * Gathers small writes in one buffer and hands them to a sink callback once the next write would
 * fill it. The line, string, hex and printf forms all end in BUFFER_Write, which decides between
 * storing, flushing and passing straight through. BUFFER_Init has to come first, because replacing
 * the buffer reads the fields of the old one.
 */
#include "base/buffer_utl.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/sprintf_utl.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr const char *kAllocFile = "buffer_utl.c";

// Bytes still waiting belong in front of anything written after a buffer
// change, so they leave before the old buffer does.
void _buffer_Release(BufferWriter *w)
{
    BUFFER_Flush(w);
    if (w->flags & BUFFER_FLAG_OWN) MEM_Free(w->buffer, kAllocFile, __LINE__);
    w->flags &= static_cast<uint8_t>(~BUFFER_FLAG_OWN);
    w->buffer = nullptr;
    w->capacity = 0;
    w->used = 0;
}

}  // namespace

void BUFFER_Init(BufferWriter *w) { std::memset(w, 0, sizeof(*w)); }

// The old buffer goes before the new one is requested, so a failed allocation leaves capacity 0
// and later writes pass directly to the sink. Only n is recorded as the capacity, which keeps
// BUFFER_Write off the spare byte.
int BUFFER_AllocBuf(BufferWriter *w, uint32_t n)
{
    _buffer_Release(w);
    auto *buf = static_cast<char *>(MEM_Malloc(static_cast<uint64_t>(n) + 1, kAllocFile, __LINE__));
    if (!buf) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, "buffer_utl");
    }
    w->buffer = buf;
    w->capacity = n;
    w->flags |= BUFFER_FLAG_OWN;
    return 0;
}

void BUFFER_SetBuf(BufferWriter *w, char *buf, uint32_t n)
{
    _buffer_Release(w);
    w->buffer = buf;
    w->capacity = buf ? n : 0;
}

// The capacity goes with the buffer, so later writes pass straight to the
// sink instead of into a buffer that is gone.
void BUFFER_FreeBuf(BufferWriter *w)
{
    // A buffer given through BUFFER_SetBuf fails the flag test and stays in place. Bytes waiting
    // in an own buffer are dropped, not sent.
    if (!w || !(w->flags & BUFFER_FLAG_OWN)) return;
    MEM_Free(w->buffer, kAllocFile, __LINE__);
    w->buffer = nullptr;
    w->flags &= static_cast<uint8_t>(~BUFFER_FLAG_OWN);
    w->capacity = 0;
    w->used = 0;
}

void BUFFER_SetOutput(BufferWriter *w, BufferSink sink, const void *user)
{
    w->sink = sink;
    if (user) std::memcpy(w->user, user, sizeof(w->user));
}

int BUFFER_Write(BufferWriter *w, const void *data, uint32_t n)
{
    if (!w || (!data && n)) return RC_ERROR;
    if (n == 0) return 0;
    // With capacity 8 and 5 bytes waiting, a write of 3 reaches 8: the 5 are flushed and the 3
    // stored at the front.
    if (w->used > 0 && static_cast<uint64_t>(w->used) + n >= w->capacity) BUFFER_Flush(w);
    // Without a buffer the capacity is 0, so this fails for every n and the null pointer is not
    // copied to.
    if (n < w->capacity) {
        std::memcpy(w->buffer + w->used, data, n);
        w->used += n;
    } else if (w->sink) {
        w->sink(static_cast<const char *>(data), n, w->user);
    }
    return 0;
}

int BUFFER_WriteLine(BufferWriter *w, const void *data, int n)
{
    if (n > 0) BUFFER_Write(w, data, static_cast<uint32_t>(n));
    return BUFFER_Write(w, "\n", 1);
}

int BUFFER_WriteString(BufferWriter *w, const char *s)
{
    size_t n = s ? std::strlen(s) : 0;
    if (n > UINT32_MAX) n = UINT32_MAX;
    return BUFFER_Write(w, s, static_cast<uint32_t>(n));
}

int BUFFER_WriteStringLine(BufferWriter *w, const char *s)
{
    size_t n = s ? std::strlen(s) : 0;
    return BUFFER_WriteLine(w, s, n > INT32_MAX ? INT32_MAX : static_cast<int>(n));
}

int BUFFER_WriteHex(BufferWriter *w, const void *data, int n)
{
    if (!w) return RC_ERROR;
    if (n <= 0 || !data) return 0;
    // Holds 512 bytes as 1024 digits plus the NUL from DH_Data2HexStr. An input of 1300 bytes
    // becomes writes of 1024, 1024 and 552 digits.
    char hex[1025];
    const auto *p = static_cast<const uint8_t *>(data);
    int rc = 0;
    for (int done = 0; done < n;) {
        uint32_t k = static_cast<uint32_t>(n - done < 512 ? n - done : 512);
        DH_Data2HexStr(p + done, k, hex);
        rc = BUFFER_Write(w, hex, 2 * k);
        done += static_cast<int>(k);
    }
    return rc;
}

int BUFFER_Printf(BufferWriter *w, const char *format, ...)
{
    if (!w) return RC_ERROR;
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = BS_Vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n <= 0) return 0;
    if (n > static_cast<int>(sizeof(text)) - 1) n = sizeof(text) - 1;
    return BUFFER_Write(w, text, static_cast<uint32_t>(n));
}
