/*
 * Compares the text of "show socket" and its tcp and udp forms with rows built from real
 * descriptors. Tests open sockets, register them with a source file and line, and expect the
 * header, one row per listed entry and a closing blank line. The registry outlives a single test,
 * so entries must be removed again: the fixture does it for descriptors passed to Keep, and tests
 * that register bare numbers do it themselves.
 */
#include "framework/socket_show_bs.h"

#include "base/err_utl.h"
#include "base_tree.h"
#include "capture.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kHead =
    " ID    Type  Family  LPort  RIP              RPort  File\r\n" + std::string(78, '-') + "\r\n";

// Builds one expected row. Widths are minimums, so a longer value shifts the rest instead of being
// cut. The caller passes the file as it is displayed, without directories.
std::string Line(int fd, const char *type, const char *family, int lport, const char *rip, int rport, const char *file,
                 int line)
{
    char buf[256];
    std::snprintf(buf, sizeof(buf), " %-4d  %-4s  %-6s  %-5d  %-15s  %-5d  %s:%d \r\n", fd, type, family, lport, rip,
                  rport, file, line);
    return buf;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // The port arrives in network byte order; unswapped, 8080 would read as 36895 on a
    // little-endian machine.
    return ntohs(a.sin_port);
}

// A socket bound to an ephemeral loopback port.
int Bound(int type)
{
    int fd = socket(AF_INET, type, 0);
    EXPECT_GE(fd, 0);
    // The zeroed sin_port makes the kernel pick a free port, which LocalPort reads back later.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    return fd;
}

class SocketShow : public testing::Test {
protected:
    void SetUp() override { BaseTree_SetUp(); }
    void TearDown() override
    {
        for (int fd : fds_) {
            // Unregister before closing, since the kernel may give the same number to the next
            // socket opened. Some kept descriptors were never registered, so removal has to
            // tolerate those.
            _sshow_Del(fd);
            close(fd);
        }
    }
    int Keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

}  // namespace

TEST_F(SocketShow, EmptyRegistryPrintsOnlyTheHeader)
{
    EXPECT_EQ(BaseTree_Run("show socket"), kHead + "\r\n");
    EXPECT_EQ(BaseTree_Run("show socket tcp"), kHead + "\r\n");
    EXPECT_EQ(BaseTree_Run("show socket udp"), kHead + "\r\n");
}

TEST_F(SocketShow, ListsSocketsByKindInDescriptorOrder)
{
    const int lsn = Keep(Bound(SOCK_STREAM));
    // With a backlog in place the kernel completes the connect below by itself; no accept is
    // needed.
    ASSERT_EQ(listen(lsn, 4), 0);
    ASSERT_EQ(_sshow_Add(lsn, "/src/transport/listener.cpp", 120), 0);

    // A connected pair: the client shows the listener as its peer.
    const int cli = Keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(LocalPort(lsn));
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    // The macro records the line it stands on, and the next statement derives that number as
    // __LINE__ - 1, so the two must stay adjacent.
    ASSERT_EQ(SSHOW_ADD(cli), 0);
    const int cli_line = __LINE__ - 1;

    const int udp = Keep(Bound(SOCK_DGRAM));
    ASSERT_EQ(_sshow_Add(udp, "udp_peer.c", 7), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Keep(pair[0]);
    Keep(pair[1]);
    // A null file name is accepted and shows as an empty name, leaving ":0" in the last column.
    // Only this end of the pair is registered, so the other must not appear.
    ASSERT_EQ(_sshow_Add(pair[0], nullptr, 0), 0);
    // Not a socket at all: its kind cannot be read.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Keep(pipefd[0]);
    Keep(pipefd[1]);
    ASSERT_EQ(_sshow_Add(pipefd[0], "pipe.c", 3), 0);

    const std::string l_lsn = Line(lsn, "TCP", "IPv4", LocalPort(lsn), "0.0.0.0", 0, "listener.cpp", 120);
    const std::string l_cli =
        Line(cli, "TCP", "IPv4", LocalPort(cli), "127.0.0.1", LocalPort(lsn), "socket_show_bs_test.cpp", cli_line);
    const std::string l_udp = Line(udp, "UDP", "IPv4", LocalPort(udp), "0.0.0.0", 0, "udp_peer.c", 7);
    const std::string l_unix = Line(pair[0], "TCP", "UINX", 0, "0.0.0.0", 0, "", 0);
    // An entry of unknown kind matches neither filter and appears only in the full listing.
    const std::string l_pipe = Line(pipefd[0], "UKN", "N/A", 0, "0.0.0.0", 0, "pipe.c", 3);

    // Descriptors ascend in the order they were opened here.
    EXPECT_EQ(BaseTree_Run("show socket tcp"), kHead + l_lsn + l_cli + l_unix + "\r\n");
    EXPECT_EQ(BaseTree_Run("show socket udp"), kHead + l_udp + "\r\n");
    EXPECT_EQ(BaseTree_Run("show socket"), kHead + l_lsn + l_cli + l_udp + l_unix + l_pipe + "\r\n");
    // The listing of the listener itself, column by column.
    char expect[128];
    // Written out by hand rather than through Line, so that a mistake in the helper's format
    // cannot go unnoticed.
    std::snprintf(expect, sizeof(expect), " %-4d  TCP   IPv4    %-5d  0.0.0.0          0      listener.cpp:120 \r\n",
                  lsn, LocalPort(lsn));
    EXPECT_EQ(l_lsn, expect);

    // The socket is still open here; its row goes because of the removal alone.
    _sshow_Del(cli);
    EXPECT_EQ(BaseTree_Run("show socket tcp"), kHead + l_lsn + l_unix + "\r\n");
}

TEST_F(SocketShow, Ipv6SocketShowsFamilyOnly)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
    Keep(fd);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(_sshow_Add(fd, "six.c", 66), 0);
    // The bind gave this socket a real port, yet the row is expected to hold 0 and 0.0.0.0.
    EXPECT_EQ(BaseTree_Run("show socket udp"), kHead + Line(fd, "UDP", "IPv6", 0, "0.0.0.0", 0, "six.c", 66) + "\r\n");
}

TEST_F(SocketShow, DescriptorZeroIsNeverListed)
{
    ASSERT_EQ(_sshow_Add(0, "zero.c", 1), 0);
    // The entry does exist; it is the listing that leaves it out.
    EXPECT_EQ(SSHOW_IsAdded(0), 1);
    CapturedChannel out;
    EXPECT_EQ(SSHOW_ShowAll(0, nullptr, nullptr), 0);
    EXPECT_EQ(out.Take(), kHead + "\r\n");
    _sshow_Del(0);
    EXPECT_EQ(SSHOW_IsAdded(0), 0);
}

TEST_F(SocketShow, OutOfRangeChangesNothing)
{
    // Clears any earlier code, so that the one read below must come from the rejected add.
    ERR_Clear();
    EXPECT_EQ(_sshow_Add(8192, "x.c", 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(ERR_GetCode(), RC_OUT_OF_RANGE);
    EXPECT_EQ(_sshow_Add(-1, "x.c", 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(_sshow_Add(INT32_MIN, "x.c", 1), RC_OUT_OF_RANGE);
    _sshow_Del(8192);
    _sshow_Del(-1);
    // Scans the whole table, which relies on earlier tests having left it empty.
    for (int fd = 0; fd < SSHOW_MAX_FD; ++fd) ASSERT_EQ(SSHOW_IsAdded(fd), 0) << fd;
    EXPECT_EQ(SSHOW_IsAdded(8192), 0);
    // The last descriptor is in range; a closed one is listed as unknown.
    EXPECT_EQ(_sshow_Add(8191, "last.c", 9), 0);
    const std::string listed = BaseTree_Run("show socket");
    _sshow_Del(8191);
    EXPECT_EQ(listed, kHead + Line(8191, "UKN", "N/A", 0, "0.0.0.0", 0, "last.c", 9) + "\r\n");
    EXPECT_EQ(BaseTree_Run("show socket tcp"), kHead + "\r\n");
}

// Random registrations and removals against a std::set.
TEST_F(SocketShow, ModelAgainstSet)
{
    std::mt19937 rng(19);
    std::set<int> model;
    // Reaches 40 past both ends, so rejected descriptors are mixed in with valid ones.
    std::uniform_int_distribution<int> fd_of(-40, SSHOW_MAX_FD + 40);
    for (int i = 0; i < 20000; ++i) {
        const int fd = fd_of(rng);
        const bool in = fd >= 0 && fd < SSHOW_MAX_FD;
        // About two rounds in three add and the rest remove. Adding a descriptor twice must
        // succeed, and removing an absent one must do nothing, just as with the set.
        if (rng() % 3) {
            EXPECT_EQ(_sshow_Add(fd, "m.c", i), in ? 0 : RC_OUT_OF_RANGE);
            if (in) model.insert(fd);
        } else {
            _sshow_Del(fd);
            model.erase(fd);
        }
    }
    // Runs from -1 to SSHOW_MAX_FD inclusive, one step outside the table at each end.
    for (int fd = -1; fd <= SSHOW_MAX_FD; ++fd) ASSERT_EQ(SSHOW_IsAdded(fd), model.count(fd) ? 1 : 0) << fd;
    // These numbers never went through Keep, so the fixture would not remove them.
    for (int fd : model) _sshow_Del(fd);
}
