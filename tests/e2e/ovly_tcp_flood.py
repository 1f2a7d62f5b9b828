#!/usr/bin/env python3
"""A connection flood through a published TCP rule, as an attacker sends it
with raw sockets from a namespace of its own (tests/e2e/ovly_pnx_flood.sh,
bench/utcp_flood.sh).

    ovly_tcp_flood.py DST DPORT SYNC

Sources 198.51.100.128/25 must be routed back to the attacker's eth0. Each
connection sends its SYN, answers the SYN-ACK with an ACK carrying one byte,
and counts as open when that byte is acknowledged and as refused on a reset.
Phase 1: 1,000 connections from 198.51.100.130; phase 2: 80 from each of 50
more addresses, each open one pushing 128 KB (twice its window) at the
rule's target; then resets end every open connection. Phase 2 starts once
the file go1 exists in the directory SYNC, the resets once go2 does, and
they stop once go3 does; each step ends with one line on standard output
("phase1 open N refused N", "phase2 open N refused N data N", "reset").

    ovly_tcp_flood.py DST DPORT SYNC idle ADDRESSES PER

Idle handshakes instead: PER connections from each of ADDRESSES addresses
from 198.51.100.130 on, each answering the SYN-ACK with a bare ACK and
sending nothing after it; a connection counts as open when an old ACK sent
after it is answered (only a live connection answers it), and as refused on
a reset. Then ("idle open N refused N") it holds them until go1 exists:
each connection the client resets is opened again a second later. It ends
with "hold resets N reopened N open N".
"""
import os, socket, struct, sys, time
from e2e_sock import csum

DST, DPORT, SYNC = sys.argv[1], int(sys.argv[2]), sys.argv[3]
IDLE = len(sys.argv) > 4 and sys.argv[4] == "idle"
BATCH, CHUNK = 64, 1200


def packet(src, sport, flags, seq, ack, data=b"", opts=b""):
    s, d = socket.inet_aton(src), socket.inet_aton(DST)
    tcp = struct.pack("!HHIIBBHHH", sport, DPORT, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                      (20 + len(opts)) // 4 << 4, flags, 65535, 0, 0) + opts + data
    c = csum(s + d + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)
    tcp = tcp[:16] + struct.pack("!H", c) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, s, d)
    return ip[:10] + struct.pack("!H", csum(ip)) + ip[12:] + tcp


tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
rx = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
rx.bind(("eth0", 0))
rx.setblocking(False)
# (src, sport) -> [state, server isn, highest acknowledgement, ACKs seen];
# state syn, ack, open or refused
conns = {}
sent = {"syn": 0, "data": 0, "resets": 0, "opened": 0}


def send(key, flags, seq, ack, data=b"", opts=b""):
    tx.sendto(packet(key[0], key[1], flags, seq, ack, data, opts), (DST, 0))


def step(key):
    st = conns[key]
    if st[0] == "syn":
        send(key, 0x02, 1000, 0, opts=struct.pack("!BBH", 2, 4, 1300))
        sent["syn"] += 1
    elif st[0] == "ack" and IDLE:
        # The bare ACK, then the old one whose answer tells it was taken.
        send(key, 0x10, 1001, st[1] + 1)
        send(key, 0x10, 1000, st[1] + 1)
    elif st[0] == "ack":
        send(key, 0x18, 1001, st[1] + 1, b"x")


def take(wait):
    end = time.monotonic() + wait
    while True:
        try:
            b = rx.recv(65535)
        except BlockingIOError:
            if time.monotonic() >= end:
                return
            time.sleep(0.001)
            continue
        if len(b) < 40 or b[9] != 6 or b[12:16] != socket.inet_aton(DST):
            continue
        sport, dport, seq, ack, _, flags = struct.unpack_from("!HHIIBB", b, 20)
        key = (socket.inet_ntoa(b[16:20]), dport)
        st = conns.get(key)
        if st is None or sport != DPORT or st[0] == "refused":
            continue
        if st[0] == "open":
            if IDLE and flags & 0x04:
                st[0] = "reset"
                sent["resets"] += 1
            elif flags & 0x10 and not flags & 0x04:
                st[2], st[3] = max(st[2], ack), st[3] + 1
            continue
        if st[0] == "reset":
            continue
        if flags & 0x04:
            st[0] = "refused"
        elif st[0] == "syn" and flags & 0x12 == 0x12 and ack == 1001:
            st[0], st[1] = "ack", seq
            step(key)
        elif st[0] == "ack" and IDLE and flags & 0x12 == 0x10 and ack == 1001:
            st[0], st[2] = "open", ack
            sent["opened"] += 1
        elif st[0] == "ack" and flags & 0x10 and ack == 1002:
            st[0], st[2] = "open", ack


def run(keys):
    """Every connection of keys to open or refused; the deadline only ends
    a run that already failed."""
    deadline = time.monotonic() + 600
    pending = list(keys)
    while pending and time.monotonic() < deadline:
        batch = pending[:BATCH]
        for k in batch:
            conns.setdefault(k, ["syn", 0, 0, 0])
            step(k)
        # Answers to a batch, resent from where each stands while missing.
        for _ in range(200):
            take(0.05)
            if all(conns[k][0] in ("open", "reset", "refused") for k in batch):
                break
            if _ % 40 == 39:
                for k in batch:
                    step(k)
        pending = [k for k in pending if conns.get(k, ("syn",))[0] not in ("open", "reset", "refused")]
    # A connection reset after it opened counts as opened.
    return sum(conns[k][0] in ("open", "reset") for k in keys), sum(conns[k][0] == "refused" for k in keys)


def wait_go(n):
    while not os.path.exists(os.path.join(SYNC, "go%d" % n)):
        take(0.05)


def hold(keys):
    """Opens again, a second after, each connection the client resets or
    refuses, until go1 exists."""
    retry = {}
    while not os.path.exists(os.path.join(SYNC, "go1")):
        take(0.05)
        now = time.monotonic()
        for k in keys:
            st = conns[k]
            if st[0] == "open":
                retry.pop(k, None)
                continue
            if st[0] in ("reset", "refused") and k not in retry:
                retry[k] = now + 1
            elif st[0] in ("syn", "ack") and now >= retry.get(k, 0):
                step(k)
                retry[k] = now + 1
            elif st[0] in ("reset", "refused") and now >= retry[k]:
                st[0] = "syn"
                step(k)
                retry[k] = now + 1
    print("hold resets %d reopened %d open %d" % (sent["resets"], sent["opened"] - len(keys),
                                                  sum(conns[k][0] == "open" for k in keys)), flush=True)


if IDLE:
    addresses, per = int(sys.argv[5]), int(sys.argv[6])
    keys = [("198.51.100.%d" % (130 + a), 20000 + i) for a in range(addresses) for i in range(per)]
    print("idle open %d refused %d" % run(keys), flush=True)
    hold(keys)
    sys.exit(0)

one = [("198.51.100.130", 20000 + i) for i in range(1000)]
print("phase1 open %d refused %d" % run(one), flush=True)
wait_go(1)
many = [("198.51.100.%d" % (131 + a), 20000 + i) for a in range(50) for i in range(80)]
opened, refused = run(many)
def fill(k, total):
    """Pushes total bytes, paced by the client's ACKs: each round sends from
    the highest acknowledgement on; a round that moves it no further (a
    closed window, data cut at the byte bound) ends the push."""
    st = conns[k]
    for _ in range(3):
        start = st[2]
        if start >= 1002 + total:
            return
        seen = st[3]
        for off in range(start, 1002 + total, CHUNK):
            send(k, 0x18, off, st[1] + 1, os.urandom(min(CHUNK, 1002 + total - off)))
            sent["data"] += min(CHUNK, 1002 + total - off)
        end = time.monotonic() + 5
        while st[3] == seen and time.monotonic() < end:
            take(0.01)
        take(0.05)
        if st[2] == start:
            return


# Each open connection of the second phase pushes twice its window.
for k in many:
    if conns[k][0] == "open":
        fill(k, 128 << 10)
print("phase2 open %d refused %d data %d" % (opened, refused, sent["data"]), flush=True)
wait_go(2)
# Resets at each open connection's next sequence number end them all; a
# reset off that number draws an ACK that tells the right one. On a busy
# machine a reset or its answer may be lost and leave a connection open, so
# rounds of resets go on, each followed by an old ACK that only a live
# connection answers (with the number to reset at), until go3 exists. The
# old ACK carries the SYN's own sequence number, which no SYN cookie takes,
# so that it cannot open again a connection that was reset.
live = [k for k, st in conns.items() if st[0] == "open"]
while not os.path.exists(os.path.join(SYNC, "go3")):
    for k in live:
        send(k, 0x04, conns[k][2], 0)
    take(0.5)
    for k in live:
        send(k, 0x10, 1000, conns[k][1] + 1)
    take(0.5)
print("reset", flush=True)
