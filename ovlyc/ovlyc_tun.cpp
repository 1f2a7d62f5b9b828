#include "ovlyc/ovlyc_tun.h"

#include "base/err_utl.h"
#include "base/sprintf_utl.h"
#include "base/vbuf_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_route.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "sys/ipcmd_utl.h"
#include "sys/route_utl.h"
#include "sys/sysrun_utl.h"
#include "sys/thread_named.h"
#include "sys/tun_linux.h"
#include "sys/tun_offload.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char *kFile = "ovlyc_tun.c";
// A device that cannot be opened fails both the device step and the start that needed it.
constexpr const char *kCreateOp = "_ovlyc_tun_create_tun";
constexpr const char *kStartOp = "_ovlyc_tun_start";
constexpr const char *kDevName = "ovlyc";
constexpr int kCloseWaitMs = 7000;
constexpr int kFwdCopiesMax = 8;  // copies of one rule a removal takes out at most

std::atomic<int> g_fd{-1};
std::atomic<int> g_busy{0};
std::atomic<uint64_t> g_reads{0};
int g_wake = -1;  // eventfd: a new device, or one being closed
char g_name[64];
uint32_t g_applied_ip = 0;  // net order
uint32_t g_applied_prefix = 0;
std::mutex g_ctl;  // device changes; never taken on the packet paths
// Why the last attempt to open the device failed; "" after a success.
std::mutex g_down_lock;
char g_down[128];

// Forwarding rules as they stand on the host, and the device they name, so
// that the exit path can take them away.
std::atomic<bool> g_fwd_on{false};
char g_fwd_dev[16];
bool g_exit_registered = false;

// 1 while the open device carries the offload header (set before g_fd).
std::atomic<int> g_vnet{0};
int g_vnet_opened = 0;  // what the default open was granted; under g_ctl

// The default open: with the kernel's offloads where it grants them.
int _open_default(char *name, uint32_t size) { return TUNOS_OpenOffload(name, size, &g_vnet_opened); }

// Until the module's start-up wires the transmit path in, packets read are
// dropped.
int _d_transmit(VBuf *) { return RC_NOT_SUPPORT; }
std::atomic<OvlycTunTransmitFunc> g_transmit{_d_transmit};
std::atomic<OvlycTunOpenFunc> g_open{_open_default};

// The reader's packet area, and the larger one that takes a whole TCP run
// from a device with offloads; only "ovlyc.tun.phy" touches them.
alignas(8) uint8_t g_area[OVLYC_TUN_AREA];
alignas(8) uint8_t g_run[uint32_t{OVLYC_TUN_HEADROOM} + TUNOFF_RUN_MAX];

// Segments of one connection that a batch of received datagrams writes are
// joined into one run for a device with offloads; only "ovlyc_main", which
// opens such a batch, holds packets here.
TunOffJoin g_join;
thread_local TunOffJoin *t_join = nullptr;

bool _feature_on() { return (OVLYC_CFG_GetFeature() & OVLYC_FEATURE_TUN) != 0; }

uint32_t _mask_of(uint32_t n) { return n == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - n)); }

void _wake()
{
    if (g_wake < 0) return;
    const uint64_t one = 1;
    (void)!write(g_wake, &one, sizeof(one));
}

// ---- forwarding rules ------------------------------------------------------

// The rules' tables and their chain and match text for a device.
constexpr const char *kFwdTables[] = {"", "", "-t mangle ", "-t nat "};
constexpr int kFwdRuleCount = 4;

void _fwd_spec(int i, const char *dev, char *buf, uint32_t size)
{
    switch (i) {
    case 0: BS_Snprintf(buf, size, "FORWARD -i %s ! -o %s -j ACCEPT", dev, dev); break;
    case 1: BS_Snprintf(buf, size, "FORWARD ! -i %s -o %s -j ACCEPT", dev, dev); break;
    case 2: BS_Snprintf(buf, size, "PREROUTING -i %s -j MARK --set-mark 0x123", dev); break;
    default: BS_Snprintf(buf, size, "POSTROUTING -m mark --mark 0x123 ! -o %s -j MASQUERADE", dev); break;
    }
}

enum FwdAction { FWD_CHECK, FWD_ADD, FWD_DEL };

int _run_rule(int i, FwdAction action, const char *dev)
{
    char spec[128], cmd[256];
    _fwd_spec(i, dev, spec, sizeof(spec));
    switch (action) {
    case FWD_CHECK: BS_Snprintf(cmd, sizeof(cmd), "iptables %s-C %s > /dev/null 2>&1", kFwdTables[i], spec); break;
    case FWD_ADD: BS_Snprintf(cmd, sizeof(cmd), "iptables %s-A %s", kFwdTables[i], spec); break;
    default: BS_Snprintf(cmd, sizeof(cmd), "iptables %s-D %s > /dev/null 2>&1", kFwdTables[i], spec); break;
    }
    return OS_RunCmd(cmd);
}

void _fwd_remove(const char *dev)
{
    for (int r = 0; r < kFwdRuleCount; r++) {
        // Copies left by a run that never removed its rules go as well.
        for (int i = 0; i < kFwdCopiesMax && _run_rule(r, FWD_CHECK, dev) == 0; i++) (void)_run_rule(r, FWD_DEL, dev);
    }
}

void _fwd_on_exit(uint32_t, const void *)
{
    if (g_fwd_on.exchange(false)) _fwd_remove(g_fwd_dev);
}

// Adds or removes the rules for the open device; the caller holds g_ctl.
void _fwd_apply(bool on)
{
    if (!OS_IsValidIfName(g_name)) return;
    if (on) {
        (void)OS_RunCmd("echo \"1\" > /proc/sys/net/ipv4/ip_forward");
        for (int r = 0; r < kFwdRuleCount; r++)
            if (_run_rule(r, FWD_CHECK, g_name) != 0) (void)_run_rule(r, FWD_ADD, g_name);
        std::memcpy(g_fwd_dev, g_name, sizeof(g_fwd_dev) - 1);
        g_fwd_on = true;
        if (!g_exit_registered && _SysrunUtl_RegExitNotifyFunc(_fwd_on_exit, nullptr) == 0) g_exit_registered = true;
    } else {
        _fwd_remove(g_name);
        g_fwd_on = false;
    }
}

// ---- device ----------------------------------------------------------------

// Removes the applied address and the fixed routes; the caller holds g_ctl.
void _clear_address()
{
    if (g_fd.load() < 0 || g_applied_ip == 0) return;
    (void)_os_ipcmd_DelIP(g_name, g_applied_ip, g_applied_prefix);
    (void)_os_routecmd_Del(htonl(0x0A000000u), 8);
    (void)_os_routecmd_Del(htonl(0x64470000u), 16);
    // The overlay routes went through the peer address just removed.
    OVLYC_RouteForgetKernel();
}

void _reader(void *);

// The reader starts with the first device the tunnel opens (under the
// control lock, as every open is): a start reaches its first prompt long
// before a login grants a tunnel, and many runs never get one.
int _start_reader()
{
    static bool started = false;
    if (started) return 0;
    if (ThreadNamed_Create("ovlyc.tun.phy", nullptr, _reader, nullptr) == 0) {
        return ERR_FAIL(RC_ERROR, "ovlyc.tun.phy", kFile);
    }
    started = true;
    return 0;
}

int _open_device()
{
    std::memset(g_name, 0, sizeof(g_name));
    std::memcpy(g_name, kDevName, std::strlen(kDevName));
    errno = 0;
    g_vnet_opened = 0;
    const OvlycTunOpenFunc open_fn = g_open.load();
    const int fd = open_fn(g_name, sizeof(g_name));
    const int err = errno;
    if (fd < 0 || !OS_IsValidIfName(g_name)) {
        if (fd >= 0) (void)TUNOS_Close(fd);
        std::memset(g_name, 0, sizeof(g_name));
        // The system's reason follows, and stays for "show status".
        {
            std::lock_guard<std::mutex> lock(g_down_lock);
            if (fd >= 0)
                BS_Snprintf(g_down, sizeof(g_down), "the device name %s cannot be used", kDevName);
            else
                BS_Snprintf(g_down, sizeof(g_down), "/dev/net/tun: %s%s", err ? strerror(err) : "cannot be opened",
                            err == EPERM || err == EACCES ? " (the tunnel needs root or CAP_NET_ADMIN)" : "");
        }
        std::printf("Can't open tun device, use normal mode\r\n %s.\r\n", OVLYC_TUN_DownReason().c_str());
        std::fflush(stdout);
        ERR_FAIL_AS(RC_ERROR, nullptr, kFile, kCreateOp);
        return ERR_FAIL_AS(RC_ERROR, nullptr, kFile, kStartOp);
    }
    {
        std::lock_guard<std::mutex> lock(g_down_lock);
        g_down[0] = '\0';
    }
    if (_start_reader() != 0) {
        (void)TUNOS_Close(fd);
        std::memset(g_name, 0, sizeof(g_name));
        return ERR_FAIL_AS(RC_ERROR, nullptr, kFile, kStartOp);
    }
    (void)TUNOS_SetNonBlock(fd);
    (void)_os_ipcmd_SetMtu(g_name, OVLYC_TUN_MTU);
    (void)_os_ipcmd_link_updown(g_name, 1);
    g_vnet.store(open_fn == _open_default ? g_vnet_opened : 0);
    g_fd.store(fd);
    _wake();
    _fwd_apply(OVLYC_CFG_GetForward() != 0);
    return 0;
}

int _address_step(uint32_t a, uint32_t n)
{
    if (g_fd.load() < 0) return RC_NOT_INIT;
    if (a == 0) return 0;
    const uint32_t m = _mask_of(n);
    const uint32_t p = ovlyc_tun_peer_addr(a, n);
    (void)_os_ipcmd_AddIP(g_name, a, m, p);
    (void)_os_routecmd_Add(htonl(0x0A000000u), 8, p);
    (void)_os_routecmd_Add(htonl(0x64470000u), 16, p);
    OVLYC_RouteInstallAll();
    g_applied_ip = a;
    g_applied_prefix = n;
    return 0;
}

// ---- reader ------------------------------------------------------------------

// One IPv4 packet at block + offset through the transmit path.
void _handle(uint8_t *block, uint32_t capacity, uint32_t offset, uint32_t n)
{
    if (!_feature_on()) {
        OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_ERROR, "Tun feature closed, drop input packet");
        return;
    }
    if (n <= 19) {
        OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_ERROR, "Packet length error, length:%u \r\n", n);
        return;
    }
    uint8_t *pkt = block + offset;
    OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_PROCESS, "Read %u bytes pkt from tun, %pI4 -> %pI4 \r\n", n, pkt + 12,
                pkt + 16);
    VBuf vb{capacity, n, offset, 0, block};
    const unsigned epoch = OVLYC_MAIN_ReadLock();
    (void)g_transmit.load(std::memory_order_acquire)(&vb);
    OVLYC_MAIN_ReadUnlock(epoch);
}

void _emit(void *, uint8_t *block, uint32_t capacity, uint32_t offset, uint32_t len)
{
    _handle(block, capacity, offset, len);
}

// One read from a plain device: the packet, or <= 0.
int _read_plain(int fd)
{
    const int n = TUNOS_Read(fd, g_area + OVLYC_TUN_HEADROOM, OVLYC_TUN_READ_MAX);
    if (n > 0) _handle(g_area, OVLYC_TUN_AREA, OVLYC_TUN_HEADROOM, static_cast<uint32_t>(n));
    return n;
}

// One read from a device with offloads: a packet or a whole TCP run behind
// its header, cut into packets of the tunnel's MTU before any of them is
// encrypted, so the datagrams are those of a plain device. <= 0: nothing.
int _read_offload(int fd)
{
    uint8_t *at = g_run + OVLYC_TUN_HEADROOM - TUNOFF_HDR_LEN;
    const int n = TUNOS_Read(fd, at, TUNOFF_HDR_LEN + TUNOFF_RUN_MAX);
    if (n <= 0) return n;
    TunOffHdr h{};
    if (TUNOFF_ParseHdr(at, static_cast<uint32_t>(n), &h) != 0 ||
        TUNOFF_Split(h, g_run, sizeof(g_run), OVLYC_TUN_HEADROOM, static_cast<uint32_t>(n) - TUNOFF_HDR_LEN, g_area,
                     OVLYC_TUN_AREA, OVLYC_TUN_HEADROOM, _emit, nullptr) < 0) {
        OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_ERROR, "Packet offload error, length:%u \r\n",
                    static_cast<unsigned>(n));
    }
    return n;
}

// Reads until the device is empty (or the burst's end), the datagrams of
// the whole burst handed to the UDP socket together.
void _burst(int fd)
{
    const bool vnet = g_vnet.load(std::memory_order_acquire) != 0;
    OVLYC_UDPPHY_BatchBegin();
    for (uint32_t i = 0; i < OVLYC_TUN_READ_BURST; i++) {
        if ((vnet ? _read_offload(fd) : _read_plain(fd)) <= 0) break;
        g_reads.fetch_add(1, std::memory_order_relaxed);
        if (g_fd.load(std::memory_order_relaxed) != fd) break;
    }
    OVLYC_UDPPHY_BatchEnd();
}

void _reader(void *)
{
    for (;;) {
        // Busy before the descriptor is read: a closer that published -1
        // either is seen here or sees this flag and waits.
        g_busy.store(1);
        const int fd = g_fd.load();
        if (fd < 0) {
            g_busy.store(0);
            pollfd w{g_wake, POLLIN, 0};
            if (poll(&w, 1, 1000) > 0) {
                uint64_t v;
                (void)!read(g_wake, &v, sizeof(v));
            }
            continue;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
        const int r = poll(p, 2, 1000);
        if (r > 0 && (p[1].revents & POLLIN)) {
            uint64_t v;
            (void)!read(g_wake, &v, sizeof(v));
        }
        if (r <= 0 || !(p[0].revents & POLLIN)) continue;
        _burst(fd);
    }
}

}  // namespace

uint32_t ovlyc_tun_peer_addr(uint32_t a_net, uint32_t n)
{
    if (n > 32) n = 32;
    const uint32_t a = ntohl(a_net);
    const uint32_t net = a & ntohl(_mask_of(n));
    uint32_t p = net | 1u;
    if (p == a) p = net | 2u;
    return htonl(p);
}

extern "C" int OVLYC_TUN_Init(void)
{
    if (g_wake < 0) g_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return 0;
}

extern "C" int _ovlyc_tun_start(uint32_t ip_net, uint8_t prefix)
{
    std::lock_guard<std::mutex> lock(g_ctl);
    uint32_t n = prefix;
    if (n > 32) n = 32;
    _clear_address();
    if (_feature_on()) {
        if (g_fd.load() < 0) (void)_open_device();
    } else {
        OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_ERROR, "Tun feature closed, can't set create tun");
    }
    return _address_step(ip_net, n);
}

extern "C" int OVLYC_TUN_IsOpen(void) { return g_fd.load() >= 0 ? 1 : 0; }

std::string OVLYC_TUN_DownReason()
{
    std::lock_guard<std::mutex> lock(g_down_lock);
    return g_down;
}

extern "C" int OVLYC_TUN_ClearAddress(void)
{
    std::lock_guard<std::mutex> lock(g_ctl);
    if (g_fd.load() < 0) return RC_NOT_INIT;
    _clear_address();
    return 0;
}

extern "C" void OVLYC_TUN_Close(void)
{
    std::lock_guard<std::mutex> lock(g_ctl);
    if (g_fd.load() < 0) return;
    if (g_fwd_on) _fwd_apply(false);
    const int fd = g_fd.exchange(-1);
    TUNOS_Shutdown(fd);
    _wake();
    for (int waited = 0; g_busy.load() && waited < kCloseWaitMs; waited += 10) usleep(10 * 1000);
    (void)TUNOS_Close(fd);
    std::memset(g_name, 0, sizeof(g_name));
    OVLYC_RouteForgetKernel();
}

extern "C" void OVLYC_TUN_SetForward(int on)
{
    std::lock_guard<std::mutex> lock(g_ctl);
    if (g_fd.load() < 0) return;
    _fwd_apply(on != 0);
}

extern "C" int _ovlyc_tun_output(VBuf *packet)
{
    if (!_feature_on()) {
        OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_ERROR, "Tun feature closed, drop output packet");
        return 0;
    }
    const int fd = g_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        return ERR_FAIL(RC_NOT_INIT, nullptr, kFile);
    }
    const uint8_t *d = packet ? VBUF_GetData(packet) : nullptr;
    const uint32_t len = d && packet->length <= UINT32_MAX ? static_cast<uint32_t>(packet->length) : 0;
    if (len < 20) {
        OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_ERROR, "Recv Packet length error, length:%u \r\n", len);
        return RC_ERROR;
    }
    OVLYC_TRACE(OVLYC_DBG_W_TUN_PHY, OVLYC_DBG_B_PROCESS, "Write %u bytes to tun, %pI4 -> %pI4 \r\n", len, d + 12,
                d + 16);
    if (g_vnet.load(std::memory_order_acquire)) {
        if (t_join) return TUNOFF_JoinWrite(t_join, fd, d, len);
        return TUNOFF_Write(fd, d, len);
    }
    return TUNOS_Write(fd, d, len);
}

extern "C" void OVLYC_TUN_WriteBurstBegin(void) { t_join = &g_join; }

extern "C" void OVLYC_TUN_WriteBurstEnd(void)
{
    if (!t_join) return;
    const int fd = g_fd.load(std::memory_order_relaxed);
    // A device closed meanwhile takes nothing; the next one starts empty.
    if (fd >= 0 && g_vnet.load(std::memory_order_acquire)) {
        (void)TUNOFF_JoinFlush(t_join, fd);
    } else {
        t_join->len = 0;
    }
    t_join = nullptr;
}

extern "C" const char *OVLYC_TUN_GetName(void) { return g_name; }

void OVLYC_TUN_SetTransmit(OvlycTunTransmitFunc fn) { g_transmit.store(fn ? fn : _d_transmit); }

void OVLYC_TUN_SetOpen(OvlycTunOpenFunc fn) { g_open.store(fn ? fn : _open_default); }

int OVLYC_TUN_HasOffload(void) { return g_fd.load() >= 0 && g_vnet.load() ? 1 : 0; }

uint64_t OVLYC_TUN_ReadCount(void) { return g_reads.load(std::memory_order_relaxed); }
