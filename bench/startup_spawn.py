#!/usr/bin/env python3
"""Times program starts from the spawn, with nothing between the clock and
the program: no shell, no pipe through another process. Used by
startup_bench.sh.

    startup_spawn.py ROUNDS MARK -- OURS... -- REFERENCE...

Each round spawns both commands, alternating which goes first, with "quit"
waiting on standard input and standard output on a pipe this process reads
itself. For each it prints one line "name first end" in microseconds: first
is the time to the first output holding MARK (ours: the prompt) or to the
first output at all (the reference, which prints one line and ends); end is
the time until the process has ended and been reaped.
"""
import os
import sys
import time


def _spawn(argv):
    inr, inw = os.pipe()
    outr, outw = os.pipe()
    os.write(inw, b"quit\n")
    os.close(inw)
    null = os.open(os.devnull, os.O_WRONLY)
    acts = [(os.POSIX_SPAWN_DUP2, inr, 0), (os.POSIX_SPAWN_DUP2, outw, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
    t0 = time.monotonic_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=acts)
    for fd in (inr, outw, null):
        os.close(fd)
    return pid, outr, t0


def run(argv, mark):
    """(first, end) in microseconds; first is None when MARK never came."""
    pid, fd, t0 = _spawn(argv)
    seen, first = b"", None
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        if first is None:
            seen += chunk
            if mark in seen:
                first = time.monotonic_ns()
    os.close(fd)
    os.waitpid(pid, 0)
    end = time.monotonic_ns()
    return (None if first is None else (first - t0) // 1000), (end - t0) // 1000


def main():
    rounds, mark = int(sys.argv[1]), sys.argv[2].encode()
    rest = sys.argv[3:]
    cut = [i for i, a in enumerate(rest) if a == "--"]
    if len(cut) != 2:
        sys.exit("usage: startup_spawn.py ROUNDS MARK -- OURS... -- REFERENCE...")
    ours, ref = rest[cut[0] + 1:cut[1]], rest[cut[1] + 1:]
    progs = [("ours", ours, mark), ("reference", ref, b"")]
    for r in range(rounds):
        for name, argv, m in (progs if r % 2 == 0 else progs[::-1]):
            first, end = run(argv, m)
            if first is None:
                sys.exit("%s printed no %r" % (name, m.decode()))
            print(name, first, end, flush=True)


if __name__ == "__main__":
    main()
