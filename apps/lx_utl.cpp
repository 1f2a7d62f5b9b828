/*
 * Looks up an operation's handler by comparing strings along a linked list, and turns request
 * parameters into reads and writes of a named-object store, with the outcome put in a cJSON reply.
 * Running a table from text builds a temporary parameter list and then takes the same path as
 * running it from a request. The listing functions share one object builder, fed through a lambda,
 * and both delete forms share one loop. No lock is taken on a table here, so it must be filled
 * before threads run it and outlive those runs.
 */
#include "apps/lx_utl.h"

#include "base/err_utl.h"
#include "base/no_utl.h"
#include "sys/http_head_parse.h"
#include "sys/mime_utl.h"
#include "web/ws_trans.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <new>

namespace {

constexpr const char *kFile = "lx_utl.c";
constexpr size_t kDeleteItemMax = 511;
constexpr uint32_t kStatusOk = 2;  // "200 OK" in the status table

// The cast holds only while node is the first member of LxCmdEntry, so that both have the same
// address.
LxCmdEntry *_entry(ListNode *n) { return reinterpret_cast<LxCmdEntry *>(n); }

const char *_name_param(MimeList *params)
{
    // A missing list, a missing "Name" and an empty one all become null, so callers need a single
    // test.
    const char *name = params ? MIME_GetValue(params, "Name") : nullptr;
    return name && name[0] ? name : nullptr;
}

void _store_keys(NoStore *store, void *obj, MimeList *params, const char *const *keys)
{
    // A key the request leaves out is not touched, while one sent with an empty value is still
    // stored. Parameters outside keys are ignored.
    for (; keys && *keys; keys++) {
        if (const char *v = MIME_GetValue(params, *keys)) NO_SetKeyValue(store, obj, *keys, v);
    }
}

// {"Name": name, key: value or ""...}; null when out of memory.
template <typename ValueFn>
cJSON *_object(const char *name, const char *const *keys, ValueFn value)
{
    cJSON *o = cJSON_CreateObject();
    if (!o) return nullptr;
    cJSON_AddStringToObject(o, "Name", name);
    for (; keys && *keys; keys++) {
        const char *v = value(name, *keys);
        // A key without a value still appears, as "", so the objects of one listing have the same
        // members.
        cJSON_AddStringToObject(o, *keys, v ? v : "");
    }
    return o;
}

int _delete(NoStore *store, MimeList *params, cJSON *reply, LxNameFilter filter, void *user)
{
    const char *list = params ? MIME_GetValue(params, "Delete") : nullptr;
    if (!list) return 0;
    char item[kDeleteItemMax + 1];
    for (const char *p = list;;) {
        const char *end = strchr(p, ',');
        const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        // With "a,,b" the lengths are 1, 0 and 1: a and b are handled and the empty item is passed
        // over. 511 characters plus the terminator fill item exactly.
        if (n >= 1 && n <= kDeleteItemMax) {
            memcpy(item, p, n);
            item[n] = '\0';
            if (!filter || filter(user, item)) NO_DelByName(store, item);
        }
        if (!end) break;
        p = end + 1;
    }
    LX_JsonSuccess(reply);
    return 0;
}

}  // namespace

int LX_WebReplyJson(WsTrans *trans, const char *text, uint32_t length)
{
    HttpHead *resp = WS_Trans_GetRespHead(trans);
    // The results are ORed, so one failed field is enough to stop before any body is appended.
    int rc = HTTP_SetContentLength(resp, length);
    rc |= HTTP_SetNoCache(resp);
    rc |= HTTP_SetHeadField(resp, "Content-Type", "application/json");
    if (rc != 0 || WS_Trans_AppendBody(trans, text, length) != 0) return RC_NO_MEMORY;
    WS_Trans_EndBody(trans);
    WS_Trans_SetStatus(trans, kStatusOk, 0);
    return 0;
}

LxCmdTbl *LX_CmdTbl_Create(const char *key)
{
    auto *t = new (std::nothrow) LxCmdTbl{};
    if (!t) {
        ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        return nullptr;
    }
    LIST_Init(&t->entries);
    // The string is not copied: it must stay valid as long as the table does.
    t->key = key;
    return t;
}

int LX_CmdTbl_Add(LxCmdTbl *table, const char *name, LxCmdHandler handler, int user)
{
    if (!table) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    auto *e = new (std::nothrow) LxCmdEntry{};
    if (!e) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    e->table = table;
    e->name = name;
    e->handler = handler;
    e->user = user;
    LIST_Append(&table->entries, &e->node);
    table->count++;
    return 0;
}

int LX_CmdTbl_Run(LxCmdTbl *table, MimeList *params, void *ctx)
{
    if (!table || !params || !table->key) return RC_ERROR;
    const char *op = MIME_GetValue(params, table->key);
    if (!op) return RC_ERROR;
    LIST_FOREACH(&table->entries, n)
    {
        LxCmdEntry *e = _entry(n);
        // An entry without a name or handler is passed over, so a later one of the same name can
        // still match.
        if (e->name && e->handler && strcmp(e->name, op) == 0) return e->handler(params, e->user, ctx);
    }
    return RC_ERROR;
}

int LX_CmdTbl_RunText(LxCmdTbl *table, char separator, const char *text, void *ctx)
{
    MimeList *params = MIME_Create();
    if (!params) return RC_NO_MEMORY;
    int rc = RC_ERROR;
    // The list is destroyed right after the run, so a handler must not keep params beyond its
    // return.
    if (text && MIME_ParseBySep(params, separator, text) == 0) rc = LX_CmdTbl_Run(table, params, ctx);
    MIME_Destroy(params);
    return rc;
}

void LX_CmdTbl_Destroy(LxCmdTbl *table)
{
    // Each entry is unlinked before it is deleted because its link lives inside it. The key and
    // the names are borrowed and are not freed.
    if (!table) return;
    while (ListNode *n = LIST_PopFirst(&table->entries)) delete _entry(n);
    delete table;
}

void LX_JsonSuccess(cJSON *reply) { cJSON_AddStringToObject(reply, "result", "Success"); }
void LX_JsonError(cJSON *reply, const char *text) { cJSON_AddStringToObject(reply, "error", text ? text : ""); }
void LX_JsonAddString(cJSON *reply, const char *name, const char *value)
{
    cJSON_AddStringToObject(reply, name, value ? value : "");
}

int LX_JsonAddInfo(cJSON *reply, const char *text)
{
    if (!reply) return RC_NULL_PARAM;
    // The plain cJSON lookup ignores case and could pick up a member such as "InfoArray".
    cJSON *array = cJSON_GetObjectItemCaseSensitive(reply, "infoarray");
    if (!array) {
        array = cJSON_AddArrayToObject(reply, "infoarray");
        if (!array) return RC_NO_MEMORY;
    }
    cJSON *item = cJSON_CreateObject();
    // The array owns the item only once the last call succeeds. Until then it is freed here, and
    // cJSON_Delete accepts null.
    if (!item || !cJSON_AddStringToObject(item, "info", text ? text : "") || !cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        return RC_NO_MEMORY;
    }
    return 0;
}

int LX_NoStoreExist(NoStore *store, MimeList *params, cJSON *reply)
{
    const char *name = _name_param(params);
    if (!name) {
        LX_JsonError(reply, "Empty name");
        return RC_BAD_REQUEST;
    }
    // An absent object is an answer, not an error: the reply holds "False" together with
    // "Success".
    LX_JsonAddString(reply, "exist", NO_Find(store, name) ? "True" : "False");
    LX_JsonSuccess(reply);
    return 0;
}

int LX_NoStoreList(NoStore *store, cJSON *reply, const char *const *keys)
{
    return LX_NoStoreListFiltered(store, reply, keys, nullptr, nullptr);
}

int LX_NoStoreListFiltered(NoStore *store, cJSON *reply, const char *const *keys, LxIdFilter filter, void *user)
{
    cJSON *data = cJSON_CreateArray();
    if (!data) {
        LX_JsonError(reply, "Not enough memory");
        return RC_ERROR;
    }
    // Handle 0 both starts the walk and ends it.
    for (NapID id = NO_GetNextID(store, 0); id; id = NO_GetNextID(store, id)) {
        if (filter && !filter(user, id)) continue;
        auto value = [store](const char *name, const char *key) { return NO_GetKeyValueByName(store, name, key); };
        if (cJSON *o = _object(NO_GetNameByID(store, id), keys, value)) cJSON_AddItemToArray(data, o);
    }
    // From here reply owns the array and frees it with itself.
    cJSON_AddItemToObject(reply, "data", data);
    LX_JsonSuccess(reply);
    return 0;
}

int LX_NoStoreAdd(NoStore *store, MimeList *params, cJSON *reply, const char *const *keys)
{
    const char *name = _name_param(params);
    if (!name) {
        LX_JsonError(reply, "Empty name");
        return RC_BAD_PARAMS;
    }
    // Checked first so that a name in use gets its own error and the existing object's values stay
    // as they are.
    if (NO_Find(store, name)) {
        LX_JsonError(reply, "Already exist");
        return RC_ALREADY_EXIST;
    }
    void *obj = NO_Add(store, name);
    if (!obj) {
        LX_JsonError(reply, "Can't add");
        return RC_NO_MEMORY;
    }
    _store_keys(store, obj, params, keys);
    LX_JsonSuccess(reply);
    return 0;
}

int LX_NoStoreModify(NoStore *store, MimeList *params, cJSON *reply, const char *const *keys)
{
    const char *name = _name_param(params);
    if (!name) {
        LX_JsonError(reply, "Empty name");
        return RC_ERROR;
    }
    void *obj = NO_Find(store, name);
    if (!obj) {
        LX_JsonError(reply, "Not exist");
        return RC_NOT_FOUND;
    }
    // "Name" only selects the object; it is written only if keys lists it too.
    _store_keys(store, obj, params, keys);
    LX_JsonSuccess(reply);
    return 0;
}

int LX_NoStoreGet(NoStore *store, MimeList *params, cJSON *reply, const char *const *keys)
{
    const char *name = _name_param(params);
    if (!name) {
        LX_JsonError(reply, "Empty name");
        return RC_BAD_PARAMS;
    }
    void *obj = NO_Find(store, name);
    if (!obj) {
        LX_JsonError(reply, "Not exist");
        return RC_NOT_FOUND;
    }
    LX_JsonAddString(reply, "Name", name);
    // The values go straight into reply, not under "data" as in the listings.
    for (; keys && *keys; keys++) LX_JsonAddString(reply, *keys, NO_GetKeyValue(obj, *keys));
    LX_JsonSuccess(reply);
    return 0;
}

int LX_NoStoreDelete(NoStore *store, MimeList *params, cJSON *reply)
{
    return _delete(store, params, reply, nullptr, nullptr);
}

int LX_NoStoreDeleteFiltered(NoStore *store, MimeList *params, cJSON *reply, LxNameFilter filter, void *user)
{
    // A name for which filter returns 0 is kept, and the reply still says "Success".
    return _delete(store, params, reply, filter, user);
}

int LX_JsonListByIterator(cJSON *reply, const char *const *keys, LxNameIterator next, LxValueGetter value)
{
    cJSON *data = cJSON_CreateArray();
    if (!data) {
        LX_JsonError(reply, "Not enough memory");
        return RC_ERROR;
    }
    auto get = [value](const char *name, const char *key) { return value ? value(name, key) : nullptr; };
    // The previous name is passed back to next, so it must stay valid until that call. Without an
    // iterator "data" is an empty array.
    for (const char *name = next ? next(nullptr) : nullptr; name; name = next(name)) {
        if (cJSON *o = _object(name, keys, get)) cJSON_AddItemToArray(data, o);
    }
    cJSON_AddItemToObject(reply, "data", data);
    LX_JsonSuccess(reply);
    return 0;
}
