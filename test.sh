#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every
# test; then the ThreadSanitizer stress tests and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")"
# ./test.sh --target mipsel [ctest args]: the cross build under qemu instead.
case "${1:-}" in
    --target|--target=*)
        if [ "$1" = --target ]; then target=${2:-}; shift $(($# > 1 ? 2 : 1))
        else target=${1#--target=}; shift; fi
        case $target in
            mipsel) exec scripts/test-mipsel.sh "$@" ;;
            *) echo "error: unknown target '$target' (known: mipsel)" >&2; exit 2 ;;
        esac ;;
esac
source scripts/deps.sh
ovly_install_deps
ovly_install_deps "${OVLY_TEST_PACKAGES[@]}"

# Every C++ source follows .clang-format; a file that does not fails the run
# before anything is built, naming the file.
if [ -d .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
    mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
    if [ ${#sources[@]} -gt 0 ] && ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/ovly-format.$$; then
        grep -o '^[^:]*:[0-9]*:[0-9]*: error' /tmp/ovly-format.$$ | cut -d: -f1 | sort -u | sed 's/^/unformatted: /'
        rm -f /tmp/ovly-format.$$
        echo "error: run clang-format -i on the files above" >&2
        exit 1
    fi
    rm -f /tmp/ovly-format.$$
fi

jobs=$(nproc)
fuzz_seconds=${OVLY_FUZZ_SECONDS:-10}

# Warnings fail the host build; they are cheaper to mend where they appear.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DOVLY_SANITIZE="address;undefined" -DOVLY_TESTS=ON -DOVLY_BENCH=OFF -DOVLY_WERROR=ON
cmake --build build/test -j "$jobs"
# ./run.sh starts at once only when configuring an unchanged tree again
# leaves nothing to build.
cmake -S . -B build/test >/dev/null
if ! cmake --build build/test | grep -q '^ninja: no work to do'; then
    echo "error: a second configure of an unchanged tree rebuilds something" >&2
    exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300 || status=$?

if compgen -G "tests/tsan/*.cpp" >/dev/null; then
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DOVLY_SANITIZE=thread -DOVLY_TESTS=ON
    cmake --build build/tsan -j "$jobs" --target test_tsan
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan || status=1
fi

if compgen -G "fuzz/*.cpp" >/dev/null; then
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DOVLY_FUZZ=ON -DOVLY_TESTS=OFF
    cmake --build build/fuzz -j "$jobs"
    for f in build/fuzz/fuzz/fuzz_*; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        corpus="build/fuzz/corpus/$name"
        mkdir -p "$corpus"
        seeds=()
        [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("fuzz/corpus/${name#fuzz_}")
        echo "Fuzzing $name for ${fuzz_seconds}s"
        if ! "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" \
                >"build/fuzz/$name.log" 2>&1; then
            tail -50 "build/fuzz/$name.log"
            echo "FAILED: $name"
            status=1
        fi
    done
fi
exit $status
