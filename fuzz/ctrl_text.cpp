// Text control replies from anyone: the reply parser and its nine handlers
// must take any text without reading past the receive area. The first input
// byte chooses the sender (the registration server, a public node of the
// table, or a stranger); the rest is the text, framed behind a link header
// whose bit 0x40 says it is plain. Sends and the neighbouring modules are
// stand-ins that read every byte they are given.
#include "base/vbuf_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_sproto.h"
#include "ovlyc/ovlyc_udp_phy.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kArea = 2048;
constexpr uint32_t kHeadroom = 256;
constexpr uint32_t kServer = 0x016433c6;  // 198.51.100.1 on a little-endian host
constexpr uint32_t kNode = 0x146433c6;    // 198.51.100.20
constexpr uint32_t kStranger = 0x046433c6;
constexpr uint16_t kPort = 0x803e;

volatile uint32_t g_sink;

void _touch(const void *p, uint64_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint32_t s = 0;
    for (uint64_t i = 0; i < n; i++) s += b[i];
    g_sink = s;
}

void _touch_text(const char *t)
{
    if (t) _touch(t, std::strlen(t));
}

int _send(uint32_t, uint16_t, const void *data, uint32_t len)
{
    _touch(data, len);
    return static_cast<int>(len);
}

uint8_t g_node_flags;
int _is_node(uint32_t addr, uint16_t) { return addr == kNode; }
int _update(uint32_t addr, uint16_t port, const OvlycPnDesc *d, OvlycPnRef *out)
{
    _touch(d, sizeof(*d));
    _touch_text(d->name);
    _touch_text(d->pos);
    _touch_text(d->domain);
    if (addr != kNode) return -20;
    *out = {addr, port, &g_node_flags};
    return 0;
}
int _add_node(uint32_t, uint16_t) { return 0; }
int _neighbor_add(uint32_t, uint32_t, const char *name)
{
    _touch_text(name);
    return 0;
}
void _set_port(int, const char *name, uint32_t) { _touch_text(name); }

void _install()
{
    OVLYC_UDPPHY_SetSendFunc(_send);
    OVLYC_CFG_SetRegUser(1);
    OVLYC_CFG_SetRegServer("198.51.100.1");
    OVLYC_CFG_SetStart(1);
    OvlycCtrlProviders p{};
    p.pn_is_node = _is_node;
    p.pn_update = _update;
    p.pn_add_node = _add_node;
    p.neighbor_add = _neighbor_add;
    p.rule_set_public_port = _set_port;
    OVLYC_CTRL_SetProviders(&p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = (_install(), true);
    (void)installed;
    if (size < 1 || size - 1 > kArea - kHeadroom - OVLYC_LINK_HDR_LEN) return 0;
    const uint32_t from = data[0] % 3 == 0 ? kServer : data[0] % 3 == 1 ? kNode : kStranger;
    const auto n = static_cast<uint32_t>(size - 1);
    // The area is exactly as large as the socket's, so ASan sees any read
    // or write past it.
    std::vector<uint8_t> area(kArea);
    uint8_t *d = area.data() + kHeadroom;
    ovlyc_link_build_ctrl_header(OVLYC_LINK_T_TEXT, 0, d);
    OVLYC_LINK_UnscrambleHeader(d, OVLYC_LINK_HDR_LEN, OVLYC_CFG_GetScrambleKey());
    d[1] |= OVLYC_LINK_F_PLAIN_PAYLOAD;
    std::memcpy(d + OVLYC_LINK_HDR_LEN, data + 1, n);
    VBuf vb{};
    vb.block = area.data();
    vb.capacity = kArea;
    vb.offset = kHeadroom;
    vb.length = OVLYC_LINK_HDR_LEN + n;
    (void)ovlyc_string_protocol_input(from, kPort, &vb);
    if (vb.offset + vb.length > kArea) abort();
    return 0;
}
