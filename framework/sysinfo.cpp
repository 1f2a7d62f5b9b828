#include "framework/sysinfo.h"

#include "base/txt_utl.h"
#include "framework/exec_utl.h"
#include "framework/functbl_bs.h"
#include "framework/local_info.h"
#include "sys/sys_utl.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Build identity. The program links an object generated at build time that
// defines these; a program without one (the unit tests, a plug-in host of
// its own) keeps the weak "unknown".
extern "C" {
__attribute__((weak)) extern const char OVLY_BuildDate[] = "unknown";
__attribute__((weak)) extern const char OVLY_BuildTime[] = "unknown";
__attribute__((weak)) extern const char OVLY_GitHead[] = "unknown";
__attribute__((weak)) extern const char OVLY_GitFetchHead[] = "unknown";
}

namespace {

// Constant-initialised, so they are right even in a program whose static
// initialisation never ran (the unit tests).
char g_launch_dir[SYSINFO_LAUNCH_DIR_SIZE];
char g_work_dir[SYSINFO_WORK_DIR_SIZE] = "conf_dft";
char g_self_name[SYSINFO_SELF_NAME_SIZE];

pthread_mutex_t g_splx = PTHREAD_MUTEX_INITIALIZER;
// Written only by the holder; the display reads them without the lock, so
// they are atomic to keep that read well defined.
std::atomic<const char *> g_splx_file{"NULL"};
std::atomic<int> g_splx_line{0};

char *_join(char *out, size_t size, const char *dir, const char *name)
{
    if (out == nullptr || size == 0) return out;
    if (name == nullptr) name = "";
    if (dir[0] == '\0')
        std::snprintf(out, size, "%s", name);
    else
        std::snprintf(out, size, "%s/%s", dir, name);
    return out;
}

}  // namespace

int SYSINFO_Init1()
{
    LOCAL_INFO_SetLibPath("lib/libbs.dll");
    LOCAL_INFO_SetConfPath(".");
    LOCAL_INFO_SetSavePath("./save");
    FUNCTBL_Add("SYSINFO_GetExePath", FUNCTBL_ADAPT(SYSINFO_GetExePath), 1, "");
    return 0;
}

void SYSINFO_InitDirs()
{
    if (getcwd(g_launch_dir, sizeof(g_launch_dir)) == nullptr) g_launch_dir[0] = '\0';
    (void)SysUtl_GetSelfDir();
}

const char *SYSINFO_GetExePath() { return SysUtl_GetSelfDir(); }

const char *SYSINFO_GetLaunchDir() { return g_launch_dir; }

void SYSINFO_SetLaunchDir(const char *text) { TXT_Strlcpy(g_launch_dir, text ? text : "", sizeof(g_launch_dir)); }

char *SYSINFO_JoinLaunchDir(char *out, size_t size, const char *name) { return _join(out, size, g_launch_dir, name); }

const char *SYSINFO_GetWorkDir() { return g_work_dir; }

void SYSINFO_SetWorkDir(const char *text) { TXT_Strlcpy(g_work_dir, text ? text : "", sizeof(g_work_dir)); }

char *SYSINFO_JoinWorkDir(char *out, size_t size, const char *name) { return _join(out, size, g_work_dir, name); }

const char *SYSINFO_GetSelfName() { return g_self_name; }

void SYSINFO_SetSelfName(int, char **argv)
{
    // argv[0] counts even with a count of 0: the start-up variants pass
    // {"null"} that way.
    if (argv == nullptr || argv[0] == nullptr) return;
    const char *name = argv[0];
    for (const char *p = argv[0]; *p; p++) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    TXT_Strlcpy(g_self_name, name, sizeof(g_self_name));
}

uint32_t SYSINFO_CreateThread(const char *name, const uintptr_t *flags, ThreadNamedFunc function, const void *arg)
{
    return ThreadNamed_Create(name, flags, function, arg);
}

void SYSINFO_AddThreadObserver(ThreadNamedObserver *observer) { ThreadNamed_AddObserver(observer); }

// ------------------------------------------------------------------ SPLX lock

void SPLX_Init()
{
    pthread_mutex_init(&g_splx, nullptr);
    g_splx_file.store("NULL", std::memory_order_relaxed);
    g_splx_line.store(0, std::memory_order_relaxed);
}

void SPLX_Lock(const char *file, int line)
{
    pthread_mutex_lock(&g_splx);
    g_splx_file.store(file ? file : "NULL", std::memory_order_relaxed);
    g_splx_line.store(line, std::memory_order_relaxed);
}

void SPLX_Unlock()
{
    g_splx_file.store("NULL", std::memory_order_relaxed);
    g_splx_line.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_splx);
}

const char *SPLX_GetOwnerFile() { return g_splx_file.load(std::memory_order_relaxed); }
int SPLX_GetOwnerLine() { return g_splx_line.load(std::memory_order_relaxed); }

// ------------------------------------------------------------- show commands

int SPLX_Display(int, char **, CmdCtx *)
{
    EXEC_Printf(" Owner file=%s(%d)\r\n", SPLX_GetOwnerFile(), SPLX_GetOwnerLine());
    return 0;
}

int THREAD_Display(int, char **, CmdCtx *)
{
    EXEC_Print(" ThreadID   ThreadName\r\n");
    char rule[74 + 3];
    std::memset(rule, '-', 74);
    std::memcpy(rule + 74, "\r\n", 3);
    EXEC_Print(rule);
    ThreadNamedInfo cursor;
    ThreadNamed_IterInit(&cursor);
    while (ThreadNamedInfo *t = ThreadNamed_IterNext(&cursor)) EXEC_Printf(" %-10u %-16s\r\n", t->id, t->name);
    EXEC_Print("\r\n");
    return 0;
}

int SYSINFO_Show(int, char **, CmdCtx *)
{
    char cwd[SYSINFO_SHOW_CWD_SIZE];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
    // One print per line: the directories alone may be longer than what a
    // single EXEC_Printf formats.
    EXEC_Print("-------------------------------------------------------------\r\n");
    EXEC_Printf("Info: %s \r\n", "Release");
    EXEC_Printf("Compile Date: %s %s \r\n", OVLY_BuildDate, OVLY_BuildTime);
    EXEC_Printf("Git Head: %s \r\n", OVLY_GitHead);
    EXEC_Printf("Git Fetch Head: %s \r\n", OVLY_GitFetchHead);
    EXEC_Printf("Init Work Directory: %s \r\n", g_launch_dir);
    EXEC_Printf("Work Directory: %s \r\n", cwd);
    EXEC_Printf("Exe Directory: %s \r\n", SYSINFO_GetExePath());
    EXEC_Printf("Conf Directory: %s \r\n", g_work_dir);
    EXEC_Printf("Self Name: %s \r\n", g_self_name);
    EXEC_Printf("PID: %d \r\n", static_cast<int>(getpid()));
    EXEC_Print("-------------------------------------------------------------\r\n");
    return 0;
}
