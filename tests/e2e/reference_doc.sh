# docs/reference.md lists every command of every view the program has, and
# no command it lacks: the program's own console help is walked view by
# view (tests/e2e/reference/walk.py; help lines never run) and compared
# with the reference's "- `COMMAND`" lines. Each line must say what the
# command prints and the line it saves (and its options where it takes
# some); a line's example is run and "show this all" must list the saved
# line it gives. In a network namespace of the test's own, from a scratch
# launch directory.
source "$(dirname "$0")/common.bash"
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

in_own_netns
# Debian's python3 where there is one: a python3 earlier in PATH (a version
# manager's shim) may not run in the test's environment at all.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3) || { echo "skipped: no python3" >&2; exit 77; }
cd "$LAUNCH" || fail "cd"
RC=0
timeout 1700 "$PY" "$HERE/reference/walk.py" "$BIN" "$ROOT/docs/reference.md" >"$SCRATCH/out" 2>&1 || RC=$?
cat "$SCRATCH/out"
[ "$RC" = 0 ] || fail "the reference and the program's commands differ (above)"
exit 0
