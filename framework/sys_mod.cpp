#include "framework/sys_mod.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "sys/file_func.h"
#include "sys/file_utl.h"
#include "sys/sys_utl.h"
#include "sys/sysrun_utl.h"

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kFile = "sys_mod.c";

// Module state: written only by the command handlers (under the command
// tree's mutex) and by the start-up.
struct SysState {
    uint8_t hide;
    uint32_t ulimit_files;
    uint8_t local_lock;  // the setting: saved while set
    uint8_t global_lock;
    char service_name[SYS_SERVICE_NAME_MAX + 1];
    uint8_t autostart;
    uint8_t autosave;
};
SysState g_sys = {0, 0, 0, 0, SYS_DEFAULT_SERVICE, 0, 0};

// Set once the start-up has applied "autosave" after every module's replay.
// The load stage alone does not tell: with "plug_config.ini" it is already
// 11 while the program entry replays the modules.
std::atomic<bool> g_started{false};

char g_global_path[FILE_PATH_SIZE] = SYS_GLOBAL_LOCK_FILE;

// Full paths of the lock files this process holds. A lock is held until the
// process ends; taking it again must not look like another process holding
// it (flock refuses a second open of the same file, even in one process).
char g_local_held[FILE_PATH_SIZE];
char g_global_held[FILE_PATH_SIZE];

bool _is_no(int argc, char **argv) { return argc > 0 && argv && argv[0] && argv[0][0] == 'n'; }

// The lock file's path as it will be opened: relative names are taken
// against the working directory now, so that a later change of directory
// does not confuse held and free locks.
void _full_path(const char *path, char *out)
{
    out[0] = '\0';
    if (path[0] == '/') {
        TXT_Strlcpy(out, path, FILE_PATH_SIZE);
        return;
    }
    char cwd[FILE_PATH_SIZE];
    if (!getcwd(cwd, sizeof(cwd))) return;
    const size_t n = std::strlen(cwd);
    if (n + 1 + std::strlen(path) >= FILE_PATH_SIZE) return;
    std::memcpy(out, cwd, n);
    out[n] = '/';
    std::strcpy(out + n + 1, path);
}

// Takes the lock once per path; a lock that cannot be had ends the process:
// this is how a second copy of the daemon stops while its configuration is
// replayed (its output channel discards everything, so the message goes to
// standard output). The status is 1, so that a service manager or a script
// starting the copy sees that it did not run.
void _take_lock(const char *path, char *held, const char *refusal)
{
    char full[FILE_PATH_SIZE];
    _full_path(path, full);
    if (full[0] && std::strcmp(full, held) == 0) return;
    if (FILE_LockByPath(full[0] ? full : path) != 0) {
        std::printf("%s\n", refusal);
        std::fflush(stdout);
        SysrunUtl_Exit(1);
    }
    TXT_Strlcpy(held, full, FILE_PATH_SIZE);
}

}  // namespace

extern "C" long SYS_ClaimLocalLock(void)
{
    char full[FILE_PATH_SIZE];
    _full_path(SYS_LOCAL_LOCK_FILE, full);
    const bool held = full[0] && std::strcmp(full, g_local_held) == 0;
    const int fd = FILE_OpenInPlace(full[0] ? full : SYS_LOCAL_LOCK_FILE);
    if (fd < 0) return 0;  // nothing to tell by
    char text[24];
    if (held || FILE_Lock(fd, LOCK_EX | LOCK_NB) == 0) {
        const int len = std::snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
        // Over the old pid, then cut to length: a block freed and taken
        // again would cost every start a journalled round trip.
        if (pwrite(fd, text, static_cast<size_t>(len), 0) != len || ftruncate(fd, len) != 0) {
            // The lock still says that this process runs here; only the pid is missing.
        }
        if (held)
            close(fd);
        else
            TXT_Strlcpy(g_local_held, full, FILE_PATH_SIZE);  // the descriptor keeps the lock for life
        return 0;
    }
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? pid : -1;
}

namespace {

const CmdFuncEntry kSysFuncs[] = {
    {"SYS_Save", CMD_FUNC(SYS_Save)},
    {"SYS_CMD_UlimitFile", CMD_FUNC(SYS_CMD_UlimitFile)},
    {"SYS_CMD_SetServiceName", CMD_FUNC(SYS_CMD_SetServiceName)},
    {"SYS_CMD_AutoStart", CMD_FUNC(SYS_CMD_AutoStart)},
    {"SYS_CMD_HideWindow", CMD_FUNC(SYS_CMD_HideWindow)},
    {"SYS_CMD_SysLocalLock", CMD_FUNC(SYS_CMD_SysLocalLock)},
    {"SYS_CMD_SysGlobalLock", CMD_FUNC(SYS_CMD_SysGlobalLock)},
    {"SYS_CMD_AutoSave", CMD_FUNC(SYS_CMD_AutoSave)},
    {"SYS_CMD_ShowStatus", CMD_FUNC(SYS_CMD_ShowStatus)},
    {"SYS_CMD_Exit", CMD_FUNC(SYS_CMD_Exit)},
    {nullptr, nullptr},
};

constexpr const char kSysText[] =
    "# The system module: process settings\r\n"
    "view, config-view, sys-view(Enter the sys view), sys-view, NULL\r\n"
    "save, sys-view, SYS_Save\r\n"
    "cmd, user-view|config-view|sys-view, [no] hide(hide the window), SYS_CMD_HideWindow\r\n"
    "cmd, sys-view, [no] sys(Instance locks and exit) local lock, SYS_CMD_SysLocalLock\r\n"
    "cmd, sys-view, [no] sys global lock, SYS_CMD_SysGlobalLock\r\n"
    "cmd, sys-view, service(Set the service name for autostart) %STRING<1-63>(service name), SYS_CMD_SetServiceName\r\n"
    "cmd, sys-view, [no] autostart(Start the program at boot), SYS_CMD_AutoStart\r\n"
    "cmd, sys-view, [no] autosave(Save after each change), SYS_CMD_AutoSave\r\n"
    "cmd, sys-view, ulimit(Set the open-file limit) file %INT<1-2147483647>, SYS_CMD_UlimitFile\r\n"
    "cmd, sys-view, sys exit, SYS_CMD_Exit\r\n"
    "cmd, sys-view, show status(The process settings), SYS_CMD_ShowStatus\r\n";

const char *_bool(uint8_t v) { return v ? "true" : "false"; }

}  // namespace

extern "C" int SYS_Init(void)
{
    CMD_CFG_RegFuncTable(kSysFuncs);
    auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kSysText), kFile, __LINE__));
    if (!copy) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return 0;
    }
    std::memcpy(copy, kSysText, sizeof(kSysText));
    CMD_CFG_RegCmdText(copy, nullptr, SYS_SAVE_DIR, "sys");
    MEM_Free(copy, kFile, __LINE__);
    return 0;
}

extern "C" void SYS_ApplyAutoSave(void)
{
    CMD_EXP_SetAutoSave(g_sys.autosave ? 1 : 0);
    g_started.store(true, std::memory_order_relaxed);
}

extern "C" int SYS_SetGlobalLockPath(const char *path)
{
    if (!path || !path[0]) path = SYS_GLOBAL_LOCK_FILE;
    if (std::strlen(path) >= sizeof(g_global_path)) return RC_BAD_PARAMS;
    TXT_Strlcpy(g_global_path, path, sizeof(g_global_path));
    return 0;
}

extern "C" const char *SYS_GetGlobalLockPath(void) { return g_global_path; }

extern "C" void SYS_ResetState(void)
{
    g_sys = SysState{0, 0, 0, 0, SYS_DEFAULT_SERVICE, 0, 0};
    g_started.store(false, std::memory_order_relaxed);
}

extern "C" int SYS_Save(CmdSaveCtx *writer)
{
    if (g_sys.hide) CmdExp_SavePrint(writer, "hide");
    if (g_sys.ulimit_files) CmdExp_SavePrint(writer, "ulimit file %u", g_sys.ulimit_files);
    if (g_sys.local_lock) CmdExp_SavePrint(writer, "sys local lock");
    if (g_sys.global_lock) CmdExp_SavePrint(writer, "sys global lock");
    if (g_sys.service_name[0]) {
        char quoted[SYS_SERVICE_NAME_MAX + 3];
        if (CmdExp_SaveQuote(g_sys.service_name, quoted, sizeof(quoted)))
            CmdExp_SavePrint(writer, "service %s", quoted);
    }
    if (g_sys.autostart) CmdExp_SavePrint(writer, "autostart");
    if (g_sys.autosave) CmdExp_SavePrint(writer, "autosave");
    return 0;
}

extern "C" int SYS_CMD_HideWindow(int argc, char **argv, CmdCtx *)
{
    const bool no = _is_no(argc, argv);
    g_sys.hide = no ? 0 : 1;
    SysUtl_HideWindow(no ? 1 : 0);
    return 0;
}

extern "C" int SYS_CMD_SysLocalLock(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) {
        g_sys.local_lock = 0;
        return 0;
    }
    _take_lock(SYS_LOCAL_LOCK_FILE, g_local_held, "Local lock failed. Check if the app is running? \r");
    g_sys.local_lock = 1;
    return 0;
}

extern "C" int SYS_CMD_SysGlobalLock(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) {
        g_sys.global_lock = 0;
        return 0;
    }
    _take_lock(g_global_path, g_global_held, "Global lock failed. Check if the app is running? \r");
    g_sys.global_lock = 1;
    return 0;
}

extern "C" int SYS_CMD_SetServiceName(int argc, char **argv, CmdCtx *)
{
    if (argc < 2 || !argv[1]) {
        ERR_SET(RC_NULL_PARAM, nullptr);
        return RC_NULL_PARAM;
    }
    // The name is saved as a command word; one that could not be read back
    // whole is refused here rather than written into the file.
    if (CmdExp_SaveCheckValue(argv[1]) != 0) {
        ERR_SET(RC_BAD_PARAMS, "service name");
        return RC_BAD_PARAMS;
    }
    TXT_Strlcpy(g_sys.service_name, argv[1], sizeof(g_sys.service_name));
    return 0;
}

extern "C" int SYS_CMD_AutoStart(int argc, char **argv, CmdCtx *)
{
    const bool on = !_is_no(argc, argv);
    const int rc = SysUtl_AutoStart(g_sys.service_name, on ? 1 : 0);
    if (!on) {
        // The wish is gone either way; a unit left behind is said, though.
        g_sys.autostart = 0;
        if (rc != 0) EXEC_Printf(" Can't remove the service %s (%d).\r\n", g_sys.service_name, rc);
        return 0;
    }
    if (rc != 0) {
        // Recording a service that is not installed would show and save a
        // start at boot that never happens.
        const int code = rc < 0 ? rc : RC_ERROR;
        EXEC_Printf(" Can't install the service %s (%d).\r\n", g_sys.service_name, code);
        ERR_SET(code, "autostart");
        return code;
    }
    g_sys.autostart = 1;
    return 0;
}

extern "C" int SYS_CMD_AutoSave(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) {
        CMD_EXP_SetAutoSave(0);
        g_sys.autosave = 0;
        return 0;
    }
    g_sys.autosave = 1;
    // While the start-up replays the saved files, saving after each line
    // would rewrite files not yet read; the start-up applies it at the end.
    // Once the start-up is over it is on at once. The plug-in manager's load
    // stage cannot tell: it never passes 10 without conf_dft/plug_config.ini,
    // which left "show status" saying true for a save that never happened.
    if (g_started.load(std::memory_order_relaxed)) CMD_EXP_SetAutoSave(1);
    return 0;
}

extern "C" int SYS_CMD_UlimitFile(int argc, char **argv, CmdCtx *)
{
    uint32_t n = 0;
    if (argc < 3 || !argv[2] || TXT_Atoui(argv[2], &n) != 0) {
        ERR_SET(RC_BAD_PARAMS, "open-file limit");
        return RC_BAD_PARAMS;
    }
    // The limit is set in this process (a child shell's ulimit would change
    // nothing for the daemon). A refused limit is not recorded, so it is
    // neither shown as set nor saved.
    if (SysUtl_UlimitFile(n) != 0) {
        EXEC_Printf(" Can't set the open-file limit to %u: %s.\r\n", n, ERR_GetInfo());
        return RC_NO_PERMIT;
    }
    g_sys.ulimit_files = n;
    return 0;
}

extern "C" int SYS_CMD_Exit(int, char **, CmdCtx *)
{
    // The exit path, so that what registered for the end of the process
    // (saving, cleanup) runs as on SIGTERM.
    std::fflush(nullptr);
    SysrunUtl_Exit(0);
}

extern "C" int SYS_CMD_ShowStatus(int, char **, CmdCtx *)
{
    EXEC_Printf(" hide: %s \r\n", _bool(g_sys.hide));
    EXEC_Printf(" autostart: %s \r\n", _bool(g_sys.autostart));
    EXEC_Printf(" autosave: %s \r\n", _bool(g_sys.autosave));
    return 0;
}
