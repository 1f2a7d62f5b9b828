// The console loop end to end: the program in command mode, copied into a
// scratch directory and started from another one, is fed through a pipe, and
// everything it writes is compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifndef OVLYC_PROGRAM
#error "the test tree defines OVLYC_PROGRAM as the program's path"
#endif

namespace {

// "ovlyc -c" with its standard input and output on pipes, run from a copy in
// <scratch>/bin and launched from <scratch>/launch, so its files stay there.
class Console {
public:
    Console()
    {
        char tmpl[] = "/tmp/ovlyc_console.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        scratch_ = tmpl;
        const std::string bin = scratch_ + "/bin/ovlyc";
        const std::string launch = scratch_ + "/launch";
        std::error_code ec;
        std::filesystem::create_directories(scratch_ + "/bin", ec);
        std::filesystem::create_directories(launch, ec);
        std::filesystem::copy_file(OVLYC_PROGRAM, bin, ec);
        if (ec) return;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (chdir(launch.c_str()) == 0) {
#ifdef OVLYC_LAUNCHER
                execl(OVLYC_LAUNCHER, OVLYC_LAUNCHER, bin.c_str(), "-c", static_cast<char *>(nullptr));
#else
                execl(bin.c_str(), bin.c_str(), "-c", static_cast<char *>(nullptr));
#endif
            }
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Console()
    {
        CloseInput();
        if (from_ >= 0) close(from_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
    }
    bool ok() const { return pid_ > 0 && to_ >= 0 && from_ >= 0; }
    pid_t pid() const { return pid_; }

    void Write(const std::string &bytes)
    {
        ASSERT_EQ(write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseInput()
    {
        if (to_ >= 0) close(to_);
        to_ = -1;
    }
    // Reads until the output holds `want` at its end, or until `seconds` pass
    // (a bound only a failed run reaches, on a machine whose cores are busy).
    std::string ReadUntil(const std::string &want, int seconds = 120)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!(text_.size() >= want.size() && text_.compare(text_.size() - want.size(), want.size(), want) == 0)) {
            if (!ReadSome(end)) break;
        }
        return text_;
    }
    // Reads to the end of the output and returns the exit status (-1: no exit
    // within the bound; the destructor then kills the program).
    int Finish(std::string *all, int seconds = 120)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (ReadSome(end)) {}
        *all = text_;
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool ReadSome(std::chrono::steady_clock::time_point end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(from_, buf, sizeof(buf));
        if (n <= 0) return false;
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::string scratch_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool reaped_ = false;
    std::string text_;
};

// Runs the program on the whole input, closed behind it.
int RunConsole(const std::string &input, std::string *output)
{
    Console c;
    if (!c.ok()) return -2;
    c.Write(input);
    c.CloseInput();
    return c.Finish(output);
}

const std::string kPrompt = "user-view>";
const std::string kShowList = " configrution         Show configrution\r\n"
                              " loaded               loaded\r\n"
                              " memory               Show the memory used\r\n"
                              " memory-debug         The memory debug records\r\n"
                              " process-key          The process key and index\r\n"
                              " socket               Show socket information\r\n"
                              " splx                 Show splx information\r\n"
                              " sysinfo              Show system inforation\r\n"
                              " this                 What this view would save\r\n"
                              " thread               Show thread information\r\n";

}  // namespace

TEST(Console, EndOfInputEndsWithStatusZero)
{
    for (const char *input : {"", "show", "config-view\n"}) {
        std::string out;
        EXPECT_EQ(RunConsole(input, &out), 0) << input;
        EXPECT_EQ(out.substr(0, kPrompt.size()), kPrompt) << input;
    }
}

TEST(Console, PromptsWithoutEchoOrLineEnd)
{
    std::string out;
    ASSERT_EQ(RunConsole("config-view\nquit\n\n", &out), 0);
    EXPECT_EQ(out, kPrompt + "config-view>" + kPrompt + kPrompt);
}

TEST(Console, HelpDropsItsLine)
{
    // The '?' and the line end arrive together: the help is shown and the
    // line ("show", which has no action) does not run.
    std::string out;
    ASSERT_EQ(RunConsole("show ?\n", &out), 0);
    EXPECT_EQ(out, kPrompt + "\r\n" + kShowList + kPrompt);
}

TEST(Console, AmbiguousAndUnknownCommands)
{
    std::string out;
    ASSERT_EQ(RunConsole("s\nxyz\n", &out), 0);
    EXPECT_EQ(out, kPrompt + " There is more than one elements match the cmd element:s.\r\n Command not found. \r\n" +
                       kPrompt + " Command not found. \r\n" + kPrompt);
}

TEST(Console, TabIsNoCompletion)
{
    std::string out;
    ASSERT_EQ(RunConsole("sho\tthread\tx\n", &out), 0);
    EXPECT_EQ(out, kPrompt + " Command not found. \r\n" + kPrompt);
}

TEST(Console, QuitAsksForConfirmation)
{
    std::string out;
    // Anything but y keeps the console; the answer's line end runs nothing.
    ASSERT_EQ(RunConsole("quit\nn\nxyz\nquit\nno thanks\nquit\nY\nxyz\n", &out), 0);
    const std::string ask = "Quit the app? y/n:";
    EXPECT_EQ(out, kPrompt + ask + kPrompt + " Command not found. \r\n" + kPrompt + ask + kPrompt + ask);
    ASSERT_EQ(RunConsole("quit\ny\nxyz\n", &out), 0);
    EXPECT_EQ(out, kPrompt + ask);
    // The end of input as the answer ends the console too.
    ASSERT_EQ(RunConsole("quit\n", &out), 0);
    EXPECT_EQ(out, kPrompt + ask);
}

TEST(Console, QuitForceEndsAtOnce)
{
    std::string out;
    ASSERT_EQ(RunConsole("quit force\nxyz\n", &out), 0);
    EXPECT_EQ(out, kPrompt);
    // "quit force" belongs to user-view only.
    ASSERT_EQ(RunConsole("config-view\nquit force\n", &out), 0);
    EXPECT_EQ(out, kPrompt + "config-view>" + " Command not found. \r\nconfig-view>");
}

namespace {
// The system call the process is blocked in, from /proc; -2 while it runs,
// -1 when it cannot be known.
long _blocked_in(pid_t pid)
{
#ifdef OVLYC_LAUNCHER
    // /proc shows the emulator's own host calls, not the program's.
    (void)pid;
    return -1;
#endif
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(f >> first)) return -1;
    if (first == "running") return -2;
    char *end = nullptr;
    const long nr = std::strtol(first.c_str(), &end, 10);
    return end && *end == '\0' ? nr : -1;
}
bool _is_sleep_call(long nr)
{
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep) return true;
#endif
#ifdef SYS_clock_nanosleep
    if (nr == SYS_clock_nanosleep) return true;
#endif
#ifdef SYS_rt_sigsuspend
    if (nr == SYS_rt_sigsuspend) return true;
#endif
    return false;
}
// Polls until the console sleeps instead of reading (at most two minutes,
// which only a failed run reaches).
bool _waits_without_reading(pid_t pid)
{
    for (int i = 0; i < 24000; ++i) {
        if (_is_sleep_call(_blocked_in(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
}  // namespace

TEST(Console, BackgroundReadStopsReadingUntilSigtstp)
{
    Console c;
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.ReadUntil(kPrompt), kPrompt);
    if (_blocked_in(c.pid()) == -1) GTEST_SKIP() << "the program's system calls cannot be watched here";
    // What SIGTTIN does when the console reads from the background.
    kill(c.pid(), SIGTTIN);
    ASSERT_TRUE(_waits_without_reading(c.pid())) << "the console did not stop reading";
    c.Write("xyz\n");
    // SIGTSTP while not reading lets it read again; it shows a fresh prompt.
    kill(c.pid(), SIGTSTP);
    EXPECT_EQ(c.ReadUntil(" Command not found. \r\n" + kPrompt),
              kPrompt + kPrompt + " Command not found. \r\n" + kPrompt);
    c.CloseInput();
    std::string out;
    EXPECT_EQ(c.Finish(&out), 0);
}

TEST(Console, SigtstpWhileReadingStopsOnceThenWaits)
{
    Console c;
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.ReadUntil(kPrompt), kPrompt);
    if (_blocked_in(c.pid()) == -1) GTEST_SKIP() << "the program's system calls cannot be watched here";
    kill(c.pid(), SIGTSTP);
    ASSERT_TRUE(_waits_without_reading(c.pid())) << "the console did not stop reading";
    c.Write("xyz\n");
    kill(c.pid(), SIGTSTP);
    EXPECT_EQ(c.ReadUntil(" Command not found. \r\n" + kPrompt),
              kPrompt + kPrompt + " Command not found. \r\n" + kPrompt);
    c.CloseInput();
    std::string out;
    EXPECT_EQ(c.Finish(&out), 0);
}
