// Whole files in memory, file writes (plain and atomic replacement), stream
// helpers and path text. Includes the file-system operations of file_func.h.
#pragma once

#include "sys/file_func.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A whole file in memory; data comes from MEM_Malloc and belongs to the caller
// (MEM_Free or HOSTS_Free). size does not count the zeroed pad bytes.
struct FileMem {
    char *data;
    uint64_t size;
};

// Reads the whole file into a buffer of size + pad bytes, the pad zeroed:
// 0, or -1 with mem cleared (also for anything but a regular file).
int FILE_MemByFilePad(const char *path, FileMem *mem, uint32_t pad);
int FILE_MemByFile(const char *path, FileMem *mem);      // pad 0
int FILE_MemByTextFile(const char *path, FileMem *mem);  // pad 1: NUL-terminated text
// Copies data into a new buffer of len + 1 with a NUL: 0 or -10.
int FILE_MemByData(const void *data, uint64_t len, FileMem *mem);
// Reads at most n bytes from the start of the file: the count; -5 when it
// cannot be opened; -1 when fewer bytes arrive than the file holds.
int64_t FILE_MemTo(const char *path, void *buf, uint64_t n);
// Writes the file in place ("wb+": created or emptied): 0; -1 when it cannot be
// opened; -28 when not every byte reaches it. Files the system owns and
// replaces (configuration, stores, state, certificates) use
// FILE_WriteFileAtomic instead.
int FILE_WriteFile(const char *path, const void *data, uint64_t len);
int64_t FILE_GetStreamSize(FILE *fp);               // size in bytes, position kept; -1 on failure
size_t FILE_WriteText(FILE *fp, const char *text);  // fwrite of the text without NUL

// Flags of FILE_WriteFileAtomic.
enum {
    FILE_ATOMIC_MKDIRS = 1,  // make missing parent directories (0755, 0700 with SECRET)
    FILE_ATOMIC_SECRET = 2,  // new file 0600; an existing file loses group and other bits
    // Publish only a new file: the finished temporary is linked to the name,
    // so of two processes creating it at once exactly one wins and the other
    // gets -3 (as does any caller when the name exists already).
    FILE_ATOMIC_EXCL = 4,
};

// Replaces the file's content so that a crash leaves the old or the new file,
// never a mix: writes a temporary file in the same directory, fsyncs it,
// renames it over the old one (keeping the old mode and owner; a new file is
// 0644, or 0600 with FILE_ATOMIC_SECRET) and fsyncs the directory. A
// symbolic link is followed and its target replaced. When rename fails with
// EBUSY (a bind-mounted file) the file is rewritten in place instead.
// 0; -11 null path; -24 path too long; -6 not a regular file; -5 temporary
// file or directory cannot be made; -28 a write, fsync or rename failed;
// -3 with FILE_ATOMIC_EXCL when the name exists.
int FILE_WriteFileAtomic(const char *path, const void *data, uint64_t len, unsigned flags);

// Removes the temporaries (".<name>.XXXXXX") that FILE_WriteFileAtomic left
// in dir and in its subdirectories up to depth levels down when a process
// was killed while writing. One that a writer holds (it keeps a lock on it
// until its rename is done) or that is younger than a minute is kept, and
// so is anything of another shape. The number removed.
uint32_t FILE_RemoveStaleTemps(const char *dir, uint32_t depth);

// Points at which FILE_WriteFileAtomic calls the test hook.
enum {
    FILE_ATOMIC_STEP_TEMP_OPEN = 1,     // temporary file created, nothing written
    FILE_ATOMIC_STEP_HALF_WRITTEN = 2,  // half of the data written
    FILE_ATOMIC_STEP_SYNCED = 3,        // data written and fsynced
    FILE_ATOMIC_STEP_RENAME = 4,        // about to rename: a non-zero result is taken as rename's errno
    FILE_ATOMIC_STEP_RENAMED = 5,       // renamed, directory not yet fsynced
};
// Test hook (null: none). Process-wide; for crash and fault tests only.
typedef int (*FileAtomicHook)(int step, void *user);
void FILE_SetAtomicHook(FileAtomicHook hook, void *user);

// Path text (no file-system access).
const char *FILE_GetFileName(const char *path);  // after the last '/' or '\'
// Just after the last '.' of the name part within the first len characters, or null.
const char *FILE_GetExtName(const char *name, size_t len);
// The file name of path and its length without the extension: 0.
int FILE_SplitFileName(const char *path, const char **name, uint32_t *name_len);
// The directory part with its trailing separator into buf (FILE_PATH_SIZE
// bytes); "" when there is none or it is too long. Returns buf.
char *FILE_GetDirName(const char *path, char *buf);
char *FILE_CutExtName(char *name);  // cuts at the last '.' of the name part, in place
// Replaces the extension (or appends '.' and ext); the buffer must have room.
char *FILE_SetExtName(char *name, const char *ext);
int FILE_IsAbsPath(const char *path);  // 1 when it starts with '/'
// dir (null: "./") joined with name into buf: the name itself when absolute;
// null when the name has size characters or more or the text does not fit.
const char *FILE_JoinPath(const char *dir, const char *name, char *buf, size_t size);
char *FILE_JoinPathDup(const char *dir, const char *name);    // strdup'ed join (free()), or null
uint32_t FILE_CountSeparators(const char *path, size_t len);  // '/' in the first len, a leading one not counted
// 1 when a name taken from outside is a plain relative name: not empty, not
// absolute ('/' or '\' first) and without a ".." component.
int FILE_IsSafeName(const char *name);
// FILE_JoinPath for names taken from outside: null unless FILE_IsSafeName.
const char *FILE_JoinPathSafe(const char *dir, const char *name, char *buf, size_t size);
