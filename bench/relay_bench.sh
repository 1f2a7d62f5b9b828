#!/usr/bin/env bash
# The relay service against `socat TCP-LISTEN:...,fork` on the loopback of
# one network namespace, by hand (not CI). In one run: iperf3 through each
# forwarder with 1, 8 and 64 parallel streams (a bounded number of bytes
# per run), then sessions per second (sequential connect, 16-byte echo,
# close) through each. Prints our figure, socat's and the ratio (ours over
# socat's; above 1 is better for both measures).
#   sudo bench/relay_bench.sh [bench_relay_fwd binary]   (default: build/bench/bench/bench_relay_fwd)
# Installs iperf3 and socat when they are missing.
set -uo pipefail
cd "$(dirname "$0")/.."
prog=${1:-build/bench/bench/bench_relay_fwd}
if [ ! -x "$prog" ]; then
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_BENCH=ON -DOVLY_TESTS=OFF >/dev/null &&
        cmake --build build/bench --target bench_relay_fwd >/dev/null || exit 2
    prog=build/bench/bench/bench_relay_fwd
fi
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
[ "$(id -u)" = 0 ] || { echo "run as root: network namespaces" >&2; exit 2; }
missing=()
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v socat >/dev/null || missing+=(socat)
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { echo "cannot install ${missing[*]}" >&2; exit 2; }
fi
PY=$(command -v python3) || { echo "python3 is needed to read iperf3's JSON" >&2; exit 2; }

NS=ovlyrelay$$
BYTES=${RELAY_BENCH_BYTES:-2G}      # per iperf3 run
SESSIONS=${RELAY_BENCH_SESSIONS:-5000}
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    ip netns del "$NS" 2>/dev/null
}
trap cleanup EXIT INT TERM
ip netns add "$NS" || exit 2
ip -n "$NS" link set lo up
inns() { ip netns exec "$NS" "$@"; }

# Targets: iperf3 on 5201, the echo server on 7000. Forwarders: the relay
# on 6001 (iperf3) and 6002 (echo), socat on 6101 and 6102.
# Started without the shell function, so that $! is the program itself.
bg() { ip netns exec "$NS" "$@" >/dev/null 2>&1 & pids+=($!); }
bg iperf3 -s -p 5201
bg "$prog" echo 7000
bg "$prog" relay 6001 5201
bg "$prog" relay 6002 7000
bg socat TCP-LISTEN:6101,bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:5201
bg socat TCP-LISTEN:6102,bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:7000
sleep 1

gbits() {  # PORT STREAMS
    inns iperf3 -c 127.0.0.1 -p "$1" -P "$2" -n "$BYTES" -J 2>/dev/null |
        "$PY" -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))' 2>/dev/null ||
        echo 0
}
ratio() { "$PY" -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b else 'n/a')" "$1" "$2"; }

printf '%-26s %12s %12s %7s\n' "measure" "relay" "socat" "ratio"
for p in 1 8 64; do
    ours=$(gbits 6001 "$p")
    ref=$(gbits 6101 "$p")
    printf '%-26s %12s %12s %7s\n' "iperf3 -P $p (Gbit/s)" "$ours" "$ref" "$(ratio "$ours" "$ref")"
done
ours=$(inns "$prog" sessions 6002 "$SESSIONS" || echo 0)
ref=$(inns "$prog" sessions 6102 "$SESSIONS" || echo 0)
printf '%-26s %12s %12s %7s\n' "sessions/s" "$ours" "$ref" "$(ratio "$ours" "$ref")"
