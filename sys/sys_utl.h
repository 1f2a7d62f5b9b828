// Process-level helpers: the instance counter, process and thread identity,
// starting a program, checking for a running process, the executable's path,
// the systemd service that starts the daemon at boot, and the open-file limit.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads the number in the counter file (0 for a new, empty or non-numeric
// file), stores it plus one and returns it, all under an exclusive lock, so
// processes started together get 0, 1, 2, ... The file is opened in place
// (0600, no symbolic link, a regular file). -1 when it cannot be opened,
// locked or fully written.
int PROCESS_GetIndex(const char *path);
pid_t PROCESS_GetPid();
pthread_t PROCESS_GetThreadId();
int PROCESS_SetThreadName(const char *name);  // the kernel keeps 15 characters; 0
// Starts program with the words of args (split in place at blanks, at most
// 120) as its arguments: the child's process id, or -1.
pid_t PROCESS_Exec(const char *program, char *args);
// 1 while a process with that id exists (also one we may not signal), else 0.
int PROCESS_IsPidAlive(pid_t pid);
// 1 when "ps -e" lists a process whose line holds name (the line is printed);
// 0 otherwise and, without running anything, for a name that is empty, starts
// with '-' or holds anything but letters, digits, '.', '-' and '_'.
int PROCESS_IsNameRunning(const char *name);

// The executable's full path (NULL while unreadable; later calls try again)
// and its directory ("" when the first read failed).
const char *SysUtl_GetSelfPath();
const char *SysUtl_GetSelfDir();

// Directory of the unit files (default "/etc/systemd/system"); NULL or ""
// restores the default. 0, or -13 for a path that is too long.
int SysUtl_SetUnitDir(const char *dir);
char *SysUtl_GetUnitDir(char *buf, size_t size);
// Installs (on) or removes the service of the running executable: -1 for an
// empty name or an unknown executable path, else SysUtl_SetService's result.
int SysUtl_AutoStart(const char *name, int on);
// On: writes "<unit dir>/<name>.service" and runs "systemctl enable <name>",
// returning the shell's result (-1 when the file cannot be written). Off: runs
// "systemctl disable <name>" and removes the unit file; the two results OR-ed.
// -13 before anything happens for a name outside letters, digits, '.', '-',
// '_' and '@' (or starting with '-'), or a path holding a control character.
int SysUtl_SetService(const char *name, const char *program, const char *directory, int on);
// Sets the process's own open-file limit with setrlimit (a child shell's
// "ulimit -n" would change nothing for the daemon): 0, or -1 when the system
// refuses (the last error then holds the reason).
int SysUtl_UlimitFile(uint32_t count);
int SysUtl_HideWindow(int any);  // nothing to hide on Linux: 0
