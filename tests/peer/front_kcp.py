"""TCP front of the stand-in public node (a plugin of ovlypeer.py).

Outside users (curl) connect to a TCP address in the peer's namespace; each
accepted connection becomes a reliable-UDP conversation towards one of the
client's listeners (1 "khttp", 2 "kssl") that the public node sends to a
logged-in client as link type 5, with a first-sender option naming the
outside user. Bytes pass unchanged both ways; the TCP connection ends when
the conversation dies (the client's reset, silence) and the conversation is
closed gracefully when the TCP side ends.

    ovlypeer.py ... --plugin tests/peer/front_kcp.py

Fronts are opened by control request (one line of JSON each):

    {"cmd": "front", "listen": "198.51.100.1:80", "conv": 1,
     "first_sender": "192.0.2.7:5000" | "none",   (default: the TCP client)
     "target": "127.0.0.1:8080",                  (connect data, optional)
     "to": "198.51.100.11:40000",                 (default: the newest client)
     "send": "node" | "plain" | "garbled" | "stranger" | "stranger_plain"}
    -> {"ok": true, "listen": "198.51.100.1:80"}
    {"cmd": "front_close", "listen": "198.51.100.1:80"}
    {"cmd": "front_stats"} -> {"ok": true, "connections": [...]}
"""

import ipaddress
import os
import socket
import struct

import ovlykcp as k
import ovlywire as w

READ_CHUNK = 65536
SEND_BACKLOG = 512  # segments queued before the front stops reading TCP
OUT_LIMIT = 1 << 20  # bytes held for a slow TCP reader
SEND_MODES = ("node", "plain", "garbled", "stranger", "stranger_plain")


def _hostport(text):
    host, _, port = text.rpartition(":")
    ipaddress.IPv4Address(host)
    return host, int(port)


def first_sender_option(ip, port):
    """Option kind 0, length 8: port and IPv4 address, network order."""
    return struct.pack(">BBH", 0, 8, port) + ipaddress.IPv4Address(ip).packed


class Listener:
    def __init__(self, sock, conv, first_sender, target, to, send):
        self.sock = sock
        self.send_mode = send
        self.conv = conv
        self.first_sender = first_sender  # None: the TCP client; False: no option
        self.target = target
        self.to = to


class Bridge:
    """One outside TCP connection and its conversation."""

    def __init__(self, front, sock, client, listener, ep):
        self.front = front
        self.sock = sock
        self.client = client
        self.listener = listener
        self.out = bytearray()
        self.reading = False
        self.tcp_eof = False
        self.closed = False
        self.up = self.down = 0
        fs = listener.first_sender
        if fs is None:
            fs = client
        self.option = first_sender_option(*fs) if fs else b""
        self.conn = front.ctx.create()
        self.conn.peer = ep
        self.conn.user = self
        self.conn.tune_relay()
        data = b""
        if listener.target:
            data = k.connect_data_target(w.ip2int(listener.target[0]), listener.target[1])
        self.conn.connect(listener.conv, data)

    def describe(self):
        return {"client": "%s:%d" % self.client, "conv": self.listener.conv,
                "own_id": self.conn.own_id, "remote_id": self.conn.remote_id,
                "state": self.conn.state, "dead": self.conn.is_dead(),
                "up": self.up, "down": self.down, "closed": self.closed}

    def _set_reading(self, on):
        if on != self.reading:
            self.reading = on
            if on:
                self.front.peer.add_reader(self.sock, self.on_readable)
            else:
                self.front.peer.remove_reader(self.sock)

    def on_readable(self, peer, sock):
        try:
            data = sock.recv(READ_CHUNK)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.tcp_eof = True
            self._set_reading(False)
            self.conn.shutdown()
            return
        self.up += len(data)
        self.conn.send(data)
        if self.conn.waitsnd() >= SEND_BACKLOG:
            self._set_reading(False)

    def pump(self):
        if self.closed:
            return
        while len(self.out) < OUT_LIMIT:
            data = self.conn.recv()
            if not data:
                break
            self.out += data
            self.down += len(data)
        if self.out:
            try:
                n = self.sock.send(self.out)
                del self.out[:n]
            except BlockingIOError:
                pass
            except OSError:
                self.out.clear()
                self.tcp_eof = True
                self.conn.shutdown()
        gone = self.conn.is_dead()
        if gone and (not self.out or self.tcp_eof):
            self.close()
            return
        if not self.tcp_eof and not gone and self.conn.waitsnd() < SEND_BACKLOG:
            self._set_reading(True)

    def close(self):
        self._set_reading(False)
        self.closed = True
        self.sock.close()
        if not self.conn.released:
            self.conn.abort()


class Front:
    def __init__(self, peer):
        self.peer = peer
        self.ctx = k.Context(self._output)
        self.listeners = {}  # "ip:port" -> Listener
        self.bridges = []
        self.finished = []

    def _output(self, data, conn, ep):
        bridge = conn.user if conn is not None else None
        option = bridge.option if bridge is not None else b""
        mode = bridge.listener.send_mode if bridge is not None else "node"
        try:
            if mode == "node":
                self.peer.pn_send(ep, w.T_KCP, data, option=option)
            else:
                self._send_odd(ep, data, option, mode)
        except ValueError as exc:  # the client left the node
            self.peer.log(dir="out", sock="pn", error="front: %s" % exc)

    def _send_odd(self, ep, data, option, mode):
        """Type 5 that is not the node's usual: payload in the clear (0x40),
        under a key the node never gave, or sent from an address that is no
        node (with the node's key, or in the clear)."""
        pc = self.peer.pn_clients.get(ep)
        if pc is None:
            raise ValueError("no public-node client at %s:%d" % ep)
        h = self.peer.pn_header(pc, w.T_KCP)
        if option:
            h.option = option
            h.byte1 = 6 + len(option) // 4
        sock = "pn"
        if mode.startswith("stranger"):
            sock = "second" if "second" in self.peer.socks else "reg"
        if mode.endswith("plain"):
            h.byte1 |= w.F_PAYLOAD_PLAIN
        else:
            key = os.urandom(32) if mode == "garbled" else self.peer._node_key(h.pack()[12:16])
            data = w.aes_encrypt(key, w.node_iv(h.pack()), data)
        self.peer.send(sock, ep, w.build(h, data, self.peer.key))

    def on_kcp(self, peer, ep, h, payload):
        self.ctx.input(ep, payload)
        return None

    def tick(self, peer, now):
        self.ctx.update(int(now * 1000))
        for b in list(self.bridges):
            b.pump()
            if b.closed:
                self.bridges.remove(b)
                self.finished.append(b.describe())

    def _client_endpoint(self, listener):
        if listener.to:
            return listener.to
        if not self.peer.pn_clients:
            return None
        return list(self.peer.pn_clients)[-1]

    def on_accept(self, peer, lsock):
        try:
            sock, client = lsock.accept()
        except BlockingIOError:
            return
        listener = next(li for li in self.listeners.values() if li.sock is lsock)
        ep = self._client_endpoint(listener)
        if ep is None or ep not in self.peer.pn_clients:
            sock.close()
            return
        sock.setblocking(False)
        self.bridges.append(Bridge(self, sock, client, listener, ep))

    def control(self, req):
        cmd = req["cmd"]
        if cmd == "front":
            host, port = _hostport(req["listen"])
            conv = int(req.get("conv", 1))
            fs = req.get("first_sender")
            first_sender = None if fs is None else (False if fs == "none" else _hostport(fs))
            target = _hostport(req["target"]) if req.get("target") else None
            to = _hostport(req["to"]) if req.get("to") else None
            send = req.get("send", "node")
            if send not in SEND_MODES:
                raise ValueError("send must be one of %s" % ", ".join(SEND_MODES))
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            s.listen(16)
            s.setblocking(False)
            name = "%s:%d" % s.getsockname()
            self.listeners[name] = Listener(s, conv, first_sender, target, to, send)
            self.peer.add_reader(s, self.on_accept)
            return {"ok": True, "listen": name}
        if cmd == "front_close":
            li = self.listeners.pop(req["listen"])
            self.peer.remove_reader(li.sock)
            li.sock.close()
            return {"ok": True}
        if cmd == "front_stats":
            return {"ok": True, "connections": self.finished + [b.describe() for b in self.bridges]}
        raise ValueError("unknown command %r" % cmd)


def install(peer):
    front = Front(peer)
    peer.front = front
    peer.inner_handlers[w.T_KCP] = front.on_kcp
    peer.add_ticker(front.tick)
    inner = peer.control

    def control(req):
        if req.get("cmd") in ("front", "front_close", "front_stats"):
            return front.control(req)
        return inner(req)

    peer.control = control
    return front
