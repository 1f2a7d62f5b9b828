// Deliver rules: how an application routes the requests of a web context to
// its handler without a plug of its own. The built-in "Deliver" plug gives
// each request to the handler of the first rule of the context's list that
// matches it, and hands the request body over in the way the rule asks.
#pragma once

#include "base/list_utl.h"

#include <cstdint>

struct WsTrans;
struct WsContext;

using WsDeliverHandler = int (*)(WsTrans *trans, uint32_t event);
using WsDeliverTest = int (*)(WsTrans *trans);

enum : uint32_t {
    WS_DELIVER_METHOD = 0,   // the method text, any case
    WS_DELIVER_PATH = 1,     // the whole URL path (raw, no query), any case
    WS_DELIVER_PREFIX = 2,   // the URL path begins with the pattern, any case
    WS_DELIVER_EXT = 3,      // the text after the path's last '.', any case ("cgi")
    WS_DELIVER_REFERER = 4,  // the path of the "Referer" URL begins with the pattern, any case
    WS_DELIVER_QUERY = 5,    // a query argument of exactly this name
    WS_DELIVER_COOKIE = 6,   // a cookie of exactly this name
    WS_DELIVER_TEST = 7,     // the test function returns 1
};

// Body handling. Each body piece goes the way of the first bit set of drop,
// stream, collect; without any the body stays in the transaction.
enum : uint32_t {
    WS_DELIVER_DROP_BODY = 1,
    WS_DELIVER_STREAM_BODY = 2,   // the handler also gets "RecvHeadOK" and every "RecvBody"
    WS_DELIVER_COLLECT_FORM = 4,  // at most WS_DELIVER_FORM_MAX bytes, parsed into the form list
};

enum { WS_DELIVER_FORM_MAX = 2048 };

struct WsDeliverRule {
    ListNode node;
    uint32_t priority;    // lower is tried first
    uint32_t kind;        // WS_DELIVER_METHOD ...
    const void *pattern;  // text kept by pointer, or the WsDeliverTest for kind 7
    uint32_t pattern_len;
    uint32_t flags;
    WsDeliverHandler handler;
};

struct WsDeliverList {
    ListHead rules;  // ascending priority
    uint32_t count;
};

// Null when out of memory.
WsDeliverList *WS_Deliver_CreateList();
// Lists normally live as long as the process; this frees one no context uses.
void WS_Deliver_DestroyList(WsDeliverList *list);
// pattern is a NUL-terminated text the caller keeps alive, or a WsDeliverTest
// for kind 7. 0; -3 when the list holds a rule of the same kind and pattern
// (text compared ignoring case); -10 out of memory; -11 null list or
// pattern; -13 unknown kind. The rule goes before every rule of equal or
// higher priority, so among equals the latest is tried first.
int WS_Deliver_AddRule(WsDeliverList *list, uint32_t priority, uint32_t kind, const void *pattern,
                       WsDeliverHandler handler, uint32_t flags);
// The first rule of the transaction's context that matches, or null (also
// when that first match has no handler).
WsDeliverRule *WS_Deliver_Match(WsTrans *trans);
// 0, -1 for a null transaction, -20 when no rule matched this request.
int WS_Deliver_SetHandler(WsTrans *trans, WsDeliverHandler handler);
// The "Deliver" plug (stage 1). A handler's 0 gives Break, 1 Inherit and
// anything else Error, which closes the connection without a reply.
int WS_Plug_Deliver(WsTrans *trans, uint32_t event);
