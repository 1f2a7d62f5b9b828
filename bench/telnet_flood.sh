#!/usr/bin/env bash
# The telnet server under floods, by hand (not CI). The daemon, its
# descriptor limit set to 1,024 as on a small router, serves one telnet
# service in a namespace. First one address opens 1,100 connections and
# types nothing; then eight addresses open eight each (the bound per
# address, every place there is) and type an empty line every second
# without logging in, opening again what the server closes
# (tests/e2e/telnet_flood.py). Prints the daemon's open descriptors and
# VmRSS idle and under each flood, with the sessions it admitted and the
# connections it refused, and what the owner on loopback and a user from
# another address see meanwhile: a prompt or not, and how long it took.
#   sudo bench/telnet_flood.sh [ovlyc binary]   (default: build/bench/ovlyc)
source "$(dirname "$0")/overlay_netns.bash"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.30 ATTACKER=198.51.100.31 OTHER=198.51.100.32
FLOODERS=198.51.100.40,198.51.100.41,198.51.100.42,198.51.100.43,198.51.100.44,198.51.100.45,198.51.100.46,198.51.100.47
ovly_ns_add d $DAEMON
ovly_ns_add a $ATTACKER
ovly_ns_add o $OTHER
ovly_ns_add b ${FLOODERS//,/ }
ovly_client_dir d
SAVE=$SCRATCH/d/bin/conf_dft/save
mkdir -p "$SAVE/telnetserver"
printf 'config-view\r\n    telnetserver-view\r\n        service 0\r\n            interactive\r\n            port 2325\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/telnetserver/config.cfg"
ovly_client_start d
PID=$OVLY_PID_d
listening() { ovly_in d ss -Htln "sport = :2325" | grep -q .; }
ovly_wait 60 "telnet to listen" listening
prlimit --pid "$PID" --nofile=1024:1024 || fail "prlimit"
fds() { ls "/proc/$PID/fd" | wc -l; }
rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$PID/status"; }

# prompt NS HOST: "yes MS" when a telnet prompt came, after MS
# milliseconds, else "no" and what came instead.
cat >"$SCRATCH/prompt.py" <<'PY'
import socket, sys, time
t = time.monotonic()
s = socket.create_connection((sys.argv[1], 2325), timeout=30)
got = b""
while b"user-view>" not in got:
    d = s.recv(4096)
    if not d:
        break
    got += d
ms = (time.monotonic() - t) * 1000
print("yes %.1f ms" % ms if b"user-view>" in got else "no (%s)" % got.decode("latin-1").strip())
PY
prompt() { ovly_in "$1" "$OVLY_PY" "$SCRATCH/prompt.py" "$2"; }
seen() { printf 'owner on loopback: %s; another address: %s' "$(prompt d 127.0.0.1)" "$(prompt o $DAEMON)"; }

idle_fds=$(fds) idle_rss=$(rss) idle_seen=$(seen)

# flood NS SOURCES COUNT EVERY: runs the flood until it is decided; the
# caller closes its input with "exec {hold}>&-".
flood() {
    rm -f "$SCRATCH/flood.in"
    mkfifo "$SCRATCH/flood.in"
    ovly_in "$1" "$OVLY_PY" "$root/tests/e2e/telnet_flood.py" "$DAEMON" 2325 "$3" "$2" "$4" \
        <"$SCRATCH/flood.in" >"$SCRATCH/flood.out" 2>&1 &
    flood_pid=$!
    exec {hold}>"$SCRATCH/flood.in"
    ovly_wait 180 "the flood to be decided" grep -q '^sessions' "$SCRATCH/flood.out"
}

flood a "" 1100 0
one_fds=$(fds) one_rss=$(rss) one_seen=$(seen)
read -r _ one_sessions _ one_refused _ one_unanswered <"$SCRATCH/flood.out"
exec {hold}>&-
wait "$flood_pid"

flood b "$FLOODERS" 8 1
eight_fds=$(fds) eight_rss=$(rss)
read -r _ eight_sessions _ eight_refused _ eight_unanswered <"$SCRATCH/flood.out"
eight_seen=$(seen)
# Once more after ten seconds of typing and reopening (a benchmark, not a
# test: the pause is the measurement).
sleep 10
eight_seen2=$(seen)
exec {hold}>&-
wait "$flood_pid"
eight_churn=$(tail -n 1 "$SCRATCH/flood.out")

printf '%-44s %12s %12s\n' "" "descriptors" "VmRSS kB"
printf '%-44s %12s %12s\n' "idle" "$idle_fds" "$idle_rss"
printf '%-44s %12s %12s\n' "1,100 connections from one address" "$one_fds" "$one_rss"
printf '%-44s %12s %12s\n' "8 x 8 typing sessions from eight addresses" "$eight_fds" "$eight_rss"
printf 'descriptor limit 1024; load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'one address: %s sessions, %s refused, %s unanswered\n' "$one_sessions" "$one_refused" "$one_unanswered"
printf 'eight addresses: %s sessions, %s refused, %s unanswered; %s\n' \
    "$eight_sessions" "$eight_refused" "$eight_unanswered" "$eight_churn"
printf 'idle:                 %s\n' "$idle_seen"
printf 'one address flooding: %s\n' "$one_seen"
printf 'eight addresses:      %s\n' "$eight_seen"
printf 'eight, 10 s later:    %s\n' "$eight_seen2"

ovly_cleanup
ovly_host_check
