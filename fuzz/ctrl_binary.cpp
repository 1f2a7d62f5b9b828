// Binary control messages (link types 1 and 2) from anyone: the control
// input must take any datagram without reading past the receive area, and
// the peer table it feeds must stay bounded. The first input byte chooses
// the sender (the registration server, the relay server, or a peer); the
// rest is the datagram as the link layer hands it on (header unscrambled).
// Sends and the neighbour external-address table are stand-ins that read
// every byte they are given.
#include "base/vbuf_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_protocol.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "ovlyc/ovlyc_vht.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kArea = 2048;
constexpr uint32_t kHeadroom = 256;
constexpr uint32_t kServer = 0x016433c6;  // 198.51.100.1 on a little-endian host
constexpr uint32_t kRelay = 0x026433c6;   // 198.51.100.2
constexpr uint32_t kPeer = 0x166433c6;    // 198.51.100.22
constexpr uint16_t kPort = 0x803e;        // 16000
constexpr uint16_t kRelayPort = 0x813e;   // 16001

volatile uint32_t g_sink;

void _touch(const void *p, uint64_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint32_t s = 0;
    for (uint64_t i = 0; i < n; i++) s += b[i];
    g_sink = s;
}

int _send(uint32_t, uint16_t, const void *data, uint32_t len)
{
    _touch(data, len);
    return static_cast<int>(len);
}

int _neip_update(uint32_t, const uint8_t *entries, uint32_t count)
{
    _touch(entries, uint64_t{count} * 12);
    return 0;
}

void _install()
{
    OVLYC_MAIN_RcuInit();
    OVLYC_UDPPHY_SetSendFunc(_send);
    OVLYC_CFG_SetRegUser(1);
    OVLYC_CFG_SetRegServer("198.51.100.1");
    OVLYC_PNT_SetRelayServer(kRelay, kRelayPort);
    OVLYC_PNT_SetRelayServer(kRelay, kRelayPort);
    (void)OVLYC_VHT_InitTable();
    OvlycCtrlProviders p{};
    p.neip_update = _neip_update;
    OVLYC_CTRL_SetProviders(&p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = (_install(), true);
    (void)installed;
    if (size < 1 || size - 1 > kArea - kHeadroom) return 0;
    const int who = data[0] % 3;
    const uint32_t from = who == 0 ? kServer : who == 1 ? kRelay : kPeer;
    const uint16_t port = who == 1 ? kRelayPort : kPort;
    const auto len = static_cast<uint32_t>(size - 1);
    std::vector<uint8_t> area(kArea);
    std::memcpy(area.data() + kHeadroom, data + 1, len);
    VBuf vb{};
    vb.block = area.data();
    vb.capacity = kArea;
    vb.offset = kHeadroom;
    vb.length = len;
    (void)ovlyc_protocol_input(from, port, &vb);
    // The ageing walk over whatever the input made of the table.
    if (data[0] & 0x80) (void)_ovlyc_vht_timer();
    if (OVLYC_VHT_Count() > static_cast<int>(OVLYC_VHT_MAX)) abort();
    return 0;
}
