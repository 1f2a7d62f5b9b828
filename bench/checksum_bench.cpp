// The overlay's per-packet checksum work: a full IPv4 + TCP checksum of a
// 1400-byte packet (what the user-space TCP stack pays per segment) against
// the incremental update NAT makes when it rewrites both addresses. The
// table compares the checksum with the outside baseline, the plain RFC 1071
// loop: 32-bit words added into a 64-bit accumulator, folded at the end.
#include "bench/ratio_reporter.h"
#include "sys/ip46_utl.h"
#include "sys/nat_func.h"

#include <cstdio>
#include <cstring>
#include <string>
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

// The baseline: the ones'-complement sum in the data's own byte order (which
// RFC 1071 allows), so the folded result is the checksum's bytes in memory.
uint16_t _plain_sum(uint64_t sum, const uint8_t *p, uint32_t len)
{
    for (; len >= 4; p += 4, len -= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
    }
    if (len >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        len -= 2;
    }
    if (len) {
        uint8_t last[2] = {*p, 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t _plain_checksum(const uint8_t *p, uint32_t len) { return static_cast<uint16_t>(~_plain_sum(0, p, len)); }

// The TCP checksum with the pseudo-header words summed in the same way.
uint16_t _plain_tcp(const uint8_t *seg, uint32_t len, uint32_t src, uint32_t dst)
{
    uint8_t pseudo[12];
    std::memcpy(pseudo, &src, 4);
    std::memcpy(pseudo + 4, &dst, 4);
    pseudo[8] = 0;
    pseudo[9] = 6;
    pseudo[10] = static_cast<uint8_t>(len >> 8);
    pseudo[11] = static_cast<uint8_t>(len);
    uint64_t sum = _plain_sum(0, pseudo, sizeof(pseudo));
    return static_cast<uint16_t>(~_plain_sum(sum, seg, len));
}

void _compare()
{
    std::vector<uint8_t> p = _tcp_packet(1400);
    uint32_t src, dst;
    std::memcpy(&src, p.data() + 12, 4);
    std::memcpy(&dst, p.data() + 16, 4);
    const uint16_t ours = IP46_CheckSum(p.data(), 1400), ref = _plain_checksum(p.data(), 1400);
    const uint16_t ours_tcp = TCP_Checksum(p.data() + 20, 1380, src, dst);
    const uint16_t ref_tcp = _plain_tcp(p.data() + 20, 1380, src, dst);
    if (ours != ref || ours_tcp != ref_tcp) {
        std::fprintf(stderr, "checksum_bench: sums differ (%04x %04x, %04x %04x)\n", ours, ref, ours_tcp, ref_tcp);
        std::exit(1);
    }
    for (uint32_t len : {20u, 1400u}) {
        bench::Compare(
            "IP46_CheckSum " + std::to_string(len) + " B", "64-bit accumulator " + std::to_string(len) + " B",
            [&] { benchmark::DoNotOptimize(IP46_CheckSum(p.data(), len)); },
            [&] { benchmark::DoNotOptimize(_plain_checksum(p.data(), len)); });
    }
    bench::Compare(
        "TCP_Checksum 1380 B segment", "64-bit accumulator + pseudo header",
        [&] { benchmark::DoNotOptimize(TCP_Checksum(p.data() + 20, 1380, src, dst)); },
        [&] { benchmark::DoNotOptimize(_plain_tcp(p.data() + 20, 1380, src, dst)); });
}

}  // namespace

int main(int argc, char **argv) { return bench::RatioMain(argc, argv, _compare); }
