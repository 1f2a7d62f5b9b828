/*
 * Turns bytes into hex text and back, first with fixed cases that pin the exact output, the error
 * codes and what a failed parse leaves behind, then with random buffers that must survive the
 * round trip. The fixed cases fill their output with a marker first, so a write past the expected
 * end shows up as a lost marker. The random source has a fixed seed, so a failure repeats.
 */
#include "base/data2hex_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

TEST(Data2Hex, ToText)
{
    const uint8_t b[] = {0x01, 0xab, 0x00, 0xff};
    char out[16];
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(DH_Data2HexStr(b, 2, out), out);
    EXPECT_STREQ(out, "01ab");
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(DH_Data2Hex(b, 4, out), 0);
    EXPECT_EQ(std::string(out, 9), "01ab00ffx");  // no NUL
    DH_Byte2Hex(0x5c, out);
    EXPECT_EQ(std::string(out, 2), "5c");
    EXPECT_EQ(DH_Data2Hex(nullptr, 1, out), RC_NULL_PARAM);
    EXPECT_STREQ(ERR_GetRecord()->function, "DH_Data2Hex");
    EXPECT_EQ(DH_Data2HexStr(b, 1, nullptr), nullptr);
}

TEST(Data2Hex, FromText)
{
    struct Case {
        const char *hex;
        int rc;
        std::vector<uint8_t> bytes;  // what is written
    };
    const Case cases[] = {
        {"ABC", 0, {0xab}},  // odd last digit ignored
        {"0aFf", 0, {0x0a, 0xff}},
        {"zz", -1, {}},
        {"12g4", -1, {0x12}},  // bytes before the bad pair stay
        {"", 0, {}},
    };
    for (const Case &c : cases) {
        uint8_t out[8];
        std::memset(out, 0xcc, sizeof(out));
        EXPECT_EQ(DH_Hex2Data(c.hex, uint32_t(std::strlen(c.hex)), out), c.rc) << c.hex;
        for (size_t i = 0; i < c.bytes.size(); i++) EXPECT_EQ(out[i], c.bytes[i]) << c.hex;
        // The byte after the expected output must still be the marker: "12g4" writes 0x12 at index
        // 0 and must leave 0xcc at index 1.
        EXPECT_EQ(out[c.bytes.size()], 0xcc) << c.hex;
        std::memset(out, 0xcc, sizeof(out));
        EXPECT_EQ(DH_HexString2Data(c.hex, out), c.rc) << c.hex;
    }
    uint8_t out[4];
    EXPECT_EQ(DH_Hex2Data(nullptr, 2, out), RC_NULL_PARAM);
    EXPECT_EQ(DH_HexString2Data(nullptr, out), RC_NULL_PARAM);
    EXPECT_STREQ(ERR_GetRecord()->function, "DH_HexString2Data");

    EXPECT_EQ(DH_HexToBytesLoose("a1B2", out, 4), 0);
    EXPECT_EQ(out[0], 0xa1);
    EXPECT_EQ(out[1], 0xb2);
}

TEST(Data2Hex, RoundTrip)
{
    std::mt19937 rng(7);
    for (int n = 1; n < 64; n++) {
        std::vector<uint8_t> b(n);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        // Two digits for each byte plus the terminator: n = 63 needs 127 characters.
        std::vector<char> hex(2 * n + 1);
        ASSERT_NE(DH_Data2HexStr(b.data(), n, hex.data()), nullptr);
        std::vector<uint8_t> back(n + 1);
        ASSERT_EQ(DH_HexString2Data(hex.data(), back.data()), 0);
        // Vector equality compares lengths too, so the spare byte has to go first.
        back.resize(n);
        EXPECT_EQ(back, b);
    }
}
