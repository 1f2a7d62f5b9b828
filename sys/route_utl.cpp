/*
 * Adds and deletes routes by formatting an ip command for OS_RunCmd, and finds the default gateway
 * by asking the kernel over a netlink socket. For the lookup, OS_GetDefaultGateway sends one dump
 * request, _route_read_dump gathers the replies back to back in the same buffer, and the caller
 * then walks the messages and their attributes. Addresses stay in network order throughout, so the
 * gateway found can be passed to _os_routecmd_Add as it is.
 */
#include "sys/route_utl.h"

#include "base/err_utl.h"
#include "sys/ipcmd_utl.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char *kFile = "route_utl";
constexpr size_t kCmdSize = 256;
constexpr size_t kNlBufSize = 8192;

void _route_quad(uint32_t ip, uint8_t q[4]) { std::memcpy(q, &ip, 4); }

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) close(fd);
    }
};

// Collects the dump's replies into buf: the bytes read, or -1.
long _route_read_dump(int fd, char *buf, size_t size, uint32_t pid)
{
    size_t used = 0;
    for (;;) {
        if (used >= size) break;  // the buffer is full: walk what came
        ssize_t n = recv(fd, buf + used, size - used, 0);
        if (n < 0) {
            perror("SOCK READ: ");
            return -1;
        }
        auto *nh = reinterpret_cast<nlmsghdr *>(buf + used);
        // NLMSG_OK needs a full header and message within n bytes, so an empty or short read ends
        // here before the type is looked at.
        if (!NLMSG_OK(nh, static_cast<unsigned>(n)) || nh->nlmsg_type == NLMSG_ERROR) {
            perror("Error in recieved packet");
            return -1;
        }
        used += static_cast<size_t>(n);
        if (nh->nlmsg_type == NLMSG_DONE) break;
        // Without the multi-part flag the reply is a single message, and another recv could wait
        // for ever.
        if (!(nh->nlmsg_flags & NLM_F_MULTI)) break;
        if (nh->nlmsg_seq == 1 && nh->nlmsg_pid == pid) break;
    }
    return static_cast<long>(used);
}

}  // namespace

int _os_routecmd_Add(uint32_t net, uint32_t prefix_len, uint32_t gateway)
{
    uint8_t n[4], g[4];
    _route_quad(net, n);
    _route_quad(gateway, g);
    char cmd[kCmdSize];
    std::snprintf(cmd, sizeof(cmd), "ip route add %d.%d.%d.%d/%d via  %d.%d.%d.%d", n[0], n[1], n[2], n[3],
                  static_cast<int>(prefix_len), g[0], g[1], g[2], g[3]);
    // Any other result becomes RC_ERROR, with the command text as the recorded detail.
    return OS_RunCmd(cmd) == 0 ? 0 : ERR_FAIL(RC_ERROR, cmd, kFile);
}

int _os_routecmd_Del(uint32_t net, uint32_t prefix_len)
{
    uint8_t n[4];
    _route_quad(net, n);
    char cmd[kCmdSize];
    std::snprintf(cmd, sizeof(cmd), "ip route del %d.%d.%d.%d/%d", n[0], n[1], n[2], n[3],
                  static_cast<int>(prefix_len));
    return OS_RunCmd(cmd) == 0 ? 0 : ERR_FAIL(RC_ERROR, cmd, kFile);
}

uint32_t OS_GetDefaultGateway()
{
    FdCloser s{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (s.fd < 0) return 0;
    // Heap, not stack: the daemon's threads run on small stacks.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kNlBufSize]());
    if (!buf) return 0;
    auto pid = static_cast<uint32_t>(getpid());

    auto *req = reinterpret_cast<nlmsghdr *>(buf.get());
    // The rtmsg behind the header stays all zero from the value-initialised buffer, so no address
    // family is chosen and the walk has to filter for AF_INET itself.
    req->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req->nlmsg_type = RTM_GETROUTE;
    req->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req->nlmsg_seq = 0;
    req->nlmsg_pid = pid;
    if (send(s.fd, req, req->nlmsg_len, 0) < 0) return 0;
    std::memset(buf.get(), 0, kNlBufSize);

    long got = _route_read_dump(s.fd, buf.get(), kNlBufSize, pid);
    if (got <= 0) return 0;

    uint32_t answer = 0;
    auto left = static_cast<unsigned>(got);
    for (auto *nh = reinterpret_cast<nlmsghdr *>(buf.get()); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
        // The length is checked before the payload is read as an rtmsg.
        if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        auto *rt = static_cast<rtmsg *>(NLMSG_DATA(nh));
        if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN) continue;
        // Reset for each message, because a default route normally carries no RTA_DST and must not
        // inherit the address of the route before it.
        uint32_t dst = 0, gw = 0;
        char ifname[IF_NAMESIZE] = {};
        int attr_len = static_cast<int>(RTM_PAYLOAD(nh));
        for (auto *a = RTM_RTA(rt); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
            if (RTA_PAYLOAD(a) < 4) continue;
            switch (a->rta_type) {
            case RTA_DST: std::memcpy(&dst, RTA_DATA(a), 4); break;
            case RTA_GATEWAY: std::memcpy(&gw, RTA_DATA(a), 4); break;
            case RTA_OIF: {
                int index;
                std::memcpy(&index, RTA_DATA(a), 4);
                if_indextoname(static_cast<unsigned>(index), ifname);
                break;
            }
            default:  // RTA_PREFSRC and the rest tell nothing about the gateway
                break;
            }
        }
        // The default route: no destination and no prefix. Only 0.0.0.0/0
        // qualifies; a network such as 10.0.0.0 is no default route.
        if (dst == 0 && rt->rtm_dst_len == 0 && gw != 0) {
            answer = gw;
            break;
        }
    }
    return answer;
}
