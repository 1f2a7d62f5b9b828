# A member (it holds the network's key, as every member does) sends c1
# 2,000 sealed datagrams from one socket, each claiming a new overlay
# address with a matching inner packet, then 2,000 more from 500 sockets
# (four claims each): c1 gives one socket at most four rows and, with the
# table full, gives up the peers heard least recently. A member c3 that
# logs in afterwards is pinged, directly or through the relay, and so is c2.
source "$(dirname "$0")/ovly_attack.bash"

ATTACK_UNDERLAY[c3]=198.51.100.13
CLAIMS=2000
SOCKETS=500

attack_pair_direct
ovly_ns_add c3 "${ATTACK_UNDERLAY[c3]}"
ovly_client_dir c3
EP1=$(attack_endpoint c1)
[ -n "$EP1" ] || fail "no endpoint of c1"

attack_udp_counter c1 9999

member() {
    ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_member.py" --client-ini "$OVLY_INI" --server "$OVLY_REG_IP" \
        --bind "$EVIL_IP:16999" --to "$EP1" --target "$T_c1" --per-sec 1000 --out "$SCRATCH/member.json" \
        "$@" || fail "the member could not send"
}
member claims --count $CLAIMS --ports 1 --first 10.200.0.1
member claims --count $CLAIMS --ports $SOCKETS --first 10.201.0.1
# c1 takes the member's datagrams in order: once a packet sent after the
# claims reached c1's host, every claim was judged. A busy c1 may have let
# its socket drop some, so the packet goes again on every look.
_marker_seen() {
    member sources --claim 10.202.0.1 --sources 10.202.0.1 --count 1
    _attack_seen_all 10.202.0.1 1
}
ovly_wait 60 "a packet sent after the claims at c1's host" _marker_seen
attack_vht c1 >"$SCRATCH/vht"
rows=$(wc -l <"$SCRATCH/vht")
one=$(grep -cE "^ [0-9.]+ +$EVIL_IP +7777 " "$SCRATCH/vht")
echo "after $((CLAIMS * 2)) claims: $rows rows, $one of them at $EVIL_IP:7777"
[ "$one" -le 4 ] || fail "one socket owns $one rows"

attack_login c3 carol
attack_online c3
# Until c3's first keepalive to the relay, the relay cannot carry to it.
_relay_knows_c3() { grep -qE "\"opcode\": 0, \"peer\": \"${ATTACK_UNDERLAY[c3]}:[0-9]+\", \"sock\": \"relay\"" "$OVLY_PEER_LOG"; }
ovly_wait 30 "c3's keepalive at the relay" _relay_knows_c3
ovly_in c1 ping -c 5 -i 0.5 -W 3 "$T_c3" >"$SCRATCH/ping" 2>&1
answered=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$SCRATCH/ping")
echo "c1's pings to c3, who logged in after the claims: $answered of 5 answered"
[ "$answered" = 5 ] || { cat "$SCRATCH/ping" >&2; attack_vht c1 | grep -vF "$EVIL_IP" >&2; fail "c1 cannot reach c3"; }
# c3 has a row, so that detection can find it a direct path.
attack_vht c1 | grep -qE "^ $T_c3 " || fail "c3 has no row in c1's peer table"
ovly_in c1 ping -c 3 -W 3 "$T_c2" >"$SCRATCH/ping" 2>&1 || { cat "$SCRATCH/ping" >&2; fail "c1 cannot reach c2"; }

ovly_console c3 "quit force"
attack_end
exit 0
