#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts ovlyc from its
# run directory (build/run, or $OVLY_RUN_DIR), in the foreground unless other
# arguments are given (for example ./run.sh -c for the console).
# ./run.sh demo [--no-console] builds the same way and runs the one-machine
# demo network of scripts/demo.sh instead (OVLY_DEMO_PROG: run it with that
# program, skipping installation and build).
set -euo pipefail
cd "$(dirname "$0")"
demo=
if [ "${1:-}" = demo ]; then
    shift
    # Refused before anything is installed or built.
    bash scripts/demo.sh --check
    [ -z "${OVLY_DEMO_PROG:-}" ] || exec bash scripts/demo.sh "$OVLY_DEMO_PROG" "$@"
    demo=1
fi
source scripts/deps.sh
ovly_install_deps

# Configured once; the build itself configures again when a CMake file
# changes, and an unchanged tree builds nothing.
if [ ! -f build/release/build.ninja ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_TESTS=OFF
fi
cmake --build build/release -j "$(nproc)"
[ -z "$demo" ] || exec bash scripts/demo.sh build/release/ovlyc "$@"

source scripts/run_dir.sh
run_dir=${OVLY_RUN_DIR:-build/run}
ovly_prepare_run_dir build/release/ovlyc "$run_dir"
cd "$run_dir"
# In the foreground the daemon says nothing until something happens, and
# what is typed goes nowhere: say where it runs and how to reach it.
if [ $# -eq 0 ]; then
    echo "ovlyc runs in the foreground in $run_dir (configuration in $run_dir/conf_dft); Ctrl-C stops it; ./run.sh -c runs it with its console instead"
fi
exec ./ovlyc "${@:--f}"
