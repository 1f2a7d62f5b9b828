# The direct path between c1 and c2 dies (each namespace drops the other's
# address), while an outsider without the network's keys sends c1 a detect
# reply (opcode 9) naming c2 five times a second, and c2 one naming c1. The
# replies were never asked for by anyone at the outsider's address: both
# clients still drop the dead path once it has been silent for 20 seconds
# and reach each other through the relay server.
source "$(dirname "$0")/ovly_attack.bash"

attack_pair_direct
attack_direct c2 c1
EP1=$(attack_endpoint c1)
EP2=$(attack_endpoint c2)
[ -n "$EP1" ] && [ -n "$EP2" ] || fail "no endpoints"

# The direct path dies both ways; the relay server stays reachable.
ip -n "${OVLY_NS_PREFIX}c1" route add blackhole "${ATTACK_UNDERLAY[c2]}/32" || fail "route in c1"
ip -n "${OVLY_NS_PREFIX}c2" route add blackhole "${ATTACK_UNDERLAY[c1]}/32" || fail "route in c2"
attack_forge_bg F1 "$SCRATCH/forge1.json" --to "$EP1" --src "$EVIL_IP:7777" --kind detect-reply \
    --claim "$T_c2" --target "$T_c1" --duration 240 --per-sec 5
attack_forge_bg F2 "$SCRATCH/forge2.json" --to "$EP2" --src "$EVIL_IP:7778" --kind detect-reply \
    --claim "$T_c1" --target "$T_c2" --duration 240 --per-sec 5

# Within the normal time (20 s of silence, checked every second) each side
# marks the other not direct, and pings go by the relay server.
ovly_wait 60 "c1 to give up its direct path to c2" _attack_is_relayed c1 "$T_c2"
ovly_wait 60 "c2 to give up its direct path to c1" _attack_is_relayed c2 "$T_c1"
relayed_before=$(grep -c '"dir": "in".*"type": 0,' "$OVLY_PEER_LOG")
_ping_once() { ovly_in c1 ping -c 1 -W 2 "$T_c2" >>"$SCRATCH/ping" 2>&1; }
ovly_wait 30 "a ping from c1 to c2 by the relay" _ping_once
relayed_after=$(grep -c '"dir": "in".*"type": 0,' "$OVLY_PEER_LOG")
[ "$relayed_after" -gt "$relayed_before" ] || fail "the ping did not go by the servers"

kill -TERM "$F1" "$F2" 2>/dev/null
wait "$F1" "$F2" 2>/dev/null
ovly_wait 10 "the forgers' results" test -s "$SCRATCH/forge2.json"
echo "forgers: $(cat "$SCRATCH/forge1.json") $(cat "$SCRATCH/forge2.json")"
sent=$(attack_result "$SCRATCH/forge1.json" sent)
[ "$sent" -ge 50 ] || fail "the forger sent only $sent replies"  # for 20 s and more

attack_end
exit 0
