// External-IP mapping: hosts of the local network appear in the overlay
// under addresses of the eip network. Explicit rules pair one external
// address with one real address (a forward and a reverse record); a base
// address shifts a whole range into the eip network.
//
// The eip network, its mask and the base address are host order and read
// without a lock; rule records are net order, kept under the eip mutex.
#pragma once

#include <cstdint>

enum : uint32_t { OVLYC_EIP_F_REVERSE = 1 };

// One record of the rule table: key address, flags (bit 0: reverse entry),
// mapped address; net order. A non-zero result stops the walk.
typedef int (*OvlycEipWalkFunc)(uint32_t key, uint32_t flags, uint32_t mapped, void *arg);

extern "C" {
// Creates the rule table and its mutex: 0, or -10 (recorded).
int OVLYC_EipInit(void);
// The external network and mask in host order (0, 0 clears): 0, or -14
// (recorded) for a mask under 16 bits or a network outside 10.0.0.0/8. A
// change raises the client configuration version and tells the public
// nodes.
int _ovlyc_eip_set_network(uint32_t network, uint32_t mask);
void OVLYC_EipGetNetwork(uint32_t *network, uint32_t *mask);
void OVLYC_EipSetBaseIp(uint32_t ip_host);
uint32_t OVLYC_EipGetBaseIp(void);
// A rule external -> real (net order): 0, -3 when a record is keyed by the
// external address (or, with a real address, by the real one), -10.
int OVLYC_EipAddRule(uint32_t external, uint32_t real);
// Removes the rule that has the address on either side: 0 or -20.
int OVLYC_EipDelRule(uint32_t ip);
// The mapped address of the record keyed by addr (net order): 0, or -20.
int OVLYC_EipLookup(uint32_t addr, uint32_t *mapped);
// The same in host order, as the link layer's packet paths work.
int OVLYC_EipLookupHost(uint32_t addr_host, uint32_t *mapped_host);
// Every record: the walk's result.
int OVLYC_EipWalk(OvlycEipWalkFunc fn, void *arg);
// Removes every rule and clears the network and the base (tests).
void OVLYC_EipClear(void);
}

// What a change of the eip network sets off (the version raise and
// KeepaliveC to the public nodes), wired in by the module's start-up; null
// members do nothing.
struct OvlycEipHooks {
    void (*raise_ccfg_ver)(void);
    int (*keepalive_pn)(void);
};
void OVLYC_EipSetHooks(const OvlycEipHooks *hooks);
