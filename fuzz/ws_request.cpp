// Request bytes, cut where the fuzzer chooses and mixed with would-block
// reads, a closed peer, read errors, idle time-outs, partial and blocked
// writes, through the web server's transaction driver on the scripted fake
// host, with a plug that answers each request in one of several ways.
// Beyond not crashing: nothing is written after the connection is closed,
// every transaction sees "Destory" exactly once, and every reply that was
// sent whole has a head that parses back and a body of its declared length.
// With deliver rules, requests to "/c" collect a form and dispatch its "do"
// through a handler registry, "/s..." stream their body and "*.d" drop it;
// "/webapi.cgi" goes to the users web API, whose password work waits in a
// queue that the input runs (0xF5) or that the connection's end drops.
#include "apps/users_webapi.h"
#include "fuzz/common/scratch.h"
#include "tests/common/fake_offload.h"
#include "tests/common/ws_fake_host.h"
#include "apps/lx_utl.h"
#include "apps/vld_code.h"
#include "web/ws_deliver.h"
#include "web/ws_event.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct State {
    WsFakeHost *host = nullptr;
    std::set<WsTrans *> live;
    std::map<WsTrans *, size_t> reply_start;
    WsTrans *paused = nullptr;
    bool site = false;  // the built-in plugs answer instead of the fuzz plug
};

State *g = nullptr;

void _answer(WsTrans *t, char mode)
{
    HttpHead *resp = WS_Trans_GetRespHead(t);
    const std::string body = "body of " + std::string(WS_Trans_GetPath(t) ? WS_Trans_GetPath(t) : "");
    if (mode == 'z') {
        WS_Trans_SetStatus(t, 2, 1);
        return;
    }
    if (mode == 'c') {
        HTTP_SetHeadField(resp, "Connection", "close");
    } else {
        HTTP_SetContentLength(resp, body.size());
    }
    WS_Trans_AppendString(t, body.c_str());
    WS_Trans_EndBody(t);
    WS_Trans_SetStatus(t, 2, 0);
}

char _mode(WsTrans *t)
{
    const char *p = WS_Trans_GetPath(t);
    return p && p[0] == '/' ? p[1] : 0;
}

void _check_reply(WsTrans *t)
{
    auto it = g->reply_start.find(t);
    if (it == g->reply_start.end()) abort();
    const std::string reply = g->host->written.substr(it->second);
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) abort();
    // No field may carry a line end of its own, and no cookie value taken
    // from the request may add an attribute.
    for (size_t k = 0; k < end; k++) {
        if (reply[k] == '\r' && reply[k + 1] != '\n') abort();
        if (reply[k] == '\n' && (k == 0 || reply[k - 1] != '\r')) abort();
    }
    for (size_t at = reply.find("Set-Cookie: "); at < end; at = reply.find("Set-Cookie: ", at + 1)) {
        const std::string line = reply.substr(at, reply.find("\r\n", at) - at);
        // The validation picture's cookie is made of a number only, with
        // its two fixed attributes.
        const std::string vld = "Set-Cookie: user_vldid=", tail = "; Max-Age=120; path=/";
        if (line.rfind(vld, 0) == 0) {
            const size_t digits = line.size() - vld.size() - tail.size();
            if (line.size() <= vld.size() + tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) ||
                line.find_first_not_of("0123456789", vld.size()) != vld.size() + digits)
                abort();
            continue;
        }
        if (line.find(';') != line.rfind(';')) abort();
    }
    HttpHead *h = HTTP_CreateHead();
    if (!h) return;
    if (HTTP_ParseHead(h, reply.data(), static_cast<uint32_t>(end + 4), HTTP_PARSE_RESPONSE) != 0) abort();
    uint64_t declared = 0;
    const bool has_length = HTTP_GetContentLength(h, &declared) == 0;
    const size_t body = reply.size() - end - 4;
    if (HTTP_GetMethod(WS_Trans_GetReqHead(t)) == HTTP_METHOD_HEAD) {
        if (body != 0) abort();
    } else if (has_length && body != declared) {
        abort();
    }
    HTTP_DestroyHead(h);
}

int _op_answer(MimeList *, int, void *ctx)
{
    _answer(static_cast<WsTrans *>(ctx), 0);
    return 0;
}
int _op_refuse(MimeList *, int, void *) { return 2; }

LxCmdTbl *_ops()
{
    static LxCmdTbl *table = [] {
        LxCmdTbl *t = LX_CmdTbl_Create("do");
        if (!t || LX_CmdTbl_Add(t, "ok", _op_answer, 0) != 0 || LX_CmdTbl_Add(t, "no", _op_refuse, 0) != 0) abort();
        return t;
    }();
    return table;
}

int _deliver(WsTrans *t, uint32_t ev)
{
    if (ev == WS_EVENT_RECV_BODY) {
        if (MBuf *m = WS_Trans_TakeRecvBuf(t)) MBUF_Free(m);
        return 0;
    }
    if (ev != WS_EVENT_RECV_BODY_OK) return 0;
    const char *p = WS_Trans_GetPath(t);
    if (p && strcmp(p, "/c") == 0) {
        MimeList *params = WS_Trans_GetParams(t);
        const int rc = params ? LX_CmdTbl_Run(_ops(), params, t) : -1;
        return rc < 0 ? 2 : rc;
    }
    _answer(t, 0);
    return 0;
}

int _plug(WsTrans *t, uint32_t ev)
{
    switch (ev) {
    case WS_EVENT_CREATE:
        if (!g->live.insert(t).second) abort();
        break;
    case WS_EVENT_RECV_BODY:
        if (_mode(t) == 's') {
            if (MBuf *m = WS_Trans_TakeRecvBuf(t)) MBUF_Free(m);
        }
        break;
    case WS_EVENT_RECV_BODY_OK:
        if (g->site) break;
        switch (_mode(t)) {
        case 'p':
            WS_Trans_Pause(t);
            g->paused = t;
            break;
        case 'e': return WS_PLUG_ERROR;
        case 'n': break;  // never answers: only the idle time-out ends it
        default: _answer(t, _mode(t));
        }
        break;
    case WS_EVENT_PRE_BUILD_HEAD: g->reply_start[t] = g->host->written.size(); break;
    case WS_EVENT_SEND_BODY_OK: _check_reply(t); break;
    case WS_EVENT_DESTORY:
        if (g->live.erase(t) != 1) abort();
        g->reply_start.erase(t);
        if (g->paused == t) g->paused = nullptr;
        break;
    default: break;
    }
    return WS_PLUG_CONTINUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    State state;
    WsFakeHost host;
    state.host = &host;
    g = &state;
    WsInstance *ins = WS_Instance_Create(&WsFakeHost::Ops());
    if (!ins) return 0;
    if (WS_Event_RegPlugExt(ins, "Fuzz", 1, 1, 0x3FF, _plug) != 0) abort();
    const uint8_t mode = data[0];
    static const std::string root = [] {
        const std::string dir = FUZZ_ScratchPath("site") + "/";
        if (mkdir(dir.c_str(), 0700) != 0) abort();
        for (const char *f : {"a.txt", "p.cgi", "e.txt"}) {
            FILE *fp = fopen((dir + f).c_str(), "wb");
            if (!fp) abort();
            if (f[0] == 'a') fputs(std::string(1500, 'a').c_str(), fp);
            if (f[0] == 'p') fputs("x<?cgi domain.list?>y<?cgi domain.jump2url ?>z<?cgi what", fp);
            fclose(fp);
        }
        return dir;
    }();
    WsVhost *vhost = nullptr;
    if (mode & 4) {
        state.site = true;
        for (const char *n :
             {"WsCmd", "SetContext", "Context", "Index", "dweb", "Static", "ContentType", "ConectionType"}) {
            if (WS_Event_RegPlug(ins, n) != 0) abort();
        }
        vhost = WS_Vhost_Create(ins, (mode & 8) ? "" : "h");
        for (const char *n : {"a", (mode & 16) ? "b" : nullptr}) {
            if (!n) continue;
            WsContext *c = WS_Context_Create(vhost, n);
            WS_Context_SetRoot1(c, root.c_str());
            WS_Context_SetIndexPage(c, "/a.txt");
        }
    }
    WsDeliverList *rules = nullptr;
    if (mode & 32) {
        rules = WS_Deliver_CreateList();
        if (!rules || WS_Deliver_AddRule(rules, 1, WS_DELIVER_PATH, "/c", _deliver, WS_DELIVER_COLLECT_FORM) != 0 ||
            WS_Deliver_AddRule(rules, 2, WS_DELIVER_PREFIX, "/s", _deliver, WS_DELIVER_STREAM_BODY) != 0 ||
            WS_Deliver_AddRule(rules, 2, WS_DELIVER_EXT, "d", _deliver, WS_DELIVER_DROP_BODY) != 0 ||
            WS_Deliver_AddRule(rules, 3, WS_DELIVER_QUERY, "q", _deliver, 0) != 0)
            abort();
        if (USERS_WEBAPI_Init() != 0 || USERS_VLD_Init() != 0) abort();
        USERS_WEBAPI_SetOffload(FakeOffload::Ops<UsersOffloadOps>());
        if (WS_Deliver_AddRule(rules, 1, WS_DELIVER_PATH, "/webapi.cgi", USERS_WEBAPI_Deliver,
                               WS_DELIVER_COLLECT_FORM) != 0)
            abort();
        if (!vhost) {
            if (WS_Event_RegPlug(ins, "Context") != 0) abort();
            vhost = WS_Vhost_Create(ins, "");
            WS_Context_Create(vhost, "d");
        }
        for (const char *n : {"a", "b", "d"}) {
            if (WsContext *c = WS_Context_Find(vhost, n)) WS_Context_SetDeliver(c, rules);
        }
        if (WS_Event_RegPlug(ins, "Deliver") != 0) abort();
    }
    if (WS_Conn_Create(ins, &host, nullptr) != 0) abort();

    size_t i = 1;
    while (i < size && !host.gone) {
        const uint8_t c = data[i++];
        if (c < 0xF0) {
            const size_t n = std::min<size_t>((c & 0x3F) + 1, size - i);
            host.Feed(std::string(reinterpret_cast<const char *>(data + i), n));
            host.FeedCode(-11);
            i += n;
            if (mode & 1) host.write_limits.push_back(1 + (c >> 6) * 5);
            if (mode & 2) host.write_limits.push_back(-11);
        } else if (c == 0xF0) {
            host.FeedCode(0);
        } else if (c == 0xF1) {
            host.FeedCode(-5);
        } else if (c == 0xF2) {
            host.RaiseTimeout();
        } else if (c == 0xF3 && state.paused) {
            WsTrans *t = state.paused;
            state.paused = nullptr;
            _answer(t, 0);
            WS_Trans_Resume(t);
        } else if (c == 0xF5) {
            FakeOffload::RunAll();
        } else if (c == 0xF4 && vhost) {
            WS_Vhost_Delete(vhost);  // a command drops the site while requests run
            vhost = nullptr;
        }
        host.Unblock();
        if (!host.gone) host.Pump(256);
    }
    // A request cut short is answered 408 at its time-out; a client that
    // reads nothing of that answer either is let go at the next one.
    for (int k = 0; k < 2 && !host.gone; k++) host.RaiseTimeout();
    FakeOffload::RunAll();
    if (!host.gone || host.writes_after_close != 0 || !state.live.empty()) abort();
    if (WS_Instance_Unref(ins) != 0) abort();
    WS_Deliver_DestroyList(rules);
    // The web API's validation codes outlive a connection: forgotten here,
    // so that every input meets an empty store and gives back what it took.
    VLD_Clear(USERS_VLD_GetStore());
    g = nullptr;
    return 0;
}
