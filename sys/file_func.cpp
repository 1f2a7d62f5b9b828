/*
 * Wraps POSIX and stdio file calls behind functions that report failure through return codes, some
 * also recording an error with ERR_SET. A path is first normalised into a stack buffer by
 * FILE_ConvPath, and the system call then works on that copy, so the caller's string stays
 * untouched. Opening for creation and copying both lean on FILE_MakeDirs to prepare parent
 * directories. Tree deletion and tree walking share the same listing guard and directory test, and
 * read each directory twice so that files and subdirectories are handled in separate passes. No
 * state is kept between calls except the descriptor that a successful FILE_LockByPath leaves open.
 */
#include "sys/file_func.h"

#include "base/err_utl.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// A directory listing that closes itself.
struct DirGuard {
    // Null when the directory could not be opened; users test it before reading.
    DIR *d;
    explicit DirGuard(const char *path) : d(opendir(path)) {}
    ~DirGuard()
    {
        if (d) closedir(d);
    }
    // A copy would close the same listing twice.
    DirGuard(const DirGuard &) = delete;
    DirGuard &operator=(const DirGuard &) = delete;
};

// Whether a listing entry is a directory; symbolic links never are, so tree
// walks stay inside the tree. File systems that leave the type unknown are
// asked with lstat.
bool _file_entry_is_dir(const std::string &dir, const struct dirent *e)
{
    // Expects dir to end in '/', because the entry name is appended directly for the lstat. An
    // entry that has vanished by then counts as not a directory.
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st;
    std::string p = dir + e->d_name;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Without this test a recursive walk would re-enter its own directory through "." and climb out of
// the tree through "..". Names such as ".git" or "..." are not matched.
bool _file_is_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int _file_close_fd(int fd)
{
    int r = close(fd);
    // On Linux the descriptor is already released when close reports EINTR, so that case counts as
    // closed and is not retried; a retry could close a descriptor another thread has just been
    // given.
    return (r != 0 && errno != EINTR) ? -1 : 0;
}

}  // namespace

char *FILE_ConvPath(const char *path, char *buf)
{
    if (!path) return nullptr;
    // The scan is bounded, so an overlong string is not read past the limit. A length of 511 still
    // fits with its NUL; 512 is refused before buf is written.
    size_t n = strnlen(path, FILE_PATH_SIZE);
    if (n >= FILE_PATH_SIZE) return nullptr;
    for (size_t i = 0; i < n; i++) buf[i] = path[i] == '\\' ? '/' : path[i];
    buf[n] = '\0';
    return buf;
}

FILE *FILE_Open(const char *path, int mkdirs, const char *mode)
{
    char p[FILE_PATH_SIZE];
    if (!mode || !FILE_ConvPath(path, p)) return nullptr;
    if (mkdirs == 1) (void)FILE_MakeDirs(p);
    // Descriptors must not leak into the shell commands the daemon runs.
    char m[16];
    // Leaves room for the added 'e' and the NUL: at most 14 mode characters are kept, so the NUL
    // lands at index 15 at the latest. For example "ab+" becomes "ab+e".
    size_t n = strnlen(mode, sizeof(m) - 2);
    std::memcpy(m, mode, n);
    m[n] = 'e';
    m[n + 1] = '\0';
    return std::fopen(p, m);
}

FILE *FILE_OpenRegular(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) {
        // Set by hand because no system call has failed yet; a null path gets the same value.
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Non-blocking only for the open: a FIFO with no writer would hold it.
    const int fd = open(p, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file cannot be swapped
    // between the check and the use.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        ERR_SET(RC_WRONG_FILE, p);
        return nullptr;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *fp = fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose releases it; only a failed fdopen
    // leaves it to be closed here.
    if (!fp) close(fd);
    return fp;
}

int FILE_Touch(const char *path)
{
    // Append mode creates a missing file but leaves the contents of an existing one alone.
    FILE *fp = FILE_Open(path, 1, "ab+");
    if (!fp) return -1;
    std::fclose(fp);
    return 0;
}

int FILE_Truncate(const char *path)
{
    FILE *fp = FILE_Open(path, 1, "w");
    if (!fp) return -1;
    std::fclose(fp);
    return 0;
}

void FILE_Close(FILE *fp)
{
    if (fp) std::fclose(fp);
}

size_t FILE_Read(FILE *fp, void *buf, size_t n) { return std::fread(buf, 1, n, fp); }

// A result of 0 means the stream ended before any byte, since an empty line still counts its
// delimiter. With size 4 and the line "abcdef" plus newline, buf gets "abc" and the result is 7.
int FILE_ReadLine(FILE *fp, char *buf, int size, int delim)
{
    int count = 0;
    int stored = 0;
    // fgetc takes the stream's lock for every byte once the process has
    // threads; the line is read under one hold of it instead.
    flockfile(fp);
    for (;;) {
        int c = getc_unlocked(fp);
        if (c == EOF) break;
        count++;
        if (stored < size - 1) buf[stored++] = static_cast<char>(c);
        // getc_unlocked returns bytes as 0..255, so a delimiter passed as a negative char is
        // masked to match: -1 becomes 255. EOF has already been ruled out above.
        if (c == (delim & 0xFF)) break;
    }
    funlockfile(fp);
    if (size > 0) buf[stored] = '\0';
    return count;
}

int FILE_CheckUtf8Bom(FILE *fp)
{
    unsigned char b[3] = {0, 0, 0};
    size_t n = std::fread(b, 1, 3, fp);
    // Rewinds whether or not the mark was found, so a caller that wants to skip it must read the
    // three bytes itself.
    std::fseek(fp, 0, SEEK_SET);
    return n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

int FILE_Chmod(const char *path, uint32_t mode)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) return -1;
    return chmod(p, static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

int FILE_IsDir(const char *path) { return FILE_IsDirEx(path); }

int FILE_IsDirEx(const char *path)
{
    char p[FILE_PATH_SIZE];
    struct stat st;
    if (!FILE_ConvPath(path, p) || stat(p, &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int FILE_IsFileExist(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) return 0;
    // One stat answers both questions; access stays for a file stat cannot
    // describe (EOVERFLOW), which exists all the same.
    struct stat st;
    if (stat(p, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : 1;
    return access(p, F_OK) == 0 ? 1 : 0;
}

int32_t FILE_GetFileSize(const char *path)
{
    char p[FILE_PATH_SIZE];
    struct stat st;
    if (!FILE_ConvPath(path, p) || stat(p, &st) != 0) return -1;
    // Checked before the cast, which would otherwise turn a 3 GiB size into a negative number.
    if (st.st_size > INT32_MAX) return -1;
    return static_cast<int32_t>(st.st_size);
}

int FILE_GetUtcTime(const char *path, int64_t *ctime, int64_t *mtime, int64_t *atime)
{
    // Tested separately because FILE_ConvPath also fails on null, which would then be reported as
    // RC_CANNOT_OPEN.
    if (!path) {
        ERR_SET(RC_NULL_PARAM, "path");
        return RC_NULL_PARAM;
    }
    char p[FILE_PATH_SIZE];
    struct stat st;
    if (!FILE_ConvPath(path, p) || stat(p, &st) != 0) return RC_CANNOT_OPEN;
    if (ctime) *ctime = st.st_ctime;
    if (mtime) *mtime = st.st_mtime;
    if (atime) *atime = st.st_atime;
    return 0;
}

namespace {

// UTIME_OMIT and UTIME_NOW are special values of tv_nsec that make utimensat ignore tv_sec. Set
// times have whole seconds only.
struct timespec _file_time_by_mode(int mode, int64_t t)
{
    struct timespec ts {};
    switch (mode) {
    case FILE_TIME_KEEP: ts.tv_nsec = UTIME_OMIT; break;
    case FILE_TIME_NOW: ts.tv_nsec = UTIME_NOW; break;
    case FILE_TIME_SET: ts.tv_sec = static_cast<time_t>(t); break;
    default: break;  // any other mode sets 0
    }
    return ts;
}

}  // namespace

int FILE_SetUtcTime(const char *path, int mmode, int64_t mtime, int amode, int64_t atime)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) {
        ERR_SET(RC_ERROR, "path");
        return -1;
    }
    // Nothing to change, so the file is not looked at and a missing one also gives 0.
    if (mmode == FILE_TIME_KEEP && amode == FILE_TIME_KEEP) return 0;
    // utimensat keeps a "keep" time exactly as it was, which a utime round
    // trip through "now" would not.
    struct timespec ts[2] = {_file_time_by_mode(amode, atime), _file_time_by_mode(mmode, mtime)};
    // utimensat takes the access time first and the modification time second, the reverse of this
    // function's parameters.
    if (utimensat(AT_FDCWD, p, ts, 0) != 0) {
        ERR_SET(RC_ERROR, std::strerror(errno));
        return -1;
    }
    return 0;
}

int FILE_MakeDir(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) return -1;
    if (mkdir(p, 0777) == 0) return 0;
    return errno == EEXIST ? RC_ALREADY_EXIST : -1;
}

int FILE_MakeDirs(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) {
        ERR_SET(RC_TOO_LONG, path ? path : "null");
        return RC_TOO_LONG;
    }
    // Starts at 1 so a leading '/' is not cut to an empty name. Each later separator briefly ends
    // the string: "a/b/c.txt" makes "a" and "a/b", while the last component is left alone unless a
    // '/' follows it.
    for (size_t i = 1; p[i]; i++) {
        if (p[i] != '/') continue;
        p[i] = '\0';
        (void)mkdir(p, 0777);
        p[i] = '/';
    }
    return 0;
}

int FILE_MakePath(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) {
        ERR_SET(RC_TOO_LONG, path ? path : "null");
        return RC_TOO_LONG;
    }
    size_t n = std::strlen(p);
    // Runs up to and including the NUL, so the last component is made too. "/a//b/" makes "/a" at
    // index 2 and "/a//b" at index 5; indexes 3 and 6 follow a separator and are skipped.
    for (size_t i = 1; i <= n; i++) {
        if (p[i] != '/' && p[i] != '\0') continue;
        if (p[i - 1] == '/') continue;  // doubled or trailing separator
        char saved = p[i];
        p[i] = '\0';
        int r = mkdir(p, 0777);
        p[i] = saved;
        if (r != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

int FILE_Remove(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) return 0;
    // std::remove also deletes an empty directory.
    return std::remove(p) == 0 ? 1 : 0;
}

namespace {

// Needs a non-empty name, because back() on an empty string is undefined; FILE_DelDir checks this.
// Failures inside the tree are ignored on the way, since anything left behind makes the final
// rmdir fail.
int _file_del_dir(std::string dir)
{
    if (dir.back() != '/') dir += '/';
    {
        DirGuard g(dir.c_str());
        if (g.d) {
            // Subdirectories first, then everything else; a listing that
            // changes under us is read again by the second pass.
            while (struct dirent *e = readdir(g.d)) {
                if (_file_is_dot(e->d_name) || !_file_entry_is_dir(dir, e)) continue;
                (void)_file_del_dir(dir + e->d_name);
            }
            rewinddir(g.d);
            while (struct dirent *e = readdir(g.d)) {
                if (_file_is_dot(e->d_name) || _file_entry_is_dir(dir, e)) continue;
                (void)unlink((dir + e->d_name).c_str());
            }
        }
    }
    return rmdir(dir.c_str()) == 0 ? 0 : -1;
}

}  // namespace

int FILE_DelDir(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!path || !path[0] || !FILE_ConvPath(path, p)) {
        ERR_SET(RC_ERROR, "bad path");
        return -1;
    }
    // A link to a directory is not a tree of ours: refuse rather than empty
    // what it points at.
    struct stat st;
    if (lstat(p, &st) != 0 || !S_ISDIR(st.st_mode) || _file_del_dir(p) != 0) {
        ERR_SET(RC_ERROR, p);
        return -1;
    }
    return 0;
}

// Copies through a fixed buffer, then applies the source's times last, because writing would
// change the modification time again.
int FILE_CopyTo(const char *src, const char *dst)
{
    char s[FILE_PATH_SIZE], d[FILE_PATH_SIZE];
    if (!FILE_ConvPath(src, s) || !FILE_ConvPath(dst, d)) {
        ERR_SET(RC_CANNOT_OPEN, "path");
        return RC_CANNOT_OPEN;
    }
    int in = open(s, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        if (in >= 0) close(in);
        ERR_SET(RC_CANNOT_OPEN, s);
        return RC_CANNOT_OPEN;
    }
    (void)FILE_MakeDirs(d);
    // The mode applies only when the file is created, and the umask still narrows it.
    int out = open(d, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        ERR_SET(RC_CANNOT_OPEN, d);
        return RC_CANNOT_OPEN;
    }
    char buf[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = RC_ERROR;
            break;
        }
        if (n == 0) break;
        // write may accept only part of the buffer: if 1000 of 4096 bytes go out, the next turn
        // offers the remaining 3096 from offset 1000.
        for (ssize_t off = 0; off < n && rc == 0;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                rc = RC_CANNOT_WRITE;
            else
                off += w;
        }
        if (rc) break;
    }
    close(in);
    // Some file systems report a failed write only at close, so its result counts, but an earlier
    // error is kept.
    if (_file_close_fd(out) != 0 && rc == 0) rc = RC_CANNOT_WRITE;
    if (rc) {
        ERR_SET(rc, d);
        return rc;
    }
    (void)FILE_SetUtcTime(d, FILE_TIME_SET, st.st_mtime, FILE_TIME_SET, st.st_atime);
    return 0;
}

int FILE_MoveTo(const char *src, const char *dst, int backup)
{
    char s[FILE_PATH_SIZE], d[FILE_PATH_SIZE];
    if (!dst || strnlen(dst, 508) > 507) {
        ERR_SET(RC_ERROR, "destination too long");
        return -1;
    }
    if (!FILE_ConvPath(src, s) || !FILE_ConvPath(dst, d)) {
        ERR_SET(RC_CANNOT_OPEN, "path");
        return RC_CANNOT_OPEN;
    }
    if (backup != 1) {
        if (rename(s, d) != 0) {
            ERR_SET(RC_CANNOT_OPEN, std::strerror(errno));
            return RC_CANNOT_OPEN;
        }
        return 0;
    }
    std::string b = std::string(d) + ".tevro1";
    (void)unlink(b.c_str());
    // Fails when there is no former destination, and then there is nothing to restore or delete
    // later.
    bool had_dst = rename(d, b.c_str()) == 0;
    if (rename(s, d) == 0) {
        if (had_dst) (void)unlink(b.c_str());
        return 0;
    }
    // Saved first, because the rename that restores the backup may overwrite errno.
    int e = errno;
    if (had_dst) (void)rename(b.c_str(), d);
    ERR_SET(RC_CANNOT_OPEN, std::strerror(e));
    return RC_CANNOT_OPEN;
}

namespace {

// sub is "" or ends in '/', so top "/data" with "a/b/" opens "/data/a/b/". A directory that cannot
// be opened counts as empty. Files of a directory are reported before those of its subdirectories,
// and each level keeps its listing open while it recurses.
int _file_walk(const std::string &top, const std::string &sub, const char *pattern, FileWalkFunc func, void *user,
               int depth)
{
    std::string dir = top + "/" + sub;
    DirGuard g(dir.c_str());
    if (!g.d) return 0;
    // Bounded depth: a tree deeper than this is not one the system made.
    if (depth > 64) return 0;
    std::string subdirs;
    while (struct dirent *e = readdir(g.d)) {
        if (_file_entry_is_dir(dir, e)) continue;
        // With no flags, "*" also matches names that begin with a dot. The pattern selects files
        // only; subdirectories are entered whatever their names.
        if (fnmatch(pattern, e->d_name, 0) != 0) continue;
        int r = func(sub.c_str(), e->d_name, user);
        if (r < 0) return r;
    }
    rewinddir(g.d);
    while (struct dirent *e = readdir(g.d)) {
        if (_file_is_dot(e->d_name) || !_file_entry_is_dir(dir, e)) continue;
        int r = _file_walk(top, sub + e->d_name + "/", pattern, func, user, depth + 1);
        if (r < 0) return r;
    }
    return 0;
}

}  // namespace

int FILE_WalkDir(const char *dir, const char *pattern, FileWalkFunc func, void *user)
{
    char p[FILE_PATH_SIZE];
    if (!dir || !dir[0] || !func || !FILE_ConvPath(dir, p)) return 0;
    std::string top = p;
    // The walk adds its own separator, so one trailing '/' is dropped; the root "/" is kept, as it
    // would become empty.
    if (top.size() > 1 && top.back() == '/') top.pop_back();
    return _file_walk(top, "", pattern ? pattern : "*", func, user, 0);
}

int FILE_Lock(int fd, int op) { return flock(fd, op) == 0 ? 0 : -1; }

int FILE_Unlock(int fd)
{
    (void)flock(fd, LOCK_UN);
    return 0;
}

int FILE_OpenInPlace(const char *path)
{
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p)) return -1;
    // There is no O_TRUNC, so existing contents survive the open.
    int fd = open(p, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int FILE_LockByPath(const char *path)
{
    int fd = FILE_OpenInPlace(path);
    if (fd < 0) return -1;
    // flock locks belong to the open file, not the process, so a second call for the same path in
    // this process fails too while the first lock is held.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return 0;  // the descriptor, and with it the lock, lives as long as the process
}
