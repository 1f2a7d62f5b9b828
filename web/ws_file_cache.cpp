#include "web/ws_file_cache.h"

#include "web/ws_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

struct WsFileCache {
    struct Slot {
        char path[512];  // empty: free
        WsOpenFile *file;
        int64_t used;
    } slots[WS_FILE_CACHE_SLOTS];
};

namespace {

bool _same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void _drop(WsFileCache::Slot &s)
{
    if (s.file) WS_FileCache_Release(s.file);
    s.file = nullptr;
    s.path[0] = '\0';
}

WsOpenFile *_open(const char *path)
{
    auto *f = new (std::nothrow) WsOpenFile{};
    if (!f) return nullptr;
    f->fd = WS_OpenRegular(path, &f->st);
    if (f->fd < 0) {
        if (f->fd >= 0) close(f->fd);
        delete f;
        return nullptr;
    }
    f->users = 1;
    return f;
}

}  // namespace

WsOpenFile *WS_FileCache_Get(WsInstance *ins, const char *path, const struct stat *seen, int64_t now)
{
    const size_t len = strlen(path);
    if (!ins->files && len < sizeof(WsFileCache::Slot::path)) ins->files = new (std::nothrow) WsFileCache{};
    WsFileCache *cache = len < sizeof(WsFileCache::Slot::path) ? ins->files : nullptr;
    WsFileCache::Slot *hit = nullptr;
    WsFileCache::Slot *spare = nullptr;
    if (cache) {
        for (WsFileCache::Slot &s : cache->slots) {
            // What nobody asked for lately goes, so that a deleted file or a
            // mount no longer served is not held open for long.
            if (s.file && (now - s.used > WS_FILE_CACHE_IDLE || now < s.used)) _drop(s);
            if (s.file && strcmp(s.path, path) == 0) hit = &s;
        }
        for (WsFileCache::Slot &s : cache->slots) {
            if (!s.file) {
                spare = &s;
                break;
            }
            if (!spare || s.used < spare->used) spare = &s;
        }
    }
    if (hit) {
        if (_same(hit->file->st, *seen)) {
            hit->used = now;
            hit->file->users++;
            return hit->file;
        }
        spare = hit;
    }
    // What fstat says of the new descriptor counts, as it did before the
    // cache: a file replaced after the look-up is sent as it now is.
    WsOpenFile *f = _open(path);
    if (!f) {
        if (hit) _drop(*hit);
        return nullptr;
    }
    if (spare) {
        _drop(*spare);
        memcpy(spare->path, path, len + 1);
        spare->file = f;
        spare->used = now;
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
    if (!ins->files) return;
    for (WsFileCache::Slot &s : ins->files->slots) _drop(s);
    delete ins->files;
    ins->files = nullptr;
}
