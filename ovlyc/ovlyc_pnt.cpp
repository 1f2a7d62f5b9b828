#include "ovlyc/ovlyc_pnt.h"

#include <atomic>

namespace {

// Address, port and flags in one word, so that a sender on another thread
// never sees the address of one report with the port of another.
constinit std::atomic<uint64_t> g_relay{0};

uint64_t _pack(const OvlycRelayServer &r)
{
    return static_cast<uint64_t>(r.ip_net) | (static_cast<uint64_t>(r.port_net) << 32) |
           (static_cast<uint64_t>(r.flags) << 48);
}

OvlycRelayServer _unpack(uint64_t v)
{
    return OvlycRelayServer{static_cast<uint32_t>(v), static_cast<uint16_t>(v >> 32), static_cast<uint8_t>(v >> 48)};
}

}  // namespace

extern "C" void OVLYC_PNT_SetRelayServer(uint32_t ip_net, uint16_t port_net)
{
    const OvlycRelayServer old = _unpack(g_relay.load(std::memory_order_acquire));
    OvlycRelayServer r{ip_net, port_net, 0};
    // Usable only once the server has named the same relay twice in a row.
    if (ip_net != 0 && old.ip_net == ip_net && old.port_net == port_net) r.flags = OVLYC_RELAY_USABLE;
    g_relay.store(_pack(r), std::memory_order_release);
}

extern "C" OvlycRelayServer OVLYC_PNT_GetRelayServer(void) { return _unpack(g_relay.load(std::memory_order_acquire)); }
