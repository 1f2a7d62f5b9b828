/*
 * Checks the error record that each thread keeps: the text for a code, formatting into a limited
 * buffer, the call site stored by ERR_FAIL and the optional print to standard error. The record
 * and its print flag outlive a single test, so tests that depend on an empty record clear it
 * first. The warning output is checked separately, by pointing the standard output descriptor at a
 * file and then at a pseudo-terminal.
 */
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

TEST(ErrText, TableEdges)
{
    // The table covers 0 down to -41; one step past either end gives an empty string, not null.
    EXPECT_STREQ(ERR_GetText(0), "OK");
    EXPECT_STREQ(ERR_GetText(-10), "No memroy");
    EXPECT_STREQ(ERR_GetText(-41), "Force quit app");
    EXPECT_STREQ(ERR_GetText(-42), "");
    EXPECT_STREQ(ERR_GetText(1), "");
}

TEST(ErrRecord, SetAndFormat)
{
    ERR_Clear();
    char buf[256];
    EXPECT_STREQ(ERR_GetFile(), "null");
    EXPECT_STREQ(ERR_GetInfo(), "OK");
    EXPECT_STREQ(ERR_Format(buf, sizeof(buf)), "ErrInfo: OK \r\n");

    ERR_Set(-10, nullptr, "a.c", "f", 12);
    EXPECT_STREQ(ERR_GetInfo(), "No memroy");
    EXPECT_EQ(ERR_GetLine(), 12);
    EXPECT_STREQ(ERR_GetFile(), "a.c");
    EXPECT_STREQ(ERR_Format(buf, sizeof(buf)), "ErrCode: a.c(12):-10 \r\nErrInfo: No memroy \r\n");

    // Cut to the room left, always terminated, nothing written past size.
    char small[12];
    std::memset(small, 'x', sizeof(small));
    // A size of 8 leaves room for the seven letters of "ErrCode" and the terminator at index 7, so
    // index 8 must keep its marker.
    ERR_Format(small, 8);
    EXPECT_STREQ(small, "ErrCode");
    EXPECT_EQ(small[8], 'x');
}

TEST(ErrRecord, LongInfoIsCut)
{
    std::string info(300, 'i');
    ERR_Set(-1, info.c_str(), "a.c", "f", 1);
    EXPECT_EQ(std::strlen(ERR_GetInfo()), 255u);
}

TEST(ErrRecord, PerThread)
{
    ERR_Set(-3, "mine", "a.c", "f", 5);
    // The new thread must start at code 0 although this one has just set -3. Joining before the
    // checks below ensures that the other thread's -2 has been set by then.
    std::thread([] {
        EXPECT_EQ(ERR_GetCode(), 0);
        ERR_Set(-2, "theirs", "b.c", "g", 6);
    }).join();
    EXPECT_EQ(ERR_GetCode(), RC_ALREADY_EXIST);
    EXPECT_STREQ(ERR_GetInfo(), "mine");
}

TEST(ErrRecord, PrintFlagSurvivesClearAndCodeZeroIsSilent)
{
    ERR_SetPrint(1);
    ERR_Clear();
    EXPECT_EQ(ERR_GetRecord()->flags & 1, 1);
    testing::internal::CaptureStderr();
    ERR_Set(0, "quiet", "a.c", "f", 1);
    ERR_Set(-1, "loud", "a.c", "f", 2);
    std::string err = testing::internal::GetCapturedStderr();
    // Switched off before the check, because the flag survives ERR_Clear and would make later
    // tests print.
    ERR_SetPrint(0);
    EXPECT_EQ(err, "ErrCode: a.c(2):-1 \r\nErrInfo: loud \r\n");
}

namespace {

// A shared failure path as modules write it: the record must name this function and the line of the
// ERR_FAIL, not anything inside err_utl.
int _refuse_odd(int value, int *line)
{
    // The two statements after this one must stay on adjacent lines, since the expected line
    // number is computed as the assignment's own line plus one.
    if (value % 2 == 0) return 0;
    *line = __LINE__ + 1;
    return ERR_FAIL(RC_BAD_PARAMS, "odd", "refuse.c");
}

}  // namespace

TEST(ErrRecord, FailNamesTheCallSiteAndGivesTheCodeBack)
{
    ERR_Clear();
    int line = 0;
    EXPECT_EQ(_refuse_odd(2, &line), 0);
    EXPECT_EQ(ERR_GetCode(), RC_OK);
    EXPECT_EQ(_refuse_odd(3, &line), RC_BAD_PARAMS);
    const ErrRecord *r = ERR_GetRecord();
    EXPECT_STREQ(r->file, "refuse.c");
    EXPECT_STREQ(r->function, "_refuse_odd");
    EXPECT_EQ(r->line, line);
    EXPECT_EQ(r->code, RC_BAD_PARAMS);
    EXPECT_STREQ(ERR_GetInfo(), "odd");
}

// The warning as standard output shows it: coloured on a terminal, plain
// bytes into a file or pipe.
std::string _warning_on(bool terminal)
{
    int master = -1, out = -1;
    if (terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
        out = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios t;
        tcgetattr(out, &t);
        cfmakeraw(&t);  // keep "\r\n" as it is written
        tcsetattr(out, TCSANOW, &t);
    } else {
        char path[] = "/tmp/ovly-warn.XXXXXX";
        out = mkstemp(path);
        // The file lives on through its open descriptor, so nothing is left behind on any return
        // path.
        unlink(path);
    }
    // Text already buffered would otherwise land in the redirected output. The second flush, after
    // the warning, is needed for the same reason before the descriptor is restored.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    BS_WARN("Too long sem name:%s", "x");
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string got(256, '\0');
    // Writing moved the file's offset to its end, so the file is read from offset 0 explicitly; a
    // terminal cannot seek and is read from its master side.
    const ssize_t n = terminal ? read(master, got.data(), got.size()) : pread(out, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    close(out);
    if (master >= 0) close(master);
    return got;
}

TEST(Warn, ColouredOnlyOnATerminal)
{
    const std::string file = _warning_on(false), tty = _warning_on(true);
    // Searching backwards from position 0 is a prefix test. The line number after the parenthesis
    // is left out of the comparison.
    EXPECT_EQ(file.rfind("Warnning:err_utl_test.cpp(", 0), 0u) << file;
    EXPECT_EQ(file.substr(file.find('\n') + 1), "Too long sem name:x \r\n");
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    EXPECT_EQ(tty.rfind("\x1b[93mWarnning:err_utl_test.cpp(", 0), 0u) << tty;
    EXPECT_NE(tty.find("): \x1b[0m\r\nToo long sem name:x \r\n"), std::string::npos) << tty;
}
