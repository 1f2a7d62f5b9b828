# A burst of new clients while the daemon is busy waits in the kernel's queue
# of the listener instead of being dropped, on each kind of listener: a web
# gateway, a telnet service and a port-mapping rule. Each takes as long a
# queue as the system allows, and clients that arrive while the daemon cannot
# accept (stopped with SIGSTOP, as a worker stalls under load) are all
# queued, counted by the namespace's own listen overflow counter, and all
# served once it runs again (telnet clients past its bound per address get
# its refusal line, which is an answer too).
source "$(dirname "$0")/common.bash"

in_own_netns python3

SAVE=$SCRATCH/bin/conf_dft/save
mkdir -p "$SAVE/ws" "$SAVE/telnetserver" "$SAVE/port_mapping" "$SCRATCH/bin/web"
printf 'hello' >"$SCRATCH/bin/web/a.txt"
# Bounds per gateway and address well above the bursts (the port-mapping
# rule's clients reach the gateway too), so the queue alone decides.
printf 'config-view\r\n    ws-view\r\n        gateway burst\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18080\r\n            limit connection 60000\r\n            limit connection per-address 60000\r\n            service enable\r\n            quit\r\n        service site\r\n            bind gateway burst\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/ws/config.cfg"
printf 'config-view\r\n    telnetserver-view\r\n        service 0\r\n            interactive\r\n            port 2323\r\n            ip 127.0.0.1\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' >"$SAVE/telnetserver/config.cfg"
printf 'config-view\r\n    port-mapping-view\r\n        rule tcp:18081 rs 127.0.0.1 18080\r\n        rule tcp:18081 enable\r\n        quit\r\n    quit\r\n' >"$SAVE/port_mapping/config.cfg"

start_daemon
# A sanitized daemon on a busy machine may take a minute to start.
for port in 18080 2323 18081; do
    wait_listen "$port" 2400
done

python3 - "$CHILD" "$(cat /proc/sys/net/core/somaxconn)" <<'PY' || fail "burst cases failed"
import os, signal, socket, subprocess, sys, time

pid, somaxconn = int(sys.argv[1]), int(sys.argv[2])
# The bound only keeps a broken server from hanging the test; every wait
# ends with an event (a queue length, a counter, a reply).
BOUND = 120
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

def listener(port):
    """(clients waiting in the queue, the queue's bound) as ss shows them."""
    out = subprocess.run(["ss", "-Htln", "sport = :%d" % port], capture_output=True, text=True).stdout.split()
    return (int(out[1]), int(out[2])) if out else (-1, -1)

def read_all(s):
    got = b""
    while True:
        d = s.recv(4096)
        if not d:
            return got
        got += d

def web(s):
    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    got = read_all(s)
    return got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\nhello")

def telnet(s):
    """A session, or the refusal of a client over the telnet server's own
    bound on sessions from one address: either way the daemon took it from
    the queue and answered it."""
    prompt = b"\xff\xfb\x03\xff\xfb\x01user-view>"
    refusal = b" Too many telnet sessions from your address.\r\n"
    got = b""
    while len(got) < len(prompt) and got != refusal:
        d = s.recv(4096)
        if not d:
            break
        got += d
    if got == refusal:
        return read_all(s) == b""
    if got != prompt:
        return False
    s.sendall(b"quit\r")
    return read_all(s) == b"quit\r\n"

# (what listens, its port, how a client is served)
listeners = [
    ("the web gateway", 18080, web),
    ("the telnet service", 2323, telnet),
    ("the port-mapping rule", 18081, web),
]
# (clients in the burst, what the case shows)
bursts = [
    (20, "a burst well past a queue of five"),
    (min(300, somaxconn), "a burst of hundreds"),
]
for what, port, serve in listeners:
    bound = listener(port)[1]
    if bound != somaxconn:
        bad.append("%s queues %d connections, the system allows %d" % (what, bound, somaxconn))
    for count, burst in bursts:
        case = "%s, %s" % (what, burst)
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
                s.connect_ex(("127.0.0.1", port))
                clients.append(s)
            # Each client's handshake either lands in the queue or is dropped
            # and counted; whichever way, both numbers settle at once.
            end = time.monotonic() + BOUND
            while listener(port)[0] < count and overflows() == before and time.monotonic() < end:
                time.sleep(0.02)
            lost = overflows() - before
            waiting = listener(port)[0]
        finally:
            os.kill(pid, signal.SIGCONT)
        if lost or waiting != count:
            bad.append("%s: %d of %d queued, %d dropped by the full queue" % (case, waiting, count, lost))
        # Every queued client is served once the daemon runs again; one
        # bound for the whole burst, as a dropped client may hang each read.
        served = 0
        end = time.monotonic() + BOUND
        for s in clients:
            s.setblocking(True)
            s.settimeout(max(0.1, end - time.monotonic()))
            try:
                served += serve(s)
            except (OSError, socket.timeout):
                pass
            s.close()
        if served != count:
            bad.append("%s: %d of %d clients served after the stall" % (case, served, count))

for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
exit 0
