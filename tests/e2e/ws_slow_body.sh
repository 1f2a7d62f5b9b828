# Slow request bodies from raw sockets in a network namespace of the
# test's own, at a pace that renews no deadline of its own: 512 clients
# from 8 loopback addresses (the gateway's bounds, 64 each) declare a body
# of 1,000,000,000 bytes to a static file and trickle it; each is answered
# "413" and closed at once, without its body being read, and a client from
# a ninth address is served. Bodies sent to a target that reads them (the
# web center's logout, which drops what it reads) are answered "408" and
# closed when the whole body's time is over, however steadily the bytes
# come. Then the web center's forms through curl: a form over 2048 bytes
# is answered "413" (declared or chunked, 3,031 bytes to the login or 1 MB
# to a command), a chunked form runs the same command as the same form
# with a length, and a malformed chunked body is answered "400".
source "$(dirname "$0")/common.bash"

in_own_netns python3 curl

WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
WC_CFG=$SCRATCH/bin/conf_dft/save/webcenter/config.cfg
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$WC_CFG")" "$SCRATCH/bin/web"
printf 'hello' >"$SCRATCH/bin/web/a.txt"
gw() { # name port
    printf '        gateway %s\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port %s\r\n' "$1" "$2"
    printf '            timeout body 2\r\n            service enable\r\n            quit\r\n'
}
{
    printf 'config-view\r\n    ws-view\r\n'
    gw plain 18080
    gw wc 18090
    printf '        service site\r\n            bind gateway plain\r\n            quit\r\n'
    printf '        service wc\r\n            bind gateway wc\r\n            quit\r\n'
    printf '        quit\r\n    quit\r\n'
} >"$WS_CFG"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$WC_CFG"

start_daemon
wait_listen 18080
wait_listen 18090

python3 - <<'PY' || fail "slow body cases failed"
import select, socket, sys, time

# Every wait below ends with an event of the server (a reply, a close); the
# bound only keeps a broken server from hanging the test.
BOUND = 60
PIECE = b"b" * 2048
bad = []

def post(port, src, path):
    s = socket.socket()
    s.bind((src, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n")
    return s

def trickle_until_closed(socks, pace):
    """Sends a piece to every open socket each pace seconds until the server
    has closed them all: {socket: what it answered}, and those left open."""
    got = {s: b"" for s in socks}
    open_ = set(socks)
    end = time.monotonic() + BOUND
    while open_ and time.monotonic() < end:
        r, _, _ = select.select(list(open_), [], [], pace)
        for s in r:
            try:
                d = s.recv(65536)
            except ConnectionResetError:
                d = b""
            got[s] += d
            if not d:
                open_.discard(s)
        for s in list(open_):
            try:
                s.sendall(PIECE)
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed: the next select reads the end
    return got, open_

# A static file takes no body: 512 clients, 64 from each of 8 addresses.
socks = [post(18080, "127.0.0.%d" % (1 + i // 64), b"/a.txt") for i in range(512)]
got, left = trickle_until_closed(socks, 1.0)
refused = sum(1 for d in got.values() if d.startswith(b"HTTP/1.1 413 "))
print("static file: %d bodies declared, %d answered 413, %d left open" % (len(socks), refused, len(left)))
if refused != len(socks) or left:
    bad.append("%d of %d answered 413, %d left open" % (refused, len(socks), len(left)))
for s in socks:
    s.close()
s = socket.socket()
s.bind(("127.0.0.9", 0))
s.connect(("127.0.0.1", 18080))
s.settimeout(BOUND)
s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
reply = b""
try:
    while True:
        d = s.recv(4096)
        if not d:
            break
        reply += d
except (ConnectionResetError, socket.timeout):
    pass
if not reply.startswith(b"HTTP/1.1 200 OK\r\n") or not reply.endswith(b"hello"):
    bad.append("the client from a ninth address got %r" % reply[:60])

# A target that reads the body: 16 clients, each well inside the time a
# piece of 2 KB would have had, until the whole body's time is over; each
# is told why it is cut off.
socks = [post(18090, "127.0.0.%d" % (1 + i // 4), b"/logout.cgi") for i in range(16)]
got, left = trickle_until_closed(socks, 0.25)
timed_out = sum(1 for d in got.values() if d.startswith(b"HTTP/1.1 408 "))
print("body read: %d bodies trickled, %d left open, %d answered 408" % (len(socks), len(left), timed_out))
if left or timed_out != len(socks):
    bad.append("%d of %d bodies still open, %d answered 408" % (len(left), len(socks), timed_out))

# A chunked body whose size line is not hexadecimal.
s = socket.create_connection(("127.0.0.1", 18090))
s.settimeout(BOUND)
s.sendall(b"POST /request.cgi HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n")
reply = b""
try:
    while True:
        d = s.recv(4096)
        if not d:
            break
        reply += d
except (ConnectionResetError, socket.timeout) as e:
    bad.append("malformed chunks: %r" % e)
s.close()
if not reply.startswith(b"HTTP/1.1 400 "):
    bad.append("malformed chunks got %r" % reply[:60])

for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
kill -0 "$CHILD" || fail "the daemon ended: $(tail -5 "$SCRATCH/daemon.out")"

# Forms through curl. "code" prints the status and curl's own result:
# a reset or an empty reply shows as a status of 000 and a non-zero result.
WC=http://127.0.0.1:18090
code() { curl -sS -o "$SCRATCH/body" -w '%{http_code}' "$@" 2>"$SCRATCH/curl.err"; echo " $?"; }
head -c 4000 /dev/zero | tr '\0' 'p' >"$SCRATCH/pad"
{ printf 'UserName=admin&Password=x&Pad='; head -c 3001 "$SCRATCH/pad"; } >"$SCRATCH/login3031"
[ "$(stat -c %s "$SCRATCH/login3031")" = 3031 ] || fail "the login form is $(stat -c %s "$SCRATCH/login3031") bytes, not 3,031"
{ printf '_do=cmd.show&cmd=show+version&pad='; head -c 1000000 /dev/zero | tr '\0' 'p'; } >"$SCRATCH/request1m"
for c in "login of 3,031 bytes|$WC/login.cgi|--data-binary @$SCRATCH/login3031" \
    "command form of 1 MB|$WC/request.cgi|--data-binary @$SCRATCH/request1m" \
    "chunked login of 3,031 bytes|$WC/login.cgi|-H Transfer-Encoding:chunked --data-binary @$SCRATCH/login3031"; do
    IFS='|' read -r name url opts <<<"$c"
    # shellcheck disable=SC2086
    got=$(code $opts "$url")
    [ "$got" = "413 0" ] || fail "$name: got '$got', want '413 0' ($(cat "$SCRATCH/curl.err"))"
done
# The same command as a form with a length and chunked: the same answer.
form='_do=cmd.show&cmd=show+this'
got=$(code --data "$form" "$WC/request.cgi")
[ "$got" = "200 0" ] || fail "command form with a length: got '$got'"
cp "$SCRATCH/body" "$SCRATCH/by_length"
grep -q '"Success"' "$SCRATCH/by_length" || fail "the command form failed: $(cat "$SCRATCH/by_length")"
got=$(code -H 'Transfer-Encoding: chunked' --data "$form" "$WC/request.cgi")
[ "$got" = "200 0" ] || fail "chunked command form: got '$got' ($(cat "$SCRATCH/curl.err"))"
cmp -s "$SCRATCH/body" "$SCRATCH/by_length" ||
    fail "the chunked form answered $(head -c 200 "$SCRATCH/body"), the form with a length $(head -c 200 "$SCRATCH/by_length")"
exit 0
