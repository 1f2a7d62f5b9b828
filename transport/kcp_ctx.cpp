/*
 * Maps conversation ids to connections through a pool whose cells each hold one connection
 * pointer. An id is allocated first with an empty cell, then KCPCTX_AssignKcp binds the
 * connection, and from then on KCPCTX_Input and KCPCTX_Update reach it through that cell.
 * KCPCTX_ReleaseConv starts a deferred free, which ends in _free_cell reporting the release and
 * freeing the connection. The accept table is separate: it is keyed by listener and peer address,
 * and its entries are allocated and freed here. KCPCTX_Init must succeed before anything else is
 * called.
 */
#include "transport/kcp_ctx.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/mem_alloc.h"
#include "base/rcu_utl.h"
#include "base/smap_hash.h"
#include "sys/time_utl.h"

#include <cstddef>
#include <cstring>

namespace {

// One more than KCP_DYN_SLOT_HIGH, so the highest dynamic slot, 2147483646, is still a valid
// index.
constexpr int32_t kPoolCapacity = 2147483647;
// The generation fills the high 32 bits: slot 65536 in generation 1 has the id 0x0000000100010001.
constexpr uint64_t kGenerationMask = 0xFFFFFFFF00000000ull;
constexpr uint32_t kGenerationCounters = 1024;

KcpConn **_cell_by_id(KcpCtx *ctx, uint64_t id)
{
    return id ? static_cast<KcpConn **>(NAP_GetByID(ctx->pool, id)) : nullptr;
}

// The pool calls this when a cell is freed and, for a deferred free, once
// more after the grace period; only that second call frees the connection,
// so code still running on it inside the read section stays safe.
void _free_cell(Nap *, void *obj, int deferred)
{
    if (!deferred) return;
    auto *cell = static_cast<KcpConn **>(obj);
    KcpConn *c = *cell;
    // Empty when the id was never bound, or when _release_all has already freed the connection.
    if (!c) return;
    *cell = nullptr;
    // The callback runs before KCP_Release, so it still gets a whole connection.
    if (c->state_cb) c->state_cb(c, KCP_SE_RELEASED, nullptr);
    KCP_Release(c);
}

// Built field by field: the key is compared as bytes, so no padding may
// carry stray values.
void _make_key(uint8_t *key, uint64_t listener, uint32_t ip, uint16_t port)
{
    std::memset(key, 0, KCP_ACCEPT_KEY_SIZE);
    std::memcpy(key, &listener, sizeof(listener));
    std::memcpy(key + 8, &ip, sizeof(ip));
    std::memcpy(key + 12, &port, sizeof(port));
}

void _free_entry(void *record, void *) { MEM_FREE(record); }

uint32_t _now_ms(const KcpCtx *ctx)
{
    // The fallback keeps the divisor from being zero. With 1000000 per millisecond, a clock value
    // of 2500000000 gives 2500; the cast keeps the low 32 bits, so the result wraps after about
    // 49.7 days.
    uint64_t per_ms = OSTick_PerMs ? OSTick_PerMs : 1000000u;
    return static_cast<uint32_t>(KCPCTX_NowNs(ctx) / per_ms);
}

}  // namespace

int KCPCTX_Init(KcpCtx *ctx)
{
    std::memset(ctx, 0, sizeof(*ctx));
    NapCreateInfo ci{nullptr, kPoolCapacity, sizeof(KcpConn *)};
    ctx->pool = NAP_CreateHash(&ci);
    if (!ctx->pool || NAP_SetIDGeneration(ctx->pool, kGenerationMask, kGenerationCounters) != 0) {
        NAP_Destroy(ctx->pool);
        // A null pool is what KCPCTX_Reset and KCPCTX_Destroy test, so both do nothing after a
        // failed start.
        ctx->pool = nullptr;
        ERR_SET(RC_ERROR, "cannot create the id pool");
        return RC_ERROR;
    }
    // Dynamic ids are slot + 1 and so begin at 65537, clear of the listeners' 1 to 65535.
    NAP_SetIndexRange(ctx->pool, KCP_DYN_SLOT_LOW, KCP_DYN_SLOT_HIGH);
    NAP_SetFreeCallback(ctx->pool, _free_cell);
    ctx->accept = smap_hash_create(KCP_ACCEPT_BUCKETS, KCP_ACCEPT_KEY_SIZE, offsetof(KcpAcceptEntry, key));
    if (!ctx->accept) {
        NAP_Destroy(ctx->pool);
        ctx->pool = nullptr;
        ERR_SET(RC_ERROR, "cannot create the accept table");
        return RC_ERROR;
    }
    ctx->accept->record_size = sizeof(KcpAcceptEntry);
    MUTEX_Init(&ctx->mutex);
    RCU_Init(&ctx->own_rcu);
    // Selects own_rcu. From here ctx->rcu points into the context itself, so the structure must
    // not be copied or moved.
    KCPCTX_SetRcu(ctx, nullptr);
    return 0;
}

namespace {

// Connections still bound go without callbacks: their owner is going away
// or starting over.
void _release_all(KcpCtx *ctx)
{
    for (int i = NAP_GetNextIndex(ctx->pool, -1); i >= 0; i = NAP_GetNextIndex(ctx->pool, i)) {
        auto *cell = static_cast<KcpConn **>(NAP_GetByIndex(ctx->pool, static_cast<uint32_t>(i)));
        if (cell && *cell) {
            // Emptying the cell after this keeps _free_cell from releasing the same connection
            // again when the pool is cleared or destroyed.
            KCP_Release(*cell);
            *cell = nullptr;
        }
    }
}

}  // namespace

void KCPCTX_Reset(KcpCtx *ctx)
{
    if (!ctx->pool) return;
    // Must come before the pool drops its cells, which hold the pointers needed here.
    _release_all(ctx);
    NAP_FreeAll(ctx->pool);
    // Generations start over, so an id kept from before the reset may name a new connection
    // afterwards.
    NAP_ResetIDGeneration(ctx->pool);
    MutexGuard g(&ctx->mutex, __FILE_NAME__, __LINE__);
    ctx->accept->ops->clear(ctx->accept, _free_entry, nullptr);
}

void KCPCTX_Destroy(KcpCtx *ctx)
{
    if (!ctx->pool) return;
    _release_all(ctx);
    NAP_Destroy(ctx->pool);
    ctx->pool = nullptr;
    ctx->accept->ops->destroy(ctx->accept, _free_entry, nullptr);
    ctx->accept = nullptr;
    MUTEX_Destroy(&ctx->mutex);
}

void KCPCTX_SetRcu(KcpCtx *ctx, RcuCtx *rcu)
{
    ctx->rcu = rcu ? rcu : &ctx->own_rcu;
    // The pool has to wait on the same domain that input and tick lock for reading; otherwise a
    // deferred free could release a connection still in use.
    NAP_SetRcu(ctx->pool, ctx->rcu);
}

void KCPCTX_SetOutput(KcpCtx *ctx, KcpOutputFn fn) { ctx->output = fn; }

void KCPCTX_SetClock(KcpCtx *ctx, KcpClockFn fn, void *user)
{
    ctx->clock = fn;
    ctx->clock_user = user;
}

uint64_t KCPCTX_NowNs(const KcpCtx *ctx)
{
    if (ctx && ctx->clock) return ctx->clock(ctx->clock_user);
    return TM_GetMonoNs();
}

void KCPCTX_SetDebug(KcpCtx *ctx, uint32_t flags) { ctx->debug = flags; }

void KCPCTX_SendRst(KcpCtx *ctx, uint32_t ip, uint16_t port, uint64_t dst, uint64_t src)
{
    uint8_t msg[KCP_OVERHEAD] = {};
    KCP_WriteU64(msg, dst);
    KCP_WriteU64(msg + 8, src);
    msg[16] = KCP_CMD_RST;
    if (ctx->debug & KCP_DEBUG_MSG) {
        IC_Print(IC_LEVEL_DEBUG, "Send rst, dst_conv:%llx, src_conv:%llx\r\n", static_cast<unsigned long long>(dst),
                 static_cast<unsigned long long>(src));
    }
    // Lives on this stack frame: the output function must use the address before it returns. The
    // null connection tells it that user is a KcpAddr.
    KcpAddr to{ip, port};
    if (ctx->output) ctx->output(msg, static_cast<int>(KCP_OVERHEAD), nullptr, &to);
}

int KCPCTX_Input(KcpCtx *ctx, uint32_t ip, uint16_t port, uint32_t origin_ip, uint16_t origin_port,
                 const void *datagram, int len)
{
    // The length check covers the reads at offsets 0, 8 and 16 below.
    if (!datagram || len < static_cast<int>(KCP_OVERHEAD)) return -1;
    auto *dg = static_cast<const uint8_t *>(datagram);
    uint64_t dst = KCP_ReadU64(dg);
    if (dst == 0) return -1;
    RcuReadSection rs(ctx->rcu);
    KcpConn **cell = _cell_by_id(ctx, dst);
    // An id that is allocated but not yet bound has a null cell and is treated like an unknown
    // one.
    if (cell && *cell) return KCP_Input(*cell, ip, port, origin_ip, origin_port, dg, len);
    // The ids are swapped for the answer: a datagram to 7 from 9 gets a reset to 9 from 7. A reset
    // is not answered, or two endpoints could go on resetting each other.
    if (dg[16] != KCP_CMD_RST) KCPCTX_SendRst(ctx, ip, port, KCP_ReadU64(dg + 8), dst);
    return -2;
}

void KCPCTX_Update(KcpCtx *ctx)
{
    RcuReadSection rs(ctx->rcu);
    // The walk keeps an index rather than a pointer, so a connection that closes itself during its
    // tick does not break the next step.
    for (int i = NAP_GetNextIndex(ctx->pool, -1); i >= 0; i = NAP_GetNextIndex(ctx->pool, i)) {
        auto *cell = static_cast<KcpConn **>(NAP_GetByIndex(ctx->pool, static_cast<uint32_t>(i)));
        if (!cell || !*cell) continue;
        KCP_Tick(*cell, _now_ms(ctx));
    }
}

uint64_t KCPCTX_AllocConv(KcpCtx *ctx)
{
    // The zeroed cell makes look-ups return null until KCPCTX_AssignKcp fills it.
    void *cell = NAP_AllocZero(ctx->pool);
    return cell ? NAP_GetID(ctx->pool, cell) : 0;
}

uint64_t KCPCTX_AllocConvAt(KcpCtx *ctx, uint64_t id)
{
    if (id == 0) return 0;
    return NAP_AllocZeroByID(ctx->pool, id) ? id : 0;
}

void KCPCTX_FreeConv(KcpCtx *ctx, uint64_t id)
{
    // _free_cell ignores an immediate free, so a connection bound to this id would not be released
    // by it.
    if (id) NAP_FreeByID(ctx->pool, id);
}

void KCPCTX_ReleaseConv(KcpCtx *ctx, uint64_t id)
{
    KcpConn **cell = _cell_by_id(ctx, id);
    // A stale or unknown id finds no cell, which makes a repeated release harmless.
    if (cell) NAP_FreeDeferred(ctx->pool, cell);
}

int KCPCTX_AssignKcp(KcpCtx *ctx, uint64_t id, KcpConn *conn)
{
    KcpConn **cell = _cell_by_id(ctx, id);
    if (!cell) {
        ERR_SET(RC_NOT_FOUND, nullptr);
        return RC_NOT_FOUND;
    }
    *cell = conn;
    return 0;
}

KcpConn *KCPCTX_FindKcp(KcpCtx *ctx, uint64_t id)
{
    KcpConn **cell = _cell_by_id(ctx, id);
    return cell ? *cell : nullptr;
}

int KCPCTX_NextIndex(KcpCtx *ctx, int index) { return NAP_GetNextIndex(ctx->pool, index); }

KcpConn *KCPCTX_GetKcpByIndex(KcpCtx *ctx, int index)
{
    if (index < 0) return nullptr;
    auto *cell = static_cast<KcpConn **>(NAP_GetByIndex(ctx->pool, static_cast<uint32_t>(index)));
    return cell ? *cell : nullptr;
}

uint64_t KCPCTX_GetConvByIndex(KcpCtx *ctx, int index)
{
    return index < 0 ? 0 : NAP_GetIDByIndex(ctx->pool, static_cast<uint32_t>(index));
}

int KCPCTX_AddToAcceptTbl(KcpCtx *ctx, KcpConn *child, const void *data, int len)
{
    auto *e = static_cast<KcpAcceptEntry *>(MEM_MALLOC(sizeof(KcpAcceptEntry)));
    if (!e) {
        ERR_SET(RC_NO_MEMORY, nullptr);
        return RC_NO_MEMORY;
    }
    std::memset(e, 0, sizeof(*e));
    // A child's target id is its listener's id, so a peer address and port can have one entry per
    // listener.
    _make_key(e->key, child->target_conv, child->peer_ip, child->peer_port);
    e->child_conv = child->own_conv;
    if (len > 0 && data) {
        // Capped because data_len is a single byte: 300 bytes of connect data are stored as the
        // first 255.
        uint32_t n =
            static_cast<uint32_t>(len) > KCP_CONNECT_DATA_MAX ? KCP_CONNECT_DATA_MAX : static_cast<uint32_t>(len);
        std::memcpy(e->data, data, n);
        e->data_len = static_cast<uint8_t>(n);
    }
    int r;
    {
        MutexGuard g(&ctx->mutex, __FILE_NAME__, __LINE__);
        r = ctx->accept->ops->add(ctx->accept, e, 0);
    }
    if (r != 0) {
        // The table did not take the entry, so it still belongs to this function.
        MEM_FREE(e);
        ERR_SET(RC_ERROR, "the accept table holds this peer already");
        return RC_ERROR;
    }
    return 0;
}

KcpAcceptEntry *KCPCTX_FindInAcceptTbl(KcpCtx *ctx, uint64_t listener, uint32_t ip, uint16_t port)
{
    uint8_t key[KCP_ACCEPT_KEY_SIZE];
    _make_key(key, listener, ip, port);
    MutexGuard g(&ctx->mutex, __FILE_NAME__, __LINE__);
    return static_cast<KcpAcceptEntry *>(ctx->accept->ops->find(ctx->accept, key));
}

void KCPCTX_DelFromAcceptTbl(KcpCtx *ctx, uint32_t listener, uint32_t ip, uint16_t port)
{
    uint8_t key[KCP_ACCEPT_KEY_SIZE];
    // The 32-bit id widens to the key's eight bytes here, so it matches the key stored from a
    // 64-bit id.
    _make_key(key, listener, ip, port);
    KcpAcceptEntry *e;
    {
        MutexGuard g(&ctx->mutex, __FILE_NAME__, __LINE__);
        // Finding and unlinking share one lock, so no other thread can remove the entry in
        // between. Once unlinked it can no longer be found, and it is freed outside the lock.
        e = static_cast<KcpAcceptEntry *>(ctx->accept->ops->find(ctx->accept, key));
        if (e) ctx->accept->ops->del(ctx->accept, e);
    }
    if (e) MEM_FREE(e);
}
