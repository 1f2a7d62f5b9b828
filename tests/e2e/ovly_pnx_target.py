#!/usr/bin/env python3
"""The local server a published TCP rule's tests put behind the rule
(tests/e2e/ovly_pnx_flood.sh, ovly_pnx_places.sh, bench/utcp_flood.sh),
on 127.0.0.1:8080. It reads one piece of each connection: "PING" is
answered "PONG\\n" and "GET " with an HTTP/1.0 page, each then closed.

    ovly_pnx_target.py hold|close

hold: a connection that says neither is kept and never read again (4 bytes
are read), so what its sender pushes stays in the relay. close: every
connection is closed after its one answer (or none). Prints "ready" once
it listens.
"""
import resource, selectors, socket, sys

mode = sys.argv[1]
if mode not in ("hold", "close"):
    sys.exit("mode hold or close, not %r" % mode)
resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080))
s.listen(1024)
sel = selectors.DefaultSelector()
sel.register(s, selectors.EVENT_READ)
held = []
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        if key.fileobj is s:
            c, _ = s.accept()
            sel.register(c, selectors.EVENT_READ)
            continue
        c = key.fileobj
        data = c.recv(4 if mode == "hold" else 4096)
        sel.unregister(c)
        if data.startswith(b"GET "):
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\n")
        elif data.startswith(b"PING"):
            c.sendall(b"PONG\n")
        elif mode == "hold":
            held.append(c)
            continue
        c.close()
