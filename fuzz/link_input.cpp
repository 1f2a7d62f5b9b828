// Overlay datagrams from anyone: the receive dispatcher must take any bytes
// without reading or writing past the receive area. The first input byte
// chooses who sent the datagram (a peer or an alive public node) and the
// rest is the datagram, whose header checksum is completed so that most
// inputs get past the header checks into decryption and dispatch. The later
// stages are stand-ins that read every byte they are given.
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_link.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kArea = 2048;
constexpr uint32_t kHeadroom = 256;
constexpr uint32_t kNode = 0x146433c6;  // 198.51.100.20 on a little-endian host
constexpr uint16_t kNodePort = 0x8b3e;

const uint8_t kKey[OVLYC_SCRAMBLE_KEY_LEN] = {0x6b, 0x3d, 0x91, 0xa2, 0x7c, 0x5e, 0x08,
                                              0xf4, 0xb1, 0xd3, 0x69, 0x2e, 0x57};
volatile uint32_t g_sink;

uint32_t _touch(const uint8_t *p, uint64_t n)
{
    uint32_t s = 0;
    for (uint64_t i = 0; i < n; i++) s += p[i];
    g_sink = s;
    return s;
}

int _touch_vb(VBuf *vb) { return static_cast<int>(_touch(VBUF_GetData(vb), vb->length) & 1); }

uint32_t _vid() { return 0x87d61200; }
uint32_t _tun_ip() { return 0x027100cb; }
const uint8_t *_key() { return kKey; }
int _alive(uint32_t addr, uint16_t port) { return addr == kNode && port == kNodePort; }
int _decrypt(uint32_t addr, uint16_t port, VBuf *vb)
{
    if (!_alive(addr, port)) return -20;
    // The nodes' own method is not this module's: take the payload as it is.
    VBUF_GetData(vb)[1] |= 0x40;
    return 0;
}
int _filter(uint8_t *pkt, uint32_t len, uint32_t, uint16_t, int) { return static_cast<int>(_touch(pkt, len) & 0); }
int _input(uint32_t, uint16_t, VBuf *vb) { return _touch_vb(vb); }
int _kcp(uint32_t, uint16_t, uint32_t, uint16_t, VBuf *vb) { return _touch_vb(vb); }
int _utcp(uint32_t, uint16_t, uint8_t, VBuf *vb) { return _touch_vb(vb); }
int _learn(uint32_t, uint32_t, uint16_t, uint32_t, int) { return 0; }
uint32_t _zero() { return 0; }
void _net(uint32_t *net, uint32_t *mask)
{
    // An external network, so that destination mapping runs too.
    *net = 0x0A090000;
    *mask = 0xFFFF0000;
}
uint32_t _base() { return 0xC0A80100; }

void _install()
{
    const uint8_t session[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    OVLYC_ENCRYPT_SetKey(session, sizeof(session));
    OvlycLinkHooks h{};
    h.get_vid = _vid;
    h.get_tun_ip = _tun_ip;
    h.get_check_token = _zero;
    h.get_scramble_key = _key;
    h.pnt_is_alive = _alive;
    h.pnt_decrypt_from = _decrypt;
    h.pkt_filter = _filter;
    h.vht_learn = _learn;
    h.eip_get_network = _net;
    h.eip_get_base_ip = _base;
    h.tun_output = _touch_vb;
    h.protocol_input = _input;
    h.text_input = _input;
    h.kcp_input = _kcp;
    h.utcp_input = _utcp;
    h.ur_input_link = _kcp;
    h.ur_input_inner = _input;
    OVLYC_LINK_SetHooks(&h);
}

// Makes the header's checksum right as the receiver will see it.
void _complete_checksum(uint8_t *d, uint32_t len)
{
    if (len < OVLYC_LINK_HDR_LEN) return;
    const uint32_t hl = OVLYC_LINK_HeaderBytes(d);
    if (hl < OVLYC_LINK_HDR_LEN || hl > len) return;
    if (d[1] & OVLYC_LINK_F_PLAIN_HDR) {
        OVLYC_LINK_SetChecksum(d, hl);
        return;
    }
    const uint8_t byte1 = d[1];
    OVLYC_LINK_UnscrambleHeader(d, hl, kKey);
    OVLYC_LINK_SetChecksum(d, hl);
    OVLYC_LINK_ScrambleHeader(d, hl, kKey);
    d[1] = byte1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = (_install(), true);
    (void)installed;
    if (size < 1 || size - 1 > kArea - kHeadroom) return 0;
    const bool from_node = data[0] & 1;
    const bool keep_checksum = data[0] & 2;
    const auto len = static_cast<uint32_t>(size - 1);
    // The area is exactly as large as the socket's, so ASan sees any write
    // past it.
    std::vector<uint8_t> area(kArea);
    std::memcpy(area.data() + kHeadroom, data + 1, len);
    if (!keep_checksum) _complete_checksum(area.data() + kHeadroom, len);
    VBuf vb{};
    vb.block = area.data();
    vb.capacity = kArea;
    vb.offset = kHeadroom;
    vb.length = len;
    (void)ovlyc_link_input(from_node ? kNode : 0x076433c6, from_node ? kNodePort : 0x409c, &vb);
    if (vb.offset + vb.length > kArea) abort();
    return 0;
}
