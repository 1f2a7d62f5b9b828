// In-place AES-256-CBC of one tunnel packet per call, the unit of work of the
// overlay's data path (a 1380-byte packet is padded to 1392 bytes in the same
// buffer), beside the library's own loop that `openssl speed -evp` times: one
// EVP_CipherUpdate per block run on a context that is never reset. Both
// sides handle the same ciphertext byte count; ours pays what a packet pays
// (the IV, the padding and its check).
#include "bench/ratio_reporter.h"
#include "sys/aes_enc.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Keys {
    uint8_t key[32];
    uint8_t iv[16];
    Keys()
    {
        for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
        for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(i * 3);
    }
};

// The reference: a context set up once, one update per call, as openssl
// speed runs it.
struct EvpLoop {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EvpLoop(const Keys &k, int enc)
    {
        EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(), k.key, k.iv, enc, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~EvpLoop() { EVP_CIPHER_CTX_free(ctx); }
    EvpLoop(const EvpLoop &) = delete;
    EvpLoop &operator=(const EvpLoop &) = delete;
};

void _compare(uint32_t bytes)
{
    static const Keys k;
    // The plain text that pads to exactly `bytes`.
    const uint32_t plain = bytes - 12;
    std::vector<uint8_t> buf(bytes + AES_BLOCK_BYTES, 0x5a), cipher(bytes + AES_BLOCK_BYTES);
    std::vector<uint8_t> ref(bytes, 0x5a);
    const int clen = AesEnc_Cbc256(k.key, k.iv, buf.data(), plain, cipher.data(), 1);
    if (clen != static_cast<int>(bytes)) {
        std::fprintf(stderr, "aes_bench: %u bytes encrypt to %d\n", plain, clen);
        std::exit(1);
    }
    EvpLoop enc(k, 1), dec(k, 0);
    const std::string n = std::to_string(bytes);
    bench::Compare(
        "AesEnc_Cbc256 encrypt " + std::to_string(plain) + "->" + n + " B", "EVP_CipherUpdate enc " + n + " B",
        [&] {
            int r = AesEnc_Cbc256(k.key, k.iv, buf.data(), plain, buf.data(), 1);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        },
        [&] {
            int out = 0;
            EVP_CipherUpdate(enc.ctx, ref.data(), &out, ref.data(), static_cast<int>(bytes));
            benchmark::DoNotOptimize(out);
            benchmark::ClobberMemory();
        });
    // Decrypting in place would destroy the packet for the next round, so
    // both sides decrypt the same cipher text into another buffer; the work
    // is that of a packet decrypted in place.
    std::vector<uint8_t> plain_out(bytes + AES_BLOCK_BYTES);
    bench::Compare(
        "AesEnc_Cbc256 decrypt " + n + " B", "EVP_CipherUpdate dec " + n + " B",
        [&] {
            int r = AesEnc_Cbc256(k.key, k.iv, cipher.data(), bytes, plain_out.data(), 0);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        },
        [&] {
            int out = 0;
            EVP_CipherUpdate(dec.ctx, ref.data(), &out, cipher.data(), static_cast<int>(bytes));
            benchmark::DoNotOptimize(out);
            benchmark::ClobberMemory();
        });
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(
        argc, argv,
        [] {
            for (uint32_t bytes : {64u, 576u, 1392u}) _compare(bytes);
        },
        false);
}
