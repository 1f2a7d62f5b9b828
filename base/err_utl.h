// Result codes and the calling thread's last-error record.
#pragma once

#include <cstddef>
#include <cstdio>

enum ResultCodeValue : int {
    RC_OK = 0,
    RC_ERROR = -1,
    RC_NO_SUCH = -2,
    RC_ALREADY_EXIST = -3,
    RC_BAD_PTR = -4,
    RC_CANNOT_OPEN = -5,
    RC_WRONG_FILE = -6,
    RC_NOT_SUPPORT = -7,
    RC_OUT_OF_RANGE = -8,
    RC_TIMEOUT = -9,
    RC_NO_MEMORY = -10,
    RC_NULL_PARAM = -11,
    RC_NO_RESOURCE = -12,
    RC_BAD_PARAMS = -13,
    RC_NO_PERMIT = -14,
    RC_FULL = -15,
    RC_EMPTY = -16,
    RC_PAUSE = -17,
    RC_STOP = -18,
    RC_CONTINUE = -19,
    RC_NOT_FOUND = -20,
    RC_NOT_COMPLETE = -21,
    RC_CANNOT_CONNECT = -22,
    RC_CONFLICT = -23,
    RC_TOO_LONG = -24,
    RC_TOO_SMALL = -25,
    RC_BAD_REQUEST = -26,
    RC_TRY_AGAIN = -27,
    RC_CANNOT_WRITE = -28,
    RC_NOT_READY = -29,
    RC_ALREADY_PROCESSED = -30,
    RC_PEER_CLOSED = -31,
    RC_NOT_MATCHED = -32,
    RC_VERIFY_FAILED = -33,
    RC_NOT_INIT = -34,
    RC_REF_NOT_ZERO = -35,
    RC_BUSY = -36,
    RC_PARSE_FAILED = -37,
    RC_REACH_MAX = -38,
    RC_STOLEN = -39,
    RC_QUIT_APP = -40,
    RC_FORCE_QUIT_APP = -41,
};

using ResultCode = int;

enum { ERR_INFO_SIZE = 256 };

struct ErrRecord {
    const char *file;
    const char *function;
    char info[ERR_INFO_SIZE];
    int line;
    int code;
    unsigned char flags;  // bit 0: print on set
};

// Text of a code; "" for anything outside 0..-41, never null.
const char *ERR_GetText(int code);

void ERR_Set(int code, const char *info, const char *file, const char *function, int line);
void ERR_Clear();
const char *ERR_GetFile();  // "null" when nothing is recorded
int ERR_GetLine();
int ERR_GetCode();
const char *ERR_GetInfo();  // info text, else the text of the recorded code
char *ERR_Format(char *buf, size_t size);
void ERR_Print();
void ERR_PrintInfo();
void ERR_PrintTo(int (*print)(const char *format, ...));
void ERR_SetPrint(int on);
ErrRecord *ERR_GetRecord();  // the calling thread's record

// Records a failure at the call site: ERR_SET(code, info).
#define ERR_SET(code, info) ERR_Set((code), (info), __FILE_NAME__, __func__, __LINE__)

// Records a failure under the given file name and gives the code back, so a failure path reads
// `return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);`. The function and line are always the caller's:
// a helper that called ERR_Set itself would make every record it writes point at the helper.
// Not for lambdas, whose __func__ is "operator()".
#define ERR_FAIL(code, info, file) ERR_Fail((code), (info), (file), __func__, __LINE__)

// The same for failures filed under a fixed operation name, where the records of an entry point's
// helpers carry the entry point's name: `return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kGrowOp);`.
// The line is still the caller's. Pass a named constant, never a copied literal.
#define ERR_FAIL_AS(code, info, file, function) ERR_Fail((code), (info), (file), (function), __LINE__)

// ERR_Set that returns `code`; call it through ERR_FAIL so the call site fills function and line.
inline int ERR_Fail(int code, const char *info, const char *file, const char *function, int line)
{
    ERR_Set(code, info, file, function, line);
    return code;
}

// The file name without directory of the current source, as the records want it.
#ifndef __FILE_NAME__
#define __FILE_NAME__ (__builtin_strrchr("/" __FILE__, '/') + 1)
#endif

void BS_WarnHead(const char *file, int line);
void BS_WarnTail();

// SGR_CODE while standard output is a terminal, else "": colours would be
// stray bytes in a log file, a pipe or a test's capture.
const char *BS_StdoutColour(const char *sgr_code);

// Warning print: yellow head (on a terminal) with the call site, the
// message, then " \r\n".
#define BS_WARN(...)                          \
    do {                                      \
        BS_WarnHead(__FILE_NAME__, __LINE__); \
        std::printf(__VA_ARGS__);             \
        BS_WarnTail();                        \
    } while (0)
