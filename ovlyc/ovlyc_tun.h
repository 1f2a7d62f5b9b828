// The TUN device "ovlyc": its creation once the server grants the tunnel
// feature, its address and routes, the host forwarding rules, its closing
// on "no start", the reader thread "ovlyc.tun.phy" that hands each packet
// to the transmit path, and the writes of received packets.
//
// Where the kernel grants them, the device is opened with offloads: a read
// may then carry a whole TCP run, which the reader cuts into packets of the
// tunnel's MTU before the transmit path sees them, so the datagrams stay
// those of a plain device; the datagrams of one burst of reads leave the UDP
// socket together.
//
// The device descriptor is read by the reader and by "ovlyc_main" without a
// lock; closing publishes -1 first and then waits until the reader has let
// go of the old descriptor. Device changes (address, forwarding, closing)
// are serialised among themselves.
#pragma once

#include <string>

#include <cstdint>

struct VBuf;

enum : uint32_t {
    OVLYC_TUN_MTU = 1380,
    OVLYC_TUN_AREA = 2048,      // one packet area of the reader
    OVLYC_TUN_HEADROOM = 256,   // room for the link header in front of a packet
    OVLYC_TUN_READ_MAX = 1792,  // bytes one read may take
    OVLYC_TUN_READ_BURST = 64,  // reads per wake-up before waiting again
};

extern "C" {
// Prepares the reader's wake-up: 0. The reader thread starts with the first
// device opened; an open fails (-1, recorded) when it cannot be created.
int OVLYC_TUN_Init(void);
// Applies tunnel address ip (net order) with its prefix length, creating
// the device when the tunnel feature is granted: the result of the address
// step (-34 without a device, 0 for address 0).
int _ovlyc_tun_start(uint32_t ip_net, uint8_t prefix);
// 1 while a device is open.
int OVLYC_TUN_IsOpen(void);
// Removes the applied address and the fixed routes: 0, or -34 without a device.
int OVLYC_TUN_ClearAddress(void);
// Closes the device; nothing when none is open. Returns once the reader has
// let go of it (at most 7 seconds).
void OVLYC_TUN_Close(void);
// Adds (on) or removes the host forwarding rules while a device is open.
void OVLYC_TUN_SetForward(int on);
// Writes one IPv4 packet: bytes written, 0 while the feature is withdrawn,
// -34 without a device, -1 for a packet under 20 bytes.
int _ovlyc_tun_output(VBuf *packet);
// The device's name ("" while none is open).
const char *OVLYC_TUN_GetName(void);
// Around a batch of writes on one thread: with offloads, consecutive TCP
// segments of one connection are joined and written as one run at the end
// (or when a packet that does not continue them comes); without, nothing
// changes. OVLYC_TUN_Init installs them around the UDP socket's batches.
void OVLYC_TUN_WriteBurstBegin(void);
void OVLYC_TUN_WriteBurstEnd(void);
}

// The peer address of tunnel address a with prefix length n (net order):
// the network's .1, or its .2 when a is the .1.
uint32_t ovlyc_tun_peer_addr(uint32_t a_net, uint32_t n);

// Where the reader hands each packet: the link layer's transmit path, wired
// in by the module's start-up; tests take the packets themselves. Null
// restores the default, which drops them.
typedef int (*OvlycTunTransmitFunc)(VBuf *packet);
void OVLYC_TUN_SetTransmit(OvlycTunTransmitFunc fn);
// How the device is opened (with the kernel's offloads where it grants
// them, by default; tests may fail it). A device opened otherwise is plain.
typedef int (*OvlycTunOpenFunc)(char *name, uint32_t size);
void OVLYC_TUN_SetOpen(OvlycTunOpenFunc fn);
// Reads the reader made from the device since start (tests, benchmarks); with
// offloads one read may carry many packets.
uint64_t OVLYC_TUN_ReadCount(void);
// 1 while the open device hands over TCP runs (offloads granted), else 0.
int OVLYC_TUN_HasOffload(void);

// Why the device could not be opened at the last attempt, "" when it was
// (or none was made); for "show status".
std::string OVLYC_TUN_DownReason();
