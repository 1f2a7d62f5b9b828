// TUN offloads: runs cut back into the packets a plain device would give,
// checked against the textbook checksum; refusals of what cannot be a
// packet; and a real TCP transfer between two namespaces through a device
// with offloads and one without, bridged by the cutting code, beside the
// same transfer with the offloads refused.
#include "sys/tun_offload.h"

#include "common/netns.h"
#include "common/ref_checksum.h"
#include "common/tun_pump.h"
#include "sys/ip46_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// kRoom is the head room kept in front of a packet, and kArea is the whole scratch block including
// it. That leaves 2048 - 256 = 1792 bytes for a segment, enough for the 52 + 1328 = 1380 used
// here.
constexpr uint32_t kRoom = 256;
constexpr uint32_t kArea = 2048;

// A TCP/IPv4 run as the kernel hands it over with TSO: headers of a packet
// whose payload is payload bytes, flags as given, the TCP checksum field
// holding only the pseudo-header's sum (as with NEEDS_CSUM).
std::vector<uint8_t> _run(uint32_t payload, uint8_t flags, uint32_t tcp_opts = 12)
{
    // With the default 12 option bytes the TCP header is 32 bytes long, so the payload starts at
    // 20 + 32 = 52, the offset used throughout these tests.
    const uint32_t thl = 20 + tcp_opts;
    std::vector<uint8_t> p(20 + thl + payload);
    p[0] = 0x45;
    // The length field has 16 bits, so a larger packet gets 0. The longest run used here, 52 +
    // 65483 = 65535, just fits.
    IP46_PutBe16(&p[2], static_cast<uint16_t>(p.size() > 0xFFFF ? 0 : p.size()));
    IP46_PutBe16(&p[4], 0xFFFE);  // wraps during the run
    p[6] = 0x40;                  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {10, 9, 8, 1}, dst[4] = {10, 9, 8, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    IP46_PutBe16(&p[20], 40000);
    IP46_PutBe16(&p[22], 5201);
    // The wrap comes after 4096 bytes: with 1328-byte segments the fifth starts at offset 5312 and
    // must carry sequence number 5312 - 4096 = 1216.
    IP46_PutBe32(&p[24], 0xFFFFF000u);  // the sequence wraps too
    IP46_PutBe32(&p[28], 77);
    // The upper four bits count 32-bit words: 32 / 4 = 8 gives 0x80.
    p[32] = static_cast<uint8_t>((thl / 4) << 4);
    p[33] = flags;
    IP46_PutBe16(&p[34], 501);
    for (uint32_t i = 0; i < tcp_opts; i++) p[40 + i] = 1;  // NOPs
    // The pattern repeats only every 256 bytes, and 1328 is no multiple of that, so segments that
    // are swapped or repeated show up in the comparison.
    for (uint32_t i = 0; i < payload; i++) p[20 + thl + i] = static_cast<uint8_t>(i * 7 + 3);
    // Both checksum fields are still zero at this point. Tests that need something in them fill
    // them in afterwards.
    return p;
}

struct Collected {
    std::vector<std::vector<uint8_t>> pkts;
};

void _collect(void *ctx, uint8_t *block, uint32_t capacity, uint32_t offset, uint32_t len)
{
    // Every packet has to stay inside its block and keep the full head room in front, so that a
    // consumer could prepend its own headers. The bytes are copied at once because the block
    // belongs to the splitter and its caller.
    EXPECT_LE(offset + len, capacity);
    EXPECT_GE(offset, kRoom);
    static_cast<Collected *>(ctx)->pkts.emplace_back(block + offset, block + offset + len);
}

uint32_t _tcp_ref_sum(const std::vector<uint8_t> &p)
{
    // Sums the pseudo-header and then the segment with its stored checksum included; a correct
    // packet folds to 0xFFFF. The protocol is taken from the packet, so the same check serves UDP.
    // The length comes from the vector, not from the header under test.
    const uint32_t ihl = (p[0] & 0xF) * 4u, tl = static_cast<uint32_t>(p.size()) - ihl;
    uint8_t ph[12] = {};
    std::memcpy(ph, &p[12], 8);
    ph[9] = p[9];
    IP46_PutBe16(ph + 10, static_cast<uint16_t>(tl));
    return RefFoldSum(&p[ihl], tl, RefFoldSum(ph, 12));
}

// Splits packet p (held with head room in a block of its own) as the reader would.
int _split(const TunOffHdr &h, std::vector<uint8_t> p, Collected *out, uint32_t scratch_cap = kArea)
{
    // The blocks are exactly as large as the sizes passed on, with no slack behind them, so a
    // memory checker would notice a write past the end.
    std::vector<uint8_t> block(kRoom + p.size());
    std::memcpy(block.data() + kRoom, p.data(), p.size());
    std::vector<uint8_t> scratch(scratch_cap);
    return TUNOFF_Split(h, block.data(), static_cast<uint32_t>(block.size()), kRoom, static_cast<uint32_t>(p.size()),
                        scratch.data(), scratch_cap, kRoom, _collect, out);
}

}  // namespace

TEST(TunOffload, RunsAreCutIntoWholePacketsWithTheirOwnHeadersAndChecksums)
{
    // want is the payload divided by mss, rounded up: 3 * 1328 + 7 gives three full segments and
    // one of 7 bytes, and 100 / 7 gives fourteen full ones and one of 2 bytes.
    struct Case {
        const char *name;
        uint32_t payload, mss;
        uint8_t flags;
        uint32_t want;
    } cases[] = {
        {"three and a bit", 3 * 1328 + 7, 1328, 0x18 | 0x80 | 0x01, 4},  // PSH ACK CWR FIN
        {"exactly two", 2 * 1328, 1328, 0x18, 2},
        {"less than one", 500, 1328, 0x19, 1},
        {"the kernel's longest", 65535 - 52, 1328, 0x10, (65535 - 52 + 1327) / 1328},
        {"small segments", 100, 7, 0x18, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> run = _run(c.payload, c.flags);
        // 52 is the length of the headers to repeat. The checksum covers everything from byte 20
        // on and its field lies 16 bytes further, at byte 36.
        const TunOffHdr h{TUNOFF_NEEDS_CSUM, TUNOFF_GSO_TCPV4, 52, static_cast<uint16_t>(c.mss), 20, 16};
        Collected got;
        ASSERT_EQ(_split(h, run, &got), static_cast<int>(c.want));
        ASSERT_EQ(got.pkts.size(), c.want);
        // Besides collecting the payload, its size before each append is the stream offset at
        // which the next segment must start.
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < got.pkts.size(); i++) {
            const std::vector<uint8_t> &s = got.pkts[i];
            const bool last = i + 1 == got.pkts.size();
            ASSERT_GE(s.size(), 52u);
            EXPECT_EQ(IP46_GetBe16(&s[2]), s.size());
            EXPECT_EQ(IP46_GetBe16(&s[4]), static_cast<uint16_t>(0xFFFE + i));
            EXPECT_EQ(RefFoldSum(s.data(), 20), 0xFFFFu) << "IP header checksum of segment " << i;
            EXPECT_EQ(_tcp_ref_sum(s), 0xFFFFu) << "TCP checksum of segment " << i;
            EXPECT_EQ(IP46_GetBe32(&s[24]), 0xFFFFF000u + static_cast<uint32_t>(joined.size()));
            EXPECT_EQ(std::memcmp(&s[40], &run[40], 12), 0) << "options travel in every segment";
            // A FIN on an earlier segment would end the stream before the rest of the data. A run
            // that gives a single segment is first and last at once and keeps all its flags.
            EXPECT_EQ(s[33] & 0x09, last ? c.flags & 0x09 : 0) << "FIN and PSH only on the last";
            EXPECT_EQ(s[33] & 0x80, i == 0 ? c.flags & 0x80 : 0) << "CWR only on the first";
            EXPECT_EQ(s[33] & 0x10, c.flags & 0x10);
            EXPECT_LE(s.size() - 52, c.mss);
            joined.insert(joined.end(), s.begin() + 52, s.end());
        }
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), run.begin() + 52, run.end()));
    }
}

TEST(TunOffload, OrdinaryPacketsHaveTheirChecksumFinishedInPlace)
{
    // TCP: the field holds the pseudo-header's sum, as the kernel leaves it.
    std::vector<uint8_t> tcp = _run(333, 0x18);
    // The IP header checksum is completed beforehand, because the offload flag concerns only the
    // transport checksum.
    IP46_SetIPv4CheckSum(tcp.data());
    uint8_t ph[12] = {};
    std::memcpy(ph, &tcp[12], 8);
    ph[9] = 6;
    IP46_PutBe16(ph + 10, static_cast<uint16_t>(tcp.size() - 20));
    // The sum is stored without being inverted. It is a starting value: whoever finishes the
    // checksum adds the segment to it and inverts the result.
    IP46_PutBe16(&tcp[36], static_cast<uint16_t>(RefFoldSum(ph, 12)));
    // UDP likewise.
    std::vector<uint8_t> udp(20 + 8 + 41);
    udp[0] = 0x45;
    IP46_PutBe16(&udp[2], static_cast<uint16_t>(udp.size()));
    udp[8] = 64;
    udp[9] = 17;
    std::memcpy(&udp[12], &tcp[12], 8);
    IP46_PutBe16(&udp[24], 8 + 41);
    for (uint32_t i = 0; i < 41; i++) udp[28 + i] = static_cast<uint8_t>(i);
    IP46_SetIPv4CheckSum(udp.data());
    // The UDP packet has the same addresses, so only the protocol and the length of the
    // pseudo-header change. Its checksum field lies 6 bytes into the UDP header, at byte 26.
    ph[9] = 17;
    IP46_PutBe16(ph + 10, 8 + 41);
    IP46_PutBe16(&udp[26], static_cast<uint16_t>(RefFoldSum(ph, 12)));

    struct Case {
        const char *name;
        std::vector<uint8_t> pkt;
        TunOffHdr hdr;
    } cases[] = {
        {"TCP", tcp, {TUNOFF_NEEDS_CSUM, TUNOFF_GSO_NONE, 0, 0, 20, 16}},
        {"UDP", udp, {TUNOFF_NEEDS_CSUM, TUNOFF_GSO_NONE, 0, 0, 20, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Collected got;
        ASSERT_EQ(_split(c.hdr, c.pkt, &got), 1);
        ASSERT_EQ(got.pkts.size(), 1u);
        EXPECT_EQ(_tcp_ref_sum(got.pkts[0]), 0xFFFFu);
        // The first 16 bytes end with the source address and include the IP checksum, so this
        // shows that the header was left alone.
        EXPECT_EQ(std::memcmp(got.pkts[0].data(), c.pkt.data(), 16), 0);
        // Without the flag the packet is passed on as it came.
        Collected plain;
        TunOffHdr none = c.hdr;
        // With the flag cleared the unfinished sum has to survive: the result is compared with the
        // input byte for byte.
        none.flags = 0;
        ASSERT_EQ(_split(none, c.pkt, &plain), 1);
        EXPECT_EQ(plain.pkts[0], c.pkt);
    }
}

// A refusal has to be decided before the first packet is emitted; otherwise the receiver would get
// part of a run whose rest is missing.
TEST(TunOffload, WhatCannotBeAPacketIsRefusedWithNothingEmitted)
{
    const std::vector<uint8_t> run = _run(4000, 0x18);
    std::vector<uint8_t> udp_run = run;
    udp_run[9] = 17;
    std::vector<uint8_t> v6 = run;
    v6[0] = 0x60;
    std::vector<uint8_t> long_tcp = _run(0, 0x18);
    long_tcp[32] = 0xF0;  // a 60-byte TCP header in a 52-byte packet
    // Keeps the IP header and the first 10 bytes of the TCP header, 30 bytes in all.
    std::vector<uint8_t> cut(run.begin(), run.begin() + 30);
    // The limits are missed narrowly or plainly: a checksum field at 20 + 9 = 29 needs bytes 29
    // and 30 of a 30-byte packet, one too many. A scratch block of 256 + 1000 bytes is too small
    // for 256 + 52 + 1328 = 1636.
    struct Case {
        const char *name;
        std::vector<uint8_t> pkt;
        TunOffHdr hdr;
        uint32_t scratch;
    } cases[] = {
        {"TCP/IPv6 segmentation (not offered)", run, {1, 4, 52, 1328, 20, 16}, kArea},
        {"UDP segmentation (not offered)", run, {1, 3, 52, 1328, 20, 16}, kArea},
        {"ECN bit (not offered)", run, {1, 0x81, 52, 1328, 20, 16}, kArea},
        {"segment size 0", run, {1, TUNOFF_GSO_TCPV4, 52, 0, 20, 16}, kArea},
        {"a UDP packet marked as a TCP run", udp_run, {1, TUNOFF_GSO_TCPV4, 52, 1328, 20, 16}, kArea},
        {"an IPv6 packet marked as a TCP/IPv4 run", v6, {1, TUNOFF_GSO_TCPV4, 52, 1328, 20, 16}, kArea},
        {"headers cut", cut, {1, TUNOFF_GSO_TCPV4, 52, 1328, 20, 16}, kArea},
        {"segments larger than the scratch", run, {1, TUNOFF_GSO_TCPV4, 52, 1328, 20, 16}, kRoom + 1000},
        {"checksum field beyond the end", cut, {1, TUNOFF_GSO_NONE, 0, 0, 20, 9}, kArea},
        {"checksum start beyond the end", cut, {1, TUNOFF_GSO_NONE, 0, 0, 40, 0}, kArea},
        {"a TCP header longer than the packet's", long_tcp, {1, TUNOFF_GSO_TCPV4, 52, 1328, 20, 16}, kArea},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Collected got;
        EXPECT_EQ(_split(c.hdr, c.pkt, &got, c.scratch), -1);
        EXPECT_TRUE(got.pkts.empty());
    }
    TunOffHdr h{};
    uint8_t shortbuf[9] = {};
    EXPECT_EQ(TUNOFF_ParseHdr(shortbuf, sizeof(shortbuf), &h), -1);
}

namespace {

// One end of the transfer. Descriptors stay at -1 until they are opened, so clean-up knows what to
// close, and a non-empty why means that the set-up failed.
struct Side {
    int tun = -1;
    int offload = 0;
    int sock = -1;
    std::string why;
};

// A device named name with address addr/24 and the tunnel's MTU, and a TCP
// socket (listening when listen_port is set) in the calling thread's namespace.
void _side(Side *s, const char *name, const char *addr, bool with_offload, uint16_t listen_port)
{
    // The open call needs a writable buffer, since it can put the device's actual name back into
    // it.
    char n[IFNAMSIZ];
    std::snprintf(n, sizeof(n), "%s", name);
    s->tun = with_offload ? TUNOS_OpenOffload(n, sizeof(n), &s->offload) : TUNOS_Open(n, sizeof(n));
    if (s->tun < 0 || TUNOS_SetNonBlock(s->tun) != 0) {
        s->why = std::string("cannot open a TUN device: ") + std::strerror(errno);
        return;
    }
    if (!TUNP_Configure(n, addr, 24, 1380, &s->why)) return;
    // A socket stays in the namespace where it was created, as does the device. That is why both
    // are opened here and can be used later from threads outside that namespace.
    s->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{60, 0};  // a connect through a broken wire gives up
    setsockopt(s->sock, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    if (listen_port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listen_port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        if (bind(s->sock, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(s->sock, 1) != 0)
            s->why = std::string("cannot listen: ") + std::strerror(errno);
    }
}

// Only stop is shared while the wire thread runs, hence the atomic. The counters are plain because
// that thread alone writes them and the test reads them after joining it.
struct Wire {
    std::atomic<bool> stop{false};
    uint64_t reads = 0, runs = 0, packets = 0, refused = 0;
};

void _write_plain(void *ctx, uint8_t *block, uint32_t, uint32_t offset, uint32_t len)
{
    (void)!write(*static_cast<int *>(ctx), block + offset, len);
}

// Moves packets between a (with offloads when a_offload) and b (plain), as
// the overlay's reader and writer would: runs from a are cut before they
// reach b, packets from b go into a behind an empty header.
void _wire(int a, int a_offload, int b, Wire *w)
{
    std::vector<uint8_t> in(kRoom + TUNOFF_RUN_MAX + TUNOFF_HDR_LEN), scratch(kArea);
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!w->stop.load()) {
        // The 20 ms limit lets the loop look at stop even when no traffic arrives.
        if (poll(p, 2, 20) <= 0) continue;
        // At most 64 packets are moved before the other direction gets its turn, so data cannot
        // starve the acknowledgements. The descriptors are non-blocking, so an empty queue ends
        // the loop early.
        for (int k = 0; k < 64 && (p[0].revents & POLLIN); k++) {
            // The offload header is read into the last bytes of the head room, so the packet
            // itself starts at kRoom and can be split where it lies.
            uint8_t *at = in.data() + kRoom - (a_offload ? uint32_t{TUNOFF_HDR_LEN} : 0u);
            const ssize_t n = read(a, at, TUNOFF_RUN_MAX + TUNOFF_HDR_LEN);
            if (n <= 0) break;
            w->reads++;
            if (!a_offload) {
                (void)!write(b, at, static_cast<size_t>(n));
                w->packets++;
                continue;
            }
            TunOffHdr h{};
            ASSERT_EQ(TUNOFF_ParseHdr(at, static_cast<uint32_t>(n), &h), 0);
            const int r =
                TUNOFF_Split(h, in.data(), static_cast<uint32_t>(in.size()), kRoom,
                             static_cast<uint32_t>(n) - TUNOFF_HDR_LEN, scratch.data(), kArea, kRoom, _write_plain, &b);
            if (r < 0) {
                w->refused++;
                continue;
            }
            // A split returns the number of packets it wrote. Only results above 1 count as runs,
            // since a plain packet also comes through here with a result of 1.
            w->packets += static_cast<uint64_t>(r);
            if (r > 1) w->runs++;
        }
        for (int k = 0; k < 64 && (p[1].revents & POLLIN); k++) {
            uint8_t buf[2048];
            const ssize_t n = read(b, buf, sizeof(buf));
            if (n <= 0) break;
            // A device opened with offloads expects a header in front of every packet, which
            // TUNOFF_Write supplies; the plain device takes the bare packet.
            if (a_offload) {
                (void)TUNOFF_Write(a, buf, static_cast<uint32_t>(n));
            } else {
                (void)!write(a, buf, static_cast<size_t>(n));
            }
        }
    }
}

}  // namespace

TEST(TunOffload, TcpThroughADeviceWithOffloadsArrivesWholeAndTheRefusedKernelGetsThePlainDevice)
{
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not usable here";
    struct Mode {
        const char *name;
        bool force_plain;
    } modes[] = {{"offloads granted", false}, {"offloads refused", true}};
    constexpr size_t kBytes = 4u << 20;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        // A switch outside both devices, so it is set before they are opened and put back right
        // after, before any skip can leave it on for later tests.
        TUNOFF_ForcePlain(m.force_plain ? 1 : 0);
        Side a, b;
        // Each side gets a namespace of its own. In a shared one the kernel would deliver between
        // the two local addresses directly, and nothing would cross the devices.
        std::string why = NETNS_RunInNew([&] { _side(&a, "offl0", "10.9.8.1", true, 0); });
        // The first failure is kept in why, and each later step is skipped once it is set.
        if (why.empty()) why = a.why;
        if (why.empty()) why = NETNS_RunInNew([&] { _side(&b, "offl1", "10.9.8.2", false, 5201); });
        if (why.empty()) why = b.why;
        TUNOFF_ForcePlain(0);
        if (!why.empty()) {
            for (int fd : {a.tun, a.sock, b.tun, b.sock})
                if (fd >= 0) close(fd);
            GTEST_SKIP() << why;
        }
        // A kernel without offloads (the router's, an emulator's) gets the
        // plain device either way; then only the plain path is checked.
        if (m.force_plain) {
            EXPECT_EQ(a.offload, 0);
        }
        if (!m.force_plain && !a.offload) std::printf("note: this kernel refuses TUN offloads\n");

        Wire w;
        std::thread wire(_wire, a.tun, a.offload, b.tun, &w);
        std::string sent(kBytes, '\0');
        // Scrambled bytes rather than a short cycle, so that a lost, repeated or misplaced stretch
        // changes the comparison.
        for (size_t i = 0; i < kBytes; i++) sent[i] = static_cast<char>((i * 2654435761u) >> 13);
        // Sending needs its own thread: the 4 MiB exceed what can be counted on to fit into socket
        // buffers, so send blocks until this thread reads below.
        std::thread sender([&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(5201);
            inet_pton(AF_INET, "10.9.8.2", &to.sin_addr);
            if (connect(a.sock, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) return;
            size_t off = 0;
            while (off < sent.size()) {
                const ssize_t n = send(a.sock, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            // Closing only the sending direction lets the receiver read everything that is queued
            // and then see 0, which ends its loop.
            shutdown(a.sock, SHUT_WR);
        });
        std::string got;
        pollfd lp{b.sock, POLLIN, 0};
        const int conn = poll(&lp, 1, 60000) > 0 ? accept(b.sock, nullptr, nullptr) : -1;
        EXPECT_GE(conn, 0) << "the connection never arrived through the devices";
        if (conn >= 0) {
            std::vector<char> buf(1 << 16);
            pollfd cp{conn, POLLIN, 0};
            while (poll(&cp, 1, 60000) > 0) {
                const ssize_t n = recv(conn, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got.append(buf.data(), static_cast<size_t>(n));
            }
            close(conn);
        }
        // If the receiver gave up early, the sender may still be blocked in send. This wakes it,
        // so that the join returns.
        if (a.sock >= 0) shutdown(a.sock, SHUT_RDWR);
        sender.join();
        // The wire is stopped only after the sender has finished, because the sender's last
        // packets still have to cross it.
        w.stop = true;
        wire.join();
        EXPECT_EQ(got.size(), sent.size());
        // Compared as a truth value, so a mismatch does not print two strings of 4 MiB.
        EXPECT_TRUE(got == sent) << "the bytes differ";
        EXPECT_EQ(w.refused, 0u);
        if (!a.offload) {
            EXPECT_EQ(w.runs, 0u);
        } else {
            // The kernel handed over runs, so fewer reads than packets.
            EXPECT_GT(w.runs, 0u);
            // A run cut into 40 segments adds one read and 40 packets, while a bare
            // acknowledgement adds one to each. The counts therefore differ only through runs.
            EXPECT_LT(w.reads, w.packets);
        }
        for (int fd : {a.tun, a.sock, b.tun, b.sock}) close(fd);
    }
}

namespace {

// Segment k of a connection: payload bytes from offset seq0 + at, IP id
// 100 + k, PSH as asked, checksums right.
std::vector<uint8_t> _segment(uint32_t at, uint32_t payload, uint16_t id, uint8_t flags, uint16_t sport = 40000)
{
    std::vector<uint8_t> p(52 + payload);
    p[0] = 0x45;
    IP46_PutBe16(&p[2], static_cast<uint16_t>(p.size()));
    IP46_PutBe16(&p[4], id);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {203, 0, 113, 12}, dst[4] = {203, 0, 113, 11};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    IP46_PutBe16(&p[20], sport);
    IP46_PutBe16(&p[22], 5201);
    // The sequence number passes 0x80000000 after 256 bytes, inside the first full segment, so
    // joining is also tried across the sign bit.
    IP46_PutBe32(&p[24], 0x7FFFFF00u + at);
    IP46_PutBe32(&p[28], 9);
    p[32] = 0x80;  // 32-byte header: a timestamp option
    p[33] = flags;
    IP46_PutBe16(&p[34], 502);
    const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 6};
    std::memcpy(&p[40], ts, 12);
    // The pattern follows the position in the stream, so neighbouring segments carry different
    // bytes.
    for (uint32_t i = 0; i < payload; i++) p[52 + i] = static_cast<uint8_t>((at + i) * 13);
    IP46_SetIPv4CheckSum(p.data());
    uint32_t s, d;
    std::memcpy(&s, &p[12], 4);
    std::memcpy(&d, &p[16], 4);
    // Computed last, with every field set and the checksum field itself still zero. The result is
    // already in the packet's byte order and is copied without a swap.
    const uint16_t c = TCP_Checksum(&p[20], static_cast<uint32_t>(p.size()) - 20, s, d);
    std::memcpy(&p[36], &c, 2);
    return p;
}

// Each write of the joiner as it reached the device: header and packet.
std::vector<std::vector<uint8_t>> _writes(int rx)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(TUNOFF_HDR_LEN + TUNOFF_RUN_MAX);
    for (;;) {
        // The socket keeps message boundaries, so one recv returns exactly one write of the
        // joiner. MSG_DONTWAIT ends the loop once the queue is empty.
        const ssize_t n = recv(rx, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
}

}  // namespace

TEST(TunOffload, SegmentsOfOneConnectionAreJoinedIntoRunsThatCutBackIntoThemselves)
{
    const uint8_t ack = 0x10, psh = 0x18;
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> in;
        std::vector<size_t> writes;  // segments in each write, in order
    };
    // Builds n segments that follow each other without a gap, with IP ids counting up from 100;
    // only the last one carries last_flags.
    auto equal = [&](int n, uint32_t size, uint8_t last_flags) {
        std::vector<std::vector<uint8_t>> v;
        for (int i = 0; i < n; i++)
            v.push_back(_segment(i * size, size, static_cast<uint16_t>(100 + i), i + 1 == n ? last_flags : ack));
        return v;
    };
    std::vector<std::vector<uint8_t>> shorter_then_more = equal(3, 1328, ack);
    // A cut gives equal segments and at most a shorter last one. So the 500-byte segment may still
    // join the run but closes it, and the next one starts anew: 4 and 1.
    shorter_then_more.push_back(_segment(3 * 1328, 500, 103, ack));
    shorter_then_more.push_back(_segment(3 * 1328 + 500, 500, 104, ack));
    std::vector<std::vector<uint8_t>> gap = equal(2, 1328, ack);
    // Starts one segment too far on while its IP id still follows, so only the sequence number
    // reveals the gap.
    gap.push_back(_segment(3 * 1328, 1328, 102, ack));
    // The ports alternate, 40000 and 40001, and each connection advances at every second packet.
    // Nothing is joined across the other connection's packets, so the order of arrival is kept.
    std::vector<std::vector<uint8_t>> two_conns;
    for (int i = 0; i < 4; i++)
        two_conns.push_back(
            _segment((i / 2) * 1328, 1328, static_cast<uint16_t>(100 + i), ack, static_cast<uint16_t>(40000 + i % 2)));
    std::vector<std::vector<uint8_t>> bad_sum = equal(3, 1328, ack);
    // Flips a payload bit without repairing the checksum. Inside a run the segment would get a
    // newly computed, correct checksum and the damage would go unnoticed by the receiver.
    bad_sum[1][60] ^= 1;
    std::vector<std::vector<uint8_t>> fin_mid = equal(3, 1328, ack);
    fin_mid[1] = _segment(1328, 1328, 101, 0x11);
    std::vector<std::vector<uint8_t>> push_mid = equal(2, 1328, psh);
    push_mid.push_back(_segment(2 * 1328, 1328, 102, ack));
    std::vector<std::vector<uint8_t>> udp = equal(2, 1328, ack);
    // Only the first packet is marked as UDP; the TCP segment after it has nothing to join and
    // goes alone as well.
    udp[0][9] = 17;
    // The split of 60 into 49 and 11 follows from the 16-bit IP length: 52 + 49 * 1328 = 65124
    // fits, while 50 segments would need 66452.
    const Case cases[] = {
        {"one connection's equal segments", equal(5, 1328, ack), {5}},
        {"pushed last one", equal(5, 1328, psh), {5}},
        {"more than one run holds", equal(60, 1328, ack), {49, 11}},
        {"a shorter one ends the run", shorter_then_more, {4, 1}},
        {"a gap in the sequence", gap, {2, 1}},
        {"two connections taking turns", two_conns, {1, 1, 1, 1}},
        {"a wrong checksum goes alone, as it came", bad_sum, {1, 1, 1}},
        {"FIN goes alone", fin_mid, {1, 1, 1}},
        {"PSH ends the run", push_mid, {2, 1}},
        {"not TCP", udp, {1, 1}},
        {"a single segment", equal(1, 700, ack), {1}},
    };
    // The socket pair takes the device's place, so the joiner's writes can be read back one by
    // one.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    int big = 8 << 20;
    // All writes of a case are made before the first is read, on the same thread. The queue must
    // hold them all, or a write would block for good.
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    auto join = std::make_unique<TunOffJoin>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        join->len = 0;
        for (const auto &p : c.in)
            EXPECT_EQ(TUNOFF_JoinWrite(join.get(), sv[0], p.data(), static_cast<uint32_t>(p.size())),
                      static_cast<int>(p.size()));
        // The joiner may still hold a run back, so without this flush the last write would be
        // missing. Each packet above counted as written in full even when it was only held.
        EXPECT_EQ(TUNOFF_JoinFlush(join.get(), sv[0]), 0);
        const std::vector<std::vector<uint8_t>> w = _writes(sv[1]);
        ASSERT_EQ(w.size(), c.writes.size());
        // Cut back as a plain device's reader would, the writes give the
        // packets that went in, byte for byte.
        std::vector<std::vector<uint8_t>> back;
        for (size_t i = 0; i < w.size(); i++) {
            TunOffHdr h{};
            ASSERT_EQ(TUNOFF_ParseHdr(w[i].data(), static_cast<uint32_t>(w[i].size()), &h), 0);
            EXPECT_EQ(h.gso_type, c.writes[i] > 1 ? TUNOFF_GSO_TCPV4 : TUNOFF_GSO_NONE) << "write " << i;
            Collected got;
            std::vector<uint8_t> pkt(w[i].begin() + TUNOFF_HDR_LEN, w[i].end());
            if (h.gso_type == TUNOFF_GSO_TCPV4) {
                EXPECT_EQ(h.flags, TUNOFF_NEEDS_CSUM);
                EXPECT_EQ(h.hdr_len, 52);
                // The IP length of a joined packet covers the entire run, and the header checksum
                // has to match that new length.
                EXPECT_EQ(IP46_GetBe16(&pkt[2]), pkt.size());
                EXPECT_EQ(RefFoldSum(pkt.data(), 20), 0xFFFFu);
            }
            ASSERT_EQ(_split(h, pkt, &got), static_cast<int>(c.writes[i])) << "write " << i;
            back.insert(back.end(), got.pkts.begin(), got.pkts.end());
        }
        // Equality includes IP ids, flags, timestamps and checksums, so joining may only happen
        // where cutting restores all of them.
        EXPECT_EQ(back, c.in);
    }
    close(sv[0]);
    close(sv[1]);
}
