#include "ovlyc/ovlyc.h"

#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_bwlist.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_domain.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_neighbor.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_selfpn.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_eip.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_protocol.h"
#include "ovlyc/ovlyc_route.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_tun.h"
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_sproto.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "ovlyc/ovlyc_udp_relay.h"
#include "ovlyc/ovlyc_vht.h"
#include "ovlyc/ovlyc_webapi.h"
#include "ovlyc/ovlyc_webrule.h"

namespace {

static_assert(uint32_t{OVLYC_SCRAMBLE_KEY_LEN} == uint32_t{OVLYC_SCRAMBLE_KEY_BYTES});

// The way of a packet through the module, wired here and nowhere else.
//
// Out: the TUN reader (ovlyc_tun.cpp) hands each packet to its transmit
// function, _ovlyc_link_tun_pkt, which runs in order: the stateful filter
// (pkt_filter), the source mapping into the external network (eip_lookup,
// eip_get_network, eip_get_base_ip), the overlay route's next hop
// (route_lookup), the link header and the session key's encryption
// (OVLYC_ENCRYPT_Encrypt), then the peer table (vht_send), which sends on
// the UDP socket (OVLYC_UDPPHY_SendTo) to a peer known direct, or through
// the relay server (OVLYC_UDPPHY_SendViaRelay) while it asks the server
// about an unknown peer (request_info). Published connections and the UDP
// relay leave by OVLYC_LINK_SendKcp/SendInner/SendRelay to a public node
// (pnt_send_to).
//
// In: the UDP socket hands each datagram to ovlyc_link_input (a batch of
// them between the TUN device's burst hooks, so that the writes of one batch
// can join), which opens the header (unscramble, checksum) and goes by link
// type. A packet (0) is decrypted (session key, or the node's method by
// pnt_decrypt_from), must be one well-formed IPv4 packet, teaches the peer
// table its sender (vht_learn), passes the black and white lists
// (blist_match, wlist_match), the filter (pkt_filter) and the destination
// mapping, and goes to the device (tun_output). Control messages (1, 2) go
// to protocol_input, text ones (3) to text_input, reliable-UDP segments (5)
// to kcp_input, inner packets (6) to utcp_input or ur_input_inner, UDP relay
// datagrams (7) to ur_input_link.
//
// Also wired here: the link layer's runtime values, the settings' calls
// into the reset, the control step and the device, the peer table's detect
// requests, and the control messages' views of the tables other modules
// keep.
constexpr OvlycLinkHooks kLinkHooks = {
    .get_vid = OVLYC_CFG_GetVpcId,
    .get_tun_ip = OVLYC_CFG_GetTunIP,
    .get_check_token = OVLYC_CFG_GetCheckToken,
    .get_scramble_key = OVLYC_CFG_GetScrambleKey,
    .protocol_kick = ovlyc_protocol_kick,
    .tunip_request = OVLYC_SPROTO_TunIPReq,
    .pkt_filter = ovlyc_pkt_filter,
    .route_lookup = OVLYC_RouteLookup,
    .eip_lookup = OVLYC_EipLookupHost,
    .eip_get_network = OVLYC_EipGetNetwork,
    .eip_get_base_ip = OVLYC_EipGetBaseIp,
    .vht_send = ovlyc_vht_send,
    .pnt_send_to = OVLYC_PNT_SendTo,
    .pnt_is_alive = OVLYC_PNT_IsAlive,
    .pnt_decrypt_from = OVLYC_PNT_DecryptFrom,
    .vht_learn = OVLYC_VHT_Input,
    .vht_check_answer = OVLYC_VHT_CheckAnswer,
    .neip_covers = OVLYC_NEIP_Covers,
    .blist_match = OVLYC_BLIST_Match,
    .wlist_match = OVLYC_WLIST_Match,
    .tun_output = _ovlyc_tun_output,
    .protocol_input = ovlyc_protocol_input,
    .text_input = ovlyc_string_protocol_input,
    .kcp_input = OVLYC_KCP_Input,
    .utcp_input = OVLYC_UTCP_Input,
    .ur_input_link = OVLYC_UR_InputLink,
    .ur_input_inner = OVLYC_UR_InputInner,
};

constexpr OvlycCfgHooks kCfgHooks = {
    .reset = ovlyc_reset,
    .kick = ovlyc_protocol_kick,
    .tun_start = _ovlyc_tun_start,
    .tun_is_open = OVLYC_TUN_IsOpen,
    .tun_forward = OVLYC_TUN_SetForward,
    .vpc_quit = OVLYC_SPROTO_VpcQuit,
    .change_port = OVLYC_UDPPHY_ChangePort,
    .now_sec = nullptr,  // the wall clock
    .rehash = OVLYC_INFO_Rehash,
};

constexpr OvlycVhtHooks kVhtHooks = {
    .request_info = _ovlyc_vht_request_info,
    .send_detect = _ovlyc_protocol_send_detect_req,
    .send_check = _ovlyc_protocol_send_check,
};

constexpr OvlycEipHooks kEipHooks = {
    .raise_ccfg_ver = OVLYC_CFG_RaiseCCfgVer,
    .keepalive_pn = OVLYC_SPROTO_KeepalivePn,
};

constexpr OvlycCtrlProviders kCtrlProviders = {
    .reset = ovlyc_reset,
    .kick = ovlyc_protocol_kick,
    .neip_request = _ovlyc_protocol_send_neip_req,
    .pn_count_alive = OVLYC_PNT_CountAlive,
    .pn_walk = OVLYC_PNT_WalkNodes,
    .pn_get_main = OVLYC_PNT_GetMainNode,
    .pn_is_node = OVLYC_PNT_IsNode,
    .pn_drop_stale = OVLYC_PNT_DropStale,
    .pn_add_node = OVLYC_PNT_AddNode,
    .pn_update = OVLYC_PNT_UpdateRef,
    .pn_clear = OVLYC_PNT_Clear,
    .rule_limit = OVLYC_SELFPN_RuleLimit,
    .port_rule = OVLYC_RULE_PortView,
    .web_rule = OVLYC_WEBRULE_View,
    .rule_set_public_port = OVLYC_RULE_SetPublicPort,
    .domain = OVLYC_DOMAIN_Text,
    .hostfwd_static = OVLYC_HOSTFWD_StaticView,
    .hostfwd_service = OVLYC_HOSTFWD_ServiceView,
    .hostfwd_token = OVLYC_HOSTFWD_TokenView,
    .domain_seed = OVLYC_DOMAIN_SeedText,
    .neighbor_clear = OVLYC_NEIGHBOR_Clear,
    .neighbor_add = OVLYC_NEIGHBOR_Add,
    .neighbor_set_info_ver = OVLYC_NEIGHBOR_SetInfoVer,
    .neighbor_get_info_ver = OVLYC_NEIGHBOR_GetInfoVer,
    .neighbor_update_hosts = OVLYC_NEIGHBOR_UpdateHosts,
    .neighbor_reset = OVLYC_NEIGHBOR_Reset,
    .neip_get_version = OVLYC_NEIP_GetVersion,
    .neip_update = OVLYC_NEIP_Update,
    .neip_clear = OVLYC_NEIP_Clear,
};

int _install_step()
{
    OVLYC_InstallTables();
    return 0;
}

// The order matters: steps that register timer slots fill
// them in this order, and the settings' defaults (which make the identity
// from a random host name) need the state file opened before them.
constexpr OvlycInitStep kSteps[] = {
    _install_step,         // the tables above, before any thread runs
    OVLYC_CMD_Init,        // commands and saved configuration
    OVLYC_MAIN_RcuInit,    // the module's read-copy-update domain
    OVLYC_MAIN_Init,       // the event loop and "ovlyc_main"
    OVLYC_RES_Init,        // lookups delivered on that loop
    OVLYC_TUN_DebugInit,   // "no debug all" clears the trace switches
    OVLYC_INFO_Init,       // the state file and the identity
    OVLYC_ACL_Init,        // the stateful filter on both paths
    OVLYC_BWLIST_Init,     // the black and white lists on the receive path
    OVLYC_CFG_Init,        // default settings
    OVLYC_PROTOCOL_Init,   // the control step and the control inputs
    OVLYC_VHT_Init,        // the peer table and its ageing
    OVLYC_PNT_Init,        // public nodes, their ageing and payload methods
    OVLYC_SELFPN_Init,     // self public nodes and the rule limits
    OVLYC_NEIGHBOR_Init,   // neighbours, the hosts file and neighbour networks
    OVLYC_DOMAIN_Init,     // published domains
    OVLYC_TCPRULE_Init,    // TCP rules and their targets
    OVLYC_UDPRULE_Init,    // UDP rules and their targets
    OVLYC_KnockDoor_Init,  // the door's knock table and host forwarding
    OVLYC_WEBRULE_Init,    // web rules, their targets and daily names
    OVLYC_RouteInit,       // overlay routes for the transmit path
    OVLYC_EipInit,         // external-IP rules for both paths
    OVLYC_SESS_Init,       // the filter's sessions and their 1 s tick
    OVLYC_KCP_Init,        // reliable UDP of published connections
    OVLYC_UTCP_Init,       // user-space TCP of published connections
    OVLYC_RELAY_Init,      // the relay that admits and ends them
    OVLYC_RELAY_Start,     // the loop ticks them once their listeners are open
    OVLYC_UR_Init,         // the UDP relay
    OVLYC_WEBAPI_Init,     // the JSON API of the overlay's page
    OVLYC_TUN_Init,        // the TUN reader thread
};

}  // namespace

int ovlyc_run_steps(const OvlycInitStep *steps, int count)
{
    int result = 0;
    for (int i = 0; i < count; i++) result |= steps[i]();
    return result;
}

extern "C" int OVLYC_Init(void)
{
    return ovlyc_run_steps(kSteps, static_cast<int>(sizeof(kSteps) / sizeof(kSteps[0])));
}

void OVLYC_InstallTables(void)
{
    OVLYC_TUN_SetTransmit(_ovlyc_link_tun_pkt);
    OVLYC_LINK_SetHooks(&kLinkHooks);
    OVLYC_UDPPHY_SetInput(ovlyc_link_input);
    OVLYC_UDPPHY_SetBurstHooks(OVLYC_TUN_WriteBurstBegin, OVLYC_TUN_WriteBurstEnd);
    OVLYC_CFG_SetHooks(&kCfgHooks);
    OVLYC_VHT_SetHooks(&kVhtHooks);
    OVLYC_EipSetHooks(&kEipHooks);
    OVLYC_CTRL_SetProviders(&kCtrlProviders);
}

void OVLYC_ResetTables(void)
{
    OVLYC_TUN_SetTransmit(nullptr);
    OVLYC_LINK_ResetHooks();
    OVLYC_UDPPHY_SetInput(nullptr);
    OVLYC_UDPPHY_SetBurstHooks(nullptr, nullptr);
    OVLYC_UDPPHY_SetSendFunc(nullptr);
    OVLYC_CFG_SetHooks(nullptr);
    OVLYC_VHT_SetHooks(nullptr);
    OVLYC_EipSetHooks(nullptr);
    OVLYC_CTRL_ResetProviders();
    OVLYC_MAIN_SetClock(nullptr);
    OVLYC_WEBRULE_SetClock(nullptr);
    OVLYC_SESS_SetClock(nullptr);
}
