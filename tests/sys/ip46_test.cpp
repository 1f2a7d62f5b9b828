/*
 * Checks the conversions between text and numbers for IPv4 addresses, prefixes, masks, ports,
 * protocols, TCP flags and MAC addresses, along with loads and stores in a chosen byte order. Most
 * tests walk a table of inputs and expected results, and several parse and format the same values
 * in both directions. Byte order is the rule to watch: the parsers and IpMask use host order,
 * while IP46_FormatIp and IP46_IsPrivateIP take network order, so htonl appears at those calls.
 * The tests share no state.
 */
#include "sys/ip46_utl.h"
#include "sys/net_text.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Ip46, ParsePrefix)
{
    // Bits beyond the prefix are cleared: 77 is 0x4D, and /30 leaves 0x4C. A missing, negative or
    // too large length such as 40 becomes 32, yet the three digits of "/100" are refused. Blanks
    // around either part are ignored.
    struct Case {
        const char *text;
        int result;
        uint32_t address, len;
    } cases[] = {
        {"10.1.2.3/24", 0, 0x0A010200, 24},
        {"10.1.2.3/40", 0, 0x0A010203, 32},
        {"10.1.2.3/-1", 0, 0x0A010203, 32},
        {"10.1.2.3", 0, 0x0A010203, 32},
        {"10.1.2.3/", 0, 0x0A010203, 32},
        {" 10.1.2.3 / 8 ", 0, 0x0A000000, 8},
        {"\t192.168.1.77/30\r\n", 0, 0xC0A8014C, 30},
        {"10.1.2.3/0", 0, 0, 0},
        {"10.1.2.3/32", 0, 0x0A010203, 32},
        {"255.255.255.255/1", 0, 0x80000000, 1},
        {"1..2.3/8", 0, 0xFF000000, 8},  // passes the shape test; the conversion gives all ones
        {"10.1.2.300/8", -13, 0, 0},
        {"10.1.2.3/100", -13, 0, 0},
        {"100.100.100.100x/8", -13, 0, 0},
        {"host/8", -13, 0, 0},
        {"", -13, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No expected value is 7, so a field left unwritten on success would show.
        IpPrefix p{7, 7};
        EXPECT_EQ(IP46_ParseIpPrefix(c.text, &p), c.result);
        if (c.result == 0) {
            EXPECT_EQ(p.address, c.address);
            EXPECT_EQ(p.prefix_len, c.len);
        }
        IpMask m{};
        EXPECT_EQ(IP46_ParseIpMask(c.text, &m), c.result);
        if (c.result == 0) {
            EXPECT_EQ(m.address, c.address);
            // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. For 24 the
            // shift is 8, giving 0xFFFFFF00.
            EXPECT_EQ(m.mask, c.len == 0 ? 0u : ~0u << (32 - c.len));
        }
    }
}

TEST(Ip46, ParseDotMaskAndPort)
{
    IpMask m{};
    EXPECT_EQ(IP46_ParseIpDotMask("10.0.0.1 / 255.255.0.0", &m), 0);
    EXPECT_EQ(m.address, 0x0A000001u);
    EXPECT_EQ(m.mask, 0xFFFF0000u);
    EXPECT_EQ(IP46_ParseIpDotMask("10.0.0.1", &m), 0);  // lenient: missing mask
    EXPECT_EQ(m.mask, 0xFFFFFFFFu);
    // Unreadable address text still returns 0 and gives all ones, so the result code alone doesn't
    // prove that an address was read.
    EXPECT_EQ(IP46_ParseIpDotMask("junk/255.0.0.0", &m), 0);
    EXPECT_EQ(m.address, 0xFFFFFFFFu);
    // A dotted address has at most 15 characters. Here the mask has 16, and in the next call the
    // address does; both are refused.
    EXPECT_EQ(IP46_ParseIpDotMask("10.0.0.1/255.255.255.2550", &m), RC_BAD_PARAMS);
    EXPECT_EQ(IP46_ParseIpDotMask("1000.100.100.100/8", &m), RC_BAD_PARAMS);

    // Either side of the colon may be missing and then reads as 0, so even empty text succeeds. A
    // port of six digits is refused by result, whereas 65536 still passes.
    struct Case {
        const char *text;
        int result;
        uint32_t address;
        uint16_t port;
    } cases[] = {
        {":8080", 0, 0, 8080},
        {"1.2.3.4:", 0, 0x01020304, 0},
        {"1.2.3.4", 0, 0x01020304, 0},
        {" 1.2.3.4 : 80 ", 0, 0x01020304, 80},
        {"1.2.3.4:65535", 0, 0x01020304, 65535},
        {"1.2.3.4:65536", 0, 0x01020304, 0},  // truncated to 16 bits
        {"", 0, 0, 0},
        {"1.2.3.4:123456", -13, 0, 0},
        {"host:80", -13, 0, 0},
        {"1.2.3.4.5:80", -13, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        IpPort p{9, 9};
        EXPECT_EQ(IP46_ParseIpPort(c.text, &p), c.result);
        if (c.result == 0) {
            EXPECT_EQ(p.address, c.address);
            EXPECT_EQ(p.port, c.port);
        }
    }
}

TEST(Ip46, ParseLists)
{
    const char *text = "10.0.0.1,,10.0.0.0/8, bad ,192.168.1.9/24,1.1.1.1";
    std::string copy = text;
    uint32_t out[8] = {};
    // The empty item takes no slot, but "bad" takes one and stores 0. Five results therefore come
    // from six items, and an index in the output need not match the position in the text. Items
    // with a prefix are stored with their host bits cleared.
    EXPECT_EQ(IP46_ParseIpList(copy.c_str(), ',', 8, out), 5);
    std::vector<uint32_t> got(out, out + 5);
    std::vector<uint32_t> want = {0x0A000001, 0x0A000000, 0, 0xC0A80100, 0x01010101};
    EXPECT_EQ(got, want);
    // The list is split without writing separators into the caller's text.
    EXPECT_EQ(copy, text);
    // Reading stops when the output is full, and the result is the number stored, not the number
    // present.
    EXPECT_EQ(IP46_ParseIpList(text, ',', 2, out), 2);
    EXPECT_EQ(IP46_ParseIpList("", ',', 2, out), 0);
    // An overlong item counts as unreadable: it stores 0 and the next item is still read. The
    // temporary string lives until the end of this statement, long enough for the call.
    EXPECT_EQ(IP46_ParseIpList((std::string(100, '1') + ";2.2.2.2").c_str(), ';', 4, out), 2);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0x02020202u);

    IpMask masks[4] = {};
    // The empty item in the middle and the one after the last separator are both skipped, leaving
    // two.
    EXPECT_EQ(IP46_ParseIpDotMaskList("10.0.0.0/255.0.0.0;;192.168.0.0/255.255.0.0;", ';', 4, masks), 2);
    EXPECT_EQ(masks[0].address, 0x0A000000u);
    EXPECT_EQ(masks[0].mask, 0xFF000000u);
    EXPECT_EQ(masks[1].address, 0xC0A80000u);
    EXPECT_EQ(masks[1].mask, 0xFFFF0000u);
}

TEST(Ip46, Format)
{
    char buf[32];
    EXPECT_STREQ(IP46_FormatIp(htonl(0xC0A80101), buf), "192.168.1.1");
    EXPECT_STREQ(IP46_FormatIp(0xFFFFFFFF, buf), "255.255.255.255");

    IpMask m = {0xC0A80100, 0xFFFFFF00};
    // The length leaves out the NUL, so 14 characters need a buffer of at least 15.
    EXPECT_EQ(IP46_FormatIpPrefix(&m, sizeof(buf), buf), 14);
    EXPECT_STREQ(buf, "192.168.1.0/24");
    EXPECT_EQ(IP46_FormatIpPrefix(&m, 10, buf), -1);
    EXPECT_EQ(IP46_FormatIpPrefix(&m, 14, buf), -1);  // no room for the NUL
    EXPECT_EQ(IP46_FormatIpPrefix(&m, 15, buf), 14);
    m = {0, 0};
    EXPECT_EQ(IP46_FormatIpPrefix(&m, sizeof(buf), buf), 9);
    EXPECT_STREQ(buf, "0.0.0.0/0");
    m = {0x0A000001, 0xFFFFFFFF};
    IP46_FormatIpPrefix(&m, sizeof(buf), buf);
    EXPECT_STREQ(buf, "10.0.0.1/32");
    m = {0x0A000000, 0xFF00FF00};  // leading ones only
    IP46_FormatIpPrefix(&m, sizeof(buf), buf);
    EXPECT_STREQ(buf, "10.0.0.0/8");
}

TEST(Ip46, PrivateAndPairs)
{
    // The table sits on the edges of the ranges: 172.16 and 172.31 are private while 172.15 and
    // 172.32 are not, and 192.168 and 169.254 are each followed by their upper neighbour. Loopback
    // counts as private too.
    struct Case {
        uint32_t host;
        int want;
    } cases[] = {
        {0x0A000001, 1}, {0x7F000001, 1}, {0xAC100001, 1}, {0xAC1FFF01, 1}, {0xAC200001, 0}, {0xAC0F0001, 0},
        {0xC0A80001, 1}, {0xC0A90001, 0}, {0xA9FE0101, 1}, {0xA9FF0101, 0}, {0x08080808, 0}, {0x0B000001, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(IP46_IsPrivateIP(htonl(c.host)), c.want) << std::hex << c.host;

    IpPair pairs[] = {{1, 2}, {3, 4}};
    EXPECT_EQ(IP46_HasIpPair(pairs, 2, 3, 4), 1);
    // The order within a pair matters, and the count limits the search: with 1, the second pair is
    // not seen.
    EXPECT_EQ(IP46_HasIpPair(pairs, 2, 4, 3), 0);
    EXPECT_EQ(IP46_HasIpPair(pairs, 1, 3, 4), 0);
}

TEST(Ip46, Protocols)
{
    EXPECT_STREQ(IP46_GetProtoName(0), "IP");
    EXPECT_STREQ(IP46_GetProtoName(1), "ICMP");
    EXPECT_STREQ(IP46_GetProtoName(2), "IGMP");
    EXPECT_STREQ(IP46_GetProtoName(6), "TCP");
    EXPECT_STREQ(IP46_GetProtoName(17), "UDP");
    // A number without a known name comes back as decimal text.
    EXPECT_STREQ(IP46_GetProtoName(3), "3");
    EXPECT_STREQ(IP46_GetProtoName(47), "47");
    EXPECT_STREQ(IP46_GetProtoName(255), "255");

    // Names match in any case. Numbers are not limited to 255, so "300" is returned as it is, but
    // a sign or a trailing letter gives -1.
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"tcp", 6},   {"TCP", 6}, {"Udp", 17}, {"icmp", 1}, {"ip", 0},  {"igmp", 2}, {"17", 17},
        {"300", 300}, {"47", 47}, {"foo", -1}, {"", -1},    {"6x", -1}, {"-1", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(IP46_GetProtoByName(c.text), c.want) << c.text;

    // The text is changed in place, so it must be a writable array. Known names become numbers and
    // everything else is put in upper case.
    char text[64] = "permit tcp any, udp 53; icmp";
    EXPECT_EQ(IP46_ReplaceProtoNames(text), 0);
    EXPECT_STREQ(text, "PERMIT 6 ANY, 17 53; 1");
    char none[16] = "gre";
    IP46_ReplaceProtoNames(none);
    EXPECT_STREQ(none, "GRE");
}

// Each field read and written in each byte order at every offset within a
// word, so an unaligned access or a swapped byte on any host shows.
TEST(Ip46, ByteOrderAtAnyAlignment)
{
    const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
    struct Case {
        const char *name;
        uint32_t width;
        uint32_t value;
        // Both widths share one signature, so a single loop can run all of them. Lambdas without
        // captures convert to these plain pointers.
        uint32_t (*get)(const void *);
        void (*put)(void *, uint32_t);
    } cases[] = {
        {"be16", 2, 0x1234, [](const void *p) -> uint32_t { return IP46_GetBe16(p); },
         [](void *p, uint32_t v) { IP46_PutBe16(p, static_cast<uint16_t>(v)); }},
        {"le16", 2, 0x3412, [](const void *p) -> uint32_t { return IP46_GetLe16(p); },
         [](void *p, uint32_t v) { IP46_PutLe16(p, static_cast<uint16_t>(v)); }},
        {"be32", 4, 0x12345678, [](const void *p) { return IP46_GetBe32(p); },
         [](void *p, uint32_t v) { IP46_PutBe32(p, v); }},
        {"le32", 4, 0x78563412, [](const void *p) { return IP46_GetLe32(p); },
         [](void *p, uint32_t v) { IP46_PutLe32(p, v); }},
    };
    for (const Case &c : cases) {
        for (uint32_t off = 0; off < 4; ++off) {
            SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(off));
            uint8_t buf[12];
            // The filler shows stray writes. The furthest field ends at byte 7 of 12, which leaves
            // filler behind it at every offset.
            std::memset(buf, 0xEE, sizeof(buf));
            std::memcpy(buf + off, bytes, c.width);
            EXPECT_EQ(c.get(buf + off), c.value);
            uint8_t out[12];
            std::memset(out, 0xEE, sizeof(out));
            c.put(out + off, c.value);
            EXPECT_EQ(std::memcmp(out, buf, sizeof(buf)), 0);  // nothing beside the field touched
        }
    }
    // A raw load keeps a network-order field as the stack's own calls give it.
    uint8_t pkt[7] = {0, 0xC6, 0x33, 0x64, 0x07, 0x1F, 0x90};
    EXPECT_EQ(IP46_GetRaw32(pkt + 1), htonl(0xC6336407));
    EXPECT_EQ(IP46_GetRaw16(pkt + 5), htons(8080));
}

TEST(NetText, TcpFlagsAndStates)
{
    // Letters run from the lowest bit up: 0x12 is 0x02 (S) plus 0x10 (A). All eight flags and the
    // NUL fill the 9-byte buffer exactly.
    struct Case {
        uint8_t flags;
        const char *text;
    } cases[] = {{0x12, "SA"}, {0xFF, "FSRPAUEC"}, {0x00, ""}, {0x01, "F"}, {0x80, "C"}, {0x14, "RA"}};
    for (const Case &c : cases) {
        char buf[9];
        EXPECT_STREQ(TCP_FlagsToText(c.flags, buf), c.text);
        EXPECT_EQ(TCP_FlagsFromText(c.text), c.flags) << c.text;
    }
    // Blanks and unknown letters are ignored, and the digits 1 and 2 together set the two top bits
    // that E and C stand for.
    EXPECT_EQ(TCP_FlagsFromText("S A x"), 0x12);
    EXPECT_EQ(TCP_FlagsFromText("12"), 0xC0);
    EXPECT_EQ(TCP_FlagsFromText(nullptr), 0);

    const char *names[] = {"closed",     "listen",  "syn_send", "syn_recved", "established", "close_wait",
                           "fin_wait_1", "closing", "last_ack", "fin_wait_2", "time_wait"};
    // The state number is the index into this list; numbers on either side of it give "unknown".
    for (int i = 0; i < 11; i++) EXPECT_STREQ(TCP_StateName(i), names[i]);
    EXPECT_STREQ(TCP_StateName(11), "unknown");
    EXPECT_STREQ(TCP_StateName(-1), "unknown");
}

TEST(NetText, Mac)
{
    uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xEF};
    char buf[18];
    std::memset(buf, '#', sizeof(buf));
    MAC_ToText(mac, ':', buf);
    // Exactly 17 characters are written, so the length has to be given when making a string.
    EXPECT_EQ(std::string(buf, 17), "00:1a:2b:c3:d4:ef");
    EXPECT_EQ(buf[17], '#');  // no NUL written
    MAC_ToText(mac, '-', buf);
    EXPECT_EQ(std::string(buf, 17), "00-1a-2b-c3-d4-ef");

    uint8_t out[6] = {};
    EXPECT_EQ(MAC_FromText("00:1A:2b:c3:d4:ef", out), 0);
    EXPECT_EQ(std::memcmp(out, mac, 6), 0);
    EXPECT_EQ(MAC_FromText("00?1A?2b?c3?d4?ef", out), 0);  // separators not examined
    EXPECT_EQ(MAC_FromText("00:1A:2b:c3:d4:e", out), RC_BAD_PARAMS);
    uint8_t part[6] = {9, 9, 9, 9, 9, 9};
    // Bytes are stored as they are read, so a failure at "zz" leaves the first two already
    // overwritten. A caller must not use the output after an error.
    EXPECT_EQ(MAC_FromText("aa:bb:zz:c3:d4:ef", part), -1);
    EXPECT_EQ(part[0], 0xAA);
    EXPECT_EQ(part[1], 0xBB);
    EXPECT_EQ(part[2], 9);
}

}  // namespace
