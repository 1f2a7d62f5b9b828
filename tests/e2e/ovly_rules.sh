# Published rules against the stand-in public node: PortMappingReq carries
# only the enabled rules whose target resolved to a private address (only
# UDP rules: only "UdpRules:"), the node's reply gives the public ports, a
# delete sends PortMappingDel, and a web-rule change makes the client send
# KeepaliveC, the node answer UpdataPn and the client UpdateCCfg with a
# higher CCfg_ver. Names resolve through the client's private /etc/hosts.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
# A name for a host of the local network, and one for an outside address.
printf '192.168.7.20 nas.lan\n192.0.2.80 outside.example\n' >>"$SCRATCH/c1/hosts"
ovly_peer_start

ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 20 "UpdataPn from the node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"

# Without a rule no PortMappingReq leaves; a disabled rule and one whose
# target is outside change nothing.
ovly_console c1 "public-service tcp off nas.lan:80" "public-service tcp far outside.example:80 -e"
sleep 6
ovly_peer_saw '"proto": "PortMappingReq"' && fail "PortMappingReq without an announceable rule"

# Only a UDP rule: only "UdpRules:".
ovly_console c1 "public-service udp dns nas.lan:53 -e"
ovly_wait 10 "PortMappingReq with the UDP rule" ovly_peer_saw '"UdpRules": "[0-9]+:dns:192.168.7.20:53".*"proto": "PortMappingReq"'
grep '"proto": "PortMappingReq"' "$OVLY_PEER_LOG" | grep -q '"Rules"' && fail "a Rules line without an enabled TCP rule"

# A TCP rule joins; the node's answer "web:8080,ssh" gives web port 8080.
ovly_console c1 "public-service tcp web nas.lan:8080 -e"
ovly_wait 10 "PortMappingReq with the TCP rule" ovly_peer_saw '"Rules": "[0-9]+:web:192.168.7.20:8080".*"proto": "PortMappingReq"'
grep '"proto": "PortMappingReq"' "$OVLY_PEER_LOG" | grep -qE ':(off|far):' && fail "a disabled or outside rule was announced"
EP=$(ovly_peer_ctl '{"cmd":"clients"}' | "$OVLY_PY" -c '
import json, sys
print([c["endpoint"] for c in json.load(sys.stdin)["clients"] if (c["endpoint"] or "").startswith("198.51.100.11:")][0])')
# The node answers every PortMappingReq the client repeats, so its own
# answers give web the same port from here on: else one that came after
# this reply would put its port back before the console is asked.
ovly_peer_ctl '{"cmd":"pn_port","field":"Rules","name":"web","port":8080}' >/dev/null || fail "pn_port"
ovly_peer_ctl '{"cmd":"text","to":"'"$EP"'","from":"pn","proto":"PortMappingReply","keys":[["Rules","web:8080,ssh"]]}' \
    >/dev/null || fail "PortMappingReply"
ovly_console_wait c1 "show public-service tcp" "Name:web,Target:nas.lan,Target_Port:8080,PublicService:pn.ovly.test:8080,Enbale:1"

# A delete tells the node.
ovly_console c1 "no public-service udp dns"
ovly_wait 10 "PortMappingDel" ovly_peer_saw '"Rule": "dns", "Type": "udp".*"proto": "PortMappingDel"'

# A web rule: KeepaliveC, UpdataPn, then UpdateCCfg with a higher version.
last_ccfg() {
    grep '"dir": "in".*"proto": "UpdateCCfg"' "$OVLY_PEER_LOG" | tail -n 1 |
        "$OVLY_PY" -c 'import json,sys; l=sys.stdin.read(); print(json.loads(l)["keys"]["CCfg_ver"] if l else 0)'
}
ovly_wait 10 "a first UpdateCCfg" ovly_peer_saw '"dir": "in".*"proto": "UpdateCCfg"'
BEFORE=$(last_ccfg)
count() { grep -cE -- "$1" "$OVLY_PEER_LOG"; }
KA=$(count '"dir": "in".*"proto": "KeepaliveC".*"sock": "pn"')
UP=$(count '"dir": "out".*"proto": "UpdataPn"')
ovly_console c1 "public-service web rule shop -h nas.lan -s shop.example.net -H"
higher() { [ "$(last_ccfg)" -gt "$BEFORE" ]; }
ovly_wait 10 "UpdateCCfg with a higher CCfg_ver" higher
# The change went KeepaliveC, UpdataPn, UpdateCCfg.
[ "$(count '"dir": "in".*"proto": "KeepaliveC".*"sock": "pn"')" -gt "$KA" ] || fail "no KeepaliveC after the change"
[ "$(count '"dir": "out".*"proto": "UpdataPn"')" -gt "$UP" ] || fail "no UpdataPn after the change"
# The target's name is looked up off the console: the rule is announced
# again once it resolves.
ovly_wait 10 "the web rule in UpdateCCfg" \
    ovly_peer_saw '"WebRules": "[a-z0-9]{6}:0:192.168.7.20:80:shop.example.net:H".*"proto": "UpdateCCfg"'

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
