/*
 * Runs the socket wrappers over real loopback sockets, checks the address readers against tables
 * and the C library, and drives the port chooser with a fake opener and then with real listeners.
 * Byte order is part of what is tested: servers, SendTo and RecvFrom work in network order, while
 * the connecting calls and the getters ending in H use host order. A call that would block is
 * expected to give -11, 0 or -1 depending on the wrapper, so each is checked separately. Listeners
 * ask for port 0 and read back what the system chose, which avoids clashes with ports in use.
 */
#include "sys/auto_port.h"
#include "sys/socket_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// INADDR_LOOPBACK is in host order; this is the same address in network order.
const uint32_t kLoNet = htonl(INADDR_LOOPBACK);

bool WaitFor(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    // Gives up after five seconds. poll also reports errors and hang-ups that were not asked for,
    // so true means that something happened, not that the next call will succeed.
    return poll(&p, 1, 5000) == 1;
}

// Both accepts give a close-on-exec descriptor and the client's address;
// only the non-blocking one gives it non-blocking.
struct AcceptCase {
    const char *name;
    int (*accept)(int, struct sockaddr *, socklen_t *);
    bool nonblock;
};

TEST(Socket, AcceptKinds)
{
    const AcceptCase cases[] = {
        {"Socket_Accept", Socket_Accept, false},
        {"Socket_AcceptNonBlock", Socket_AcceptNonBlock, true},
    };
    for (const AcceptCase &k : cases) {
        SCOPED_TRACE(k.name);
        int srv = Socket_TcpServer(kLoNet, 0);
        ASSERT_GE(srv, 0);
        // Without this the accept on an empty queue would block and not return -11.
        Socket_SetNonBlock(srv, 1);
        EXPECT_EQ(k.accept(srv, nullptr, nullptr), -11);  // nothing pending
        int c = Socket_Create(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(c, 0);
        Socket_SetNonBlock(c, 1);
        // A non-blocking connect usually reports EINPROGRESS, which must come back as 0 here. The
        // wait on the listener is what shows that the connection arrived.
        EXPECT_EQ(Socket_ConnectNB(c, INADDR_LOOPBACK, Socket_GetLocalPort(srv)), 0);
        ASSERT_TRUE(WaitFor(srv, POLLIN));
        struct sockaddr_in from {};
        // accept reads this as the size of the buffer and overwrites it with the length of the
        // address, so it must be set before each call.
        socklen_t from_len = sizeof(from);
        int a = k.accept(srv, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        ASSERT_GE(a, 0);
        uint32_t ip = 0;
        uint16_t cport = 0;
        Socket_GetLocalAddrH(c, &ip, &cport);
        EXPECT_EQ(from.sin_addr.s_addr, kLoNet);
        // The peer address is in network order and cport in host order, hence the conversion.
        EXPECT_EQ(from.sin_port, htons(cport));
        EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
        // The listener is non-blocking in both cases, so the plain accept must return a blocking
        // socket regardless of it.
        EXPECT_EQ((fcntl(a, F_GETFL) & O_NONBLOCK) != 0, k.nonblock);
        Socket_Close(a);
        Socket_Close(c);
        Socket_Close(srv);
    }
}

TEST(Socket, TcpLoopbackResults)
{
    int srv = Socket_TcpServer(kLoNet, 0);
    ASSERT_GE(srv, 0);
    EXPECT_TRUE(fcntl(srv, F_GETFD) & FD_CLOEXEC);
    Socket_SetNonBlock(srv, 1);
    uint16_t port = Socket_GetLocalPort(srv);
    ASSERT_NE(port, 0);
    EXPECT_EQ(Socket_GetFamily(srv), AF_INET);
    EXPECT_EQ(Socket_Accept(srv, nullptr, nullptr), -11);  // nothing pending

    int c = Socket_Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    Socket_SetNonBlock(c, 1);
    EXPECT_EQ(Socket_ConnectNB(c, INADDR_LOOPBACK, port), 0);
    ASSERT_TRUE(WaitFor(srv, POLLIN));
    struct sockaddr_in from {};
    socklen_t from_len = sizeof(from);
    int a = Socket_Accept(srv, reinterpret_cast<struct sockaddr *>(&from), &from_len);
    ASSERT_GE(a, 0);
    // The client becomes writable once its side of the connection is complete.
    ASSERT_TRUE(WaitFor(c, POLLOUT));

    uint32_t ip = 0;
    uint16_t cport = 0, pport = 0;
    Socket_GetLocalAddrH(c, &ip, &cport);
    EXPECT_EQ(ip, INADDR_LOOPBACK);
    EXPECT_EQ(from.sin_port, htons(cport));
    uint32_t pip = 0;
    Socket_GetPeerAddrH(a, &pip, &pport);
    EXPECT_EQ(pip, INADDR_LOOPBACK);
    EXPECT_EQ(pport, cport);
    // The same question without the H gives both values in network order.
    Socket_GetPeerAddr(a, &pip, &pport);
    EXPECT_EQ(pip, kLoNet);
    EXPECT_EQ(pport, htons(cport));
    EXPECT_EQ(Socket_SetTcpNoDelay(a, 1), 0);

    // Empty non-blocking socket: Recv says would block, Read says nothing now.
    Socket_SetNonBlock(a, 1);
    char buf[16];
    EXPECT_EQ(Socket_Recv(a, buf, sizeof(buf), 0), -11);
    EXPECT_EQ(Socket_Read(a, buf, sizeof(buf), 0), 0);
    // Starting from 99 shows that the call really stores 0 and does not just leave the variable
    // alone.
    int count = 99;
    EXPECT_EQ(Socket_ReadEx(a, buf, sizeof(buf), &count, 0), 0);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(Socket_SendText(c, "hello", 0), 5);
    ASSERT_TRUE(WaitFor(a, POLLIN));
    // Takes "he" out of the five bytes, so the next receive finds the three that remain.
    EXPECT_EQ(Socket_ReadEx(a, buf, 2, &count, 0), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Socket_Recv(a, buf, sizeof(buf), 0), 3);
    EXPECT_EQ(std::string(buf, 3), "llo");

    // A closed peer: Recv gives 0, Read gives -31.
    Socket_Close(c);
    ASSERT_TRUE(WaitFor(a, POLLIN));
    EXPECT_EQ(Socket_Recv(a, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(Socket_Read(a, buf, sizeof(buf), 0), RC_PEER_CLOSED);
    count = 99;
    // ReadEx returns the status and stores the count apart from it, so an open but empty socket
    // gives 0 with a count of 0, and a closed peer gives RC_PEER_CLOSED with the same count.
    EXPECT_EQ(Socket_ReadEx(a, buf, sizeof(buf), &count, 0), RC_PEER_CLOSED);
    EXPECT_EQ(count, 0);

    Socket_Close(a);
    Socket_Close(srv);
    // Closing -1 counts as success, so cleanup code need not check whether a socket was ever
    // opened.
    EXPECT_EQ(Socket_Close(-1), 0);
}

// A port or address of 0 returns 0 without connecting. The peer query then stores zeros over the
// ones set beforehand, which shows that the socket has no peer.
TEST(Socket, ConnectWithoutAddressDoesNothing)
{
    int c = Socket_Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(Socket_Connect(c, INADDR_LOOPBACK, 0), 0);
    EXPECT_EQ(Socket_Connect(c, 0, 80), 0);
    uint32_t ip = 1;
    uint16_t port = 1;
    EXPECT_EQ(Socket_GetPeerAddr(c, &ip, &port), 0);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0u);
    Socket_Close(c);

    // A refused blocking connect maps to minus errno.
    int srv = Socket_TcpServer(kLoNet, 0);
    // The port was free a moment ago and its listener is closed again, so a connection to it
    // should be refused.
    uint16_t closed_port = Socket_GetLocalPort(srv);
    Socket_Close(srv);
    c = Socket_Create(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(Socket_Connect(c, INADDR_LOOPBACK, closed_port), -ECONNREFUSED);
    Socket_Close(c);
}

// A listener queues as many unaccepted connections as the system allows, so
// that a burst of clients waits for the accept loop instead of being dropped.
// For a listening socket TCP_INFO gives the queue's bound in tcpi_sacked.
TEST(Socket, TcpServerQueuesWhatTheSystemAllows)
{
    FILE *f = std::fopen("/proc/sys/net/core/somaxconn", "r");
    if (!f) GTEST_SKIP() << "no /proc/sys/net/core/somaxconn to compare with";
    unsigned somaxconn = 0;
    const int got = std::fscanf(f, "%u", &somaxconn);
    std::fclose(f);
    // Checked after the close, so that a failed assertion does not leave the file open.
    ASSERT_EQ(got, 1);
    int srv = Socket_TcpServer(kLoNet, 0);
    ASSERT_GE(srv, 0);
    struct tcp_info info {};
    socklen_t len = sizeof(info);
    ASSERT_EQ(getsockopt(srv, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    // qemu-user passes every TCP option on as one int, so the cross run (it
    // names its emulator in OVLY_TEST_EMULATOR) gets four bytes of TCP_INFO,
    // never the bound; every kernel since 2.6 gives the whole record.
    const size_t needed = offsetof(struct tcp_info, tcpi_sacked) + sizeof(info.tcpi_sacked);
    // The skip needs both a short record and the emulator's variable. On a real kernel a short
    // record goes on to the assertion below and fails.
    if (len < needed && std::getenv("OVLY_TEST_EMULATOR") != nullptr) {
        Socket_Close(srv);
        GTEST_SKIP() << "the emulator gives " << len << " bytes of TCP_INFO, not the queue's bound";
    }
    ASSERT_GE(len, needed);
    // The kernel cuts a larger backlog down to somaxconn, so equality means that the server asked
    // for at least that much.
    EXPECT_EQ(info.tcpi_sacked, somaxconn);
    Socket_Close(srv);
}

TEST(Socket, WouldBlockAndUnfinishedWrites)
{
    int sv[2];
    ASSERT_EQ(Socket_Pair(SOCK_STREAM, sv), 0);
    Socket_SetNonBlock(sv[0], 1);
    // A small send buffer fills after little data.
    EXPECT_EQ(Socket_SetSendBufSize(sv[0], 4096), 0);
    std::vector<char> chunk(65536, 'x');
    int r = 0;
    // Nobody reads the other end, so the sends must fail sooner or later. The limit of 1000 rounds
    // stops the loop if they never do.
    for (int i = 0; i < 1000 && r >= 0; i++) r = Socket_Send(sv[0], chunk.data(), chunk.size(), 0);
    EXPECT_EQ(r, -11);
    // On the same full socket, Write reports 0 where Send reports -11.
    EXPECT_EQ(Socket_Write(sv[0], chunk.data(), chunk.size(), 0), 0);
    ERR_Clear();
    // This call promises to send everything, so a full buffer is a failure, recorded under its own
    // name. Clearing the record first makes sure that it comes from here.
    EXPECT_EQ(Socket_WriteUntilFinish(sv[0], chunk.data(), chunk.size(), 0), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetRecord()->function, "Socket_WriteUntilFinish");

    int d = Socket_Dup(sv[1]);
    ASSERT_GE(d, 0);
    // A plain dup clears close-on-exec on the copy, so the wrapper has to set it.
    EXPECT_TRUE(fcntl(d, F_GETFD) & FD_CLOEXEC);
    Socket_Close(d);
    Socket_Close(sv[0]);
    Socket_Close(sv[1]);

    ASSERT_EQ(Socket_Pair(SOCK_STREAM, sv), 0);
    // Success is 0, not the number of bytes written.
    EXPECT_EQ(Socket_WriteUntilFinish(sv[0], "abc", 3, 0), 0);
    char buf[4];
    EXPECT_EQ(Socket_Recv(sv[1], buf, sizeof(buf), 0), 3);
    Socket_Close(sv[0]);
    Socket_Close(sv[1]);
}

TEST(Socket, UdpLoopback)
{
    int srv = Socket_UdpServer(kLoNet, 0);
    ASSERT_GE(srv, 0);
    uint32_t srv_ip = 0;
    uint16_t srv_port = 0;
    Socket_GetLocalAddr(srv, &srv_ip, &srv_port);
    EXPECT_EQ(srv_ip, kLoNet);
    ASSERT_NE(srv_port, 0);
    // Needed for RecvFromEx, which also reports the local address that a datagram was sent to.
    ASSERT_EQ(Socket_SetPktInfo(srv, 1), 0);
    Socket_SetNonBlock(srv, 1);

    char buf[32];
    uint32_t ip = 7;
    uint16_t port = 7;
    // An empty queue gives -1 here and not -11, and the address and port must keep the 7 they were
    // given.
    EXPECT_EQ(Socket_RecvFrom(srv, buf, sizeof(buf), &ip, &port), -1);  // not mapped
    EXPECT_EQ(ip, 7u);
    EXPECT_EQ(port, 7u);

    int cli = Socket_UdpServer(0, 0);  // unbound
    ASSERT_GE(cli, 0);
    EXPECT_EQ(Socket_SendTo(cli, "ping", 4, srv_ip, srv_port), 0);  // 0, not the count
    ASSERT_TRUE(WaitFor(srv, POLLIN));
    uint32_t local = 0;
    EXPECT_EQ(Socket_RecvFromEx(srv, buf, sizeof(buf), &ip, &port, &local), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(ip, kLoNet);
    uint16_t cli_port = 0;
    // The client has a port only now: the system assigned one at its first send.
    Socket_GetLocalAddr(cli, nullptr, &cli_port);
    EXPECT_EQ(port, cli_port);
    EXPECT_EQ(local, kLoNet);

    EXPECT_EQ(Socket_SendTo(srv, "pong", 4, ip, port), 0);
    ASSERT_TRUE(WaitFor(cli, POLLIN));
    // Cleared so that the values checked next can only come from this receive.
    ip = port = 0;
    EXPECT_EQ(Socket_RecvFrom(cli, buf, sizeof(buf), &ip, &port), 4);
    EXPECT_EQ(ip, kLoNet);
    EXPECT_EQ(port, srv_port);

    // A connected client, given in host order.
    int conn = Socket_UdpClient(INADDR_LOOPBACK, ntohs(srv_port));
    ASSERT_GE(conn, 0);
    uint32_t pip = 0;
    uint16_t pport = 0;
    Socket_GetPeerAddrH(conn, &pip, &pport);
    EXPECT_EQ(pip, INADDR_LOOPBACK);
    EXPECT_EQ(pport, ntohs(srv_port));
    EXPECT_EQ(Socket_Send(conn, "x", 1, 0), 1);
    ASSERT_TRUE(WaitFor(srv, POLLIN));
    // The caller may pass null for an address and port it does not need.
    EXPECT_EQ(Socket_RecvFrom(srv, buf, sizeof(buf), nullptr, nullptr), 1);

    // Failures of sendto and bind are recorded under their own names.
    ERR_Clear();
    EXPECT_EQ(Socket_SendTo(-1, "x", 1, kLoNet, srv_port), -1);
    EXPECT_STREQ(ERR_GetRecord()->function, "Socket_SendTo");
    // srv_port is already in network order, as the server call expects. The bind inside fails, and
    // the record names Socket_Bind, not the outer function.
    EXPECT_EQ(Socket_UdpServer(kLoNet, srv_port), -1);  // port in use
    EXPECT_STREQ(ERR_GetRecord()->function, "Socket_Bind");
    EXPECT_EQ(Socket_Bind(srv, kLoNet, 0), -1);  // already bound

    Socket_Close(conn);
    Socket_Close(cli);
    Socket_Close(srv);
}

TEST(Socket, SetupCalls)
{
    int s = Socket_Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(Socket_SetReuseAddr(s, 1), 0);
    EXPECT_EQ(Socket_SetRecvBufSize(s, 8192), 0);
    int one = 1;
    EXPECT_EQ(Socket_SetOpt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)), 0);
    int pending = -1;
    EXPECT_EQ(Socket_Ioctl(s, FIONREAD, &pending), 0);
    Socket_SetNonBlock(s, 1);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    Socket_SetNonBlock(s, 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    Socket_Close(s);
    // The descriptor is closed now, so these calls fail with -1. The getters for port and family
    // have no error value and return 0.
    EXPECT_EQ(Socket_SetReuseAddr(s, 1), -1);
    EXPECT_EQ(Socket_SetRecvBufSize(s, 1), -1);
    EXPECT_EQ(Socket_Ioctl(s, FIONREAD, &pending), -1);
    EXPECT_EQ(Socket_GetLocalPort(s), 0);
    EXPECT_EQ(Socket_GetFamily(s), 0);
    EXPECT_EQ(Socket_Create(-1, SOCK_STREAM, 0), -1);
}

// An interrupted call, a connect in progress and a full or empty buffer all become -11, meaning
// try again later. Other errors become minus errno, and 0 stays 0.
TEST(Socket, MapErrno)
{
    struct Case {
        int err, want;
    } cases[] = {{0, 0},         {EINTR, -11},       {EINPROGRESS, -11},
                 {EAGAIN, -11},  {EWOULDBLOCK, -11}, {ECONNRESET, -ECONNRESET},
                 {EPIPE, -EPIPE}};
    for (const Case &c : cases) {
        // Set directly before the call, because library calls in between may change errno.
        errno = c.err;
        EXPECT_EQ(Socket_MapErrno(), c.want) << c.err;
    }
}

// The shape needs four parts of at most 255 separated by three dots, and nothing after them. A
// part may be empty, so "..." passes, and leading zeros are accepted. The check is therefore
// looser than a real conversion.
TEST(AddressText, DottedQuadShape)
{
    struct Case {
        const char *text;
        int ok;
    } cases[] = {
        {"1.2.3.4", 1},   {"255.255.255.255", 1}, {"0.0.0.0", 1},       {"001.002.003.004", 1},
        {"1..2.3", 1},    {".1.2.3", 1},          {"1.2.3.", 1},        {"...", 1},
        {"256.1.1.1", 0}, {"260.1.1.1", 0},       {"300.1.1.1", 0},     {"1.2.3.4.5", 0},
        {"1.2.3", 0},     {"1.2.3.1000", 0},      {"a.b.c.d", 0},       {"1.2.3.4 ", 0},
        {"", 0},          {"1,2.3.4", 0},         {"199.249.259.1", 0}, {"199.249.250.1", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IPv4_IsDottedQuad(c.text) != 0, c.ok == 1) << c.text;
    }
    EXPECT_EQ(IPv4_IsDottedQuad(nullptr), 0);
    EXPECT_NE(IPv4_IsDottedQuadN("1.2.3.4xyz", 7), 0);
    EXPECT_EQ(IPv4_IsDottedQuadN("1.2.3.4xyz", 8), 0);
    // The text is 16 characters long, already one more than the longest dotted quad.
    EXPECT_EQ(IPv4_IsDottedQuadN("111.111.111.111.", 17), 0);
}

TEST(AddressText, IPv4Conversions)
{
    struct Case {
        const char *text;
        uint32_t host_addr;   // Socket_GetHostAddrH
        uint32_t parsed_net;  // Socket_ParseIPv4
    } cases[] = {
        {"localhost", 0x7F000001, 0},
        {"LocalHost", 0x7F000001, 0},
        {"10.1.2.3", 0x0A010203, htonl(0x0A010203)},
        {"1..2.3", 0xFFFFFFFF, 0xFFFFFFFF},
        {"001.002.003.004", 0x01020304, htonl(0x01020304)},
        {"255.255.255.255", 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Socket_GetHostAddrH(c.text), c.host_addr) << c.text;
        EXPECT_EQ(Socket_GetHostAddr(c.text), htonl(c.host_addr)) << c.text;
        EXPECT_EQ(Socket_ParseIPv4(c.text), c.parsed_net) << c.text;
    }
    EXPECT_EQ(Socket_GetHostAddr(nullptr), 0u);
    EXPECT_EQ(Socket_ParseIPv4("abc"), 0u);

    EXPECT_EQ(IPv4_InetAddr(nullptr), 0u);
    EXPECT_EQ(IPv4_InetAddr("bad"), 0xFFFFFFFFu);
    EXPECT_EQ(IPv4_TextToHost("192.168.1.2"), 0xC0A80102u);
    // This one takes host order; the variant with a buffer, below, takes network order.
    EXPECT_STREQ(Socket_IPv4ToText(0xC0A80102), "192.168.1.2");
    char buf[16];
    EXPECT_STREQ(Socket_IPv4ToTextBuf(htonl(0x0A000001), buf, sizeof(buf)), "10.0.0.1");
    // A buffer that is too small yields an empty string, never part of an address.
    EXPECT_STREQ(Socket_IPv4ToTextBuf(htonl(0x0A000001), buf, 4), "");
}

TEST(AddressText, ResolverFailureGivesZero)
{
    // In an empty network namespace no query can leave this machine.
    pid_t pid = fork();
    if (pid == 0) {
        // Done in a child, since the new namespace applies to the process that asks for it. Status
        // 77 says that the system refused, and the parent then skips the test.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        // Names ending in .invalid are reserved and never resolve.
        _exit(Socket_GetHostAddr("no-such-host.invalid") == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Results follow inet_pton: 1 for valid, 0 for malformed text, -1 for an unknown family. IPv4
// parts may not be empty or have leading zeros, unlike in the shape check above. In IPv6, "::"
// stands for at least one group, so seven groups and "::" are accepted but eight and "::" are not.
TEST(AddressText, Pton)
{
    struct Case {
        int family;
        const char *text;
        int result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {AF_INET, "1.2.3.4", 1, {1, 2, 3, 4}},
        {AF_INET, "0.0.0.0", 1, {0, 0, 0, 0}},
        {AF_INET, "255.255.255.255", 1, {255, 255, 255, 255}},
        {AF_INET, "01.2.3.4", 0, {}},
        {AF_INET, "1.2.3.256", 0, {}},
        {AF_INET, "1.2.3", 0, {}},
        {AF_INET, "1.2.3.4.", 0, {}},
        {AF_INET, "1.2.3.4.5", 0, {}},
        {AF_INET, "1..3.4", 0, {}},
        {AF_INET, ".1.2.3", 0, {}},
        {AF_INET, "", 0, {}},
        {AF_INET, "1.2.3.4 ", 0, {}},
        {AF_INET6, "::", 1, std::vector<uint8_t>(16, 0)},
        {AF_INET6, "::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {AF_INET6, "1:2:3:4:5:6:7:8", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {AF_INET6, "FE80::aBcD", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}},
        {AF_INET6, "1:2:3:4:5:6:7::", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        {AF_INET6, "::ffff:1.2.3.4", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {AF_INET6, "1:2:3:4:5:6:1.2.3.4", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {AF_INET6, "1:2:3:4:5:6:7:8:9", 0, {}},
        {AF_INET6, "1:2:3:4:5:6:7:8::", 0, {}},
        {AF_INET6, "12345::", 0, {}},
        {AF_INET6, ":1::", 0, {}},
        {AF_INET6, "1:::2", 0, {}},
        {AF_INET6, "1::2::3", 0, {}},
        {AF_INET6, "1:2:3:4:5:6:7:1.2.3.4", 0, {}},
        {AF_INET6, "::01.2.3.4", 0, {}},
        {AF_INET6, "1:2:3:4:5:6:7", 0, {}},
        {AF_INET6, "1::2:", 0, {}},
        {AF_INET6, "g::", 0, {}},
        {AF_INET6, "", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        // The fill makes it visible if malformed text writes to the output.
        std::memset(out, 0xAA, sizeof(out));
        EXPECT_EQ(IPAddr_Pton(c.family, c.text, out), c.result);
        if (c.result == 1) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
        } else {
            EXPECT_EQ(out[0], 0xAA);  // nothing written
        }
    }
    uint8_t out[16];
    errno = 1234;
    EXPECT_EQ(IPAddr_Pton(AF_UNIX, "1.2.3.4", out), -1);
    // An unknown family is reported by the result alone; errno stays as it was.
    EXPECT_EQ(errno, 1234);

    IPAddr a{};
    EXPECT_EQ(IPAddr_FromText(AF_INET6, "::1", &a), 0);
    EXPECT_EQ(a.family, AF_INET6);
    EXPECT_EQ(a.addr[15], 1);
    // FromText turns malformed text into -1, so its callers have one failure value to test.
    EXPECT_EQ(IPAddr_FromText(AF_INET, "::1", &a), -1);
    EXPECT_EQ(IPAddr_FromTextN(AF_INET, "10.0.0.1junk", 8, &a), 0);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(a.addr[0], 10);
    std::string long_text(47, '1');
    EXPECT_EQ(IPAddr_FromTextN(AF_INET6, long_text.c_str(), 47, &a), -1);
}

// The readers follow the classic inet_pton, which the C library also implements.
TEST(AddressText, PtonMatchesLibcOnRandomText)
{
    // A fixed seed gives the same texts in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Colons and dots appear several times to make them more likely; x and g are never valid.
    const char alphabet[] = "0123456789abcdefABCDEF::..::xg";
    int valid6 = 0, valid4 = 0;
    for (int i = 0; i < 200000; i++) {
        std::string s;
        size_t len = rng() % 24;
        // The size minus one leaves out the terminating zero.
        for (size_t k = 0; k < len; k++) s += alphabet[rng() % (sizeof(alphabet) - 1)];
        // Random characters seldom form an address, so every third text is a mapped IPv4 address.
        // Its first two numbers run up to 299, which leaves some of them out of range.
        if (i % 3 == 0)
            s = "::ffff:" + std::to_string(rng() % 300) + "." + std::to_string(rng() % 300) + ".1." +
                std::to_string(rng() % 10);
        uint8_t mine[16], libc[16];
        int a = IPAddr_Pton(AF_INET6, s.c_str(), mine);
        int b = inet_pton(AF_INET6, s.c_str(), libc);
        ASSERT_EQ(a, b) << s;
        if (a == 1) {
            ASSERT_EQ(std::memcmp(mine, libc, 16), 0) << s;
            valid6++;
        }
        // ".00" tries the rule against leading zeros, and the numbers around it can exceed 255.
        std::string v4 = std::to_string(rng() % 300) + "." + std::to_string(rng() % 30) + (rng() % 2 ? ".0" : ".00") +
                         "." + std::to_string(rng() % 260);
        // Odd rounds try the start of the IPv6 text as IPv4, to cover malformed input as well.
        if (i % 2) v4 = s.substr(0, 15);
        a = IPAddr_Pton(AF_INET, v4.c_str(), mine);
        b = inet_pton(AF_INET, v4.c_str(), libc);
        ASSERT_EQ(a, b) << v4;
        if (a == 1) {
            ASSERT_EQ(std::memcmp(mine, libc, 4), 0) << v4;
            valid4++;
        }
    }
    // Guards against a comparison that passes because both sides refuse nearly everything.
    EXPECT_GT(valid6, 1000);
    EXPECT_GT(valid4, 1000);
}

// A port opener that fails on the ports in busy and logs every call.
struct FakeOpen {
    std::set<uint16_t> busy;
    std::vector<uint16_t> calls;
    int result_override = 0;  // non-zero: returned as is
    static int Open(uint16_t port, void *ctx)
    {
        auto *f = static_cast<FakeOpen *>(ctx);
        // Logged before the outcome is decided, so failed attempts are in the list too.
        f->calls.push_back(port);
        if (f->result_override) return f->result_override;
        // Success returns the port itself, as the range mode requires.
        return f->busy.count(port) ? -5 : port;
    }
};

// A range is put in order first, skips port 0 and never tries its top: 2000 to 2002 tries 2000 and
// 2001, then gives -15. A result other than the port tried counts as a failure there, as the 77
// shows. The add mode works in 16 bits, so 65535 + 2 opens port 1, while 65535 + 1 gives 0 and is
// refused with -16. The want_port column shows which failures leave the port as it was.
TEST(AutoPort, Modes)
{
    struct Case {
        const char *name;
        AutoPortParam in;
        std::set<uint16_t> busy;
        int override_result;
        int want;
        uint16_t want_port;
        std::vector<uint16_t> want_calls;
    } cases[] = {
        {"fixed", {0, 23, 0, 0}, {}, 0, 23, 23, {23}},
        {"fixed fails unchanged", {0, 23, 0, 0}, {23}, 0, -5, 23, {23}},
        {"range first free", {1, 0, 2000, 2003}, {2000, 2001}, 0, 2002, 2002, {2000, 2001, 2002}},
        {"range reversed", {1, 0, 2003, 2000}, {2000}, 0, 2001, 2001, {2000, 2001}},
        {"range top not tried", {1, 9, 2000, 2002}, {2000, 2001}, 0, -15, 9, {2000, 2001}},
        {"range of one", {1, 9, 1000, 1000}, {}, 0, -15, 9, {}},
        {"range empty", {1, 9, 0, 0}, {}, 0, -2, 9, {}},
        {"range from zero", {1, 9, 0, 3}, {1}, 0, 2, 2, {1, 2}},
        {"range wants exact port", {1, 9, 10, 12}, {}, 77, -15, 9, {10, 11}},
        {"add", {3, 0, 4000, 23}, {}, 0, 4023, 4023, {4023}},
        {"add wraps to zero", {3, 9, 65535, 1}, {}, 0, -16, 0, {}},
        {"add wraps", {3, 9, 65535, 2}, {}, 0, 1, 1, {1}},
        {"by open", {4, 0, 0, 0}, {}, 4321, 4321, 4321, {0}},
        {"by open fails", {4, 55, 0, 0}, {}, -22, -22, 55, {55}},
        {"unknown mode", {5, 1, 2, 3}, {}, 0, -7, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpen f;
        f.busy = c.busy;
        f.result_override = c.override_result;
        AutoPortParam p = c.in;
        EXPECT_EQ(AutoPort_Open(&p, FakeOpen::Open, &f, 0), c.want);
        EXPECT_EQ(p.port, c.want_port);
        EXPECT_EQ(f.calls, c.want_calls);
    }

    FakeOpen f;
    AutoPortParam p = {2, 0, 10000, 0};
    // The port is the base plus the low 12 bits of the process id: an id of 5000 leaves 904 and
    // gives 10904.
    uint16_t want = static_cast<uint16_t>(10000 + (getpid() & 0xFFF));
    EXPECT_EQ(AutoPort_Open(&p, FakeOpen::Open, &f, 0), want);
    EXPECT_EQ(p.port, want);
    // This base and the low bits add up to 65536, which wraps to 0 and is refused.
    p = {2, 0, static_cast<uint16_t>(65536 - (getpid() & 0xFFF)), 0};
    // With low bits of 0 the cast already makes the base 0 and nothing wraps, so that case is left
    // out.
    if ((getpid() & 0xFFF) != 0) {
        EXPECT_EQ(AutoPort_Open(&p, FakeOpen::Open, &f, 0), -16);
        EXPECT_EQ(ERR_GetCode(), -16);
        EXPECT_STREQ(ERR_GetRecord()->function, "autoport_OpenPid");
    }
}

// Meets the same contract as the fake: it takes a port in host order and returns the port really
// bound, or a negative value. The descriptor goes back through ctx, and the caller must close it.
int OpenListener(uint16_t port, void *ctx)
{
    int fd = Socket_TcpServer(kLoNet, htons(port));
    if (fd < 0) return -1;
    *static_cast<int *>(ctx) = fd;
    return Socket_GetLocalPort(fd);
}

TEST(AutoPort, RealListenersOnLoopback)
{
    int taken = -1;
    // Mode 4 with port 0 lets the system choose, and the chosen port is written back to the
    // parameter.
    AutoPortParam any = {4, 0, 0, 0};
    int port = AutoPort_Open(&any, OpenListener, &taken, 0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(any.port, port);

    // The range starts at the port just taken, so the first try fails.
    int next = -1;
    // The top is not tried, so this covers 20 ports, of which the first is known to be taken.
    AutoPortParam range = {1, 0, static_cast<uint16_t>(port), static_cast<uint16_t>(port + 20)};
    int got = AutoPort_Open(&range, OpenListener, &next, 0);
    EXPECT_GT(got, port);
    EXPECT_EQ(range.port, got);
    Socket_Close(next);
    Socket_Close(taken);
}

}  // namespace
