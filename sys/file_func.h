// File-system operations: opening with missing directories made, queries,
// directory trees, copies and moves, times and advisory locks.
//
// Paths may use '\' as the separator: every call that touches the file system
// works on a private copy (at most 511 characters) with '\' turned into '/'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum { FILE_PATH_SIZE = 512 };

// Copies path into buf (FILE_PATH_SIZE bytes) with '\' turned into '/';
// null for a null path or one of FILE_PATH_SIZE characters or more.
char *FILE_ConvPath(const char *path, char *buf);

// Opens path with the fopen mode (close-on-exec added); mkdirs = 1 makes the
// missing parent directories first. Null on failure or an over-long path.
FILE *FILE_Open(const char *path, int mkdirs, const char *mode);
// Opens an existing regular file for reading ("rb", close-on-exec) without
// ever blocking in open (a FIFO) or reading endlessly (a device): null when
// it cannot be opened, -6 recorded for anything but a regular file (links
// are followed).
FILE *FILE_OpenRegular(const char *path);
int FILE_Touch(const char *path);                 // creates the file (and its directories) if missing: 0 or -1
int FILE_Truncate(const char *path);              // creates or empties the file: 0 or -1
void FILE_Close(FILE *fp);                        // null is ignored
size_t FILE_Read(FILE *fp, void *buf, size_t n);  // fread count
// Reads up to and including the delimiter or the end of the stream; stores at
// most size - 1 characters and a NUL; returns the count read (may exceed
// size - 1: the rest of a long line is consumed and dropped).
int FILE_ReadLine(FILE *fp, char *buf, int size, int delim);
int FILE_CheckUtf8Bom(FILE *fp);                  // 1 when the stream starts with EF BB BF; leaves it at offset 0
int FILE_Chmod(const char *path, uint32_t mode);  // 0 or -1

int FILE_IsDir(const char *path);            // 1 for a directory, else 0
int FILE_IsDirEx(const char *path);          // the same, 0 for null
int FILE_IsFileExist(const char *path);      // 1 when it exists and is not a directory
int32_t FILE_GetFileSize(const char *path);  // -1 for null, stat failure or 2 GiB and more
// Change, modification and access times (seconds since 1970, each out optional):
// 0; -11 for a null path; -5 when stat fails.
int FILE_GetUtcTime(const char *path, int64_t *ctime, int64_t *mtime, int64_t *atime);

// Time modes of FILE_SetUtcTime.
enum { FILE_TIME_KEEP = 0, FILE_TIME_NOW = 1, FILE_TIME_SET = 2 };
// Sets modification and access time by mode (any other mode sets 0): 0 or -1.
int FILE_SetUtcTime(const char *path, int mmode, int64_t mtime, int amode, int64_t atime);

int FILE_MakeDir(const char *path);   // 0; -3 when it exists; -1 otherwise
int FILE_MakeDirs(const char *path);  // makes the parents of a file path, failures ignored: 0; -24 too long
int FILE_MakePath(const char *path);  // makes a directory and its parents: 0, -1 or -24
int FILE_Remove(const char *path);    // 1 when removed, else 0
int FILE_DelDir(const char *path);    // deletes a directory tree (links not followed): 0 or -1
// Copies a file, keeping the source's times (and its mode for a new
// destination): 0; -5 when either file cannot be opened; -28 when a write fails.
int FILE_CopyTo(const char *src, const char *dst);
// Renames src onto dst; with backup = 1 a failed move puts the former dst back.
// 0; -1 for a dst over 507 characters; -5 when the rename fails.
int FILE_MoveTo(const char *src, const char *dst, int backup);

// Called for every non-directory entry; subdir is relative to the walked
// directory ("" or "a/b/"). A negative result stops the walk and is returned.
typedef int (*FileWalkFunc)(const char *subdir, const char *name, void *user);
// Walks the tree (symbolic links not followed), selecting names by the shell
// pattern (null: "*"); 0 for an empty directory name.
int FILE_WalkDir(const char *dir, const char *pattern, FileWalkFunc func, void *user);

int FILE_Lock(int fd, int op);  // flock: 0 or -1
int FILE_Unlock(int fd);        // 0
// Opens a lock or counter file in place: read-write, created 0600, symbolic
// links refused, must be a regular file, close-on-exec. The descriptor or -1.
int FILE_OpenInPlace(const char *path);
// Takes an exclusive lock on the file without waiting; the descriptor stays
// open for the life of the process. 0, or -1 when held elsewhere or unusable.
int FILE_LockByPath(const char *path);
