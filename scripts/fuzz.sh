#!/usr/bin/env bash
# scripts/fuzz.sh FUZZ_BUILD_DIR SECONDS: runs every fuzzer of the build for
# SECONDS each on its corpus (build/fuzz/corpus/<name>, seeded from
# fuzz/corpus/<name>), logging to FUZZ_BUILD_DIR/<name>.log. ./test.sh runs
# it through scripts/private_host.sh; the fuzzers stub every way to the
# host, and whether they did is checked here too: addresses, routes,
# firewall rules, the hosts file and the unit directory must read the same
# after each fuzzer as before the first, else that fuzzer is named. 0 when
# every fuzzer passed.
set -u
cd "$(dirname "$0")/.."
build=$1
seconds=$2
source scripts/host_state.sh

start=$(mktemp -d /tmp/ovly-fuzz-state.XXXXXX) || exit 1
trap 'rm -rf "$start"' EXIT
ovly_host_state "$start/before"
status=0
for f in "$build"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("fuzz/corpus/${name#fuzz_}")
    echo "Fuzzing $name for ${seconds}s"
    if ! "$f" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1; then
        tail -50 "$build/$name.log"
        echo "FAILED: $name"
        status=1
    fi
    rm -rf "$start/after"
    ovly_host_state "$start/after"
    if ! ovly_host_compare "$start/before" "$start/after"; then
        echo "FAILED: $name reached the system (see above)"
        status=1
        rm -rf "$start/before"
        mv "$start/after" "$start/before"
    fi
done
exit $status
