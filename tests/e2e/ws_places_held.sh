# Places that a web gateway's host holds without a web connection, under
# two floods from eight outside addresses (64 connections each, the
# per-address bound) in a namespace of their own, against the real daemon,
# while the owner on loopback and a LAN client from a ninth address each ask
# for the index page eleven times:
# - TLS handshakes left unfinished: a ClientHello's first bytes and nothing
#   more, on a TLS gateway, reopened at once when closed;
# - refused requests never read: a head over the 2,048-byte bound, which
#   the gateway answers and then lingers on while the client goes on
#   sending; reopened once the gateway has closed it.
# Both must be served at least 10 of 11 times under each flood; before,
# neither kind of connection gave its place up to a newcomer, and the LAN
# client was refused. Then the gateways' counters show the connections
# closed to make room.
source "$(dirname "$0")/ws_flood.bash"

ws_flood_up 18443

# flood.py MODE HOST PORT ROUNDS_FILE ADDRESS...: 64 connections from each
# address, for ever (the test kills it). After each pass over them (every
# half second) it writes the number of passes done to ROUNDS_FILE.
cat >"$SCRATCH/flood.py" <<'PY'
import os, select, socket, sys, time
mode, host, port, rounds_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
addresses = sys.argv[5:]
# A TLS record of a ClientHello that announces 512 bytes and brings 9.
HELLO = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0x00, 0x00, 0x00])
# A request head that never ends within the gateway's 2,048 bytes.
LONG = b"GET /index.htm HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 2100
poll = select.poll()
conns = {}  # fd -> [socket, source address]

def open_one(src):
    """A new connection from src with its first bytes sent."""
    s = socket.socket()
    # Ends with a reset: the daemon's places are free once the flood stops.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    # Never read: the refusal stays in a small buffer, unread.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((src, 0))
    s.settimeout(30)
    try:
        s.connect((host, port))
        s.send(HELLO if mode == "handshake" else LONG)
    except OSError:
        pass  # the next look sees the end
    s.setblocking(False)
    conns[s.fileno()] = [s, src]
    # Only the end is watched: nothing is ever read.
    poll.register(s, select.POLLRDHUP if mode == "handshake" else 0)

def drop(fd):
    s, src = conns.pop(fd)
    poll.unregister(s)
    s.close()
    # At once, as an attacker would.
    open_one(src)

def closed(s):
    """A lingering connection the gateway has closed: more bytes are refused."""
    try:
        s.send(b"a" * 64)
        return False
    except BlockingIOError:
        return False
    except OSError:
        return True

for src in addresses:
    for _ in range(64):
        open_one(src)
passes = 0
next_pass = time.monotonic()
while True:
    for fd, ev in poll.poll(max(0.0, next_pass - time.monotonic()) * 1000):
        if fd in conns and ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
            drop(fd)
    if time.monotonic() >= next_pass:
        if mode == "linger":
            for fd in [fd for fd, (s, _) in conns.items() if closed(s)]:
                drop(fd)
        passes += 1
        with open(rounds_file + ".tmp", "w") as f:
            f.write("%d\n" % passes)
        os.rename(rounds_file + ".tmp", rounds_file)
        next_pass = time.monotonic() + 0.5
PY

[ "$(ws_fetch d "http://127.0.0.1:$WC/index.htm")" = 200 ] || fail "the owner on loopback was not served at the start"
[ "$(ws_fetch d "https://127.0.0.1:$WCS/index.htm")" = 200 ] || fail "the owner on loopback was not served over TLS at the start"
ws_flood handshake $WCS https
ws_flood linger $WC http

# The counters: connections closed to make room on each gateway.
ovly_console d config-view ws-view "show gateway limit"
ovly_wait 10 "the gateways' counters" grep -q "Name:sec," "$SCRATCH/d/out"
for gw in open sec; do
    line=$(grep -a "Name:$gw," "$SCRATCH/d/out" | tail -1 | tr -d '\r')
    echo "$line" >&2
    [[ $line =~ ,EvictedIdle:([0-9]+), ]] || fail "no eviction count: $line"
    [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "gateway $gw closed nothing to make room: $line"
done

ovly_cleanup
ovly_host_check
exit 0
