// Overlay routes: static routes from the configuration and routes learned
// from neighbour networks, looked up by longest prefix on the transmit path.
//
// One record per {network, mask}; a static record also installs a host
// route towards the overlay. Every change, lookup and walk takes the route
// mutex. Addresses and masks are in network order.
#pragma once

#include "base/hash_utl_create.h"
#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint8_t {
    OVLYC_ROUTE_F_STATIC = 1,
    OVLYC_ROUTE_F_KERNEL = 2,  // its host route is in the kernel's table
};

enum { OVLYC_ROUTE_REASON_SIZE = 96 };

struct OvlycRoute {
    HashNode node;
    uint32_t network;  // already masked
    uint32_t mask;
    uint32_t next_hop;
    uint8_t flags;
    // Why the kernel refused the host route, while OVLYC_ROUTE_F_KERNEL is
    // clear after a failed attempt; "" when none was made.
    char reason[OVLYC_ROUTE_REASON_SIZE];
};

// A walk callback; a negative result stops the walk and is its result.
typedef int (*OvlycRouteWalkFunc)(const OvlycRoute *route, void *arg);

extern "C" {
// Creates the table and its mutex: 0, or -10 (recorded).
int OVLYC_RouteInit(void);
// A static route: an existing record for the prefix takes the next hop and
// becomes static without any command (a host route already in the kernel
// is moved to the new next hop); a new one also gets its host route. A host
// route the kernel refuses is said in one line on the command's output and
// the route stays configured. 0, or -10 (recorded).
int OVLYC_RouteAddStatic(uint32_t network, uint32_t mask, uint32_t next_hop);
// Removes the static record (its host route first) and asks the neighbour
// networks to learn the prefix again; a learned record stays. 0.
int OVLYC_RouteDelStatic(uint32_t network, uint32_t mask);
// 1 when the table holds a static route of exactly that prefix, else 0.
int OVLYC_RouteIsStatic(uint32_t network, uint32_t mask);
// A learned route never replaces a static one. 0, or -10 (recorded).
int OVLYC_RouteAddLearned(uint32_t network, uint32_t mask, uint32_t next_hop);
// Removes the record only when it is learned. 0.
int OVLYC_RouteDelLearned(uint32_t network, uint32_t mask);
// The next hop of the longest prefix holding dst, or 0.
uint32_t OVLYC_RouteLookup(uint32_t dst);
// Every record under the mutex (the callback must not change the table).
int OVLYC_RouteWalk(OvlycRouteWalkFunc fn, void *arg);
// Installs the host route of every record (the tunnel's address step) and
// records for each whether the kernel took it.
void OVLYC_RouteInstallAll(void);
// The kernel dropped every host route through the tunnel (its address or
// device went away).
void OVLYC_RouteForgetKernel(void);
// "show route".
int OVLYC_RouteShow(int argc, char **argv, CmdCtx *ctx);
// Number of leading one bits of a net-order mask.
uint32_t OVLYC_RoutePrefixLen(uint32_t mask);
// Removes every record without any command (tests, module teardown).
void OVLYC_RouteClear(void);
}

// What deleting a static route asks of the neighbour networks (their
// update puts a learned route back); null: nothing.
typedef void (*OvlycRouteRelearnFunc)(uint32_t network, uint32_t mask);
void OVLYC_RouteSetRelearn(OvlycRouteRelearnFunc fn);
