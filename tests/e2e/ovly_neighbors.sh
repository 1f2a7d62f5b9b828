# Neighbours in the hosts file: the server's NeighborReply is written as the
# ".v" section of the client's hosts file (its private /etc/hosts), hand-made
# ".v" lines go, names that are not plain host names give no line, the same
# reply again writes nothing, and the real /etc/hosts is never touched.
# Neighbour networks (opcode 13) become learned routes.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
REAL_HOSTS_SUM=$(sha256sum /etc/hosts)
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
HOSTS=$SCRATCH/c1/hosts
printf '203.0.113.250 stale.v\n' >>"$HOSTS"
ovly_peer_start

ovly_login c1 198.51.100.11
EP=$OVLY_EP

# The server's list: two named pc, names that would add host names or
# comments, one without a name.
LIST=$(printf '203.0.113.21,pc,198.51.100.21;203.0.113.22,pc,198.51.100.22;203.0.113.23,x www.bank.example y,198.51.100.23;203.0.113.24,tab\tname;203.0.113.25,a#b;203.0.113.26,-lead;203.0.113.27')
REQ=$("$OVLY_PY" -c 'import json,sys; print(json.dumps({"cmd": "neighbors", "value": sys.argv[1]}))' "$LIST")
VER=$(ovly_peer_ctl "$REQ" | "$OVLY_PY" -c 'import json,sys; print(json.load(sys.stdin)["version"])') ||
    fail "neighbors control"
has_section() { grep -q '^# end generate .v$' "$HOSTS" && grep -q ' pc\.v$' "$HOSTS"; }
ovly_wait 20 "the neighbour section in c1's hosts file" has_section

grep -q 'stale\.v' "$HOSTS" && fail "the hand-made .v line stayed"
[ "$(grep -c '^203\.0\.113\.2[12] pc\(-[0-9]*\)\?\.v$' "$HOSTS")" = 2 ] || { cat "$HOSTS" >&2; fail "not two pc lines"; }
[ "$(grep -c '\.v$' "$HOSTS")" = 4 ] || { cat "$HOSTS" >&2; fail "lines for unusable names"; }
grep -qE 'bank|tab|a#b|lead|203\.0\.113\.2[3-7]' "$HOSTS" && { cat "$HOSTS" >&2; fail "an unusable name reached the hosts file"; }
head -n 2 "$HOSTS" | grep -q '^127\.0\.0\.1' || fail "the file's own lines moved"
ovly_console_wait c1 "show neighbor" " 198.51.100.23   203.0.113.23    "

# The same reply again: not a byte written.
before=$(stat -c '%i %Y %y' "$HOSTS")
sent_before=$(grep -c '"proto": "NeighborReply"' "$OVLY_PEER_LOG")
ovly_peer_ctl "$("$OVLY_PY" -c 'import json,sys; print(json.dumps({"cmd": "text", "to": sys.argv[3], "proto": "NeighborReply", "keys": [["vpc_info_ver", sys.argv[2]], ["neighbors", sys.argv[1]]]}))' "$LIST" "$VER" "$EP")" >/dev/null ||
    fail "sending the reply again"
sent_again() { [ "$(grep -c '"proto": "NeighborReply"' "$OVLY_PEER_LOG")" -gt "$sent_before" ]; }
ovly_wait 5 "the reply sent again" sent_again
sleep 1
[ "$(stat -c '%i %Y %y' "$HOSTS")" = "$before" ] || fail "the same reply rewrote the hosts file"

# Neighbour networks: learned routes; the same networks again change none;
# a dropped network removes only its route.
ovly_peer_ctl '{"cmd":"op13","to":"'"$EP"'","version":100,"entries":[["10.8.0.0",16,"203.0.113.21"],["10.9.0.0",24,"203.0.113.22"]]}' >/dev/null
ovly_console_wait c1 "show route" "10.9.0.0"
ovly_peer_ctl '{"cmd":"op13","to":"'"$EP"'","version":101,"entries":[["10.9.0.0",24,"203.0.113.22"]]}' >/dev/null
gone() {
    local mark
    mark=$(($(wc -l <"$SCRATCH/c1/out") + 1))
    ovly_console c1 "show route"
    sleep 0.3
    sed -n "$mark,\$p" "$SCRATCH/c1/out" >"$SCRATCH/routes"
    grep -q '10\.9\.0\.0' "$SCRATCH/routes" && ! grep -q '10\.8\.0\.0' "$SCRATCH/routes"
}
ovly_wait 10 "10.8.0.0/16 removed, 10.9.0.0/24 kept" gone

# hosts_path naming a file in a directory not there yet: why it cannot be
# written is told once, not at every list; once the directory is there the
# file is made, as a hosts file is (0644). A second client, c2, with that
# setting.
ovly_ns_add c2 198.51.100.12
ovly_client_dir c2
NAMES=$SCRATCH/c2/dir/names
printf 'hosts_path=%s\r\n' "$NAMES" >>"$SCRATCH/c2/launch/config.ini"
ovly_login c2 198.51.100.12
told() { [ "$(grep -c "hosts file $NAMES cannot be written" "$SCRATCH/c2/out")" = "$1" ]; }
# network_list LIST: the server's neighbour list from now on, which c2
# fetches when its keepalive shows the new version.
network_list() {
    ovly_peer_ctl "$("$OVLY_PY" -c 'import json,sys; print(json.dumps({"cmd": "neighbors", "value": sys.argv[1]}))' "$1")" >/dev/null ||
        fail "neighbors control"
}
c2_lists() {
    local mark
    mark=$(($(wc -l <"$SCRATCH/c2/out") + 1))
    ovly_console c2 "show neighbor"
    sleep 0.3
    sed -n "$mark,\$p" "$SCRATCH/c2/out" | grep -qF -- "$1"
}
network_list '203.0.113.21,pc,198.51.100.21;203.0.113.29,one,198.51.100.29'
ovly_wait 20 "why c2's hosts file cannot be written" told 1
network_list '203.0.113.21,pc,198.51.100.21;203.0.113.30,two,198.51.100.30'
ovly_wait 20 "the second list in c2's show neighbor" c2_lists " 198.51.100.30   203.0.113.30    two"
told 1 || fail "the same reason told again: $(grep -c 'cannot be written' "$SCRATCH/c2/out") times"
mkdir "$SCRATCH/c2/dir" || fail "mkdir"
network_list '203.0.113.21,pc,198.51.100.21;203.0.113.31,three,198.51.100.31'
made() { grep -q ' three\.v$' "$NAMES"; }
ovly_wait 20 "c2's hosts file made with the neighbours" made
[ "$(stat -c %a "$NAMES")" = 644 ] || fail "the hosts file was made $(stat -c %a "$NAMES"), not 644"

ovly_console c2 "quit force"
ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
[ "$(sha256sum /etc/hosts)" = "$REAL_HOSTS_SUM" ] || fail "the real /etc/hosts changed"
exit 0
