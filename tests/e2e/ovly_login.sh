# The overlay login against the stand-in servers, driven through the
# console of a client in its own namespace: nothing is sent before "start";
# a silent server gets "VpcReq" every 5 s; a refusal and a grant show in
# "show status"; the tunnel address, the keepalives, the relay and the
# version follow; "Renegotiate" and a changed network version log out and
# in again, but only when the server sends them; forwarding orders count
# only from the server.
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1
ovly_peer_start
ovly_peer_ctl '{"cmd":"login","mode":"ignore"}' >/dev/null || fail "login mode"

# The client's console reads from a FIFO that the test keeps open.
C1=$OVLY_DIR_c1
ovly_console_start c1
c1() { ovly_console c1 "$@"; }
c1_show() { ovly_console_wait c1 "$1" "$2"; }

# count PATTERN: lines of the peer's log matching PATTERN (grep -E).
count() { grep -cE -- "$1" "$OVLY_PEER_LOG"; }
# at_least N PATTERN: the peer's log has N such lines (for waits).
at_least() { [ "$(count "$2")" -ge "$1" ]; }
# last_is WORD: of the client's last VpcQuit and VpcReq, the last is WORD.
last_is() {
    grep -E '"dir": "in".*"proto": "(VpcQuit|VpcReq)"' "$OVLY_PEER_LOG" | tail -n 1 | grep -q "\"proto\": \"$1\""
}
# gaps PATTERN: seconds between consecutive log lines matching PATTERN.
gaps() {
    grep -E -- "$1" "$OVLY_PEER_LOG" | "$OVLY_PY" -c '
import json, sys
ts = [json.loads(l)["ts"] for l in sys.stdin]
print(" ".join("%.1f" % (b - a) for a, b in zip(ts, ts[1:])))'
}
# paced PATTERN N0 T0: the requests matching PATTERN beyond the first N0
# came no faster than one per 5-second step since T0 (date +%s%N, taken
# before the first of them could go). A busy machine only makes a step
# late, never early, so this holds under any load, while a step that fires
# too often or sends twice runs over. One more is allowed for the step's
# phase (the first may go at once, the next before 5 s are up).
paced() {
    local n secs
    n=$(($(count "$1") - $2))
    secs=$((($(date +%s%N) - $3) / 1000000000))
    [ "$n" -le $((secs / 5 + 2)) ] || fail "$n requests in $secs s: $(gaps "$1") s apart"
}

c1 config-view ovlyc-view registered-user "user alice" "password simple secret"
ovly_wait 10 "the console" grep -q "ovlyc-view>" "$C1/out"
sleep 1
[ "$(count '"dir": "in"')" = 0 ] || fail "the client sent before start: $(cat "$OVLY_PEER_LOG")"

# A silent server: VpcReq at once and then every 5 s.
T0=$(date +%s%N)
c1 start
ovly_wait 5 "the first VpcReq" ovly_peer_saw '"dir": "in".*"proto": "VpcReq"'
ovly_wait 17 "three more VpcReq" at_least 4 '"dir": "in".*"proto": "VpcReq"'
# The first goes at "start", the rest with the 5-second step.
paced '"dir": "in".*"proto": "VpcReq"' 0 "$T0"
c1_show "show status" " login_err_info: Please wait... "

# A refusal shows the server's code and text.
ovly_peer_ctl '{"cmd":"login","mode":"refuse","err_code":5,"err_info":"bad user"}' >/dev/null || fail "refuse mode"
c1_show "show status" " login_err_code: 5 "
c1_show "show status" " login_err_info: bad user "

# The grant: the network id, an address, the keepalives.
ovly_peer_ctl '{"cmd":"login","mode":"accept"}' >/dev/null || fail "accept mode"
c1_show "show status" " vid: 1234567 "
ovly_wait 10 "a tunnel address" ovly_peer_saw '"proto": "TunIPReply"'
ovly_peer_ctl '{"cmd":"clients"}' >"$SCRATCH/clients" || fail "clients"
EP=$("$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["clients"][0]["endpoint"])' "$SCRATCH/clients")
TUN=$("$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["clients"][0]["tunnel_ip"])' "$SCRATCH/clients")
c1_show "show status" " ovly-ip: $TUN "
c1_show "show status" " last-version: 1.0.0"

# A tunnel address the server hands out without a prefix.
ovly_peer_ctl "{\"cmd\":\"text\",\"to\":\"$EP\",\"proto\":\"TunIPReply\",\"keys\":[[\"ip\",\"3405803787\"]]}" >/dev/null ||
    fail "TunIPReply"
c1_show "show status" " ovly-ip: 203.0.113.11 "

# KeepaliveC every 5 s; after the second KeepaliveS the relay is usable and
# gets its keepalives.
N=$(count '"dir": "in".*"proto": "KeepaliveC".*"sock": "reg"')
T0=$(date +%s%N)
ovly_wait 25 "four more KeepaliveC" at_least $((N + 4)) '"dir": "in".*"proto": "KeepaliveC".*"sock": "reg"'
paced '"dir": "in".*"proto": "KeepaliveC".*"sock": "reg"' "$N" "$T0"
c1_show "show rnt" " ip:198.51.100.1, port:16001, available:1 "
ovly_wait 12 "a relay keepalive" ovly_peer_saw '"dir": "in".*"opcode": 0, .*"sock": "relay"'

# Renegotiate from another address of the server's host changes nothing.
QUITS=$(count '"proto": "VpcQuit"')
ovly_peer_ctl "{\"cmd\":\"renegotiate\",\"to\":\"$EP\",\"from\":\"second\"}" >/dev/null || fail "renegotiate"
ovly_peer_ctl "{\"cmd\":\"text\",\"to\":\"$EP\",\"from\":\"second\",\"proto\":\"KeepaliveS\",\"keys\":[[\"vpc_ver\",\"zz\"]]}" \
    >/dev/null || fail "KeepaliveS"
sleep 1
[ "$(count '"proto": "VpcQuit"')" = "$QUITS" ] || fail "a reply from 198.51.100.2 reset the client"
c1_show "show status" " vid: 1234567 "

# From the server it logs out and in again.
ovly_peer_ctl "{\"cmd\":\"renegotiate\",\"to\":\"$EP\"}" >/dev/null || fail "renegotiate"
ovly_wait 5 "VpcQuit after Renegotiate" at_least $((QUITS + 1)) '"proto": "VpcQuit"'
ovly_wait 5 "VpcReq after the VpcQuit" last_is VpcReq
c1_show "show status" " vid: 1234567 "

# A KeepaliveS with another network version does the same.
ovly_peer_ctl '{"cmd":"vpc_ver","value":"other"}' >/dev/null || fail "vpc_ver"
QUITS=$(count '"proto": "VpcQuit"')
ovly_wait 12 "VpcQuit after another vpc_ver" at_least $((QUITS + 1)) '"proto": "VpcQuit"'
ovly_peer_ctl '{"cmd":"vpc_ver","reset":true}' >/dev/null || fail "vpc_ver reset"
ovly_wait 5 "VpcReq after the VpcQuit" last_is VpcReq

# Forwarding: only the server's order is followed, with the header plain.
ovly_peer_ctl '{"cmd":"clients"}' >"$SCRATCH/clients" || fail "clients"
EP=$("$OVLY_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["clients"][0]["endpoint"])' "$SCRATCH/clients")
ovly_peer_ctl "{\"cmd\":\"op1026\",\"to\":\"$EP\",\"from\":\"second\",\"target_ip\":\"198.51.100.1\",\"target_port\":16002}" \
    >/dev/null || fail "op1026"
sleep 1
ovly_peer_saw '"dir": "in".*"opcode": 1026' && fail "a forwarding order from 198.51.100.2 was followed"
ovly_peer_ctl "{\"cmd\":\"op1026\",\"to\":\"$EP\",\"target_ip\":\"198.51.100.1\",\"target_port\":16002}" >/dev/null ||
    fail "op1026"
ovly_wait 5 "the forwarded datagram" ovly_peer_saw '"dir": "in".*"opcode": 1026.*"sock": "pn"'
grep -E '"dir": "in".*"opcode": 1026' "$OVLY_PEER_LOG" | grep -qE '"flags": (38|102)[,}]' ||
    fail "forwarded without a plain header: $(grep 1026 "$OVLY_PEER_LOG")"

c1 "show vht"
c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
