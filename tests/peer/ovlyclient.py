#!/usr/bin/env python3
"""A hand-built overlay client for tests: sends one message and prints what
comes back, one JSON object per received datagram.

    ovlyclient.py --client-ini launch/config.ini text VpcReq \
        vpc_id=0 ovlyc_hid=7 user=alice hpwd=5f4d... reg_user=1

The scramble key and the registration server host come from the config.ini
([secrets] scramble_key, [ovlyc] regserver_host); --server overrides the host.
Exit status 0 when a reply arrived within --timeout, 1 otherwise.
"""

import argparse
import json
import select
import socket
import struct
import sys
import time

import ovlywire as w


class Station:
    """One UDP socket speaking the link format (used by the peer's tests)."""

    def __init__(self, key, bind=("127.0.0.1", 0)):
        self.key = key
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(bind)
        self.vid = 0
        self.token = 0
        self.ip = 0

    @property
    def address(self):
        return self.sock.getsockname()

    def close(self):
        self.sock.close()

    def header(self, type_=w.T_TEXT, dst=0, **kw):
        return w.Header(type=type_, token=self.token, vid=self.vid, dst=dst, src=self.ip, **kw)

    def send_text(self, to, proto, pairs, header=None):
        self.sock.sendto(w.build_text(header or self.header(), proto, pairs, self.key), to)

    def send_ctrl(self, to, opcode, fields, length, type_=w.T_CTRL, dst=0):
        self.sock.sendto(w.build_ctrl(self.header(type_, dst), opcode, fields, self.key, length), to)

    # Waiting for what must come costs nothing when it comes; callers that
    # expect silence pass their own short time-out.
    def recv(self, timeout=10.0):
        """(sender, raw datagram, Header, plain datagram) or None on time-out."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            data, ep = self.sock.recvfrom(65535)
            try:
                h, plain = w.open_datagram(data, self.key)
            except w.WireError:
                continue
            return ep, data, h, plain

    def recv_text(self, proto=None, timeout=10.0):
        """(Header, keys) of the next text message (named proto if given)."""
        end = time.monotonic() + timeout
        while True:
            got = self.recv(max(0.0, end - time.monotonic()))
            if got is None:
                return None
            _, _, h, plain = got
            if h.type != w.T_TEXT:
                continue
            name, keys = w.read_text(plain, self.key)
            if proto is None or name == proto:
                return h, keys


def describe(key, ep, data, h, plain, hpwd):
    out = {"from": "%s:%d" % ep, "len": len(data), "type": h.type, "flags": data[1],
           "vid": h.vid, "src": w.int2ip(h.src), "dst": w.int2ip(h.dst)}
    if h.type == w.T_TEXT:
        proto, keys = w.read_text(plain, key)
        out["proto"] = proto
        out["keys"] = keys
        if proto == "VpcReply" and hpwd and keys.get("encrypt_key"):
            out["session_key"] = w.unwrap_session_key(hpwd, keys["encrypt_key"]).hex()
    elif h.type in (w.T_CTRL, w.T_DETECT) and len(plain) >= h.length + 2:
        out["opcode"] = struct.unpack_from(">H", plain, h.length)[0]
        out["body"] = bytes(plain[h.length + 2 :]).hex()
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--client-ini", required=True)
    p.add_argument("--server", help="host[:port] instead of regserver_host")
    p.add_argument("--port", type=int, default=16000)
    p.add_argument("--bind", default="0.0.0.0:0")
    p.add_argument("--timeout", type=float, default=5.0)
    p.add_argument("--vid", type=int, default=0)
    p.add_argument("--src", default="0.0.0.0")
    p.add_argument("--replies", type=int, default=1, help="datagrams to wait for")
    p.add_argument("kind", choices=["text"])
    p.add_argument("proto")
    p.add_argument("pairs", nargs="*", help="key=value, in order")
    o = p.parse_args(argv)
    key, host = w.read_client_ini(o.client_ini)
    port = o.port
    if o.server:
        host, _, sport = o.server.partition(":")
        port = int(sport) if sport else port
    if not host:
        p.error("no server: config.ini has no [ovlyc] regserver_host and --server is missing")
    bhost, _, bport = o.bind.rpartition(":")
    st = Station(key, (bhost, int(bport)))
    st.vid = o.vid
    st.ip = w.ip2int(o.src)
    pairs = [tuple(x.split("=", 1)) for x in o.pairs]
    hpwd = dict(pairs).get("hpwd")
    st.send_text((socket.gethostbyname(host), port), o.proto, pairs)
    got_any = False
    for _ in range(o.replies):
        got = st.recv(o.timeout)
        if got is None:
            break
        got_any = True
        print(json.dumps(describe(key, *got, hpwd=hpwd), sort_keys=True), flush=True)
    st.close()
    return 0 if got_any else 1


if __name__ == "__main__":
    sys.exit(main())
