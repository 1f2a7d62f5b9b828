// NAT rewriting: after every rewrite the IP and TCP checksums must equal a
// full recomputation, on random packets of any length.
#include "common/ref_checksum.h"
#include "sys/nat_func.h"

#include "base/err_utl.h"
#include "sys/ip46_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a 16-bit field in network order, so the bytes 0x12 0x34 give 0x1234 on any host and can be
// compared directly with the reference sums.
uint16_t _be(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The low nibble of the first byte counts 32-bit words, so 0x45 means a 20-byte header and 0x4F
// the maximum of 60.
uint32_t _ihl(const Bytes &b) { return (b[0] & 0x0Fu) * 4; }

uint16_t _ref_ip_sum(const Bytes &b)
{
    // Works on a copy because the checksum field has to count as zero while summing; the packet
    // under test keeps its stored value.
    Bytes h(b.begin(), b.begin() + _ihl(b));
    h[10] = h[11] = 0;
    return static_cast<uint16_t>(~RefFoldSum(h.data(), h.size()));
}

// The transport checksum over the pseudo-header (proto 6 or 17) or, for
// ICMP, over the message alone; sum_at is the checksum's offset.
uint16_t _ref_l4_sum(const Bytes &b, uint8_t proto, size_t sum_at)
{
    Bytes seg(b.begin() + _ihl(b), b.end());
    seg[sum_at] = seg[sum_at + 1] = 0;
    uint32_t s = 0;
    if (proto != 1) {
        uint8_t ph[12];
        // Source and destination address lie next to each other at offsets 12 to 19, so one 8-byte
        // copy fills the first two pseudo-header fields.
        std::memcpy(ph, &b[12], 8);
        ph[8] = 0;
        ph[9] = proto;
        IP46_PutBe16(ph + 10, static_cast<uint16_t>(seg.size()));
        s = RefFoldSum(ph, 12);
    }
    // The pseudo-header sum seeds the segment sum. Its 12 bytes are an even count, so the 16-bit
    // words of the segment stay aligned as if both were one buffer.
    return static_cast<uint16_t>(~RefFoldSum(seg.data(), seg.size(), s));
}

// A random IPv4 packet with valid checksums; tlen bytes behind the header.
Bytes _packet(std::mt19937 &rng, uint8_t proto, size_t tlen, uint8_t icmp_type = 8)
{
    // Gives 5 to 15 words, a header of 20 to 60 bytes, so code that assumes a fixed 20-byte header
    // fails here. Any options are random bytes.
    uint32_t ihl = (5 + rng() % 11) * 4;
    Bytes b(ihl + tlen);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    b[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    IP46_PutBe16(&b[2], static_cast<uint16_t>(b.size()));
    // Both values leave the fragment offset at 0, so the transport header is present and must be
    // rewritten.
    IP46_PutBe16(&b[6], rng() % 2 ? 0x4000 : 0x2000);  // DF, or MF at offset 0
    b[9] = proto;
    IP46_PutBe16(&b[10], 0);
    IP46_PutBe16(&b[10], _ref_ip_sum(b));
    // A segment too short for its header gets no transport checksum, as the field could lie past
    // the end of the buffer. ShortPacketsAreRefusedUntouched builds such packets.
    if (proto == 6 && tlen >= 20) IP46_PutBe16(&b[ihl + 16], _ref_l4_sum(b, 6, 16));
    if (proto == 17 && tlen >= 8) IP46_PutBe16(&b[ihl + 6], _ref_l4_sum(b, 17, 6));
    if (proto == 1 && tlen >= 8) {
        // The type is covered by the ICMP checksum, so it must be set before the sum is taken.
        b[ihl] = icmp_type;
        IP46_PutBe16(&b[ihl + 2], _ref_l4_sum(b, 1, 2));
    }
    return b;
}

// Copies the address without swapping bytes, so the result is in network order, the form the tests
// pass to NAT_ChangeIP.
uint32_t _addr(const Bytes &b, size_t at)
{
    uint32_t a;
    std::memcpy(&a, &b[at], 4);
    return a;
}

TEST(Nat, TcpChecksumsAfterChangeIpEqualFullRecomputation)
{
    std::mt19937 rng(2024);
    for (int round = 0; round < 2000; round++) {
        // Lengths from a bare header up to 1500, odd ones included.
        size_t tlen = 20 + (round < 50 ? static_cast<size_t>(round) : rng() % 1461);
        Bytes b = _packet(rng, 6, tlen);
        uint32_t ns = static_cast<uint32_t>(rng()), nd = static_cast<uint32_t>(rng());
        // Cases 0 and 3 replace both addresses with random ones.
        switch (round % 4) {
        case 1: ns = _addr(b, 12); break;  // only the destination changes
        case 2: nd = _addr(b, 16); break;  // only the source changes
        default: break;
        }
        ASSERT_EQ(NAT_ChangeIP(b.data(), static_cast<uint32_t>(b.size()), ns, nd), 0);
        ASSERT_EQ(_addr(b, 12), ns);
        ASSERT_EQ(_addr(b, 16), nd);
        uint32_t ihl = _ihl(b);
        ASSERT_EQ(_be(&b[10]), _ref_ip_sum(b)) << "round " << round;
        ASSERT_EQ(_be(&b[ihl + 16]), _ref_l4_sum(b, 6, 16)) << "round " << round << " len " << tlen;
        // And the library's own verifiers agree.
        ASSERT_EQ(IP46_CheckSum(b.data(), ihl), 0);
        // Summing a segment with its valid checksum still in place yields 0, so no field is
        // cleared first.
        ASSERT_EQ(TCP_Checksum(&b[ihl], static_cast<uint32_t>(tlen), ns, nd), 0);
    }
}

TEST(Nat, TcpChecksumsAfterChangePortEqualFullRecomputation)
{
    std::mt19937 rng(77);
    for (int round = 0; round < 1000; round++) {
        Bytes b = _packet(rng, 6, 20 + rng() % 200);
        uint32_t ihl = _ihl(b);
        uint16_t sp = static_cast<uint16_t>(rng()), dp = static_cast<uint16_t>(rng());
        // One round in three keeps the source port, one keeps the destination port and the rest
        // replace both. The copies stay in network order, as the call expects.
        if (round % 3 == 1) std::memcpy(&sp, &b[ihl], 2);
        if (round % 3 == 2) std::memcpy(&dp, &b[ihl + 2], 2);
        // The call receives only the transport header, without addresses or length, yet the
        // checksum must still match one taken over the pseudo-header and the whole segment.
        ASSERT_EQ(NAT_ChangePort(6, &b[ihl], sp, dp), 0);
        ASSERT_EQ(std::memcmp(&b[ihl], &sp, 2), 0);
        ASSERT_EQ(std::memcmp(&b[ihl + 2], &dp, 2), 0);
        ASSERT_EQ(_be(&b[ihl + 16]), _ref_l4_sum(b, 6, 16)) << "round " << round;
    }
}

TEST(Nat, UnchangedAddressesLeaveThePacketAlone)
{
    std::mt19937 rng(5);
    for (uint8_t proto : {6, 17, 1, 47}) {
        Bytes b = _packet(rng, proto, 33);
        Bytes before = b;
        // Passing the packet's own addresses must also preserve the UDP checksum, which a real
        // address change sets to 0.
        EXPECT_EQ(NAT_ChangeIP(b.data(), static_cast<uint32_t>(b.size()), _addr(b, 12), _addr(b, 16)), 0);
        EXPECT_EQ(b, before) << int(proto);
    }
}

TEST(Nat, UdpGetsNoChecksumAndOtherProtocolsOnlyTheIpHeader)
{
    std::mt19937 rng(11);
    for (size_t tlen : {8, 9, 100, 1473}) {
        Bytes b = _packet(rng, 17, tlen);
        uint32_t ihl = _ihl(b);
        Bytes payload(b.begin() + ihl + 8, b.end());
        ASSERT_EQ(NAT_ChangeIP(b.data(), static_cast<uint32_t>(b.size()), htonl(0x0A000001), htonl(0x0A000002)), 0);
        // In UDP over IPv4 a zero checksum field means that the sender computed none, so the
        // datagram remains valid.
        EXPECT_EQ(_be(&b[ihl + 6]), 0);
        EXPECT_EQ(_be(&b[10]), _ref_ip_sum(b));
        EXPECT_EQ(Bytes(b.begin() + ihl + 8, b.end()), payload);
    }
    // GRE: everything behind the IP header stays as it was.
    Bytes g = _packet(rng, 47, 40);
    Bytes tail(g.begin() + _ihl(g), g.end());
    ASSERT_EQ(NAT_ChangeIP(g.data(), static_cast<uint32_t>(g.size()), htonl(0x0A000001), htonl(0x0A000002)), 0);
    EXPECT_EQ(Bytes(g.begin() + _ihl(g), g.end()), tail);
    EXPECT_EQ(_be(&g[10]), _ref_ip_sum(g));
}

TEST(Nat, NonFirstFragmentKeepsItsPayload)
{
    std::mt19937 rng(13);
    // The 64 bytes are long enough to hold a full TCP or UDP header, so a rewrite that ignored the
    // fragment offset would show up as changed payload.
    for (uint8_t proto : {6, 17}) {
        Bytes b = _packet(rng, proto, 64);
        IP46_PutBe16(&b[6], 0x0010);  // fragment offset 16 (x8 bytes)
        // The fragment field is part of the header sum, so the checksum has to be rebuilt after
        // changing it.
        IP46_PutBe16(&b[10], 0);
        IP46_PutBe16(&b[10], _ref_ip_sum(b));
        uint32_t ihl = _ihl(b);
        Bytes tail(b.begin() + ihl, b.end());
        ASSERT_EQ(NAT_ChangeIP(b.data(), static_cast<uint32_t>(b.size()), htonl(0x0A000001), htonl(0x0A000002)), 0);
        EXPECT_EQ(Bytes(b.begin() + ihl, b.end()), tail);
        EXPECT_EQ(_be(&b[10]), _ref_ip_sum(b));
    }
}

TEST(Nat, ShortPacketsAreRefusedUntouched)
{
    std::mt19937 rng(17);
    struct Case {
        uint8_t proto;
        // Each protocol is tried one byte below its minimum header, 20 for TCP and 8 for UDP, and
        // with nothing behind the IP header.
        size_t tlen;
    } cases[] = {{6, 19}, {6, 0}, {17, 7}, {17, 0}};
    for (const Case &c : cases) {
        Bytes b = _packet(rng, c.proto, c.tlen);
        Bytes before = b;
        // Clears earlier errors so that the record checked below comes from this call.
        ERR_Clear();
        EXPECT_EQ(NAT_ChangeIP(b.data(), static_cast<uint32_t>(b.size()), htonl(1), htonl(2)), -1);
        EXPECT_EQ(b, before);
        EXPECT_STREQ(ERR_GetFile(), "nat_func");
        EXPECT_STREQ(ERR_GetRecord()->function, "NAT_ChangeIP");
    }
    // A header shorter than 20 bytes, or longer than the packet.
    uint8_t h[24] = {0x44};
    // 0x44 declares 4 words, or 16 bytes, which is below the minimum of 20.
    EXPECT_EQ(NAT_ChangeIP(h, sizeof(h), htonl(1), htonl(2)), -1);
    h[0] = 0x47;
    // 0x47 declares 28 bytes, but the buffer has only 24.
    EXPECT_EQ(NAT_ChangeIP(h, sizeof(h), htonl(1), htonl(2)), -1);
    h[0] = 0x45;
    // The declared 20 bytes are legal, but the given size of 19 cannot hold them.
    EXPECT_EQ(NAT_ChangeIP(h, 19, htonl(1), htonl(2)), -1);
}

TEST(Nat, UdpPortsAndIcmpEchoIdentifier)
{
    std::mt19937 rng(19);
    Bytes u = _packet(rng, 17, 30);
    uint32_t ihl = _ihl(u);
    ASSERT_EQ(NAT_ChangePort(17, &u[ihl], htons(1111), htons(2222)), 0);
    EXPECT_EQ(_be(&u[ihl]), 1111);
    EXPECT_EQ(_be(&u[ihl + 2]), 2222);
    EXPECT_EQ(_be(&u[ihl + 6]), 0);

    // ICMP echo: only the identifier and the checksum change.
    for (uint8_t type : {0, 8}) {
        for (size_t len : {8, 9, 64, 65}) {
            Bytes b = _packet(rng, 1, len, type);
            ihl = _ihl(b);
            Bytes before = b;
            // The source port argument becomes the identifier. 9999 must appear nowhere, since the
            // loop below also checks the sequence number behind the identifier.
            ASSERT_EQ(NAT_ChangePort(1, &b[ihl], htons(4242), htons(9999)), 0);
            EXPECT_EQ(_be(&b[ihl + 4]), 4242);
            EXPECT_EQ(_be(&b[ihl + 2]), _ref_l4_sum(b, 1, 2));
            for (size_t i = 0; i < b.size(); i++) {
                // Skips the checksum and identifier, bytes 2 to 5 of the message; with a 20-byte
                // IP header these are packet bytes 22 to 25.
                if (i >= ihl + 2 && i < ihl + 6) continue;
                ASSERT_EQ(b[i], before[i]) << i;
            }
        }
    }
    // Other ICMP messages are refused untouched, other protocols unsupported.
    Bytes e = _packet(rng, 1, 16, 3);
    Bytes before = e;
    ERR_Clear();
    EXPECT_EQ(NAT_ChangePort(1, &e[_ihl(e)], htons(1), 0), -1);
    EXPECT_STREQ(ERR_GetRecord()->function, "_nat_set_icmp_port");
    EXPECT_EQ(e, before);
    EXPECT_EQ(NAT_ChangePort(47, &e[_ihl(e)], htons(1), 0), RC_NOT_SUPPORT);
    EXPECT_EQ(ERR_GetCode(), RC_NOT_SUPPORT);
}

TEST(Nat, IsTcpSyn)
{
    uint8_t t[20] = {};
    // The result is 1 when SYN (0x02) is set and ACK (0x10) is clear. So 0x12 gives 0, while an
    // added FIN (0x03) or RST (0x06) makes no difference.
    const struct {
        uint8_t flags;
        int want;
    } cases[] = {{0x02, 1}, {0x12, 0}, {0x10, 0}, {0x03, 1}, {0x00, 0}, {0x06, 1}};
    for (const auto &c : cases) {
        t[13] = c.flags;
        EXPECT_EQ(NAT_IsTcpSyn(6, t), c.want) << int(c.flags);
    }
    // These flags give 0 for TCP, so the 1 expected for UDP and ICMP shows that byte 13 does not
    // decide the result there.
    t[13] = 0x10;
    EXPECT_EQ(NAT_IsTcpSyn(17, t), 1);
    EXPECT_EQ(NAT_IsTcpSyn(1, t), 1);
}

}  // namespace
