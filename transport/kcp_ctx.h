// A reliable-UDP endpoint: the conversation ids of all its connections, the
// output function through which they send, and the table of connections that
// listeners accepted but their owner has not taken yet.
//
// Ids are 64 bits. A dynamic id (KCP_Create, accepted children) has the
// slot number + 1 in its low half (65537..2147483647) and a generation that
// is never 0 in its high half, so a stale id never finds a later connection
// of the same slot. A fixed id (KCP_Listen) is a port number, 1..65535.
//
// The tick, the input and every connection operation run on one thread;
// only the accept table has a lock. Released connections are freed after a
// grace period of the context's RCU domain; input and tick hold a read
// section of it, so a callback may close the connection it was called for.
#pragma once

#include "transport/kcp_conn.h"

#include "base/hash_utl_create.h"
#include "base/mutex_utl.h"
#include "base/nap_utl.h"
#include "base/rcu_utl.h"
#include "base/smap.h"

#include <cstdint>

enum : uint32_t {
    KCP_DYN_SLOT_LOW = 65536,
    KCP_DYN_SLOT_HIGH = 2147483646,
    KCP_ACCEPT_BUCKETS = 1024,
    KCP_ACCEPT_KEY_SIZE = 16,
    KCP_DEBUG_MSG = 1,  // log connection-layer messages at level 32
};

// Monotonic nanoseconds; replaceable so that tests run on virtual time.
using KcpClockFn = uint64_t (*)(void *user);

// What a listener knows of a child that it accepted. The key is
// {listener id u64, peer ip u32, peer port u16, 2 zero bytes}, the id in
// host order and the address as received (network order).
struct KcpAcceptEntry {
    HashNode node;
    uint8_t key[KCP_ACCEPT_KEY_SIZE];
    uint64_t child_conv;
    uint8_t data_len;
    uint8_t data[KCP_CONNECT_DATA_MAX];
};

struct KcpCtx {
    Nap *pool;  // cells of one KcpConn pointer
    KcpOutputFn output;
    SMap *accept;
    Mutex mutex;  // around every access to accept
    uint32_t debug;
    KcpClockFn clock;
    void *clock_user;
    RcuCtx *rcu;
    RcuCtx own_rcu;  // used until the owner gives its own domain
};

// 0; -1 when the pool or the table cannot be made.
int KCPCTX_Init(KcpCtx *ctx);
void KCPCTX_Destroy(KcpCtx *ctx);
// Back to the state KCPCTX_Init left: every connection released without
// callbacks, the accept table empty, and ids that repeat those of a new
// context. Settings (output, clock, read-copy-update domain) stay.
void KCPCTX_Reset(KcpCtx *ctx);
void KCPCTX_SetRcu(KcpCtx *ctx, RcuCtx *rcu);
void KCPCTX_SetOutput(KcpCtx *ctx, KcpOutputFn fn);
// Null restores the monotonic clock.
void KCPCTX_SetClock(KcpCtx *ctx, KcpClockFn fn, void *user);
uint64_t KCPCTX_NowNs(const KcpCtx *ctx);
void KCPCTX_SetDebug(KcpCtx *ctx, uint32_t flags);

// -1 len < 40 or dst_conv 0 (no answer); the result of KCP_Input when
// dst_conv names a live connection; else -2 after one RST to the sender
// (none for an RST).
int KCPCTX_Input(KcpCtx *ctx, uint32_t ip, uint16_t port, uint32_t origin_ip, uint16_t origin_port,
                 const void *datagram, int len);
// One RST with the given ids to a sender that has no connection here (or
// used a wrong source id).
void KCPCTX_SendRst(KcpCtx *ctx, uint32_t ip, uint16_t port, uint64_t dst, uint64_t src);
// Ticks every connection in slot order; call every 10 ms.
void KCPCTX_Update(KcpCtx *ctx);

uint64_t KCPCTX_AllocConv(KcpCtx *ctx);                 // 0 when none is left
uint64_t KCPCTX_AllocConvAt(KcpCtx *ctx, uint64_t id);  // 0 when taken
// At once; only for an id that no connection was bound to yet.
void KCPCTX_FreeConv(KcpCtx *ctx, uint64_t id);
// The id at once, its connection after the grace period.
void KCPCTX_ReleaseConv(KcpCtx *ctx, uint64_t id);
// 0; -20 when the id is not allocated.
int KCPCTX_AssignKcp(KcpCtx *ctx, uint64_t id, KcpConn *conn);
KcpConn *KCPCTX_FindKcp(KcpCtx *ctx, uint64_t id);
int KCPCTX_NextIndex(KcpCtx *ctx, int index);  // -1 at the end
KcpConn *KCPCTX_GetKcpByIndex(KcpCtx *ctx, int index);
uint64_t KCPCTX_GetConvByIndex(KcpCtx *ctx, int index);

// 0; -10 no memory; -1 the key is present.
int KCPCTX_AddToAcceptTbl(KcpCtx *ctx, KcpConn *child, const void *data, int len);
// The entry stays in the table: use it on the context's thread only.
KcpAcceptEntry *KCPCTX_FindInAcceptTbl(KcpCtx *ctx, uint64_t listener, uint32_t ip, uint16_t port);
void KCPCTX_DelFromAcceptTbl(KcpCtx *ctx, uint32_t listener, uint32_t ip, uint16_t port);
