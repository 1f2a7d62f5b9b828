// The overlay UDP socket on the real event loop, inside a network namespace
// of the test's own (loopback only).
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "ovlyc/ovlyc_vht.h"

#include "common/netns.h"
#include "framework/capture.h"

#include "base/err_utl.h"
#include "base/vbuf_utl.h"
#include "sys/mypoll_utl.h"
#include "sys/socket_utl.h"
#include "sys/udp_batch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Got {
    uint32_t ip;
    uint16_t port;
    uint64_t capacity, offset, length;
    std::string data;
};

std::mutex g_mu;
std::vector<Got> g_got;

int _capture(uint32_t ip, uint16_t port, VBuf *b)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_got.push_back({ip, port, b->capacity, b->offset, b->length,
                     std::string(reinterpret_cast<char *>(VBUF_GetData(b)), b->length)});
    return 0;
}

size_t _count()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_got.size();
}

bool _wait(const std::function<bool()> &cond)
{
    for (int i = 0; i < 2000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

const uint32_t kLo = htonl(INADDR_LOOPBACK);

#ifndef UDP_GRO
#define UDP_GRO 104  // linux/udp.h; libc headers of older toolchains lack it
#endif

// Whether the overlay's socket asked the kernel to join runs: not only the
// kernel decides, a 32-bit build (the router's) leaves it off.
bool _socket_joins_runs()
{
    int on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(OVLYC_UDPPHY_GetSocket(), SOL_UDP, UDP_GRO, &on, &len) == 0 && on != 0;
}

// A plain socket on the loopback playing the other end.
struct Peer {
    int fd = Socket_UdpServer(kLo, 0);
    ~Peer() { close(fd); }
    uint16_t port() const { return htons(Socket_GetLocalPort(fd)); }
    void Send(uint16_t to_net, const std::string &data) const
    {
        Socket_SendTo(fd, data.data(), data.size(), kLo, to_net);
    }
    std::string Recv() const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return "<none>";
        char buf[4096];
        const int n = Socket_RecvFrom(fd, buf, sizeof(buf), nullptr, nullptr);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<error>";
    }
};

bool _can_bind(uint16_t port_net)
{
    const int s = Socket_UdpServer(0, port_net);
    if (s < 0) return false;
    close(s);
    return true;
}

class OvlycUdpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = NETNS_EnterNew();
        if (!why.empty()) GTEST_SKIP() << why;
        OVLYC_MAIN_RcuInit();
        ASSERT_EQ(OVLYC_MAIN_Init(), 0);
        OVLYC_CFG_Clear();
        // The socket alone: a setting that resets the login would also send
        // the logout to the test's server.
        OvlycCfgHooks quiet{};
        quiet.change_port = OVLYC_UDPPHY_ChangePort;
        OVLYC_CFG_SetHooks(&quiet);
        OVLYC_UDPPHY_SetInput(_capture);
        std::lock_guard<std::mutex> lock(g_mu);
        g_got.clear();
    }
    void TearDown() override
    {
        OVLYC_UDPPHY_Close();
        // The loop is the test's own: the next test starts another.
        OVLYC_MAIN_Stop();
        OVLYC_PNT_SetRelayServer(0, 0);
    }
};

TEST_F(OvlycUdpTest, StartBindsTheLocalPortAndTheSwitchGatesBothWays)
{
    // Before "start" there is nothing to send on.
    EXPECT_EQ(OVLYC_UDPPHY_SendTo(kLo, htons(9), "x", 1), RC_NOT_INIT);
    // A port set before "start" applies when the socket is made.
    ASSERT_EQ(OVLYC_CFG_SetLocalPort(htons(16001)), 0);
    EXPECT_EQ(OVLYC_UDPPHY_GetSocket(), -1);
    ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
    ASSERT_EQ(OVLYC_UDPPHY_IsStarted(), 1);
    const int fd = OVLYC_UDPPHY_GetSocket();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Socket_GetLocalPort(fd), 16001);

    Peer peer;
    peer.Send(htons(16001), "hello");
    ASSERT_TRUE(_wait([] { return _count() == 1; }));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        const Got &g = g_got[0];
        EXPECT_EQ(g.data, "hello");
        EXPECT_EQ(g.ip, kLo);
        EXPECT_EQ(g.port, peer.port());
        EXPECT_EQ(g.capacity, 2048u);
        EXPECT_EQ(g.offset, 256u);
    }
    EXPECT_EQ(OVLYC_UDPPHY_GetLocalPort(), 16001);
    EXPECT_EQ(OVLYC_UDPPHY_SendTo(kLo, peer.port(), "abc", 3), 3);
    EXPECT_EQ(peer.Recv(), "abc");

    // Stopped: nothing goes out, and what comes in is read and dropped.
    OVLYC_UDPPHY_Stop();
    EXPECT_EQ(OVLYC_UDPPHY_SendTo(kLo, peer.port(), "abc", 3), 0);
    peer.Send(htons(16001), "dropped");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(_count(), 1u);
    // Started again on the same socket.
    ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
    EXPECT_EQ(OVLYC_UDPPHY_GetSocket(), fd);
    peer.Send(htons(16001), "again");
    ASSERT_TRUE(_wait([] { return _count() == 2; }));

    // A datagram longer than the read is cut to 1792 bytes.
    peer.Send(htons(16001), std::string(3000, 'z'));
    ASSERT_TRUE(_wait([] { return _count() == 3; }));
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_got[2].length, 1792u);
}

// Capabilities are the calling thread's own, and the socket is made on it:
// CAP_NET_ADMIN leaves or comes back to the effective set of this thread.
bool _net_admin(bool on)
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    const uint32_t bit = 1u << (CAP_NET_ADMIN % 32);
    data[CAP_NET_ADMIN / 32].effective =
        on ? (data[CAP_NET_ADMIN / 32].effective | bit) : (data[CAP_NET_ADMIN / 32].effective & ~bit);
    return syscall(SYS_capset, &head, data) == 0;
}

uint32_t _rmem_max()
{
    uint32_t v = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> v;
    return v;
}

// The socket asks for room for bursts: beyond the system's limit where the
// daemon may (SO_RCVBUFFORCE), within it where it may not, and "show status"
// says what the kernel granted. The kernel books twice the size asked.
TEST_F(OvlycUdpTest, TheSocketAsksForAReceiveBufferAndShowStatusSaysWhatItGot)
{
    ASSERT_GT(_rmem_max(), 0u);
    const struct {
        bool net_admin;
        uint32_t expect;
    } cases[] = {
        {true, 2 * OVLYC_UDP_RCVBUF},
        {false, 2 * std::min<uint32_t>(OVLYC_UDP_RCVBUF, _rmem_max())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.net_admin ? "with CAP_NET_ADMIN" : "without CAP_NET_ADMIN");
        ASSERT_TRUE(_net_admin(c.net_admin));
        const int started = _ovlyc_udp_phy_start();
        ASSERT_TRUE(_net_admin(true));
        ASSERT_EQ(started, 0);
        int got = 0;
        socklen_t len = sizeof(got);
        ASSERT_EQ(getsockopt(OVLYC_UDPPHY_GetSocket(), SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
        EXPECT_EQ(static_cast<uint32_t>(got), c.expect);
        EXPECT_EQ(OVLYC_UDPPHY_GetRecvBuf(), static_cast<uint32_t>(got));
        CapturedChannel out;
        EXPECT_EQ(OVLYC_CMD_ShowStatus(0, nullptr, nullptr), 0);
        const std::string line =
            " udp-receive-buffer: " + std::to_string(got) + " (asked " + std::to_string(OVLYC_UDP_RCVBUF) + ")\r\n";
        EXPECT_NE(out.Take().find(line), std::string::npos) << line;
        OVLYC_UDPPHY_Close();
    }
    // Without a socket there is nothing to tell.
    EXPECT_EQ(OVLYC_UDPPHY_GetRecvBuf(), 0u);
}

TEST_F(OvlycUdpTest, PortZeroLetsTheSystemChoose)
{
    ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
    Peer peer;
    ASSERT_EQ(OVLYC_UDPPHY_SendTo(kLo, peer.port(), "q", 1), 1);
    EXPECT_EQ(peer.Recv(), "q");
    EXPECT_NE(Socket_GetLocalPort(OVLYC_UDPPHY_GetSocket()), 0);
}

TEST_F(OvlycUdpTest, ATakenPortIsReportedAndNothingStarts)
{
    const int taken = Socket_UdpServer(0, htons(16005));
    ASSERT_GE(taken, 0);
    ASSERT_EQ(OVLYC_CFG_SetLocalPort(htons(16005)), 0);
    CapturedChannel out;
    EXPECT_EQ(_ovlyc_udp_phy_start(), RC_ERROR);
    EXPECT_EQ(out.Take(), " Can't bind Udp port 16005.\r\n");
    EXPECT_EQ(OVLYC_UDPPHY_IsStarted(), 0);
    EXPECT_EQ(OVLYC_UDPPHY_GetSocket(), -1);
    close(taken);
    EXPECT_EQ(_ovlyc_udp_phy_start(), 0);
    EXPECT_EQ(Socket_GetLocalPort(OVLYC_UDPPHY_GetSocket()), 16005);
}

TEST_F(OvlycUdpTest, APortChangeMovesTheSocketAndFreesTheOldPort)
{
    ASSERT_EQ(OVLYC_CFG_SetLocalPort(htons(16001)), 0);
    ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
    const int old_fd = OVLYC_UDPPHY_GetSocket();
    ASSERT_EQ(OVLYC_CFG_SetLocalPort(htons(16002)), 0);
    EXPECT_NE(OVLYC_UDPPHY_GetSocket(), old_fd);
    EXPECT_EQ(Socket_GetLocalPort(OVLYC_UDPPHY_GetSocket()), 16002);
    // The old socket is closed on the loop's thread, soon.
    EXPECT_TRUE(_wait([] { return _can_bind(htons(16001)); }));
    Peer peer;
    peer.Send(htons(16002), "moved");
    ASSERT_TRUE(_wait([] { return _count() == 1; }));

    // A port that is taken leaves the socket and the setting where they were.
    const int taken = Socket_UdpServer(0, htons(16003));
    ASSERT_GE(taken, 0);
    const int fd = OVLYC_UDPPHY_GetSocket();
    CapturedChannel out;
    EXPECT_EQ(OVLYC_CFG_SetLocalPort(htons(16003)), RC_ERROR);
    EXPECT_EQ(out.Take(), " Can't bind Udp port 16003.\r\n");
    EXPECT_EQ(OVLYC_UDPPHY_GetSocket(), fd);
    EXPECT_EQ(OVLYC_CFG_GetLocalPort(), htons(16002));
    close(taken);
}

TEST_F(OvlycUdpTest, AFailedSocketIsForgottenAndMadeAgain)
{
    ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
    const int fd = OVLYC_UDPPHY_GetSocket();
    // An error event on the module's own socket.
    ASSERT_EQ(MyPoll_NotifyCloseFd(OVLYC_MAIN_GetPoll(), fd), 0);
    ASSERT_TRUE(_wait([] { return OVLYC_UDPPHY_GetSocket() == -1; }));
    EXPECT_EQ(OVLYC_UDPPHY_SendTo(kLo, htons(9), "x", 1), RC_NOT_INIT);
    ASSERT_EQ(OVLYC_UDPPHY_Ensure(), 0);
    ASSERT_GE(OVLYC_UDPPHY_GetSocket(), 0);
    Peer peer;
    EXPECT_EQ(OVLYC_UDPPHY_SendTo(kLo, peer.port(), "back", 4), 4);
    EXPECT_EQ(peer.Recv(), "back");
}

TEST_F(OvlycUdpTest, RelayPathUsesTheRelayOnlyOnceItIsConfirmed)
{
    ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
    Peer server, relay;
    ASSERT_EQ(OVLYC_CFG_SetFreeServer("127.0.0.1"), 0);
    ASSERT_EQ(OVLYC_CFG_SetServerPort(server.port()), 0);
    EXPECT_EQ(OVLYC_UDPPHY_SendToServer("s1", 2), 2);
    EXPECT_EQ(server.Recv(), "s1");

    OVLYC_PNT_SetRelayServer(kLo, relay.port());
    EXPECT_EQ(OVLYC_PNT_GetRelayServer().flags, 0);
    EXPECT_EQ(OVLYC_UDPPHY_SendViaRelay("r1", 2), 2);
    EXPECT_EQ(server.Recv(), "r1");
    // Named again: usable.
    OVLYC_PNT_SetRelayServer(kLo, relay.port());
    EXPECT_EQ(OVLYC_PNT_GetRelayServer().flags, OVLYC_RELAY_SERVER_USABLE);
    EXPECT_EQ(OVLYC_UDPPHY_SendViaRelay("r2", 2), 2);
    EXPECT_EQ(relay.Recv(), "r2");
    // Another relay: not usable until confirmed.
    OVLYC_PNT_SetRelayServer(kLo, server.port());
    EXPECT_EQ(OVLYC_PNT_GetRelayServer().flags, 0);
    OVLYC_PNT_SetRelayServer(0, 0);
    OVLYC_PNT_SetRelayServer(0, 0);
    EXPECT_EQ(OVLYC_PNT_GetRelayServer().flags, 0);
}

}  // namespace

TEST_F(OvlycUdpTest, BurstsGoOutAndComeInWholeAndInOrderWithOrWithoutBatchedCalls)
{
    struct Mode {
        const char *name;
        uint32_t off;
    } modes[] = {{"batched calls", 0},
                 {"plain calls (an older kernel)", UDPB_MMSG_RECV | UDPB_MMSG_SEND | UDPB_SEGMENT}};
    ASSERT_EQ(OVLYC_CFG_SetLocalPort(htons(16001)), 0);
    ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        UDPB_Disable(m.off);
        Peer peer;
        // More than a queue holds, one longer than a queue slot in between,
        // and equal ones that may go as one segmented message.
        std::vector<std::string> out;
        for (int i = 0; i < 40; i++) out.push_back("burst " + std::to_string(i));
        out.push_back(std::string(OVLYC_UDP_TX_SLOT + 52, 'L'));
        for (int i = 0; i < 5; i++) out.push_back(std::string(1416, static_cast<char>('a' + i)));
        OVLYC_UDPPHY_BatchBegin();
        for (const std::string &d : out)
            EXPECT_EQ(OVLYC_UDPPHY_SendTo(kLo, peer.port(), d.data(), static_cast<uint32_t>(d.size())),
                      static_cast<int>(d.size()));
        OVLYC_UDPPHY_BatchEnd();
        for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(peer.Recv(), out[i]) << "datagram " << i;
        // Outside a batch each send goes at once.
        EXPECT_EQ(OVLYC_UDPPHY_SendTo(kLo, peer.port(), "alone", 5), 5);
        EXPECT_EQ(peer.Recv(), "alone");

        // Many at once in: every one reaches the receiver, in order, in an
        // area with its head room.
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_got.clear();
        }
        for (int i = 0; i < 100; i++) peer.Send(htons(16001), "in " + std::to_string(i));
        ASSERT_TRUE(_wait([] { return _count() == 100; })) << _count();
        std::lock_guard<std::mutex> lock(g_mu);
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(g_got[i].data, "in " + std::to_string(i));
            EXPECT_EQ(g_got[i].capacity, 2048u);
            EXPECT_EQ(g_got[i].offset, 256u);
            EXPECT_EQ(g_got[i].port, peer.port());
        }
    }
    UDPB_Disable(0);
}

TEST_F(OvlycUdpTest, JoinedRunsReachTheReceiverAsTheDatagramsTheyWereWithOrWithoutTheKernelJoiningThem)
{
    struct Mode {
        const char *name;
        uint32_t off;
    } modes[] = {{"runs joined", 0}, {"runs not joined (an older kernel)", UDPB_GRO}};
    ASSERT_EQ(OVLYC_CFG_SetLocalPort(htons(16001)), 0);
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        UDPB_Disable(m.off);
        ASSERT_EQ(_ovlyc_udp_phy_start(), 0);
        const bool joining = _socket_joins_runs();
        // The build's choice where the kernel can join runs at all.
        if (!std::getenv("OVLYC_UDP_GRO") && (UDPB_Features() & UDPB_GRO)) {
            EXPECT_EQ(joining, sizeof(void *) >= 8) << "64-bit builds join runs, 32-bit ones do not";
        }
        const OvlycUdpRunStats before = OVLYC_UDPPHY_GetRunStats();
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_got.clear();
        }
        // Runs as a fast sender segments them: equal ones with a shorter
        // last, ones longer than the read (each is cut alone, as a plain
        // read cuts it), and one-byte ones; single ones between them.
        std::vector<std::string> out;
        auto add = [&out](uint32_t n, uint32_t len) {
            for (uint32_t i = 0; i < n; i++)
                out.push_back(std::string(len, static_cast<char>('A' + out.size() % 26)) + std::to_string(out.size()));
        };
        add(20, 1412);
        add(1, 296);
        add(3, 2996);
        add(1, 96);
        add(1, 700);
        add(6, 1);
        Peer peer;
        std::vector<UdpBatchMsg> msgs;
        for (std::string &d : out)
            msgs.push_back(
                {reinterpret_cast<uint8_t *>(d.data()), 0, static_cast<uint32_t>(d.size()), kLo, htons(16001)});
        ASSERT_EQ(UDPB_Send(peer.fd, msgs.data(), static_cast<uint32_t>(msgs.size())), static_cast<int>(msgs.size()));
        ASSERT_TRUE(_wait([&out] { return _count() == out.size(); })) << _count();
        std::lock_guard<std::mutex> lock(g_mu);
        for (size_t i = 0; i < out.size(); i++) {
            SCOPED_TRACE("datagram " + std::to_string(i));
            EXPECT_EQ(g_got[i].data, out[i].substr(0, OVLYC_UDP_READ_MAX));
            EXPECT_EQ(g_got[i].capacity, 2048u);
            EXPECT_EQ(g_got[i].offset, 256u);
            EXPECT_EQ(g_got[i].port, peer.port());
            EXPECT_EQ(g_got[i].ip, kLo);
        }
        const OvlycUdpRunStats after = OVLYC_UDPPHY_GetRunStats();
        EXPECT_EQ(after.dropped, before.dropped);
        if (m.off) {
            EXPECT_EQ(after.joined, before.joined);
        } else if (joining) {
            EXPECT_GE(after.joined - before.joined, 3u) << "the kernel joined no runs";
        }
        OVLYC_UDPPHY_Close();
    }
    UDPB_Disable(0);
}
