#!/usr/bin/env bash
# The web server beside nginx and lighttpd, each a private instance with one
# worker, its own configuration and logs off, serving one 1 KB file over
# keep-alive on the loopback of a network namespace of its own: bounded wrk
# rounds (-t2 -c50 -d10s) give requests per second and the 99th percentile
# latency, with the ratios ours/nginx and ours/lighttpd (the goal: at least
# 1.0 times nginx). Then 1,000 idle keep-alive connections are held inside
# the 10 s idle time-out, and the RSS growth per connection is printed for
# the daemon beside nginx (goal: at most 512 B), with the kernel's socket
# buffers apart. The gateway's connection bounds are raised for the load of
# one client address.
#
# Run by hand as root, never in CI. Missing wrk, nginx or lighttpd are
# installed with service start-up blocked; the system's services are never
# started or touched.
#   bench/web_bench.sh [ovlyc binary] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
prog=${1:-build/bench/ovlyc}
rounds=${2:-3}
prog=$(realpath "$prog" 2>/dev/null || echo "$prog")
[ -x "$prog" ] || {
    echo "no program at $prog (cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOVLY_BENCH=ON && cmake --build build/bench)" >&2
    exit 2
}
[ "$(id -u)" = 0 ] || { echo "needs root (a network namespace, apt-get)" >&2; exit 2; }

if [ "${OVLY_WEB_BENCH_NS:-}" != 1 ]; then
    missing=()
    command -v wrk >/dev/null || missing+=(wrk)
    [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
    [ -x /usr/sbin/lighttpd ] || missing+=(lighttpd)
    if [ ${#missing[@]} -gt 0 ]; then
        # Packages may not start their services while they install.
        made_policy=
        if [ ! -e /usr/sbin/policy-rc.d ]; then
            printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
            chmod 755 /usr/sbin/policy-rc.d
            made_policy=1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
            { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
        [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
    fi
    unshare -n true 2>/dev/null || { echo "no network namespace here" >&2; exit 2; }
    OVLY_WEB_BENCH_NS=1 exec unshare -n bash "$0" "$prog" "$rounds"
fi

ip link set lo up
ulimit -n 8192
scratch=$(mktemp -d /tmp/ovlyc_web_bench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

ncpu=$(nproc)
core_srv=$((ncpu > 1 ? 1 : 0))
cores_wrk=$((ncpu > 3 ? 2 : 0))-$((ncpu > 3 ? 3 : ncpu - 1))

mkdir -p "$scratch/www" "$scratch/bin/web" "$scratch/bin/conf_dft/save/ws" "$scratch/launch" "$scratch/tmp"
head -c 1024 /dev/zero | tr '\0' 'a' >"$scratch/www/a.txt"
cp "$scratch/www/a.txt" "$scratch/bin/web/a.txt"

listening() {
    local i
    for i in $(seq 1 200); do
        ss -Htln "sport = :$1" 2>/dev/null | grep -q . && return 0
        sleep 0.05
    done
    echo "port $1 does not listen" >&2
    return 1
}

# ours
cp "$prog" "$scratch/bin/ovlyc"
printf 'config-view\r\n    ws-view\r\n        gateway bench\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18080\r\n            limit connection 4096\r\n            limit connection per-address 4096\r\n            service enable\r\n            quit\r\n        service bench\r\n            bind gateway bench\r\n            quit\r\n        quit\r\n    quit\r\n' \
    >"$scratch/bin/conf_dft/save/ws/config.cfg"
(cd "$scratch/launch" && exec taskset -c "$core_srv" "$scratch/bin/ovlyc" -f >"$scratch/ovlyc.out" 2>&1) &
ours_pid=$!
pids+=("$ours_pid")
listening 18080

# nginx: one process, no logs, its own paths.
cat >"$scratch/nginx.conf" <<NGX
daemon off;
master_process off;
worker_processes 1;
pid $scratch/nginx.pid;
error_log /dev/null crit;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 100000000;
    keepalive_timeout 10s;
    client_body_temp_path $scratch/tmp/body;
    proxy_temp_path $scratch/tmp/proxy;
    fastcgi_temp_path $scratch/tmp/fastcgi;
    uwsgi_temp_path $scratch/tmp/uwsgi;
    scgi_temp_path $scratch/tmp/scgi;
    types { text/plain txt; }
    server { listen 127.0.0.1:18081; root $scratch/www; }
}
NGX
taskset -c "$core_srv" /usr/sbin/nginx -p "$scratch" -c "$scratch/nginx.conf" >/dev/null 2>&1 &
ngx_pid=$!
pids+=("$ngx_pid")
listening 18081

# lighttpd: one process, no logs.
cat >"$scratch/lighttpd.conf" <<LTP
server.document-root = "$scratch/www"
server.bind = "127.0.0.1"
server.port = 18082
server.pid-file = "$scratch/lighttpd.pid"
server.errorlog = "/dev/null"
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 10
server.max-fds = 8192
mimetype.assign = (".txt" => "text/plain")
LTP
taskset -c "$core_srv" /usr/sbin/lighttpd -D -f "$scratch/lighttpd.conf" >/dev/null 2>&1 &
pids+=($!)
listening 18082

for port in 18080 18081 18082; do
    [ "$(curl -s "http://127.0.0.1:$port/a.txt" | wc -c)" = 1024 ] || { echo "port $port does not serve the file" >&2; exit 1; }
done

# round PORT: "requests/s p99-ms" of one bounded wrk run.
round() {
    taskset -c "$cores_wrk" wrk -t2 -c50 -d10s --latency "http://127.0.0.1:$1/a.txt" 2>/dev/null | awk '
        /^Requests\/sec:/ { rps = $2 }
        /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } p99 = v }
        END { printf "%.0f %.3f\n", rps, p99 }'
}
: >"$scratch/rounds"
for ((r = 0; r < rounds; r++)); do
    for port in 18080 18081 18082; do echo "$port $(round $port)" >>"$scratch/rounds"; done
done

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
get() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$scratch/rounds" | median; }
ours_rps=$(get 18080 2) ngx_rps=$(get 18081 2) ltp_rps=$(get 18082 2)
ours_p99=$(get 18080 3) ngx_p99=$(get 18081 3) ltp_p99=$(get 18082 3)

kill -0 "$ours_pid" 2>/dev/null || { echo "ovlyc ended under load: $(tail -5 "$scratch/ovlyc.out")" >&2; exit 1; }

# 1,000 idle keep-alive connections, each after one exchange: "bytes per
# connection of RSS, kernel socket pages, connections held" for PORT served
# by PID.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
sock_pages() { awk '/^TCP:/ { for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat; }
idle_cost() {
    local port=$1 pid=$2 before_rss before_sock after_rss after_sock held holder
    # The rounds' sockets finish closing first, or their buffers count.
    sleep 1
    before_rss=$(rss_kb "$pid")
    before_sock=$(sock_pages)
    rm -f "$scratch/held"
    python3 - "$scratch/held" "$port" <<'PY' &
import socket, sys, time
# One at a time, each answered before the next: the listener's backlog is 5.
conns = []
for i in range(1000):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    except OSError as e:
        sys.exit("connection %d: %s" % (i, e))
    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: bench\r\n\r\n")
    got = b""
    while len(got) < 1024 or b"\r\n\r\n" not in got:
        d = s.recv(4096)
        if not d:
            sys.exit("connection %d closed" % i)
        got += d
    conns.append(s)
open(sys.argv[1], "w").write("held\n")
time.sleep(6)
PY
    holder=$!
    for i in $(seq 1 100); do [ -f "$scratch/held" ] && break; sleep 0.05; done
    [ -f "$scratch/held" ] || {
        echo "the idle connections to $port were not all answered; listening: $(ss -Htln | tr '\n' ' '); ovlyc: $(kill -0 "$ours_pid" 2>&1 && echo alive) $(tail -3 "$scratch/ovlyc.out")" >&2
        exit 1
    }
    sleep 0.5
    held=$(ss -Htn state established "sport = :$port" | wc -l)
    after_rss=$(rss_kb "$pid")
    after_sock=$(sock_pages)
    wait "$holder" || true
    awk -v a="$before_rss" -v b="$after_rss" -v n="$held" 'BEGIN { printf "%.0f ", (b - a) * 1024 / (n > 0 ? n : 1) }'
    echo "$((after_sock - before_sock)) $held"
}
read -r per_conn sock_delta held < <(idle_cost 18080 "$ours_pid")
read -r ngx_per_conn _ ngx_held < <(idle_cost 18081 "$ngx_pid")
page_kb=$(($(getconf PAGESIZE) / 1024))

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0) ? "%.2f" : "-", a / b }'; }
printf '%-44s %12s %12s %7s\n' benchmark ours reference ratio
printf '%-44s %12s %12s %7s\n' "requests/s, 1 KB keep-alive (nginx)" "$ours_rps" "$ngx_rps" "$(ratio "$ours_rps" "$ngx_rps")"
printf '%-44s %12s %12s %7s\n' "requests/s, 1 KB keep-alive (lighttpd)" "$ours_rps" "$ltp_rps" "$(ratio "$ours_rps" "$ltp_rps")"
printf '%-44s %12s %12s %7s\n' "p99 latency ms (nginx)" "$ours_p99" "$ngx_p99" "$(ratio "$ours_p99" "$ngx_p99")"
printf '%-44s %12s %12s %7s\n' "p99 latency ms (lighttpd)" "$ours_p99" "$ltp_p99" "$(ratio "$ours_p99" "$ltp_p99")"
printf '%-44s %12s %12s %7s\n' "RSS growth per idle connection, bytes (nginx)" "$per_conn" "$ngx_per_conn" "$(ratio "$per_conn" "$ngx_per_conn")"
printf '%-44s %12s %12s %7s\n' "RSS growth per idle connection, bytes (goal)" "$per_conn" 512 "$(ratio "$per_conn" 512)"
sock_per=$(awk -v d="$sock_delta" -v n="$held" -v p="$page_kb" 'BEGIN { printf "%.0f", d * p * 1024 / (n > 0 ? n : 1) }')
echo "($held connections held, nginx $ngx_held; kernel socket buffers apart: $sock_delta pages, about $sock_per bytes per connection, both ends)"
