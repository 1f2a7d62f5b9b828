# A second process started next to a running one says so, naming the first
# one's pid and what it shares with it. With "sys local lock" saved it also
# ends with status 1 before its console starts, so that whatever started it
# sees that it did not run.
source "$(dirname "$0")/common.bash"

# first_holds_lock FILE: the first process ($CHILD) holds FILE's lock.
# Watched in /proc/locks: trying the lock here could make the process fail.
first_holds_lock() {
    local inode i
    for i in $(seq 1 1200); do
        if [ -f "$1" ]; then
            inode=$(stat -c %i "$1")
            awk -v pid="$CHILD" -v ino="$inode" '$2 == "FLOCK" && $5 == pid && $6 ~ (":" ino "$") {found = 1} END {exit !found}' /proc/locks && return 0
        fi
        kill -0 "$CHILD" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
LOCK=$SCRATCH/bin/sys_local.lock

# Without the setting: the second one runs, and says with whom it shares.
(cd "$LAUNCH" && exec "$BIN" -f </dev/null >"$SCRATCH/first.out" 2>&1) &
CHILD=$!
first_holds_lock "$LOCK" || { cat "$SCRATCH/first.out" >&2; fail "the first process does not hold the local lock"; }
grep -qx "$CHILD" "$LOCK" || fail "the lock file does not name the first process: $(cat "$LOCK")"
console "show thread\n"
[ "$RC" = 0 ] || fail "second process without the setting: status $RC"
grep -qF "Another instance (pid $CHILD) runs from this directory. This one cannot listen where it listens (127.0.0.1:8889" "$SCRATCH/err" ||
    fail "the second process did not name the first: $(cat "$SCRATCH/err")"
grep -q "Another instance" "$SCRATCH/first.out" && fail "the first process took itself for a second one"
kill -s TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
# Alone, nothing is said.
console "show thread\n"
grep -q "Another instance" "$SCRATCH/err" && fail "a process alone says another runs: $(cat "$SCRATCH/err")"

console "config-view\nsys-view\nsys local lock\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
[ -f "$LOCK" ] || fail "no sys_local.lock next to the executable"

# The first process: foreground mode, holding the lock once its
# configuration has been replayed.
(cd "$LAUNCH" && exec "$BIN" -f </dev/null >"$SCRATCH/first.out" 2>&1) &
CHILD=$!
first_holds_lock "$LOCK" || { cat "$SCRATCH/first.out" >&2; fail "the first process does not hold the lock"; }

console "show thread\n"
[ "$RC" = 1 ] || fail "second process: status $RC"
expect_out "Local lock failed. Check if the app is running? \r\n"

kill -0 "$CHILD" 2>/dev/null || fail "the first process ended"
kill -s TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
[ "$RC" = 0 ] || fail "first process: status $RC"
exit 0
