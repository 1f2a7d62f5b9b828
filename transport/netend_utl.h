// A buffered endpoint: one side of a relayed stream, a transport handle
// with an input and an output buffer. Two endpoints are paired and data
// moves between them by pulling: an endpoint that can take more output
// copies bytes straight from its peer's input. NETEND_OnEvent does all the
// work of one readiness event; the owner calls it from the transport's
// event callback. Kinds: 1 socket descriptor, 2 Conn, 3 none (a side whose
// transport does not exist yet), 4 KcpConn, 5 UtcpHandle.
//
// An endpoint and its peer belong to the thread of the poll loop that
// delivers their events; nothing is locked.
#pragma once

#include "base/vbuf_utl.h"

#include <cstdint>

struct Netend;
struct MyPoll;

enum : uint8_t {
    NETEND_KIND_FD = 1,
    NETEND_KIND_CONN = 2,
    NETEND_KIND_NONE = 3,
    NETEND_KIND_KCP = 4,
    NETEND_KIND_UTCP = 5,
};

enum : uint8_t {
    NETEND_F_PROXY_EXPECT = 1,  // a PROXY v2 header may start the input
    NETEND_F_PROXY_TAKEN = 2,
    NETEND_F_HELD = 4,  // input held: the hook wants more, or a header is incomplete
    NETEND_F_PAUSED = 8,
    NETEND_F_CLOSED = 16,
    NETEND_F_PULL = 32,      // pull from the peer when there is output room
    NETEND_F_WRITABLE = 64,  // the transport has reported itself writable once
};

// Ends of the two directions, for a stream that is half closed: the input
// has reached its end (nothing more is read), and the output's write side
// has been shut down (the transport carried the end on to its peer).
enum : uint8_t {
    NETEND_E_IN = 1,
    NETEND_E_OUT = 2,
};

enum : uint32_t { NETEND_MARK = 8192 };

enum : int { NETEND_OP_CLOSE = 0, NETEND_OP_ADD = 1, NETEND_OP_DEL = 2 };

// Operations of a kind. read and write: bytes, 0 when nothing can move now,
// negative at the end of the stream or on error. shutdown: ends the writing
// direction only, so that the peer sees the end of the stream while this
// side still reads; null for a kind whose transport cannot say that.
struct NetendOps {
    int (*control)(Netend *ne, int op, int *events);
    int (*read)(Netend *ne, void *buf, int len);
    int (*write)(Netend *ne, const void *buf, int len);
    int (*shutdown)(Netend *ne);
};

// After new input: > 0 holds the input, 0 releases it, < 0 fails the endpoint.
using NetendInputHook = int (*)(Netend *ne);
// When the endpoint becomes writable, and when its output has room and it
// does not pull. The result is not used.
using NetendOutputHook = int (*)(Netend *ne);

struct Netend {
    uint8_t kind;
    uint8_t flags;  // NETEND_F_*
    uint8_t ends;   // NETEND_E_*
    // From a received PROXY v2 header, network order; 0 when none.
    uint32_t proxy_src_ip;
    uint32_t proxy_dst_ip;
    uint16_t proxy_src_port;
    uint16_t proxy_dst_port;
    int fd;        // kinds 1 and 3; -1 when none
    void *handle;  // Conn, KcpConn or UtcpHandle
    MyPoll *poller;
    Netend *peer;
    VBuf in;
    VBuf out;
    uint32_t in_mark;   // the input never grows beyond it; reading stops there
    uint32_t out_mark;  // owner writes are refused and pulling stops there
    const NetendOps *ops;
    NetendInputHook input_hook;
    NetendOutputHook output_hook;
    void *user;  // the owner's
};

// Zeroed, both marks 8192, both buffers 8192 bytes (an allocation failure is
// recorded as -10 and leaves that buffer empty); 0.
int NETEND_Init(Netend *ne);
// Frees both buffers.
void NETEND_Fini(Netend *ne);
// Stores the kind and its operations; kinds 1 and 3 also set fd to -1.
void NETEND_SetType(Netend *ne, uint8_t kind);
void NETEND_SetFd(Netend *ne, int fd);
void NETEND_SetHandle(Netend *ne, void *handle);
void NETEND_SetInputHook(Netend *ne, NetendInputHook hook);
void NETEND_SetOutputHook(Netend *ne, NetendOutputHook hook);

uint32_t NETEND_GetInputLen(const Netend *ne);   // 0 for null
uint32_t NETEND_GetOutputLen(const Netend *ne);  // 0 for null
int NETEND_IsOpen(const Netend *ne);             // not closed and a valid handle; 0 for null
int NETEND_IsClosed(const Netend *ne);           // 1 for null or closed

// -34 (recorded) without operations, -1 when not open; the write bit is left
// out while writes are paused; 0 when nothing is left to add; else the add.
int NETEND_AddPollerEvent(Netend *ne, int events);
int NETEND_DelPollerEvent(Netend *ne, int events);  // -34, -1, or the delete
void NETEND_PauseWrite(Netend *ne);
void NETEND_ResumeWrite(Netend *ne);
// Sets or clears the pull flag and adds write interest.
void NETEND_SetAutoForward(Netend *ne, int on);

// Appends to the output and adds write interest. -1 for null, null data or
// len < 0; 0 for len 0; with force >= 0 and the output at its mark nothing is
// appended and the result is 0; -10 (recorded) when the buffer cannot grow;
// else 0. A negative force appends past the mark.
int _netend_write(Netend *ne, const void *data, int len, int force);
// Copies out up to n bytes of input (0 while it is held) and asks for more
// once the input is below its mark.
int NETEND_Read(Netend *ne, void *buf, int n);
// One write of the pending output: the bytes written, 0, or the write's
// negative result.
int NETEND_Flush(Netend *ne);
// Moves min(n, from's input, free bytes after to's output) bytes, then adds
// write interest on to and read interest on from: the count, 0 when nothing
// moved (and no interest added), -1 for a null endpoint.
int NETEND_Forward(Netend *from, Netend *to, int n);
// Once: closed flag, the kind's close, write interest on the peer so that it
// flushes and notices the end.
void NETEND_Close(Netend *ne);
// The input has reached its end: no more reading, and no read interest
// from then on, while the endpoint stays open for its output.
void NETEND_EndInput(Netend *ne);
// Whether the endpoint can shut down its writing direction alone: open,
// its kind able to, and not shut down yet.
int NETEND_CanShutdown(const Netend *ne);
// Shuts down the writing direction once (what is still in the output is
// lost: call it when the output is empty): 0, or -1 when the kind cannot
// or the transport refused.
int NETEND_ShutdownWrite(Netend *ne);
// Puts the 28-byte PROXY v2 header (addresses as given, network order) in
// front of the output: 0, or -1 when the buffer cannot grow.
int NETEND_AddProxyHeader(Netend *ne, uint32_t src_ip, uint32_t dst_ip, uint16_t src_port, uint16_t dst_port);

// One readiness event: output hook, read unless the input has ended (each
// read passed straight on to a pulling peer that has been writable and has
// no output waiting, a few reads while they fill the buffer), write, end,
// push, pull, and no more reading while the input is at its mark. 0 when
// the endpoint goes on; -18 when its output and its peer's input are empty
// and the peer is closed (a missing peer counts as closed and empty); -15
// when the input is full while held; -1 when the PROXY reception or the
// input hook fails; else the read or write operation's negative result.
int NETEND_OnEvent(Netend *ne, int events);
