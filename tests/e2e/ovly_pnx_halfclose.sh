# Half-closed streams through the relay, either side ending first, from an
# outside user in a namespace of its own: through a TCP rule's public port
# (the stand-in public node's "pnx" TUN front, link type 6, the user-space
# TCP side of the relay) and through a port mapping on the client's own
# address (a socket on both sides).
# The user ends first: it uploads, shuts down its sending side and waits;
# the server answers once it has read the whole upload and its end. Every
# run gets the server's 64-byte answer (the SHA-256 of what it read,
# matching what was sent) and then the end.
# The server ends first: it reads the first 64 KiB, answers with their
# SHA-256, shuts down its sending side and reads on. The user, having sent
# 256 KiB, waits for the answer and the end, then sends the rest and shuts
# down; the server reads every byte (the SHA-256 of all of them) and then
# the user's end.
source "$(dirname "$0")/ovly_netns.bash"

[ -c /dev/net/tun ] || _ovly_skip "no /dev/net/tun"

ovly_pnx_up
ovly_pnx_outsider user 198.51.100.50

# The target reads until the end of the upload, then answers with the hex
# SHA-256 of what it read (64 bytes) and closes. An upload whose first byte
# is "E" is answered early instead: the SHA-256 of its first 64 KiB, then a
# shutdown of the target's sending, and the rest is read to its end. Each
# connection ends with a line saying how much it read and its SHA-256.
cat >"$SCRATCH/target.py" <<'EOF'
import hashlib, socket, threading
EARLY = 1 << 16
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080))
s.listen(16)
print("ready", flush=True)
def serve(c):
    h, first, n = hashlib.sha256(), hashlib.sha256(), 0
    mode, answered = None, False
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        if mode is None:
            mode = b[:1]
        h.update(b)
        if n < EARLY:
            first.update(b[: EARLY - n])
        n += len(b)
        if mode == b"E" and not answered and n >= EARLY:
            c.sendall(first.hexdigest().encode())
            c.shutdown(socket.SHUT_WR)
            answered = True
    print("read %d %s" % (n, h.hexdigest()), flush=True)
    if n and not answered:
        c.sendall(h.hexdigest().encode())
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
OVLY_EXEC=exec ovly_in c1 "$OVLY_PY" "$SCRATCH/target.py" >"$SCRATCH/target.out" 2>&1 &
OVLY_PIDS+=($!)
ovly_wait 10 "the target" grep -q ready "$SCRATCH/target.out"

ovly_publish_tcp c1 198.51.100.11 up 8080
ovly_console c1 quit port-mapping-view "rule tcp:18080 rs 127.0.0.1 8080" "rule tcp:18080 enable"

# upload HOST PORT BYTES MODE: the user's run, MODE "after" (the user ends
# first) or "early" (the server does); prints "sent N got M answer-ok ...
# SHA-256" and fails when the answer is wrong or the end missing.
upload() {
    ovly_in user "$OVLY_PY" - "$@" <<'EOF'
import hashlib, os, socket, sys, time
host, port, size, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
EARLY, BEFORE = 1 << 16, 1 << 18
first = (b"E" if mode == "early" else b"A") + os.urandom(EARLY - 1)
block = os.urandom(1 << 16)
h = hashlib.sha256()
sent = 0
def send(upto):
    global sent
    while sent < upto:
        b = (first if sent == 0 else block)[: upto - sent]
        s.sendall(b)
        h.update(b)
        sent += len(b)
def read_to_end():
    got = b""
    end = time.monotonic() + 120
    while time.monotonic() < end:
        b = s.recv(4096)
        if not b:
            return got, True
        got += b
    return got, False
try:
    s = socket.create_connection((host, port), timeout=60)
    if mode == "early":
        send(BEFORE)
        got, eof = read_to_end()
        want = hashlib.sha256(first).hexdigest().encode()
        send(size)
        s.shutdown(socket.SHUT_WR)
        eof = eof and s.recv(4096) == b""
    else:
        send(size)
        s.shutdown(socket.SHUT_WR)
        got, eof = read_to_end()
        want = h.hexdigest().encode()
except OSError as e:
    print("sent %d: %s" % (sent, e))
    sys.exit(1)
ok = got == want and eof
print("sent %d got %d%s answer-%s %s" % (sent, len(got), "" if eof else " without the end",
      "ok" if got == want else "wrong:%r" % got[:80], h.hexdigest()))
sys.exit(0 if ok else 1)
EOF
}

# Every run is tried, so that a failure says which paths lose what. After
# each, the target's next line must say it read every byte sent (lines of
# connections that sent nothing, the waits for the listener, are passed
# over).
failed=()
reads() { grep -c '^read [1-9]' "$SCRATCH/target.out"; }
run() {
    local what="$1 ($2)" out before line
    shift 2
    before=$(reads)
    if ! out=$(upload "$@"); then
        echo "$what, $3 bytes: $out; target: $(tail -1 "$SCRATCH/target.out")"
        failed+=("$what, $3 bytes: $out")
        return
    fi
    _target_done() { [ "$(reads)" -gt "$before" ]; }
    ovly_wait 30 "the target's end of the $what upload" _target_done
    line=$(grep '^read [1-9]' "$SCRATCH/target.out" | sed -n "$((before + 1))p")
    echo "$what, $3 bytes: $out; target: $line ($SECONDS s)"
    [ "$line" = "read $3 ${out##* }" ] || failed+=("$what, $3 bytes: the target says \"$line\" of \"$out\"")
}
for mode in after early; do
    for size in 1048576 8388608; do run "TCP rule" "$mode" "$USER_DST" "$TCP_PORT" "$size" "$mode"; done
done
wait_pm() { ovly_in user "$OVLY_PY" -c 'import socket; socket.create_connection(("198.51.100.11", 18080), timeout=2).close()'; }
ovly_wait 20 "the port mapping's listener" wait_pm
for mode in after early; do
    for size in 1048576 8388608; do run "port mapping" "$mode" 198.51.100.11 18080 "$size" "$mode"; done
done
[ ${#failed[@]} -eq 0 ] || fail "$(printf '%s; ' "${failed[@]}")"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
