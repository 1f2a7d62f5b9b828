// The overlay's per-packet checksum work: a full IPv4 + TCP checksum of a
// 1400-byte packet (what the user-space TCP stack pays per segment) against
// the incremental update NAT makes when it rewrites both addresses.
#include "sys/ip46_utl.h"
#include "sys/nat_func.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> _tcp_packet(size_t total)
{
    std::vector<uint8_t> p(total);
    std::mt19937 rng(1);
    for (auto &b : p) b = static_cast<uint8_t>(rng());
    uint32_t src = 0x0100000A, dst = 0x0200000A;  // 10.0.0.1, 10.0.0.2 as stored
    IP46_BuildIPv4Header(p.data(), 6, src, dst, static_cast<uint16_t>(total));
    p[32] = 0x50;
    p[36] = p[37] = 0;
    uint16_t c = TCP_Checksum(p.data() + 20, static_cast<uint32_t>(total - 20), src, dst);
    std::memcpy(p.data() + 36, &c, 2);
    return p;
}

void BM_FullIpv4TcpChecksum(benchmark::State &state)
{
    std::vector<uint8_t> p = _tcp_packet(static_cast<size_t>(state.range(0)));
    const auto len = static_cast<uint32_t>(p.size());
    for (auto _ : state) {
        uint8_t *ip = p.data();
        IP46_SetIPv4CheckSum(ip);
        uint32_t src, dst;
        std::memcpy(&src, ip + 12, 4);
        std::memcpy(&dst, ip + 16, 4);
        ip[36] = ip[37] = 0;
        uint16_t c = TCP_Checksum(ip + 20, len - 20, src, dst);
        std::memcpy(ip + 36, &c, 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_FullIpv4TcpChecksum)->Arg(1400)->Arg(1401)->Arg(64);

// Both addresses change on every call (two values in turn), so every call
// adjusts the IP and the TCP checksum for two 32-bit fields.
void BM_NatChangeIpIncremental(benchmark::State &state)
{
    std::vector<uint8_t> p = _tcp_packet(1400);
    const uint32_t a[2] = {0x0100000A, 0x0301A8C0};
    const uint32_t b[2] = {0x0200000A, 0x0401A8C0};
    unsigned i = 0;
    for (auto _ : state) {
        i ^= 1;
        benchmark::DoNotOptimize(NAT_ChangeIP(p.data(), 1400, a[i], b[i]));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NatChangeIpIncremental);

void BM_NatChangePortIncremental(benchmark::State &state)
{
    std::vector<uint8_t> p = _tcp_packet(1400);
    const uint16_t ports[2] = {0x5000, 0xBB01};
    unsigned i = 0;
    for (auto _ : state) {
        i ^= 1;
        benchmark::DoNotOptimize(NAT_ChangePort(6, p.data() + 20, ports[i], ports[i ^ 1]));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NatChangePortIncremental);

}  // namespace
