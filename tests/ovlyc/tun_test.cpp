// The TUN device: the peer address, the commands that set the device up
// (through a swapped runner, so the host never sees them), the forwarding
// rules, the reader and the closing. The device itself lives in a network
// namespace of the test's own.
#include "base/err_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_route.h"
#include "ovlyc/ovlyc_tun.h"

#include "common/netns.h"
#include "common/ref_checksum.h"

#include "base/vbuf_utl.h"
#include "sys/ip46_utl.h"
#include "sys/ipcmd_utl.h"
#include "sys/tun_offload.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t A(const char *t) { return inet_addr(t); }

TEST(TunPeer, PeerAddressIsTheNetworksFirstOrSecondHost)
{
    const struct {
        const char *a;
        uint32_t n;
        const char *peer;
    } rows[] = {
        {"10.1.2.1", 24, "10.1.2.2"},     {"10.1.2.7", 24, "10.1.2.1"}, {"203.0.113.11", 24, "203.0.113.1"},
        {"10.1.2.7", 32, "10.1.2.7"},     {"10.1.2.6", 32, "10.1.2.7"}, {"10.1.2.1", 32, "10.1.2.3"},
        {"100.64.9.9", 10, "100.64.0.1"}, {"10.0.0.1", 8, "10.0.0.2"},
    };
    for (const auto &r : rows) EXPECT_EQ(ovlyc_tun_peer_addr(A(r.a), r.n), A(r.peer)) << r.a << "/" << r.n;
}

std::mutex g_mu;
std::vector<std::string> g_cmds;
// Forwarding rules the stand-in shell holds: -C answers from it.
std::vector<std::string> g_rules;

int _shell(const char *cmd)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::string c = cmd;
    g_cmds.push_back(c);
    auto rule = [&](const char *op) {
        std::string r = c;
        const size_t at = r.find(op);
        r.replace(at, std::strlen(op), " ");
        const size_t tail = r.find(" > /dev/null");
        if (tail != std::string::npos) r.erase(tail);
        return r;
    };
    if (c.find(" -C ") != std::string::npos) {
        for (const auto &r : g_rules)
            if (r == rule(" -C ")) return 0;
        return 256;
    }
    if (c.find(" -A ") != std::string::npos) g_rules.push_back(rule(" -A "));
    if (c.find(" -D ") != std::string::npos) {
        for (auto it = g_rules.begin(); it != g_rules.end(); ++it)
            if (*it == rule(" -D ")) {
                g_rules.erase(it);
                break;
            }
    }
    return 0;
}

std::vector<std::string> Take()
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::string> v;
    v.swap(g_cmds);
    return v;
}

std::atomic<int> g_seen{0};
std::vector<uint8_t> g_last;

// Keeps the last IPv4 packet the reader hands on. The kernel also speaks on
// a device of its own accord (an IPv6 router solicitation the moment it comes
// up), and a slow reader hands that on after the test has taken its count.
int _take_packet(VBuf *vb)
{
    const uint8_t *p = VBUF_GetData(vb);
    if (vb->length == 0 || (p[0] >> 4) != 4) return 0;
    std::lock_guard<std::mutex> lock(g_mu);
    g_last.assign(p, p + vb->length);
    g_seen++;
    return 0;
}

class TunDevice : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "a TUN device needs root";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        const std::string why = NETNS_EnterNew();
        if (!why.empty()) GTEST_SKIP() << why;
        prev_ = OS_SetCmdRunner(_shell);
        Take();
        g_rules.clear();
        OVLYC_CFG_Clear();
        ASSERT_EQ(OVLYC_MAIN_RcuInit(), 0);
        ASSERT_EQ(OVLYC_RouteInit(), 0);
        OVLYC_RouteClear();
        OVLYC_TUN_SetTransmit(_take_packet);
        ASSERT_EQ(OVLYC_TUN_Init(), 0);
        entered_ = true;
    }
    void TearDown() override
    {
        if (!entered_) return;
        OVLYC_TUN_Close();
        OVLYC_TUN_SetTransmit(nullptr);
        OVLYC_RouteClear();
        OVLYC_CFG_SetFeature(0);
        OS_SetCmdRunner(prev_);
    }
    OsCmdRunner prev_ = nullptr;
    bool entered_ = false;
};

TEST_F(TunDevice, NoDeviceUntilTheFeatureThenAddressRoutesAndClose)
{
    // Without the tunnel feature nothing is opened.
    EXPECT_EQ(_ovlyc_tun_start(A("203.0.113.11"), 24), RC_NOT_INIT);
    EXPECT_FALSE(OVLYC_TUN_IsOpen());
    EXPECT_EQ(if_nametoindex("ovlyc"), 0u);
    EXPECT_TRUE(Take().empty());

    // A static route is installed with the address.
    ASSERT_EQ(OVLYC_RouteAddStatic(A("10.8.0.0"), A("255.255.0.0"), A("203.0.113.9")), 0);
    Take();
    OVLYC_CFG_SetFeature(OVLYC_FEATURE_TUN);
    EXPECT_EQ(_ovlyc_tun_start(A("203.0.113.11"), 24), 0);
    ASSERT_TRUE(OVLYC_TUN_IsOpen());
    EXPECT_NE(if_nametoindex("ovlyc"), 0u);
    EXPECT_STREQ(OVLYC_TUN_GetName(), "ovlyc");
    const std::vector<std::string> up = {
        "ip link set mtu 1380 dev ovlyc",
        "ip link set ovlyc up",
        "iptables -C FORWARD -i ovlyc ! -o ovlyc -j ACCEPT > /dev/null 2>&1",
        "iptables -C FORWARD ! -i ovlyc -o ovlyc -j ACCEPT > /dev/null 2>&1",
        "iptables -t mangle -C PREROUTING -i ovlyc -j MARK --set-mark 0x123 > /dev/null 2>&1",
        "iptables -t nat -C POSTROUTING -m mark --mark 0x123 ! -o ovlyc -j MASQUERADE > /dev/null 2>&1",
        "ip addr add 203.0.113.11 peer 203.0.113.1/24 dev ovlyc",
        "ip route add 10.0.0.0/8 via  203.0.113.1",
        "ip route add 100.71.0.0/16 via  203.0.113.1",
        "ip route add 10.8.0.0/16 via  203.0.113.9",
    };
    EXPECT_EQ(Take(), up);

    // A new address replaces the old one; a reset only clears it.
    EXPECT_EQ(_ovlyc_tun_start(A("203.0.113.1"), 24), 0);
    const std::vector<std::string> moved = {
        "ip addr del 203.0.113.11/24 dev ovlyc",
        "ip route del 10.0.0.0/8",
        "ip route del 100.71.0.0/16",
        "ip addr add 203.0.113.1 peer 203.0.113.2/24 dev ovlyc",
        "ip route add 10.0.0.0/8 via  203.0.113.2",
        "ip route add 100.71.0.0/16 via  203.0.113.2",
        "ip route add 10.8.0.0/16 via  203.0.113.9",
    };
    EXPECT_EQ(Take(), moved);
    EXPECT_EQ(OVLYC_TUN_ClearAddress(), 0);
    EXPECT_EQ(Take().size(), 3u);
    EXPECT_TRUE(OVLYC_TUN_IsOpen());

    // Closing while the reader waits returns well within 7 seconds.
    const auto t0 = std::chrono::steady_clock::now();
    OVLYC_TUN_Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
    EXPECT_FALSE(OVLYC_TUN_IsOpen());
    EXPECT_EQ(if_nametoindex("ovlyc"), 0u);
    EXPECT_EQ(OVLYC_TUN_ClearAddress(), RC_NOT_INIT);
}

TEST_F(TunDevice, ForwardingRulesAreAddedOnceAndRemoved)
{
    OVLYC_CFG_SetFeature(OVLYC_FEATURE_TUN);
    ASSERT_EQ(OVLYC_CFG_SetForward(1), 0);
    ASSERT_EQ(_ovlyc_tun_start(A("203.0.113.11"), 24), 0);
    const std::vector<std::string> rules = {
        "iptables FORWARD -i ovlyc ! -o ovlyc -j ACCEPT",
        "iptables FORWARD ! -i ovlyc -o ovlyc -j ACCEPT",
        "iptables -t mangle PREROUTING -i ovlyc -j MARK --set-mark 0x123",
        "iptables -t nat POSTROUTING -m mark --mark 0x123 ! -o ovlyc -j MASQUERADE",
    };
    EXPECT_EQ(g_rules, rules);
    std::vector<std::string> cmds = Take();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "echo \"1\" > /proc/sys/net/ipv4/ip_forward"), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "iptables -A FORWARD -i ovlyc ! -o ovlyc -j ACCEPT"), cmds.end());
    // Switching on again adds no copy.
    OVLYC_TUN_SetForward(1);
    EXPECT_EQ(g_rules, rules);
    // Closing removes them, and a copy left by an earlier run as well.
    g_rules.push_back(rules[0]);
    OVLYC_TUN_Close();
    EXPECT_TRUE(g_rules.empty());
    ASSERT_EQ(OVLYC_CFG_SetForward(0), 0);
}

TEST_F(TunDevice, ReaderHandsPacketsOnAndDropsShortOnes)
{
    OVLYC_CFG_SetFeature(OVLYC_FEATURE_TUN);
    ASSERT_EQ(_ovlyc_tun_start(A("203.0.113.11"), 24), 0);
    OS_SetCmdRunner(prev_);  // the device is in the test's own namespace
    ASSERT_EQ(system("ip addr add 203.0.113.11 peer 203.0.113.1/24 dev ovlyc && ip link set ovlyc up"), 0);
    OS_SetCmdRunner(_shell);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = A("203.0.113.1");
    const int before = g_seen;
    ASSERT_EQ(sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 5);
    close(s);
    // A bound only a failed run reaches: a busy machine may be slow.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_seen == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(g_seen.load(), before);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ASSERT_EQ(g_last.size(), 33u);
        uint32_t dst;
        std::memcpy(&dst, &g_last[16], 4);
        EXPECT_EQ(dst, A("203.0.113.1"));
    }
    // A received packet is written to the device; a short one is refused.
    std::vector<uint8_t> area(2048);
    std::memcpy(&area[256], g_last.data(), g_last.size());
    VBuf vb{2048, g_last.size(), 256, 0, area.data()};
    EXPECT_EQ(_ovlyc_tun_output(&vb), 33);
    vb.length = 19;
    EXPECT_EQ(_ovlyc_tun_output(&vb), -1);
    // Without the feature nothing is written.
    OVLYC_CFG_SetFeature(0);
    vb.length = 33;
    EXPECT_EQ(_ovlyc_tun_output(&vb), 0);
}

TEST_F(TunDevice, OpenFailureTellsNormalModeAndTheNextAddressTriesAgain)
{
    OVLYC_CFG_SetFeature(OVLYC_FEATURE_TUN);
    OVLYC_TUN_SetOpen([](char *, uint32_t) { return -1; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(_ovlyc_tun_start(A("203.0.113.11"), 24), RC_NOT_INIT);
    // The fixed line, then why (here an opener that sets no error).
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't open tun device, use normal mode\r\n /dev/net/tun: cannot be opened.\r\n");
    EXPECT_FALSE(OVLYC_TUN_IsOpen());
    EXPECT_TRUE(Take().empty());
    OVLYC_TUN_SetOpen(nullptr);
    EXPECT_EQ(_ovlyc_tun_start(A("203.0.113.11"), 24), 0);
    EXPECT_TRUE(OVLYC_TUN_IsOpen());
}

// The far end of one TCP connection, standing in for the transmit path:
// it takes every packet the reader hands on, checks that it is one whole
// packet of the tunnel's MTU with correct checksums, keeps the bytes that
// arrive in order and answers through the device as a receiver would.
struct FarEnd {
    std::mutex mu;
    std::string got;
    uint32_t rcv_nxt = 0;
    bool fin = false;
    uint64_t data_packets = 0, bad = 0;
};
FarEnd *g_far = nullptr;

void _far_reply(const uint8_t *to, uint8_t flags, uint32_t ack, bool mss)
{
    uint8_t area[256 + 64] = {};
    uint8_t *ip = area + 256;
    const uint32_t thl = mss ? 24 : 20;
    uint32_t self, peer;
    std::memcpy(&peer, to + 12, 4);  // the connection's own end
    std::memcpy(&self, to + 16, 4);
    IP46_BuildIPv4Header(ip, 6, self, peer, static_cast<uint16_t>(20 + thl));
    uint8_t *t = ip + 20;
    const uint32_t ihl = (to[0] & 0xF) * 4u;
    std::memcpy(t, to + ihl + 2, 2);  // ports swapped
    std::memcpy(t + 2, to + ihl, 2);
    IP46_PutBe32(t + 4, (flags & 0x02) ? 1000 : 1001);
    IP46_PutBe32(t + 8, ack);
    t[12] = static_cast<uint8_t>((thl / 4) << 4);
    t[13] = flags;
    IP46_PutBe16(t + 14, 65535);
    if (mss) {
        t[20] = 2;
        t[21] = 4;
        IP46_PutBe16(t + 22, 1340);
    }
    const uint16_t c = TCP_Checksum(t, thl, self, peer);
    std::memcpy(t + 16, &c, 2);
    VBuf vb{sizeof(area), 20 + thl, 256, 0, area};
    (void)_ovlyc_tun_output(&vb);
}

int _far_packet(VBuf *vb)
{
    FarEnd &f = *g_far;
    const uint8_t *p = VBUF_GetData(vb);
    const uint32_t n = static_cast<uint32_t>(vb->length);
    std::lock_guard<std::mutex> lock(f.mu);
    if (n < 20 || p[9] != 6) return 0;
    const uint32_t ihl = (p[0] & 0xF) * 4u;
    uint8_t ph[12] = {};
    std::memcpy(ph, p + 12, 8);
    ph[9] = 6;
    IP46_PutBe16(ph + 10, static_cast<uint16_t>(n - ihl));
    if (n > OVLYC_TUN_MTU || IP46_GetBe16(p + 2) != n || RefFoldSum(p, ihl) != 0xFFFF ||
        RefFoldSum(p + ihl, n - ihl, RefFoldSum(ph, 12)) != 0xFFFF) {
        f.bad++;
        return 0;
    }
    const uint8_t *t = p + ihl;
    const uint32_t seq = IP46_GetBe32(t + 4), thl = (t[12] >> 4) * 4u;
    const uint8_t flags = t[13];
    if (flags & 0x02) {
        f.rcv_nxt = seq + 1;
        _far_reply(p, 0x12, f.rcv_nxt, true);
        return 0;
    }
    const uint32_t len = n - ihl - thl;
    if (len > 0) f.data_packets++;
    if (seq == f.rcv_nxt) {
        f.got.append(reinterpret_cast<const char *>(t + thl), len);
        f.rcv_nxt += len;
        if (flags & 0x01) {
            f.rcv_nxt++;
            f.fin = true;
        }
    }
    if (len > 0 || (flags & 0x01)) _far_reply(p, (flags & 0x01) && f.fin ? 0x11 : 0x10, f.rcv_nxt, false);
    return 0;
}

TEST_F(TunDevice, TcpThroughTheReaderLeavesInWholePacketsWithOrWithoutOffloads)
{
    struct Mode {
        const char *name;
        bool refuse;
    } modes[] = {{"offloads granted", false}, {"offloads refused", true}};
    constexpr size_t kBytes = 3u << 20;
    std::string sent(kBytes, '\0');
    for (size_t i = 0; i < kBytes; i++) sent[i] = static_cast<char>((i * 2654435761u) >> 11);
    OVLYC_CFG_SetFeature(OVLYC_FEATURE_TUN);
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        FarEnd far;
        g_far = &far;
        TUNOFF_ForcePlain(m.refuse ? 1 : 0);
        ASSERT_EQ(_ovlyc_tun_start(A("203.0.113.11"), 24), 0);
        TUNOFF_ForcePlain(0);
        // A kernel without offloads (the router's, an emulator's) gets the
        // plain device either way; then only the plain path is checked.
        const int offload = OVLYC_TUN_HasOffload();
        if (m.refuse) {
            EXPECT_EQ(offload, 0);
        }
        OS_SetCmdRunner(prev_);  // the device is in the test's own namespace
        ASSERT_EQ(system("ip addr add 203.0.113.11 peer 203.0.113.1/24 dev ovlyc && ip link set ovlyc up"), 0);
        OS_SetCmdRunner(_shell);
        OVLYC_TUN_SetTransmit(_far_packet);
        const uint64_t reads_before = OVLYC_TUN_ReadCount();

        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        timeval bound{60, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5001);
        to.sin_addr.s_addr = A("203.0.113.1");
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0) << std::strerror(errno);
        size_t off = 0;
        while (off < sent.size()) {
            const ssize_t n = send(s, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            off += static_cast<size_t>(n);
        }
        shutdown(s, SHUT_WR);
        for (int i = 0; i < 6000; i++) {
            {
                std::lock_guard<std::mutex> lock(far.mu);
                if (far.fin) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(s);
        OVLYC_TUN_SetTransmit(_take_packet);
        OVLYC_TUN_Close();
        std::lock_guard<std::mutex> lock(far.mu);
        EXPECT_TRUE(far.fin) << "the connection never ended at the far end";
        EXPECT_EQ(far.got.size(), sent.size());
        EXPECT_TRUE(far.got == sent) << "the bytes differ";
        EXPECT_EQ(far.bad, 0u) << "packets over the MTU or with wrong checksums";
        const uint64_t reads = OVLYC_TUN_ReadCount() - reads_before;
        if (!offload) {
            EXPECT_GE(reads, far.data_packets);
        } else {
            EXPECT_LT(reads, far.data_packets) << "the kernel handed over no runs";
        }
        g_far = nullptr;
    }
}

}  // namespace
