// The hosts file: read, walked by line or by entry, and rewritten. The overlay
// client keeps its own block of neighbour names in it.
#pragma once

#include "sys/file_utl.h"

#include <cstddef>
#include <cstdint>

// The file's path is a setting ("/etc/hosts" unless set), so that tests and
// installations can point the system elsewhere. The text is copied; a path of
// FILE_PATH_SIZE characters or more, or null, restores the default. 0 or -13.
int HOSTS_SetPath(const char *path);
char *HOSTS_GetPath(char *buf, size_t size);  // the current path copied into buf; returns buf

int HOSTS_Read(FileMem *mem);   // the file as NUL-terminated text: 0, or -1 with mem cleared
void HOSTS_Free(FileMem *mem);  // frees the text and zeroes the size

// Called with one line, NUL-terminated in place (without its CR LF).
typedef int (*HostsLineFunc)(char *line, void *ctx);
// Calls func for every line; stops at the first negative result and returns
// it, else returns the last result (0 for no text; "" is one empty line).
int HOSTS_WalkLine(FileMem *mem, HostsLineFunc func, void *ctx);

// Called with an entry's address (net order) and its names text.
typedef int (*HostsEntryFunc)(uint32_t ip_net, char *names, void *user);
// Calls func for every line that holds an address and names, skipping
// comments, lines starting with '0' and lines without names or a usable
// IPv4 address; stops at the first negative result and returns it. 0 otherwise.
int HOSTS_WalkEntry(FileMem *mem, HostsEntryFunc func, void *user);

// Replaces the file's content through the atomic rewrite (in place where the
// file is bind-mounted); nothing is written when the bytes are already the
// same. 0 or the rewrite's result.
int HOSTS_Write(const char *text, uint64_t len);
