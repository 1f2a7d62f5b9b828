// The TUN device "ovlyc": its address and routes, the host forwarding rules,
// its closing on "no start", and the writes of received packets.
#pragma once

#include <cstdint>

struct VBuf;

extern "C" {
// Applies tunnel address ip (net order, 0 = remove) with its prefix length,
// creating the device when the tunnel feature is granted: the result of the
// address step (-34 without a device).
int _ovlyc_tun_start(uint32_t ip_net, uint8_t prefix);
// 1 while a device is open.
int OVLYC_TUN_IsOpen(void);
// Removes the applied address and the fixed routes: 0, or -34 without a device.
int OVLYC_TUN_ClearAddress(void);
// Closes the device; nothing when none is open.
void OVLYC_TUN_Close(void);
// Adds (on) or removes the host forwarding rules while a device is open.
void OVLYC_TUN_SetForward(int on);
// Writes one IPv4 packet: bytes written, 0 while the feature is withdrawn,
// -34 without a device, -1 for a packet under 20 bytes.
int _ovlyc_tun_output(VBuf *packet);
}
