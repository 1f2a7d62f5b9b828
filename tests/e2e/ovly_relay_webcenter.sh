# The web center without "need login" runs commands for clients on the
# client's loopback only; outside users whose connections the overlay's
# relay carries there from loopback are not such clients. Through the
# stand-in public node's TCP front (curl in the peer's namespace) a web
# rule over "khttp", one over TLS ended at the local TLS service, and
# connect data naming a TCP rule's target all reach the web center's pages,
# and all get the redirect instead of a command's answer. An outside user
# who sends a command and leaves at once, before the web center reads it,
# changes nothing either. Wrong logins through a rule count against the
# outside user's own address, also over a TLS rule ended here whose target
# is a TLS gateway (before, every client of a TLS gateway counted as
# loopback, and the owner there was told to wait).
source "$(dirname "$0")/ovly_netns.bash"

[ -f "$OVLY_PEER_DIR/front_kcp.py" ] || _ovly_skip "the test peer has no TCP front (tests/peer/front_kcp.py)"
command -v curl >/dev/null || _ovly_skip "curl missing (test package list of scripts/deps.sh)"

ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_client_dir c1

# The web center on a plain gateway of the client's loopback, login not
# needed, and a local user (of another front end) whose hash must not leak.
WCPORT=18093 WCSPORT=18443
C1=$SCRATCH/c1
SAVE=$C1/bin/conf_dft/save
mkdir -p "$SAVE/ws" "$SAVE/webcenter" "$SAVE/localuser" "$C1/bin/conf_dft/plug/webcenter/web"
printf 'the web center\n' >"$C1/bin/conf_dft/plug/webcenter/web/index.htm"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        gateway secure\r\n            type ssl\r\n            ip address 127.0.0.1\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            bind gateway secure\r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$WCPORT" "$WCSPORT" >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$SAVE/webcenter/config.cfg"
HASH='$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW'
printf 'config-view\r\n    localuser-view\r\n        local-user op\r\n            password cipher %s\r\n            type telnet  \r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$HASH" >"$SAVE/localuser/config.cfg"

ovly_peer_start --plugin "$OVLY_PEER_DIR/front_kcp.py"
ovly_console_start c1
ovly_console c1 config-view ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 20 "UpdataPn from the node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"
CMD="/request.cgi?_do=cmd.show&cmd=show+this+all"
# The rule below reaches this very page from loopback: a local client is
# answered, so a refusal through the relay is the relay's doing.
ovly_wait 10 "the web center on the client's loopback" ovly_in c1 curl -sf -o /dev/null "http://127.0.0.1:$WCPORT/index.htm"
LOCAL=$(ovly_in c1 curl -sS "http://127.0.0.1:$WCPORT$CMD")
[[ "$LOCAL" == *'"data":'* ]] || fail "a local client got no answer: $LOCAL"

ovly_console c1 "public-service web rule wc -h 127.0.0.1 -p $WCPORT -s wc.ovly.test" \
    "public-service web rule wcs -h 127.0.0.1 -p $WCPORT -s wcs.ovly.test -D 2" \
    "public-service web rule wct -t https -h 127.0.0.1 -p $WCSPORT -s wct.ovly.test -D 2" \
    "public-service tcp direct 127.0.0.1:$WCPORT -e"
ovly_console_wait c1 "show public-service tcp" "Name:direct,"

front() {
    local extra=
    [ -n "${3:-}" ] && extra=',"target":"'"$3"'"'
    ovly_peer_ctl '{"cmd":"front","listen":"'"$OVLY_REG_IP:$1"'","conv":'"$2"',"first_sender":"198.51.100.50:5000"'"$extra"'}' \
        >/dev/null || fail "front at $1"
}
front 18001 1
front 18443 2
front 18002 1 "127.0.0.1:$WCPORT"

# outside HOW PATH: the outside user's curl; HOW is "http PORT HOST" or
# "https PORT HOST". The head in $SCRATCH/head, the body in $SCRATCH/body.
outside() {
    local scheme=$1 port=$2 host=$3 path=$4
    rm -f "$SCRATCH/head" "$SCRATCH/body"
    ovly_in peer curl -sS -k --max-time 20 -D "$SCRATCH/head" -o "$SCRATCH/body" \
        --resolve "$host:$port:$OVLY_REG_IP" "$scheme://$host:$port$path"
}
for how in "http 18001 wc.ovly.test" "https 18443 wcs.ovly.test" "http 18002 two.labels"; do
    set -- $how
    outside "$1" "$2" "$3" /index.htm || fail "$how: no page"
    [ "$(cat "$SCRATCH/body")" = "the web center" ] || fail "$how: the page: $(cat "$SCRATCH/head" "$SCRATCH/body")"
    outside "$1" "$2" "$3" "$CMD" || fail "$how: no reply"
    head -n 1 "$SCRATCH/head" | grep -q '^HTTP/1.1 302 ' || fail "$how: a command was answered: $(cat "$SCRATCH/head" "$SCRATCH/body")"
    grep -q '\$2b\$' "$SCRATCH/body" && fail "$how: a hash went out"
    outside "$1" "$2" "$3" /checkonline.cgi || fail "$how: no online check"
    [ "$(cat "$SCRATCH/body")" = '{"error":"Failed"}' ] || fail "$how: online check: $(cat "$SCRATCH/body")"
done

# Send and leave: an outside user sends a command and leaves at once. While
# the web worker is busy (commands run there one request at a time, and a
# password hash at its full cost takes a while), the relay sessions end
# before the web center reads the requests; those must still count as
# relayed, so none of their accounts may come to be.
# connections: how many of the front's connections there were, once all
# are over (-1 while one is not).
connections() {
    ovly_peer_ctl '{"cmd":"front_stats"}' | "$OVLY_PY" -c '
import json, sys
c = json.load(sys.stdin)["connections"]
print(len(c) if all(x["closed"] for x in c) else -1)'
}
over() { [ "$(connections)" -ge "$1" ]; }
ovly_wait 60 "the front's connections to end" over 9
BEFORE=$(connections)
BUSY=config-view%3Blocaluser-view%3Blocal-user+busy
for i in 1 2 3 4 5 6 7 8; do BUSY="$BUSY%3Bpassword+simple+busy-pw-$i"; done
ovly_in c1 curl -sS -m 250 -o "$SCRATCH/busy.out" "http://127.0.0.1:$WCPORT/request.cgi?_do=cmd.run&cmd=$BUSY" &
BUSYPID=$!
ovly_console c1 quit localuser-view
ovly_console_wait c1 "show user" "User:busy,"
N=12
ovly_in peer "$OVLY_PY" - "$OVLY_REG_IP" 18001 "$N" <<'EOF' || fail "send and leave"
import socket, sys
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(b"GET /request.cgi?_do=cmd.run&cmd=config-view%%3Blocaluser-view%%3Blocal-user+blind%d HTTP/1.1\r\n"
              b"Host: wc.ovly.test\r\n\r\n" % i)
    s.close()
EOF
# Every conversation over means every relay session over.
ovly_wait 60 "the blind requests' conversations to end" over $((BEFORE + N))
kill -0 "$BUSYPID" 2>/dev/null ||
    echo "note: the web worker was done before the relay sessions ended; the blind requests were read in time" >&2
wait "$BUSYPID" || fail "the busy request"
# The web center done with every connection the relay made: nothing more
# can run.
web_idle() { [ -z "$(ovly_in c1 ss -Htn state established state close-wait "( sport = :$WCPORT )")" ]; }
ovly_wait 60 "the web center to be done with the blind requests" web_idle
ovly_console_wait c1 "show user" "User:busy,"
grep -q "User:blind" "$SCRATCH/c1/out" && fail "a blind request created an account: $(grep User:blind "$SCRATCH/c1/out")"

# An outside user's wrong logins through the rule count against its own
# address (the one the node named), not against the owner on loopback: once
# the guesser is told to wait, the owner's login on loopback is accepted.
ovly_console c1 "local-user admin" "password cipher $HASH" "type web" quit
ovly_console_wait c1 "show user" "User:admin,"
# guess.py ADDRESS PORT HOST [tls]: wrong logins through the rule for HOST
# until told to wait 2 s or more; prints how many were checked.
cat >"$SCRATCH/guess.py" <<'EOF'
import re, socket, ssl, sys
host, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tls = len(sys.argv) > 4 and sys.argv[4] == "tls"
checked = 0
for i in range(200):
    s = socket.create_connection((host, port), timeout=120)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s, server_hostname=name)
    form = "UserName=admin&Password=guess-%d" % i
    s.sendall(("POST /login.cgi HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (name, len(form), form)).encode())
    got = b""
    while True:
        try:
            d = s.recv(4096)
        except (ssl.SSLError, ConnectionResetError):
            break
        if not d:
            break
        got += d
    s.close()
    text = got.decode("latin-1")
    if "Auth failed" in text:
        checked += 1
        continue
    m = re.search(r"Too many failed logins, wait (\d+) s", text)
    if not m:
        sys.exit("unexpected answer: %r" % text)
    if int(m.group(1)) >= 2:
        print(checked)
        sys.exit(0)
sys.exit("never told to wait")
EOF
ovly_in peer "$OVLY_PY" "$SCRATCH/guess.py" "$OVLY_REG_IP" 18001 wc.ovly.test >"$SCRATCH/guess.out" ||
    fail "the guesser through the rule"
echo "the guesser had $(cat "$SCRATCH/guess.out") logins checked before a wait of 2 s"
got=$(ovly_in c1 curl -sS -m 120 --data "UserName=admin&Password=pw" "http://127.0.0.1:$WCPORT/login.cgi")
[ "$got" = '{"result":"Success"}' ] || fail "the owner on loopback after an outside guesser: $got"

# The same over the TLS rule ended here, whose target is the TLS gateway:
# the outside user is told to wait (it was already), and the owner on
# loopback, plain or TLS, is not.
ovly_in peer "$OVLY_PY" "$SCRATCH/guess.py" "$OVLY_REG_IP" 18443 wct.ovly.test tls >"$SCRATCH/guess.out" ||
    fail "the guesser through the TLS rule"
echo "the guesser over TLS had $(cat "$SCRATCH/guess.out") logins checked before a wait of 2 s"
got=$(ovly_in c1 curl -sS -m 120 --data "UserName=admin&Password=pw" "http://127.0.0.1:$WCPORT/login.cgi")
[ "$got" = '{"result":"Success"}' ] || fail "the owner on loopback after an outside guesser over TLS: $got"
got=$(ovly_in c1 curl -sS -k -m 120 --data "UserName=admin&Password=pw" "https://127.0.0.1:$WCSPORT/login.cgi")
[ "$got" = '{"result":"Success"}' ] || fail "the owner on loopback over TLS after an outside guesser over TLS: $got"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
