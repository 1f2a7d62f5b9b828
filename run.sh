#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts ovlyc from its
# run directory (build/run, or $OVLY_RUN_DIR), in the foreground unless other
# arguments are given (for example ./run.sh -c for the console).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ovly_install_deps

# Configured once; the build itself configures again when a CMake file
# changes, and an unchanged tree builds nothing.
if [ ! -f build/release/build.ninja ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_TESTS=OFF
fi
cmake --build build/release -j "$(nproc)"

# The daemon keeps its work directory (conf_dft/: saved configuration, keys)
# next to its executable and reads config.ini and process.index from where it
# is launched: a run directory of its own holds all of it, and survives
# rebuilds. The copy goes in by rename so a running daemon keeps its file.
run_dir=${OVLY_RUN_DIR:-build/run}
mkdir -p "$run_dir"
cp build/release/ovlyc "$run_dir/.ovlyc.new"
mv -f "$run_dir/.ovlyc.new" "$run_dir/ovlyc"
cd "$run_dir"
exec ./ovlyc "${@:--f}"
