#!/usr/bin/env bash
# The overlay's data path against wireguard-go and OpenVPN, by hand (not CI).
# In one run between two client namespaces on a bridge, all four paths up at
# once: the plain underlay, wireguard-go (MTU 1380), OpenVPN peer-to-peer over
# UDP (static key, AES-256-CBC, its default HMAC, MTU 1380, no kernel
# offload) and the overlay (two clients logged in to the test peer, detection
# on, so the path is direct). Each tunnel daemon is pinned to one core
# (GOMAXPROCS=1 for wireguard-go), the load runs on other cores. The order of
# the paths rotates from round to round, so that a neighbour's build that
# starts or stops mid-run does not always hit the same path. Per path and
# round: iperf3 TCP with one stream, iperf3 UDP of 64-byte datagrams at full
# rate (packets per second received), and `ping -i 0.002` p50/p99 with the
# underlay's subtracted. The table holds the median of the rounds and the
# min/median/max of the per-round ratios to wireguard-go and to OpenVPN.
#
# After the rounds, one more TCP run per tunnel with each daemon's CPU time
# (/proc) and system calls (perf's raw_syscalls:sys_enter count) divided by
# the packets its tunnel device carried in both directions, sender and
# receiver apart.
#
# Both references authenticate every packet (wireguard-go's ChaCha20-Poly1305,
# OpenVPN's HMAC-SHA1); the overlay's datagrams carry no MAC, so the same
# figure means less work per byte for ours, and the table says so.
#
# Every iperf3 run is bounded: the client by its run time plus a margin, the
# one-off server by the same; a client that fails (a path down, a daemon
# gone) ends its run at once, the server is stopped instead of waited for,
# and the table lists the run as failed.
#   sudo bench/overlay_path.sh [ovlyc binary]   (default: build/bench/ovlyc)
#   OVLY_BENCH_ROUNDS (default 5), OVLY_BENCH_SECONDS per iperf3 run (5),
#   OVLY_BENCH_PINGS per round (500)
#   OVLY_BENCH_GRO=on|off: the overlay's socket takes joined runs (UDP GRO)
#   or not (default: the daemon's own choice), passed as OVLYC_UDP_GRO
#   OVLY_BENCH_BREAK=PATH: drops that path's traffic in round 1 (veth,
#   wireguard-go, openvpn or ovlyc), to see a failing path reported
# Installs iperf3, wireguard-go, wireguard-tools, openvpn and perf when
# missing (without perf the system-call column reads "-").
set -uo pipefail
source "$(dirname "$0")/overlay_common.bash"
overlay_program "${1:-}"
ROUNDS=${OVLY_BENCH_ROUNDS:-5}
SECONDS_EACH=${OVLY_BENCH_SECONDS:-5}
PINGS=${OVLY_BENCH_PINGS:-500}
BREAK=${OVLY_BENCH_BREAK:-}
# The longest an iperf3 run may take: its own time, the connection's set-up
# and the end's exchange of results, generously.
BOUND=$((SECONDS_EACH + 30))
case ${OVLY_BENCH_GRO:-} in
"") ;;
on | off) export OVLYC_UDP_GRO=$OVLY_BENCH_GRO ;;
*) echo "OVLY_BENCH_GRO: \"$OVLY_BENCH_GRO\" is neither on nor off" >&2 && exit 2 ;;
esac

missing=()
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v wireguard-go >/dev/null || missing+=(wireguard-go)
command -v wg >/dev/null || missing+=(wireguard-tools)
command -v openvpn >/dev/null || missing+=(openvpn)
command -v perf >/dev/null || missing+=(linux-perf)
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { echo "cannot install ${missing[*]}" >&2; exit 2; }
fi

# Two runs at once would share cores and measure each other: the second waits.
exec {bench_lock}>/tmp/ovly_overlay_path.lock
flock "$bench_lock"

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
COUNTS=$SCRATCH/counts
FAILED=$SCRATCH/failed
: >"$RESULTS"
: >"$COUNTS"
: >"$FAILED"

# iperf3's server in b for one run, bound to the target, once it listens;
# it ends on its own after BOUND seconds at the latest.
iperf_server() {
    ip netns exec "$NSB" taskset -c "$CORE_LOAD_B" timeout "$BOUND" iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
    srv=$!
    ovly_wait 10 "iperf3 listening on $1" sh -c "ip netns exec $NSB ss -ltn | grep -q '$1:5201'"
}

# iperf_client OUT ARGS...: one client run in a, its JSON in OUT; its status.
# A failed client ends the run: the server, which would wait for a client
# that never comes, is stopped.
iperf_client() {
    local out=$1 rc
    shift
    ip netns exec "$NSA" taskset -c "$CORE_LOAD_A" timeout "$BOUND" iperf3 "$@" >"$out" 2>/dev/null
    rc=$?
    [ $rc = 0 ] || kill "$srv" 2>/dev/null
    wait "$srv" 2>/dev/null
    return $rc
}

# measure ROUND NAME TARGET: TCP Mbit/s, UDP received packets per second,
# ping p50 and p99 in microseconds, appended to the results as one line
# ("-" for a run that failed, which FAILED records).
measure() {
    local round=$1 name=$2 target=$3 srv tcp= udp= rtt
    iperf_server "$target"
    if iperf_client "$SCRATCH/tcp.json" -c "$target" -t "$SECONDS_EACH" -J; then
        tcp=$("$OVLY_PY" -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' <"$SCRATCH/tcp.json" 2>/dev/null)
    fi
    [ -n "$tcp" ] || echo "$round $name TCP" >>"$FAILED"
    iperf_server "$target"
    if iperf_client "$SCRATCH/udp.json" -c "$target" -u -l 64 -b 0 -t "$SECONDS_EACH" -J; then
        udp=$("$OVLY_PY" -c '
import json, sys
s = json.load(sys.stdin)["end"]["sum"]
print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))' <"$SCRATCH/udp.json" 2>/dev/null)
    fi
    [ -n "$udp" ] || echo "$round $name UDP" >>"$FAILED"
    rtt=$(ip netns exec "$NSA" ping -c "$PINGS" -i 0.002 -W 1 "$target" 2>/dev/null | "$OVLY_PY" -c '
import re, sys
t = sorted(float(m.group(1)) * 1000 for m in (re.search(r"time=([0-9.]+) ms", l) for l in sys.stdin) if m)
print("%.0f %.0f" % (t[len(t) // 2], t[min(len(t) - 1, len(t) * 99 // 100)]) if t else "- -")')
    echo "$round $name ${tcp:--} ${udp:--} $rtt" >>"$RESULTS"
}

# The process of that name started as PID or below it (ip netns exec,
# unshare and taskset exec the next program, but a wrapper may fork).
daemon_pid() {
    local pid=$1 name=$2 kid
    for _ in 1 2 3 4; do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && { echo "$pid"; return; }
        kid=$(ps -o pid= --ppid "$pid" | head -1 | tr -d ' ')
        [ -n "$kid" ] || break
        pid=$kid
    done
    echo "$pid"
}

# CPU time of a process and all its threads, in microseconds.
cpu_us() {
    awk -v hz="$(getconf CLK_TCK)" '{ t += $14 + $15 } END { printf "%.0f", t * 1e6 / hz }' /proc/"$1"/task/*/stat 2>/dev/null
}

# TCP segments the namespace's stack sent and received. Device counters
# would not do: with offloads a device counts a whole TCP run as one packet,
# and so does a receiving stack handed a joined run; the sending stack counts
# every segment it cut, and every acknowledgement it got.
tcp_segments() {
    ip netns exec "$1" cat /proc/net/snmp |
        awk '/^Tcp:/ { if (!n) { for (i = 1; i <= NF; i++) col[$i] = i; n = 1 } else print $col["InSegs"] + $col["OutSegs"] }'
}

# count NAME TARGET PID_A PID_B: one TCP run a -> b with both
# daemons' CPU time and system calls counted, per TCP segment of the
# connection (data and acknowledgements, as the sending stack counts them):
# the same packets cross both daemons.
count() {
    local name=$1 target=$2 pid_a=$3 pid_b=$4 srv ca cb pa pfa pfb sa sb
    iperf_server "$target"
    ca=$(cpu_us "$pid_a") cb=$(cpu_us "$pid_b")
    pa=$(tcp_segments "$NSA")
    if command -v perf >/dev/null; then
        perf stat -x, -e raw_syscalls:sys_enter -p "$pid_a" -o "$SCRATCH/perf.a" &
        pfa=$!
        perf stat -x, -e raw_syscalls:sys_enter -p "$pid_b" -o "$SCRATCH/perf.b" &
        pfb=$!
    fi
    iperf_client /dev/null -c "$target" -t "$SECONDS_EACH" || echo "count $name TCP" >>"$FAILED"
    if [ -n "${pfa:-}" ]; then
        kill -INT "$pfa" "$pfb" 2>/dev/null
        wait "$pfa" "$pfb" 2>/dev/null
        sa=$(awk -F, '/raw_syscalls/ { print $1 }' "$SCRATCH/perf.a")
        sb=$(awk -F, '/raw_syscalls/ { print $1 }' "$SCRATCH/perf.b")
    fi
    echo "$name $(($(cpu_us "$pid_a") - ca)) $(($(cpu_us "$pid_b") - cb)) \
$(($(tcp_segments "$NSA") - pa)) ${sa:--} ${sb:--}" >>"$COUNTS"
}

# The machine's busy share (all cores) since the last call, in percent.
busy_since() {
    local now
    now=$(awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat)
    awk -v a="$now" -v b="${BUSY_LAST:-0 0}" 'BEGIN { split(a, x, " "); split(b, y, " ");
        d = x[2] - y[2]; printf("%.0f", (d > 0) ? 100 * (x[1] - y[1]) / d : 0) }'
    BUSY_LAST=$now
}

# ---- wireguard-go: 203.0.113.201 <-> .202 -------------------------------------
# Point-to-point addresses keep each tunnel's route more specific than the
# overlay's, so all paths can be up at once.
wg_side() {
    local ns=$1 dev=$2 core=$3 me=$4 peer_ip=$5 peer_pub=$6 peer_tun=$7 key=$8
    ip netns exec "$ns" env GOMAXPROCS=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
        taskset -c "$core" wireguard-go -f "$dev" >"$SCRATCH/$dev.log" 2>&1 &
    OVLY_PIDS+=($!)
    printf -v "WG_PID_${dev: -1}" '%s' "$!"
    ovly_wait 10 "$dev" ip -n "$ns" link show "$dev"
    ip netns exec "$ns" wg set "$dev" private-key "$key" listen-port 51820 \
        peer "$peer_pub" allowed-ips "$peer_tun/32" endpoint "$peer_ip:51820"
    ip -n "$ns" addr add "$me" peer "$peer_tun" dev "$dev"
    ip -n "$ns" link set "$dev" mtu 1380 up
}
# wireguard-go's control sockets live in one directory for the whole host:
# names of this run's own keep a second run (or a neighbour's) apart.
WG_A=wg$$A
WG_B=wg$$B
(umask 077 && wg genkey >"$SCRATCH/ka" && wg genkey >"$SCRATCH/kb")
wg pubkey <"$SCRATCH/ka" >"$SCRATCH/pa"
wg pubkey <"$SCRATCH/kb" >"$SCRATCH/pb"
wg_side "$NSA" "$WG_A" "$CORE_A" 203.0.113.201 198.51.100.12 "$(cat "$SCRATCH/pb")" 203.0.113.202 "$SCRATCH/ka"
wg_side "$NSB" "$WG_B" "$CORE_B" 203.0.113.202 198.51.100.11 "$(cat "$SCRATCH/pa")" 203.0.113.201 "$SCRATCH/kb"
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
    printf -v "OVPN_PID_${dev#ovpn}" '%s' "$!"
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
PATHS=(veth wireguard-go openvpn ovlyc)
target_of() {
    case $1 in
    veth) echo 198.51.100.12 ;;
    wireguard-go) echo 203.0.113.202 ;;
    openvpn) echo 203.0.113.212 ;;
    ovlyc) echo "$TB" ;;
    esac
}
LOADS=$SCRATCH/loads
: >"$LOADS"
for r in $(seq 1 "$ROUNDS"); do
    order=()
    for i in 0 1 2 3; do order+=("${PATHS[$(((i + r - 1) % 4))]}"); done
    echo "round $r of $ROUNDS: ${order[*]}" >&2
    busy_since >/dev/null
    for p in "${order[@]}"; do
        broken=
        if [ "$r" = 1 ] && [ "$p" = "$BREAK" ]; then
            broken=$(target_of "$p")
            ip netns exec "$NSA" iptables -I OUTPUT -d "$broken" -j DROP
        fi
        if [ "$p" = ovlyc ] && [ -z "$broken" ]; then
            ovly_wait 30 "a direct overlay path" direct
            before=$(relayed)
            measure "$r" ovlyc "$TB"
            [ "$(($(relayed) - before))" -lt 100 ] ||
                echo "warning: round $r: the relay carried $(($(relayed) - before)) datagrams" >&2
        else
            measure "$r" "$p" "$(target_of "$p")"
        fi
        [ -z "$broken" ] || ip netns exec "$NSA" iptables -D OUTPUT -d "$broken" -j DROP
    done
    echo "$r $(cut -d' ' -f1 /proc/loadavg) $(busy_since)" >>"$LOADS"
done

# ---- CPU and system calls per packet -------------------------------------------
echo "counting CPU time and system calls" >&2
count wireguard-go 203.0.113.202 "$(daemon_pid "$WG_PID_A" wireguard-go)" "$(daemon_pid "$WG_PID_B" wireguard-go)"
count openvpn 203.0.113.212 "$(daemon_pid "$OVPN_PID_A" openvpn)" "$(daemon_pid "$OVPN_PID_B" openvpn)"
ovly_wait 30 "a direct overlay path" direct
count ovlyc "$TB" "$(daemon_pid "$OVLY_PID_a" ovlyc)" "$(daemon_pid "$OVLY_PID_b" ovlyc)"

# ---- the table -------------------------------------------------------------------
"$OVLY_PY" - "$RESULTS" "$(nproc)" "$ROUNDS" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)" "$LOADS" "$COUNTS" \
    "$FAILED" "${OVLYC_UDP_GRO:-default}" <<'PY'
import statistics, sys
runs = {}      # path -> round -> [tcp, pps, p50, p99]
for line in open(sys.argv[1]):
    f = line.split()
    runs.setdefault(f[1], {})[int(f[0])] = [None if v == "-" else float(v) for v in f[2:]]
rounds = sorted({r for p in runs.values() for r in p})

def val(name, r, i):
    return runs.get(name, {}).get(r, [None] * 4)[i]

def added(name, r, i):
    v, b = val(name, r, i), val("veth", r, i)
    return None if v is None or b is None else v - b

def median(name, i, rtt=False):
    vals = [v for v in ((added(name, r, i) if rtt else val(name, r, i)) for r in rounds) if v is not None]
    return statistics.median(vals) if vals else None

def ratios(ref, i, rtt=False):
    out = []
    for r in rounds:
        a = added("ovlyc", r, i) if rtt else val("ovlyc", r, i)
        b = added(ref, r, i) if rtt else val(ref, r, i)
        if a is not None and b:
            out.append(a / b)
    return out

def spread(rs):
    return "-" if not rs else "%.2f/%.2f/%.2f" % (min(rs), statistics.median(rs), max(rs))

def cell(v):
    return "-" if v is None else "%.0f" % v

fmt = "%-30s %9s %12s %9s %16s %16s"
print("%d rounds, the order of the paths rotating; each daemon on one core (%s cores)" % (len(rounds), sys.argv[2]))
print(fmt % ("measure (median of rounds)", "ovlyc", "wireguard-go", "OpenVPN", "/wg min/med/max", "/OVPN min/med/max"))
rows = [("TCP one stream, Mbit/s", 0, False), ("UDP 64 B received, packets/s", 1, False),
        ("added RTT p50 over veth, us", 2, True), ("added RTT p99 over veth, us", 3, True)]
for label, i, rtt in rows:
    print(fmt % (label, cell(median("ovlyc", i, rtt)), cell(median("wireguard-go", i, rtt)),
                 cell(median("openvpn", i, rtt)), spread(ratios("wireguard-go", i, rtt)),
                 spread(ratios("openvpn", i, rtt))))
print("ratios are ovlyc over the reference per round: above 1 is better for throughput, worse for RTT")
print("veth (median): TCP %s Mbit/s, UDP %s packets/s, RTT p50/p99 %s/%s us" %
      tuple(cell(median("veth", i)) for i in range(4)))
print("the references authenticate each packet (wireguard-go ChaCha20-Poly1305, OpenVPN HMAC-SHA1);"
      " ovlyc's datagrams carry no MAC")
print("ovlyc's socket taking joined runs (UDP GRO): %s" % (sys.argv[9] if sys.argv[9] != "default" else "the daemon's default"))
failed = [l.split() for l in open(sys.argv[8]) if l.strip()]
for f in failed:
    print("FAILED: %s %s run of %s (left out of the medians and ratios)" %
          ("the counting" if f[0] == "count" else "round " + f[0], f[2], f[1]))

counts = {}
for line in open(sys.argv[7]):
    f = line.split()
    counts[f[0]] = [None if v == "-" else float(v) for v in f[1:]]

def per(v, n):
    return None if v is None or not n else v / n

print()
cf = "%-14s %14s %14s %16s %16s"
print("one TCP run per tunnel: per TCP segment of the connection (data and acknowledgements)")
print(cf % ("daemon", "sender CPU us", "recv CPU us", "sender syscalls", "recv syscalls"))
spp = {}
for name in ("ovlyc", "wireguard-go", "openvpn"):
    c = counts.get(name)
    if not c:
        continue
    cpu_a, cpu_b, segs, sc_a, sc_b = c
    spp[name] = (per(sc_a, segs), per(sc_b, segs))
    f2 = lambda v: "-" if v is None else "%.2f" % v
    print(cf % (name, f2(per(cpu_a, segs)), f2(per(cpu_b, segs)), f2(spp[name][0]), f2(spp[name][1])))

print()
for line in open(sys.argv[6]):
    r, load, busy = line.split()
    print("round %s: load average %s, machine busy %s%%" % (r, load, busy))
print("load average before %s, after %s" % (sys.argv[4], sys.argv[5]))

tcp_wg, tcp_ovpn = ratios("wireguard-go", 0), ratios("openvpn", 0)
every = lambda rs: bool(rs) and len(rs) == len(rounds) and min(rs) >= 2.0
ours = spp.get("ovlyc", (None, None))
sys_ok = all(v is not None and v <= 0.5 for v in ours)
print("goals: TCP >= 2x OpenVPN in every round: %s (min %s); TCP >= 2x wireguard-go in every round: %s (min %s); "
      "syscalls per packet <= 0.5: %s (sender %s, receiver %s)" %
      ("met" if every(tcp_ovpn) else "missed", "%.2fx" % min(tcp_ovpn) if tcp_ovpn else "-",
       "met" if every(tcp_wg) else "missed", "%.2fx" % min(tcp_wg) if tcp_wg else "-",
       "met" if sys_ok else "missed", *("-" if v is None else "%.2f" % v for v in ours)))
PY
ovly_cleanup
