// Process-wide start-up state: the launch, executable and work directories,
// the program's own name, the global SPLX lock that modules take around
// instance creation, and the show commands for this state.
//
// The texts are written during start-up, on the main thread before any other
// thread exists, and only read afterwards.
#pragma once

#include "sys/thread_named.h"

#include <cstddef>
#include <cstdint>

struct CmdCtx;

enum {
    SYSINFO_LAUNCH_DIR_SIZE = 512,  // 511 characters and the NUL
    SYSINFO_WORK_DIR_SIZE = 128,
    SYSINFO_SELF_NAME_SIZE = 128,
    SYSINFO_SHOW_CWD_SIZE = 200,  // the working directory "show sysinfo" reads
};

// Init-table row 1: the local paths ("lib/libbs.dll", ".", "./save") and
// SYSINFO_GetExePath in the function-name table. 0.
int SYSINFO_Init1();

// Static initialisation step: the launch directory from the current working
// directory (empty when unreadable) and the executable's directory.
void SYSINFO_InitDirs();

// The executable's directory ("" when it could not be read).
const char *SYSINFO_GetExePath();
// The working directory when the process started.
const char *SYSINFO_GetLaunchDir();
void SYSINFO_SetLaunchDir(const char *text);  // at most 511 characters kept
// "<launch dir>/<name>" cut to size, returned in out. With an empty launch
// directory the name alone, so the file is looked for in the current
// directory rather than in "/".
char *SYSINFO_JoinLaunchDir(char *out, size_t size, const char *name);
const char *SYSINFO_GetWorkDir();                                     // "conf_dft" until set
void SYSINFO_SetWorkDir(const char *text);                            // at most 127 characters kept
char *SYSINFO_JoinWorkDir(char *out, size_t size, const char *name);  // as JoinLaunchDir
const char *SYSINFO_GetSelfName();
// The file-name part of argv[0] (after the last '/' or '\'), at most 127
// characters; nothing changes without an argv[0] (argc is not consulted).
void SYSINFO_SetSelfName(int argc, char **argv);

uint32_t SYSINFO_CreateThread(const char *name, const uintptr_t *flags, ThreadNamedFunc function, const void *arg);
void SYSINFO_AddThreadObserver(ThreadNamedObserver *observer);

// The global lock: a plain, non-recursive mutex that records its holder's
// source file and line. Taking it again on the holding thread blocks for ever.
// It is usable before the static initialisation has run.
void SPLX_Init();  // static initialisation step: free, owner "NULL" and 0
void SPLX_Lock(const char *file, int line);
void SPLX_Unlock();
#define SPLX_LOCK() SPLX_Lock(__FILE_NAME__, __LINE__)
// The holder as last recorded ("NULL" and 0 when free), read without the lock.
const char *SPLX_GetOwnerFile();
int SPLX_GetOwnerLine();

// Show commands (handlers of the framework's base command text).
int SPLX_Display(int argc, char **argv, CmdCtx *ctx);    // show splx
int THREAD_Display(int argc, char **argv, CmdCtx *ctx);  // show thread
int SYSINFO_Show(int argc, char **argv, CmdCtx *ctx);    // show sysinfo
