// Batched UDP against what one sendto/recvfrom per datagram would do, with
// every combination of the kernel's calls switched on or off: each receiver
// must get exactly the datagrams addressed to it, in order, byte for byte,
// also when the kernel joins runs of them and they are taken apart again.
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

constexpr uint32_t kAll = UDPB_MMSG_RECV | UDPB_MMSG_SEND | UDPB_SEGMENT | UDPB_GRO;

constexpr Modes kModes[] = {
    {"everything the kernel offers", 0}, {"no joined runs", UDPB_GRO}, {"no segmentation", UDPB_SEGMENT},
    {"no recvmmsg", UDPB_MMSG_RECV},     {"plain calls only", kAll},
};

// A socket on the loopback that takes joined runs where they are on (and
// runs are asked for): its port in *port, whether the kernel joins runs for
// it in *joins.
int _udp_socket(uint16_t *port, bool *joins = nullptr, bool runs = true)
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
    const int joined = runs ? UDPB_EnableGro(s) : 0;
    if (joins) *joins = joined == 1;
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
// comes): their bytes and senders' ports, through UDPB_Recv into rooms of
// size bytes, joined runs taken apart (counted in *runs).
std::vector<std::string> _drain(int fd, size_t want, uint16_t *from_port, uint32_t *runs = nullptr,
                                uint32_t size = UDPB_RUN_MAX)
{
    std::vector<std::string> got;
    std::vector<uint8_t> room(static_cast<size_t>(UDPB_BATCH_MAX) * size);
    while (got.size() < want && _readable(fd, 5000)) {
        UdpBatchMsg m[UDPB_BATCH_MAX];
        for (uint32_t i = 0; i < UDPB_BATCH_MAX; i++) m[i] = {room.data() + i * size, size, 0, 0, 0};
        const int n = UDPB_Recv(fd, m, UDPB_BATCH_MAX);
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; i++) {
            const uint32_t count = UDPB_Datagrams(m[i]);
            EXPECT_GT(count, 0u) << "a run dropped: flags " << m[i].flags;
            if (m[i].seg && runs) ++*runs;
            for (uint32_t k = 0; k < count; k++) {
                uint32_t len = 0;
                const uint8_t *d = UDPB_Datagram(m[i], k, &len);
                got.emplace_back(reinterpret_cast<const char *>(d), len);
            }
            if (from_port) *from_port = m[i].port_net;
        }
    }
    return got;
}

struct Burst {
    const char *name;
    std::vector<std::pair<int, uint32_t>> sends;  // receiver index, length
    bool joins;                                   // some of it arrives as a joined run when both ends can
};

const std::vector<Burst> kBursts = {
    {"one datagram", {{0, 100}}, false},
    {"a run of equal ones with a shorter last", {{0, 1416}, {0, 1416}, {0, 1416}, {0, 1416}, {0, 300}}, true},
    {"a run broken by a longer one", {{0, 500}, {0, 500}, {0, 900}, {0, 500}}, true},
    {"two peers interleaved", {{0, 1416}, {1, 1416}, {0, 1416}, {1, 1416}, {0, 64}}, false},
    {"peer changes mid-run", {{0, 800}, {0, 800}, {1, 800}, {1, 800}, {1, 800}}, true},
    {"a full batch to one peer", std::vector<std::pair<int, uint32_t>>(64, {0, 1416}), true},
    {"an empty datagram inside a run", {{0, 200}, {0, 0}, {0, 200}, {0, 200}}, true},
    {"sizes only growing", {{1, 10}, {1, 20}, {1, 30}, {1, 40}}, false},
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
                bool joins = false;
                const int tx = _udp_socket(&tx_port);
                const int rx[2] = {_udp_socket(&rx_port[0], &joins), _udp_socket(&rx_port[1])};
                if (mode.off & UDPB_GRO) {
                    EXPECT_FALSE(joins) << "runs joined while switched off";
                }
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
                uint32_t runs = 0;
                for (int r = 0; r < 2; r++) {
                    uint16_t from = 0;
                    EXPECT_EQ(_drain(rx[r], want[r].size(), &from, &runs), want[r]) << "receiver " << r;
                    if (!want[r].empty()) {
                        EXPECT_EQ(from, tx_port);
                    }
                }
                // Runs are joined exactly where the sender segmented them and
                // the receiver asked for them (a kernel without the option
                // joins none).
                const bool segmented =
                    (UDPB_Features() & (UDPB_MMSG_SEND | UDPB_SEGMENT)) == (UDPB_MMSG_SEND | UDPB_SEGMENT);
                EXPECT_EQ(runs > 0, b.joins && joins && segmented) << runs << " runs";
                // The calls that were on are still on: none was found missing.
                EXPECT_EQ(UDPB_Features() | mode.off, kAll);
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
            // Rooms smaller than a run are for a socket that takes no runs.
            const int rx = _udp_socket(&rx_port, nullptr, false);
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
            const std::vector<std::string> got = _drain(rx, 3, nullptr, nullptr, 2048);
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

TEST(UdpBatch, AJoinedRunIsCutAtItsSizeAndOneThatCannotBeIsDroppedWhole)
{
    struct Case {
        const char *name;
        uint32_t len, cap, seg;
        uint16_t flags;
        std::vector<uint32_t> want;  // the lengths of the datagrams taken out
    };
    const Case cases[] = {
        {"one datagram", 100, 2048, 0, 0, {100}},
        {"one datagram cut to its room, as recvfrom cuts it", 2048, 2048, 0, UDPB_RX_CUT, {2048}},
        {"a run with a shorter last", 5964, 65536, 1416, 0, {1416, 1416, 1416, 1416, 300}},
        {"a run of whole ones", 2832, 65536, 1416, 0, {1416, 1416}},
        {"a run of one short one", 100, 65536, 1416, 0, {100}},
        {"one-byte datagrams", 5, 65536, 1, 0, {1, 1, 1, 1, 1}},
        {"a run cut short", 3000, 3000, 1416, UDPB_RX_CUT, {}},
        {"a run without a readable size", 2832, 65536, 0, UDPB_RX_ODD, {}},
        {"a size note beside an unreadable one", 2832, 65536, 1416, UDPB_RX_ODD, {}},
        {"an empty run", 0, 65536, 1416, 0, {}},
        {"a run longer than its room", 70000, 65536, 1416, 0, {}},
    };
    std::vector<uint8_t> bytes(70000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpBatchMsg m{bytes.data(), c.cap, c.len, 0, 0, c.flags, c.seg};
        const uint32_t n = UDPB_Datagrams(m);
        ASSERT_EQ(n, c.want.size());
        uint32_t off = 0;
        for (uint32_t k = 0; k < n; k++) {
            uint32_t len = 0;
            const uint8_t *d = UDPB_Datagram(m, k, &len);
            EXPECT_EQ(len, c.want[k]) << "datagram " << k;
            EXPECT_EQ(d, bytes.data() + off) << "datagram " << k;
            off += len;
        }
    }

    // The same from the kernel: a run longer than the room is cut, flagged,
    // and taken for nothing; the datagram after it arrives whole. With joined
    // runs switched off each datagram of the run fits and arrives alone.
    const std::string why = NETNS_RunInNew([] {
        for (const Modes &mode : {kModes[0], kModes[1]}) {
            SCOPED_TRACE(mode.name);
            UDPB_Disable(mode.off);
            uint16_t tx_port = 0, rx_port = 0;
            bool joins = false;
            const int tx = _udp_socket(&tx_port);
            const int rx = _udp_socket(&rx_port, &joins);
            ASSERT_GE(tx, 0);
            ASSERT_GE(rx, 0);
            std::vector<std::string> data;
            for (uint32_t i = 0; i < 5; i++) data.push_back(_payload(i < 4 ? 1416 : 300, i));
            data.push_back(_payload(700, 9));
            std::vector<UdpBatchMsg> msgs;
            for (std::string &d : data)
                msgs.push_back({reinterpret_cast<uint8_t *>(d.data()), 0, static_cast<uint32_t>(d.size()),
                                htonl(INADDR_LOOPBACK), rx_port});
            ASSERT_EQ(UDPB_Send(tx, msgs.data(), static_cast<uint32_t>(msgs.size())), 6);
            std::vector<std::string> got;
            uint32_t dropped = 0;
            std::vector<uint8_t> room(4 * 3000);
            while (got.size() + (dropped ? 5 : 0) < 6 && _readable(rx, 5000)) {
                UdpBatchMsg m[4];
                for (uint32_t i = 0; i < 4; i++) m[i] = {room.data() + i * 3000, 3000, 0, 0, 0};
                const int n = UDPB_Recv(rx, m, 4);
                ASSERT_GE(n, 0);
                for (int i = 0; i < n; i++) {
                    const uint32_t count = UDPB_Datagrams(m[i]);
                    if (count == 0) {
                        EXPECT_EQ(m[i].flags, UDPB_RX_CUT);
                        EXPECT_EQ(m[i].seg, 1416u);
                        dropped++;
                    }
                    for (uint32_t k = 0; k < count; k++) {
                        uint32_t len = 0;
                        const uint8_t *d = UDPB_Datagram(m[i], k, &len);
                        got.emplace_back(reinterpret_cast<const char *>(d), len);
                    }
                }
            }
            if (joins && (UDPB_Features() & UDPB_SEGMENT)) {
                EXPECT_EQ(dropped, 1u);
                EXPECT_EQ(got, std::vector<std::string>{data[5]});
            } else {
                EXPECT_EQ(dropped, 0u);
                EXPECT_EQ(got, data);
            }
            close(tx);
            close(rx);
        }
        UDPB_Disable(0);
    });
    if (!why.empty()) GTEST_SKIP() << why;
}
