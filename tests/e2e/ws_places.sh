# The web gateway's 512 places under two floods from eight outside
# addresses (64 connections each, the per-address bound), from namespaces of
# their own against the real daemon, while the owner on loopback and a LAN
# client from a ninth address each ask for the index page eleven times:
# - kept-alive connections that each send one whole request every few
#   seconds (inside the idle time-out), reopened at once when closed;
# - form bodies of 1,900 bytes to /request.cgi that come at 100 bytes a
#   second, reopened at once when cut.
# Both must be served at least 10 of 11 times under each flood (before,
# neither was served once under the kept-alive flood: every place stayed
# taken). Then the gateway's counters show the places kept for loopback and
# the connections closed to make room, in the order they were chosen.
source "$(dirname "$0")/ws_flood.bash"

ws_flood_up

# flood.py MODE HOST PORT ROUNDS_FILE ADDRESS...: 64 connections from each
# address, for ever (the test kills it). After each pass over them it writes
# the number of passes done to ROUNDS_FILE.
cat >"$SCRATCH/flood.py" <<'PY'
import os, selectors, socket, sys, time
mode, host, port, rounds_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
addresses = sys.argv[5:]
GET = b"GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"
FORM = 1900
POST = ("POST /request.cgi HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: %d\r\n\r\n" % FORM).encode()
# kept-alive: a whole request every 3 s; slow: 100 body bytes a second.
PACE = 3.0 if mode == "keepalive" else 1.0
sel = selectors.DefaultSelector()
conns = {}  # socket -> [source address, body bytes sent, request or head sent]

def open_one(src):
    """A new connection from src with its first bytes sent."""
    s = socket.socket()
    # Ends with a reset: the daemon's places are free once the flood stops.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    s.bind((src, 0))
    s.settimeout(30)
    try:
        s.connect((host, port))
    except OSError:
        pass  # the next read sees the end
    s.setblocking(False)
    conns[s] = [src, 0, False]
    sel.register(s, selectors.EVENT_READ)
    send(s)

def send(s):
    """The next bytes of s: a whole request once the last one is answered
    (kept-alive), or the head and 100 body bytes, then 100 more each time."""
    c = conns[s]
    try:
        if mode == "keepalive":
            if not c[2]:
                s.send(GET)
                c[2] = True
        elif not c[2]:
            s.send(POST + b"a=" + b"a" * 98)
            c[2], c[1] = True, 100
        elif c[1] < FORM:
            s.send(b"a" * 100)
            c[1] += 100
    except OSError:
        pass  # closed: the read sees it

def drop(s):
    src = conns.pop(s)[0]
    sel.unregister(s)
    s.close()
    # At once, as an attacker would.
    open_one(src)

for src in addresses:
    for _ in range(64):
        open_one(src)
passes = 0
next_pass = time.monotonic()
while True:
    for key, _ in sel.select(max(0.0, next_pass - time.monotonic())):
        s = key.fileobj
        try:
            d = s.recv(65536)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            d = b""
        if not d:
            drop(s)
        elif mode == "keepalive":
            conns[s][2] = False  # answered
    if time.monotonic() >= next_pass:
        for s in list(conns):
            send(s)
        passes += 1
        with open(rounds_file + ".tmp", "w") as f:
            f.write("%d\n" % passes)
        os.rename(rounds_file + ".tmp", rounds_file)
        next_pass = time.monotonic() + PACE
PY

[ "$(ws_fetch d http://127.0.0.1:$WC/index.htm)" = 200 ] || fail "the owner on loopback was not served at the start"
ws_flood keepalive $WC http
ws_flood slow $WC http

# The counters: places kept for loopback, and the connections closed to make
# room, idle kept-alive ones before slow requests.
ovly_console d config-view ws-view "show gateway limit"
ovly_wait 10 "the gateway's counters" grep -q "Name:open," "$SCRATCH/d/out"
line=$(grep -a "Name:open," "$SCRATCH/d/out" | tail -1 | tr -d '\r')
echo "$line" >&2
[[ $line =~ ,Reserved:32,EvictedIdle:([0-9]+),EvictedSlow:([0-9]+) ]] || fail "no places kept or eviction counts: $line"
[ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[2]}" -gt 0 ] || fail "no idle or no slow connection closed to make room: $line"

ovly_cleanup
ovly_host_check
exit 0
