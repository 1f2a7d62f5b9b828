/*
 * Changes host network settings by building command lines and handing them to one replaceable
 * runner. Each setter first checks the device or service name, then formats its text. The
 * interface setters format an ip and an ifconfig form and pass both to _ipcmd_run, while the
 * resolver setters call OS_RunCmd with a single command. OS_RunCmd calls whatever g_runner holds,
 * by default _ipcmd_system, which spawns a shell, drains its output into the thread's
 * t_last_output and then reaps it.
 */
#include "sys/ipcmd_utl.h"

#include "base/err_utl.h"
#include "base/sprintf_utl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kFile = "ipcmd_utl";
// The name limits keep commands well below this: the longest text _os_ipcmd_AddIP can build, the
// ifconfig form with a peer, is 92 characters.
constexpr uint32_t kCmdSize = 256;  // at most 255 characters

// One buffer per thread, so commands on different threads don't mix their output. The pointer from
// OS_LastCmdOutput sees the next command of its thread overwrite it.
thread_local char t_last_output[256];

// Keeps the last non-empty line of the child's output in t_last_output.
void _ipcmd_collect(int fd)
{
    char buf[512], line[sizeof(t_last_output)];
    size_t used = 0;
    t_last_output[0] = '\0';
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            // A carriage return ends a line too. In "\r\n" the second character finds used at 0
            // and leaves the kept line alone.
            if (c == '\n' || c == '\r') {
                if (used > 0) {
                    line[used] = '\0';
                    std::memcpy(t_last_output, line, used + 1);
                }
                // Longer lines are cut at 255 characters and control characters such as tabs are
                // dropped. The unsigned cast keeps bytes from 0x80 up, which a signed char would
                // make negative.
                used = 0;
            } else if (used + 1 < sizeof(line) && static_cast<unsigned char>(c) >= 0x20) {
                line[used++] = c;
            }
        }
    }
    // The last line may come without a line end, so it is stored here.
    if (used > 0) {
        line[used] = '\0';
        std::memcpy(t_last_output, line, used + 1);
    }
}

// system() with the child's output read back instead of written to the
// daemon's own standard output and error, where it would land on the
// console without saying which command or why. The result is system()'s.
int _ipcmd_system(const char *command)
{
    t_last_output[0] = '\0';
    int fds[2];
    // Close-on-exec keeps both pipe ends out of programs started meanwhile by other threads. The
    // dup2 copies on 1 and 2 don't carry the flag, so the shell still gets them.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, sh, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end before reading, or read would never report the end of the
    // output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    // Read before waiting: a child that fills the pipe blocks until someone reads, so waiting
    // first could hang both sides.
    _ipcmd_collect(fds[0]);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // The raw wait status, not the exit code: a command that exits with 1 gives 256, which callers
    // testing for >= 0 take as run.
    return status;
}

std::atomic<OsCmdRunner> g_runner{_ipcmd_system};

// Allows only characters the shell takes literally, so a name stays one word of the command. A
// leading '-' is refused because the tool would read it as an option. With max 15, the sixteenth
// character arrives with n at 15 and fails.
bool _ipcmd_name_ok(const char *name, size_t max)
{
    if (!name || !name[0] || name[0] == '-') return false;
    size_t n = 0;
    for (const char *p = name; *p; p++, n++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok || n >= max) return false;
    }
    return true;
}

// Runs the ip form and falls back to the ifconfig form only when the shell
// itself could not start (a negative result); a command that ran and failed
// still counts as done, as callers read the device back when they must know.
bool _ipcmd_run(const char *ip_form, const char *ifconfig_form)
{
    return OS_RunCmd(ip_form) >= 0 || OS_RunCmd(ifconfig_form) >= 0;
}

// Copies bytes in memory order, so q[0] is the first octet of a network-order address on any host.
void _ipcmd_quad(uint32_t ip, uint8_t q[4]) { std::memcpy(q, &ip, 4); }

uint32_t _ipcmd_prefix_len(uint32_t mask_net)
{
    uint8_t b[4];
    _ipcmd_quad(mask_net, b);
    uint32_t host = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return static_cast<uint32_t>(std::countl_one(host));
}

}  // namespace

OsCmdRunner OS_SetCmdRunner(OsCmdRunner runner) { return g_runner.exchange(runner ? runner : _ipcmd_system); }

int OS_RunCmd(const char *command)
{
    // Loaded once, so the test and the call use the same runner even if another thread swaps it in
    // between.
    const OsCmdRunner run = g_runner.load();
    if (run != _ipcmd_system) t_last_output[0] = '\0';
    return run(command);
}

const char *OS_LastCmdOutput() { return t_last_output; }

int OS_IsValidIfName(const char *name) { return _ipcmd_name_ok(name, 15) ? 1 : 0; }

// Returns from the calling function on a bad name, so it stands before any formatting.
#define IPCMD_CHECK_NAME(name, max)                                                                \
    do {                                                                                           \
        if (!_ipcmd_name_ok((name), (max))) return ERR_FAIL(RC_BAD_PARAMS, "invalid name", kFile); \
    } while (0)

int _os_ipcmd_AddIP(const char *dev, uint32_t ip, uint32_t mask, uint32_t peer)
{
    IPCMD_CHECK_NAME(dev, 15);
    uint8_t a[4], m[4], p[4];
    _ipcmd_quad(ip, a);
    _ipcmd_quad(mask, m);
    _ipcmd_quad(peer, p);
    uint32_t plen = _ipcmd_prefix_len(mask);
    char ipf[kCmdSize], iff[kCmdSize];
    // A zero peer means an ordinary address. Otherwise the prefix length goes with the peer and
    // not with the local address.
    if (peer == 0) {
        BS_Snprintf(ipf, sizeof(ipf), "ip addr add %u.%u.%u.%u/%u dev %s", a[0], a[1], a[2], a[3], plen, dev);
        BS_Snprintf(iff, sizeof(iff), "ifconfig %s %u.%u.%u.%u netmask %u.%u.%u.%u", dev, a[0], a[1], a[2], a[3], m[0],
                    m[1], m[2], m[3]);
    } else {
        BS_Snprintf(ipf, sizeof(ipf), "ip addr add %u.%u.%u.%u peer %u.%u.%u.%u/%u dev %s", a[0], a[1], a[2], a[3],
                    p[0], p[1], p[2], p[3], plen, dev);
        BS_Snprintf(iff, sizeof(iff), "ifconfig %s %u.%u.%u.%u netmask %u.%u.%u.%u pointopoint %u.%u.%u.%u", dev, a[0],
                    a[1], a[2], a[3], m[0], m[1], m[2], m[3], p[0], p[1], p[2], p[3]);
    }
    return _ipcmd_run(ipf, iff) ? 0 : ERR_FAIL(RC_ERROR, ipf, kFile);
}

int _os_ipcmd_DelIP(const char *dev, uint32_t ip, uint32_t prefix_len)
{
    IPCMD_CHECK_NAME(dev, 15);
    uint8_t a[4];
    _ipcmd_quad(ip, a);
    char ipf[kCmdSize], iff[kCmdSize];
    BS_Snprintf(ipf, sizeof(ipf), "ip addr del %u.%u.%u.%u/%u dev %s", a[0], a[1], a[2], a[3], prefix_len, dev);
    BS_Snprintf(iff, sizeof(iff), "ifconfig %s 0.0.0.0", dev);
    return _ipcmd_run(ipf, iff) ? 0 : ERR_FAIL(RC_ERROR, ipf, kFile);
}

int _os_ipcmd_SetMtu(const char *dev, uint32_t mtu)
{
    IPCMD_CHECK_NAME(dev, 15);
    char ipf[kCmdSize], iff[kCmdSize];
    BS_Snprintf(ipf, sizeof(ipf), "ip link set mtu %u dev %s", mtu, dev);
    BS_Snprintf(iff, sizeof(iff), "ifconfig %s mtu %u", dev, mtu);
    return _ipcmd_run(ipf, iff) ? 0 : ERR_FAIL(RC_ERROR, ipf, kFile);
}

int _os_ipcmd_link_updown(const char *dev, int up)
{
    IPCMD_CHECK_NAME(dev, 15);
    const char *how = up ? "up" : "down";
    char ipf[kCmdSize], iff[kCmdSize];
    BS_Snprintf(ipf, sizeof(ipf), "ip link set %s %s", dev, how);
    BS_Snprintf(iff, sizeof(iff), "ifconfig %s %s", dev, how);
    return _ipcmd_run(ipf, iff) ? 0 : ERR_FAIL(RC_ERROR, ipf, kFile);
}

int _os_ipcmd_SetDns(const char *service, uint32_t dns)
{
    IPCMD_CHECK_NAME(service, 63);
    char cmd[kCmdSize];
    // The format takes a pointer to the address, hence &dns and not dns.
    BS_Snprintf(cmd, sizeof(cmd), "networksetup -setdnsservers %s %pI4", service, &dns);
    if (OS_RunCmd(cmd) >= 0) return 0;
    return ERR_FAIL(RC_ERROR, cmd, kFile);
}

int _os_ipcmd_DelDns(const char *service)
{
    IPCMD_CHECK_NAME(service, 63);
    char cmd[kCmdSize];
    BS_Snprintf(cmd, sizeof(cmd), "networksetup -setdnsservers %s empty", service);
    if (OS_RunCmd(cmd) >= 0) return 0;
    return ERR_FAIL(RC_ERROR, cmd, kFile);
}

int _os_ipcmd_AddDns(const char *, uint32_t) { return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile); }
