// In-place AES-256-CBC of one tunnel packet per call: the unit of work of
// the overlay's data path (MTU 1380, padded to 1392 in the same buffer).
// bench/aes_bench.sh prints the result beside `openssl speed` for 1024-byte
// blocks, the library's own bulk rate on this machine.
#include "sys/aes_enc.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr uint32_t kPacket = 1380;

void BM_AesCbc256EncryptPacketInPlace(benchmark::State &state)
{
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(i * 3);
    alignas(16) static uint8_t buf[kPacket + AES_BLOCK_BYTES];
    std::memset(buf, 0x5a, sizeof(buf));
    for (auto _ : state) {
        int n = AesEnc_Cbc256(key, iv, buf, kPacket, buf, 1);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_AesCbc256EncryptPacketInPlace);

void BM_AesCbc256DecryptPacketInPlace(benchmark::State &state)
{
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(i * 3);
    alignas(16) static uint8_t cipher[kPacket + AES_BLOCK_BYTES], buf[kPacket + AES_BLOCK_BYTES];
    std::memset(buf, 0x5a, sizeof(buf));
    const int clen = AesEnc_Cbc256(key, iv, buf, kPacket, cipher, 1);
    for (auto _ : state) {
        std::memcpy(buf, cipher, static_cast<size_t>(clen));
        int n = AesEnc_Cbc256(key, iv, buf, static_cast<uint32_t>(clen), buf, 0);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_AesCbc256DecryptPacketInPlace);

}  // namespace
