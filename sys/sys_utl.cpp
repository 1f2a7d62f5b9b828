#include "sys/sys_utl.h"

#include "base/err_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "sys/file_utl.h"
#include "sys/ipcmd_utl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <csignal>

namespace {

const char kSrc[] = "sys_utl";
const char kDefaultUnitDir[] = "/etc/systemd/system";
enum { kSelfSize = 512, kMaxExecWords = 120, kUnitPathMax = 255 };

std::mutex g_self_lock;
char g_self_path[kSelfSize];
char g_self_dir[kSelfSize];
bool g_self_tried;  // the directory is looked up once, the path until it is found

std::mutex g_unit_lock;
char g_unit_dir[FILE_PATH_SIZE] = "/etc/systemd/system";

bool _is_name_char(char c, const char *extra)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr(extra, c);
}

// Names that reach a shell: not empty, not an option, only the given characters.
bool _valid_name(const char *name, const char *extra)
{
    if (!name || !name[0] || name[0] == '-') return false;
    for (const char *p = name; *p; p++)
        if (!_is_name_char(*p, extra)) return false;
    return true;
}

bool _has_control(const char *s)
{
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return true;
    return false;
}

void _load_self()
{
    if (g_self_path[0]) return;
    char buf[kSelfSize];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    const bool ok = n > 0 && n < kSelfSize;  // a full buffer may be cut short
    if (ok) {
        std::memcpy(g_self_path, buf, n);
        g_self_path[n] = '\0';
    }
    if (!g_self_tried) {
        g_self_tried = true;
        if (ok) {
            const char *slash = std::strrchr(g_self_path, '/');
            size_t d = slash ? static_cast<size_t>(slash - g_self_path) : 0;
            std::memcpy(g_self_dir, g_self_path, d);
            g_self_dir[d] = '\0';
        }
    }
}

struct UlimitWhy {
    char text[ERR_INFO_SIZE];
};

// The reason a limit call gave, for the record.
UlimitWhy _ulimit_why(const char *what)
{
    UlimitWhy w;
    std::snprintf(w.text, sizeof(w.text), "%s refused: %s", what, std::strerror(errno));
    return w;
}

// Runs a command through the system's one shell runner, so whoever stands a
// runner in (tests, fuzzers) sees systemctl too; system()'s result.
int _shell(const char *command) { return OS_RunCmd(command); }

}  // namespace

int PROCESS_GetIndex(const char *path)
{
    int fd = FILE_OpenInPlace(path);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    char text[16];
    ssize_t got = pread(fd, text, 15, 0);
    text[got > 0 ? got : 0] = '\0';
    uint32_t n = TXT_AtouiValue(text);
    // The index is an int result: a count that no longer fits starts over.
    if (n >= INT_MAX) n = 0;
    char out[16];
    const int len = BS_Snprintf(out, sizeof(out), "%d", static_cast<int>(n + 1));
    // Written over the old text, then cut to the new length: truncating to
    // nothing first would free the file's block only to take a new one, a
    // journalled round trip on every start.
    bool written = pwrite(fd, out, len, 0) == len && ftruncate(fd, len) == 0;
    FILE_Unlock(fd);
    close(fd);
    return written ? static_cast<int>(n) : -1;
}

pid_t PROCESS_GetPid() { return getpid(); }

pthread_t PROCESS_GetThreadId() { return pthread_self(); }

int PROCESS_SetThreadName(const char *name)
{
    if (name) prctl(PR_SET_NAME, name, 0, 0, 0);
    return 0;
}

pid_t PROCESS_Exec(const char *program, char *args)
{
    if (!program) return -1;
    // The vector is built before fork: the child only calls execv and _exit.
    char *argv[kMaxExecWords + 2];
    argv[0] = const_cast<char *>(program);
    int words = args ? TXT_Split(args, " \t", argv + 1, kMaxExecWords) : 0;
    if (words < 0) words = 0;
    argv[words + 1] = nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        execv(program, argv);
        _exit(1);  // not exit(): the parent's atexit work and stdio buffers are not ours
    }
    return pid;
}

int PROCESS_IsPidAlive(pid_t pid)
{
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0) return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int PROCESS_IsNameRunning(const char *name)
{
    if (!_valid_name(name, ".-_")) return 0;
    char command[384];
    if (BS_Snprintf(command, sizeof(command), "ps -e | grep '%s' | grep -v grep", name) >=
        static_cast<int>(sizeof(command)))
        return 0;
    FILE *fp = popen(command, "r");
    if (!fp) return 0;
    char line[512];
    bool found = std::fgets(line, sizeof(line), fp) != nullptr;
    // Read to the end so the pipeline is not cut off by a closed pipe.
    char rest[512];
    while (std::fgets(rest, sizeof(rest), fp)) {}
    pclose(fp);
    if (!found) return 0;
    line[std::strcspn(line, "\r\n")] = '\0';
    std::printf("%s\r\n", line);
    return 1;
}

const char *SysUtl_GetSelfPath()
{
    std::lock_guard<std::mutex> g(g_self_lock);
    _load_self();
    return g_self_path[0] ? g_self_path : nullptr;
}

const char *SysUtl_GetSelfDir()
{
    std::lock_guard<std::mutex> g(g_self_lock);
    _load_self();
    return g_self_dir;
}

int SysUtl_SetUnitDir(const char *dir)
{
    std::lock_guard<std::mutex> g(g_unit_lock);
    if (!dir || !dir[0]) {
        std::memcpy(g_unit_dir, kDefaultUnitDir, sizeof(kDefaultUnitDir));
        return 0;
    }
    const size_t n = std::strlen(dir);
    if (n >= sizeof(g_unit_dir)) return RC_BAD_PARAMS;
    std::memcpy(g_unit_dir, dir, n + 1);
    return 0;
}

char *SysUtl_GetUnitDir(char *buf, size_t size)
{
    std::lock_guard<std::mutex> g(g_unit_lock);
    TXT_Strlcpy(buf, g_unit_dir, size);
    return buf;
}

int SysUtl_AutoStart(const char *name, int on)
{
    if (!name || !name[0]) return -1;
    const char *path = SysUtl_GetSelfPath();
    if (!path) {
        BS_WARN("Can't get self file name");
        return -1;
    }
    return SysUtl_SetService(name, path, SysUtl_GetSelfDir(), on);
}

int SysUtl_SetService(const char *name, const char *program, const char *directory, int on)
{
    // The name becomes part of a path and of shell commands; the paths become
    // lines of the unit file.
    if (!_valid_name(name, ".-_@") || !program || !directory || _has_control(program) || _has_control(directory))
        return RC_BAD_PARAMS;
    char dir[FILE_PATH_SIZE];
    SysUtl_GetUnitDir(dir, sizeof(dir));
    char unit[kUnitPathMax + 1];
    if (BS_Snprintf(unit, sizeof(unit), "%s/%s.service", dir, name) >= static_cast<int>(sizeof(unit))) return -1;
    char command[320];
    if (on) {
        static const char kUnit[] =
            "[Unit]\nDescription=%s\nAfter=network.target\n\n"
            "[Service]\nLimitCORE=0\nWorkingDirectory=%s\nExecStartPre=\nExecStart=%s\nExecStopPost=\n"
            "KillMode=process\nRestart=on-failure\nRestartSec=60s\n\n"
            "[Install]\nWantedBy=multi-user.target\n";
        char text[2048];
        const int len = BS_Snprintf(text, sizeof(text), kUnit, name, directory, program);
        if (len < 0 || len >= static_cast<int>(sizeof(text))) return -1;
        if (FILE_WriteFileAtomic(unit, text, static_cast<uint64_t>(len), 0) != 0) return -1;
        BS_Snprintf(command, sizeof(command), "systemctl enable '%s'", name);
        return _shell(command);
    }
    BS_Snprintf(command, sizeof(command), "systemctl disable '%s'", name);
    int rc = _shell(command);
    // Removed in the process: the unit directory is a setting and never
    // goes through a shell.
    if (unlink(unit) != 0 && errno != ENOENT) rc |= 1;
    return rc;
}

int SysUtl_UlimitFile(uint32_t count)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        ERR_FAIL(RC_NO_PERMIT, _ulimit_why("getrlimit(RLIMIT_NOFILE)").text, kSrc);
        return -1;
    }
    rl.rlim_cur = count;
    // Raise the hard limit only when it is in the way; never lower it, which
    // could not be undone without privilege.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < count) rl.rlim_max = count;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        ERR_FAIL(RC_NO_PERMIT, _ulimit_why("setrlimit(RLIMIT_NOFILE)").text, kSrc);
        return -1;
    }
    return 0;
}

int SysUtl_HideWindow(int) { return 0; }
