# An account of level 0 has the node publish only its first enabled rule of
# each kind: enabling a further one says that it is kept but not announced,
# and "show public-service" marks which rules are announced, as the
# PortMappingReq the node gets carries them. In the private network of the
# overlay tests, against the stand-in servers.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
printf '192.168.7.20 nas.lan\n' >>"$SCRATCH/c1/hosts"
ovly_peer_start --user-level 0

ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 20 "UpdataPn from the node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"

OUT=$SCRATCH/c1/out
ovly_console c1 "public-service tcp web nas.lan:80 -e"
ovly_wait 10 "PortMappingReq with web" ovly_peer_saw '"Rules": "[0-9]+:web:192.168.7.20:80".*"proto": "PortMappingReq"'
MARK=$(($(wc -l <"$OUT") + 1))
ovly_console c1 "public-service tcp ssh nas.lan:22 -e"
said() { sed -n "$MARK,\$p" "$OUT" | grep -qF -- "$1"; }
ovly_wait 10 "the reply to the second rule" said " Rule ssh is kept but not announced: an account of level 0 announces only its first enabled tcp rule."
ovly_console_wait c1 "show public-service tcp" "Name:ssh,Target:nas.lan,Target_Port:22,PublicService:pn.ovly.test:0,Enbale:1,Announced:0"
sed -n "$MARK,\$p" "$OUT" | grep -qE 'Name:web,Target:nas.lan,Target_Port:80,PublicService:pn.ovly.test:[0-9]+,Enbale:1,Announced:1' ||
    fail "web is not marked announced: $(sed -n "$MARK,\$p" "$OUT")"
grep '"proto": "PortMappingReq"' "$OVLY_PEER_LOG" | grep -q ':ssh:' && fail "ssh was announced"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
