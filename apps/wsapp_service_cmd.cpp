// Web services: named sets of contexts bound to gateways, claimed by the
// applications that serve them, and their commands.
#include "apps/wsapp.h"
#include "base/err_utl.h"
#include "base/no_utl.h"
#include "base/random_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/local_info.h"
#include "web/ws_vhost.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *kFile = "wsapp_service_cmd.c";

NoStore *g_svc = nullptr;

// A NULL name finds nothing, so callers need only test the result.
WsService *_find(const char *name) { return name ? static_cast<WsService *>(NO_Find(g_svc, name)) : nullptr; }
bool _set(WsService *s, const char *key, const char *value) { return NO_SetKeyValue(g_svc, s, key, value) == 0; }
// NULL and an empty string count as equal, so an absent vhost or domain passed as NULL matches the
// empty text a binding stores for it.
bool _same(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") == 0; }

void _unbind_entry(WsServiceEntry *e)
{
    // Deleting the context needs the gateway name, so it comes before the reset. The empty gateway
    // name left behind marks the entry as free.
    if (e->context) WSAPP_Gw_DelContext(e->gateway, e->context);
    *e = WsServiceEntry{};
}

// Applies fn to the context of every used binding.
template <typename Fn>
void _each_context(WsService *s, Fn fn)
{
    for (WsServiceEntry &e : s->bindings) {
        if (e.gateway[0] && e.context) fn(e.context);
    }
}

// Zero stands for a missing or unknown word; the two callers turn it into RC_ERROR.
uint32_t _option_flag(const char *word)
{
    if (word && strcmp(word, "hide") == 0) return WSAPP_SVC_WC_HIDE;
    if (word && strcmp(word, "readonly") == 0) return WSAPP_SVC_WC_READONLY;
    return 0;
}

}  // namespace

// Creates the store once; a repeated call finds g_svc set and succeeds. The other functions pass
// g_svc on unchecked, so this must succeed before they are used.
int WSAPP_Service_InitStore()
{
    if (g_svc) return 0;
    NapCreateInfo ci{nullptr, WSAPP_STORE_CAPACITY, sizeof(WsService)};
    g_svc = NO_Create(&ci);
    return g_svc ? 0 : RC_ERROR;
}

WsService *WSAPP_Service_Find(const char *name) { return _find(name); }

// Takes no lock and does not look for an existing service of that name; AddAuto and EnterView both
// call _find first.
WsService *WSAPP_Service_Add(const char *name)
{
    if (!name || !name[0] || strlen(name) > WSAPP_NAME_MAX) return nullptr;
    return static_cast<WsService *>(NO_Add(g_svc, name));
}

// Retries with a fresh time and random number while the name is taken, at most 64 times; a failed
// add ends the search at once. The result is the store's own name for the record, not the local
// buffer, which dies with the call.
const char *WSAPP_Service_AddAuto(uint32_t flags)
{
    char name[WSAPP_NAME_MAX + 1];
    for (int tries = 0; tries < 64; tries++) {
        snprintf(name, sizeof(name), "@auto-%x-%x", static_cast<unsigned>(time(nullptr)), RANDOM_GetU32());
        if (_find(name)) continue;
        WsService *s = WSAPP_Service_Add(name);
        if (!s) return nullptr;
        s->flags = flags;
        return NO_GetName(s);
    }
    return nullptr;
}

const char *WSAPP_Service_AddAutoLocked(uint32_t flags)
{
    WSAPP_StoreWriteLock();
    const char *name = WSAPP_Service_AddAuto(flags);
    WSAPP_StoreUnlock();
    return name;
}

// A missing service counts as deleted, so a caller that must tell the difference looks it up
// first, as NoService does. A claimed one is refused and left unchanged.
int WSAPP_Service_Del(const char *name)
{
    WsService *s = _find(name);
    if (!s) return 0;
    if (s->flags & WSAPP_SVC_CLAIMED) return RC_REF_NOT_ZERO;
    s->enable = 0;
    // Contexts go before the record, which holds the pointers and gateway names needed to delete
    // them.
    for (WsServiceEntry &e : s->bindings) {
        if (e.gateway[0]) _unbind_entry(&e);
    }
    NO_Del(g_svc, s);
    return 0;
}

int WSAPP_Service_IsClaimed(const char *name)
{
    const WsService *s = _find(name);
    return s && (s->flags & WSAPP_SVC_CLAIMED) ? 1 : 0;
}

// Counts services, not bindings, and stores the name of the first one met. If service a binds the
// gateway under two vhosts and b under one, the result is 2, because the break leaves a after its
// first match. With size 0 name is not written.
int WSAPP_Service_BoundTo(const char *gateway, char *name, size_t size)
{
    if (size) name[0] = '\0';
    int n = 0;
    for (NapID id = NO_GetNextID(g_svc, 0); id; id = NO_GetNextID(g_svc, id)) {
        auto *s = static_cast<WsService *>(NO_GetByID(g_svc, id));
        if (!s) continue;
        for (const WsServiceEntry &e : s->bindings) {
            if (!e.gateway[0] || !_same(e.gateway, gateway)) continue;
            if (n++ == 0 && size) TXT_Strlcpy(name, NO_GetName(s), size);
            break;
        }
    }
    return n;
}

int WSAPP_Service_DelLocked(const char *name)
{
    return WSAPP_WithStoreWriteLock([name] { return WSAPP_Service_Del(name); });
}

// Takes no lock and prints its own reason for each failure. The entry is filled last, so a failed
// bind leaves the service's bindings as they were.
int WSAPP_Service_BindGateway(const char *service, const char *gateway, const char *vhost, const char *domain)
{
    WsService *s = _find(service);
    if (!s) {
        EXEC_Printf("Service %s is not exist.\r\n", service ? service : "");
        return RC_NOT_FOUND;
    }
    if (!gateway || !gateway[0] || strlen(gateway) > WSAPP_NAME_MAX || (vhost && strlen(vhost) > WSAPP_NAME_MAX) ||
        (domain && strlen(domain) > WSAPP_NAME_MAX)) {
        EXEC_Print("Bind gateway failed. \r\n");
        return RC_ERROR;
    }
    WsServiceEntry *free_entry = nullptr;
    // The scan goes on after a free entry is found, because a duplicate may sit further on: with
    // entry 0 free and entry 1 holding the same three values, the result is RC_ALREADY_EXIST, not
    // a second binding.
    for (WsServiceEntry &e : s->bindings) {
        if (!e.gateway[0]) {
            if (!free_entry) free_entry = &e;
            continue;
        }
        if (_same(e.gateway, gateway) && _same(e.vhost, vhost) && _same(e.domain, domain)) {
            EXEC_Print("Gateway already exist.\r\n");
            return RC_ALREADY_EXIST;
        }
    }
    if (!free_entry) {
        EXEC_Print("The binded gateway has up to limit.\r\n");
        return RC_OUT_OF_RANGE;
    }
    WsContext *c = WSAPP_Gw_AddContext(gateway, vhost, domain);
    if (!c) {
        EXEC_Print("Bind gateway failed. \r\n");
        return RC_ERROR;
    }
    // The id leads from the context back to its service, as GetUserValueByContext needs. The
    // stored settings must be applied here because their setters reach only contexts that are
    // already bound.
    WS_Context_SetServiceId(c, static_cast<uint32_t>(NO_GetID(g_svc, s)));
    if (s->deliver) WS_Context_SetDeliver(c, s->deliver);
    if (s->root[0]) WS_Context_SetRoot1(c, s->root);
    WS_Context_SetRoot2(c, "web/");
    if (s->index_page[0]) WS_Context_SetIndexPage(c, s->index_page);
    free_entry->context = c;
    TXT_Strlcpy(free_entry->gateway, gateway, sizeof(free_entry->gateway));
    TXT_Strlcpy(free_entry->vhost, vhost ? vhost : "", sizeof(free_entry->vhost));
    TXT_Strlcpy(free_entry->domain, domain ? domain : "", sizeof(free_entry->domain));
    return 0;
}

int WSAPP_Service_BindGatewayLocked(const char *service, const char *gateway, const char *vhost, const char *domain)
{
    return WSAPP_WithStoreWriteLock([&] { return WSAPP_Service_BindGateway(service, gateway, vhost, domain); });
}

// All three parts must match, so a binding made with a vhost is not removed by its gateway alone.
// Stopping at the first match is enough, since BindGateway refuses duplicates. Nothing to remove
// counts as success.
int WSAPP_Service_UnbindGateway(const char *service, const char *gateway, const char *vhost, const char *domain)
{
    WsService *s = _find(service);
    if (!s) return 0;
    for (WsServiceEntry &e : s->bindings) {
        if (e.gateway[0] && _same(e.gateway, gateway) && _same(e.vhost, vhost) && _same(e.domain, domain)) {
            _unbind_entry(&e);
            break;
        }
    }
    return 0;
}

int WSAPP_Service_Enable(const char *name)
{
    WsService *s = _find(name);
    if (!s) return RC_ERROR;
    // Save and Show read this field, and the key is set beside it, so the two have to change
    // together.
    s->enable = 1;
    _set(s, "Enable", "1");
    return 0;
}

int WSAPP_Service_Disable(const char *name)
{
    WsService *s = _find(name);
    if (!s) return RC_NO_SUCH;
    s->enable = 0;
    _set(s, "Enable", nullptr);
    return 0;
}

int WSAPP_Service_SetDescription(const char *name, const char *text)
{
    WsService *s = _find(name);
    if (!s) return RC_ERROR;
    // Checked here because Save later writes the text out as a command argument. Empty text skips
    // the check and is left out by Save.
    if (text && text[0] && CmdExp_SaveCheckValue(text) != 0) return RC_BAD_PARAMS;
    return _set(s, "Description", text ? text : "") ? 0 : RC_NO_MEMORY;
}

int WSAPP_Service_SetWebCenterOpt(const char *name, const char *word)
{
    WsService *s = _find(name);
    const uint32_t flag = _option_flag(word);
    if (!s || !flag) return RC_ERROR;
    s->flags |= flag;
    return 0;
}

int WSAPP_Service_ClearWebCenterOpt(const char *name, const char *word)
{
    WsService *s = _find(name);
    const uint32_t flag = _option_flag(word);
    if (!s || !flag) return RC_ERROR;
    s->flags &= ~flag;
    return 0;
}

int WSAPP_Service_SetUserValue(const char *name, uint64_t value)
{
    WsService *s = _find(name);
    if (!s) return RC_ERROR;
    s->user = value;
    return 0;
}

// A NULL context, a context with id 0 and an id that finds no service all give 0, the same as a
// service whose value is 0.
uint64_t WSAPP_Service_GetUserValueByContext(WsContext *context)
{
    WsService *s = context ? WSAPP_Service_GetById(WS_Context_GetServiceId(context)) : nullptr;
    return s ? s->user : 0;
}

// Takes no lock; the caller holds one for the whole walk, as Show does.
void WSAPP_Service_Walk(void (*fn)(WsService *service, void *user), void *user)
{
    for (NapID id = NO_GetNextID(g_svc, 0); id; id = NO_GetNextID(g_svc, id)) {
        if (auto *s = static_cast<WsService *>(NO_GetByID(g_svc, id))) fn(s, user);
    }
}

NapID WSAPP_Service_NextId(NapID id) { return NO_GetNextID(g_svc, id); }
WsService *WSAPP_Service_GetById(NapID id) { return id ? static_cast<WsService *>(NO_GetByID(g_svc, id)) : nullptr; }
const char *WSAPP_Service_NameById(NapID id) { return NO_GetNameByID(g_svc, id); }
int WSAPP_Service_IsHide(WsService *service) { return service && (service->flags & WSAPP_SVC_WC_HIDE) ? 1 : 0; }
int WSAPP_Service_IsReadOnly(WsService *service) { return service && (service->flags & WSAPP_SVC_WC_READONLY) ? 1 : 0; }
const char *WSAPP_Service_GetDescription(WsService *service)
{
    const char *d = service ? NO_GetKeyValue(service, "Description") : nullptr;
    return d ? d : "";
}

// Test and set share one write lock, so of two applications racing for a service one gets 0 and
// the other RC_CONFLICT. The flag does not record its holder, so only the one that claimed should
// unlock.
int WSAPP_Service_Lock(const char *name)
{
    return WSAPP_WithStoreWriteLock([name] {
        WsService *s = _find(name);
        if (!s) return static_cast<int>(RC_NO_SUCH);
        if (s->flags & WSAPP_SVC_CLAIMED) return static_cast<int>(RC_CONFLICT);
        s->flags |= WSAPP_SVC_CLAIMED;
        return 0;
    });
}

// Kept apart from the locking because Unlock calls it with the write lock already held. The record
// keeps the list for contexts bound later, while those bound now get it at once.
static int _set_deliver(const char *name, WsDeliverList *list)
{
    WsService *s = _find(name);
    if (!s) return RC_NO_SUCH;
    s->deliver = list;
    _each_context(s, [list](WsContext *c) { WS_Context_SetDeliver(c, list); });
    return 0;
}

int WSAPP_Service_SetDeliver(const char *name, WsDeliverList *list)
{
    return WSAPP_WithStoreWriteLock([&] { return _set_deliver(name, list); });
}

int WSAPP_Service_SetRootDir(const char *name, const char *dir)
{
    return WSAPP_WithStoreWriteLock([&] {
        WsService *s = _find(name);
        if (!s) return static_cast<int>(RC_NOT_FOUND);
        TXT_Strlcpy(s->root, dir ? dir : "", sizeof(s->root));
        // Contexts are given the stored copy, cut to the field's size, so present and later ones
        // agree. An empty root is pushed too, replacing an earlier one.
        _each_context(s, [s](WsContext *c) { WS_Context_SetRoot1(c, s->root); });
        return 0;
    });
}

int WSAPP_Service_SetIndexPage(const char *name, const char *page)
{
    return WSAPP_WithStoreWriteLock([&] {
        WsService *s = _find(name);
        if (!s) return static_cast<int>(RC_NOT_FOUND);
        TXT_Strlcpy(s->index_page, page ? page : "", sizeof(s->index_page));
        _each_context(s, [s](WsContext *c) { WS_Context_SetIndexPage(c, s->index_page); });
        return 0;
    });
}

// The deliver list and the claim go in one locked step, so the next application cannot claim the
// service while the old list is in place. Root and index page stay until they are set again.
int WSAPP_Service_Unlock(const char *name)
{
    return WSAPP_WithStoreWriteLock([name] {
        if (WsService *s = _find(name)) {
            _set_deliver(name, nullptr);
            s->flags &= ~WSAPP_SVC_CLAIMED;
        }
        return 0;
    });
}

// Moves an application's binding to the named service. Each step takes the store lock on its own;
// the claim, made first, keeps other Bind calls off the service in between.
int WSAPP_Service_Bind(WsServiceBinding *binding, const char *name, const char *plug)
{
    if (!binding || !name) return RC_NULL_PARAM;
    if (strcmp(binding->name, name) == 0) return 0;  // already ours
    // Claiming the new service before releasing the old one makes a refusal harmless: an
    // application on a that asks for b, already claimed, gets RC_CONFLICT and still holds a.
    const int rc = WSAPP_Service_Lock(name);
    if (rc != 0) return rc;
    if (binding->name[0] && strcmp(binding->name, name) != 0) WSAPP_Service_Unlock(binding->name);
    TXT_Strlcpy(binding->name, name, sizeof(binding->name));
    WSAPP_Service_SetDeliver(name, binding->deliver);
    // Stays empty without a plug, and SetRootDir then clears the root a former holder left.
    char root[LOCAL_INFO_PATH_SIZE] = "";
    if (plug) LOCAL_INFO_ExpandToConfPath(plug, "web/", root);
    WSAPP_Service_SetRootDir(name, root);
    WSAPP_Service_SetIndexPage(name, "/index.htm");
    return 0;
}

void WSAPP_Service_Unbind(WsServiceBinding *binding)
{
    if (!binding || !binding->name[0]) return;
    WSAPP_Service_Unlock(binding->name);
    // Makes a second Unbind do nothing, and lets a later Bind to the same name claim it again
    // instead of returning early.
    binding->name[0] = '\0';
}

// Writes each service as the commands that recreate it. The claim, deliver list, root and index
// page are not written; Bind sets them again.
int WSAPP_Service_Save(CmdSaveCtx *w)
{
    char quoted[1100];
    char line[512];
    for (NapID id = NO_GetNextID(g_svc, 0); id; id = NO_GetNextID(g_svc, id)) {
        auto *s = static_cast<WsService *>(NO_GetByID(g_svc, id));
        if (!s) continue;
        // Transient services are kept out of a saved file but still appear in other output.
        if ((s->flags & WSAPP_SVC_TRANSIENT) && CmdExp_SaveToFile(w)) continue;
        if (CmdExp_SaveEnterView(w, "service %s", NO_GetName(s)) == 0) {
            if (s->flags & WSAPP_SVC_WC_HIDE) CmdExp_SavePrint(w, "webcenter hide");
            if (s->flags & WSAPP_SVC_WC_READONLY) CmdExp_SavePrint(w, "webcenter readonly");
            const char *desc = WSAPP_Service_GetDescription(s);
            if (desc[0]) CmdExp_SavePrint(w, "description %s ", CmdExp_SaveQuote(desc, quoted, sizeof(quoted)));
            for (const WsServiceEntry &e : s->bindings) {
                if (!e.gateway[0]) continue;
                // n is the length so far and the place where the next option goes. Gateway g1 with
                // domain d and no vhost gives "bind gateway g1 domain d".
                int n = snprintf(line, sizeof(line), "bind gateway %s", e.gateway);
                if (e.vhost[0]) n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " vhost %s", e.vhost);
                if (e.domain[0]) snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " domain %s", e.domain);
                CmdExp_SavePrint(w, "%s", line);
            }
            if (s->enable == 1) CmdExp_SavePrint(w, "service enable");
        }
        CmdExp_SaveLeaveView(w);
    }
    return 0;
}

// --- commands ------------------------------------------------------------------

int WSAPP_ServiceCmd_EnterView(int argc, char **, CmdCtx *ctx)
{
    if (argc < 2) return RC_ERROR;
    const char *name = CmdExp_GetViewArg(ctx);
    // The lambda reports failure only when the service is neither found nor can be added; an
    // existing one is simply entered.
    return WSAPP_CmdUnderStoreLock([name] { return !_find(name) && !WSAPP_Service_Add(name); },
                                   "Create service failed.\r\n");
}

int WSAPP_ServiceCmd_NoService(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return RC_ERROR;
    const char *name = argv[2];
    bool found = false;
    int rc = 0;
    // Del returns 0 for a missing service too, so found is read under the same lock to tell the
    // cases apart. The lambda returns 0 because the messages are chosen below, from found and rc.
    WSAPP_CmdUnderStoreLock(
        [name, &found, &rc] {
            found = _find(name) != nullptr;
            rc = WSAPP_Service_Del(name);
            return 0;
        },
        nullptr);
    // A mistyped name must not pass for a removal, nor a service that stays.
    if (!found) return EXEC_SayNoSuch("service %s", name);
    if (rc == RC_REF_NOT_ZERO) {
        EXEC_Printf(" Service %s is kept: the web center or the users web API serves on it; bind that one to "
                    "another service (or no webapi bind ws-service in users-view) first.\r\n",
                    name);
        return ERR_FAIL(RC_REF_NOT_ZERO, name, kFile);
    }
    return rc;
}

int WSAPP_ServiceCmd_Description(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = CmdExp_GetViewArg(ctx);
    const bool clear = CmdExp_IsNoForm(argc, argv);
    // A bare "description" and the no form both pass empty text, which clears it.
    const char *text = !clear && argc > 1 ? argv[1] : "";
    return WSAPP_CmdUnderStoreLock([&] { return WSAPP_Service_SetDescription(name, text); }, "Operation failed.\r\n");
}

int WSAPP_ServiceCmd_BindGateway(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = CmdExp_GetViewArg(ctx);
    const bool unbind = CmdExp_IsNoForm(argc, argv);
    // [no] bind gateway G [vhost V] [domain D]: the options follow the name.
    int at = unbind ? 3 : 2;
    if (argc <= at) return RC_ERROR;
    const char *gateway = argv[at++];
    char vhost[WSAPP_NAME_MAX + 1] = "";
    const char *domain = "";
    // Takes keyword and value pairs in either order. Unknown keywords and a last keyword without a
    // value are ignored, and a repeated one overrides the earlier.
    for (; at + 1 < argc; at += 2) {
        if (strcmp(argv[at], "vhost") == 0) TXT_Strlcpy(vhost, argv[at + 1], sizeof(vhost));
        if (strcmp(argv[at], "domain") == 0) domain = argv[at + 1];
    }
    for (char *p = vhost; *p; p++) {
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.') {
            EXEC_Print("vhost error");
            return ERR_FAIL(RC_ERROR, "vhost error", kFile);
        }
    }
    return WSAPP_WithStoreWriteLock([&] {
        if (unbind) return WSAPP_Service_UnbindGateway(name, gateway, vhost, domain);
        return WSAPP_Service_BindGateway(name, gateway, vhost, domain);
    });
}

int WSAPP_ServiceCmd_Enable(int, char **, CmdCtx *ctx)
{
    const char *name = CmdExp_GetViewArg(ctx);
    return WSAPP_CmdUnderStoreLock([name] { return WSAPP_Service_Enable(name); }, "Start failed.\r\n");
}

int WSAPP_ServiceCmd_NoEnable(int, char **, CmdCtx *ctx)
{
    const char *name = CmdExp_GetViewArg(ctx);
    return WSAPP_CmdUnderStoreLock([name] { return WSAPP_Service_Disable(name); }, nullptr);
}

int WSAPP_ServiceCmd_WebCenterOpt(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = CmdExp_GetViewArg(ctx);
    const bool clear = CmdExp_IsNoForm(argc, argv);
    // The word is argv[1] in "webcenter hide" and argv[2] in "no webcenter hide". A missing one
    // stays nullptr and ends as RC_ERROR.
    const int at = clear ? 2 : 1;
    const char *word = argc > at ? argv[at] : nullptr;
    return WSAPP_CmdUnderStoreLock(
        [&] { return clear ? WSAPP_Service_ClearWebCenterOpt(name, word) : WSAPP_Service_SetWebCenterOpt(name, word); },
        "Operation failed.\r\n");
}

int WSAPP_ServiceCmd_ShowGateway(int, char **, CmdCtx *ctx)
{
    // Held until the last line is printed, since the entries are read in place. An unknown service
    // prints nothing and still returns 0.
    WSAPP_StoreReadLock();
    if (WsService *s = _find(CmdExp_GetViewArg(ctx))) {
        for (const WsServiceEntry &e : s->bindings) {
            if (!e.gateway[0]) continue;
            EXEC_Printf("Key:%s:%s:%s, Name:%s,VHost:%s,Domain:%s\r\n", e.gateway, e.vhost, e.domain, e.gateway,
                        e.vhost, e.domain);
        }
    }
    WSAPP_StoreUnlock();
    return 0;
}

int WSAPP_ServiceCmd_Show(int, char **, CmdCtx *)
{
    WSAPP_StoreReadLock();
    WSAPP_Service_Walk(
        [](WsService *s, void *) {
            EXEC_Printf(" Name:%s,Enable:%u,Description:%s\r\n", NO_GetName(s), static_cast<unsigned>(s->enable),
                        WSAPP_Service_GetDescription(s));
        },
        nullptr);
    WSAPP_StoreUnlock();
    return 0;
}
