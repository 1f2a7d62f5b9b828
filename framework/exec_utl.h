// Output channels: command handlers print to the calling thread's current
// channel and never to a terminal or socket themselves. Each front end makes
// a channel with its own write and read callbacks and sets it current on the
// thread that runs its commands; output collects in a 511-byte buffer and
// reaches the write callback when the buffer fills or is flushed.
//
// A channel is used by one thread at a time. Its terminal monitor (a log sink
// that copies log output to the channel) may be called from any thread, so
// every buffer access takes the channel's own lock.
#pragma once

#include "base/buffer_utl.h"
#include "base/mutex_utl.h"

#include <cstddef>
#include <cstdint>

struct ExecChannel;
struct IcOutput;
struct CmdCtx;

// The write callback gets NUL-terminated text; its result is ignored.
typedef int (*ExecWriteFunc)(ExecChannel *channel, const char *text);
// The next input character, or what the front end gives when there is none.
typedef int (*ExecReadFunc)(ExecChannel *channel);

enum {
    EXEC_BUF_SIZE = 511,  // buffered characters; a write of this many or more goes out directly
    EXEC_USER_WORDS = 4,
    EXEC_PRINTF_MAX = 1023,  // characters EXEC_Printf formats
    EXEC_ERROR_SIZE = 1024,  // the last-error text of EXEC_PrintLastError
};

struct ExecChannel {
    ExecWriteFunc write;
    ExecReadFunc read;
    // The front end's own data (the telnet server's socket, the command buffer).
    // Pointer-sized so that a pointer fits on every target.
    void *user[EXEC_USER_WORDS];
    IcOutput *tm;      // terminal-monitor sink, or NULL
    BufferWriter out;  // EXEC_BUF_SIZE bytes plus one for the NUL the flush stores
    Mutex lock;        // recursive: the buffer against the terminal monitor
    uint8_t writing;   // inside the write callback (only read under the lock)
    uint8_t colour;    // the text reaches a terminal that shows colours (EXEC_SetColour)
};

// NULL without memory.
ExecChannel *EXEC_Create(ExecWriteFunc write, ExecReadFunc read);
// 0, or -11 for NULL. Unsets it on the calling thread, removes its terminal
// monitor, and frees it; text not flushed is dropped.
int EXEC_Delete(ExecChannel *channel);
// Index 0..3; any other prints "Out of range" as a warning, stores nothing
// and reads NULL.
void EXEC_SetUserData(ExecChannel *channel, int index, void *value);
void *EXEC_GetUserData(ExecChannel *channel, int index);

// The calling thread's current channel.
void EXEC_SetCurrent(ExecChannel *channel);
void EXEC_UnsetCurrent(ExecChannel *channel);  // only when it is the current one
ExecChannel *EXEC_GetCurrent();

// Appends to the current channel's buffer; dropped when the thread has no
// channel. 0.
int EXEC_Print(const char *text);
// At most 1023 characters by the system's print engine (the %p address
// conversions work), then EXEC_Print.
void EXEC_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Hands the current channel's buffered text to its write callback. 0.
int EXEC_Flush();
// The current channel's read callback result; 0 without channel or callback.
int EXEC_GetChar();
// Hex dump of the bytes, line by line through EXEC_Print.
void EXEC_PrintHex(const void *data, int len);
// The calling thread's last error as "%s %s \r\n" (prefix, text), or
// "%s \r\n" without prefix.
void EXEC_PrintLastError(const char *prefix);

// Whether the channel's text reaches a terminal that shows colours: only
// the front end knows (the console on a terminal says so); a new channel
// has none, so telnet, the JSON interface, restores and pipes get plain text.
void EXEC_SetColour(ExecChannel *channel, int on);
// sgr_code (an escape sequence) while the current channel shows colours,
// else "".
const char *EXEC_Colour(const char *sgr_code);

// The replies every command gives alike, so that one fault reads the same
// wherever it is typed. A number refused for its range, named as typed:
// " <what> <value> is out of range <lo>-<hi>.\r\n" (" Port 70000 is out of
// range 1-65535."); the text alone into buf (NUL-terminated, cut to size).
void EXEC_FormatOutOfRange(char *buf, size_t size, const char *what, const char *value, long long lo, long long hi);
void EXEC_SayOutOfRange(const char *what, const char *value, long long lo, long long hi);
// A "no ..." of something that does not exist: " There is no <what>.\r\n"
// with <what> formatted (" There is no gateway g9."); -2, recorded, so that
// the command fails and a typo never passes for a removal.
int EXEC_SayNoSuch(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same operations on a given channel (front ends that print outside a
// command, such as a prompt before the channel is made current elsewhere).
int EXEC_PrintTo(ExecChannel *channel, const char *text);
int EXEC_FlushChannel(ExecChannel *channel);

extern "C" {
// "terminal monitor": copies every log text to the current channel. 0; -1
// without a current channel; -12 when all sink slots are taken. A channel
// that already has a monitor keeps it.
int EXEC_TM(int argc, char **argv, CmdCtx *ctx);
// "no terminal monitor": 0 (also without a monitor); -1 without a current channel.
int EXEC_NoTM(int argc, char **argv, CmdCtx *ctx);
}
