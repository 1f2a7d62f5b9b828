#!/usr/bin/env bash
# The web server beside three references, each a private instance with one
# worker, its own configuration and logs off, serving one 1 KB file on the
# loopback of a network namespace of its own: nginx as Debian configures it
# (sendfile on), nginx tuned for small files (open_file_cache, sendfile off)
# and lighttpd. Bounded wrk rounds (-t2 -c50 -d10s) in two modes, keep-alive
# and Connection: close, give requests per second and the 99th percentile
# latency; the order of the servers rotates from round to round and the
# ratios are taken per round (median, with min-max). Then 1,000 idle
# keep-alive connections are held inside the 10 s idle time-out, and the
# RSS growth per connection is printed for every server, with the kernel's
# socket buffers apart. A goals line closes the table: keep-alive and close
# mode at least 1.0x the tuned nginx, p99 at most 2x the tuned nginx's, at
# most 512 B per idle connection; each "met" or "missed" with its figure.
#
# Each server is pinned to one core and wrk to two others; the load average
# before and after the rounds is printed beside the figures, as the rounds
# share the machine with whatever else runs.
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
# OVLY_BENCH_SERVER_CORE and OVLY_BENCH_CLIENT_CORES choose other cores (taskset
# lists) on a machine whose first cores are busy.
core_srv=${OVLY_BENCH_SERVER_CORE:-$((ncpu > 1 ? 1 : 0))}
cores_wrk=${OVLY_BENCH_CLIENT_CORES:-$((ncpu > 3 ? 2 : 0))-$((ncpu > 3 ? 3 : ncpu - 1))}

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

# nginx: one process, no logs, its own paths; NAME PORT and the file
# serving lines.
nginx_conf() {
    local name=$1 port=$2 files=$3
    mkdir -p "$scratch/$name/tmp"
    cat >"$scratch/$name/nginx.conf" <<NGX
daemon off;
master_process off;
worker_processes 1;
pid $scratch/$name/nginx.pid;
error_log /dev/null crit;
events { worker_connections 4096; }
http {
    access_log off;
    $files
    keepalive_requests 100000000;
    keepalive_timeout 10s;
    client_body_temp_path $scratch/$name/tmp/body;
    proxy_temp_path $scratch/$name/tmp/proxy;
    fastcgi_temp_path $scratch/$name/tmp/fastcgi;
    uwsgi_temp_path $scratch/$name/tmp/uwsgi;
    scgi_temp_path $scratch/$name/tmp/scgi;
    types { text/plain txt; }
    server { listen 127.0.0.1:$port backlog=4096; root $scratch/www; }
}
NGX
    taskset -c "$core_srv" /usr/sbin/nginx -p "$scratch/$name" -c "$scratch/$name/nginx.conf" >/dev/null 2>&1 &
    pids+=($!)
    listening "$port"
}
nginx_conf nginx 18081 "sendfile on;"
ngx_pid=${pids[-1]}
# Descriptors and stats of the file kept open, its data read with pread.
nginx_conf nginx-tuned 18083 "sendfile off; open_file_cache max=1000 inactive=20s;"
tuned_pid=${pids[-1]}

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
server.listen-backlog = 4096
mimetype.assign = (".txt" => "text/plain")
LTP
taskset -c "$core_srv" /usr/sbin/lighttpd -D -f "$scratch/lighttpd.conf" >/dev/null 2>&1 &
pids+=($!)
ltp_pid=$!
listening 18082

for port in 18080 18081 18083 18082; do
    [ "$(curl -s "http://127.0.0.1:$port/a.txt" | wc -c)" = 1024 ] || { echo "port $port does not serve the file" >&2; exit 1; }
done

# round PORT MODE: "requests/s p99-ms" of one bounded wrk run; MODE close
# sends "Connection: close", so each request has a connection of its own.
round() {
    local hdr=()
    [ "$2" = close ] && hdr=(-H "Connection: close")
    taskset -c "$cores_wrk" wrk -t2 -c50 -d10s --latency "${hdr[@]}" "http://127.0.0.1:$1/a.txt" 2>/dev/null | awk '
        /^Requests\/sec:/ { rps = $2 }
        /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } p99 = v }
        END { printf "%.0f %.3f\n", rps, p99 }'
}
ports=(18080 18081 18083 18082)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Lines "round mode port requests/s p99-ms"; the order of the servers turns
# by one each round, so none always runs first or after the same one.
: >"$scratch/rounds"
for ((r = 0; r < rounds; r++)); do
    for mode in keep-alive close; do
        for ((i = 0; i < ${#ports[@]}; i++)); do
            port=${ports[$(((i + r) % ${#ports[@]}))]}
            echo "$r $mode $port $(round "$port" "$mode")" >>"$scratch/rounds"
        done
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

kill -0 "$ours_pid" 2>/dev/null || { echo "ovlyc ended under load: $(tail -5 "$scratch/ovlyc.out")" >&2; exit 1; }

# 1,000 idle keep-alive connections, each after one exchange: "bytes per
# connection of RSS, kernel socket pages, connections held" for PORT served
# by PID.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
sock_pages() { awk '/^TCP:/ { for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat; }
idle_cost() {
    local port=$1 pid=$2 before_rss before_sock after_rss after_sock held holder
    # The rounds' sockets finish closing first, or their buffers count: the
    # kernel's socket memory has stopped falling.
    local last=-1 now
    for i in $(seq 1 40); do
        sleep 0.5
        now=$(sock_pages)
        [ "$now" = "$last" ] && break
        last=$now
    done
    before_rss=$(rss_kb "$pid")
    before_sock=$(sock_pages)
    rm -f "$scratch/held"
    python3 - "$scratch/held" "$port" <<'PY' &
import socket, sys, time
# One at a time, each answered before the next.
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
read -r tuned_per_conn _ tuned_held < <(idle_cost 18083 "$tuned_pid")
read -r ltp_per_conn _ ltp_held < <(idle_cost 18082 "$ltp_pid")
page_kb=$(($(getconf PAGESIZE) / 1024))

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# col MODE PORT FIELD: that column of the server's rounds in MODE.
col() { awk -v m="$1" -v p="$2" -v f="$3" '$2 == m && $3 == p { print $f }' "$scratch/rounds"; }
# ratios MODE PORT FIELD: ours / the server's, one per round.
ratios() {
    awk -v m="$1" -v p="$2" -v f="$3" '
        $2 == m && $3 == 18080 { ours[$1] = $f }
        $2 == m && $3 == p { ref[$1] = $f }
        END { for (r in ours) if (ref[r] > 0) printf "%.4f\n", ours[r] / ref[r] }' "$scratch/rounds"
}
# spread MODE PORT FIELD: "median (min-max)" of the per-round ratios.
spread() {
    ratios "$@" | sort -g | awk '{ a[NR] = $1 } END {
        if (NR == 0) { print "-"; exit }
        m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
        printf "%.2f (%.2f-%.2f)\n", m, a[1], a[NR] }'
}
names=([18081]="nginx" [18083]="nginx tuned" [18082]="lighttpd")
printf '%-46s %10s %10s %19s\n' benchmark ours reference "ratio med (min-max)"
for mode in keep-alive close; do
    ours_rps=$(col "$mode" 18080 4 | median)
    ours_p99=$(col "$mode" 18080 5 | median)
    for port in 18081 18083 18082; do
        printf '%-46s %10s %10s %19s\n' "requests/s, 1 KB $mode (${names[$port]})" "$ours_rps" \
            "$(col "$mode" "$port" 4 | median)" "$(spread "$mode" "$port" 4)"
    done
    for port in 18081 18083 18082; do
        printf '%-46s %10s %10s %19s\n' "p99 latency ms, $mode (${names[$port]})" "$ours_p99" \
            "$(col "$mode" "$port" 5 | median)" "$(spread "$mode" "$port" 5)"
    done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0) ? "%.2f" : "-", a / b }'; }
printf '%-46s %10s %10s %19s\n' "RSS growth per idle connection, B (nginx)" "$per_conn" "$ngx_per_conn" "$(ratio "$per_conn" "$ngx_per_conn")"
printf '%-46s %10s %10s %19s\n' "RSS growth per idle connection, B (nginx tuned)" "$per_conn" "$tuned_per_conn" "$(ratio "$per_conn" "$tuned_per_conn")"
printf '%-46s %10s %10s %19s\n' "RSS growth per idle connection, B (lighttpd)" "$per_conn" "$ltp_per_conn" "$(ratio "$per_conn" "$ltp_per_conn")"
sock_per=$(awk -v d="$sock_delta" -v n="$held" -v p="$page_kb" 'BEGIN { printf "%.0f", d * p * 1024 / (n > 0 ? n : 1) }')
echo "($held idle connections held, nginx $ngx_held, nginx tuned $tuned_held, lighttpd $ltp_held; kernel socket buffers apart: $sock_delta pages, about $sock_per bytes per connection, both ends)"
echo "($rounds rounds of 10 s per server and mode; load average before $load_before, after $load_after on $ncpu cores: figures taken on a busy machine move with it)"

# The goals, each against the median of its per-round ratios.
goal() { # text value op limit
    if awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN { exit !((op == ">=") ? (v >= l) : (v <= l)) }'; then
        printf '%s %s: met' "$1" "$2"
    else
        printf '%s %s: missed' "$1" "$2"
    fi
}
# The median as the table rounds it, so that the goal and the table agree.
med() { ratios "$@" | median | awk '{ printf "%.2f", $1 }'; }
ka=$(med keep-alive 18083 4) cl=$(med close 18083 4) kp=$(med keep-alive 18083 5) cp=$(med close 18083 5)
echo "goals: $(goal "keep-alive >= 1.0x tuned nginx," "$ka" ">=" 1.0);" \
    "$(goal "close >= 1.0x tuned nginx," "$cl" ">=" 1.0);" \
    "$(goal "p99 keep-alive <= 2x tuned nginx's," "$kp" "<=" 2.0);" \
    "$(goal "p99 close <= 2x tuned nginx's," "$cp" "<=" 2.0);" \
    "$(goal "idle connection <= 512 B," "$per_conn" "<=" 512)"
