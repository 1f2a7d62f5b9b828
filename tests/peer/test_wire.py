"""The peer's wire code against the hand-derived vectors, both directions."""

import json
import os
import shutil
import subprocess
import unittest

import ovlywire as w

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "wire_vectors.json"), encoding="utf-8") as _f:
    V = json.load(_f)
KEY = w.parse_key(V["scramble_key"])


def header_of(v, type_=None):
    return w.Header(
        type=v.get("type", type_),
        byte1=v["byte1"],
        salt=bytes.fromhex(v["salt"]),
        token=v["token"],
        vid=v["vid"],
        dst=w.ip2int(v.get("dst", "0.0.0.0")),
        src=w.ip2int(v["src"]),
        option=bytes.fromhex(v.get("option", "")),
    )


class HeaderVectors(unittest.TestCase):
    def test_build_and_open(self):
        for v in V["headers"]:
            with self.subTest(v["name"]):
                h = header_of(v)
                self.assertEqual(h.pack().hex(), v["plain"])
                self.assertEqual(w.build(h, b"", KEY).hex(), v["scrambled"])
                got, plain = w.open_datagram(bytes.fromhex(v["scrambled"]), KEY)
                want = bytearray.fromhex(v["plain"])
                want[1] |= w.F_HDR_PLAIN
                self.assertEqual(plain.hex(), want.hex())
                self.assertEqual((got.type, got.vid, w.int2ip(got.src), w.int2ip(got.dst)),
                                 (v["type"], v["vid"], v["src"], v["dst"]))

    def test_flipped_bits_fail_the_checksum(self):
        # Any single bit flipped in the plain header fails. On the wire, a
        # flip at offset j unscrambles into the same bit flipped at j-1 and
        # j+1, which cancel in the word sum when those bits differed; only
        # flips at the first and last scrambled byte are always caught.
        for v in V["headers"]:
            plain = bytes.fromhex(v["plain"])
            hlen = len(plain)
            for bit in range(6 * 8, hlen * 8):
                bad = bytearray(plain)
                bad[bit // 8] ^= 1 << (bit % 8)
                self.assertNotEqual(w.checksum(bad, hlen), int.from_bytes(bad[6:8], "little"))
            wire = bytes.fromhex(v["scrambled"])
            if wire[1] & w.F_HDR_PLAIN:
                continue
            for off in (6, hlen - 1):
                for b in range(8):
                    bad = bytearray(wire)
                    bad[off] ^= 1 << b
                    with self.assertRaises(w.WireError, msg="%s offset %d" % (v["name"], off)):
                        w.open_datagram(bad, KEY)

    def test_first_sender_option(self):
        v = next(v for v in V["headers"] if v["option"])
        h, _ = w.open_datagram(bytes.fromhex(v["scrambled"]), KEY)
        self.assertEqual(h.first_sender(), (w.ip2int("198.51.100.7"), 40000))

    def test_relay_flag_lies_outside_checksum_and_scramble(self):
        plain = next(v for v in V["headers"] if v["name"] == "data_type0")
        relayed = next(v for v in V["headers"] if v["name"] == "relayed_type0_0x10")
        a, b = bytes.fromhex(plain["scrambled"]), bytes.fromhex(relayed["scrambled"])
        self.assertEqual(a[1] | w.F_NO_LEARN, b[1])
        self.assertEqual(a[:1] + a[2:], b[:1] + b[2:])
        w.open_datagram(b, KEY)

    def test_short_and_overlong_headers_are_dropped(self):
        wire = bytes.fromhex(V["headers"][0]["scrambled"])
        with self.assertRaises(w.WireError):
            w.open_datagram(wire[:23], KEY)
        bad = bytearray(wire)
        bad[1] = (bad[1] & 0xF0) | 7  # 28 bytes claimed, 24 present
        with self.assertRaises(w.WireError):
            w.open_datagram(bad, KEY)


class ChecksumVectors(unittest.TestCase):
    def test_values(self):
        for v in V["checksums"]:
            hdr = bytes.fromhex(v["header"])
            self.assertEqual(w.checksum(hdr, (hdr[1] & 15) * 4), v["checksum"])


class TextVectors(unittest.TestCase):
    def test_frames(self):
        for v in V["text_frames"]:
            with self.subTest(v["name"]):
                text = v["text"].encode("latin-1")
                proto = text.split(b"Proto:")[1].split(b"\r\n")[0].decode()
                pairs = [tuple(line.split(":", 1)) for line in v["text"].split("\r\n")[2:] if line]
                h = header_of(v, w.T_TEXT)
                wire = w.build_text(h, proto, pairs, KEY)
                self.assertEqual(len(wire), v["length"])
                self.assertEqual(wire.hex(), v["wire"])
                _, plain = w.open_datagram(bytes.fromhex(v["wire"]), KEY)
                got_proto, keys = w.read_text(plain, KEY)
                self.assertEqual(got_proto, proto)
                self.assertEqual(keys, dict(pairs, Proto=proto))

    def test_named_lengths(self):
        lengths = {v["name"]: v["length"] for v in V["text_frames"]}
        self.assertEqual((lengths["GetPnReq"], lengths["NeighborReq"]), (59, 62))


class CipherVectors(unittest.TestCase):
    def test_session_cipher(self):
        for v in V["session_cipher"]:
            plain = bytes.fromhex(v["header"])
            key = w.session_key32(bytes.fromhex(v["session_key"]))
            self.assertEqual(key.hex(), v["key"])
            self.assertEqual(w.session_iv(plain).hex(), v["iv"])
            ct = w.aes_encrypt(key, w.session_iv(plain), bytes.fromhex(v["payload"]))
            self.assertEqual(ct.hex(), v["ciphertext"])
            self.assertEqual(w.aes_decrypt(key, w.session_iv(plain), ct).hex(), v["payload"])
        self.assertTrue(w.ipv4_well_formed(bytes.fromhex(V["session_cipher"][0]["payload"])))

    def test_key_wrap(self):
        for v in V["key_wrap"]:
            sk = bytes.fromhex(v["session_key"])
            self.assertEqual(w.password_key(v["hpwd"]).hex(), v["password_key"])
            wrapped = w.wrap_session_key(v["hpwd"], sk)
            self.assertEqual(len(wrapped), 64)
            self.assertEqual(wrapped, v["encrypt_key"])
            self.assertEqual(w.unwrap_session_key(v["hpwd"], wrapped), sk)
        with self.assertRaises(ValueError):
            w.wrap_session_key("x", bytes(32))  # would need 96 hex digits

    def test_node_cipher(self):
        v = V["node_cipher"]
        plain = bytes.fromhex(v["header"])
        nk = w.node_key(v["Key"], plain[12:16])
        self.assertEqual(nk.hex(), v["node_key"])
        self.assertEqual(w.node_iv(plain).hex(), v["iv"])
        self.assertEqual(w.aes_encrypt(nk, w.node_iv(plain), bytes.fromhex(v["payload"])).hex(), v["ciphertext"])

    def test_block_scramble(self):
        v = V["block_scramble"]
        plain = bytes.fromhex(v["header"])
        self.assertEqual(w.salt_value(plain), v["salt_value"])
        self.assertEqual(w.block_key(plain).hex(), v["key"])
        self.assertEqual(w.block_sizes(v["length"]), v["blocks"])
        payload = bytes((i * 7 + 3) & 0xFF for i in range(v["length"]))
        self.assertEqual(payload.hex(), v["payload"])
        out = w.block_scramble(payload, v["salt_value"], w.block_key(plain))
        self.assertEqual(out.hex(), v["scrambled"])
        self.assertEqual(w.block_unscramble(out, v["salt_value"], w.block_key(plain)), payload)

    def test_block_scramble_leaves_bytes_beyond_2047(self):
        data = bytes(range(256)) * 9
        out = w.block_scramble(data, 0x12345678, bytes(range(32)))
        self.assertEqual(out[2047:], data[2047:])
        self.assertNotEqual(out[:2047], data[:2047])


class Derivation(unittest.TestCase):
    @unittest.skipUnless(shutil.which("openssl") and shutil.which("bash"), "needs bash and openssl")
    def test_vectors_are_what_the_derivation_writes(self):
        # Shell arithmetic and thousands of small processes: some 100 s of
        # processor time, five minutes and more with every core busy. The
        # bound only ends a derivation that hangs.
        out = subprocess.run(["bash", os.path.join(HERE, "derive_vectors.sh")], check=True,
                             capture_output=True, timeout=1700).stdout
        with open(os.path.join(HERE, "wire_vectors.json"), "rb") as f:
            self.assertEqual(out, f.read())


if __name__ == "__main__":
    unittest.main()
