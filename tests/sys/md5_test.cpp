/*
 * Checks MD5 in two ways: one-shot hashing against fixed digests, and the init, update, final
 * sequence against OpenSSL's digest of the same bytes. Cutting each buffer at random places
 * exercises the state carried between updates as well as the final padding.
 */
#include "sys/md5.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

TEST(Md5, Rfc1321Suite)
{
    const struct {
        const char *in;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        uint8_t d[16];
        EXPECT_EQ(MD5_Compute(c.in, std::strlen(c.in), d), 0);
        EXPECT_EQ(T_Hex(d, 16), c.digest) << c.in;
    }
}

// Random data fed in random pieces against the library's MD5: covers the
// block-boundary and padding cases (55, 56, 63, 64 bytes left) by volume.
TEST(Md5, PiecesMatchLibrary)
{
    // The fixed seed repeats the same lengths and cuts on every run, so a failing length can be
    // reproduced.
    std::mt19937 rng(3);
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> data(rng() % 300);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        Md5Ctx ctx;
        MD5_CtxInit(&ctx);
        size_t pos = 0;
        while (pos < data.size()) {
            // A draw of 0 makes an empty update part of the test and leaves pos where it is. The
            // minimum keeps the last piece inside the buffer: with 100 bytes and pos at 70, a draw
            // of 79 becomes 30.
            size_t n = std::min<size_t>(data.size() - pos, rng() % 80);
            MD5_CtxUpdate(&ctx, data.data() + pos, n);
            pos += n;
        }
        uint8_t mine[16], ref[16];
        MD5_CtxFinal(mine, &ctx);
        unsigned rl = 0;
        ASSERT_TRUE(EVP_Digest(data.data(), data.size(), ref, &rl, EVP_md5(), nullptr));
        ASSERT_EQ(std::memcmp(mine, ref, 16), 0) << "length " << data.size();
        // The final step leaves nothing of the state behind.
        const Md5Ctx zero{};
        EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
    }
}
