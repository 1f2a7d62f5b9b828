# Sourced by run.sh and test.sh: installs the Debian packages the build needs.
OVLY_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
               libssl-dev libpcre3-dev libcjson-dev openssl iproute2 clang libclang-rt-14-dev
               clang-format python3 python3-cryptography iptables iputils-ping socat
               python3-pexpect nftables)
# Only the tests use these: ./test.sh installs them, ./run.sh does not.
OVLY_TEST_PACKAGES=(curl chromium chromium-driver python3-selenium telnet tmux)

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
