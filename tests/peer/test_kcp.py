"""The peer's reliable-UDP client, two contexts against each other."""

import os
import random
import struct
import unittest

import ovlykcp as k

A_EP = ("198.51.100.1", 16002)
B_EP = ("198.51.100.11", 16001)


class Wire:
    """Two contexts joined by queues that may drop, duplicate and reorder."""

    def __init__(self, loss=0.0, seed=7):
        self.rng = random.Random(seed)
        self.loss = loss
        self.queues = {"a": [], "b": []}
        self.sent = {"a": [], "b": []}
        self.a = k.Context(lambda d, c, ep: self._out("b", d))
        self.b = k.Context(lambda d, c, ep: self._out("a", d))
        self.now = 1000

    def _out(self, to, data):
        self.sent[to].append(bytes(data))
        if self.rng.random() < self.loss:
            return
        q = self.queues[to]
        q.insert(self.rng.randrange(len(q) + 1) if self.loss else len(q), bytes(data))

    def step(self, n=1):
        for _ in range(n):
            for name, ctx, sender in (("a", self.a, B_EP), ("b", self.b, A_EP)):
                q, self.queues[name] = self.queues[name], []
                for d in q:
                    ctx.input(sender, d, origin=("198.51.100.50", 40000))
            self.now += 10
            self.a.update(self.now)
            self.b.update(self.now)


class SegmentFormat(unittest.TestCase):
    def test_header_bytes(self):
        conn = k.Context(lambda *a: None).create()
        conn.own_id, conn.remote_id = 1, 2
        seg = k.Segment(b"xy")
        seg.own, seg.peer, seg.cmd, seg.sn = 1, 2, k.PUSH, 7
        raw = seg.encode()
        self.assertEqual(raw[:16], bytes.fromhex("00000000000000020000000000000001"))
        self.assertEqual(raw[36:40], bytes(4))
        self.assertEqual(struct.unpack_from(">I", raw, 32)[0], 2)
        self.assertEqual(len(raw), 42)

    def test_input_checks(self):
        ctx = k.Context(lambda *a: None)
        conn = ctx.create()
        conn.remote_id = 9
        own = conn.own_id
        arq = conn.arq
        ack = k.pack_header(own, 9, k.ACK)
        cases = [
            (ack, 0),
            (ack[:39], -1),
            (k.pack_header(own + 1, 9, k.ACK), -1),
            (k.pack_header(own, 0, k.ACK), -1),
            (k.pack_header(own, 9, k.PUSH, length=100) + bytes(99), -2),
            (k.pack_header(own, 9, 80), -3),
            (k.pack_header(own, 9, k.SYN), -3),
        ]
        for data, want in cases:
            with self.subTest(data=data[:20].hex(), want=want):
                self.assertEqual(arq.input(data), want)

    def test_send_limit(self):
        arq = k.Context(lambda *a: None).create().arq
        self.assertEqual(arq.send(bytes(31 * 1360)), 31 * 1360)
        self.assertEqual(arq.send(bytes(31 * 1360 + 1)), -2)
        self.assertEqual(arq.set_mtu(49), -1)
        self.assertEqual(arq.set_mtu(50), 0)
        self.assertEqual(arq.mss, 10)
        arq.set_wndsize(0, 16)
        self.assertEqual(arq.rcv_wnd, 128)

    def test_connect_data_target(self):
        data = k.connect_data_target(0x0A000002, 8080)
        self.assertEqual(data[:2], b"\x00\x06")
        self.assertEqual(struct.unpack_from(">H", data, 6)[0], 8080)
        self.assertEqual(data[8:12], bytes([10, 0, 0, 2]))


class Connection(unittest.TestCase):
    def connect(self, wire, data=b""):
        listener = wire.a.listen(1)
        self.assertIsNotNone(listener)
        self.assertIsNone(wire.a.listen(1))
        client = wire.b.create()
        client.tune_relay()
        self.assertEqual(client.connect(1, data), 0)
        self.assertEqual(client.connect(1, data), -3)
        for _ in range(400):
            wire.step()
            if wire.a.accepted and client.state == k.ESTABLISHED:
                break
        self.assertEqual(client.state, k.ESTABLISHED)
        server = wire.a.accepted.pop()
        server.tune_relay()
        return client, server

    def test_ids_and_handshake(self):
        wire = Wire()
        client, server = self.connect(wire, k.connect_data_target(0x7F000001, 80))
        self.assertEqual(client.own_id & 0xFFFFFFFF, 65537)
        self.assertNotEqual(client.own_id >> 32, 0)
        self.assertEqual(client.remote_id, server.own_id)
        self.assertEqual(server.remote_id, client.own_id)
        self.assertEqual(server.peer, B_EP)
        self.assertEqual(server.origin, ("198.51.100.50", 40000))
        self.assertEqual(server.accept_data, k.connect_data_target(0x7F000001, 80))
        syn = wire.sent["a"][0]
        self.assertEqual(k.unpack_header(syn)[:3], (1, client.own_id, k.SYN))
        self.assertEqual(k.unpack_header(syn)[8], 12)

    def test_transfer_with_loss_is_byte_exact(self):
        for loss in (0.0, 0.15):
            with self.subTest(loss=loss):
                wire = Wire(loss=loss)
                client, server = self.connect(wire)
                up = os.urandom(300_000)
                down = os.urandom(200_000)
                got_up, got_down = bytearray(), bytearray()
                sent_up = sent_down = 0
                for _ in range(5000):
                    if sent_up < len(up) and client.waitsnd() < 512:
                        sent_up += client.send(up[sent_up:sent_up + 20000])
                    if sent_down < len(down) and server.waitsnd() < 512:
                        sent_down += server.send(down[sent_down:sent_down + 20000])
                    wire.step()
                    got_up += server.recv()
                    got_down += client.recv()
                    if len(got_up) == len(up) and len(got_down) == len(down):
                        break
                self.assertEqual(bytes(got_up), up)
                self.assertEqual(bytes(got_down), down)

    def test_graceful_close_then_reset(self):
        wire = Wire()
        client, server = self.connect(wire)
        server.send(b"last words")
        server.shutdown()
        for _ in range(300):
            wire.step()
            if server.released:
                break
        self.assertTrue(server.released)
        self.assertEqual(client.recv(), b"last words")
        self.assertFalse(client.is_dead())
        # The client's next keep-alive finds no connection: an RST kills it.
        wire.step(300)
        self.assertTrue(client.is_dead())
        rsts = [d for d in wire.sent["b"] if k.unpack_header(d)[2] == k.RST]
        self.assertTrue(rsts)
        # An RST is never answered.
        before = len(wire.sent["a"]) + len(wire.sent["b"])
        self.assertEqual(wire.a.input(B_EP, k.pack_header(12345, 99, k.RST)), -2)
        self.assertEqual(len(wire.sent["a"]) + len(wire.sent["b"]), before)

    def test_silent_peer_dies_after_2001_ticks(self):
        sent = []
        ctx = k.Context(lambda d, c, ep: sent.append(d))
        conn = ctx.create()
        conn.peer = A_EP
        conn.connect(1)
        now = 0
        for _ in range(2000):
            now += 10
            ctx.update(now)
        self.assertFalse(conn.is_dead())
        ctx.update(now + 10)
        self.assertTrue(conn.is_dead())
        syns = [d for d in sent if k.unpack_header(d)[2] == k.SYN]
        # At connect, then ticks 0, 64, ..., 1984.
        self.assertEqual(len(syns), 1 + 32)

    def test_short_and_zero_destination_get_no_answer(self):
        sent = []
        ctx = k.Context(lambda d, c, ep: sent.append(d))
        self.assertEqual(ctx.input(A_EP, bytes(39)), -1)
        self.assertEqual(ctx.input(A_EP, k.pack_header(0, 5, k.PUSH)), -1)
        self.assertEqual(sent, [])
        self.assertEqual(ctx.input(A_EP, k.pack_header(77, 5, k.PUSH)), -2)
        self.assertEqual(k.unpack_header(sent[0])[:3], (5, 77, k.RST))


class ConnectionLayer(unittest.TestCase):
    """Single datagrams into a listener's context, as a node's would come."""

    def setUp(self):
        self.sent = []
        self.ctx = k.Context(lambda d, c, ep: self.sent.append((k.unpack_header(d)[:3], ep)))
        self.ctx.listen(1)

    def syn(self, src, sender=B_EP):
        return self.ctx.input(sender, k.pack_header(1, src, k.SYN))

    def test_second_syn_from_one_address_makes_no_child(self):
        self.syn(500)
        self.syn(500)
        self.syn(501, sender=("198.51.100.12", 16001))
        synacks = [h for h, _ in self.sent if h[2] == k.SYNACK]
        self.assertEqual(len(synacks), 2)
        self.assertEqual(len(self.ctx.conns), 3)

    def test_keepalive_does_not_promote_but_ack_does(self):
        self.syn(500)
        child = next(c for c in self.ctx.conns.values() if c.state == k.SYN_RCVD)
        self.assertEqual(self.ctx.input(B_EP, k.pack_header(child.own_id, 500, k.KEEPALIVE)), -1)
        self.assertEqual(child.state, k.SYN_RCVD)
        self.assertEqual(self.ctx.input(B_EP, k.pack_header(child.own_id, 500, k.CACK)), 0)
        self.assertEqual(child.state, k.ESTABLISHED)
        self.assertEqual(self.ctx.accepted, [child])

    def test_wrong_source_gets_reset_and_changes_nothing(self):
        self.syn(500)
        child = next(c for c in self.ctx.conns.values() if c.state == k.SYN_RCVD)
        self.ctx.input(B_EP, k.pack_header(child.own_id, 500, k.CACK))
        self.sent.clear()
        self.ctx.input(B_EP, k.pack_header(child.own_id, 999, k.PUSH))
        self.assertEqual(self.sent, [((999, child.own_id, k.RST), B_EP)])
        self.sent.clear()
        # An RST from a stranger is neither answered nor obeyed.
        self.ctx.input(B_EP, k.pack_header(child.own_id, 999, k.RST))
        self.assertEqual(self.sent, [])
        self.assertEqual(child.state, k.ESTABLISHED)
        self.ctx.input(B_EP, k.pack_header(child.own_id, 500, k.RST))
        self.assertTrue(child.is_dead())

    def test_synack_when_established_is_acked_again(self):
        conn = self.ctx.create()
        conn.peer = A_EP
        conn.connect(1)
        for _ in range(2):
            self.sent.clear()
            self.ctx.input(A_EP, k.pack_header(conn.own_id, 700, k.SYNACK))
            self.assertEqual(self.sent, [((700, conn.own_id, k.CACK), A_EP)])
            self.assertEqual(conn.state, k.ESTABLISHED)

    def test_dead_link_after_twenty_transmissions(self):
        conn = self.ctx.create()
        conn.peer = A_EP
        conn.connect(1)
        self.ctx.input(A_EP, k.pack_header(conn.own_id, 700, k.SYNACK))
        conn.tune_relay()
        conn.send(b"nobody hears this")
        now = 0
        for _ in range(100000):
            now += 10
            self.ctx.update(now)
            if conn.is_dead():
                break
            # Keep the connection from idling out: the peer only keeps alive.
            self.ctx.input(A_EP, k.pack_header(conn.own_id, 700, k.CACK))
        pushes = [h for h, _ in self.sent if h[2] == k.PUSH]
        self.assertTrue(conn.is_dead())
        self.assertEqual(len(pushes), 20)


if __name__ == "__main__":
    unittest.main()
