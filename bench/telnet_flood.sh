#!/usr/bin/env bash
# The telnet server under a flood from one address, by hand (not CI). The
# daemon, its descriptor limit set to 1,024 as on a small router, serves one
# telnet service in a namespace; from another namespace one address opens
# 1,100 connections and types nothing (tests/e2e/telnet_flood.py). Prints
# the daemon's open descriptors and VmRSS idle and under the flood, with the
# sessions it admitted and the connections it refused.
#   sudo bench/telnet_flood.sh [ovlyc binary]   (default: build/bench/ovlyc)
source "$(dirname "$0")/overlay_netns.bash"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.30 ATTACKER=198.51.100.31
ovly_ns_add d $DAEMON
ovly_ns_add a $ATTACKER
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
idle_fds=$(fds) idle_rss=$(rss)

mkfifo "$SCRATCH/flood.in"
ovly_in a "$OVLY_PY" "$root/tests/e2e/telnet_flood.py" "$DAEMON" 2325 1100 <"$SCRATCH/flood.in" >"$SCRATCH/flood.out" 2>&1 &
flood=$!
exec {hold}>"$SCRATCH/flood.in"
ovly_wait 180 "the flood to be decided" grep -q '^sessions' "$SCRATCH/flood.out"
flood_fds=$(fds) flood_rss=$(rss)
read -r _ sessions _ refused _ unanswered <"$SCRATCH/flood.out"
exec {hold}>&-
wait "$flood"

printf '%-40s %12s %12s\n' "" "descriptors" "VmRSS kB"
printf '%-40s %12s %12s\n' "idle" "$idle_fds" "$idle_rss"
printf '%-40s %12s %12s\n' "1,100 connections from one address" "$flood_fds" "$flood_rss"
printf 'descriptor limit 1024; %s sessions, %s refused, %s unanswered; load %s\n' \
    "$sessions" "$refused" "$unanswered" "$(cut -d' ' -f1-3 /proc/loadavg)"

ovly_cleanup
ovly_host_check
