#!/usr/bin/env bash
# Prints the per-packet AES-256-CBC rate of bench_aes_bench beside the
# library's own rate for 1024-byte blocks (`openssl speed -evp`), and their
# ratio. Usage: bench/aes_bench.sh [build dir, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/bench}
if [ ! -x "$dir/bench/bench_aes_bench" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_BENCH=ON -DOVLY_TESTS=OFF >/dev/null
    cmake --build "$dir" --target bench_aes_bench >/dev/null
fi

ours=$("$dir/bench/bench_aes_bench" --benchmark_filter=Encrypt --benchmark_min_time=2 \
        --benchmark_format=csv 2>/dev/null |
      awk -F, '/^name,/ {for (i = 1; i <= NF; i++) if ($i == "bytes_per_second") c = i}
               /Encrypt/ && c {print $c}')
# openssl speed prints "aes-256-cbc  <bytes/s in 1000s for 1024-byte blocks>k".
lib=$(openssl speed -evp aes-256-cbc -bytes 1024 -seconds 2 2>/dev/null |
      awk '/^(aes-256-cbc|AES-256-CBC)/ {v=$NF; sub(/k$/, "", v); print v * 1000}')

awk -v o="$ours" -v l="$lib" 'BEGIN {
    printf "in-place AES-256-CBC, 1380-byte packet per call: %8.1f MB/s\n", o / 1e6
    printf "openssl speed -evp aes-256-cbc, 1024-byte blocks: %8.1f MB/s\n", l / 1e6
    printf "ratio: %.0f%%\n", 100 * o / l
}'
