# A member (it holds the network's key, as every member does) names itself
# 203.0.113.99 in the link header and seals UDP packets to c1 whose inner
# sources are another member's address (c2's), an address of the network
# c1 routes to c2, one of c2's external network, and its own. c1's host
# gets only the last; the others are dropped and counted. Meanwhile c2's
# own traffic from the routed network and from its external network still
# reaches c1's host.
source "$(dirname "$0")/ovly_attack.bash"

ROUTED=192.0.2.0/24
EXTERNAL=10.9.0.0/16
BEHIND_C2=192.168.77.0
N=10

attack_pair_direct
EP1=$(attack_endpoint c1)
[ -n "$EP1" ] || fail "no endpoint of c1"

# c1 routes 192.0.2.0/24 to c2; the server lists 10.9.0.0/16 as c2's
# external network, which c2 maps its 192.168.77.0 hosts into.
ovly_console c1 "route $ROUTED $T_c2"
ovly_peer_ctl '{"cmd":"neip","entries":[["10.9.0.0",16,"'"$T_c2"'"]]}' >/dev/null || fail "neip"
ovly_console_wait c1 "show route" "10.9.0.0"
ovly_console c2 "eip network $EXTERNAL" "eip mapping baseip $BEHIND_C2"
ip -n "${OVLY_NS_PREFIX}c2" addr add 192.0.2.5/32 dev lo
ip -n "${OVLY_NS_PREFIX}c2" addr add 192.168.77.5/32 dev lo
# c1's host answers nothing; it only has to take packets from sources that
# its kernel routes elsewhere.
ip netns exec "${OVLY_NS_PREFIX}c1" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.ovlyc.rp_filter=0

attack_udp_counter c1 9999

# c2's own traffic: from the routed network, and from behind it mapped
# into its external network (c1 sees 10.9.0.5).
c2_sends() {
    ovly_in c2 "$OVLY_PY" -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
for i in range(int(sys.argv[3])):
    s.sendto(b"from c2", (sys.argv[2], 9999))
    time.sleep(0.05)' "$1" "$T_c1" $N || fail "c2 could not send from $1"
}
c2_sends 192.0.2.5
c2_sends 192.168.77.5
ovly_wait 30 "c2's routed packets at c1" _attack_seen_all 192.0.2.5 $N
ovly_wait 30 "c2's mapped packets at c1" _attack_seen_all 10.9.0.5 $N
before=$(attack_counter c1 spoofed-source)

# The member: N rounds of three spoofed sources and then its own. c1 takes
# a member's datagrams in order, so once its own have all arrived every
# spoofed one before them was judged.
SPOOFED="$T_c2 192.0.2.7 10.9.0.7"
ovly_in evil "$OVLY_PY" "$ATTACK_DIR/ovly_member.py" --client-ini "$OVLY_INI" \
    --server "$OVLY_REG_IP" --bind "$EVIL_IP:16999" --to "$EP1" --target "$T_c1" --per-sec 200 \
    --out "$SCRATCH/member.json" sources --claim 203.0.113.99 --count $N \
    --sources "$(echo $SPOOFED | tr ' ' ,),203.0.113.99" || fail "the member could not send"
ovly_wait 30 "the member's own packets at c1" _attack_seen_all 203.0.113.99 $N
echo "c1's socket saw: $(cat "$SCRATCH/seen.json")"
for src in $SPOOFED; do
    [ "$(attack_seen "$src")" = 0 ] || fail "c1's host got $(attack_seen "$src") packets 'from' $src through 203.0.113.99"
done
[ "$(attack_seen 192.0.2.5)" = $N ] && [ "$(attack_seen 10.9.0.5)" = $N ] || fail "c2's own packets counted twice or lost"
after=$(attack_counter c1 spoofed-source)
echo "spoofed-source: $before -> $after ($((N * 3)) sent)"
[ $((after - before)) = $((N * 3)) ] || fail "spoofed sources counted $((after - before)), sent $((N * 3))"

attack_end
exit 0
