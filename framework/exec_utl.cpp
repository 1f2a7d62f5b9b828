/*
 * Routes printed text to the calling thread's current channel. The print functions end in _write,
 * which appends to the channel's BufferWriter under its lock; when the buffer fills or is flushed,
 * _flush_sink hands the text to the front end's write callback. Log text joins the same path
 * through _tm_sink, from whichever thread logs. A front end creates the channel, sets it current
 * on its command thread, and deletes it once no other thread has it current.
 */
#include "framework/exec_utl.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "base/mem_utl.h"
#include "base/sprintf_utl.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr const char *kFile = "exec_utl.c";

thread_local ExecChannel *t_current;

// The sinks are given a block of user bytes that holds a copy of the channel's address, so it is
// read back with memcpy, which needs no alignment.
ExecChannel *_channel_of(const void *user)
{
    ExecChannel *ch;
    std::memcpy(&ch, user, sizeof(ch));
    return ch;
}

// The buffered writer's sink. Text from the channel's own buffer gets its
// NUL in the spare byte behind it; text written directly is a caller's whole
// NUL-terminated string already.
void _flush_sink(const char *data, uint32_t len, void *user)
{
    ExecChannel *ch = _channel_of(user);
    // A full buffer has len 511, so the NUL lands at index 511, the spare byte.
    if (data == ch->out.buffer) ch->out.buffer[len] = '\0';
    if (!ch->write) return;
    ch->writing = 1;
    ch->write(ch, data);
    ch->writing = 0;
}

// A write callback that prints (or logs into a monitored channel) would
// write into the buffer it is being handed; such text is dropped.
int _write(ExecChannel *ch, const char *text, bool flush)
{
    MutexGuard guard(&ch->lock, kFile, __LINE__);
    // The flag is set and cleared with the lock held, so another thread waits until the callback
    // is done and finds it 0. Only a print from inside the callback, let through by the recursive
    // lock, finds 1.
    if (ch->writing) return 0;
    BUFFER_Write(&ch->out, text, static_cast<uint32_t>(std::strlen(text)));
    if (flush) BUFFER_Flush(&ch->out);
    return 0;
}

// Terminal monitor: each log text goes out at once, in turn with the
// channel's own output.
void _tm_sink(const char *text, void *user) { _write(_channel_of(user), text, true); }

int _print_line(const char *line) { return EXEC_Print(line); }

}  // namespace

ExecChannel *EXEC_Create(ExecWriteFunc write, ExecReadFunc read)
{
    auto *ch = static_cast<ExecChannel *>(MEM_Malloc(sizeof(ExecChannel), kFile, __LINE__));
    if (!ch) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    std::memset(ch, 0, sizeof(*ch));
    ch->write = write;
    ch->read = read;
    BUFFER_Init(&ch->out);
    if (BUFFER_AllocBuf(&ch->out, EXEC_BUF_SIZE) != 0) {
        MEM_Free(ch, kFile, __LINE__);
        ERR_SET(RC_NO_MEMORY, nullptr);
        return nullptr;
    }
    unsigned char user[sizeof(ch->out.user)] = {};
    std::memcpy(user, &ch, sizeof(ch));
    BUFFER_SetOutput(&ch->out, _flush_sink, user);
    MUTEX_InitRecursive(&ch->lock);
    return ch;
}

int EXEC_Delete(ExecChannel *channel)
{
    if (!channel) return RC_NULL_PARAM;
    // Only this thread's slot is cleared; a channel that is current on another thread must be
    // unset there first.
    if (t_current == channel) t_current = nullptr;
    // Without the lock: a log print on another thread may be waiting for it
    // inside the sink, and the removal waits for that print to finish.
    IC_UnRegOutput(channel->tm);
    channel->tm = nullptr;
    // The monitor writes into this buffer under this lock, so both go only after its removal.
    BUFFER_FreeBuf(&channel->out);
    MUTEX_Destroy(&channel->lock);
    MEM_Free(channel, kFile, __LINE__);
    return 0;
}

void EXEC_SetUserData(ExecChannel *channel, int index, void *value)
{
    if (!channel) return;
    if (index < 0 || index >= EXEC_USER_WORDS) {
        BS_WARN("Out of range");
        return;
    }
    // The channel just keeps the pointer: EXEC_Delete does not free what it points to.
    channel->user[index] = value;
}

void *EXEC_GetUserData(ExecChannel *channel, int index)
{
    if (!channel) return nullptr;
    if (index < 0 || index >= EXEC_USER_WORDS) {
        BS_WARN("Out of range");
        return nullptr;
    }
    return channel->user[index];
}

void EXEC_SetCurrent(ExecChannel *channel) { t_current = channel; }

void EXEC_UnsetCurrent(ExecChannel *channel)
{
    if (t_current == channel) t_current = nullptr;
}

ExecChannel *EXEC_GetCurrent() { return t_current; }

int EXEC_PrintTo(ExecChannel *channel, const char *text)
{
    if (!channel || !text) return 0;
    return _write(channel, text, false);
}

int EXEC_FlushChannel(ExecChannel *channel)
{
    if (!channel) return 0;
    MutexGuard guard(&channel->lock, kFile, __LINE__);
    // A flush asked for inside the write callback is skipped, since it could enter _flush_sink
    // again before the first call has returned.
    if (!channel->writing) BUFFER_Flush(&channel->out);
    return 0;
}

int EXEC_Print(const char *text) { return EXEC_PrintTo(t_current, text); }

void EXEC_Printf(const char *format, ...)
{
    if (!t_current || !format) return;
    char text[EXEC_PRINTF_MAX + 1];
    va_list args;
    va_start(args, format);
    BS_Vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    EXEC_Print(text);
}

int EXEC_Flush() { return EXEC_FlushChannel(t_current); }

int EXEC_GetChar()
{
    ExecChannel *ch = t_current;
    if (!ch || !ch->read) return 0;
    return ch->read(ch);
}

void EXEC_PrintHex(const void *data, int len)
{
    if (!t_current || !data || len <= 0) return;
    MEM_PrintHex(data, len, _print_line);
}

void EXEC_PrintLastError(const char *prefix)
{
    char text[EXEC_ERROR_SIZE];
    ERR_Format(text, sizeof(text));
    if (prefix)
        EXEC_Printf("%s %s \r\n", prefix, text);
    else
        EXEC_Printf("%s \r\n", text);
}

void EXEC_FormatOutOfRange(char *buf, size_t size, const char *what, const char *value, long long lo, long long hi)
{
    if (!buf || size == 0) return;
    // With a null what, the reply reads " Value 70000 is out of range 1-65535."
    BS_Snprintf(buf, size, " %s %s is out of range %lld-%lld.\r\n", what ? what : "Value", value ? value : "", lo, hi);
}

void EXEC_SayOutOfRange(const char *what, const char *value, long long lo, long long hi)
{
    char text[EXEC_PRINTF_MAX + 1];
    EXEC_FormatOutOfRange(text, sizeof(text), what, value, lo, hi);
    EXEC_Print(text);
}

void EXEC_SetColour(ExecChannel *channel, int on)
{
    if (channel) channel->colour = on ? 1 : 0;
}

const char *EXEC_Colour(const char *sgr_code)
{
    const ExecChannel *ch = t_current;
    // Giving an empty string in place of null lets a caller pass the result to a %s in either
    // case.
    return ch && ch->colour ? sgr_code : "";
}

int EXEC_SayNoSuch(const char *format, ...)
{
    char what[EXEC_PRINTF_MAX + 1] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        BS_Vsnprintf(what, sizeof(what), format, args);
        va_end(args);
    }
    // Without a current channel this line is dropped, but the error is still recorded and
    // returned.
    EXEC_Printf(" There is no %s.\r\n", what);
    return ERR_FAIL(RC_NO_SUCH, what, kFile);
}

extern "C" int EXEC_TM(int, char **, CmdCtx *)
{
    ExecChannel *ch = t_current;
    if (!ch) {
        ERR_SET(RC_ERROR, "no current channel");
        return RC_ERROR;
    }
    // A second registration would copy each log text to the channel twice and overwrite the first
    // handle, which the removal needs.
    if (ch->tm) return 0;
    unsigned char user[IC_USER_SIZE] = {};
    std::memcpy(user, &ch, sizeof(ch));
    ch->tm = IC_RegOutput(_tm_sink, user, IC_LEVEL_ALL);
    if (!ch->tm) {
        ERR_SET(RC_NO_RESOURCE, "no free log sink");
        return RC_NO_RESOURCE;
    }
    return 0;
}

extern "C" int EXEC_NoTM(int, char **, CmdCtx *)
{
    ExecChannel *ch = t_current;
    if (!ch) {
        ERR_SET(RC_ERROR, "no current channel");
        return RC_ERROR;
    }
    IC_UnRegOutput(ch->tm);
    // Cleared so that a later EXEC_TM registers again and EXEC_Delete does not pass on a handle
    // already removed.
    ch->tm = nullptr;
    return 0;
}
