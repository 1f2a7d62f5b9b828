# "--", a first argument without '-', -f and no argument at all run the
# foreground mode, which SIGTERM and SIGINT end with status 0.
source "$(dirname "$0")/common.bash"

run_foreground() {
    local sig=$1
    shift
    (cd "$LAUNCH" && exec "$BIN" "$@" </dev/null >"$SCRATCH/out" 2>&1) &
    CHILD=$!
    wait_signal_caught "$CHILD" "$sig" || fail "$*: $sig not handled"
    kill -s "$sig" "$CHILD"
    wait_exit "$CHILD"
    CHILD=
    [ "$RC" = 0 ] || { cat "$SCRATCH/out" >&2; fail "$* ended by $sig with status $RC"; }
}

run_foreground TERM --
run_foreground TERM -- a b
run_foreground TERM run
run_foreground INT -f
run_foreground TERM
expect_in "\r\nRun default foreground mode\r\n"
# The foreground mode runs the base poller on the main thread.
(cd "$LAUNCH" && exec "$BIN" -f </dev/null >"$SCRATCH/out" 2>&1) &
CHILD=$!
wait_signal_caught "$CHILD" TERM || fail "TERM not handled"
grep -qx pollerbs /proc/"$CHILD"/task/*/comm && fail "a pollerbs thread in foreground mode"
kill -s TERM "$CHILD"
wait_exit "$CHILD"
[ "$RC" = 0 ] || fail "status $RC"
CHILD=
exit 0
