// One HTTP exchange on a web connection: the driver that turns the host's
// events into steps of the shared "ws" state machine, and the API through
// which plugs and handlers read the request and build the reply.
#pragma once

#include "base/fsm_utl.h"
#include "base/kd_utl.h"
#include "base/mbuf_utl.h"
#include "base/mempool_utl.h"
#include "sys/http_head_parse.h"
#include "sys/http_head_raw.h"
#include "sys/mime_utl.h"
#include "web/ws_conn.h"

#include <cstdint>

struct WsVhost;
struct WsContext;

enum : uint32_t {
    WS_TRANS_DISCARD_BODY = 1,  // request body bytes are read and dropped
    WS_TRANS_STATUS_SET = 2,    // the reply starts once the body is read
    WS_TRANS_PAUSED = 4,
    WS_TRANS_RESUME = 8,
    WS_TRANS_BODY_END = 16,  // no more response body will be appended
    // The reply head waits to go out in one write with the first body
    // bytes; it goes alone before the transaction waits, fails or lets a
    // plug at the connection.
    WS_TRANS_HEAD_HELD = 32,
    // The connection ends after this reply: bytes of a request that followed
    // this one were dropped, the body's length could not be trusted, the
    // request was refused, or its body was chunked (the decoder takes every
    // byte it is given, so the next request's start cannot be known).
    WS_TRANS_CLOSE = 64,
};

// States and events of the "ws" machine.
enum : int32_t {
    WS_S_RECV_HEAD = 0,
    WS_S_RECV_BODY = 1,
    WS_S_RECV_BODY_OK = 2,
    WS_S_PREPARE_HEAD = 3,
    WS_S_BUILD_HEAD = 4,
    WS_S_SEND_HEAD = 5,
    WS_S_BUILD_BODY = 6,
    WS_S_FORMAT_BODY = 7,
    WS_S_SEND_BODY = 8,
    WS_S_SEND_BODY_OK = 9,
    WS_S_FINI = 10,
};
enum : int32_t {
    WS_E_CONN_READ = 0,
    WS_E_CONN_WRITE = 1,
    WS_E_ERR = 2,
    WS_E_STEP = 3,
};

enum {
    WS_READ_CHUNK = 1024,         // one host read
    WS_HEAD_READ_BUDGET = 16384,  // bytes read in one head event
    WS_HEAD_MAX = 2048,           // longest head, blank line included
    WS_BODY_PIECE = 2048,         // request body handed to plugs in pieces of at least this
};

struct WsTrans {
    WsInstance *instance;
    WsConn *conn;
    MBuf *recv_buf;  // request bytes read and not yet consumed
    MBuf *body;      // reply body bytes not yet written
    char *head_text;
    uint32_t head_len;
    uint32_t head_sent;
    uint32_t content_length;  // a chunked body: the bytes decoded so far
    uint32_t body_left;       // a chunked body: 1 until its end is decoded
    HttpHead *req_head;
    HttpHead *resp_head;
    MimeList *query;
    MimeList *cookies;
    MimeList *form;
    Fsm fsm;
    uint32_t flags;
    WsVhost *vhost;      // held until the transaction ends
    WsContext *context;  // held until the transaction ends
    const char *path;
    MemPool *pool;
    void *deliver_state;
    void *dweb_state;
    void *static_state;
    KDList *ints;
    bool announced;  // "Create" was raised, so "Destory" is owed
    // The request body's chunked coding being decoded, null for a body of a
    // declared length; the trailer bytes seen, and the status a refusing
    // decoder callback chose.
    HttpChunkDecoder *chunks;
    uint32_t trailer_got;
    uint32_t chunk_refusal;
    // The request head as it arrives, in one piece whatever the reads that
    // brought it, so that it is parsed where it lies.
    uint32_t head_got;
    char head_in[WS_HEAD_MAX];
};

// Driver and life cycle.
int WS_Trans_OnConnEvent(WsConn *conn, uint32_t events);
void WS_Trans_Destroy(WsTrans *trans);
void WS_Trans_Close(WsTrans *trans);
// Builds the shared definition once per process: 0 or -1.
int WS_Trans_InitFsm();
// 0, -1 (no definition) or -10.
int WS_Trans_AddStateListener(FsmListenerFn listener, const void *user);
const char *WS_Trans_StateName(int id);
const char *WS_Trans_EventName(int id);

// Reading the request.
inline WsConn *WS_Trans_GetConn(const WsTrans *t) { return t->conn; }
inline HttpHead *WS_Trans_GetReqHead(const WsTrans *t) { return t->req_head; }
inline const char *WS_Trans_GetPath(const WsTrans *t) { return t->path; }
inline MimeList *WS_Trans_GetQueryArgs(const WsTrans *t) { return t->query; }
inline MimeList *WS_Trans_GetCookies(const WsTrans *t) { return t->cookies; }
inline MimeList *WS_Trans_GetForm(const WsTrans *t) { return t->form; }
// The form with the query arguments moved to its end, else the query list.
MimeList *WS_Trans_GetParams(WsTrans *trans);
// The caller owns the returned buffer.
MBuf *WS_Trans_TakeRecvBuf(WsTrans *trans);
inline uint32_t WS_Trans_GetFlags(const WsTrans *t) { return t->flags; }
inline void WS_Trans_SetFlags(WsTrans *t, uint32_t bits) { t->flags |= bits; }
inline void WS_Trans_SetState(WsTrans *t, int state) { FSM_SetState(&t->fsm, state); }
int WS_Trans_SetInt(WsTrans *trans, const char *name, int32_t value);
int32_t WS_Trans_GetInt(WsTrans *trans, const char *name);  // 0 when absent
void *WS_Trans_Alloc(WsTrans *trans, uint32_t size);
void *WS_Trans_Calloc(WsTrans *trans, uint32_t size);
void WS_Trans_Free(WsTrans *trans, void *block);

// Replying.
inline HttpHead *WS_Trans_GetRespHead(const WsTrans *t) { return t->resp_head; }
// status is an index of the status table; flags bit 0 sets Content-Length 0,
// bit 1 starts the reply at once.
int WS_Trans_SetStatus(WsTrans *trans, uint32_t status, uint32_t flags);
int WS_Trans_Redirect(WsTrans *trans, const char *url);
void WS_Trans_StartReply(WsTrans *trans);
// Refuses the request with the status code (400, 408, 413 ...): unless a
// status is decided already, the reply is that status with why as a plain
// text body; the request's unread rest is not read, the reply starts at once
// and the connection ends after it, the client being left time to read it.
// Nothing once the reply has begun.
void WS_Trans_Refuse(WsTrans *trans, uint32_t code, const char *why);
// Writes for a plug that writes on its own: after the reply head, when
// that is still held for the first body bytes. What the connection's write
// gives: the bytes taken, WS_CONN_AGAIN, or a failure.
int WS_Trans_Write(WsTrans *trans, const void *data, uint32_t length);
// Writes a held reply head; 0 once the whole head is out, WS_CONN_AGAIN
// while some of it waits for the connection, else the write's failure.
int WS_Trans_FlushHead(WsTrans *trans);
// 0 or -10.
int WS_Trans_AppendBody(WsTrans *trans, const void *data, uint32_t length);
int WS_Trans_AppendString(WsTrans *trans, const char *text);
// Takes the MBuf over: 0.
int WS_Trans_AppendMbuf(WsTrans *trans, MBuf *mbuf);
void WS_Trans_EndBody(WsTrans *trans);
void WS_Trans_Pause(WsTrans *trans);
void WS_Trans_Resume(WsTrans *trans);

// Masks, in place, what a trace must not show of a request head: the values
// of Cookie and Authorization fields, and query values whose name holds
// "pass" or "token" (any case).
void WS_MaskHeadForTrace(char *text, uint32_t length);
