# Someone on the path copies one genuine datagram from c2 to c1 (a sealed
# ping reply) and sends it to c1 again every 0.5 s from an address of its
# own, holding none of the network's keys. Nothing moves: c1 answers 20 of
# 20 pings to c2 meanwhile, sends the copier nothing, keeps c2 at c2's own
# address and counts the copies it dropped. Then c2 really moves to a new
# port, and c1 reaches it directly there again.
source "$(dirname "$0")/ovly_attack.bash"

attack_net_up
attack_login c1 alice
attack_login c2 bob
attack_online c1
attack_online c2
EP1=$(attack_endpoint c1)
[ -n "$EP1" ] || fail "no endpoint of c1"

# The copier watches c1's port of the bridge while c1 pings c2.
(OVLY_EXEC=exec ovly_in br "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" capture --dev v-c1 \
    --from "${ATTACK_UNDERLAY[c2]}" --to "${ATTACK_UNDERLAY[c1]}" --length 120 --out "$SCRATCH/copy.hex") &
OVLY_PIDS+=($!)
attack_ping_direct
ovly_in c1 ping -c 3 -W 2 "$T_c2" >"$SCRATCH/ping" 2>&1 || { cat "$SCRATCH/ping" >&2; fail "no direct ping from c1 to c2"; }
ovly_wait 20 "a datagram from c2 to c1 copied on the path" test -s "$SCRATCH/copy.hex"
before=$(attack_counter c1 replayed)

(OVLY_EXEC=exec ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" send --hex "$SCRATCH/copy.hex" \
    --to "$EP1" --src "$EVIL_IP:7777" --interval 0.5 --out "$SCRATCH/replay.json") &
OVLY_PIDS+=($!)
COPIER=$!
ovly_wait 20 "the first copies sent" test -s "$SCRATCH/replay.json"
ovly_in c1 ping -c 20 -i 0.5 -W 2 "$T_c2" >"$SCRATCH/ping" 2>&1
answered=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$SCRATCH/ping")
kill -TERM "$COPIER" 2>/dev/null
wait "$COPIER" 2>/dev/null
result=$(cat "$SCRATCH/replay.json")
echo "copier: $result; c1's pings to c2 answered: $answered of 20"
[ "$answered" = 20 ] || { cat "$SCRATCH/ping" >&2; attack_vht c1 >&2; fail "c1 lost c2 while a copy was replayed"; }
[ "$(attack_result "$SCRATCH/replay.json" received)" = 0 ] || fail "c1 sent datagrams to the copier: $result"
attack_vht c1 >"$SCRATCH/vht"
grep -qE "^ $T_c2 +${ATTACK_UNDERLAY[c2]} " "$SCRATCH/vht" || { cat "$SCRATCH/vht" >&2; fail "c2's endpoint changed"; }
grep -qF "$EVIL_IP" "$SCRATCH/vht" && { cat "$SCRATCH/vht" >&2; fail "the copier is in c1's peer table"; }
after=$(attack_counter c1 replayed)
sent=$(attack_result "$SCRATCH/replay.json" sent)
echo "replayed: $before -> $after of $sent copies sent"
[ $((after - before)) -ge 1 ] || fail "no copy counted as replayed"

# c2 moves to another port, as behind a NAT that rebinds: while c2 pings
# c1, c1 takes the new port once the old one went quiet, and reaches c2
# directly there.
ovly_console c2 "local port 41234"
ovly_wait 30 "c2 on its new port" sh -c "ip netns exec ${OVLY_NS_PREFIX}c2 ss -uln | grep -q ':41234 '"
(OVLY_EXEC=exec ovly_in c2 ping -i 0.5 -W 2 "$T_c1" >/dev/null 2>&1) &
OVLY_PIDS+=($!)
MOVER=$!
ovly_wait 60 "c1's path to c2 direct at its new port" _attack_is_direct_at c1 "$T_c2" "${ATTACK_UNDERLAY[c2]}" 41234
kill -TERM "$MOVER" 2>/dev/null
wait "$MOVER" 2>/dev/null
ovly_in c1 ping -c 3 -W 2 "$T_c2" >"$SCRATCH/ping" 2>&1 || { cat "$SCRATCH/ping" >&2; fail "no ping from c1 to c2 at its new port"; }

attack_end
exit 0
