#!/usr/bin/env bash
# The overlay's data path against wireguard-go and OpenVPN, by hand (not CI).
# In one run between two client namespaces on a bridge, all four paths up at
# once: the plain underlay, wireguard-go (MTU 1380), OpenVPN peer-to-peer over
# UDP (static key, AES-256-CBC, its default HMAC, MTU 1380, no kernel
# offload) and the overlay (two clients logged in to the test peer, detection
# on, so the path is direct). Each tunnel daemon is pinned to one core
# (GOMAXPROCS=1 for wireguard-go), the load runs on other cores. Rounds
# alternate between the paths; per path and round: iperf3 TCP with one
# stream, iperf3 UDP of 64-byte datagrams at full rate (packets per second
# received), and `ping -i 0.002` p50/p99 with the underlay's subtracted. The
# table holds the median of the rounds and the ratios to wireguard-go and to
# OpenVPN.
#   sudo bench/overlay_path.sh [ovlyc binary]   (default: build/bench/ovlyc)
#   OVLY_BENCH_ROUNDS (default 5), OVLY_BENCH_SECONDS per iperf3 run (5),
#   OVLY_BENCH_PINGS per round (500)
# Installs iperf3, wireguard-go, wireguard-tools and openvpn when missing.
set -uo pipefail
source "$(dirname "$0")/overlay_common.bash"
overlay_program "${1:-}"
ROUNDS=${OVLY_BENCH_ROUNDS:-5}
SECONDS_EACH=${OVLY_BENCH_SECONDS:-5}
PINGS=${OVLY_BENCH_PINGS:-500}

missing=()
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v wireguard-go >/dev/null || missing+=(wireguard-go)
command -v wg >/dev/null || missing+=(wireguard-tools)
command -v openvpn >/dev/null || missing+=(openvpn)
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
[ "$ncpu" -ge 6 ] || echo "warning: $ncpu cores; daemons and load will share them" >&2
CORE_A=$((1 % ncpu))
CORE_B=$((2 % ncpu))
CORE_LOAD_A=$((3 % ncpu))
CORE_LOAD_B=$((4 % ncpu))
CORE_PEER=$((5 % ncpu))
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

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
    tcp=$(ip netns exec "$NSA" taskset -c "$CORE_LOAD_A" iperf3 -c "$target" -t "$SECONDS_EACH" -J 2>/dev/null |
        "$OVLY_PY" -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' 2>/dev/null)
    wait "$srv" 2>/dev/null
    ip netns exec "$NSB" taskset -c "$CORE_LOAD_B" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
    srv=$!
    sleep 0.5
    udp=$(ip netns exec "$NSA" taskset -c "$CORE_LOAD_A" iperf3 -c "$target" -u -l 64 -b 0 -t "$SECONDS_EACH" -J 2>/dev/null |
        "$OVLY_PY" -c '
import json, sys
s = json.load(sys.stdin)["end"]["sum"]
print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))' 2>/dev/null)
    wait "$srv" 2>/dev/null
    rtt=$(ip netns exec "$NSA" ping -c "$PINGS" -i 0.002 -W 1 "$target" 2>/dev/null | "$OVLY_PY" -c '
import re, sys
t = sorted(float(m.group(1)) * 1000 for m in (re.search(r"time=([0-9.]+) ms", l) for l in sys.stdin) if m)
print("%.0f %.0f" % (t[len(t) // 2], t[min(len(t) - 1, len(t) * 99 // 100)]) if t else "- -")')
    echo "$name ${tcp:--} ${udp:--} $rtt" >>"$RESULTS"
}

# ---- wireguard-go: 203.0.113.201 <-> .202 -------------------------------------
# Point-to-point addresses keep each tunnel's route more specific than the
# overlay's, so all paths can be up at once.
wg_side() {
    local ns=$1 dev=$2 core=$3 me=$4 peer_ip=$5 peer_pub=$6 peer_tun=$7 key=$8
    ip netns exec "$ns" env GOMAXPROCS=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
        taskset -c "$core" wireguard-go -f "$dev" >"$SCRATCH/$dev.log" 2>&1 &
    OVLY_PIDS+=($!)
    ovly_wait 10 "$dev" ip -n "$ns" link show "$dev"
    ip netns exec "$ns" wg set "$dev" private-key "$key" listen-port 51820 \
        peer "$peer_pub" allowed-ips "$peer_tun/32" endpoint "$peer_ip:51820"
    ip -n "$ns" addr add "$me" peer "$peer_tun" dev "$dev"
    ip -n "$ns" link set "$dev" mtu 1380 up
}
(umask 077 && wg genkey >"$SCRATCH/ka" && wg genkey >"$SCRATCH/kb")
wg pubkey <"$SCRATCH/ka" >"$SCRATCH/pa"
wg pubkey <"$SCRATCH/kb" >"$SCRATCH/pb"
wg_side "$NSA" wgA "$CORE_A" 203.0.113.201 198.51.100.12 "$(cat "$SCRATCH/pb")" 203.0.113.202 "$SCRATCH/ka"
wg_side "$NSB" wgB "$CORE_B" 203.0.113.202 198.51.100.11 "$(cat "$SCRATCH/pa")" 203.0.113.201 "$SCRATCH/kb"
ovly_wait 10 "the wireguard path" ip netns exec "$NSA" ping -c 1 -W 1 203.0.113.202

# ---- OpenVPN: 203.0.113.211 <-> .212 -----------------------------------------
(umask 077 && openvpn --genkey secret "$SCRATCH/ovpn.key" >/dev/null 2>&1)
ovpn_side() {
    local ns=$1 dev=$2 core=$3 me=$4 peer=$5 local_ip=$6 remote_ip=$7 dir=$8
    ip netns exec "$ns" taskset -c "$core" openvpn --dev "$dev" --dev-type tun --proto udp \
        --local "$local_ip" --lport 1194 --remote "$remote_ip" --rport 1194 --ifconfig "$me" "$peer" \
        --secret "$SCRATCH/ovpn.key" "$dir" --cipher AES-256-CBC --tun-mtu 1380 --disable-dco \
        --verb 1 >"$SCRATCH/$dev.log" 2>&1 &
    OVLY_PIDS+=($!)
}
ovpn_side "$NSA" ovpnA "$CORE_A" 203.0.113.211 203.0.113.212 198.51.100.11 198.51.100.12 0
ovpn_side "$NSB" ovpnB "$CORE_B" 203.0.113.212 203.0.113.211 198.51.100.12 198.51.100.11 1
ovly_wait 15 "the OpenVPN path" ip netns exec "$NSA" ping -c 1 -W 1 203.0.113.212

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
tun_of() { ip -n "$1" -o -4 addr show dev ovlyc 2>/dev/null | awk '{print $4}' | cut -d/ -f1; }
ovly_wait 20 "a's tunnel address" sh -c "ip -n $NSA -o -4 addr show dev ovlyc | grep -q inet"
ovly_wait 20 "b's tunnel address" sh -c "ip -n $NSB -o -4 addr show dev ovlyc | grep -q inet"
TB=$(tun_of "$NSB")
case $TB in
203.0.113.20[0-9] | 203.0.113.21[0-9]) echo "the overlay gave b $TB, an address of another tunnel" >&2 && exit 1 ;;
esac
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
for ns in "$NSA" "$NSB"; do
    ip netns exec "$ns" ping -c 1 -W 1 "$([ "$ns" = "$NSA" ] && echo 203.0.113.202 || echo 203.0.113.201)" >/dev/null ||
        echo "warning: the wireguard path broke once the overlay came up" >&2
done

# ---- the rounds ------------------------------------------------------------------
for r in $(seq 1 "$ROUNDS"); do
    echo "round $r of $ROUNDS" >&2
    measure veth 198.51.100.12
    measure wireguard-go 203.0.113.202
    measure openvpn 203.0.113.212
    ovly_wait 30 "a direct overlay path" direct
    before=$(relayed)
    measure ovlyc "$TB"
    [ "$(($(relayed) - before))" -lt 100 ] || echo "warning: round $r: the relay carried $(($(relayed) - before)) datagrams" >&2
done

# ---- the table -------------------------------------------------------------------
"$OVLY_PY" - "$RESULTS" "$(nproc)" "$ROUNDS" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    f = line.split()
    runs.setdefault(f[0], []).append([None if v == "-" else float(v) for v in f[1:]])

def median(name, i):
    vals = [r[i] for r in runs.get(name, []) if r[i] is not None]
    return statistics.median(vals) if vals else None

cols = {n: [median(n, i) for i in range(4)] for n in ("veth", "wireguard-go", "openvpn", "ovlyc")}
base, wg, ovpn, ours = cols["veth"], cols["wireguard-go"], cols["openvpn"], cols["ovlyc"]

def added(r, i):
    return None if r[i] is None or base[i] is None else r[i] - base[i]

def cell(v):
    return "-" if v is None else "%.0f" % v

def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else "%.2fx" % (a / b)

fmt = "%-32s %10s %12s %10s %8s %8s"
print("median of %s rounds, each daemon on one core (%s cores)" % (sys.argv[3], sys.argv[2]))
print(fmt % ("measure", "ovlyc", "wireguard-go", "OpenVPN", "/wg", "/OpenVPN"))
rows = [("TCP one stream, Mbit/s", 0, False), ("UDP 64 B received, packets/s", 1, False),
        ("added RTT p50 over veth, us", 2, True), ("added RTT p99 over veth, us", 3, True)]
for label, i, rtt in rows:
    a, b, c = (added(x, i) if rtt else x[i] for x in (ours, wg, ovpn))
    print(fmt % (label, cell(a), cell(b), cell(c), ratio(a, b), ratio(a, c)))
print("veth: TCP %s Mbit/s, UDP %s packets/s, RTT p50/p99 %s/%s us" % tuple(cell(v) for v in base))

def spread(name, i):
    vals = [r[i] for r in runs.get(name, []) if r[i] is not None]
    return "%.0f-%.0f" % (min(vals), max(vals)) if vals else "-"

print("range over the rounds: " + "; ".join("%s TCP %s, pps %s" % (n, spread(n, 0), spread(n, 1))
                                            for n in ("ovlyc", "wireguard-go", "openvpn")))
met = lambda i: (ours[i] is not None and wg[i] and ovpn[i] and ours[i] >= wg[i] and ours[i] >= 1.5 * ovpn[i])
print("goals: TCP and pps >= 1.00x wireguard-go and >= 1.50x OpenVPN: TCP %s, pps %s" %
      ("met" if met(0) else "missed", "met" if met(1) else "missed"))
print("load average before %s, after %s" % (sys.argv[4], sys.argv[5]))
PY
ovly_cleanup
