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
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_eip.h"
#include "ovlyc/ovlyc_protocol.h"
#include "ovlyc/ovlyc_route.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_tun.h"
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_ur.h"
#include "ovlyc/ovlyc_vht.h"
#include "ovlyc/ovlyc_webapi.h"
#include "ovlyc/ovlyc_webrule.h"

namespace {

// The order matters: steps that register timer slots fill
// them in this order, and the settings' defaults (which make the identity
// from a random host name) need the state file opened before them.
constexpr OvlycInitStep kSteps[] = {
    OVLYC_CMD_Init,        // commands and saved configuration
    OVLYC_MAIN_RcuInit,    // the module's read-copy-update domain
    OVLYC_MAIN_Init,       // the event loop and "ovlyc_main"
    OVLYC_RES_Init,        // lookups delivered on that loop
    OVLYC_TUN_DebugInit,   // "no debug all" clears the trace switches
    OVLYC_INFO_Init,       // the state file and the identity
    OVLYC_ACL_Init,        // the stateful filter on both paths
    OVLYC_BWLIST_Init,     // the black and white lists on the receive path
    OVLYC_CFG_Init,        // default settings
    OVLYC_LINK_Init,       // datagrams from the UDP socket go through the link layer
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
