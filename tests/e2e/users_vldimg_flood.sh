# One address asking for validation pictures as fast as it can, 8192 times
# (the store's whole capacity), against the real daemon from a namespace of
# its own: it keeps getting pictures, but holds only a few codes, and a
# client at another address still gets its picture (before, the flood
# filled the store and everyone was refused for a minute).
source "$(dirname "$0")/ovly_netns.bash"

ovly_host_snapshot
ovly_net_up
DAEMON=198.51.100.40 FLOODER=198.51.100.41 OTHER=198.51.100.42
ovly_ns_add d $DAEMON
ovly_ns_add g $FLOODER
ovly_ns_add o $OTHER
ovly_client_dir d
SAVE=$OVLY_DIR_d/bin/conf_dft/save
mkdir -p "$SAVE/ws" "$SAVE/users"
PORT=18096
printf 'config-view\r\n    ws-view\r\n        gateway api\r\n            type tcp\r\n            ip address 0.0.0.0\r\n            port %s\r\n            service enable\r\n            quit\r\n        service users\r\n            bind gateway api\r\n            quit\r\n        quit\r\n    quit\r\n' "$PORT" >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    users-view\r\n        webapi bind ws-service users\r\n        quit\r\n    quit\r\n' >"$SAVE/users/config.cfg"
ovly_client_start d
listening() { ovly_in d ss -Htln "sport = :$1" | grep -q .; }
ovly_wait 60 "the users web API to listen" listening $PORT

# Four keep-alive connections share the 8192 requests; a refusal stops
# the flood at once. Prints the pictures and refusals it got.
cat >"$SCRATCH/flood.py" <<'PY'
import socket, sys, threading
host, port = sys.argv[1], int(sys.argv[2])
counts = {"pictures": 0, "refused": 0}
lock = threading.Lock()
left = [8192]

def answer(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            raise OSError("closed")
        buf += d
    head, body = buf.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        d = s.recv(65536)
        if not d:
            raise OSError("closed")
        body += d
    return head, body

def flood():
    s = socket.create_connection((host, port), timeout=60)
    while True:
        with lock:
            if left[0] == 0 or counts["refused"]:
                return
            left[0] -= 1
        s.sendall(b"GET /webapi.cgi?do=vldimg HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = answer(s)
        with lock:
            counts["pictures" if body[:2] == b"BM" and len(body) == 12342 else "refused"] += 1

threads = [threading.Thread(target=flood) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(counts["pictures"], counts["refused"])
PY
read -r pictures refused < <(ovly_in g "$OVLY_PY" "$SCRATCH/flood.py" "$DAEMON" "$PORT") || fail "flooder"
echo "flooder: $pictures pictures, $refused refused"
[ "$refused" = 0 ] || fail "the flooder was refused after $pictures pictures"
[ "$pictures" = 8192 ] || fail "the flooder got $pictures pictures"

# Another address gets its picture and cookie at once.
ovly_in o curl -sS -m 60 -D "$SCRATCH/h" -o "$SCRATCH/pic" "http://$DAEMON:$PORT/webapi.cgi?do=vldimg" || fail "curl"
grep -q $'^Content-Type: image/bmp\r$' "$SCRATCH/h" || fail "no picture for another address: $(cat "$SCRATCH/h" "$SCRATCH/pic")"
[ "$(stat -c %s "$SCRATCH/pic")" = 12342 ] || fail "picture size"

ovly_cleanup
ovly_host_check
exit 0
