"""The TCP front plugin: a TCP client's bytes reach a hand-built client's
reliable-UDP listener as link type 5 from the public node, and back."""

import os
import socket
import struct
import time
import unittest

import ovlykcp as k
import ovlywire as w
from test_peer import KEY, PeerCase

HERE = os.path.dirname(os.path.abspath(__file__))


class Front(PeerCase):
    plugins = [os.path.join(HERE, "front_kcp.py")]

    def setUp(self):
        super().setUp()
        self.st = self.station()
        self.online(self.st, 1)
        self.st.send_text(self.pn, "KeepaliveC", [("HID", 1), ("User", "u1"), ("PwdFactor", "00" * 16),
                                                 ("Feature", 8), ("EncryptMethod", 1)])
        h, keys = self.st.recv_text("UpdataPn")
        self.node_key = w.node_key(keys["Key"], struct.pack(">I", h.vid))
        self.options = []
        self.ctx = k.Context(self._send)
        self.listeners = [self.ctx.listen(1), self.ctx.listen(2)]

    def _send(self, data, conn, ep):
        h = self.st.header(w.T_KCP)
        plain = h.pack()
        self.st.sock.sendto(w.build(h, w.aes_encrypt(self.node_key, w.node_iv(plain), data), KEY), self.pn)

    def run_client(self, seconds, until):
        """Plays the overlay client's side until until() is true."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not until():
            got = self.st.recv(timeout=0.01)
            if got:
                ep, _, h, plain = got
                if h.type == w.T_KCP:
                    self.options.append(h.option)
                    payload = w.aes_decrypt(self.node_key, w.node_iv(plain), bytes(plain[h.length:]))
                    self.ctx.input(ep, payload, origin=h.first_sender())
            self.ctx.update(int(time.monotonic() * 1000))
        return until()

    def test_bytes_both_ways_with_first_sender_and_connect_data(self):
        reply = self.ctl(cmd="front", listen="127.0.0.1:0", conv=1, first_sender="198.51.100.77:4242",
                         target="127.0.0.1:8080")
        self.assertTrue(reply["ok"], reply)
        host, port = reply["listen"].split(":")
        user = socket.create_connection((host, int(port)), timeout=10)
        self.addCleanup(user.close)
        up = os.urandom(200_000)
        user.sendall(up)
        self.assertTrue(self.run_client(10, lambda: self.ctx.accepted))
        conn = self.ctx.accepted[0]
        conn.tune_relay()
        self.assertEqual(conn.origin, (w.ip2int("198.51.100.77"), 4242))
        self.assertEqual(conn.accept_data, k.connect_data_target(w.ip2int("127.0.0.1"), 8080))
        self.assertEqual(self.options[0], bytes([0, 8]) + struct.pack(">H", 4242) + bytes([198, 51, 100, 77]))
        got = bytearray()
        self.assertTrue(self.run_client(10, lambda: got.extend(conn.recv()) or len(got) >= len(up)))
        self.assertEqual(bytes(got), up)
        down = os.urandom(150_000)
        conn.send(down)
        back = bytearray()
        user.setblocking(False)

        def drained():
            try:
                back.extend(user.recv(65536))
            except BlockingIOError:
                pass
            return len(back) >= len(down)

        self.assertTrue(self.run_client(10, drained))
        self.assertEqual(bytes(back), down)

    def test_client_reset_ends_the_tcp_connection(self):
        reply = self.ctl(cmd="front", listen="127.0.0.1:0", conv=2, first_sender="none")
        host, port = reply["listen"].split(":")
        user = socket.create_connection((host, int(port)), timeout=10)
        self.addCleanup(user.close)
        user.sendall(b"hello")
        self.assertTrue(self.run_client(10, lambda: self.ctx.accepted))
        self.assertEqual(self.options[0], b"")
        conn = self.ctx.accepted[0]
        # The client forgets the conversation: its answer to the next
        # segment or keep-alive is an RST, and the front hangs up.
        self.ctx.release(conn)
        user.setblocking(False)

        def closed():
            try:
                return user.recv(100) == b""
            except BlockingIOError:
                return False

        self.assertTrue(self.run_client(10, closed))
        stats = self.ctl(cmd="front_stats")["connections"]
        self.assertEqual([(c["conv"], c["dead"], c["closed"]) for c in stats], [(2, True, True)])
        self.assertFalse(self.ctl(cmd="front", listen="127.0.0.1:0", send="loud")["ok"])


if __name__ == "__main__":
    unittest.main()
