/*
 * Exercises the FILE_ calls against the real file system: reads and writes, path text, directory
 * trees, times, copies, moves, walks, locks and atomic replacement. Tests that touch files use a
 * fixture that supplies a temporary directory, builds paths below it, and afterwards clears the
 * atomic-write hook and deletes the tree with FILE_DelDir. Path locks, mounts and deliberate
 * crashes happen in forked children, so their effects stay out of the test process. The parent
 * then judges by exit status, a pipe or the files left behind.
 */
#include "sys/file_utl.h"

#include "common/temp_dir.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// dir_ stays empty when no temporary directory could be made, and TearDown takes that to mean
// there is nothing to delete.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here skips the test body, but GoogleTest still runs TearDown.
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
    }
    void TearDown() override
    {
        // The hook is set through a global call, so it outlives the test that set it. Clearing it
        // here covers a test that stops at a failed ASSERT, which would otherwise inject faults
        // into later tests.
        FILE_SetAtomicHook(nullptr, nullptr);
        // FILE_DelDir("") returns -1, so without this check a failed SetUp would report a second,
        // misleading failure.
        if (!dir_.empty()) {
            EXPECT_EQ(FILE_DelDir(dir_.c_str()), 0);
        }
    }
    std::string P(const std::string &rel) const { return dir_ + "/" + rel; }
    // A failed ASSERT leaves this helper but not the calling test, which carries on and fails at
    // its later checks.
    void Put(const std::string &rel, const std::string &text) const
    {
        ASSERT_EQ(FILE_WriteFile(P(rel).c_str(), text.data(), text.size()), 0);
    }
    // Copies the buffer into a string by size, so NUL bytes survive, and frees it with MEM_Free. A
    // failed read gives "<missing>", which lets a comparison show the absence as plain text.
    std::string Get(const std::string &rel) const
    {
        FileMem m{};
        if (FILE_MemByFile(P(rel).c_str(), &m) != 0) return "<missing>";
        std::string s(m.data, m.size);
        MEM_Free(m.data, "t", 0);
        return s;
    }
    // Uses lstat, so a link reports itself and not its target. The mask keeps the permission,
    // setuid, setgid and sticky bits and drops the file type.
    static mode_t Mode(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // Counts leftover temporaries, not files in general: the pattern is a glob, so ".*" selects
    // names that begin with a dot. A result of 0 is therefore possible while ordinary files are
    // present.
    int CountEntries() const
    {
        int n = 0;
        FILE_WalkDir(
            dir_.c_str(), ".*",
            [](const char *, const char *, void *u) {
                // The callback captures nothing so that it can be passed as a plain function
                // pointer; the counter arrives through u. Returning 0 keeps the walk going.
                ++*static_cast<int *>(u);
                return 0;
            },
            &n);
        return n;
    }
    TempDir tmp_{"ovly_file"};
    std::string dir_;
};

// Runs f in a child process and returns its exit status (or 128 + signal).
template <class F>
int InChild(F f)
{
    pid_t pid = fork();
    // _exit ends the child on the spot. Returning would let it run on into the fixture's TearDown
    // and delete the directory the parent still uses.
    if (pid == 0) _exit(f());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by SIGKILL (9) gives 137. Callers use small exit codes, so the two ranges do
    // not mix.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(FileTest, WholeFileReads)
{
    Put("empty", "");
    FileMem m{};
    ASSERT_EQ(FILE_MemByTextFile(P("empty").c_str(), &m), 0);
    EXPECT_EQ(m.size, 0u);
    // An empty file is not a null buffer: the caller gets a terminated empty string that still has
    // to be freed.
    ASSERT_NE(m.data, nullptr);
    EXPECT_EQ(m.data[0], '\0');
    MEM_Free(m.data, "t", 0);

    // Fills both fields with junk, so the checks below prove that a failed read resets them and
    // does not merely leave them alone.
    m.data = reinterpret_cast<char *>(&m);
    m.size = 7;
    EXPECT_EQ(FILE_MemByTextFile(P("missing").c_str(), &m), -1);
    EXPECT_EQ(FILE_MemByTextFile(dir_.c_str(), &m), -1);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.size, 0u);

    Put("hundred", std::string(100, 'x'));
    Put("three", "abc");
    char buf[16] = {};
    // A file longer than the limit is cut, not refused: 100 bytes with a limit of 10 returns 10.
    // The return value is the number of bytes read.
    EXPECT_EQ(FILE_MemTo(P("hundred").c_str(), buf, 10), 10);
    EXPECT_EQ(FILE_MemTo(P("three").c_str(), buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(FILE_MemTo(P("missing").c_str(), buf, 10), RC_CANNOT_OPEN);

    // The padding is not part of the size: size is 3, followed by 4 zero bytes, hence the
    // comparison over 7.
    ASSERT_EQ(FILE_MemByFilePad(P("three").c_str(), &m, 4), 0);
    EXPECT_EQ(m.size, 3u);
    EXPECT_EQ(std::memcmp(m.data, "abc\0\0\0\0", 7), 0);
    MEM_Free(m.data, "t", 0);

    ASSERT_EQ(FILE_MemByData("xy", 2, &m), 0);
    EXPECT_STREQ(m.data, "xy");
    EXPECT_EQ(m.size, 2u);
    MEM_Free(m.data, "t", 0);
}

TEST_F(FileTest, WriteFileResults)
{
    Put("w", "first");
    // The second text is shorter on purpose; a write that did not truncate would leave "2irst".
    Put("w", "2");
    EXPECT_EQ(Get("w"), "2");

    std::string missing_dir = P("nodir/x");
    EXPECT_EQ(FILE_WriteFile(missing_dir.c_str(), "a", 1), -1);
    EXPECT_EQ(std::string(ERR_GetInfo()), "Can't open file " + missing_dir);

    // /dev/full opens normally and then fails writes for lack of space, which reaches the write
    // error without filling a disk.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(FILE_WriteFile("/dev/full", "abc", 3), RC_CANNOT_WRITE);
        EXPECT_EQ(std::string(ERR_GetInfo()), "Can't wiret to file /dev/full");
    }
}

TEST(FilePath, TextTable)
{
    // A null ext means that no extension is found. stem counts the characters of the file name
    // before its last dot: "c.tar.gz" gives 5 and ".hidden" gives 0. A dot in a directory name
    // does not count, as "dir.d/name" shows.
    struct Case {
        const char *path, *file, *dir, *ext;
        uint32_t stem;
    } cases[] = {
        {"a/b/c.txt", "c.txt", "a/b/", "txt", 1},
        {"c.txt", "c.txt", "", "txt", 1},
        {"a\\b\\c.tar.gz", "c.tar.gz", "a\\b\\", "gz", 5},
        {"/etc/", "", "/etc/", nullptr, 0},
        {"dir.d/name", "name", "dir.d/", nullptr, 4},
        {".hidden", ".hidden", "", "hidden", 0},
        {"", "", "", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(FILE_GetFileName(c.path), c.file);
        char buf[FILE_PATH_SIZE];
        EXPECT_STREQ(FILE_GetDirName(c.path, buf), c.dir);
        const char *ext = FILE_GetExtName(c.path, std::strlen(c.path));
        if (c.ext) {
            EXPECT_STREQ(ext, c.ext);
        } else {
            EXPECT_EQ(ext, nullptr);
        }
        const char *name = nullptr;
        // Starts at 99 so that the rows expecting 0 pass only if the call really stores the
        // length.
        uint32_t len = 99;
        EXPECT_EQ(FILE_SplitFileName(c.path, &name, &len), 0);
        EXPECT_STREQ(name, c.file);
        EXPECT_EQ(len, c.stem);
    }
    // The extension search stops at the given length.
    EXPECT_STREQ(FILE_GetExtName("a.b.c", 3), "b.c");

    char n1[32] = "dir.d/file.tar.gz";
    // Works in place and removes just the last extension.
    EXPECT_STREQ(FILE_CutExtName(n1), "dir.d/file.tar");
    char n2[32] = "dir.d/file";
    EXPECT_STREQ(FILE_CutExtName(n2), "dir.d/file");
    char n3[32] = "conf.cfg";
    EXPECT_STREQ(FILE_SetExtName(n3, "bak"), "conf.bak");
    char n4[32] = "conf";
    // With no extension to replace, the dot and the new one are appended. The array must have room
    // for the growth: "conf.bak" needs 9 bytes.
    EXPECT_STREQ(FILE_SetExtName(n4, "bak"), "conf.bak");

    // What has to fit the buffer is the directory part, not the whole path. With the slash at
    // index 10 the result is 11 characters long; with one at 580 it would be 581, and the answer
    // is an empty string, not a cut one.
    char long_path[600];
    std::memset(long_path, 'a', sizeof(long_path) - 1);
    long_path[sizeof(long_path) - 1] = '\0';
    long_path[10] = '/';
    char buf[FILE_PATH_SIZE];
    EXPECT_STREQ(FILE_GetDirName(long_path, buf), "aaaaaaaaaa/");
    long_path[580] = '/';
    EXPECT_STREQ(FILE_GetDirName(long_path, buf), "");

    // The leading separator is not counted, so "/a/b/c" gives 2 despite its three slashes. The
    // next case covers just "a/b" because of the length 3.
    EXPECT_EQ(FILE_CountSeparators("/a/b/c", 6), 2u);
    EXPECT_EQ(FILE_CountSeparators("a/b/c", 3), 1u);
    EXPECT_EQ(FILE_IsAbsPath("/x"), 1);
    EXPECT_EQ(FILE_IsAbsPath("x"), 0);
}

TEST(FilePath, Join)
{
    // size is the limit told to the call, while the real buffer stays at 64 bytes. A null want
    // means that the join is refused, and a null dir stands for the current directory.
    struct Case {
        const char *dir, *name;
        size_t size;
        const char *want;
    } cases[] = {
        {"conf", "a.cfg", 64, "conf/a.cfg"},
        {"conf/", "a.cfg", 64, "conf/a.cfg"},
        {"conf\\", "a.cfg", 64, "conf\\a.cfg"},
        {"any", "/etc/x", 64, "/etc/x"},
        {nullptr, "a", 64, "./a"},
        {"conf", "a.cfg", 10, nullptr},  // "conf/a.cfg" needs 11 bytes
        {"conf", "a.cfg", 11, "conf/a.cfg"},
        {"c", "12345", 5, nullptr},  // the name alone does not fit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        const char *r = FILE_JoinPath(c.dir, c.name, buf, c.size);
        if (c.want) {
            EXPECT_STREQ(r, c.want);
        } else {
            EXPECT_EQ(r, nullptr);
        }
    }
    const char *abs = "/etc/x";
    char buf[64];
    // The result can be the name pointer itself, with buf left unused. Callers have to go on with
    // the returned pointer, and it lives no longer than the name does.
    EXPECT_EQ(FILE_JoinPath("d", abs, buf, sizeof(buf)), abs);  // not copied
    char *dup = FILE_JoinPathDup("d", "n");
    EXPECT_STREQ(dup, "d/n");
    // This result is released with free, unlike the file buffers above, which go to MEM_Free.
    free(dup);

    // A safe name is relative, not empty, and has no component that is exactly "..", with either
    // separator. "..a" and "a.." pass because the dots are just part of a longer component.
    struct Safe {
        const char *name;
        int ok;
    } safe[] = {
        {"a.cfg", 1}, {"sub/a.cfg", 1}, {"..a", 1},  {"a..", 1},       {"./a", 1},      {"", 0},     {"/etc/passwd", 0},
        {"\\etc", 0}, {"..", 0},        {"../x", 0}, {"a/../../x", 0}, {"a\\..\\x", 0}, {"a/..", 0},
    };
    for (const Safe &s : safe) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(FILE_IsSafeName(s.name), s.ok);
        EXPECT_EQ(FILE_JoinPathSafe("d", s.name, buf, sizeof(buf)) != nullptr, s.ok == 1);
    }
    EXPECT_EQ(FILE_IsSafeName(nullptr), 0);
}

TEST_F(FileTest, DirectoriesAndRecursiveDelete)
{
    // FILE_MakeDirs takes the last component for a file name and creates the directories before
    // it; FILE_MakePath below creates the last component as well.
    EXPECT_EQ(FILE_MakeDirs(P("a/b/c.txt").c_str()), 0);
    EXPECT_EQ(FILE_IsDir(P("a").c_str()), 1);
    EXPECT_EQ(FILE_IsDir(P("a/b").c_str()), 1);
    EXPECT_EQ(FILE_IsFileExist(P("a/b/c.txt").c_str()), 0);
    EXPECT_EQ(FILE_IsDir(P("a/b/c.txt").c_str()), 0);

    EXPECT_EQ(FILE_MakePath(P("x\\y\\z").c_str()), 0);  // '\' separators too
    EXPECT_EQ(FILE_IsDir(P("x/y/z").c_str()), 1);
    EXPECT_EQ(FILE_MakeDir(P("x").c_str()), RC_ALREADY_EXIST);
    // FILE_MakeDir makes a single level, so a missing parent is an error.
    EXPECT_EQ(FILE_MakeDir(P("nope/q").c_str()), -1);
    Put("file", "f");
    // A regular file in the middle of the path cannot be passed through, and the call reports that
    // instead of replacing the file.
    EXPECT_EQ(FILE_MakePath(P("file/sub").c_str()), -1);

    // FILE_PATH_SIZE characters leave no room for the terminating NUL, so this is the shortest
    // length that must be refused.
    std::string huge(FILE_PATH_SIZE, 'a');
    EXPECT_EQ(FILE_MakeDirs(huge.c_str()), RC_TOO_LONG);
    EXPECT_EQ(FILE_MakePath(huge.c_str()), RC_TOO_LONG);
    EXPECT_EQ(FILE_Open(huge.c_str(), 0, "r"), nullptr);

    // A tree with files, an empty directory, and a link to a directory
    // outside it whose content must survive.
    Put("x/y/z/f1", "1");
    Put("x/y/f2", "2");
    Put("x/f3", "3");
    ASSERT_EQ(FILE_MakePath(P("x/empty").c_str()), 0);
    ASSERT_EQ(FILE_MakePath(P("outside").c_str()), 0);
    Put("outside/keep", "k");
    ASSERT_EQ(symlink(P("outside").c_str(), P("x/y/link").c_str()), 0);
    ASSERT_EQ(symlink(P("outside/keep").c_str(), P("x/filelink").c_str()), 0);

    EXPECT_EQ(FILE_IsFileExist(P("x\\y\\f2").c_str()), 1);
    EXPECT_EQ(FILE_DelDir(P("x").c_str()), 0);
    EXPECT_EQ(FILE_IsDir(P("x").c_str()), 0);
    EXPECT_EQ(Get("outside/keep"), "k");

    // Deleting through a link is refused; the empty path deletes nothing.
    ASSERT_EQ(symlink(P("outside").c_str(), P("dlink").c_str()), 0);
    EXPECT_EQ(FILE_DelDir(P("dlink").c_str()), -1);
    EXPECT_EQ(Get("outside/keep"), "k");
    EXPECT_EQ(FILE_DelDir(""), -1);
    EXPECT_EQ(FILE_DelDir(P("missing").c_str()), -1);

    // Here 1 means removed and 0 means not removed, the reverse of the calls that return 0 for
    // success.
    EXPECT_EQ(FILE_Remove(P("file").c_str()), 1);
    EXPECT_EQ(FILE_Remove(P("file").c_str()), 0);
}

TEST_F(FileTest, OpenTouchTruncateAndSizes)
{
    // The second argument asks for missing parent directories to be created; with 0, as in the
    // n1/n2 case below, the open fails.
    FILE *fp = FILE_Open(P("d1/d2/f").c_str(), 1, "wb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(FILE_WriteText(fp, "hello"), 5u);
    // Asked before the close, when the five bytes may still sit in the stream's buffer; they have
    // to be counted all the same.
    EXPECT_EQ(FILE_GetStreamSize(fp), 5);
    FILE_Close(fp);
    FILE_Close(nullptr);
    EXPECT_EQ(FILE_Open(P("n1/n2/f").c_str(), 0, "wb"), nullptr);
    EXPECT_EQ(FILE_GetFileSize(P("d1/d2/f").c_str()), 5);
    EXPECT_EQ(FILE_GetFileSize(nullptr), -1);
    EXPECT_EQ(FILE_GetFileSize(P("none").c_str()), -1);

    EXPECT_EQ(FILE_Touch(P("t1/t").c_str()), 0);
    EXPECT_EQ(FILE_IsFileExist(P("t1/t").c_str()), 1);
    // Touching an existing file must not truncate it, which the content check on the next line
    // proves.
    EXPECT_EQ(FILE_Touch(P("d1/d2/f").c_str()), 0);
    EXPECT_EQ(Get("d1/d2/f"), "hello");
    EXPECT_EQ(FILE_Truncate(P("d1/d2/f").c_str()), 0);
    EXPECT_EQ(FILE_GetFileSize(P("d1/d2/f").c_str()), 0);

    // The descriptor must not reach the shell commands the daemon runs.
    fp = FILE_Open(P("d1/d2/f").c_str(), 0, "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
    FILE_Close(fp);

    EXPECT_EQ(FILE_Chmod(P("d1/d2/f").c_str(), 0640), 0);
    EXPECT_EQ(Mode(P("d1/d2/f")), 0640u);
    EXPECT_EQ(FILE_Chmod(P("none").c_str(), 0640), -1);
}

TEST_F(FileTest, ReadLineAndBom)
{
    Put("lines", "\xEF\xBB\xBF"
                 "short\nthis line is long\nlast");
    FILE *fp = FILE_Open(P("lines").c_str(), 0, "rb");
    ASSERT_NE(fp, nullptr);
    // The check leaves the stream position where it was, so the three mark bytes are still unread.
    // They are read off here, or they would become the start of the first line.
    EXPECT_EQ(FILE_CheckUtf8Bom(fp), 1);
    char bom[3];
    ASSERT_EQ(FILE_Read(fp, bom, 3), 3u);
    char buf[8];
    // The result counts the bytes consumed, newline included: "short" plus the newline is 6.
    EXPECT_EQ(FILE_ReadLine(fp, buf, sizeof(buf), '\n'), 6);
    EXPECT_STREQ(buf, "short\n");
    // 17 characters and a newline are consumed, but the 8-byte buffer keeps 7 and the NUL. A
    // result of at least the buffer size therefore tells the caller that the line was cut.
    EXPECT_EQ(FILE_ReadLine(fp, buf, sizeof(buf), '\n'), 18);  // rest consumed, dropped
    EXPECT_STREQ(buf, "this li");
    EXPECT_EQ(FILE_ReadLine(fp, buf, sizeof(buf), '\n'), 4);
    EXPECT_STREQ(buf, "last");
    // 0 marks the end of the file, and the buffer is emptied so that the last line does not linger
    // in it.
    EXPECT_EQ(FILE_ReadLine(fp, buf, sizeof(buf), '\n'), 0);
    EXPECT_STREQ(buf, "");
    FILE_Close(fp);

    Put("nobom", "ab");
    fp = FILE_Open(P("nobom").c_str(), 0, "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(FILE_CheckUtf8Bom(fp), 0);
    EXPECT_EQ(std::fgetc(fp), 'a');
    FILE_Close(fp);
}

TEST_F(FileTest, Times)
{
    Put("t", "x");
    int64_t c = 0, m = 0, a = 0;
    EXPECT_EQ(FILE_GetUtcTime(nullptr, &c, &m, &a), RC_NULL_PARAM);
    EXPECT_EQ(FILE_GetUtcTime(P("none").c_str(), &c, &m, &a), RC_CANNOT_OPEN);

    // The arguments are a mode and a value for the modification time, then the same pair for the
    // access time. FILE_GetUtcTime returns creation or change time first, then these two, and
    // skips a null output.
    ASSERT_EQ(FILE_SetUtcTime(P("t").c_str(), FILE_TIME_SET, 1000000, FILE_TIME_SET, 2000000), 0);
    ASSERT_EQ(FILE_GetUtcTime(P("t").c_str(), &c, &m, &a), 0);
    EXPECT_EQ(m, 1000000);
    EXPECT_EQ(a, 2000000);

    // Keep leaves a time exactly as it was; now moves the other one.
    ASSERT_EQ(FILE_SetUtcTime(P("t").c_str(), FILE_TIME_KEEP, 0, FILE_TIME_NOW, 0), 0);
    ASSERT_EQ(FILE_GetUtcTime(P("t").c_str(), nullptr, &m, &a), 0);
    EXPECT_EQ(m, 1000000);
    EXPECT_GT(a, 2000000);

    ASSERT_EQ(FILE_SetUtcTime(P("t").c_str(), 7, 5, FILE_TIME_KEEP, 0), 0);  // unknown mode sets 0
    ASSERT_EQ(FILE_GetUtcTime(P("t").c_str(), nullptr, &m, nullptr), 0);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(FILE_SetUtcTime(P("none").c_str(), FILE_TIME_NOW, 0, FILE_TIME_NOW, 0), -1);
    // With both times kept there is nothing to change, so the call succeeds even though the file
    // does not exist.
    EXPECT_EQ(FILE_SetUtcTime(P("none").c_str(), FILE_TIME_KEEP, 0, FILE_TIME_KEEP, 0), 0);
}

TEST_F(FileTest, CopyKeepsContentTimesAndMode)
{
    std::string big(100000, '\0');
    // The pattern contains NUL bytes, so a copy that handled the content as text would stop short.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
    Put("src", big);
    ASSERT_EQ(chmod(P("src").c_str(), 0600), 0);
    ASSERT_EQ(FILE_SetUtcTime(P("src").c_str(), FILE_TIME_SET, 1234567, FILE_TIME_SET, 7654321), 0);

    ASSERT_EQ(FILE_CopyTo(P("src").c_str(), P("new/dir/dst").c_str()), 0);
    int64_t m = 0, a = 0;
    // The times are read before Get opens the copy, because reading a file may move its access
    // time.
    ASSERT_EQ(FILE_GetUtcTime(P("new/dir/dst").c_str(), nullptr, &m, &a), 0);
    EXPECT_EQ(m, 1234567);
    EXPECT_EQ(a, 7654321);
    EXPECT_EQ(Get("new/dir/dst"), big);
    EXPECT_EQ(Mode(P("new/dir/dst")), 0600u);

    EXPECT_EQ(FILE_CopyTo(P("none").c_str(), P("dst2").c_str()), RC_CANNOT_OPEN);
    // A failed open of the source must not leave an empty destination behind.
    EXPECT_EQ(FILE_IsFileExist(P("dst2").c_str()), 0);
    if (access("/dev/full", W_OK) == 0) {
        // A write that fails is a failure, not a silent success.
        EXPECT_EQ(FILE_CopyTo(P("src").c_str(), "/dev/full"), RC_CANNOT_WRITE);
    }
}

TEST_F(FileTest, MoveWithBackup)
{
    Put("src", "new");
    Put("dst", "old");
    ASSERT_EQ(FILE_MoveTo(P("src").c_str(), P("dst").c_str(), 1), 0);
    EXPECT_EQ(Get("dst"), "new");
    EXPECT_EQ(FILE_IsFileExist(P("src").c_str()), 0);
    // The backup is a temporary sibling of the destination; after a successful move it is gone.
    EXPECT_EQ(FILE_IsFileExist(P("dst.tevro1").c_str()), 0);

    // The source is gone: the move fails and the destination is back.
    EXPECT_EQ(FILE_MoveTo(P("src").c_str(), P("dst").c_str(), 1), RC_CANNOT_OPEN);
    EXPECT_EQ(Get("dst"), "new");
    // The old destination was put back under its own name, so no backup remains after a failure
    // either.
    EXPECT_EQ(FILE_IsFileExist(P("dst.tevro1").c_str()), 0);

    // Without backup, and onto a missing destination.
    Put("s2", "two");
    EXPECT_EQ(FILE_MoveTo(P("s2").c_str(), P("fresh").c_str(), 0), 0);
    EXPECT_EQ(Get("fresh"), "two");
    EXPECT_EQ(FILE_MoveTo(P("s2").c_str(), P("fresh").c_str(), 0), RC_CANNOT_OPEN);
    Put("s3", "three");
    // Asking for a backup is no error when there is no destination to set aside.
    EXPECT_EQ(FILE_MoveTo(P("s3").c_str(), P("fresh2").c_str(), 1), 0);
    EXPECT_EQ(Get("fresh2"), "three");

    std::string longdst(508, 'd');
    EXPECT_EQ(FILE_MoveTo(P("fresh").c_str(), longdst.c_str(), 0), -1);
}

TEST_F(FileTest, WalkDirSelectsByPattern)
{
    ASSERT_EQ(FILE_MakePath(P("s/t").c_str()), 0);
    Put("a.cfg", "");
    Put("b.txt", "");
    Put("s/c.cfg", "");
    Put("s/t/d.cfg", "");
    Put("s/t/e.log", "");
    ASSERT_EQ(FILE_MakePath(P("outside").c_str()), 0);
    Put("outside/x.cfg", "");
    ASSERT_EQ(symlink(P("outside").c_str(), P("s/link").c_str()), 0);

    std::vector<std::string> seen;
    // sub is the directory relative to the walk's root, empty at the root and otherwise ending in
    // a slash, so sub + name gives "s/t/d.cfg".
    auto collect = [](const char *sub, const char *name, void *u) {
        static_cast<std::vector<std::string> *>(u)->push_back(std::string(sub) + name);
        return 0;
    };
    // The root carries a trailing slash here and none in the second walk; the reported names have
    // the same form in both.
    ASSERT_EQ(FILE_WalkDir((dir_ + "/").c_str(), "*.cfg", collect, &seen), 0);
    // Directory order is not defined, so the names are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = {"a.cfg", "outside/x.cfg", "s/c.cfg", "s/t/d.cfg"};
    EXPECT_EQ(seen, want);

    seen.clear();
    // A null pattern selects files and links of whatever name; the directory t is entered but not
    // reported itself.
    ASSERT_EQ(FILE_WalkDir(P("s").c_str(), nullptr, collect, &seen), 0);
    std::sort(seen.begin(), seen.end());
    want = {"c.cfg", "link", "t/d.cfg", "t/e.log"};  // the link is listed, not entered
    EXPECT_EQ(seen, want);

    int calls = 0;
    // A non-zero result from the callback stops the walk at once and becomes the walk's own
    // result, so one call is made although more files remain.
    EXPECT_EQ(FILE_WalkDir(
                  dir_.c_str(), nullptr,
                  [](const char *, const char *, void *u) {
                      ++*static_cast<int *>(u);
                      return -20;
                  },
                  &calls),
              -20);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(FILE_WalkDir("", nullptr, collect, &seen), 0);
}

TEST_F(FileTest, LockByPathExcludesChildProcess)
{
    std::string lock = P("sys_local.lock");
    // Two pipes fix the order of events. The holder reports through ready once it has tried the
    // lock, then blocks on done, so it is certainly alive while a second child tries the same
    // path.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int r = FILE_LockByPath(lock.c_str());
        char c = r == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);  // hold until told
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');

    // A lock held elsewhere gives -1 at once. A call that waited would hang here, since the holder
    // is released only further down.
    EXPECT_EQ(InChild([&] { return FILE_LockByPath(lock.c_str()) == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(Mode(lock), 0600u);

    (void)!write(done[1], "x", 1);
    int st = 0;
    // Once waitpid returns, the holder has exited and the kernel has dropped its lock, so the next
    // attempt cannot race with it.
    waitpid(holder, &st, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    // The lock died with its holder.
    EXPECT_EQ(InChild([&] { return FILE_LockByPath(lock.c_str()) == 0 ? 0 : 1; }), 0);

    // Lock files are opened in place: never through a link, never a non-file.
    Put("target", "t");
    ASSERT_EQ(symlink(P("target").c_str(), P("ln.lock").c_str()), 0);
    // The link's target is an existing regular file, so the refusal can come only from the link
    // itself.
    EXPECT_EQ(InChild([&] { return FILE_LockByPath(P("ln.lock").c_str()) == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(FILE_OpenInPlace(dir_.c_str()), -1);
    // A plain open of a fifo can block until the other end is opened, so the call has to refuse it
    // without waiting.
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
    EXPECT_EQ(FILE_OpenInPlace(P("fifo").c_str()), -1);

    // Creates the missing file and returns a raw descriptor, which the caller has to close.
    int fd = FILE_OpenInPlace(P("counter").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(FILE_Lock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(FILE_Unlock(fd), 0);
    close(fd);
}

TEST_F(FileTest, AtomicWriteModes)
{
    // New files: 0644, or 0600 in 0700 directories for secrets.
    ASSERT_EQ(FILE_WriteFileAtomic(P("plain").c_str(), "a", 1, 0), 0);
    EXPECT_EQ(Mode(P("plain")), 0644u);
    // Missing directories are an error unless FILE_ATOMIC_MKDIRS is given, as in the next call.
    EXPECT_EQ(FILE_WriteFileAtomic(P("sec/save/config.cfg").c_str(), "s", 1, FILE_ATOMIC_SECRET), RC_CANNOT_OPEN);
    ASSERT_EQ(FILE_WriteFileAtomic(P("sec/save/config.cfg").c_str(), "s", 1, FILE_ATOMIC_SECRET | FILE_ATOMIC_MKDIRS),
              0);
    EXPECT_EQ(Mode(P("sec/save/config.cfg")), 0600u);
    EXPECT_EQ(Mode(P("sec")), 0700u);
    EXPECT_EQ(Mode(P("sec/save")), 0700u);
    EXPECT_EQ(Get("sec/save/config.cfg"), "s");

    // An existing file keeps its mode; a secret one loses group and other bits.
    Put("kept", "old");
    ASSERT_EQ(chmod(P("kept").c_str(), 0640), 0);
    ASSERT_EQ(FILE_WriteFileAtomic(P("kept").c_str(), "new", 3, 0), 0);
    EXPECT_EQ(Mode(P("kept")), 0640u);
    EXPECT_EQ(Get("kept"), "new");
    ASSERT_EQ(FILE_WriteFileAtomic(P("kept").c_str(), "sec", 3, FILE_ATOMIC_SECRET), 0);
    EXPECT_EQ(Mode(P("kept")), 0600u);

    // A link survives; its target gets the content.
    Put("real", "r0");
    // The link text is relative, so it has to be resolved against the link's own directory and not
    // the working directory.
    ASSERT_EQ(symlink("real", P("alias").c_str()), 0);
    ASSERT_EQ(FILE_WriteFileAtomic(P("alias").c_str(), "r1", 2, 0), 0);
    struct stat st {};
    ASSERT_EQ(lstat(P("alias").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Get("real"), "r1");

    // Exclusive: only a new name is published; anything there, even a link
    // to nowhere, stays as it was.
    ASSERT_EQ(FILE_WriteFileAtomic(P("fresh").c_str(), "f1", 2, FILE_ATOMIC_EXCL | FILE_ATOMIC_SECRET), 0);
    EXPECT_EQ(Mode(P("fresh")), 0600u);
    EXPECT_EQ(FILE_WriteFileAtomic(P("fresh").c_str(), "f2", 2, FILE_ATOMIC_EXCL), RC_ALREADY_EXIST);
    EXPECT_EQ(Get("fresh"), "f1");
    ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
    // An existence test that follows links would find nothing here and publish over the link. The
    // name itself counts as taken, and the target must not be created either.
    EXPECT_EQ(FILE_WriteFileAtomic(P("dangling").c_str(), "d", 1, FILE_ATOMIC_EXCL), RC_ALREADY_EXIST);
    EXPECT_FALSE(FILE_IsFileExist(P("nowhere").c_str()));

    // Empty content, '\' separators, refusals.
    ASSERT_EQ(FILE_WriteFileAtomic(P("kept").c_str(), "", 0, 0), 0);
    EXPECT_EQ(Get("kept"), "");
    ASSERT_EQ(FILE_WriteFileAtomic((dir_ + "\\bs").c_str(), "b", 1, 0), 0);
    EXPECT_EQ(Get("bs"), "b");
    EXPECT_EQ(FILE_WriteFileAtomic(nullptr, "x", 1, 0), RC_NULL_PARAM);
    EXPECT_EQ(FILE_WriteFileAtomic(dir_.c_str(), "x", 1, 0), RC_WRONG_FILE);
    EXPECT_EQ(FILE_WriteFileAtomic(std::string(FILE_PATH_SIZE, 'a').c_str(), "x", 1, 0), RC_TOO_LONG);

    // No temporary is left behind.
    EXPECT_EQ(CountEntries(), 0);
}

TEST_F(FileTest, AtomicWriteFallsBackInPlaceOnBusy)
{
    Put("hosts", "old");
    ASSERT_EQ(chmod(P("hosts").c_str(), 0604), 0);
    ino_t ino_before = 0;
    struct stat st {};
    ASSERT_EQ(stat(P("hosts").c_str(), &st), 0);
    // A rename would bring in the temporary's inode, so an unchanged number proves that the file
    // was rewritten in place.
    ino_before = st.st_ino;

    // The hook's result acts as the errno of the step it is called for, and 0 lets the step go
    // ahead. EBUSY is what Linux rename reports for a target that is a mount point.
    FILE_SetAtomicHook([](int step, void *) { return step == FILE_ATOMIC_STEP_RENAME ? EBUSY : 0; }, nullptr);
    ASSERT_EQ(FILE_WriteFileAtomic(P("hosts").c_str(), "new text", 8, 0), 0);
    EXPECT_EQ(Get("hosts"), "new text");
    ASSERT_EQ(stat(P("hosts").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino_before);  // rewritten where it is
    EXPECT_EQ(Mode(P("hosts")), 0604u);

    // Any other rename failure is reported, and the old file stays.
    FILE_SetAtomicHook([](int step, void *) { return step == FILE_ATOMIC_STEP_RENAME ? EXDEV : 0; }, nullptr);
    EXPECT_EQ(FILE_WriteFileAtomic(P("hosts").c_str(), "other", 5, 0), RC_CANNOT_WRITE);
    EXPECT_EQ(Get("hosts"), "new text");
    FILE_SetAtomicHook(nullptr, nullptr);
    // Covers both outcomes: neither the in-place fallback nor the reported failure may leave its
    // temporary.
    EXPECT_EQ(CountEntries(), 0);
}

TEST_F(FileTest, AtomicWriteOnBindMountedFile)
{
    // A real bind mount, made in a private mount namespace of a child.
    Put("hosts", "old");
    Put("source", "src");
    int r = InChild([&] {
        // Unsharing mounts takes privileges that a test run may lack. Exit code 77 marks a failed
        // setup step, which the parent turns into a skip and not a failure.
        if (unshare(CLONE_NEWNS) != 0) return 77;
        // Makes the mounts private through the whole tree, so the bind mount below does not spread
        // back to the parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount(P("source").c_str(), P("hosts").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
        if (FILE_WriteFileAtomic(P("hosts").c_str(), "via bind", 8, 0) != 0) return 1;
        FileMem m{};
        if (FILE_MemByFile(P("hosts").c_str(), &m) != 0) return 2;
        bool same = m.size == 8 && std::memcmp(m.data, "via bind", 8) == 0;
        MEM_Free(m.data, "t", 0);
        return same ? 0 : 3;
    });
    if (r == 77) GTEST_SKIP() << "no mount namespace";
    EXPECT_EQ(r, 0);
    // The parent does not see the child's mount, so it finds the new text in source, where the
    // write really landed, and the covered hosts file unchanged.
    EXPECT_EQ(Get("source"), "via bind");  // the mounted file was written in place
    EXPECT_EQ(Get("hosts"), "old");
}

TEST_F(FileTest, AtomicWriteCrashLeavesOldOrNew)
{
    const std::string old_text(50000, 'o');
    const std::string new_text(70000, 'n');
    // Counts through the step constants, so they have to stay consecutive from the first to the
    // last.
    for (int step = FILE_ATOMIC_STEP_TEMP_OPEN; step <= FILE_ATOMIC_STEP_RENAMED; step++) {
        SCOPED_TRACE(step);
        Put("state", old_text);
        // Static because the hook is a plain function pointer and cannot capture. The value is set
        // before the fork, so the child inherits it.
        static int crash_at;
        crash_at = step;
        int r = InChild([&] {
            FILE_SetAtomicHook(
                [](int s, void *) {
                    // SIGKILL cannot be caught, so no cleanup code runs, much as in a sudden
                    // crash.
                    if (s == crash_at) raise(SIGKILL);
                    return 0;
                },
                nullptr);
            FILE_WriteFileAtomic(P("state").c_str(), new_text.data(), new_text.size(), 0);
            return 0;
        });
        // Also proves that the step was reached; a hook that did not fire for it would let the
        // child return 0.
        EXPECT_EQ(r, 128 + SIGKILL);
        std::string now = Get("state");
        // The rename is the switching point: a death at an earlier step leaves the 50000 old
        // bytes, and one just after it shows the 70000 new ones.
        EXPECT_EQ(now, step < FILE_ATOMIC_STEP_RENAMED ? old_text : new_text);
        // Clear the temporary the dead writer left, for the next round.
        FILE_WalkDir(
            dir_.c_str(), ".state.*",
            [](const char *, const char *name, void *u) {
                // Leaves out the sub argument, since the temporary lies beside the state file in
                // dir_ itself.
                std::string p = *static_cast<std::string *>(u) + "/" + name;
                unlink(p.c_str());
                return 0;
            },
            &dir_);
    }

    // Kills at arbitrary moments of a writer that keeps replacing the file.
    std::mt19937 rng(12345);
    Put("state", old_text);
    for (int i = 0; i < 20; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // The loop has no way out, so the child cannot fall through into the test code; the
            // parent's kill ends it. Even rounds write the new text and odd ones the old.
            for (int k = 0;; k++) {
                const std::string &t = (k & 1) ? old_text : new_text;
                FILE_WriteFileAtomic(P("state").c_str(), t.data(), t.size(), 0);
            }
        }
        // Waits less than 3 ms. The fixed seed repeats the delays, though not the exact point the
        // writer has reached.
        usleep(rng() % 3000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string now = Get("state");
        // The two texts differ in both letter and length, so a cut or mixed file matches neither,
        // and the size hints at how far the write got.
        EXPECT_TRUE(now == old_text || now == new_text) << "size " << now.size();
    }
}

}  // namespace
