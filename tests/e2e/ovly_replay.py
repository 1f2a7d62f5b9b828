#!/usr/bin/env python3
"""Someone on the path without the network's keys, for the replay test.

  ovly_replay.py capture --dev v-c1 --from 198.51.100.12 --to 198.51.100.11 \\
      --length 120 --out datagram.hex
      waits on a device of the bridge (a packet socket) for one UDP datagram
      of that many bytes from one address to the other and writes it as hex
      (a type-0 ping between two clients is 120 bytes: 24 of header, the
      84-byte packet sealed into 96).
  ovly_replay.py send --hex datagram.hex --to 198.51.100.11:40000 \\
      --src 198.51.100.66:7777 --interval 0.5 --out result.json
      sends that datagram again and again from a raw socket with --src as
      its source until SIGTERM, counting what comes back to --src; the
      result file holds {"sent": n, "received": m} and is rewritten after
      every datagram.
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
    src, dst = socket.inet_aton(getattr(a, "from")), socket.inet_aton(a.to)
    while True:
        frame = s.recv(65535)
        ip = frame[14:]
        if frame[12:14] != b"\x08\x00" or len(ip) < 28 or ip[9] != 17 or ip[12:16] != src or ip[16:20] != dst:
            continue
        ihl = (ip[0] & 0x0F) * 4
        udp_len = struct.unpack_from("!H", ip, ihl + 4)[0]
        if udp_len - 8 != a.length:
            continue
        with open(a.out + ".tmp", "w") as f:
            f.write(ip[ihl + 8 : ihl + udp_len].hex())
        os.replace(a.out + ".tmp", a.out)
        return


def send(a):
    data = bytes.fromhex(open(a.hex).read().strip())
    to, src = hostport(a.to), hostport(a.src)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind(src)
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__("now", True))
    sent = received = 0
    while not stop["now"]:
        raw.sendto(udp_packet(src, to, data), (to[0], 0))
        sent += 1
        with open(a.out + ".tmp", "w") as f:
            json.dump({"sent": sent, "received": received}, f)
        os.replace(a.out + ".tmp", a.out)
        # Whatever the victim sends to the copier's port is counted while
        # waiting for the next round.
        end = time.monotonic() + a.interval
        while not stop["now"] and time.monotonic() < end:
            if select.select([listen], [], [], max(0.0, end - time.monotonic()))[0]:
                listen.recv(4096)
                received += 1
    with open(a.out, "w") as f:
        json.dump({"sent": sent, "received": received}, f)


def main():
    p = argparse.ArgumentParser(description="capture one datagram on the path and send it again")
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("capture")
    c.add_argument("--dev", required=True)
    c.add_argument("--from", required=True)
    c.add_argument("--to", required=True)
    c.add_argument("--length", type=int, required=True)
    c.add_argument("--out", required=True)
    s = sub.add_parser("send")
    s.add_argument("--hex", required=True)
    s.add_argument("--to", required=True)
    s.add_argument("--src", required=True)
    s.add_argument("--interval", type=float, default=0.5)
    s.add_argument("--out", required=True)
    a = p.parse_args()
    capture(a) if a.cmd == "capture" else send(a)


if __name__ == "__main__":
    main()
