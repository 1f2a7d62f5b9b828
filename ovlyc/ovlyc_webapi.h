// The overlay's JSON web API: "/api" on one web service of the web service
// application, whose document root is the "web/" directory of the plug
// "ovlyc". The request parameter "do" names the operation: "dev_info",
// "device_list", "pn_list", "webrule_list", "port_list", "bookmark_list",
// "open_door" and "close_door". Every answer is status 200 with a JSON body
// of at most OVLYC_WEBAPI_BODY_MAX bytes; a failed operation answers
// {"success":false}.
//
// Names that reach the lists come from the network (public nodes) or from
// the configuration, so every text value is JSON-escaped before it is
// placed; a list keeps whole items only and always closes with "]}".
//
// Door operations are for outside callers who reach the page through the
// overlay relay: the caller is the client of the relay session whose server
// side runs from the request's peer to its local address. A request that
// did not come through the relay cannot open the door.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

struct MimeList;
struct WsTrans;

enum : uint32_t {
    OVLYC_WEBAPI_BODY_MAX = 4095,  // bytes of a body, its buffer holds one more
    OVLYC_WEBAPI_SERVICE_MAX = 63,
};

// One request as the handlers see it: the connection's addresses (network
// order, 0 when unknown) and the body being built.
struct OvlycWebApiReq {
    uint32_t peer_ip;
    uint32_t local_ip;
    uint16_t peer_port;
    uint16_t local_port;
    uint32_t length;  // of body, without the NUL
    char body[OVLYC_WEBAPI_BODY_MAX + 1];
};

// How a door operation finds its caller: the client address (network
// order) of the relay session whose server side runs from peer to local.
// 0 with *client set, -1 when no session matches. Called inside the
// module's read-side section.
using OvlycWebApiSessionFn = int (*)(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip, uint16_t local_port,
                                     uint32_t *client);
// Null restores the overlay relay's lookup.
void OVLYC_WEBAPI_SetSessionLookup(OvlycWebApiSessionFn fn);

// Appends text to out as the inside of a JSON string: '"', '\\' and control
// characters escaped (\u00XX), bytes that are not UTF-8 escaped likewise so
// the result always parses. At most max bytes of text are read (it may lack
// a NUL within them). The length written, or -1 (out unchanged beyond
// out[0] = NUL) when it does not fit in size bytes with its NUL.
int ovlyc_webapi_escape(const char *text, uint32_t max, char *out, uint32_t size);

// Runs the operation that params' "do" names into req->body (the caller
// holds the read-side section): the handler's result; negative results have
// already made the body {"success":false}.
int ovlyc_webapi_run(MimeList *params, OvlycWebApiReq *req);

extern "C" {
// The registry with its eight operations and the deliver list with its one
// rule: 0, or -10.
int OVLYC_WEBAPI_Init(void);
// "webapi bind ws-service %STRING<1-63>": claims the service, attaches the
// deliver list, the plug's "web/" directory and "/index.htm"; a service
// bound before is released. "bind ws service failed.\r\n" and -1 when the
// service cannot be claimed (the old binding stays).
int OVLYC_WEBAPI_BindWsService(int argc, char **argv, CmdCtx *ctx);
// "no webapi bind ws-service": 0.
int OVLYC_WEBAPI_UnbindWsService(int argc, char **argv, CmdCtx *ctx);
void OVLYC_WEBAPI_Save(CmdSaveCtx *writer);
// The bound service's name into out (size bytes), "" when none.
void OVLYC_WEBAPI_GetBound(char *out, uint32_t size);
// The deliver handler of "/api": on a complete request, 2 when it has no
// parameters (or cannot be answered), else 0; other events 0.
int OVLYC_WEBAPI_Deliver(WsTrans *trans, uint32_t event);
}
