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
source "$(dirname "$0")/ovly_netns.bash"

command -v curl >/dev/null || _ovly_skip "curl missing (test package list of scripts/deps.sh)"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.20 LAN=198.51.100.21
FLOOD=(198.51.100.31 198.51.100.32 198.51.100.33 198.51.100.34 198.51.100.35 198.51.100.36 198.51.100.37 198.51.100.38)
ovly_ns_add d $DAEMON
ovly_ns_add g $LAN
ovly_ns_add f "${FLOOD[@]}"
ovly_client_dir d
SAVE=$OVLY_DIR_d/bin/conf_dft/save
mkdir -p "$SAVE/ws" "$SAVE/webcenter" "$OVLY_DIR_d/bin/conf_dft/plug/webcenter/web"
printf 'the web center\n' >"$OVLY_DIR_d/bin/conf_dft/plug/webcenter/web/index.htm"
WC=18080 WCS=18443
printf 'config-view\r\n    ws-view\r\n        gateway open\r\n            type tcp\r\n            port %s\r\n            service enable\r\n            quit\r\n        gateway sec\r\n            type ssl\r\n            port %s\r\n            service enable\r\n            quit\r\n        service wc\r\n            bind gateway open\r\n            bind gateway sec\r\n            quit\r\n        quit\r\n    quit\r\n' \
    "$WC" "$WCS" >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    webcenter-view\r\n        bind ws-service wc\r\n        quit\r\n    quit\r\n' >"$SAVE/webcenter/config.cfg"
ovly_console_start d
listening() { ovly_in d ss -Htln "sport = :$1" | grep -q .; }
ovly_wait 60 "port $WC to listen" listening $WC
ovly_wait 60 "port $WCS to listen" listening $WCS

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

ROUNDS=$SCRATCH/rounds
passes() { cat "$ROUNDS" 2>/dev/null || echo 0; }
passed() { [ "$(passes)" -ge "$1" ]; }
held() { # PORT COUNT: the daemon holds at least COUNT connections on PORT
    # (a lingering one has sent its end already)
    [ "$(ovly_in d ss -Htn state established state fin-wait-1 state fin-wait-2 "( sport = :$1 )" | wc -l)" -ge "$2" ]
}
fetch() { # NAMESPACE URL: the index page's status code, 000 when refused
    ovly_in "$1" curl -ksS -m 120 -o /dev/null -w '%{http_code}' "$2" 2>/dev/null
}

# flood MODE PORT SCHEME: runs the flood until 11 tries of each client are
# done, and fails unless both were served at least 10 times.
flood() {
    local mode=$1 port=$2 scheme=$3 pid i owner=0 lan=0 start
    rm -f "$ROUNDS"
    # Every step execs: the pid is the flood's own, for the kill below.
    OVLY_EXEC=exec ovly_in f "$OVLY_PY" "$SCRATCH/flood.py" "$mode" $DAEMON "$port" "$ROUNDS" "${FLOOD[@]}" &
    pid=$!
    OVLY_PIDS+=($pid)
    # The flood holds the places once it has been round twice and the
    # daemon counts nearly all of them (every one but the places kept for
    # loopback).
    ovly_wait 120 "the $mode flood's first passes" passed 2
    ovly_wait 120 "the $mode flood to hold the places" held "$port" 448
    for i in $(seq 1 11); do
        start=$(passes)
        ovly_wait 120 "pass $((start + 1)) of the $mode flood" passed $((start + 1))
        [ "$(fetch d "$scheme://127.0.0.1:$port/index.htm")" = 200 ] && owner=$((owner + 1))
        [ "$(fetch g "$scheme://$DAEMON:$port/index.htm")" = 200 ] && lan=$((lan + 1))
    done
    kill "$pid"
    wait "$pid" 2>/dev/null
    echo "$mode flood: owner served $owner of 11, LAN client $lan of 11" >&2
    [ "$owner" -ge 10 ] && [ "$lan" -ge 10 ] || fail "under the $mode flood the owner was served $owner of 11 times, a LAN client $lan of 11"
    # The flood's connections end (the daemon sees their resets) before the
    # next one begins.
    ovly_wait 60 "the $mode flood's connections to end" eval "! held $port 1"
}

[ "$(fetch d "http://127.0.0.1:$WC/index.htm")" = 200 ] || fail "the owner on loopback was not served at the start"
[ "$(fetch d "https://127.0.0.1:$WCS/index.htm")" = 200 ] || fail "the owner on loopback was not served over TLS at the start"
flood handshake $WCS https
flood linger $WC http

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
