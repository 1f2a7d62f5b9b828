# docs/reference.md lists every command of every view the program has, and
# no command it lacks: the program's own console help is walked view by
# view (tests/e2e/reference/walk.py; help lines never run) and compared
# with the reference's "- `COMMAND`" lines. In a network namespace of the
# test's own, from a scratch launch directory.
source "$(dirname "$0")/common.bash"
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

in_own_netns
cd "$LAUNCH" || fail "cd"
RC=0
timeout 600 python3 "$HERE/reference/walk.py" "$BIN" "$ROOT/docs/reference.md" >"$SCRATCH/out" 2>&1 || RC=$?
cat "$SCRATCH/out"
[ "$RC" = 0 ] || fail "the reference and the program's commands differ (above)"
exit 0
