/*
 * Wraps the system's socket calls in functions with small integer results and converts address
 * text into bytes. Stream input and output clear errno, make the call and pass a failure through
 * Socket_MapErrno, so callers see a count, 0 or a negative code, while setup calls mostly record
 * the reason and give -1. Server sockets go through _Socket_Create and then Socket_Bind or
 * Socket_Listen, and are closed again when a later step fails. The text half has a loose IPv4
 * shape test in front of the C library's converters, and separate strict parsers behind
 * IPAddr_Pton. Nothing here keeps state of its own between calls.
 */
#include "sys/socket_utl.h"

#include "base/err_utl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

// A failed system call: its reason goes into the record and the caller gets -1.
#define SOCKET_FAIL() ERR_FAIL(RC_ERROR, std::strerror(errno), __FILE_NAME__)

struct sockaddr_in _socket_v4(uint32_t ip_net, uint16_t port_net)
{
    // Both arguments must already be in network order; Socket_Connect, which takes host order,
    // converts before it calls this.
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = port_net;
    a.sin_addr.s_addr = ip_net;
    return a;
}

// Reads a local or peer address into room for any family and copies out the
// IPv4 part; the outputs read 0 when the call fails.
int _socket_addr(int fd, bool peer, uint32_t *ip_net, uint16_t *port_net, int *family)
{
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    int r = peer ? getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
    // A failed call leaves only zeros to copy out, so callers may ignore the result and still read
    // address 0, port 0 and family 0.
    if (r != 0) std::memset(&ss, 0, sizeof(ss));
    struct sockaddr_in in;
    // The port sits at the same offset in sockaddr_in and sockaddr_in6, so it is right for both
    // families; the address is meaningful only when the family is AF_INET.
    std::memcpy(&in, &ss, sizeof(in));
    if (ip_net) *ip_net = in.sin_addr.s_addr;
    if (port_net) *port_net = in.sin_port;
    if (family) *family = ss.ss_family;
    return r;
}

int _socket_setint(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof(value)) == 0 ? 0 : -1;
}

}  // namespace

// Call it straight after the socket call, since any library call in between may change errno.
int Socket_MapErrno()
{
    int e = errno;
    if (e == 0) return 0;
    // These mean "try again", not a broken socket. An interrupted call (EINTR, 4 on Linux) gives
    // -11 and not -4, while ECONNRESET (104) falls through and gives -104.
    if (e == EINTR || e == EINPROGRESS || e == EAGAIN || e == EWOULDBLOCK) return SOCKET_WOULD_BLOCK;
    return -e;
}

int Socket_Recv(int fd, void *buf, size_t len, int flags)
{
    errno = 0;
    ssize_t n = recv(fd, buf, len, flags);
    if (n >= 0) return static_cast<int>(n);
    return Socket_MapErrno();
}

// Swaps the meaning of 0: recv's 0 becomes RC_PEER_CLOSED and "would block" becomes 0, so a
// polling caller can treat every negative result as the end. recv also returns 0 for a len of 0 or
// an empty datagram, and those come out as RC_PEER_CLOSED too.
int Socket_Read(int fd, void *buf, size_t len, int flags)
{
    int r = Socket_Recv(fd, buf, len, flags);
    if (r > 0) return r;
    if (r == 0) return RC_PEER_CLOSED;
    if (r == SOCKET_WOULD_BLOCK) return 0;
    return r;
}

int Socket_ReadEx(int fd, void *buf, size_t len, int *count, int flags)
{
    // Cleared first, so count reads 0 on every failure; a return of 0 with count 0 means nothing
    // to read yet.
    if (count) *count = 0;
    int r = Socket_Read(fd, buf, len, flags);
    if (r < 0) return r;
    if (count) *count = r;
    return 0;
}

static int _accept(int fd, struct sockaddr *addr, socklen_t *len, int flags)
{
    struct sockaddr_in local;
    socklen_t local_len = sizeof(local);
    if (!addr) {
        addr = reinterpret_cast<struct sockaddr *>(&local);
        len = &local_len;
    }
    errno = 0;
    // accept4 sets the flags as the descriptor is made, which leaves no moment in which a fork and
    // exec on another thread could inherit it.
    int s = accept4(fd, addr, len, SOCK_CLOEXEC | flags);
    return s >= 0 ? s : Socket_MapErrno();
}

int Socket_Accept(int fd, struct sockaddr *addr, socklen_t *len) { return _accept(fd, addr, len, 0); }

int Socket_AcceptNonBlock(int fd, struct sockaddr *addr, socklen_t *len)
{
    return _accept(fd, addr, len, SOCK_NONBLOCK);
}

int Socket_Send(int fd, const void *buf, size_t len, int flags)
{
    // send can return 0 without setting errno, as for a len of 0. That case also goes to
    // Socket_MapErrno, and without this reset it would report an error left by some earlier call.
    errno = 0;
    ssize_t n = send(fd, buf, len, flags);
    if (n > 0) return static_cast<int>(n);
    return Socket_MapErrno();
}

int Socket_Write(int fd, const void *buf, size_t len, int flags)
{
    int r = Socket_Send(fd, buf, len, flags);
    return r == SOCKET_WOULD_BLOCK ? 0 : r;
}

int Socket_SendText(int fd, const char *text, int flags) { return Socket_Send(fd, text, std::strlen(text), flags); }

// Loops because send may take only part of the data: of 1000 bytes a first call may take 600, and
// the next starts at p + 600 with 400 left. Use it on a blocking socket, as "would block" ends it
// with -1. Bytes from earlier rounds are then already sent and the caller is not told how many. A
// len of 0 succeeds without a call.
int Socket_WriteUntilFinish(int fd, const void *buf, size_t len, int flags)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        int r = Socket_Send(fd, p, len, flags);
        if (r <= 0) {
            ERR_SET(RC_ERROR, "not finished");
            return -1;
        }
        p += r;
        len -= static_cast<size_t>(r);
    }
    return 0;
}

int Socket_SendTo(int fd, const void *buf, size_t len, uint32_t ip_net, uint16_t port_net)
{
    struct sockaddr_in a = _socket_v4(ip_net, port_net);
    if (sendto(fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0) return SOCKET_FAIL();
    return 0;
}

int Socket_RecvFrom(int fd, void *buf, size_t len, uint32_t *ip_net, uint16_t *port_net)
{
    struct sockaddr_in a;
    // Zeroed because a connected stream socket need not report a sender; the outputs then read 0
    // and not stack contents.
    std::memset(&a, 0, sizeof(a));
    socklen_t alen = sizeof(a);
    ssize_t n = recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&a), &alen);
    if (n > 0) {
        if (ip_net) *ip_net = a.sin_addr.s_addr;
        if (port_net) *port_net = a.sin_port;
    }
    return static_cast<int>(n);
}

// Unlike Socket_RecvFrom, this stores the sender for an empty datagram too. local_ip_net is
// written only when the packet carries an IP_PKTINFO message, so set it beforehand if the option
// may be off.
int Socket_RecvFromEx(int fd, void *buf, size_t len, uint32_t *ip_net, uint16_t *port_net, uint32_t *local_ip_net)
{
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    struct iovec iov = {buf, len};
    // Aligned as the control-message macros expect.
    alignas(struct cmsghdr) unsigned char control[256];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_name = &a;
    msg.msg_namelen = sizeof(a);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // Room going in, length used coming out: recvmsg rewrites this field, and the CMSG macros
    // below rely on it to stop before the unwritten part of control.
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) return -1;
    if (ip_net) *ip_net = a.sin_addr.s_addr;
    if (port_net) *port_net = a.sin_port;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo pi;
            // Copied out because CMSG_DATA need not be aligned for the structure.
            std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            if (local_ip_net) *local_ip_net = pi.ipi_addr.s_addr;
        }
    }
    return static_cast<int>(n);
}

int Socket_Connect(int fd, uint32_t ip_host, uint16_t port_host)
{
    // A 0 from here means "no target given" as well as "connected", so callers that need a
    // connection must check the address first.
    if (ip_host == 0 || port_host == 0) return 0;
    struct sockaddr_in a = _socket_v4(htonl(ip_host), htons(port_host));
    errno = 0;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0) return 0;
    return Socket_MapErrno();
}

// The result does not tell a finished connection from one under way; the caller still has to wait
// for the socket to become writable and read SO_ERROR.
int Socket_ConnectNB(int fd, uint32_t ip_host, uint16_t port_host)
{
    int r = Socket_Connect(fd, ip_host, port_host);
    return r == SOCKET_WOULD_BLOCK ? 0 : r;
}

// On failure errno is left as socket() set it, which _Socket_UdpServer and _Socket_TcpServer need
// for the reason they record.
int _Socket_Create(int domain, int type, int protocol, const char *)
{
    // Sockets must not leak into the shell commands the daemon runs.
    int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    return fd >= 0 ? fd : -1;
}

// Connecting a datagram socket sends nothing; it fixes the peer for send and drops datagrams from
// other senders. A failed connect returns the mapped errno and not -1, so test for a negative
// result.
int _Socket_UdpClient(uint32_t ip_host, uint16_t port_host, const char *file, int)
{
    int fd = _Socket_Create(AF_INET, SOCK_DGRAM, 0, file);
    if (fd < 0) return fd;
    if (ip_host && port_host) {
        int r = Socket_Connect(fd, ip_host, port_host);
        if (r != 0) {
            Socket_Close(fd);
            return r;
        }
    }
    return fd;
}

int _Socket_UdpServer(uint32_t ip_net, uint16_t port_net, const char *file)
{
    int fd = _Socket_Create(AF_INET, SOCK_DGRAM, 0, file);
    if (fd < 0) return SOCKET_FAIL();
    // With both 0 the socket stays unbound and the kernel picks a port at the first send.
    // Socket_Bind records its reason before the close below can change errno.
    if ((ip_net || port_net) && Socket_Bind(fd, ip_net, port_net) != 0) {
        Socket_Close(fd);
        return -1;
    }
    return fd;
}

int _Socket_TcpServer(uint32_t ip_net, uint16_t port_net, const char *file, int)
{
    int fd = _Socket_Create(AF_INET, SOCK_STREAM, 0, file);
    if (fd < 0) return SOCKET_FAIL();
    if (Socket_Listen(fd, ip_net, port_net, SOCKET_BACKLOG_MAX) != 0) {
        Socket_Close(fd);
        return -1;
    }
    return fd;
}

int _Socket_Pair(int type, int fds[2])
{
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return SOCKET_FAIL();
    return 0;
}

int Socket_Bind(int fd, uint32_t ip_net, uint16_t port_net)
{
    struct sockaddr_in a = _socket_v4(ip_net, port_net);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) return SOCKET_FAIL();
    return 0;
}

// SO_REUSEADDR has to be set before bind: without it a restarted server is refused its port while
// old connections sit in TIME_WAIT. On failure the descriptor stays open and still belongs to the
// caller.
int Socket_Listen(int fd, uint32_t ip_net, uint16_t port_net, int backlog)
{
    (void)_socket_setint(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    struct sockaddr_in a = _socket_v4(ip_net, port_net);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) return SOCKET_FAIL();
    if (listen(fd, backlog) != 0) return SOCKET_FAIL();
    return 0;
}

// Negative descriptors are skipped, so cleanup code may pass one that was never opened. The
// caller's variable keeps its number, and closing it twice could hit a descriptor opened since.
int Socket_Close(int fd)
{
    if (fd >= 0) close(fd);
    return 0;
}

// The duplicate shares the open file description, so Socket_SetNonBlock on either one changes
// both; each needs its own close.
int Socket_Dup(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int Socket_SetNonBlock(int fd, int on)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return 0;
    // Changes one bit of the flags just read, so that others such as O_APPEND survive.
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    (void)fcntl(fd, F_SETFL, fl);
    return 0;
}

int Socket_SetTcpNoDelay(int fd, int on) { return _socket_setint(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int Socket_SetReuseAddr(int fd, int value) { return _socket_setint(fd, SOL_SOCKET, SO_REUSEADDR, value); }

int Socket_SetRecvBufSize(int fd, int size)
{
    if (_socket_setint(fd, SOL_SOCKET, SO_RCVBUF, size) != 0) return SOCKET_FAIL();
    return 0;
}

int Socket_SetSendBufSize(int fd, int size)
{
    if (_socket_setint(fd, SOL_SOCKET, SO_SNDBUF, size) != 0) return SOCKET_FAIL();
    return 0;
}

// Turn this on before Socket_RecvFromEx is expected to fill in local_ip_net.
int Socket_SetPktInfo(int fd, int value) { return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &value, sizeof(value)); }

int Socket_SetOpt(int fd, int level, int option, const void *value, socklen_t len)
{
    return setsockopt(fd, level, option, value, len) == 0 ? 0 : -1;
}

int Socket_Ioctl(int fd, unsigned long request, void *arg)
{
    if (ioctl(fd, request, arg) != 0) return SOCKET_FAIL();
    return 0;
}

int Socket_GetLocalAddr(int fd, uint32_t *ip_net, uint16_t *port_net)
{
    (void)_socket_addr(fd, false, ip_net, port_net, nullptr);
    return 0;
}

int Socket_GetLocalAddrH(int fd, uint32_t *ip_host, uint16_t *port_host)
{
    // Locals take the raw values, so either output may be null and the byte swap never touches the
    // caller's memory half done.
    uint32_t ip = 0;
    uint16_t port = 0;
    (void)_socket_addr(fd, false, &ip, &port, nullptr);
    if (ip_host) *ip_host = ntohl(ip);
    if (port_host) *port_host = ntohs(port);
    return 0;
}

int Socket_GetPeerAddr(int fd, uint32_t *ip_net, uint16_t *port_net)
{
    (void)_socket_addr(fd, true, ip_net, port_net, nullptr);
    return 0;
}

int Socket_GetPeerAddrH(int fd, uint32_t *ip_host, uint16_t *port_host)
{
    uint32_t ip = 0;
    uint16_t port = 0;
    (void)_socket_addr(fd, true, &ip, &port, nullptr);
    if (ip_host) *ip_host = ntohl(ip);
    if (port_host) *port_host = ntohs(port);
    return 0;
}

uint16_t Socket_GetLocalPort(int fd)
{
    uint16_t port = 0;
    (void)_socket_addr(fd, false, nullptr, &port, nullptr);
    return ntohs(port);
}

int Socket_GetFamily(int fd)
{
    int family = 0;
    (void)_socket_addr(fd, false, nullptr, nullptr, &family);
    return family;
}

// Tries the cheap answers first; only a name that is neither "localhost" nor shaped like a quad
// reaches getaddrinfo, which may block on the network. Of several addresses the first is used.
uint32_t Socket_GetHostAddr(const char *name)
{
    if (!name) return 0;
    if (strcasecmp(name, "localhost") == 0) return htonl(INADDR_LOOPBACK);
    if (IPv4_IsDottedQuad(name)) return inet_addr(name);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // One socket type is enough: left open, the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
    uint32_t ip = 0;
    if (res->ai_addr && res->ai_family == AF_INET) {
        struct sockaddr_in in;
        std::memcpy(&in, res->ai_addr, sizeof(in));
        ip = in.sin_addr.s_addr;
    }
    freeaddrinfo(res);
    return ip;
}

// The markers 0 and 0xFFFFFFFF read the same in either byte order, so they survive the swap.
uint32_t Socket_GetHostAddrH(const char *name) { return ntohl(Socket_GetHostAddr(name)); }

uint32_t Socket_ParseIPv4(const char *text)
{
    if (!IPv4_IsDottedQuad(text)) return 0;
    struct in_addr a;
    if (inet_aton(text, &a) == 0) return 0xFFFFFFFFu;
    return a.s_addr;
}

const char *Socket_IPv4ToText(uint32_t ip_host)
{
    struct in_addr a;
    a.s_addr = htonl(ip_host);
    return inet_ntoa(a);
}

char *Socket_IPv4ToTextBuf(uint32_t ip_net, char *buf, size_t size)
{
    struct in_addr a;
    a.s_addr = ip_net;
    // inet_ntop fails when size is too small, 16 being enough for any IPv4 text; buf then becomes
    // an empty string, or is left alone when size is 0.
    if (!inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size)) && size) buf[0] = '\0';
    return buf;
}

int IPv4_IsDottedQuad(const char *text)
{
    if (!text) return 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        const char *start = p;
        while (*p && *p != '.') p++;
        if (part < 3 && *p != '.') return 0;  // fewer than three dots
        if (part == 3 && *p) return 0;        // a fourth dot
        size_t n = static_cast<size_t>(p - start);
        if (n > 3) return 0;
        for (size_t i = 0; i < n; i++) {
            if (start[i] < '0' || start[i] > '9') return 0;
        }
        // Shorter parts cannot exceed 255. The digits are compared from the left: 300 fails the
        // first test, 260 the second and 256 the third, while 199 and 255 pass.
        if (n == 3) {
            if (start[0] > '2') return 0;
            if (start[0] == '2' && start[1] > '5') return 0;
            if (start[0] == '2' && start[1] == '5' && start[2] > '5') return 0;
        }
        if (*p) p++;
    }
    return 1;
}

int IPv4_IsDottedQuadN(const char *text, size_t len)
{
    if (!text || len > 16) return 0;
    char buf[17];
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    return IPv4_IsDottedQuad(buf);
}

uint32_t IPv4_InetAddr(const char *text)
{
    if (!text) return 0;
    struct in_addr a;
    if (inet_aton(text, &a) == 0) return 0xFFFFFFFFu;
    return a.s_addr;
}

uint32_t IPv4_TextToHost(const char *text) { return ntohl(IPv4_InetAddr(text)); }

// Works in tmp so that out is untouched unless the whole text is valid. A dot is accepted only
// after a digit, which refuses "1..2.3" and a leading dot; "1.2.3.4." fails because four octets
// have already begun. text must not be null.
int IPAddr_Pton4(const char *text, uint8_t out[4])
{
    uint8_t tmp[4] = {0, 0, 0, 0};
    int cur = 0;     // octet being read
    int octets = 0;  // octets begun
    bool saw_digit = false;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            // A lone 0 passes, but any digit after it is refused, so "01" cannot be read as either
            // decimal or octal.
            if (saw_digit && tmp[cur] == 0) return 0;  // leading zero
            unsigned v = tmp[cur] * 10u + static_cast<unsigned>(c - '0');
            if (v > 255) return 0;
            tmp[cur] = static_cast<uint8_t>(v);
            if (!saw_digit) {
                if (++octets > 4) return 0;
                saw_digit = true;
            }
        } else if (c == '.' && saw_digit) {
            if (octets == 4) return 0;
            cur++;
            saw_digit = false;
        } else {
            return 0;
        }
    }
    if (octets < 4) return 0;
    std::memcpy(out, tmp, 4);
    return 1;
}

namespace {

int _ipaddr_hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stores 16-bit groups from the left, notes where a double colon stood, and at the end moves the
// groups after it to the right edge. Like IPAddr_Pton4 it fills a local copy first.
int _ipaddr_pton6(const char *src, uint8_t out[16])
{
    uint8_t tmp[16] = {};
    size_t tp = 0;     // bytes stored
    long colonp = -1;  // where the double colon sits
    // A leading colon must be half of a double one. src then rests on the second colon, which the
    // loop meets without a digit before it and records as the gap.
    if (*src == ':' && *++src != ':') return 0;
    const char *curtok = src;
    bool saw_xdigit = false;
    unsigned val = 0;
    int digits = 0;
    for (char ch; (ch = *src++) != '\0';) {
        int h = _ipaddr_hex(ch);
        if (h >= 0) {
            if (++digits > 4) return 0;
            val = (val << 4) | static_cast<unsigned>(h);
            saw_xdigit = true;
            continue;
        }
        if (ch == ':') {
            // Remembers where the current group starts, as its first digits may prove to be the
            // start of a dotted quad and must then be read again as decimal.
            curtok = src;
            if (!saw_xdigit) {
                // A second gap would make the lengths of both ambiguous.
                if (colonp >= 0) return 0;
                colonp = static_cast<long>(tp);
                continue;
            }
            if (*src == '\0') return 0;  // a trailing single colon
            if (tp + 2 > sizeof(tmp)) return 0;
            tmp[tp++] = static_cast<uint8_t>(val >> 8);
            tmp[tp++] = static_cast<uint8_t>(val);
            saw_xdigit = false;
            val = 0;
            digits = 0;
            continue;
        }
        if (ch == '.' && tp + 4 <= sizeof(tmp) && IPAddr_Pton4(curtok, tmp + tp) > 0) {
            tp += 4;
            // Stops the pending hex digits from being stored again as a group after the loop.
            saw_xdigit = false;
            break;
        }
        return 0;
    }
    if (saw_xdigit) {
        if (tp + 2 > sizeof(tmp)) return 0;
        tmp[tp++] = static_cast<uint8_t>(val >> 8);
        tmp[tp++] = static_cast<uint8_t>(val);
    }
    if (colonp >= 0) {
        // The gap must stand for at least one group, so eight written groups plus a double colon
        // are refused.
        if (tp == sizeof(tmp)) return 0;
        size_t n = tp - static_cast<size_t>(colonp);
        // For "::1", tp is 2 and colonp 0, so n is 2: bytes 0 and 1 move to 14 and 15, and the
        // memset clears the 14 before them. The ranges can overlap, hence memmove.
        std::memmove(tmp + sizeof(tmp) - n, tmp + colonp, n);
        std::memset(tmp + colonp, 0, sizeof(tmp) - n - static_cast<size_t>(colonp));
        tp = sizeof(tmp);
    }
    if (tp != sizeof(tmp)) return 0;
    std::memcpy(out, tmp, sizeof(tmp));
    return 1;
}

}  // namespace

// out needs room for 4 or 16 bytes according to family. Null text counts as invalid (0), but an
// unknown family gives -1 whatever the text.
int IPAddr_Pton(int family, const char *text, void *out)
{
    if (family == AF_INET) return text ? IPAddr_Pton4(text, static_cast<uint8_t *>(out)) : 0;
    if (family == AF_INET6) return text ? _ipaddr_pton6(text, static_cast<uint8_t *>(out)) : 0;
    return -1;
}

int IPAddr_FromText(int family, const char *text, IPAddr *out)
{
    // Only 1 is success; 0 and -1 both become -1 here. For AF_INET the last 12 bytes of addr keep
    // their old contents, so compare only the first 4.
    if (!out || IPAddr_Pton(family, text, out->addr) != 1) return -1;
    out->family = family;
    return 0;
}

int IPAddr_FromTextN(int family, const char *text, size_t len, IPAddr *out)
{
    // text need not be terminated. 46 characters and the terminator fit in buf, and the longest
    // IPv6 form, with a dotted quad at its end, has 45.
    if (!text || len > 46) return -1;
    char buf[48];
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    return IPAddr_FromText(family, buf, out);
}
