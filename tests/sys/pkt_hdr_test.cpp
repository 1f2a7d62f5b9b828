// Packet header locators, checksums, header building, Ethernet parsing,
// IPv6 extension headers and the diagnostic dumps.
#include "common/ref_checksum.h"
#include "sys/ip46_utl.h"

#include "base/err_utl.h"
#include "base/mbuf_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t _stored_be(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Turns a checksum held as it lies in the packet into its numeric value. Going through the bytes
// gives the same answer on hosts of either byte order.
uint16_t _value_be(uint16_t stored)
{
    uint8_t b[2];
    std::memcpy(b, &stored, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t _ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The seed is fixed, so a failing round can be repeated.
TEST(PktChecksum, MatchesReferenceOnRandomDataAtAnyAlignmentAndLength)
{
    std::mt19937 rng(12345);
    // Eight spare bytes let the longest data start at any offset from 0 to 7.
    Bytes buf(1600 + 8);
    for (int round = 0; round < 3000; round++) {
        size_t off = rng() % 8;
        size_t len = rng() % 1600;
        if (round < 40) len = static_cast<size_t>(round);  // every short length, odd ones included
        for (size_t i = 0; i < len; i++) buf[off + i] = static_cast<uint8_t>(rng());
        // Runs of 0xFF and 0x00 make the carries and the two zeros show up.
        if (round % 5 == 0) std::memset(&buf[off], 0xFF, len);
        if (round % 7 == 0) std::memset(&buf[off], 0, len / 2);
        const uint8_t *p = &buf[off];
        // Every third round starts from 0, the others from a random 32-bit value, so folding a
        // large start value is covered too.
        uint32_t init = round % 3 ? static_cast<uint32_t>(rng()) : 0;
        uint32_t ref = RefFoldSum(p, len, 0);
        ASSERT_EQ(IP46_CheckSum16(0, p, static_cast<uint32_t>(len)), ref) << len;
        ASSERT_EQ(IP46_CheckSum16(init, p, static_cast<uint32_t>(len)), RefFoldSum(p, len, init)) << len;
        // IP46_CheckSum16 gives the folded sum as a number, while IP46_CheckSum gives its
        // complement in packet byte order, hence the conversion.
        ASSERT_EQ(_value_be(IP46_CheckSum(p, static_cast<uint32_t>(len))), (~ref) & 0xFFFF) << len;
    }
}

// Taking a block out of a sum must lead back to the sum before it was added.
TEST(PktChecksum, SubUndoesAdd)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 500; round++) {
        Bytes a(rng() % 64), b(rng() % 64);
        for (auto &x : a) x = static_cast<uint8_t>(rng());
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        uint32_t sa = IP46_CheckSum16(0, a.data(), static_cast<uint32_t>(a.size()));
        // Each call starts on a new word, so an odd length of the first block does not shift the
        // bytes of the second.
        uint32_t sab = IP46_CheckSum16(sa, b.data(), static_cast<uint32_t>(b.size()));
        uint32_t back = IP46_CheckSumSub(sab, b.data(), static_cast<uint32_t>(b.size()));
        // Equal in ones'-complement arithmetic: 0 and 0xFFFF are the same number.
        EXPECT_EQ(back % 0xFFFF, sa % 0xFFFF);
    }
    // The odd byte is subtracted as the high byte of a word.
    const uint8_t one[1] = {0x12};
    // The byte 0x12 counts as the word 0x1200, so 0x1300 - 0x1200 leaves 0x0100.
    EXPECT_EQ(IP46_CheckSumSub(0x1300, one, 1), 0x0100);
    EXPECT_EQ(IP46_CheckSum16(0, one, 1), 0x1200);
}

// A well-formed IPv4 packet: header of ihl words (options random), then a
// transport header and payload.
struct Packet {
    Bytes b;
    // Held in bytes, not in the 32-bit words of the header field, so it is also the offset of the
    // transport header.
    uint32_t ihl;
};

// The header length must be 5 to 15 words, what the low half of the first byte can hold.
// Everything starts random, and then only the fields that must be right are set.
Packet _ipv4(std::mt19937 &rng, uint8_t proto, uint32_t ihl_words, size_t transport_len)
{
    Packet p;
    p.ihl = ihl_words * 4;
    p.b.resize(p.ihl + transport_len);
    for (auto &x : p.b) x = static_cast<uint8_t>(rng());
    p.b[0] = static_cast<uint8_t>(0x40 | ihl_words);
    IP46_PutBe16(&p.b[2], static_cast<uint16_t>(p.b.size()));
    IP46_PutBe16(&p.b[6], 0x4000);  // DF, first and only fragment
    p.b[9] = proto;
    // Comes last, because the sum covers the length, flags and protocol set above.
    IP46_SetIPv4CheckSum(p.b.data());
    return p;
}

void _set_tcp_sum(Packet &p)
{
    uint8_t *tcp = &p.b[p.ihl];
    uint32_t len = static_cast<uint32_t>(p.b.size() - p.ihl);
    // The field is part of the summed range, so it must be zero while the checksum is computed.
    tcp[16] = tcp[17] = 0;
    uint32_t s, d;
    std::memcpy(&s, &p.b[12], 4);
    std::memcpy(&d, &p.b[16], 4);
    uint16_t c = TCP_Checksum(tcp, len, s, d);
    // Copied as bytes, since the value already has packet byte order.
    std::memcpy(tcp + 16, &c, 2);
}

// Full recomputations by the reference sum.
uint16_t _ref_ip_sum(const Packet &p)
{
    // Works on a copy, so the stored checksum stays in the packet for the comparison.
    Bytes h(p.b.begin(), p.b.begin() + p.ihl);
    h[10] = h[11] = 0;
    return static_cast<uint16_t>(~RefFoldSum(h.data(), h.size()));
}

// Builds the 12-byte pseudo-header by hand: both addresses, a zero, protocol 6 and the segment
// length. Its even length lets the segment's sum go on from it without shifting words.
uint16_t _ref_tcp_sum(const Packet &p)
{
    Bytes seg(p.b.begin() + p.ihl, p.b.end());
    seg[16] = seg[17] = 0;
    uint8_t ph[12];
    std::memcpy(ph, &p.b[12], 8);
    ph[8] = 0;
    ph[9] = 6;
    IP46_PutBe16(ph + 10, static_cast<uint16_t>(seg.size()));
    uint32_t s = RefFoldSum(ph, 12);
    s = RefFoldSum(seg.data(), seg.size(), s);
    return static_cast<uint16_t>(~s);
}

TEST(PktChecksum, TcpChecksumVerifiesToZeroAndMatchesReference)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        // Header lengths run from 20 to 60 bytes and segments from 20 to 1480, odd lengths
        // included.
        Packet p = _ipv4(rng, 6, 5 + rng() % 11, 20 + rng() % 1461);
        _set_tcp_sum(p);
        EXPECT_EQ(_stored_be(&p.b[10]), _ref_ip_sum(p));
        EXPECT_EQ(_stored_be(&p.b[p.ihl + 16]), _ref_tcp_sum(p));
        uint32_t s, d;
        std::memcpy(&s, &p.b[12], 4);
        std::memcpy(&d, &p.b[16], 4);
        // With the stored checksum in place the sum comes out as 0.
        EXPECT_EQ(TCP_Checksum(&p.b[p.ihl], static_cast<uint32_t>(p.b.size() - p.ihl), s, d), 0);
        EXPECT_EQ(IP46_CheckSum(p.b.data(), p.ihl), 0);
    }
}

// In UDP over IPv4 a checksum field of 0 means that none was sent, so a computed 0 has to go out
// as 0xFFFF.
TEST(PktChecksum, UdpChecksumNeverReturnsZero)
{
    uint32_t s = _ip("10.0.0.1"), d = _ip("10.0.0.2");
    uint8_t udp[12] = {0x12, 0x34, 0x00, 0x35, 0x00, 12, 0, 0, 0xAB, 0xCD, 0, 0};
    // Make the data sum to 0xFFFF with the pseudo-header so the checksum computes to 0.
    uint8_t ph[12];
    std::memcpy(ph, &s, 4);
    std::memcpy(ph + 4, &d, 4);
    ph[8] = 0;
    ph[9] = 17;
    IP46_PutBe16(ph + 10, sizeof(udp));
    uint32_t sum = RefFoldSum(udp, sizeof(udp), RefFoldSum(ph, 12));
    // The last two bytes were 0 in the first sum, so setting them to 0xFFFF - sum brings the total
    // to exactly 0xFFFF, whose complement is 0.
    IP46_PutBe16(udp + 10, static_cast<uint16_t>(0xFFFF - sum));
    ASSERT_EQ(RefFoldSum(udp, sizeof(udp), RefFoldSum(ph, 12)), 0xFFFFu);
    uint16_t c = UDP_Checksum(udp, sizeof(udp), &s, &d);
    EXPECT_EQ(c, 0xFFFF);

    // An ordinary datagram: the stored checksum verifies.
    uint8_t u2[9] = {0x10, 0x00, 0x20, 0x00, 0x00, 9, 0, 0, 0x7F};
    c = UDP_Checksum(u2, sizeof(u2), &s, &d);
    std::memcpy(u2 + 6, &c, 2);
    // Reuses the first 10 bytes of the old pseudo-header and adds this datagram's length of 9 in
    // place of the old 12. A sum that includes its own checksum must come to 0xFFFF.
    EXPECT_EQ(RefFoldSum(u2, sizeof(u2), RefFoldSum(ph, 10) + 9), 0xFFFFu);
}

TEST(PktBuild, Ipv4AndTcpHeaders)
{
    uint8_t h[20];
    // A filler other than zero shows which bytes the calls really write.
    std::memset(h, 0xEE, sizeof(h));
    uint32_t s = _ip("192.168.1.2"), d = _ip("10.0.0.1");
    IP46_FillIPv4Header(h, 6, s, d, 60);
    EXPECT_EQ(h[10], 0xEE);  // fill leaves the checksum as it was
    IP46_BuildIPv4Header(h, 6, s, d, 60);
    const uint8_t want[20] = {0x45, 0, 0, 60, 0, 0, 0, 0, 128, 6, 0, 0, 192, 168, 1, 2, 10, 0, 0, 1};
    // Bytes 10 and 11, the checksum, are left out of both comparisons and verified by the sum
    // below.
    EXPECT_EQ(std::memcmp(h, want, 10), 0);
    EXPECT_EQ(std::memcmp(h + 12, want + 12, 8), 0);
    EXPECT_EQ(IP46_CheckSum(h, 20), 0);
    uint16_t stored;
    std::memcpy(&stored, h + 10, 2);
    // Zeroed again, so that the header sums as it did before its checksum was stored.
    h[10] = h[11] = 0;
    EXPECT_EQ(IP46_IPv4HeaderSum(h), stored);

    uint8_t t[20];
    // Ports and sequence numbers go in already in network order. The flags 0x12 are SYN and ACK.
    TCP_BuildHeader(t, s, d, htons(1234), htons(80), 0x12, htonl(1000), htonl(2000));
    EXPECT_EQ(_stored_be(t), 1234);
    EXPECT_EQ(_stored_be(t + 2), 80);
    EXPECT_EQ(IP46_GetBe32(t + 4), 1000u);
    EXPECT_EQ(IP46_GetBe32(t + 8), 2000u);
    // The upper half is the header length in words: 5 words, 20 bytes, so no options.
    EXPECT_EQ(t[12], 0x50);
    EXPECT_EQ(t[13], 0x12);
    EXPECT_EQ(_stored_be(t + 14), 64240);
    EXPECT_EQ(_stored_be(t + 18), 0);
    EXPECT_EQ(TCP_Checksum(t, 20, s, d), 0);
}

TEST(PktLocate, IpHeaderLengthsAndKinds)
{
    uint8_t b[64] = {};
    b[0] = 0x45;
    IpHeaderRef r{};
    ERR_Clear();
    // One byte less than the smallest IPv4 header.
    EXPECT_EQ(IP46_GetIPHeader(&r, b, 19, IP46_KIND_IPV4), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetFile(), "ip46_utl");
    EXPECT_EQ(IP46_GetIPHeader(&r, b, 20, IP46_KIND_IPV4), 0);
    EXPECT_EQ(r.ethertype, 0x0800);
    EXPECT_EQ(r.header, b);

    // IHL 6 needs 24 bytes: 22 fail, but the record is filled by then.
    b[0] = 0x46;
    r = IpHeaderRef{};
    EXPECT_EQ(IP46_GetIPHeader(&r, b, 22, IP46_KIND_IPV4), -1);
    EXPECT_EQ(r.ethertype, 0x0800);
    EXPECT_EQ(r.header, b);
    EXPECT_EQ(IP46_GetIPv4Header(b, 22, IP46_KIND_IPV4), nullptr);
    EXPECT_EQ(IP46_GetIPv4Header(b, 24, IP46_KIND_IPV4), b);
    EXPECT_EQ(IP46_GetIPv4Header(b, 24, IP46_KIND_IPV6), nullptr);

    // The first byte still says version 4, so the kind passed by the caller decides, not the
    // packet. IPv6 needs its full 40-byte header.
    EXPECT_EQ(IP46_GetIPHeader(&r, b, 39, IP46_KIND_IPV6), -1);
    EXPECT_EQ(IP46_GetIPHeader(&r, b, 40, IP46_KIND_IPV6), 0);
    EXPECT_EQ(r.ethertype, 0x86DD);

    // Any other kind: 0 and nothing filled.
    r = IpHeaderRef{0x1234, nullptr};
    // A result of 0 alone therefore does not prove that the record was filled; the old 0x1234 is
    // still there.
    EXPECT_EQ(IP46_GetIPHeader(&r, b, 40, IP46_KIND_TCP), 0);
    EXPECT_EQ(r.ethertype, 0x1234);

    // Ethernet: IPv4 behind an Ethernet II header; an ARP frame is refused.
    uint8_t f[14 + 40] = {};
    IP46_PutBe16(f + 12, 0x0800);
    f[14] = 0x45;
    EXPECT_EQ(IP46_GetIPv4Header(f, sizeof(f), IP46_KIND_ETH), f + 14);
    // The 14 bytes of Ethernet header do not count towards the IPv4 minimum: 19 bytes behind it
    // are too few.
    EXPECT_EQ(IP46_GetIPHeader(&r, f, 14 + 19, IP46_KIND_ETH), -1);
    IP46_PutBe16(f + 12, 0x0806);
    EXPECT_EQ(IP46_GetIPHeader(&r, f, sizeof(f), IP46_KIND_ETH), -1);
    EXPECT_EQ(IP46_GetIPv4Header(f, sizeof(f), IP46_KIND_ETH), nullptr);
}

TEST(PktLocate, TransportHeaders)
{
    // IPv4 + TCP with IHL 6.
    uint8_t p[24 + 20] = {};
    // With 6 words the transport header starts at byte 24 instead of 20, so a locator that assumed
    // 20 would fail here.
    p[0] = 0x46;
    p[9] = 6;
    EXPECT_EQ(TCP_GetHeader(p, sizeof(p), IP46_KIND_IPV4), p + 24);
    // The whole fixed transport header must fit: 20 bytes for TCP and 8 for UDP.
    EXPECT_EQ(TCP_GetHeader(p, sizeof(p) - 1, IP46_KIND_IPV4), nullptr);
    // Enough bytes are there, but the protocol field says TCP.
    EXPECT_EQ(UDP_GetHeader(p, sizeof(p), IP46_KIND_IPV4), nullptr);
    p[9] = 17;
    EXPECT_EQ(UDP_GetHeader(p, 24 + 8, IP46_KIND_IPV4), p + 24);
    EXPECT_EQ(UDP_GetHeader(p, 24 + 7, IP46_KIND_IPV4), nullptr);

    // A bare transport header: kinds 3-5 and anything else above 2.
    EXPECT_EQ(TCP_GetHeader(p, 20, IP46_KIND_TCP), p);
    EXPECT_EQ(TCP_GetHeader(p, 19, IP46_KIND_TCP), nullptr);
    EXPECT_EQ(TCP_GetHeader(p, 20, 9), p);
    EXPECT_EQ(UDP_GetHeader(p, 8, IP46_KIND_UDP), p);
    // Four bytes are enough for a plain ICMP header, while the echo form below needs eight.
    EXPECT_EQ(IP46_GetIcmpHeader(p, 4, IP46_KIND_ICMP), p);
    EXPECT_EQ(IP46_GetIcmpHeader(p, 3, IP46_KIND_ICMP), nullptr);

    // IPv6: the fixed header's next header decides.
    uint8_t v6[40 + 20] = {};
    v6[0] = 0x60;
    v6[6] = 6;
    EXPECT_EQ(TCP_GetHeader(v6, sizeof(v6), IP46_KIND_IPV6), v6 + 40);
    v6[6] = 0;  // hop-by-hop first: not walked
    EXPECT_EQ(TCP_GetHeader(v6, sizeof(v6), IP46_KIND_IPV6), nullptr);

    // ICMP echo: types 0 and 8 for IPv4, 128 and 129 for ICMPv6.
    uint8_t ic[20 + 8] = {};
    ic[0] = 0x45;
    ic[9] = 1;
    // Types 3 and 11 are ICMP but not echo, so only the general locator may accept them.
    for (int type : {0, 8, 3, 11}) {
        ic[20] = static_cast<uint8_t>(type);
        EXPECT_EQ(IP46_GetIcmpHeader(ic, sizeof(ic), IP46_KIND_IPV4), ic + 20);
        EXPECT_EQ(IP46_GetIcmpEchoHeader(ic, sizeof(ic), IP46_KIND_IPV4), type == 0 || type == 8 ? ic + 20 : nullptr);
    }
    ic[20] = 8;
    EXPECT_EQ(IP46_GetIcmpEchoHeader(ic, sizeof(ic) - 1, IP46_KIND_IPV4), nullptr);
    EXPECT_EQ(IP46_GetIcmpEchoHeader(ic + 20, 8, IP46_KIND_ICMP), ic + 20);
    uint8_t i6[40 + 8] = {};
    i6[0] = 0x60;
    i6[6] = 58;
    i6[40] = 128;
    EXPECT_EQ(IP46_GetIcmpEchoHeader(i6, sizeof(i6), IP46_KIND_IPV6), i6 + 40);
    // 8 is an echo request only in IPv4. Under IPv6 the echo locator refuses it, while the general
    // one still finds the header.
    i6[40] = 8;
    EXPECT_EQ(IP46_GetIcmpEchoHeader(i6, sizeof(i6), IP46_KIND_IPV6), nullptr);
    EXPECT_EQ(IP46_GetIcmpHeader(i6, sizeof(i6), IP46_KIND_IPV6), i6 + 40);
}

// One row of the parser table. When result is -1 the fields after it are not compared.
struct EthCase {
    const char *name;
    Bytes frame;
    int result;
    uint16_t hdr_len;
    uint8_t encap;
    uint16_t proto;
    uint16_t vlan;
};

// Addresses count from 1 to 12, so a moved header can be recognised later, and unset bytes are
// 0x11. The type argument also serves as an 802.3 length. The bytes in rest must fit between
// offset 14 and total.
Bytes _frame(uint16_t type, std::initializer_list<uint8_t> rest, size_t total)
{
    Bytes f(total, 0x11);
    for (int i = 0; i < 12; i++) f[i] = static_cast<uint8_t>(i + 1);
    IP46_PutBe16(&f[12], type);
    size_t i = 14;
    for (uint8_t x : rest) f[i++] = x;
    return f;
}

TEST(PktEth, ParseEveryEncapsulation)
{
    // The tag 0x2064 gives VLAN 100: only the low 12 bits (0x064) count. At least one byte must
    // follow the header, so a tagged frame of 18 bytes fails and one of 19 passes. The field is a
    // length up to 1500 and a type from 1536; values between are neither and give encap 255 with
    // proto 0xFFFF.
    const EthCase cases[] = {
        {"ethernet II", _frame(0x0800, {}, 60), 0, 14, 0, 0x0800, 0},
        {"802.1Q", _frame(0x8100, {0x20, 0x64, 0x86, 0xDD}, 60), 0, 18, 0, 0x86DD, 100},
        {"802.1Q too short", _frame(0x8100, {0x00, 0x05, 0x08, 0x00}, 18), -1, 0, 0, 0, 0},
        {"802.1Q shortest", _frame(0x8100, {0x00, 0x05, 0x08, 0x00}, 19), 0, 18, 0, 0x0800, 5},
        {"8870", _frame(0x8870, {}, 18), 0, 17, 2, 0x8870, 0},
        {"8870 short", _frame(0x8870, {}, 17), -1, 0, 0, 0, 0},
        {"snap", _frame(46, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06}, 60), 0, 22, 1, 0x0806, 0},
        {"snap short", _frame(46, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08}, 21), -1, 0, 0, 0, 0},
        {"snap no payload", _frame(46, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06}, 22), -1, 0, 0, 0, 0},
        {"raw 802.3", _frame(46, {0xFF, 0xFF}, 60), 0, 14, 3, 0xFFFF, 0},
        {"llc fe", _frame(46, {0xFE, 0xFE, 0x03}, 60), 0, 17, 2, 0x8000, 0},
        {"llc fe other control", _frame(46, {0xFE, 0xFE, 0x13}, 60), 0, 17, 2, 0xFFFF, 0},
        {"llc other", _frame(46, {0x42, 0x42, 0x03}, 60), 0, 17, 2, 0xFFFF, 0},
        {"llc short", _frame(46, {0x42, 0x42}, 16), -1, 0, 0, 0, 0},
        {"length 1501", _frame(1501, {}, 60), 0, 14, 255, 0xFFFF, 0},
        {"length 1535", _frame(1535, {}, 60), 0, 14, 255, 0xFFFF, 0},
        {"just a header", _frame(0x0800, {}, 14), -1, 0, 0, 0, 0},
    };
    for (const EthCase &c : cases) {
        SCOPED_TRACE(c.name);
        EthInfo e{};
        ASSERT_EQ(ETH_ParseHeader(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &e), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(e.hdr_len, c.hdr_len);
        EXPECT_EQ(e.encap, c.encap);
        EXPECT_EQ(e.proto, c.proto);
        EXPECT_EQ(e.vlan, c.vlan);
        // Keeps the raw field at offset 12, so for a tagged frame it is 0x8100 and not the inner
        // type.
        EXPECT_EQ(e.type_len, _stored_be(&c.frame[12]));
    }
}

// The conversion happens inside the caller's buffer and returns a new start and length.
TEST(PktEth, ToEthernetII)
{
    Bytes snap = _frame(46, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45}, 60);
    uint8_t *start = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(ETH_ToEthernetII(snap.data(), 60, &start, &len), 0);
    // The SNAP form has a header of 22 bytes and Ethernet II one of 14, so the start moves up by 8
    // and 60 bytes become 52. The addresses move with it.
    EXPECT_EQ(start, snap.data() + 8);
    EXPECT_EQ(len, 52u);
    for (int i = 0; i < 12; i++) EXPECT_EQ(start[i], i + 1);
    EXPECT_EQ(_stored_be(start + 12), 0x0800);
    EXPECT_EQ(start[14], 0x45);

    Bytes raw = _frame(46, {0xFF, 0xFF}, 60);
    ASSERT_EQ(ETH_ToEthernetII(raw.data(), 60, &start, &len), 0);
    EXPECT_EQ(start, raw.data());
    // Here nothing moves; the length 46 is replaced by the proto value 0xFFFF.
    EXPECT_EQ(_stored_be(start + 12), 0xFFFF);

    Bytes two = _frame(0x86DD, {}, 60);
    Bytes copy = two;
    ASSERT_EQ(ETH_ToEthernetII(two.data(), 60, &start, &len), 0);
    EXPECT_EQ(start, two.data());
    EXPECT_EQ(len, 60u);
    // A frame that already is Ethernet II must come back without a changed byte.
    EXPECT_EQ(two, copy);
    EXPECT_EQ(ETH_ToEthernetII(two.data(), 14, &start, &len), -1);
}

// An MBuf whose bytes are split over several segments at the given cuts.
MBuf *_mbuf_in_pieces(const Bytes &data, std::initializer_list<size_t> cuts)
{
    size_t from = 0;
    MBuf *m = nullptr;
    // The cuts are offsets from the start of the data, in rising order. The data size is added as
    // the last end, so an empty list gives one segment.
    std::vector<size_t> ends(cuts);
    ends.push_back(data.size());
    for (size_t end : ends) {
        if (!m) {
            m = MBUF_CreateFromBuf(0, data.data(), static_cast<uint32_t>(end), 0);
        } else {
            // Each later piece gets a cluster of its own and must fit in it. The caller frees the
            // whole chain with MBUF_Free.
            MBufCluster *c = MBUF_AllocCluster();
            std::memcpy(c->block, data.data() + from, end - from);
            MBUF_AddCluster(m, c, 0, static_cast<uint32_t>(end - from));
        }
        from = end;
    }
    return m;
}

TEST(PktIpv6, SkipsExtensionHeaders)
{
    // IPv6, hop-by-hop (8 bytes), destination options (16 bytes), TCP.
    Bytes p(40 + 8 + 16 + 20, 0);
    p[0] = 0x60;
    // The chain starts with next header 0, hop-by-hop. An extension header is (length field + 1) *
    // 8 bytes long: 0 at byte 41 gives 8, and 1 at byte 49 gives 16. TCP thus starts at 40 + 8 +
    // 16 = 64.
    p[6] = 0;
    p[40] = 60;
    p[41] = 0;
    p[48] = 6;
    p[49] = 1;
    // The cuts fall inside the fixed header, the hop-by-hop header and the destination options, so
    // each has to be joined before it can be read.
    MBuf *m = _mbuf_in_pieces(p, {5, 43, 50});
    ASSERT_NE(m, nullptr);
    uint32_t off = 0;
    uint8_t next = 0;
    ASSERT_EQ(IPv6_SkipExtHeaders(m, &off, &next), 0);
    EXPECT_EQ(off, 64u);
    EXPECT_EQ(next, 6);
    MBUF_Free(m);

    // One step at a time.
    m = _mbuf_in_pieces(p, {});
    // Starting past the fixed header, the caller has to supply the type of the header at that
    // offset in next.
    off = 40;
    next = 0;
    ASSERT_EQ(IPv6_SkipOneExtHeader(m, &off, &next), 0);
    EXPECT_EQ(off, 48u);
    EXPECT_EQ(next, 60);
    // TCP is not an extension header, so the step succeeds and leaves offset and type alone.
    next = 6;
    ASSERT_EQ(IPv6_SkipOneExtHeader(m, &off, &next), 0);
    EXPECT_EQ(off, 48u);
    EXPECT_EQ(next, 6);
    MBUF_Free(m);

    // A header running past the end cannot be made contiguous.
    Bytes cut(p.begin(), p.begin() + 60);
    m = _mbuf_in_pieces(cut, {41});
    // Offset 0 means starting at the fixed header, whose own field then replaces next. The 6 left
    // over from above would otherwise end the walk at once.
    off = 0;
    EXPECT_EQ(IPv6_SkipExtHeaders(m, &off, &next), -1);
    MBUF_Free(m);

    EXPECT_EQ(IPv6_SkipExtHeaders(nullptr, &off, &next), RC_BAD_PARAMS);
}

TEST(PktIpv6, FragmentsAndTunnels)
{
    Bytes p(40 + 8 + 8, 0);
    p[0] = 0x60;
    // 44 is the fragment header, always 8 bytes long, so a first fragment leads to offset 48.
    p[6] = 44;
    p[40] = 17;
    IP46_PutBe16(&p[42], 0x0001);  // offset 0, more fragments
    MBuf *m = _mbuf_in_pieces(p, {44});
    uint32_t off = 0;
    uint8_t next = 0;
    ASSERT_EQ(IPv6_SkipExtHeaders(m, &off, &next), 0);
    EXPECT_EQ(off, 48u);
    EXPECT_EQ(next, 17);
    MBUF_Free(m);

    // The fragment offset sits in the upper 13 bits, so 0x0008 is offset 1, meaning 8 bytes. Such
    // a fragment does not hold the start of the transport header, so the walk fails.
    IP46_PutBe16(&p[42], 0x0008);  // offset 1: not the first fragment
    m = _mbuf_in_pieces(p, {});
    off = 0;
    EXPECT_EQ(IPv6_SkipExtHeaders(m, &off, &next), -1);
    MBUF_Free(m);

    // IPv6 in IPv6: next 41 at the inner header's offset.
    Bytes t(40 + 40 + 8, 0);
    // Byte 46 is the next header field of the inner packet (40 + 6), which says UDP.
    t[46] = 17;
    m = _mbuf_in_pieces(t, {60});
    off = 40;
    next = 41;
    ASSERT_EQ(IPv6_SkipExtHeaders(m, &off, &next), 0);
    EXPECT_EQ(off, 80u);
    EXPECT_EQ(next, 17);
    MBUF_Free(m);

    // An empty buffer fails.
    m = MBUF_Create(0, 0);
    off = 0;
    next = 6;
    EXPECT_EQ(IPv6_SkipExtHeaders(m, &off, &next), -1);
    MBUF_Free(m);
}

TEST(PktTcpOptions, ParsesTheUsualSetAndStopsAtBadLengths)
{
    // Zero-filled, so the bytes behind the 22 option bytes read as end-of-list.
    uint8_t h[60] = {};
    const uint8_t opts[] = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};
    static_assert(sizeof(opts) == 22);
    std::memcpy(h + 20, opts, sizeof(opts));
    // The header length counts whole words, so 22 option bytes take 24: 44 / 4 = 11, stored in the
    // upper half of the byte.
    h[12] = (20 + 24) / 4 << 4;
    TcpOptInfo o{};
    TCP_ParseOptions(h, &o);
    // From the bytes 0x05 0xB4.
    EXPECT_EQ(o.mss, 1460);
    EXPECT_EQ(o.wscale, 7);
    EXPECT_EQ(o.sack_permitted, 1);
    EXPECT_EQ(o.ts_val, 1u);
    EXPECT_EQ(o.ts_ecr, 2u);
    EXPECT_EQ(o.nop_count, 1);
    EXPECT_EQ(o.eol_count, 4);  // the two padding bytes and the two after the list

    char buf[256];
    // The text begins with a comma because it is appended to fields already written. The return
    // value is the length of the text.
    int n = TCP_FormatOptionsJson(h, buf, sizeof(buf));
    EXPECT_STREQ(buf, ",\"tcp_opt_mss\":1460,\"tcp_opt_wscale\":7,\"tcp_opt_sack\":1,\"tcp_opt_timestamp\":1,"
                      "\"tcp_opt_timestamp_echo\":2,\"tcp_opt_nop\":1,\"tcp_opt_eol\":4");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));

    // A length of 0, a length past the end, and a lone kind byte all stop the walk.
    const Bytes stops[] = {{2, 0, 0x05, 0xB4}, {1, 2, 9, 0x05}, {1, 1, 1, 8}};
    // In turn: a length of 0, which would never move the walk forward; a length of 9 with three
    // bytes left; and kind 8 with no length byte behind it.
    for (const Bytes &s : stops) {
        uint8_t t[24] = {};
        t[12] = 6 << 4;
        std::memcpy(t + 20, s.data(), 4);
        TcpOptInfo q{};
        TCP_ParseOptions(t, &q);
        EXPECT_EQ(q.mss, 0);
        EXPECT_EQ(q.ts_val, 0u);
    }
}

TEST(PktDump, JsonAndHex)
{
    // The bytes 0x40 0x05 split into three flag bits, 2 for don't fragment, and a fragment offset
    // of 5.
    uint8_t ip[20] = {0x45, 0x10, 0x00, 0x3C, 0x12, 0x34, 0x40, 0x05, 64, 6, 0xAB, 0xCD, 10, 0, 0, 1, 192, 168, 0, 2};
    char buf[512];
    IP46_FormatIPv4Json(ip, buf, sizeof(buf));
    uint16_t stored;
    // The dump prints the checksum as the host reads those two bytes, so the expected text is
    // built the same way instead of being fixed for one byte order.
    std::memcpy(&stored, ip + 10, 2);
    char sum[8];
    snprintf(sum, sizeof(sum), "%04x", stored);
    std::string want = std::string("\"ip_head_len\":20,\"ip_tos\":16,\"ip_total_length\":60,\"ip_pkt_id\":4660,"
                                   "\"ip_flag\":2,\"ip_frag_offset\":5,\"ip_ttl\":64,\"ip_protocol\":6,"
                                   "\"ip_head_chksum\":\"") +
                       sum + "\",\"sip\":\"10.0.0.1\",\"dip\":\"192.168.0.2\"";
    EXPECT_EQ(buf, want);

    char hex[128];
    EXPECT_STREQ(IP46_IPv4HeaderToHex(ip, hex), "4510003c123440054006abcd0a000001c0a80002");

    // The 0x60 at byte 12 gives 24 bytes, so both the JSON and the hex text take in the four
    // option bytes. The checksum 0x0102 prints as 102, without the leading zero that the IPv4 dump
    // would keep.
    uint8_t tcp[24] = {0x04, 0xD2, 0x00, 0x50, 0,    0,    0x03, 0xE8, 0, 0, 0x07, 0xD0,
                       0x60, 0x12, 0xFA, 0xF0, 0x01, 0x02, 0,    0,    2, 4, 0x05, 0xB4};
    TCP_FormatJson(tcp, buf, sizeof(buf));
    EXPECT_STREQ(buf, "\"sport\":1234,\"dport\":80,\"sequence\":1000, \"ack\":2000,\"tcp_head_len\":24,"
                      "\"tcp_flags\":\"SA\",\"tcp_wsize\":64240,\"tcp_chksum\":\"102\",\"tcp_urg\":0,"
                      "\"tcp_opt_mss\":1460");
    EXPECT_STREQ(TCP_HeaderToHex(tcp, hex), "04d20050000003e8000007d06012faf001020000020405b4");

    uint8_t udp[8] = {0x00, 0x35, 0xC0, 0x00, 0x00, 0x20, 0x0A, 0x0B};
    UDP_FormatJson(udp, buf, sizeof(buf));
    EXPECT_STREQ(buf, "\"sport\":53,\"dport\":49152,\"udp_total_len\":32,\"udp_chksum\":\"a0b\"");
    EXPECT_STREQ(UDP_HeaderToHex(udp, hex), "0035c00000200a0b");

    // A small buffer is cut, never overrun.
    char small[10];
    UDP_FormatJson(udp, small, sizeof(small));
    // Nine characters and the terminator fill the ten bytes exactly.
    EXPECT_EQ(std::strlen(small), 9u);
}

}  // namespace
