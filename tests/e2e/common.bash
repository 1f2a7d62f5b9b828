# Shared by the end-to-end tests (sourced, not a test itself): a scratch
# directory with a copy of the program in bin/ and a launch directory, and
# helpers to drive the program and compare its output byte for byte.
#
# Each test is run as `bash <test>.sh <program>`; 77 means skipped.

set -u
PROG=${1:-}
if [ -z "$PROG" ] || [ ! -x "$PROG" ]; then
    echo "skipped: no program given" >&2
    exit 77
fi

# A cross build's program would run under the emulator, where /proc shows
# the emulator's threads and signal handling rather than the program's.
if [ -n "${OVLY_EMULATOR:-}" ]; then
    echo "skipped: whole-program tests run on the build host only" >&2
    exit 77
fi

# OVLY_SCRATCH names the directory instead (the demo keeps everything in
# build/demo); it is made here and removed at exit like a temporary one.
if [ -n "${OVLY_SCRATCH:-}" ]; then
    SCRATCH=$OVLY_SCRATCH
    mkdir -p "$SCRATCH" || exit 1
else
    SCRATCH=$(mktemp -d /tmp/ovlyc_e2e.XXXXXX) || exit 1
fi
BIN=$SCRATCH/bin/ovlyc
LAUNCH=$SCRATCH/launch
mkdir -p "$SCRATCH/bin" "$LAUNCH"
cp "$PROG" "$BIN"
CHILD=
SHARED=
MOUNTED=()
_e2e_cleanup() {
    if [ -n "$CHILD" ]; then kill -KILL "$CHILD" 2>/dev/null; wait "$CHILD" 2>/dev/null; fi
    local m
    for m in "${MOUNTED[@]}"; do umount "$m" 2>/dev/null; done
    MOUNTED=()
    rm -rf "$SCRATCH"
    [ -z "$SHARED" ] || rm -rf "$SHARED"
}

# shared_copy FILE...: copies the source tree's FILEs (paths relative to its
# root) under $SHARED, a directory every user may read and enter, for steps
# run as another user: the source tree and the scratch directory may be out
# of that user's reach (a clone inside a 0700 directory). Removed at exit.
shared_copy() {
    local root rel
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    if [ -z "$SHARED" ]; then
        SHARED=$(mktemp -d /tmp/ovlyc_shared.XXXXXX) || fail "no shared directory"
    fi
    for rel in "$@"; do
        mkdir -p "$SHARED/$(dirname "$rel")" && cp "$root/$rel" "$SHARED/$rel" || fail "cannot copy $rel"
    done
    chmod -R a+rX "$SHARED" || fail "cannot open $SHARED to every user"
}
trap _e2e_cleanup EXIT

# rerun_in COMMAND...: runs this test again under COMMAND (such as
# "unshare -n") with OVLY_IN_NETNS=1, in place of this run. The new run makes
# its own scratch directory; this one's goes first, as exec skips the exit
# trap that would remove it.
rerun_in() { _rerun_marked OVLY_IN_NETNS "$@"; }

# _rerun_marked VAR COMMAND...: the same with VAR=1 as the mark of the new run.
_rerun_marked() {
    local mark=$1
    shift
    _e2e_cleanup
    trap - EXIT
    exec env "$mark=1" "$@" bash "$0" "$PROG"
}

# in_own_netns [TOOL...]: runs the rest of this test in a network namespace
# of its own with loopback up; skips it (77) where unshare, ss, ip or a TOOL
# is missing or namespaces are refused.
in_own_netns() {
    if [ "${OVLY_IN_NETNS:-}" != 1 ]; then
        local tool
        for tool in unshare ss ip "$@"; do
            command -v "$tool" >/dev/null ||
                { echo "skipped: $tool missing (test tools: the test package list of scripts/deps.sh)" >&2; exit 77; }
        done
        unshare -n true 2>/dev/null || { echo "skipped: no network namespace here" >&2; exit 77; }
        rerun_in unshare -n
    fi
    ip link set lo up || fail "lo"
}

# in_own_mountns: runs the rest of this test in a mount namespace of its own
# (inside a user namespace where only that is allowed), so that what it
# mounts is seen by nothing else and goes with it; skips it (77) where
# neither is allowed.
in_own_mountns() {
    [ "${OVLY_IN_MOUNTNS:-}" != 1 ] || return 0
    local flags=-m
    unshare -m true 2>/dev/null || flags=-rm
    unshare $flags true 2>/dev/null || { echo "skipped: no private mount namespace here" >&2; exit 77; }
    _rerun_marked OVLY_IN_MOUNTNS unshare $flags
}

# small_tmpfs DIR NAME: mounts a 64 KiB tmpfs NAME only its owner may enter
# at DIR (made when missing), unmounted at exit; skips the test (77) where it
# cannot be mounted. For a full or read-only disk inside in_own_mountns.
small_tmpfs() {
    mkdir -p "$1" || fail "cannot make $1"
    mount -t tmpfs -o size=64k,mode=0700 "$2" "$1" 2>/dev/null || { echo "skipped: cannot mount a tmpfs" >&2; exit 77; }
    MOUNTED+=("$1")
}

# need_browser: skips the test (77) where headless Chromium cannot be driven:
# chromium, chromium-driver and Debian's python3-selenium, which another
# python3 on PATH may not see (the test package list of scripts/deps.sh).
need_browser() {
    [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] && /usr/bin/python3 -c 'import selenium' 2>/dev/null ||
        { echo "skipped: chromium, chromium-driver or python3-selenium missing (test package list of scripts/deps.sh)" >&2; exit 77; }
}

# start_daemon: runs "ovlyc -f" from the launch directory in the background,
# its pid in CHILD, its output in $SCRATCH/daemon.out and daemon.err.
start_daemon() {
    (cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
    CHILD=$!
}

# listens PORT: whether something listens on TCP PORT now.
listens() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

# listen_within PORT [TRIES]: 0 once something listens on TCP PORT,
# looking every 50 ms up to TRIES times, 1 when nothing has by then. The
# default (1200) only ends a run that already failed: a sanitized daemon on
# a machine whose every core is busy takes many times its idle time to
# start.
listen_within() {
    local i
    for i in $(seq 1 "${2:-1200}"); do
        listens "$1" && return 0
        sleep 0.05
    done
    return 1
}

# wait_listen PORT [TRIES]: listen_within, failing the test with the
# daemon's output when nothing listens.
wait_listen() {
    listen_within "$@" || fail "port $1 does not listen: $(cat "$SCRATCH/daemon.out")"
}

# browser_run SECONDS SCRIPT URL: runs the selenium SCRIPT on URL with a
# profile directory of the scratch one and prints what it says; fails the
# test with it when the run fails or takes longer.
browser_run() {
    mkdir -p "$SCRATCH/chromium"
    HOME=$SCRATCH timeout "$1" /usr/bin/python3 "$2" "$3" "$SCRATCH/chromium" >"$SCRATCH/browser.out" 2>&1 ||
        { cat "$SCRATCH/browser.out" >&2; fail "the browser run failed"; }
    cat "$SCRATCH/browser.out"
}

# stop_daemon [SECONDS]: ends the daemon in CHILD with SIGTERM, waiting as
# wait_exit does (60 s); fails the test unless it exits with status 0.
stop_daemon() {
    kill -TERM "$CHILD"
    wait_exit "$CHILD" "${1:-60}"
    CHILD=
    [ "$RC" = 0 ] || fail "daemon status $RC"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# console INPUT [LAUNCH_DIR]: runs "ovlyc -c" from the launch directory with
# INPUT (printf %b escapes) on standard input; the output is in $SCRATCH/out,
# the status in $RC.
console() {
    local dir=${2:-$LAUNCH}
    RC=0
    # The bound only ends a run that already failed (a sanitized program on
    # a machine whose every core is busy takes many times its idle time).
    (cd "$dir" && printf '%b' "$1" | timeout 240 "$BIN" -c >"$SCRATCH/out" 2>"$SCRATCH/err") || RC=$?
}

# expect_out TEXT: the last output is exactly TEXT (printf %b escapes).
expect_out() {
    printf '%b' "$1" >"$SCRATCH/want"
    if ! cmp -s "$SCRATCH/want" "$SCRATCH/out"; then
        echo "--- want" >&2; od -c "$SCRATCH/want" | tail -n 20 >&2
        echo "--- got" >&2; od -c "$SCRATCH/out" | tail -n 20 >&2
        fail "output differs"
    fi
}

# expect_in TEXT: the last output holds TEXT (a fixed string, %b escapes).
expect_in() {
    printf '%b' "$1" >"$SCRATCH/want"
    if ! grep -qF -f "$SCRATCH/want" "$SCRATCH/out"; then
        cat "$SCRATCH/out" >&2
        fail "output lacks: $1"
    fi
}

# expect_has TEXT: the last output holds TEXT as one piece, line breaks
# included (expect_in takes each line of TEXT as a pattern of its own).
expect_has() {
    local want got
    want=$(printf '%b' "$1"; printf x)
    want=${want%x}
    got=$(cat "$SCRATCH/out"; printf x)
    got=${got%x}
    if [[ "$got" != *"$want"* ]]; then
        echo "--- want" >&2; printf '%s' "$want" | od -c | tail -n 20 >&2
        echo "--- got" >&2; od -c "$SCRATCH/out" | tail -n 40 >&2
        fail "output lacks the text above"
    fi
}

# expect_file PATH TEXT: the file holds exactly TEXT (printf %b escapes).
expect_file() {
    [ -f "$1" ] || fail "no file $1"
    printf '%b' "$2" >"$SCRATCH/want"
    if ! cmp -s "$SCRATCH/want" "$1"; then
        echo "--- want" >&2; od -c "$SCRATCH/want" >&2
        echo "--- got" >&2; od -c "$1" >&2
        fail "$1 differs"
    fi
}

# wait_exit PID [SECONDS]: waits (up to 60 s) for a child of this shell to
# end and sets RC to its status. One that does not end fails the test at
# once, showing where each of its threads waits (every stack too, where gdb
# is installed), instead of hanging until the test's own timeout.
wait_exit() {
    local pid=$1 secs=${2:-60} state=? t i
    for ((i = 0; i < secs * 20; i++)); do
        # An ended child stays a zombie until waited for; kill -0 still
        # reaches it, its state does not.
        state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
        [ -z "$state" ] || [ "$state" = Z ] && break
        sleep 0.05
    done
    if [ -n "$state" ] && [ "$state" != Z ]; then
        echo "---- $pid has not ended after ${secs}s; its threads (name, state, kernel wait):" >&2
        for t in /proc/"$pid"/task/*; do
            echo "$(cat "$t/comm" 2>/dev/null) $(sed 's/^.*) //' "$t/stat" 2>/dev/null | cut -c1) $(cat "$t/wchan" 2>/dev/null)" >&2
        done
        command -v gdb >/dev/null && timeout 60 gdb -p "$pid" -batch -ex 'thread apply all bt' >&2 2>&1
        fail "process $pid did not end"
    fi
    RC=0
    wait "$pid" || RC=$?
}

# wait_threads_done PID NAME [SECONDS]: waits (up to 60 s) until no thread
# of the running program is named NAME, nor still has the program's own name
# (one just made that has not named itself yet); for work the program does
# on a thread of its own, whose output a fixed sleep would miss on a loaded
# machine. Call it once the program's start-up has made the thread. False
# when the time runs out.
wait_threads_done() {
    local pid=$1 name=$2 secs=${3:-60} self t comm busy i
    for ((i = 0; i < secs * 20; i++)); do
        self=$(cat "/proc/$pid/comm" 2>/dev/null) || return 0
        busy=
        for t in /proc/"$pid"/task/*; do
            [ "${t##*/}" = "$pid" ] && continue
            comm=$(cat "$t/comm" 2>/dev/null) || continue
            if [ "$comm" = "$name" ] || [ "$comm" = "$self" ]; then
                busy=1
                break
            fi
        done
        [ -z "$busy" ] && return 0
        sleep 0.05
    done
    return 1
}

# wait_signal_caught PID NAME: waits (up to a minute) until the process handles
# the signal, so that sending it tests the handler and not the default action.
wait_signal_caught() {
    local bit mask i
    bit=$(( $(kill -l "$2") - 1 ))
    for i in $(seq 1 1200); do
        # A process started as "( ... exec $BIN ) &" is the shell until the
        # exec, and the shell may catch the signal itself: only the program's
        # own mask counts.
        if [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$BIN" ]; then
            mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || mask=
            if [ -n "$mask" ] && (( (16#$mask >> bit) & 1 )); then return 0; fi
        fi
        sleep 0.05
    done
    return 1
}
