#include "sys/bcrypt.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Vector {
    const char *password;
    const char *hash;
};

// Published bcrypt vectors: the set shipped with jBCrypt and the OpenBSD
// regression tests, and the crypt_blowfish set (low costs to stay quick).
const Vector kVectors[] = {
    {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
    {"", "$2a$08$HqWuK6/Ng6sg9gQzbLrgb.Tl.ZHfXLhvt/SgVyWhQqgqcZ7ZuUtye"},
    {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
    {"a", "$2a$08$cfcvVd2aQ8CMvoMpP2EBfeodLEkkFJ9umNEfPD18.hUF62qqlC/V."},
    {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
    {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
    {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD", "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
    {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
    {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
    {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored",
     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
};

std::string _crypt(const std::string &pw, const std::string &setting)
{
    char out[BCRYPT_HASH_SIZE];
    if (BCRYPT_Crypt(pw.c_str(), setting.c_str(), out) != 0) return "<fail>";
    return out;
}

}  // namespace

TEST(Bcrypt, PublishedVectors)
{
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.hash);
        EXPECT_EQ(_crypt(v.password, std::string(v.hash, 29)), v.hash);
        EXPECT_EQ(BCRYPT_CheckPassword(v.password, v.hash), 1);
        // The two minor forms differ only for passwords of 255 characters
        // or more, so each vector holds under "$2b$" too.
        std::string b = v.hash;
        b[2] = 'b';
        EXPECT_EQ(BCRYPT_CheckPassword(v.password, b.c_str()), 1);
        std::string wrong = std::string(v.password);
        wrong.insert(wrong.begin(), 'x');
        EXPECT_EQ(BCRYPT_CheckPassword(wrong.c_str(), v.hash), 0);
    }
}

TEST(Bcrypt, KeyLengthRules)
{
    const std::string salt = "$2b$04$abcdefghijklmnopqrstuu";
    // Blowfish reads only 72 key bytes: a 72-character password and its
    // 73-character extension hash the same under "$2b$", as do two
    // 80-character passwords agreeing in their first 73 characters.
    std::string p72(72, 'k');
    EXPECT_EQ(_crypt(p72, salt), _crypt(p72 + "z", salt));
    std::string p80a = std::string(73, 'q') + "1234567", p80b = std::string(73, 'q') + "7654321";
    EXPECT_EQ(_crypt(p80a, salt), _crypt(p80b, salt));
    // ... while 71 characters plus the NUL still differ from 72.
    EXPECT_NE(_crypt(std::string(71, 'k'), salt), _crypt(p72, salt));

    // "$2a$" takes strlen + 1 modulo 256: 255 characters give key length 0,
    // and the key stream is then the first character repeated, the same
    // stream as 80 such characters under "$2b$".
    std::string a = "$2a$04$abcdefghijklmnopqrstuu";
    std::string h255 = _crypt(std::string(255, 'x'), a), h80 = _crypt(std::string(80, 'x'), salt);
    ASSERT_EQ(h255.size(), 60u);
    EXPECT_EQ(h255.substr(3), h80.substr(3));
    // 300 characters wrap to 45 bytes of key: not the "$2b$" result.
    std::string p300;
    for (int i = 0; i < 300; i++) p300 += static_cast<char>('a' + i % 26);
    EXPECT_NE(_crypt(p300, a).substr(3), _crypt(p300, salt).substr(3));
}

TEST(Bcrypt, MalformedSettingsFail)
{
    const char *bad[] = {
        "$2y$12$abcdefghijklmnopqrstuu",  // unknown minor
        "$2b$03$abcdefghijklmnopqrstuu",  // cost below 4
        "$2b$32$abcdefghijklmnopqrstuu",  // cost above 31
        "$2b$1x$abcdefghijklmnopqrstuu",  // cost not digits
        "$2b$12$abcdefghijklmnopqrstu",   // 21 salt characters
        "$2b$12$abcdefghijklmno!qrstuu",  // not in the alphabet
        "$2b$12abcdefghijklmnopqrstuuu",  // missing '$'
        "$3b$12$abcdefghijklmnopqrstuu", "", "$2", "$2b", "$2b$",
    };
    for (const char *s : bad) {
        EXPECT_EQ(_crypt("pw", s), "<fail>") << s;
        EXPECT_EQ(BCRYPT_CheckPassword("pw", s), 0) << s;
    }
    // A valid hash cut short, or with bytes after it, does not verify.
    std::string h = kVectors[7].hash;
    EXPECT_EQ(BCRYPT_CheckPassword("U*U", h.substr(0, 59).c_str()), 0);
    EXPECT_EQ(BCRYPT_CheckPassword("U*U", (h + "x").c_str()), 0);
    EXPECT_EQ(BCRYPT_CheckPassword("U*U", h.substr(0, 28).c_str()), 0);
    EXPECT_EQ(BCRYPT_CheckPassword(nullptr, h.c_str()), 0);
}

TEST(Bcrypt, SettingCostRules)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "$2b$12$"},  {3, "$2b$04$"},   {4, "$2b$04$"},   {31, "$2b$31$"},
        {40, "$2b$31$"}, {268, "$2b$12$"}, {256, "$2b$04$"},
    };
    for (const auto &[cost, prefix] : cases) {
        char s[BCRYPT_SETTING_SIZE];
        ASSERT_EQ(BCRYPT_MakeSetting(cost, s), 0);
        EXPECT_EQ(std::string(s).substr(0, 7), prefix) << cost;
        EXPECT_EQ(std::strlen(s), 29u);
    }
    char a[BCRYPT_SETTING_SIZE], b[BCRYPT_SETTING_SIZE];
    BCRYPT_MakeSetting(4, a);
    BCRYPT_MakeSetting(4, b);
    EXPECT_STRNE(a, b);  // fresh salts
}

TEST(Bcrypt, NewHashesVerify)
{
    char h1[BCRYPT_HASH_SIZE], h2[BCRYPT_HASH_SIZE];
    ASSERT_EQ(BCRYPT_HashPasswordCost("secret", 5, h1), 0);
    ASSERT_EQ(BCRYPT_HashPasswordCost("secret", 5, h2), 0);
    EXPECT_EQ(std::strlen(h1), 60u);
    EXPECT_EQ(std::string(h1).substr(0, 7), "$2b$05$");
    EXPECT_STRNE(h1, h2);
    EXPECT_EQ(BCRYPT_CheckPassword("secret", h1), 1);
    EXPECT_EQ(BCRYPT_CheckPassword("secret", h2), 1);
    EXPECT_EQ(BCRYPT_CheckPassword("Secret", h1), 0);

    // The default cost is 12; one hash and one check keep the test short.
    char h12[BCRYPT_HASH_SIZE];
    ASSERT_EQ(BCRYPT_HashPassword("secret", h12), 0);
    EXPECT_EQ(std::string(h12).substr(0, 7), "$2b$12$");
    EXPECT_EQ(BCRYPT_CheckPassword("secret", h12), 1);
}

// Eric Young's Blowfish ECB vectors and the CBC vector of the same set.
TEST(Blowfish, PublishedVectors)
{
    const struct {
        const char *key, *plain, *cipher;
    } ecb[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    };
    BlowfishCtx c;
    for (const auto &v : ecb) {
        auto key = T_Unhex(v.key), data = T_Unhex(v.plain);
        Blowfish_SetKey(&c, key.data(), 8);
        ASSERT_EQ(Blowfish_EcbEncrypt(&c, data.data(), 8), 0);
        EXPECT_EQ(T_Hex(data), v.cipher) << v.key;
        ASSERT_EQ(Blowfish_EcbDecrypt(&c, data.data(), 8), 0);
        EXPECT_EQ(T_Hex(data), v.plain);
    }

    auto key = T_Unhex("0123456789abcdeff0e1d2c3b4a59687"), iv = T_Unhex("fedcba9876543210");
    std::vector<uint8_t> data(32, 0);
    std::memcpy(data.data(), "7654321 Now is the time for ", 29);  // with its NUL, zero-filled
    Blowfish_SetKey(&c, key.data(), 16);
    ASSERT_EQ(Blowfish_CbcEncrypt(&c, iv.data(), data.data(), 32), 0);
    EXPECT_EQ(T_Hex(data), "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
    ASSERT_EQ(Blowfish_CbcDecrypt(&c, iv.data(), data.data(), 32), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(data.data()), "7654321 Now is the time for ");
    EXPECT_EQ(Blowfish_CbcEncrypt(&c, iv.data(), data.data(), 31), -1);
}

TEST(Bcrypt, TimingSafeCmp)
{
    EXPECT_EQ(BCRYPT_TimingSafeCmp("abcd", "abcd", 4), 0);
    EXPECT_NE(BCRYPT_TimingSafeCmp("abcd", "abce", 4), 0);
    EXPECT_NE(BCRYPT_TimingSafeCmp("xbcd", "abcd", 4), 0);
    EXPECT_EQ(BCRYPT_TimingSafeCmp("x", "y", 0), 0);
}
