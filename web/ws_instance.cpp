/*
 * Builds, shares and frees the web server instance, and turns debug names and event bits into each
 * other's terms. Creation copies the host operations, sets default time-outs and readies the lists
 * with one reference held by the creator. Further holders add a reference and drop it when done;
 * the drop that reaches zero tears down what hangs on the instance, then the instance. The
 * transaction pool pair at the end touches only the transaction.
 */
#include "web/ws_instance.h"

#include "web/drp.h"
#include "web/ws_event.h"
#include "web/ws_file_cache.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <cstring>
#include <new>

uint32_t WS_DebugFlagByName(const char *name)
{
    if (!name) return 0;
    if (strcmp(name, "packet") == 0) return WS_DEBUG_PACKET;
    if (strcmp(name, "event") == 0) return WS_DEBUG_EVENT;
    if (strcmp(name, "process") == 0) return WS_DEBUG_PROCESS;
    if (strcmp(name, "err") == 0) return WS_DEBUG_ERR;
    if (strcmp(name, "all") == 0) return WS_DEBUG_ALL;
    return 0;
}

const char *WS_EventName(uint32_t event)
{
    static const char *const names[] = {"Create",     "RecvHeadOK", "RecvBody",   "RecvBodyOK", "PreBuildHead",
                                        "SendHeadOK", "BuildBody",  "FormatBody", "SendBodyOK", "Destory"};
    // The table follows bit order, so 64 (1 << 6) gives "BuildBody"; a mask of several bits, such
    // as 3, equals no single bit and gives "".
    for (uint32_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if (event == (1u << i)) return names[i];
    }
    return "";
}

WsInstance *WS_Instance_Create(const WsHostOps *ops)
{
    if (!ops) return nullptr;
    // Done before the allocation, so a failure here leaves no instance to free.
    if (WS_Trans_InitFsm() != 0) return nullptr;
    // Without the page registry the server still runs; dynamic pages then answer 404.
    WS_Drp_Init();
    auto *ins = new (std::nothrow) WsInstance{};
    if (!ins) return nullptr;
    ins->ops = *ops;
    ins->timeout = WS_IDLE_TIMEOUT_DEFAULT;
    ins->head_timeout.store(WS_HEAD_TIMEOUT_DEFAULT);
    ins->body_timeout.store(WS_BODY_TIMEOUT_DEFAULT);
    ins->refs.store(1);
    LIST_Init(&ins->vhosts);
    LIST_Init(&ins->idle_kept);
    LIST_Init(&ins->idle_fresh);
    LIST_Init(&ins->receiving);
    LIST_Init(&ins->handshakes);
    LIST_Init(&ins->lingering);
    for (ListHead &stage : ins->stages) LIST_Init(&stage);
    return ins;
}

void WS_Instance_Ref(WsInstance *ins) { ins->refs.fetch_add(1); }

int32_t WS_Instance_Unref(WsInstance *ins)
{
    // fetch_sub returns the count before the drop: from 2 it leaves 1, from 1 it leaves 0 and
    // frees.
    const int32_t left = ins->refs.fetch_sub(1) - 1;
    if (left > 0) return left;
    // These take the instance itself, so they must run before the delete.
    WS_Vhost_DeleteAll(ins);
    WS_Event_FreePlugs(ins);
    WS_FileCache_Free(ins);
    delete ins;
    return 0;
}

void WS_Instance_SetTimeout(WsInstance *ins, uint32_t seconds) { ins->timeout = seconds; }
uint32_t WS_Instance_SetDebug(WsInstance *ins, uint32_t bits) { return ins->debug |= bits; }
uint32_t WS_Instance_ClearDebug(WsInstance *ins, uint32_t bits) { return ins->debug &= ~bits; }
uint32_t WS_Instance_DebugOn(WsInstance *ins, const char *name)
{
    return WS_Instance_SetDebug(ins, WS_DebugFlagByName(name));
}
uint32_t WS_Instance_DebugOff(WsInstance *ins, const char *name)
{
    // An unknown name gives 0, whose complement keeps each bit.
    return WS_Instance_ClearDebug(ins, WS_DebugFlagByName(name));
}

int WS_Trans_PoolCreate(WsTrans *trans)
{
    trans->pool = MEMPOOL_Create(0);
    return trans->pool ? 0 : -1;
}

void WS_Trans_PoolDestroy(WsTrans *trans)
{
    if (trans->pool) MEMPOOL_Destroy(trans->pool);
    // Cleared so that a repeated call destroys nothing twice.
    trans->pool = nullptr;
}
