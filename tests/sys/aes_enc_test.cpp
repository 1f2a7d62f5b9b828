#include "sys/aes_enc.h"

#include "base/err_utl.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <thread>

namespace {

// NIST SP 800-38A, F.2.1 (CBC-AES128) and F.2.5 (CBC-AES256), encryption.
const std::string kIv = "000102030405060708090a0b0c0d0e0f";
const std::string kPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

struct NistCase {
    const char *name;
    std::string key;
    std::string cipher;
    decltype(&AesEnc_Cbc128NoPad) nopad;
    decltype(&AesEnc_Cbc128) pad;
};

const NistCase kNist[] = {
    {"aes128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     AesEnc_Cbc128NoPad, AesEnc_Cbc128},
    {"aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     AesEnc_Cbc256NoPad, AesEnc_Cbc256},
};

}  // namespace

TEST(AesEnc, NistVectorsNoPadAndInPlace)
{
    for (const auto &c : kNist) {
        SCOPED_TRACE(c.name);
        auto key = T_Unhex(c.key), iv = T_Unhex(kIv), plain = T_Unhex(kPlain);
        std::vector<uint8_t> out(64);
        ASSERT_EQ(c.nopad(key.data(), iv.data(), plain.data(), 64, out.data(), 1), 64);
        EXPECT_EQ(T_Hex(out), c.cipher);

        // In place, both directions.
        std::vector<uint8_t> buf = plain;
        ASSERT_EQ(c.nopad(key.data(), iv.data(), buf.data(), 64, buf.data(), 1), 64);
        EXPECT_EQ(T_Hex(buf), c.cipher);
        ASSERT_EQ(c.nopad(key.data(), iv.data(), buf.data(), 64, buf.data(), 0), 64);
        EXPECT_EQ(buf, plain);

        // With padding the same blocks come first, then one full padding block.
        std::vector<uint8_t> padded(80);
        ASSERT_EQ(c.pad(key.data(), iv.data(), plain.data(), 64, padded.data(), 1), 80);
        EXPECT_EQ(T_Hex(padded.data(), 64), c.cipher);
        std::vector<uint8_t> back(80);
        ASSERT_EQ(c.pad(key.data(), iv.data(), padded.data(), 80, back.data(), 0), 64);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    }
}

TEST(AesEnc, PaddedLengths)
{
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9};
    uint8_t in[64] = {}, out[96], back[96];
    for (uint8_t i = 0; i < sizeof(in); i++) in[i] = i;
    // Encrypting n bytes gives (n / 16 + 1) * 16 and decrypts back to n.
    for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 64u}) {
        SCOPED_TRACE(n);
        int c = AesEnc_Cbc256(key, iv, in, n, out, 1);
        ASSERT_EQ(c, static_cast<int>((n / 16 + 1) * 16));
        ASSERT_EQ(AesEnc_Cbc256(key, iv, out, static_cast<uint32_t>(c), back, 0), static_cast<int>(n));
        EXPECT_EQ(std::memcmp(back, in, n), 0);
    }
}

TEST(AesEnc, Failures)
{
    uint8_t key[32] = {}, iv[16] = {}, in[48] = {}, out[64];
    ERR_Clear();
    EXPECT_EQ(AesEnc_Cbc256NoPad(key, iv, in, 20, out, 1), -1);  // not whole blocks
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_STREQ(ERR_GetRecord()->function, "_aes_cipher");
    EXPECT_EQ(AesEnc_Cbc256NoPad(key, iv, in, 32, out, 1), 32);
    EXPECT_EQ(AesEnc_Cbc256(key, iv, in, 20, out, 0), -1);  // cipher text not whole blocks

    // Bad padding: a block that decrypts to garbage padding fails.
    uint8_t good[32];
    ASSERT_EQ(AesEnc_Cbc256(key, iv, in, 16, good, 1), 32);
    good[31] ^= 0x55;
    EXPECT_EQ(AesEnc_Cbc256(key, iv, good, 32, out, 0), -1);
    // The thread's context is still usable after the failure.
    good[31] ^= 0x55;
    EXPECT_EQ(AesEnc_Cbc256(key, iv, good, 32, out, 0), 16);
    EXPECT_EQ(AesEnc_Cbc256(key, iv, in, 0, nullptr, 1), -1);
}

// Junk cipher text from the network fails quietly: nothing on standard
// error and nothing left in the library's queue, for each way a decryption
// can fail (bad padding on the packet path, a partial block and bad padding
// on the library's own path).
TEST(AesEnc, FailedDecryptionsWriteNothingAndLeaveNoLibraryErrors)
{
    uint8_t key[32] = {1}, iv[16] = {2}, junk[48], out[64];
    for (uint32_t i = 0; i < sizeof(junk); i++) junk[i] = static_cast<uint8_t>(i * 37 + 11);
    struct Case {
        const char *name;
        uint32_t len;
    } cases[] = {{"whole blocks, bad padding", 48}, {"partial block", 20}, {"one block, bad padding", 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int failed = 0;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 64; i++) {
            junk[0] = static_cast<uint8_t>(i);
            if (AesEnc_Cbc256(key, iv, junk, c.len, out, 0) < 0) failed++;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_GT(failed, 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The per-thread context remembers the last key; a model check against a
// fresh library context for every call catches any state that leaks from
// one call into the next (key, direction, padding, IV).
TEST(AesEnc, MatchesFreshContextAcrossMixedCalls)
{
    std::mt19937 rng(7);
    uint8_t keys[3][32];
    for (auto &k : keys)
        for (auto &b : k) b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 400; round++) {
        const bool aes256 = rng() & 1, pad = rng() & 1, enc = rng() & 1;
        const uint8_t *key = keys[rng() % 3];
        uint8_t iv[16];
        for (auto &b : iv) b = static_cast<uint8_t>(rng());
        uint32_t len = (rng() % 8) * 16 + (pad && enc ? rng() % 16 : 0);
        std::vector<uint8_t> in(len + 1), mine(len + 32), ref(len + 32);
        for (auto &b : in) b = static_cast<uint8_t>(rng());
        if (pad && !enc) {
            // Make a valid padded cipher text to decrypt.
            len = static_cast<uint32_t>(aes256 ? AesEnc_Cbc256(key, iv, in.data(), len, ref.data(), 1)
                                               : AesEnc_Cbc128(key, iv, in.data(), len, ref.data(), 1));
            in.assign(ref.begin(), ref.begin() + len);
        }
        int got = aes256 ? (pad ? AesEnc_Cbc256 : AesEnc_Cbc256NoPad)(key, iv, in.data(), len, mine.data(), enc)
                         : (pad ? AesEnc_Cbc128 : AesEnc_Cbc128NoPad)(key, iv, in.data(), len, mine.data(), enc);

        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_TRUE(EVP_CipherInit_ex(ctx, aes256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key, iv, enc));
        EVP_CIPHER_CTX_set_padding(ctx, pad);
        int n1 = 0, n2 = 0;
        if (len) {
            ASSERT_TRUE(EVP_CipherUpdate(ctx, ref.data(), &n1, in.data(), static_cast<int>(len)));
        }
        ASSERT_TRUE(EVP_CipherFinal_ex(ctx, ref.data() + n1, &n2));
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(got, n1 + n2) << "round " << round;
        ASSERT_EQ(std::memcmp(mine.data(), ref.data(), static_cast<size_t>(got)), 0) << "round " << round;
    }
}

TEST(AesEnc, ThreadsKeepTheirOwnContexts)
{
    auto work = [](uint8_t seed, int *bad) {
        uint8_t key[32], iv[16] = {seed}, buf[1380], orig[1380];
        for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(seed + i);
        for (int i = 0; i < 1376; i++) orig[i] = buf[i] = static_cast<uint8_t>(i * seed);
        for (int i = 0; i < 200; i++) {
            if (AesEnc_Cbc256NoPad(key, iv, buf, 1376, buf, 1) != 1376) ++*bad;
            if (AesEnc_Cbc256NoPad(key, iv, buf, 1376, buf, 0) != 1376) ++*bad;
        }
        if (std::memcmp(buf, orig, 1376) != 0) ++*bad;
    };
    int bad[4] = {};
    std::thread t[4];
    for (int i = 0; i < 4; i++) t[i] = std::thread(work, static_cast<uint8_t>(i + 1), &bad[i]);
    for (auto &x : t) x.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}

// The packet path runs a kept context on from the previous call's last block
// and corrects the first block; in place, with one key over many calls of
// both directions (and cipher texts whose padding may be bad), every result
// must still be that of a fresh context.
TEST(AesEnc, InPlaceRunsOnOneKeyMatchFreshContext)
{
    std::mt19937 rng(11);
    uint8_t key[32];
    for (auto &b : key) b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 600; round++) {
        const bool pad = rng() % 4 != 0, enc = rng() & 1;
        uint8_t iv[16];
        for (auto &b : iv) b = static_cast<uint8_t>(rng());
        uint32_t len = (rng() % 90 + 1) * 16 - (pad && enc ? rng() % 16 : 0);
        std::vector<uint8_t> in(len + 16), ref(len + 32);
        for (auto &b : in) b = static_cast<uint8_t>(rng());
        // Half of the padded decryptions get a valid cipher text; the other
        // half random blocks, whose padding is mostly bad.
        if (pad && !enc && (rng() & 1)) {
            uint32_t plain = len - 1 - rng() % 16;
            std::vector<uint8_t> c(len + 16);
            ASSERT_EQ(AesEnc_Cbc256(key, iv, in.data(), plain, c.data(), 1), static_cast<int>(len));
            std::copy(c.begin(), c.begin() + len, in.begin());
        }
        std::vector<uint8_t> buf = in;
        int got = (pad ? AesEnc_Cbc256 : AesEnc_Cbc256NoPad)(key, iv, buf.data(), len, buf.data(), enc);

        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_TRUE(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, enc));
        EVP_CIPHER_CTX_set_padding(ctx, pad);
        int n1 = 0, n2 = 0;
        ASSERT_TRUE(EVP_CipherUpdate(ctx, ref.data(), &n1, in.data(), static_cast<int>(len)));
        const bool ok = EVP_CipherFinal_ex(ctx, ref.data() + n1, &n2) == 1;
        EVP_CIPHER_CTX_free(ctx);
        ERR_clear_error();
        if (!ok) {
            ASSERT_EQ(got, -1) << "round " << round;
            continue;
        }
        ASSERT_EQ(got, n1 + n2) << "round " << round;
        ASSERT_EQ(std::memcmp(buf.data(), ref.data(), static_cast<size_t>(got)), 0) << "round " << round;
    }
}
