# Web rules reached through the public node's reliable-UDP conversations:
# an outside user's curl connects to the stand-in node's TCP front
# (tests/peer/front_kcp.py), which carries the stream to the client as link
# type 5 towards "khttp" (1) or "kssl" (2). The client picks the rule by
# Host or server name, checks access and connects to the rule's target in
# its own namespace.
source "$(dirname "$0")/ovly_netns.bash"

for _t in curl openssl sha256sum; do
    command -v "$_t" >/dev/null || { echo "skipped: no $_t" >&2; exit 77; }
done
unset _t

PN=pn.ovly.test
ovly_host_snapshot
ovly_net_up
ovly_ns_add c1 198.51.100.11
ovly_ns_add user 198.51.100.50
ovly_client_dir c1
# Feature bit 1: rules are keyed by their names rather than random ones.
ovly_peer_start --plugin "$OVLY_PEER_DIR/front_kcp.py" --feature 9 --pn-domain "$PN"

# The targets, on the client's loopback: a plain web server and a TLS one.
WWW=$SCRATCH/www
mkdir -p "$WWW"
head -c 393216 /dev/urandom >"$WWW/blob.bin"
WANT=$(sha256sum <"$WWW/blob.bin")
(cd "$WWW" && OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" -m http.server 8080 --bind 127.0.0.1) \
    >"$OVLY_NET/http.out" 2>&1 &
OVLY_PIDS+=($!)

# A second plain server tells the "DEFAULT" rule apart.
mkdir -p "$SCRATCH/www2"
printf 'k3y\n' >"$WWW/who.txt"
printf 'default\n' >"$SCRATCH/www2/who.txt"
(cd "$SCRATCH/www2" && OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" -m http.server 8081 --bind 127.0.0.1) \
    >"$OVLY_NET/http2.out" 2>&1 &
OVLY_PIDS+=($!)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ovly-target \
    -keyout "$SCRATCH/target.key" -out "$SCRATCH/target.crt" 2>/dev/null || fail "target certificate"
(cd "$WWW" && OVLY_EXEC=exec ovly_in c1 openssl s_server -quiet -WWW -accept 127.0.0.1:4433 \
    -cert "$SCRATCH/target.crt" -key "$SCRATCH/target.key") >"$OVLY_NET/tls.out" 2>&1 &
OVLY_PIDS+=($!)
# An echo server answers each request with the request's own bytes, so a
# test sees the head and body the client forwarded.
cat >"$SCRATCH/echo.py" <<'PY'
import socketserver

class Echo(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                line = self.rfile.readline()
                if not line:
                    return
                head += line
            fields = {}
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                fields[name.strip().lower()] = value.strip()
            body = b""
            if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
                while True:
                    size_line = self.rfile.readline()
                    body += size_line
                    size = int(size_line.split(b";")[0], 16)
                    body += self.rfile.read(size + 2)
                    if size == 0:
                        break
            elif b"content-length" in fields:
                body = self.rfile.read(int(fields[b"content-length"]))
            got = head + body
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(got) + got)

socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(("127.0.0.1", 8083), Echo).serve_forever()
PY
OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" "$SCRATCH/echo.py" >"$OVLY_NET/echo.out" 2>&1 &
OVLY_PIDS+=($!)

ovly_console_start c1
# A users-store account in a group, for a rule that names the group.
ovly_console c1 config-view users-view "user carol password pw-carol-1" "user carol group webers" "user dave password pw-dave-1" "user dave group others" quit
ovly_console c1 ovlyc-view registered-user "user alice" "password simple secret" start
ovly_wait 20 "UpdataPn from the node" ovly_peer_saw '"dir": "out".*"proto": "UpdataPn"'
ovly_console_wait c1 "show pnt" " ip:198.51.100.1, port:16002"
ovly_wait 10 "the web server" ovly_in c1 curl -sf -o /dev/null http://127.0.0.1:8080/who.txt
ovly_wait 10 "the second web server" ovly_in c1 curl -sf -o /dev/null http://127.0.0.1:8081/who.txt
ovly_wait 10 "the echo server" ovly_in c1 curl -sf -o /dev/null http://127.0.0.1:8083/
ovly_wait 10 "the TLS server" ovly_in c1 curl -skf -o /dev/null https://127.0.0.1:4433/who.txt

FRONT_HTTP=$OVLY_REG_IP:80
FRONT_TLS=$OVLY_REG_IP:443
ovly_peer_ctl '{"cmd":"front","listen":"'"$FRONT_HTTP"'","conv":1}' >/dev/null || fail "front on $FRONT_HTTP"
ovly_peer_ctl '{"cmd":"front","listen":"'"$FRONT_TLS"'","conv":2}' >/dev/null || fail "front on $FRONT_TLS"

# user_curl HOST PATH [CURL OPTIONS...]: curl from the outside user to the
# front, with HOST resolving to the front.
# Bounds only end a run that already failed: with every core busy, a
# transfer through the node's front, the relay and the sanitized client
# takes many times its idle time.
user_curl() {
    local host=$1 path=$2
    shift 2
    ovly_in user curl -sS --max-time 120 --resolve "$host:80:$OVLY_REG_IP" --resolve "$host:443:$OVLY_REG_IP" \
        "$@" "http://$host$path"
}

# user_tls HOST PATH [CURL OPTIONS...]: the same over TLS through "kssl";
# -v shows the certificate that answered.
user_tls() {
    local host=$1 path=$2
    shift 2
    ovly_in user curl -sS -k -v --max-time 120 --resolve "$host:443:$OVLY_REG_IP" "$@" "https://$host$path"
}

# raw_http OUT REQUEST...: the outside user sends each request on ONE
# connection to the "khttp" front and stores the answer to request i in
# OUT.i (an HTTP head and the body its Content-Length counts, or what came
# before the connection closed). raw_http.py ADDRESS:PORT OUT REQUEST...
# does the same towards another front.
cat >"$SCRATCH/raw_http.py" <<'PY'
import socket, sys
host, out, reqs = sys.argv[1], sys.argv[2], sys.argv[3:]
host, _, port = host.partition(":")
s = socket.create_connection((host, int(port or 80)), timeout=120)
buf = b""
for i, req in enumerate(reqs, 1):
    s.sendall(req.encode().decode("unicode_escape").encode("latin-1"))
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    head, sep, rest = buf.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if sep and length is not None:
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        answer, buf = head + sep + rest[:length], rest[length:]
    else:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        answer, buf = buf, b""
    with open("%s.%d" % (out, i), "wb") as f:
        f.write(answer)
PY
raw_http() {
    ovly_in user "$OVLY_PY" "$SCRATCH/raw_http.py" "$OVLY_REG_IP" "$@"
}

# expect_file FILE TEXT: FILE holds exactly TEXT (printf %b escapes).
expect_file() {
    printf '%b' "$2" >"$SCRATCH/want"
    if ! cmp -s "$SCRATCH/want" "$1"; then
        echo "--- want" >&2; od -c "$SCRATCH/want" | head -n 20 >&2
        echo "--- got" >&2; od -c "$1" | head -n 20 >&2
        fail "$1 differs"
    fi
}

# ---- khttp: a rule picked by the second part of the first label ----------

ovly_console c1 "public-service web rule web -p 8080 -H"
ovly_console_wait c1 "show public-service web rule" "Name:web,"
user_curl "abc-web.$PN" /blob.bin -o "$SCRATCH/got.bin" || fail "curl via khttp"
[ "$(sha256sum <"$SCRATCH/got.bin")" = "$WANT" ] || fail "the file came through khttp changed"

# A slow reader of a file larger than the windows and the node's buffer:
# the client must hold the target back without losing a byte.
head -c 3000000 /dev/urandom >"$WWW/big.bin"
user_curl "abc-web.$PN" /big.bin --limit-rate 1500k -o "$SCRATCH/big.out" || fail "slow download via khttp"
[ "$(sha256sum <"$SCRATCH/big.out")" = "$(sha256sum <"$WWW/big.bin")" ] || fail "the slowly read file changed"

# ---- selection by Host ------------------------------------------------------

# "abc-k3y" picks the rule named k3y, a first label without '-' the rule
# named DEFAULT; a Host of two labels matches nothing and the connection
# closes without a reply.
ovly_console c1 "public-service web rule k3y -p 8080 -H" "public-service web rule DEFAULT -p 8081 -H"
ovly_console_wait c1 "show public-service web rule" "Name:DEFAULT,"
[ "$(user_curl "abc-k3y.$PN" /who.txt)" = k3y ] || fail "abc-k3y did not pick k3y"
[ "$(user_curl "www.$PN" /who.txt)" = default ] || fail "a label without '-' did not pick DEFAULT"
RC=0
user_curl two.labels /who.txt -o "$SCRATCH/two.out" 2>"$SCRATCH/two.err" || RC=$?
[ "$RC" = 52 ] || { cat "$SCRATCH/two.err" >&2; fail "a two-label Host got an answer (curl $RC)"; }

# A rule's own domain comes first, exact before "*.": even two labels.
ovly_console c1 "public-service web rule wild -p 8080 -H -s *.example.net" \
    "public-service web rule shop -p 8081 -H -s shop.example.net" "public-service web rule org -p 8080 -H -s example.org"
ovly_console_wait c1 "show public-service web rule" "Name:org,"
[ "$(user_curl shop.example.net /who.txt)" = default ] || fail "the exact own domain did not win"
[ "$(user_curl any.example.net /who.txt)" = k3y ] || fail "the *. own domain did not match"
[ "$(user_curl example.org /who.txt)" = k3y ] || fail "a two-label own domain was refused"

# ---- https rule through khttp: the client speaks TLS to the target -----------

ovly_console c1 "public-service web rule sec -t https -p 4433 -H"
ovly_console_wait c1 "show public-service web rule" "Name:sec,"
user_curl "abc-sec.$PN" /blob.bin -o "$SCRATCH/got.bin" || fail "curl via khttp to an https rule"
[ "$(sha256sum <"$SCRATCH/got.bin")" = "$WANT" ] || fail "the file from the TLS target changed"

# ---- kssl: TLS passes through unchanged, or ends at "ssl_service" --------------

ovly_console c1 "public-service web rule tls -t https -p 4433 -S"
ovly_console_wait c1 "show public-service web rule" "Name:tls,"
user_tls "abc-tls.$PN" /blob.bin -o "$SCRATCH/got.bin" 2>"$SCRATCH/tls.err" ||
    { cat "$SCRATCH/tls.err" >&2; fail "curl via kssl"; }
[ "$(sha256sum <"$SCRATCH/got.bin")" = "$WANT" ] || fail "the file through kssl changed"
grep -q 'subject: CN=ovly-target' "$SCRATCH/tls.err" || { cat "$SCRATCH/tls.err" >&2; fail "kssl did not pass the target's TLS through"; }

# No server name, or one of two labels, matches nothing: closed unanswered.
for name in "$OVLY_REG_IP" two.labels; do
    RC=0
    ovly_in user curl -sS -k --max-time 120 --resolve "two.labels:443:$OVLY_REG_IP" "https://$name/who.txt" \
        -o /dev/null 2>"$SCRATCH/tls.err" || RC=$?
    [ "$RC" = 35 ] || { cat "$SCRATCH/tls.err" >&2; fail "kssl answered server name '$name' (curl $RC)"; }
done

ovly_console c1 "public-service web rule term -p 8080 -S -D 2"
ovly_console_wait c1 "show public-service web rule" "Name:term,"
user_tls "abc-term.$PN" /blob.bin -o "$SCRATCH/got.bin" 2>"$SCRATCH/tls.err" ||
    { cat "$SCRATCH/tls.err" >&2; fail "curl via kssl to DecPos 2"; }
[ "$(sha256sum <"$SCRATCH/got.bin")" = "$WANT" ] || fail "the file through ssl_service changed"
grep -q 'subject: CN=ovly-target' "$SCRATCH/tls.err" && fail "DecPos 2 did not end TLS in the client"
grep -q 'subject: ' "$SCRATCH/tls.err" || { cat "$SCRATCH/tls.err" >&2; fail "no certificate shown at DecPos 2"; }

# Ended at "ssl_service", the decrypted requests are admitted as through
# khttp: Basic applies.
ovly_console c1 "public-service web rule vault -p 8080 -S -D 2 -a eve:pw-eve-1"
ovly_console_wait c1 "show public-service web rule" "Name:vault,"
[ "$(user_tls "abc-vault.$PN" /who.txt -o /dev/null -w '%{http_code}' 2>/dev/null)" = 401 ] ||
    fail "ssl_service admitted a request without credentials"
[ "$(user_tls "abc-vault.$PN" /who.txt -u eve:pw-eve-1 2>/dev/null)" = k3y ] ||
    fail "ssl_service refused the rule's credentials"

# ---- Basic: 401, then 200 on the same connection --------------------------------

R401='HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Basic realm="basic"\r\n\r\n'
[ "$(printf '%b' "$R401" | wc -c)" = 87 ] || fail "the 401 reply of this test is not 87 bytes"
ovly_console c1 "public-service web rule auth -p 8080 -H -a bob:pw-bob-1" \
    "public-service web rule grp -p 8080 -H -g webers"
ovly_console_wait c1 "show public-service web rule" "Name:grp,"
# Each rule: no credential, a wrong one, then the right one, all on one
# connection; the group rule also refuses an account outside its group.
for case in "auth bob:pw-bob-2 bob:pw-bob-1" "grp dave:pw-dave-1 carol:pw-carol-1"; do
    set -- $case
    wrong=$(printf '%s' "$2" | base64)
    right=$(printf '%s' "$3" | base64)
    raw_http "$SCRATCH/basic" \
        "GET /who.txt HTTP/1.1\r\nHost: abc-$1.$PN\r\n\r\n" \
        "GET /who.txt HTTP/1.1\r\nHost: abc-$1.$PN\r\nAuthorization: Basic $wrong\r\n\r\n" \
        "GET /who.txt HTTP/1.1\r\nHost: abc-$1.$PN\r\nAuthorization: Basic $right\r\n\r\n" ||
        fail "raw connection for $1"
    expect_file "$SCRATCH/basic.1" "$R401"
    expect_file "$SCRATCH/basic.2" "$R401"
    head -n 1 "$SCRATCH/basic.3" | grep -q '^HTTP/1.0 200 ' || { cat "$SCRATCH/basic.3" >&2; fail "no 200 after the 401 for $1"; }
    tail -c 4 "$SCRATCH/basic.3" | grep -qx k3y || fail "the body after the 401 for $1"
done

# Failed group checks from one address: past its free failures it is told
# to wait, even with the right password; other addresses are unaffected.
ovly_peer_ctl '{"cmd":"front","listen":"'"$OVLY_REG_IP:8085"'","conv":1,"first_sender":"198.51.100.78:1000"}' >/dev/null ||
    fail "front on port 8085"
bad=$(printf 'carol:wrong' | base64)
good=$(printf 'carol:pw-carol-1' | base64)
ovly_in user "$OVLY_PY" - "$OVLY_REG_IP" 8085 "abc-grp.$PN" "$bad" "$good" >"$SCRATCH/limit" <<'PY' || fail "raw connection for the limit"
import re, socket, sys
host, port, name, bad, good = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.create_connection((host, port), timeout=120)
f = s.makefile("rb")
def ask(value):
    s.sendall(("GET /who.txt HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic %s\r\n\r\n" % (name, value)).encode())
    head = f.readline().decode("latin-1").strip()
    length = 0
    while True:
        line = f.readline().decode("latin-1")
        if line in ("\r\n", ""):
            break
        if line.lower().startswith("content-length:"):
            length = int(line.split(":")[1])
        if line.startswith("MIRVAK:"):
            head += " " + line.strip()
    f.read(length)
    return head
checked = 0
for i in range(100):
    got = ask(bad)
    m = re.search(r"Too many failed logins, wait (\d+) s", got)
    if m and int(m.group(1)) >= 2:
        break
    if " 401 " in got:
        checked += 1
print(checked, ask(good))
PY
read -r checked answer <"$SCRATCH/limit"
[ "$checked" -ge 6 ] || fail "the address was told to wait after $checked failures"
[[ "$answer" == *"Too many failed logins"* ]] || fail "the right password during the wait: $answer"
raw_http "$SCRATCH/basic" "GET /who.txt HTTP/1.1\r\nHost: abc-grp.$PN\r\nAuthorization: Basic $good\r\n\r\n" ||
    fail "raw connection after the limit"
head -n 1 "$SCRATCH/basic.1" | grep -q '^HTTP/1.0 200 ' || fail "another address was limited too"

# ---- a rule aimed at the local TLS service itself is refused -----------------

ovly_console c1 "public-service web rule deny -p 8889 -H"
ovly_console_wait c1 "show public-service web rule" "Name:deny,"
raw_http "$SCRATCH/deny" "GET / HTTP/1.1\r\nHost: abc-deny.$PN\r\n\r\n" || fail "raw connection for deny"
expect_file "$SCRATCH/deny.1" 'HTTP/1.1 200 OK\r\nMIRVAK: Error: 8889 deny\r\nContent-Length: 16\r\n\r\nError: 8889 deny'

# ---- Rewrite: the Host becomes the target's name, bodies pass unchanged ---------

# Heads are rewritten while bodies can be counted; a chunked one ends
# rewriting after its head (as does a head without a length).

ovly_console c1 "public-service web rule rw -h localhost -p 8083 -H -R"
ovly_console_wait c1 "show public-service web rule" "Name:rw,"
BODY=$(head -c 3000 /dev/urandom | base64 -w 0)
raw_http "$SCRATCH/rw" \
    "POST /a HTTP/1.1\r\nHost: abc-rw.$PN\r\nContent-Length: ${#BODY}\r\n\r\n$BODY" \
    "GET /b HTTP/1.1\r\nHost: abc-rw.$PN\r\nContent-Length: 0\r\n\r\n" \
    "POST /c HTTP/1.1\r\nHost: abc-rw.$PN\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHost:\r\n0\r\n\r\n" ||
    fail "raw connection for rw"
for i in 1 2 3; do
    grep -qa $'^Host: localhost\r$' "$SCRATCH/rw.$i" || { cat "$SCRATCH/rw.$i" >&2; fail "request $i kept its Host"; }
    grep -qa "abc-rw" "$SCRATCH/rw.$i" && { cat "$SCRATCH/rw.$i" >&2; fail "request $i still names abc-rw"; }
done
[ "$(tail -c "${#BODY}" "$SCRATCH/rw.1")" = "$BODY" ] || fail "the rewritten request's body changed"
printf '5\r\nHost:\r\n0\r\n\r\n' | cmp -s - <(tail -c 15 "$SCRATCH/rw.3") || fail "the chunked body changed"

# ---- a large upload arrives whole --------------------------------------------

ovly_console c1 "public-service web rule echo -p 8083 -H"
ovly_console_wait c1 "show public-service web rule" "Name:echo,"
SIZE=$(stat -c %s "$WWW/blob.bin")
user_curl "abc-echo.$PN" /up -H "Expect:" --data-binary "@$WWW/blob.bin" -o "$SCRATCH/echo.out" ||
    fail "upload via khttp"
[ "$(tail -c "$SIZE" "$SCRATCH/echo.out" | sha256sum)" = "$WANT" ] || fail "the uploaded body changed on its way"

# ---- several outside users at once ----------------------------------------------

CURLS=()
for i in 1 2 3 4 5 6; do
    user_curl "u$i-web.$PN" /blob.bin -o "$SCRATCH/par.$i" &
    CURLS+=($!)
done
for pid in "${CURLS[@]}"; do
    wait "$pid" || fail "a parallel curl failed"
done
for i in 1 2 3 4 5 6; do
    [ "$(sha256sum <"$SCRATCH/par.$i")" = "$WANT" ] || fail "parallel download $i changed"
done

# ---- an outside user who leaves mid-download ends the relay session ------------

ovly_in user "$OVLY_PY" -c '
import socket, sys
s = socket.create_connection((sys.argv[1], 80), timeout=120)
s.sendall(b"GET /blob.bin HTTP/1.1\r\nHost: abc-web." + sys.argv[2].encode() + b"\r\n\r\n")
s.recv(1000)
s.close()' "$OVLY_REG_IP" "$PN" || fail "the early leaver"
# "show pnt" after it marks the end of the listing.
relay_idle() {
    local mark out
    mark=$(($(wc -l <"$SCRATCH/c1/out") + 1))
    ovly_console c1 "show relay connection" "show pnt"
    sleep 0.3
    out=$(sed -n "$mark,\$p" "$SCRATCH/c1/out")
    grep -q "port:16002" <<<"$out" && ! grep -q "sip:198.51.100.50:" <<<"$out"
}
ovly_wait 15 "the relay session of the early leaver to end" relay_idle

# ---- the first sender a node names is the client address ----------------------

FRONT_CLAIM=$OVLY_REG_IP:8084
ovly_peer_ctl '{"cmd":"front","listen":"'"$FRONT_CLAIM"'","conv":1,"first_sender":"198.51.100.77:4242"}' >/dev/null ||
    fail "front on $FRONT_CLAIM"
# A kept-alive connection to the echo target stays open until the client
# has listed its relay session (then it is ended).
OVLY_EXEC=exec ovly_in user "$OVLY_PY" -c '
import socket, sys, time
host, port = sys.argv[1].split(":")
s = socket.create_connection((host, int(port)), timeout=120)
s.sendall(b"GET /held HTTP/1.1\r\nHost: abc-echo." + sys.argv[2].encode() + b"\r\n\r\n")
s.recv(1000)
time.sleep(600)' "$FRONT_CLAIM" "$PN" &
HOLD=$!
OVLY_PIDS+=("$HOLD")
ovly_console_wait c1 "show relay connection" "sip:198.51.100.77:4242, dip:127.0.0.1:8083"
kill "$HOLD" 2>/dev/null
wait "$HOLD" 2>/dev/null

# ---- type 5 that is not a node's own is ignored ------------------------------

# Under a key the node never gave, or from an address that is no public
# node (with the node's key or in the clear): nothing answers the SYN and
# no session starts.
port=8090
CURLS=()
for mode in garbled stranger stranger_plain; do
    ovly_peer_ctl '{"cmd":"front","listen":"'"$OVLY_REG_IP:$port"'","conv":1,"send":"'"$mode"'"}' >/dev/null ||
        fail "front sending $mode"
    (
        RC=0
        user_curl "abc-web.$PN" /who.txt --max-time 3 --connect-to "abc-web.$PN:80:$OVLY_REG_IP:$port" 2>/dev/null || RC=$?
        [ "$RC" = 28 ] || fail "a $mode type 5 conversation was answered (curl $RC)"
    ) &
    CURLS+=($!)
    port=$((port + 1))
done
for pid in "${CURLS[@]}"; do
    wait "$pid" || fail "an ignored conversation"
done
ovly_peer_saw '"dir": "out".*"sock": "second".*"type": 5' || fail "no type 5 went out from a non-node address"
ovly_wait 10 "no relay session after the ignored conversations" relay_idle
ovly_peer_ctl '{"cmd":"front_stats"}' | "$OVLY_PY" -c '
import json, sys
for c in json.load(sys.stdin)["connections"]:
    if c["remote_id"] == 0 and c["up"] and c["down"]:
        sys.exit("an ignored conversation got data back: %r" % c)' || fail "front stats"

# ---- connect data naming a direct target ------------------------------------

# A conversation whose connect data names an enabled TCP rule's target is
# connected straight to it, whatever its Host says.
FRONT_DIRECT=$OVLY_REG_IP:8082
ovly_peer_ctl '{"cmd":"front","listen":"'"$FRONT_DIRECT"'","conv":1,"target":"127.0.0.1:8081"}' >/dev/null ||
    fail "front on $FRONT_DIRECT"
ovly_console c1 "public-service tcp direct localhost:8081 -e"
ovly_console_wait c1 "show public-service tcp" "Name:direct,"
[ "$(user_curl two.labels /who.txt --connect-to "two.labels:80:$FRONT_DIRECT")" = default ] ||
    fail "connect data did not reach its target"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
