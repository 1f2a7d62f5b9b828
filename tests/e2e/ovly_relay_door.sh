# Admission of published connections as an outside user sees it, through
# the stand-in public node's TCP front (curl in the peer's namespace, each
# front naming its own first sender): the door refuses a web rule in band
# ("MIRVAK" header and body) until that user opens it with the web API
# reached through a rule named "door", which passes the closed door itself;
# a wrong token gives "check failed"; another user stays refused, also over
# TLS ended at the local TLS service, until it opens the door over that TLS;
# a local caller cannot open the door; a held session is listed;
# the black list, the white list and the input ACL refuse with their texts,
# and judge the outside user of TLS ended here, not loopback; and connect
# data naming a target that no rule publishes is refused.
source "$(dirname "$0")/ovly_netns.bash"

[ -f "$OVLY_PEER_DIR/front_kcp.py" ] || _ovly_skip "the test peer has no TCP front (tests/peer/front_kcp.py)"
command -v curl >/dev/null || _ovly_skip "curl missing (test package list of scripts/deps.sh)"

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1

# The web service that carries the API, on the client's loopback.
WSPORT=18096
SITE_PORT=18080
C1=$SCRATCH/c1
mkdir -p "$C1/bin/conf_dft/save/ws" "$SCRATCH/site"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service ovl\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$WSPORT" >"$C1/bin/conf_dft/save/ws/config.cfg"
# A plain web server for the door-W rules, with a file to compare.
head -c 200000 /dev/urandom >"$SCRATCH/site/blob"
(OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" -m http.server --bind 127.0.0.1 --directory "$SCRATCH/site" "$SITE_PORT") \
    >"$SCRATCH/site.log" 2>&1 &
OVLY_PIDS+=($!)

ovly_peer_start --plugin "$OVLY_PEER_DIR/front_kcp.py"
ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 20 "UpdataPn from the node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"
ovly_wait 10 "the site on the client's loopback" ovly_in c1 curl -sf -o /dev/null "http://127.0.0.1:$SITE_PORT/blob"

ovly_console c1 "webapi bind ws-service ovl" \
    "public-service web rule door -h 127.0.0.1 -p $WSPORT -s door.ovly.test -D 2" \
    "public-service web rule site -h 127.0.0.1 -p $SITE_PORT -s site.ovly.test" \
    "public-service web rule sec -h 127.0.0.1 -p $SITE_PORT -s sec.ovly.test -D 2" \
    "public-service door sesame" "public-service door-on W"
ovly_console_wait c1 "show public-service door" " act_on: W"

# front PORT CONV FIRST_SENDER [TARGET]: a front on the peer's address at
# PORT into conversation CONV, naming FIRST_SENDER as the outside user.
front() {
    local extra=
    [ -n "${4:-}" ] && extra=',"target":"'"$4"'"'
    ovly_peer_ctl '{"cmd":"front","listen":"'"$OVLY_REG_IP:$1"'","conv":'"$2"',"first_sender":"'"$3"'"'"$extra"'}' \
        >/dev/null || fail "front at $1"
}
KNOCKER=198.51.100.20 # the user who opens the door
OTHER=198.51.100.21  # a user who does not
front 18001 1 "$KNOCKER:5000"
front 18002 1 "$OTHER:5000"
front 18443 2 "$KNOCKER:5001"
front 18444 2 "$OTHER:5001"
front 18005 1 "198.51.100.66:5000"
front 18006 1 "198.51.100.200:5000"
front 18445 2 "198.51.100.66:5001"
front 18007 1 "$KNOCKER:5002" "127.0.0.1:$SITE_PORT"

# via PORT HOST PATH [CURL OPTIONS...]: curl through the front at PORT
# with that Host; head in $SCRATCH/head, body in $SCRATCH/body.
via() {
    local port=$1 host=$2 path=$3
    shift 3
    rm -f "$SCRATCH/head" "$SCRATCH/body"
    ovly_in peer curl -sS --max-time 20 -D "$SCRATCH/head" -o "$SCRATCH/body" -H "Host: $host" "$@" \
        "http://$OVLY_REG_IP:$port$path"
}
# tls PORT HOST PATH: the same over TLS ended at the client's TLS service.
tls() {
    rm -f "$SCRATCH/head" "$SCRATCH/body"
    ovly_in peer curl -sS --max-time 20 -k -D "$SCRATCH/head" -o "$SCRATCH/body" \
        --resolve "$2:$1:$OVLY_REG_IP" "https://$2:$1$3"
}
# hello PORT SNI: sends a ClientHello for SNI through the front at PORT and
# prints every byte that comes back until the connection ends.
hello() {
    ovly_in peer "$OVLY_PY" -c '
import socket, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname=sys.argv[2])
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
s = socket.create_connection((sys.argv[3], int(sys.argv[1])), timeout=10)
s.sendall(out.read())
got = b""
while True:
    data = s.recv(65536)
    if not data:
        break
    got += data
sys.stdout.buffer.write(got)' "$1" "$2" "$OVLY_REG_IP"
}
# refused MESSAGE WHAT: the last reply is the in-band refusal with MESSAGE.
refused() {
    head -n 1 "$SCRATCH/head" | grep -q $'^HTTP/1.1 200 OK\r$' || fail "$2: status $(cat "$SCRATCH/head")"
    grep -q "^MIRVAK: $1"$'\r$' "$SCRATCH/head" || fail "$2: no MIRVAK header for \"$1\": $(cat "$SCRATCH/head")"
    grep -q "^Content-Length: ${#1}"$'\r$' "$SCRATCH/head" || fail "$2: length: $(cat "$SCRATCH/head")"
    [ "$(cat "$SCRATCH/body")" = "$1" ] || fail "$2: body $(cat "$SCRATCH/body")"
}
# served WHAT: the last reply is the site's file, byte for byte.
served() {
    head -n 1 "$SCRATCH/head" | grep -q ' 200 ' || fail "$1: status $(cat "$SCRATCH/head")"
    grep -q '^MIRVAK' "$SCRATCH/head" && fail "$1: refused: $(cat "$SCRATCH/head")"
    cmp -s "$SCRATCH/site/blob" "$SCRATCH/body" || fail "$1: the file differs ($(wc -c <"$SCRATCH/body") bytes)"
}
# api PORT QUERY WANT: the web API through the rule "door" answers WANT.
api() {
    via "$1" door.ovly.test "/api?$2" || fail "api $2 via $1"
    [ "$(cat "$SCRATCH/body")" = "$3" ] || fail "api $2 via $1: $(cat "$SCRATCH/head" "$SCRATCH/body")"
}

# ---- the door -------------------------------------------------------------------------------
via 18001 site.ovly.test /blob || fail "curl to a closed door"
refused "Door: no access permission" "site before the door opens"
# The rule named "door" passes the closed door; the token is checked.
api 18001 "do=dev_info" "$(ovly_in c1 curl -sS "http://127.0.0.1:$WSPORT/api?do=dev_info")"
api 18001 "do=open_door&token=wrong" '{"success":false, "reason":"check failed"}'
api 18001 "do=open_door&token=" '{"success":false, "reason":"param error"}'
via 18001 site.ovly.test /blob || fail "curl after a wrong token"
refused "Door: no access permission" "site after a wrong token"
api 18001 "do=open_door&token=sesame" '{"success":true}'
via 18001 site.ovly.test /blob || fail "curl through the open door"
served "site through the open door"
via 18002 site.ovly.test /blob || fail "curl as another user"
refused "Door: no access permission" "another user"
# TLS ended at the client: the checks see the outside user, not loopback.
tls 18443 sec.ovly.test /blob || fail "TLS through the open door"
served "TLS site through the open door"
tls 18444 sec.ovly.test /blob || fail "TLS as another user"
refused "Door: no access permission" "TLS as another user"
# A local caller is carried by no relay session: it cannot open the door.
got=$(ovly_in c1 curl -sS "http://127.0.0.1:$WSPORT/api?do=open_door&token=sesame") || fail "local curl"
[ "$got" = '{"success":false}' ] || fail "a local open_door: $got"
via 18002 site.ovly.test /blob || fail "curl as another user again"
refused "Door: no access permission" "another user after a local open_door"
# A session that stays open is listed with the outside user and the rule's
# target.
ovly_in peer "$OVLY_PY" -c '
import socket, sys, time
s = socket.create_connection((sys.argv[1], 18001), timeout=10)
s.sendall(b"GET /api?do=dev_info HTTP/1.1\r\nHost: door.ovly.test\r\n\r\n")
s.recv(65536)
time.sleep(30)' "$OVLY_REG_IP" &
HOLD=$!
OVLY_PIDS+=($HOLD)
ovly_console_wait c1 "show relay connection" \
    " direction:in, state:established, protocol:TCP, sip:$KNOCKER:5000, dip:127.0.0.1:$WSPORT "
kill "$HOLD" 2>/dev/null
# Closing it shuts the user out again.
api 18001 "do=close_door&token=sesame" '{"success":true}'
via 18001 site.ovly.test /blob || fail "curl after close_door"
refused "Door: no access permission" "site after close_door"
api 18001 "do=open_door&token=sesame" '{"success":true}'
# Over TLS ended here the web API too sees the outside user.
tls 18444 door.ovly.test "/api?do=open_door&token=sesame" || fail "open_door over TLS"
[ "$(cat "$SCRATCH/body")" = '{"success":true}' ] || fail "open_door over TLS: $(cat "$SCRATCH/head" "$SCRATCH/body")"
via 18002 site.ovly.test /blob || fail "curl as the user who opened over TLS"
served "the user who opened the door over TLS"

# ---- black and white lists ------------------------------------------------------------------
ovly_console c1 quit acl-view "ip-group mirvak.blist" "ip 198.51.100.66" quit \
    "ip-group mirvak.wlist" "ip 198.51.100.0/25" quit quit ovlyc-view "blacklist enable" "whitelist enable"
ovly_console_wait c1 "show status" " whitelist: enabled "
via 18005 door.ovly.test "/api?do=dev_info" || fail "curl from a black-listed user"
refused "Black list: no access permission" "black list"
via 18006 door.ovly.test "/api?do=dev_info" || fail "curl from a user outside the white list"
refused "White list: no access permission" "white list"
via 18001 site.ovly.test /blob || fail "curl from a listed user"
served "a user the lists admit"
# Over TLS ended here the lists see the outside user too.
tls 18443 sec.ovly.test /blob || fail "TLS from a listed user"
served "TLS from a user the lists admit"
# Refused on the TLS conversation before any rule: the reply comes in the
# clear, in place of the server's first flight.
hello 18445 sec.ovly.test >"$SCRATCH/raw" || fail "a ClientHello from a black-listed user"
printf 'HTTP/1.1 200 OK\r\nMIRVAK: %s\r\nContent-Length: %u\r\n\r\n%s' "Black list: no access permission" 32 \
    "Black list: no access permission" | cmp -s - "$SCRATCH/raw" || fail "TLS from a black-listed user: $(od -c "$SCRATCH/raw" | head)"
ovly_console c1 "no blacklist enable" "no whitelist enable"
ovly_console_wait c1 "show status" " whitelist: disabled "
via 18006 door.ovly.test "/api?do=dev_info" || fail "curl once the lists are off"
grep -q '^MIRVAK' "$SCRATCH/head" && fail "still refused once the lists are off: $(cat "$SCRATCH/head")"

# ---- input ACL -------------------------------------------------------------------------------
ovly_console c1 quit acl-view "ip-acl mirvak.output" "default action permit" quit \
    "ip-acl mirvak.input" "rule 10 permit -t 6 -s $KNOCKER" quit quit ovlyc-view "acl enable"
ovly_console_wait c1 "show status" " acl: enabled "
via 18002 door.ovly.test "/api?do=dev_info" || fail "curl from a user the ACL denies"
refused "ACL: no access permission" "input ACL"
via 18001 site.ovly.test /blob || fail "curl from a user the ACL permits"
served "a user the ACL permits"
ovly_console c1 "no acl enable"
ovly_console_wait c1 "show status" " acl: disabled "

# ---- connect data ---------------------------------------------------------------------------
# A target that no rule publishes: refused without a reply, never connected.
before=$(grep -c 'GET /blob' "$SCRATCH/site.log")
via 18007 site.ovly.test /blob && fail "connect data outside the rules was served: $(cat "$SCRATCH/head")"
[ -s "$SCRATCH/body" ] && fail "connect data outside the rules got a body"
sleep 0.5
[ "$(grep -c 'GET /blob' "$SCRATCH/site.log")" = "$before" ] || fail "the unpublished target was connected"
# Published as a TCP rule, the same target is reached.
ovly_console c1 "public-service tcp web 127.0.0.1:$SITE_PORT -e"
ovly_console_wait c1 "show public-service tcp" "Name:web,"
via 18007 site.ovly.test /blob || fail "curl with connect data naming a TCP rule's target"
served "connect data naming a TCP rule's target"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
