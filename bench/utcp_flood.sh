#!/usr/bin/env bash
# What a flood of connections through a published TCP rule costs the
# overlay daemon, by hand (not CI). The release daemon logs in to the test
# peer, whose public node front carries outside users' TCP into it, and
# publishes a local server that answers "PING" and reads nothing else. Then
# an attacker's namespace sends, with raw sockets
# (tests/e2e/ovly_tcp_flood.py), 1,000 connections from one address and
# 4,000 from 50 more, each open one pushing 128 KB; after the resets that
# end them, it holds every place with idle handshakes (8 addresses x 32
# connections that send nothing after the handshake, each opened again as
# the daemon lets it go) for the wall time of idle, while an outside user
# makes one exchange a second. Prints the daemon's CPU time and RSS idle
# (the same wall time with nothing arriving), under idle handshakes and
# under the flood, with the ratios to idle, the outside user's exchanges
# served, the bounds' line of "show public-service tcp", the connections
# taken and refused, and the RSS growth beside its cap.
#   sudo bench/utcp_flood.sh [ovlyc binary]   (default: build/bench/ovlyc)
source "$(dirname "$0")/overlay_netns.bash"

ovly_pnx_up
ovly_pnx_outsider atk 198.51.100.66 198.51.100.128/25
# Small socket buffers: what the relay cannot hand to the target stays in
# the daemon.
ovly_in c1 sysctl -qw net.ipv4.tcp_wmem="4096 4096 8192" net.ipv4.tcp_rmem="4096 4096 8192"
ovly_pnx_target hold
ovly_publish_tcp c1 198.51.100.11 target 8080
PORT=$TCP_PORT
PID=$OVLY_PID_c1
TICKS=$(getconf CLK_TCK)
cpu_ms() { awk -v t="$TICKS" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$PID/stat"; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$PID/status"; }
bounds() { eval "$(ovly_tcp_bounds c1)" && echo "$BOUNDS_LINE"; }

# The reference: 20 s with nothing arriving.
IDLE_MS=20000
c0=$(cpu_ms)
sleep $((IDLE_MS / 1000))
idle_cpu=$(($(cpu_ms) - c0))
idle_rss=$(rss_kb)

mkdir -p "$SCRATCH/sync"
touch "$SCRATCH/sync/go1"
c0=$(cpu_ms)
t0=$(date +%s%N)
ovly_in atk "$OVLY_PY" "$root/tests/e2e/ovly_tcp_flood.py" "$USER_DST" "$PORT" "$SCRATCH/sync" \
    >"$SCRATCH/flood.out" 2>&1 &
FLOOD=$!
OVLY_PIDS+=($FLOOD)
ovly_wait 600 "the flood" grep -q '^phase2' "$SCRATCH/flood.out"
flood_ms=$((($(date +%s%N) - t0) / 1000000))
flood_cpu=$(($(cpu_ms) - c0))
flood_rss=$(rss_kb)
flood_bounds=$(bounds)
# The attacker resets its connections until the daemon holds none.
touch "$SCRATCH/sync/go2"
none_held() { bounds | grep -q '^Connections:0/'; }
ovly_wait 180 "every connection reset" none_held
touch "$SCRATCH/sync/go3"
wait "$FLOOD"
after_rss=$(rss_kb)
after_bounds=$(bounds)

# Idle handshakes holding every place, as long as idle ran, while an
# outside user makes one exchange a second from the peer's own kernel.
rm -f "$SCRATCH/sync/go1"
ovly_in atk "$OVLY_PY" "$root/tests/e2e/ovly_tcp_flood.py" "$USER_DST" "$PORT" "$SCRATCH/sync" idle 8 32 \
    >"$SCRATCH/idle.out" 2>&1 &
HOLD=$!
OVLY_PIDS+=($HOLD)
ovly_wait 300 "the idle handshakes" grep -q '^idle' "$SCRATCH/idle.out"
hs_held=$(bounds)
c0=$(cpu_ms)
t0=$(date +%s%N)
served=0
tries=0
while [ $((($(date +%s%N) - t0) / 1000000)) -lt "$IDLE_MS" ]; do
    tries=$((tries + 1))
    ovly_pnx_ping 1 5 >/dev/null && served=$((served + 1))
    sleep 1
done
hs_ms=$((($(date +%s%N) - t0) / 1000000))
hs_cpu=$(($(cpu_ms) - c0))
hs_rss=$(rss_kb)
hs_bounds=$(bounds)
touch "$SCRATCH/sync/go1"
wait "$HOLD"

cat "$SCRATCH/flood.out" "$SCRATCH/idle.out"
printf '%-16s %8s %8s %9s %8s %10s %9s\n' state wall_ms cpu_ms cpu_ms/s rss_kb cpu/idle rss/idle
awk -v w="$IDLE_MS" -v c="$idle_cpu" -v r="$idle_rss" -v hw="$hs_ms" -v hc="$hs_cpu" -v hr="$hs_rss" \
    -v fw="$flood_ms" -v fc="$flood_cpu" -v fr="$flood_rss" 'BEGIN {
    ir = c * 1000 / w; hr_ = hc * 1000 / hw; fr_ = fc * 1000 / fw
    printf "%-16s %8d %8d %9.1f %8d %10.2f %9.2f\n", "idle", w, c, ir, r, 1, 1
    printf "%-16s %8d %8d %9.1f %8d %10.2f %9.2f\n", "idle handshakes", hw, hc, hr_, hr, hr_ / (ir ? ir : 1), hr / r
    printf "%-16s %8d %8d %9.1f %8d %10.2f %9.2f\n", "flood", fw, fc, fr_, fr, fr_ / (ir ? ir : 1), fr / r }'
echo "under the flood: $flood_bounds"
echo "idle handshakes holding the places: $hs_held"
echo "outside user during idle handshakes: $served of $tries exchanges served; $hs_bounds"
# Connections sent, taken and refused, and the growth beside what the bounds
# allow: the held bytes at most twice over in their packet buffers, and per
# connection its handle, relay session and buffers (96 kB, as the end-to-end
# test allows a sanitizer build).
awk '/^phase/ { o += $3; r += $5 } END { printf "connections: %d sent, %d taken, %d refused\n", o + r, o, r }' \
    "$SCRATCH/flood.out"
read -r conn_max held_max < <(sed -E 's/^Connections:[0-9]+\/([0-9]+),.*HeldBytes:[0-9]+\/([0-9]+),.*/\1 \2/' <<<"$flood_bounds")
cap_kb=$(((held_max >> 10) * 2 + conn_max * 96))
grow_kb=$((flood_rss - idle_rss))
verdict=within
[ "$grow_kb" -le "$cap_kb" ] || verdict=PAST
echo "RSS growth $grow_kb kB: $verdict the cap of $cap_kb kB (2 x $((held_max >> 10)) kB held + $conn_max x 96 kB)"
echo "after the flood's resets (RSS $after_rss kB): $after_bounds"
