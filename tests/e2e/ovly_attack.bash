# Shared by the overlay attack tests (sourced, not a test itself): two
# clients of one network and the stand-in servers as in ovly_peers.sh, plus
# an outsider's namespace "evil" (198.51.100.66) on the same bridge that holds
# none of the network's keys and sends forged datagrams from a raw socket
# (ovly_forge.py).
#
#   source "$(dirname "$0")/ovly_attack.bash"
#   attack_net_up                   # bridge, peer, c1, c2, evil; peer started
#   attack_login c1 alice           # start a client's console and log in
#   attack_online c1                # wait until it has its tunnel address: T_c1
#   attack_direct c1 c2             # c1 lists c2 direct at c2's own address
#   attack_pair_direct              # all of the above for c1 (alice) and c2 (bob),
#                                   # after a ping from c1 to c2
#   attack_result OUT KEY           # a field of the forger's result
#   attack_end                      # the clients quit; everything goes
#   attack_endpoint c1              # c1's UDP endpoint as the server sees it
#   attack_forge OUT ARGS...        # ovly_forge.py in evil, --out OUT
#   attack_forge_bg VAR OUT ARGS... # the same in the background, its pid in VAR
#   attack_vht c1                   # c1's "show vht" rows (after the heading)
#   attack_counter c1 replayed      # a count "show status" gives
#   attack_udp_counter c1 9999      # a socket on c1 counting datagrams by source
#   attack_seen 192.0.2.5           # how many it got from that source
#   attack_ping_both OUT [c1 c2]    # 20 pings each way at once: OUT.c1, OUT.c2
#   attack_sized OUT 120            # datagrams of that length the attacker got
#   attack_record 24 OUT            # a copier on the path records that many
#                                   # distinct replies of c2 to c1's pings

source "$(dirname "${BASH_SOURCE[0]}")/ovly_netns.bash"

[ -c /dev/net/tun ] || { echo "skipped: no /dev/net/tun" >&2; exit 77; }
command -v ping >/dev/null || { echo "skipped: no ping" >&2; exit 77; }

EVIL_IP=198.51.100.66
ATTACK_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
declare -A ATTACK_UNDERLAY=([c1]=198.51.100.11 [c2]=198.51.100.12)

attack_net_up() {
    ovly_host_snapshot
    ovly_net_up
    ovly_ns_add c1 "${ATTACK_UNDERLAY[c1]}"
    ovly_ns_add c2 "${ATTACK_UNDERLAY[c2]}"
    ovly_ns_add evil "$EVIL_IP"
    ovly_client_dir c1
    ovly_client_dir c2
    ovly_peer_start
    ovly_peer_ctl '{"cmd":"detect","on":true}' >/dev/null || fail "detect mode"
}

attack_login() {
    ovly_console_start "$1"
    ovly_console "$1" config-view ovlyc-view registered-user "user $2" "password simple secret" start
}

# Sets T_<name> to the client's tunnel address once the server gave it one
# and it sits on the client's device.
attack_online() {
    local name=$1 t
    ovly_wait 20 "$name online" _attack_has_tunnel "$name"
    t=$(ovly_tunnel_of "${ATTACK_UNDERLAY[$name]}")
    printf -v "T_$name" '%s' "$t"
    ovly_wait 10 "$name's tunnel address on its device" sh -c "ip -n ${OVLY_NS_PREFIX}$name -br addr | grep -qF '$t'"
}

_attack_has_tunnel() { [ -n "$(ovly_tunnel_of "${ATTACK_UNDERLAY[$1]}")" ]; }

attack_endpoint() {
    ovly_peer_ctl '{"cmd":"clients"}' | "$OVLY_PY" -c '
import json, sys
for c in json.load(sys.stdin)["clients"]:
    if c["endpoint"] and c["endpoint"].startswith(sys.argv[1] + ":"):
        print(c["endpoint"])' "${ATTACK_UNDERLAY[$1]}" | tail -n 1
}

# attack_vht NAME: the rows of NAME's "show vht" as it prints them now.
attack_vht() {
    local name=$1 out mark
    out=$SCRATCH/$name/out
    mark=$(($(wc -l <"$out") + 1))
    ovly_console "$name" "show vht"
    # The console has read the line; wait until the table's end is printed
    # (the prompt after it).
    ovly_wait 10 "$name's show vht" sh -c "sed -n '$mark,\$p' '$out' | grep -q -- '-----'"
    sed -n "$mark,\$p" "$out" | sed -n '/-----/,$p' | grep -E '^ [0-9]'
}

# attack_direct NAME PEER: NAME lists PEER direct at PEER's own underlay
# address (waits up to 20 s).
attack_direct() {
    local name=$1 peer=$2 t
    t=$(eval echo "\$T_$peer")
    ovly_wait 20 "$name's path to $peer direct" _attack_is_direct "$name" "$t" "${ATTACK_UNDERLAY[$peer]}"
}

# attack_ping_direct: c1 pings c2, and then lists c2 direct.
attack_ping_direct() {
    ovly_in c1 ping -c 3 -W 2 "$T_c2" >"$SCRATCH/ping" 2>&1 || { cat "$SCRATCH/ping" >&2; ovly_dump; fail "no ping from c1 to c2"; }
    attack_direct c1 c2
}

# The recorder listens before c1 pings, and c1 pings until every datagram
# is recorded: on a busy machine the recorder starts late and misses some,
# so no fixed number of pings is sure to be enough.
attack_record() {
    local count=$1 out=$2 pinger
    (OVLY_EXEC=exec ovly_in br "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" capture --dev v-c1 --count "$count" \
        --from "${ATTACK_UNDERLAY[c2]}" --to "${ATTACK_UNDERLAY[c1]}" --length 120 \
        --ready "$out.ready" --out "$out") &
    OVLY_PIDS+=($!)
    ovly_wait 20 "the recorder on c1's port of the bridge" test -e "$out.ready"
    (OVLY_EXEC=exec ovly_in c1 ping -i 0.05 -W 2 "$T_c2" >/dev/null 2>&1) &
    OVLY_PIDS+=($!)
    pinger=$!
    ovly_wait 30 "$count datagrams from c2 to c1 recorded" test -s "$out"
    kill -TERM "$pinger" 2>/dev/null
    wait "$pinger" 2>/dev/null
    [ "$(wc -l <"$out")" = "$count" ] || fail "recorded $(wc -l <"$out") datagrams, not $count"
}

attack_pair_direct() {
    attack_net_up
    attack_login c1 alice
    attack_login c2 bob
    attack_online c1
    attack_online c2
    attack_ping_direct
}

_attack_is_direct() {
    attack_vht "$1" | grep -qE "^ $2 +$3 +[0-9]+ +1 "
}

# _attack_is_direct_at NAME OVERLAY IP PORT: NAME lists OVERLAY direct at IP:PORT.
_attack_is_direct_at() {
    attack_vht "$1" | grep -qE "^ $2 +$3 +$4 +1 "
}

_attack_is_relayed() {
    attack_vht "$1" | grep -qE "^ $2 +[0-9.]+ +[0-9]+ +0 "
}

# attack_forge OUT ARGS...: runs the forger in the outsider's namespace.
attack_forge() {
    local out=$1
    shift
    ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_forge.py" --out "$out" "$@"
}

# attack_forge_bg VAR OUT ARGS...: the same in the background; VAR gets the
# forger's own pid (SIGTERM ends it after it wrote OUT once more).
attack_forge_bg() {
    local var=$1 out=$2
    shift 2
    (OVLY_EXEC=exec ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_forge.py" --out "$out" "$@") &
    OVLY_PIDS+=($!)
    printf -v "$var" '%s' "$!"
}

# attack_decrypt_failed NAME: the count "show status" gives.
attack_decrypt_failed() { attack_counter "$1" decrypt-failed; }

# attack_counter NAME COUNT: a count of NAME's "show status" (decrypt-failed,
# replayed, spoofed-source).
attack_counter() {
    local name=$1 what=$2 out mark
    out=$SCRATCH/$name/out
    mark=$(($(wc -l <"$out") + 1))
    ovly_console "$name" "show status"
    ovly_wait 10 "$name's show status" sh -c "sed -n '$mark,\$p' '$out' | grep -q ' notice:'"
    # The counts come after the notice; give the console the moment it
    # needs to print them.
    ovly_wait 2 "$name's $what line" sh -c "sed -n '$mark,\$p' '$out' | grep -q ' $what:'" 2>/dev/null
    sed -n "$mark,\$p" "$out" | sed -n "s/^ $what: \([0-9]*\).*/\1/p" | tail -n 1
}

# attack_udp_counter NAME PORT: a UDP socket on NAME's host that counts the
# datagrams it gets by source address into $SCRATCH/seen.json.
attack_udp_counter() {
    local name=$1 port=$2
    (OVLY_EXEC=exec ovly_in "$name" "$OVLY_PY" -c '
import json, os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[2])))
seen = {}
while True:
    _, (ip, _) = s.recvfrom(2048)
    seen[ip] = seen.get(ip, 0) + 1
    with open(sys.argv[1] + ".tmp", "w") as f:
        json.dump(seen, f)
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])' "$SCRATCH/seen.json" "$port") &
    OVLY_PIDS+=($!)
    ovly_wait 20 "$name's counting socket" sh -c "ip netns exec ${OVLY_NS_PREFIX}$name ss -uln | grep -q ':$port '"
}

attack_seen() {
    "$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))' "$SCRATCH/seen.json" "$1" 2>/dev/null || echo 0
}

_attack_seen_all() { [ "$(attack_seen "$1")" -ge "$2" ]; }

# attack_result OUT KEY: the forger's count KEY ("sent", "received") in OUT.
attack_result() {
    "$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}

# attack_ping_both OUT [A B]: 20 pings each way at once between A and B (c1
# and c2); OUT.A and OUT.B get the counts of answered ones.
attack_ping_both() {
    local out=$1 a=${2:-c1} b=${3:-c2} ta tb other
    ta=$(eval echo "\$T_$a")
    tb=$(eval echo "\$T_$b")
    (ovly_in "$b" ping -c 20 -i 0.5 -W 2 "$ta" >"$out.${b}ping" 2>&1) &
    other=$!
    ovly_in "$a" ping -c 20 -i 0.5 -W 2 "$tb" >"$out.${a}ping" 2>&1
    wait "$other"
    sed -n 's/.* \([0-9]*\) received.*/\1/p' "$out.${a}ping" >"$out.$a"
    sed -n 's/.* \([0-9]*\) received.*/\1/p' "$out.${b}ping" >"$out.$b"
}

# attack_sized OUT LENGTH: datagrams of that length the attacker got.
attack_sized() {
    "$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1])).get("sizes", {}).get(sys.argv[2], 0))' "$1" "$2"
}

attack_end() {
    ovly_console c1 "quit force"
    ovly_console c2 "quit force"
    ovly_cleanup
    ovly_host_check
}
