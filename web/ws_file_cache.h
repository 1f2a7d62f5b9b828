// Open descriptors of the files the Static plug served last, one small set
// per instance, so that a file asked for again costs a read instead of an
// open, a stat of the descriptor and a close.
//
// A file whose path holds no symbolic link is watched (inotify) together
// with every directory on its path, from its top (the root, or the working
// directory for a relative path) down: while no change of the file, of its
// attributes or of a name on its way has been reported, the cached stat
// stands for a new one for the rest of the second in which a stat of the
// path last agreed with it, and the request needs no stat of its own. A
// mount over the file or a directory on its way, and a write through a
// shared mapping, are not reported: they show within a second whatever the
// traffic, and no answer (a 304 neither) rests on an older look at the
// file. The watcher's queue is read before the first use of the cache in
// every batch of the loop's events (and before every use off a loop): a
// change finished before a request's first byte arrived was queued before
// the wait that reported those bytes returned, so it is read before the
// request is answered. Files that cannot be watched (too deep, too many
// watches, a link on the way, a network or user-space file system, the
// watcher refused) and everything after a lost event are checked against a
// stat of the path taken for each request, as they always were: a file that
// was replaced, changed, truncated or had its mode changed since it was
// opened is opened anew.
// Used on the loop that runs the instance's connections only.
#pragma once

#include <cstdint>
#include <sys/stat.h>

struct WsInstance;

// One open file; shared by the cache and the transactions that send it.
struct WsOpenFile {
    int fd;
    uint32_t users;  // the cache's slot and each transaction holding it
    struct stat st;  // as fstat gave it at the open
};

enum {
    WS_FILE_CACHE_SLOTS = 32,    // open files kept
    WS_FILE_CACHE_IDLE = 10,     // seconds a file not asked for stays open
    WS_FILE_CACHE_DEPTH = 16,    // directories on a watched file's path, the root included
    WS_FILE_CACHE_WATCHES = 96,  // watches held at once, files and directories
};

// True with *st a stat of path as of the second now when the cache watches
// path: the cached one when nothing that could change what the path names
// was reported since it was opened and a stat agreed with it in that
// second, else a fresh one; the caller then needs no stat of its own. False
// otherwise. now as for WS_FileCache_Get.
bool WS_FileCache_Stat(WsInstance *ins, const char *path, struct stat *st, int64_t now);
// The open file for path, whose stat was just taken (seen): the cached one
// when it is the same file unchanged, else a fresh open (kept for the next
// request when memory allows). now is the caller's clock in seconds, for
// closing what has not been asked for lately. Null when the file does not
// open or is no longer what seen describes; release what you get.
WsOpenFile *WS_FileCache_Get(WsInstance *ins, const char *path, const struct stat *seen, int64_t now);
void WS_FileCache_Release(WsOpenFile *file);
// Opens path for reading only when it is a regular file, without waiting
// (a FIFO's open would); the descriptor with st filled in from it, or -1.
int WS_OpenRegular(const char *path, struct stat *st);
// Closes every cached file that no transaction holds, and the watcher (the
// instance's end).
void WS_FileCache_Free(WsInstance *ins);

// What the instance's cache holds now: files, of them the watched ones,
// watches, and whether it has a watcher at all.
struct WsFileCacheCounts {
    uint32_t files;
    uint32_t watched;
    uint32_t watches;
    bool watcher;
};
WsFileCacheCounts WS_FileCache_Counts(WsInstance *ins);
// The function that makes the watcher, inotify_init1 unless a test gives
// its own (null restores it); it takes effect for caches made afterwards.
void WS_FileCache_SetWatcherInit(int (*init)(int flags));
