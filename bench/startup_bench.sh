#!/usr/bin/env bash
# Start-up cost: the time from spawning `ovlyc -c` to the end of a session
# that only reads the first prompt and quits, beside `openssl version`, a
# program that loads the same libraries and does nothing. The daemon starts
# as a set-up router's does: its configuration (a host name) was saved by an
# earlier run, so the start changes nothing on disk. Rounds alternate the
# two so that a noisy neighbour hits both; the ratios are per round and
# reported as min/median/max. Also printed: the sync calls and the threads
# one such start makes (strace -f -c, on a separate run), and the load.
# Pin it for stable figures:
#   taskset -c 2 bench/startup_bench.sh [ovlyc binary] [rounds]
# Goal: the median ratio at most 2.
set -euo pipefail
cd "$(dirname "$0")/.."
prog=${1:-build/bench/ovlyc}
rounds=${2:-50}
[ -x "$prog" ] || { echo "no program at $prog (build with -DOVLY_BENCH=ON in build/bench)" >&2; exit 2; }

scratch=$(mktemp -d /tmp/ovlyc_startup.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/launch"
cp "$prog" "$scratch/bin/ovlyc"

# Microseconds that one run of the command takes.
_run_us() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}
_ours() { (cd "$scratch/launch" && printf 'quit\n' | "$scratch/bin/ovlyc" -c); }
_ref() { (cd "$scratch/launch" && printf 'quit\n' | openssl version); }

# The first run makes the keys, the identity and the certificate and saves
# a host name; the prompt must appear, or the figure measures a failure.
out=$(cd "$scratch/launch" &&
    printf 'config-view\novlyc-view\nhostname bench\nquit\nquit\nsave\n' | "$scratch/bin/ovlyc" -c 2>&1 || true)
case $out in *"user-view>"*) ;; *) echo "ovlyc -c printed no prompt" >&2; exit 1 ;; esac

_run_us _ours >/dev/null
_run_us _ref >/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ours=() ref=()
for ((i = 0; i < rounds; i++)); do
    if ((i % 2)); then
        ref+=("$(_run_us _ref)")
        ours+=("$(_run_us _ours)")
    else
        ours+=("$(_run_us _ours)")
        ref+=("$(_run_us _ref)")
    fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%s\n' "${ours[@]}" >"$scratch/ours"
printf '%s\n' "${ref[@]}" >"$scratch/ref"
paste "$scratch/ours" "$scratch/ref" | awk '
    function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n++; o[n] = $1; r[n] = $2; q[n] = $1 / $2 }
    END {
        med = median(q, n)
        printf "%-40s %12s %12s   %s\n", "benchmark (medians)", "ours", "reference", "ratio min / median / max"
        printf "%-40s %9.2f ms %9.2f ms   %5.2f / %5.2f / %5.2f\n", "start-up to first prompt and quit",
               median(o, n) / 1000, median(r, n) / 1000, q[1], med, q[n]
        printf "reference: openssl version; %d alternating rounds, ratios per round\n", n
        printf "goal: median ratio <= 2.00: %s\n", med <= 2 ? "met" : "missed"
    }'
echo "load average before $load_before, after $load_after"
if command -v strace >/dev/null; then
    (cd "$scratch/launch" && printf 'quit\n' |
        strace -f -c -e trace=fsync,fdatasync,sync_file_range,clone,clone3 -o "$scratch/trace" "$scratch/bin/ovlyc" -c >/dev/null 2>&1) || true
    # % time, seconds, usecs/call, calls, [errors,] syscall
    awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { c[$NF] = $4 }
         END { printf "one unchanged start: %d sync calls (fsync %d, fdatasync %d), %d threads started\n",
                      c["fsync"] + c["fdatasync"] + c["sync_file_range"], c["fsync"], c["fdatasync"], c["clone"] + c["clone3"] }' \
        "$scratch/trace"
fi
