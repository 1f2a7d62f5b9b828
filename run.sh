#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts ovlyc in the
# foreground with its work directory under build/release.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ovly_install_deps

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_TESTS=OFF
cmake --build build/release -j "$(nproc)"
cd build/release
exec ./ovlyc "${@:--f}"
