#include "web/ws_plug_file.h"

#include "sys/file_func.h"
#include "sys/http_head_parse.h"
#include "web/drp.h"
#include "web/ws_event.h"
#include "web/ws_file_cache.h"
#include "web/ws_trans.h"
#include "web/ws_vhost.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { WS_STATUS_OK = 2, WS_STATUS_NOT_MODIFIED = 13, WS_STATUS_NOT_FOUND = 20, PIECE = 1024, HEADROOM = 512 };

struct DwebState {
    char path[512];
    DrpPage *page;
};

struct StaticState {
    char path[512];
    int fd;            // opened for this request alone, or -1
    WsOpenFile *file;  // from the instance's cache, or null
    uint32_t left;     // bytes still to send of the length the head declares
    uint32_t offset;   // of the next piece
    bool seen_known;   // seen holds the look-up's stat of path
    struct stat seen;
};

bool _is_cgi(const char *path)
{
    const char *dot = strrchr(path, '.');
    return dot && strcasecmp(dot + 1, "cgi") == 0;
}

std::atomic<int64_t (*)()> g_now{nullptr};

int64_t _now()
{
    int64_t (*now)() = g_now.load(std::memory_order_relaxed);
    return now ? now() : static_cast<int64_t>(time(nullptr));
}

// Every reply of a second carries the same "Date", and a file served again
// and again the same "Last-Modified": each keeps its last text instead of
// formatting it anew. One per thread, as replies are built on the loop's.
struct DateText {
    uint64_t when = 0;
    bool valid = false;
    char text[64] = "";

    const char *Format(uint64_t t)
    {
        if (!valid || when != t) {
            valid = HTTP_FormatDate(t, text) >= 0;
            when = t;
            if (!valid) return nullptr;
        }
        return text;
    }
};
thread_local DateText t_date;
thread_local DateText t_modified;

void _set_now(HttpHead *head)
{
    if (const char *date = t_date.Format(static_cast<uint64_t>(_now()))) HTTP_SetHeadField(head, "Date", date);
}

int _append_piece(WsTrans *trans, const char *data, uint32_t n)
{
    MBuf *m = MBUF_CreateFromBuf(HEADROOM, data, n, 2);
    if (!m) return WS_PLUG_ERROR;
    WS_Trans_AppendMbuf(trans, m);
    return WS_PLUG_BREAK;
}

}  // namespace

int WS_Plug_Dweb(WsTrans *trans, uint32_t event)
{
    auto *st = static_cast<DwebState *>(trans->dweb_state);
    switch (event) {
    case WS_EVENT_RECV_HEAD_OK: {
        const char *path = WS_Trans_GetPath(trans);
        if (!trans->context || !path) return WS_PLUG_ERROR;
        if (!_is_cgi(path)) return WS_PLUG_CONTINUE;
        char found[512];
        if (!WS_Context_FindFile(trans->context, path + (*path == '/'), found, sizeof(found))) {
            WS_Trans_SetStatus(trans, WS_STATUS_NOT_FOUND, 1);
            return WS_PLUG_BREAK;
        }
        st = new (std::nothrow) DwebState{};
        if (!st) return WS_PLUG_ERROR;
        memcpy(st->path, found, sizeof(found));
        trans->dweb_state = st;
        WS_Trans_SetFlags(trans, WS_TRANS_DISCARD_BODY);
        return WS_PLUG_BREAK;
    }
    case WS_EVENT_RECV_BODY_OK: {
        if (!st) return WS_PLUG_CONTINUE;
        st->page = DRP_RenderFile(WS_Drp_Get(), st->path, trans);
        if (!st->page) {
            WS_Trans_SetStatus(trans, WS_STATUS_NOT_FOUND, 1);
            return WS_PLUG_BREAK;
        }
        HttpHead *resp = WS_Trans_GetRespHead(trans);
        HTTP_SetStatus(resp, WS_STATUS_OK);
        HTTP_SetContentLength(resp, DRP_PageLength(st->page));
        _set_now(resp);
        HTTP_SetNoCache(resp);
        WS_Trans_StartReply(trans);
        return WS_PLUG_BREAK;
    }
    case WS_EVENT_BUILD_BODY: {
        if (!st || !st->page) return WS_PLUG_CONTINUE;
        if (DRP_PageAtEnd(st->page)) {
            WS_Trans_EndBody(trans);
            return WS_PLUG_BREAK;
        }
        char buf[PIECE];
        const int n = DRP_ReadPage(st->page, buf, sizeof(buf));
        if (n <= 0) return WS_PLUG_ERROR;
        return _append_piece(trans, buf, static_cast<uint32_t>(n));
    }
    case WS_EVENT_DESTORY:
        if (st) {
            DRP_FreePage(st->page);
            delete st;
            trans->dweb_state = nullptr;
        }
        return WS_PLUG_CONTINUE;
    default: return WS_PLUG_CONTINUE;
    }
}

int WS_Plug_Static(WsTrans *trans, uint32_t event)
{
    auto *st = static_cast<StaticState *>(trans->static_state);
    switch (event) {
    case WS_EVENT_RECV_HEAD_OK: {
        const char *path = WS_Trans_GetPath(trans);
        if (!trans->context || !path) return WS_PLUG_ERROR;
        char found[512];
        struct stat seen;
        bool known = false;
        if (!WS_Context_FindFileStat(trans->context, path + (*path == '/'), found, sizeof(found), &seen, &known,
                                     _now())) {
            WS_Trans_SetStatus(trans, WS_STATUS_NOT_FOUND, 1);
            return WS_PLUG_STOP;
        }
        st = new (std::nothrow) StaticState{};
        if (!st) return WS_PLUG_ERROR;
        st->fd = -1;
        memcpy(st->path, found, sizeof(found));
        st->seen_known = known;
        if (known) st->seen = seen;
        trans->static_state = st;
        WS_Trans_SetFlags(trans, WS_TRANS_DISCARD_BODY);
        return WS_PLUG_BREAK;
    }
    case WS_EVENT_RECV_BODY_OK: {
        if (!st) return WS_PLUG_CONTINUE;
        HttpHead *req = WS_Trans_GetReqHead(trans);
        HttpHead *resp = WS_Trans_GetRespHead(trans);
        const char *name = WS_Context_GetName(trans->context);
        int64_t mtime = 0;
        int32_t size = -1;
        bool known = false;
        // The open descriptor's stat tells what two stats told. A path with
        // a backslash is stat'ed in its converted form but opened as it is,
        // so it keeps the separate look-ups.
        if (!strchr(st->path, '\\')) {
            // The look-up's stat is as fresh as a new one when no request
            // body was read since; a file served again then costs no open.
            struct stat now_st;
            const struct stat *seen = nullptr;
            if (st->seen_known && trans->content_length == 0)
                seen = &st->seen;
            else if (stat(st->path, &now_st) == 0)
                seen = &now_st;
            if (seen) st->file = WS_FileCache_Get(trans->instance, st->path, seen, _now());
            if (st->file) {
                known = true;
                mtime = st->file->st.st_mtime;
                if (st->file->st.st_size <= INT32_MAX) size = static_cast<int32_t>(st->file->st.st_size);
            }
        }
        if (!known && FILE_GetUtcTime(st->path, nullptr, &mtime, nullptr) != 0) mtime = -1;
        const char *modified = mtime >= 0 ? t_modified.Format(static_cast<uint64_t>(mtime)) : nullptr;
        if (!modified) modified = "";
        const char *since = HTTP_GetHeadField(req, "If-Modified-Since");
        const char *none_match = HTTP_GetHeadField(req, "If-None-Match");
        if (since && modified[0] && strcmp(since, modified) == 0 && (!none_match || strcmp(none_match, name) == 0)) {
            WS_Trans_SetStatus(trans, WS_STATUS_NOT_MODIFIED, 1);
            return WS_PLUG_STOP;
        }
        if (!known) {
            size = FILE_GetFileSize(st->path);
            struct stat opened;
            if (size >= 0 && st->fd < 0) st->fd = WS_OpenRegular(st->path, &opened);
        }
        if (size < 0 || (st->fd < 0 && !st->file)) {
            WS_Trans_SetStatus(trans, WS_STATUS_NOT_FOUND, 1);
            return WS_PLUG_STOP;
        }
        HTTP_SetStatus(resp, WS_STATUS_OK);
        HTTP_SetContentLength(resp, static_cast<uint64_t>(size));
        st->left = static_cast<uint32_t>(size);
        _set_now(resp);
        if (modified[0]) HTTP_SetHeadField(resp, "Last-Modified", modified);
        HTTP_SetHeadField(resp, "ETag", name);
        // With several contexts the same URL may name another context's file.
        if (WS_Vhost_GetContextCount(trans->vhost) >= 2) HTTP_SetMaxAgeZero(resp);
        WS_Trans_StartReply(trans);
        return WS_PLUG_BREAK;
    }
    case WS_EVENT_BUILD_BODY: {
        const int fd = !st ? -1 : st->file ? st->file->fd : st->fd;
        if (fd < 0) return WS_PLUG_CONTINUE;
        char buf[PIECE];
        // Never more than the head declared: a file that grew meanwhile would
        // otherwise run into the next reply on the connection. The read that
        // would only find the end is spared too.
        ssize_t n = 0;
        if (st->left != 0) {
            const uint32_t want = st->left < sizeof(buf) ? st->left : static_cast<uint32_t>(sizeof(buf));
            // At an offset of its own: a cached descriptor serves several
            // transactions.
            do {
                n = pread(fd, buf, want, static_cast<off_t>(st->offset));
            } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) {
            WS_Trans_EndBody(trans);
            return WS_PLUG_STOP;
        }
        st->left -= static_cast<uint32_t>(n);
        st->offset += static_cast<uint32_t>(n);
        return _append_piece(trans, buf, static_cast<uint32_t>(n));
    }
    case WS_EVENT_DESTORY:
        if (st) {
            if (st->fd >= 0) close(st->fd);
            WS_FileCache_Release(st->file);
            delete st;
            trans->static_state = nullptr;
        }
        return WS_PLUG_CONTINUE;
    default: return WS_PLUG_CONTINUE;
    }
}

void WS_Plug_SetClock(int64_t (*now)()) { g_now.store(now, std::memory_order_relaxed); }
