// External-IP mapping: the external network, its base address and the
// explicit rules between external and real addresses.
#pragma once

#include <cstdint>

// One record of the rule table: key address, flags (bit 0: reverse entry),
// mapped address; net order. A non-zero result stops the walk.
typedef int (*OvlycEipWalkFunc)(uint32_t key, uint32_t flags, uint32_t mapped, void *arg);

extern "C" {
// The external network and mask in host order (0, 0 clears): 0 or -14.
int _ovlyc_eip_set_network(uint32_t network, uint32_t mask);
void OVLYC_EipGetNetwork(uint32_t *network, uint32_t *mask);
void OVLYC_EipSetBaseIp(uint32_t ip_host);
uint32_t OVLYC_EipGetBaseIp(void);
// A rule external -> real (net order): 0, -3 when one exists, -10.
int OVLYC_EipAddRule(uint32_t external, uint32_t real);
// Removes the rule that has the address on either side: 0 or -20.
int OVLYC_EipDelRule(uint32_t ip);
// Every record: the walk's result.
int OVLYC_EipWalk(OvlycEipWalkFunc fn, void *arg);
}
