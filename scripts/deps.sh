# Sourced by run.sh and test.sh: installs the Debian packages the build needs.
# What the release build, the program and ./run.sh demo need: the compiler
# and libraries, the tools the daemon runs (ip, iptables), and what the demo
# plays the overlay's servers and users with (python3, ping, curl).
OVLY_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev libpcre3-dev libcjson-dev openssl iproute2
               iptables python3 python3-cryptography iputils-ping curl)
# Only ./test.sh uses these: GoogleTest and the benchmark library, clang for
# the sanitizer and fuzzer builds, clang-format, the tools the tests drive
# the program with, and a browser for the page tests.
OVLY_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format apache2-utils
                    socat python3-pexpect nftables chromium chromium-driver python3-selenium telnet tmux)

# ovly_install_deps [PACKAGE...]: the given packages, else OVLY_PACKAGES.
ovly_install_deps() {
    local missing=() wanted=("$@")
    [ $# -gt 0 ] || wanted=("${OVLY_PACKAGES[@]}")
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: missing packages and not root: ${missing[*]}" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
