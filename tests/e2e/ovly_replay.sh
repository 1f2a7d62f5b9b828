# Someone on the path copies one genuine datagram from c2 to c1 (a sealed
# ping reply) and sends it to c1 again every 0.5 s from an address of its
# own, holding none of the network's keys. Nothing moves: c1 answers 20 of
# 20 pings to c2 meanwhile, sends the copier nothing, keeps c2 at c2's own
# address and counts the copies it dropped.
# Then, with c2 quiet: the copier sends 24 recorded datagrams of c2 in turn,
# round after round; then one old datagram alone; then a member (it holds
# the key) sends fresh claims of c2 and answers c1's path checks for it.
# Pings go both ways meanwhile, all answered, and neither attacker reads
# one of them. Last, c2 really moves to a new port, and c1 reaches it
# directly there again.
source "$(dirname "$0")/ovly_attack.bash"

attack_net_up
attack_login c1 alice
attack_login c2 bob
attack_online c1
attack_online c2
EP1=$(attack_endpoint c1)
[ -n "$EP1" ] || fail "no endpoint of c1"

# The copier watches c1's port of the bridge while c1 pings c2.
attack_ping_direct
attack_record 1 "$SCRATCH/copy.hex"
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

# c1's row for c2 unheard for at least $1 seconds.
_c2_quiet() { attack_vht c1 | awk -v t="$T_c2" -v s="$1" '$1 == t && $5 + 0 >= s + 0 { ok = 1 } END { exit !ok }'; }
_c2_at_home() { attack_vht c1 | grep -qE "^ $T_c2 +${ATTACK_UNDERLAY[c2]} "; }

# Recording: 24 distinct sealed replies of c2 while c1 pings it.
attack_record 24 "$SCRATCH/rec.hex"
ovly_wait 20 "c2 quiet for 5 s" _c2_quiet 5
before=$(attack_counter c1 replayed)
(OVLY_EXEC=exec ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" send --hex "$SCRATCH/rec.hex" \
    --to "$EP1" --src "$EVIL_IP:7777" --interval 0.3 --out "$SCRATCH/cycle.json") &
OVLY_PIDS+=($!)
CYCLER=$!
_cycled() { [ -s "$SCRATCH/cycle.json" ] && [ "$(attack_result "$SCRATCH/cycle.json" sent)" -ge 30 ]; }
ovly_wait 30 "the recorded datagrams sent round once and more" _cycled
_c2_at_home || { attack_vht c1 >&2; fail "the copier's round moved c2's row"; }
attack_ping_both "$SCRATCH/cyc"
kill -TERM "$CYCLER" 2>/dev/null
wait "$CYCLER" 2>/dev/null
after=$(attack_counter c1 replayed)
echo "recorded set in turn: $(cat "$SCRATCH/cycle.json"); pings c1->c2 $(cat "$SCRATCH/cyc.c1")/20," \
    "c2->c1 $(cat "$SCRATCH/cyc.c2")/20; replayed $before -> $after"
[ "$(cat "$SCRATCH/cyc.c1")" = 20 ] || { attack_vht c1 >&2; fail "c1 lost c2 while recorded datagrams went round"; }
[ "$(cat "$SCRATCH/cyc.c2")" = 20 ] || { attack_vht c1 >&2; fail "c2 lost c1 while recorded datagrams went round"; }
[ "$(attack_sized "$SCRATCH/cycle.json" 120)" = 0 ] || fail "the copier read c1's pings: $(cat "$SCRATCH/cycle.json")"
# What the copier may get are c1's path checks (72 bytes): a few, paced.
[ "$(attack_result "$SCRATCH/cycle.json" received)" -le 8 ] || fail "c1 sent the copier too much: $(cat "$SCRATCH/cycle.json")"
[ $((after - before)) -ge 10 ] || fail "the copies going round were not counted as replayed: $before -> $after"
_c2_at_home || { attack_vht c1 >&2; fail "c2's endpoint changed"; }

# One old datagram alone, the first one recorded, once c2 is quiet again.
ovly_wait 20 "c2 quiet for 4 s" _c2_quiet 4
ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" send --hex "$SCRATCH/rec.hex" --line 1 --once \
    --to "$EP1" --src "$EVIL_IP:7777" --interval 3 --out "$SCRATCH/old.json" &
OLD=$!
OVLY_PIDS+=($!)
ovly_in c1 ping -c 20 -i 0.5 -W 2 "$T_c2" >"$SCRATCH/ping" 2>&1
answered=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$SCRATCH/ping")
wait "$OLD"
echo "one old datagram: $(cat "$SCRATCH/old.json"); pings c1->c2 $answered/20"
[ "$answered" = 20 ] || { attack_vht c1 >&2; fail "one old datagram cut c1 from c2"; }
[ "$(attack_sized "$SCRATCH/old.json" 120)" = 0 ] || fail "the copier read c1's pings: $(cat "$SCRATCH/old.json")"

# A member claims c2 while c2 is quiet, fresh datagrams five a second, and
# answers c1's path checks as c2 would: two addresses answer for c2, so c1
# follows neither and goes by the relay.
ovly_wait 20 "c2 quiet for 4 s" _c2_quiet 4
(OVLY_EXEC=exec ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_member.py" --client-ini "$OVLY_INI" \
    --server "$OVLY_REG_IP" --bind "$EVIL_IP:16999" --to "$EP1" --target "$T_c1" --per-sec 5 --duration 40 \
    --answer --out "$SCRATCH/member.json" sources --claim "$T_c2" --sources "$T_c2" --dport 9) &
OVLY_PIDS+=($!)
MEMBER=$!
ovly_wait 30 "c1 going to c2 by the relay" _attack_is_relayed c1 "$T_c2"
_c2_at_home || { attack_vht c1 >&2; fail "the member took c2's row"; }
attack_ping_both "$SCRATCH/mem"
wait "$MEMBER"
echo "member: $(cat "$SCRATCH/member.json"); pings c1->c2 $(cat "$SCRATCH/mem.c1")/20," \
    "c2->c1 $(cat "$SCRATCH/mem.c2")/20"
[ "$(cat "$SCRATCH/mem.c1")" = 20 ] || { attack_vht c1 >&2; fail "c1 lost c2 to a member's claims"; }
[ "$(cat "$SCRATCH/mem.c2")" = 20 ] || { attack_vht c1 >&2; fail "c2 lost c1 to a member's claims"; }
[ "$(attack_sized "$SCRATCH/member.json" 120)" = 0 ] || fail "the member read c1's pings: $(cat "$SCRATCH/member.json")"
[ "$(attack_result "$SCRATCH/member.json" answered)" -ge 1 ] || fail "the member was never asked: $(cat "$SCRATCH/member.json")"
_c2_at_home || { attack_vht c1 >&2; fail "c2's endpoint changed"; }
# Once the member is quiet, c1 goes straight to c2 again.
ovly_wait 60 "c1's path to c2 direct again" _attack_is_direct c1 "$T_c2" "${ATTACK_UNDERLAY[c2]}"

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
