"""The stand-in servers on loopback: registration, relay, public node and
the control socket, driven by hand-built clients."""

import json
import os
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

import ovlypeer
import ovlywire as w
from ovlyclient import Station

KEY = bytes.fromhex("6b3d91a27c5e08f4b1d3692e57")
HPWD = "5f4dcc3b5aa765d61d8327deb882cf99"
PN_KEY = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"


def second_loopback_works():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.2", 0))
        return True
    except OSError:
        return False
    finally:
        s.close()


class PeerCase(unittest.TestCase):
    extra = []
    plugins = []  # loaded before the peer's loop starts

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovlypeer_test.")
        self.ctl_path = os.path.join(self.dir, "ctl.sock")
        self.log_path = os.path.join(self.dir, "peer.log")
        args = ["--key", KEY.hex(), "--reg", "127.0.0.1:0", "--relay", "127.0.0.1:0",
                "--pn", "127.0.0.1:0", "--control", self.ctl_path, "--log", self.log_path,
                "--pn-key", PN_KEY] + self.extra
        if second_loopback_works():
            args += ["--second", "127.0.0.2"]
        self.peer = ovlypeer.Peer(ovlypeer.options(args))
        ovlypeer.load_plugins(self.peer, self.plugins)
        self.before_serve()
        self.reg = self.peer.address("reg")
        self.relay = self.peer.address("relay")
        self.pn = self.peer.address("pn")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.peer.serve, args=(self.stop,), daemon=True)
        self.thread.start()
        self.stations = []

    def before_serve(self):
        """Set-up that must happen before the peer's loop runs."""

    def tearDown(self):
        self.stop.set()
        self.thread.join(5)
        for st in self.stations:
            st.close()
        shutil.rmtree(self.dir)

    def station(self):
        st = Station(KEY)
        self.stations.append(st)
        return st

    def ctl(self, **req):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.ctl_path)
            s.sendall(json.dumps(req).encode() + b"\n")
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return json.loads(buf)

    def eventually(self, fn, timeout=5.0):
        """fn()'s first true value; the peer handles datagrams and control
        requests in whatever order they become ready."""
        end = time.monotonic() + timeout
        while True:
            got = fn()
            if got or time.monotonic() > end:
                return got
            time.sleep(0.05)

    def login(self, st, hid, vpc_id=0, hpwd=HPWD):
        st.send_text(self.reg, "VpcReq", [("vpc_id", vpc_id), ("ovlyc_hid", hid), ("user", "u%d" % hid),
                                         ("hpwd", hpwd), ("reg_user", 1)])
        got = st.recv_text("VpcReply")
        self.assertIsNotNone(got, "no VpcReply")
        h, keys = got
        if keys.get("vpc_id"):
            st.vid = int(keys["vpc_id"])
            st.token = h.token
        return keys

    def online(self, st, hid, vpc_id=0, want="0.0.0.0"):
        keys = self.login(st, hid, vpc_id)
        st.send_text(self.reg, "TunIPReq", [("ovlyc_hid", hid), ("want", w.ip2int(want))])
        _, tk = st.recv_text("TunIPReply")
        st.ip = int(tk["ip"])
        return w.unwrap_session_key(HPWD, keys["encrypt_key"])


class Registration(PeerCase):
    def test_login_gives_a_wrapped_key_per_network(self):
        a, b, c = self.station(), self.station(), self.station()
        ka, kb = self.login(a, 1), self.login(b, 2)
        kc = self.login(c, 3, vpc_id=777)
        for k in (ka, kb, kc):
            self.assertEqual(len(k["encrypt_key"]), 64)
            for name in ("vpc_ver", "feature", "user_level"):
                self.assertTrue(k[name], name)
        self.assertEqual(ka["feature"], "8")
        self.assertEqual((ka["vpc_id"], kc["vpc_id"]), ("1234567", "777"))
        sa = w.unwrap_session_key(HPWD, ka["encrypt_key"])
        self.assertEqual(len(sa), 16)
        self.assertEqual(sa, w.unwrap_session_key(HPWD, kb["encrypt_key"]))
        self.assertNotEqual(sa, w.unwrap_session_key(HPWD, kc["encrypt_key"]))
        # Another password wraps the same key differently.
        kd = self.login(self.station(), 4, hpwd="0" * 32)
        self.assertEqual(w.unwrap_session_key("0" * 32, kd["encrypt_key"]), sa)

    def test_refused_and_ignored_logins(self):
        st = self.station()
        self.assertEqual(self.ctl(cmd="login", mode="refuse", err_code=5, err_info="bad user"), {"ok": True})
        keys = self.login(st, 1)
        self.assertNotIn("vpc_id", keys)
        self.assertEqual((keys["err_code"], keys["err_info"]), ("5", "bad user"))
        self.ctl(cmd="login", mode="ignore")
        st.send_text(self.reg, "VpcReq", [("vpc_id", 0), ("ovlyc_hid", 1), ("user", "u"), ("hpwd", HPWD), ("reg_user", 1)])
        self.assertIsNone(st.recv(0.5))
        self.assertFalse(self.ctl(cmd="login", mode="maybe")["ok"])

    def test_tunnel_address_host_order_and_wish(self):
        a, b = self.station(), self.station()
        self.login(a, 1)
        self.login(b, 2)
        want = w.ip2int("203.0.113.77")
        a.send_text(self.reg, "TunIPReq", [("ovlyc_hid", 1), ("want", want)])
        _, ka = a.recv_text("TunIPReply")
        self.assertEqual((ka["ip"], ka["prefix"]), (str(want), "24"))
        b.send_text(self.reg, "TunIPReq", [("ovlyc_hid", 2), ("want", want)])
        _, kb = b.recv_text("TunIPReply")
        self.assertNotEqual(kb["ip"], ka["ip"])
        self.assertIn(ipaddr(kb["ip"]), ["203.0.113.%d" % i for i in range(2, 255)])
        # Not logged in: no address.
        c = self.station()
        c.send_text(self.reg, "TunIPReq", [("ovlyc_hid", 3), ("want", 0)])
        self.assertIsNone(c.recv(0.3))

    def test_keepalive_reports_session_relay_and_versions(self):
        st = self.station()
        self.online(st, 1)
        ka = [("vport", 0), ("eip_network_ip", "0.0.0.0"), ("eip_network_prefix", 0), ("hostname", "alpha"),
              ("user_level", 3), ("ovlyc_hid", 1), ("CVer", "1")]
        st.send_text(self.reg, "KeepaliveC", ka)
        h, k = st.recv_text("KeepaliveS")
        self.assertEqual(k["vpc_ver"], "1")
        self.assertEqual(int(k["check_token"]), h.token)
        self.assertEqual((k["ovlyr_ip"], int(k["ovlyr_port"])), self.relay)
        self.assertTrue(int(k["vpc_info_ver"]) > 0)
        self.ctl(cmd="vpc_ver", value="2")
        st.send_text(self.reg, "KeepaliveC", ka)
        self.assertEqual(st.recv_text("KeepaliveS")[1]["vpc_ver"], "2")
        self.ctl(cmd="vpc_ver", value=None)
        self.ctl(cmd="relay_report", on=False)
        st.send_text(self.reg, "KeepaliveC", ka)
        k = st.recv_text("KeepaliveS")[1]
        self.assertNotIn("vpc_ver", k)
        self.assertEqual((k["ovlyr_ip"], k["ovlyr_port"]), ("0.0.0.0", "0"))
        # After VpcQuit the session is gone: the answer makes it log in anew.
        st.send_text(self.reg, "VpcQuit", [("ovlyc_hid", 1)])
        self.ctl(cmd="vpc_ver", reset=True)
        st.send_text(self.reg, "KeepaliveC", ka)
        self.assertNotIn("vpc_ver", st.recv_text("KeepaliveS")[1])

    def test_version_public_nodes_and_neighbours(self):
        a, b = self.station(), self.station()
        self.online(a, 1)
        self.online(b, 2)
        b.send_text(self.reg, "KeepaliveC", [("hostname", "beta"), ("ovlyc_hid", 2)])
        b.recv_text("KeepaliveS")
        a.send_text(self.reg, "VerReq", [("CVer", "1")])
        self.assertEqual(a.recv_text("VerReply")[1]["last_ovlyc_ver"], "1.0.0")
        a.send_text(self.reg, "GetPnReq", [])
        self.assertEqual(a.recv_text("GetPnReply")[1]["pn"], "%s:%d" % self.pn)
        a.send_text(self.reg, "NeighborReq", [])
        k = a.recv_text("NeighborReply")[1]
        self.assertEqual(k["neighbors"], "%s,beta,127.0.0.1" % w.int2ip(b.ip))
        self.assertTrue(int(k["vpc_info_ver"]) > 0)

    def test_neighbour_list_set_by_control(self):
        a = self.station()
        self.online(a, 1)
        v = self.ctl(cmd="neighbors", value="203.0.113.21,pc,198.51.100.21;203.0.113.22,x y")["version"]
        a.send_text(self.reg, "NeighborReq", [])
        k = a.recv_text("NeighborReply")[1]
        self.assertEqual((k["neighbors"], int(k["vpc_info_ver"])), ("203.0.113.21,pc,198.51.100.21;203.0.113.22,x y", v))
        self.ctl(cmd="neighbors", value=None)
        a.send_text(self.reg, "NeighborReq", [])
        self.assertEqual(a.recv_text("NeighborReply")[1]["neighbors"], "")

    def test_neighbour_reply_keeps_whole_entries_a_client_reads(self):
        a = self.station()
        self.online(a, 1)
        entries = ["203.0.113.%d,host%03d,198.51.100.%d" % (i % 250 + 2, i, i % 250 + 2) for i in range(120)]
        self.ctl(cmd="neighbors", value=";".join(entries))
        a.send_text(self.reg, "NeighborReq", [])
        while True:
            got = a.recv()
            self.assertIsNotNone(got)
            if got[2].type == w.T_TEXT and w.read_text(got[3], a.key)[0] == "NeighborReply":
                break
        sent = w.read_text(got[3], a.key)[1]["neighbors"].split(";")
        self.assertLessEqual(len(got[1]), 1792)
        self.assertGreater(len(got[1]) + len(entries[len(sent)]) + 1, 1792)
        self.assertEqual(sent, entries[:len(sent)])

    def test_detection_order_goes_to_both_clients(self):
        a, b = self.station(), self.station()
        self.online(a, 1)
        self.online(b, 2)
        a.send_ctrl(self.reg, 6, {32: struct.pack(">I", b.ip)}, 36, dst=b.ip)
        for st, other in ((a, b), (b, a)):
            _, _, h, plain = st.recv()
            self.assertEqual(w.ctrl_opcode(plain), 7)
            port, ip, ov = struct.unpack_from(">HII", plain, 26)
            self.assertEqual(((w.int2ip(ip), port), ov), (other.address, other.ip))
        self.ctl(cmd="detect", on=False)
        a.send_ctrl(self.reg, 6, {32: struct.pack(">I", b.ip)}, 36, dst=b.ip)
        self.assertIsNone(a.recv(0.3))

    def test_neighbour_networks_answer_opcode_12(self):
        a = self.station()
        self.online(a, 1)
        ver = self.ctl(cmd="neip", entries=[["198.51.100.128", 25, "203.0.113.9"]])["version"]
        a.send_ctrl(self.reg, 12, {}, 32)
        _, _, h, plain = a.recv()
        self.assertEqual(w.ctrl_opcode(plain), 13)
        count, version = struct.unpack_from(">HI", plain, 26)
        self.assertEqual((count, version, len(plain)), (1, ver, 44))
        net, prefix, hop = struct.unpack_from(">IB3xI", plain, 32)
        self.assertEqual((w.int2ip(net), prefix, w.int2ip(hop)), ("198.51.100.128", 25, "203.0.113.9"))
        # A count larger than the entries carried, as the control socket allows.
        self.ctl(cmd="op13", to=1, version=9, count=100, entries=[])
        _, _, _, plain = a.recv()
        self.assertEqual(struct.unpack_from(">HI", plain, 26), (100, 9))


def ipaddr(n):
    return w.int2ip(int(n))


def ip_packet(src, dst, body=b"ping"):
    hdr = bytearray(struct.pack(">BBHHHBBHII", 0x45, 0, 20 + len(body), 1, 0, 64, 1, 0, src, dst))
    total = sum(struct.unpack(">10H", hdr))
    total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into(">H", hdr, 10, ~total & 0xFFFF)
    return bytes(hdr) + body


class Relay(PeerCase):
    def data(self, st, key, dst, payload, type_=w.T_DATA):
        h = st.header(type_, dst)
        plain = h.pack()
        ct = w.aes_encrypt(w.session_key32(key), w.session_iv(plain), payload)
        return w.build(h, ct, KEY)

    def test_forwards_unchanged_with_no_learn_flag_and_checks_decryption(self):
        a, b = self.station(), self.station()
        key = self.online(a, 1)
        self.online(b, 2)
        for st in (a, b):
            st.send_ctrl(self.relay, 0, {}, 26)
        time.sleep(0.2)
        dg = self.data(a, key, b.ip, ip_packet(a.ip, b.ip))
        a.sock.sendto(dg, self.relay)
        ep, got, h, plain = b.recv()
        self.assertEqual(ep, self.relay)
        self.assertEqual(got[1], dg[1] | w.F_NO_LEARN)
        self.assertEqual(got[:1] + got[2:], dg[:1] + dg[2:])
        # Garbage under the right header is forwarded but counted as failed.
        a.sock.sendto(self.data(a, key, b.ip, b"not an ip packet at all"), self.relay)
        self.assertIsNotNone(b.recv())
        # A detect reply (type 2) travels the same way back.
        b.send_ctrl(self.relay, 9, {28: struct.pack(">I", b.ip), 32: struct.pack(">I", a.ip)}, 36,
                    type_=w.T_DETECT, dst=a.ip)
        _, got, h, _ = a.recv()
        self.assertEqual((h.type, got[1] & w.F_NO_LEARN), (w.T_DETECT, w.F_NO_LEARN))
        c = self.ctl(cmd="counters")
        a2b = "%s>%s" % (w.int2ip(a.ip), w.int2ip(b.ip))
        self.assertEqual(c["relay"][a2b], 2)
        self.assertEqual(c["relay"]["%s>%s" % (w.int2ip(b.ip), w.int2ip(a.ip))], 1)
        self.assertEqual((c["decrypt_ok"], c["decrypt_fail"]), (1, 1))

    def test_unknown_destination_and_other_network_are_not_forwarded(self):
        a, b, c = self.station(), self.station(), self.station()
        key = self.online(a, 1)
        self.online(b, 2)
        self.online(c, 3, vpc_id=99, want="203.0.113.150")
        for st in (a, b, c):
            st.send_ctrl(self.relay, 0, {}, 26)
        time.sleep(0.2)
        self.assertEqual(w.int2ip(c.ip), "203.0.113.150")
        for dst in (c.ip, w.ip2int("203.0.113.200")):
            a.sock.sendto(self.data(a, key, dst, ip_packet(a.ip, dst)), self.relay)
        self.assertIsNone(c.recv(0.3))
        self.assertIsNone(b.recv(0.1))
        self.assertIsNone(a.recv(0.1))
        self.assertTrue(self.eventually(lambda: self.ctl(cmd="counters")["unroutable"] == 2))

    def test_registration_server_forwards_while_no_relay(self):
        a, b = self.station(), self.station()
        key = self.online(a, 1)
        self.online(b, 2)
        b.send_text(self.reg, "KeepaliveC", [("hostname", "b"), ("ovlyc_hid", 2)])
        b.recv_text("KeepaliveS")
        a.sock.sendto(self.data(a, key, b.ip, ip_packet(a.ip, b.ip)), self.reg)
        ep, got, h, plain = b.recv()
        self.assertEqual((ep, got[1] & w.F_NO_LEARN), (self.reg, w.F_NO_LEARN))
        c = self.ctl(cmd="counters")
        self.assertEqual(c["reg_forward"]["%s>%s" % (w.int2ip(a.ip), w.int2ip(b.ip))], 1)
        self.assertEqual(c["decrypt_ok"], 1)


class PublicNode(PeerCase):
    def keepalive(self, st):
        st.send_text(self.pn, "KeepaliveC", [("HID", 1), ("User", "u1"), ("PwdFactor", "00" * 16),
                                            ("Feature", 8), ("EncryptMethod", 1)])
        h, k = st.recv_text("UpdataPn")
        return h, k

    def test_updata_pn_and_client_configuration(self):
        st = self.station()
        self.online(st, 1)
        h, k = self.keepalive(st)
        self.assertEqual((k["Key"], k["UtpEncryptMethod"], k["CCfg_ver"]), (PN_KEY, "1", "0"))
        self.assertTrue(w.ip2int(self.peer.opts.pn_overlay) in range(w.ip2int("100.71.0.0"), w.ip2int("100.72.0.0")))
        self.assertEqual((w.int2ip(h.src), h.vid, h.dst), (self.peer.opts.pn_overlay, st.vid, st.ip))
        st.send_text(self.pn, "UpdateCCfg", [("CCfg_ver", 5), ("HID", 1), ("WebRules", "")])
        self.assertEqual(self.keepalive(st)[1]["CCfg_ver"], "5")
        self.assertEqual(self.ctl(cmd="pn")["ccfg"][0]["CCfg_ver"], "5")

    def test_port_mapping(self):
        st = self.station()
        self.online(st, 1)
        self.keepalive(st)
        st.send_text(self.pn, "PortMappingReq", [("Rules", "0:web:192.168.1.2:80,3:ssh:192.168.1.3:22"),
                                                ("UdpRules", "1:dns:192.168.1.4:53")])
        k = st.recv_text("PortMappingReply")[1]
        self.assertEqual((k["Rules"], k["UdpRules"]), ("web:30000,ssh:30001", "dns:30002"))
        st.send_text(self.pn, "PortMappingDel", [("Type", "tcp"), ("Rule", "web")])
        dels = self.eventually(lambda: self.ctl(cmd="pn")["port_mapping_del"])
        self.assertEqual(dels[0]["Rule"], "web")

    def roundtrip(self, method, type_):
        """Client sends type_ to the node; a hook echoes the payload back."""
        self.ctl(cmd="pn_method", method=method)
        seen = []

        def echo(peer, ep, h, payload):
            seen.append(payload)
            return type_, payload[::-1]

        self.peer.inner_handlers[type_] = echo
        st = self.station()
        self.online(st, 1)
        uh, k = self.keepalive(st)
        nk = w.node_key(k["Key"], struct.pack(">I", uh.vid))
        payload = ip_packet(st.ip, w.ip2int("198.51.100.9"), bytes(range(200)) * 6)
        h = st.header(type_)
        plain = h.pack()
        if type_ != w.T_INNER or method == 1:
            body = w.aes_encrypt(nk, w.node_iv(plain), payload)
        elif method == 2:
            body = w.block_scramble(payload, w.salt_value(plain), w.block_key(plain))
        else:
            h.byte1 |= w.F_PAYLOAD_PLAIN
            body = payload
        st.sock.sendto(w.build(h, body, KEY), self.pn)
        _, raw, rh, rplain = st.recv()
        self.assertEqual(seen, [payload])
        self.assertEqual(rh.type, type_)
        back = bytes(rplain[rh.length:])
        if type_ != w.T_INNER or method == 1:
            self.assertFalse(raw[1] & w.F_PAYLOAD_PLAIN)
            back = w.aes_decrypt(nk, w.node_iv(rplain), back)
        elif method == 2:
            self.assertFalse(raw[1] & w.F_PAYLOAD_PLAIN)
            back = w.block_unscramble(back, w.salt_value(rplain), w.block_key(rplain))
        else:
            self.assertTrue(raw[1] & w.F_PAYLOAD_PLAIN)
        self.assertEqual(back, payload[::-1])

    def test_payload_methods(self):
        for method, type_ in ((1, 5), (2, 5), (0, 7), (1, 6), (2, 6), (0, 6)):
            with self.subTest(method=method, type=type_):
                self.tearDown()
                self.setUp()
                self.roundtrip(method, type_)


class Control(PeerCase):
    def test_sends_on_request_and_logs_every_datagram(self):
        st = self.station()
        self.online(st, 1)
        self.ctl(cmd="renegotiate")
        self.assertIsNotNone(st.recv_text("Renegotiate"))
        self.ctl(cmd="op7", to=1, ip="198.51.100.20", port=4000, overlay="203.0.113.99")
        _, _, _, plain = st.recv()
        self.assertEqual(struct.unpack_from(">HHII", plain, 24),
                         (7, 4000, w.ip2int("198.51.100.20"), w.ip2int("203.0.113.99")))
        self.ctl(cmd="op1026", to=1, target_ip="198.51.100.21", target_port=5000, extra_hex="abcd")
        _, _, _, plain = st.recv()
        self.assertEqual(struct.unpack_from(">HHI", plain, 24), (1026, 5000, w.ip2int("198.51.100.21")))
        self.assertEqual(bytes(plain[32:]), b"\xab\xcd")
        self.ctl(cmd="text", to=1, proto="TunIPReply", keys=[["ip", "0"]], plain_payload=True)
        _, raw, h, plain = st.recv()
        self.assertTrue(raw[1] & w.F_PAYLOAD_PLAIN)
        self.assertIn(b"Proto:TunIPReply\r\nip:0\r\n\r\n", bytes(plain))
        self.assertFalse(self.ctl(cmd="text", to=42, proto="X")["ok"])
        self.assertFalse(self.ctl(cmd="nonsense")["ok"])
        with open(self.log_path, encoding="utf-8") as f:
            recs = [json.loads(line) for line in f]
        req = next(r for r in recs if r.get("proto") == "VpcReq")
        self.assertEqual((req["dir"], req["sock"], req["type"]), ("in", "reg", 3))
        self.assertEqual(req["keys"]["hpwd"], "<32 chars>")
        rep = next(r for r in recs if r.get("proto") == "VpcReply")
        self.assertEqual(rep["keys"]["encrypt_key"], "<64 chars>")
        self.assertTrue(any(r.get("opcode") == 1026 and r["dir"] == "out" for r in recs))

    @unittest.skipUnless(second_loopback_works(), "127.0.0.2 cannot be bound here")
    def test_second_address(self):
        st = self.station()
        self.online(st, 1)
        self.ctl(cmd="keepalive_s", to=1, **{"from": "second"})
        ep, _, _, _ = st.recv()
        self.assertEqual(ep, ("127.0.0.2", self.reg[1]))

    def test_plugin_installs_handlers(self):
        path = os.path.join(self.dir, "plug.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write("def install(peer):\n    peer.inner_handlers[6] = lambda *a: None\n")
        ovlypeer.load_plugins(self.peer, [path])
        self.assertIn(6, self.peer.inner_handlers)

    def test_malformed_datagrams_are_counted_and_survived(self):
        st = self.station()
        for junk in (b"", b"\x01", bytes(24), bytes(range(40)), b"\x03\x0f" + bytes(30)):
            st.sock.sendto(junk, self.reg)
            st.sock.sendto(junk, self.pn)
            st.sock.sendto(junk, self.relay)
        # A text frame that is no text, and a control message with no opcode.
        st.sock.sendto(w.build(st.header(w.T_TEXT), b"\xff" * 10, KEY), self.reg)
        st.sock.sendto(w.build(st.header(w.T_CTRL), b"", KEY), self.reg)
        st.sock.sendto(w.build(st.header(w.T_KCP), b"x" * 17, KEY), self.pn)
        self.assertTrue(self.eventually(lambda: self.ctl(cmd="counters")["dropped"] >= 17))
        self.assertEqual(self.ctl(cmd="ping"), {"ok": True})
        self.online(self.station(), 5)


if __name__ == "__main__":
    unittest.main()
