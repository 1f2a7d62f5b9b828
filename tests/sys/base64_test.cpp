#include "sys/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

namespace {

std::string _enc(const std::string &s)
{
    std::string out(BASE64_EncodedLen(static_cast<int>(s.size())) + 1, '?');
    int n = BASE64_Encode(reinterpret_cast<const uint8_t *>(s.data()), static_cast<int>(s.size()), out.data());
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return out.substr(0, static_cast<size_t>(n));
}

// Returns the decoded bytes, or "<n>" for a negative result.
std::string _dec(const std::string &s)
{
    std::string out(s.size() / 4 * 3 + 3, '\0');
    int n = BASE64_Decode(s.data(), static_cast<int>(s.size()), reinterpret_cast<uint8_t *>(out.data()));
    if (n < 0) return "<" + std::to_string(n) + ">";
    return out.substr(0, static_cast<size_t>(n));
}

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto &[plain, text] : cases) {
        EXPECT_EQ(_enc(plain), text);
        EXPECT_EQ(_dec(text), plain);
    }
}

TEST(Base64, DecodeRules)
{
    const std::pair<std::string, std::string> cases[] = {
        {"YWJ", "<-1>"},         // not a multiple of 4
        {"YQ=j", "<-1>"},        // padding in 3rd place needs it in 4th
        {"=QQQ", "<-1>"},        // padding in 1st place
        {"Y=QQ", "<-1>"},        // padding in 2nd place
        {"YW J", "<-1>"},        // blanks are not skipped
        {"YWJj\r\n==", "<-1>"},  // nor line ends
        {"YQ==YWJj", "aabc"},    // a padded group does not end the text
        {"YR==", "a"},           // bits below a byte are dropped
        {"YWJjYWJ!", "<-1>"},    // a bad character after whole groups
        {"YWJjYQ==", "abca"},    // whole groups, then a padded one
        {"", ""},
    };
    for (const auto &[text, want] : cases) EXPECT_EQ(_dec(text), want) << text;
    uint8_t out[8];
    EXPECT_EQ(BASE64_Decode("YWJj", -4, out), 0);
    std::string bad = "YWJj";
    bad[2] = static_cast<char>(0xC3);
    EXPECT_EQ(_dec(bad), "<-1>");
}

TEST(Base64, RandomRoundTripMatchesLibrary)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        std::string s(rng() % 100, '\0');
        for (auto &c : s) c = static_cast<char>(rng());
        std::string text = _enc(s);
        std::string ref(text.size() + 1, '\0');
        int rn = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(ref.data()),
                                 reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()));
        ASSERT_EQ(text, ref.substr(0, static_cast<size_t>(rn)));
        ASSERT_EQ(_dec(text), s);
    }
}

TEST(Base64, UrlSafeInPlace)
{
    char t[] = "a+b/";
    BASE64_ToUrlSafe(t, t);
    EXPECT_STREQ(t, "a-b_");
    BASE64_FromUrlSafe(t, t);
    EXPECT_STREQ(t, "a+b/");
    char out[5] = {'x', 'x', 'x', 'x', 'Z'};
    BASE64_ToUrlSafe("++//", out);
    EXPECT_EQ(std::string(out, 5), "--__Z");  // the NUL is not copied
}
