# Half-closed uploads through the relay: an outside user in a namespace of
# its own uploads to a local server, shuts down its sending side and waits
# for the server's answer, which the server sends once it has read the
# whole upload and its end. Through a TCP rule's public port (the stand-in
# public node's "pnx" TUN front, link type 6, the user-space TCP side of
# the relay) and through a port mapping on the client's own address (a
# socket on both sides), every run gets the server's 64-byte answer (the
# SHA-256 of what it read, matching what was sent) and then the end.
source "$(dirname "$0")/ovly_netns.bash"

[ -c /dev/net/tun ] || _ovly_skip "no /dev/net/tun"

ovly_pnx_up
ovly_pnx_outsider user 198.51.100.50

# The target reads until the end of the upload, then answers with the
# hex SHA-256 of what it read (64 bytes) and closes; its log says how much.
cat >"$SCRATCH/target.py" <<'EOF'
import hashlib, socket, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080))
s.listen(16)
print("ready", flush=True)
def serve(c):
    h, n = hashlib.sha256(), 0
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        h.update(b)
        n += len(b)
    print("read %d %s" % (n, h.hexdigest()), flush=True)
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

# upload HOST PORT BYTES: the user's run; prints "sent N got M answer-ok|..."
# and fails when the answer is not the digest of what was sent.
upload() {
    ovly_in user "$OVLY_PY" - "$@" <<'EOF'
import hashlib, os, socket, sys, time
host, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = os.urandom(1 << 16)
h = hashlib.sha256()
s = socket.create_connection((host, port), timeout=60)
sent = 0
while sent < size:
    b = block[: min(len(block), size - sent)]
    s.sendall(b)
    h.update(b)
    sent += len(b)
s.shutdown(socket.SHUT_WR)
got = b""
end = time.monotonic() + 120
while time.monotonic() < end:
    b = s.recv(4096)
    if not b:
        break
    got += b
ok = got == h.hexdigest().encode()
print("sent %d got %d answer-%s" % (sent, len(got), "ok" if ok else "wrong:%r" % got[:80]))
sys.exit(0 if ok else 1)
EOF
}

# Every run is tried, so that a failure says which paths lose the answer.
failed=()
run() {
    local what=$1 out
    shift
    if out=$(upload "$@"); then
        echo "$what, $3 bytes: $out ($SECONDS s)"
    else
        echo "$what, $3 bytes: $out; target: $(tail -1 "$SCRATCH/target.out")"
        failed+=("$what, $3 bytes: $out")
    fi
}
for size in 1048576 8388608; do run "TCP rule" "$USER_DST" "$TCP_PORT" "$size"; done
wait_pm() { ovly_in user "$OVLY_PY" -c 'import socket; socket.create_connection(("198.51.100.11", 18080), timeout=2).close()'; }
ovly_wait 20 "the port mapping's listener" wait_pm
for size in 1048576 8388608; do run "port mapping" 198.51.100.11 18080 "$size"; done
[ ${#failed[@]} -eq 0 ] || fail "$(printf '%s; ' "${failed[@]}")"

ovly_console c1 "quit force"
ovly_cleanup
ovly_host_check
exit 0
