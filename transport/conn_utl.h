// One read, write and event interface over three transports: a plain
// socket (kind 1), a TLS session over a socket (kind 2) and a reliable-UDP
// connection (kind 3). Operations dispatch on the kind; results are the
// transport's own and are not translated, so "would block" is -11 for kinds
// 1 and 2 and -1 for kind 3.
//
// A connection belongs to the thread of the poll loop that delivers its
// events; only that thread calls its operations.
#pragma once

#include <cstdint>

struct Conn;
struct MyPoll;
struct KcpConn;

enum : uint8_t {
    CONN_KIND_SOCKET = 1,
    CONN_KIND_TLS = 2,
    CONN_KIND_KCP = 3,
};

enum { CONN_ARG_SIZE = 16 };

// (connection, events 1 readable / 4 writable / 8 error, closed or dead /
// 16 hang-up / bit 31 idle time-out, the stored 16-byte argument). For kinds
// 1 and 2 the result goes back to the poll loop, where a negative value ends
// MyPoll_Run.
using ConnEventFn = int (*)(Conn *conn, int events, void *argument);

struct Conn {
    uint8_t kind;
    uint8_t event_reset;  // kind 3 keeps the renewal flag here
    int fd;               // kinds 1 and 2; -1 when none
    void *handle;         // SSL* (kind 2) or KcpConn* (kind 3)
    MyPoll *poller;       // kinds 1 and 2
    ConnEventFn callback;
    alignas(8) unsigned char argument[CONN_ARG_SIZE];
    uint32_t user[2];
};

// Zeroed, the kind set and fd -1; null without memory.
Conn *CONN_Create(uint8_t kind);
void CONN_Init(Conn *conn, uint8_t kind);
// CONN_Close, then frees the record; null is accepted.
void CONN_Free(Conn *conn);
// Closes the transport and keeps the record: fd -1 and handle null
// afterwards, so a second close does nothing. Kind 3 clears the reliable-UDP
// event function first. Null is accepted.
void CONN_Close(Conn *conn);

// Setters ignore a null connection.
void CONN_SetType(Conn *conn, uint8_t kind);
void CONN_SetFd(Conn *conn, int fd);
void CONN_SetHandle(Conn *conn, void *handle);
void *CONN_GetHandle(const Conn *conn);  // null for null
int CONN_GetFd(const Conn *conn);        // -1 for null
void CONN_SetPoller(Conn *conn, MyPoll *poller);
MyPoll *CONN_GetPoller(const Conn *conn);  // null for null
// Index 0 or 1; other indexes change nothing and read as 0.
void CONN_SetUserData(Conn *conn, int index, uint32_t value);
uint32_t CONN_GetUserData(const Conn *conn, int index);

// Event operations: -1 for a null connection, -7 (recorded) for a kind
// outside 1..3, else the poller's result for kinds 1 and 2 and 0 for kind 3.
//
// Stores the callback and, when argument is not null, a copy of its 16
// bytes. Kinds 1 and 2 register fd for exactly these events; kind 3 adds
// them to the interest, and finds the connection through KCP_GetUser, which
// the owner must have set to this Conn.
int CONN_SetEvent(Conn *conn, int events, ConnEventFn fn, const void *argument);
// Kinds 1 and 2 remove fd from the poller (it stays open); kind 3 clears
// the event function.
int CONN_UnsetEvent(Conn *conn);
int CONN_AddEvent(Conn *conn, int bits);
int CONN_DelEvent(Conn *conn, int bits);
int CONN_ModifyEvent(Conn *conn, int bits);
// Bits 1, 4 and 8; kind 3 keeps only 8, which it always reports.
int CONN_ClearEvent(Conn *conn);
// Idle time-out in seconds, 0 switches it off.
int CONN_SetTimtoutTime(Conn *conn, uint32_t seconds);
// Renew the idle period on every event; kind 3 only stores the flag.
int CONN_SetEventResetTime(Conn *conn, int on);

// Kind 1: bytes, 0 peer closed, -11 would block, else minus errno.
// Kind 2: bytes, 0 closed by the peer, -11 retry later, -1 error.
// Kind 3: a whole message, -1 nothing to read, -2 incomplete, -3 buffer too small.
// -1 for null, -7 for another kind.
int CONN_Read(Conn *conn, void *buf, int len);
// The transport's send result; -1 for null, -7 for another kind.
int CONN_Write(Conn *conn, const void *buf, int len);
// Writes until len is sent; the first result of 0 or less ends it and is
// returned unchanged (a would-block result too), else len.
int CONN_WriteAll(Conn *conn, const void *buf, int len);
int CONN_WriteString(Conn *conn, const char *text);
// Decrypted bytes a TLS session already holds; 0 otherwise.
int CONN_Pending(const Conn *conn);
