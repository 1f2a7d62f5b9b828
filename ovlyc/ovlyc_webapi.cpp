/*
 * Answers requests to /api with JSON built in a fixed buffer. The deliver handler waits until the
 * request's body is in, notes the connection's addresses, runs the named operation inside the
 * module's read-side section and replies after leaving it. Handlers append to the shared body
 * through a builder that drops what does not fit, and a negative result is turned into the failure
 * body in one place. Initialisation has to come before a bind, because it puts the deliver list
 * into the binding that the bind command hands to the service.
 */
#include "ovlyc/ovlyc_webapi.h"

#include "apps/wsapp.h"
#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_bookmark.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_neighbor.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_relay.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_webrule.h"
#include "sys/mime_utl.h"
#include "sys/socket_utl.h"
#include "transport/conn_utl.h"
#include "transport/netend_relay.h"
#include "apps/lx_utl.h"
#include "web/ws_conn.h"
#include "web/ws_deliver.h"
#include "web/ws_instance.h"
#include "web/ws_trans.h"

#include <arpa/inet.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char *kFile = "ovlyc_webapi.c";
constexpr const char *kPlug = "ovlyc";
constexpr const char *kFalse = "{\"success\":false}";

LxCmdTbl *g_registry = nullptr;
WsDeliverList *g_deliver = nullptr;
constinit Mutex g_bind_lock = MUTEX_INITIALIZER;
WsServiceBinding g_binding{};  // under g_bind_lock

// FindSession takes both addresses before both ports, unlike this function's own parameters, so
// the arguments change places on the way. The client address is copied out while the caller still
// holds the read-side section.
int _relay_lookup(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip, uint16_t local_port, uint32_t *client)
{
    // The relay connected to the web service from the request's peer.
    const NerelaySession *s = OVLYC_RELAY_FindSession(peer_ip, local_ip, peer_port, local_port);
    if (!s) return RC_ERROR;
    *client = s->client_ip;
    return 0;
}
std::atomic<OvlycWebApiSessionFn> g_lookup{_relay_lookup};

// ---- The body

// Appends pieces to the request's body; a piece that does not fit leaves
// the body as it was at the last mark.
class Body {
public:
    Body(OvlycWebApiReq *req, uint32_t reserve) : req_(req), cap_(OVLYC_WEBAPI_BODY_MAX - reserve) {}

    // Takes the text as it is, so it is meant for fixed JSON, digits and addresses; text from
    // outside goes through str. After one piece fails, ok_ makes the later ones do nothing, so an
    // item never gets a hole in its middle. The length stays within cap_, at most 4095, which
    // leaves the last byte of the buffer for the NUL.
    Body &raw(const char *text)
    {
        const size_t n = std::strlen(text);
        if (ok_ && n <= cap_ - req_->length) {
            std::memcpy(req_->body + req_->length, text, n);
            req_->length += static_cast<uint32_t>(n);
            req_->body[req_->length] = '\0';
        } else {
            ok_ = false;
        }
        return *this;
    }
    Body &str(const char *text, uint32_t max)
    {
        if (!ok_) return *this;
        // The size passed is one more than the room left, since the escape counts its NUL: with 10
        // bytes of room it gets 11 and returns at most 10.
        const int n = ovlyc_webapi_escape(text, max, req_->body + req_->length, cap_ - req_->length + 1);
        if (n < 0) {
            req_->body[req_->length] = '\0';
            ok_ = false;
        } else {
            req_->length += static_cast<uint32_t>(n);
        }
        return *this;
    }
    Body &num(uint64_t v)
    {
        char text[24];
        std::snprintf(text, sizeof text, "%" PRIu64, v);
        return raw(text);
    }
    Body &ip(uint32_t addr_net)
    {
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &addr_net, text, sizeof text)) text[0] = '\0';
        return raw(text);
    }
    void mark()
    {
        mark_ = req_->length;
        ok_ = true;
    }
    // Keeps the piece since the mark when all of it fit: true; else drops it.
    bool commit()
    {
        if (!ok_) {
            req_->length = mark_;
            req_->body[mark_] = '\0';
        }
        return ok_;
    }

private:
    OvlycWebApiReq *req_;
    uint32_t cap_;
    uint32_t mark_ = 0;
    bool ok_ = true;
};

void _set(OvlycWebApiReq *req, const char *text)
{
    req->length = static_cast<uint32_t>(TXT_Strlcpy(req->body, text, sizeof req->body));
    if (req->length > OVLYC_WEBAPI_BODY_MAX) req->length = OVLYC_WEBAPI_BODY_MAX;
}

constexpr const char kListHead[] = "{\"success\":true, \"data\":[";
constexpr const char kListTail[] = "]}";

// A list: items are added while they fit, room for the tail kept.
struct List {
    // The tail's 2 bytes are held back from the body, so items can fill it up to 4093 bytes and
    // close adds "]}" without a check. The mark is set after the head, so dropping the first item
    // leaves the head in place.
    explicit List(OvlycWebApiReq *r) : req(r), body(r, sizeof kListTail - 1)
    {
        _set(req, kListHead);
        body.mark();
    }
    bool full = false;
    OvlycWebApiReq *req;
    Body body;
    // After the item's pieces: keeps the item, or ends the list.
    void end_item()
    {
        if (full) return;
        body.raw(",");
        if (!body.commit()) full = true;
        body.mark();
    }
    bool begin_item()
    {
        if (full) return false;
        body.mark();
        return true;
    }
    // Takes off the comma behind the last kept item. An empty list is just the 25-byte head, which
    // the length test leaves alone, and it becomes {"success":true, "data":[]}. The copy includes
    // the tail's NUL, which the length does not count.
    int close()
    {
        if (req->length > sizeof kListHead - 1 && req->body[req->length - 1] == ',') req->body[--req->length] = '\0';
        std::memcpy(req->body + req->length, kListTail, sizeof kListTail);
        req->length += sizeof kListTail - 1;
        return 0;
    }
};

// ---- Handlers

OvlycWebApiReq *_req(void *ctx) { return static_cast<OvlycWebApiReq *>(ctx); }

int _dev_info(MimeList *, int, void *ctx)
{
    OvlycWebApiReq *req = _req(ctx);
    req->length = 0;
    // One object and not a list: no tail is reserved, and when a piece does not fit, the commit
    // empties the body and the negative result makes ovlyc_webapi_run answer failure.
    Body b(req, 0);
    b.raw("{\"success\":true,\"dev_name\":\"")
        .str(OVLYC_CFG_GetHostname(), 64)
        .raw("\",\"feature\":")
        .num(OVLYC_CFG_GetFeature())
        .raw(",\"vid\":")
        .num(ntohl(OVLYC_CFG_GetVpcId()))
        .raw(",\"registered_user\":")
        .num(static_cast<uint32_t>(OVLYC_CFG_GetRegUser()))
        .raw(",\"user\":\"")
        .str(OVLYC_CFG_GetUser(), 64)
        .raw("\"}");
    return b.commit() ? 0 : RC_ERROR;
}

int _device_list(MimeList *, int, void *ctx)
{
    List l(_req(ctx));
    OvlycNeighbor n;
    // The first index that yields no neighbor ends the list, while the table lists below skip
    // empty slots and go on.
    for (uint32_t i = 0; OVLYC_NEIGHBOR_Get(i, &n) == 0 && !l.full; i++) {
        if (!n.name[0]) continue;
        l.begin_item();
        l.body.raw("{\"name\":\"").str(n.name, sizeof n.name).raw("\",\"ip\":\"").ip(n.overlay_ip).raw("\"}");
        l.end_item();
    }
    return l.close();
}

int _pn_list(MimeList *, int, void *ctx)
{
    List l(_req(ctx));
    OvlycPnEntry e;
    for (int i = 0; i < static_cast<int>(OVLYC_PNT_SIZE) && !l.full; i++) {
        if (OVLYC_PNT_GetByIndex(i, &e) != 0) continue;
        l.begin_item();
        l.body.raw("{\"name\":\"")
            .str(e.desc.name, sizeof e.desc.name)
            .raw("\",\"domain\":\"")
            .str(e.desc.domain, sizeof e.desc.domain)
            .raw("\"}");
        l.end_item();
    }
    return l.close();
}

int _webrule_list(MimeList *, int, void *ctx)
{
    List l(_req(ctx));
    // Chooses url_name by the same feature bit as OVLYC_WEBRULE_FindByKey, so the page shows the
    // key that this lookup accepts: the rule's own name, or its present random name, which changes
    // with each renaming.
    const bool by_name = (OVLYC_CFG_GetFeature() & 1) != 0;
    OvlycWebRule r;
    for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX && !l.full; i++) {
        if (OVLYC_WEBRULE_Get(i, &r) != 0) continue;
        const char *url_name = by_name ? r.name : r.rand_name;
        l.begin_item();
        // Flag bits 3, 4 and 5 go out as 0 or 1: flags 0x18 give HTTP 1, SSL 1 and Mstsc 0.
        l.body.raw("{\"name\":\"")
            .str(r.name, sizeof r.name)
            .raw("\",\"url_name\":\"")
            .str(url_name, sizeof r.name)
            .raw("\",\"self_domain\":\"")
            .str(r.self_domain, sizeof r.self_domain)
            .raw("\",\"HTTP\":")
            .num((r.flags >> 3) & 1U)
            .raw(",\"SSL\":")
            .num((r.flags >> 4) & 1U)
            .raw(",\"Mstsc\":")
            .num((r.flags >> 5) & 1U)
            .raw("}");
        l.end_item();
    }
    return l.close();
}

int _port_list(MimeList *, int, void *ctx)
{
    List l(_req(ctx));
    OvlycPnEntry main_node;
    const uint32_t node_ip = OVLYC_PNT_GetMain(&main_node) == 0 ? main_node.addr : 0;
    OvlycPortRule r;
    for (uint32_t i = 0; i < OVLYC_RULE_MAX && !l.full; i++) {
        if (OVLYC_TCPRULE_Get(i, &r) != 0) continue;
        l.begin_item();
        l.body.raw("{\"name\":\"")
            .str(r.name, sizeof r.name)
            .raw("\",\"ip\":\"")
            .ip(node_ip)
            .raw("\",\"port\":")
            .num(r.public_port)
            .raw(", \"target\":\"")
            .str(r.target.host, sizeof r.target.host)
            .raw("\", \"target_port\":")
            .num(r.target_port)
            .raw("}");
        l.end_item();
    }
    return l.close();
}

int _bookmark_list(MimeList *, int, void *ctx)
{
    List l(_req(ctx));
    OvlycBookmark b;
    for (uint32_t i = 0; i < OVLYC_BOOKMARK_MAX && !l.full; i++) {
        if (OVLYC_BOOKMARK_Get(i, &b) != 0) continue;
        l.begin_item();
        l.body.raw("{\"name\":\"")
            .str(b.name, sizeof b.name)
            .raw("\",\"content\":\"")
            .str(b.content, sizeof b.content)
            .raw("\"}");
        l.end_item();
    }
    return l.close();
}

// One handler serves both operations: the registry passes 0 for open_door and 1 for close_door. A
// missing token or a failed check is an answer with its own reason, so the result is 0 and the
// body stays. Other failures come back negative, and ovlyc_webapi_run then overwrites the body.
int _door(MimeList *params, int close, void *ctx)
{
    OvlycWebApiReq *req = _req(ctx);
    uint32_t client = 0;
    OvlycWebApiSessionFn lookup = g_lookup.load(std::memory_order_acquire);
    // Peer address 0 means unknown and is refused before any lookup, so it cannot be taken for a
    // session's address.
    if (!req->peer_ip || lookup(req->peer_ip, req->peer_port, req->local_ip, req->local_port, &client) != 0) {
        return RC_ERROR;
    }
    const char *token = MIME_GetValue(params, "token");
    if (!token || !token[0]) {
        _set(req, "{\"success\":false, \"reason\":\"param error\"}");
        return 0;
    }
    const int rc = close ? OVLYC_KnockDoor_Close(client, token) : OVLYC_KnockDoor_Open(client, token);
    if (rc == 0) {
        _set(req, "{\"success\":true}");
        return 0;
    }
    if (rc == RC_NO_PERMIT) {
        _set(req, "{\"success\":false, \"reason\":\"check failed\"}");
        return 0;
    }
    // A positive code becomes RC_ERROR, because only a negative result gets the failure body;
    // passed on unchanged it would leave the body empty.
    return rc < 0 ? rc : RC_ERROR;
}

// The connection's own and peer addresses, where its host is a socket.
void _addresses(WsTrans *trans, OvlycWebApiReq *req)
{
    WsConn *conn = WS_Trans_GetConn(trans);
    if (!conn || !WS_Conn_GetHostConn(conn)) return;
    // The host connection comes as an untyped pointer. The same SetEvent as in WSAPP's own host
    // operations shows that it is a Conn; without this test the cast below could read some other
    // type.
    if (WS_Conn_GetInstance(conn)->ops.SetEvent != WSAPP_HostOps()->SetEvent) return;
    const int fd = CONN_GetFd(static_cast<Conn *>(WS_Conn_GetHostConn(conn)));
    if (fd < 0) return;
    if (Socket_GetPeerAddr(fd, &req->peer_ip, &req->peer_port) != 0 ||
        Socket_GetLocalAddr(fd, &req->local_ip, &req->local_port) != 0) {
        // Both ends are known or neither is: after a half failure the zero peer_ip makes _door
        // refuse.
        req->peer_ip = req->local_ip = 0;
        req->peer_port = req->local_port = 0;
    }
}

}  // namespace

void OVLYC_WEBAPI_SetSessionLookup(OvlycWebApiSessionFn fn)
{
    g_lookup.store(fn ? fn : _relay_lookup, std::memory_order_release);
}

int ovlyc_webapi_escape(const char *text, uint32_t max, char *out, uint32_t size)
{
    if (!out || size == 0) return RC_ERROR;
    uint32_t n = 0;
    auto put = [&](const char *piece, uint32_t len) {
        if (len >= size - n) return false;
        std::memcpy(out + n, piece, len);
        n += len;
        return true;
    };
    const auto *p = reinterpret_cast<const uint8_t *>(text ? text : "");
    const uint32_t len = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(p), max));
    for (uint32_t i = 0; i < len;) {
        const uint8_t c = p[i];
        char esc[8];
        // A whole UTF-8 sequence (no overlong forms, no surrogates) is kept.
        uint32_t seq = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            seq = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            seq = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            seq = 4;
        }
        // A sequence cut short by max or by the NUL fails here, and its bytes are escaped one at a
        // time.
        if (seq && i + seq <= len) {
            bool valid = true;
            for (uint32_t k = 1; k < seq; k++) valid = valid && (p[i + k] & 0xC0) == 0x80;
            if (valid && c == 0xE0) valid = p[i + 1] >= 0xA0;
            if (valid && c == 0xED) valid = p[i + 1] < 0xA0;
            if (valid && c == 0xF0) valid = p[i + 1] >= 0x90;
            if (valid && c == 0xF4) valid = p[i + 1] < 0x90;
            if (valid) {
                if (!put(reinterpret_cast<const char *>(p + i), seq)) {
                    out[0] = '\0';
                    return RC_ERROR;
                }
                i += seq;
                continue;
            }
        }
        bool fit;
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            fit = put(esc, 2);
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            fit = put(esc, 6);
        } else {
            fit = put(reinterpret_cast<const char *>(p + i), 1);
        }
        if (!fit) {
            out[0] = '\0';
            return RC_ERROR;
        }
        i++;
    }
    out[n] = '\0';
    return n;
}

int ovlyc_webapi_run(MimeList *params, OvlycWebApiReq *req)
{
    req->length = 0;
    req->body[0] = '\0';
    int rc = g_registry && params ? LX_CmdTbl_Run(g_registry, params, req) : RC_ERROR;
    if (rc < 0) _set(req, kFalse);
    return rc;
}

extern "C" int OVLYC_WEBAPI_Init(void)
{
    if (g_registry) return 0;
    g_registry = LX_CmdTbl_Create("do");
    g_deliver = WS_Deliver_CreateList();
    int rc = g_registry && g_deliver ? 0 : RC_NO_MEMORY;
    struct Op {
        const char *name;
        LxCmdHandler handler;
        int user;
    };
    static constexpr Op kOps[] = {
        {"dev_info", _dev_info, 0},   {"device_list", _device_list, 0},
        {"pn_list", _pn_list, 0},     {"webrule_list", _webrule_list, 0},
        {"port_list", _port_list, 0}, {"bookmark_list", _bookmark_list, 0},
        {"open_door", _door, 0},      {"close_door", _door, 1},
    };
    for (const Op &op : kOps) {
        if (rc == 0) rc = LX_CmdTbl_Add(g_registry, op.name, op.handler, op.user);
    }
    if (rc == 0) {
        rc = WS_Deliver_AddRule(g_deliver, 100, WS_DELIVER_PATH, "/api", OVLYC_WEBAPI_Deliver, WS_DELIVER_COLLECT_FORM);
    }
    // All or nothing: both pointers go back to null, so a later Init starts afresh and is not
    // stopped by the test at the top.
    if (rc != 0) {
        LX_CmdTbl_Destroy(g_registry);
        WS_Deliver_DestroyList(g_deliver);
        g_registry = nullptr;
        g_deliver = nullptr;
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    g_binding.deliver = g_deliver;
    return 0;
}

extern "C" int OVLYC_WEBAPI_BindWsService(int argc, char **argv, CmdCtx *)
{
    if (argc < 1 || !argv || !argv[argc - 1]) {
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    const char *name = argv[argc - 1];
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    // WSAPP_Service_Bind claims the new service before it lets the old one
    // go, so a failed bind leaves the API where it was.
    if (std::strlen(name) > OVLYC_WEBAPI_SERVICE_MAX || CmdExp_SaveCheckValue(name) != 0 ||
        WSAPP_Service_Bind(&g_binding, name, kPlug) != 0) {
        EXEC_Print("bind ws service failed.\r\n");
        return ERR_FAIL(RC_ERROR, name, kFile);
    }
    return 0;
}

extern "C" int OVLYC_WEBAPI_UnbindWsService(int, char **, CmdCtx *)
{
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    WSAPP_Service_Unbind(&g_binding);
    return 0;
}

extern "C" void OVLYC_WEBAPI_GetBound(char *out, uint32_t size)
{
    if (!out || size == 0) return;
    MutexGuard guard(&g_bind_lock, __FILE_NAME__, __LINE__);
    TXT_Strlcpy(out, g_binding.name, size);
}

extern "C" void OVLYC_WEBAPI_Save(CmdSaveCtx *writer)
{
    char name[OVLYC_WEBAPI_SERVICE_MAX + 1];
    // GetBound takes the lock itself, so it is not held here, and the line is made from a private
    // copy of the name.
    OVLYC_WEBAPI_GetBound(name, sizeof name);
    char quoted[OVLYC_WEBAPI_SERVICE_MAX + 3];
    if (name[0] && CmdExp_SaveQuote(name, quoted, sizeof quoted)) {
        CmdExp_SavePrint(writer, "webapi bind ws-service %s", quoted);
    }
}

extern "C" int OVLYC_WEBAPI_Deliver(WsTrans *trans, uint32_t event)
{
    if (event != WS_EVENT_RECV_BODY_OK) return 0;
    MimeList *params = WS_Trans_GetParams(trans);
    if (!params || params->count == 0) return 2;
    // Kept on the heap, as the body alone takes 4096 bytes. This form of new leaves the members
    // unset, so the addresses are zeroed before _addresses, which may return without filling them
    // in.
    auto *req = new (std::nothrow) OvlycWebApiReq;
    if (!req) return 2;
    req->peer_ip = req->local_ip = 0;
    req->peer_port = req->local_port = 0;
    _addresses(trans, req);
    // The section covers the handlers, which read the module's tables, and ends before the reply,
    // which needs just the finished body.
    const unsigned epoch = OVLYC_MAIN_ReadLock();
    (void)ovlyc_webapi_run(params, req);
    OVLYC_MAIN_ReadUnlock(epoch);
    const int rc = LX_WebReplyJson(trans, req->body, req->length);
    delete req;
    return rc == 0 ? 0 : 2;
}
