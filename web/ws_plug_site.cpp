#include "web/ws_plug_site.h"

#include "base/data2hex_utl.h"
#include "sys/http_head_parse.h"
#include "sys/mime_utl.h"
#include "web/ws_event.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <cstring>
#include <string>

namespace {

enum { WS_STATUS_NOT_FOUND = 20, WS_CHOOSER_LIMIT = 1024 };

// Sends the browser to the site's context chooser, which brings it back to
// the URI it asked for; a URI too long for the chooser's link becomes "/".
int _to_chooser(WsTrans *trans)
{
    HTTP_SetHeadField(WS_Trans_GetRespHead(trans), "Set-Cookie", "domain=; path=/");
    const char *uri = HTTP_GetUri(WS_Trans_GetReqHead(trans));
    if (!uri || 2 * strlen(uri) + 15 >= WS_CHOOSER_LIMIT) uri = "/";
    std::string url = "/index.cgi?url=";
    const size_t at = url.size();
    url.resize(at + 2 * strlen(uri) + 1);
    DH_Data2HexStr(uri, static_cast<uint32_t>(strlen(uri)), url.data() + at);
    url.pop_back();
    return WS_Trans_Redirect(trans, url.c_str()) == 0 ? WS_PLUG_STOP : WS_PLUG_ERROR;
}

}  // namespace

int WS_Plug_Context(WsTrans *trans, uint32_t)
{
    const char *host = HTTP_GetHeadField(WS_Trans_GetReqHead(trans), "Host");
    uint32_t host_len = 0;
    if (host) {
        const char *colon = strchr(host, ':');
        host_len = static_cast<uint32_t>(colon ? colon - host : strlen(host));
    }
    WsVhost *vhost = WS_Vhost_Match(trans->instance, host, host_len);
    if (!vhost) {
        return WS_Trans_SetStatus(trans, WS_STATUS_NOT_FOUND, 1) == 0 ? WS_PLUG_STOP : WS_PLUG_ERROR;
    }
    WS_Vhost_Release(trans->vhost);
    trans->vhost = vhost;  // the match's hold passes to the transaction
    WsContext *context = nullptr;
    MimeList *cookies = WS_Trans_GetCookies(trans);
    if (cookies) {
        const char *domain = MIME_GetValue(cookies, "domain");
        context = WS_Context_Get(vhost, domain ? domain : "");
        if (!context && domain && !*domain) {
            context = WS_Vhost_GetDefaultContext(vhost);
            WS_Context_Hold(context);
        }
    } else {
        context = WS_Context_Get(vhost, nullptr);
    }
    if (!context) return _to_chooser(trans);
    WS_Context_Release(trans->context);
    trans->context = context;
    return WS_PLUG_CONTINUE;
}

int WS_Plug_Index(WsTrans *trans, uint32_t)
{
    const char *path = WS_Trans_GetPath(trans);
    if (!trans->context || !path) return WS_PLUG_ERROR;
    if (strcmp(path, "/") != 0 || HTTP_GetMethod(WS_Trans_GetReqHead(trans)) > HTTP_METHOD_CONNECT) {
        return WS_PLUG_CONTINUE;
    }
    char page[64];
    WS_Context_CopyIndexPage(trans->context, page);
    if (!page[0]) return WS_PLUG_CONTINUE;
    return WS_Trans_Redirect(trans, page) == 0 ? WS_PLUG_STOP : WS_PLUG_ERROR;
}

int WS_Plug_ConectionType(WsTrans *trans, uint32_t)
{
    HttpHead *resp = WS_Trans_GetRespHead(trans);
    uint64_t length = 0;
    if (HTTP_IsKeepAlive(WS_Trans_GetReqHead(trans)) && HTTP_GetContentLength(resp, &length) == 0) {
        return WS_PLUG_CONTINUE;
    }
    HTTP_SetKeepAlive(resp, 0);
    return WS_PLUG_CONTINUE;
}
