# An outsider without the network's keys sends 20,000 type-0 datagrams that
# claim to come from c2 (header source c2's tunnel address, destination c1's,
# plain header, random payload in whole cipher blocks) to c1, while c1 pings
# c2 over their direct path. About one payload in 256 passes the cipher's
# padding check; none may make the outsider c2's endpoint: c1 sends the
# outsider nothing, keeps c2 at c2's own address, and counts the forgeries
# in "show status".
source "$(dirname "$0")/ovly_attack.bash"

attack_pair_direct
EP1=$(attack_endpoint c1)
[ -n "$EP1" ] || fail "no endpoint of c1"
before=$(attack_decrypt_failed c1)

FORGED=20000
attack_forge_bg FORGER "$SCRATCH/forge.json" --to "$EP1" --src "$EVIL_IP:7777" --kind data \
    --claim "$T_c2" --target "$T_c1" --count $FORGED --per-sec 2000 --hold
# c1 keeps talking to c2 while the forgeries arrive: a redirected endpoint
# would send these pings to the outsider.
ovly_in c1 ping -c 40 -i 0.25 -W 2 "$T_c2" >"$SCRATCH/ping" 2>&1
ovly_wait 60 "the forger to finish sending" test -s "$SCRATCH/forge.json"
ovly_in c1 ping -c 5 -i 0.2 -W 2 "$T_c2" >>"$SCRATCH/ping" 2>&1
pinged=$?
kill -TERM "$FORGER" 2>/dev/null
wait "$FORGER" 2>/dev/null
result=$(cat "$SCRATCH/forge.json")
echo "forger: $result"
sent=$(attack_result "$SCRATCH/forge.json" sent)
received=$(attack_result "$SCRATCH/forge.json" received)
[ "$sent" = $FORGED ] || fail "the forger sent $sent of $FORGED"
[ "$received" = 0 ] || fail "c1 sent $received datagrams to the outsider: $result"
[ $pinged = 0 ] || { cat "$SCRATCH/ping" >&2; fail "c1 lost c2"; }

# c2 is still where it was, and nothing names the outsider.
attack_vht c1 >"$SCRATCH/vht"
grep -qE "^ $T_c2 +${ATTACK_UNDERLAY[c2]} " "$SCRATCH/vht" || { cat "$SCRATCH/vht" >&2; fail "c2's endpoint changed"; }
grep -qF "$EVIL_IP" "$SCRATCH/vht" && { cat "$SCRATCH/vht" >&2; fail "the outsider is in c1's peer table"; }
# Each forgery that arrived is counted (the socket may drop some on a busy
# machine, but most arrive).
after=$(attack_decrypt_failed c1)
[ -n "$before" ] && [ -n "$after" ] || fail "no decrypt-failed count in show status"
counted=$((after - before))
echo "decrypt-failed: $before -> $after ($counted of $FORGED counted)"
[ "$counted" -le $FORGED ] || fail "more failures counted than forgeries sent: $counted"
[ "$counted" -ge $((FORGED / 2)) ] || fail "only $counted of $FORGED forgeries counted"
# Nothing per datagram on the program's output.
[ "$(grep -c 'bad decrypt\|EVP_\|error:' "$SCRATCH/c1/out")" = 0 ] || fail "cipher errors printed"

attack_end
exit 0
