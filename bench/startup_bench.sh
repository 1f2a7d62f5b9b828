#!/usr/bin/env bash
# Start-up cost: the time from spawning `ovlyc -c` to the end of a session
# that only reads the first prompt and quits, beside `openssl version`, a
# program that loads the same libraries and does nothing. Rounds alternate
# the two so that a noisy neighbour hits both; the ratio is the median of
# the per-round ratios. Pin it for stable figures:
#   taskset -c 2 bench/startup_bench.sh [ovlyc binary] [rounds]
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

# The first prompt must appear, or the figure measures a failure.
out=$(cd "$scratch/launch" && printf 'quit\n' | "$scratch/bin/ovlyc" -c 2>&1 || true)
case $out in *"user-view>"*) ;; *) echo "ovlyc -c printed no prompt" >&2; exit 1 ;; esac

_run_us _ours >/dev/null
_run_us _ref >/dev/null
ours=() ref=()
for ((i = 0; i < rounds; i++)); do
    ours+=("$(_run_us _ours)")
    ref+=("$(_run_us _ref)")
done
printf '%s\n' "${ours[@]}" >"$scratch/ours"
printf '%s\n' "${ref[@]}" >"$scratch/ref"
paste "$scratch/ours" "$scratch/ref" | awk '
    function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n++; o[n] = $1; r[n] = $2; q[n] = $1 / $2 }
    END {
        printf "%-44s %12s %12s %7s\n", "benchmark", "ours", "reference", "ratio"
        printf "%-44s %9.2f ms %9.2f ms %6.2fx\n", "start-up to first prompt and quit (median)",
               median(o, n) / 1000, median(r, n) / 1000, median(q, n)
        printf "reference: openssl version; %d alternating rounds, ratio = median of per-round ratios\n", n
    }'
