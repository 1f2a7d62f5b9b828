#!/usr/bin/env python3
"""An outside user's exchanges with the target of a published TCP rule
(tests/e2e/ovly_pnx_target.py): each connects, sends "PING" and waits for
"PONG\\n".

    ovly_pnx_ping.py HOST PORT [TIMES [TIMEOUT]]

Makes TIMES (1) exchanges one after the other, each within TIMEOUT (20)
seconds; prints how many were answered and fails unless all were.
"""
import socket, sys
from e2e_sock import read_until

host, port = sys.argv[1], int(sys.argv[2])
times = int(sys.argv[3]) if len(sys.argv) > 3 else 1
timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 20
served = 0
for _ in range(times):
    try:
        s = socket.create_connection((host, port), timeout=timeout)
        s.sendall(b"PING")
        served += read_until(s, b"\n") == b"PONG\n"
        s.close()
    except OSError:
        pass
print(served)
sys.exit(0 if served == times else 1)
