# Slow request bodies from raw sockets in a network namespace of the
# test's own, at a pace that renews no deadline of its own: 512 clients
# from 8 loopback addresses (the gateway's bounds, 64 each) declare a body
# of 1,000,000,000 bytes to a static file and trickle it; each is answered
# "413" and closed at once, without its body being read, and a client from
# a ninth address is served. Bodies sent to a target that reads them (the
# web center's logout, which drops what it reads) are closed when the whole
# body's time is over, however steadily the bytes come.
source "$(dirname "$0")/common.bash"

in_own_netns python3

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
# piece of 2 KB would have had, until the whole body's time is over.
socks = [post(18090, "127.0.0.%d" % (1 + i // 4), b"/logout.cgi") for i in range(16)]
got, left = trickle_until_closed(socks, 0.25)
answered = sum(1 for d in got.values() if d)
print("body read: %d bodies trickled, %d left open, %d answered" % (len(socks), len(left), answered))
if left or answered:
    bad.append("%d of %d bodies still open, %d answered" % (len(left), len(socks), answered))

for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
kill -0 "$CHILD" || fail "the daemon ended: $(tail -5 "$SCRATCH/daemon.out")"
exit 0
