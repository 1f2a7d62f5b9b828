/*
 * Keeps an instance's virtual hosts and their contexts, finds them by name, and turns a request
 * path into a file under a context's roots. The instance's site_lock covers the lists, the linked
 * flags and the text setters. Being linked in a list counts as one reference; deleting unlinks
 * under the lock and then drops that reference, so memory lives on while a request still holds it.
 * WS_Vhost_Match and WS_Context_Get add a reference that the caller must release, while the Create
 * and Find calls return a pointer without one for the caller.
 */
#include "web/ws_vhost.h"

#include "sys/file_func.h"
#include "web/ws_file_cache.h"
#include "web/ws_instance.h"

#include <cstring>
#include <sys/stat.h>
#include <mutex>
#include <new>
#include <strings.h>
#include <vector>

namespace {

const char kAnonymous[] = "[Anonymous]";

WsVhost *_vhost_of(ListNode *n) { return LIST_ENTRY(n, WsVhost, node); }
WsContext *_context_of(ListNode *n) { return LIST_ENTRY(n, WsContext, node); }

// Lengths are compared first, so memcmp stays within both names; the match is case-sensitive.
bool _same(const char *stored, uint32_t stored_len, const char *name, uint32_t len)
{
    return stored_len == len && memcmp(stored, name, len) == 0;
}

// The caller must hold site_lock, since the list is walked without taking it here.
WsVhost *_find_vhost(WsInstance *ins, const char *name, uint32_t len)
{
    LIST_FOREACH(&ins->vhosts, n)
    {
        WsVhost *v = _vhost_of(n);
        if (_same(v->name, v->name_len, name, len)) return v;
    }
    return nullptr;
}

WsContext *_find_context(WsVhost *vhost, const char *name, uint32_t len)
{
    LIST_FOREACH(&vhost->contexts, n)
    {
        WsContext *c = _context_of(n);
        if (_same(c->name, c->name_len, name, len)) return c;
    }
    return nullptr;
}

// Runs once the last reference is gone. The vhost pointer is saved before the delete because the
// context's reference on its vhost is given back afterwards, which may free the vhost too.
void _free_context(WsContext *c)
{
    WsVhost *vhost = c->vhost;
    delete c;
    WS_Vhost_Release(vhost);
}

// max leaves out the terminator, so field needs max + 1 bytes. Gives -11 for a null context or
// value and -8 for a text that is too long; in both cases the old text stays.
int _set_text(WsContext *c, char *field, const char *value, uint32_t max)
{
    if (!c || !value) return -11;
    const size_t len = strlen(value);
    if (len > max) return -8;
    std::lock_guard<std::mutex> guard(c->vhost->instance->site_lock);
    memcpy(field, value, len + 1);
    return 0;
}

// Looks for a path segment that is exactly "..", with either slash as separator. The terminator
// also ends a segment, so "/a/.." is caught at its last step, where p - seg is 2; "/a..b" and
// "/..." pass.
bool _has_dotdot(const char *path)
{
    const char *seg = path;
    for (const char *p = path;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - seg == 2 && seg[0] == '.' && seg[1] == '.') return true;
            if (*p == '\0') return false;
            seg = p + 1;
        }
    }
}

}  // namespace

WsVhost *WS_Vhost_Create(WsInstance *ins, const char *name)
{
    if (!ins) return nullptr;
    // A null name means the empty name, which marks the fallback vhost that WS_Vhost_Match uses.
    if (!name) name = "";
    const size_t len = strlen(name);
    if (len > WS_NAME_MAX) return nullptr;
    auto *v = new (std::nothrow) WsVhost{};
    if (!v) return nullptr;
    memcpy(v->name, name, len + 1);
    v->name_len = static_cast<uint32_t>(len);
    LIST_Init(&v->contexts);
    v->instance = ins;
    // The default context is part of the vhost and is never put in the contexts list; this back
    // pointer is what lets Hold and Release recognise it by address.
    v->default_context.vhost = v;
    // This one reference belongs to the instance's list and is dropped by WS_Vhost_Delete.
    v->refs.store(1);
    std::lock_guard<std::mutex> guard(ins->site_lock);
    // The duplicate check and the append share one lock, so two threads cannot both add the same
    // name. The new vhost is still unknown to others here and can be deleted directly.
    if (_find_vhost(ins, v->name, v->name_len)) {
        delete v;
        return nullptr;
    }
    v->linked = true;
    LIST_Append(&ins->vhosts, &v->node);
    ins->vhost_count = LIST_Count(&ins->vhosts);
    return v;
}

WsVhost *WS_Vhost_Find(WsInstance *ins, const char *name)
{
    if (!ins) return nullptr;
    if (!name) name = "";
    std::lock_guard<std::mutex> guard(ins->site_lock);
    return _find_vhost(ins, name, static_cast<uint32_t>(strlen(name)));
}

// Picks the vhost for a request's host, ignoring case; host is length bytes long and needs no
// terminator. A named match wins wherever it stands in the list, and the empty-named vhost serves
// unknown hosts. Without a host only the empty-named vhost will do, so the result is null if there
// is none.
WsVhost *WS_Vhost_Match(WsInstance *ins, const char *host, uint32_t length)
{
    if (!ins) return nullptr;
    std::lock_guard<std::mutex> guard(ins->site_lock);
    WsVhost *fallback = nullptr;
    WsVhost *found = nullptr;
    LIST_FOREACH(&ins->vhosts, n)
    {
        WsVhost *v = _vhost_of(n);
        if (v->name_len == 0) {
            if (!host || length == 0) {
                found = v;
                break;
            }
            if (!fallback) fallback = v;
            continue;
        }
        if (host && v->name_len == length && strncasecmp(v->name, host, length) == 0) {
            found = v;
            break;
        }
    }
    if (!found) found = fallback;
    // The reference is taken under the lock, so a concurrent delete cannot drop the list's
    // reference between the match and this step.
    if (found) found->refs.fetch_add(1);
    return found;
}

void WS_Vhost_Hold(WsVhost *vhost)
{
    if (vhost) vhost->refs.fetch_add(1);
}

void WS_Vhost_Release(WsVhost *vhost)
{
    if (vhost && vhost->refs.fetch_sub(1) == 1) delete vhost;
}

void WS_Vhost_Delete(WsVhost *vhost)
{
    if (!vhost) return;
    WsInstance *ins = vhost->instance;
    std::vector<WsContext *> gone;
    {
        std::lock_guard<std::mutex> guard(ins->site_lock);
        // A vhost that is still held by others may be deleted again; without this check the list's
        // reference would be dropped twice.
        if (!vhost->linked) return;
        vhost->linked = false;
        LIST_Unlink(&vhost->node);
        ins->vhost_count = LIST_Count(&ins->vhosts);
        while (ListNode *n = LIST_PopFirst(&vhost->contexts)) {
            WsContext *c = _context_of(n);
            // Clearing linked makes a later WS_Context_Delete on this context return early, since
            // its list reference is given back below.
            c->linked = false;
            gone.push_back(c);
        }
    }
    // Contexts go first, each giving back its reference on the vhost when freed; the vhost's own
    // list reference goes last, so the vhost outlives this loop.
    for (WsContext *c : gone) WS_Context_Release(c);
    WS_Vhost_Release(vhost);
}

void WS_Vhost_DeleteAll(WsInstance *ins)
{
    if (!ins) return;
    for (;;) {
        WsVhost *v = nullptr;
        {
            // The lock covers just the peek at the first entry, because WS_Vhost_Delete takes the
            // same mutex, which is not recursive. Each round unlinks one vhost, so the loop ends
            // when the list is empty.
            std::lock_guard<std::mutex> guard(ins->site_lock);
            ListNode *n = LIST_First(&ins->vhosts);
            if (n) v = _vhost_of(n);
        }
        if (!v) return;
        WS_Vhost_Delete(v);
    }
}

uint32_t WS_Vhost_GetContextCount(WsVhost *vhost)
{
    if (!vhost) return 0;
    std::lock_guard<std::mutex> guard(vhost->instance->site_lock);
    return LIST_Count(&vhost->contexts);
}

WsContext *WS_Vhost_GetDefaultContext(WsVhost *vhost) { return vhost ? &vhost->default_context : nullptr; }

WsContext *WS_Context_Create(WsVhost *vhost, const char *name)
{
    if (!vhost) return nullptr;
    // Unnamed contexts share one stored name, so a second unnamed one in the same vhost is refused
    // as a duplicate.
    if (!name || !*name) name = kAnonymous;
    const size_t len = strlen(name);
    if (len > WS_NAME_MAX) return nullptr;
    auto *c = new (std::nothrow) WsContext{};
    if (!c) return nullptr;
    memcpy(c->name, name, len + 1);
    c->name_len = static_cast<uint32_t>(len);
    c->vhost = vhost;
    c->refs.store(1);
    std::lock_guard<std::mutex> guard(vhost->instance->site_lock);
    // A deleted vhost that is still held takes no new contexts, as its list has already been
    // emptied for good. The plain delete is right here because the reference on the vhost is not
    // taken yet.
    if (!vhost->linked || _find_context(vhost, c->name, c->name_len)) {
        delete c;
        return nullptr;
    }
    vhost->refs.fetch_add(1);  // a context keeps its vhost's memory alive
    c->linked = true;
    LIST_Append(&vhost->contexts, &c->node);
    return c;
}

// Create never stores an empty name, so a null or empty name finds nothing.
WsContext *WS_Context_Find(WsVhost *vhost, const char *name)
{
    if (!vhost) return nullptr;
    if (!name) name = "";
    std::lock_guard<std::mutex> guard(vhost->instance->site_lock);
    return _find_context(vhost, name, static_cast<uint32_t>(strlen(name)));
}

WsContext *WS_Context_Get(WsVhost *vhost, const char *name)
{
    if (!vhost) return nullptr;
    if (!name) name = "";
    std::lock_guard<std::mutex> guard(vhost->instance->site_lock);
    WsContext *c = nullptr;
    // A sole context answers to whatever name is asked. With only "app" present, "x" gives "app";
    // once "api" is added, "x" gives null.
    if (LIST_Count(&vhost->contexts) == 1) {
        c = _context_of(LIST_First(&vhost->contexts));
    } else {
        c = _find_context(vhost, name, static_cast<uint32_t>(strlen(name)));
    }
    if (c) c->refs.fetch_add(1);
    return c;
}

void WS_Context_Hold(WsContext *context)
{
    if (!context) return;
    // The default context shares its vhost's memory, so holding it means holding the vhost; its
    // own refs is not used.
    if (context == &context->vhost->default_context) {
        WS_Vhost_Hold(context->vhost);
    } else {
        context->refs.fetch_add(1);
    }
}

void WS_Context_Release(WsContext *context)
{
    if (!context) return;
    if (context == &context->vhost->default_context) {
        WS_Vhost_Release(context->vhost);
    } else if (context->refs.fetch_sub(1) == 1) {
        _free_context(context);
    }
}

void WS_Context_Delete(WsContext *context)
{
    if (!context || context == &context->vhost->default_context) return;
    {
        std::lock_guard<std::mutex> guard(context->vhost->instance->site_lock);
        if (!context->linked) return;
        context->linked = false;
        LIST_Unlink(&context->node);
    }
    // The list's reference kept the context alive up to here; if it was the last one, the context
    // is freed now.
    WS_Context_Release(context);
}

void WS_Context_DeleteAll(WsVhost *vhost)
{
    if (!vhost) return;
    std::vector<WsContext *> gone;
    {
        std::lock_guard<std::mutex> guard(vhost->instance->site_lock);
        while (ListNode *n = LIST_PopFirst(&vhost->contexts)) {
            WsContext *c = _context_of(n);
            c->linked = false;
            gone.push_back(c);
        }
    }
    for (WsContext *c : gone) WS_Context_Release(c);
}

// Gives the smallest name strictly greater than name, so a caller lists all contexts by starting
// with null and passing back each result. With "b", "a" and "ab" the calls give "a", "ab", "b",
// then null. The name passed in need not exist any more, so deletions between calls do not break
// the walk. buffer needs WS_NAME_MAX + 1 bytes.
char *WS_Context_NextName(WsVhost *vhost, const char *name, char *buffer)
{
    if (!vhost || !buffer) return nullptr;
    if (!name) name = "";
    const size_t len = strlen(name);
    std::lock_guard<std::mutex> guard(vhost->instance->site_lock);
    const WsContext *best = nullptr;
    auto less = [](const char *a, size_t alen, const char *b, size_t blen) {
        const int r = memcmp(a, b, alen < blen ? alen : blen);
        // Byte order, with a prefix sorting before the longer name.
        return r < 0 || (r == 0 && alen < blen);
    };
    LIST_FOREACH(&vhost->contexts, n)
    {
        const WsContext *c = _context_of(n);
        if (!less(name, len, c->name, c->name_len)) continue;
        if (!best || less(c->name, c->name_len, best->name, best->name_len)) best = c;
    }
    if (!best) return nullptr;
    memcpy(buffer, best->name, best->name_len + 1);
    return buffer;
}

int WS_Context_SetRoot1(WsContext *context, const char *dir)
{
    return _set_text(context, context ? context->root1 : nullptr, dir, WS_ROOT_MAX);
}
int WS_Context_SetRoot2(WsContext *context, const char *dir)
{
    return _set_text(context, context ? context->root2 : nullptr, dir, WS_ROOT_MAX);
}
int WS_Context_SetIndexPage(WsContext *context, const char *page)
{
    return _set_text(context, context ? context->index_page : nullptr, page, WS_INDEX_MAX);
}
int WS_Context_SetServiceId(WsContext *context, uint32_t id)
{
    if (!context) return -11;
    context->service_id = id;
    return 0;
}
void WS_Context_SetDeliver(WsContext *context, WsDeliverList *list)
{
    if (context) context->deliver = list;
}
const char *WS_Context_GetRoot1(WsContext *context) { return context ? context->root1 : nullptr; }
const char *WS_Context_GetRoot2(WsContext *context) { return context ? context->root2 : nullptr; }
const char *WS_Context_GetIndexPage(WsContext *context) { return context ? context->index_page : nullptr; }
const char *WS_Context_GetName(WsContext *context) { return context ? context->name : nullptr; }
WsVhost *WS_Context_GetVhost(WsContext *context) { return context ? context->vhost : nullptr; }
uint32_t WS_Context_GetServiceId(WsContext *context) { return context ? context->service_id : 0; }

// Copies under the lock, so a concurrent WS_Context_SetIndexPage cannot change the text midway.
// buffer must not be null and needs room for WS_INDEX_MAX + 1 bytes; a null context gives an empty
// text.
char *WS_Context_CopyIndexPage(WsContext *context, char *buffer)
{
    buffer[0] = '\0';
    if (!context) return buffer;
    std::lock_guard<std::mutex> guard(context->vhost->instance->site_lock);
    memcpy(buffer, context->index_page, strlen(context->index_page) + 1);
    return buffer;
}

char *WS_Context_FindFile(WsContext *context, const char *path, char *buffer, uint32_t size)
{
    return WS_Context_FindFileStat(context, path, buffer, size, nullptr, nullptr, 0);
}

// Tries root1 and then root2, and returns buffer holding the first path that exists, or null. st
// is filled for the caller only when known comes back true. On null, buffer may still hold a path
// that was tried.
char *WS_Context_FindFileStat(WsContext *context, const char *path, char *buffer, uint32_t size, struct stat *st,
                              bool *known, int64_t now)
{
    if (known) *known = false;
    if (!context || !path || !buffer || size == 0) return nullptr;
    if (_has_dotdot(path)) return nullptr;
    const size_t plen = strlen(path);
    for (int i = 0; i < 2; i++) {
        {
            std::lock_guard<std::mutex> guard(context->vhost->instance->site_lock);
            const char *root = i == 0 ? context->root1 : context->root2;
            const size_t rlen = strlen(root);
            // An unset root or one whose joined path does not fit is skipped. Root "/srv/www" with
            // path "/a.html" needs 8 + 7 + 1 = 16 bytes.
            if (rlen == 0 || rlen + plen + 1 > size) continue;
            memcpy(buffer, root, rlen);
            memcpy(buffer + rlen, path, plen + 1);
        }
        // The stat that tells the file exists also serves the caller; a
        // path with '\\' is looked up in its converted form, as before.
        if (st && known && !strchr(buffer, '\\')) {
            WsInstance *ins = context->vhost->instance;
            // A hit in the file cache spares the system call.
            if (WS_FileCache_Stat(ins, buffer, st, now) || stat(buffer, st) == 0) {
                // Only regular files are served: a FIFO, device or socket
                // under a root is as good as absent.
                if (!S_ISREG(st->st_mode)) continue;
                *known = true;
                return buffer;
            }
        }
        // Reached when the caller wants no stat, the path holds a backslash, or both lookups above
        // failed; known stays false.
        if (FILE_IsFileExist(buffer) == 1) return buffer;
    }
    return nullptr;
}
