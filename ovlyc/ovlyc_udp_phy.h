// The overlay's UDP socket: every datagram to and from the registration
// server, the relay server, the public nodes and the peers.
//
// The socket is made by the first "start" (bound when a local port is set)
// and served by "ovlyc_main". The started switch gates both directions:
// while it is clear nothing is sent and received datagrams are dropped. A
// change of the local port moves the socket: the new one is made first, the
// old one is closed on "ovlyc_main". Sends come from "ovlyc_main", the TUN
// reader and command handlers; each is one sendto on the non-blocking socket,
// except on the TUN reader between OVLYC_UDPPHY_BatchBegin and _BatchEnd,
// where a burst's datagrams are queued and go out in one system call.
// Received datagrams are likewise taken several per wake-up, each through
// the receiver before the next. Where the kernel grants it (and the build or
// OVLYC_UDP_GRO=on|off asks for it), the socket takes runs of equal
// datagrams from one sender joined (UDP_GRO) and cuts them apart again, so
// that the receiver sees each datagram as if it had been read alone.
#pragma once

#include <cstdint>

struct VBuf;

enum {
    OVLYC_UDP_AREA = 2048,      // receive area
    OVLYC_UDP_HEADROOM = 256,   // bytes before the datagram, for headers put in front
    OVLYC_UDP_READ_MAX = 1792,  // longest datagram read (longer ones are cut)
    OVLYC_UDP_RX_BATCH = 32,    // datagrams taken per wake-up at most
    OVLYC_UDP_TX_BATCH = 32,    // datagrams queued by a batch before they go
    OVLYC_UDP_TX_SLOT = 2048,   // longest datagram a batch queues (longer ones go at once)
    OVLYC_UDP_RUN_BATCH = 8,    // joined runs taken per wake-up at most, 64 KiB of room each
};

// The receive buffer each socket asks for (the kernel books twice the size
// asked, for its own overhead, and may grant less): a batch of joined runs
// (512 KiB) arrives in under half a millisecond at 10 Gbit/s, and a receiver
// pinned to one core that loses it for a scheduler tick or two must find what
// came meanwhile still queued, or drop it. The default (about 208 KiB) holds
// less than one batch. A 32-bit build (the router, whose links are slower and
// whose memory is small) asks for a quarter.
enum : uint32_t { OVLYC_UDP_RCVBUF = sizeof(void *) >= 8 ? 4u << 20 : 1u << 20 };

// Joined runs taken apart, and runs dropped whole because they could not be
// taken apart safely (cut, or their size unknown).
struct OvlycUdpRunStats {
    uint32_t joined;
    uint32_t dropped;
};

// Receives each datagram while started: sender (net order) and a view
// {capacity 2048, offset 256, length} of the receive area, which the
// receiver may change in place. The result is ignored.
typedef int (*OvlycUdpInputFunc)(uint32_t ip_net, uint16_t port_net, VBuf *datagram);

// Called on "ovlyc_main" before and after each batch of received datagrams
// (the TUN writer joins what the batch writes to the device).
typedef void (*OvlycUdpBurstFunc)(void);

extern "C" {
// The receiver of datagrams (null: they are dropped); the module's start-up
// wires ovlyc_link_input in.
void OVLYC_UDPPHY_SetInput(OvlycUdpInputFunc input);
// Hooks around each received batch (null: none).
void OVLYC_UDPPHY_SetBurstHooks(OvlycUdpBurstFunc begin, OvlycUdpBurstFunc end);

// "start": 0 when started already; makes the socket when there is none
// (-1, recorded, when that fails: the switch stays clear); then sets the
// switch. The caller kicks the control step.
int _ovlyc_udp_phy_start(void);
// "no start": clears the switch; the socket stays.
void OVLYC_UDPPHY_Stop(void);
int OVLYC_UDPPHY_IsStarted(void);  // 1 or 0
// After a change of the local port setting: 0 without a socket (the port
// applies at "start"); else a new socket on the new port (-1 and the old
// socket kept when that fails), the old one closed on "ovlyc_main".
int OVLYC_UDPPHY_ChangePort(void);
// While started and without a socket (an error closed it): makes a new one.
// 0, or -1 when it cannot be made; the control step calls it.
int OVLYC_UDPPHY_Ensure(void);

// One datagram to ip:port (net order): the bytes sent; 0 while not started
// (nothing sent); -34 (recorded) without a socket; -1 when sendto fails.
int OVLYC_UDPPHY_SendTo(uint32_t ip_net, uint16_t port_net, const void *data, uint32_t len);
// On the calling thread only (one thread at a time: the TUN reader), sends
// are queued from BatchBegin until BatchEnd hands them over together, in
// order; a send longer than a queue slot first hands over what is queued.
void OVLYC_UDPPHY_BatchBegin(void);
void OVLYC_UDPPHY_BatchEnd(void);
// Replaces the socket under OVLYC_UDPPHY_SendTo, started or not (tests
// stand a recorder in; null puts the socket back).
typedef int (*OvlycUdpSendFunc)(uint32_t ip_net, uint16_t port_net, const void *data, uint32_t len);
void OVLYC_UDPPHY_SetSendFunc(OvlycUdpSendFunc fn);
// To the registration server at the server port; 0 while its address is unknown.
int OVLYC_UDPPHY_SendToServer(const void *data, uint32_t len);

OvlycUdpRunStats OVLYC_UDPPHY_GetRunStats(void);

// The receive buffer the kernel granted the socket, as it reports it
// (SO_RCVBUF); 0 without a socket.
uint32_t OVLYC_UDPPHY_GetRecvBuf(void);
// The socket (-1 when none) and its local port (host order, recorded at the
// first datagram received; 0 before).
int OVLYC_UDPPHY_GetSocket(void);
uint16_t OVLYC_UDPPHY_GetLocalPort(void);
// Closes the socket at once and clears the switch (tests).
void OVLYC_UDPPHY_Close(void);
}
