# Runs of datagrams that the receiving kernel joins into one (UDP GRO) are
# taken apart again: nothing a peer or an outsider sees changes with them.
# c1 takes joined runs (OVLYC_UDP_GRO=on), c2 does not (off). Over their
# direct path 16 MiB cross by socat each way with equal sha256; the kernel's
# count of datagrams handed to c1's sockets shows the runs arrived joined
# (where the kernel can join them), c2's shows one per datagram. Then an
# outsider without the network's keys sends 20,000 forged type-0 datagrams
# to c1 in runs of 16 that c1's kernel joins: every one of them is
# decrypted on its own and counted as a failure, none makes the outsider
# c2's endpoint, c1 sends the outsider nothing, and c1's memory stays put.
source "$(dirname "$0")/ovly_attack.bash"

for _t in socat sha256sum timeout; do
    command -v "$_t" >/dev/null || _ovly_skip "no $_t"
done

attack_net_up
export OVLYC_UDP_GRO=on
attack_login c1 alice
export OVLYC_UDP_GRO=off
attack_login c2 bob
unset OVLYC_UDP_GRO
attack_online c1
attack_online c2
attack_ping_direct
ovly_in c2 ping -c 3 -W 2 "$T_c1" >/dev/null 2>&1 || fail "no ping from c2 to c1"
attack_direct c2 c1

# Whether this kernel joins runs for a socket that asks (5.0 and later).
JOIN=$(ovly_in c1 "$OVLY_PY" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setsockopt(socket.SOL_UDP, 104, 1); print(1)' 2>/dev/null)
[ "$JOIN" = 1 ] || { JOIN=0; echo "this kernel joins no runs: only the plain path is checked" >&2; }

# Datagrams the namespace's UDP sockets were handed (a joined run counts once).
udp_in() {
    ip netns exec "$(_ovly_ns "$1")" cat /proc/net/snmp |
        awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) col[$i] = i; n = 1 } else print $col["InDatagrams"] }'
}

BYTES=16777216
# The fewest datagrams that carry it: one per full TCP segment in the
# tunnel's MTU of 1380 (IP and TCP headers take 40 bytes at least).
DATAGRAMS=$((BYTES / 1340))
head -c $BYTES /dev/urandom >"$OVLY_NET/blob"
SUM=$(sha256sum <"$OVLY_NET/blob" | cut -d' ' -f1)

# transfer FROM TO: the blob from FROM to TO's tunnel address by socat; equal
# sha256. Sets IN to the datagrams TO's sockets were handed meanwhile.
transfer() {
    local from=$1 to=$2 t rx before
    t=$(eval echo "\$T_$to")
    rm -f "$OVLY_NET/got"
    before=$(udp_in "$to")
    ovly_in "$to" timeout 120 socat -u "TCP-LISTEN:5001,bind=$t,reuseaddr" "OPEN:$OVLY_NET/got,creat,trunc" &
    rx=$!
    ovly_wait 5 "$to's listener" sh -c "ip netns exec $(_ovly_ns "$to") ss -Htln 'sport = :5001' | grep -q ."
    ovly_in "$from" timeout 120 socat -u "OPEN:$OVLY_NET/blob" "TCP:$t:5001" || fail "socat $from -> $to: sender"
    wait "$rx" || fail "socat $from -> $to: receiver"
    [ "$(sha256sum <"$OVLY_NET/got" | cut -d' ' -f1)" = "$SUM" ] || fail "sha256 differs ($from -> $to)"
    IN=$(($(udp_in "$to") - before))
}

transfer c2 c1
echo "c1 (runs joined) was handed $IN datagrams for at least $DATAGRAMS"
[ "$JOIN" = 0 ] || [ "$IN" -lt $((DATAGRAMS / 2)) ] || fail "c1 took $IN datagrams: no runs were joined"
transfer c1 c2
echo "c2 (runs not joined) was handed $IN datagrams for at least $DATAGRAMS"
[ "$IN" -ge "$DATAGRAMS" ] || fail "c2 took $IN datagrams: runs were joined while switched off"
attack_direct c1 c2

# ---- an outsider's forgeries in joined runs ------------------------------------
EP1=$(attack_endpoint c1)
[ -n "$EP1" ] || fail "no endpoint of c1"
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$OVLY_PID_c1/status"; }
before=$(attack_decrypt_failed c1)
rss_before=$(rss)
in_before=$(udp_in c1)

FORGED=20000
attack_forge_bg FORGER "$SCRATCH/forge.json" --to "$EP1" --src "$EVIL_IP:7777" --kind data \
    --claim "$T_c2" --target "$T_c1" --count $FORGED --per-sec 4000 --runs 16 --hold
ovly_in c1 ping -c 40 -i 0.25 -W 2 "$T_c2" >"$SCRATCH/ping" 2>&1
ovly_wait 60 "the forger to finish sending" test -s "$SCRATCH/forge.json"
ovly_in c1 ping -c 5 -i 0.2 -W 2 "$T_c2" >>"$SCRATCH/ping" 2>&1
pinged=$?
kill -TERM "$FORGER" 2>/dev/null
wait "$FORGER" 2>/dev/null
in_forged=$(($(udp_in c1) - in_before))
result=$(cat "$SCRATCH/forge.json")
echo "forger: $result; c1's sockets were handed $in_forged datagrams"
sent=$(attack_result "$SCRATCH/forge.json" sent)
received=$(attack_result "$SCRATCH/forge.json" received)
[ "$sent" = $FORGED ] || fail "the forger sent $sent of $FORGED"
[ "$received" = 0 ] || fail "c1 sent $received datagrams to the outsider: $result"
[ $pinged = 0 ] || { cat "$SCRATCH/ping" >&2; fail "c1 lost c2"; }
[ "$JOIN" = 0 ] || [ "$in_forged" -lt $((FORGED / 4)) ] || fail "the forgeries were not joined into runs ($in_forged)"

attack_vht c1 >"$SCRATCH/vht"
grep -qE "^ $T_c2 +${ATTACK_UNDERLAY[c2]} " "$SCRATCH/vht" || { cat "$SCRATCH/vht" >&2; fail "c2's endpoint changed"; }
grep -qF "$EVIL_IP" "$SCRATCH/vht" && { cat "$SCRATCH/vht" >&2; fail "the outsider is in c1's peer table"; }
# Each datagram of a run is decrypted on its own: the failures count
# datagrams, not runs.
after=$(attack_decrypt_failed c1)
[ -n "$before" ] && [ -n "$after" ] || fail "no decrypt-failed count in show status"
counted=$((after - before))
echo "decrypt-failed: $before -> $after ($counted of $FORGED counted)"
[ "$counted" -le $FORGED ] || fail "more failures counted than forgeries sent: $counted"
[ "$counted" -ge $((FORGED / 2)) ] || fail "only $counted of $FORGED forgeries counted"
rss_after=$(rss)
echo "c1's resident memory: $rss_before kB -> $rss_after kB"
[ $((rss_after - rss_before)) -lt 8192 ] || fail "c1 grew by $((rss_after - rss_before)) kB under the forgeries"
[ "$(grep -c 'bad decrypt\|EVP_\|error:' "$SCRATCH/c1/out")" = 0 ] || fail "cipher errors printed"

attack_end
exit 0
