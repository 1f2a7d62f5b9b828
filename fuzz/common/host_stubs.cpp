// Every fuzz target links this file (fuzz/CMakeLists.txt). Before the first
// input it stands a stand-in in front of each way the program reaches the
// host it runs on, so that no input, however it drives the overlay or the
// command tree, can create a device, add an address, a route or a firewall
// rule, enable a service or rewrite the hosts file:
//   - every shell command (ip, iptables, route, systemctl, the forwarding
//     switch) goes to a runner that runs nothing and reports success;
//   - the tunnel start, the device test and the forwarding switch of the
//     overlay's settings do nothing, and opening a TUN device fails;
//   - overlay datagrams go nowhere;
//   - unit files and the hosts file live in a scratch directory that goes
//     away when the fuzzer exits.
// Defining LLVMFuzzerInitialize here also means no target can define its own
// and skip these by accident: the link would fail.
#include "fuzz/common/scratch.h"
#include "ovlyc/ovlyc.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_protocol.h"
#include "ovlyc/ovlyc_tun.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "sys/hosts_utl.h"
#include "sys/ipcmd_utl.h"
#include "sys/sys_utl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

volatile uint32_t g_sink;

int _no_command(const char *command)
{
    g_sink = command ? static_cast<uint32_t>(std::strlen(command)) : 0;
    return 0;
}

int _no_tun_start(uint32_t, uint8_t) { return 0; }
int _no_tun_is_open() { return 0; }
void _no_tun_forward(int) {}
int _no_device(char *, uint32_t) { return -1; }

int _no_send(uint32_t, uint16_t, const void *data, uint32_t len)
{
    const auto *b = static_cast<const uint8_t *>(data);
    uint32_t s = 0;
    for (uint32_t i = 0; i < len; i++) s += b[i];
    g_sink = s;
    return static_cast<int>(len);
}

std::string g_scratch;

void _remove_scratch()
{
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
}

// A memory file system when the machine has one, else TMPDIR or /tmp.
std::string _scratch_base()
{
    if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] ? tmp : "/tmp";
}

}  // namespace

std::string FUZZ_ScratchPath(const char *name) { return g_scratch + "/" + name; }

void FUZZ_WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    (void)OS_SetCmdRunner(_no_command);
    // The module wired as at start-up, short of the device, the socket,
    // commands and the tables the control messages fill elsewhere: each
    // target installs what it watches over this.
    OVLYC_InstallTables();
    OVLYC_CTRL_ResetProviders();
    OvlycCtrlProviders step{};
    step.reset = ovlyc_reset;
    step.kick = ovlyc_protocol_kick;
    step.neip_request = _ovlyc_protocol_send_neip_req;
    OVLYC_CTRL_SetProviders(&step);
    OvlycCfgHooks hooks{};
    hooks.tun_start = _no_tun_start;
    hooks.tun_is_open = _no_tun_is_open;
    hooks.tun_forward = _no_tun_forward;
    OVLYC_CFG_SetHooks(&hooks);
    OVLYC_TUN_SetOpen(_no_device);
    OVLYC_UDPPHY_SetSendFunc(_no_send);

    std::string tmpl = _scratch_base() + "/ovly-fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("fuzz: scratch directory");
        std::abort();
    }
    g_scratch = tmpl;
    std::atexit(_remove_scratch);
    if (SysUtl_SetUnitDir(g_scratch.c_str()) != 0 || HOSTS_SetPath((g_scratch + "/hosts").c_str()) != 0) {
        std::fprintf(stderr, "fuzz: cannot point the unit directory and hosts file at %s\n", g_scratch.c_str());
        std::abort();
    }
    return 0;
}
