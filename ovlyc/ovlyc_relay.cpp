#include "ovlyc/ovlyc_relay.h"

#include "acl/list_rule.h"
#include "apps/users_dc.h"
#include "apps/ws_pwcheck.h"
#include "apps/webcenter_ulm.h"
#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_acl.h"
#include "ovlyc/ovlyc_bwlist.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_webrule.h"
#include "sys/base64.h"
#include "sys/bcrypt.h"
#include "sys/http_head_parse.h"
#include "sys/http_head_raw.h"
#include "sys/tls_hello.h"
#include "transport/kcp_conn.h"
#include "transport/kcp_ctx.h"
#include "transport/netend_relay.h"
#include "transport/utcp_stack.h"
#include "transport/vs_utl.h"
#include "web/ws_guess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint64_t kFeatureStatic = 4;
constexpr uint64_t kFeatureHostFwd = 0x20;
constexpr uint32_t kLoopback = 0x7F000001u;  // host order
constexpr char k401[] =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Basic realm=\"basic\"\r\n\r\n";
static_assert(sizeof(k401) - 1 == 87, "the 401 reply is 87 bytes");
constexpr uint32_t kHostMax = 256;
constexpr uint32_t kAuthzMax = 64;  // Base64 of a user and password checked against the store
// Room the node cipher may pad into behind a segment.
constexpr uint32_t kCipherTail = 16;

KcpCtx g_kcp;
UtcpStack g_utcp;
Nerelay g_nerelay;
VsTable g_vs;
bool g_kcp_up, g_utcp_up, g_nerelay_up, g_started;
// Set once the listeners are open: the link layer's inputs reach the
// context and the stack only from then on.
std::atomic<bool> g_taking_input{false};

// Segments are only sent from "ovlyc_main", one at a time.
uint8_t g_kcp_buf[OVLYC_KCP_HEADROOM + OVLYC_KCP_SEG_MAX + kCipherTail];

// ---- Glue ------------------------------------------------------------------

int _ovlyc_kcp_output(const void *data, int len, KcpConn *conn, void *user)
{
    if (len < 0 || static_cast<uint32_t>(len) > OVLYC_KCP_SEG_MAX) return RC_ERROR;
    uint32_t ip;
    uint16_t port;
    if (conn) {
        ip = KCP_GetPeerIp(conn);
        port = KCP_GetPeerPort(conn);
    } else {
        const auto *to = static_cast<const KcpAddr *>(user);
        if (!to) return RC_ERROR;
        ip = to->ip;
        port = to->port;
    }
    std::memcpy(g_kcp_buf + OVLYC_KCP_HEADROOM, data, static_cast<uint32_t>(len));
    VBuf vb{sizeof(g_kcp_buf), static_cast<uint64_t>(len), OVLYC_KCP_HEADROOM, 0, g_kcp_buf};
    OVLYC_LINK_SendKcp(ip, port, &vb);
    return 0;
}

int _kcp_tick()
{
    if (g_kcp_up) KCPCTX_Update(&g_kcp);
    return 0;
}

int _utcp_tick()
{
    if (g_utcp_up) UTCP_Tick(&g_utcp);
    return 0;
}

// The inner packet goes back to the public node that sent the connection's
// last input, which the routing words recorded.
int _ovlyc_utcp_output(UtcpStack *, MBuf *pkt, UtcpHandle *, int, uint32_t route_low, uint32_t route_high)
{
    const uint32_t n = MBUF_GetLength(pkt);
    VBuf vb{};
    vb.flags = 0;
    // Head room for the link header and its option, tail room for the cipher.
    const uint32_t cap = OVLYC_KCP_HEADROOM + n + kCipherTail;
    vb.block = static_cast<uint8_t *>(::operator new(cap, std::nothrow));
    if (!vb.block) {
        MBUF_Free(pkt);
        return RC_NO_MEMORY;
    }
    vb.capacity = cap;
    vb.offset = OVLYC_KCP_HEADROOM;
    vb.length = n;
    MBUF_CopyFromMbufToBuf(pkt, 0, n, vb.block + OVLYC_KCP_HEADROOM);
    MBUF_Free(pkt);
    int rc = OVLYC_LINK_SendInner(route_high, static_cast<uint16_t>(route_low >> 16), &vb);
    // The link layer may have grown the block; whatever it holds is ours.
    if (vb.block) ::operator delete(vb.block);
    return rc;
}

// ---- Checks ------------------------------------------------------------------

// The addresses of the outside user are in network order; the lists take
// host order.
const char *_list_refusal(uint32_t client)
{
    if (OVLYC_BLIST_Match(ntohl(client)) == 1) return "Black list: no access permission";
    if (OVLYC_WLIST_Match(ntohl(client)) == 0) return "White list: no access permission";
    return nullptr;
}

bool _door_open(uint32_t client, uint32_t bit)
{
    return !(OVLYC_DOOR_GetFlags() & bit) || OVLYC_KnockDoor_Check(client) == 1;
}

void _discard_input(Netend *ne) { VBUF_SetDataLength(&ne->in, 0); }

// Writes the refusal reply; the session ends once it is flushed.
int _refuse(NerelaySession *s, const char *msg)
{
    char reply[OVLYC_RELAY_REPLY_MAX];
    int n = ovlyc_relay_refusal(msg, reply, sizeof(reply));
    if (n > 0) _netend_write(&s->client, reply, n, 0);
    NETEND_Close(&s->server);
    _discard_input(&s->client);
    return 1;
}

bool _acl_permits(uint32_t client, uint32_t server, uint16_t cport, uint16_t sport)
{
    return _ovlyc_acl_match_input(IPPROTO_TCP, client, server, cport, sport) == ACL_PERMIT;
}

bool _hostfwd_announced() { return ovlyc_hostfwd_announced() != 0; }

// A target a public node names must be one this client published.
bool _target_published(uint32_t ip, uint16_t port)
{
    if (ip == 0) return false;
    if (_hostfwd_announced() && ip == OVLYC_HOSTFWD_GetTarget()) return true;
    OvlycPortRule r;
    for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++) {
        if (OVLYC_TCPRULE_Get(i, &r) != 0) continue;
        if ((r.flags & OVLYC_RULE_F_ENABLED) && r.target.addr == ip && htons(r.target_port) == port) return true;
    }
    return false;
}

int _acl_or_refuse(NerelaySession *s)
{
    if (_acl_permits(s->client_ip, s->server_ip, s->client_port, s->server_port)) return 0;
    OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ACL, "ACL drop the relay connection %pI4:%u -> %pI4:%u \r\n",
                &s->client_ip, static_cast<unsigned>(ntohs(s->client_port)), &s->server_ip,
                static_cast<unsigned>(ntohs(s->server_port)));
    return _refuse(s, "ACL: no access permission");
}

int _accept_utcp(NerelaySession *s)
{
    const uint8_t selector = static_cast<uint8_t>(UTCP_GetTag(static_cast<UtcpHandle *>(s->client.handle)));
    if (selector <= 2) {
        const uint32_t target = _hostfwd_announced() ? OVLYC_HOSTFWD_GetTarget() : 0;
        if (!target) return RC_ERROR;
        s->server_ip = target;
        s->server_port = s->client_local_port;
    } else if (selector == 3) {
        OvlycPortRule r;
        if (OVLYC_TCPRULE_FindByPublicPort(s->client_local_port, &r) != 0 || r.target.addr == 0) return RC_ERROR;
        s->server_ip = r.target.addr;
        s->server_port = htons(r.target_port);
    } else {
        return RC_ERROR;
    }
    if (s->server_port == 0) return 0;
    return _acl_or_refuse(s);
}

// The TLS hop from "kssl" arrives from loopback: the checks must see the
// outside user of the session that opened it.
void _take_outside_user(NerelaySession *s)
{
    const uint32_t lo = htonl(kLoopback);
    if (s->client_ip != lo) return;
    NerelaySession *outer = NERELAY_FindSession(&g_nerelay, lo, lo, s->client_port, s->client_local_port);
    if (outer && outer != s) {
        s->client_ip = outer->client_ip;
        s->client_port = outer->client_port;
    }
}

int _accepted(NerelaySession *s)
{
    // From the accept on, or the lists would judge loopback and a white
    // list would shut every user out of the rules decrypted here.
    if (s->vs && s->vs->type == VS_TYPE_SSL) _take_outside_user(s);
    if (const char *m = _list_refusal(s->client_ip)) return _refuse(s, m);
    if (s->client.kind == NETEND_KIND_UTCP) return _accept_utcp(s);
    if (s->server_ip == 0 || s->server_port == 0) return 0;
    // Connect data naming a direct target.
    if (!_target_published(s->server_ip, s->server_port)) return RC_NO_PERMIT;
    if (!_door_open(s->client_ip, OVLYC_DOOR_P)) return _refuse(s, "Door: no access permission");
    return _acl_or_refuse(s);
}

// ---- Basic authentication ------------------------------------------------

// Every check of a rule's secret goes through the process's guessing limits
// (per client address and per account, with growing waits), as web-center
// logins do. A rule's own credential is compared here in constant time; a
// group member's password is checked with bcrypt, which costs a quarter of a
// second on a PC and seconds on a router, so it runs on a check thread while
// the session waits: "ovlyc_main" carries every tunnel packet.

constexpr char kBusy[] = "Busy, try again";

// One group check for one session; the table and the fields other than the
// check's own are touched on "ovlyc_main" only.
struct BasicJob {
    NerelaySession *s;  // null once the session has ended
    void *handle;
    uint32_t client;
    bool checked;  // the check ran (and was counted)
    bool done;
    int result;  // 1: the password is right and the user in the group
    uint32_t authz_len;
    char authz[kAuthzMax + 6];  // the value checked, to know its request again
    char user[kAuthzMax];
    char password[kAuthzMax];
    char group[sizeof(OvlycWebRule::group)];
};
BasicJob *g_jobs[2 * WS_PWCHECK_MAX_WAITING];

WsPwCheck *g_checker;
void *_pw_submit(int (*work)(void *), void (*done)(void *, int, int), void *arg)
{
    return WS_PwCheck_Submit(g_checker, work, done, arg);
}
void _pw_drop(void *job) { WS_PwCheck_Drop(g_checker, static_cast<WsPwJob *>(job)); }
constexpr OvlycRelayOffload kChecker = {_pw_submit, _pw_drop, NERELAY_Reselect};
const OvlycRelayOffload *g_offload = &kChecker;

BasicJob *_find_job(const NerelaySession *s)
{
    for (BasicJob *job : g_jobs)
        if (job && job->s == s) return job;
    return nullptr;
}

bool _add_job(BasicJob *job)
{
    for (auto &slot : g_jobs)
        if (!slot) {
            slot = job;
            return true;
        }
    return false;
}

void _take_job(const BasicJob *job)
{
    for (auto &slot : g_jobs)
        if (slot == job) slot = nullptr;
}

void _free_job(BasicJob *job)
{
    BCRYPT_Clear(job, sizeof(*job));
    delete job;
}

int _basic_work(void *arg)
{
    auto *job = static_cast<BasicJob *>(arg);
    const bool right = USERS_CheckPassword(job->user, job->password) == 1;
    BCRYPT_Clear(job->password, sizeof(job->password));
    // Counted here, so that a guesser who hangs up at once still pays.
    WS_Guess_End(WS_Guess_Default(), job->client, job->user, right ? WS_GUESS_PASSED : WS_GUESS_FAILED);
    job->checked = true;
    return right && USERS_CheckGroup(job->user, job->group) == 1;
}

void _basic_done(void *arg, int result, int dropped)
{
    auto *job = static_cast<BasicJob *>(arg);
    if (!job->checked) WS_Guess_End(WS_Guess_Default(), job->client, job->user, WS_GUESS_UNCHECKED);
    // A session that ended first has taken its job off the table.
    if (dropped || !job->s) {
        _free_job(job);
        return;
    }
    job->done = true;
    job->result = result;
    if (g_offload->resume) g_offload->resume(job->s);
}

// The session ended: its check's answer goes nowhere.
void _drop_job(NerelaySession *s)
{
    BasicJob *job = _find_job(s);
    if (!job) return;
    _take_job(job);
    job->s = nullptr;
    if (job->done)
        _free_job(job);
    else
        g_offload->drop(job->handle);
}

// The user and password of a Basic value; false when it holds no colon or
// is too long to be checked.
bool _decode(const char *b64, uint32_t len, char *user, char *password)
{
    if (len == 0 || len >= kAuthzMax) return false;
    uint8_t plain[kAuthzMax];
    const int n = BASE64_Decode(b64, static_cast<int>(len), plain);
    bool ok = false;
    if (n > 0) {
        plain[n] = 0;
        char *text = reinterpret_cast<char *>(plain);
        char *colon = std::strlen(text) == static_cast<size_t>(n) ? std::strchr(text, ':') : nullptr;
        if (colon && colon != text) {
            *colon = 0;
            TXT_Strlcpy(user, text, kAuthzMax);
            TXT_Strlcpy(password, colon + 1, kAuthzMax);
            ok = true;
        }
    }
    BCRYPT_Clear(plain, sizeof(plain));
    return ok;
}

int _unauthorized(NerelaySession *s)
{
    // The connection stays: its next request is checked afresh.
    _netend_write(&s->client, k401, sizeof(k401) - 1, 0);
    _discard_input(&s->client);
    return 1;
}

// A check the limits refused, or one with no place to run: told why, so
// that a person knows to wait rather than doubt the password. As after a
// 401, the connection stays for its next request.
int _refuse_guess(NerelaySession *s, int admit, uint32_t wait)
{
    char text[64];
    if (admit == WS_GUESS_WAIT)
        std::snprintf(text, sizeof(text), "Too many failed logins, wait %u s", static_cast<unsigned>(wait ? wait : 1));
    else
        std::snprintf(text, sizeof(text), "%s", kBusy);
    char reply[OVLYC_RELAY_REPLY_MAX];
    const int n = ovlyc_relay_refusal(text, reply, sizeof(reply));
    if (n > 0) _netend_write(&s->client, reply, n, 0);
    _discard_input(&s->client);
    return 1;
}

// Queues the group check of the session's request; 1 (the session waits).
int _submit_group_check(NerelaySession *s, const OvlycWebRule *rule, const char *value, uint32_t len, const char *user,
                        const char *password)
{
    auto *job = new (std::nothrow) BasicJob{};
    if (job) {
        *job = BasicJob{s, nullptr, s->client_ip, false, false, 0, len, {}, {}, {}, {}};
        std::memcpy(job->authz, value, len);
        TXT_Strlcpy(job->user, user, sizeof(job->user));
        TXT_Strlcpy(job->password, password, sizeof(job->password));
        TXT_Strlcpy(job->group, rule->group, sizeof(job->group));
    }
    if (job && _add_job(job)) {
        job->handle = g_offload->submit(_basic_work, _basic_done, job);
        if (job->handle) return 1;
        _take_job(job);
    }
    // Every check place is taken: refusing costs nothing, queueing would.
    WS_Guess_End(WS_Guess_Default(), s->client_ip, user, WS_GUESS_UNCHECKED);
    if (job) _free_job(job);
    return _refuse_guess(s, WS_GUESS_BUSY, 0);
}

// The answer of a finished check for this request; -1 when there is none.
int _finished_check(NerelaySession *s, const char *value, uint32_t len)
{
    BasicJob *job = _find_job(s);
    if (!job) return -1;
    if (!job->done) return 1;  // still checking: the input waits
    _take_job(job);
    const bool same = job->authz_len == len && value && std::memcmp(job->authz, value, len) == 0;
    const int result = job->result;
    _free_job(job);
    if (!same) return -1;
    return result ? 0 : _unauthorized(s);
}

// Basic authentication of a request for a web rule: 0 admitted, 1
// answered (401 or a refusal) or waiting for its check.
int _basic_admit(NerelaySession *s, const OvlycWebRule *rule, const StrSlice *authz)
{
    if (!rule->cred[0] && !rule->group[0]) return 0;
    const char *value = authz ? authz->ptr : nullptr;
    const uint32_t len = authz ? authz->len : 0;
    const int finished = _finished_check(s, value, len);
    if (finished >= 0) return finished;
    if (!value || len <= 6) return _unauthorized(s);
    char user[kAuthzMax] = "", password[kAuthzMax] = "";
    const bool decoded = _decode(value + 6, len - 6, user, password);
    // A rule's own credential counts against the rule, a member's password
    // against the member's account, as the web center's logins do.
    char account[kAuthzMax + 1];
    std::snprintf(account, sizeof(account), ":%s", rule->name);
    if (rule->group[0]) TXT_Strlcpy(account, user, sizeof(account));
    uint32_t wait = 0;
    const int admit = WS_Guess_Begin(WS_Guess_Default(), s->client_ip, account[0] ? account : nullptr, &wait);
    int rc;
    if (admit != WS_GUESS_OK) {
        rc = _refuse_guess(s, admit, wait);
    } else if (rule->cred[0] && ovlyc_relay_basic_check(rule, value, len)) {
        WS_Guess_End(WS_Guess_Default(), s->client_ip, account, WS_GUESS_PASSED);
        rc = 0;
    } else if (rule->group[0] && decoded) {
        rc = _submit_group_check(s, rule, value, len, user, password);
    } else {
        WS_Guess_End(WS_Guess_Default(), s->client_ip, account, account[0] ? WS_GUESS_FAILED : WS_GUESS_NO_ACCOUNT);
        rc = _unauthorized(s);
    }
    BCRYPT_Clear(password, sizeof(password));
    return rc;
}

// ---- Web rule selection -----------------------------------------------------

// The host without a port.
uint32_t _host_len(const char *host, uint32_t len)
{
    uint32_t i = len;
    while (i > 0 && host[i - 1] >= '0' && host[i - 1] <= '9') i--;
    if (i > 0 && i < len && host[i - 1] == ':') return i - 1;
    return len;
}

// ---- Host rewrite ----------------------------------------------------------

// Bit 1 of the session flags: the rewrite state below is live.
constexpr uint32_t kRewriting = 2;

struct RewriteState {
    OvlycWebRule rule;
    uint64_t body_left;  // request-body bytes still to pass unchanged
};

void _rewrite_end(NerelaySession *s)
{
    s->flags &= ~kRewriting;
    NETEND_SetAutoForward(&s->server, 1);
}

void _consume(Netend *ne, uint32_t n)
{
    if (n > ne->in.length) n = static_cast<uint32_t>(ne->in.length);
    ne->in.offset += n;
    ne->in.length -= n;
}

// Rewrites the Host of each request head to the rule's target host while
// the requests' bodies can be counted; a chunked body, or a head with
// neither a length nor chunks, ends rewriting after its head.
int _rewrite_step(NerelaySession *s)
{
    auto *st = static_cast<RewriteState *>(s->owner_data);
    if (!(s->flags & kRewriting) || !st) return 0;
    if (!(st->rule.flags & OVLYC_WEBRULE_F_REWRITE)) {
        _rewrite_end(s);
        return 0;
    }
    if (NETEND_GetOutputLen(&s->server) > 0) return 0;
    if (st->body_left) {
        const int want = st->body_left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(st->body_left);
        const int n = NETEND_Forward(&s->client, &s->server, want);
        if (n < 0) return RC_ERROR;
        st->body_left -= static_cast<uint64_t>(n);
        return 0;
    }
    const char *in = reinterpret_cast<const char *>(VBUF_GetData(&s->client.in));
    const uint32_t len = static_cast<uint32_t>(s->client.in.length);
    const uint32_t hl = in ? HTTP_GetHeadLength(in, len) : 0;
    if (hl == 0) return 1;
    HttpRawHead head;
    HTTP_RAW_Init(&head);
    bool keep = false;
    int built = -1;
    // Room for the head with the longest Host a rule holds, so that no line
    // is left out of the rebuilt head.
    const uint32_t room = hl + sizeof(st->rule.target.host) + 16;
    char *out = static_cast<char *>(::operator new(room, std::nothrow));
    if (out && HTTP_RAW_Parse(&head, in, hl) == 0) {
        if (auto *host = const_cast<StrSlice *>(HTTP_RAW_GetField(&head, "Host")))
            *host = StrSlice{st->rule.target.host, static_cast<uint32_t>(std::strlen(st->rule.target.host))};
        const int type = HTTP_RAW_GetBodyType(&head);
        if (type == 0) {
            const StrSlice *cl = HTTP_RAW_GetField(&head, "Content-Length");
            uint64_t v = 0;
            bool digits = cl && cl->len > 0 && cl->len <= 18;
            for (uint32_t i = 0; digits && i < cl->len; i++) {
                if (cl->ptr[i] < '0' || cl->ptr[i] > '9')
                    digits = false;
                else
                    v = v * 10 + static_cast<uint64_t>(cl->ptr[i] - '0');
            }
            if (digits) {
                st->body_left = v;
                keep = true;
            }
        }
        built = HTTP_RAW_Build(&head, out, static_cast<int>(room));
    }
    HTTP_RAW_Clear(&head);
    if (built < 0) {
        // A head that cannot be passed on whole must not let its body
        // through as if it were a request of its own.
        ::operator delete(out);
        ERR_SET(RC_OUT_OF_RANGE, "rewritten head does not fit");
        return RC_ERROR;
    }
    const int wrc = _netend_write(&s->server, out, built, -1);
    ::operator delete(out);
    if (wrc < 0) return RC_ERROR;
    _consume(&s->client, hl);
    if (!keep) _rewrite_end(s);
    NETEND_Flush(&s->server);
    return 0;
}

void _rewrite_start(NerelaySession *s, const OvlycWebRule *rule)
{
    auto *st = new (std::nothrow) RewriteState{*rule, 0};
    if (!st) return;
    s->owner_data = st;
    s->flags |= kRewriting;
    NETEND_SetAutoForward(&s->server, 0);
    _rewrite_step(s);
}

int _ovlyc_relay_event(NerelaySession *s, int event, void *)
{
    switch (event) {
    case VS_EV_ACCEPTED: return _accepted(s);
    case VS_EV_CLIENT_DATA:
    case VS_EV_SERVER_WRITABLE: return (s->flags & kRewriting) ? _rewrite_step(s) : 0;
    case VS_EV_CLOSED:
        _drop_job(s);
        delete static_cast<RewriteState *>(s->owner_data);
        s->owner_data = nullptr;
        s->flags &= ~kRewriting;
        if (s->server_local_port)
            WebCenter_RelayEnded(s->server_local_ip, s->server_local_port, s->server_ip, s->server_port, s->client_ip,
                                 s->client_port);
        return 0;
    default: return 0;
    }
}

int _admit_rule(NerelaySession *s, int tls, const HttpRawHead *head, const OvlycWebRule *rule, RsTarget *target)
{
    const uint32_t ssl_ip = htonl(kLoopback);
    const uint16_t ssl_port = htons(OVLYC_RELAY_SSL_PORT);
    if (rule->target.addr == ssl_ip && rule->target_port == OVLYC_RELAY_SSL_PORT) return _refuse(s, "Error: 8889 deny");
    *target = RsTarget{};
    if (tls && (rule->flags & OVLYC_WEBRULE_F_DECPOS) == 2) {
        target->ip = ssl_ip;
        target->port = ssl_port;
        target->type = RS_TYPE_TCP;
        return 0;
    }
    if (rule->target.addr == 0) return RC_ERROR;
    target->ip = rule->target.addr;
    target->port = htons(rule->target_port);
    target->type = (!tls && rule->type == OVLYC_WEBRULE_HTTPS) ? RS_TYPE_TLS : RS_TYPE_TCP;
    if (strcasecmp(rule->name, "door") != 0) {
        const uint32_t bit = rule->type == OVLYC_WEBRULE_MSTSC ? OVLYC_DOOR_M : OVLYC_DOOR_W;
        if (!_door_open(s->client_ip, bit)) return _refuse(s, "Door: no access permission");
    }
    if (const char *m = _list_refusal(s->client_ip)) return _refuse(s, m);
    if (!_acl_permits(s->client_ip, target->ip, s->client_port, target->port))
        return _refuse(s, "ACL: no access permission");
    if (tls) return 0;
    if (int rc = _basic_admit(s, rule, head ? HTTP_RAW_GetField(head, "Authorization") : nullptr)) return rc;
    if (rule->flags & OVLYC_WEBRULE_F_REWRITE) _rewrite_start(s, rule);
    return 0;
}

int _select_by_host(NerelaySession *s, int tls, const HttpRawHead *head, const char *host, uint32_t len,
                    RsTarget *target)
{
    OvlycWebRule rule;
    if (ovlyc_relay_find_rule(host, len, &rule) != 0) return RC_ERROR;
    return _admit_rule(s, tls, head, &rule, target);
}

int _http_select(NerelaySession *s, const void *data, int len, RsTarget *target)
{
    if (len <= 0) return 1;
    const char *text = static_cast<const char *>(data);
    const uint32_t hl = HTTP_GetHeadLength(text, static_cast<uint32_t>(len));
    if (hl == 0) return 1;
    HttpRawHead head;
    HTTP_RAW_Init(&head);
    int rc = RC_ERROR;
    if (HTTP_RAW_Parse(&head, text, hl) == 0) {
        const StrSlice *host = HTTP_RAW_GetField(&head, "Host");
        if (host && host->ptr) rc = _select_by_host(s, 0, &head, host->ptr, host->len, target);
    }
    HTTP_RAW_Clear(&head);
    return rc;
}

int _ovlyc_relay_khttp_select(Vs *, NerelaySession *s, const void *data, int len, RsTarget *target)
{
    return _http_select(s, data, len, target);
}

int _ovlyc_relay_kssl_select(Vs *, NerelaySession *s, const void *data, int len, RsTarget *target)
{
    const auto *p = static_cast<const uint8_t *>(data);
    if (len <= 0 || !TLSHello_IsRecordComplete(p, len)) return 1;
    TLSHelloInfo info{};
    if (TLSHello_Parse(p, len, &info) != 0) return RC_ERROR;
    TLSHelloSni sni{};
    if (!TLSHello_FindSni(info.extensions, info.extensions_len, &sni) || sni.len == 0) return RC_ERROR;
    return _select_by_host(s, 1, nullptr, reinterpret_cast<const char *>(sni.name), sni.len, target);
}

int _ovlyc_relay_ssl_select(Vs *, NerelaySession *s, const void *data, int len, RsTarget *target)
{
    _take_outside_user(s);
    return _http_select(s, data, len, target);
}

}  // namespace

// ---- Pieces ---------------------------------------------------------------

int ovlyc_relay_host_key(const char *host, uint32_t len, char *key, uint32_t size)
{
    if (!host || !key || size == 0) return RC_ERROR;
    uint32_t labels = 1, first = len;
    for (uint32_t i = 0; i < len; i++) {
        if (host[i] != '.') continue;
        if (first == len) first = i;
        labels++;
    }
    if (labels < 3 || first == 0) return RC_ERROR;
    // Parts of the first label at '-': the key is the second one.
    const char *p = static_cast<const char *>(std::memchr(host, '-', first));
    if (!p) {
        if (size < sizeof("DEFAULT")) return RC_ERROR;
        std::memcpy(key, "DEFAULT", sizeof("DEFAULT"));
        return 0;
    }
    const char *start = p + 1;
    const char *end = host + first;
    const char *dash = static_cast<const char *>(std::memchr(start, '-', static_cast<size_t>(end - start)));
    if (dash) end = dash;
    const uint32_t n = static_cast<uint32_t>(end - start);
    if (n + 1 > size) return RC_ERROR;
    std::memcpy(key, start, n);
    key[n] = 0;
    return 0;
}

int ovlyc_hostfwd_announced(void)
{
    const uint64_t feature = OVLYC_CFG_GetFeature();
    const uint8_t flags = OVLYC_HOSTFWD_GetFlags();
    return ((feature & kFeatureHostFwd) && (flags & OVLYC_HOSTFWD_IP)) ||
           ((feature & kFeatureStatic) && (flags & OVLYC_HOSTFWD_STATIC));
}

int ovlyc_relay_refusal(const char *msg, char *buf, uint32_t size)
{
    if (!msg || !buf) return RC_ERROR;
    int n = std::snprintf(buf, size, "HTTP/1.1 200 OK\r\nMIRVAK: %s\r\nContent-Length: %u\r\n\r\n%s", msg,
                          static_cast<unsigned>(std::strlen(msg)), msg);
    if (n < 0 || static_cast<uint32_t>(n) >= size) return RC_ERROR;
    return n;
}

int ovlyc_relay_basic_check(const OvlycWebRule *rule, const char *authz, uint32_t len)
{
    if (!rule->cred[0] && !rule->group[0]) return 1;
    if (!rule->cred[0] || !authz || len <= 6) return 0;
    // Both sides padded to the credential's room, so that the time taken
    // tells nothing about how much of a guess was right.
    char given[sizeof(rule->cred)] = {}, cred[sizeof(rule->cred)] = {};
    const uint32_t n = len - 6;
    if (n >= sizeof(given)) return 0;
    std::memcpy(given, authz + 6, n);
    const size_t cred_len = strnlen(rule->cred, sizeof(cred) - 1);
    std::memcpy(cred, rule->cred, cred_len);
    const int same = CRYPTO_memcmp(given, cred, sizeof(given)) == 0;
    return (same & (n == cred_len)) ? 1 : 0;
}

void ovlyc_relay_set_offload(const OvlycRelayOffload *ops) { g_offload = ops ? ops : &kChecker; }

int ovlyc_relay_select(int service, NerelaySession *s, const void *data, int len, RsTarget *target)
{
    switch (service) {
    case OVLYC_RELAY_KHTTP: return _ovlyc_relay_khttp_select(nullptr, s, data, len, target);
    case OVLYC_RELAY_KSSL: return _ovlyc_relay_kssl_select(nullptr, s, data, len, target);
    case OVLYC_RELAY_SSL: return _ovlyc_relay_ssl_select(nullptr, s, data, len, target);
    default: return RC_ERROR;
    }
}

int ovlyc_relay_event(NerelaySession *s, int event) { return _ovlyc_relay_event(s, event, nullptr); }

int ovlyc_relay_find_rule(const char *host, uint32_t len, OvlycWebRule *out)
{
    len = _host_len(host, len);
    if (len == 0 || len >= kHostMax) return RC_ERROR;
    char name[kHostMax];
    std::memcpy(name, host, len);
    name[len] = 0;
    if (std::strlen(name) != len) return RC_ERROR;
    if (OVLYC_WEBRULE_FindByHost(name, out) == 0) return 0;
    char key[kHostMax];
    if (ovlyc_relay_host_key(name, len, key, sizeof(key)) != 0) return RC_ERROR;
    return OVLYC_WEBRULE_FindByKey(key, out) == 0 ? 0 : RC_ERROR;
}

// ---- Module -------------------------------------------------------------------

extern "C" {

int OVLYC_KCP_Init(void)
{
    if (g_kcp_up) return 0;
    int rc = KCPCTX_Init(&g_kcp);
    if (rc != 0) return rc;
    KCPCTX_SetRcu(&g_kcp, OVLYC_MAIN_GetRcu());
    KCPCTX_SetOutput(&g_kcp, _ovlyc_kcp_output);
    g_kcp_up = true;
    return 0;
}

KcpCtx *OVLYC_KCP_GetCtx(void) { return g_kcp_up ? &g_kcp : nullptr; }

int OVLYC_KCP_Input(uint32_t addr, uint16_t port, uint32_t first_addr, uint16_t first_port, VBuf *payload)
{
    if (!g_kcp_up || !payload || !g_taking_input.load(std::memory_order_acquire)) return RC_ERROR;
    return KCPCTX_Input(&g_kcp, addr, port, first_addr, first_port, VBUF_GetData(payload),
                        static_cast<int>(payload->length));
}

int OVLYC_UTCP_Init(void)
{
    if (g_utcp_up) return 0;
    int rc = UTCP_Init(&g_utcp);
    if (rc != 0) return rc;
    UTCP_SetOutputHook(&g_utcp, _ovlyc_utcp_output);
    UTCP_SetRstEnable(&g_utcp, 1);
    UTCP_SetWildcardPort(&g_utcp, htons(1));
    g_utcp_up = true;
    return 0;
}

UtcpStack *OVLYC_UTCP_GetStack(void) { return g_utcp_up ? &g_utcp : nullptr; }

int OVLYC_UTCP_Input(uint32_t addr, uint16_t port, uint8_t selector, VBuf *pkt)
{
    if (!g_utcp_up || !pkt || !g_taking_input.load(std::memory_order_acquire)) return RC_ERROR;
    // The routing words keep the node's port as received (network order),
    // so that the answer goes back to the same node port.
    const uint32_t low = uint32_t{port} << 16 | selector;
    return UTCP_Input(&g_utcp, VBUF_GetData(pkt), static_cast<uint32_t>(pkt->length), nullptr, low, addr);
}

int OVLYC_RELAY_Init(void)
{
    if (g_nerelay_up) return 0;
    NERELAY_Init(&g_nerelay, OVLYC_MAIN_GetPoll(), "ovlyc");
    NERELAY_SetRcu(&g_nerelay, OVLYC_MAIN_GetRcu());
    if (g_kcp_up) NERELAY_SetKcpCtx(&g_nerelay, &g_kcp);
    if (g_utcp_up) NERELAY_SetUtcp(&g_nerelay, &g_utcp);
    VS_InitTable(&g_vs, 8);
    struct Def {
        const char *name;
        uint8_t type;
        uint32_t ip;  // host order
        uint16_t port;
        VsPreSelectFn hook;
    };
    const Def defs[] = {
        {"khttp", VS_TYPE_KCP, 0, 1, _ovlyc_relay_khttp_select},
        {"kssl", VS_TYPE_KCP, 0, 2, _ovlyc_relay_kssl_select},
        {"ssl_service", VS_TYPE_SSL, kLoopback, OVLYC_RELAY_SSL_PORT, _ovlyc_relay_ssl_select},
        {"utp", VS_TYPE_UTCP, 0, 1, nullptr},
    };
    g_nerelay_up = true;
    // Group members' passwords are checked here, off the loop.
    if (!g_checker) g_checker = WS_PwCheck_Create(OVLYC_MAIN_GetPoll(), "ovlyc_pwcheck");
    for (const Def &d : defs) {
        if ((d.type == VS_TYPE_KCP && !g_kcp_up) || (d.type == VS_TYPE_UTCP && !g_utcp_up)) continue;
        Vs *vs = VS_Add(&g_vs, d.name, d.type);
        if (!vs) {
            ERR_SET(RC_ERROR, "relay service");
            return RC_ERROR;
        }
        VS_SetListenAddr(vs, htonl(d.ip), htons(d.port));
        VS_SetRelayCallback(vs, _ovlyc_relay_event);
        if (d.hook) VS_SetPreSelectHook(vs, d.hook);
        if (NERELAY_OpenService(&g_nerelay, vs) != 0)
            OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Relay service %s not opened\r\n", d.name);
    }
    // Web rules, TCP rules and host forwarding reach local servers from
    // loopback on behalf of outside users: the web center must not take
    // those connections for local clients.
    (void)WebCenter_RegRelayLookup(OVLYC_RELAY_IsRelayed);
    return 0;
}

int OVLYC_RELAY_Start(void)
{
    if (g_started) return 0;
    g_started = true;
    // Until here only the start-up thread has touched the context and the
    // stack, so the relay could open its listeners on them unlocked. From
    // here on "ovlyc_main" alone ticks them and feeds them input: a listen
    // made beside a running tick would change the connection table under it.
    // The input switch and the slots are stored with release, so the loop
    // sees the listeners whole.
    g_taking_input.store(true, std::memory_order_release);
    int rc = 0;
    if (g_kcp_up) rc |= OVLYC_MAIN_RegTimer10ms(_kcp_tick);
    if (g_utcp_up) rc |= OVLYC_MAIN_RegTimer10ms(_utcp_tick);
    return rc;
}

NerelaySession *OVLYC_RELAY_FindSession(uint32_t local_ip, uint32_t server_ip, uint16_t local_port,
                                        uint16_t server_port)
{
    if (!g_nerelay_up) return nullptr;
    return NERELAY_FindSession(&g_nerelay, local_ip, server_ip, local_port, server_port);
}

int OVLYC_RELAY_IsRelayed(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip, uint16_t local_port,
                          sockaddr_in *client)
{
    if (!g_nerelay_up) return 0;
    // Sessions come and go on "ovlyc_main" while this runs on the web
    // worker: the relay's own lock keeps the list whole during the walk.
    MutexGuard guard(&g_nerelay.lock, __FILE_NAME__, __LINE__);
    const bool server_known = local_ip != 0 || local_port != 0;
    LIST_FOREACH(&g_nerelay.sessions, n)
    {
        const NerelaySession *s = LIST_ENTRY(n, NerelaySession, link);
        if (s->server_local_ip != peer_ip || s->server_local_port != peer_port) continue;
        if (server_known && (s->server_ip != local_ip || s->server_port != local_port)) continue;
        if (client) {
            *client = sockaddr_in{};
            client->sin_family = AF_INET;
            client->sin_addr.s_addr = s->client_ip;
            client->sin_port = s->client_port;
        }
        return 1;
    }
    return 0;
}

int OVLYC_RELAY_ShowAll(void)
{
    if (!g_nerelay_up) return 0;
    const uint32_t ssl_ip = htonl(kLoopback);
    const uint16_t ssl_port = htons(OVLYC_RELAY_SSL_PORT);
    LIST_FOREACH(&g_nerelay.sessions, n)
    {
        const NerelaySession *s = LIST_ENTRY(n, NerelaySession, link);
        if (s->server_ip == ssl_ip && s->server_port == ssl_port) continue;
        if (!s->server_ip && !s->server_port) continue;
        EXEC_Printf(" direction:in, state:established, protocol:TCP, sip:%pI4:%u, dip:%pI4:%u \r\n", &s->client_ip,
                    static_cast<unsigned>(ntohs(s->client_port)), &s->server_ip,
                    static_cast<unsigned>(ntohs(s->server_port)));
    }
    return 0;
}

int OVLYC_RELAY_Show(int, char **, CmdCtx *)
{
    const unsigned epoch = OVLYC_MAIN_ReadLock();
    OVLYC_RELAY_ShowAll();
    OVLYC_MAIN_ReadUnlock(epoch);
    return 0;
}

}  // extern "C"
