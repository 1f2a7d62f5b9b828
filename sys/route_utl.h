// Host routes through the `ip` command (run by the shell runner of
// ipcmd_utl), and a netlink lookup of the default gateway.
// Addresses are in network order.
#pragma once

#include <cstdint>

// 0 only when the command ran and exited with status 0; -1 with the error
// recorded otherwise. There is no fallback command.
int _os_routecmd_Add(uint32_t net, uint32_t prefix_len, uint32_t gateway);
int _os_routecmd_Del(uint32_t net, uint32_t prefix_len);

// The IPv4 gateway of the main table's default route (destination 0.0.0.0/0),
// or 0 when there is none or the lookup fails.
uint32_t OS_GetDefaultGateway();
