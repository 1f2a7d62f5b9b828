# A telnet flood from one address, as an attacker makes it: COUNT
# connections to HOST:PORT that never type anything. Each is told apart by
# what the server does with it: a session (its prompt comes) or a refusal
# (the server closes it). Prints "sessions N refused N unanswered N" once
# every connection is decided (or BOUND seconds have passed, which only a
# server that neither serves nor closes makes happen), then holds all of
# them open until its standard input closes.
#   telnet_flood.py HOST PORT COUNT
import resource
import selectors
import socket
import sys
import time

BOUND = 120
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = count + 64
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))

sel = selectors.DefaultSelector()
held, got = [], {}
sessions = refused = 0
end = time.monotonic() + BOUND


def settle(timeout):
    """Reads what has come; a prompt makes a session, an end a refusal."""
    global sessions, refused
    for key, _ in sel.select(timeout):
        s = key.fileobj
        try:
            d = s.recv(4096)
        except OSError:
            d = b""
        got[s] += d
        if not d:
            refused += 1
        elif b"user-view>" in got[s]:
            sessions += 1
        else:
            continue
        sel.unregister(s)


for i in range(count):
    s = socket.socket()
    s.settimeout(max(1.0, end - time.monotonic()))
    try:
        s.connect((host, port))
    except OSError:
        s.close()
        break
    s.setblocking(False)
    held.append(s)
    got[s] = b""
    sel.register(s, selectors.EVENT_READ)
    settle(0)
while sessions + refused < len(held) and time.monotonic() < end:
    settle(max(0.0, end - time.monotonic()))
print("sessions %d refused %d unanswered %d" % (sessions, refused, count - sessions - refused), flush=True)
sys.stdin.read()
