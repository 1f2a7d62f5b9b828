# A member (it holds the network's key, as every member does) sends c1
# 2,000 sealed datagrams from one socket, each claiming a new overlay
# address with a matching inner packet, then 2,000 more from 500 sockets
# (four claims each): c1 gives one socket at most four rows and, with the
# table full, refuses the claims. A member c3 that logs in afterwards is
# pinged, directly or through the relay, and so is c2. Then the member
# churns the table: claims of 4,096 addresses from 1,024 sockets (four
# each, within the per-endpoint bound), fresh datagrams round and round,
# while c1 pings c2: c1's row for c2, which the server confirmed, stays
# where it is and c2 answers.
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

CHURN_CLAIMS=4096
CHURN_SOCKETS=1024
# A rate a sanitized daemon keeps up with on a busy machine, and pings far
# enough apart that a table giving up the peer heard least recently loses
# c2's row between them.
CHURN_RATE=${CHURN_RATE:-1000}
PINGS=${PINGS:-20}
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$OVLY_PID_c1/status"; }
rss_before=$(rss)
# It sends until told to stop (SIGTERM), then writes its count.
(OVLY_EXEC=exec ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_member.py" --client-ini "$OVLY_INI" \
    --server "$OVLY_REG_IP" --bind "$EVIL_IP:16998" --to "$EP1" --target "$T_c1" --per-sec $CHURN_RATE \
    --workers 4 --duration 600 --out "$SCRATCH/churn.json" claims --count $CHURN_CLAIMS \
    --ports $CHURN_SOCKETS --base-port 20000 --first 10.204.0.1 >"$SCRATCH/churn.out" 2>&1) &
churn_pid=$!
OVLY_PIDS+=($churn_pid)
# The churn is on once c1's table took its claims or, full, refuses them.
refused_before=$(attack_counter c1 vht-refused)
_churning() {
    [ "$(attack_vht c1 | grep -cE "^ 10\.204\.")" -ge $((CHURN_SOCKETS * 3 / 4)) ] ||
        [ "$(attack_counter c1 vht-refused)" -ge $((${refused_before:-0} + CHURN_CLAIMS)) ]
}
ovly_wait 30 "the churning claims at c1" _churning
ovly_in c1 ping -c $PINGS -i ${PING_INTERVAL:-2} -W 2 "$T_c2" >"$SCRATCH/ping_churn" 2>&1 &
ping_pid=$!
samples=0 present=0
while kill -0 $ping_pid 2>/dev/null; do
    attack_vht c1 >"$SCRATCH/vht_churn"
    samples=$((samples + 1))
    grep -qE "^ $T_c2 +${ATTACK_UNDERLAY[c2]} +[0-9]+ +1 " "$SCRATCH/vht_churn" && present=$((present + 1))
    sleep 2
done
wait $ping_pid
kill -TERM $churn_pid
wait $churn_pid || { cat "$SCRATCH/churn.out" >&2; fail "the churning member failed"; }
sent=$(attack_result "$SCRATCH/churn.json" sent)
answered=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$SCRATCH/ping_churn")
rtt=$(sed -n 's|^rtt .* = [0-9.]*/\([0-9.]*\)/.*|\1|p' "$SCRATCH/ping_churn")
rss_after=$(rss)
rows=$(attack_vht c1 | wc -l)
echo "churn: $sent claims sent; c1 -> c2 $answered/$PINGS answered (average ${rtt:-?} ms);" \
    "c2's row direct in $present of $samples samples; $rows rows;" \
    "refused $(attack_counter c1 vht-refused), evicted $(attack_counter c1 vht-evicted);" \
    "c1's resident memory $rss_before kB -> $rss_after kB"
[ "$present" = "$samples" ] || fail "c1's row for c2 was missing or moved in $((samples - present)) of $samples samples"
[ "$answered" -ge $((PINGS * 95 / 100)) ] || { cat "$SCRATCH/ping_churn" >&2; fail "c1 reached c2 $answered of $PINGS times"; }
[ "$rows" -le 1024 ] || fail "c1's table holds $rows rows"

ovly_console c3 "quit force"
attack_end
exit 0
