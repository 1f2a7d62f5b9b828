// What the control protocols need of the parts of the client that keep the
// public nodes, the published rules, the domains, host forwarding and the
// neighbours. Those modules install their calls with OVLYC_CTRL_SetProviders
// at start-up; until then defaults stand in: no public node, no rule, no
// domain, empty texts, and neighbour versions of 0 that take nothing.
//
// Addresses and ports are in network order.
#pragma once

#include <cstdint>

// The node description that a public node's "UpdataPn" fills and the public
// node table copies into the node's entry as one block.
struct OvlycPnDesc {
    uint8_t level;
    uint8_t method;  // payload method
    uint8_t nflags;  // bit 0 CN, bit 1 DataLimit
    char name[32];
    char pos[16];
    char domain[64];
    uint8_t pad;
    uint32_t bandwidth;
    uint32_t reserved;
    uint8_t key[32];
};
static_assert(sizeof(OvlycPnDesc) == 156, "the description is one 156-byte block");

enum : uint8_t { OVLYC_PN_F_CCFG = 2 };  // entry flag: the node follows the configuration version

// A public node entry as the replies see it: its endpoint and its flags
// byte, which the "UpdataPn" handler sets bits in.
struct OvlycPnRef {
    uint32_t addr;
    uint16_t port;
    uint8_t *flags;
};

// One published TCP or UDP rule that "PortMappingReq" announces.
struct OvlycPortRuleView {
    const char *name;
    uint32_t target_ip;  // net order
    uint32_t target_port;
};

// One web rule entry of "UpdateCCfg": the six values "%s:%u:%pI4:%u:%s:%s".
struct OvlycWebRuleView {
    const char *name;
    uint32_t v2;
    uint32_t ip;  // net order
    uint32_t v4;
    const char *v5;
    const char *v6;
};

typedef int (*OvlycPnWalkFunc)(uint32_t addr, uint16_t port, uint8_t level, void *user);

struct OvlycCtrlProviders {
    // The control step the text replies set off.
    int (*reset)();         // drops the login and logs in again
    int (*kick)();          // runs the control step at once
    int (*neip_request)();  // asks the server for the neighbours' external addresses
    // Public nodes.
    int (*pn_count_alive)();
    int (*pn_walk)(OvlycPnWalkFunc fn, void *user);      // every used entry
    int (*pn_get_main)(uint32_t *addr, uint16_t *port);  // 0, or -20 without a main node
    int (*pn_is_node)(uint32_t addr, uint16_t port);     // 1 for an entry of the table
    void (*pn_drop_stale)();
    int (*pn_add_node)(uint32_t addr, uint16_t port);
    int (*pn_update)(uint32_t addr, uint16_t port, const OvlycPnDesc *desc, OvlycPnRef *out);  // 0 or -20
    void (*pn_clear)();
    // Published rules: kind 0 TCP, 1 UDP, 2 web.
    int (*rule_limit)(int kind);
    // 1 when slot (0-31) holds an enabled rule with a target address.
    int (*port_rule)(int kind, int slot, OvlycPortRuleView *out);
    int (*web_rule)(int slot, OvlycWebRuleView *out);  // 1 when the slot holds a rule
    void (*rule_set_public_port)(int kind, const char *name, uint32_t port);
    // Texts of the keepalive and the client configuration; never null.
    const char *(*domain)(int slot);  // slots 0-3, "" when empty
    const char *(*hostfwd_static)();
    const char *(*hostfwd_service)();
    const char *(*hostfwd_token)();
    const char *(*domain_seed)();
    // Neighbours and their external addresses.
    void (*neighbor_clear)();
    int (*neighbor_add)(uint32_t public_ip, uint32_t overlay_ip, const char *name);
    void (*neighbor_set_info_ver)(uint32_t v);
    uint32_t (*neighbor_get_info_ver)();
    void (*neighbor_update_hosts)();
    void (*neighbor_reset)();
    uint32_t (*neip_get_version)();
    int (*neip_update)(uint32_t version, const uint8_t *entries, uint32_t count);  // 12-byte entries
    void (*neip_clear)();
};

// Installs every non-null member; the others stay as they are.
void OVLYC_CTRL_SetProviders(const OvlycCtrlProviders *p);
// Every member back to its default.
void OVLYC_CTRL_ResetProviders();
// The installed calls (never null members).
const OvlycCtrlProviders &OVLYC_CTRL_Providers();
