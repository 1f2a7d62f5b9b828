// The UDP relay against a real local UDP server on loopback: one socket per
// user address for 60 seconds, answers through the node that forwarded
// last, inner answers from the address the user sent to, and only
// published destinations reached.
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_udp_relay.h"

#include "link_stub.h"

#include "framework/dm_mng.h"
#include "sys/ip46_utl.h"
#include "sys/socket_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace {

using namespace linkstub;

// Gives 0 for every name, so no test waits for a real name lookup. SetUp installs it and TearDown
// takes it out again.
uint32_t _no_lookup(const char *) { return 0; }

const uint32_t kNodeAddr = Ip("198.51.100.21");
// Ports are kept in network order like the addresses, because the tests copy them into packets and
// compare them with header bytes without converting.
const uint16_t kNodePort = htons(16002);
const uint32_t kUser = Ip("198.51.100.50");
const uint16_t kUserPort = htons(4000);

// A UDP server on 127.0.0.1 at an ephemeral port.
struct Server {
    int fd = -1;
    uint16_t port = 0;  // network order
    Server()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one;
        // getsockname then reads it back into the same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = a.sin_port;
    }
    ~Server() { close(fd); }
    // One datagram within a second: its text and the sender's port.
    std::string Recv(uint16_t *from_port)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return "<none>";
        char buf[256];
        sockaddr_in a{};
        socklen_t l = sizeof(a);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&a), &l);
        *from_port = a.sin_port;
        // Kept for Reply, which has no address of its own. This is the relay's local socket, not
        // the user.
        last = a;
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Answers whoever sent the datagram Recv read last, so a Recv must have succeeded before it.
    void Reply(const std::string &text)
    {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&last), sizeof(last));
    }
    sockaddr_in last{};
};

// Waits up to a second for a reply to cross loopback, so that the following ovlyc_ur_answer finds
// it. With a negative fd poll ignores the entry and the result is false after the timeout.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

// A type 7 datagram as the link layer hands it on: a 32-byte header, opened.
Bytes Type7(uint32_t dst, uint16_t dport, uint16_t field, const std::string &body)
{
    // Sized once: GCC 12 misreads an insert after the header as writing past it.
    Bytes d(32 + body.size(), 0);
    d[0] = 7;
    d[1] = 8 | 0x20 | 0x40;
    // Address, port and field go in as they are, at offsets 16, 20 and 22. They must already be in
    // network order, and the replies are checked at the same offsets.
    std::memcpy(&d[16], &dst, 4);
    std::memcpy(&d[20], &dport, 2);
    std::memcpy(&d[22], &field, 2);
    std::copy(body.begin(), body.end(), d.begin() + 32);
    return d;
}

// Builds 20 bytes of IPv4 header, 8 of UDP header and the body at offset 28. For "hello" that
// makes a packet of 33 bytes with a UDP length of 13.
Bytes InnerUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string &body)
{
    Bytes p(28 + body.size(), 0);
    IP46_FillIPv4Header(p.data(), 17, src, dst, static_cast<uint16_t>(p.size()));
    // The IPv4 checksum covers only the first 20 bytes, so the ports and body written below do not
    // spoil it. The UDP checksum stays 0, which in IPv4 means that none was computed.
    IP46_SetIPv4CheckSum(p.data());
    const uint16_t ulen = htons(static_cast<uint16_t>(8 + body.size()));
    std::memcpy(&p[20], &sport, 2);
    std::memcpy(&p[22], &dport, 2);
    std::memcpy(&p[24], &ulen, 2);
    std::memcpy(&p[28], body.data(), body.size());
    return p;
}

// What the node received: the bytes behind the 24-byte header, and the
// header's opened fields 16-23.
struct Sent {
    Bytes header;
    Bytes body;
};
// Takes the last send the link stub recorded, opens the first 24 bytes of a copy with the stub's
// key and splits it there. With no send, or one under 24 bytes, both parts are empty, so check the
// header's size before indexing it.
Sent LastSent()
{
    auto s = CallsOf("pnt_send_to");
    if (s.empty()) return {};
    Bytes d = s.back().data;
    if (d.size() < 24) return {};
    OVLYC_LINK_UnscrambleHeader(d.data(), 24, S().key);
    return {Bytes(d.begin(), d.begin() + 24), Bytes(d.begin() + 24, d.end())};
}

// Each test gets a new fixture object and so its own server. The server is a member and is bound
// before SetUp runs, which is why SetUp can already publish its port under the rule "echo".
class UdpRelay : public testing::Test {
protected:
    void SetUp() override
    {
        DM_MNG_Init();
        Install();
        S().vid = htonl(1234567);
        S().tun_ip = Ip("203.0.113.2");
        OVLYC_RES_SetLookup(_no_lookup);
        ASSERT_EQ(OVLYC_UDPRULE_Init(), 0);
        OVLYC_PORTRULE_Clear();
        OVLYC_HOSTFWD_Reset();
        OVLYC_CFG_SetFeature(0);
        // Time stands still unless a test moves g_now, so expiry can be checked without waiting.
        // The clock is installed before the relay is initialised.
        g_now = 1000 * OVLYC_MAIN_PerSec();
        OVLYC_MAIN_SetClock([] { return g_now.load(); });
        ASSERT_EQ(OVLYC_UR_Init(), 0);
        OVLYC_UR_Clear();
        // The rule takes its port in host order, while srv.port is in network order.
        ASSERT_EQ(OVLYC_UDPRULE_Set("echo", "127.0.0.1", ntohs(srv.port)), 0);
        ASSERT_EQ(OVLYC_UDPRULE_SetEnable("echo", 1), 0);
    }
    void TearDown() override
    {
        // Entries, rules and settings belong to the process rather than to the fixture, so they
        // are emptied here for whichever test runs next.
        OVLYC_UR_Clear();
        OVLYC_PORTRULE_Clear();
        OVLYC_HOSTFWD_Reset();
        OVLYC_CFG_SetFeature(0);
        OVLYC_RES_SetLookup(nullptr);
    }
    // Sends one datagram as if kNodeAddr had forwarded it for the user, and returns the relay's
    // result code. The field 0xABCD is a marker that must come back in the answer.
    int Link(uint32_t dst, uint16_t dport, const std::string &body, uint32_t user = kUser, uint16_t uport = kUserPort)
    {
        Buf b(Type7(dst, dport, htons(0xABCD), body));
        return OVLYC_UR_InputLink(kNodeAddr, kNodePort, user, uport, &b.vb);
    }
    Server srv;
    // Static, because the clock lambda in SetUp captures nothing and can only reach storage that
    // is not tied to an object.
    static inline std::atomic<uint64_t> g_now{0};  // read by "ovlyc_main" too
};

TEST_F(UdpRelay, LinkDatagramsShareASocketAndAnswersGoBackThroughTheNode)
{
    const uint32_t lo = Ip("127.0.0.1");
    ASSERT_EQ(Link(lo, srv.port, "one"), 0);
    ASSERT_EQ(Link(lo, srv.port, "two"), 0);
    uint16_t p1 = 0, p2 = 0;
    EXPECT_EQ(srv.Recv(&p1), "one");
    EXPECT_EQ(srv.Recv(&p2), "two");
    EXPECT_EQ(p1, p2) << "one local socket per user address and port";
    EXPECT_EQ(OVLYC_UR_Count(), 1u);

    srv.Reply("pong");
    // The test drives the answer path by hand: it finds the entry's socket, waits until the reply
    // is there and then has the relay read it.
    const int fd = ovlyc_ur_socket(kUser, kUserPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Readable(fd));
    EXPECT_GT(ovlyc_ur_answer(kUser, kUserPort), 0);
    auto calls = CallsOf("pnt_send_to");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].addr, kNodeAddr);
    EXPECT_EQ(calls[0].port, kNodePort);
    const Sent s = LastSent();
    ASSERT_EQ(s.header.size(), 24u);
    EXPECT_EQ(s.header[0] & 0x0F, 7);
    uint32_t a;
    uint16_t port, field;
    std::memcpy(&a, &s.header[16], 4);
    std::memcpy(&port, &s.header[20], 2);
    std::memcpy(&field, &s.header[22], 2);
    // The answer names the user it is for, not the server it came from, so the node can pass it
    // on.
    EXPECT_EQ(a, kUser);
    EXPECT_EQ(port, kUserPort);
    EXPECT_EQ(field, htons(0xABCD));
    EXPECT_EQ(std::string(s.body.begin(), s.body.end()), "pong");
    EXPECT_EQ(ovlyc_ur_answer(kUser, kUserPort), 0) << "nothing more to read";
}

TEST_F(UdpRelay, OnlyAnEnabledRulesTargetIsReached)
{
    // The first call has the right address with a wrong port, the second the right port with a
    // wrong address. Both parts must match the rule.
    EXPECT_EQ(Link(Ip("127.0.0.1"), htons(9), "x"), RC_NO_PERMIT);
    EXPECT_EQ(Link(Ip("10.1.2.3"), srv.port, "x"), RC_NO_PERMIT);
    ASSERT_EQ(OVLYC_UDPRULE_SetEnable("echo", 0), 0);
    EXPECT_EQ(Link(Ip("127.0.0.1"), srv.port, "x"), RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_UR_Count(), 0u);
    // The rule is still disabled here, yet the result is RC_ERROR and not RC_NO_PERMIT: a missing
    // sender is found before the rules are asked.
    EXPECT_EQ(Link(Ip("127.0.0.1"), srv.port, "x", 0, 0), RC_ERROR) << "no first sender";
    // 20 bytes cannot hold the 32-byte header.
    Buf shortdg(Bytes(20, 7));
    EXPECT_EQ(OVLYC_UR_InputLink(kNodeAddr, kNodePort, kUser, kUserPort, &shortdg.vb), RC_ERROR);
}

TEST_F(UdpRelay, EntriesExpireSixtySecondsAfterCreation)
{
    const uint32_t lo = Ip("127.0.0.1");
    ASSERT_EQ(Link(lo, srv.port, "a"), 0);
    uint16_t p1 = 0, p2 = 0;
    EXPECT_EQ(srv.Recv(&p1), "a");
    // At 59 seconds the entry still lives and carries "b". Two seconds later it is 61 seconds old,
    // though its last datagram is only 2 seconds old, and it goes.
    g_now += 59 * OVLYC_MAIN_PerSec();
    ASSERT_EQ(Link(lo, srv.port, "b"), 0);
    EXPECT_EQ(OVLYC_UR_Expire(), 0);
    g_now += 2 * OVLYC_MAIN_PerSec();
    EXPECT_EQ(OVLYC_UR_Expire(), 1) << "traffic does not extend an entry";
    EXPECT_EQ(OVLYC_UR_Count(), 0u);
    // "b" reached the server's queue before the relay's socket was closed, so it has to be read
    // before "c".
    EXPECT_EQ(srv.Recv(&p2), "b");
    ASSERT_EQ(Link(lo, srv.port, "c"), 0);
    EXPECT_EQ(srv.Recv(&p2), "c");
    EXPECT_NE(p1, p2) << "a new socket after the expiry";
}

TEST_F(UdpRelay, InnerUdpOnlyWhileAnnouncedAndAnsweredFromTheRequestedAddress)
{
    // The user asks for this address, but the server listens on 127.0.0.1. The relay has to change
    // the destination on the way in and put this address back as the source on the way out.
    const uint32_t asked = Ip("203.0.113.9");
    Bytes pkt = InnerUdp(kUser, kUserPort, asked, srv.port, "hello");
    {
        Buf b(pkt);
        EXPECT_EQ(OVLYC_UR_InputInner(kNodeAddr, kNodePort, &b.vb), RC_NO_PERMIT) << "not announced";
    }
    OVLYC_CFG_SetFeature(0x20);
    OVLYC_HOSTFWD_SetFlag(OVLYC_HOSTFWD_IP, 1);
    {
        Buf b(pkt);
        EXPECT_EQ(OVLYC_UR_InputInner(kNodeAddr, kNodePort, &b.vb), 0);
    }
    uint16_t from = 0;
    EXPECT_EQ(srv.Recv(&from), "hello");
    srv.Reply("world!");
    ASSERT_TRUE(Readable(ovlyc_ur_socket(kUser, kUserPort)));
    EXPECT_GT(ovlyc_ur_answer(kUser, kUserPort), 0);
    const Sent s = LastSent();
    // An inner packet is answered with type 6 and a whole IPv4 packet as the body, where a link
    // datagram gets type 7 and the bare payload.
    ASSERT_EQ(s.header[0] & 0x0F, 6);
    ASSERT_EQ(s.body.size(), 28u + 6u);
    const uint8_t *ip = s.body.data();
    // Summing a header together with its own checksum field gives 0 when the checksum is right.
    EXPECT_EQ(IP46_CheckSum(ip, 20), 0) << "a valid IPv4 header checksum";
    EXPECT_EQ(ip[9], 17);
    uint32_t src, dst;
    std::memcpy(&src, ip + 12, 4);
    std::memcpy(&dst, ip + 16, 4);
    EXPECT_EQ(src, asked);
    EXPECT_EQ(dst, kUser);
    uint16_t sport, dport, ulen, sum;
    std::memcpy(&sport, ip + 20, 2);
    std::memcpy(&dport, ip + 22, 2);
    std::memcpy(&ulen, ip + 24, 2);
    std::memcpy(&sum, ip + 26, 2);
    EXPECT_EQ(sport, srv.port);
    EXPECT_EQ(dport, kUserPort);
    // 8 bytes of UDP header and the 6 of "world!".
    EXPECT_EQ(ntohs(ulen), 14);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(std::string(s.body.begin() + 28, s.body.end()), "world!");
    // A packet without a UDP header is dropped.
    Buf bad(Ipv4(kUser, asked, 24, 17));
    EXPECT_EQ(OVLYC_UR_InputInner(kNodeAddr, kNodePort, &bad.vb), RC_ERROR);
}

TEST_F(UdpRelay, InnerUdpFragmentsAreDropped)
{
    OVLYC_CFG_SetFeature(0x20);
    OVLYC_HOSTFWD_SetFlag(OVLYC_HOSTFWD_IP, 1);
    // Flags and offset word: more fragments; a later fragment whose first
    // bytes look like a UDP header to the server's port; a middle one.
    for (const uint16_t frag : {uint16_t{0x2000}, uint16_t{185}, uint16_t{0x2000 | 185}}) {
        Bytes pkt = InnerUdp(kUser, kUserPort, Ip("203.0.113.9"), srv.port, "part");
        // The offset counts units of 8 bytes, so 185 stands for byte 1480. 0x2000 is the
        // more-fragments bit, and the third value, 0x20B9, has both.
        const uint16_t word = htons(frag);
        std::memcpy(&pkt[6], &word, 2);
        // The changed word is covered by the header checksum. With it renewed, the fragment word
        // is the only thing left to refuse the packet for.
        IP46_SetIPv4CheckSum(pkt.data());
        Buf b(pkt);
        EXPECT_EQ(OVLYC_UR_InputInner(kNodeAddr, kNodePort, &b.vb), RC_ERROR) << frag;
    }
    EXPECT_EQ(OVLYC_UR_Count(), 0u) << "no socket for a fragment";
    // Don't-fragment alone is a whole datagram.
    Bytes pkt = InnerUdp(kUser, kUserPort, Ip("203.0.113.9"), srv.port, "whole");
    // 0x4000 leaves the more-fragments bit and all 13 offset bits at 0.
    const uint16_t df = htons(0x4000);
    std::memcpy(&pkt[6], &df, 2);
    IP46_SetIPv4CheckSum(pkt.data());
    Buf b(pkt);
    EXPECT_EQ(OVLYC_UR_InputInner(kNodeAddr, kNodePort, &b.vb), 0);
    uint16_t from = 0;
    EXPECT_EQ(srv.Recv(&from), "whole");
}

}  // namespace
