#!/usr/bin/env python3
"""Someone on the path without the network's keys, for the replay test.

  ovly_replay.py capture --dev v-c1 --from 198.51.100.12 --to 198.51.100.11 \\
      --length 120 [--count 24] [--ready FILE] --out datagram.hex
      waits on a device of the bridge (a packet socket) for --count (1)
      distinct UDP datagrams of that many bytes from one address to the
      other and writes them as hex, one a line, in the order they passed (a
      type-0 ping between two clients is 120 bytes: 24 of header, the
      84-byte packet sealed into 96); --ready is made once the socket
      listens, so that the traffic to record starts after it.
  ovly_replay.py send --hex datagram.hex --to 198.51.100.11:40000 \\
      --src 198.51.100.66:7777 --interval 0.5 [--line N] [--once | --rounds N] \\
      --out result.json
      sends the datagrams of the file (or only line N, from 1) in turn,
      round after round, from a raw socket with --src as its source until
      SIGTERM (--once: one round; --rounds: N rounds), counting what comes
      back to --src; the result file holds {"sent": n, "received": m,
      "sizes": {length: count}} and is rewritten after every datagram.
"""
import argparse
import json
import os
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovly_forge import hostport, udp_packet  # noqa: E402

ETH_P_ALL = 0x0003


def capture(a):
    # All protocols: a socket bound to IPv4 alone does not see the frames a
    # bridge port forwards.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((a.dev, 0))
    if a.ready:
        open(a.ready, "w").close()
    src, dst = socket.inet_aton(getattr(a, "from")), socket.inet_aton(a.to)
    got = []
    while len(got) < a.count:
        frame = s.recv(65535)
        ip = frame[14:]
        if frame[12:14] != b"\x08\x00" or len(ip) < 28 or ip[9] != 17 or ip[12:16] != src or ip[16:20] != dst:
            continue
        ihl = (ip[0] & 0x0F) * 4
        udp_len = struct.unpack_from("!H", ip, ihl + 4)[0]
        if udp_len - 8 != a.length:
            continue
        data = ip[ihl + 8 : ihl + udp_len].hex()
        if data not in got:
            got.append(data)
    with open(a.out + ".tmp", "w") as f:
        f.write("\n".join(got) + "\n")
    os.replace(a.out + ".tmp", a.out)


def send(a):
    lines = [bytes.fromhex(x) for x in open(a.hex).read().split()]
    if a.line:
        lines = [lines[a.line - 1]]
    to, src = hostport(a.to), hostport(a.src)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind(src)
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__("now", True))
    result = {"sent": 0, "received": 0, "sizes": {}}
    rounds = 0

    def write():
        with open(a.out + ".tmp", "w") as f:
            json.dump(result, f)
        os.replace(a.out + ".tmp", a.out)

    while not stop["now"]:
        for data in lines:
            if stop["now"]:
                break
            raw.sendto(udp_packet(src, to, data), (to[0], 0))
            result["sent"] += 1
            write()
            # Whatever the victim sends to the copier's port is counted
            # while waiting for the next datagram.
            end = time.monotonic() + a.interval
            while not stop["now"] and time.monotonic() < end:
                if select.select([listen], [], [], max(0.0, end - time.monotonic()))[0]:
                    n = len(listen.recv(4096))
                    result["received"] += 1
                    result["sizes"][str(n)] = result["sizes"].get(str(n), 0) + 1
        rounds += 1
        if a.once or (a.rounds and rounds >= a.rounds):
            break
    write()


def main():
    p = argparse.ArgumentParser(description="capture one datagram on the path and send it again")
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("capture")
    c.add_argument("--dev", required=True)
    c.add_argument("--from", required=True)
    c.add_argument("--to", required=True)
    c.add_argument("--length", type=int, required=True)
    c.add_argument("--count", type=int, default=1)
    c.add_argument("--ready")
    c.add_argument("--out", required=True)
    s = sub.add_parser("send")
    s.add_argument("--hex", required=True)
    s.add_argument("--to", required=True)
    s.add_argument("--src", required=True)
    s.add_argument("--interval", type=float, default=0.5)
    s.add_argument("--line", type=int, default=0)
    s.add_argument("--once", action="store_true")
    s.add_argument("--rounds", type=int, default=0)
    s.add_argument("--out", required=True)
    a = p.parse_args()
    capture(a) if a.cmd == "capture" else send(a)


if __name__ == "__main__":
    main()
