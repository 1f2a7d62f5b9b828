#include "web/ws_plug_site.h"

#include "base/data2hex_utl.h"
#include "base/kv_utl.h"
#include "sys/http_head_parse.h"
#include "sys/mime_utl.h"
#include "web/ws_event.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <cstring>
#include <string>
#include <strings.h>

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

// A value bound for a response field must not end the field (CR, LF) nor, in
// a cookie, add attributes of its own (';').
bool _field_safe(const char *text, bool cookie)
{
    for (const char *p = text; *p; p++) {
        if (*p == '\r' || *p == '\n' || (cookie && *p == ';')) return false;
    }
    return true;
}

// The query argument "url" decoded from hex, or "/" when it is missing, too
// long, not hex or unfit for a Location field.
std::string _decoded_url(WsTrans *trans)
{
    const char *hex = MIME_GetValue(WS_Trans_GetQueryArgs(trans), "url");
    if (!hex) return "/";
    const size_t len = strlen(hex);
    if (len > 2046 || len % 2 != 0) return "/";
    std::string url(len / 2, '\0');
    if (DH_Hex2Data(hex, static_cast<uint32_t>(len), url.data()) != 0) return "/";
    if (url.size() > 1023) url.resize(1023);
    if (url.find('\0') != std::string::npos || !_field_safe(url.c_str(), false)) return "/";
    return url;
}

// Cookies the server issues itself: the context ("domain"), the web
// center's login session ("userid") and the users web API's validation code
// ("user_vldid"). A link must not set them: it could swap a browser into
// another session, or end its own.
constexpr const char *kOwnCookies[] = {"domain", "userid", "user_vldid"};

// A name a link may set: an HTTP token (a browser trims blanks around a
// name, so " userid" would land on "userid") and none of the server's own.
bool _settable_cookie(const char *name)
{
    if (!name || !*name) return false;
    for (const char *p = name; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    for (const char *own : kOwnCookies)
        if (strcasecmp(name, own) == 0) return false;
    return true;
}

char *_kv_value(StrSlice value, const AllocOps *ops)
{
    const char *p = value.ptr;
    uint32_t n = value.len;
    const bool hex = n > 4 && strncasecmp(p, "HEX(", 4) == 0;
    if (hex) {
        p += 4;
        n -= 4;
        if (n > 0 && p[n - 1] == ')') n--;
    }
    auto *s = static_cast<char *>(ALLOC_Alloc(ops, uint64_t{n} + 1, __FILE_NAME__, __LINE__));
    if (!s) return nullptr;
    if (!hex) {
        if (n) memcpy(s, p, n);
        s[n] = '\0';
        return s;
    }
    if (n % 2 != 0 || DH_Hex2Data(p, n, s) != 0) {
        ALLOC_Free(ops, s, __FILE_NAME__, __LINE__);
        return nullptr;  // the item is left out
    }
    s[n / 2] = '\0';
    return s;
}

void _run_command(WsTrans *trans, const char *list_text)
{
    KvConfig cfg{nullptr, 0};
    KVList *kv = KV_Create(&cfg);
    if (!kv) return;
    KV_SetValueParser(kv, _kv_value);
    KV_Parse(kv, StrSlice{list_text, static_cast<uint32_t>(strlen(list_text))}, ',', '=');
    const char *action = KV_GetValue(kv, "Action");
    if (action && strcmp(action, "SetCookie") == 0) {
        const char *name = KV_GetValue(kv, "CookieName");
        const char *value = KV_GetValue(kv, "Value");
        if (!value) value = "";
        if (_settable_cookie(name) && _field_safe(value, true)) {
            std::string cookie = std::string(name) + "=" + value + "; path=/";
            if (cookie.size() <= 1023) HTTP_SetHeadField(WS_Trans_GetRespHead(trans), "Set-Cookie", cookie.c_str());
        }
    } else if (action && strcmp(action, "Redirect2Url") == 0) {
        const char *url = KV_GetValue(kv, "Url");
        if (url && *url && _field_safe(url, false)) WS_Trans_Redirect(trans, url);
    }
    KV_Destroy(kv);
}

}  // namespace

int WS_Plug_WsCmd(WsTrans *trans, uint32_t)
{
    const char *path = WS_Trans_GetPath(trans);
    if (!path) return WS_PLUG_ERROR;
    if (strcmp(path, "/__ws_keep__/cmd.cgi") != 0) return WS_PLUG_CONTINUE;
    // An empty body with its length keeps the connection open for the next request.
    WS_Trans_SetStatus(trans, 2, 1);
    MimeList *params = WS_Trans_GetQueryArgs(trans);
    for (MimeParam *p = MIME_GetNext(params, nullptr); p; p = MIME_GetNext(params, p)) {
        if (p->value) _run_command(trans, p->value);
    }
    WS_Trans_StartReply(trans);
    WS_Trans_EndBody(trans);
    return WS_PLUG_STOP;
}

int WS_Plug_SetContext(WsTrans *trans, uint32_t)
{
    const char *path = WS_Trans_GetPath(trans);
    const char *domain = nullptr;
    if (path && strcmp(path, "/@") == 0) {
        domain = "";
    } else if (path && strcmp(path, "/") == 0) {
        domain = MIME_GetValue(WS_Trans_GetQueryArgs(trans), "domain");
    }
    if (!domain) return WS_PLUG_CONTINUE;
    const std::string cookie = std::string("domain=") + domain + "; path=/";
    // A cut name would pick another context, so one that does not fit is not set.
    if (cookie.size() <= 87 && _field_safe(domain, true)) {
        HTTP_SetHeadField(WS_Trans_GetRespHead(trans), "Set-Cookie", cookie.c_str());
    }
    return WS_Trans_Redirect(trans, _decoded_url(trans).c_str()) == 0 ? WS_PLUG_STOP : WS_PLUG_ERROR;
}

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
    HttpHead *req = WS_Trans_GetReqHead(trans);
    HttpHead *resp = WS_Trans_GetRespHead(trans);
    uint64_t length = 0;
    if (HTTP_IsKeepAlive(req) && HTTP_GetContentLength(resp, &length) == 0) {
        // An HTTP/1.0 client keeps the connection only when the reply says
        // so (RFC 9112 9.3); without it, it waits for the close that marks
        // the end of the reply.
        if (HTTP_GetVersion(req) != HTTP_VER_11) HTTP_SetKeepAlive(resp, 1);
        return WS_PLUG_CONTINUE;
    }
    HTTP_SetKeepAlive(resp, 0);
    return WS_PLUG_CONTINUE;
}

namespace {

struct MimeRow {
    const char *extension;
    const char *type;
};

constexpr MimeRow kMimeTable[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtml", "text/html"},
    {"json", "application/json"},
    {"css", "text/css"},
    {"xml", "text/xml"},
    {"gif", "image/gif"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"atom", "application/atom+xml"},
    {"rss", "application/rss+xml"},
    {"mml", "text/mathml"},
    {"txt", "text/plain"},
    {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"wml", "text/vnd.wap.wml"},
    {"htc", "text/x-component"},
    {"png", "image/png"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"ico", "image/x-icon"},
    {"jng", "image/x-jng"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"jar", "application/java-archive"},
    {"war", "application/java-archive"},
    {"ear", "application/java-archive"},
    {"hqx", "application/mac-binhex40"},
    {"doc", "application/msword"},
    {"pdf", "application/pdf"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"ai", "application/postscript"},
    {"rtf", "application/rtf"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"xhtml", "application/vnd.wap.xhtml+xml"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"7z", "application/x-7z-compressed"},
    {"cco", "application/x-cocoa"},
    {"jardiff", "application/x-java-archive-diff"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"run", "application/x-makeself"},
    {"pl", "application/x-perl"},
    {"pm", "application/x-perl"},
    {"prc", "application/x-pilot"},
    {"pdb", "application/x-pilot"},
    {"rar", "application/x-rar-compressed"},
    {"rpm", "application/x-redhat-package-manager"},
    {"sea", "application/x-sea"},
    {"swf", "application/x-shockwave-flash"},
    {"sit", "application/x-stuffit"},
    {"tcl", "application/x-tcl"},
    {"tk", "application/x-tcl"},
    {"der", "application/x-x509-ca-cert"},
    {"pem", "application/x-x509-ca-cert"},
    {"crt", "application/x-x509-ca-cert"},
    {"xpi", "application/x-xpinstall"},
    {"zip", "application/zip"},
    {"bin", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"dll", "application/octet-stream"},
    {"deb", "application/octet-stream"},
    {"dmg", "application/octet-stream"},
    {"eot", "application/octet-stream"},
    {"iso", "application/octet-stream"},
    {"img", "application/octet-stream"},
    {"msi", "application/octet-stream"},
    {"msp", "application/octet-stream"},
    {"msm", "application/octet-stream"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"kar", "audio/midi"},
    {"mp3", "audio/mpeg"},
    {"ra", "audio/x-realaudio"},
    {"3gpp", "video/3gpp"},
    {"3gp", "video/3gpp"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"flv", "video/x-flv"},
    {"mng", "video/x-mng"},
    {"asx", "video/x-ms-asf"},
    {"asf", "video/x-ms-asf"},
    {"wmv", "video/x-ms-wmv"},
    {"avi", "video/x-msvideo"},
};
static_assert(sizeof(kMimeTable) / sizeof(kMimeTable[0]) == 89);

}  // namespace

const char *WS_MimeType(const char *path)
{
    const char *dot = path ? strrchr(path, '.') : nullptr;
    if (dot) {
        // The first letters told apart before the whole names: most rows
        // differ there.
        const int first = static_cast<unsigned char>(dot[1]) | 0x20;
        for (const MimeRow &row : kMimeTable) {
            if ((static_cast<unsigned char>(row.extension[0]) | 0x20) != first) continue;
            if (strcasecmp(row.extension, dot + 1) == 0) return row.type;
        }
    }
    return "text/html";
}

int WS_Plug_ContentType(WsTrans *trans, uint32_t)
{
    HttpHead *resp = WS_Trans_GetRespHead(trans);
    if (HTTP_GetHeadField(resp, "Content-Type")) return WS_PLUG_CONTINUE;
    const char *path = trans->context ? WS_Trans_GetPath(trans) : nullptr;
    HTTP_SetHeadField(resp, "Content-Type", WS_MimeType(path));
    return WS_PLUG_CONTINUE;
}
