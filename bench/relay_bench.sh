#!/usr/bin/env bash
# The relay service against two plain TCP forwarders on the loopback of one
# network namespace, by hand (not CI): socat (`TCP-LISTEN:...,fork`, a
# process per connection) and nginx's stream proxy (one worker process that
# does not fork per connection). Every forwarder is pinned to the same core;
# the traffic tools run on other cores. Rounds alternate the order of the
# forwarders so that a noisy neighbour hits each of them alike.
#   - throughput: iperf3 with 1 stream in every round (a bounded number of
#     bytes per run); 8 and 64 streams once;
#   - sessions per second: sequential connect, 16-byte echo, close;
#   - system calls per 8 KiB chunk of one stream (strace -c -f on a separate
#     run, whose own slowness does not enter the figures above), among them
#     the relay's epoll_ctl calls, which a free-flowing stream should not need.
# Ratios are ours over the reference's, per round, reported as
# min/median/max; above 1 is better for both measures. The load average is
# printed beside the figures: on a shared machine they are only as quiet as
# the other cores let them be.
#   sudo bench/relay_bench.sh [bench_relay_fwd binary]   (default: build/bench/bench/bench_relay_fwd)
#   RELAY_BENCH_ROUNDS (5), RELAY_BENCH_BYTES (1G per iperf3 run),
#   RELAY_BENCH_SESSIONS (3000 per run), RELAY_BENCH_CORE (2: the forwarders' core)
# Installs iperf3, socat, strace and nginx's stream module when missing.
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
NGX_STREAM=/usr/lib/nginx/modules/ngx_stream_module.so
missing=()
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v socat >/dev/null || missing+=(socat)
command -v strace >/dev/null || missing+=(strace)
command -v nginx >/dev/null || missing+=(nginx)
[ -f "$NGX_STREAM" ] || missing+=(libnginx-mod-stream)
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { echo "cannot install ${missing[*]}" >&2; exit 2; }
fi
PY=$(command -v python3) || { echo "python3 is needed to read iperf3's JSON" >&2; exit 2; }

NS=ovlyrelay$$
ROUNDS=${RELAY_BENCH_ROUNDS:-5}
BYTES=${RELAY_BENCH_BYTES:-1G}
SESSIONS=${RELAY_BENCH_SESSIONS:-3000}
CORE=${RELAY_BENCH_CORE:-2}
# The traffic tools stay off the forwarders' core.
TOOLS=$("$PY" -c 'import os,sys; c=int(sys.argv[1]); print(",".join(str(i) for i in sorted(os.sched_getaffinity(0)) if i != c))' "$CORE")
scratch=$(mktemp -d /tmp/ovly_relay_bench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    ip netns del "$NS" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
ip netns add "$NS" || exit 2
ip -n "$NS" link set lo up
inns() { ip netns exec "$NS" taskset -c "$TOOLS" "$@"; }

# Targets: iperf3 on 5201, the echo server on 7000. Forwarders of iperf3 /
# echo: the relay on 6001/6002, socat on 6101/6102, nginx on 6201/6202.
cat >"$scratch/nginx.conf" <<EOF
load_module $NGX_STREAM;
worker_processes 1;
daemon off;
master_process off;
pid $scratch/nginx.pid;
error_log $scratch/nginx.err;
events { worker_connections 4096; }
stream {
    server { listen 127.0.0.1:6201; proxy_pass 127.0.0.1:5201; }
    server { listen 127.0.0.1:6202; proxy_pass 127.0.0.1:7000; }
}
EOF
# Started without the shell function, so that $! is the program itself.
bg() { ip netns exec "$NS" "$@" >/dev/null 2>&1 & pids+=($!); }
bg taskset -c "$TOOLS" iperf3 -s -p 5201
bg taskset -c "$TOOLS" "$prog" echo 7000
bg taskset -c "$CORE" "$prog" relay 6001 5201
relay_pid=$!
bg taskset -c "$CORE" "$prog" relay 6002 7000
bg taskset -c "$CORE" socat TCP-LISTEN:6101,bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:5201
socat_pid=$!
bg taskset -c "$CORE" socat TCP-LISTEN:6102,bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:7000
bg taskset -c "$CORE" nginx -c "$scratch/nginx.conf" -e "$scratch/nginx.err"
nginx_pid=$!
listening() { ip netns exec "$NS" ss -Hltn | grep -c -E ':(5201|7000|6001|6002|6101|6102|6201|6202) '; }
for _ in $(seq 100); do [ "$(listening)" -ge 8 ] && break; sleep 0.1; done
[ "$(listening)" -ge 8 ] || { echo "not every forwarder listens:" >&2; ip netns exec "$NS" ss -ltn >&2; exit 1; }

gbits() {  # PORT STREAMS BYTES
    inns iperf3 -c 127.0.0.1 -p "$1" -P "$2" -n "$3" -J 2>/dev/null |
        "$PY" -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))' 2>/dev/null ||
        echo 0
}
sessions() { inns "$prog" sessions "$1" "$SESSIONS" 2>/dev/null || echo 0; }
# ROW LABEL OURS-LIST REF-LIST: medians of both and min/median/max of the per-round ratios.
summary() {
    "$PY" - "$@" <<'EOF'
import statistics, sys
label, ours, ref = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
r = sorted(a / b for a, b in zip(ours, ref) if b)
if not r:
    print("%-34s %10s %10s  %s" % (label, "-", "-", "no figures")); sys.exit()
print("%-34s %10.2f %10.2f  %5.2f / %5.2f / %5.2f" % (label, statistics.median(ours), statistics.median(ref), r[0], statistics.median(r), r[-1]))
EOF
}

echo "forwarders on core $CORE, traffic tools on $TOOLS; $ROUNDS rounds of $BYTES (1 stream) and $SESSIONS sessions each"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
o_tp="" s_tp="" n_tp="" o_ss="" s_ss="" n_ss=""
for ((i = 0; i < ROUNDS; i++)); do
    # The order rotates: each forwarder runs first, second and third in turn.
    order=(relay socat nginx)
    order=("${order[@]:$((i % 3))}" "${order[@]:0:$((i % 3))}")
    for f in "${order[@]}"; do
        case $f in
        relay) o_tp+=" $(gbits 6001 1 "$BYTES")" o_ss+=" $(sessions 6002)" ;;
        socat) s_tp+=" $(gbits 6101 1 "$BYTES")" s_ss+=" $(sessions 6102)" ;;
        nginx) n_tp+=" $(gbits 6201 1 "$BYTES")" n_ss+=" $(sessions 6202)" ;;
        esac
    done
    echo "round $((i + 1)) (${order[*]}): Gbit/s relay/socat/nginx$(echo "$o_tp" | awk '{print " " $NF}')$(echo "$s_tp" | awk '{print " " $NF}')$(echo "$n_tp" | awk '{print " " $NF}');" \
        "sessions/s$(echo "$o_ss" | awk '{print " " $NF}')$(echo "$s_ss" | awk '{print " " $NF}')$(echo "$n_ss" | awk '{print " " $NF}')"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%-34s %10s %10s  %s\n' "measure (medians)" "relay" "reference" "ratio min / median / max"
summary "1 stream Gbit/s vs socat" "$o_tp" "$s_tp"
summary "1 stream Gbit/s vs nginx stream" "$o_tp" "$n_tp"
summary "sessions/s vs socat (fork)" "$o_ss" "$s_ss"
summary "sessions/s vs nginx (no fork)" "$o_ss" "$n_ss"
for p in 8 64; do
    o=$(gbits 6001 "$p" "$BYTES") s=$(gbits 6101 "$p" "$BYTES") n=$(gbits 6201 "$p" "$BYTES")
    summary "$p streams Gbit/s vs socat (once)" "$o" "$s"
    summary "$p streams Gbit/s vs nginx (once)" "$o" "$n"
done

# System calls of one stream, counted on a separate run of 256 MiB.
TRACE_BYTES=256M
CHUNKS=$((256 * 1024 / 8))
traced() {  # PID PORT NAME
    strace -f -c -o "$scratch/$3.strace" -p "$1" 2>/dev/null &
    local st=$!
    # Attached once the process shows a tracer.
    for _ in $(seq 50); do grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$1/status" && break; sleep 0.1; done
    gbits "$2" 1 "$TRACE_BYTES" >/dev/null
    kill -INT "$st" 2>/dev/null
    wait "$st" 2>/dev/null
    awk -v n="$CHUNKS" -v name="$3" '
        # % time, seconds, usecs/call, calls, [errors,] syscall
        $1 ~ /^[0-9.]+$/ && NF >= 5 { calls[$NF] = $4 }
        END {
            total = 0; line = ""
            for (c in calls) if (c != "total") { total += calls[c]; if (calls[c] / n >= 0.05) line = line sprintf(" %s %.2f", c, calls[c] / n) }
            printf "%-8s %6.2f system calls per 8 KiB chunk, epoll_ctl %.2f;%s\n", name, total / n, calls["epoll_ctl"] / n, line
        }' "$scratch/$3.strace"
}
echo
echo "one stream of 256 MiB under strace -c -f (per 8 KiB chunk; both buffers are 8 KiB, nginx's 16 KiB):"
traced "$relay_pid" 6001 relay
traced "$socat_pid" 6101 socat
traced "$nginx_pid" 6201 nginx
"$PY" - "$o_tp" "$s_tp" <<'EOF'
import sys
r = [float(a) / float(b) for a, b in zip(sys.argv[1].split(), sys.argv[2].split()) if float(b)]
print("goal: 1 stream >= 1.00x socat in every round, pinned to one core: %s" % ("met" if r and min(r) >= 1 else "missed"))
EOF
