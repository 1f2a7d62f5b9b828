// Overlay routes: static routes from the configuration and routes learned
// from neighbour networks, looked up by longest prefix.
#pragma once

#include <cstdint>

extern "C" {
// A static route (all net order): 0 or -10.
int OVLYC_RouteAddStatic(uint32_t network, uint32_t mask, uint32_t next_hop);
// Removes a static route: 0.
int OVLYC_RouteDelStatic(uint32_t network, uint32_t mask);
}
