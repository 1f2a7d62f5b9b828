// Socket registry: code that opens a socket records the source file and line
// that opened it, and "show socket" lists the registered descriptors with
// their kind, family, local port and peer.
//
// The registry covers descriptors 0 to 8191. It needs no start-up step: its
// storage is constant-initialised, so registrations from static constructors
// work too.
#pragma once

#include <cstdint>

struct CmdCtx;

enum { SSHOW_MAX_FD = 8192 };

// Registers a descriptor; file is kept, not copied (a string literal such as
// __FILE_NAME__). 0, or -8 (recorded) outside 0 to 8191.
int _sshow_Add(int fd, const char *file, int line);
// Removes a descriptor; nothing happens outside 0 to 8191.
void _sshow_Del(int fd);
// 1 while fd is registered, else 0.
int SSHOW_IsAdded(int fd);

#define SSHOW_ADD(fd) _sshow_Add((fd), __FILE_NAME__, __LINE__)
#define SSHOW_DEL(fd) _sshow_Del(fd)

extern "C" {
// "show socket", "show socket tcp", "show socket udp": the registered sockets
// of every kind / stream sockets / datagram sockets. 0.
int SSHOW_ShowAll(int argc, char **argv, CmdCtx *ctx);
int SSHOW_ShowTcp(int argc, char **argv, CmdCtx *ctx);
int SSHOW_ShowUdp(int argc, char **argv, CmdCtx *ctx);
}
