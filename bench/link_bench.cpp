// The overlay data path per 1380-byte packet (the TUN MTU): the transmit path
// from the TUN reader to the socket and the receive dispatcher from the
// socket to the TUN device, with stand-ins for the socket, the device and
// the tables that have nothing to find. The reference is `AesEnc_Cbc256`
// alone on the same bytes, the cost the link layer cannot avoid; both sides
// restore the packet before each run (the cipher works in place), so the
// ratio shows what header, checksum, scramble and dispatch add.
#include "bench/ratio_reporter.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_link.h"
#include "sys/aes_enc.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPacket = 1380;
constexpr uint32_t kArea = 2048;
constexpr uint32_t kHeadroom = 256;

uint8_t g_key[OVLYC_SCRAMBLE_KEY_LEN];
uint64_t g_sink;

uint32_t _vid() { return htonl(1234567); }
uint32_t _tun_ip() { return htonl(0xCB007102); }  // 203.0.113.2
uint32_t _token() { return 0xdeadbeef; }
const uint8_t *_key() { return g_key; }
int _send(uint32_t, const uint8_t *data, uint32_t len)
{
    g_sink += data[len - 1];
    return static_cast<int>(len);
}
int _tun(VBuf *vb)
{
    g_sink += VBUF_GetData(vb)[vb->length - 1];
    return static_cast<int>(vb->length);
}

std::vector<uint8_t> _packet()
{
    std::vector<uint8_t> p(kPacket);
    for (uint32_t i = 0; i < kPacket; i++) p[i] = static_cast<uint8_t>(i * 31 + 7);
    p[0] = 0x45;
    p[2] = kPacket >> 8;
    p[3] = kPacket & 0xFF;
    p[9] = 17;
    const uint32_t src = htonl(0xCB007102), dst = htonl(0xCB007103);
    std::memcpy(&p[12], &src, 4);
    std::memcpy(&p[16], &dst, 4);
    return p;
}

void _compare()
{
    for (uint32_t i = 0; i < OVLYC_SCRAMBLE_KEY_LEN; i++) g_key[i] = static_cast<uint8_t>(i * 29 + 1);
    uint8_t session[OVLYC_SESSION_KEY_LEN];
    for (uint32_t i = 0; i < sizeof(session); i++) session[i] = static_cast<uint8_t>(i * 7 + 1);
    OVLYC_ENCRYPT_SetKey(session, sizeof(session));
    OvlycLinkHooks h{};
    h.get_vid = _vid;
    h.get_tun_ip = _tun_ip;
    h.get_check_token = _token;
    h.get_scramble_key = _key;
    h.vht_send = _send;
    h.tun_output = _tun;
    OVLYC_LINK_SetHooks(&h);

    const std::vector<uint8_t> pkt = _packet();
    std::vector<uint8_t> area(kArea), ref(kArea);
    VBuf vb{};
    vb.block = area.data();
    vb.capacity = kArea;
    const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    bench::Compare(
        "link transmit 1380 B (_ovlyc_link_tun_pkt)", "AesEnc_Cbc256 encrypt 1380 B",
        [&] {
            std::memcpy(area.data() + kHeadroom, pkt.data(), kPacket);
            vb.offset = kHeadroom;
            vb.length = kPacket;
            int r = _ovlyc_link_tun_pkt(&vb);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(ref.data() + kHeadroom, pkt.data(), kPacket);
            int r = AesEnc_Cbc256(session, iv, ref.data() + kHeadroom, kPacket, ref.data() + kHeadroom, 1);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        });

    // One datagram as a peer sends it, received again and again.
    std::memcpy(area.data() + kHeadroom, pkt.data(), kPacket);
    vb.offset = kHeadroom;
    vb.length = kPacket;
    if (_ovlyc_link_tun_pkt(&vb) <= 0) {
        std::fprintf(stderr, "link_bench: transmit failed\n");
        std::exit(1);
    }
    const std::vector<uint8_t> dgram(VBUF_GetData(&vb), VBUF_GetData(&vb) + vb.length);
    const uint32_t clen = static_cast<uint32_t>(dgram.size()) - OVLYC_LINK_HDR_LEN;
    bench::Compare(
        "link receive 1416 B (ovlyc_link_input)", "AesEnc_Cbc256 decrypt 1392 B",
        [&] {
            std::memcpy(area.data() + kHeadroom, dgram.data(), dgram.size());
            vb.offset = kHeadroom;
            vb.length = dgram.size();
            int r = ovlyc_link_input(htonl(0xC6336407), htons(40000), &vb);
            if (r != static_cast<int>(kPacket)) std::abort();
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(ref.data() + kHeadroom, dgram.data(), dgram.size());
            uint8_t *p = ref.data() + kHeadroom + OVLYC_LINK_HDR_LEN;
            int r = AesEnc_Cbc256(session, iv, p, clen, p, 0);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        });
    OVLYC_LINK_ResetHooks();
}

}  // namespace

int main(int argc, char **argv) { return bench::RatioMain(argc, argv, _compare); }
