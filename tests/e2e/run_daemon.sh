# `./run.sh -d` detaches the daemon and says which one it is: its pid and
# its run directory, since every instance on the machine has the same name.
# The pid it prints is the detached daemon itself (its own session, no
# terminal, run from that directory), and `kill <pid>` ends it.
source "$(dirname "$0")/common.bash"
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

in_own_netns setsid ps

# A saved gateway shows when the daemon has started.
RUN=$SCRATCH/run
PORT=18099
mkdir -p "$RUN/conf_dft/save/ws"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$RUN/conf_dft/save/ws/config.cfg"

# The program as ./run.sh would have built it, without building it again.
out=$(cd "$ROOT" && OVLY_RUN_PROG=$PROG OVLY_RUN_DIR=$RUN timeout 120 bash ./run.sh -d 2>&1) || fail "./run.sh -d: $out"
echo "$out"
pid=$(sed -n 's/.*pid \([0-9][0-9]*\).*/\1/p' <<<"$out")
[ -n "$pid" ] || fail "./run.sh -d names no pid: $out"
CHILD=$pid
grep -qF "$RUN" <<<"$out" || fail "./run.sh -d names no run directory: $out"
grep -qF "kill $pid" <<<"$out" || fail "./run.sh -d does not say how to stop it: $out"

wait_listen "$PORT"
[ "$(readlink "/proc/$pid/exe")" = "$RUN/ovlyc" ] || fail "pid $pid is $(readlink "/proc/$pid/exe"), not the run directory's program"
[ "$(readlink "/proc/$pid/cwd")" = "$RUN" ] || fail "pid $pid runs in $(readlink "/proc/$pid/cwd")"
[ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "pid $pid leads no session of its own"
[ "$(ps -o tty= -p "$pid" | tr -d ' ')" = "?" ] || fail "pid $pid keeps a terminal"

kill "$pid" || fail "kill $pid"
# Not this shell's child: it has ended once it is gone or a zombie.
gone() {
    local state
    state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
    [ -z "$state" ] || [ "$state" = Z ]
}
for _ in $(seq 1 1200); do
    gone && break
    sleep 0.05
done
gone || fail "kill $pid did not end the daemon"
CHILD=
echo ok
