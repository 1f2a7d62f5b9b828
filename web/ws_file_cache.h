// Open descriptors of the files the Static plug served last, one small set
// per instance, so that a file asked for again costs a read instead of an
// open, a stat of the descriptor and a close. Every use is checked against
// a stat of the path taken for the request: a file that was replaced,
// changed, truncated or had its mode changed since it was opened is opened
// anew. Used on the loop that runs the instance's connections only.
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

enum { WS_FILE_CACHE_SLOTS = 8, WS_FILE_CACHE_IDLE = 10 };  // idle: seconds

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
// Closes every cached file that no transaction holds (the instance's end).
void WS_FileCache_Free(WsInstance *ins);
