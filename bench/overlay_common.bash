# Sourced by the overlay benchmarks: overlay_program [PATH] sets prog to the
# absolute path of the daemon to measure and root to the source tree, where
# it leaves the shell. A program named on the command line is the one
# measured: a wrong path must not quietly measure a fresh build instead;
# without one, build/bench/ovlyc is used, built when missing. Runs as root
# only: the benchmarks make namespaces and TUN devices.
overlay_program() {
    prog=${1:-}
    if [ -n "$prog" ]; then
        [ -x "$prog" ] || { echo "no program $prog" >&2; exit 2; }
        prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
    fi
    cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
    root=$(pwd)
    if [ -z "$prog" ]; then
        prog=$root/build/bench/ovlyc
        if [ ! -x "$prog" ]; then
            cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVLY_BENCH=ON -DOVLY_TESTS=OFF >/dev/null &&
                cmake --build build/bench --target ovlyc_bin >/dev/null || exit 2
        fi
    fi
    [ "$(id -u)" = 0 ] || { echo "run as root: namespaces, TUN devices" >&2; exit 2; }
}
