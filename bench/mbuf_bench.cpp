// The data path's per-packet work on a packet buffer: put a header in front
// of a 1400-byte payload and take it off again.
#include "base/mbuf_utl.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// The user-space TCP stack's head room; the header sizes of a link header,
// an IPv4 header and IPv4 plus TCP.
void BM_PrependCutHeader(benchmark::State &state)
{
    const uint32_t hdr = static_cast<uint32_t>(state.range(0));
    std::vector<char> payload(1400, 'p');
    std::vector<char> header(hdr, 'h');
    MBuf *m = MBUF_CreateFromBuf(200, payload.data(), 1400, 2);
    for (auto _ : state) {
        MBUF_PrependData(m, header.data(), hdr);
        benchmark::DoNotOptimize(MBUF_FirstSeg(m)->data);
        MBUF_CutHead(m, hdr);
    }
    MBUF_Free(m);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrependCutHeader)->Arg(20)->Arg(24)->Arg(40);

// The same with only the space reserved, as when the header is built in place.
void BM_PrependSpaceCutHeader(benchmark::State &state)
{
    MBuf *m = MBUF_CreateWithSpace(2, 200, 1400);
    for (auto _ : state) {
        MBUF_PrependSpace(m, 24);
        std::memset(MBUF_FirstSeg(m)->data, 0, 24);
        benchmark::ClobberMemory();
        MBUF_CutHead(m, 24);
    }
    MBUF_Free(m);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrependSpaceCutHeader);

// Without head room every header costs a cluster, as a reference point.
void BM_PrependCutHeaderNoRoom(benchmark::State &state)
{
    std::vector<char> payload(1400, 'p');
    char header[24] = {};
    MBuf *m = MBUF_CreateFromBuf(0, payload.data(), 1400, 2);
    for (auto _ : state) {
        MBUF_PrependData(m, header, sizeof(header));
        benchmark::DoNotOptimize(MBUF_FirstSeg(m)->data);
        MBUF_CutHead(m, sizeof(header));
    }
    MBUF_Free(m);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrependCutHeaderNoRoom);

}  // namespace
