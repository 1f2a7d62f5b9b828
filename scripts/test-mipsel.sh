#!/usr/bin/env bash
# Cross-builds the libraries, the program and the unit tests for 32-bit MIPS
# little endian and runs the tests under qemu-mipsel.
#
#   scripts/test-mipsel.sh [ctest arguments...]     (or ./test.sh --target mipsel ...)
#
# Installs what is missing: Debian's g++-mipsel-linux-gnu and qemu-user on the
# host, and the mipsel OpenSSL, PCRE and cJSON -dev packages. Those are fetched
# with `apt-get download` and unpacked into build/mipsel/sysroot rather than
# installed as multiarch packages: a multiarch install needs the host's amd64
# libraries at the very same version, and where the archive's mipsel build
# lags (OpenSSL often does) apt would have to replace the host's own. The host's
# packages are never removed or upgraded here; the script stops instead.
# GoogleTest is built for the target from Debian's source package (googletest).
#
# Environment: OVLY_JOBS (default nproc), OVLY_MIPSEL_LABEL_EXCLUDE (ctest -LE
# regex, default: the whole-program tests, which run host scripts).
set -euo pipefail
cd "$(dirname "$0")/.."

triple=mipsel-linux-gnu
jobs=${OVLY_JOBS:-$(nproc)}
out=build/mipsel
sysroot=$PWD/$out/sysroot
toolchain=$PWD/cmake/mipsel-linux-gnu.cmake
exclude=${OVLY_MIPSEL_LABEL_EXCLUDE:-^e2e$}
host_packages=(cmake ninja-build pkg-config g++-mipsel-linux-gnu googletest)
target_packages=(libssl-dev libssl3 libpcre3-dev libpcre3 libcjson-dev libcjson1)

t_start=$(date +%s)
phase() { printf '\n== %s\n' "$*"; }
now() { date +%s; }

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: $1 and not root" >&2
        exit 1
    fi
}

apt_updated=0
apt_update_once() {
    [ "$apt_updated" -eq 1 ] && return 0
    need_root "package lists to refresh"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt_updated=1
}

# Installs host packages only when apt would add new ones: a plan that removes
# or upgrades anything already installed is shown and refused.
apt_install_new_only() {
    local plan
    plan=$(apt-get -s install --no-install-recommends "$@" 2>&1) || { echo "$plan" >&2; return 1; }
    if grep -E '^Remv |^Inst [^ ]+ \[' <<<"$plan" >&2; then
        echo "error: installing $* would remove or replace the packages above;" \
             "install them by hand if that is wanted" >&2
        return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
        install -y -qq --no-install-recommends "$@"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Lets apt fetch the mipsel package lists; the next update reads them.
enable_mipsel() {
    dpkg --print-foreign-architectures | grep -qx mipsel && return 0
    need_root "the mipsel architecture is not enabled"
    dpkg --add-architecture mipsel
}

install_host() {
    local missing=() p
    for p in "${host_packages[@]}"; do installed "$p" || missing+=("$p"); done
    command -v qemu-mipsel >/dev/null || command -v qemu-mipsel-static >/dev/null || missing+=(qemu-user)
    [ ${#missing[@]} -eq 0 ] && return 0
    need_root "missing packages: ${missing[*]}"
    echo "Installing: ${missing[*]}"
    apt_update_once
    apt_install_new_only "${missing[@]}"
}

# The target's libraries, unpacked into the sysroot; redone when the archive's
# versions change.
install_target() {
    local p v want=() names=()
    for p in "${target_packages[@]}"; do names+=("$p:mipsel"); done
    candidates() {
        apt-cache policy "${names[@]}" 2>/dev/null |
            awk '/^[^ ]/ {name=$1; sub(/:mipsel:$/, "", name)} /Candidate:/ {print name "=" $2}'
    }
    local found
    found=$(candidates)
    if grep -q '=(none)' <<<"$found" || [ "$(wc -l <<<"$found")" -ne ${#names[@]} ]; then
        apt_update_once
        found=$(candidates)
    fi
    for p in "${target_packages[@]}"; do
        v=$(grep -m1 "^$p=" <<<"$found" | cut -d= -f2 || true)
        [ -n "$v" ] && [ "$v" != "(none)" ] || { echo "error: no mipsel package $p" >&2; exit 1; }
        want+=("$p=$v")
    done
    local stamp=$sysroot/.packages
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${want[*]}" ]; then
        return 0
    fi
    rm -rf "$sysroot" "$out/debs" "$out/googletest"
    mkdir -p "$sysroot" "$out/debs"
    local pkgs=()
    for p in "${want[@]}"; do pkgs+=("${p%%=*}:mipsel=${p#*=}"); done
    (cd "$out/debs" && apt-get -o APT::Sandbox::User=root download -qq "${pkgs[@]}")
    local deb
    for deb in "$out"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
    # Some runtime libraries still live in /lib: merge it into /usr/lib as a
    # merged-/usr system does, so that the one run path the build records
    # (the -dev links' directory) finds them.
    if [ -d "$sysroot/lib" ] && [ ! -L "$sysroot/lib" ]; then
        mkdir -p "$sysroot/usr/lib"
        cp -a "$sysroot/lib/." "$sysroot/usr/lib/"
        rm -rf "$sysroot/lib"
        ln -s usr/lib "$sysroot/lib"
    fi
    # Debian's -dev links are relative; keep any absolute one inside the tree.
    local link target
    while IFS= read -r link; do
        target=$(readlink "$link")
        case $target in /*) ln -sfnr "$sysroot$target" "$link" ;; esac
    done < <(find "$sysroot" -type l)
    echo "${want[*]}" >"$stamp"
}

build_googletest() {
    local ver stamp=$sysroot/.googletest
    # Rebuilt when the package or the toolchain file (its flags) changes.
    ver="$(dpkg-query -W -f='${Version}' googletest) $(sha1sum <"$toolchain" | cut -c1-12)"
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$ver" ] && return 0
    cmake -S /usr/src/googletest -B "$out/googletest" -G Ninja \
          -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DOVLY_MIPSEL_SYSROOT="$sysroot" \
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
          -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
    cmake --build "$out/googletest" -j "$jobs"
    DESTDIR=$sysroot cmake --install "$out/googletest" >/dev/null
    echo "$ver" >"$stamp"
}

phase "Installing the cross toolchain, qemu and the target's libraries"
enable_mipsel
install_host
install_target
t_installed=$(now)

phase "Building GoogleTest for $triple"
build_googletest
t_gtest=$(now)

phase "Cross-building the libraries, the program and the unit tests"
# Optimised like the release build, which can expose alignment and aliasing
# faults that -O0 hides; assertions stay on.
cmake -S . -B "$out/test" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DOVLY_MIPSEL_SYSROOT="$sysroot" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2" \
      -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/warnlog.sh" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/warnlog.sh" \
      -DOVLY_SANITIZE= -DOVLY_TESTS=ON -DOVLY_BENCH=OFF -DOVLY_FUZZ=OFF >/dev/null
status=0
cmake --build "$out/test" -j "$jobs" || status=$?
[ "$status" -eq 0 ] || { echo "FAILED: the cross build"; exit 1; }
# Every object's compiler output, also of those an incremental build kept.
find "$out/test" -name '*.warn' -print0 | sort -z | xargs -0 -r cat >"$out/warnings.log"
warnings=$(grep -c 'warning:' "$out/warnings.log" || true)
t_built=$(now)

phase "Running the unit tests under qemu-mipsel"
# Every test program runs through CMAKE_CROSSCOMPILING_EMULATOR, test listing
# included.
qemu=$(command -v qemu-mipsel || command -v qemu-mipsel-static)
# In a directory of its own: start-up keeps files relative to where it starts.
smoke=$(mktemp -d "$PWD/$out/smoke.XXXXXX")
if ! (cd "$smoke" && "$qemu" -L "/usr/$triple" "$OLDPWD/$out/test/ovlyc" -h >/dev/null); then
    echo "FAILED: ovlyc -h under qemu-mipsel"
    status=1
fi
rm -rf "$smoke"
# Tests that would exec the test program again (threadsafe death tests) skip
# themselves when OVLY_TEST_EMULATOR is set: qemu-user cannot exec a target
# program without a binfmt handler, and this script registers none.
OVLY_TEST_EMULATOR=qemu-mipsel ctest --test-dir "$out/test" --output-on-failure -j "$jobs" --timeout 600 \
      -LE "$exclude" "$@" || status=1
t_end=$(now)

echo
echo "mipsel run: install $((t_installed - t_start))s, googletest $((t_gtest - t_installed))s," \
     "build $((t_built - t_gtest))s, tests $((t_end - t_built))s, total $((t_end - t_start))s"
if [ "$warnings" -ne 0 ]; then
    echo "FAILED: the cross build printed $warnings warnings (see $out/warnings.log)"
    status=1
fi
exit $status
