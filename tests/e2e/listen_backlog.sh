# A burst of new clients while the web server is busy waits in the kernel's
# queue of the gateway's listener instead of being dropped: the listener
# takes as long a queue as the system allows, and clients that arrive while
# the daemon cannot accept (stopped with SIGSTOP, as a worker stalls under
# load) are all queued, counted by the namespace's own listen overflow
# counter, and all served once it runs again.
source "$(dirname "$0")/common.bash"

in_own_netns python3

WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
mkdir -p "$(dirname "$WS_CFG")" "$SCRATCH/bin/web"
printf 'hello' >"$SCRATCH/bin/web/a.txt"
# Bounds per gateway and address well above the burst, so the queue alone
# decides.
printf 'config-view\r\n    ws-view\r\n        gateway burst\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18080\r\n            limit connection 60000\r\n            limit connection per-address 60000\r\n            service enable\r\n            quit\r\n        service site\r\n            bind gateway burst\r\n            quit\r\n        quit\r\n    quit\r\n' >"$WS_CFG"

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
for i in $(seq 1 200); do
    ss -Htln "sport = :18080" | grep -q . && break
    sleep 0.05
done
ss -Htln "sport = :18080" | grep -q . || fail "port 18080 does not listen: $(cat "$SCRATCH/daemon.out")"

# The listener's queue bound, as ss shows it (Send-Q of a listening socket).
max=$(cat /proc/sys/net/core/somaxconn)
bound=$(ss -Htln "sport = :18080" | awk '{print $3}')
[ "$bound" = "$max" ] || fail "the listener queues $bound connections, the system allows $max"

python3 - "$CHILD" "$max" <<'PY' || fail "burst cases failed"
import os, select, signal, socket, subprocess, sys, time

pid, somaxconn = int(sys.argv[1]), int(sys.argv[2])
# The bound only keeps a broken server from hanging the test; every wait
# ends with an event (a queue length, a counter, a reply).
BOUND = 40
bad = []

def overflows():
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    names, values = lines[0], lines[1]
    return int(values[names.index("ListenOverflows")])

def stopped():
    """True once every thread of the daemon has stopped: SIGSTOP returns
    before they all have, and a thread still running could accept."""
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
        except FileNotFoundError:
            pass
    return True

def queued():
    out = subprocess.run(["ss", "-Htln", "sport = :18080"], capture_output=True, text=True).stdout.split()
    return int(out[1]) if out else -1

# (clients in the burst, what the case shows)
cases = [
    (20, "a burst well past a queue of five"),
    (min(300, somaxconn), "a burst of hundreds"),
]
for count, what in cases:
    before = overflows()
    os.kill(pid, signal.SIGSTOP)
    clients = []
    try:
        end = time.monotonic() + BOUND
        while not stopped() and time.monotonic() < end:
            time.sleep(0.02)
        for i in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 18080))
            clients.append(s)
        # Each client's handshake either lands in the queue or is dropped and
        # counted; whichever way, both numbers settle at once.
        end = time.monotonic() + BOUND
        while queued() < count and overflows() == before and time.monotonic() < end:
            time.sleep(0.02)
        lost = overflows() - before
        waiting = queued()
    finally:
        os.kill(pid, signal.SIGCONT)
    if lost or waiting != count:
        bad.append("%s: %d of %d queued, %d dropped by the full queue" % (what, waiting, count, lost))
    # Every queued client is answered once the daemon runs again.
    served = 0
    for s in clients:
        s.setblocking(True)
        s.settimeout(BOUND)
        try:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                d = s.recv(4096)
                if not d:
                    break
                got += d
            if got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\nhello"):
                served += 1
        except (OSError, socket.timeout):
            pass
        s.close()
    if served != count:
        bad.append("%s: %d of %d clients served after the stall" % (what, served, count))

for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
exit 0
