#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every
# test; then the ThreadSanitizer run (the stress tests, the transport's, the
# overlay's, the web server's and the applications' suites) and a short run
# of each fuzzer. None of it may change this machine: it all runs in a
# private network and mount namespace, and the machine's network, firewall,
# hosts file and unit directory are compared before and after.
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

# Nothing the tests do may change this machine: its addresses, routes,
# firewall rules, hosts file and unit directory are recorded now and must
# read the same at the end, else the run fails naming what changed.
source scripts/host_state.sh
host_record=$(mktemp -d /tmp/ovly-host-state.XXXXXX)
trap 'rm -rf "$host_record"' EXIT
ovly_host_state "$host_record/before"

# The tests and the fuzzers run in a network and mount namespace of their
# own (scripts/private_host.sh); tests that make namespaces of their own
# make them inside it. Where namespaces are refused nothing runs, saying why.
private=(bash scripts/private_host.sh)
if ! private_refused=$("${private[@]}" true 2>&1); then
    echo "$private_refused"
    echo "Skipping the tests, the ThreadSanitizer tests and the fuzzers: they need a private network and mount namespace"
    private=()
fi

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
# How many tests run at once: one per core unless OVLY_TEST_JOBS says
# otherwise (more than the cores shows whether the tests hold on a busy
# machine).
test_jobs=${OVLY_TEST_JOBS:-$jobs}
case $test_jobs in
    '' | *[!0-9]* | 0) echo "error: OVLY_TEST_JOBS='$test_jobs' is not a positive number of tests" >&2; exit 2 ;;
esac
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
if [ ${#private[@]} -gt 0 ]; then
    "${private[@]}" ctest --test-dir build/test --output-on-failure -j "$test_jobs" --timeout 300 || status=$?
fi

if [ ${#private[@]} -gt 0 ] && compgen -G "tests/tsan/*.cpp" >/dev/null; then
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DOVLY_SANITIZE=thread -DOVLY_TESTS=ON
    cmake --build build/tsan -j "$jobs" --target test_tsan test_transport test_ovlyc test_web test_apps
    TSAN_OPTIONS=halt_on_error=1 "${private[@]}" ctest --test-dir build/tsan --output-on-failure -j "$test_jobs" -L tsan || status=1
fi

if [ ${#private[@]} -gt 0 ] && compgen -G "fuzz/*.cpp" >/dev/null; then
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DOVLY_FUZZ=ON -DOVLY_TESTS=OFF
    cmake --build build/fuzz -j "$jobs"
    "${private[@]}" bash scripts/fuzz.sh build/fuzz "$fuzz_seconds" || status=1
fi

ovly_host_state "$host_record/after"
ovly_host_compare "$host_record/before" "$host_record/after" || status=1
exit $status
