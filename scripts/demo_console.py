"""A daemon's console on a terminal of its own, for scripts/demo.sh.

    demo_console.py LOG FIFO IN OUT -- PROGRAM ARGS...

Runs PROGRAM (the daemon in command mode) on a new pseudo-terminal, so it
reads and edits its lines as it does on a real one (./run.sh -c). Until the
console is handed over, lines written into FIFO are typed into it and what
it prints goes to LOG only. SIGUSR1 hands it over: from then on the bytes of
IN (the user's terminal, put into raw mode, or any other input; its end
types Ctrl-D) go to the daemon and its output also goes to OUT, so Ctrl-C,
Ctrl-D, the line editing and the password prompts are the daemon's
terminal's. Ends with the daemon's status once it has ended; SIGTERM,
SIGHUP and SIGINT end the daemon first. The user's terminal is always left
as it was found.
"""

import errno
import fcntl
import os
import pty
import select
import signal
import sys
import termios
import tty


def main():
    if len(sys.argv) < 7 or sys.argv[5] != "--":
        sys.exit("usage: demo_console.py LOG FIFO IN OUT -- PROGRAM ARGS...")
    log_path, fifo_path, in_path, out_path = sys.argv[1:5]
    argv = sys.argv[6:]

    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)

    log = open(log_path, "ab", buffering=0)
    # Read and write: the FIFO never reports an end while no writer has it.
    fifo = os.open(fifo_path, os.O_RDWR | os.O_NONBLOCK)
    state = {"attach": False, "stop": None}
    user_in = user_out = None
    saved = None

    def on_attach(signum, frame):
        state["attach"] = True

    def on_stop(signum, frame):
        state["stop"] = signum

    signal.signal(signal.SIGUSR1, on_attach)
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, on_stop)

    def restore():
        if saved is not None:
            try:
                termios.tcsetattr(user_in, termios.TCSAFLUSH, saved)
            except OSError:
                pass

    status = 1
    try:
        while state["stop"] is None:
            if state["attach"] and user_in is None:
                state["attach"] = False
                user_in = os.open(in_path, os.O_RDONLY | os.O_NOCTTY)
                user_out = os.open(out_path, os.O_WRONLY | os.O_NOCTTY | os.O_APPEND)
                if os.isatty(user_in):
                    saved = termios.tcgetattr(user_in)
                    try:
                        size = fcntl.ioctl(user_in, termios.TIOCGWINSZ, b"\0" * 8)
                        fcntl.ioctl(master, termios.TIOCSWINSZ, size)
                    except OSError:
                        pass
                    tty.setraw(user_in)
                # An empty line brings a fresh prompt onto the user's screen.
                os.write(master, b"\n")
            watch = [master, fifo] + ([user_in] if user_in is not None else [])
            try:
                ready, _, _ = select.select(watch, [], [], 1.0)
            except InterruptedError:
                continue
            if master in ready:
                try:
                    data = os.read(master, 4096)
                except OSError as exc:
                    if exc.errno != errno.EIO:
                        raise
                    data = b""
                if not data:
                    break  # the daemon closed its terminal: it has ended
                log.write(data)
                if user_out is not None:
                    os.write(user_out, data)
            if fifo in ready:
                try:
                    data = os.read(fifo, 4096)
                except BlockingIOError:
                    data = b""
                if data:
                    os.write(master, data)
            if user_in is not None and user_in in ready:
                data = os.read(user_in, 1024)
                if data:
                    os.write(master, data)
                else:
                    # Input that ends (not a terminal): the daemon's Ctrl-D.
                    os.write(master, b"\x04")
                    os.close(user_in)
                    user_in = None
    finally:
        restore()
        if state["stop"] is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        _, st = os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(st)
        if user_out is not None:
            os.close(user_out)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
