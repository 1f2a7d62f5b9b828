/*
 * Keeps one last-error record per thread and turns it into text. ERR_Set fills the record, the
 * getters read it, and the formatting and printing functions build their output from those
 * getters, so they share the fallback to the code's own text when no info was given. The record
 * needs no lock as long as a pointer from ERR_GetRecord stays within its thread. The warning
 * helpers at the end write to standard output and do not touch the record.
 */
#include "base/err_utl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Indexed by the negated code, so the order must follow ResultCodeValue: -9 picks entry 9, "Time
// out".
constexpr const char *kTexts[] = {
    "OK",
    "Error",
    "No such",
    "Already exist",
    "Bad ptr",
    "Can not open",
    "Wrong file",
    "Not support",
    "Out of range",
    "Time out",
    "No memroy",
    "Null param",
    "No resource",
    "Bad params",
    "No permit",
    "Full",
    "Empty",
    "Pause",
    "Stop",
    "Continue",
    "Not found",
    "Not complete",
    "Can not connect",
    "Conflict",
    "Too long",
    "Too small",
    "Bad request",
    "Try again",
    "Can not write",
    "Not ready",
    "Already processed",
    "Peer closed",
    "Not matched",
    "Verify failed",
    "Not init",
    "Ref not zero",
    "Busy",
    "Parse failed",
    "Reach max",
    "Stolen",
    "Quit app",
    "Force quit app",
};
// A new code needs its text, this count and the -41 bound in ERR_GetText changed together.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == 42);

thread_local ErrRecord t_err;

// Bounded append: cuts to the room left and keeps buf NUL-terminated.
__attribute__((format(printf, 4, 5))) size_t _err_append(char *buf, size_t size, size_t used, const char *fmt, ...)
{
    if (used + 1 >= size) return used;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    if (n < 0) return used;
    // One byte is kept for the NUL: with size 512 and used 500, a 20-byte text is cut to 11 and
    // the result is 511, after which further appends return at once.
    size_t room = size - used - 1;
    return used + (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
}

}  // namespace

const char *ERR_GetText(int code)
{
    if (code > 0 || code < -41) return "";
    return kTexts[-code];
}

// Keeps file and function as bare pointers, so they must outlive the record, as literals do; info
// is copied and cut to 255 bytes.
void ERR_Set(int code, const char *info, const char *file, const char *function, int line)
{
    ErrRecord &r = t_err;
    r.file = file;
    r.function = function;
    r.line = line;
    r.code = code;
    r.info[0] = '\0';
    if (info) {
        size_t n = strnlen(info, ERR_INFO_SIZE - 1);
        std::memcpy(r.info, info, n);
        r.info[n] = '\0';
    }
    if ((r.flags & 1) && code != 0) ERR_Print();
}

// Leaves flags as they are, so the choice made with ERR_SetPrint survives a clear.
void ERR_Clear()
{
    ErrRecord &r = t_err;
    r.file = nullptr;
    r.function = nullptr;
    r.info[0] = '\0';
    r.line = 0;
    r.code = 0;
}

const char *ERR_GetFile() { return t_err.file ? t_err.file : "null"; }
int ERR_GetLine() { return t_err.line; }
int ERR_GetCode() { return t_err.code; }
const char *ERR_GetInfo() { return t_err.info[0] ? t_err.info : ERR_GetText(t_err.code); }
void ERR_SetPrint(int on) { t_err.flags = static_cast<unsigned char>((t_err.flags & ~1u) | (on & 1)); }
ErrRecord *ERR_GetRecord() { return &t_err; }

char *ERR_Format(char *buf, size_t size)
{
    if (!buf || size == 0) return buf;
    buf[0] = '\0';
    size_t used = 0;
    if (ERR_GetLine() != 0)
        used = _err_append(buf, size, used, "ErrCode: %s(%d):%d \r\n", ERR_GetFile(), ERR_GetLine(), ERR_GetCode());
    const char *info = ERR_GetInfo();
    if (info[0]) _err_append(buf, size, used, "ErrInfo: %s \r\n", info);
    return buf;
}

void ERR_Print()
{
    char buf[512];
    std::fputs(ERR_Format(buf, sizeof(buf)), stderr);
}

void ERR_PrintInfo()
{
    const char *info = ERR_GetInfo();
    if (info[0]) std::fprintf(stderr, "ErrInfo: %s \r\n", info);
}

void ERR_PrintTo(int (*print)(const char *format, ...))
{
    if (!print) return;
    if (ERR_GetLine() != 0) print("ErrCode: %s(%d):%d \r\n", ERR_GetFile(), ERR_GetLine(), ERR_GetCode());
    const char *info = ERR_GetInfo();
    if (info[0]) print("ErrInfo: %s \r\n", info);
}

const char *BS_StdoutColour(const char *sgr_code) { return isatty(STDOUT_FILENO) == 1 ? sgr_code : ""; }

void BS_WarnHead(const char *file, int line)
{
    std::printf("%sWarnning:%s(%d): %s\r\n", BS_StdoutColour("\x1b[93m"), file, line, BS_StdoutColour("\x1b[0m"));
}
void BS_WarnTail() { std::puts(" \r"); }
