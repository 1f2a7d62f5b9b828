# An outside user who ignores the receive window, through a TCP rule's
# public port (the stand-in public node's "pnx" TUN front, link type 6): a
# raw-socket sender in the peer's namespace completes a handshake and then
# sends 8 MB to a local server that reads nothing, always 200 segments past
# what the client acknowledged, going back to the acknowledged byte when no
# acknowledgement comes. The client may acknowledge only what its window,
# its relay buffers and the local socket's buffers take, it must say so with
# zero windows, and its memory must not grow by what was sent.
source "$(dirname "$0")/ovly_netns.bash"

[ -c /dev/net/tun ] || _ovly_skip "no /dev/net/tun"

# A sanitizer build keeps freed memory in quarantine, which would count as
# growth; the size measured is then what the program holds.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"

ovly_pnx_up

# The rule's target takes connections and never reads; small socket
# buffers in the client's namespace keep what its kernel takes for it small,
# so what the client acknowledges beyond them is what it holds itself.
ovly_in c1 sysctl -qw net.ipv4.tcp_wmem="4096 16384 65536" net.ipv4.tcp_rmem="4096 16384 65536" ||
    _ovly_skip "the namespace's TCP buffer sizes cannot be set"
cat >"$SCRATCH/sink.py" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080))
s.listen(8)
print("ready", flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    print("accepted", flush=True)
EOF
OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" "$SCRATCH/sink.py" >"$SCRATCH/sink.out" 2>&1 &
OVLY_PIDS+=($!)
ovly_wait 10 "the sink" grep -q ready "$SCRATCH/sink.out"

ovly_publish_tcp c1 198.51.100.11 sink 8080

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$OVLY_PID_c1/status"; }
RSS_BEFORE=$(rss_kb)
[ -n "$RSS_BEFORE" ] || fail "no resident size for the client (pid $OVLY_PID_c1)"

# The sender's source is an address nothing in the peer's namespace owns, so
# the kernel there neither answers the client's segments nor resets them;
# they are read from the TUN device itself.
ovly_in peer "$OVLY_PY" - "$USER_DST" "$TCP_PORT" >"$SCRATCH/sender.out" 2>&1 <<'EOF' || fail "the raw sender: $(cat "$SCRATCH/sender.out")"
import os, socket, struct, sys, time
from e2e_sock import csum

DST, DPORT = sys.argv[1], int(sys.argv[2])
SRC, SPORT = "203.0.113.7", 40555
SEG, AHEAD, TOTAL = 1200, 200, 8 << 20


def packet(flags, seq, ack, data=b"", opts=b""):
    src, dst = socket.inet_aton(SRC), socket.inet_aton(DST)
    off = (20 + len(opts)) // 4
    tcp = struct.pack("!HHIIBBHHH", SPORT, DPORT, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, off << 4, flags, 65535, 0, 0)
    tcp += opts + data
    c = csum(src + dst + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)
    tcp = tcp[:16] + struct.pack("!H", c) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return ip + tcp


tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
rx = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
rx.bind(("pnx", 0))
rx.setblocking(False)


def send(p):
    tx.sendto(p, (DST, 0))


def replies(wait):
    """The client's segments to the sender: (flags, seq, ack, window)."""
    end = time.monotonic() + wait
    out = []
    while True:
        try:
            b = rx.recv(65535)
        except BlockingIOError:
            if time.monotonic() >= end:
                return out
            time.sleep(0.002)
            continue
        if len(b) < 40 or b[9] != 6 or b[12:16] != socket.inet_aton(DST) or b[16:20] != socket.inet_aton(SRC):
            continue
        ihl = (b[0] & 15) * 4
        sport, dport, seq, ack, _, flags, win = struct.unpack_from("!HHIIBBH", b, ihl)
        if dport == SPORT:
            out.append((flags, seq, ack, win))


isn = 1000
server_isn = None
for _ in range(20):
    send(packet(0x02, isn, 0, opts=struct.pack("!BBH", 2, 4, 1300)))
    for flags, seq, ack, win in replies(0.5):
        if flags & 0x12 == 0x12 and ack == isn + 1:
            server_isn = seq
    if server_isn is not None:
        break
if server_isn is None:
    sys.exit("no SYN-ACK from the client")
send(packet(0x10, isn + 1, server_isn + 1))

base = isn + 1
acked = nxt = base
sent = zero = 0
last_progress = time.monotonic()


def more():
    """The sender goes on past TOTAL until the client has answered with a
    zero window: a client slowed by a busy machine may not have acknowledged
    a byte by the time TOTAL is out."""
    return sent < TOTAL or zero == 0


# The deadline only ends a run that already failed.
deadline = time.monotonic() + 300
while more() and acked - base < TOTAL and time.monotonic() < deadline:
    while nxt - acked < AHEAD * SEG and more():
        send(packet(0x18, nxt, server_isn + 1, os.urandom(SEG)))
        nxt += SEG
        sent += SEG
    for flags, seq, ack, win in replies(0.05):
        if flags & 0x04:
            sys.exit("the client reset the connection")
        if win == 0:
            zero += 1
        if ack - acked > 0 and ack - acked < 1 << 31:
            acked = ack
            last_progress = time.monotonic()
    # Nothing acknowledged for a while: the rest was dropped or refused;
    # send again from the acknowledged byte on, window or not.
    if time.monotonic() - last_progress > 0.3:
        nxt = acked
        last_progress = time.monotonic()
send(packet(0x14, nxt, server_isn + 1))
print("sent %d acked %d zero_windows %d" % (sent, acked - base, zero))
EOF
read -r _ SENT _ ACKED _ ZERO <"$SCRATCH/sender.out"
RSS_AFTER=$(rss_kb)
echo "sent $SENT, acknowledged $ACKED, zero windows $ZERO, client RSS ${RSS_BEFORE} kB -> ${RSS_AFTER} kB"
[ "$SENT" -ge $((8 << 20)) ] || fail "the sender stopped after $SENT bytes: $(cat "$SCRATCH/sender.out")"
grep -q accepted "$SCRATCH/sink.out" || fail "the rule's target never got the connection"
# The window (64 KB), the relay's two buffers and the local socket's
# buffers: far below a megabyte.
[ "$ACKED" -le $((1 << 20)) ] || fail "the client acknowledged $ACKED of $SENT bytes past its window"
[ "$ZERO" -gt 0 ] || fail "the client never announced a zero window"
[ $((RSS_AFTER - RSS_BEFORE)) -le 4096 ] || fail "the client grew from ${RSS_BEFORE} kB to ${RSS_AFTER} kB"
ovly_cleanup
ovly_host_check
echo ok
