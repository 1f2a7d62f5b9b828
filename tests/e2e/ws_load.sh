# The web server and the telnet server under hostile load, from raw sockets
# in a network namespace of the test's own: clients that trickle a head are
# answered "408" and closed by the deadline however often they send a byte,
# and a body to a file is refused without being read; one client address
# over its bound is closed at once while another is served; a client over
# the gateway's bound takes the place of the connection idle longest; at
# the descriptor limit (prlimit on the running daemon) the accept loops do
# not spin, and both servers serve again once descriptors are free. ab
# keeps HTTP/1.0 connections alive (-k) through a whole run, each reply
# telling it so. Then the bounds as the gateway's commands show and save
# them.
source "$(dirname "$0")/common.bash"

in_own_netns python3 prlimit ab

WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
TS_CFG=$SCRATCH/bin/conf_dft/save/telnetserver/config.cfg
mkdir -p "$(dirname "$WS_CFG")" "$(dirname "$TS_CFG")" "$SCRATCH/bin/web"
printf 'hello' >"$SCRATCH/bin/web/a.txt"
gw() { # name port commands...
    local name=$1 port=$2 c
    shift 2
    printf '        gateway %s\r\n            type tcp\r\n            port %s\r\n' "$name" "$port"
    for c in "$@"; do printf '            %s\r\n' "$c"; done
    printf '            service enable\r\n            quit\r\n'
}
{
    printf 'config-view\r\n    ws-view\r\n'
    gw slow 18080 "timeout head 2" "timeout body 2"
    gw lim 18081 "limit connection 5" "limit connection per-address 3" "timeout head 600"
    gw fd 18082 "limit connection 60000" "limit connection per-address 60000" "timeout head 3"
    printf '        service site\r\n            bind gateway slow\r\n            bind gateway lim\r\n            bind gateway fd\r\n            quit\r\n'
    printf '        quit\r\n    quit\r\n'
} >"$WS_CFG"
printf 'config-view\r\n    telnetserver-view\r\n        service 0\r\n            interactive\r\n            port 18023\r\n            server enable\r\n            quit\r\n        quit\r\n    quit\r\n' >"$TS_CFG"

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
for p in 18080 18081 18082 18023; do wait_listen "$p"; done

python3 - "$CHILD" <<'PY' || fail "load cases failed"
import os, select, socket, sys, time

pid = int(sys.argv[1])
# Every wait below ends with an event of the server (a close, a reply, a
# descriptor count); the bound only keeps a broken server from hanging the
# test.
BOUND = 40
bad = []

def connect(port, src="127.0.0.1"):
    s = socket.socket()
    s.bind((src, 0))
    s.connect(("127.0.0.1", port))
    return s

def get(s):
    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n")

def served(s):
    """True when a 200 reply with its body arrives, False when the server
    closes (or resets) without one."""
    s.settimeout(BOUND)
    got = b""
    try:
        while not got.endswith(b"\r\n\r\nhello"):
            d = s.recv(4096)
            if not d:
                return False
            got += d
    except (ConnectionResetError, socket.timeout):
        return False
    return got.startswith(b"HTTP/1.1 200 OK\r\n")

def try_get(port, src):
    """A fresh connection from src with one request: served or not."""
    s = connect(port, src)
    try:
        get(s)
    except (BrokenPipeError, ConnectionResetError):
        return False, s
    return served(s), s

# --- the descriptor limit ----------------------------------------------------
def fds():
    return len(os.listdir("/proc/%d/fd" % pid))

def cpu_ticks():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime

# The soft limit only, raised again afterwards: a fresh daemon's count is
# steady, with no closing connections of earlier cases in it.
soft = int(os.popen("prlimit --pid %d --nofile --noheadings --output SOFT" % pid).read().split()[0])
limit = fds() + 10
os.system("prlimit --pid %d --nofile=%d:" % (pid, limit))
# Three more than fit, and one more client below: all within the listener's
# queue, so that no connect waits for an accept.
idle = [connect(18082) for i in range(13)]
end = time.monotonic() + BOUND
while fds() < limit and time.monotonic() < end:
    time.sleep(0.05)
if fds() < limit:
    bad.append("the daemon never reached its descriptor limit (%d of %d)" % (fds(), limit))
# Both listeners now have a client waiting that they cannot accept.
telnet = connect(18023)
web = connect(18082)
get(web)
t0 = cpu_ticks()
# Across the wait for the first idle client to be closed at its deadline.
r, _, _ = select.select(idle, [], [], BOUND)
t1 = cpu_ticks()
if not r:
    bad.append("no idle client closed at the head deadline")
spent = (t1 - t0) / os.sysconf("SC_CLK_TCK")
if spent > 0.5:
    bad.append("%.2f s of CPU while waiting at the descriptor limit" % spent)
for s in idle:
    s.close()
# Descriptors are free again: both waiting clients are served.
if not served(web):
    bad.append("the waiting web client was not served after descriptors were freed")
# An interactive session begins with its option negotiation.
telnet.settimeout(BOUND)
try:
    greeting = telnet.recv(4096)
except (socket.timeout, ConnectionResetError):
    greeting = b""
if not greeting.startswith(b"\xff\xfb\x03"):
    bad.append("the waiting telnet client was not served after descriptors were freed: %r" % greeting)
web.close()
telnet.close()
os.system("prlimit --pid %d --nofile=%d:" % (pid, soft))

# --- slow clients: a head or a body one byte at a time --------------------
trickle = []
for i in range(20):
    s = connect(18080)
    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: t\r\n")
    trickle.append(s)
for i in range(5):
    s = connect(18080)
    s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n")
    trickle.append(s)
open_ = set(trickle)
replied = 0
end = time.monotonic() + BOUND
while open_ and time.monotonic() < end:
    # The attacker's pace, well inside any idle time-out.
    r, _, _ = select.select(list(open_), [], [], 0.5)
    for s in r:
        try:
            d = s.recv(4096)
        except ConnectionResetError:
            d = b""
        # A file takes no body: its trickled body is refused at once. A
        # head cut by its deadline is told so.
        if not d.startswith(b"HTTP/1.1 413 " if trickle.index(s) >= 20 else b"HTTP/1.1 408 "):
            replied += 1
        open_.discard(s)
    for s in list(open_):
        try:
            s.sendall(b"X" if trickle.index(s) < 20 else b"b")
        except (BrokenPipeError, ConnectionResetError):
            open_.discard(s)
if open_:
    bad.append("%d of %d trickling clients still open" % (len(open_), len(trickle)))
if replied:
    bad.append("%d trickling clients got another reply than 408 or 413, or none" % replied)
for s in trickle:
    s.close()

# --- bounds per address and per gateway ------------------------------------
held = []
def fill_then_refuse(src, count, served_what, extra_src, refused_what):
    """count clients of src are served and held; one more, from extra_src, is not."""
    for i in range(count):
        ok, s = try_get(18081, src)
        if not ok:
            bad.append("client %d of %s %s not served" % (i, src, served_what))
        held.append(s)
    ok, s = try_get(18081, extra_src)
    if ok:
        bad.append("a %s was served" % refused_what)
    s.close()

def closed_by_server(s):
    s.settimeout(BOUND)
    try:
        return s.recv(4096) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False

fill_then_refuse("127.0.0.1", 3, "within the bound", "127.0.0.1", "fourth client of 127.0.0.1")
for i in range(2):
    ok, s = try_get(18081, "127.0.0.2")
    if not ok:
        bad.append("client %d of 127.0.0.2 beside a full 127.0.0.1 not served" % i)
    held.append(s)
# The gateway is full of idle kept-alive connections: a sixth client takes
# the place of the one idle longest, which the server closes.
ok, s = try_get(18081, "127.0.0.3")
if not ok:
    bad.append("a sixth client was not served while five connections were idle")
if not closed_by_server(held[0]):
    bad.append("the connection idle longest was not closed for the sixth client")
held[0].close()
held[0] = s
# A place given back is taken again once the server has seen the close.
held.pop(0).close()
end = time.monotonic() + BOUND
while True:
    ok, s = try_get(18081, "127.0.0.1")
    s.close()
    if ok or time.monotonic() > end:
        break
if not ok:
    bad.append("the place of a closed client was not given back")
for s in held:
    s.close()

for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
# ab -k asks HTTP/1.0 with "Connection: Keep-Alive" and keeps a connection
# only for a reply that says so; a reply that does not leaves it waiting for
# a close that the idle time-out brings 10 s later, past ab's own 8 s.
ab -k -s 8 -n 400 -c 4 http://127.0.0.1:18082/a.txt >"$SCRATCH/ab.out" 2>&1 || fail "ab -k: $(tail -3 "$SCRATCH/ab.out")"
for want in "Complete requests: *400" "Failed requests: *0" "Keep-Alive requests: *400"; do
    grep -Eq "^$want\$" "$SCRATCH/ab.out" || fail "ab -k: no \"$want\" in $(cat "$SCRATCH/ab.out")"
done

kill -TERM "$CHILD"
wait_exit "$CHILD"
CHILD=
# The shortage is told once, and again only after an accept succeeded: on a
# busy machine the idle clients reach their deadlines apart, and each one
# closed lets one waiting client in before the next accept fails. So at
# most once more per client that waited at the limit (3 idle and the web
# client at the web server, the telnet client at the telnet server), never
# once per accept tried in the pauses.
for bound in "WsMaster 5" "Telnet server 2"; do
    who=${bound% *}
    n=$(grep -c "$who: out of descriptors" "$SCRATCH/daemon.out")
    [ "$n" -ge 1 ] && [ "$n" -le "${bound##* }" ] || fail "\"$who\" told the shortage $n times: $(cat "$SCRATCH/daemon.out")"
done

# The bounds as the commands show them: defaults for a new gateway, and
# what the configuration gave; saved only where they differ.
console "config-view\nws-view\ngateway new\nquit\nshow gateway limit\n"
expect_has " Name:slow,MaxConnection:512,MaxConnectionPerAddress:64,HeadTimeout:2,BodyTimeout:2,Connections:0,Refused:0,Reserved:32,EvictedIdle:0,EvictedSlow:0\r\n Name:lim,MaxConnection:5,MaxConnectionPerAddress:3,HeadTimeout:600,BodyTimeout:10,Connections:0,Refused:0,Reserved:1,EvictedIdle:0,EvictedSlow:0\r\n"
expect_has " Name:new,MaxConnection:512,MaxConnectionPerAddress:64,HeadTimeout:10,BodyTimeout:10,Connections:0,Refused:0,Reserved:32,EvictedIdle:0,EvictedSlow:0\r\n"
console "config-view\nws-view\nno service site\nno gateway new\nno gateway fd\nno gateway lim\nsave\n"
expect_file "$WS_CFG" 'config-view\r\n    ws-view\r\n        gateway slow\r\n            type tcp\r\n            port 18080\r\n            timeout head 2\r\n            timeout body 2\r\n            service enable\r\n            quit\r\n        quit\r\n    quit\r\n'
exit 0
