#!/usr/bin/env bash
# Prints bench_aes_bench's table (ours beside the library's update loop in
# the same process), then our per-packet time at 1392 bytes beside
# `openssl speed -evp aes-256-cbc` for 1392-byte blocks, both directions.
# Pin it for stable figures: taskset -c N bench/aes_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/bench}
if [ ! -x "$dir/bench/bench_aes_bench" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_BENCH=ON -DOVLY_TESTS=OFF >/dev/null
    cmake --build "$dir" --target bench_aes_bench >/dev/null
fi

table=$("$dir/bench/bench_aes_bench" 2>/dev/null)
echo "$table"

# openssl speed prints "aes-256-cbc ... <1000s of bytes per second>k" for the
# one block size asked for.
_speed() {
    openssl speed -evp aes-256-cbc -bytes 1392 -seconds 2 "$@" 2>/dev/null |
        awk '/^(aes-256-cbc|AES-256-CBC)/ {v=$NF; sub(/k$/, "", v); print v * 1000}'
}
enc=$(_speed)
dec=$(_speed -decrypt)
ours_enc=$(echo "$table" | awk '/encrypt 1380->1392 B/ {print $(NF-6)}' | head -n1)
ours_dec=$(echo "$table" | awk '/decrypt 1392 B/ {print $(NF-6)}' | head -n1)
awk -v oe="$ours_enc" -v od="$ours_dec" -v le="$enc" -v ld="$dec" 'BEGIN {
    re = 1392e9 / le; rd = 1392e9 / ld
    printf "%-34s %10s  %-40s %10s %7s\n", "ours (per packet)", "ns/op", "reference", "ns/op", "ratio"
    printf "%-34s %10.1f  %-40s %10.1f %6.2fx\n", "encrypt 1380->1392 B", oe, "openssl speed -evp aes-256-cbc 1392 B", re, oe / re
    printf "%-34s %10.1f  %-40s %10.1f %6.2fx\n", "decrypt 1392 B", od, "openssl speed -evp ... -decrypt 1392 B", rd, od / rd
}'
