// The system module: process-level settings and the "sys-view" they are
// configured in: hiding the console window, the per-directory and the
// machine-wide single-instance locks, the service name and automatic start,
// automatic saving of the configuration, the open-file limit, an exit
// command and a status display. Its configuration is replayed first at
// start-up, so the locks are taken and the limit raised before any other
// module's configuration runs.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

enum { SYS_SERVICE_NAME_MAX = 63 };

#define SYS_SAVE_DIR "conf_dft/save/sys"
#define SYS_LOCAL_LOCK_FILE "sys_local.lock"
#define SYS_GLOBAL_LOCK_FILE "/var/sys_global.lock"
#define SYS_DEFAULT_SERVICE "my.runmain"

extern "C" {
// Registers the handler table, then the command text (save directory
// "conf_dft/save/sys", module "sys"). 0.
int SYS_Init(void);
// Sets the command tree's automatic saving from the "autosave" setting; the
// start-up calls it once every module's configuration is restored. Until
// then the "autosave" command only records the setting, whatever the load
// stage.
void SYS_ApplyAutoSave(void);

// The machine-wide lock file, "/var/sys_global.lock" unless set (NULL or ""
// puts the default back). 0, or -13 for a path of 512 characters or more.
int SYS_SetGlobalLockPath(const char *path);
const char *SYS_GetGlobalLockPath(void);
// Takes the local lock for every start, whatever "sys local lock" says, and
// keeps this process's pid in the lock file. 0 when this process now runs
// from its directory; when another one does, its pid (-1 when the file does
// not tell), so that the start-up can say whose files and ports it shares.
long SYS_ClaimLocalLock(void);

// Puts every setting back to its start-up value and the start-up back to
// not over (SYS_ApplyAutoSave not yet run); locks already held stay held
// (nothing releases them before the process ends).
void SYS_ResetState(void);

// Save callback of "sys-view".
int SYS_Save(CmdSaveCtx *writer);

// Command handlers; every one returns 0 unless noted.
int SYS_CMD_HideWindow(int argc, char **argv, CmdCtx *ctx);
// A lock another process holds prints the refusal to standard output and
// ends the process with status 0.
int SYS_CMD_SysLocalLock(int argc, char **argv, CmdCtx *ctx);
int SYS_CMD_SysGlobalLock(int argc, char **argv, CmdCtx *ctx);
// -13 for a name that cannot be saved as one word.
int SYS_CMD_SetServiceName(int argc, char **argv, CmdCtx *ctx);
int SYS_CMD_AutoStart(int argc, char **argv, CmdCtx *ctx);
int SYS_CMD_AutoSave(int argc, char **argv, CmdCtx *ctx);
int SYS_CMD_UlimitFile(int argc, char **argv, CmdCtx *ctx);
int SYS_CMD_Exit(int argc, char **argv, CmdCtx *ctx);  // does not return
int SYS_CMD_ShowStatus(int argc, char **argv, CmdCtx *ctx);
}
