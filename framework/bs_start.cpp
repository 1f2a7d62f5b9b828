#include "framework/bs_start.h"

#include "base/err_utl.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/dm_map.h"
#include "framework/functbl_bs.h"
#include "framework/loadcmd_linux.h"
#include "framework/plug_mgr.h"
#include "framework/poller_bs.h"
#include "framework/rcu_engine.h"
#include "framework/syscfg_bs.h"
#include "framework/sysinfo.h"
#include "sys/mypoll_utl.h"
#include "sys/secrets.h"
#include "sys/signal_utl.h"
#include "sys/sys_utl.h"
#include "sys/sysrun_utl.h"
#include "sys/file_utl.h"
#include "sys/time_utl.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Rows whose modules are not built yet join the table when they are.
constexpr BsInitRow kInitTable[] = {
    {{0, 0, 0}, SYSINFO_Init1, "SYSINFO_Init1", 1, 1},
    {{0, 0, 0}, CMD_EXP_Init, "CMD_EXP_Init", 3, 2},
    {{0, 0, 0}, CMD_CFG_Init, "CMD_CFG_Init", 3, 2},
    {{0, 0, 0}, PLUGCT_Init, "PLUGCT_Init", 5, 1},
    {{0, 0, 0}, CMD_MNG_CmdRestoreSysCmd, "CMD_MNG_CmdRestoreSysCmd", 8, 1},
};

std::atomic<uint32_t> g_init_once{0};

void _bs_std_fds()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself.
        const int got = open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) close(got);
    }
}

void _bs_count_process(const char *index_file)
{
    int index = PROCESS_GetIndex(index_file);
    if (index < 0) return;  // the key stays unset, the index -1
    char key[16];
    std::snprintf(key, sizeof(key), "%d", index);
    ProcessKey_SetIndex(index);
    ProcessKey_Set(key);
}

}  // namespace

void BS_StaticInit(const char *index_file)
{
    // Before anything is opened: a descriptor the program opens must never
    // become standard input or output because the caller closed them (the
    // console would then read its own wake pipe).
    _bs_std_fds();
    // SIGTERM and SIGINT wait until their handler is in place (BS_InitOnce),
    // so that even an early one ends the process in order with status 0.
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    sigaddset(&exit_signals, SIGTERM);
    sigaddset(&exit_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
    // An exit signal runs the exit path on its own thread, possibly while the
    // start-up still encrypts or hashes: the crypto library's clean-up at
    // exit would free its tables under that work. The process is ending
    // anyway, so the library keeps its state.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

    // The order matters where one step's state is used by a later one; the
    // log sinks' mutex, the debug allocation bookkeeping, the socket
    // registry, the HTTP head's character classes and the named-thread
    // registry need no step here, being constant-initialised or made on
    // first use.
    DM_RcuInit();
    RCU_EngineInit();
    if (index_file != nullptr) _bs_count_process(index_file);
    SPLX_Init();
    SYSINFO_InitDirs();
    FUNCTBL_Init();
    SYSCFG_Open(SYSINFO_GetLaunchDir());
    OSTick_SetRates(OSTick_Calibrate());
}

void BS_CountProcess(const char *index_file)
{
    if (index_file != nullptr) _bs_count_process(index_file);
}

int BS_Start(int argc, char **argv, const char *work_dir)
{
    SYSINFO_SetWorkDir(work_dir);
    SYSINFO_SetSelfName(argc, argv);
    BS_InitOnce();
    return 0;
}

int BS_InitOnce()
{
    uint32_t expected = 0;
    if (!g_init_once.compare_exchange_strong(expected, 1)) return 0;

    // Failing that, relative paths stay relative to the launch directory.
    (void)chdir(SYSINFO_GetExePath());
    Signal_SetHandler(SIGPIPE, 1, SIG_IGN);
    SysrunUtl_InstallExitSignals();
    sigset_t exit_signals;
    sigemptyset(&exit_signals);
    sigaddset(&exit_signals, SIGTERM);
    sigaddset(&exit_signals, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &exit_signals, nullptr);

    // Temporaries of atomic writes that a killed process left behind; a
    // writer still at work holds a lock on its own.
    FILE_RemoveStaleTemps(SYSINFO_GetWorkDir(), 4);

    // Key material before the init table, whose replay may check passwords.
    // A failure has been warned about and leaves the built-in defaults.
    char store[SYSINFO_WORK_DIR_SIZE + 16];
    SECRETS_LoadWith(SYSCFG_LookupSecret, nullptr, SYSINFO_JoinWorkDir(store, sizeof(store), "secrets.ini"));

    BS_RunInitTable();
    return 0;
}

int BS_RunInitTable()
{
    for (const BsInitRow &row : kInitTable) (void)row.function();
    return 0;
}

const BsInitRow *BS_GetInitTable(uint32_t *count)
{
    if (count) *count = static_cast<uint32_t>(sizeof(kInitTable) / sizeof(kInitTable[0]));
    return kInitTable;
}

int BS_PollerTakeExitSignals()
{
    MyPoll *base = POLLER_BS_Get();
    if (base == nullptr) return RC_ERROR;
    return MyPoll_SetExitSignals(base);
}

void BS_StartConsole(int argc, char **argv, const char *work_dir)
{
    BS_Start(argc, argv, work_dir);
    BS_PollerTakeExitSignals();
    if (argc > 1 && argv[1] != nullptr) CmdBuf_RunCmdString(argv[1]);
    LOADCMD_RunConsole(1);
    SysrunUtl_Exit(0);
}

void BS_StartPoller(int argc, char **argv, const char *work_dir)
{
    POLLER_BS_SetMainThread();
    BS_Start(argc, argv, work_dir);
    BS_PollerTakeExitSignals();
    if (argc > 1 && argv[1] != nullptr) CmdBuf_RunCmdString(argv[1]);
    POLLER_BS_RunOnMain();
    SysrunUtl_Exit(0);
}

namespace {
char g_null_arg[] = "null";
char *g_null_argv[] = {g_null_arg, nullptr};
}  // namespace

void BS_StartConsoleDefault() { BS_StartConsole(0, g_null_argv, "conf_dft"); }
void BS_StartPollerDefault() { BS_StartPoller(0, g_null_argv, "conf_dft"); }

void BS_StartConsoleExiting()
{
    SysrunUtl_SetExiting();
    BS_StartConsole(0, g_null_argv, "conf_dft");
}

void BS_StartPollerExiting()
{
    SysrunUtl_SetExiting();
    BS_StartPoller(0, g_null_argv, "conf_dft");
}
