/*
 * Checks a keyed digest and a reversible encryption of passwords, the latter as base64 and as hex
 * text. Key and IV are state shared by the whole process: the first test clears them and the
 * others set their own before use, so no test leans on the order they run in. The digest is
 * compared with one rebuilt from OpenSSL calls, using the key and IV read back from the module.
 * The encryption is checked for exact output sizes, round trips and refusal of damaged input.
 */
#include "sys/passwd.h"

#include "base/err_utl.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

// A test key; installations get theirs from the settings.
void _set_test_key(uint8_t seed = 0)
{
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0xa0 + i + seed);
    for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(0x10 * (i & 7) + seed);
    // ASSERT_EQ returns from this helper on failure, which is why the helper must be void.
    ASSERT_EQ(PW_SetKey(key, iv), 0);
}

// The digest recomputed through the library alone: MD5, AES-256-CBC with
// padding, MD5.
std::string _reference_digest(const std::string &pw)
{
    // The cipher text needs 32 bytes: the MD5 digest is exactly one 16-byte block, so the padding
    // adds a whole second block.
    unsigned char d1[16], c[32], d2[16];
    unsigned n = 0;
    EVP_Digest(pw.data(), pw.size(), d1, &n, EVP_md5(), nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, PW_GetKey(), PW_GetIv());
    EVP_EncryptUpdate(ctx, c, &a, d1, 16);
    // Writes the padding block behind the first one, so a + b is 32 and the second MD5 covers
    // both.
    EVP_EncryptFinal_ex(ctx, c + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    EVP_Digest(c, static_cast<size_t>(a + b), d2, &n, EVP_md5(), nullptr);
    return T_Hex(d2, 16);
}

}  // namespace

TEST(Passwd, NoKeyNoTransform)
{
    PW_ClearKey();
    EXPECT_EQ(PW_GetKey(), nullptr);
    char out[128];
    EXPECT_EQ(PW_DigestHex("x", out), RC_NOT_INIT);
    EXPECT_STREQ(ERR_GetRecord()->file, "passwd");
    EXPECT_EQ(PW_Base64Encrypt("x", out, sizeof(out)), RC_NOT_INIT);
    EXPECT_EQ(PW_HexDecrypt("00", out), RC_NOT_INIT);
    // Without a key the answer is the plain 0 of a mismatch, not RC_NOT_INIT, so a caller who
    // treats it as yes or no sees a no.
    EXPECT_EQ(PW_CheckDigest("x", "00000000000000000000000000000000"), 0);
}

TEST(Passwd, DigestMatchesItsDefinition)
{
    _set_test_key();
    // The last password has a zero byte inside and is given its length of 10, since a C string
    // would end at "nul". PW_Digest takes pointer and size and must hash all ten bytes.
    for (const std::string &pw : {std::string(), std::string("a"), std::string("admin"), std::string(100, 'p'),
                                  std::string("nul\0inside", 10)}) {
        char hex[PW_DIGEST_HEX_SIZE];
        uint8_t raw[16];
        ASSERT_EQ(PW_Digest(pw.data(), static_cast<uint32_t>(pw.size()), raw, hex), 0);
        EXPECT_EQ(std::string(hex), _reference_digest(pw));
        EXPECT_EQ(T_Hex(raw, 16), hex);
    }
    char h1[PW_DIGEST_HEX_SIZE], h2[PW_DIGEST_HEX_SIZE];
    ASSERT_EQ(PW_DigestHex("secret", h1), 0);
    EXPECT_EQ(std::strlen(h1), 32u);
    EXPECT_EQ(std::string(h1).find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(PW_DigestHex("secret", h2), 0);
    EXPECT_STREQ(h1, h2);
    EXPECT_EQ(PW_CheckDigest("secret", h1), 1);
    EXPECT_EQ(PW_CheckDigest("Secret", h1), 0);
    // The stored digest is matched in lower case only, and a 33rd character is refused rather than
    // ignored.
    std::string upper = h1;
    for (auto &ch : upper) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(PW_CheckDigest("secret", upper.c_str()), 0);
    EXPECT_EQ(PW_CheckDigest("secret", (std::string(h1) + "0").c_str()), 0);

    // Another key, another digest.
    _set_test_key(1);
    ASSERT_EQ(PW_DigestHex("secret", h2), 0);
    EXPECT_STRNE(h1, h2);
}

TEST(Passwd, EncryptSizes)
{
    _set_test_key();
    char out[64];
    // The terminating zero is encrypted too. 14 characters make 15 bytes, padded to 16; 15
    // characters make 16, and padding then adds a full block, giving 32. In text that is 24 and 44
    // base64 characters or 32 hex digits, each plus a terminator.
    const std::string p14(14, 'x'), p15(15, 'x');
    EXPECT_EQ(PW_Base64Encrypt(p14.c_str(), out, 24), RC_BAD_PARAMS);
    ASSERT_EQ(PW_Base64Encrypt(p14.c_str(), out, 25), 0);
    EXPECT_EQ(std::strlen(out), 24u);  // 16 bytes of cipher text
    ASSERT_EQ(PW_Base64Encrypt(p15.c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(std::strlen(out), 44u);  // 32 bytes
    EXPECT_EQ(PW_HexEncrypt(p14.c_str(), out, 32), RC_BAD_PARAMS);
    ASSERT_EQ(PW_HexEncrypt(p14.c_str(), out, 33), 0);
    EXPECT_EQ(std::strlen(out), 32u);
}

TEST(Passwd, RoundTrips)
{
    _set_test_key();
    for (size_t len : {0, 1, 14, 15, 16, 31, 200, 300, 1000}) {
        std::string pw;
        // Runs through '!' to 'z', so no zero byte cuts the password short.
        for (size_t i = 0; i < len; i++) pw += static_cast<char>('!' + i % 90);
        // The decrypt calls take no output size, so the caller must bring enough room. Filling
        // with 1 makes a missing terminator show in the comparison.
        std::string text(len * 2 + 80, '\0'), back(len + 32, '\1');
        ASSERT_EQ(PW_Base64Encrypt(pw.c_str(), text.data(), static_cast<uint32_t>(text.size())), 0);
        ASSERT_EQ(PW_Base64Decrypt(text.c_str(), back.data()), 0) << len;
        EXPECT_STREQ(back.c_str(), pw.c_str());
        ASSERT_EQ(PW_HexEncrypt(pw.c_str(), text.data(), static_cast<uint32_t>(text.size())), 0);
        ASSERT_EQ(PW_HexDecrypt(text.c_str(), back.data()), 0) << len;
        EXPECT_STREQ(back.c_str(), pw.c_str());
    }
}

TEST(Passwd, DecryptRejects)
{
    _set_test_key();
    char text[64], out[64];
    ASSERT_EQ(PW_Base64Encrypt("hello", text, sizeof(text)), 0);
    std::string bad = text;
    // '*' is outside the base64 alphabet.
    bad[3] = '*';
    EXPECT_EQ(PW_Base64Decrypt(bad.c_str(), out), -1);
    EXPECT_EQ(PW_HexDecrypt("zz00", out), -1);
    EXPECT_EQ(PW_HexDecrypt("0", out), -1);
    // Hex that is not whole cipher blocks fails in the cipher.
    EXPECT_EQ(PW_HexDecrypt("00112233", out), -1);
    // A cipher text made under another key fails its padding check (or
    // gives other bytes), never this password.
    _set_test_key(9);
    int rc = PW_Base64Decrypt(text, out);
    EXPECT_TRUE(rc != 0 || std::strcmp(out, "hello") != 0);
}
