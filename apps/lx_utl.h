// The "do" registry of the web APIs and of the JSON command interface: one
// request parameter names the operation and the registry maps it to a
// handler. Also the small helpers with which handlers fill a cJSON reply,
// and generic handlers over the objects of a named-object store.
#pragma once

#include "base/list_utl.h"
#include "base/nap_utl.h"

#include <cstdint>

struct MimeList;
struct NoStore;
struct WsTrans;
struct cJSON;

// handler(request parameters, the entry's user word, the caller's context).
using LxCmdHandler = int (*)(MimeList *params, int user, void *ctx);

struct LxCmdTbl {
    ListHead entries;  // in the order added
    uint32_t count;
    const char *key;  // the parameter naming the operation; kept by pointer
};

struct LxCmdEntry {
    ListNode node;
    LxCmdTbl *table;
    const char *name;  // kept by pointer
    LxCmdHandler handler;
    int user;
};

enum { LX_WEBAPI_REPLY_SIZE = 4096, LX_WEBAPI_SENT = 1 };

// What a web API passes to its handlers. The API replies with reply (status
// 200) after dispatch, unless the handler set LX_WEBAPI_SENT in flags
// because it answered the request itself.
struct WebApiCtx {
    WsTrans *trans;
    char reply[LX_WEBAPI_REPLY_SIZE];
    uint32_t flags;
};

// Answers the request with 200, "Content-Length", no-cache fields, the type
// "application/json" (so a browser never renders the reply as a page) and
// the text as the body: 0, or -10 (the caller then closes the exchange).
int LX_WebReplyJson(WsTrans *trans, const char *text, uint32_t length);

// Null when out of memory.
LxCmdTbl *LX_CmdTbl_Create(const char *key);
// Appends; a name already present is added again (the first one wins).
// 0, -11 (null registry), -10.
int LX_CmdTbl_Add(LxCmdTbl *table, const char *name, LxCmdHandler handler, int user);
// The handler of the first entry named exactly like the key parameter's
// value gets (params, user, ctx); its result as is. -1 when the parameter is
// missing or names no entry.
int LX_CmdTbl_Run(LxCmdTbl *table, MimeList *params, void *ctx);
// Parses text ("name=value" items split at separator) and runs it: the
// result, -10 without a list, -1 when the text does not parse.
int LX_CmdTbl_RunText(LxCmdTbl *table, char separator, const char *text, void *ctx);
void LX_CmdTbl_Destroy(LxCmdTbl *table);

// String members of a reply object.
void LX_JsonSuccess(cJSON *reply);                  // "result": "Success"
void LX_JsonError(cJSON *reply, const char *text);  // "error": text
void LX_JsonAddString(cJSON *reply, const char *name, const char *value);
// Appends {"info": text} to the array "infoarray", made on first use: 0 or -10.
int LX_JsonAddInfo(cJSON *reply, const char *text);

using LxIdFilter = int (*)(void *user, NapID id);
using LxNameFilter = int (*)(void *user, const char *name);
// The name after name (null: the first name), null at the end.
using LxNameIterator = const char *(*)(const char *name);
// The value of key for the object name, null when it has none.
using LxValueGetter = const char *(*)(const char *name, const char *key);

// Generic handlers over a store. params holds "Name" (and "Delete" for the
// delete forms); keys is a null-terminated list of key names. Each reports
// its outcome in reply ("result" or "error") and returns 0 or the code.
// "exist": "True"/"False". -26 for an empty name.
int LX_NoStoreExist(NoStore *store, MimeList *params, cJSON *reply);
// "data": one object {"Name", keys...} per object in handle order. -1 no memory.
int LX_NoStoreList(NoStore *store, cJSON *reply, const char *const *keys);
int LX_NoStoreListFiltered(NoStore *store, cJSON *reply, const char *const *keys, LxIdFilter filter, void *user);
// -13 empty name, -3 name in use, -10 cannot add.
int LX_NoStoreAdd(NoStore *store, MimeList *params, cJSON *reply, const char *const *keys);
// -1 empty name, -20 no such object.
int LX_NoStoreModify(NoStore *store, MimeList *params, cJSON *reply, const char *const *keys);
// "Name" and every key. -13 empty name, -20 no such object.
int LX_NoStoreGet(NoStore *store, MimeList *params, cJSON *reply, const char *const *keys);
// Deletes each name of the comma-separated "Delete" (items of 1 to 511
// characters; others are skipped). Without "Delete" nothing happens: 0.
int LX_NoStoreDelete(NoStore *store, MimeList *params, cJSON *reply);
int LX_NoStoreDeleteFiltered(NoStore *store, MimeList *params, cJSON *reply, LxNameFilter filter, void *user);
// "data": {"Name", keys...} for every name the iterator yields. -1 no memory.
int LX_JsonListByIterator(cJSON *reply, const char *const *keys, LxNameIterator next, LxValueGetter value);
