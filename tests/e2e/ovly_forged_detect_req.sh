# An outsider without the network's keys floods c1 with detect requests
# (opcode 8), each from a requester it invents. c1 answers them but keeps no
# row for any of them and asks the server nothing about them; c2, which logs
# in after the flood, still gets its direct path to c1.
source "$(dirname "$0")/ovly_attack.bash"

attack_net_up
attack_login c1 alice
attack_online c1
EP1=$(attack_endpoint c1)
[ -n "$EP1" ] || fail "no endpoint of c1"

FLOOD=1100
attack_forge "$SCRATCH/forge.json" --to "$EP1" --src "$EVIL_IP:7777" --kind detect-req \
    --target "$T_c1" --count $FLOOD --per-sec 500 || fail "forger"
echo "forger: $(cat "$SCRATCH/forge.json")"
# c1 has read the flood once its answers (by the servers, as nobody knows
# these requesters) have gone out: wait for the last requester's.
last=$("$OVLY_PY" -c 'import sys; n = 0x0AC80000 + int(sys.argv[1]) - 1; print("%d.%d.%d.%d" % (n >> 24, n >> 16 & 255, n >> 8 & 255, n & 255))' $FLOOD)
ovly_wait 30 "c1's answer to the last forged request" ovly_peer_saw "\"dst\": \"$last\".*\"opcode\": 9"
rows=$(attack_vht c1 | wc -l)
[ "$rows" -le 2 ] || fail "the flood made $rows rows in c1's peer table"
asked=$(grep -cE '"dir": "in".*"opcode": 6.*"peer": "198\.51\.100\.11:' "$OVLY_PEER_LOG")
[ "$asked" -le 2 ] || fail "c1 asked the server about $asked peers"

attack_login c2 bob
attack_online c2
attack_ping_direct
attack_direct c2 c1

attack_end
exit 0
