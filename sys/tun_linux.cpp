/*
 * Opens /dev/net/tun and attaches the descriptor to a TUN or TAP interface, then passes reads,
 * writes and queries on it straight to the kernel. Both single opens share one helper, while the
 * multi-queue open repeats the same open, fill and TUNSETIFF steps for each queue. No state is
 * kept here: the descriptor is the whole handle, and packets flow only once it is attached. A
 * failed system call gives its negative result with errno as the reason, except where the failure
 * is recorded through ERR_FAIL_AS.
 */
#include "sys/tun_linux.h"

#include "base/err_utl.h"
#include "base/txt_utl.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char *kFile = "tun_linux";
// Records carry the names of the platform layer's implementations, which these calls are on Linux.
constexpr const char *kGetMacOp = "_TUNOS_GetMacAddr";
constexpr const char *kGetIpOp = "_TUNOS_GetIPAddr";
constexpr const char *kMediaOp = "_TUNOS_SetMediaStatus";
constexpr const char *kTunPath = "/dev/net/tun";

// name_size bounds the read of a caller's buffer that may lack its NUL.
void _tun_fill_request(ifreq *ifr, const char *name, size_t name_size, short flags)
{
    // With a null or empty name the field stays zero, which lets the kernel choose.
    std::memset(ifr, 0, sizeof(*ifr));
    ifr->ifr_flags = flags;
    // IFNAMSIZ - 1 characters at most; the rest of the zeroed field ends it.
    if (name) std::memcpy(ifr->ifr_name, name, strnlen(name, std::min<size_t>(name_size, IFNAMSIZ - 1)));
}

// Shell commands run by the daemon must not inherit the device.
int _tun_open_dev() { return open(kTunPath, O_RDWR | O_CLOEXEC); }

TunHandle _tun_open(char *name, uint32_t size, short flags)
{
    int fd = _tun_open_dev();
    if (fd < 0) return fd;
    ifreq ifr;
    _tun_fill_request(&ifr, name, size, flags);
    int r = ioctl(fd, TUNSETIFF, &ifr);
    if (r < 0) {
        // close() may overwrite errno.
        const int err = errno;  // the caller tells why
        close(fd);
        errno = err;
        return r;
    }
    // The name can differ from the one asked for: "tun%d" may come back as "tun0".
    if (name && size) TXT_Strlcpy(name, ifr.ifr_name, size);
    return fd;
}

}  // namespace

TunHandle TUNOS_Open(char *name, uint32_t size) { return _tun_open(name, size, IFF_TUN | IFF_NO_PI); }

TunHandle TUNOS_OpenTap(char *name, uint32_t size) { return _tun_open(name, size, IFF_TAP | IFF_NO_PI); }

int TUNOS_OpenMultiQueue(const char *name, uint32_t, int count, int *fds)
{
    for (int i = 0; i < count; i++) {
        int fd = _tun_open_dev();
        int r = fd;
        if (fd >= 0) {
            ifreq ifr;
            // Without IFF_MULTI_QUEUE on every attach, the second queue of the same name would be
            // refused.
            _tun_fill_request(&ifr, name, IFNAMSIZ, IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE);
            r = ioctl(fd, TUNSETIFF, &ifr);
            // This descriptor is not in fds yet, so the unwinding below would miss it.
            if (r < 0) close(fd);
        }
        // A failure at i = 2 closes fds[1], then fds[0]; their stale numbers stay in fds and must
        // not be closed again.
        if (r < 0) {
            while (i > 0) close(fds[--i]);
            return r;
        }
        fds[i] = fd;
    }
    return 0;
}

int TUNOS_SetNonBlock(TunHandle fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    // Setting O_NONBLOCK alone would clear the other status flags.
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int TUNOS_Read(TunHandle fd, void *buf, uint32_t len) { return static_cast<int>(read(fd, buf, len)); }

int TUNOS_Write(TunHandle fd, const void *buf, uint32_t len) { return static_cast<int>(write(fd, buf, len)); }

void TUNOS_Shutdown(TunHandle) {}

int TUNOS_Close(TunHandle fd) { return close(fd); }

int TUNOS_GetIfName(TunHandle fd, char *name, uint32_t size)
{
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    int r = ioctl(fd, TUNGETIFF, &ifr);
    if (r < 0) return r;
    if (name && size) TXT_Strlcpy(name, ifr.ifr_name, size);
    return 0;
}

int TUNOS_GetMacAddr(TunHandle fd, uint8_t mac[6])
{
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    // The tun driver answers this on its own descriptor, so neither a socket nor an interface name
    // is needed.
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
        return ERR_FAIL_AS(RC_ERROR, std::strerror(errno), kFile, kGetMacOp);
    }
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int TUNOS_GetIPAddr(TunHandle, uint32_t *) { return ERR_FAIL_AS(RC_NOT_SUPPORT, nullptr, kFile, kGetIpOp); }

int TUNOS_SetMediaStatus(TunHandle, int) { return ERR_FAIL_AS(RC_NOT_SUPPORT, nullptr, kFile, kMediaOp); }
