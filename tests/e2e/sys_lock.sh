# With "sys local lock" saved, a second process started next to a running
# one says so and ends with status 1 before its console starts, so that
# whatever started it sees that it did not run.
source "$(dirname "$0")/common.bash"

console "config-view\nsys-view\nsys local lock\nsave\n"
[ "$RC" = 0 ] || fail "status $RC"
LOCK=$SCRATCH/bin/sys_local.lock
[ -f "$LOCK" ] || fail "no sys_local.lock next to the executable"

# The first process: foreground mode, holding the lock once its
# configuration has been replayed.
(cd "$LAUNCH" && exec "$BIN" -f </dev/null >"$SCRATCH/first.out" 2>&1) &
CHILD=$!
# Watched in /proc/locks: trying the lock here could make the process fail.
inode=$(stat -c %i "$LOCK")
held=0
for i in $(seq 1 1200); do
    if awk -v pid="$CHILD" -v ino="$inode" '$2 == "FLOCK" && $5 == pid && $6 ~ (":" ino "$") {found = 1} END {exit !found}' /proc/locks; then
        held=1
        break
    fi
    kill -0 "$CHILD" 2>/dev/null || break
    sleep 0.05
done
[ "$held" = 1 ] || { cat "$SCRATCH/first.out" >&2; fail "the first process does not hold the lock"; }

console "show thread\n"
[ "$RC" = 1 ] || fail "second process: status $RC"
expect_out "Local lock failed. Check if the app is running? \r\n"

kill -0 "$CHILD" 2>/dev/null || fail "the first process ended"
kill -s TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
[ "$RC" = 0 ] || fail "first process: status $RC"
exit 0
