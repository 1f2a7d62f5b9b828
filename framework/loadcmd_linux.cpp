#include "framework/loadcmd_linux.h"

#include "base/err_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"
#include "sys/signal_utl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

// Shared with the signal handlers, which only change these flags; what a
// stop request needs beyond that runs on the loop's thread.
volatile sig_atomic_t g_reading;       // 1 while the loop may read standard input
volatile sig_atomic_t g_prompt;        // 1 while a prompt is on the screen
volatile sig_atomic_t g_stop_request;  // SIGTSTP arrived while reading

enum { kEnd = -1, kInterrupted = -2 };

int _read_byte()
{
    unsigned char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) return kInterrupted;
    return kEnd;  // end of input, or an input that cannot be read any more
}

int _console_write(ExecChannel *, const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
    return 0;
}

int _console_read(ExecChannel *)
{
    int c;
    do {
        c = _read_byte();
    } while (c == kInterrupted);
    return c;
}

void _on_background_io(int)
{
    g_reading = 0;
    g_prompt = 0;
}

void _on_stop(int)
{
    if (g_reading != 1) {
        g_reading = 1;
        return;
    }
    g_reading = 0;
    g_prompt = 0;
    g_stop_request = 1;
}

// Whether the process pid is stopped, from its /proc stat line.
bool _is_stopped(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The state follows the parenthesised command name, which may hold blanks.
    const char *p = nullptr;
    for (ssize_t i = n - 1; i >= 0; --i) {
        if (buf[i] == ')') {
            p = buf + i;
            break;
        }
    }
    return p && p[1] == ' ' && (p[2] == 'T' || p[2] == 't');
}

// Ctrl-Z while reading: the process stops once, so that the shell takes
// the terminal back, and a child wakes it again at once; it then runs on
// without reading until the next SIGTSTP. Done here rather than in the
// handler: fork and waiting are no business of a signal handler.
void _stop_once()
{
    g_stop_request = 0;
    Signal_SetHandler(SIGTSTP, 0, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // SIGCONT before the stop would be lost and leave the process stopped,
        // so wait for the stop however long a loaded machine takes to get
        // there; the parent ends this child as soon as it runs again.
        const timespec step{0, 1000000};
        while (!_is_stopped(parent) && getppid() == parent) nanosleep(&step, nullptr);
        kill(parent, SIGCONT);
        _exit(0);
    }
    kill(parent, SIGTSTP);
    // Running again: woken by the child or by the shell, or never stopped
    // at all (a stop aimed at an orphaned process group is discarded). The
    // child has nothing left to do either way.
    if (child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }
    Signal_SetHandler(SIGTSTP, 0, _on_stop);
}

// Blocks the job-control signals; *waiting gets the mask that lets them in
// again, for a sleep that must not miss one.
void _block_job_signals(sigset_t *old, sigset_t *waiting)
{
    sigset_t job;
    sigemptyset(&job);
    sigaddset(&job, SIGTSTP);
    sigaddset(&job, SIGTTIN);
    sigaddset(&job, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &job, old);
    *waiting = *old;
    sigdelset(waiting, SIGTSTP);
    sigdelset(waiting, SIGTTIN);
    sigdelset(waiting, SIGTTOU);
}

// Waits without reading until a signal sets the reading flag again. The
// job-control signals stay blocked between looking at the flags and going
// to sleep, and the sleep lets them in atomically: a SIGTSTP landing just
// after the check would otherwise be slept through.
void _wait_for_reading()
{
    sigset_t old, waiting;
    _block_job_signals(&old, &waiting);
    while (!g_reading) {
        if (g_stop_request) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            _stop_once();
            _block_job_signals(&old, &waiting);
            continue;
        }
        sigsuspend(&waiting);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The next byte while reading is on; kInterrupted once a signal has turned
// it off. The wait for input lets the job-control signals in atomically,
// as the wait above does: a Ctrl-Z landing between the look at the flag and
// a plain read would be noticed only after the next byte. The byte itself
// is read with them let in, so that a background read still gets SIGTTIN.
int _read_while_reading()
{
    sigset_t old, waiting;
    _block_job_signals(&old, &waiting);
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = g_reading ? ppoll(&p, 1, nullptr, &waiting) : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n <= 0) return kInterrupted;
    return _read_byte();
}

// The rest of the line the answer was typed on belongs to the answer: a
// line-mode terminal sends "n\n", whose line end must not run an empty line.
int _skip_answer_line(int answer)
{
    int c = answer;
    while (c != '\n' && c != '\r' && c != kEnd) c = _console_read(nullptr);
    return c;
}

// A prompt that must not show what is typed (a password) clears the
// runner's interactive flag. The runner echoes nothing here, the terminal
// does, so the terminal is told instead; its setting comes back with the
// flag, and at the latest when the loop ends.
struct TermEcho {
    termios saved;
    bool off;
};

void _sync_echo(const CmdExp *r, TermEcho *t)
{
    const bool want_off = !(r->flags & CMDEXP_FLAG_INTERACTIVE);
    if (want_off == t->off) return;
    if (!want_off) {
        tcsetattr(STDIN_FILENO, TCSANOW, &t->saved);
        t->off = false;
        return;
    }
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t->saved) != 0) return;
    termios quiet = t->saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) t->off = true;
}

}  // namespace

void LOADCMD_RunConsole(int reading)
{
    CmdExp *runner = CMD_EXP_CreateRunner(CMDEXP_TYPE_CONSOLE);
    if (!runner) {
        BS_WARN("Can't create cmd exp handle!");
        return;
    }
    CmdExp_SetInteractive(runner, 1);
    CmdExp_SetNoEcho(runner, 1);
    ExecChannel *channel = EXEC_Create(_console_write, _console_read);
    if (!channel) {
        CmdExp_DestroyRunner(runner);
        return;
    }
    // The console writes to standard output: colours only where that is a
    // terminal, never into a pipe or a log.
    EXEC_SetColour(channel, BS_StdoutColour("x")[0] != 0);
    // Without SA_RESTART: a read from the background must come back with
    // EINTR, or the kernel would raise SIGTTIN again for ever. In place
    // before the first prompt: a Ctrl-Z typed as soon as it shows must find
    // the console's handler and flags, not the default stop.
    g_stop_request = 0;
    g_reading = reading;
    const SignalFunc old_ttin = Signal_SetHandler(SIGTTIN, 0, _on_background_io);
    const SignalFunc old_ttou = Signal_SetHandler(SIGTTOU, 0, _on_background_io);
    const SignalFunc old_tstp = Signal_SetHandler(SIGTSTP, 0, _on_stop);
    EXEC_SetCurrent(channel);
    g_prompt = reading;
    CmdExp_ShowPrompt(runner);
    TermEcho echo{};

    for (;;) {
        _sync_echo(runner, &echo);
        if (!g_reading) {
            _wait_for_reading();
            continue;
        }
        if (g_reading == 1 && !g_prompt) {
            CmdExp_ShowPrompt(runner);
            g_prompt = 1;
        }
        const int c = _read_while_reading();
        if (!g_reading) {
            g_prompt = 0;  // the byte, if any, is dropped
            continue;
        }
        if (c == kInterrupted) continue;
        // End of input: nothing more will come, and feeding the end marker
        // again and again would only spin.
        if (c == kEnd) break;
        const int rc = CmdExp_InputChar(runner, c);
        if (rc == RC_FORCE_QUIT_APP) break;
        if (rc == RC_QUIT_APP) {
            EXEC_Print("Quit the app? y/n:");
            EXEC_Flush();
            const int answer = _console_read(channel);
            // The whole answer line is read either way: "yes" must not leave
            // "es" behind for the shell the console was started from.
            const int last = _skip_answer_line(answer);
            if (answer == kEnd || (answer & ~0x20) == 'Y') break;
            CmdExp_InputBuf(runner, "\r\n", 2);
            if (last == kEnd) break;
        }
        std::fflush(stdout);
    }

    if (echo.off) tcsetattr(STDIN_FILENO, TCSANOW, &echo.saved);
    EXEC_Delete(channel);
    CmdExp_DestroyRunner(runner);
    std::fflush(stdout);
    if (old_ttin != SIG_ERR) Signal_SetHandler(SIGTTIN, 0, old_ttin);
    if (old_ttou != SIG_ERR) Signal_SetHandler(SIGTTOU, 0, old_ttou);
    if (old_tstp != SIG_ERR) Signal_SetHandler(SIGTSTP, 0, old_tstp);
}

void CONSOLE_Run(int reading) { LOADCMD_RunConsole(reading); }
