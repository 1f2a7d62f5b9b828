/*
 * Loads whole files into memory, writes them out and takes path text apart. Functions that fill a
 * FileMem clear it first and set it only once the bytes are in, so a failure hands out no buffer.
 * FILE_WriteFileAtomic settles the real target, writes and syncs a locked temporary beside it,
 * then renames it over the target, links it for an exclusive write or, on EBUSY, rewrites in
 * place. FILE_RemoveStaleTemps uses that temporary's name, age and lock to tell leftovers from
 * live writes. The hook and its user pointer are the state shared between calls.
 */
#include "sys/file_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::atomic<FileAtomicHook> g_atomic_hook{nullptr};
std::atomic<void *> g_atomic_hook_user{nullptr};

int _file_hook(int step)
{
    // The hook is loaded before its user pointer, the reverse of the order in which
    // FILE_SetAtomicHook stores them, so a thread that sees a newly set hook also sees the pointer
    // stored for it. Without a hook the answer is 0, which FILE_WriteFileAtomic takes as no
    // injected error.
    FileAtomicHook h = g_atomic_hook.load(std::memory_order_acquire);
    return h ? h(step, g_atomic_hook_user.load(std::memory_order_acquire)) : 0;
}

void _file_clear(FileMem *mem)
{
    if (!mem) return;
    mem->data = nullptr;
    mem->size = 0;
}

// Writes all of len bytes, resuming after signals and short writes.
bool _file_write_all(int fd, const char *p, uint64_t len)
{
    while (len > 0) {
        // A gigabyte at a time keeps the count within size_t and ssize_t on 32-bit targets.
        size_t chunk = len > (1u << 30) ? (1u << 30) : static_cast<size_t>(len);
        ssize_t w = write(fd, p, chunk);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        len -= static_cast<uint64_t>(w);
    }
    return true;
}

bool _file_is_sep(char c) { return c == '/' || c == '\\'; }

// Start of the last path component of s (s itself when there is no separator).
const char *_file_name_part(const char *s, size_t len)
{
    // For "/etc/hosts" the scan stops at offset 5, on "hosts". Text that ends in a separator gives
    // s + len, an empty name, which FILE_WriteFileAtomic refuses.
    const char *p = s + len;
    while (p > s && !_file_is_sep(p[-1])) p--;
    return p;
}

}  // namespace

int FILE_MemByFilePad(const char *path, FileMem *mem, uint32_t pad)
{
    // Cleared before the null check and before anything can fail, so the -1 paths below leave mem
    // empty.
    _file_clear(mem);
    if (!mem) return -1;
    // Only a regular file: a FIFO would block, a device never end.
    FILE *fp = FILE_OpenRegular(path);
    if (!fp) return -1;
    int64_t size = FILE_GetStreamSize(fp);
    // A size of -1 wraps here without harm, because the test below rejects negative sizes before
    // total is used. With a 5-byte file and pad 1, total is 6, byte 5 becomes the NUL and
    // mem->size stays 5.
    uint64_t total = static_cast<uint64_t>(size) + pad;
    // Refuse what the address space cannot hold (a 32-bit target sees files
    // larger than its size_t).
    if (size < 0 || total > SIZE_MAX || total < static_cast<uint64_t>(size)) {
        std::fclose(fp);
        return -1;
    }
    char *data = static_cast<char *>(MEM_Malloc(total ? total : 1, __FILE_NAME__, __LINE__));
    if (!data) {
        std::fclose(fp);
        return -1;
    }
    size_t got = std::fread(data, 1, static_cast<size_t>(size), fp);
    std::fclose(fp);
    if (got != static_cast<size_t>(size)) {
        MEM_Free(data, __FILE_NAME__, __LINE__);
        return -1;
    }
    std::memset(data + size, 0, pad);
    mem->data = data;
    mem->size = static_cast<uint64_t>(size);
    return 0;
}

int FILE_MemByFile(const char *path, FileMem *mem) { return FILE_MemByFilePad(path, mem, 0); }

int FILE_MemByTextFile(const char *path, FileMem *mem) { return FILE_MemByFilePad(path, mem, 1); }

int FILE_MemByData(const void *data, uint64_t len, FileMem *mem)
{
    _file_clear(mem);
    if (!mem || (!data && len)) {
        ERR_SET(RC_NULL_PARAM, "data");
        return RC_NULL_PARAM;
    }
    if (len >= SIZE_MAX) {
        ERR_SET(RC_NO_MEMORY, "size");
        return RC_NO_MEMORY;
    }
    char *p = static_cast<char *>(MEM_Malloc(len + 1, __FILE_NAME__, __LINE__));
    if (!p) {
        ERR_SET(RC_NO_MEMORY, "copy");
        return RC_NO_MEMORY;
    }
    if (len) std::memcpy(p, data, static_cast<size_t>(len));
    p[len] = '\0';
    mem->data = p;
    mem->size = len;
    return 0;
}

int64_t FILE_MemTo(const char *path, void *buf, uint64_t n)
{
    FILE *fp = FILE_Open(path, 0, "rb");
    if (!fp) {
        ERR_SET(RC_CANNOT_OPEN, path ? path : "null");
        return RC_CANNOT_OPEN;
    }
    int64_t size = FILE_GetStreamSize(fp);
    if (size < 0) {
        std::fclose(fp);
        ERR_SET(RC_ERROR, "size");
        return RC_ERROR;
    }
    uint64_t want = static_cast<uint64_t>(size) < n ? static_cast<uint64_t>(size) : n;
    if (want > SIZE_MAX) want = SIZE_MAX;
    size_t got = std::fread(buf, 1, static_cast<size_t>(want), fp);
    std::fclose(fp);
    if (got != want) {
        ERR_SET(RC_ERROR, "short read");
        return RC_ERROR;
    }
    return static_cast<int64_t>(got);
}

int FILE_WriteFile(const char *path, const void *data, uint64_t len)
{
    char info[ERR_INFO_SIZE];
    FILE *fp = FILE_Open(path, 0, "wb+");
    if (!fp) {
        std::snprintf(info, sizeof(info), "Can't open file %s", path ? path : "null");
        ERR_SET(RC_ERROR, info);
        return RC_ERROR;
    }
    bool ok = len <= SIZE_MAX && (len == 0 || std::fwrite(data, 1, static_cast<size_t>(len), fp) == len);
    // A full disk often shows only when the buffer is flushed at close.
    if (std::fclose(fp) != 0) ok = false;
    if (!ok) {
        std::snprintf(info, sizeof(info), "Can't wiret to file %s", path);
        ERR_SET(RC_CANNOT_WRITE, info);
        return RC_CANNOT_WRITE;
    }
    return 0;
}

int64_t FILE_GetStreamSize(FILE *fp)
{
    // Measures by seeking to the end and back, so a stream that cannot seek, such as a pipe, gives
    // -1. The old position is restored before the result of the second ftello is judged.
    if (!fp) return -1;
    off_t cur = ftello(fp);
    if (cur < 0 || fseeko(fp, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(fp);
    if (fseeko(fp, cur, SEEK_SET) != 0) return -1;
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

size_t FILE_WriteText(FILE *fp, const char *text) { return std::fwrite(text, 1, std::strlen(text), fp); }

void FILE_SetAtomicHook(FileAtomicHook hook, void *user)
{
    g_atomic_hook_user.store(user, std::memory_order_release);
    g_atomic_hook.store(hook, std::memory_order_release);
}

namespace {

// Holds the second descriptor of the temporary. A flock belongs to the open file, not to one
// descriptor number, so the lock lasts until this one closes too, which is after the rename or
// unlink. Copying is off because two owners would close the same number twice.
struct TempHold {
    explicit TempHold(int held) : fd(held) {}
    int fd;
    ~TempHold()
    {
        if (fd >= 0) close(fd);
    }
    TempHold(const TempHold &) = delete;
    TempHold &operator=(const TempHold &) = delete;
};

// Whether a directory entry has the shape of an atomic write's temporary:
// '.', the file's name, '.', six characters of mkstemp's alphabet.
bool _file_is_temp_name(const char *name)
{
    const size_t n = std::strlen(name);
    // The shortest match has 9 characters, as in ".a.Ab3xYz": two dots, a one-letter name and six
    // more. Testing n first also keeps n - 7 and n - 6 from wrapping on short names.
    if (n < 9 || name[0] != '.' || name[n - 7] != '.') return false;
    for (size_t i = n - 6; i < n; i++) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Last resort for a file that cannot be replaced (a bind mount makes rename
// fail with EBUSY): rewrite it where it is.
int _file_rewrite_in_place(const char *path, const void *data, uint64_t len)
{
    // O_TRUNC empties the file before the new bytes go in, so a crash from here on can leave it
    // partial. Without O_CREAT the file must already exist, and O_NOFOLLOW refuses a link at the
    // name.
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return RC_CANNOT_WRITE;
    bool ok = _file_write_all(fd, static_cast<const char *>(data), len) && fsync(fd) == 0;
    if (close(fd) != 0 && errno != EINTR) ok = false;
    return ok ? 0 : RC_CANNOT_WRITE;
}

void _file_sync_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// Returned by value so that the text lives until the ERR_FAIL expression using it has ended. It is
// built from errno, so it must come before unlink or another call that may change that.
struct AtomicWhy {
    char text[ERR_INFO_SIZE];
};

// What failed, on which file, and the system's reason, for the record.
AtomicWhy _atomic_why(const char *what, const char *path)
{
    AtomicWhy w;
    std::snprintf(w.text, sizeof(w.text), "%s %s: %s", what, path, std::strerror(errno));
    return w;
}

// Gives the finished temporary the name only when nothing has it: link
// fails with EEXIST where rename would replace another writer's file.
int _file_publish_new(const char *tmp, const char *path, const char *dir)
{
    int r = link(tmp, path);
    // Saved at once, because lstat and unlink below may overwrite errno. After a successful link
    // the file has two names and unlink drops the temporary one; after the rename fallback nothing
    // is left to unlink, and that failure is ignored.
    int e = errno;
    if (r != 0 && (e == EPERM || e == EOPNOTSUPP || e == ENOSYS)) {
        // A file system without hard links: the check before writing has to
        // do, so the window is the time of one write.
        struct stat st;
        if (lstat(path, &st) == 0) {
            e = EEXIST;
        } else {
            r = rename(tmp, path);
            e = errno;
        }
    }
    (void)unlink(tmp);
    if (r != 0) {
        errno = e;
        if (e == EEXIST) {
            ERR_SET(RC_ALREADY_EXIST, path);
            return RC_ALREADY_EXIST;
        }
        return ERR_FAIL(RC_CANNOT_WRITE, _atomic_why("Can't publish", path).text, __FILE_NAME__);
    }
    _file_sync_dir(dir);
    return 0;
}

}  // namespace

int FILE_WriteFileAtomic(const char *path, const void *data, uint64_t len, unsigned flags)
{
    if (!path || (!data && len)) {
        ERR_SET(RC_NULL_PARAM, "path");
        return RC_NULL_PARAM;
    }
    char p[FILE_PATH_SIZE];
    if (!FILE_ConvPath(path, p) || !p[0]) {
        ERR_SET(RC_TOO_LONG, path);
        return RC_TOO_LONG;
    }
    const bool secret = (flags & FILE_ATOMIC_SECRET) != 0;

    // Anything at the name, even a link to nowhere, keeps an exclusive
    // writer out.
    struct stat st;
    const bool excl = (flags & FILE_ATOMIC_EXCL) != 0;
    if (excl && lstat(p, &st) == 0) {
        ERR_SET(RC_ALREADY_EXIST, p);
        return RC_ALREADY_EXIST;
    }
    // Replacing a symbolic link would cut it; replace what it points at.
    char target[PATH_MAX];
    if (lstat(p, &st) == 0 && S_ISLNK(st.st_mode)) {
        // realpath fails for a link whose target does not exist, so such a link is reported rather
        // than replaced.
        if (!realpath(p, target) || std::strlen(target) >= FILE_PATH_SIZE) {
            return ERR_FAIL(RC_CANNOT_OPEN, _atomic_why("Can't resolve", p).text, __FILE_NAME__);
        }
        std::strcpy(p, target);
    }

    mode_t mode = secret ? 0600 : 0644;
    bool exists = stat(p, &st) == 0;
    if (exists) {
        if (!S_ISREG(st.st_mode)) {
            ERR_SET(RC_WRONG_FILE, p);
            return RC_WRONG_FILE;
        }
        mode = st.st_mode & 07777;
        if (secret) mode &= ~static_cast<mode_t>(077);
    }

    char dir[FILE_PATH_SIZE];
    const char *base = _file_name_part(p, std::strlen(p));
    size_t dlen = static_cast<size_t>(base - p);
    if (!*base) {
        ERR_SET(RC_WRONG_FILE, p);
        return RC_WRONG_FILE;
    }
    if (dlen == 0) {
        std::strcpy(dir, ".");
    } else {
        std::memcpy(dir, p, dlen);
        dir[dlen] = '\0';
    }
    if ((flags & FILE_ATOMIC_MKDIRS) && !exists) {
        const mode_t dmode = secret ? 0700 : 0755;
        // For "/a/b/c", dir is "/a/b/" and the loop makes "/a" and then "/a/b" by cutting the text
        // at each slash. It starts at 1 to pass over the root. The mkdir results are ignored: an
        // existing directory is expected, and a real failure shows up when the temporary cannot be
        // created.
        for (size_t i = 1; i < dlen; i++) {
            if (dir[i] != '/') continue;
            dir[i] = '\0';
            (void)mkdir(dir, dmode);
            dir[i] = '/';
        }
    }

    // The temporary sits beside the file so that rename stays on one file
    // system; it is hidden so that directory walks do not pick it up.
    char tmp[FILE_PATH_SIZE + 16];
    // "/etc/hosts" becomes "/etc/.hosts.XXXXXX", the shape _file_is_temp_name looks for, so the
    // two must change together. The eight added characters fit in the 16 spare bytes.
    std::snprintf(tmp, sizeof(tmp), "%.*s.%s.XXXXXX", static_cast<int>(dlen), p, base);
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) return ERR_FAIL(RC_CANNOT_OPEN, _atomic_why("Can't create temporary for", p).text, __FILE_NAME__);
    // Locked until the rename is done, through a second descriptor that
    // outlives the first's close: the start-up's sweep of stale
    // temporaries must not take this live one for a killed writer's.
    (void)flock(fd, LOCK_EX | LOCK_NB);
    const TempHold hold{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
    (void)fchmod(fd, mode);
    if (exists && geteuid() == 0) (void)fchown(fd, st.st_uid, st.st_gid);
    (void)_file_hook(FILE_ATOMIC_STEP_TEMP_OPEN);

    const char *bytes = static_cast<const char *>(data);
    uint64_t half = len / 2;
    bool ok = _file_write_all(fd, bytes, half);
    if (ok) {
        (void)_file_hook(FILE_ATOMIC_STEP_HALF_WRITTEN);
        // Without this fsync a crash after the rename could leave the name on a file whose data
        // had not reached the disk.
        ok = _file_write_all(fd, bytes + half, len - half) && fsync(fd) == 0;
    }
    if (close(fd) != 0 && errno != EINTR) ok = false;
    if (!ok) {
        int rc = ERR_FAIL(RC_CANNOT_WRITE, _atomic_why("Can't write temporary for", p).text, __FILE_NAME__);
        (void)unlink(tmp);
        return rc;
    }
    (void)_file_hook(FILE_ATOMIC_STEP_SYNCED);

    int injected = _file_hook(FILE_ATOMIC_STEP_RENAME);
    if (excl && !injected) return _file_publish_new(tmp, p, dir);
    int r = injected ? -1 : rename(tmp, p);
    if (injected) errno = injected;
    if (r != 0) {
        int e = errno;
        (void)unlink(tmp);
        if (e == EBUSY && exists) {
            int rc = _file_rewrite_in_place(p, data, len);
            if (rc != 0) return ERR_FAIL(rc, _atomic_why("Can't rewrite in place", p).text, __FILE_NAME__);
            return 0;
        }
        errno = e;
        return ERR_FAIL(RC_CANNOT_WRITE, _atomic_why("Can't replace", p).text, __FILE_NAME__);
    }
    (void)_file_hook(FILE_ATOMIC_STEP_RENAMED);
    // The rename itself is durable only once the directory is.
    _file_sync_dir(dir);
    return 0;
}

uint32_t FILE_RemoveStaleTemps(const char *dir, uint32_t depth)
{
    if (!dir) return 0;
    DIR *d = opendir(dir);
    if (!d) return 0;
    uint32_t removed = 0;
    const time_t now = time(nullptr);
    while (const struct dirent *ent = readdir(d)) {
        const char *name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        char path[FILE_PATH_SIZE];
        if (std::snprintf(path, sizeof(path), "%s/%s", dir, name) >= static_cast<int>(sizeof(path))) continue;
        struct stat st;
        if (lstat(path, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Depth 0 scans dir alone. Hidden directories are skipped, and lstat reports a link to
            // a directory as a link, so links are not walked into.
            if (depth > 0 && name[0] != '.') removed += FILE_RemoveStaleTemps(path, depth - 1);
            continue;
        }
        // The minute of grace covers a writer that has created its temporary but not locked it
        // yet. An mtime in the future gives a negative age and keeps the file.
        if (!S_ISREG(st.st_mode) || !_file_is_temp_name(name) || now - st.st_mtime < 60) continue;
        // Should the name have been swapped since lstat, O_NOFOLLOW refuses a link and O_NONBLOCK
        // keeps a FIFO from blocking the open.
        const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(path) == 0) removed++;
        close(fd);
    }
    closedir(d);
    return removed;
}

const char *FILE_GetFileName(const char *path)
{
    if (!path) return nullptr;
    return _file_name_part(path, std::strlen(path));
}

const char *FILE_GetExtName(const char *name, size_t len)
{
    if (!name) return nullptr;
    // "a.tar.gz" gives "gz", "dir.d/file" gives null because the scan stops at the name part, and
    // "a." gives an empty string rather than null.
    len = strnlen(name, len);
    const char *start = _file_name_part(name, len);
    for (const char *p = name + len; p > start; p--) {
        if (p[-1] == '.') return p;
    }
    return nullptr;
}

int FILE_SplitFileName(const char *path, const char **name, uint32_t *name_len)
{
    const char *n = FILE_GetFileName(path ? path : "");
    size_t len = std::strlen(n);
    const char *ext = FILE_GetExtName(n, len);
    // ext - 1 is the dot, so "/a/b.txt" gives the name "b.txt" with length 1, and ".profile" has
    // length 0.
    if (ext) len = static_cast<size_t>(ext - 1 - n);
    if (name) *name = n;
    if (name_len) *name_len = static_cast<uint32_t>(len);
    return 0;
}

char *FILE_GetDirName(const char *path, char *buf)
{
    buf[0] = '\0';
    if (!path) return buf;
    size_t len = std::strlen(path);
    size_t dlen = static_cast<size_t>(_file_name_part(path, len) - path);
    if (dlen == 0 || dlen >= FILE_PATH_SIZE) return buf;
    std::memcpy(buf, path, dlen);
    buf[dlen] = '\0';
    return buf;
}

char *FILE_CutExtName(char *name)
{
    if (!name) return name;
    const char *ext = FILE_GetExtName(name, std::strlen(name));
    if (ext) name[ext - 1 - name] = '\0';
    return name;
}

char *FILE_SetExtName(char *name, const char *ext)
{
    if (!name || !ext) return name;
    const char *e = FILE_GetExtName(name, std::strlen(name));
    char *at = e ? name + (e - name) : name + std::strlen(name);
    if (!e) *at++ = '.';
    std::memmove(at, ext, std::strlen(ext) + 1);
    return name;
}

int FILE_IsAbsPath(const char *path) { return path && path[0] == '/'; }

const char *FILE_JoinPath(const char *dir, const char *name, char *buf, size_t size)
{
    // The length is tested ahead of the absolute case, so an overlong absolute name is refused
    // although it would not be copied. Callers must use the returned pointer, not buf, which stays
    // untouched for an absolute name.
    if (!name || !buf || strnlen(name, size) >= size) return nullptr;
    if (FILE_IsAbsPath(name)) return name;
    if (!dir) dir = "./";
    size_t dl = std::strlen(dir);
    const char *sep = (dl && _file_is_sep(dir[dl - 1])) ? "" : "/";
    int n = std::snprintf(buf, size, "%s%s%s", dir, sep, name);
    if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
    return buf;
}

char *FILE_JoinPathDup(const char *dir, const char *name)
{
    char buf[FILE_PATH_SIZE];
    const char *p = FILE_JoinPath(dir, name, buf, sizeof(buf));
    return p ? strdup(p) : nullptr;
}

uint32_t FILE_CountSeparators(const char *path, size_t len)
{
    if (!path) return 0;
    uint32_t n = 0;
    for (size_t i = 0; i < len && path[i]; i++) {
        if (path[i] == '/' && i > 0) n++;
    }
    return n;
}

int FILE_IsSafeName(const char *name)
{
    if (!name || !name[0] || _file_is_sep(name[0])) return 0;
    const char *p = name;
    while (*p) {
        const char *q = p;
        while (*q && !_file_is_sep(*q)) q++;
        // Only a component of exactly two dots is refused: "a/../b" and "a\..\b" fail, while
        // "a..b" and "..." pass.
        if (q - p == 2 && p[0] == '.' && p[1] == '.') return 0;
        p = *q ? q + 1 : q;
    }
    return 1;
}

const char *FILE_JoinPathSafe(const char *dir, const char *name, char *buf, size_t size)
{
    if (!FILE_IsSafeName(name)) return nullptr;
    return FILE_JoinPath(dir, name, buf, size);
}
