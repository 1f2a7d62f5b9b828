// Bulk transfer between two contexts over bad simulated links: 8 MB in
// stream mode must arrive with the same SHA-256 whatever the loss, jitter
// and duplication; and a link that corrupts datagrams must not crash either
// end (the transport has no checksum of its own: the overlay below it does).
#include "tests/transport/kcp_pair.h"

#include "common/sha256.h"

#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using kcptest::Pair;

using Digest = Sha256;

int g_accepts = 0;
KcpConn *g_child = nullptr;
int _accept(KcpConn *c, int event, KcpAcceptEntry *)
{
    if (event == KCP_SE_CONNECTED) {
        g_accepts++;
        g_child = c;
    }
    return 0;
}

void _tune(KcpConn *c)
{
    KCP_SetStream(c);
    ikcp_wndsize(c, 1024, 1024);
    ikcp_nodelay(c, 1, 10, 2, 1);
}

struct Result {
    std::string sent_sha, got_sha;
    size_t got = 0;
    uint64_t virtual_ms = 0;
};

// Sends `total` bytes from a to a listener on b and hashes both sides.
Result _transfer(const linksim::LinkConfig &cfg, uint64_t seed, size_t total, uint64_t max_ms)
{
    Result r;
    g_accepts = 0;
    g_child = nullptr;
    Pair p(cfg, cfg, seed);
    KcpConn *l = KCP_Listen(&p.b.ctx, 1, nullptr);
    KCP_SetStateCallback(l, _accept);
    KcpConn *c = KCP_Create(&p.a.ctx, nullptr);
    _tune(c);
    KCP_Connect(c, 1);

    std::mt19937_64 rng(seed);
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i + 8 <= total; i += 8) {
        uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    Digest ds, dr;
    ds.Add(data.data(), data.size());
    r.sent_sha = ds.Hex();

    size_t off = 0;
    std::vector<uint8_t> buf(4096);
    bool tuned = false;
    p.RunUntil(
        [&] {
            if (g_child && !tuned) {
                _tune(g_child);
                tuned = true;
            }
            while (off < total && ikcp_waitsnd(c) < 2048) {
                int n = KCP_Send(c, data.data() + off, static_cast<int>(std::min<size_t>(65536, total - off)));
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            if (g_child) {
                for (int n; (n = KCP_Recv(g_child, buf.data(), static_cast<int>(buf.size()))) > 0;) {
                    dr.Add(buf.data(), static_cast<size_t>(n));
                    r.got += static_cast<size_t>(n);
                }
            }
            return r.got >= total;
        },
        max_ms);
    r.got_sha = dr.Hex();
    r.virtual_ms = p.clock.Ms();
    return r;
}

class KcpBulk : public ::testing::TestWithParam<int> {};

TEST_P(KcpBulk, EightMegabytesArriveIntact)
{
    linksim::LinkConfig cfg;
    cfg.delay_us = 15000;
    cfg.jitter_us = 10000;  // datagrams overtake each other
    cfg.duplicate = 0.02;
    cfg.loss = GetParam() / 100.0;
    cfg.mtu = 1400;
    Result r = _transfer(cfg, 100 + static_cast<uint64_t>(GetParam()), 8u << 20, 300000);
    EXPECT_EQ(g_accepts, 1);
    EXPECT_EQ(r.got, 8u << 20);
    EXPECT_EQ(r.got_sha, r.sent_sha);
    RecordProperty("virtual_ms", std::to_string(r.virtual_ms));
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpBulk, ::testing::Values(0, 1, 5, 20),
                         [](const ::testing::TestParamInfo<int> &i) { return "Loss" + std::to_string(i.param); });

// The transport's allocations still held, and the most held at once.
int64_t g_live = 0;
int64_t g_peak = 0;
void *_counting_malloc(size_t n)
{
    void *p = std::malloc(n);
    if (p && ++g_live > g_peak) g_peak = g_live;
    return p;
}
void _counting_free(void *p)
{
    if (p) g_live--;
    std::free(p);
}

TEST(KcpRobust, CorruptingLinkNeitherCrashesNorLeaks)
{
    linksim::LinkConfig cfg;
    cfg.delay_us = 5000;
    cfg.jitter_us = 5000;
    cfg.corrupt = 0.2;
    cfg.duplicate = 0.1;
    cfg.loss = 0.05;
    constexpr size_t kTotal = 256u << 10;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        g_live = g_peak = 0;
        {
            kcptest::ScopedAllocator counting(_counting_malloc, _counting_free);
            // Corrupted payload may arrive (nothing below checks it here), but
            // the stream still opens once and carries as many bytes as sent.
            const Result r = _transfer(cfg, seed, kTotal, 30000);
            EXPECT_EQ(g_accepts, 1) << "seed " << seed;
            EXPECT_EQ(r.got, kTotal) << "seed " << seed;
        }
        // Both contexts are gone: every segment, buffer and connection with
        // them. While they ran, no more was held than the sender's queue
        // (2048 segments at most, see _transfer) and both windows allow.
        EXPECT_EQ(g_live, 0) << "seed " << seed;
        EXPECT_LE(g_peak, 2048 + 2 * 1024 + 64) << "seed " << seed;
    }
}

}  // namespace
