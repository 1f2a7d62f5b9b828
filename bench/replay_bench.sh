#!/usr/bin/env bash
# Replay of saved configuration: `ovlyc -c` started on a saved system file of
# 100,000 command lines (and quitting at the first prompt), minus the same
# start on an empty file, beside awk splitting the same file into lines and
# words, a floor for reading and tokenizing it. Rounds alternate the sides;
# the ratio is the median of the per-round ratios. Pin it for stable figures:
#   taskset -c 2 bench/replay_bench.sh [ovlyc binary] [rounds] [lines]
set -euo pipefail
cd "$(dirname "$0")/.."
prog=${1:-build/bench/ovlyc}
rounds=${2:-7}
lines=${3:-100000}
[ -x "$prog" ] || { echo "no program at $prog (build with -DOVLY_BENCH=ON in build/bench)" >&2; exit 2; }

scratch=$(mktemp -d /tmp/ovlyc_replay.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin/conf_dft/save/sys" "$scratch/launch"
cp "$prog" "$scratch/bin/ovlyc"
cfg=$scratch/bin/conf_dft/save/sys/config.cfg
big=$scratch/big.cfg
awk -v n="$lines" 'BEGIN {
    printf "config-view\r\n    sys-view\r\n"
    for (i = 0; i < n; i++) printf "        service demo%d.svc\r\n", i % 100
    printf "        quit\r\n    quit\r\n"
}' >"$big"
printf 'config-view\r\n    sys-view\r\n        quit\r\n    quit\r\n' >"$scratch/small.cfg"

_us() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}
_start() { (cd "$scratch/launch" && printf 'quit\n' | "$scratch/bin/ovlyc" -c); }
_ours() {
    cp "$1" "$cfg"
    _us _start
}
_ref() { _us awk '{ n += NF } END { print n }' "$big"; }

# The replay must apply the file: the last service line is what shows.
cp "$big" "$cfg"
shown=$(cd "$scratch/launch" && printf 'config-view\nsys-view\nshow this\n' |
        "$scratch/bin/ovlyc" -c 2>/dev/null || true)
case $shown in *"demo$(((lines - 1) % 100)).svc"*) ;; *) echo "the replay did not apply the file" >&2; exit 1 ;; esac

rm -f "$scratch/rows"
for ((i = 0; i < rounds; i++)); do
    full=$(_ours "$big")
    empty=$(_ours "$scratch/small.cfg")
    ref=$(_ref)
    echo "$((full - empty)) $ref" >>"$scratch/rows"
done
awk -v lines="$lines" '
    function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n++; o[n] = $1; r[n] = $2; q[n] = $1 / $2 }
    END {
        printf "%-40s %12s  %-32s %12s %7s\n", "ours", "ms", "reference", "ms", "ratio"
        printf "%-40s %12.1f  %-32s %12.1f %6.2fx\n", "replay of " lines " saved lines", median(o, n) / 1000,
               "awk: lines split into words", median(r, n) / 1000, median(q, n)
        printf "%-40s %12.0f ns/line\n", "", median(o, n) * 1000 / lines
        printf "(%d alternating rounds; ours = start on the file minus start on an empty one)\n", n
    }' "$scratch/rows"
