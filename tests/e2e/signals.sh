# SIGTERM and SIGINT end the program with status 0 in command mode too (the
# base poller's thread runs the exit path), and the daemon mode detaches and
# keeps running until SIGTERM.
source "$(dirname "$0")/common.bash"

mkfifo "$SCRATCH/in"
for sig in TERM INT; do
    (cd "$LAUNCH" && exec "$BIN" -c <"$SCRATCH/in" >"$SCRATCH/out" 2>&1) &
    CHILD=$!
    exec 4<>"$SCRATCH/in"  # keeps the console's input open
    wait_signal_caught "$CHILD" "$sig" || fail "-c: $sig not handled"
    kill -s "$sig" "$CHILD"
    wait_exit "$CHILD"
    CHILD=
    exec 4>&-
    [ "$RC" = 0 ] || { cat "$SCRATCH/out" >&2; fail "-c ended by $sig with status $RC"; }
done

# Daemon mode: the command returns at once with 0 and the detached process
# runs from the same launch directory; it is found by its executable, which
# only this test uses.
rc=0
(cd "$LAUNCH" && timeout 120 "$BIN" -d </dev/null >"$SCRATCH/out" 2>&1) || rc=$?
[ "$rc" = 0 ] || fail "-d: status $rc"
pid=
for i in $(seq 1 1200); do
    for p in /proc/[0-9]*; do
        if [ "$(readlink "$p/exe" 2>/dev/null)" = "$BIN" ]; then pid=${p#/proc/}; break; fi
    done
    [ -n "$pid" ] && break
    sleep 0.05
done
[ -n "$pid" ] || fail "no daemon process"
wait_signal_caught "$pid" TERM || { kill -KILL "$pid"; fail "-d: TERM not handled"; }
[ "$(readlink "/proc/$pid/cwd")" = "$SCRATCH/bin" ] || { kill -KILL "$pid"; fail "the daemon is not in the executable's directory"; }
kill -s TERM "$pid"
for i in $(seq 1 1200); do
    [ -d "/proc/$pid" ] || break
    sleep 0.05
done
[ ! -d "/proc/$pid" ] || { kill -KILL "$pid"; fail "the daemon did not end on TERM"; }
# Two console runs and the daemon were counted in the launch directory.
expect_file "$LAUNCH/process.index" "3"
exit 0
