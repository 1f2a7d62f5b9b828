# A rule whose target is a name that never resolves (a DNS server that
# takes queries and never answers) does not hold the console for the
# resolver's time-out: the TCP rule, web rule and host forwarding commands
# come back at once, say that the name is being resolved, and their "show"
# says so meanwhile; a name that resolves is applied once it does.
# In network and mount namespaces of the test's own: /etc/resolv.conf names
# a silent server on 127.0.0.1:53 with a time-out of 30 s, /etc/hosts holds
# quick.test. Each command is timed from its line to the next prompt and
# must come back well before that time-out (a command that waits for the
# lookup comes back after it).
source "$(dirname "$0")/common.bash"

in_own_netns python3
in_own_mountns

TIMEOUT=30  # the resolver's time-out per query; glibc allows up to 30
printf 'nameserver 127.0.0.1\noptions timeout:%s attempts:1\n' "$TIMEOUT" >"$SCRATCH/resolv.conf"
printf '127.0.0.1 localhost\n10.20.30.40 quick.test\n' >"$SCRATCH/hosts"
printf 'hosts: files dns\n' >"$SCRATCH/nsswitch.conf"
for f in resolv.conf hosts nsswitch.conf; do
    mount --bind "$SCRATCH/$f" "/etc/$f" || { echo "skipped: cannot mount over /etc/$f" >&2; exit 77; }
    MOUNTED+=("/etc/$f")
done
# The registration servers by address: no lookup of theirs waits in front
# of the rules' lookups.
printf '[ovlyc]\nregserver_host=127.0.0.1\nfreeserver_host=127.0.0.1\n' >"$LAUNCH/config.ini"

# The silent DNS server: it writes each query's name to a file and answers
# nothing.
python3 - "$SCRATCH/queries" >"$SCRATCH/dns.log" 2>&1 <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").close()
while True:
    data, _ = s.recvfrom(2048)
    labels, i = [], 12
    while i < len(data) and data[i]:
        labels.append(data[i + 1:i + 1 + data[i]].decode("ascii", "replace"))
        i += 1 + data[i]
    with open(sys.argv[1], "a") as f:
        f.write(".".join(labels) + "\n")
EOF
DNS=$!
trap 'kill "$DNS" 2>/dev/null; _e2e_cleanup' EXIT
for i in $(seq 1 1200); do
    [ -f "$SCRATCH/queries" ] && break
    sleep 0.05
done
[ -f "$SCRATCH/queries" ] || fail "the DNS stand-in did not start: $(cat "$SCRATCH/dns.log")"

cd "$LAUNCH" || fail "launch directory"
python3 - "$BIN" "$TIMEOUT" "$SCRATCH/queries" <<'EOF' || fail "see above"
import os, select, subprocess, sys, time

BIN, TIMEOUT, QUERIES = sys.argv[1], float(sys.argv[2]), sys.argv[3]
PROMPT = b"ovlyc-view>"
# Only ends a run that already failed: a sanitized program on a machine
# whose every core is busy takes many times its idle time.
BOUND = 240

p = subprocess.Popen([BIN, "-c"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
out = b""

def fail(why):
    print("FAIL: %s\n--- console:\n%s" % (why, out.decode("utf-8", "replace")), file=sys.stderr)
    p.kill()
    sys.exit(1)

def command(line):
    """Sends the line; its reply up to the next prompt, and the seconds it took."""
    global out
    start = len(out)
    t0 = time.monotonic()
    p.stdin.write(line.encode() + b"\n")
    p.stdin.flush()
    while PROMPT not in out[start:]:
        left = t0 + BOUND - time.monotonic()
        ready = select.select([p.stdout], [], [], max(left, 0))[0]
        if not ready:
            fail("no prompt after %r within %d s" % (line, BOUND))
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            fail("the console ended after %r" % line)
        out += chunk
    took = time.monotonic() - t0
    reply = out[start:]
    return reply[:reply.index(PROMPT)].decode("utf-8", "replace"), took

def prompt_now(line, want):
    reply, took = command(line)
    # A command that waited for the lookup comes back after the time-out.
    if took >= TIMEOUT:
        fail("%r came back after %.1f s, the resolver's time-out is %.0f s" % (line, took, TIMEOUT))
    if want not in reply:
        fail("%r: the reply lacks %r: %r" % (line, want, reply))

command("config-view\novlyc-view")

# A name that resolves: said to be resolved at first, applied once it is.
prompt_now("public-service web rule q1 -h quick.test -p 8080 -H",
           " Rule q1 waits for its target: quick.test is being resolved, and the rule is published once it "
           "resolves to an address of the local network.\r\n")
end = time.monotonic() + BOUND
while True:
    shown, _ = command("show public-service web rule")
    if "TargetHostname:quick.test" in shown and "not reachable" not in shown:
        break
    if time.monotonic() > end:
        fail("quick.test was never applied: %r" % shown)
    time.sleep(0.05)

# Names that never resolve.
prompt_now("public-service tcp n4 nosuch.test:80 -e",
           " Rule n4 waits for its target: nosuch.test is being resolved, and the rule is published once it "
           "resolves to an address of the local network.\r\n")
prompt_now("public-service web rule w5 -h nosuch2.test -H",
           " Rule w5 waits for its target: nosuch2.test is being resolved")
prompt_now("show public-service web rule", "  not reachable: target nosuch2.test: it is being resolved\r\n")
prompt_now("public-service hostfwd target nosuch3.test",
           " Host forwarding waits for its target: nosuch3.test is being resolved, and connections are forwarded "
           "to it once it resolves to an address of the local network.\r\n")
prompt_now("show public-service hostfwd", "  not reachable: target nosuch3.test: it is being resolved\r\n")
prompt_now("show this", "public-service tcp n4 nosuch.test:80 -e\r\n")

# The lookups did go to the silent server (the test would prove nothing if
# they failed at once).
end = time.monotonic() + BOUND
while "nosuch.test" not in open(QUERIES).read().split():
    if time.monotonic() > end:
        fail("no query for nosuch.test reached the DNS stand-in: %r" % open(QUERIES).read())
    time.sleep(0.05)

p.stdin.close()
try:
    p.wait(BOUND)
except subprocess.TimeoutExpired:
    fail("the console did not end at the end of its input")
EOF
exit 0
