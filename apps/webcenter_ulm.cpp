#include "apps/webcenter_ulm.h"

#include "apps/localuser_core.h"
#include "apps/lumox_cmdbuf.h"
#include "apps/wsapp.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "sys/bcrypt.h"
#include "sys/http_head_parse.h"
#include "sys/mime_utl.h"
#include "sys/time_utl.h"
#include "transport/conn_utl.h"
#include "apps/lx_utl.h"
#include "apps/ulm_utl.h"
#include "web/ws_conn.h"
#include "web/ws_deliver.h"
#include "web/ws_guess.h"
#include "apps/ws_pwcheck.h"
#include "web/ws_trans.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char *kFile = "webcenter_ulm.c";
constexpr const char *kSuccess = "{\"result\":\"Success\"}";
constexpr const char *kFailed = "{\"error\":\"Failed\"}";
constexpr const char *kAuthFailed = "{\"error\":\"Fail\", \"reason\":\"Auth failed\"}";
constexpr const char *kFull = "{\"error\":\"Fail\", \"reason\":\"Reach the max user number\"}";
constexpr const char *kBusy = "{\"error\":\"Fail\", \"reason\":\"Busy, try again\"}";
constexpr uint32_t kStatusOk = 2;
// A handler result that ends the exchange without a reply.
constexpr int kNoReply = 2;

// Bindings change on command threads; the deliver list is built once.
constinit Mutex g_bind_lock = MUTEX_INITIALIZER;
WsServiceBinding g_ws;
WsServiceBinding g_inner;
WsDeliverList *g_deliver;

std::atomic<bool> g_need_login{false};

// The session table and the lock the worker and the commands share.
constinit Mutex g_ulm_lock = MUTEX_INITIALIZER;
UlmTable *g_ulm;

std::atomic<WebCenterRelayLookup> g_lookups[WEBCENTER_LOOKUPS];
constinit Mutex g_lookup_lock = MUTEX_INITIALIZER;

// Both ends of the server side of relay sessions that ended lately, kept
// by the loopback port the relay connected from: a port holds one
// connection at a time, so no number of sessions can push one out before
// its time. Relays add from their threads, the worker reads. The loopback
// end alone would also catch a local client that the system gave the same
// port for another server since.
struct EndedRelay {
    uint64_t at_ms;  // 0: none
    // A session from this port to another server (or from another loopback
    // address) still in its hold when this one took its place: any loopback
    // connection from the port counts as relayed, its client unknown, for as
    // long as that one would have.
    uint64_t other_at_ms;
    uint32_t ip;
    uint32_t server_ip;
    uint32_t client_ip;
    uint16_t server_port;
    uint16_t client_port;
};
// Ports in pages, each made when a session from one of its ports first ends,
// so that a quiet machine keeps a few kilobytes, not 65,536 records.
constexpr uint32_t kEndedPage = 256;
constexpr uint32_t kEndedPages = WEBCENTER_RELAY_ENDED / kEndedPage;
constinit Mutex g_ended_lock = MUTEX_INITIALIZER;
EndedRelay *g_ended[kEndedPages];
// A page that could not be made (no memory): every loopback connection from
// its ports counts as relayed until the newest session it lost would have
// expired (0: none), the rest of loopback unaffected.
uint64_t g_ended_lost_at[kEndedPages];
uint32_t g_ended_overflows;

std::atomic<int (*)(uint32_t, uint16_t)> g_is_listener{WSAPP_IsListenAddr};
std::atomic<uint64_t (*)(uint32_t, uint16_t)> g_drained_at{WSAPP_ListenDrainedAt};
std::atomic<uint64_t (*)()> g_clock{TM_GetMonoMs};

uint64_t _now() { return g_clock.load()(); }

// A session ended at at_ms to server ip:port is forgotten once its hold is
// over and that gateway has since found its queue empty: a connection still
// waiting there to be accepted would otherwise be taken for a local one,
// however long the gateway was busy.
bool _expired(uint64_t at_ms, uint32_t ip, uint16_t port, uint64_t now)
{
    if (at_ms == 0) return true;
    return now - at_ms >= WEBCENTER_RELAY_HOLD_MS && g_drained_at.load()(ip, port) > at_ms;
}

// The ended session of the connection from ip:port to local (zero when
// unknown): true, with its client in *client when not null and known.
bool _ended_session(uint32_t ip, uint16_t port, const sockaddr_in &local, sockaddr_in *client)
{
    const bool local_known = local.sin_addr.s_addr != 0 || local.sin_port != 0;
    const uint32_t host_port = ntohs(port);
    const uint64_t now = _now();
    MutexGuard guard(&g_ended_lock, __FILE_NAME__, __LINE__);
    // Expiry is measured against every gateway (port 0) where the server
    // is not known.
    uint64_t &lost = g_ended_lost_at[host_port / kEndedPage];
    if (lost != 0 && _expired(lost, 0, 0, now)) lost = 0;
    if (lost != 0) return true;
    const EndedRelay *page = g_ended[host_port / kEndedPage];
    if (!page) return false;
    const EndedRelay &e = page[host_port % kEndedPage];
    const bool same_ends =
        e.ip == ip && (!local_known || (e.server_ip == local.sin_addr.s_addr && e.server_port == local.sin_port));
    if (same_ends && !_expired(e.at_ms, e.server_ip, e.server_port, now)) {
        if (client) {
            *client = sockaddr_in{};
            client->sin_family = AF_INET;
            client->sin_addr.s_addr = e.client_ip;
            client->sin_port = e.client_port;
        }
        return true;
    }
    return e.other_at_ms != 0 && !_expired(e.other_at_ms, 0, 0, now);
}

// --- login checks off the worker -------------------------------------------

void *_pw_submit(int (*work)(void *), void (*done)(void *, int, int), void *arg)
{
    return WS_PwCheck_Submit(WS_PwCheck_GetDefault(), work, done, arg);
}
void _pw_drop(void *job) { WS_PwCheck_Drop(WS_PwCheck_GetDefault(), static_cast<WsPwJob *>(job)); }
constexpr WebCenterOffloadOps kPwCheckOps = {_pw_submit, _pw_drop};
std::atomic<const WebCenterOffloadOps *> g_offload{&kPwCheckOps};

enum { kNameMax = 127, kPasswordMax = 127 };

struct LoginJob {
    WsTrans *trans;
    void *handle;
    uint32_t address;  // the client's, for the guessing limits
    bool checked;      // the check ran (and was counted)
    char user[kNameMax + 1];
    char password[kPasswordMax + 1];
};

// Logins waiting for their check, by transaction; only the worker touches
// them, so no lock.
constexpr int kPendingMax = 2 * WS_PWCHECK_MAX_WAITING;
LoginJob *g_pending[kPendingMax];

bool _add_pending(LoginJob *job)
{
    for (auto &slot : g_pending)
        if (!slot) {
            slot = job;
            return true;
        }
    return false;
}

LoginJob *_take_pending(WsTrans *trans)
{
    for (auto &slot : g_pending)
        if (slot && slot->trans == trans) {
            LoginJob *job = slot;
            slot = nullptr;
            return job;
        }
    return nullptr;
}

void _free_job(LoginJob *job)
{
    BCRYPT_Clear(job, sizeof(*job));
    delete job;
}

// --- replies ------------------------------------------------------------------

int _reply(WsTrans *trans, const char *text) { return LX_WebReplyJson(trans, text, std::strlen(text)); }

const char *_param(MimeList *params, const char *name) { return params ? MIME_GetValue(params, name) : nullptr; }

// How a login check counts against its address and account.
int _guess_outcome(int check)
{
    if (check == LOCALUSER_OK) return WS_GUESS_PASSED;
    return check == LOCALUSER_BAD_PASSWORD ? WS_GUESS_FAILED : WS_GUESS_NO_ACCOUNT;
}

int _login_work(void *arg)
{
    auto *job = static_cast<LoginJob *>(arg);
    const int rc = LocalUser_Check(CMDEXP_TYPE_WEB, job->user, job->password);
    BCRYPT_Clear(job->password, sizeof(job->password));
    // Counted here, so that a guesser who hangs up after sending the
    // password still pays for the check.
    WS_Guess_End(WS_Guess_Default(), job->address, job->user, _guess_outcome(rc));
    job->checked = true;
    return rc;
}

// A login refused before any check: told why, so that a person knows to
// wait rather than doubt the password.
int _refuse(WsTrans *trans, int admit, uint32_t wait)
{
    if (admit != WS_GUESS_WAIT) return _reply(trans, kBusy);
    char text[128];
    std::snprintf(text, sizeof(text), "{\"error\":\"Fail\", \"reason\":\"Too many failed logins, wait %u s\"}",
                  static_cast<unsigned>(wait ? wait : 1));
    return _reply(trans, text);
}

// The answer of a checked login, on the worker.
int _login_answer(WsTrans *trans, const char *user, int check)
{
    if (check != LOCALUSER_OK) return _reply(trans, kAuthFailed);
    char cookie[ULM_KEY_LEN + 64];
    {
        MutexGuard guard(&g_ulm_lock, __FILE_NAME__, __LINE__);
        const uint32_t id = ULM_AddUser(g_ulm, user);
        const char *key = id ? ULM_GetSessionKey(g_ulm, id) : nullptr;
        if (!key) return _reply(trans, kFull);
        // Scripts on the page never see the key, and other sites' pages
        // cannot make the browser send it.
        std::snprintf(cookie, sizeof(cookie), "userid=%s; path=/; HttpOnly; SameSite=Strict", key);
    }
    const int rc = HTTP_SetHeadField(WS_Trans_GetRespHead(trans), "Set-Cookie", cookie);
    BCRYPT_Clear(cookie, sizeof(cookie));
    if (rc != 0) return RC_NO_MEMORY;
    return _reply(trans, kSuccess);
}

void _login_done(void *arg, int result, int dropped)
{
    auto *job = static_cast<LoginJob *>(arg);
    if (!job->checked) WS_Guess_End(WS_Guess_Default(), job->address, job->user, WS_GUESS_UNCHECKED);
    if (!dropped) {
        _take_pending(job->trans);
        WsTrans *trans = job->trans;
        WS_Conn_HoldTimeout(WS_Trans_GetConn(trans), 0);
        if (_login_answer(trans, job->user, result) != 0)
            WS_Trans_Close(trans);
        else
            WS_Trans_Resume(trans);
    }
    _free_job(job);
}

int _on_login(WsTrans *trans, uint32_t event)
{
    if (event == WS_EVENT_DESTORY) {
        // The connection ended before its check: the result is dropped.
        if (LoginJob *job = _take_pending(trans)) {
            const WebCenterOffloadOps *ops = g_offload.load(std::memory_order_acquire);
            if (ops) ops->drop(job->handle);
        }
        return 0;
    }
    if (event != WS_EVENT_RECV_BODY_OK) return 0;
    MimeList *params = WS_Trans_GetParams(trans);
    const char *user = _param(params, "UserName");
    const char *password = _param(params, "Password");
    if (!user || !user[0] || !password) return kNoReply;
    if (std::strlen(user) > kNameMax || std::strlen(password) > kPasswordMax) return _reply(trans, kAuthFailed);
    const uint32_t address = WS_Guess_Address(trans);
    uint32_t wait = 0;
    const int admit = WS_Guess_Begin(WS_Guess_Default(), address, user, &wait);
    if (admit != WS_GUESS_OK) return _refuse(trans, admit, wait) == 0 ? 0 : kNoReply;
    auto *job = new (std::nothrow) LoginJob{};
    if (!job) {
        WS_Guess_End(WS_Guess_Default(), address, user, WS_GUESS_UNCHECKED);
        return kNoReply;
    }
    job->trans = trans;
    job->address = address;
    TXT_Strlcpy(job->user, user, sizeof(job->user));
    TXT_Strlcpy(job->password, password, sizeof(job->password));
    const WebCenterOffloadOps *ops = g_offload.load(std::memory_order_acquire);
    if (!_add_pending(job)) {
        WS_Guess_End(WS_Guess_Default(), address, job->user, WS_GUESS_UNCHECKED);
        _free_job(job);
        return kNoReply;
    }
    job->handle = ops ? ops->submit(_login_work, _login_done, job) : nullptr;
    if (!job->handle) {
        // Every check slot is taken: closing costs nothing, queueing would.
        _take_pending(trans);
        WS_Guess_End(WS_Guess_Default(), address, job->user, WS_GUESS_UNCHECKED);
        _free_job(job);
        return kNoReply;
    }
    WS_Trans_Pause(trans);
    WS_Conn_HoldTimeout(WS_Trans_GetConn(trans), 1);
    return 0;
}

int _on_logout(WsTrans *trans, uint32_t event)
{
    if (event != WS_EVENT_RECV_BODY_OK) return 0;
    if (const uint32_t id = WebCenter_GetSession(trans)) {
        MutexGuard guard(&g_ulm_lock, __FILE_NAME__, __LINE__);
        _ULM_DelUser(g_ulm, id);
    }
    return _reply(trans, kSuccess) == 0 ? 0 : kNoReply;
}

int _on_checkonline(WsTrans *trans, uint32_t event)
{
    if (event != WS_EVENT_RECV_BODY_OK) return 0;
    return _reply(trans, WebCenter_IsAllowed(trans) ? kSuccess : kFailed) == 0 ? 0 : kNoReply;
}

bool _jsonp_name(const char *text)
{
    if (!text || !text[0]) return false;
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '$' || c == '.';
        if (!ok) return false;
    }
    return true;
}

int _on_checkserviceon(WsTrans *trans, uint32_t event)
{
    if (event != WS_EVENT_RECV_BODY_OK) return 0;
    const char *callback = _param(WS_Trans_GetQueryArgs(trans), "callback");
    // Anything but a plain name would be script text of the caller's choosing.
    if (!_jsonp_name(callback)) return 0;
    HttpHead *resp = WS_Trans_GetRespHead(trans);
    int rc = HTTP_SetNoCache(resp);
    rc |= HTTP_SetHeadField(resp, "Content-Type", "application/javascript");
    rc |= WS_Trans_AppendString(trans, callback);
    rc |= WS_Trans_AppendString(trans, "({\"result\":1})");
    if (rc != 0) return kNoReply;
    WS_Trans_EndBody(trans);
    WS_Trans_SetStatus(trans, kStatusOk, 0);
    return 0;
}

int _on_request(WsTrans *trans, uint32_t event)
{
    if (event != WS_EVENT_RECV_BODY_OK) return 0;
    if (!WebCenter_IsAllowed(trans)) {
        WS_Trans_Redirect(trans, "/index.htm");
        return 0;
    }
    LumoxReply reply;
    if (LUMOX_ReplyInit(&reply) != 0) return kNoReply;
    MimeList *params = WS_Trans_GetParams(trans);
    if (params && LUMOX_Run(params, &reply, CMDEXP_TYPE_WEB, WebCenter_GetSession(trans)) < 0) {
        LUMOX_ReplyFree(&reply);
        return kNoReply;
    }
    const char *text = LUMOX_ReplySerialize(&reply);
    const int rc = text ? LX_WebReplyJson(trans, text, reply.len) : RC_NO_MEMORY;
    LUMOX_ReplyFree(&reply);
    return rc == 0 ? 0 : kNoReply;
}

int _build_deliver()
{
    WsDeliverList *list = WS_Deliver_CreateList();
    if (!list) return RC_NO_MEMORY;
    struct Rule {
        const char *path;
        uint32_t flags;
        WsDeliverHandler handler;
    };
    static constexpr Rule kRules[] = {
        {"/login.cgi", WS_DELIVER_COLLECT_FORM, _on_login},
        {"/logout.cgi", WS_DELIVER_DROP_BODY, _on_logout},
        {"/checkonline.cgi", WS_DELIVER_DROP_BODY, _on_checkonline},
        {"/request.cgi", WS_DELIVER_COLLECT_FORM, _on_request},
        {"/checkserviceon.cgi", WS_DELIVER_COLLECT_FORM, _on_checkserviceon},
    };
    for (const auto &r : kRules) (void)WS_Deliver_AddRule(list, 100, WS_DELIVER_PATH, r.path, r.handler, r.flags);
    g_deliver = list;
    g_ws.deliver = list;
    g_inner.deliver = list;
    return 0;
}

// --- commands -----------------------------------------------------------------

int _bind(WsServiceBinding *binding, int argc, char **argv)
{
    if (argc < 1 || !argv || !argv[argc - 1]) return RC_ERROR;
    const char *name = argv[argc - 1];
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    if (std::strcmp(binding->name, name) == 0) return 0;
    if (CmdExp_SaveCheckValue(name) != 0 || WSAPP_Service_Bind(binding, name, WEBCENTER_PLUG_NAME) != 0) {
        EXEC_Print("bind ws service failed.\r\n");
        return RC_ERROR;
    }
    return 0;
}

const CmdFuncEntry kFuncs[] = {
    {"WebCenter_Save", CMD_FUNC(WebCenter_Save)},
    {"WebCenter_Cmd_BindInnerWsService", CMD_FUNC(WebCenter_Cmd_BindInnerWsService)},
    {"WebCenter_Cmd_BindWsService", CMD_FUNC(WebCenter_Cmd_BindWsService)},
    {"WebCenter_Cmd_NeedLogin", CMD_FUNC(WebCenter_Cmd_NeedLogin)},
    {"WebCenter_Cmd_ShowStatus", CMD_FUNC(WebCenter_Cmd_ShowStatus)},
    {nullptr, nullptr},
};

constexpr const char kText[] =
    "# The web center\r\n"
    "view, config-view, webcenter-view(Enter the webcenter view), webcenter-view, NULL\r\n"
    "save, webcenter-view, WebCenter_Save\r\n"
    "cmd, webcenter-view, bind(Serve the web center on a ws service) ws-service %STRING<1-63>(ws service), "
    "WebCenter_Cmd_BindWsService\r\n"
    "cmd, webcenter-view, bind inner-ws-service %STRING<1-63>(ws service), WebCenter_Cmd_BindInnerWsService\r\n"
    "cmd, webcenter-view, [no] need(Ask web users to log in) login, WebCenter_Cmd_NeedLogin\r\n"
    "cmd, webcenter-view, show status(The web center's bindings), WebCenter_Cmd_ShowStatus\r\n";

}  // namespace

extern "C" int WebCenter_Init(void)
{
    CMD_CFG_RegFuncTable(kFuncs);
    if (auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kText), kFile, __LINE__))) {
        std::memcpy(copy, kText, sizeof(kText));
        CMD_CFG_RegCmdText(copy, nullptr, WEBCENTER_SAVE_DIR, WEBCENTER_PLUG_NAME);
        MEM_Free(copy, kFile, __LINE__);
    }
    if (!g_deliver) (void)_build_deliver();
    MutexGuard guard(&g_ulm_lock, __FILE_NAME__, __LINE__);
    if (!g_ulm) g_ulm = ULM_Create(WEBCENTER_SESSIONS);
    WSAPP_SetRelayed(WebCenter_RelayClient);
    return 0;
}

extern "C" int WebCenter_Save(CmdSaveCtx *writer)
{
    char quoted[WSAPP_NAME_MAX + 3];
    {
        MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
        if (g_inner.name[0] && CmdExp_SaveQuote(g_inner.name, quoted, sizeof(quoted)))
            CmdExp_SavePrint(writer, "bind inner-ws-service %s", quoted);
        if (g_ws.name[0] && CmdExp_SaveQuote(g_ws.name, quoted, sizeof(quoted)))
            CmdExp_SavePrint(writer, "bind ws-service %s", quoted);
    }
    if (g_need_login.load(std::memory_order_relaxed)) CmdExp_SavePrint(writer, "need login");
    return 0;
}

extern "C" int WebCenter_Cmd_BindWsService(int argc, char **argv, CmdCtx *) { return _bind(&g_ws, argc, argv); }

extern "C" int WebCenter_Cmd_BindInnerWsService(int argc, char **argv, CmdCtx *) { return _bind(&g_inner, argc, argv); }

extern "C" int WebCenter_Cmd_NeedLogin(int argc, char **argv, CmdCtx *)
{
    const bool no = argc > 0 && argv && argv[0] && std::strcmp(argv[0], "no") == 0;
    g_need_login.store(!no, std::memory_order_relaxed);
    return 0;
}

extern "C" int WebCenter_Cmd_ShowStatus(int, char **, CmdCtx *)
{
    {
        MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
        if (g_ws.name[0]) EXEC_Printf("WsService:%s\r\n", g_ws.name);
    }
    if (g_need_login.load(std::memory_order_relaxed)) EXEC_Print("NeedLogin:true");
    return 0;
}

uint32_t WebCenter_GetSession(WsTrans *trans)
{
    const char *key = trans ? _param(WS_Trans_GetCookies(trans), "userid") : nullptr;
    if (!key) return 0;
    MutexGuard guard(&g_ulm_lock, __FILE_NAME__, __LINE__);
    return g_ulm ? ULM_FindBySessionKey(g_ulm, key) : 0;
}

int WebCenter_IsAllowed(WsTrans *trans)
{
    if (!trans) return 0;
    if (g_need_login.load(std::memory_order_relaxed)) return WebCenter_GetSession(trans) != 0;
    WsConn *conn = WS_Trans_GetConn(trans);
    sockaddr_in peer;
    std::memcpy(&peer, WS_Conn_GetPeerAddr(conn), sizeof(peer));
    if (WS_Conn_IsRelayed(conn)) return 0;
    if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) return 0;
    // The gateway's own side of the connection, where the host can tell it.
    sockaddr_in local{};
    if (WS_Conn_GetHostConn(conn) && WS_Conn_GetInstance(conn)->ops.SetEvent == WSAPP_HostOps()->SetEvent) {
        socklen_t len = sizeof(local);
        const int fd = CONN_GetFd(static_cast<Conn *>(WS_Conn_GetHostConn(conn)));
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) local = sockaddr_in{};
    }
    return WebCenter_RelayClient(&peer, &local, nullptr) ? 0 : 1;
}

int WebCenter_RelayClient(const sockaddr_in *peer, const sockaddr_in *local, sockaddr_in *client)
{
    if (!peer || !local) return 0;
    for (auto &slot : g_lookups) {
        WebCenterRelayLookup fn = slot.load(std::memory_order_acquire);
        if (fn && fn(peer->sin_addr.s_addr, peer->sin_port, local->sin_addr.s_addr, local->sin_port, client)) return 1;
    }
    return _ended_session(peer->sin_addr.s_addr, peer->sin_port, *local, client) ? 1 : 0;
}

WsDeliverList *WebCenter_GetDeliverList() { return g_deliver; }

int WebCenter_RegRelayLookup(WebCenterRelayLookup fn)
{
    if (!fn) return RC_NULL_PARAM;
    MutexGuard guard(&g_lookup_lock, __FILE_NAME__, __LINE__);
    for (auto &slot : g_lookups)
        if (slot.load() == fn) return RC_ALREADY_EXIST;
    for (auto &slot : g_lookups)
        if (!slot.load()) {
            slot.store(fn, std::memory_order_release);
            return 0;
        }
    return RC_FULL;
}

void WebCenter_UnregRelayLookup(WebCenterRelayLookup fn)
{
    MutexGuard guard(&g_lookup_lock, __FILE_NAME__, __LINE__);
    for (auto &slot : g_lookups)
        if (fn && slot.load() == fn) slot.store(nullptr, std::memory_order_release);
}

void WebCenter_RelayEnded(uint32_t ip, uint16_t port, uint32_t server_ip, uint16_t server_port, uint32_t client_ip,
                          uint16_t client_port)
{
    // Only loopback clients are ever served without a login, and only by a
    // web gateway: sessions to other services must not fill the record.
    if ((ntohl(ip) >> 24) != 127 || !g_is_listener.load()(server_ip, server_port)) return;
    uint64_t at = _now();
    if (at == 0) at = 1;
    const uint32_t host_port = ntohs(port);
    MutexGuard guard(&g_ended_lock, __FILE_NAME__, __LINE__);
    EndedRelay *&page = g_ended[host_port / kEndedPage];
    if (!page) page = static_cast<EndedRelay *>(std::calloc(kEndedPage, sizeof(EndedRelay)));
    if (!page) {
        // Forgetting a session still in its hold would let its request pass
        // as local: the ports of this page stay relayed as long as it would.
        g_ended_lost_at[host_port / kEndedPage] = at;
        ++g_ended_overflows;
        return;
    }
    EndedRelay &slot = page[host_port % kEndedPage];
    const bool same_ends = slot.ip == ip && slot.server_ip == server_ip && slot.server_port == server_port;
    if (slot.at_ms != 0 && !same_ends && !_expired(slot.at_ms, slot.server_ip, slot.server_port, at)) {
        if (slot.at_ms > slot.other_at_ms) slot.other_at_ms = slot.at_ms;
        ++g_ended_overflows;
    }
    slot.at_ms = at;
    slot.ip = ip;
    slot.server_ip = server_ip;
    slot.server_port = server_port;
    slot.client_ip = client_ip;
    slot.client_port = client_port;
}

uint32_t WebCenter_RelayEndedOverflows()
{
    MutexGuard guard(&g_ended_lock, __FILE_NAME__, __LINE__);
    return g_ended_overflows;
}

void WebCenter_SetListenCheck(int (*is_listener)(uint32_t, uint16_t))
{
    g_is_listener.store(is_listener ? is_listener : WSAPP_IsListenAddr);
}

void WebCenter_SetDrainCheck(uint64_t (*drained_at)(uint32_t, uint16_t))
{
    g_drained_at.store(drained_at ? drained_at : WSAPP_ListenDrainedAt);
}

void WebCenter_SetClock(uint64_t (*now_ms)()) { g_clock.store(now_ms ? now_ms : TM_GetMonoMs); }

void WebCenter_SetOffload(const WebCenterOffloadOps *ops)
{
    g_offload.store(ops ? ops : &kPwCheckOps, std::memory_order_release);
}

void WebCenter_Reset()
{
    {
        MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
        g_ws.name[0] = '\0';
        g_inner.name[0] = '\0';
    }
    g_need_login.store(false);
    {
        MutexGuard guard(&g_ended_lock, __FILE_NAME__, __LINE__);
        for (EndedRelay *&page : g_ended) {
            std::free(page);
            page = nullptr;
        }
        std::memset(g_ended_lost_at, 0, sizeof(g_ended_lost_at));
        g_ended_overflows = 0;
    }
    MutexGuard guard(&g_ulm_lock, __FILE_NAME__, __LINE__);
    if (g_ulm) ULM_DelAllUsers(g_ulm);
}
