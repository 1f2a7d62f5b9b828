// The TUN device of the overlay: "/dev/net/tun" attached to one interface,
// one IP packet per read or write, without a packet-information header.
#pragma once

#include <cstdint>

typedef int TunHandle;  // negative: failure

// Attaches a TUN interface: a non-empty name in the buffer is the one asked
// for (at most 15 characters are used), an empty one lets the kernel choose;
// on success the kernel's name is copied back (cut to size) and the
// descriptor returned; -1 on failure, with nothing left open.
TunHandle TUNOS_Open(char *name, uint32_t size);
TunHandle TUNOS_OpenTap(char *name, uint32_t size);  // the same for Ethernet frames
// count queues of one multi-queue interface into fds: 0, or the failure
// after closing every descriptor opened so far. The name is not copied back.
int TUNOS_OpenMultiQueue(const char *name, uint32_t unused, int count, int *fds);
int TUNOS_SetNonBlock(TunHandle fd);                    // fcntl's result
int TUNOS_Read(TunHandle fd, void *buf, uint32_t len);  // read()'s result
int TUNOS_Write(TunHandle fd, const void *buf, uint32_t len);
void TUNOS_Shutdown(TunHandle fd);  // nothing to do on Linux
int TUNOS_Close(TunHandle fd);
int TUNOS_GetIfName(TunHandle fd, char *name, uint32_t size);  // 0, or the ioctl's negative result
int TUNOS_GetMacAddr(TunHandle fd, uint8_t mac[6]);            // 0, or -1 recorded
int TUNOS_GetIPAddr(TunHandle fd, uint32_t *ip);               // -7: not on Linux
int TUNOS_SetMediaStatus(TunHandle fd, int up);                // -7: not on Linux
