// Test and benchmark helper: TUN devices in the caller's network namespace
// and user-space pumps that move IPv4 packets between a device and a
// user-space TCP stack, or between two devices (which joins two namespaces
// as a wire would, for comparisons with the kernel's own TCP).
#pragma once

#include "transport/utcp_stack.h"

// Before the kernel's headers, whose ETH_P_ macros would clash with its names.
#include "sys/ip46_utl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Opens the TUN device name (made when missing), without packet information
// and non-blocking: its descriptor, or -1 with why set.
inline int TUNP_Open(const char *name, std::string *why)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        *why = std::string("cannot make TUN device ") + name + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Gives the device an IPv4 address with its prefix and an MTU, and brings it up.
inline bool TUNP_Configure(const char *name, const char *addr, int prefix, int mtu, std::string *why)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *why = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    bool ok = inet_pton(AF_INET, addr, &sin.sin_addr) == 1;
    const char *step = "address";
    if (ok) {
        std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
        ok = ioctl(s, SIOCSIFADDR, &ifr) == 0;
    }
    if (ok) {
        step = "netmask";
        sin.sin_addr.s_addr = htonl(prefix <= 0 ? 0 : 0xffffffffu << (32 - prefix));
        std::memcpy(&ifr.ifr_netmask, &sin, sizeof sin);
        ok = ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
    }
    if (ok) {
        step = "MTU";
        ifr.ifr_mtu = mtu;
        ok = ioctl(s, SIOCSIFMTU, &ifr) == 0;
    }
    if (ok) {
        step = "flags";
        ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) *why = std::string("cannot set the ") + step + " of " + name + ": " + std::strerror(errno);
    close(s);
    return ok;
}

inline uint64_t TUNP_NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Copies every packet either device gives to the other until stop is set: a
// wire between two namespaces, each holding one of the devices.
inline void TUNP_Bridge(int a, int b, const std::atomic<bool> &stop)
{
    std::vector<uint8_t> buf(65536);
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop.load(std::memory_order_relaxed)) {
        if (poll(p, 2, 10) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & POLLIN)) continue;
            for (int k = 0; k < 64; k++) {
                ssize_t n = read(p[i].fd, buf.data(), buf.size());
                if (n <= 0) break;
                (void)!write(p[1 - i].fd, buf.data(), static_cast<size_t>(n));
            }
        }
    }
}

// A user-space TCP stack whose packets travel through a TUN device: what the
// kernel routes to the device is the stack's input, what the stack sends is
// written to the device. Single-threaded: the application runs in the
// stack's callbacks and in the step hook.
struct UtcpTunPump {
    UtcpStack s{};  // first, so the output hook finds the pump
    int fd = -1;
    uint64_t next_tick = 0;
    uint64_t packets_in = 0, packets_out = 0, write_failures = 0;
    // Sees every packet read from the device before the stack does.
    void (*tap)(UtcpTunPump *p, const uint8_t *pkt, uint32_t len) = nullptr;
    // Sees every packet the stack has written to the device.
    void (*out_tap)(UtcpTunPump *p, const uint8_t *pkt, uint32_t len) = nullptr;
    void *user = nullptr;

    static int Output(UtcpStack *st, MBuf *m, UtcpHandle *, int, uint32_t, uint32_t)
    {
        auto *self = reinterpret_cast<UtcpTunPump *>(reinterpret_cast<uintptr_t>(st) - offsetof(UtcpTunPump, s));
        uint32_t len = MBUF_GetLength(m);
        uint8_t buf[2048];
        int rc = -1;
        if (len <= sizeof buf) {
            MBUF_CopyFromMbufToBuf(m, 0, len, buf);
            rc = write(self->fd, buf, len) == static_cast<ssize_t>(len) ? 0 : -1;
            if (rc == 0 && self->out_tap) self->out_tap(self, buf, len);
        }
        MBUF_Free(m);
        if (rc == 0) {
            self->packets_out++;
        } else {
            self->write_failures++;
        }
        return rc;
    }

    // Sets the stack up on an open device: 0 or the stack's error.
    int Init(int tun_fd, const char *local_addr)
    {
        fd = tun_fd;
        int rc = UTCP_Init(&s);
        if (rc != 0) return rc;
        UTCP_SetOutputHook(&s, Output);
        in_addr a{};
        inet_pton(AF_INET, local_addr, &a);
        UTCP_SetDefaultLocal(&s, a.s_addr);
        UTCP_SetRstEnable(&s, 1);
        next_tick = TUNP_NowNs() + 10000000ull;
        return 0;
    }

    void Fini() { UTCP_Fini(&s); }

    // Moves packets and ticks the stack every 10 ms for up to wait_ms.
    void Step(int wait_ms)
    {
        pollfd p{fd, POLLIN, 0};
        uint64_t now = TUNP_NowNs();
        int64_t until_tick = static_cast<int64_t>(next_tick - now) / 1000000;
        int timeout = until_tick < wait_ms ? static_cast<int>(until_tick < 0 ? 0 : until_tick) : wait_ms;
        if (poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
            uint8_t buf[65536 / 4];
            for (int k = 0; k < 256; k++) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                packets_in++;
                if (tap) tap(this, buf, static_cast<uint32_t>(n));
                UTCP_Input(&s, buf, static_cast<uint32_t>(n), nullptr, 0, 0);
            }
        }
        now = TUNP_NowNs();
        while (static_cast<int64_t>(now - next_tick) >= 0) {
            UTCP_Tick(&s);
            next_tick += 10000000ull;
        }
    }
};
