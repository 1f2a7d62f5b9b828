// Public nodes of the overlay, and the relay server that the registration
// server names in its keepalive replies.
#pragma once

#include <cstdint>

// The relay server: where datagrams go for a peer without a direct path.
struct OvlycRelayServer {
    uint32_t ip_net;
    uint16_t port_net;
    uint8_t flags;  // OVLYC_RELAY_USABLE
};

enum : uint8_t { OVLYC_RELAY_USABLE = 1 };

extern "C" {
// Stores the reported relay server: an address of 0, or one that differs
// from the stored address or port, is stored not usable; the same non-zero
// address and port reported again makes it usable.
void OVLYC_PNT_SetRelayServer(uint32_t ip_net, uint16_t port_net);
// A consistent copy of the record (written on "ovlyc_main", read anywhere).
OvlycRelayServer OVLYC_PNT_GetRelayServer(void);
}
