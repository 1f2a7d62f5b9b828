# Two clients of one network find a direct path to each other: the first
# packet from c1 to c2 makes c1 ask the server about c2 (opcode 6) and go by
# the server; the server's detect orders (opcode 7) make each client send a
# detect request (opcode 8) straight to the other's endpoint, whose reply
# (opcode 9) marks the path direct in "show vht".
source "$(dirname "$0")/ovly_netns.bash"

[ -c /dev/net/tun ] || { echo "skipped: no /dev/net/tun" >&2; exit 77; }
command -v ping >/dev/null || { echo "skipped: no ping" >&2; exit 77; }

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add c2 198.51.100.12
ovly_client_dir c1
ovly_client_dir c2
ovly_peer_start
ovly_peer_ctl '{"cmd":"detect","on":true}' >/dev/null || fail "detect mode"

for c in c1 c2; do
    ovly_console_start $c
done
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_console c2 config-view ovlyc-view registered-user "user bob" "password simple secret" start

both_online() { [ -n "$(ovly_tunnel_of 198.51.100.11)" ] && [ -n "$(ovly_tunnel_of 198.51.100.12)" ]; }
ovly_wait 15 "both clients online" both_online
T1=$(ovly_tunnel_of 198.51.100.11)
T2=$(ovly_tunnel_of 198.51.100.12)
ovly_wait 10 "c1's tunnel address on its device" sh -c "ip -n ${OVLY_NS_PREFIX}c1 -br addr | grep -qF '$T1'"

ovly_in c1 ping -c 3 -W 2 "$T2" >"$SCRATCH/ping" 2>&1 || { cat "$SCRATCH/ping" >&2; ovly_dump; fail "no ping from c1 to c2"; }

# c1 asked the server about c2 and was ordered to detect it.
ovly_peer_saw "\"dir\": \"in\".*\"dst\": \"$T2\".*\"opcode\": 6.*\"peer\": \"198.51.100.11:" || fail "no opcode 6 about $T2"
ovly_peer_saw "\"dir\": \"out\".*\"opcode\": 7.*\"peer\": \"198.51.100.11:" || fail "no detect order to c1"

# Each side lists the other direct at its public endpoint.
ovly_console_wait c1 "show vht" " $(printf '%-15s %-15s' "$T2" 198.51.100.12) "
ovly_wait 10 "c2's path to c1 direct" sh -c "grep -qE ' $T2 +198\\.51\\.100\\.12 +[0-9]+ +1 ' '$SCRATCH/c1/out'"
ovly_console_wait c2 "show vht" " $(printf '%-15s %-15s' "$T1" 198.51.100.11) "
ovly_wait 10 "c1's path to c2 direct" sh -c "grep -qE ' $T1 +198\\.51\\.100\\.11 +[0-9]+ +1 ' '$SCRATCH/c2/out'"

# Packets between them now go straight: the server's counters of datagrams
# it carries between clients stay where they are while c1 pings c2.
before=$(grep -c '"dir": "in".*"type": 0,' "$OVLY_PEER_LOG")
ovly_in c1 ping -c 3 -i 0.2 -W 2 "$T2" >"$SCRATCH/ping" 2>&1 || { cat "$SCRATCH/ping" >&2; fail "no ping on the direct path"; }
after=$(grep -c '"dir": "in".*"type": 0,' "$OVLY_PEER_LOG")
[ "$after" = "$before" ] || fail "packets still went through the server: $before -> $after"

ovly_console c1 "quit force"
ovly_console c2 "quit force"
ovly_cleanup
ovly_host_check
exit 0
