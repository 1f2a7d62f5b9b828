#!/usr/bin/env bash
# The overlay's data path against wireguard-go, by hand (not CI). In one run
# between two client namespaces on a bridge: the plain underlay, wireguard-go
# (one interface per side, MTU 1380) and the overlay (two clients logged in to
# the test peer, detection on, so the path is direct). Each tunnel daemon is
# pinned to a core of its own (GOMAXPROCS=1 for wireguard-go), the load runs
# on other cores. Per path, 10 s each: iperf3 TCP with one stream, iperf3 UDP
# of 64-byte datagrams at full rate (packets per second received), and
# `ping -c 1000 -i 0.002` p50/p99 with the underlay's subtracted. Prints a
# table with the ratios to wireguard-go.
#   sudo bench/overlay_path.sh [ovlyc binary]   (default: build/bench/ovlyc)
# Installs iperf3, wireguard-go and wireguard-tools when they are missing.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
prog=${1:-build/bench/ovlyc}
if [ ! -x "$prog" ]; then
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_BENCH=ON -DOVLY_TESTS=OFF >/dev/null &&
        cmake --build build/bench --target ovlyc_bin >/dev/null || exit 2
    prog=build/bench/ovlyc
fi
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
[ "$(id -u)" = 0 ] || { echo "run as root: namespaces, TUN devices" >&2; exit 2; }

missing=()
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v wireguard-go >/dev/null || missing+=(wireguard-go)
command -v wg >/dev/null || missing+=(wireguard-tools)
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { echo "cannot install ${missing[*]}" >&2; exit 2; }
fi

# The namespace harness of the end-to-end tests: bridge, peer, clients, and
# the cleanup of everything at exit.
set -- "$prog"
source "$root/tests/e2e/ovly_netns.bash"
set +e

ncpu=$(nproc)
[ "$ncpu" -ge 4 ] || echo "warning: $ncpu cores; daemons and load will share them" >&2
CORE_A=$((1 % ncpu))
CORE_B=$((2 % ncpu))
CORE_LOAD_A=$((3 % ncpu))
CORE_LOAD_B=$((4 % ncpu))
CORE_PEER=$((5 % ncpu))

ovly_net_up
ovly_ns_add a 198.51.100.11
ovly_ns_add b 198.51.100.12
NSA=$(_ovly_ns a)
NSB=$(_ovly_ns b)
RESULTS=$SCRATCH/results
: >"$RESULTS"

# measure NAME TARGET: TCP Mbit/s, UDP received packets per second, ping
# p50 and p99 in microseconds, appended to the results as one line.
measure() {
    local name=$1 target=$2 srv tcp udp rtt
    ip netns exec "$NSB" taskset -c "$CORE_LOAD_B" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
    srv=$!
    sleep 0.5
    tcp=$(ip netns exec "$NSA" taskset -c "$CORE_LOAD_A" iperf3 -c "$target" -t 10 -J 2>/dev/null |
        "$OVLY_PY" -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' 2>/dev/null)
    wait "$srv" 2>/dev/null
    ip netns exec "$NSB" taskset -c "$CORE_LOAD_B" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
    srv=$!
    sleep 0.5
    udp=$(ip netns exec "$NSA" taskset -c "$CORE_LOAD_A" iperf3 -c "$target" -u -l 64 -b 0 -t 10 -J 2>/dev/null |
        "$OVLY_PY" -c '
import json, sys
s = json.load(sys.stdin)["end"]["sum"]
print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))' 2>/dev/null)
    wait "$srv" 2>/dev/null
    rtt=$(ip netns exec "$NSA" ping -c 1000 -i 0.002 -W 1 "$target" 2>/dev/null | "$OVLY_PY" -c '
import re, sys
t = sorted(float(m.group(1)) * 1000 for m in (re.search(r"time=([0-9.]+) ms", l) for l in sys.stdin) if m)
print("%.0f %.0f" % (t[len(t) // 2], t[min(len(t) - 1, len(t) * 99 // 100)]) if t else "- -")')
    echo "$name ${tcp:--} ${udp:--} $rtt" >>"$RESULTS"
}

# ---- plain underlay -------------------------------------------------------------
measure veth 198.51.100.12

# ---- wireguard-go --------------------------------------------------------------
wg_side() {
    local ns=$1 dev=$2 core=$3 me=$4 peer_ip=$5 peer_pub=$6 peer_tun=$7 key=$8
    ip netns exec "$ns" env GOMAXPROCS=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
        taskset -c "$core" wireguard-go -f "$dev" >"$SCRATCH/$dev.log" 2>&1 &
    OVLY_PIDS+=($!)
    ovly_wait 10 "$dev" ip -n "$ns" link show "$dev"
    ip netns exec "$ns" wg set "$dev" private-key "$key" listen-port 51820 \
        peer "$peer_pub" allowed-ips "$peer_tun/32" endpoint "$peer_ip:51820"
    ip -n "$ns" addr add "$me/24" dev "$dev"
    ip -n "$ns" link set "$dev" mtu 1380 up
}
(umask 077 && wg genkey >"$SCRATCH/ka" && wg genkey >"$SCRATCH/kb")
wg pubkey <"$SCRATCH/ka" >"$SCRATCH/pa"
wg pubkey <"$SCRATCH/kb" >"$SCRATCH/pb"
wg_side "$NSA" wgA "$CORE_A" 203.0.113.11 198.51.100.12 "$(cat "$SCRATCH/pb")" 203.0.113.12 "$SCRATCH/ka"
wg_side "$NSB" wgB "$CORE_B" 203.0.113.12 198.51.100.11 "$(cat "$SCRATCH/pa")" 203.0.113.11 "$SCRATCH/kb"
ovly_wait 10 "the wireguard path" ip netns exec "$NSA" ping -c 1 -W 1 203.0.113.12
measure wireguard-go 203.0.113.12
ip -n "$NSA" link del wgA
ip -n "$NSB" link del wgB

# ---- the overlay -----------------------------------------------------------------
ovly_peer_start
taskset -a -p -c "$CORE_PEER" "$OVLY_PEER_PID" >/dev/null
for c in a b; do
    ovly_client_dir "$c"
    d=$SCRATCH/$c/bin/conf_dft/save/ovlyc
    mkdir -p "$d"
    printf 'config-view\r\n    ovlyc-view\r\n        registered-user\r\n        user bench\r\n        password hcipher 5f4dcc3b5aa765d61d8327deb882cf99\r\n        hostname bench%s\r\n        start\r\n        quit\r\n    quit\r\n' "$c" >"$d/config.cfg"
    ovly_client_start "$c"
done
taskset -a -p -c "$CORE_A" "$OVLY_PID_a" >/dev/null
taskset -a -p -c "$CORE_B" "$OVLY_PID_b" >/dev/null
tun_of() { ip -n "$1" -o -4 addr show dev ovlyc 2>/dev/null | awk '{print $4}'; }
ovly_wait 20 "a's tunnel address" sh -c "ip -n $NSA -o -4 addr show dev ovlyc | grep -q inet"
ovly_wait 20 "b's tunnel address" sh -c "ip -n $NSB -o -4 addr show dev ovlyc | grep -q inet"
TB=$(tun_of "$NSB")
relayed() {
    ovly_peer_ctl '{"cmd":"counters"}' | "$OVLY_PY" -c 'import json,sys; print(sum(json.load(sys.stdin)["relay"].values()))'
}
direct() {
    local before
    before=$(relayed)
    ip netns exec "$NSA" ping -c 3 -i 0.2 -W 1 "$TB" >/dev/null 2>&1 || return 1
    [ "$before" = "$(relayed)" ]
}
ovly_wait 30 "a direct overlay path" direct
measure ovlyc "$TB"
[ "$(relayed)" -lt 100 ] || echo "warning: the relay carried $(relayed) datagrams" >&2

# ---- the table -------------------------------------------------------------------
"$OVLY_PY" - "$RESULTS" "$(nproc)" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows[f[0]] = [None if v == "-" else float(v) for v in f[1:]]
base = rows.get("veth", [None] * 4)
wg = rows.get("wireguard-go", [None] * 4)
ours = rows.get("ovlyc", [None] * 4)

def added(r, i):
    return None if r[i] is None or base[i] is None else r[i] - base[i]

def cell(v, fmt="%.0f"):
    return "-" if v is None else fmt % v

def ratio(a, b, higher_better=True):
    if a is None or b is None or b == 0:
        return "-"
    return "%.2fx" % (a / b)

print("%-34s %12s %12s %8s" % ("measure (10 s each, cores pinned)", "ovlyc", "wireguard-go", "ratio"))
print("%-34s %12s %12s %8s" % ("TCP one stream, Mbit/s", cell(ours[0]), cell(wg[0]), ratio(ours[0], wg[0])))
print("%-34s %12s %12s %8s" % ("UDP 64 B received, packets/s", cell(ours[1]), cell(wg[1]), ratio(ours[1], wg[1])))
for i, name in ((2, "p50"), (3, "p99")):
    a, b = added(ours, i), added(wg, i)
    print("%-34s %12s %12s %8s" % ("added RTT %s over veth, us" % name, cell(a), cell(b), ratio(a, b)))
print("%-34s %12s" % ("veth: TCP Mbit/s, UDP pps", "%s, %s" % (cell(base[0]), cell(base[1]))))
print("%-34s %12s" % ("veth: RTT p50/p99, us", "%s/%s" % (cell(base[2]), cell(base[3]))))
print("goals: TCP >= 1.00x wireguard-go; added RTT p50 <= 50 us (%s cores)" % sys.argv[2])
PY
ovly_cleanup
