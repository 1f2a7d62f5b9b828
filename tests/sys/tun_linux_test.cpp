// The TUN device, address, link, MTU and route changes and the default
// gateway lookup, for real, but only inside a network namespace that the
// test makes for one thread of its own (unshare(CLONE_NEWNET) moves just the
// calling thread; the shells it starts inherit the namespace, and everything
// vanishes with the thread's last descriptor). When no namespace can be made
// the tests report themselves skipped: they never touch the host's network.
#include "sys/ip46_utl.h"
#include "sys/ipcmd_utl.h"
#include "sys/route_utl.h"
#include "sys/tun_linux.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

uint32_t _ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct NsJob {
    std::function<void()> body;
    std::string skip;  // why the body did not run
};

void *_ns_thread(void *arg)
{
    auto *job = static_cast<NsJob *>(arg);
    struct stat before {
    }, after{};
    if (stat("/proc/thread-self/ns/net", &before) != 0) {
        job->skip = "no /proc/thread-self/ns/net";
        return nullptr;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        job->skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return nullptr;
    }
    // Run only when this thread is provably in a namespace of its own.
    if (stat("/proc/thread-self/ns/net", &after) != 0 || after.st_ino == before.st_ino) {
        job->skip = "the thread did not move to a new network namespace";
        return nullptr;
    }
    job->body();
    return nullptr;
}

// Runs body on a thread inside a fresh network namespace; the reason when
// it could not.
std::string _in_new_netns(std::function<void()> body)
{
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not usable here";
    if (system("command -v ip >/dev/null 2>&1") != 0) return "the ip command is missing";
    NsJob job{std::move(body), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 4u << 20);
    pthread_t th;
    int r = pthread_create(&th, &attr, _ns_thread, &job);
    pthread_attr_destroy(&attr);
    if (r != 0) return "cannot start a thread";
    pthread_join(th, nullptr);
    return job.skip;
}

#define RUN_IN_NETNS(...)                             \
    do {                                              \
        std::string why = _in_new_netns(__VA_ARGS__); \
        if (!why.empty()) GTEST_SKIP() << why;        \
    } while (0)

int _open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// SIOCGIF* on an inet socket of the current (namespaced) thread.
bool _if_addr(const char *name, uint32_t *addr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFADDR, &ifr) == 0;
    if (ok) std::memcpy(addr, &reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr, 4);
    close(s);
    return ok;
}

int _if_mtu_flags(const char *name, int *flags)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int mtu = ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) *flags = ifr.ifr_flags;
    close(s);
    return mtu;
}

bool _readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// An IPv4 UDP packet with correct checksums.
std::vector<uint8_t> _udp_packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const char *text)
{
    size_t n = std::strlen(text);
    std::vector<uint8_t> p(28 + n);
    IP46_BuildIPv4Header(p.data(), 17, src, dst, static_cast<uint16_t>(p.size()));
    uint8_t *u = p.data() + 20;
    IP46_PutBe16(u, sport);
    IP46_PutBe16(u + 2, dport);
    IP46_PutBe16(u + 4, static_cast<uint16_t>(8 + n));
    std::memcpy(u + 8, text, n);
    uint16_t c = UDP_Checksum(u, static_cast<uint32_t>(8 + n), p.data() + 12, p.data() + 16);
    std::memcpy(u + 6, &c, 2);
    return p;
}

TEST(TunNetns, OpenNamesQueuesAndFailures)
{
    RUN_IN_NETNS([] {
        char name[IFNAMSIZ] = "";
        int fd = TUNOS_Open(name, sizeof(name));
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_NE(name[0], '\0');  // the kernel's choice
        EXPECT_NE(if_nametoindex(name), 0u);
        char back[IFNAMSIZ] = "";
        EXPECT_EQ(TUNOS_GetIfName(fd, back, sizeof(back)), 0);
        EXPECT_STREQ(back, name);
        char cut[3];
        EXPECT_EQ(TUNOS_GetIfName(fd, cut, sizeof(cut)), 0);
        EXPECT_EQ(std::strlen(cut), 2u);

        uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
        EXPECT_EQ(TUNOS_GetMacAddr(fd, mac), 0);
        uint32_t ip = 0;
        ERR_Clear();
        EXPECT_EQ(TUNOS_GetIPAddr(fd, &ip), RC_NOT_SUPPORT);
        EXPECT_STREQ(ERR_GetRecord()->function, "_TUNOS_GetIPAddr");
        EXPECT_EQ(TUNOS_SetMediaStatus(fd, 1), RC_NOT_SUPPORT);

        // A down device has nothing to read: a non-blocking read says so.
        ASSERT_EQ(TUNOS_SetNonBlock(fd), 0);
        char buf[64];
        errno = 0;
        EXPECT_EQ(TUNOS_Read(fd, buf, sizeof(buf)), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        TUNOS_Shutdown(fd);
        EXPECT_EQ(TUNOS_Close(fd), 0);

        // A requested name of 20 characters: the first 15 are used.
        char longname[32] = "abcdefghijklmnopqrst";
        fd = TUNOS_Open(longname, sizeof(longname));
        ASSERT_GE(fd, 0);
        EXPECT_STREQ(longname, "abcdefghijklmno");
        EXPECT_NE(if_nametoindex("abcdefghijklmno"), 0u);

        // The buffer's size bounds the name read from it, NUL or not.
        char four[4] = {'w', 'x', 'y', 'z'};
        int ffd = TUNOS_Open(four, sizeof(four));
        ASSERT_GE(ffd, 0);
        EXPECT_NE(if_nametoindex("wxyz"), 0u);
        EXPECT_STREQ(four, "wxy");  // copied back cut to the buffer
        TUNOS_Close(ffd);

        // A TAP device answers with its Ethernet address.
        char tap[IFNAMSIZ] = "tapx";
        int tfd = TUNOS_OpenTap(tap, sizeof(tap));
        ASSERT_GE(tfd, 0);
        EXPECT_EQ(TUNOS_GetMacAddr(tfd, mac), 0);
        EXPECT_NE(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5], 0);
        TUNOS_Close(tfd);

        // Failures leave nothing open.
        int before = _open_fds();
        char bad[IFNAMSIZ] = "bad/name";
        EXPECT_EQ(TUNOS_Open(bad, sizeof(bad)), -1);
        int q[3] = {-1, -1, -1};
        EXPECT_LT(TUNOS_OpenMultiQueue("abcdefghijklmno", 0, 3, q), 0);  // not a multi-queue device
        EXPECT_EQ(_open_fds(), before);
        TUNOS_Close(fd);

        ASSERT_EQ(TUNOS_OpenMultiQueue("mq0", 0, 3, q), 0);
        EXPECT_TRUE(q[0] >= 0 && q[1] >= 0 && q[2] >= 0 && q[0] != q[1] && q[1] != q[2]);
        char n0[IFNAMSIZ], n2[IFNAMSIZ];
        EXPECT_EQ(TUNOS_GetIfName(q[0], n0, sizeof(n0)), 0);
        EXPECT_EQ(TUNOS_GetIfName(q[2], n2, sizeof(n2)), 0);
        EXPECT_STREQ(n0, "mq0");
        EXPECT_STREQ(n2, "mq0");
        for (int f : q) TUNOS_Close(f);
    });
}

TEST(TunNetns, AddressedDeviceCarriesPacketsBothWays)
{
    RUN_IN_NETNS([] {
        OsCmdRunner prev = OS_SetCmdRunner(nullptr);  // the real shell, inside the namespace
        char name[IFNAMSIZ] = "ovlytest0";
        int fd = TUNOS_Open(name, sizeof(name));
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const uint32_t self = _ip("10.9.8.1"), peer = _ip("10.9.8.2");
        ASSERT_EQ(_os_ipcmd_AddIP(name, self, _ip("255.255.255.0"), 0), 0);
        ASSERT_EQ(_os_ipcmd_SetMtu(name, 1400), 0);
        ASSERT_EQ(_os_ipcmd_link_updown(name, 1), 0);
        uint32_t got = 0;
        ASSERT_TRUE(_if_addr(name, &got));
        EXPECT_EQ(got, self);
        int flags = 0;
        EXPECT_EQ(_if_mtu_flags(name, &flags), 1400);
        EXPECT_TRUE(flags & IFF_UP);

        // Written to the device, read back by a raw socket of the host side.
        int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
        ASSERT_GE(raw, 0) << std::strerror(errno);
        std::vector<uint8_t> pkt = _udp_packet(peer, self, 5555, 6666, "into the host");
        ASSERT_EQ(TUNOS_Write(fd, pkt.data(), static_cast<uint32_t>(pkt.size())), static_cast<int>(pkt.size()));
        bool seen = false;
        uint8_t buf[2048];
        while (!seen && _readable(raw, 2000)) {
            ssize_t n = recv(raw, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0);
            uint8_t *u = UDP_GetHeader(buf, static_cast<uint32_t>(n), IP46_KIND_IPV4);
            if (!u || IP46_GetBe16(u + 2) != 6666) continue;
            seen = true;
            EXPECT_EQ(std::memcmp(buf + 12, &peer, 4), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(u + 8), static_cast<size_t>(n) - 28), "into the host");
        }
        EXPECT_TRUE(seen) << "the raw socket never saw the written packet";
        close(raw);

        // Sent by the kernel into the device's subnet, read from the device.
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7777);
        to.sin_addr.s_addr = peer;
        ASSERT_EQ(sendto(s, "out of the host", 15, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 15);
        seen = false;
        ASSERT_EQ(TUNOS_SetNonBlock(fd), 0);
        while (!seen && _readable(fd, 2000)) {
            int n = TUNOS_Read(fd, buf, sizeof(buf));
            if (n <= 0) continue;
            uint8_t *u = UDP_GetHeader(buf, static_cast<uint32_t>(n), IP46_KIND_IPV4);
            if (!u || IP46_GetBe16(u + 2) != 7777) continue;  // IPv6 chatter and the like
            seen = true;
            EXPECT_EQ(std::memcmp(buf + 12, &self, 4), 0);
            EXPECT_EQ(std::memcmp(buf + 16, &peer, 4), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(u + 8), static_cast<size_t>(n) - 28), "out of the host");
            // The kernel's checksums agree with ours.
            EXPECT_EQ(IP46_CheckSum(buf, 20), 0);
            uint8_t ph[12];
            std::memcpy(ph, buf + 12, 8);
            ph[8] = 0;
            ph[9] = 17;
            IP46_PutBe16(ph + 10, static_cast<uint16_t>(n - 20));
            EXPECT_EQ(IP46_CheckSum16(IP46_CheckSum16(0, ph, 12), u, static_cast<uint32_t>(n - 20)), 0xFFFF);
        }
        EXPECT_TRUE(seen) << "nothing the kernel sent came out of the device";
        close(s);

        // Routes through the device, and the default gateway lookup.
        EXPECT_EQ(OS_GetDefaultGateway(), 0u);
        EXPECT_EQ(_os_routecmd_Add(_ip("10.0.0.0"), 8, _ip("10.9.8.254")), 0);
        EXPECT_EQ(_os_routecmd_Add(_ip("10.0.0.0"), 8, _ip("10.9.8.254")), -1);  // exists: status 2
        // 10.0.0.0/8 is no default route even though its text holds "0.0.0.0".
        EXPECT_EQ(OS_GetDefaultGateway(), 0u);
        EXPECT_EQ(_os_routecmd_Add(0, 0, _ip("10.9.8.253")), 0);
        EXPECT_EQ(OS_GetDefaultGateway(), _ip("10.9.8.253"));
        EXPECT_EQ(_os_routecmd_Del(_ip("10.0.0.0"), 8), 0);
        EXPECT_EQ(_os_routecmd_Del(_ip("10.0.0.0"), 8), -1);

        EXPECT_EQ(_os_ipcmd_DelIP(name, self, 24), 0);
        EXPECT_FALSE(_if_addr(name, &got));
        EXPECT_EQ(_os_ipcmd_link_updown(name, 0), 0);
        _if_mtu_flags(name, &flags);
        EXPECT_FALSE(flags & IFF_UP);
        TUNOS_Close(fd);
        OS_SetCmdRunner(prev);
    });
}

}  // namespace
