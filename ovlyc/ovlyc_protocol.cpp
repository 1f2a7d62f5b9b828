#include "ovlyc/ovlyc_protocol.h"

#include "base/err_utl.h"
#include "base/vbuf_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_sproto.h"
#include "ovlyc/ovlyc_tun.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "ovlyc/ovlyc_vht.h"
#include "sys/ip46_utl.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_protocol.c";
// A short detection request is filed under the input step for that message.
constexpr const char *kDetectReqOp = "_ovlyc_protocol_c2c_detect_req_input";

// When the last keepalive went to the relay server (raw clock, 0 = never).
constinit std::atomic<uint64_t> g_relay_keepalive{0};

// A control message of len bytes: the header is built last, once the
// fields are in, because building it scrambles it.
void _build(uint8_t *msg, uint32_t len, uint8_t type, uint32_t dst, uint16_t opcode)
{
    std::memset(msg, 0, len);
    IP46_PutBe16(msg + OVLYC_LINK_HDR_LEN, opcode);
    ovlyc_link_build_ctrl_header(type, dst, msg);
}

void _relay_keepalive()
{
    const uint64_t last = g_relay_keepalive.load(std::memory_order_relaxed);
    const uint64_t now = OVLYC_MAIN_Now();
    const uint64_t per_sec = OVLYC_MAIN_PerSec();
    // A tick of slack, as for the text requests' pacing.
    if (last && now - last + per_sec / 100 < uint64_t{OVLYC_RELAY_KEEPALIVE_SEC} * per_sec) return;
    g_relay_keepalive.store(now ? now : 1, std::memory_order_relaxed);
    uint8_t msg[OVLYC_CTRL_KEEPALIVE_LEN];
    _build(msg, sizeof(msg), OVLYC_LINK_T_CTRL, 0, OVLYC_OP_KEEPALIVE);
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Send keepalive to ovlyr \r\n");
    const OvlycRelayServer relay = OVLYC_PNT_GetRelayServer();
    if (relay.ip_net && relay.port_net) (void)OVLYC_UDPPHY_SendTo(relay.ip_net, relay.port_net, msg, sizeof(msg));
}

int _step()
{
    if (!OVLYC_CFG_GetStart()) return 0;
    (void)OVLYC_UDPPHY_Ensure();
    if (OVLYC_CFG_GetVpcId() == 0) {
        (void)OVLYC_SPROTO_VpcReq();
        return 0;
    }
    if (OVLYC_CFG_GetTunIP() == 0) {
        (void)OVLYC_SPROTO_TunIPReq();
        return 0;
    }
    _relay_keepalive();
    (void)_ovlyc_string_protocol_timer();
    (void)OVLYC_SPROTO_PortMappingReq();
    return 0;
}

// The registration server answers from its own port; a datagram from its
// address but another port is someone else's on that host (or behind it).
bool _from_server(uint32_t addr, uint16_t port)
{
    const uint32_t server = OVLYC_CFG_GetServerAddrKnown();
    return server != 0 && server == addr && port == OVLYC_CFG_GetServerPort();
}

bool _from_relay(uint32_t addr, uint16_t port)
{
    const OvlycRelayServer relay = OVLYC_PNT_GetRelayServer();
    return relay.ip_net && relay.ip_net == addr && relay.port_net == port;
}

int _detect_order(uint32_t addr, uint16_t from_port, const uint8_t *d, uint32_t len)
{
    if (len < OVLYC_CTRL_PEER_LEN) return 0;
    if (!_from_server(addr, from_port)) return RC_NO_PERMIT;
    const uint16_t port = IP46_GetRaw16(d + 26);
    const uint32_t ip = IP46_GetRaw32(d + 28);
    const uint32_t peer = IP46_GetRaw32(d + 32);
    if (OVLYC_VHT_SetEndpoint(peer, ip, port) != 0) return 0;
    (void)_ovlyc_protocol_send_detect_req(peer, ip, port);
    OVLYC_VHT_DetectSent(peer);
    return 0;
}

int _detect_req(uint32_t addr, uint16_t port, const uint8_t *d, uint32_t len)
{
    if (len < OVLYC_CTRL_PEER_LEN) {
        return ERR_FAIL_AS(RC_ERROR, nullptr, kFile, kDetectReqOp);
    }
    const uint32_t requester = IP46_GetRaw32(d + 32);
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Recv C2C detect-req from %pI4 %pI4:%u\r\n", &requester,
                &addr, static_cast<unsigned>(ntohs(port)));
    // The requester's endpoint is not learned here: anyone can send this
    // unencrypted request, and a peer's endpoint is taken only from a
    // datagram that decrypted under the session key. A known requester is
    // answered the way the table knows; an unknown one by the relay path,
    // without a row (and a request to the server) for every address an
    // outsider cares to name.
    uint8_t msg[OVLYC_CTRL_PEER_LEN];
    std::memset(msg, 0, sizeof(msg));
    IP46_PutBe16(msg + OVLYC_LINK_HDR_LEN, OVLYC_OP_DETECT_REPLY);
    std::memcpy(msg + 28, d + 28, 8);
    ovlyc_link_build_ctrl_header(OVLYC_LINK_T_DETECT, requester, msg);
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Send C2C detect-reply to %pI4 %pI4:%u\r\n", &requester,
                &addr, static_cast<unsigned>(ntohs(port)));
    OvlycVhtEntry known{};
    if (OVLYC_VHT_Get(requester, &known))
        (void)ovlyc_vht_send(requester, msg, sizeof(msg));
    else
        (void)OVLYC_UDPPHY_SendViaRelay(msg, sizeof(msg));
    return 0;
}

int _detect_reply(uint32_t addr, uint16_t port, const uint8_t *d, uint32_t len)
{
    if (len < 32) return 0;
    const uint32_t peer = IP46_GetRaw32(d + 28);
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Recv C2C detect-reply from %pI4 %pI4:%u\r\n", &peer, &addr,
                static_cast<unsigned>(ntohs(port)));
    const bool relayed = _from_server(addr, port) || _from_relay(addr, port);
    if (OVLYC_VHT_DetectReply(peer, addr, port, relayed ? 1 : 0) == RC_NO_PERMIT) {
        OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_ERROR, "Drop C2C detect-reply from %pI4:%u\r\n", &addr,
                    static_cast<unsigned>(ntohs(port)));
        return RC_NO_PERMIT;
    }
    return 0;
}

int _neip(uint32_t addr, uint16_t port, const uint8_t *d, uint32_t len)
{
    if (len < OVLYC_CTRL_NEIP_LEN) return 0;
    if (!_from_server(addr, port)) return RC_NO_PERMIT;
    const uint32_t version = IP46_GetBe32(d + 28);
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    if (version == p.neip_get_version()) return 0;
    uint32_t count = IP46_GetBe16(d + 26);
    const uint32_t room = (len - OVLYC_CTRL_NEIP_LEN) / OVLYC_NEIP_ENTRY_LEN;
    if (count > room) count = room;
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Update neip, count=%u \r\n", count);
    (void)p.neip_update(version, d + OVLYC_CTRL_NEIP_LEN, count);
    return 0;
}

// Forwarding makes this client send to any address it is told: only the
// registration server and the relay server may ask for it.
int _forward(uint32_t addr, uint16_t port, const uint8_t *d, uint32_t len)
{
    if (len < 32) return 0;
    if (!_from_server(addr, port) && !_from_relay(addr, port)) return RC_NO_PERMIT;
    (void)OVLYC_UDPPHY_SendTo(IP46_GetRaw32(d + 28), IP46_GetRaw16(d + 26), d, len);
    return 0;
}

}  // namespace

extern "C" int OVLYC_PROTOCOL_Init(void)
{
    (void)OVLYC_MAIN_RegTimer5s(ovlyc_protocol_timer);
    return 0;
}

extern "C" int ovlyc_protocol_timer(void) { return _step(); }

extern "C" int ovlyc_protocol_kick(void) { return _step(); }

extern "C" int ovlyc_protocol_input(uint32_t addr, uint16_t port, VBuf *vb)
{
    const uint8_t *d = vb ? VBUF_GetData(vb) : nullptr;
    if (!d || vb->length > UINT32_MAX) return RC_ERROR;
    const uint32_t len = static_cast<uint32_t>(vb->length);
    const uint32_t at = len >= OVLYC_LINK_HDR_LEN ? OVLYC_LINK_HeaderBytes(d) : len;
    if (at < OVLYC_LINK_HDR_LEN || len < at + 2) {
        OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_ERROR, "Recv protocol packet length error, length:%u \r\n", len);
        return RC_ERROR;
    }
    // The fields sit at fixed offsets from the datagram's start whatever
    // the header length; only the opcode follows the header.
    switch (IP46_GetBe16(d + at)) {
    case OVLYC_OP_DETECT_ORDER: return _detect_order(addr, port, d, len);
    case OVLYC_OP_DETECT_REQ: return _detect_req(addr, port, d, len);
    case OVLYC_OP_DETECT_REPLY: return _detect_reply(addr, port, d, len);
    case OVLYC_OP_NEIP: return _neip(addr, port, d, len);
    case OVLYC_OP_FORWARD: return _forward(addr, port, d, len);
    default: return 0;
    }
}

extern "C" int _ovlyc_vht_request_info(uint32_t peer)
{
    uint8_t msg[OVLYC_CTRL_PEER_LEN];
    std::memset(msg, 0, sizeof(msg));
    IP46_PutBe16(msg + OVLYC_LINK_HDR_LEN, OVLYC_OP_INFO_REQ);
    std::memcpy(msg + 32, &peer, 4);
    ovlyc_link_build_ctrl_header(OVLYC_LINK_T_CTRL, peer, msg);
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Request %pI4 vht info \r\n", &peer);
    return OVLYC_UDPPHY_SendToServer(msg, sizeof(msg));
}

extern "C" int _ovlyc_protocol_send_detect_req(uint32_t peer, uint32_t ip, uint16_t port)
{
    uint8_t msg[OVLYC_CTRL_PEER_LEN];
    std::memset(msg, 0, sizeof(msg));
    IP46_PutBe16(msg + OVLYC_LINK_HDR_LEN, OVLYC_OP_DETECT_REQ);
    std::memcpy(msg + 28, &peer, 4);
    const uint32_t own = OVLYC_CFG_GetTunIP();
    std::memcpy(msg + 32, &own, 4);
    ovlyc_link_build_ctrl_header(OVLYC_LINK_T_CTRL, peer, msg);
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Send C2C detect-req to %pI4 %pI4:%u\r\n", &peer, &ip,
                static_cast<unsigned>(ntohs(port)));
    return OVLYC_UDPPHY_SendTo(ip, port, msg, sizeof(msg));
}

extern "C" int _ovlyc_protocol_send_check(uint32_t peer, uint32_t ip, uint16_t port, uint64_t nonce)
{
    uint8_t msg[OVLYC_LINK_CHECK_LEN];
    const int n = OVLYC_LINK_BuildCheck(peer, nonce, msg, sizeof(msg));
    if (n < 0) return n;
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Send path check to %pI4 %pI4:%u\r\n", &peer, &ip,
                static_cast<unsigned>(ntohs(port)));
    return OVLYC_UDPPHY_SendTo(ip, port, msg, static_cast<uint32_t>(n));
}

extern "C" int _ovlyc_protocol_send_neip_req(void)
{
    uint8_t msg[OVLYC_CTRL_NEIP_LEN];
    _build(msg, sizeof(msg), OVLYC_LINK_T_CTRL, 0, OVLYC_OP_NEIP_REQ);
    OVLYC_TRACE(OVLYC_DBG_W_PROTOCOL, OVLYC_DBG_B_PROCESS, "Send neip request \r\n");
    return OVLYC_UDPPHY_SendToServer(msg, sizeof(msg));
}

extern "C" int ovlyc_reset(void)
{
    (void)OVLYC_SPROTO_VpcQuit();
    OVLYC_CFG_SetLoginError(-2, "Stop");
    (void)OVLYC_TUN_ClearAddress();
    OVLYC_SPROTO_ClearVpcVer();
    OVLYC_CFG_SetFeature(0);
    OVLYC_CFG_SetUserLevel(0);
    OVLYC_CFG_SetVpcId(0);
    (void)OVLYC_CFG_SetTunDisable(0);
    (void)OVLYC_CFG_SetDynamicTunIP(0, 0);
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    p.neighbor_reset();
    p.neip_clear();
    p.pn_clear();
    return ovlyc_protocol_kick();
}

extern "C" void OVLYC_PROTOCOL_ResetState(void) { g_relay_keepalive = 0; }
