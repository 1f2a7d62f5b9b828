// A public node's payload protection per 1400-byte datagram: method 1 (AES
// with the node's key) and method 2 (the block scramble) through
// `OVLYC_PNT_SendTo`, beside the session-key encryption of a peer's packet
// (`OVLYC_ENCRYPT_Encrypt`) on the same bytes. The socket is a stand-in
// that only reads the last byte; both sides restore the datagram before
// each run, since both work in place.
#include "bench/ratio_reporter.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_pnt.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPayload = 1400;
constexpr uint32_t kArea = 2048;
uint64_t g_sink;

int _send(uint32_t, uint16_t, const uint8_t *data, uint32_t len)
{
    g_sink += data[len - 1];
    return static_cast<int>(len);
}

void _node(uint8_t method)
{
    OvlycPnDesc d{};
    d.method = method;
    for (uint32_t i = 0; i < sizeof(d.key); i++) d.key[i] = static_cast<uint8_t>(i * 11 + 5);
    if (OVLYC_PNT_Add(inet_addr("198.51.100.21"), htons(16002), 0) != 0 ||
        OVLYC_PNT_Update(inet_addr("198.51.100.21"), htons(16002), &d, nullptr) != 0) {
        std::fprintf(stderr, "pnt_bench: no node\n");
        std::exit(1);
    }
}

void _compare()
{
    OVLYC_PNT_SetSendFunc(_send);
    OVLYC_CFG_SetUserLevel(3);
    uint8_t session[OVLYC_SESSION_KEY_LEN];
    for (uint32_t i = 0; i < sizeof(session); i++) session[i] = static_cast<uint8_t>(i * 7 + 1);
    OVLYC_ENCRYPT_SetKey(session, sizeof(session));

    std::vector<uint8_t> dgram(OVLYC_LINK_HDR_LEN + kPayload);
    for (uint32_t i = 0; i < dgram.size(); i++) dgram[i] = static_cast<uint8_t>(i * 31 + 7);
    dgram[0] = OVLYC_LINK_T_INNER;
    dgram[1] = 6;
    uint32_t word;
    std::memcpy(&word, dgram.data() + 12, 4);
    std::vector<uint8_t> area(kArea), ref(kArea);
    VBuf vb{}, rb{};
    vb.block = area.data();
    vb.capacity = kArea;
    rb.block = ref.data();
    rb.capacity = kArea;
    auto session_side = [&] {
        std::memcpy(ref.data(), dgram.data(), dgram.size());
        rb.length = dgram.size();
        int r = OVLYC_ENCRYPT_Encrypt(&rb);
        if (r != 0) std::abort();
        g_sink += ref[rb.length - 1];
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    };
    auto node_side = [&] {
        std::memcpy(area.data(), dgram.data(), dgram.size());
        vb.length = dgram.size();
        int r = OVLYC_PNT_SendTo(inet_addr("198.51.100.21"), htons(16002), word, &vb);
        if (r <= 0) std::abort();
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    };
    _node(1);
    bench::Compare("OVLYC_PNT_SendTo 1400 B, method 1 (AES)", "OVLYC_ENCRYPT_Encrypt 1400 B", node_side, session_side);
    _node(2);
    bench::Compare("OVLYC_PNT_SendTo 1400 B, method 2 (scramble)", "OVLYC_ENCRYPT_Encrypt 1400 B", node_side,
                   session_side);
    OVLYC_PNT_SetSendFunc(nullptr);
}

}  // namespace

int main(int argc, char **argv) { return bench::RatioMain(argc, argv, _compare); }
