// Web gateways: the named listening endpoints, each with its own web
// server instance, and their commands.
#include "acl/acl_app.h"
#include "apps/wsapp.h"
#include "base/err_utl.h"
#include "base/no_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/local_info.h"
#include "sys/self_cert.h"
#include "sys/socket_utl.h"
#include "sys/tls_utl.h"
#include "web/ws_event.h"
#include "web/ws_instance.h"
#include "web/ws_vhost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The name under which relative paths are expanded: certificate files, the generated self-signed
// certificate and the first web root of a new virtual host all go through
// LOCAL_INFO_ExpandToConfPath with it.
constexpr const char *kPlug = "ws";
constexpr uint64_t kIdGeneration = 0xFFFF0000u;
// Why an enabled gateway does not listen; not a setting, never saved.
constexpr const char *kDownKey = "Down";
// Why a listening TLS gateway's certificate files did not load, so that
// every handshake fails; not a setting either.
constexpr const char *kTlsDownKey = "TlsDown";

// The store of gateway records, made once by WSAPP_Gw_InitStore. A record holds the WsGateway
// fields, and its settings hang on it as key and text pairs, so a pointer taken from here is to be
// used only while the store lock is held.
NoStore *g_gw = nullptr;

// WSAPP_Gw_Add registers these with each new instance, in this order, and goes on when one cannot
// be registered. They are passed by name, so the spelling counts.
constexpr const char *kPlugs[] = {"WsCmd", "SetContext", "Context",     "Index",        "Deliver",
                                  "dweb",  "Static",     "ContentType", "ConectionType"};

// Null both for a null gateway and for a key that is not set, so the result of a failed look-up
// can be passed straight in. The webcenter options rely on the difference between unset and set.
const char *_value(WsGateway *gw, const char *key) { return gw ? NO_GetKeyValue(gw, key) : nullptr; }
// For settings where unset and empty mean the same; the result can be compared or printed without
// a null check.
const char *_text(WsGateway *gw, const char *key)
{
    const char *v = _value(gw, key);
    return v ? v : "";
}
// A null value is how callers clear a key. True means stored; the callers that clear ignore the
// result.
bool _set(WsGateway *gw, const char *key, const char *value) { return NO_SetKeyValue(g_gw, gw, key, value) == 0; }

// The gateway of the "ws-gateway" view the command runs in.
const char *_view_gateway(CmdCtx *ctx) { return CmdExp_GetViewArg(ctx); }

// Emptying the slot lets this run again on the same gateway without freeing twice, and makes
// WSAPP_Gw_GetTlsCtx answer null from then on.
void _free_tls(WsGateway *gw)
{
    if (gw->tls[0]) TlsUtl_FreeCtx(gw->tls[0]);
    gw->tls[0] = nullptr;
}

// Makes the directories of a key file's path, private to the daemon.
void _make_private_dirs(const char *path)
{
    char p[512];
    TXT_Strlcpy(p, path, sizeof(p));
    // The search starts after the first character, so the leading slash of an absolute path is
    // never cut to an empty name. For "/a/b/c.pem" it makes "/a" and "/a/b" and leaves the file
    // itself alone. Results are ignored, since a directory that exists already also makes mkdir
    // fail.
    for (char *s = strchr(p + 1, '/'); s; s = strchr(s + 1, '/')) {
        *s = '\0';
        (void)mkdir(p, 0700);
        *s = '/';
    }
}

// The gateway's certificate files: an absolute path as it is, a relative
// name in the plug directory (conf_dft/plug/ws/).
struct TlsPaths {
    // An empty path means that no such file is named; _tls_files_why skips it.
    char ca[LOCAL_INFO_PATH_SIZE] = "", cert[LOCAL_INFO_PATH_SIZE] = "", key[LOCAL_INFO_PATH_SIZE] = "";
};

// The buffer must hold LOCAL_INFO_PATH_SIZE bytes, since both branches write to it on that
// assumption.
void _tls_path(const char *file, char *out)
{
    if (file[0] == '/')
        TXT_Strlcpy(out, file, LOCAL_INFO_PATH_SIZE);
    else
        LOCAL_INFO_ExpandToConfPath(kPlug, file, out);
}

TlsPaths _tls_paths(WsGateway *gw)
{
    TlsPaths p;
    const char *ca = _value(gw, "CaCert");
    // The CA file is optional. Without this test an empty name would be expanded like a relative
    // one and then be taken for a file that was named.
    if (ca && ca[0]) _tls_path(ca, p.ca);
    _tls_path(_text(gw, "LocalCert"), p.cert);
    _tls_path(_text(gw, "KeyFile"), p.key);
    return p;
}

// Why files that did not load cannot be used: the first that cannot be
// read, with the system's reason, else their contents.
void _tls_files_why(const TlsPaths &p, char *out, size_t size)
{
    const struct {
        const char *what, *path;
    } files[] = {{"CA file", p.ca}, {"certificate file", p.cert}, {"key file", p.key}};
    // The order decides which file is blamed when several are unreadable: CA, then certificate,
    // then key. The reason is taken from errno straight after access fails, so no other call may
    // come between them.
    for (const auto &f : files) {
        if (f.path[0] && access(f.path, R_OK) != 0) {
            std::snprintf(out, size, "%s %s cannot be read: %s", f.what, f.path, strerror(errno));
            return;
        }
    }
    std::snprintf(out, size, "%s and %s are not a PEM certificate and its key", p.cert, p.key);
}

// Loads the gateway's files into ctx: 0, or -1 with the reason in why.
int _load_tls_files(WsGateway *gw, SSL_CTX *ctx, char *why, size_t size)
{
    const TlsPaths p = _tls_paths(gw);
    // The loader tells only that it failed, so the reason is worked out afterwards by looking at
    // the files again. On success the text in why is left untouched.
    if (TlsUtl_LoadCertFiles(ctx, p.ca, p.cert, p.key) == 0) return 0;
    _tls_files_why(p, why, size);
    return RC_ERROR;
}

// Puts a ready TLS context in the gateway's slot before WSAPP_Gw_Enable opens the listener. A
// plain gateway needs none and gets 0. The one failure reported is a context that cannot be
// created; files that do not load still give 0, with the reason kept under kTlsDownKey.
int _setup_tls(WsGateway *gw)
{
    const char *type = _text(gw, "Type");
    // The first letter tells "ssl" from "tcp", the same test by which WSAPP_Gw_SetType sets
    // WSAPP_GW_TLS; another type beginning with "s" would count as TLS in both places.
    if (type[0] != 's') return 0;
    SSL_CTX *ctx = TlsUtl_CreateCtx(0, 0);
    if (!ctx) {
        _free_tls(gw);
        return RC_ERROR;
    }
    const char *cert = _value(gw, "LocalCert");
    // Cleared before the files are tried, so a reason left by an earlier start cannot outlive
    // files that now load.
    _set(gw, kTlsDownKey, nullptr);
    if (cert && cert[0]) {
        // Files that fail to load still leave a listener; its handshakes
        // fail, which is said now and by "show gateway".
        char why[2 * LOCAL_INFO_PATH_SIZE + 64];
        if (_load_tls_files(gw, ctx, why, sizeof(why)) != 0) {
            EXEC_Printf(" TLS files cannot be used, every handshake will fail: %s.\r\n", why);
            _set(gw, kTlsDownKey, why);
        }
    } else {
        SelfCertParam param;
        SelfCert_GetDefaultParam(&param);
        char path[LOCAL_INFO_PATH_SIZE];
        // The expanded path replaces the default file only when it fits param.file whole, as a cut
        // path would name some other file. Otherwise the default from SelfCert_GetDefaultParam
        // stays. The directories are made before the path is put to use.
        if (LOCAL_INFO_ExpandToConfPath(kPlug, param.file, path) == 0 && strlen(path) < sizeof(param.file)) {
            TXT_Strlcpy(param.file, path, sizeof(param.file));
            _make_private_dirs(path);
        }
        (void)TlsUtl_UseSelfSignedCert(ctx, &param);
    }
    // The old context goes only now, when the new one is complete and can take its slot at once.
    _free_tls(gw);
    gw->tls[0] = ctx;
    return 0;
}

// Accepts 1 to WSAPP_NAME_MAX bytes. The bound matches WsServiceEntry.gateway, which has room for
// 63 bytes and the terminating NUL, so a bound service can hold the name uncut.
bool _valid_name(const char *name) { return name && name[0] && strlen(name) <= WSAPP_NAME_MAX; }

// The reference is given back by list name, so this must happen before the "IPACL" key that holds
// the name is cleared. Telling the master 0 ends the filtering, since 0 stands for no list. With
// no list held nothing is released.
void _unref_acl(WsGateway *gw)
{
    const char *list = _value(gw, "IPACL");
    if (list && list[0]) ACL_UnRef(0, 0, list);
    _set(gw, "IPACL", nullptr);
    WSAPP_MasterSetAcl(gw, 0);
}

// The order matters: WSAPP_MasterStopListen returns only once the listener is closed, and the TLS
// context is freed after that. Both reasons for being down are cleared too, so a disabled gateway
// reports none. WSAPP_GW_TLS stays, as it belongs to the type and not to the running state.
void _disable(WsGateway *gw)
{
    _set(gw, "Enable", nullptr);
    _set(gw, kDownKey, nullptr);
    _set(gw, kTlsDownKey, nullptr);
    gw->flags &= static_cast<uint8_t>(~(WSAPP_GW_ENABLED | WSAPP_GW_STARTED));
    WSAPP_MasterStopListen(gw);
    _free_tls(gw);
}

}  // namespace

// Calling it again keeps the existing store. When creation fails g_gw stays null, so a later call
// tries afresh.
int WSAPP_Gw_InitStore()
{
    if (g_gw) return 0;
    NapCreateInfo ci{nullptr, WSAPP_STORE_CAPACITY, sizeof(WsGateway)};
    g_gw = NO_Create(&ci);
    if (!g_gw) return RC_ERROR;
    NO_SetIDGeneration(g_gw, kIdGeneration);
    return 0;
}

WsGateway *WSAPP_Gw_Find(const char *name) { return static_cast<WsGateway *>(NO_Find(g_gw, name)); }
int WSAPP_Gw_Exists(const char *name) { return WSAPP_Gw_Find(name) ? 1 : 0; }
// Id 0 means no gateway and is answered without a look-up. Code that works outside the lock keeps
// the id, not the pointer, and gets null here once the gateway is gone.
WsGateway *WSAPP_Gw_GetById(NapID id) { return id ? static_cast<WsGateway *>(NO_GetByID(g_gw, id)) : nullptr; }
NapID WSAPP_Gw_GetId(WsGateway *gateway) { return gateway ? NO_GetID(g_gw, gateway) : 0; }
// Null covers several cases that the caller cannot tell apart: an unknown id, an index above 0, a
// plain gateway, and a TLS gateway that is not running.
ssl_ctx_st *WSAPP_Gw_GetTlsCtx(NapID id, uint32_t worker_index)
{
    WsGateway *gw = WSAPP_Gw_GetById(id);
    return gw && worker_index < 1 ? gw->tls[worker_index] : nullptr;
}
const char *WSAPP_Gw_GetName(WsGateway *gateway) { return gateway ? NO_GetName(gateway) : ""; }

const char *WSAPP_Gw_GetValue(WsGateway *gateway, const char *key)
{
    const char *v = _value(gateway, key);
    if (v) return v;
    for (const char *k : {"Type", "Description", "IP", "Port"}) {
        if (strcmp(k, key) == 0) return "";
    }
    return nullptr;
}

// A new gateway is plain TCP on port 80 and not enabled, so it listens nowhere until
// WSAPP_Gw_Enable runs.
WsGateway *WSAPP_Gw_Add(const char *name)
{
    if (!_valid_name(name)) return nullptr;
    auto *gw = static_cast<WsGateway *>(NO_Add(g_gw, name));
    if (!gw) return nullptr;
    // Set by hand because 0 is a valid descriptor. Flags, service count and TLS slot are not set
    // here, so the code counts on NO_Add handing out zeroed memory.
    gw->listen_fd = -1;
    gw->instance = WS_Instance_Create(WSAPP_HostOps());
    if (!gw->instance) {
        // The record is taken back, so that no gateway stays in the store without an instance; the
        // limit and debug commands use the instance without checking it.
        NO_Del(g_gw, gw);
        return nullptr;
    }
    for (const char *p : kPlugs) (void)WS_Event_RegPlug(gw->instance, p);
    _set(gw, "Type", "tcp");
    _set(gw, "Port", "80");
    return gw;
}

// An unknown name gives 0 just like a removal, so a caller that must tell them apart looks the
// name up first, as WSAPP_GwCmd_NoGateway does. The listener is stopped before the access list,
// the instance and at last the record are let go.
int WSAPP_Gw_Del(const char *name)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) return 0;
    // Tested before anything is changed, so a refused gateway keeps running as it was.
    // WSAPP_Gw_AddContext and WSAPP_Gw_DelContext keep this count.
    if (gw->services > 0) return RC_REF_NOT_ZERO;
    _disable(gw);
    _unref_acl(gw);
    WS_Instance_Unref(gw->instance);
    gw->instance = nullptr;
    NO_Del(g_gw, gw);
    return 0;
}

int WSAPP_Gw_Enable(const char *name)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) return RC_NOT_FOUND;
    // A gateway that is enabled but failed to start also returns here with 0. To try again it has
    // to be disabled first, as WSAPP_GwCmd_TypeSsl does.
    if (gw->flags & WSAPP_GW_ENABLED) return 0;
    // Marked as enabled before the start is tried. If TLS or the listener then fails, the wish
    // remains: "service enable" is still saved, and the status shows the gateway as enabled, not
    // started, with the reason.
    _set(gw, "Enable", "1");
    gw->flags |= WSAPP_GW_ENABLED;
    if (_setup_tls(gw) != 0) {
        _set(gw, kDownKey, "no TLS context");
        return RC_ERROR;
    }
    const char *ip_text = _value(gw, "IP");
    // With no address set the listener gets 0, which is any address. WSAPP_MasterListen expects
    // host order for both address and port.
    const uint32_t ip = ip_text && ip_text[0] ? IPv4_TextToHost(ip_text) : 0;
    const char *port_text = _value(gw, "Port");
    const auto port = static_cast<uint16_t>(port_text && port_text[0] ? strtoul(port_text, nullptr, 10) : 0);
    const int rc = WSAPP_MasterListen(gw, NO_GetID(g_gw, gw), ip, port);
    if (rc != 0) {
        // Without a listener nothing will use the context just built. The reason is then kept as
        // text for "show gateway", with a general one when the master gives none.
        _free_tls(gw);
        const char *why = WSAPP_MasterListenError();
        _set(gw, kDownKey, why[0] ? why : "cannot listen");
        return rc;
    }
    _set(gw, kDownKey, nullptr);
    // Set only once the listener is open. WSAPP_GW_ENABLED without this flag is therefore what
    // WSAPP_GwCmd_ShowStatus takes for a gateway that is down.
    gw->flags |= WSAPP_GW_STARTED;
    return 0;
}

int WSAPP_Gw_Disable(const char *name)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) return RC_ERROR;
    // The test is on enabled, not on started, so a gateway that never managed to listen is also
    // reset and can be enabled again. One that is already disabled gives 0.
    if (gw->flags & WSAPP_GW_ENABLED) _disable(gw);
    return 0;
}

int WSAPP_Gw_SetType(const char *name, const char *type)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw || !type) return RC_ERROR;
    if (strcmp(_text(gw, "Type"), type) == 0) return 0;
    if (!_set(gw, "Type", type)) return RC_NO_MEMORY;
    if (type[0] == 's') {
        gw->flags |= WSAPP_GW_TLS;
    } else {
        // Leaving TLS forgets the named files. Going from "ssl" to "tcp" and back to "ssl" thus
        // ends with no certificate named, and the next start uses a self-signed one.
        for (const char *k : {"CaCert", "LocalCert", "KeyFile"}) _set(gw, k, nullptr);
        gw->flags &= static_cast<uint8_t>(~WSAPP_GW_TLS);
    }
    return 0;
}

int WSAPP_Gw_SetTlsFiles(const char *name, const char *ca, const char *cert, const char *key)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) return RC_ERROR;
    // Each is saved as one plain word of the "type ssl" line.
    for (const char *v : {ca, cert, key}) {
        // A blank or a quote would split the saved line when it is read back, so "my cert.pem" is
        // refused. All three names are checked before the first is stored, so a refusal leaves the
        // old ones in place.
        if (v && (CmdExp_SaveCheckValue(v) != 0 || strpbrk(v, " \t\"'"))) return RC_BAD_PARAMS;
    }
    // A null name is stored as empty text and so replaces one set earlier.
    if (!_set(gw, "CaCert", ca ? ca : "") || !_set(gw, "LocalCert", cert ? cert : "") ||
        !_set(gw, "KeyFile", key ? key : ""))
        return RC_NO_MEMORY;
    return 0;
}

int WSAPP_Gw_SetIp(const char *name, const char *text)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) {
        EXEC_Print("There is not such gateway.\r\n");
        return RC_ERROR;
    }
    if (!text || !IPv4_IsDottedQuad(text)) return RC_BAD_PARAMS;
    const char *value = IPv4_TextToHost(text) == 0 ? "0.0.0.0" : text;
    if (strcmp(_text(gw, "IP"), value) == 0) return 0;
    if (!_set(gw, "IP", value)) {
        EXEC_Print("Memory limitted.\r\n");
        return RC_NO_MEMORY;
    }
    return 0;
}

int WSAPP_Gw_SetPort(const char *name, const char *text)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) {
        EXEC_Print("There is not such gateway.\r\n");
        return RC_ERROR;
    }
    const unsigned long port = text ? strtoul(text, nullptr, 10) : 0;
    if ((port & 0xFFFF) == 0) {
        EXEC_Print("The port is invalid.\r\n");
        return RC_BAD_PARAMS;
    }
    char value[16];
    // The number is written out afresh, so "0080" is stored as "80" and compares equal to a port
    // set as "80".
    snprintf(value, sizeof(value), "%lu", port & 0xFFFF);
    if (strcmp(_text(gw, "Port"), value) == 0) return 0;
    if (!_set(gw, "Port", value)) {
        EXEC_Print("Memory limitted.\r\n");
        return RC_NO_MEMORY;
    }
    return 0;
}

int WSAPP_Gw_SetDescription(const char *name, const char *text)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) return RC_ERROR;
    // The text must be fit for a configuration line, since WSAPP_Gw_Save writes it there. Empty
    // text needs no check: it clears the description, and nothing is saved for it.
    if (text && text[0] && CmdExp_SaveCheckValue(text) != 0) return RC_BAD_PARAMS;
    return _set(gw, "Description", text ? text : "") ? 0 : RC_NO_MEMORY;
}

// Maps the command word to its settings key; null for a missing or unknown word, which both
// callers turn into RC_ERROR. An option is on when its key is present, whatever the value.
static const char *_option_key(const char *word)
{
    if (!word) return nullptr;
    if (strcmp(word, "hide") == 0) return "WebCenterOptHide";
    if (strcmp(word, "readonly") == 0) return "WebCenterOptReadOnly";
    return nullptr;
}

int WSAPP_Gw_SetWebCenterOpt(const char *name, const char *word)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    const char *key = _option_key(word);
    if (!gw || !key) return RC_ERROR;
    return _set(gw, key, "1") ? 0 : RC_NO_MEMORY;
}

int WSAPP_Gw_ClearWebCenterOpt(const char *name, const char *word)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    const char *key = _option_key(word);
    if (!gw || !key) return RC_ERROR;
    _set(gw, key, nullptr);
    return 0;
}

int WSAPP_Gw_RefIpAcl(const char *name, const char *list)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw || !list) return RC_ERROR;
    const char *held = _value(gw, "IPACL");
    // Naming the list already held changes nothing; going on would release and take the reference
    // for no gain.
    if (held && strcmp(held, list) == 0) return 0;
    // The new list is looked up before the old one is released, so a mistyped name leaves the
    // present filter working. The id found is treated as a held reference, which later goes back
    // through _unref_acl.
    const uint32_t id = ACL_FindList(0, 0, list);
    if (id == 0) {
        EXEC_Print("The acl is not exist.\r\n");
        return RC_ERROR;
    }
    _unref_acl(gw);
    if (!_set(gw, "IPACL", list)) {
        // The name could not be stored, so _unref_acl would never find this reference; it is given
        // back by id here. The old list is already gone, and the gateway stays without a filter.
        ACL_UnRefID(0, 0, id);
        EXEC_Print("No memory.\r\n");
        return RC_ERROR;
    }
    WSAPP_MasterSetAcl(gw, id);
    return 0;
}

int WSAPP_Gw_UnrefIpAcl(const char *name)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (!gw) return RC_ERROR;
    _unref_acl(gw);
    return 0;
}

void WSAPP_Gw_SetDebug(const char *name, const char *word)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (gw && word) WS_Instance_DebugOn(gw->instance, word);
}

void WSAPP_Gw_ClearDebug(const char *name, const char *word)
{
    WsGateway *gw = WSAPP_Gw_Find(name);
    if (gw && word) WS_Instance_DebugOff(gw->instance, word);
}

void WSAPP_Gw_Walk(void (*fn)(WsGateway *gateway, void *user), void *user)
{
    // Steps by id, not by pointer, and looks up the next id only after fn has returned. An id
    // whose record cannot be found is skipped.
    for (NapID id = NO_GetNextID(g_gw, 0); id; id = NO_GetNextID(g_gw, id)) {
        if (auto *gw = static_cast<WsGateway *>(NO_GetByID(g_gw, id))) fn(gw, user);
    }
}

int WSAPP_Gw_CheckIpAcl(NapID gateway_id, int sock)
{
    // Takes the lock itself, so the caller must not hold it. Only the list id is copied under it;
    // the socket calls and the matching run after it is released.
    WSAPP_StoreReadLock();
    WsGateway *gw = WSAPP_Gw_GetById(gateway_id);
    const bool found = gw != nullptr;
    const auto acl = static_cast<uint32_t>(gw ? gw->acl_id : 0);
    WSAPP_StoreUnlock();
    // A gateway removed since the connection arrived refuses it, while an existing gateway without
    // a list admits everyone.
    if (!found) return 0;
    if (acl == 0) return 1;
    IPAclKey key{};
    key.fields = 15;
    // A connection whose addresses cannot be read cannot be matched, so it is refused.
    if (Socket_GetPeerAddrH(sock, &key.src_ip, &key.src_port) != 0) return 0;
    if (Socket_GetLocalAddrH(sock, &key.dst_ip, &key.dst_port) != 0) return 0;
    // A result of 2 admits the client; any other result refuses it.
    return ACL_Match(0, 0, acl, &key) == 2 ? 1 : 0;
}

// Creates the virtual host on first use, then one context in it for the domain. Null when the
// gateway is unknown, the domain is already taken on that host, or something cannot be created.
// WSAPP_Gw_DelContext undoes it.
WsContext *WSAPP_Gw_AddContext(const char *gateway, const char *vhost, const char *domain)
{
    WsGateway *gw = WSAPP_Gw_Find(gateway);
    if (!gw) return nullptr;
    const char *vname = vhost ? vhost : "";
    WsVhost *vh = WS_Vhost_Find(gw->instance, vname);
    if (!vh) {
        vh = WS_Vhost_Create(gw->instance, vname);
        if (!vh) return nullptr;
        // The default context is set up once, with the new virtual host; later contexts on the
        // same host leave it alone. When the configured path cannot be expanded, only the second
        // root is set.
        WsContext *def = WS_Vhost_GetDefaultContext(vh);
        char root[LOCAL_INFO_PATH_SIZE];
        if (LOCAL_INFO_ExpandToConfPath(kPlug, "web/", root) == 0) WS_Context_SetRoot1(def, root);
        WS_Context_SetRoot2(def, "web/");
        WS_Context_SetIndexPage(def, "/index.cgi");
    }
    const char *dname = domain && domain[0] ? domain : "[Anonymous]";
    if (WS_Context_Find(vh, dname)) return nullptr;
    WsContext *c = WS_Context_Create(vh, domain ? domain : "");
    if (!c) {
        // Keeps a virtual host made just above from staying behind with no context. One that
        // already serves other contexts has a count above 0 and stays.
        if (WS_Vhost_GetContextCount(vh) == 0) WS_Vhost_Delete(vh);
        return nullptr;
    }
    // From here on WSAPP_Gw_Del refuses to remove the gateway.
    gw->services++;
    return c;
}

void WSAPP_Gw_DelContext(const char *gateway, WsContext *context)
{
    if (!context) return;
    // Read before the context is deleted, as the context is the only way to its virtual host here.
    WsVhost *vh = WS_Context_GetVhost(context);
    WS_Context_Delete(context);
    if (vh && WS_Vhost_GetContextCount(vh) == 0) WS_Vhost_Delete(vh);
    WsGateway *gw = WSAPP_Gw_Find(gateway);
    // The count is unsigned: going below 0 would wrap to a huge number and the gateway could never
    // be deleted again.
    if (gw && gw->services > 0) gw->services--;
}

namespace {

// Only the bounds that differ from the defaults are written, so a saved
// configuration reads as it did before there were any.
void _save_limits(CmdSaveCtx *w, WsInstance *ins)
{
    const uint32_t total = ins->admit.max_total.load(), per_addr = ins->admit.max_per_addr.load();
    const uint32_t head = ins->head_timeout.load(), body = ins->body_timeout.load();
    if (total != WS_MAX_CONN_DEFAULT) CmdExp_SavePrint(w, "limit connection %u", total);
    if (per_addr != WS_MAX_CONN_PER_ADDR_DEFAULT) CmdExp_SavePrint(w, "limit connection per-address %u", per_addr);
    if (head != WS_HEAD_TIMEOUT_DEFAULT) CmdExp_SavePrint(w, "timeout head %u", head);
    if (body != WS_BODY_TIMEOUT_DEFAULT) CmdExp_SavePrint(w, "timeout body %u", body);
}

}  // namespace

int WSAPP_Gw_Save(CmdSaveCtx *w)
{
    char quoted[1100];
    for (NapID id = NO_GetNextID(g_gw, 0); id; id = NO_GetNextID(g_gw, id)) {
        auto *gw = static_cast<WsGateway *>(NO_GetByID(g_gw, id));
        if (!gw) continue;
        if (CmdExp_SaveEnterView(w, "gateway %s", NO_GetName(gw)) == 0) {
            if (_value(gw, "WebCenterOptHide")) CmdExp_SavePrint(w, "webcenter hide");
            if (_value(gw, "WebCenterOptReadOnly")) CmdExp_SavePrint(w, "webcenter readonly");
            if (gw->flags & WSAPP_GW_TLS) {
                const char *cert = _text(gw, "LocalCert"), *ca = _text(gw, "CaCert");
                // A CA is written only together with a certificate, the form "type ssl local L key
                // K ca C" that WSAPP_GwCmd_TypeSsl reads back. Without a certificate the bare
                // "type ssl" brings back the self-signed one.
                if (cert[0] && ca[0])
                    CmdExp_SavePrint(w, "type ssl local %s key %s ca %s", cert, _text(gw, "KeyFile"), ca);
                else if (cert[0])
                    CmdExp_SavePrint(w, "type ssl local %s key %s", cert, _text(gw, "KeyFile"));
                else
                    CmdExp_SavePrint(w, "type ssl");
            } else {
                CmdExp_SavePrint(w, "type tcp");
            }
            const char *desc = _text(gw, "Description");
            if (desc[0]) CmdExp_SavePrint(w, "description %s ", CmdExp_SaveQuote(desc, quoted, sizeof(quoted)));
            if (_text(gw, "IP")[0]) CmdExp_SavePrint(w, "ip address %s", _text(gw, "IP"));
            if (_text(gw, "Port")[0]) CmdExp_SavePrint(w, "port %s", _text(gw, "Port"));
            const char *acl = _text(gw, "IPACL");
            if (acl[0]) CmdExp_SavePrint(w, "filter ip-acl %s", acl);
            _save_limits(w, gw->instance);
            // Must stay the last line of the view. WSAPP_Gw_Enable reads type, address and port at
            // the moment it runs, so written earlier it would start a gateway meant for TLS on
            // port 443 as plain TCP on port 80. It depends on the enabled flag, so a gateway that
            // is down is saved as enabled too.
            if (gw->flags & WSAPP_GW_ENABLED) CmdExp_SavePrint(w, "service enable");
        }
        CmdExp_SaveLeaveView(w);
    }
    return 0;
}

// --- commands ------------------------------------------------------------------

int WSAPP_GwCmd_EnterView(int argc, char **, CmdCtx *ctx)
{
    if (argc < 2) return RC_ERROR;
    const char *name = CmdExp_GetViewArg(ctx);
    // Entering the view creates a gateway that does not exist yet. The expression is true, and the
    // message printed, only when it is neither found nor can be added; the command answers 0 in
    // each case.
    return WSAPP_CmdUnderStoreLock([name] { return !WSAPP_Gw_Find(name) && !WSAPP_Gw_Add(name); },
                                   " Operation failed.\r\n");
}

int WSAPP_GwCmd_NoGateway(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return RC_ERROR;
    const char *name = argv[2];
    bool found = false;
    int rc = 0, bound = 0;
    char service[WSAPP_NAME_MAX + 1] = "";
    WSAPP_CmdUnderStoreLock(
        [name, &found, &rc, &bound, &service] {
            found = WSAPP_Gw_Find(name) != nullptr;
            rc = WSAPP_Gw_Del(name);
            // Counted under the same lock as the refusal, so that number and name fit it. The name
            // is copied to a local buffer because the messages are printed after the lock is
            // released.
            if (rc == RC_REF_NOT_ZERO) bound = WSAPP_Service_BoundTo(name, service, sizeof(service));
            return 0;
        },
        nullptr);
    // A mistyped name must not pass for a removal, nor a gateway that stays.
    if (!found) return EXEC_SayNoSuch("gateway %s", name);
    if (rc == RC_REF_NOT_ZERO) {
        if (bound == 1)
            EXEC_Printf(" Gateway %s is kept: service %s binds it; unbind it first (no bind gateway %s in service "
                        "%s).\r\n",
                        name, service, name, service);
        else
            EXEC_Printf(" Gateway %s is kept: %d services bind it, %s among them; unbind each first (no bind gateway "
                        "%s in each service).\r\n",
                        name, bound, service, name);
        // Unlike the other changes made through WSAPP_CmdUnderStoreLock, a refused removal is
        // reported as the command's result.
        return ERR_FAIL(RC_REF_NOT_ZERO, name, "wsapp_gw.c");
    }
    return rc;
}

namespace {

// Files named at the command are tried at once: they take effect at the
// next enable, but a user who named a wrong one learns it now.
void _tell_tls_files(WsGateway *gw)
{
    // A context made only for this trial: it never reaches the gateway's slot and is freed below.
    // When none can be made the check is skipped without a word.
    SSL_CTX *ctx = gw ? TlsUtl_CreateCtx(0, 0) : nullptr;
    if (!ctx) return;
    char why[2 * LOCAL_INFO_PATH_SIZE + 64];
    if (_load_tls_files(gw, ctx, why, sizeof(why)) != 0) EXEC_Printf(" TLS files cannot be used: %s.\r\n", why);
    TlsUtl_FreeCtx(ctx);
}

}  // namespace

int WSAPP_GwCmd_TypeTcp(int, char **, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    return WSAPP_CmdUnderStoreLock([name] { return WSAPP_Gw_SetType(name, "tcp"); }, "Service is not exist.\r\n");
}

int WSAPP_GwCmd_TypeSsl(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    // The words are read in pairs from the third on: "type ssl local a.pem key a.key" gives 6
    // words, so the pairs start at 2 and 4. A bare "type ssl" leaves all three empty, which clears
    // names set before and selects the self-signed certificate.
    const char *cert = "", *key = "", *ca = "";
    // type ssl [local L key K [ca C]]
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "local") == 0) cert = argv[i + 1];
        if (strcmp(argv[i], "key") == 0) key = argv[i + 1];
        if (strcmp(argv[i], "ca") == 0) ca = argv[i + 1];
    }
    return WSAPP_CmdUnderStoreLock(
        [&] {
            if (WSAPP_Gw_SetType(name, "ssl") != 0 || WSAPP_Gw_SetTlsFiles(name, ca, cert, key) != 0) return 1;
            WsGateway *gw = WSAPP_Gw_Find(name);
            // A listener keeps the TLS context it started with: an enabled
            // gateway starts again, so that it serves the files just named
            // and "show gateway" tells about them, not the old ones.
            if (gw && (gw->flags & WSAPP_GW_ENABLED)) {
                // The disable is needed, since WSAPP_Gw_Enable does nothing for a gateway still
                // marked enabled. If the new start fails, the gateway stays enabled but down and
                // the command still answers 0.
                WSAPP_Gw_Disable(name);
                if (WSAPP_Gw_Enable(name) != 0) EXEC_Printf(" Gateway %s did not start again.\r\n", name);
            } else if (cert[0]) {
                // Only when a certificate is named; otherwise there are no files to try.
                _tell_tls_files(gw);
            }
            return 0;
        },
        "Operation failed.\r\n");
}

int WSAPP_GwCmd_ConfigIPAddress(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    const char *ip = argc > 2 ? argv[2] : nullptr;
    return WSAPP_CmdUnderStoreLock([&] { return WSAPP_Gw_SetIp(name, ip); }, "Operation failed.\r\n");
}

int WSAPP_GwCmd_ConfigPort(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    const char *port = argc > 1 ? argv[1] : nullptr;
    return WSAPP_CmdUnderStoreLock([&] { return WSAPP_Gw_SetPort(name, port); }, "Service is not exist.\r\n");
}

int WSAPP_GwCmd_RefIpAcl(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    const char *list = argc > 2 ? argv[2] : nullptr;
    return WSAPP_CmdUnderStoreLock([&] { return WSAPP_Gw_RefIpAcl(name, list); }, "Operation failed.\r\n");
}

int WSAPP_GwCmd_NoRefIpAcl(int, char **, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    return WSAPP_CmdUnderStoreLock([name] { return WSAPP_Gw_UnrefIpAcl(name); }, nullptr);
}

int WSAPP_GwCmd_Enable(int, char **, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    return WSAPP_CmdUnderStoreLock([name] { return WSAPP_Gw_Enable(name); }, "Operation failed.\r\n");
}

int WSAPP_GwCmd_NoEnable(int, char **, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    return WSAPP_CmdUnderStoreLock([name] { return WSAPP_Gw_Disable(name); }, nullptr);
}

int WSAPP_GwCmd_Description(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    // The "no" form stores an empty description and prints nothing if that fails.
    const bool clear = CmdExp_IsNoForm(argc, argv);
    const char *text = !clear && argc > 1 ? argv[1] : "";
    return WSAPP_CmdUnderStoreLock([&] { return WSAPP_Gw_SetDescription(name, text); },
                                   clear ? nullptr : "Operation failed.\r\n");
}

int WSAPP_GwCmd_WebCenterOpt(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    const bool clear = CmdExp_IsNoForm(argc, argv);
    // The "no" form has one more word in front: the option is word 1 of "webcenter hide" but word
    // 2 of "no webcenter hide".
    const int at = clear ? 2 : 1;
    const char *word = argc > at ? argv[at] : nullptr;
    return WSAPP_CmdUnderStoreLock(
        [&] { return clear ? WSAPP_Gw_ClearWebCenterOpt(name, word) : WSAPP_Gw_SetWebCenterOpt(name, word); },
        "Operation failed.\r\n");
}

int WSAPP_GwCmd_DebugWs(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    const char *word = argc > 2 ? argv[2] : nullptr;
    return WSAPP_WithStoreWriteLock([&] {
        WSAPP_Gw_SetDebug(name, word);
        return 0;
    });
}

int WSAPP_GwCmd_NoDebugWs(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    const char *word = argc > 3 ? argv[3] : nullptr;
    return WSAPP_WithStoreWriteLock([&] {
        WSAPP_Gw_ClearDebug(name, word);
        return 0;
    });
}

int WSAPP_GwCmd_Limit(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    // The number of words tells the two forms apart: "limit connection 100" has 3 and sets the
    // total, "limit connection per-address 5" has 4 and takes its number from the last.
    const bool per_addr = argc > 3;
    const char *text = per_addr ? argv[3] : argc > 2 ? argv[2] : nullptr;
    return WSAPP_CmdUnderStoreLock(
        [&]() -> int {
            WsGateway *gw = WSAPP_Gw_Find(name);
            uint32_t n = 0;
            // Zero is refused along with text that is not a number, so neither bound can be set to
            // 0.
            if (!gw || !text || TXT_AtouiWithCheck(text, &n) != 0 || n == 0) return RC_ERROR;
            // A lower bound refuses newcomers only; connections already
            // served keep their places.
            (per_addr ? gw->instance->admit.max_per_addr : gw->instance->admit.max_total).store(n);
            return 0;
        },
        "Operation failed.\r\n");
}

int WSAPP_GwCmd_Timeout(int argc, char **argv, CmdCtx *ctx)
{
    const char *name = _view_gateway(ctx);
    // Only "body" selects the body timeout; any other word falls to the head timeout.
    const char *which = argc > 1 ? argv[1] : "";
    const char *text = argc > 2 ? argv[2] : nullptr;
    return WSAPP_CmdUnderStoreLock(
        [&]() -> int {
            WsGateway *gw = WSAPP_Gw_Find(name);
            uint32_t n = 0;
            if (!gw || !text || TXT_AtouiWithCheck(text, &n) != 0 || n == 0) return RC_ERROR;
            // Taken by the next deadline armed; one already running keeps its end.
            (strcmp(which, "body") == 0 ? gw->instance->body_timeout : gw->instance->head_timeout).store(n);
            return 0;
        },
        "Operation failed.\r\n");
}

int WSAPP_GwCmd_ShowLimit(int, char **, CmdCtx *)
{
    WSAPP_StoreReadLock();
    WSAPP_Gw_Walk(
        [](WsGateway *gw, void *) {
            // The limits and counters are atomics read one after another while connections come
            // and go, so the figures in a line need not belong to the same instant.
            WsInstance *ins = gw->instance;
            EXEC_Printf(" Name:%s,MaxConnection:%u,MaxConnectionPerAddress:%u,HeadTimeout:%u,BodyTimeout:%u,"
                        "Connections:%u,Refused:%u,Reserved:%u,EvictedIdle:%u,EvictedSlow:%u\r\n",
                        NO_GetName(gw), ins->admit.max_total.load(), ins->admit.max_per_addr.load(),
                        ins->head_timeout.load(), ins->body_timeout.load(), WS_Admit_Count(ins),
                        ins->admit.refused.load(), WS_Admit_Reserved(ins->admit.max_total.load()),
                        ins->admit.evicted_idle.load(), ins->admit.evicted_slow.load());
        },
        nullptr);
    WSAPP_StoreUnlock();
    return 0;
}

int WSAPP_GwCmd_ShowStatus(int, char **, CmdCtx *)
{
    WSAPP_StoreReadLock();
    WSAPP_Gw_Walk(
        [](WsGateway *gw, void *) {
            EXEC_Printf(" Name:%s,Enable:%u,Start:%u,Type:%s,IP:%s,Port:%s,Description:%s\r\n", NO_GetName(gw),
                        (gw->flags & WSAPP_GW_ENABLED) ? 1u : 0u, (gw->flags & WSAPP_GW_STARTED) ? 1u : 0u,
                        _text(gw, "Type"), _text(gw, "IP"), _text(gw, "Port"), _text(gw, "Description"));
            // Enabled but not started: why it is down.
            if ((gw->flags & WSAPP_GW_ENABLED) && !(gw->flags & WSAPP_GW_STARTED) && _text(gw, kDownKey)[0])
                EXEC_Printf("  down: %s\r\n", _text(gw, kDownKey));
            // This needs the started flag while the reason above needs it unset, so at most one of
            // the two lines follows a gateway.
            if ((gw->flags & WSAPP_GW_STARTED) && _text(gw, kTlsDownKey)[0])
                EXEC_Printf("  handshakes fail: %s\r\n", _text(gw, kTlsDownKey));
        },
        nullptr);
    WSAPP_StoreUnlock();
    return 0;
}
