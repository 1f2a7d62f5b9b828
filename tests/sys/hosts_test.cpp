/*
 * Tests reading, walking and writing a hosts file. The path is a setting inside the hosts code, so
 * the fixture points it at a temporary file before a test and resets it afterwards. Text goes in
 * through Put, comes back from HOSTS_Read as a FileMem, and passes to Lines or Entries, which
 * gather what the walk callbacks see. The walks cut the text in place and mend it, so tests
 * compare the buffer with the original text afterwards.
 */
#include "sys/hosts_utl.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every test works on a hosts file in its own temporary directory; the
// machine's file is never read or written.
class HostsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // own path.
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        path_ = dir_ + "/hosts";
        ASSERT_EQ(HOSTS_SetPath(path_.c_str()), 0);
    }
    // A null path brings back /etc/hosts, so the setting does not carry over to the next test.
    void TearDown() override { HOSTS_SetPath(nullptr); }
    // A failed ASSERT here leaves only Put; the calling test goes on with the failure recorded.
    void Put(const std::string &text) { ASSERT_EQ(FILE_WriteFile(path_.c_str(), text.data(), text.size()), 0); }
    TempDir tmp_{"ovly_hosts"};
    std::string dir_, path_;
};

// The callback returns ten times the running line count, so the result shows which call came last:
// 40 after four lines. At line number stop_at it returns -20 to end the walk; the default -1
// matches no count.
std::vector<std::string> Lines(FileMem *mem, int stop_at = -1, int *result = nullptr)
{
    struct Ctx {
        std::vector<std::string> lines;
        int stop_at;
    } ctx{{}, stop_at};
    int r = HOSTS_WalkLine(
        mem,
        [](char *line, void *c) {
            auto *x = static_cast<Ctx *>(c);
            x->lines.emplace_back(line);
            int n = static_cast<int>(x->lines.size());
            return n == x->stop_at ? -20 : n * 10;
        },
        &ctx);
    if (result) *result = r;
    return ctx.lines;
}

TEST_F(HostsTest, PathSetting)
{
    char buf[FILE_PATH_SIZE];
    EXPECT_EQ(std::string(HOSTS_GetPath(buf, sizeof(buf))), path_);
    HOSTS_SetPath(nullptr);
    EXPECT_STREQ(HOSTS_GetPath(buf, sizeof(buf)), "/etc/hosts");
    // FILE_PATH_SIZE characters leave no room for the closing NUL; the path is refused and the
    // earlier setting stays.
    EXPECT_EQ(HOSTS_SetPath(std::string(FILE_PATH_SIZE, 'x').c_str()), RC_BAD_PARAMS);
    EXPECT_STREQ(HOSTS_GetPath(buf, sizeof(buf)), "/etc/hosts");
    // Five bytes hold four characters and the NUL, so the path is cut to fit.
    EXPECT_STREQ(HOSTS_GetPath(buf, 5), "/etc");
    ASSERT_EQ(HOSTS_SetPath(path_.c_str()), 0);
}

TEST_F(HostsTest, ReadAndWalkLines)
{
    FileMem mem{};
    EXPECT_EQ(HOSTS_Read(&mem), -1);  // no file yet
    EXPECT_EQ(mem.data, nullptr);

    const std::string text = "a b\r\nsecond\n\nlast";
    Put(text);
    ASSERT_EQ(HOSTS_Read(&mem), 0);
    EXPECT_EQ(mem.size, text.size());
    EXPECT_EQ(mem.data[mem.size], '\0');

    int r = 0;
    std::vector<std::string> want = {"a b", "second", "", "last"};
    EXPECT_EQ(Lines(&mem, -1, &r), want);
    EXPECT_EQ(r, 40);                                  // the last callback's result
    EXPECT_EQ(std::string(mem.data, mem.size), text);  // cut bytes are put back

    want = {"a b", "second"};
    EXPECT_EQ(Lines(&mem, 2, &r), want);
    EXPECT_EQ(r, RC_NOT_FOUND);
    EXPECT_EQ(std::string(mem.data, mem.size), text);
    HOSTS_Free(&mem);
    EXPECT_EQ(mem.data, nullptr);
    EXPECT_EQ(mem.size, 0u);

    // A trailing line end adds no empty line; an empty text is one empty line.
    Put("x\ny\n");
    ASSERT_EQ(HOSTS_Read(&mem), 0);
    want = {"x", "y"};
    EXPECT_EQ(Lines(&mem), want);
    HOSTS_Free(&mem);
    Put("");
    ASSERT_EQ(HOSTS_Read(&mem), 0);
    want = {""};
    EXPECT_EQ(Lines(&mem, -1, &r), want);
    EXPECT_EQ(r, 10);
    HOSTS_Free(&mem);
    // After HOSTS_Free the data pointer is null, so the callback's 5 never becomes the result.
    EXPECT_EQ(HOSTS_WalkLine(
                  &mem, [](char *, void *) { return 5; }, nullptr),
              0);  // no text
}

struct Entry {
    std::string ip, names;
    bool operator==(const Entry &o) const { return ip == o.ip && names == o.names; }
};

// The callback returns 1 to go on and -30 to stop. It compares after adding an entry, when the
// size is at least 1, so a stop_after of 0 means no stop.
std::vector<Entry> Entries(FileMem *mem, int *result = nullptr, size_t stop_after = 0)
{
    struct Ctx {
        std::vector<Entry> got;
        size_t stop_after;
    } ctx{{}, stop_after};
    int r = HOSTS_WalkEntry(
        mem,
        [](uint32_t ip, char *names, void *u) {
            auto *c = static_cast<Ctx *>(u);
            char buf[16];
            c->got.push_back({inet_ntop(AF_INET, &ip, buf, sizeof(buf)), names});
            return c->got.size() == c->stop_after ? -30 : 1;
        },
        &ctx);
    if (result) *result = r;
    return ctx.got;
}

TEST_F(HostsTest, WalkEntries)
{
    const std::string text = "127.0.0.1\tlocalhost\n"
                             "# 10.9.9.9 commented\n"
                             "0.0.0.0 blocked.example\n"
                             "10.0.0.5\n"
                             "10.0.0.7   \n"
                             "  10.0.0.6   peer-a peer-a.ovly  \r\n"
                             "::1 localhost ip6-localhost\n"
                             "fe00::0 ip6-localnet\n"
                             "LocalHost loopname\n"  // a name, never looked up
                             "\n"
                             "192.168.7.1\tgw # router\n";
    Put(text);
    FileMem mem{};
    ASSERT_EQ(HOSTS_Read(&mem), 0);
    int r = 99;
    std::vector<Entry> want = {
        {"127.0.0.1", "localhost"},
        {"10.0.0.6", "peer-a peer-a.ovly"},
        {"192.168.7.1", "gw # router"},
    };
    // A walk that reaches the end gives 0, not the callback's last 1.
    EXPECT_EQ(Entries(&mem, &r), want);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(std::string(mem.data, mem.size), text);

    want.resize(2);
    EXPECT_EQ(Entries(&mem, &r, 2), want);
    EXPECT_EQ(r, RC_ALREADY_PROCESSED);
    EXPECT_EQ(std::string(mem.data, mem.size), text);
    HOSTS_Free(&mem);
}

TEST_F(HostsTest, EntryWithUnresolvableNameIsSkipped)
{
    Put("gateway.invalid router\n10.1.1.1 r1\n");
    // A name in the address column is never looked up; should that break,
    // the query still cannot leave the namespace.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    // The child alone enters the new network namespace, so the test process keeps its own. It
    // leaves through _exit, which skips the exit handlers and stdio buffers copied from the
    // parent.
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        FileMem mem{};
        if (HOSTS_Read(&mem) != 0) _exit(1);
        std::vector<Entry> got = Entries(&mem);
        std::string out;
        for (const Entry &e : got) out += e.ip + "=" + e.names + ";";
        (void)!write(fds[1], out.data(), out.size());
        HOSTS_Free(&mem);
        _exit(0);
    }
    // The parent must drop its copy of the write end, or read would wait forever if the child
    // exits without writing.
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Creating a network namespace needs privileges the test run may lack; the child reports that
    // as 77.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "10.1.1.1=r1;");
}

TEST_F(HostsTest, WriteReplacesOnlyChangedBytes)
{
    Put("127.0.0.1 localhost\n");
    // Sets the mode outright, whatever the umask, so the check after the replacement has a known
    // value.
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);

    const std::string same = "127.0.0.1 localhost\n";
    EXPECT_EQ(HOSTS_Write(same.data(), same.size()), 0);
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // untouched

    const std::string next = "127.0.0.1 localhost\n10.0.0.6 peer-a\n";
    EXPECT_EQ(HOSTS_Write(next.data(), next.size()), 0);
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced whole, not rewritten in place
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    FileMem mem{};
    ASSERT_EQ(HOSTS_Read(&mem), 0);
    EXPECT_EQ(std::string(mem.data, mem.size), next);
    HOSTS_Free(&mem);

    // A missing file is created.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(HOSTS_Write(next.data(), next.size()), 0);
    EXPECT_EQ(FILE_GetFileSize(path_.c_str()), static_cast<int32_t>(next.size()));
}

}  // namespace
