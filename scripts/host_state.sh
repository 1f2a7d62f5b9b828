# Sourced by test.sh: what the tests must leave as they found it on this
# machine, recorded before they run and compared after.
#
#   ovly_host_state DIR      records the state in DIR, one file per part
#   ovly_host_compare A B    0 when the two records are byte-identical; else
#                            names each part that changed, with its diff, and 1

# The parts: a record file's name, what it is called in a report, and the
# command that prints it.
OVLY_HOST_PARTS=(
    "ip-br-addr|ip -br addr|ip -br addr"
    "ip-route|ip route|ip route"
    "iptables|iptables -S|iptables -S"
    "nft|nft list ruleset|nft list ruleset"
    "etc-hosts|/etc/hosts|cat /etc/hosts"
    "etc-systemd-system|/etc/systemd/system|_ovly_host_units"
)

# Every entry of /etc/systemd/system with its type, mode and link target,
# and the checksum of every file there.
_ovly_host_units() {
    [ -d /etc/systemd/system ] || { echo "(no /etc/systemd/system)"; return 0; }
    (cd /etc/systemd/system && find . -printf '%p %y %m %l\n' | LC_ALL=C sort &&
        find . -type f -print0 | LC_ALL=C sort -z | xargs -0r md5sum)
}

ovly_host_state() {
    local dir=$1 part name cmd
    mkdir -p "$dir" || return 1
    for part in "${OVLY_HOST_PARTS[@]}"; do
        name=${part%%|*}
        cmd=${part##*|}
        # A missing tool or an error is recorded too: it must read the same
        # afterwards.
        eval "$cmd" >"$dir/$name" 2>&1 || echo "(exit status $?)" >>"$dir/$name"
    done
}

ovly_host_compare() {
    local before=$1 after=$2 part name label changed=0
    for part in "${OVLY_HOST_PARTS[@]}"; do
        name=${part%%|*}
        label=${part#*|}
        label=${label%%|*}
        if ! cmp -s "$before/$name" "$after/$name"; then
            echo "error: the tests changed this machine's $label:" >&2
            diff -u "$before/$name" "$after/$name" | tail -n +3 | head -40 >&2
            changed=1
        fi
    done
    return $changed
}
