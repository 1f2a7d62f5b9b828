// The exit path of the process: functions called in registration order just
// before it ends, and the process-exit flag.
#pragma once

#include "base/list_utl.h"

#include <cstdint>

typedef void (*SysrunExitFunc)(uint32_t code, const void *arg);

struct SysrunExitNotify {
    ListNode node;
    SysrunExitFunc func;
    uint8_t has_arg;
    alignas(8) unsigned char arg[16];
};

// Adds func to the exit list with a copy of the 16-byte block (or none);
// 0, or -10 with the error record.
int _SysrunUtl_RegExitNotifyFunc(SysrunExitFunc func, const void *block);
// Calls every entry in registration order with (code, its copy of the block
// or NULL) and ends the process with exit(code); called on a thread other
// than the main one, it waits 10 ms before exit(). Runs on a
// normal thread, never in a signal handler; a second caller while the first
// is on its way out just waits for the end.
[[noreturn]] void SysrunUtl_Exit(int code);
void SysrunUtl_SetExiting();
int SysrunUtl_IsExiting();
// SIGTERM and SIGINT end the process with status 0 through SysrunUtl_Exit:
// their handler only wakes the exit thread, which runs the exit path. 0, or
// a negative result code.
int SysrunUtl_InstallExitSignals();
