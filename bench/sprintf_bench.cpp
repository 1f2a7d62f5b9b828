// The print engine against the libc on the formats the daemon prints most:
// plain conversions, a typical log line, and addresses against inet_ntop.
#include "base/sprintf_utl.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

namespace {

char g_buf[256];
// Every byte has three decimal digits, so the text is the longest an IPv4 address can have, 15
// characters.
const uint8_t kIp4[4] = {192, 168, 100, 254};
// Holds a run of three zero groups and groups with leading zeros, so that the shortening of IPv6
// text has work to do.
const uint8_t kIp6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x10};

// Values change every round so that neither side can fold the work away.
int g_int = 1234567;
const char *g_str = "overlay-node-17";
const char *g_host = "gw.example.net";

// Through a pointer the compiler cannot see through, so that "%s" stays a
// real libc call instead of being rewritten into a string copy.
using SnprintfFn = int (*)(char *, size_t, const char *, ...);
// DoNotOptimize gets the pointer as a modifiable lvalue, so the compiler must assume that it has
// changed and cannot tell which function is called. The cases fetch it once before their loop,
// which keeps the fetch out of the timing.
SnprintfFn Libc()
{
    static SnprintfFn fn = &std::snprintf;
    benchmark::DoNotOptimize(fn);
    return fn;
}

void BM_Int_Engine(benchmark::State &st)
{
    // A local copy lets both integer cases start from the same number, whichever runs first.
    int v = g_int;
    for (auto _ : st) {
        benchmark::DoNotOptimize(BS_Snprintf(g_buf, sizeof(g_buf), "%d", v++));
        // Makes the compiler treat g_buf as read here, so the stores of the formatted text cannot
        // be dropped as unused.
        benchmark::ClobberMemory();
    }
}
void BM_Int_Libc(benchmark::State &st)
{
    const SnprintfFn libc = Libc();
    int v = g_int;
    for (auto _ : st) {
        benchmark::DoNotOptimize(libc(g_buf, sizeof(g_buf), "%d", v++));
        benchmark::ClobberMemory();
    }
}
void BM_Str_Engine(benchmark::State &st)
{
    for (auto _ : st) {
        benchmark::DoNotOptimize(BS_Snprintf(g_buf, sizeof(g_buf), "%s", g_str));
        benchmark::ClobberMemory();
    }
}
void BM_Str_Libc(benchmark::State &st)
{
    const SnprintfFn libc = Libc();
    for (auto _ : st) {
        benchmark::DoNotOptimize(libc(g_buf, sizeof(g_buf), "%s", g_str));
        benchmark::ClobberMemory();
    }
}
void BM_Hex_Engine(benchmark::State &st)
{
    // Starting this high makes all eight hex digits come out; being unsigned, the counter may wrap
    // without undefined behaviour.
    unsigned v = 0xdeadbeefu;
    for (auto _ : st) {
        benchmark::DoNotOptimize(BS_Snprintf(g_buf, sizeof(g_buf), "%x", v++));
        benchmark::ClobberMemory();
    }
}
void BM_Hex_Libc(benchmark::State &st)
{
    const SnprintfFn libc = Libc();
    unsigned v = 0xdeadbeefu;
    for (auto _ : st) {
        benchmark::DoNotOptimize(libc(g_buf, sizeof(g_buf), "%x", v++));
        benchmark::ClobberMemory();
    }
}

// About 60 characters, as a connection trace prints them.
#define LOG_LINE "conn %u: %s port %d closed, sent %u bytes in %d ms (0x%08x)\r\n"
// Only the connection number changes between rounds. The last conversion exercises zero padding:
// 0xc0ffee has six digits and is printed as 0x00c0ffee.
void BM_LogLine_Engine(benchmark::State &st)
{
    unsigned id = 40000;
    for (auto _ : st) {
        benchmark::DoNotOptimize(
            BS_Snprintf(g_buf, sizeof(g_buf), LOG_LINE, id++, g_host, 443, 123456u, 250, 0xc0ffeeu));
        benchmark::ClobberMemory();
    }
}
void BM_LogLine_Libc(benchmark::State &st)
{
    const SnprintfFn libc = Libc();
    unsigned id = 40000;
    for (auto _ : st) {
        benchmark::DoNotOptimize(libc(g_buf, sizeof(g_buf), LOG_LINE, id++, g_host, 443, 123456u, 250, 0xc0ffeeu));
        benchmark::ClobberMemory();
    }
}

// "%pI4" takes a pointer to the four address bytes. The libc's printf has no such conversion,
// which is why the baseline is inet_ntop.
void BM_Ip4_Engine(benchmark::State &st)
{
    for (auto _ : st) {
        benchmark::DoNotOptimize(BS_Snprintf(g_buf, sizeof(g_buf), "%pI4", kIp4));
        benchmark::ClobberMemory();
    }
}
void BM_Ip4_InetNtop(benchmark::State &st)
{
    for (auto _ : st) {
        benchmark::DoNotOptimize(inet_ntop(AF_INET, kIp4, g_buf, sizeof(g_buf)));
        benchmark::ClobberMemory();
    }
}
void BM_Ip6c_Engine(benchmark::State &st)
{
    for (auto _ : st) {
        benchmark::DoNotOptimize(BS_Snprintf(g_buf, sizeof(g_buf), "%pI6c", kIp6));
        benchmark::ClobberMemory();
    }
}
// inet_ntop folds the zero run into "::", so it is the fitting baseline for the engine's "%pI6c".
void BM_Ip6c_InetNtop(benchmark::State &st)
{
    for (auto _ : st) {
        benchmark::DoNotOptimize(inet_ntop(AF_INET6, kIp6, g_buf, sizeof(g_buf)));
        benchmark::ClobberMemory();
    }
}

}  // namespace

// Cases run and print in the order of registration, so each engine row stands directly above its
// baseline.
BENCHMARK(BM_Int_Engine);
BENCHMARK(BM_Int_Libc);
BENCHMARK(BM_Str_Engine);
BENCHMARK(BM_Str_Libc);
BENCHMARK(BM_Hex_Engine);
BENCHMARK(BM_Hex_Libc);
BENCHMARK(BM_LogLine_Engine);
BENCHMARK(BM_LogLine_Libc);
BENCHMARK(BM_Ip4_Engine);
BENCHMARK(BM_Ip4_InetNtop);
BENCHMARK(BM_Ip6c_Engine);
BENCHMARK(BM_Ip6c_InetNtop);
