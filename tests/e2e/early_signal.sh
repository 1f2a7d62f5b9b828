# A SIGTERM that arrives before the program has installed its handler still
# ends it in order with status 0: the program starts with the signal already
# pending (blocked by its parent across exec, the earliest it can come), and
# must take it once its handler is in place instead of dying by it or
# ignoring it.
source "$(dirname "$0")/common.bash"
command -v python3 >/dev/null || { echo "skipped: no python3 to start the program with a pending signal" >&2; exit 77; }

mkfifo "$SCRATCH/in"
exec 4<>"$SCRATCH/in"  # the console's input stays open: only the signal ends it
# In the child between fork and exec: block SIGTERM and send it to itself.
# The bounds only end a run that already failed: a sanitized program on a
# machine whose every core is busy takes many times its idle time.
START='
import os, signal, subprocess, sys
def pending_term():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    os.kill(os.getpid(), signal.SIGTERM)
r = subprocess.run([sys.argv[1], "-c"], preexec_fn=pending_term, timeout=240)
sys.exit(r.returncode if r.returncode >= 0 else 128 - r.returncode)
'
RC=0
(cd "$LAUNCH" && timeout 300 python3 -c "$START" "$BIN" <"$SCRATCH/in" >"$SCRATCH/out" 2>"$SCRATCH/err") || RC=$?
exec 4>&-
[ "$RC" = 0 ] || { cat "$SCRATCH/err" >&2; fail "early SIGTERM: status $RC"; }
exit 0
