#!/usr/bin/env bash
# A static file from the web center while a slow login check runs, beside
# the same file from the idle server: the password check runs on a thread
# of its own, so the first should take about as long as the second (goal: a
# ratio under 2). The slow account's bcrypt cost is 18 (seconds of work);
# each round starts a login for it, waits until the check thread is busy,
# then fetches the file, and alternates with a fetch while nothing is
# checked. Runs in a network namespace of its own, from a scratch directory.
#
# Run by hand as root, never in CI. Pin it for stable figures:
#   taskset -c 2,3 bench/web_pwcheck_bench.sh [ovlyc binary] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
prog=${1:-build/bench/ovlyc}
rounds=${2:-5}
prog=$(realpath "$prog" 2>/dev/null || echo "$prog")
[ -x "$prog" ] || { echo "no program at $prog (build with -DOVLY_BENCH=ON in build/bench)" >&2; exit 2; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 2; }
if [ "${OVLY_PWCHECK_BENCH_NS:-}" != 1 ]; then
    unshare -n true 2>/dev/null || { echo "no network namespace here (needs root)" >&2; exit 2; }
    OVLY_PWCHECK_BENCH_NS=1 exec unshare -n bash "$0" "$prog" "$rounds"
fi
ip link set lo up

scratch=$(mktemp -d /tmp/ovlyc_pwcheck_bench.XXXXXX)
daemon=
slow=
cleanup() {
    [ -z "$slow" ] || kill "$slow" 2>/dev/null || true
    [ -z "$daemon" ] || kill -KILL "$daemon" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

port=18094
save=$scratch/bin/conf_dft/save
web=$scratch/bin/conf_dft/plug/webcenter/web
mkdir -p "$save/ws" "$save/webcenter" "$save/localuser" "$web" "$scratch/launch"
cp "$prog" "$scratch/bin/ovlyc"
head -c 1024 /dev/zero | tr '\0' x >"$web/index.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' "$port" >"$save/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        need login\r\n        quit\r\n    quit\r\n' >"$save/webcenter/config.cfg"
printf 'config-view\r\n    localuser-view\r\n        local-user slow\r\n            password cipher %s\r\n            type web  \r\n            quit\r\n        quit\r\n    quit\r\n' \
    '$2b$18$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW' >"$save/localuser/config.cfg"

(cd "$scratch/launch" && exec "$scratch/bin/ovlyc" -f >"$scratch/daemon.out" 2>&1) &
daemon=$!
base=http://127.0.0.1:$port
for _ in $(seq 1 600); do
    curl -sf -o /dev/null "$base/index.htm" 2>/dev/null && break
    sleep 0.05
done
curl -sf -o /dev/null "$base/index.htm" || { echo "the web center does not answer" >&2; exit 1; }

ticks() {
    local t
    for t in /proc/"$daemon"/task/*; do
        [ "$(cat "$t/comm" 2>/dev/null)" = WsBcrypt ] || continue
        awk '{ print $14 + $15 }' "$t/stat"
        return 0
    done
    echo 0
}
# Microseconds for one fetch of the file.
fetch_us() { curl -sf -o /dev/null -w '%{time_total}\n' "$base/index.htm" | awk '{ printf "%d\n", $1 * 1000000 }'; }

ours=() ref=()
for ((i = 0; i < rounds; i++)); do
    ref+=("$(fetch_us)")
    t0=$(ticks)
    curl -s -o /dev/null --data 'UserName=slow&Password=pw' "$base/login.cgi" &
    slow=$!
    until [ $(($(ticks) - t0)) -ge 10 ]; do sleep 0.01; done
    ours+=("$(fetch_us)")
    kill -0 "$slow" 2>/dev/null || echo "round $i: the check ended before the fetch; raise the cost" >&2
    # The next round waits until this check is over.
    wait "$slow" || true
    slow=
done
printf '%s\n' "${ours[@]}" >"$scratch/ours"
printf '%s\n' "${ref[@]}" >"$scratch/ref"
paste "$scratch/ours" "$scratch/ref" | awk -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
    function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n++; o[n] = $1; r[n] = $2; q[n] = $1 / ($2 > 0 ? $2 : 1) }
    END {
        printf "%-44s %12s %12s %7s\n", "benchmark", "ours", "reference", "ratio"
        printf "%-44s %9.2f ms %9.2f ms %6.2fx\n", "1 KB static file during a login check", median(o, n) / 1000,
               median(r, n) / 1000, median(q, n)
        printf "reference: the same file from the idle server; %d alternating rounds, median of per-round ratios; load %s\n",
               n, load
    }'
