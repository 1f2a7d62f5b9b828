#include "web/ws_file_cache.h"

#include "sys/mypoll_utl.h"
#include "web/ws_instance.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// A directory on the way reports a name that is bound, unbound or rebound
// under it, a change of its own mode or owner, and its own end; the file
// reports changes of its bytes and attributes whatever name they were made
// through (another hard link too).
constexpr uint32_t kDirMask =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kSelfEnd = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::atomic<int (*)(int)> g_watcher_init{nullptr};
thread_local char t_thread_mark;

}  // namespace

struct WsFileCache {
    struct Slot {
        char path[512];  // empty: free
        uint32_t hash;
        WsOpenFile *file;
        int64_t used;     // the caller's clock, for the idle limit
        int64_t checked;  // the caller's clock when a stat of path last agreed with the file
        uint32_t last;    // the cache's use count, for the least recently used
        // Watches from the root down, the file's own last; 0: the file is
        // checked against a stat of its path instead.
        uint8_t watches;
        int32_t wd[WS_FILE_CACHE_DEPTH + 1];
        // Where in path the name starts that each directory's watch must
        // report for the file to be affected.
        uint16_t name_at[WS_FILE_CACHE_DEPTH];
    } slots[WS_FILE_CACHE_SLOTS];
    struct Watch {
        int32_t wd;
        uint32_t refs;  // slots using it; kept at 0 until room is needed
    } watch[WS_FILE_CACHE_WATCHES];
    uint32_t watch_count;
    int watcher;              // inotify descriptor, or -1: no file is watched
    uint32_t batch;           // of the loop when the watcher was last read
    const void *loop_thread;  // that loop's thread (its batch marker's address)
    uint32_t uses;
};

namespace {

uint32_t _hash(const char *s, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++) h = (h ^ static_cast<uint8_t>(s[i])) * 16777619u;
    return h;
}

bool _same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

WsFileCache::Watch *_find_watch(WsFileCache *c, int32_t wd)
{
    for (uint32_t i = 0; i < c->watch_count; i++)
        if (c->watch[i].wd == wd) return &c->watch[i];
    return nullptr;
}

void _forget_watch(WsFileCache *c, WsFileCache::Watch *w) { *w = c->watch[--c->watch_count]; }

void _release_watches(WsFileCache *c, WsFileCache::Slot &s)
{
    for (uint8_t i = 0; i < s.watches; i++) {
        if (WsFileCache::Watch *w = _find_watch(c, s.wd[i]); w && w->refs) w->refs--;
    }
    s.watches = 0;
}

void _drop(WsFileCache *c, WsFileCache::Slot &s)
{
    _release_watches(c, s);
    if (s.file) WS_FileCache_Release(s.file);
    s.file = nullptr;
    s.path[0] = '\0';
}

// Watches nobody uses go when the table is full; the kernel then reports
// their end, which finds nothing left to drop.
void _prune_watches(WsFileCache *c)
{
    for (uint32_t i = 0; i < c->watch_count;) {
        if (c->watch[i].refs == 0) {
            (void)inotify_rm_watch(c->watcher, c->watch[i].wd);
            _forget_watch(c, &c->watch[i]);
        } else {
            i++;
        }
    }
}

int32_t _watch(WsFileCache *c, const char *path, uint32_t mask)
{
    if (c->watch_count == WS_FILE_CACHE_WATCHES) _prune_watches(c);
    if (c->watch_count == WS_FILE_CACHE_WATCHES) return -1;
    const int wd = inotify_add_watch(c->watcher, path, mask);
    if (wd < 0) return -1;
    WsFileCache::Watch *w = _find_watch(c, wd);
    if (!w) {
        w = &c->watch[c->watch_count++];
        *w = WsFileCache::Watch{wd, 0};
    }
    w->refs++;
    return wd;
}

// File systems whose every change passes through this kernel and is
// reported to the watcher. A network or user-space file system changes
// under the daemon without a word, so its files are checked by a stat.
bool _local_fs(const char *path)
{
    constexpr uint32_t kUbifsMagic = 0x24051905;  // not in every linux/magic.h
    constexpr uint32_t kLocal[] = {EXT4_SUPER_MAGIC, TMPFS_MAGIC,           RAMFS_MAGIC,       BTRFS_SUPER_MAGIC,
                                   XFS_SUPER_MAGIC,  F2FS_SUPER_MAGIC,      JFFS2_SUPER_MAGIC, kUbifsMagic,
                                   SQUASHFS_MAGIC,   OVERLAYFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC};
    struct statfs fs;
    if (statfs(path, &fs) != 0) return false;
    const auto type = static_cast<uint32_t>(fs.f_type);
    for (uint32_t local : kLocal)
        if (type == local) return true;
    return false;
}

// Whether path names the file it names without a link, a "." or ".." or an
// empty step: as it is when absolute, else under the working directory.
bool _plain(const char *path)
{
    char real[PATH_MAX];
    if (!realpath(path, real)) return false;
    if (path[0] == '/') return strcmp(real, path) == 0;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return false;
    const size_t len = strlen(cwd);
    const size_t skip = len == 1 ? 0 : len;  // "/" has its slash already
    return strncmp(real, cwd, skip) == 0 && real[skip] == '/' && strcmp(real + skip + 1, path) == 0;
}

// Watches the slot's path from the top down, before the file is opened: a
// name rebound after its directory's watch was set is reported, and what
// changed before the open is what the open finds. The top of a relative
// path is the working directory, which the daemon keeps from its start:
// what lies above it does not take part in the look-up. False (no watch
// kept) for a path that is not plain, or too deep.
bool _watch_path(WsFileCache *c, WsFileCache::Slot &s)
{
    if (c->watcher < 0 || !_plain(s.path) || !_local_fs(s.path)) return false;
    const bool absolute = s.path[0] == '/';
    char prefix[sizeof(s.path)];
    uint8_t n = 0;
    int32_t wd = _watch(c, absolute ? "/" : ".", kDirMask);
    if (wd >= 0) {
        s.wd[0] = wd;
        s.name_at[0] = absolute ? 1 : 0;
        s.watches = ++n;
    }
    for (const char *p = strchr(s.path + s.name_at[0], '/'); wd >= 0 && p; p = strchr(p + 1, '/')) {
        const size_t at = static_cast<size_t>(p - s.path);
        if (n == WS_FILE_CACHE_DEPTH) break;
        memcpy(prefix, s.path, at);
        prefix[at] = '\0';
        wd = _watch(c, prefix, kDirMask);
        if (wd < 0) break;
        s.wd[n] = wd;
        s.name_at[n] = static_cast<uint16_t>(at + 1);
        s.watches = ++n;
    }
    const bool whole = wd >= 0 && n > 0 && strchr(s.path + s.name_at[n - 1], '/') == nullptr;
    wd = whole ? _watch(c, s.path, kFileMask) : -1;
    if (wd < 0) {
        _release_watches(c, s);
        return false;
    }
    s.wd[n] = wd;
    s.watches = static_cast<uint8_t>(n + 1);
    return true;
}

// Whether the event's name is the name the slot's path takes under the
// directory it watches at index i.
bool _names_step(const WsFileCache::Slot &s, uint8_t i, const char *name, uint32_t room)
{
    const char *step = s.path + s.name_at[i];
    const char *end = strchr(step, '/');
    const size_t len = end ? static_cast<size_t>(end - step) : strlen(step);
    return len < room && strncmp(name, step, len) == 0 && name[len] == '\0';
}

void _on_event(WsFileCache *c, int32_t wd, uint32_t mask, const char *name, uint32_t room)
{
    for (WsFileCache::Slot &s : c->slots) {
        for (uint8_t i = 0; s.file && i < s.watches; i++) {
            if (s.wd[i] != wd) continue;
            const bool file = i + 1 == s.watches;
            if (file || !name || (mask & kSelfEnd) || _names_step(s, i, name, room)) _drop(c, s);
            break;
        }
    }
    if (mask & IN_IGNORED) {
        if (WsFileCache::Watch *w = _find_watch(c, wd)) _forget_watch(c, w);
    }
}

// Every file is checked by a stat again from now on.
void _drop_watched(WsFileCache *c)
{
    for (WsFileCache::Slot &s : c->slots)
        if (s.watches) _drop(c, s);
}

void _read_watcher(WsFileCache *c)
{
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(c->watcher, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // A watcher that cannot be read tells nothing any more.
            _drop_watched(c);
            _prune_watches(c);
            close(c->watcher);
            c->watcher = -1;
            return;
        }
        size_t off = 0;
        while (off + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
            struct inotify_event ev;
            memcpy(&ev, buf + off, sizeof(ev));
            const char *name = ev.len ? buf + off + sizeof(ev) : nullptr;
            // Events were lost: any file may have changed.
            if (ev.mask & IN_Q_OVERFLOW)
                _drop_watched(c);
            else
                _on_event(c, ev.wd, ev.mask, name, ev.len);
            off += sizeof(ev) + ev.len;
        }
    }
}

// Reads what the watcher reported, once per batch of the loop's events.
void _catch_up(WsFileCache *c)
{
    if (c->watcher < 0) return;
    const uint32_t batch = MyPoll_ThreadBatch();
    if (batch != 0 && batch == c->batch && c->loop_thread == &t_thread_mark) return;
    _read_watcher(c);
    c->batch = batch;
    c->loop_thread = &t_thread_mark;
}

WsFileCache *_make_cache()
{
    auto *c = new (std::nothrow) WsFileCache{};
    if (!c) return nullptr;
    int (*init)(int) = g_watcher_init.load(std::memory_order_relaxed);
    c->watcher = init ? init(IN_NONBLOCK | IN_CLOEXEC) : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return c;
}

WsOpenFile *_open(const char *path)
{
    auto *f = new (std::nothrow) WsOpenFile{};
    if (!f) return nullptr;
    f->fd = WS_OpenRegular(path, &f->st);
    if (f->fd < 0) {
        delete f;
        return nullptr;
    }
    f->users = 1;
    return f;
}

WsFileCache::Slot *_find(WsFileCache *c, const char *path, uint32_t hash)
{
    for (WsFileCache::Slot &s : c->slots)
        if (s.file && s.hash == hash && strcmp(s.path, path) == 0) return &s;
    return nullptr;
}

bool _idle(const WsFileCache::Slot &s, int64_t now) { return now - s.used > WS_FILE_CACHE_IDLE || now < s.used; }

}  // namespace

bool WS_FileCache_Stat(WsInstance *ins, const char *path, struct stat *st, int64_t now)
{
    WsFileCache *c = ins->files;
    if (!c || c->watcher < 0) return false;
    const size_t len = strlen(path);
    if (len >= sizeof(WsFileCache::Slot::path)) return false;
    _catch_up(c);
    WsFileCache::Slot *s = _find(c, path, _hash(path, len));
    if (!s || !s->watches || _idle(*s, now)) return false;
    // A mount over the file or a directory on its way, and a write through
    // a shared mapping, are never reported: a stat looks once a second.
    if (s->checked != now) {
        if (stat(path, st) != 0) return false;
        if (_same(*st, s->file->st)) s->checked = now;
        return true;
    }
    *st = s->file->st;
    return true;
}

WsOpenFile *WS_FileCache_Get(WsInstance *ins, const char *path, const struct stat *seen, int64_t now)
{
    const size_t len = strlen(path);
    const bool fits = len < sizeof(WsFileCache::Slot::path);
    if (!ins->files && fits) ins->files = _make_cache();
    WsFileCache *c = fits ? ins->files : nullptr;
    WsFileCache::Slot *hit = nullptr;
    WsFileCache::Slot *spare = nullptr;
    const uint32_t hash = _hash(path, len);
    if (c) {
        _catch_up(c);
        for (WsFileCache::Slot &s : c->slots) {
            // What nobody asked for lately goes, so that a deleted file or a
            // mount no longer served is not held open for long.
            if (s.file && _idle(s, now)) _drop(c, s);
        }
        hit = _find(c, path, hash);
        for (WsFileCache::Slot &s : c->slots) {
            if (!s.file) {
                spare = &s;
                break;
            }
            if (!spare || s.last < spare->last) spare = &s;
        }
    }
    if (hit) {
        if (_same(hit->file->st, *seen)) {
            hit->used = now;
            hit->last = ++c->uses;
            hit->file->users++;
            return hit->file;
        }
        spare = hit;
    }
    if (spare) {
        _drop(c, *spare);
        memcpy(spare->path, path, len + 1);
        spare->hash = hash;
        (void)_watch_path(c, *spare);
    }
    // What fstat says of the new descriptor counts, as it did before the
    // cache: a file replaced after the look-up is sent as it now is.
    WsOpenFile *f = _open(path);
    if (!f) {
        if (spare) _drop(c, *spare);
        return nullptr;
    }
    if (spare) {
        spare->file = f;
        spare->used = now;
        spare->checked = now;
        spare->last = ++c->uses;
        f->users++;
    }
    return f;
}

int WS_OpenRegular(const char *path, struct stat *st)
{
    // Without O_NONBLOCK the open of a FIFO waits for a writer, and with it
    // the whole loop; a device or socket would never end. What the open
    // found counts, not an earlier look-up: the name may be swapped meanwhile.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void WS_FileCache_Release(WsOpenFile *file)
{
    if (!file || --file->users != 0) return;
    close(file->fd);
    delete file;
}

void WS_FileCache_Free(WsInstance *ins)
{
    WsFileCache *c = ins->files;
    if (!c) return;
    for (WsFileCache::Slot &s : c->slots) _drop(c, s);
    if (c->watcher >= 0) close(c->watcher);
    delete c;
    ins->files = nullptr;
}

WsFileCacheCounts WS_FileCache_Counts(WsInstance *ins)
{
    WsFileCacheCounts n{};
    const WsFileCache *c = ins->files;
    if (!c) return n;
    for (const WsFileCache::Slot &s : c->slots) {
        if (s.file) n.files++;
        if (s.file && s.watches) n.watched++;
    }
    n.watches = c->watch_count;
    n.watcher = c->watcher >= 0;
    return n;
}

void WS_FileCache_SetWatcherInit(int (*init)(int flags)) { g_watcher_init.store(init, std::memory_order_relaxed); }
