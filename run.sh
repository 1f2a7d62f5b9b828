#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts ovlyc from its
# run directory (build/run, or $OVLY_RUN_DIR), in the foreground unless other
# arguments are given (for example ./run.sh -c for the console).
# ./run.sh demo [--no-console] builds the same way and runs the one-machine
# demo network of scripts/demo.sh instead (OVLY_DEMO_PROG: run it with that
# program, skipping installation and build; OVLY_RUN_PROG does the same for
# the daemon itself).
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
prog=${OVLY_RUN_PROG:-}
if [ -z "$prog" ]; then
    source scripts/deps.sh
    ovly_install_deps
    # Configured once; the build itself configures again when a CMake file
    # changes, and an unchanged tree builds nothing.
    if [ ! -f build/release/build.ninja ]; then
        cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_TESTS=OFF
    fi
    cmake --build build/release -j "$(nproc)"
    prog=build/release/ovlyc
fi
[ -z "$demo" ] || exec bash scripts/demo.sh "$prog" "$@"

source scripts/run_dir.sh
run_dir=${OVLY_RUN_DIR:-build/run}
ovly_prepare_run_dir "$prog" "$run_dir"
cd "$run_dir"
# In the foreground the daemon says nothing until something happens, and
# what is typed goes nowhere: say where it runs and how to reach it.
if [ $# -eq 0 ]; then
    echo "ovlyc runs in the foreground in $run_dir (configuration in $run_dir/conf_dft); Ctrl-C stops it; ./run.sh -c runs it with its console instead"
fi
if [ "${1:-}" = -d ]; then
    # The program's own -d forks away without a word, and every instance on
    # the machine has the same name. Started here in a session of its own,
    # with nothing on the terminal, it is the same daemon, and its pid is
    # known. (A background job of a script leads no process group, so
    # setsid execs the program in place: $! is the daemon's pid.)
    shift
    setsid ./ovlyc -f "$@" </dev/null >/dev/null 2>&1 &
    echo "ovlyc runs as a daemon in $run_dir, pid $! (configuration in $run_dir/conf_dft); kill $! stops it"
    exit 0
fi
exec ./ovlyc "${@:--f}"
