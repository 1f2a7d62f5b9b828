// The log print: one formatting pass, handed to up to 16 registered sinks by
// level mask and always echoed to standard output in green. The same module
// holds the exit path for SIGTERM and SIGINT.
#pragma once

#include <cstdint>

// Level bits; a print passes one or more, a sink holds a mask of those it wants.
enum IcLevel : unsigned {
    IC_LEVEL_FATAL = 1,
    IC_LEVEL_ERR = 2,
    IC_LEVEL_WARN = 4,
    IC_LEVEL_FAIL = 8,
    IC_LEVEL_INFO = 16,
    IC_LEVEL_DEBUG = 32,
    IC_LEVEL_ALL = 0xFFFFFFFFu,
};

enum {
    IC_OUTPUT_MAX = 16,     // sink slots
    IC_USER_SIZE = 16,      // user bytes copied into a slot
    IC_PRINT_SIZE = 2048,   // format area of IC_Print: at most 2047 characters
    IC_LEVEL_NAME_MAX = 6,  // names IC_LevelToNames can write
};

// A sink slot; the handle that IC_RegOutput returns.
struct IcOutput;

// Called with the NUL-terminated text and the slot's own user bytes, on the
// printing thread; must be safe to call from any thread.
using IcOutputFn = void (*)(const char *text, void *user);

void IC_Print(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void IC_Output(unsigned level, const char *text);

// First free slot, or null when all 16 are taken. user (16 bytes) is copied
// when not null; otherwise the slot keeps the bytes it had.
IcOutput *IC_RegOutput(IcOutputFn fn, const void *user, unsigned mask);
// Frees the slot once no print is still calling its sink, so the caller may
// free what the user bytes point to afterwards. Null is ignored.
void IC_UnRegOutput(IcOutput *slot);
void IC_SetOutputMask(IcOutput *slot, unsigned mask);

// "fatal".."debug" (any case) to their bit, "all" to every bit, else 0.
unsigned IC_LevelFromName(const char *name);
// Names of the mask's level bits, fatal first; returns how many were written.
int IC_LevelToNames(unsigned mask, const char **names);

// Signal handler for SIGTERM and SIGINT: it only wakes the exit thread,
// which ends the process with status 0 through exit() so exit handlers run.
// Other signals are ignored. Before IC_InstallExitSignals it ends the
// process at once with _exit(0).
void IC_OnExitSignal(int signo);
// Starts the exit thread (once) and installs IC_OnExitSignal for SIGTERM and
// SIGINT. 0, or a negative result code.
int IC_InstallExitSignals();
// What the exit thread calls with status 0 (null: exit). Lets the poll loop
// or a test take over the exit path.
void IC_SetExitFunc(void (*fn)(int status));
// The function set by IC_SetExitFunc, or null; lets another normal thread
// that a signal woke (a poll loop) run the same exit path.
void (*IC_GetExitFunc())(int status);
