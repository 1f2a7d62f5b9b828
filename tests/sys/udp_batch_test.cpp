// Batched UDP against what one sendto/recvfrom per datagram would do, with
// every combination of the kernel's calls switched on or off: each receiver
// must get exactly the datagrams addressed to it, in order, byte for byte.
#include "sys/udp_batch.h"

#include "common/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Modes {
    const char *name;
    uint32_t off;  // feature bits switched off
};

constexpr Modes kModes[] = {
    {"everything the kernel offers", 0},
    {"no segmentation", UDPB_SEGMENT},
    {"no recvmmsg", UDPB_MMSG_RECV},
    {"plain calls only", UDPB_MMSG_RECV | UDPB_MMSG_SEND | UDPB_SEGMENT},
};

int _udp_socket(uint16_t *port)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return -1;
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    *port = a.sin_port;
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    return s;
}

bool _readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

std::string _payload(uint32_t len, uint32_t seed)
{
    std::string s(len, '\0');
    for (uint32_t i = 0; i < len; i++) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

// Everything that arrives on fd until want datagrams came (or nothing more
// comes): their bytes and senders' ports, through UDPB_Recv.
std::vector<std::string> _drain(int fd, size_t want, uint16_t *from_port)
{
    std::vector<std::string> got;
    std::vector<uint8_t> room(UDPB_BATCH_MAX * 2048);
    while (got.size() < want && _readable(fd, 5000)) {
        UdpBatchMsg m[UDPB_BATCH_MAX];
        for (uint32_t i = 0; i < UDPB_BATCH_MAX; i++) m[i] = {room.data() + i * 2048, 2048, 0, 0, 0};
        const int n = UDPB_Recv(fd, m, UDPB_BATCH_MAX);
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; i++) {
            got.emplace_back(reinterpret_cast<char *>(m[i].data), m[i].len);
            if (from_port) *from_port = m[i].port_net;
        }
    }
    return got;
}

struct Burst {
    const char *name;
    std::vector<std::pair<int, uint32_t>> sends;  // receiver index, length
};

const std::vector<Burst> kBursts = {
    {"one datagram", {{0, 100}}},
    {"a run of equal ones with a shorter last", {{0, 1416}, {0, 1416}, {0, 1416}, {0, 1416}, {0, 300}}},
    {"a run broken by a longer one", {{0, 500}, {0, 500}, {0, 900}, {0, 500}}},
    {"two peers interleaved", {{0, 1416}, {1, 1416}, {0, 1416}, {1, 1416}, {0, 64}}},
    {"peer changes mid-run", {{0, 800}, {0, 800}, {1, 800}, {1, 800}, {1, 800}}},
    {"a full batch to one peer", std::vector<std::pair<int, uint32_t>>(64, {0, 1416})},
    {"an empty datagram inside a run", {{0, 200}, {0, 0}, {0, 200}, {0, 200}}},
    {"sizes only growing", {{1, 10}, {1, 20}, {1, 30}, {1, 40}}},
};

}  // namespace

TEST(UdpBatch, EveryReceiverGetsItsDatagramsInOrderWhateverTheKernelOffers)
{
    const std::string why = NETNS_RunInNew([] {
        for (const Modes &mode : kModes) {
            UDPB_Disable(mode.off);
            for (const Burst &b : kBursts) {
                SCOPED_TRACE(std::string(mode.name) + ": " + b.name);
                uint16_t tx_port = 0, rx_port[2] = {};
                const int tx = _udp_socket(&tx_port);
                const int rx[2] = {_udp_socket(&rx_port[0]), _udp_socket(&rx_port[1])};
                ASSERT_GE(tx, 0);
                ASSERT_GE(rx[0], 0);
                ASSERT_GE(rx[1], 0);
                std::vector<std::string> data, want[2];
                data.reserve(b.sends.size());
                for (size_t i = 0; i < b.sends.size(); i++) data.push_back(_payload(b.sends[i].second, i));
                std::vector<UdpBatchMsg> msgs;
                for (size_t i = 0; i < b.sends.size(); i++) {
                    const int to = b.sends[i].first;
                    msgs.push_back({reinterpret_cast<uint8_t *>(data[i].data()), 0,
                                    static_cast<uint32_t>(data[i].size()), htonl(INADDR_LOOPBACK), rx_port[to]});
                    want[to].push_back(data[i]);
                }
                EXPECT_EQ(UDPB_Send(tx, msgs.data(), static_cast<uint32_t>(msgs.size())),
                          static_cast<int>(msgs.size()));
                for (int r = 0; r < 2; r++) {
                    uint16_t from = 0;
                    EXPECT_EQ(_drain(rx[r], want[r].size(), &from), want[r]) << "receiver " << r;
                    if (!want[r].empty()) {
                        EXPECT_EQ(from, tx_port);
                    }
                }
                // The calls that were on are still on: none was found missing.
                EXPECT_EQ(UDPB_Features() | mode.off,
                          static_cast<uint32_t>(UDPB_MMSG_RECV | UDPB_MMSG_SEND | UDPB_SEGMENT));
                close(tx);
                close(rx[0]);
                close(rx[1]);
            }
        }
        UDPB_Disable(0);
    });
    if (!why.empty()) GTEST_SKIP() << why;
}

TEST(UdpBatch, RefusedDatagramIsPassedOverLongOnesAreCutAndNothingWaitingGivesZero)
{
    const std::string why = NETNS_RunInNew([] {
        for (const Modes &mode : kModes) {
            SCOPED_TRACE(mode.name);
            UDPB_Disable(mode.off);
            uint16_t tx_port = 0, rx_port = 0;
            const int tx = _udp_socket(&tx_port);
            const int rx = _udp_socket(&rx_port);
            ASSERT_GE(tx, 0);
            ASSERT_GE(rx, 0);
            UdpBatchMsg none[2] = {};
            uint8_t room[2][64];
            none[0] = {room[0], 64, 0, 0, 0};
            none[1] = {room[1], 64, 0, 0, 0};
            EXPECT_EQ(UDPB_Recv(rx, none, 2), 0);

            // The broadcast address without SO_BROADCAST: the kernel refuses
            // that one datagram (EACCES), the ones around it still go.
            std::string a = _payload(300, 1), big = _payload(3000, 2), c = _payload(300, 3);
            UdpBatchMsg msgs[4] = {
                {reinterpret_cast<uint8_t *>(a.data()), 0, 300, htonl(INADDR_LOOPBACK), rx_port},
                {reinterpret_cast<uint8_t *>(a.data()), 0, 300, htonl(INADDR_BROADCAST), rx_port},
                {reinterpret_cast<uint8_t *>(big.data()), 0, 3000, htonl(INADDR_LOOPBACK), rx_port},
                {reinterpret_cast<uint8_t *>(c.data()), 0, 300, htonl(INADDR_LOOPBACK), rx_port},
            };
            EXPECT_EQ(UDPB_Send(tx, msgs, 4), 3);
            const std::vector<std::string> got = _drain(rx, 3, nullptr);
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[0], a);
            EXPECT_EQ(got[1], big.substr(0, 2048));  // cut to the room given
            EXPECT_EQ(got[2], c);
            close(tx);
            close(rx);
        }
        UDPB_Disable(0);
    });
    if (!why.empty()) GTEST_SKIP() << why;
}
