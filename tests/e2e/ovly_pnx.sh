# Published connections of outside users through the stand-in public node's
# fronts (tests/peer/front_pnx.py): curl in the peer's namespace reaches a
# TCP rule's public port through the node's TUN device "pnx" as link type 6
# and gets the client's http.server file byte for byte; host forwarding
# (the other selectors, and UDP inside type 6) is refused until it is
# enabled and announced; socat's UDP reaches a local echo server as link
# type 7 and as UDP inside type 6, each answer coming from the address the
# user sent to; a UDP front naming no rule's target, and types 5-7 from a
# sender that is not the node, sent plain or undecryptable, reach nothing.
source "$(dirname "$0")/ovly_netns.bash"

for _t in curl socat; do
    command -v "$_t" >/dev/null || _ovly_skip "$_t missing (test package list of scripts/deps.sh)"
done
[ -c /dev/net/tun ] || _ovly_skip "no /dev/net/tun"

ovly_pnx_up

# The client's local servers: a file server and UDP echo servers that log
# what they get (7777 is published, 7778 is not).
mkdir -p "$SCRATCH/www"
head -c 300000 /dev/urandom >"$SCRATCH/www/blob"
cat >"$SCRATCH/echo.py" <<'EOF'
import selectors, socket, sys
log = open(sys.argv[1], "a", buffering=1)
sel = selectors.DefaultSelector()
for port in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", int(port)))
    sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        data, src = key.fileobj.recvfrom(65535)
        text = data.decode("latin-1").strip()
        log.write("%d %s:%d %s\n" % (key.fileobj.getsockname()[1], src[0], src[1], text if text.isprintable() else "binary"))
        if data.startswith(b"big:"):
            data = bytes(i % 251 for i in range(int(data[4:])))
        key.fileobj.sendto(data, src)
EOF
ECHO_LOG=$SCRATCH/echo.log
: >"$ECHO_LOG"
OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" "$SCRATCH/echo.py" "$ECHO_LOG" 7777 7778 >"$SCRATCH/echo.out" 2>&1 &
OVLY_PIDS+=($!)
OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" -m http.server 8080 --bind 127.0.0.1 --directory "$SCRATCH/www" \
    >"$SCRATCH/http.out" 2>&1 &
OVLY_PIDS+=($!)
ovly_wait 10 "the http.server" ovly_in c1 curl -sf -o /dev/null http://127.0.0.1:8080/blob

ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start \
    "public-service tcp web localhost:8080 -e" "public-service udp echo localhost:7777 -e"
online() { [ -n "$(ovly_tunnel_of 198.51.100.11)" ]; }
ovly_wait 20 "c1 online" online
# The node gives the TCP rule and the UDP rule each a public port; the
# client must know its own before users come.
pnx_field() {
    ovly_peer_ctl '{"cmd":"pnx"}' | "$OVLY_PY" -c 'import json,sys; r=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"
}
have_ports() { [ "$(pnx_field 'len(r["tcp_rules"]) + len(r["fronts"])')" = 2 ]; }
ovly_wait 20 "public ports for both rules" have_ports
TCP_PORT=$(pnx_field 'r["tcp_rules"][0]')
UDP_PORT=$(pnx_field 'list(r["fronts"])[0]')
ovly_console_wait c1 "show public-service tcp" "Name:web,Target:localhost,Target_Port:8080,PublicService:pn.ovly.test:$TCP_PORT,Enbale:1"
ovly_console_wait c1 "show public-service udp" "Name:echo,Target:localhost,Target_Port:7777,PublicService:pn.ovly.test:$UDP_PORT,Enbale:1"

# fetch URL: curl as an outside user in the peer's namespace; the body in
# $SCRATCH/got.
fetch() {
    rm -f "$SCRATCH/got"
    ovly_in peer curl -sS --max-time "${2:-15}" -o "$SCRATCH/got" "$1"
}
# udp_say HOST PORT TEXT: one datagram from the peer's namespace; prints
# the answer (socat's socket is connected: only the address it sent to can
# answer).
udp_say() {
    printf '%s\n' "$3" | ovly_in peer socat -t 2 -T 3 - "UDP4:$1:$2"
}
echo_saw() { grep -q -- " $1\$" "$ECHO_LOG"; }

# ---- a TCP rule's public port, selector 3 -------------------------------------
fetch "http://$USER_DST:$TCP_PORT/blob" || fail "curl through the TCP rule's public port"
cmp -s "$SCRATCH/got" "$SCRATCH/www/blob" || fail "the file through type 6 differs"
ovly_peer_saw '"dir": "out".*"type": 6' || fail "no type 6 left the node"

# A connection held open is listed with the outside user and the rule's
# target. It is held until the listing has been read, however long a busy
# machine takes (the bound only ends a failed run).
HELD=$SCRATCH/held
ovly_in peer "$OVLY_PY" -c '
import os, socket, sys, time
s = socket.create_connection(("'"$USER_DST"'", int(sys.argv[1])), timeout=60)
end = time.monotonic() + 300
while not os.path.exists(sys.argv[2]) and time.monotonic() < end:
    time.sleep(0.1)
' "$TCP_PORT" "$HELD" &
HOLD=$!
ovly_console_wait c1 "show relay connection" " direction:in, state:established, protocol:TCP, sip:203.0.113.1:"
grep -q "dip:127.0.0.1:8080 " "$SCRATCH/c1/out" || fail "the relayed connection does not name the rule's target"
touch "$HELD"
wait "$HOLD"

# Selector 3 to a port no enabled TCP rule has, and a disabled rule: refused.
ovly_peer_ctl '{"cmd":"pnx","selector":3}' >/dev/null || fail "pnx selector"
fetch "http://$USER_DST:8080/blob" 4 && fail "selector 3 to a port without a rule was admitted"
ovly_peer_ctl '{"cmd":"pnx","selector":null}' >/dev/null || fail "pnx selector"
ovly_console c1 "public-service tcp web localhost:8080"
ovly_console_wait c1 "show public-service tcp" "Name:web,Target:localhost,Target_Port:8080,PublicService:pn.ovly.test:$TCP_PORT,Enbale:0"
fetch "http://$USER_DST:$TCP_PORT/blob" 4 && fail "a disabled TCP rule was reached"
ovly_console c1 "public-service tcp web localhost:8080 -e"
ovly_console_wait c1 "show public-service tcp" "Name:web,Target:localhost,Target_Port:8080,PublicService:pn.ovly.test:$TCP_PORT,Enbale:1"

# The black list and the input ACL refuse the outside user in band.
refused() {
    rm -f "$SCRATCH/got" "$SCRATCH/head"
    ovly_in peer curl -sS --max-time 10 -D "$SCRATCH/head" -o "$SCRATCH/got" "http://$USER_DST:$TCP_PORT/blob" ||
        fail "curl refused by $1"
    grep -q "^MIRVAK: $1: no access permission" "$SCRATCH/head" && [ "$(cat "$SCRATCH/got")" = "$1: no access permission" ] ||
        fail "no \"$1\" refusal: $(cat "$SCRATCH/head" "$SCRATCH/got")"
}
ovly_console c1 quit acl-view "ip-group mirvak.blist" "ip 203.0.113.1" quit quit ovlyc-view "blacklist enable"
ovly_console_wait c1 "show status" " blacklist: enabled "
refused "Black list"
ovly_console c1 "no blacklist enable"
ovly_console_wait c1 "show status" " blacklist: disabled "
ovly_console c1 quit acl-view "ip-acl mirvak.output" "default action permit" quit \
    "ip-acl mirvak.input" "rule 10 permit -t 6 -s 198.51.100.66" quit quit ovlyc-view "acl enable"
ovly_console_wait c1 "show status" " acl: enabled "
refused "ACL"
ovly_console c1 "no acl enable"
ovly_console_wait c1 "show status" " acl: disabled "
fetch "http://$USER_DST:$TCP_PORT/blob" || fail "curl once the list and the ACL are off"
cmp -s "$SCRATCH/got" "$SCRATCH/www/blob" || fail "the file once the list and the ACL are off differs"

# ---- UDP through type 7 ----------------------------------------------------------
[ "$(udp_say 198.51.100.1 "$UDP_PORT" seven-1)" = seven-1 ] || fail "no echo through type 7"
echo_saw seven-1 || fail "the echo server did not log the type-7 datagram"
# A second datagram of the same user comes from the same local socket.
SOCAT_PORT=40123
udp_from() { printf '%s\n' "$1" | ovly_in peer socat -t 2 -T 3 - "UDP4:198.51.100.1:$UDP_PORT,sourceport=$SOCAT_PORT"; }
[ "$(udp_from seven-2)" = seven-2 ] || fail "no echo through type 7 from a fixed port"
[ "$(udp_from seven-3)" = seven-3 ] || fail "no second echo through type 7 from a fixed port"
src_of() { sed -n "s/^7777 \([^ ]*\) $1\$/\1/p" "$ECHO_LOG"; }
[ -n "$(src_of seven-2)" ] && [ "$(src_of seven-2)" = "$(src_of seven-3)" ] ||
    { cat "$ECHO_LOG" >&2; fail "one user's datagrams came from two local sockets"; }

# The largest request the client's overlay socket reads (1792 bytes with
# the header and the cipher's padding) and the largest answer its relay
# buffer takes come back whole; a longer request is dropped, not cut.
big_echo() {
    ovly_in peer "$OVLY_PY" - "$UDP_PORT" <<'EOF'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(4)
s.connect(("198.51.100.1", int(sys.argv[1])))
data = b"x" + os.urandom(1758)
s.send(data)
if s.recv(70000) != data:
    sys.exit("the 1759-byte request came back changed")
s.send(b"big:65408")
if s.recv(70000) != bytes(i % 251 for i in range(65408)):
    sys.exit("the 65408-byte answer came back changed")
s.send(b"y" + bytes(1759))
try:
    sys.exit("a 1760-byte request was answered with %d bytes" % len(s.recv(70000)))
except socket.timeout:
    pass
EOF
}
big_echo || fail "large datagrams through type 7"
grep -q '^7777 [^ ]* y' "$ECHO_LOG" && fail "a cut request reached the echo server"

# A rule that is off takes no datagrams; the node's front still sends them.
ovly_console c1 "public-service udp echo localhost:7777"
ovly_console_wait c1 "show public-service udp" "Name:echo,Target:localhost,Target_Port:7777,PublicService:pn.ovly.test:$UDP_PORT,Enbale:0"
[ -z "$(udp_say 198.51.100.1 "$UDP_PORT" rule-off)" ] || fail "type 7 to a disabled rule's target was answered"
ovly_console c1 "public-service udp echo localhost:7777 -e"
ovly_console_wait c1 "show public-service udp" "Name:echo,Target:localhost,Target_Port:7777,PublicService:pn.ovly.test:$UDP_PORT,Enbale:1"
[ "$(udp_say 198.51.100.1 "$UDP_PORT" rule-on)" = rule-on ] || fail "no echo after the rule was enabled again"

# ---- host forwarding: refused until enabled ------------------------------------
fetch "http://$USER_DST:8080/blob" 4 && fail "host forwarding answered before it was enabled"
[ -z "$(udp_say "$USER_DST" 7777 inner-off)" ] || fail "inner UDP answered before host forwarding was enabled"
sleep 0.5
echo_saw inner-off && fail "inner UDP reached the echo server before host forwarding was enabled"

# last_hostfwd VALUE: the latest UpdateCCfg announces HostFwdService VALUE.
last_hostfwd() {
    grep '"dir": "in".*"proto": "UpdateCCfg"' "$OVLY_PEER_LOG" | tail -n 1 |
        "$OVLY_PY" -c 'import json,sys; sys.exit(json.loads(sys.stdin.read())["keys"].get("HostFwdService") != sys.argv[1])' "$1"
}
ovly_console c1 "public-service hostfwd ip enable"
ovly_wait 15 "HostFwdService I announced" last_hostfwd I
for sel in 0 1 2; do
    ovly_peer_ctl '{"cmd":"pnx","selector":'"$sel"'}' >/dev/null || fail "pnx selector"
    fetch "http://$USER_DST:8080/blob" || fail "host forwarding with selector $sel"
    cmp -s "$SCRATCH/got" "$SCRATCH/www/blob" || fail "the file through host forwarding (selector $sel) differs"
done
# A selector that names nothing is refused.
ovly_peer_ctl '{"cmd":"pnx","selector":9}' >/dev/null || fail "pnx selector"
fetch "http://$USER_DST:8080/blob" 4 && fail "selector 9 was admitted"
ovly_peer_ctl '{"cmd":"pnx","selector":null}' >/dev/null || fail "pnx selector"

# UDP inside type 6: the answer comes from the address the user sent to.
[ "$(udp_say "$USER_DST" 7777 inner-on)" = inner-on ] || fail "no inner UDP echo"
echo_saw inner-on || fail "the echo server did not log the inner UDP datagram"
# A datagram longer than the device's MTU leaves the kernel in fragments,
# which the client does not reassemble: none of them may pass as a datagram
# of its own, not even the later one whose first bytes look like a UDP
# header to port 7777.
BEFORE=$(grep -c . "$ECHO_LOG")
ovly_in peer "$OVLY_PY" -c '
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("203.0.113.200", 7777))
s.send(b"F" * 1352 + struct.pack(">HHHH", 4444, 7777, 20, 0) + b"fragment-tail" + b"F" * 600)
' || fail "the fragmented datagram was not sent"
sleep 1
[ "$(grep -c . "$ECHO_LOG")" = "$BEFORE" ] || { cat "$ECHO_LOG" >&2; fail "a fragment reached the echo server"; }

ovly_console c1 "no public-service hostfwd ip enable"
ovly_wait 15 "HostFwdService withdrawn" last_hostfwd ""
fetch "http://$USER_DST:8080/blob" 4 && fail "host forwarding answered after it was disabled"
ovly_console c1 "public-service hostfwd static enable"
ovly_console_wait c1 "show public-service hostfwd" " ip_static: true "
fetch "http://$USER_DST:8080/blob" || fail "host forwarding with static enable"
cmp -s "$SCRATCH/got" "$SCRATCH/www/blob" || fail "the file through static host forwarding differs"
[ "$(udp_say "$USER_DST" 7777 inner-static)" = inner-static ] || fail "no inner UDP echo with static enable"

# ---- targets no rule names ---------------------------------------------------------
OTHER=$(ovly_peer_ctl '{"cmd":"udp_front","port":0,"target":"127.0.0.1:7778"}' |
    "$OVLY_PY" -c 'import json,sys; print(json.load(sys.stdin)["port"])') || fail "udp_front"
[ -z "$(udp_say 198.51.100.1 "$OTHER" not-a-rule)" ] || fail "type 7 to a target no rule names was answered"

# ---- types 5-7 that do not come from the node --------------------------------------
EP=$(ovly_peer_ctl '{"cmd":"clients"}' | "$OVLY_PY" -c '
import json, sys
print([c["endpoint"] for c in json.load(sys.stdin)["clients"] if (c["endpoint"] or "").startswith("198.51.100.11:")][0])')
VID=$(ovly_peer_ctl '{"cmd":"clients"}' | "$OVLY_PY" -c '
import json, sys
print([c["vid"] for c in json.load(sys.stdin)["clients"] if (c["endpoint"] or "").startswith("198.51.100.11:")][0])')
# forge TYPE MODE TEXT: a datagram for the client as a node would build it,
# its payload plain (0x40), sealed with the node's key, or garbage. Type 7
# names the published echo server, type 6 carries UDP to port 7777 (host
# forwarding is on), type 5 carries the text.
forge() {
    PYTHONPATH=$OVLY_PEER_DIR "$OVLY_PY" - "$1" "$2" "$3" "$VID" "$PN_KEY" "$OVLY_SCRAMBLE_KEY" <<'EOF'
import struct, sys
import ovlywire as w
type_, mode, text, vid, pn_key, key = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), int(sys.argv[4]), sys.argv[5], bytes.fromhex(sys.argv[6])
h = w.Header(type=type_, vid=vid, src=w.ip2int("100.71.0.1"))
payload = text
if type_ == 7:
    h.dst, h.src = w.ip2int("127.0.0.1"), (7777 << 16) | 1
    h.option = struct.pack(">BBHI", 0, 8, 4444, w.ip2int("203.0.113.1"))
    h.byte1 = 8
elif type_ == 6:
    udp = struct.pack(">HHHH", 4444, 7777, 8 + len(text), 0) + text
    ip = bytearray(struct.pack(">BBHHHBBHII", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                               w.ip2int("203.0.113.1"), w.ip2int("203.0.113.200")))
    s = sum(struct.unpack(">10H", ip)); s = (s & 0xFFFF) + (s >> 16)
    struct.pack_into(">H", ip, 10, ~s & 0xFFFF)
    payload = bytes(ip) + udp
if mode == "plain":
    h.byte1 |= w.F_PAYLOAD_PLAIN
elif mode == "sealed":
    payload = w.aes_encrypt(w.node_key(pn_key, struct.pack(">I", vid)), w.node_iv(h.pack()), payload)
else:
    payload = bytes(range(48))
print(w.build(h, payload, key).hex())
EOF
}
# send_forged FROM TYPE MODE TEXT: FROM is the peer's socket (second: another
# address; reg: the node's address, another port; pn: the node itself).
send_forged() {
    local hex
    hex=$(forge "$2" "$3" "$4") || fail "forge $2 $3"
    ovly_peer_ctl '{"cmd":"raw","to":"'"$EP"'","from":"'"$1"'","hex":"'"$hex"'"}' >/dev/null || fail "raw"
}
# The node's own sealed type 7 reaches the echo server: the forgery is right.
send_forged pn 7 sealed from-node
ovly_wait 10 "the node's own type 7 at the echo server" echo_saw from-node
SEEN=$(grep -c . "$ECHO_LOG")
for from in second reg; do
    for t in 5 6 7; do
        send_forged "$from" "$t" plain "forged-$from-$t-plain"
        send_forged "$from" "$t" sealed "forged-$from-$t-sealed"
        send_forged "$from" "$t" garbage "forged-$from-$t-garbage"
    done
done
send_forged pn 7 garbage forged-pn-7-garbage
send_forged pn 6 garbage forged-pn-6-garbage
sleep 1
grep -q forged "$ECHO_LOG" && { cat "$ECHO_LOG" >&2; fail "a forged datagram reached the echo server"; }
[ "$(grep -c . "$ECHO_LOG")" = "$SEEN" ] || { cat "$ECHO_LOG" >&2; fail "the echo server saw other datagrams"; }

# The client still serves its users.
[ "$(udp_say 198.51.100.1 "$UDP_PORT" seven-after)" = seven-after ] || fail "no echo through type 7 at the end"
fetch "http://$USER_DST:$TCP_PORT/blob" || fail "curl through the TCP rule at the end"
cmp -s "$SCRATCH/got" "$SCRATCH/www/blob" || fail "the file at the end differs"
kill -0 "$OVLY_PID_c1" || fail "the client died"

# Nor does a deleted rule.
ovly_console c1 "no public-service udp echo"
ovly_wait 10 "PortMappingDel" ovly_peer_saw '"Rule": "echo", "Type": "udp".*"proto": "PortMappingDel"'
[ -z "$(udp_say 198.51.100.1 "$UDP_PORT" rule-gone)" ] || fail "type 7 to a deleted rule's target was answered"
echo_saw rule-gone && fail "a datagram for a deleted rule reached the echo server"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
