"""The outside-user fronts of front_pnx.py on loopback: a hand-built client
stands in for the daemon, a SOCK_SEQPACKET pair for the TUN device (one
packet per read and write, as a TUN device gives them)."""

import os
import socket
import struct
import unittest

import ovlywire as w
from test_peer import KEY, PeerCase

PLUGIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "front_pnx.py")


def free_udp_ports(n):
    """A base port with n free UDP ports above it on loopback."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
        if base + n > 65535:
            continue
        socks = []
        try:
            for i in range(n):
                t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(t)
                t.bind(("127.0.0.1", base + i))
            return base
        except OSError:
            continue
        finally:
            for t in socks:
                t.close()
    raise RuntimeError("no free UDP ports")


def inner_packet(proto, src, sport, dst, dport, body):
    """IPv4 + TCP (bare 20-byte header) or UDP; the transport checksum is
    left 0, the peer does not look at it."""
    if proto == 6:
        l4 = struct.pack(">HHIIBBHHH", sport, dport, 1, 0, 0x50, 0x02, 65535, 0, 0) + body
    else:
        l4 = struct.pack(">HHHH", sport, dport, 8 + len(body), 0) + body
    hdr = bytearray(struct.pack(">BBHHHBBHII", 0x45, 0, 20 + len(l4), 7, 0, 64, proto, 0,
                                w.ip2int(src), w.ip2int(dst)))
    total = sum(struct.unpack(">10H", hdr))
    total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into(">H", hdr, 10, ~total & 0xFFFF)
    return bytes(hdr) + l4


class Fronts(PeerCase):
    BASE = free_udp_ports(2)
    extra = ["--pn-port-base", str(BASE), "--plugin-opt", "pnx=", "--plugin-opt", "udp_front=127.0.0.1",
             "--plugin-opt", "pnx_selector=2"]
    plugins = [PLUGIN]

    def before_serve(self):
        self.tun_user, tun_dev = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        tun_dev.setblocking(False)
        front = self.peer.front_pnx
        front.tun = tun_dev.detach()  # the front closes it with the peer
        self.peer.add_reader(front.tun, front.from_tun)
        self.tun_user.settimeout(3)

    def tearDown(self):
        super().tearDown()
        self.tun_user.close()

    def client(self):
        """An online client that the node knows, with the node key and its
        rules web (TCP, public port BASE) and echo (UDP, BASE + 1)."""
        st = self.station()
        self.online(st, 1)
        st.send_text(self.pn, "KeepaliveC", [("HID", 1), ("User", "u1"), ("Feature", 8)])
        uh, k = st.recv_text("UpdataPn")
        self.node_key = w.node_key(k["Key"], struct.pack(">I", uh.vid))
        st.send_text(self.pn, "PortMappingReq", [("Rules", "0:web:127.0.0.1:8080"),
                                                ("UdpRules", "1:echo:192.168.1.4:7777")])
        k = st.recv_text("PortMappingReply")[1]
        self.assertEqual((k["Rules"], k["UdpRules"]), ("web:%d" % self.BASE, "echo:%d" % (self.BASE + 1)))
        return st

    def recv_node(self, st, type_):
        """(Header, payload) of the next datagram of that type from the node."""
        while True:
            got = st.recv(3)
            self.assertIsNotNone(got, "nothing from the node")
            _, _, h, plain = got
            if h.type == type_:
                self.assertFalse(plain[1] & w.F_PAYLOAD_PLAIN & ~w.F_HDR_PLAIN)
                return h, w.aes_decrypt(self.node_key, w.node_iv(plain), bytes(plain[h.length:]))

    def send_node(self, st, type_, dst, src, payload):
        h = w.Header(type=type_, token=st.token, vid=st.vid, dst=dst, src=src)
        body = w.aes_encrypt(self.node_key, w.node_iv(h.pack()), payload)
        st.sock.sendto(w.build(h, body, KEY), self.pn)

    def test_udp_front_carries_type7_both_ways(self):
        st = self.client()
        user = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(user.close)
        user.bind(("127.0.0.1", 0))
        user.settimeout(3)
        user.sendto(b"hello", ("127.0.0.1", self.BASE + 1))
        h, payload = self.recv_node(st, w.T_URELAY)
        self.assertEqual(payload, b"hello")
        self.assertEqual((w.int2ip(h.dst), h.src >> 16, h.src & 0xFFFF),
                         ("192.168.1.4", 7777, self.BASE + 1))
        self.assertEqual(h.length, 32)
        self.assertEqual(h.option[:2], b"\x00\x08")
        self.assertEqual(h.first_sender(), (w.ip2int("127.0.0.1"), user.getsockname()[1]))

        # The answer names the user and the public port it came in on.
        uport = user.getsockname()[1]
        self.send_node(st, w.T_URELAY, w.ip2int("127.0.0.1"), (uport << 16) | (self.BASE + 1), b"olleh")
        data, sender = user.recvfrom(100)
        self.assertEqual((data, sender), (b"olleh", ("127.0.0.1", self.BASE + 1)))

        # An answer for a port with no front goes nowhere and is counted.
        self.send_node(st, w.T_URELAY, w.ip2int("127.0.0.1"), (uport << 16) | 9, b"lost")
        self.assertTrue(self.eventually(lambda: self.ctl(cmd="pnx")["dropped"].get("type 7 for no front")))
        rep = self.ctl(cmd="pnx")
        self.assertEqual((rep["udp_in"], rep["udp_out"], rep["tcp_rules"]), (1, 1, [self.BASE]))
        self.assertEqual(rep["fronts"], {str(self.BASE + 1): "192.168.1.4:7777"})

        # A front opened by hand names any target.
        port = self.ctl(cmd="udp_front", port=0, target="10.1.2.3:99")["port"]
        user.sendto(b"x", ("127.0.0.1", port))
        h, payload = self.recv_node(st, w.T_URELAY)
        self.assertEqual((w.int2ip(h.dst), h.src >> 16, h.src & 0xFFFF, payload), ("10.1.2.3", 99, port, b"x"))

    def test_tun_packets_go_as_type6_with_their_selector(self):
        st = self.client()
        cases = [
            ("tcp to the rule's public port", 6, self.BASE, None, 3),
            ("tcp elsewhere is host forwarding", 6, 8080, None, 2),
            ("udp is host forwarding", 17, self.BASE, None, 2),
            ("forced selector", 6, self.BASE, 9, 9),
        ]
        for name, proto, dport, forced, selector in cases:
            with self.subTest(name):
                self.ctl(cmd="pnx", selector=forced)
                pkt = inner_packet(proto, "203.0.113.1", 40000, "203.0.113.200", dport, b"abc")
                self.tun_user.send(pkt)
                h, payload = self.recv_node(st, w.T_INNER)
                self.assertEqual(payload, pkt)
                self.assertEqual(h.dst >> 24, selector)
        self.ctl(cmd="pnx", selector=None)
        # IPv6 and ICMP stay out of the overlay.
        self.tun_user.send(b"\x60" + bytes(47))
        self.tun_user.send(inner_packet(1, "203.0.113.1", 0, "203.0.113.200", 0, b"")[:20])
        self.assertIsNone(st.recv(0.3))

        # The client's type-6 answer is written into the device whole; a
        # payload that is no IPv4 packet is not.
        back = inner_packet(6, "203.0.113.200", self.BASE, "203.0.113.1", 40000, b"reply")
        self.send_node(st, w.T_INNER, 0, st.ip, b"junk")
        self.send_node(st, w.T_INNER, 0, st.ip, back)
        self.assertEqual(self.tun_user.recv(65535), back)
        rep = self.ctl(cmd="pnx")
        self.assertEqual((rep["tun_in"], rep["tun_out"], rep["dropped"]), (4, 1, {"inner not ipv4": 1}))


if __name__ == "__main__":
    unittest.main()
