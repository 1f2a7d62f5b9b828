# Port mapping in a network namespace of the test's own: a rule relays curl
# byte for byte, "show rule" and the saved text are exact, a bad rule is
# refused, deleting an enabled rule closes its listener, replacing a rule's
# server while curl loops run gives every request the old or the new server,
# an "ssl" rule serves curl and openssl's client by their server name,
# and the web center without "need login" refuses a client that reaches it
# through a rule although the connection comes from loopback. Commands go to
# the running daemon through its telnet server, as a local user of the
# telnet type.
source "$(dirname "$0")/common.bash"

in_own_netns curl openssl

SAVE=$SCRATCH/bin/conf_dft/save
PM_CFG=$SAVE/port_mapping/config.cfg
mkdir -p "$SAVE/port_mapping" "$SAVE/telnetserver" "$SAVE/ws" "$SAVE/webcenter" "$SAVE/localuser" "$SCRATCH/www"
mkdir -p "$SCRATCH/bin/conf_dft/plug/webcenter/web"
printf 'the web center\n' >"$SCRATCH/bin/conf_dft/plug/webcenter/web/index.htm"
printf 'config-view\r\n    port-mapping-view\r\n        rule tcp:18081 rs 127.0.0.1 18080\r\n        rule tcp:18081 enable\r\n        quit\r\n    quit\r\n' >"$PM_CFG"
printf 'config-view\r\n    telnetserver-view\r\n        service 1\r\n            port 2324\r\n            ip 127.0.0.1\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/telnetserver/config.cfg"
# bcrypt of "pw" at cost 4.
printf 'config-view\r\n    localuser-view\r\n        local-user op\r\n            password cipher %s\r\n            type telnet  \r\n            quit\r\n        quit\r\n    quit\r\n' \
    '$2b$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW' >"$SAVE/localuser/config.cfg"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18093\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$SAVE/webcenter/config.cfg"
head -c 400000 /dev/urandom >"$SCRATCH/www/blob"

# Servers: a file server on 18080, and two that answer "A" and "B".
python3 -m http.server 18080 --bind 127.0.0.1 --directory "$SCRATCH/www" >/dev/null 2>&1 &
FILES=$!
cat >"$SCRATCH/answer.py" <<'EOF'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        # "PORT" answers with the client's port.
        body = (str(self.client_address[1]) if sys.argv[2] == "PORT" else sys.argv[2]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
python3 "$SCRATCH/answer.py" 18086 A &
SRV_A=$!
python3 "$SCRATCH/answer.py" 18087 B &
SRV_B=$!
python3 "$SCRATCH/answer.py" 18084 PORT &
SRV_PORT=$!
trap 'kill $FILES $SRV_A $SRV_B $SRV_PORT 2>/dev/null; _e2e_cleanup' EXIT

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
# Seven listeners: the bound (2 minutes) only ends a failed run.
for port in 2324 18081 18093 18080 18084 18086 18087; do wait_listen "$port" 2400; done

# cmd LINES: runs the lines (separated by "\n") in a telnet session that
# logs in and enters port-mapping-view first; what they printed after the
# login is in $SCRATCH/out.
cmd() {
    python3 - "$1" >"$SCRATCH/out" <<'EOF' || fail "telnet session"
import socket, sys
s = socket.create_connection(("127.0.0.1", 2324))
lines = "config-view\nop\npw\nport-mapping-view\n" + sys.argv[1].replace("\\n", "\n") + "\nquit\nquit\nquit\n"
s.sendall(lines.replace("\n", "\r\n").encode())
s.settimeout(120)
got = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    got += d
login = b"User: \r\nPassword: \r\n"
if not got.startswith(login):
    sys.exit("no login: %r" % got[:200])
sys.stdout.write(got[len(login):].decode("latin-1"))
EOF
}

curl -sS -o "$SCRATCH/got" http://127.0.0.1:18081/blob || fail "curl through the rule"
cmp -s "$SCRATCH/got" "$SCRATCH/www/blob" || fail "the relayed file differs"

cmd 'show rule'
expect_out ' VS                              Port   RS                    Enable Status\r\n-\r\n tcp:18081                       18081  127.0.0.1:18080       1      1     \r\n'

cmd 'rule bad rs 127.0.0.1 80'
expect_out 'Rule parse failed\r\n Rule bad is not TYPE:PORT, such as tcp:8080.\r\n'
cmd 'rule ftp:21 rs 127.0.0.1 21'
expect_out 'Rule parse failed\r\n Type ftp is not one of tcp, udp, http, https, ssl, kcp.\r\n'
cmd 'rule tcp:18082 rs no.such.host.invalid 80'
expect_out 'Rule add failed\r\n'
cmd 'rule tcp:18089 enable'
expect_out 'VS not exist \r\n'

# Replacing the server while curl loops run: every answer is A or B.
cmd 'rule tcp:18088 rs 127.0.0.1 18086\nrule tcp:18088 enable'
listens 18088 || fail "18088 does not listen: $(cat "$SCRATCH/out")"
for n in 1 2 3; do
    (for i in $(seq 1 40); do curl -sS -m 120 http://127.0.0.1:18088/ || printf 'X'; printf '\n'; done) >"$SCRATCH/loop$n" 2>&1 &
    eval "LOOP$n=\$!"
done
for i in $(seq 1 6); do
    cmd 'rule tcp:18088 rs 127.0.0.1 18087'
    cmd 'rule tcp:18088 rs LOCALHOST 18086'
done
wait "$LOOP1" "$LOOP2" "$LOOP3"
cat "$SCRATCH"/loop1 "$SCRATCH"/loop2 "$SCRATCH"/loop3 >"$SCRATCH/answers"
[ "$(grep -c . "$SCRATCH/answers")" = 120 ] || fail "not 120 answers: $(cat "$SCRATCH/answers")"
grep -vxE 'A|B' "$SCRATCH/answers" && fail "an answer from neither server"
cmd 'rule tcp:18088 rs 127.0.0.1 18087'
[ "$(curl -sS http://127.0.0.1:18088/)" = B ] || fail "the new server does not answer"

# The saved text, then deleting an enabled rule closes its listener.
cmd 'rule tcp:18090 rs 198.51.100.7 8080\nsave'
# Rules are saved in the order they were made, so that a replay of the
# saved text and a new save give the same text.
expect_file "$PM_CFG" 'config-view\r\n    port-mapping-view\r\n        rule tcp:18081 rs 127.0.0.1 18080\r\n        rule tcp:18081 enable\r\n        rule tcp:18088 rs 127.0.0.1 18087\r\n        rule tcp:18088 enable\r\n        rule tcp:18090 rs 198.51.100.7 8080\r\n        quit\r\n    quit\r\n'
cp "$PM_CFG" "$SCRATCH/saved"
cmd 'show rule'
expect_out ' VS                              Port   RS                    Enable Status\r\n-\r\n tcp:18090                       18090  198.51.100.7:8080     0      0     \r\n tcp:18088                       18088  127.0.0.1:18087       1      1     \r\n tcp:18081                       18081  127.0.0.1:18080       1      1     \r\n'
cmd 'no rule tcp:18088\nno rule tcp:18090\nshow rule'
listens 18088 && fail "18088 still listens after its rule is deleted"
expect_out ' VS                              Port   RS                    Enable Status\r\n-\r\n tcp:18081                       18081  127.0.0.1:18080       1      1     \r\n'

# The web center without "need login" serves loopback, but not a client
# that a port-mapping rule brings in from loopback.
cmd 'rule tcp:18095 rs 127.0.0.1 18093\nrule tcp:18095 enable'
listens 18095 || fail "18095 does not listen"
out=$(curl -sS "http://127.0.0.1:18093/request.cgi?_do=cmd.show&cmd=show+this")
[[ "$out" == *'"data":'* ]] || fail "direct loopback request refused: $out"
# The rule reaches the web center (a static page comes through), so the
# refusal below is the loopback rule's.
[ "$(curl -sS http://127.0.0.1:18095/index.htm)" = "the web center" ] || fail "no static page through the rule"
code=$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:18095/request.cgi?_do=cmd.show&cmd=show+this")
[ "$code" = 302 ] || fail "a request through the rule got $code"
# A direct loopback client is served although the system gave it the port
# from which a relay session that just ended reached another server.
cmd 'rule tcp:18083 rs 127.0.0.1 18084\nrule tcp:18083 enable'
listens 18083 || fail "18083 does not listen"
relayed=$(curl -sS http://127.0.0.1:18083/) || fail "no answer through the rule to 18084"
[[ "$relayed" =~ ^[0-9]+$ ]] || fail "not a port from 18084: $relayed"
# The session has ended (the daemon hears of it before it closes the
# socket) once the daemon holds no socket on that port.
for i in $(seq 1 2400); do
    ss -Htnp "sport = :$relayed" | grep -q "pid=$CHILD," || break
    sleep 0.05
done
ss -Htnp "sport = :$relayed" | grep -q "pid=$CHILD," && fail "the session from port $relayed does not end"
# When the relay closed its side first, its socket waits out TIME_WAIT on
# that port (up to a minute, well within the time the web center holds the
# ended session) and no client can bind it before: curl says so with 45.
for i in $(seq 1 1800); do
    out=$(curl -sS --local-port "$relayed" "http://127.0.0.1:18093/request.cgi?_do=cmd.show&cmd=show+this" 2>"$SCRATCH/curl.err")
    [ $? = 45 ] || break
    sleep 0.1
done
cat "$SCRATCH/curl.err" >&2
[[ "$out" == *'"data":'* ]] || fail "a direct loopback request from port $relayed refused: $out"

# An "ssl" rule ends the client's TLS with the daemon's own certificate and
# reaches its server by the name the client's ClientHello asks for, for curl
# and for openssl's client alike; a client that names no server is refused.
cmd 'rule ssl:18443 rs 127.0.0.1 18080\nrule ssl:18443 enable'
listens 18443 || fail "18443 does not listen: $(cat "$SCRATCH/out")"
rm -f "$SCRATCH/got"
curl -sS -k -m 120 --resolve pm.test:18443:127.0.0.1 -o "$SCRATCH/got" https://pm.test:18443/blob ||
    fail "curl through the ssl rule"
cmp -s "$SCRATCH/got" "$SCRATCH/www/blob" || fail "the file through the ssl rule differs"
printf 'GET /blob HTTP/1.0\r\n\r\n' | timeout 120 openssl s_client -quiet -servername pm.test -connect 127.0.0.1:18443 \
    >"$SCRATCH/sclient" 2>"$SCRATCH/sclient.err"
head -n 1 "$SCRATCH/sclient" | grep -q '^HTTP/1.0 200 ' || fail "openssl s_client through the ssl rule: $(head -c 300 "$SCRATCH/sclient" "$SCRATCH/sclient.err")"
grep -qa '^Content-Length: 400000' "$SCRATCH/sclient" || fail "openssl s_client got no whole answer head"
[ "$(wc -c <"$SCRATCH/sclient")" -gt 400000 ] || fail "openssl s_client got a short answer"
curl -sS -k -m 20 -o /dev/null https://127.0.0.1:18443/blob 2>/dev/null && fail "a client naming no server was served"

kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
[ "$RC" = 0 ] || fail "daemon status $RC"

# The saved three rules replayed and saved again: the same text, and the
# rules in "show rule" in the order they had before.
cp "$SCRATCH/saved" "$PM_CFG"
console 'config-view\nport-mapping-view\nshow rule\nsave\nquit\nquit\nquit\n'
[ "$RC" = 0 ] || fail "console status $RC: $(cat "$SCRATCH/out")"
grep -q failed "$SCRATCH/out" && fail "the replay refused a line: $(cat "$SCRATCH/out")"
order=$(grep -oE '^ tcp:[0-9]+' "$SCRATCH/out" | paste -sd,)
[ "$order" = ' tcp:18090, tcp:18088, tcp:18081' ] || fail "rules after replay: $order"
cmp -s "$SCRATCH/saved" "$PM_CFG" || fail "save after replay differs: $(od -c "$PM_CFG")"
echo ok
