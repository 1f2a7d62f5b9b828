#!/usr/bin/env bash
# The overlay's data path against wireguard-go and OpenVPN, by hand (not CI).
# In one run between two client namespaces on a bridge, all five paths up at
# once: the plain underlay, wireguard-go (MTU 1380), OpenVPN peer-to-peer over
# UDP twice (static key, AES-256-CBC, MTU 1380, no kernel offload: once with
# its default HMAC-SHA1, once with --auth none, which is like for like with
# the overlay's unauthenticated datagrams) and the overlay (two clients logged
# in to the test peer, detection on, so the path is direct). Each tunnel
# daemon is pinned to one core (GOMAXPROCS=1 for wireguard-go), the load runs
# on other cores. The order of the paths rotates from round to round, so that
# a neighbour's build that starts or stops mid-run does not always hit the
# same path.
#
# Every path runs twice per round, over the underlay as veth and the bridge
# come (UDP segmentation on: a whole UDP-GSO run crosses as one packet) and
# with `ethtool -K ... tx-udp-segmentation off` on the veths, as a router's
# NIC without that offload cuts every run; the order of the two alternates.
# The goals are judged on the "off" rows.
#
# Per path, underlay and round: iperf3 TCP with one stream, its retransmits
# and the datagrams the receiving namespace's UDP sockets dropped for want of
# buffer (RcvbufErrors in /proc/net/snmp), both per TCP segment sent; iperf3
# UDP of 64-byte datagrams at full rate (packets per second received); and
# `ping -i 0.002` p50/p99 with the underlay's subtracted. The table holds the
# median of the rounds and the min/median/max of the per-round ratios to each
# reference.
#
# After the rounds, TCP runs per tunnel and underlay (OVLY_BENCH_COUNTS
# rounds, the order rotating) with each daemon's CPU time (/proc) and system
# calls (perf's raw_syscalls:sys_enter count) divided by the TCP segments of
# the connection, sender and receiver apart; the table holds the medians.
#
# Both references authenticate every packet unless told not to
# (wireguard-go's ChaCha20-Poly1305, OpenVPN's HMAC-SHA1); the overlay's
# datagrams carry no MAC; the header says which versions and features ran.
#
# Every iperf3 run is bounded: the client by its run time plus a margin, the
# one-off server by the same; a client that fails (a path down, a daemon
# gone) ends its run at once, the server is stopped instead of waited for,
# and the table lists the run as failed.
#   sudo bench/overlay_path.sh [ovlyc binary]   (default: build/bench/ovlyc)
#   OVLY_BENCH_ROUNDS (default 5), OVLY_BENCH_SECONDS per iperf3 run (5),
#   OVLY_BENCH_PINGS per round (500), OVLY_BENCH_COUNTS (3)
#   OVLY_BENCH_GRO=on|off: the overlay's socket takes joined runs (UDP GRO)
#   or not (default: the daemon's own choice), passed as OVLYC_UDP_GRO
#   OVLY_BENCH_BREAK=PATH: drops that path's traffic in round 1 (veth,
#   wireguard-go, openvpn, openvpn-noauth or ovlyc), to see a failing path
#   reported
# Installs iperf3, wireguard-go, wireguard-tools, openvpn, ethtool and perf
# when missing (without perf the system-call column reads "-").
set -uo pipefail
source "$(dirname "$0")/overlay_common.bash"
overlay_program "${1:-}"
ROUNDS=${OVLY_BENCH_ROUNDS:-5}
SECONDS_EACH=${OVLY_BENCH_SECONDS:-5}
PINGS=${OVLY_BENCH_PINGS:-500}
COUNT_ROUNDS=${OVLY_BENCH_COUNTS:-3}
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
command -v ethtool >/dev/null || missing+=(ethtool)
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

# snmp NS PROTOCOL FIELD: one counter of the namespace's /proc/net/snmp.
snmp() {
    ip netns exec "$1" cat /proc/net/snmp |
        awk -v p="$2:" -v f="$3" '$1 == p { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 } else print $col[f] }'
}

# measure ROUND UNDERLAY NAME TARGET: TCP Mbit/s, its retransmits, the TCP
# segments a sent and the datagrams b's UDP sockets dropped for want of
# buffer meanwhile, UDP received packets per second, ping p50 and p99 in
# microseconds, appended to the results as one line ("-" for a run that
# failed, which FAILED records).
measure() {
    local round=$1 mode=$2 name=$3 target=$4 srv tcp= retr= udp= rtt segs drops
    iperf_server "$target"
    segs=$(snmp "$NSA" Tcp OutSegs) drops=$(snmp "$NSB" Udp RcvbufErrors)
    if iperf_client "$SCRATCH/tcp.json" -c "$target" -t "$SECONDS_EACH" -J; then
        read -r tcp retr < <("$OVLY_PY" -c '
import json, sys
e = json.load(sys.stdin)["end"]
print("%.0f %d" % (e["sum_received"]["bits_per_second"] / 1e6, e["sum_sent"].get("retransmits", 0)))' <"$SCRATCH/tcp.json" 2>/dev/null)
    fi
    segs=$(($(snmp "$NSA" Tcp OutSegs) - segs)) drops=$(($(snmp "$NSB" Udp RcvbufErrors) - drops))
    [ -n "$tcp" ] || echo "$round $mode $name TCP" >>"$FAILED"
    iperf_server "$target"
    if iperf_client "$SCRATCH/udp.json" -c "$target" -u -l 64 -b 0 -t "$SECONDS_EACH" -J; then
        udp=$("$OVLY_PY" -c '
import json, sys
s = json.load(sys.stdin)["end"]["sum"]
print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))' <"$SCRATCH/udp.json" 2>/dev/null)
    fi
    [ -n "$udp" ] || echo "$round $mode $name UDP" >>"$FAILED"
    rtt=$(ip netns exec "$NSA" ping -c "$PINGS" -i 0.002 -W 1 "$target" 2>/dev/null | "$OVLY_PY" -c '
import re, sys
t = sorted(float(m.group(1)) * 1000 for m in (re.search(r"time=([0-9.]+) ms", l) for l in sys.stdin) if m)
print("%.0f %.0f" % (t[len(t) // 2], t[min(len(t) - 1, len(t) * 99 // 100)]) if t else "- -")')
    echo "$round $mode $name ${tcp:--} ${retr:--} $segs $drops ${udp:--} $rtt" >>"$RESULTS"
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

# count UNDERLAY NAME TARGET PID_A PID_B: one TCP run a -> b with both
# daemons' CPU time and system calls counted, per TCP segment of the
# connection (data and acknowledgements, as the sending stack counts them):
# the same packets cross both daemons.
count() {
    local mode=$1 name=$2 target=$3 pid_a=$4 pid_b=$5 srv ca cb pa pfa= pfb= sa= sb=
    iperf_server "$target"
    ca=$(cpu_us "$pid_a") cb=$(cpu_us "$pid_b")
    pa=$(tcp_segments "$NSA")
    if command -v perf >/dev/null; then
        perf stat -x, -e raw_syscalls:sys_enter -p "$pid_a" -o "$SCRATCH/perf.a" &
        pfa=$!
        perf stat -x, -e raw_syscalls:sys_enter -p "$pid_b" -o "$SCRATCH/perf.b" &
        pfb=$!
    fi
    iperf_client /dev/null -c "$target" -t "$SECONDS_EACH" || echo "count $mode $name TCP" >>"$FAILED"
    if [ -n "$pfa" ]; then
        kill -INT "$pfa" "$pfb" 2>/dev/null
        wait "$pfa" "$pfb" 2>/dev/null
        sa=$(awk -F, '/raw_syscalls/ { print $1 }' "$SCRATCH/perf.a")
        sb=$(awk -F, '/raw_syscalls/ { print $1 }' "$SCRATCH/perf.b")
    fi
    echo "$mode $name $(($(cpu_us "$pid_a") - ca)) $(($(cpu_us "$pid_b") - cb)) \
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

# ---- OpenVPN: 203.0.113.211 <-> .212 (HMAC-SHA1), .221 <-> .222 (--auth none) --
(umask 077 && openvpn --genkey secret "$SCRATCH/ovpn.key" >/dev/null 2>&1)
# ovpn_side NS DEV CORE ME PEER LOCAL REMOTE DIRECTION PORT [OPTIONS...]
ovpn_side() {
    local ns=$1 dev=$2 core=$3 me=$4 peer=$5 local_ip=$6 remote_ip=$7 dir=$8 port=$9
    shift 9
    ip netns exec "$ns" taskset -c "$core" openvpn --dev "$dev" --dev-type tun --proto udp \
        --local "$local_ip" --lport "$port" --remote "$remote_ip" --rport "$port" --ifconfig "$me" "$peer" \
        --secret "$SCRATCH/ovpn.key" "$dir" --cipher AES-256-CBC --tun-mtu 1380 --disable-dco \
        --verb 1 "$@" >"$SCRATCH/$dev.log" 2>&1 &
    OVLY_PIDS+=($!)
    printf -v "PID_$dev" '%s' "$!"
}
ovpn_side "$NSA" ovpnA "$CORE_A" 203.0.113.211 203.0.113.212 198.51.100.11 198.51.100.12 0 1194
ovpn_side "$NSB" ovpnB "$CORE_B" 203.0.113.212 203.0.113.211 198.51.100.12 198.51.100.11 1 1194
ovpn_side "$NSA" ovpnnA "$CORE_A" 203.0.113.221 203.0.113.222 198.51.100.11 198.51.100.12 0 1195 --auth none
ovpn_side "$NSB" ovpnnB "$CORE_B" 203.0.113.222 203.0.113.221 198.51.100.12 198.51.100.11 1 1195 --auth none
ovly_wait 15 "the OpenVPN path" ip netns exec "$NSA" ping -c 1 -W 1 203.0.113.212
ovly_wait 15 "the OpenVPN path without HMAC" ip netns exec "$NSA" ping -c 1 -W 1 203.0.113.222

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
203.0.113.20[0-9] | 203.0.113.21[0-9] | 203.0.113.22[0-9]) echo "the overlay gave b $TB, an address of another tunnel" >&2 && exit 1 ;;
esac
# Datagrams between the clients that the stand-in carried: through its relay,
# or forwarded through its registration socket. A direct path has neither.
relayed() {
    ovly_peer_ctl '{"cmd":"counters"}' | "$OVLY_PY" -c '
import json, sys
c = json.load(sys.stdin)
print(sum(c["relay"].values()) + sum(c["reg_forward"].values()))'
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

# ---- what ran ------------------------------------------------------------------------
# tun_offloads NS DEV: the device's TCP segmentation and checksum offloads.
tun_offloads() {
    ip netns exec "$1" ethtool -k "$2" 2>/dev/null |
        awk '/^tcp-segmentation-offload:/ { t = $2 } /^tx-checksumming:/ { c = $2 } END { printf "TSO %s, checksum %s", t ? t : "?", c ? c : "?" }'
}
# rcvbuf NAME: the largest receive buffer (ss's rb) of that program's UDP
# sockets in b, where the data arrives.
rcvbuf() {
    ip netns exec "$NSB" ss -uamnp 2>/dev/null | tr '\n' ' ' | sed 's/UNCONN/\nUNCONN/g; s/ESTAB/\nESTAB/g' |
        grep "\"$1\"" | sed -n 's/.*rb\([0-9]*\).*/\1/p' | sort -n | tail -1
}
{
    echo "wireguard-go: $(wireguard-go --version 2>&1 | head -1), ChaCha20-Poly1305, GOMAXPROCS=1; TUN $(tun_offloads "$NSA" "$WG_A")"
    echo "OpenVPN: $(openvpn --version 2>/dev/null | head -1 | cut -d' ' -f1-2), peer-to-peer static key, --disable-dco," \
        "AES-256-CBC with its default HMAC-SHA1, and with --auth none; TUN $(tun_offloads "$NSA" ovpnA)"
    echo "ovlyc: $prog, AES-256-CBC without MAC; TUN $(tun_offloads "$NSA" ovlyc);" \
        "joined runs (UDP GRO): ${OVLYC_UDP_GRO:-default}"
    echo "receive buffers of the daemons' UDP sockets in b (ss rb, bytes): ovlyc $(rcvbuf ovlyc)," \
        "wireguard-go $(rcvbuf wireguard-go), OpenVPN $(rcvbuf openvpn)"
    echo "$(iperf3 --version 2>/dev/null | head -1 | cut -d' ' -f1-2); kernel $(uname -r)"
} >"$SCRATCH/header"

# underlay on|off: UDP segmentation of the veths (both ends of each) and the
# bridge; off cuts every UDP-GSO run into datagrams where it is sent.
underlay() {
    local ns br
    br=$(_ovly_ns br)
    for ns in "$NSA" "$NSB"; do ip netns exec "$ns" ethtool -K eth0 tx-udp-segmentation "$1" >/dev/null 2>&1; done
    for dev in v-a v-b br0; do ip netns exec "$br" ethtool -K "$dev" tx-udp-segmentation "$1" >/dev/null 2>&1; done
    for ns in "$NSA" "$NSB"; do
        ip netns exec "$ns" ethtool -k eth0 | grep -q "^tx-udp-segmentation: $1" ||
            { echo "cannot set the underlay's UDP segmentation $1 in $ns" >&2 && exit 1; }
    done
}

# ---- the rounds ------------------------------------------------------------------
PATHS=(veth wireguard-go openvpn openvpn-noauth ovlyc)
NPATHS=${#PATHS[@]}
target_of() {
    case $1 in
    veth) echo 198.51.100.12 ;;
    wireguard-go) echo 203.0.113.202 ;;
    openvpn) echo 203.0.113.212 ;;
    openvpn-noauth) echo 203.0.113.222 ;;
    ovlyc) echo "$TB" ;;
    esac
}
# run_path ROUND UNDERLAY PATH: one measure, the overlay's on its direct path.
run_path() {
    local r=$1 mode=$2 p=$3 broken= before
    if [ "$r" = 1 ] && [ "$p" = "$BREAK" ]; then
        broken=$(target_of "$p")
        ip netns exec "$NSA" iptables -I OUTPUT -d "$broken" -j DROP
    fi
    if [ "$p" = ovlyc ] && [ -z "$broken" ]; then
        ovly_wait 30 "a direct overlay path" direct
        before=$(relayed)
        measure "$r" "$mode" ovlyc "$TB"
        [ "$(($(relayed) - before))" -lt 100 ] ||
            echo "warning: round $r: the stand-in carried $(($(relayed) - before)) datagrams" >&2
    else
        measure "$r" "$mode" "$p" "$(target_of "$p")"
    fi
    [ -z "$broken" ] || ip netns exec "$NSA" iptables -D OUTPUT -d "$broken" -j DROP
}
LOADS=$SCRATCH/loads
: >"$LOADS"
for r in $(seq 1 "$ROUNDS"); do
    order=()
    for i in "${!PATHS[@]}"; do order+=("${PATHS[$(((i + r - 1) % NPATHS))]}"); done
    modes=(on off)
    [ $((r % 2)) = 1 ] || modes=(off on)
    busy_since >/dev/null
    for mode in "${modes[@]}"; do
        echo "round $r of $ROUNDS, underlay UDP segmentation $mode: ${order[*]}" >&2
        underlay "$mode"
        for p in "${order[@]}"; do run_path "$r" "$mode" "$p"; done
    done
    echo "$r $(cut -d' ' -f1 /proc/loadavg) $(busy_since)" >>"$LOADS"
done

# ---- CPU and system calls per packet -------------------------------------------
# daemons NAME: the pids of that tunnel's daemons in a and b.
daemons() {
    case $1 in
    wireguard-go) echo "$(daemon_pid "$WG_PID_A" wireguard-go) $(daemon_pid "$WG_PID_B" wireguard-go)" ;;
    openvpn) echo "$(daemon_pid "$PID_ovpnA" openvpn) $(daemon_pid "$PID_ovpnB" openvpn)" ;;
    openvpn-noauth) echo "$(daemon_pid "$PID_ovpnnA" openvpn) $(daemon_pid "$PID_ovpnnB" openvpn)" ;;
    ovlyc) echo "$(daemon_pid "$OVLY_PID_a" ovlyc) $(daemon_pid "$OVLY_PID_b" ovlyc)" ;;
    esac
}
TUNNELS=(wireguard-go openvpn openvpn-noauth ovlyc)
NTUNNELS=${#TUNNELS[@]}
for mode in on off; do
    underlay "$mode"
    for k in $(seq 1 "$COUNT_ROUNDS"); do
        order=()
        for i in "${!TUNNELS[@]}"; do order+=("${TUNNELS[$(((i + k - 1) % NTUNNELS))]}"); done
        echo "counting CPU time and system calls, underlay $mode, run $k of $COUNT_ROUNDS: ${order[*]}" >&2
        for t in "${order[@]}"; do
            [ "$t" != ovlyc ] || ovly_wait 30 "a direct overlay path" direct
            # shellcheck disable=SC2046
            count "$mode" "$t" "$(target_of "$t")" $(daemons "$t")
        done
    done
done

# ---- the table -------------------------------------------------------------------
"$OVLY_PY" - "$RESULTS" "$(nproc)" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)" "$LOADS" "$COUNTS" \
    "$FAILED" "$SCRATCH/header" "$(uptime)" <<'PY'
import statistics, sys
COLS = ("tcp", "retr", "segs", "drops", "pps", "p50", "p99")
runs = {}      # (underlay, path) -> round -> {column: value}
for line in open(sys.argv[1]):
    f = line.split()
    runs.setdefault((f[1], f[2]), {})[int(f[0])] = {k: None if v == "-" else float(v) for k, v in zip(COLS, f[3:])}
rounds = sorted({r for p in runs.values() for r in p})
REFS = (("wireguard-go", "wg"), ("openvpn", "OVPN"), ("openvpn-noauth", "OVPN-noauth"))

def val(mode, name, r, col):
    row = runs.get((mode, name), {}).get(r)
    if row is None:
        return None
    if col in ("retr_pct", "drop_pct"):
        n, segs = row["retr" if col == "retr_pct" else "drops"], row["segs"]
        return None if n is None or not segs or row["tcp"] is None else 100.0 * n / segs
    v = row[col]
    if col in ("p50", "p99") and v is not None:
        b = runs.get((mode, "veth"), {}).get(r, {}).get(col)
        v = None if b is None else v - b
    return v

def median(mode, name, col):
    vals = [v for v in (val(mode, name, r, col) for r in rounds) if v is not None]
    return statistics.median(vals) if vals else None

def ratios(mode, ref, col):
    out = []
    for r in rounds:
        a, b = val(mode, "ovlyc", r, col), val(mode, ref, r, col)
        if a is not None and b:
            out.append(a / b)
    return out

def spread(rs):
    return "-" if not rs else "%.2f/%.2f/%.2f" % (min(rs), statistics.median(rs), max(rs))

def cell(v, pct=False):
    return "-" if v is None else ("%.2f" % v if pct else "%.0f" % v)

print("\n".join(l.rstrip("\n") for l in open(sys.argv[8])))
print("%d rounds; in each the order of the paths rotates and every path runs with the underlay's UDP segmentation"
      " on and off; each daemon on one core (%s cores)" % (len(rounds), sys.argv[2]))
fmt = "%-30s %7s %7s %7s %7s %15s %15s %15s"
rows = [("TCP one stream, Mbit/s", "tcp", False, True), ("TCP retransmits, % of segments", "retr_pct", True, False),
        ("b's UDP drops, % of segments", "drop_pct", True, False), ("UDP 64 B received, packets/s", "pps", False, True),
        ("added RTT p50 over veth, us", "p50", False, True), ("added RTT p99 over veth, us", "p99", False, True)]
for mode in ("on", "off"):
    print()
    print("underlay UDP segmentation %s%s" % (mode, " (veth and bridge carry a whole UDP-GSO run as one packet)" if mode == "on"
                                                   else " (every run cut into datagrams, as by a NIC without it); goals judged here"))
    print(fmt % ("measure (median of rounds)", "ovlyc", "wg-go", "OpenVPN", "OVPN-na",
                 "/wg min/med/max", "/OVPN", "/OVPN-noauth"))
    for label, col, pct, ratio in rows:
        print(fmt % ((label,) + tuple(cell(median(mode, n, col), pct) for n in ("ovlyc",) + tuple(r for r, _ in REFS)) +
                     tuple(spread(ratios(mode, r, col)) if ratio else "" for r, _ in REFS)))
    print("veth (median): TCP %s Mbit/s, retransmits %s %%, UDP %s packets/s, RTT p50/p99 %s/%s us" %
          (cell(median(mode, "veth", "tcp")), cell(median(mode, "veth", "retr_pct"), True), cell(median(mode, "veth", "pps")),
           cell(median(mode, "veth", "p50")), cell(median(mode, "veth", "p99"))))
print()
print("ratios are ovlyc over the reference per round: above 1 is better for throughput, worse for RTT;"
      " OVPN-na is OpenVPN with --auth none")
for f in (l.split() for l in open(sys.argv[7]) if l.strip()):
    print("FAILED: %s %s run of %s, underlay %s (left out of the medians and ratios)" %
          ("the counting" if f[0] == "count" else "round " + f[0], f[3] if f[0] != "count" else f[3], f[2], f[1]))

counts = {}
for line in open(sys.argv[6]):
    f = line.split()
    counts.setdefault((f[0], f[1]), []).append([None if v == "-" else float(v) for v in f[2:]])

def per(c, i):
    vals = [r[i] / r[2] for r in c if r[i] is not None and r[2]]
    return statistics.median(vals) if vals else None

print()
cf = "%-9s %-14s %14s %14s %16s %16s"
print("TCP runs per tunnel (median of the runs): per TCP segment of the connection (data and acknowledgements)")
print(cf % ("underlay", "daemon", "sender CPU us", "recv CPU us", "sender syscalls", "recv syscalls"))
spp = {}
f2 = lambda v: "-" if v is None else "%.2f" % v
for mode in ("on", "off"):
    for name in ("ovlyc", "wireguard-go", "openvpn", "openvpn-noauth"):
        c = counts.get((mode, name))
        if not c:
            continue
        spp[(mode, name)] = (per(c, 3), per(c, 4))
        print(cf % (mode, name, f2(per(c, 0)), f2(per(c, 1)), *map(f2, spp[(mode, name)])))

print()
for line in open(sys.argv[5]):
    r, load, busy = line.split()
    print("round %s: load average %s, machine busy %s%%" % (r, load, busy))
print("load average before %s, after %s; uptime: %s" % (sys.argv[3], sys.argv[4], sys.argv[9].strip()))

every = lambda rs: bool(rs) and len(rs) == len(rounds) and min(rs) >= 2.0
goals = []
for ref, short in REFS:
    rs = ratios("off", ref, "tcp")
    goals.append("TCP >= 2x %s in every round: %s (min %s)" % (short, "met" if every(rs) else "missed",
                                                                "%.2fx" % min(rs) if rs else "-"))
for mode in ("on", "off"):
    d = [val(mode, "ovlyc", r, "drop_pct") for r in rounds]
    d = [v for v in d if v is not None]
    goals.append("ovlyc's receiver drops < 1 %% with segmentation %s: %s (max %s %%)" %
                 (mode, "met" if d and len(d) == len(rounds) and max(d) < 1 else "missed", "%.2f" % max(d) if d else "-"))
ours = spp.get(("off", "ovlyc"), (None, None))
goals.append("syscalls per packet <= 0.5 (underlay off): %s (sender %s, receiver %s)" %
             ("met" if all(v is not None and v <= 0.5 for v in ours) else "missed", *map(f2, ours)))
print("goals (underlay segmentation off): " + "; ".join(goals))
PY
ovly_cleanup
