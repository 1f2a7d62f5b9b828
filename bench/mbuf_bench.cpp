// The data path's per-packet work on a packet buffer: put a header in front
// of a 1400-byte payload and take it off again. The table compares it with
// the outside baseline, a flat buffer with head room (the header copied in
// front of the payload, or the payload moved with memmove when there is no
// room); the Google Benchmark cases compare the packet buffer's own variants.
#include "base/mbuf_utl.h"
#include "bench/ratio_reporter.h"

#include <cstring>
#include <string>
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

// The baseline: one flat buffer, the payload at an offset.
struct FlatBuffer {
    std::vector<char> bytes;
    size_t off;
    size_t len;

    FlatBuffer(size_t room, size_t payload) : bytes(room + payload + 64, 'p'), off(room), len(payload) {}
    char *Prepend(const char *hdr, size_t n)
    {
        if (off < n) {
            // No room in front: the payload moves back, as a flat buffer must.
            std::memmove(bytes.data() + n, bytes.data() + off, len);
            off = n;
        }
        off -= n;
        len += n;
        std::memcpy(bytes.data() + off, hdr, n);
        return bytes.data() + off;
    }
    void Cut(size_t n)
    {
        off += n;
        len -= n;
    }
};

void _compare(uint32_t room, uint32_t hdr)
{
    std::vector<char> payload(1400, 'p'), header(hdr, 'h');
    MBuf *m = MBUF_CreateFromBuf(room, payload.data(), 1400, 2);
    FlatBuffer flat(room, 1400);
    bench::Compare(
        "MBUF prepend+cut " + std::to_string(hdr) + " B, room " + std::to_string(room),
        room ? "flat buffer with head room" : "flat buffer, memmove",
        [&] {
            MBUF_PrependData(m, header.data(), hdr);
            benchmark::DoNotOptimize(MBUF_FirstSeg(m)->data);
            MBUF_CutHead(m, hdr);
        },
        [&] {
            benchmark::DoNotOptimize(flat.Prepend(header.data(), hdr));
            benchmark::ClobberMemory();
            flat.Cut(hdr);
            // Without room the cut leaves the payload where it moved to.
            if (!room) flat.off = 0;
        });
    MBUF_Free(m);
}

}  // namespace

int main(int argc, char **argv)
{
    return bench::RatioMain(argc, argv, [] {
        for (uint32_t hdr : {20u, 24u, 40u}) _compare(200, hdr);
        _compare(0, 24);
    });
}
