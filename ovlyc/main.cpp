// Program entry: chooses the mode from the first argument, starts the
// framework, initialises the modules, replays their saved configuration and
// gives the main thread to the console or to the base poll loop.
#include "acl/acl_app.h"
#include "apps/localuser_core.h"
#include "apps/lumox_cmdbuf.h"
#include "apps/port_mapping.h"
#include "apps/telnet_server.h"
#include "apps/users_cmd.h"
#include "apps/webcenter_ulm.h"
#include "apps/wsapp.h"
#include "framework/bs_start.h"
#include "framework/cmd_mng.h"
#include "framework/dm_mng.h"
#include "framework/loadcmd_linux.h"
#include "framework/muc_core.h"
#include "framework/poller_bs.h"
#include "framework/poller_ins.h"
#include "framework/sys_mod.h"
#include "ovlyc/ovlyc.h"
#include "ovlyc/ovlyc_info.h"
#include "sys/sysrun_utl.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// glibc gives threads that allocate at once arenas of their own, up to
// eight per core, each keeping its pages. The daemon's threads allocate
// little and never per packet, so two arenas hold it all.
void _limit_malloc_arenas()
{
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, 2);
#endif
}

// The process-wide state before main, in its fixed order. The counter file
// and "config.ini" are therefore read in the launch directory.
struct StaticInit {
    StaticInit()
    {
        _limit_malloc_arenas();
        BS_StaticInit(nullptr);
    }
} g_static_init;

void _usage(const char *prog)
{
    std::printf("Usage: %s [options...] \r\n", prog);
    std::puts(" -h             Help\r");
    std::puts(" -f             Foreground mode(Default mode)\r");
    std::puts(" -d             Daemon mode\r");
    std::puts(" -c             Command mode\r");
}

// A second copy started from the same directory runs, but on what the first
// holds: without a word its listeners would just be missing and its saves
// would overwrite the first one's files.
void _say_shared_run_dir(long other)
{
    char pid[24] = "unknown";
    if (other > 0) std::snprintf(pid, sizeof(pid), "%ld", other);
    std::fprintf(stderr,
                 "Another instance (pid %s) runs from this directory. This one cannot listen where it listens "
                 "(127.0.0.1:8889, telnet, web gateways, port mapping, the overlay's UDP port) and a save here "
                 "overwrites its configuration. Stop it first, or run this one from another directory; "
                 "\"sys local lock\" in sys-view makes a second start refuse.\r\n",
                 pid);
}

// Module initialisations in their fixed order; the first negative result.
// Local users and the JSON command buffer go before the system module; the
// telnet server, the ACL applications, the web service, the web center, the
// users store, port mapping and the overlay module between the pollers and
// context 0.
int _init_modules()
{
    int r;
    if ((r = LocalUser_Init()) < 0) return r;
    if ((r = LUMOX_Init()) < 0) return r;
    if ((r = SYS_Init()) < 0) return r;
    if ((r = DM_Init()) < 0) return r;
    if ((r = POLLER_Init()) < 0) return r;
    if ((r = TELSVR_Init()) < 0) return r;
    if ((r = AclApp_Init()) < 0) return r;
    if ((r = WSAPP_Init()) < 0) return r;
    if ((r = WebCenter_Init()) < 0) return r;
    if ((r = USERS_Init()) < 0) return r;
    if ((r = PortMapping_Init()) < 0) return r;
    if ((r = OVLYC_Init()) < 0) return r;
    // Last: instance 0 exists once every module can hear of it.
    (void)MUC_Init();
    return 0;
}

// Saved configuration of each module, in the fixed order; results ignored.
void _restore_modules()
{
    static const char *const kOrder[] = {"sys",       "localuser", "telnetserver", "acl",  "ws",
                                         "webcenter", "users",     "port_mapping", "ovlyc"};
    for (const char *name : kOrder) (void)CMD_MND_CmdRestoreByPlugName(nullptr, name);
}

}  // namespace

int main(int argc, char **argv)
{
    // Started with an empty argument list, the program still has a name.
    static char kName[] = "ovlyc";
    static char *kArgv[] = {kName, nullptr};
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        argc = 1;
        argv = kArgv;
    }
    char mode = 'f';
    if (argc < 2) {
        _usage(argv[0]);
        std::puts("\r\nRun default foreground mode\r");
    } else if (std::strcmp(argv[1], "--") != 0 && argv[1][0] == '-') {
        mode = argv[1][1];
        if (mode != 'd' && mode != 'f' && mode != 'c') {
            _usage(argv[0]);
            return 0;
        }
    }

    // The start-up sees the program name and whatever follows "--".
    int start_argc = 1;
    char **start_argv = argv;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            argv[i] = argv[0];
            start_argv = argv + i;
            start_argc = argc - i;
            break;
        }
    }

    BS_CountProcess("process.index");
    if (mode == 'd' && daemon(1, 0) != 0) {
        std::perror("daemon");
        return 1;
    }
    if (mode != 'c') POLLER_RunOnMainThread();
    int r = BS_Start(start_argc, start_argv, "conf_dft");
    if (r < 0) return r;
    if (const long other = SYS_ClaimLocalLock(); other != 0) _say_shared_run_dir(other);
    // The identity is settled by the replayed configuration: the state file
    // is written at most once, when that changed it.
    OVLYC_INFO_HoldSaves(1);
    if ((r = _init_modules()) < 0) {
        OVLYC_INFO_HoldSaves(0);
        return r;
    }
    BS_PollerTakeExitSignals();
    _restore_modules();
    OVLYC_INFO_HoldSaves(0);
    LocalUser_StartupDone();
    SYS_ApplyAutoSave();

    if (mode == 'c') {
        CONSOLE_Run(1);
    } else {
        POLLER_RunBase();
    }
    SysrunUtl_Exit(0);
}
