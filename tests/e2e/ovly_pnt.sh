# Public nodes: the registration server lists two nodes (two addresses of
# the peer's host, one stand-in node each); the client sends each a
# KeepaliveC carrying its domains, each node answers with UpdataPn, the
# client sends UpdateCCfg; "show pnt" lists both nodes, the higher bandwidth
# is the main node, and "pn main" moves it.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
ovly_peer_start --pn-list "$OVLY_REG_IP:$OVLY_PN_PORT" --pn-list "$OVLY_PEER_IP2:$OVLY_PN_PORT" \
    --pn-name north --pn-bandwidth 100 --pn-domain north.ovly.test

# The second node: another stand-in on the peer's second address, whose own
# registration server nobody asks.
PN2_CTL=$OVLY_NET/pn2.sock
PN2_LOG=$OVLY_NET/pn2.log
OVLY_EXEC=exec ovly_in peer "$OVLY_PY" "$OVLY_PEER_DIR/ovlypeer.py" --client-ini "$OVLY_INI" \
    --reg "$OVLY_PEER_IP2:16100" --pn "$OVLY_PEER_IP2:$OVLY_PN_PORT" --pn-overlay 100.71.0.2 \
    --pn-name south --pn-bandwidth 50 --pn-domain "" --control "$PN2_CTL" --log "$PN2_LOG" \
    >"$OVLY_NET/pn2.out" 2>&1 &
OVLY_PIDS+=($!)
pn2_ctl() { OVLY_PEER_CTL=$PN2_CTL ovly_peer_ctl "$@"; }
ovly_wait 10 "the second node's control socket" pn2_ctl '{"cmd":"ping"}'

ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" \
    "public-service domain name a.example" "public-service domain name b.example" start

# Each node hears the keepalive with both domains and answers UpdataPn; the
# client's UpdateCCfg follows.
ovly_wait 20 "KeepaliveC with the domains at node 1" \
    ovly_peer_saw '"Domains": "a.example,b.example".*"proto": "KeepaliveC".*"sock": "pn"'
ovly_wait 20 "KeepaliveC with the domains at node 2" \
    grep -qE '"Domains": "a.example,b.example".*"proto": "KeepaliveC"' "$PN2_LOG"
ovly_wait 10 "UpdataPn from node 1" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_wait 10 "UpdataPn from node 2" grep -qE '"dir": "out".*"proto": "UpdataPn"' "$PN2_LOG"
ovly_wait 10 "UpdateCCfg at node 1" ovly_peer_saw '"dir": "in".*"proto": "UpdateCCfg"'
ovly_wait 10 "UpdateCCfg at node 2" grep -qE '"dir": "in".*"proto": "UpdateCCfg"' "$PN2_LOG"

ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002, name:north, pos:lab, bandwidth:100, domain:north.ovly.test, self:0 "
ovly_console_wait c1 "show pnt" " ip:198.51.100.2, port:16002, name:south, pos:lab, bandwidth:50, domain:, self:0 "
ovly_console_wait c1 "show pnt with-domain" " ip:198.51.100.1, port:16002, name:north"
ovly_console_wait c1 "show status" " public-ip: 198.51.100.1 "

# The configured name outweighs the bandwidth.
ovly_console c1 "pn main south"
ovly_console_wait c1 "show status" " public-ip: 198.51.100.2 "
ovly_console_wait c1 "show status" " public-name: south "
ovly_console c1 "no pn main"
ovly_console_wait c1 "show this" "public-service domain name b.example"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
