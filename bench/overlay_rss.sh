#!/usr/bin/env bash
# The overlay daemon's idle memory against wireguard-go's, by hand (not CI).
# The release daemon logs in to the test peer in a namespace and idles
# without peers (first figure), then gets 100 neighbours, 100 neighbour
# networks and 100 peer-table entries (one packet to each neighbour) and
# idles again (second figure); wireguard-go idles with 100 peers
# configured. Prints VmRSS, PSS and anonymous memory of both with the
# ratios, and the daemon's largest mappings. Goal: the daemon's anonymous
# memory and its PSS at most 8 MB each. RSS is printed but not judged: it
# counts every shared-library page the daemon maps in full, although those
# pages are shared with every other process that maps the same libraries;
# PSS charges each process its share, and anonymous memory (heap, stacks,
# written data) is the daemon's alone.
#   sudo bench/overlay_rss.sh [ovlyc binary]   (default: build/bench/ovlyc)
# OVLY_RSS_SMAPS=FILE keeps a copy of the daemon's smaps there.
# Installs wireguard-go and wireguard-tools when they are missing.
set -uo pipefail
source "$(dirname "$0")/overlay_common.bash"
overlay_program "${1:-}"

missing=()
command -v wireguard-go >/dev/null || missing+=(wireguard-go)
command -v wg >/dev/null || missing+=(wireguard-tools)
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { echo "cannot install ${missing[*]}" >&2; exit 2; }
fi

set -- "$prog"
source "$root/tests/e2e/ovly_netns.bash"
set +e

# kb PID FIELD: VmRSS from status, Pss and Anonymous from smaps_rollup, in kB.
kb() {
    if [ "$2" = Pss ] || [ "$2" = Anonymous ]; then
        awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/smaps_rollup"
    else
        awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
    fi
}

ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add w1 198.51.100.12
ovly_client_dir c1
ovly_peer_start
ovly_login c1 198.51.100.11
PID=$OVLY_PID_c1
sleep 5  # idle, logged in, no peers yet
b_rss=$(kb "$PID" VmRSS) b_pss=$(kb "$PID" Pss) b_anon=$(kb "$PID" Anonymous)
b_threads=$(ls "/proc/$PID/task" | wc -l)
EP=$OVLY_EP

# A client reads 1792 bytes of a datagram and one NeighborReply carries the
# whole list, so 100 neighbours fit only as address and a short name.
LIST=$("$OVLY_PY" -c 'print(";".join("203.0.113.%d,%s%d" % (i + 20, chr(97 + i // 10), i % 10) for i in range(100)))')
REQ=$("$OVLY_PY" -c 'import json,sys; print(json.dumps({"cmd": "neighbors", "value": sys.argv[1]}))' "$LIST")
ovly_peer_ctl "$REQ" >/dev/null || { echo "neighbors control failed" >&2; exit 1; }
NETS=$("$OVLY_PY" -c 'import json; print(json.dumps([["10.%d.%d.0" % (i // 200 + 8, i % 200), 24, "203.0.113.%d" % (i + 20)] for i in range(100)]))')
ovly_peer_ctl '{"cmd":"op13","to":"'"$EP"'","version":100,"entries":'"$NETS"'}' >/dev/null
ovly_console_wait c1 "show neighbor" " j9 "
ovly_console_wait c1 "show route" "10.8.99.0"
# One packet to each neighbour gives the peer table an entry for it.
ovly_in c1 sh -c 'for i in $(seq 20 119); do ping -c 1 -W 1 203.0.113.$i >/dev/null 2>&1 & done; wait'
ovly_console_wait c1 "show vht" "203.0.113.119"
# count COMMAND: lines of the command's output that start with a tunnel address.
count() {
    local mark
    mark=$(($(wc -l <"$SCRATCH/c1/out") + 1))
    ovly_console c1 "$1"
    sleep 0.5
    sed -n "$mark,\$p" "$SCRATCH/c1/out" | grep -c "$2"
}
NEIGHBORS=$(count "show neighbor" '^ 0\.0\.0\.0 *203\.0\.113\.')
VHT=$(count "show vht" '^ 203\.0\.113\.')

# wireguard-go with 100 peers.
NSW=$(_ovly_ns w1)
ip netns exec "$NSW" env GOMAXPROCS=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go -f wg0 >"$SCRATCH/wg0.log" 2>&1 &
WGPID=$!
OVLY_PIDS+=($WGPID)
ovly_wait 10 "wg0" ip -n "$NSW" link show wg0
(umask 077 && wg genkey >"$SCRATCH/key")
ip netns exec "$NSW" wg set wg0 private-key "$SCRATCH/key" listen-port 51820
for i in $(seq 0 99); do
    ip netns exec "$NSW" wg set wg0 peer "$(wg genkey | wg pubkey)" allowed-ips "10.200.$i.0/24" \
        endpoint "198.51.100.$((i + 20)):51820"
done
ip -n "$NSW" link set wg0 up
[ "$(ip netns exec "$NSW" wg show wg0 peers | wc -l)" = 100 ] || echo "warning: wireguard-go has not 100 peers" >&2

sleep 10  # idle
echo "ovlyc holds $NEIGHBORS neighbours, 100 neighbour networks and $VHT peer-table entries; wireguard-go 100 peers"
echo "threads: ovlyc $(ls "/proc/$PID/task" | wc -l) (without peers $b_threads), wireguard-go $(ls "/proc/$WGPID/task" | wc -l)"
# Anonymous is the memory of the process's own (heap, stacks, written data);
# the rest of VmRSS is file pages, mostly shared libraries that other
# processes map too.
o_rss=$(kb "$PID" VmRSS) o_pss=$(kb "$PID" Pss) w_rss=$(kb "$WGPID" VmRSS) w_pss=$(kb "$WGPID" Pss)
o_anon=$(kb "$PID" Anonymous) w_anon=$(kb "$WGPID" Anonymous)
printf '%-28s %10s %10s %10s\n' "idle" "VmRSS kB" "PSS kB" "anon kB"
printf '%-28s %10s %10s %10s\n' "ovlyc without peers" "$b_rss" "$b_pss" "$b_anon" \
    "ovlyc with 100 peers" "$o_rss" "$o_pss" "$o_anon" "wireguard-go with 100 peers" "$w_rss" "$w_pss" "$w_anon"
awk -v a="$o_rss" -v b="$w_rss" -v c="$o_pss" -v d="$w_pss" -v e="$o_anon" -v f="$w_anon" \
    'BEGIN { printf "%-28s %9.2fx %9.2fx %9.2fx\n", "ratio (100 peers)", a / b, c / d, e / f }'
awk -v a="$o_rss" -v b="$b_rss" -v c="$o_pss" -v d="$b_pss" -v e="$o_anon" -v f="$b_anon" \
    'BEGIN { printf "%-28s %10d %10d %10d\n", "100 peers cost ovlyc", a - b, c - d, e - f }'
awk -v p="$o_pss" -v a="$o_anon" 'BEGIN {
    printf "goal anonymous <= 8192 kB and PSS <= 8192 kB with 100 peers: %s (anonymous %d kB, PSS %d kB)\n",
           (a <= 8192 && p <= 8192 ? "met" : "missed"), a, p }'
echo "largest mappings of ovlyc (Rss kB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) } $1 == "Rss:" { rss[name] += $2 }
     END { for (n in rss) printf "%8d  %s\n", rss[n], n }' "/proc/$PID/smaps" | sort -rn | head -8
[ -z "${OVLY_RSS_SMAPS:-}" ] || cp "/proc/$PID/smaps" "$OVLY_RSS_SMAPS"

ovly_console c1 "quit force"
ovly_cleanup
exit 0
