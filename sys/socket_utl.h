// IPv4 sockets, address text and the mapping of socket results onto result
// codes.
//
// Byte order is part of every signature: "net" is the order of sockaddr_in and
// packet headers, "host" the number as the processor reads it; functions
// whose names end in H give host order.
//
// In socket input and output -11 means "would block, try later" (EAGAIN,
// EINTR and EINPROGRESS fold into it); it never means a missing argument here.
#pragma once

#include "base/err_utl.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Result of socket input and output when the call would block.
enum { SOCKET_WOULD_BLOCK = -11 };

// errno of the last socket call as a result: 0 for none, -11 for would
// block, interrupted or in progress, else minus errno.
int Socket_MapErrno();

// Input and output.
int Socket_Recv(int fd, void *buf, size_t len, int flags);  // count; 0 peer closed; mapped error
// Count; -31 peer closed; 0 nothing to read now; other errors mapped.
int Socket_Read(int fd, void *buf, size_t len, int flags);
int Socket_ReadEx(int fd, void *buf, size_t len, int *count, int flags);  // Socket_Read with the count out: 0 or < 0
// accept (close-on-exec): the new descriptor or a mapped error (-11 nothing
// pending); addr may be null, len may be null with it.
int Socket_Accept(int fd, struct sockaddr *addr, socklen_t *len);
// The same with the new descriptor non-blocking from the start: a server
// that takes many short connections saves the two fcntl calls of each.
int Socket_AcceptNonBlock(int fd, struct sockaddr *addr, socklen_t *len);
int Socket_Send(int fd, const void *buf, size_t len, int flags);   // count; mapped error
int Socket_Write(int fd, const void *buf, size_t len, int flags);  // Socket_Send with -11 as 0
int Socket_SendText(int fd, const char *text, int flags);          // Socket_Send without the NUL
// Sends everything or fails: 0, or -1 recorded when a call sends nothing,
// fails or would block.
int Socket_WriteUntilFinish(int fd, const void *buf, size_t len, int flags);
// sendto: 0 on success (not the count); -1 recorded on failure.
int Socket_SendTo(int fd, const void *buf, size_t len, uint32_t ip_net, uint16_t port_net);
// recvfrom, result not mapped (count, 0 or -1); the sender (net order) is
// stored only for a count above 0. Outputs optional.
int Socket_RecvFrom(int fd, void *buf, size_t len, uint32_t *ip_net, uint16_t *port_net);
// recvmsg that also yields the packet's destination address (IP_PKTINFO, see
// Socket_SetPktInfo) in local_ip_net: the count or -1. Outputs optional.
int Socket_RecvFromEx(int fd, void *buf, size_t len, uint32_t *ip_net, uint16_t *port_net, uint32_t *local_ip_net);
// connect (host order): 0 without doing anything when ip or port is 0; else 0
// or a mapped error (-11 in progress).
int Socket_Connect(int fd, uint32_t ip_host, uint16_t port_host);
int Socket_ConnectNB(int fd, uint32_t ip_host, uint16_t port_host);  // in progress counts as 0

// The backlog of the daemon's listeners: the longest queue of unaccepted
// connections the system allows, as the kernel cuts any larger backlog to
// net.core.somaxconn. A short queue drops new clients whenever a burst
// outruns the accept loop for a moment, and each dropped one waits a second
// or more for its SYN to be sent again.
enum { SOCKET_BACKLOG_MAX = INT32_MAX };

// Creation (descriptors are close-on-exec).
int _Socket_Create(int domain, int type, int protocol, const char *file);  // socket() or -1
// Datagram socket, connected when ip and port (host order) are both non-zero.
int _Socket_UdpClient(uint32_t ip_host, uint16_t port_host, const char *file, int line);
// Datagram socket, bound when ip or port (net order) is non-zero: fd or -1.
int _Socket_UdpServer(uint32_t ip_net, uint16_t port_net, const char *file);
// Listening stream socket (SOCKET_BACKLOG_MAX, SO_REUSEADDR) on ip/port (net order): fd or -1.
int _Socket_TcpServer(uint32_t ip_net, uint16_t port_net, const char *file, int line);
int _Socket_Pair(int type, int fds[2]);  // AF_UNIX socketpair: 0 or -1 recorded

#define Socket_Create(domain, type, protocol) _Socket_Create((domain), (type), (protocol), __FILE_NAME__)
#define Socket_UdpClient(ip, port) _Socket_UdpClient((ip), (port), __FILE_NAME__, __LINE__)
#define Socket_UdpServer(ip, port) _Socket_UdpServer((ip), (port), __FILE_NAME__)
#define Socket_TcpServer(ip, port) _Socket_TcpServer((ip), (port), __FILE_NAME__, __LINE__)
#define Socket_Pair(type, fds) _Socket_Pair((type), (fds))

int Socket_Bind(int fd, uint32_t ip_net, uint16_t port_net);  // 0 or -1 recorded
// SO_REUSEADDR, bind and listen (net order): 0 or -1 recorded.
int Socket_Listen(int fd, uint32_t ip_net, uint16_t port_net, int backlog);
int Socket_Close(int fd);                                                            // closes fd >= 0; always 0
int Socket_Dup(int fd);                                                              // a close-on-exec duplicate, or -1
int Socket_SetNonBlock(int fd, int on);                                              // 0
int Socket_SetTcpNoDelay(int fd, int on);                                            // 0 or -1
int Socket_SetReuseAddr(int fd, int value);                                          // 0 or -1
int Socket_SetRecvBufSize(int fd, int size);                                         // 0 or -1 recorded
int Socket_SetSendBufSize(int fd, int size);                                         // 0 or -1 recorded
int Socket_SetPktInfo(int fd, int value);                                            // IP_PKTINFO: setsockopt's result
int Socket_SetOpt(int fd, int level, int option, const void *value, socklen_t len);  // 0 or -1
int Socket_Ioctl(int fd, unsigned long request, void *arg);                          // 0 or -1 recorded

// Local and peer address of a socket; outputs optional and 0 when the call fails; 0.
int Socket_GetLocalAddr(int fd, uint32_t *ip_net, uint16_t *port_net);
int Socket_GetLocalAddrH(int fd, uint32_t *ip_host, uint16_t *port_host);
int Socket_GetPeerAddr(int fd, uint32_t *ip_net, uint16_t *port_net);
int Socket_GetPeerAddrH(int fd, uint32_t *ip_host, uint16_t *port_host);
uint16_t Socket_GetLocalPort(int fd);  // host order; 0 when the call fails
int Socket_GetFamily(int fd);          // family of the local address; 0 when the call fails

// Host names and IPv4 text.
// IPv4 (net) of a name or dotted quad: "localhost" in any case is 127.0.0.1;
// a dotted quad converts without resolving (255.255.255.255 when it passes
// the shape test but does not convert); 0 for null or a failed resolution.
uint32_t Socket_GetHostAddr(const char *name);
uint32_t Socket_GetHostAddrH(const char *name);  // the same in host order
// 0 when not a dotted quad; 0xFFFFFFFF when it does not convert; else net order.
uint32_t Socket_ParseIPv4(const char *text);
const char *Socket_IPv4ToText(uint32_t ip_host);                      // shared static buffer: copy before the next call
char *Socket_IPv4ToTextBuf(uint32_t ip_net, char *buf, size_t size);  // returns buf
// Shape test: three dots, parts of 0..3 digits (empty parts pass), 3-digit
// parts at most 255, leading zeros allowed. Non-zero when it passes.
int IPv4_IsDottedQuad(const char *text);
int IPv4_IsDottedQuadN(const char *text, size_t len);  // 0 when len > 16
uint32_t IPv4_InetAddr(const char *text);              // inet_aton (net): 0 for null, 0xFFFFFFFF on failure
uint32_t IPv4_TextToHost(const char *text);            // the same in host order

// An address of either family; addr holds 4 or 16 bytes in network order.
struct IPAddr {
    int family;
    uint8_t addr[16];
};
// Strict text to address: 1 valid (4 or 16 bytes written), 0 invalid (nothing
// written), -1 for a family other than AF_INET and AF_INET6.
int IPAddr_Pton(int family, const char *text, void *out);
int IPAddr_Pton4(const char *text, uint8_t out[4]);              // dotted quad without leading zeros: 1 or 0
int IPAddr_FromText(int family, const char *text, IPAddr *out);  // 0 with family set, or -1
int IPAddr_FromTextN(int family, const char *text, size_t len, IPAddr *out);  // -1 when len > 46
