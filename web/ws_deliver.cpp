/*
 * Picks a handler for a web request from a sorted rule list and carries the choice through the
 * exchange. WS_Deliver_AddRule builds the list; WS_Plug_Deliver runs WS_Deliver_Match when the
 * head is in and keeps the result in the transaction's deliver_state. Later events find that
 * state, treat the body as the rule's flags ask and call the handler; without a state they answer
 * Continue. The state points into the list, so the list must outlive the transactions it matched,
 * and the destroy event must come for the state to be freed.
 */
#include "web/ws_deliver.h"

#include "base/err_utl.h"
#include "base/mbuf_utl.h"
#include "sys/http_head_parse.h"
#include "sys/mime_utl.h"
#include "web/url_utl.h"
#include "web/ws_event.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <cstring>
#include <new>
#include <strings.h>

namespace {

constexpr const char *kFile = "ws_deliver.c";

// Lives from a successful match to the destroy event. It owns collected but only borrows rule.
struct DeliverState {
    WsDeliverRule *rule;
    // Starts as the rule's handler; WS_Deliver_SetHandler replaces this copy, so the change
    // touches one request and not the shared rule.
    WsDeliverHandler handler;
    MBuf *collected;  // the form body gathered so far
};

// The cast holds only while node is the first member of WsDeliverRule.
WsDeliverRule *_rule(ListNode *n) { return reinterpret_cast<WsDeliverRule *>(n); }

bool _same_pattern(const WsDeliverRule *r, uint32_t kind, const void *pattern, uint32_t len)
{
    if (r->kind != kind) return false;
    // A test function has no text to compare, so two such rules are the same only when the
    // pointers are equal.
    if (kind == WS_DELIVER_TEST) return r->pattern == pattern;
    return r->pattern_len == len &&
           strncasecmp(static_cast<const char *>(r->pattern), static_cast<const char *>(pattern), len) == 0;
}

// What the rules compare, taken from the request once per match.
struct MatchInput {
    const char *method;
    const char *path;
    uint32_t path_len;
    const char *ext;  // after the path's last '.', null without one
    uint32_t ext_len;
    StrSlice referer_path;
    MimeList *query;
    MimeList *cookies;
};

// Whatever the request lacks stays null or zero from the initialiser, and the comparisons below
// take that as no match.
MatchInput _prepare(WsTrans *t)
{
    MatchInput in{};
    HttpHead *req = WS_Trans_GetReqHead(t);
    in.method = req ? HTTP_GetMethodText(req) : nullptr;
    in.path = WS_Trans_GetPath(t);
    in.path_len = in.path ? static_cast<uint32_t>(strlen(in.path)) : 0;
    // The last dot of the whole path counts, not of its last segment: "/a/run.cgi" gives "cgi"
    // with length 10 - 7 = 3, while "/a.b/c" gives "b/c".
    if (const char *dot = in.path ? strrchr(in.path, '.') : nullptr) {
        in.ext = dot + 1;
        in.ext_len = static_cast<uint32_t>(in.path + in.path_len - in.ext);
    }
    if (const char *referer = req ? HTTP_GetHeadField(req, "Referer") : nullptr) {
        const StrSlice whole = SLICE_FromStr(referer);
        URL_GetPath(&whole, &in.referer_path);
    }
    in.query = WS_Trans_GetQueryArgs(t);
    in.cookies = WS_Trans_GetCookies(t);
    return in;
}

bool _equal_ci(const char *text, uint32_t len, const WsDeliverRule *r)
{
    return text && len == r->pattern_len && strncasecmp(text, static_cast<const char *>(r->pattern), len) == 0;
}

bool _prefix_ci(const char *text, uint32_t len, const WsDeliverRule *r)
{
    return text && len != 0 && len >= r->pattern_len &&
           strncasecmp(text, static_cast<const char *>(r->pattern), r->pattern_len) == 0;
}

bool _matches(WsTrans *t, const MatchInput &in, const WsDeliverRule *r)
{
    const auto *name = static_cast<const char *>(r->pattern);
    switch (r->kind) {
    case WS_DELIVER_METHOD: return in.method && _equal_ci(in.method, static_cast<uint32_t>(strlen(in.method)), r);
    case WS_DELIVER_PATH: return _equal_ci(in.path, in.path_len, r);
    case WS_DELIVER_PREFIX: return _prefix_ci(in.path, in.path_len, r);
    case WS_DELIVER_EXT: return _equal_ci(in.ext, in.ext_len, r);
    case WS_DELIVER_REFERER: return _prefix_ci(in.referer_path.ptr, in.referer_path.len, r);
    case WS_DELIVER_QUERY: return in.query && MIME_GetValue(in.query, name) != nullptr;
    case WS_DELIVER_COOKIE: return in.cookies && MIME_GetValue(in.cookies, name) != nullptr;
    // Here pattern holds a function pointer, not text. Only a result of exactly 1 matches; other
    // non-zero values do not.
    case WS_DELIVER_TEST: return reinterpret_cast<WsDeliverTest>(const_cast<void *>(r->pattern))(t) == 1;
    default: return false;
    }
}

int _map(int handler_result)
{
    if (handler_result == 0) return WS_PLUG_BREAK;
    if (handler_result == 1) return WS_PLUG_INHERIT;
    return WS_PLUG_ERROR;
}

DeliverState *_state(WsTrans *t) { return static_cast<DeliverState *>(t->deliver_state); }

// Moves the segments over without copying their bytes. The piece's length is zeroed to agree with
// its emptied list before its header is freed.
void _append(MBuf *into, MBuf *piece)
{
    LIST_Splice(&into->segs, &piece->segs);
    into->len += piece->len;
    piece->len = 0;
    MBUF_Free(piece);
}

constexpr uint32_t kTooLarge = 413;

// A form over the bound is refused with a status the client can read.
int _refuse_form(WsTrans *t)
{
    WS_Trans_Refuse(t, kTooLarge, "Form over 2048 bytes.\r\n");
    return WS_PLUG_STOP;
}

// The rule takes the body as a form.
bool _collects(const WsDeliverRule *r)
{
    // All three bits are masked because drop and stream win over collect: flags 4 pass, but 5
    // (drop and collect) do not.
    return (r->flags & (WS_DELIVER_DROP_BODY | WS_DELIVER_STREAM_BODY | WS_DELIVER_COLLECT_FORM)) ==
           WS_DELIVER_COLLECT_FORM;
}

int _recv_body(WsTrans *t, DeliverState *s)
{
    const uint32_t flags = s->rule->flags;
    if (flags & WS_DELIVER_DROP_BODY) {
        if (MBuf *m = WS_Trans_TakeRecvBuf(t)) MBUF_Free(m);
        return WS_PLUG_BREAK;
    }
    if (flags & WS_DELIVER_STREAM_BODY) return _map(s->handler(t, WS_EVENT_RECV_BODY));
    if (flags & WS_DELIVER_COLLECT_FORM) {
        if (MBuf *m = WS_Trans_TakeRecvBuf(t)) {
            if (!s->collected)
                s->collected = m;
            else
                _append(s->collected, m);
        }
        // Counts the bytes that really came, whatever length was declared. Exactly 2048 passes;
        // pieces of 1500 and 600 make 2100 and are refused. The gathered buffer stays in the state
        // until the destroy event.
        if (s->collected && MBUF_GetLength(s->collected) > WS_DELIVER_FORM_MAX) return _refuse_form(t);
    }
    return WS_PLUG_BREAK;
}

int _parse_form(WsTrans *t, DeliverState *s)
{
    // The bound in _recv_body keeps n at 2048 or less, so the flat copy, needed for a terminated
    // text, takes at most 2049 bytes.
    const uint32_t n = MBUF_GetLength(s->collected);
    char *text = new (std::nothrow) char[n + 1];
    if (!text) return RC_NO_MEMORY;
    MBUF_CopyFromMbufToBuf(s->collected, 0, n, text);
    text[n] = '\0';
    if (!t->form) t->form = MIME_Create();
    if (!t->form) {
        delete[] text;
        return RC_NO_MEMORY;
    }
    // A form that only partly parses still reaches the handler with the
    // items read before the fault, as a query string would.
    (void)MIME_ParseForm(t->form, text);
    delete[] text;
    return 0;
}

void _free_state(DeliverState *s)
{
    if (s->collected) MBUF_Free(s->collected);
    delete s;
}

}  // namespace

WsDeliverList *WS_Deliver_CreateList()
{
    auto *list = new (std::nothrow) WsDeliverList{};
    if (!list) {
        ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        return nullptr;
    }
    LIST_Init(&list->rules);
    return list;
}

void WS_Deliver_DestroyList(WsDeliverList *list)
{
    if (!list) return;
    while (ListNode *n = LIST_PopFirst(&list->rules)) delete _rule(n);
    delete list;
}

int WS_Deliver_AddRule(WsDeliverList *list, uint32_t priority, uint32_t kind, const void *pattern,
                       WsDeliverHandler handler, uint32_t flags)
{
    if (!list || !pattern) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    if (kind > WS_DELIVER_TEST) {
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    const uint32_t len =
        kind == WS_DELIVER_TEST ? 0 : static_cast<uint32_t>(strlen(static_cast<const char *>(pattern)));
    // The list is ordered by priority, not by pattern, so the whole of it is searched: the same
    // pattern is refused under another priority too.
    LIST_FOREACH(&list->rules, n)
    {
        if (_same_pattern(_rule(n), kind, pattern, len)) {
            return ERR_FAIL(RC_ALREADY_EXIST, nullptr, kFile);
        }
    }
    auto *r = new (std::nothrow) WsDeliverRule{};
    if (!r) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    r->priority = priority;
    r->kind = kind;
    r->pattern = pattern;
    r->pattern_len = len;
    r->flags = flags;
    r->handler = handler;
    list->count++;
    // Stopping at the first priority not below the new one keeps the order: adding 20 to 10, 20,
    // 30 gives 10, new 20, old 20, 30. No lock is taken, so adding must not overlap with matching
    // on another thread.
    LIST_FOREACH(&list->rules, n)
    {
        if (_rule(n)->priority >= priority) {
            LIST_InsertBefore(n, &r->node);
            return 0;
        }
    }
    LIST_Append(&list->rules, &r->node);
    return 0;
}

WsDeliverRule *WS_Deliver_Match(WsTrans *trans)
{
    WsContext *ctx = trans ? trans->context : nullptr;
    WsDeliverList *list = ctx ? ctx->deliver : nullptr;
    if (!list) return nullptr;
    const MatchInput in = _prepare(trans);
    LIST_FOREACH(&list->rules, n)
    {
        WsDeliverRule *r = _rule(n);
        // A match without a handler ends the search, so such a rule shields its requests from
        // every later rule.
        if (_matches(trans, in, r)) return r->handler ? r : nullptr;
    }
    return nullptr;
}

int WS_Deliver_SetHandler(WsTrans *trans, WsDeliverHandler handler)
{
    if (!trans) return RC_ERROR;
    DeliverState *s = _state(trans);
    if (!s) return RC_NOT_FOUND;
    s->handler = handler;
    return 0;
}

int WS_Plug_Deliver(WsTrans *trans, uint32_t event)
{
    DeliverState *s = _state(trans);
    switch (event) {
    case WS_EVENT_RECV_HEAD_OK: {
        // One match per transaction: a repeated head event neither picks another rule nor replaces
        // the state.
        if (s) return WS_PLUG_CONTINUE;
        WsDeliverRule *r = WS_Deliver_Match(trans);
        if (!r) return WS_PLUG_CONTINUE;
        // A form declared longer than it may be is refused before any of it
        // is read.
        if (_collects(r) && trans->content_length > WS_DELIVER_FORM_MAX) return _refuse_form(trans);
        s = new (std::nothrow) DeliverState{r, r->handler, nullptr};
        if (!s) return WS_PLUG_ERROR;
        // Stored before the handler's first call, so that the handler can already use
        // WS_Deliver_SetHandler from within it.
        trans->deliver_state = s;
        if (r->flags & WS_DELIVER_STREAM_BODY) return _map(s->handler(trans, WS_EVENT_RECV_HEAD_OK));
        // Without streaming the handler is not told of the head; its first call comes when the
        // body is complete.
        return WS_PLUG_BREAK;
    }
    case WS_EVENT_RECV_BODY: return s ? _recv_body(trans, s) : WS_PLUG_CONTINUE;
    case WS_EVENT_RECV_BODY_OK:
        if (!s) return WS_PLUG_CONTINUE;
        // With no body bytes, or when drop or stream took them, collected is null: parsing is
        // skipped and the handler still runs.
        if ((s->rule->flags & WS_DELIVER_COLLECT_FORM) && s->collected && _parse_form(trans, s) != 0)
            return WS_PLUG_ERROR;
        return _map(s->handler(trans, WS_EVENT_RECV_BODY_OK));
    case WS_EVENT_BUILD_BODY: return s ? _map(s->handler(trans, WS_EVENT_BUILD_BODY)) : WS_PLUG_CONTINUE;
    case WS_EVENT_DESTORY:
        if (!s) return WS_PLUG_CONTINUE;
        // Cleared before the last call, so WS_Deliver_SetHandler finds no state during it and a
        // nested destroy event cannot free the state twice. The handler's result is ignored, since
        // the state goes either way.
        trans->deliver_state = nullptr;
        (void)s->handler(trans, WS_EVENT_DESTORY);
        _free_state(s);
        return WS_PLUG_CONTINUE;
    default: return WS_PLUG_CONTINUE;
    }
}
