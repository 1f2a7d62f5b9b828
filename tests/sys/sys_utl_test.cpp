/*
 * Checks the process and service helpers by what they leave behind: counter files, exit statuses,
 * script logs, unit files and kernel settings. The fixtures build on each other: Scratch gives a
 * test its own directory, WithPath puts that directory first in PATH so that scripts written there
 * are found before the system's tools, and Service adds a unit directory and a logging systemctl.
 * PATH, the unit directory, the thread name and the open-file limit belong to the process or
 * thread rather than to a test, so whoever changes one puts it back.
 */
#include "sys/sys_utl.h"

#include "common/temp_dir.h"
#include "base/mem_alloc.h"
#include "sys/file_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A file that can't be read comes back as the text "(missing)", so absence can be compared like
// any other content. The buffer filled by FILE_MemByTextFile is the caller's to free, hence the
// copy before MEM_Free.
std::string ReadFile(const std::string &path)
{
    FileMem m{};
    if (FILE_MemByTextFile(path.c_str(), &m) != 0) return "(missing)";
    std::string s(m.data, m.size);
    MEM_Free(m.data, __FILE__, __LINE__);
    return s;
}

// A failed ASSERT_EQ returns from this helper only: the test is marked as failed, but its next
// statement still runs.
void WriteFile(const std::string &path, const std::string &text)
{
    ASSERT_EQ(FILE_WriteFile(path.c_str(), text.data(), text.size()), 0);
}

void WriteScript(const std::string &path, const std::string &text)
{
    WriteFile(path, text);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    TempDir tmp_{"ovly_sysutl"};
    std::string dir_;
};

using ProcessIndex = Scratch;

// The file holds the next index: a call returns the stored number and writes back that number plus
// one. A missing file counts as 0, so the first call creates it holding "1".
TEST_F(ProcessIndex, CountsInTheFile)
{
    const std::string path = dir_ + "/counter";
    EXPECT_EQ(PROCESS_GetIndex(path.c_str()), 0);
    EXPECT_EQ(ReadFile(path), "1");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(PROCESS_GetIndex(path.c_str()), 1);
    EXPECT_EQ(ReadFile(path), "2");

    // Text that gives no usable index restarts the count, returning 0 and storing "1". The
    // 999999999 row makes the stored text grow from nine digits to ten.
    const struct {
        const char *before;
        int index;
        const char *after;
    } cases[] = {
        {"41", 41, "42"},
        {"letters", 0, "1"},
        {"", 0, "1"},
        {"999999999", 999999999, "1000000000"},
        {"2147483647", 0, "1"},  // no longer fits the int result
        {"123456789012345678", 0, "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        WriteFile(path, c.before);
        EXPECT_EQ(PROCESS_GetIndex(path.c_str()), c.index);
        EXPECT_EQ(ReadFile(path), c.after);
    }
}

// The link's target still reads "5" afterwards, so the link was refused and not followed. A
// directory, a path whose parent doesn't exist and a null path give -1 too.
TEST_F(ProcessIndex, RefusesWhatIsNotAPlainFile)
{
    const std::string target = dir_ + "/target";
    WriteFile(target, "5");
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(PROCESS_GetIndex(link.c_str()), -1);
    EXPECT_EQ(ReadFile(target), "5");
    EXPECT_EQ(PROCESS_GetIndex(dir_.c_str()), -1);
    EXPECT_EQ(PROCESS_GetIndex((dir_ + "/no/such/dir/counter").c_str()), -1);
    EXPECT_EQ(PROCESS_GetIndex(nullptr), -1);
}

// Processes started together each get their own index.
TEST_F(ProcessIndex, ConcurrentProcessesGetDistinctIndices)
{
    const std::string path = dir_ + "/process.count";
    enum { kProcs = 8, kEach = 25 };
    // No byte is ever sent through gate: the children block reading it until its last write end
    // closes, which releases them together. The indices come back through results.
    int gate[2], results[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child that kept its inherited write end would hold the gate open itself, and no
            // read on it would ever return.
            close(gate[1]);
            close(results[0]);
            char c;
            (void)!read(gate[0], &c, 1);  // returns when the parent closes its end
            for (int k = 0; k < kEach; k++) {
                int v = PROCESS_GetIndex(path.c_str());
                // Writes this small to a pipe are atomic, so values from the eight children can't
                // mix.
                if (write(results[1], &v, sizeof(v)) != sizeof(v)) _exit(2);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(gate[0]);
    // The read loop below ends at end of file, which comes only when no write end is left, the
    // parent's own included.
    close(results[1]);
    close(gate[1]);  // start them all
    // A multiset keeps duplicates, so an index handed out twice is still counted and then breaks
    // the sequence: 0, 1, 1 fails against 0, 1, 2.
    std::multiset<int> got;
    int v;
    while (read(results[0], &v, sizeof(v)) == sizeof(v)) got.insert(v);
    close(results[0]);
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(got.size(), size_t{kProcs * kEach});
    int expect = 0;
    for (int x : got) EXPECT_EQ(x, expect++);  // 0 .. n-1, each once
    EXPECT_EQ(ReadFile(path), std::to_string(kProcs * kEach));
}

TEST(Process, Identity)
{
    EXPECT_EQ(PROCESS_GetPid(), getpid());
    EXPECT_TRUE(pthread_equal(PROCESS_GetThreadId(), pthread_self()));
    // The kernel keeps a thread name in 16 bytes with its terminator, so the 19 characters set
    // below are cut to 15.
    char old[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, old), 0);
    EXPECT_EQ(PROCESS_SetThreadName("ovly-test-name-long"), 0);
    char now[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, now), 0);
    EXPECT_STREQ(now, "ovly-test-name-");
    PROCESS_SetThreadName(old);
}

TEST(Process, PidAlive)
{
    EXPECT_EQ(PROCESS_IsPidAlive(getpid()), 1);
    EXPECT_EQ(PROCESS_IsPidAlive(1), 1);  // alive whether or not we may signal it
    // To kill(), 0 means the caller's process group and -1 every process it may signal, so neither
    // stands for one process and both must count as not alive.
    EXPECT_EQ(PROCESS_IsPidAlive(0), 0);
    EXPECT_EQ(PROCESS_IsPidAlive(-1), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    int status;
    // Until it is reaped, an exited child still holds its pid as a zombie, so the wait has to come
    // before the check.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(PROCESS_IsPidAlive(pid), 0);  // reaped (the id is not reused this soon)
}

class WithPath : public Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        const char *p = getenv("PATH");
        // Copied at once, because the setenv below may invalidate the pointer getenv returned.
        old_path_ = p ? p : "";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
    std::string old_path_;
};

using ProcessExec = WithPath;

// The script records its argument count and the arguments, then exits with 3. Runs of spaces and
// tabs part the words and yield no empty ones, so "  a  b\tc " arrives as "3:a b c". The caller
// gets a pid and must wait for it.
TEST_F(ProcessExec, SplitsArgumentsAtBlanks)
{
    const std::string out = dir_ + "/out";
    WriteScript(dir_ + "/show", "#!/bin/sh\necho \"$#:$*\" > '" + out + "'\nexit 3\n");
    char args[] = "  a  b\tc ";
    pid_t pid = PROCESS_Exec((dir_ + "/show").c_str(), args);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(ReadFile(out), "3:a b c\n");

    // A program that can't be run still yields a pid; the failure shows only as exit status 1 once
    // the child is waited for.
    pid = PROCESS_Exec((dir_ + "/missing").c_str(), nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

using ProcessName = WithPath;

TEST_F(ProcessName, FindsByPsLine)
{
    // Each run of the script appends one x, so two lookups leave two lines, and the same two lines
    // after the refused names prove that ps was not started again.
    const std::string ran = dir_ + "/ran";
    // A stand-in ps that lists two processes and notes that it ran.
    WriteScript(dir_ + "/ps",
                "#!/bin/sh\necho x >> '" + ran + "'\nprintf '  1 ?  00:00:01 init\\n 42 ?  00:00:00 ovlyc.d\\n'\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(PROCESS_IsNameRunning("ovlyc.d"), 1);
    // A match also prints the ps line to standard output, ending in a carriage return and newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 42 ?  00:00:00 ovlyc.d\r\n");
    EXPECT_EQ(PROCESS_IsNameRunning("other"), 0);
    EXPECT_EQ(ReadFile(ran), "x\nx\n");
    // Refused without running anything.
    for (const char *bad : {"-v", "-", "", "a b", "a;touch x", "a'b", "$(id)", "a|b"}) {
        EXPECT_EQ(PROCESS_IsNameRunning(bad), 0) << bad;
    }
    EXPECT_EQ(PROCESS_IsNameRunning(nullptr), 0);
    EXPECT_EQ(ReadFile(ran), "x\nx\n");
}

TEST(SysUtl, SelfPath)
{
    const char *path = SysUtl_GetSelfPath();
    ASSERT_NE(path, nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
    EXPECT_STREQ(path, real);
    std::string dir = real;
    dir.resize(dir.rfind('/'));
    EXPECT_EQ(SysUtl_GetSelfDir(), dir);
    // Both sides are char pointers, so this compares addresses and not text.
    EXPECT_EQ(SysUtl_GetSelfPath(), path);  // the same buffer
}

class Service : public WithPath {
protected:
    void SetUp() override
    {
        // Must run first, since it sets dir_, from which the paths below are built.
        WithPath::SetUp();
        units_ = dir_ + "/units";
        ASSERT_EQ(mkdir(units_.c_str(), 0755), 0);
        ASSERT_EQ(SysUtl_SetUnitDir(units_.c_str()), 0);
        log_ = dir_ + "/systemctl.log";
        WriteScript(dir_ + "/systemctl", "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\nexit 0\n");
    }
    void TearDown() override
    {
        // The directory set in SetUp outlives the fixture. Null brings back the default, which
        // UnitDirSetting expects to find.
        SysUtl_SetUnitDir(nullptr);
        WithPath::TearDown();
    }
    std::string units_, log_;
};

TEST_F(Service, InstallWritesTheUnitAndEnables)
{
    // The last argument picks the action: 1 writes the unit and enables it, 0 disables it and
    // deletes the file. The log grows over both calls, so it shows their order as well.
    ASSERT_EQ(SysUtl_SetService("x", "/opt/d/bin/app", "/opt/d/bin", 1), 0);
    EXPECT_EQ(ReadFile(units_ + "/x.service"),
              "[Unit]\nDescription=x\nAfter=network.target\n\n"
              "[Service]\nLimitCORE=0\nWorkingDirectory=/opt/d/bin\nExecStartPre=\nExecStart=/opt/d/bin/app\n"
              "ExecStopPost=\nKillMode=process\nRestart=on-failure\nRestartSec=60s\n\n"
              "[Install]\nWantedBy=multi-user.target\n");
    struct stat st;
    ASSERT_EQ(stat((units_ + "/x.service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile(log_), "enable x\n");

    ASSERT_EQ(SysUtl_SetService("x", "/opt/d/bin/app", "/opt/d/bin", 0), 0);
    EXPECT_EQ(ReadFile(units_ + "/x.service"), "(missing)");
    EXPECT_EQ(ReadFile(log_), "enable x\ndisable x\n");
    // Removing what is not there is still fine.
    EXPECT_EQ(SysUtl_SetService("x", "/opt/d/bin/app", "/opt/d/bin", 0), 0);
}

TEST_F(Service, AutoStartUsesTheRunningExecutable)
{
    EXPECT_EQ(SysUtl_AutoStart("", 1), -1);
    EXPECT_EQ(SysUtl_AutoStart(nullptr, 1), -1);
    EXPECT_EQ(ReadFile(log_), "(missing)");
    ASSERT_EQ(SysUtl_AutoStart("ovly@1.test_a-b", 1), 0);
    const std::string unit = ReadFile(units_ + "/ovly@1.test_a-b.service");
    // The newlines on both sides make this match a whole line, so a longer path that merely begins
    // the same would fail.
    EXPECT_NE(unit.find(std::string("\nExecStart=") + SysUtl_GetSelfPath() + "\n"), std::string::npos);
    EXPECT_NE(unit.find(std::string("\nWorkingDirectory=") + SysUtl_GetSelfDir() + "\n"), std::string::npos);
    EXPECT_EQ(ReadFile(log_), "enable ovly@1.test_a-b\n");
}

TEST_F(Service, RefusesNamesAndPathsBeforeAnything)
{
    for (const char *bad : {"a b", "a;reboot", "-x", "a/b", "../x", "a'b", "$(id)", "x\n"}) {
        EXPECT_EQ(SysUtl_SetService(bad, "/p", "/", 1), RC_BAD_PARAMS) << bad;
        // Removal checks the name too, as it becomes part of a file path: "../x" would lead out of
        // the unit directory.
        EXPECT_EQ(SysUtl_SetService(bad, "/p", "/", 0), RC_BAD_PARAMS) << bad;
    }
    // A line break inside a path would add a directive of its own to the unit file.
    EXPECT_EQ(SysUtl_SetService("x", "/p\nExecStartPre=/bin/evil", "/", 1), RC_BAD_PARAMS);
    EXPECT_EQ(SysUtl_SetService("x", "/p", "/\r", 1), RC_BAD_PARAMS);
    EXPECT_EQ(SysUtl_SetService("x", nullptr, "/", 1), RC_BAD_PARAMS);
    EXPECT_EQ(ReadFile(log_), "(missing)");
    EXPECT_EQ(ReadFile(units_ + "/x.service"), "(missing)");
}

TEST_F(Service, MissingSystemctlShowsAsAFailure)
{
    setenv("PATH", units_.c_str(), 1);  // nothing to run there
    int rc = SysUtl_SetService("x", "/p", "/", 1);
    EXPECT_NE(rc, 0);
    EXPECT_NE(ReadFile(units_ + "/x.service"), "(missing)");  // the unit stays written
    // With no such directory the unit can't be written, so this call fails at an earlier step than
    // the one above.
    SysUtl_SetUnitDir((dir_ + "/none").c_str());
    EXPECT_EQ(SysUtl_SetService("y", "/p", "/", 1), -1);
}

TEST(SysUtl, UnitDirSetting)
{
    char buf[64];
    EXPECT_STREQ(SysUtl_GetUnitDir(buf, sizeof(buf)), "/etc/systemd/system");
    // An overlong path is refused and leaves the earlier setting in force.
    EXPECT_EQ(SysUtl_SetUnitDir(std::string(600, 'x').c_str()), RC_BAD_PARAMS);
    EXPECT_STREQ(SysUtl_GetUnitDir(buf, sizeof(buf)), "/etc/systemd/system");
}

TEST(SysUtl, OpenFileLimitIsTheProcesssOwn)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_cur < 64) GTEST_SKIP() << "open-file limit too low to lower";
    // One below the current soft limit is enough to see the change, and going back up needs no
    // privilege while it stays within the hard limit.
    const auto lower = static_cast<uint32_t>(before.rlim_cur - 1);
    ASSERT_EQ(SysUtl_UlimitFile(lower), 0);
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, lower);
    EXPECT_EQ(now.rlim_max, before.rlim_max);  // the hard limit is left alone
    ASSERT_EQ(SysUtl_UlimitFile(static_cast<uint32_t>(before.rlim_cur)), 0);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_cur);
    // Root may raise the hard limit, so only other users can count on a refusal. The upper bound
    // keeps rlim_max + 1 within 32 bits.
    if (geteuid() != 0 && before.rlim_max != RLIM_INFINITY && before.rlim_max < UINT32_MAX) {
        EXPECT_EQ(SysUtl_UlimitFile(static_cast<uint32_t>(before.rlim_max) + 1), -1);
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, before.rlim_cur);
    }
    EXPECT_EQ(SysUtl_HideWindow(1), 0);
}

}  // namespace
