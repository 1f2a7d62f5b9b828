#!/usr/bin/env bash
# Start-up cost of `ovlyc -c` beside `openssl version`, a program that loads
# the same libraries and does nothing. Two figures: the time from the spawn
# to the first `user-view>` prompt (what a user waits for), and to the end
# of a session that only reads that prompt and quits; the reference's are
# the time to its one line of output and to its end. The clock runs in
# startup_spawn.py, which spawns each program itself and reads its output
# pipe directly: no shell, subshell or pipe through another process sits in
# the timed part. The daemon starts as a set-up router's does: its
# configuration (a host name) was saved by an earlier run, so the start
# changes nothing on disk. Rounds alternate the two so that a noisy
# neighbour hits both; the ratios are per round and reported as
# min/median/max. Also printed: the sync calls and the threads one such
# start makes (strace -f -c, on a separate run), and the load.
# Pin it for stable figures:
#   taskset -c 2 bench/startup_bench.sh [ovlyc binary] [rounds]
# Goal: the first prompt's median ratio at most 2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
prog=${1:-build/bench/ovlyc}
rounds=${2:-50}
[ -x "$prog" ] || { echo "no program at $prog (build with -DOVLY_BENCH=ON in build/bench)" >&2; exit 2; }
ref_prog=$(command -v openssl) || { echo "no openssl to compare with" >&2; exit 2; }

scratch=$(mktemp -d /tmp/ovlyc_startup.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/launch"
cp "$prog" "$scratch/bin/ovlyc"

# The first run makes the keys, the identity and the certificate and saves
# a host name; the prompt must appear, or the figure measures a failure.
out=$(cd "$scratch/launch" &&
    printf 'config-view\novlyc-view\nhostname bench\nquit\nquit\nsave\n' | "$scratch/bin/ovlyc" -c 2>&1 || true)
case $out in *"user-view>"*) ;; *) echo "ovlyc -c printed no prompt" >&2; exit 1 ;; esac

# spawn_rounds N: N rounds of both programs, one line "name first end" (us)
# per start.
spawn_rounds() {
    (cd "$scratch/launch" &&
        python3 "$here/startup_spawn.py" "$1" "user-view>" -- "$scratch/bin/ovlyc" -c -- "$ref_prog" version)
}
# A warm-up round, so that both programs start from the page cache.
spawn_rounds 1 >/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
spawn_rounds "$rounds" >"$scratch/times"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$scratch/times" <<'PY'
import statistics, sys
t = {"ours": [], "reference": []}
for line in open(sys.argv[1]):
    name, first, end = line.split()
    t[name].append((int(first), int(end)))
n = min(len(t["ours"]), len(t["reference"]))
print("%-30s %12s %12s   %s" % ("benchmark (medians)", "ovlyc -c", "openssl", "ratio min / median / max"))
meds = []
for i, label in ((0, "spawn to the first prompt"), (1, "spawn to the end")):
    o = [t["ours"][k][i] for k in range(n)]
    r = [t["reference"][k][i] for k in range(n)]
    q = sorted(a / b for a, b in zip(o, r))
    meds.append(statistics.median(q))
    print("%-30s %9.2f ms %9.2f ms   %5.2f / %5.2f / %5.2f" %
          (label, statistics.median(o) / 1000, statistics.median(r) / 1000, q[0], meds[-1], q[-1]))
print("reference: openssl version (to its line of output, to its end); %d rounds, the order alternating" % n)
print("goal: the first prompt's median ratio <= 2.00: %s" % ("met" if meds[0] <= 2 else "missed"))
PY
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
