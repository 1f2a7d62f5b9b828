#include "framework/sys_mod.h"

#include "common/read_file.h"
#include "common/runner_fixture.h"
#include "base/err_utl.h"
#include "capture.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/plug_mgr.h"
#include "sys/file_utl.h"
#include "sys/sys_utl.h"
#include "sys/sysrun_utl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char *kSysFile = "conf_dft/save/sys/config.cfg";

void _write(const std::string &path, const std::string &text)
{
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream(path, std::ios::binary) << text;
}

// The lines of the system module's file, inside its two views.
std::string _sys_file(const std::string &lines)
{
    std::string body;
    std::istringstream in(lines);
    for (std::string l; std::getline(in, l);) body += "        " + l + "\r\n";
    return "config-view\r\n    sys-view\r\n" + body + "        quit\r\n    quit\r\n";
}

// Runs fn in a child process with its standard output in a pipe; gives the
// child's exit status and what it printed.
struct ChildResult {
    int status = -1;
    std::string out;
};

ChildResult _in_child(const std::function<void()> &fn)
{
    int fds[2];
    ChildResult res;
    if (pipe(fds) != 0) return res;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        // The exit path ends the child here, so that nothing of the test
        // program's own exit handling runs in it.
        _SysrunUtl_RegExitNotifyFunc(
            [](uint32_t code, const void *) {
                std::fflush(nullptr);
                _exit(static_cast<int>(code));
            },
            nullptr);
        fn();
        std::fflush(nullptr);
        _exit(99);  // still running: the lock did not stop the process
    }
    close(fds[1]);
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) res.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return res;
}

class SysMod : public ScratchRunner {
protected:
    void SetUp() override
    {
        static bool once = false;
        if (!once) {
            once = true;
            ASSERT_EQ(CMD_EXP_Init(), 0);
            CMD_CFG_Init();
            ASSERT_EQ(SYS_Init(), 0);
        }
        ASSERT_NO_FATAL_FAILURE(EnterScratch());
        SYS_ResetState();
        CMD_EXP_SetAutoSave(0);
        ASSERT_EQ(SYS_SetGlobalLockPath((dir_ + "/global.lock").c_str()), 0);
        // Service installation goes to a scratch unit directory and a
        // systemctl that only logs its arguments.
        fs::create_directories(dir_ + "/bin");
        fs::create_directories(dir_ + "/units");
        _write(dir_ + "/bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + dir_ + "/systemctl.log'\nexit 0\n");
        chmod((dir_ + "/bin/systemctl").c_str(), 0755);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
        ASSERT_EQ(SysUtl_SetUnitDir((dir_ + "/units").c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(StartRunner());
    }
    void TearDown() override
    {
        SysUtl_SetUnitDir(nullptr);
        SYS_SetGlobalLockPath(nullptr);
        setenv("PATH", old_path_.c_str(), 1);
        CMD_EXP_SetAutoSave(0);
        SYS_ResetState();
        ScratchRunner::TearDown();
    }

    std::string old_path_;
};

TEST_F(SysMod, DefaultsShowFalseAndSaveOnlyTheServiceLine)
{
    EXPECT_STREQ(SYS_GetGlobalLockPath(), (dir_ + "/global.lock").c_str());
    Run("config-view\nsys-view");
    EXPECT_EQ(Shown("show status"), " hide: false \r\n autostart: false \r\n autosave: false \r\n");
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("service my.runmain"));
    SYS_SetGlobalLockPath(nullptr);
    EXPECT_STREQ(SYS_GetGlobalLockPath(), "/var/sys_global.lock");
}

TEST_F(SysMod, SettingsAreSavedInTheirFixedOrder)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    Run("config-view\nsys-view");
    Run("autosave\nautostart\nservice demo.svc\nsys global lock\nsys local lock\nulimit file 4096\nhide");
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("hide\nulimit file 4096\nsys local lock\nsys global lock\n"
                                            "service demo.svc\nautostart\nautosave"));
    // The limit is the daemon's own, not a child shell's.
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max >= 4096 || geteuid() == 0) {
        EXPECT_EQ(now.rlim_cur, 4096u);
    }
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(Shown("show status"), " hide: true \r\n autostart: true \r\n autosave: true \r\n");
    // The service was installed under the name given at that moment.
    EXPECT_TRUE(fs::exists(dir_ + "/units/my.runmain.service"));
    EXPECT_NE(ReadFile(dir_ + "/systemctl.log").find("enable my.runmain"), std::string::npos);
}

TEST_F(SysMod, TheIssueExampleFileByteForByte)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    Run("config-view\nsys-view\nulimit file 4096\nservice demo.svc\nautosave\nsave");
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(ReadFile(kSysFile), "config-view\r\n"
                                  "    sys-view\r\n"
                                  "        ulimit file 4096\r\n"
                                  "        service demo.svc\r\n"
                                  "        autosave\r\n"
                                  "        quit\r\n"
                                  "    quit\r\n");
}

TEST_F(SysMod, NoFormsClearTheSettings)
{
    Run("config-view\nsys-view\nhide\nautostart\nautosave\nsys global lock");
    Run("no hide\nno autostart\nno autosave\nno sys global lock");
    EXPECT_EQ(Shown("show status"), " hide: false \r\n autostart: false \r\n autosave: false \r\n");
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("service my.runmain"));
    EXPECT_FALSE(fs::exists(dir_ + "/units/my.runmain.service"));
    // The lock is still held: taking it again in this process does not end it.
    Run("sys global lock");
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("sys global lock\nservice my.runmain"));
}

TEST_F(SysMod, HideIsOfferedOutsideSysView)
{
    EXPECT_EQ(Run("hide"), 0);
    EXPECT_EQ(Run("config-view\nno hide\nhide"), 0);
    Run("sys-view");
    EXPECT_EQ(Shown("show this"), "hide\r\nservice my.runmain\r\n");
}

TEST_F(SysMod, ServiceNamesAreSavedSoTheyReadBack)
{
    Run("config-view\nsys-view");
    EXPECT_EQ(Run("service \"my svc\""), 0);
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("service \"my svc\""));
    SYS_ResetState();
    EXPECT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "sys"), 0);
    EXPECT_EQ(Shown("show this"), "service \"my svc\"\r\n");
    // Without a blank both quote kinds may stay in a plain word...
    EXPECT_EQ(Run("service a\"b'c"), 0);
    EXPECT_EQ(Shown("show this"), "service a\"b'c\r\n");
    // ...with one no quoting can hold the name: it is refused, the old one stays.
    EXPECT_EQ(Run("service \"a \\\"b' c\""), RC_BAD_PARAMS);
    EXPECT_EQ(Shown("show this"), "service a\"b'c\r\n");
}

TEST_F(SysMod, RefusedServiceName)
{
    Run("config-view\nsys-view");
    char w0[] = "service";
    char w1[] = "both \" and '";
    char *argv[] = {w0, w1, nullptr};
    EXPECT_EQ(SYS_CMD_SetServiceName(2, argv, nullptr), RC_BAD_PARAMS);
    EXPECT_EQ(Shown("show this"), "service my.runmain\r\n");
}

TEST_F(SysMod, AutosaveWaitsForTheEndOfStartUp)
{
    const uint32_t stage = PLUGCT_GetLoadStage();
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    Run("config-view\nsys-view");
    PLUGCT_SetLoadStage(10);
    Run("autosave");
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 0);  // only recorded while starting
    fs::remove(kSysFile);
    Run("service x.svc");
    EXPECT_FALSE(fs::exists(kSysFile));
    SYS_ApplyAutoSave();
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 1);
    Run("service y.svc");
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("service y.svc\nautosave"));
    Run("no autosave");
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 0);
    SYS_ApplyAutoSave();
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 0);
    // Once start-up is over the command switches saving on at once.
    PLUGCT_SetLoadStage(11);
    Run("autosave");
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 1);
    Run("ulimit file 2048");
    EXPECT_NE(ReadFile(kSysFile).find("ulimit file 2048"), std::string::npos);
    PLUGCT_SetLoadStage(stage);
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(SysMod, AutosaveReplayedAfterThePlugInsStillWaitsForTheStartUp)
{
    // With "plug_config.ini" the load stage is 11 before the program entry
    // replays the modules. Saving at once from the "autosave" line of the
    // system module's file would rewrite the files of the modules replayed
    // after it from their empty state before they are read.
    const uint32_t stage = PLUGCT_GetLoadStage();
    PLUGCT_SetLoadStage(11);
    _write(kSysFile, _sys_file("service a.svc\nautosave"));
    ASSERT_EQ(CMD_MND_CmdRestoreByPlugName(nullptr, "sys"), 0);
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 0);
    EXPECT_NE(Shown("config-view\nsys-view\nshow status").find(" autosave: true \r\n"), std::string::npos);
    SYS_ApplyAutoSave();
    EXPECT_EQ(CMD_EXP_GetAutoSave(), 1);
    PLUGCT_SetLoadStage(stage);
}

TEST_F(SysMod, SecondProcessReplayingTheLocalLockStops)
{
    Run("config-view\nsys-view\nservice a.svc");
    _write(kSysFile, _sys_file("sys local lock\nservice b.svc"));
    // Another copy of the daemon holds the lock of this directory.
    const int held = open("sys_local.lock", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const ChildResult res = _in_child([] { CMD_MND_CmdRestoreByPlugName(nullptr, "sys"); });
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "Local lock failed. Check if the app is running? \r\n");
    close(held);
    // Once free, the same replay takes the lock and goes on.
    const ChildResult ok = _in_child([] { CMD_MND_CmdRestoreByPlugName(nullptr, "sys"); });
    EXPECT_EQ(ok.status, 99);
    EXPECT_EQ(ok.out, "");
    struct stat st;
    ASSERT_EQ(lstat("sys_local.lock", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The lock file names the process that holds it, whatever longer text a
// process before it left there.
TEST_F(SysMod, LocalLockFileHoldsThePidAlone)
{
    for (const char *before : {"", "7\n", "123456789012\n", "not a pid at all, and long\n"}) {
        SCOPED_TRACE(before);
        _write("sys_local.lock", before);
        const ChildResult res = _in_child([] {
            if (SYS_ClaimLocalLock() != 0) _exit(3);
            std::printf("%d", static_cast<int>(getpid()));
        });
        ASSERT_EQ(res.status, 99) << res.out;
        EXPECT_EQ(ReadFile(dir_ + "/sys_local.lock"), res.out + "\n");
    }
}

TEST_F(SysMod, GlobalLockHeldElsewhereStopsTheProcess)
{
    const std::string path = dir_ + "/global.lock";
    const int held = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const ChildResult res = _in_child([this] { Run("config-view\nsys-view\nsys global lock"); });
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "Global lock failed. Check if the app is running? \r\n");
    close(held);
}

TEST_F(SysMod, LockFilesAreNeverFollowedThroughLinks)
{
    // A link planted where the lock file goes is refused, not followed.
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), "sys_local.lock"), 0);
    const ChildResult res = _in_child([this] { Run("config-view\nsys-view\nsys local lock"); });
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "Local lock failed. Check if the app is running? \r\n");
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
    // A new lock file is private.
    fs::remove("sys_local.lock");
    const ChildResult ok = _in_child([this] { Run("config-view\nsys-view\nsys local lock"); });
    EXPECT_EQ(ok.status, 99);
    struct stat st;
    ASSERT_EQ(stat("sys_local.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SysMod, ExitEndsTheProcessWithZero)
{
    const ChildResult res = _in_child([this] { Run("config-view\nsys-view\nsys exit"); });
    EXPECT_EQ(res.status, 0);
}

TEST_F(SysMod, ExitRunsTheExitPath)
{
    // What registered for the end of the process runs, as on SIGTERM.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alignas(8) unsigned char block[16] = {};
        std::memcpy(block, &fds[1], sizeof(fds[1]));
        _SysrunUtl_RegExitNotifyFunc(
            [](uint32_t code, const void *arg) {
                int fd;
                std::memcpy(&fd, arg, sizeof(fd));
                const char msg[] = "exit path";
                (void)!write(fd, msg, sizeof(msg) - 1);
                _exit(static_cast<int>(code));
            },
            block);
        Run("config-view\nsys-view\nsys exit");
        _exit(99);
    }
    close(fds[1]);
    char buf[32] = {};
    const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "exit path");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(SysMod, AutostartThatCannotBeInstalledFailsAndStaysOff)
{
    Run("config-view\nsys-view");
    // systemctl refuses the unit: nothing is enabled, so nothing is recorded.
    _write(dir_ + "/bin/systemctl", "#!/bin/sh\nexit 1\n");
    out.Take();
    EXPECT_LT(Run("autostart"), 0);
    EXPECT_NE(out.Take().find(" Can't install the service my.runmain"), std::string::npos);
    EXPECT_EQ(Shown("show status"), " hide: false \r\n autostart: false \r\n autosave: false \r\n");
    // So is a unit directory that cannot take the file.
    _write(dir_ + "/bin/systemctl", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(SysUtl_SetUnitDir((dir_ + "/missing/units").c_str()), 0);
    EXPECT_LT(Run("autostart"), 0);
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("service my.runmain"));
}

TEST_F(SysMod, RefusedOpenFileLimitFailsTheCommandAndIsNotSaved)
{
    // No one, root included, may go past the kernel's nr_open.
    const std::string nr_open = ReadFile("/proc/sys/fs/nr_open");
    if (nr_open.empty() || std::strtoull(nr_open.c_str(), nullptr, 10) >= 2147483647u)
        GTEST_SKIP() << "fs.nr_open unreadable or unlimited: no limit is refused here";
    Run("config-view\nsys-view");
    out.Take();
    EXPECT_LT(Run("ulimit file 2147483647"), 0);
    EXPECT_NE(out.Take().find(" Can't set the open-file limit to 2147483647: setrlimit(RLIMIT_NOFILE) refused"),
              std::string::npos);
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSysFile), _sys_file("service my.runmain"));
}

}  // namespace
