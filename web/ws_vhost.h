// Virtual hosts and their contexts inside one web server instance. Commands
// create and delete them while "WsWorker" serves, so every walk of the lists
// and every change of a root or index page happens under the instance's site
// lock, and a transaction pins the vhost and context it serves until it ends:
// a deleted one leaves its list at once and is freed by its last holder.
#pragma once

#include "base/list_utl.h"

#include <atomic>
#include <cstdint>

struct stat;

struct WsInstance;
struct WsVhost;
struct WsDeliverList;

enum { WS_NAME_MAX = 63, WS_ROOT_MAX = 511, WS_INDEX_MAX = 63 };

struct WsContext {
    ListNode node;  // in the vhost's context list
    char name[64];
    uint32_t name_len;
    char root1[512];
    char root2[512];
    char index_page[64];
    WsVhost *vhost;
    WsDeliverList *deliver;
    uint32_t service_id;
    std::atomic<int32_t> refs;  // the list's own plus one per holder
    bool linked;
};

struct WsVhost {
    ListNode node;  // in the instance's vhost list
    char name[64];
    uint32_t name_len;
    WsContext default_context;  // empty name and roots; for an empty "domain" cookie
    ListHead contexts;          // named contexts in creation order
    WsInstance *instance;
    std::atomic<int32_t> refs;  // the list's own, one per holder, one per context
    bool linked;
};

// Null for a name over 63 characters, a name in use, or no memory. Null name is "".
WsVhost *WS_Vhost_Create(WsInstance *ins, const char *name);
WsVhost *WS_Vhost_Find(WsInstance *ins, const char *name);
// The vhost named like host (up to length, any case), else the empty-named
// one; with no host the empty-named one. The result is held: give it back
// with WS_Vhost_Release.
WsVhost *WS_Vhost_Match(WsInstance *ins, const char *host, uint32_t length);
void WS_Vhost_Delete(WsVhost *vhost);
void WS_Vhost_DeleteAll(WsInstance *ins);
uint32_t WS_Vhost_GetContextCount(WsVhost *vhost);
WsContext *WS_Vhost_GetDefaultContext(WsVhost *vhost);
void WS_Vhost_Hold(WsVhost *vhost);
void WS_Vhost_Release(WsVhost *vhost);

// Null for a name over 63 characters, a name in use, or no memory; "" and
// null become "[Anonymous]".
WsContext *WS_Context_Create(WsVhost *vhost, const char *name);
WsContext *WS_Context_Find(WsVhost *vhost, const char *name);
// The sole named context whatever the name, else WS_Context_Find. Held like
// WS_Vhost_Match's result; give it back with WS_Context_Release.
WsContext *WS_Context_Get(WsVhost *vhost, const char *name);
void WS_Context_Delete(WsContext *context);
void WS_Context_DeleteAll(WsVhost *vhost);
// The smallest name above name in byte order (null: from the start) copied
// into buffer (64 bytes); null after the last.
char *WS_Context_NextName(WsVhost *vhost, const char *name, char *buffer);
// 0, -11 for a null context or value, -8 when the value does not fit.
int WS_Context_SetRoot1(WsContext *context, const char *dir);
int WS_Context_SetRoot2(WsContext *context, const char *dir);
int WS_Context_SetIndexPage(WsContext *context, const char *page);
int WS_Context_SetServiceId(WsContext *context, uint32_t id);
void WS_Context_SetDeliver(WsContext *context, WsDeliverList *list);
const char *WS_Context_GetRoot1(WsContext *context);
const char *WS_Context_GetRoot2(WsContext *context);
const char *WS_Context_GetIndexPage(WsContext *context);
const char *WS_Context_GetName(WsContext *context);
WsVhost *WS_Context_GetVhost(WsContext *context);
uint32_t WS_Context_GetServiceId(WsContext *context);
// Copies the index page into buffer (64 bytes) under the lock: buffer.
char *WS_Context_CopyIndexPage(WsContext *context, char *buffer);
// buffer holding root 1 or root 2 joined with path when that names a file
// that is not a directory; null for a ".." segment or no such file.
char *WS_Context_FindFile(WsContext *context, const char *path, char *buffer, uint32_t size);
// WS_Context_FindFile that also gives the found file's stat in st and sets
// *known, or clears *known where the file was found another way. A file
// the instance's file cache holds unchanged costs no stat (now: the
// caller's clock in seconds, as for WS_FileCache_Get).
char *WS_Context_FindFileStat(WsContext *context, const char *path, char *buffer, uint32_t size, struct stat *st,
                              bool *known, int64_t now);
void WS_Context_Hold(WsContext *context);
void WS_Context_Release(WsContext *context);
