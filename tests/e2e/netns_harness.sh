# The namespace harness itself: a hand-built login from a client namespace
# reaches the stand-in registration server and its VpcReply comes back; the
# client sees its private /etc/hosts; a bounded wait fails with the peer log
# and the namespaces' state; and afterwards nothing of it is left on the host.
source "$(dirname "$0")/ovly_netns.bash"

HOSTS_SUM=$(md5sum /etc/hosts)
ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
ovly_peer_start

# The namespaces reach nothing but the test network: one link route, no
# default route.
ip -n "${OVLY_NS_PREFIX}c1" route >"$SCRATCH/out"
expect_out "198.51.100.0/24 dev eth0 proto kernel scope link src 198.51.100.11 \n"

# The private hosts file stands in for /etc/hosts inside the client's
# namespace only.
ovly_in c1 cat /etc/hosts >"$SCRATCH/out"
expect_file "$SCRATCH/out" "127.0.0.1\tlocalhost\n198.51.100.1\treg.ovly.test\n"
[ "$(md5sum /etc/hosts)" = "$HOSTS_SUM" ] || fail "/etc/hosts of the host changed"

HPWD=5f4dcc3b5aa765d61d8327deb882cf99
ovly_in c1 "$OVLY_PY" "$OVLY_PEER_DIR/ovlyclient.py" --client-ini "$OVLY_DIR_c1/launch/config.ini" \
    text VpcReq vpc_id=0 ovlyc_hid=4242 user=alice hpwd=$HPWD reg_user=1 >"$SCRATCH/out" 2>"$SCRATCH/err" ||
    { cat "$SCRATCH/err" >&2; ovly_dump; fail "no VpcReply"; }
"$OVLY_PY" - "$SCRATCH/out" <<'EOF' || fail "unexpected VpcReply: $(cat "$SCRATCH/out")"
import json, sys
r = json.loads(open(sys.argv[1]).read())
k = r["keys"]
assert r["from"] == "198.51.100.1:16000", r["from"]
assert (r["type"], r["proto"], k["vpc_id"]) == (3, "VpcReply", "1234567"), r
assert len(k["encrypt_key"]) == 64 and k["feature"] == "8" and k["vpc_ver"], k
assert len(bytes.fromhex(r["session_key"])) == 16, r
EOF

# The peer logged the request from the client's underlay address and its
# answer; nothing in the log came from outside the test networks.
ovly_peer_ctl '{"cmd":"clients"}' >"$SCRATCH/out" || fail "control socket"
expect_in '"endpoint": "198.51.100.11:'
ovly_peer_saw '"dir": "in".*"proto": "VpcReq"' || fail "VpcReq not logged"
ovly_peer_saw '"dir": "out".*"proto": "VpcReply"' || fail "VpcReply not logged"
grep -o '"peer": "[^"]*"' "$OVLY_PEER_LOG" | grep -v '"peer": "198\.51\.100\.' && fail "a datagram outside 198.51.100.0/24"

# A wait that never succeeds fails the test, showing the peer log and the
# namespaces' addresses (run in a subshell, which does not run the cleanup).
if (ovly_wait 1 "the impossible" false) 2>"$SCRATCH/err"; then fail "ovly_wait did not fail"; fi
grep -q "timed out after [0-9]*s waiting for the impossible" "$SCRATCH/err" || fail "no time-out message"
grep -q '"proto": "VpcReply"' "$SCRATCH/err" || fail "no peer log in the time-out report"
grep -q "198.51.100.11/24" "$SCRATCH/err" || fail "no namespace addresses in the time-out report"

# A client program from its own copy and launch directory runs inside its
# namespace until the cleanup ends it.
ovly_client_start c1
CLIENT_PID=$OVLY_PID_c1
ovly_wait 20 "c1's program to start" test -f "$OVLY_DIR_c1/launch/process.index"
[ "$(readlink /proc/$CLIENT_PID/ns/net)" = "$(ip netns exec "${OVLY_NS_PREFIX}c1" readlink /proc/self/ns/net)" ] ||
    fail "the client runs outside its namespace"
[ "$(readlink /proc/$CLIENT_PID/exe)" = "$OVLY_DIR_c1/bin/ovlyc" ] || fail "the client is not its own copy"

ovly_cleanup
kill -0 "$CLIENT_PID" 2>/dev/null && fail "the client survived the cleanup"
ovly_host_check
[ "$(md5sum /etc/hosts)" = "$HOSTS_SUM" ] || fail "/etc/hosts of the host changed"
exit 0
