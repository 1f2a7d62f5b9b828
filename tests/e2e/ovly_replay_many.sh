# Someone on the path, holding none of the network's keys, records 200
# distinct datagrams of c2 to c1 while c1 pings c2, waits until c2 is quiet,
# and sends them to c1 again in turn from an address of its own, one round,
# then round after round while c1 and c2 ping each other. c1 drops every
# copy of the later rounds (its "replayed" count grows by as many as were
# sent), answers 20 of 20 pings each way meanwhile, sends the copier none
# of them and keeps c2 at c2's address; its memory grows by little.
# Then a third client, c3, that never talked to c2, gets one of the
# recorded datagrams again and again: its new row for c2 must not send its
# pings to the copier. c3 pings c2, 20 of 20 answered, the copier reads
# none of them, and c3 reaches c2 directly at c2's own address once c2
# speaks.
source "$(dirname "$0")/ovly_attack.bash"

ATTACK_UNDERLAY[c3]=198.51.100.13
attack_net_up
ovly_ns_add c3 "${ATTACK_UNDERLAY[c3]}"
ovly_client_dir c3
attack_login c1 alice
attack_login c2 bob
attack_login c3 carol
attack_online c1
attack_online c2
attack_online c3
EP1=$(attack_endpoint c1)
EP3=$(attack_endpoint c3)
[ -n "$EP1" ] && [ -n "$EP3" ] || fail "no endpoint of c1 or c3"
attack_ping_direct

# c1's row for c2 unheard for at least $1 seconds.
_c2_quiet() { attack_vht c1 | awk -v t="$T_c2" -v s="$1" '$1 == t && $5 + 0 >= s + 0 { ok = 1 } END { exit !ok }'; }
_c2_at_home() { attack_vht c1 | grep -qE "^ $T_c2 +${ATTACK_UNDERLAY[c2]} "; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$OVLY_PID_c1/status"; }

# Recording: 200 distinct sealed replies of c2 while c1 pings it.
attack_record 200 "$SCRATCH/rec.hex"
ovly_wait 20 "c2 quiet for 5 s" _c2_quiet 5

rss0=$(rss_kb)
c0=$(attack_counter c1 replayed)
ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" send --hex "$SCRATCH/rec.hex" --rounds 1 \
    --to "$EP1" --src "$EVIL_IP:7777" --interval 0.01 --out "$SCRATCH/round1.json"
c1n=$(attack_counter c1 replayed)
(OVLY_EXEC=exec ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" send --hex "$SCRATCH/rec.hex" \
    --to "$EP1" --src "$EVIL_IP:7777" --interval 0.01 --out "$SCRATCH/rounds.json") &
OVLY_PIDS+=($!)
CYCLER=$!
_rounds_sent() { [ -s "$SCRATCH/rounds.json" ] && [ "$(attack_result "$SCRATCH/rounds.json" sent)" -ge "$1" ]; }
ovly_wait 30 "the second round sent" _rounds_sent 200
attack_ping_both "$SCRATCH/cyc"
kill -TERM "$CYCLER" 2>/dev/null
wait "$CYCLER" 2>/dev/null
c2n=$(attack_counter c1 replayed)
rss1=$(rss_kb)
sent1=$(attack_result "$SCRATCH/round1.json" sent)
sent2=$(attack_result "$SCRATCH/rounds.json" sent)
echo "round one: $sent1 copies sent, replayed $c0 -> $c1n; later rounds: $sent2 copies sent, replayed $c1n -> $c2n;" \
    "pings c1->c2 $(cat "$SCRATCH/cyc.c1")/20, c2->c1 $(cat "$SCRATCH/cyc.c2")/20;" \
    "the copier got $(attack_result "$SCRATCH/rounds.json" received) datagrams" \
    "($(cat "$SCRATCH/rounds.json")); c1's RSS $rss0 -> $rss1 kB"
# Every copy of the later rounds is caught (a few may be lost on a busy
# machine before c1 reads them).
[ $((c2n - c1n)) -ge $((sent2 * 95 / 100)) ] ||
    fail "copies of the later rounds went through: $((c2n - c1n)) of $sent2 caught"
[ "$(cat "$SCRATCH/cyc.c1")" = 20 ] || { attack_vht c1 >&2; fail "c1 lost c2 while recorded datagrams went round"; }
[ "$(cat "$SCRATCH/cyc.c2")" = 20 ] || { attack_vht c1 >&2; fail "c2 lost c1 while recorded datagrams went round"; }
[ "$(attack_sized "$SCRATCH/rounds.json" 120)" = 0 ] || fail "the copier read c1's pings: $(cat "$SCRATCH/rounds.json")"
[ "$(attack_sized "$SCRATCH/round1.json" 120)" = 0 ] || fail "the copier read c1's pings: $(cat "$SCRATCH/round1.json")"
# What the copier may get are c1's path checks (72 bytes): a few, paced.
[ "$(attack_result "$SCRATCH/rounds.json" received)" -le 8 ] || fail "c1 sent the copier too much: $(cat "$SCRATCH/rounds.json")"
_c2_at_home || { attack_vht c1 >&2; fail "c2's endpoint changed"; }
[ $((rss1 - rss0)) -le 2048 ] || fail "c1's memory grew from $rss0 to $rss1 kB"

# c3 has no row for c2; the copier sends it the first recorded datagram
# again and again, then c3 pings c2 meanwhile.
c3_counter() { attack_counter c3 replayed; }
(OVLY_EXEC=exec ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_replay.py" send --hex "$SCRATCH/rec.hex" --line 1 \
    --to "$EP3" --src "$EVIL_IP:7777" --interval 0.3 --out "$SCRATCH/first.json") &
OVLY_PIDS+=($!)
FIRST=$!
_c3_has_row() { attack_vht c3 | grep -qE "^ $T_c2 "; }
ovly_wait 20 "c3's row for c2 from the copy" _c3_has_row
attack_vht c3 >"$SCRATCH/vht3"
grep -qE "^ $T_c2 +[0-9.]+ +[0-9]+ +1 " "$SCRATCH/vht3" && { cat "$SCRATCH/vht3" >&2; fail "c3 takes the copier's address as c2's direct path"; }
ovly_in c3 ping -c 20 -i 0.5 -W 2 "$T_c2" >"$SCRATCH/ping3" 2>&1
answered=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$SCRATCH/ping3")
kill -TERM "$FIRST" 2>/dev/null
wait "$FIRST" 2>/dev/null
echo "first address from a copy: $(cat "$SCRATCH/first.json"); pings c3->c2 $answered/20; replayed at c3: $(c3_counter)"
[ "$answered" = 20 ] || { attack_vht c3 >&2; fail "c3's pings to c2 went to the copier"; }
[ "$(attack_sized "$SCRATCH/first.json" 120)" = 0 ] || fail "the copier read c3's pings: $(cat "$SCRATCH/first.json")"
# Once c2 speaks to c3 directly, c3 checks c2's own address and takes it.
(OVLY_EXEC=exec ovly_in c2 ping -i 0.5 -W 2 "$T_c3" >/dev/null 2>&1) &
OVLY_PIDS+=($!)
TALKER=$!
ovly_wait 60 "c3's path to c2 direct at c2's address" _attack_is_direct c3 "$T_c2" "${ATTACK_UNDERLAY[c2]}"
kill -TERM "$TALKER" 2>/dev/null
wait "$TALKER" 2>/dev/null

ovly_console c3 "quit force"
attack_end
exit 0
