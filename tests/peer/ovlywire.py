"""Overlay link wire format, as the remote servers speak it.

Link header, checksum, the two scramble passes, text frames, binary control
messages, the session cipher, the key wrap of VpcReply and the public
nodes' payload methods. Everything works on bytes/bytearray; nothing here
touches a socket.
"""

import hashlib
import ipaddress
import os
import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER_LEN = 24
F_NO_LEARN = 0x10  # byte 1: receivers must not learn the sender
F_HDR_PLAIN = 0x20  # byte 1: header not scrambled
F_PAYLOAD_PLAIN = 0x40  # byte 1: payload neither encrypted nor scrambled

T_DATA, T_CTRL, T_DETECT, T_TEXT = 0, 1, 2, 3
T_KCP, T_INNER, T_URELAY = 5, 6, 7

PN_RANGE = ipaddress.ip_network("100.71.0.0/16")


class WireError(ValueError):
    """A datagram that a receiver drops."""


def ip2int(text):
    return int(ipaddress.IPv4Address(text))


def int2ip(value):
    return str(ipaddress.IPv4Address(value & 0xFFFFFFFF))


def parse_key(hex_text):
    key = bytes.fromhex(hex_text)
    if len(key) != 13:
        raise ValueError("scramble key must be 13 bytes (26 hex digits)")
    return key


def read_client_ini(path):
    """(scramble key, registration server host) from a client's config.ini."""
    import configparser

    cp = configparser.ConfigParser(interpolation=None)
    with open(path, encoding="utf-8") as f:
        cp.read_file(f)
    key = parse_key(cp.get("secrets", "scramble_key"))
    host = cp.get("ovlyc", "regserver_host", fallback=None)
    return key, host


# ---- checksum and scramble -------------------------------------------------


def checksum(hdr, length=None):
    """One's complement of the little-endian word sum over bytes 6..length-1,
    bytes 6-7 counted as zero."""
    if length is None:
        length = len(hdr)
    if length < 8:
        return 0xFFFF
    total = 0
    for o in range(8, length, 2):
        total += hdr[o] | (hdr[o + 1] << 8)
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def salt_value(buf):
    return struct.unpack_from("<I", buf, 2)[0]


def scramble(buf, start, end, salt, key):
    """Backward then forward pass over buf[start:end], in place. Positions
    (k for the salt shift, i for the key index) count from start."""
    r = 0
    for o in range(end - 1, start - 1, -1):
        k = o - start
        r = buf[o] ^ ((salt >> (k % 4)) & 0xFF) ^ r
        buf[o] = r
    r = 0
    for o in range(start, end):
        r = buf[o] ^ r ^ key[(o - start) % 13]
        buf[o] = r


def unscramble(buf, start, end, salt, key):
    """Inverse of scramble: the forward pass first, XORing the previous
    received byte; then the backward pass, XORing the value the next byte
    had after the forward inverse (its "received" value for this pass)."""
    prev = 0
    for o in range(start, end):
        got = buf[o]
        buf[o] = got ^ prev ^ key[(o - start) % 13]
        prev = got
    nxt = 0
    for o in range(end - 1, start - 1, -1):
        got = buf[o]
        buf[o] = got ^ ((salt >> ((o - start) % 4)) & 0xFF) ^ nxt
        nxt = got


# ---- link header -------------------------------------------------------------


class Header:
    """Fields of a link header; addresses and vid as integers (host value of
    the network-order field), salt as the 4 wire bytes."""

    __slots__ = ("type", "byte1", "salt", "token", "vid", "dst", "src", "option")

    def __init__(self, type=T_CTRL, byte1=6, salt=None, token=0, vid=0, dst=0, src=0, option=b""):
        self.type = type
        self.byte1 = byte1
        self.salt = os.urandom(4) if salt is None else bytes(salt)
        self.token = token
        self.vid = vid
        self.dst = dst
        self.src = src
        self.option = bytes(option)

    @property
    def length(self):
        return (self.byte1 & 0x0F) * 4

    def pack(self):
        """Plain header with its checksum set (not scrambled)."""
        hlen = self.length
        if hlen < HEADER_LEN or hlen != HEADER_LEN + len(self.option):
            raise ValueError("header length %d does not fit option of %d bytes" % (hlen, len(self.option)))
        hdr = bytearray(HEADER_LEN)
        hdr[0] = self.type & 0x0F
        hdr[1] = self.byte1
        hdr[2:6] = self.salt
        struct.pack_into("<I", hdr, 8, self.token & 0xFFFFFFFF)
        struct.pack_into(">III", hdr, 12, self.vid & 0xFFFFFFFF, self.dst, self.src)
        hdr += self.option
        struct.pack_into("<H", hdr, 6, checksum(hdr))
        return hdr

    @classmethod
    def unpack(cls, plain):
        h = cls.__new__(cls)
        h.type = plain[0] & 0x0F
        h.byte1 = plain[1]
        h.salt = bytes(plain[2:6])
        h.token = struct.unpack_from("<I", plain, 8)[0]
        h.vid, h.dst, h.src = struct.unpack_from(">III", plain, 12)
        h.option = bytes(plain[HEADER_LEN : (plain[1] & 0x0F) * 4])
        return h

    def first_sender(self):
        """(address, port) of a first-sender option, or None."""
        if len(self.option) >= 8 and self.option[0] == 0:
            port, addr = struct.unpack_from(">HI", self.option, 2)
            return addr, port
        return None


def seal(datagram, key):
    """Scrambles the header of a datagram whose header is plain and
    checksummed, unless byte 1 asks for a plain header."""
    buf = bytearray(datagram)
    if not buf[1] & F_HDR_PLAIN:
        hlen = (buf[1] & 0x0F) * 4
        scramble(buf, 6, hlen, salt_value(buf), key)
    return buf


def open_datagram(datagram, key):
    """The receive checks: length, header length, unscramble, checksum.
    Returns (Header, plain datagram with bit 0x20 set) or raises WireError."""
    if len(datagram) < HEADER_LEN:
        raise WireError("short datagram")
    buf = bytearray(datagram)
    hlen = (buf[1] & 0x0F) * 4
    if hlen > len(buf) or hlen < 8:
        raise WireError("header length")
    if not buf[1] & F_HDR_PLAIN:
        unscramble(buf, 6, hlen, salt_value(buf), key)
        buf[1] |= F_HDR_PLAIN
    got = struct.unpack_from("<H", buf, 6)[0]
    if checksum(buf, hlen) != got:
        raise WireError("checksum")
    return Header.unpack(buf), buf


def build(header, payload, key):
    """A datagram on the wire: header packed, checksummed and (unless 0x20)
    scrambled, then the payload as given."""
    return bytes(seal(header.pack() + payload, key))


# ---- text frames ---------------------------------------------------------------


def format_text(proto, pairs):
    """The text of a message (without NUL): request line, Proto, keys."""
    out = "GET / HTTP/1.0\r\nProto:%s\r\n" % proto
    for k, v in pairs:
        out += "%s:%s\r\n" % (k, v)
    return (out + "\r\n").encode("latin-1")


def build_text(header, proto, pairs, key):
    """Type-3 frame: header scrambled, text and NUL scrambled unless byte 1
    carries 0x40."""
    header.type = T_TEXT
    text = bytearray(format_text(proto, pairs) + b"\0")
    hdr = header.pack()
    if not hdr[1] & F_PAYLOAD_PLAIN:
        scramble(text, 0, len(text), salt_value(hdr), key)
    return bytes(seal(hdr + text, key))


def parse_text(payload):
    """Unscrambled text -> (proto or None, dict of keys). Lines are
    "key:value"; the request line and anything after the blank line or the
    NUL are not keys."""
    text = bytes(payload).split(b"\0", 1)[0].decode("latin-1")
    keys = {}
    lines = text.split("\r\n")
    for line in lines[1:]:
        if line == "":
            break
        name, sep, value = line.partition(":")
        if sep:
            keys.setdefault(name.strip(), value.strip())
    return keys.get("Proto"), keys


def read_text(plain, key):
    """Text keys of an opened type-3 datagram, unscrambling when needed."""
    hlen = (plain[1] & 0x0F) * 4
    payload = bytearray(plain[hlen:])
    if not plain[1] & F_PAYLOAD_PLAIN:
        unscramble(payload, 0, len(payload), salt_value(plain), key)
    return parse_text(payload)


# ---- binary control messages -----------------------------------------------------


def build_ctrl(header, opcode, fields, key, length):
    """Type 1/2 message: opcode (big-endian) at 24, then `fields` placed at
    their absolute offsets: {offset: bytes}."""
    body = bytearray(length - HEADER_LEN)
    struct.pack_into(">H", body, 0, opcode)
    for off, data in fields.items():
        body[off - HEADER_LEN : off - HEADER_LEN + len(data)] = data
    return build(header, bytes(body), key)


def ctrl_opcode(plain):
    hlen = (plain[1] & 0x0F) * 4
    if len(plain) < hlen + 2:
        raise WireError("short control message")
    return struct.unpack_from(">H", plain, hlen)[0]


# ---- ciphers -----------------------------------------------------------------------


def aes_encrypt(key, iv, data):
    p = padding.PKCS7(128).padder()
    padded = p.update(bytes(data)) + p.finalize()
    e = Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(iv))).encryptor()
    return e.update(padded) + e.finalize()


def aes_decrypt(key, iv, data):
    """Raises WireError on a length or padding failure."""
    if len(data) == 0 or len(data) % 16:
        raise WireError("cipher length")
    d = Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(iv))).decryptor()
    padded = d.update(bytes(data)) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    try:
        return u.update(padded) + u.finalize()
    except ValueError as exc:
        raise WireError("padding") from exc


def session_key32(key):
    return (bytes(key) + bytes(32))[:32]


def session_iv(plain):
    """Header bytes 2-5, 12-15, 20-23, 16-19."""
    return bytes(plain[2:6] + plain[12:16] + plain[20:24] + plain[16:20])


def password_key(hpwd):
    return hashlib.md5(hpwd.encode("latin-1") + b"\0").digest()


def wrap_session_key(hpwd, session_key):
    """VpcReply's encrypt_key: 64 hex digits."""
    if not 16 <= len(session_key) <= 31:
        raise ValueError("session key must be 16 to 31 bytes")
    return aes_encrypt(password_key(hpwd) + bytes(16), bytes(16), session_key).hex()


def unwrap_session_key(hpwd, encrypt_key_hex):
    block = (bytes.fromhex(encrypt_key_hex) + bytes(32))[:32]
    return aes_decrypt(password_key(hpwd) + bytes(16), bytes(16), block)


def node_key(key_hex, vid_bytes):
    """Per-node key: Key decoded (zero-filled to 32) XOR the UpdataPn
    header's bytes 12-15 repeated."""
    raw = (bytes.fromhex(key_hex) + bytes(32))[:32]
    return bytes(b ^ vid_bytes[i % 4] for i, b in enumerate(raw))


def node_iv(plain):
    return bytes(plain[2:6]) + bytes(12)


def block_sizes(length):
    out = []
    n = 1024
    while n >= 1:
        if length >= n:
            out.append(n)
            length -= n
        n //= 2
    return out


def _blocks(length):
    off = 0
    for n in block_sizes(length):
        yield off, n
        off += n


def block_scramble(data, salt, key32):
    buf = bytearray(data)
    for off, n in _blocks(len(buf)):
        r = 0
        for p in range(n - 1, -1, -1):
            r = buf[off + p] ^ ((salt >> (p % 4)) & 0xFF) ^ r
            buf[off + p] = r
        r = 0
        for p in range(n):
            r = buf[off + p] ^ r ^ key32[p % 32]
            buf[off + p] = r
    return bytes(buf)


def block_unscramble(data, salt, key32):
    buf = bytearray(data)
    for off, n in _blocks(len(buf)):
        prev = 0
        for p in range(n):
            got = buf[off + p]
            buf[off + p] = got ^ prev ^ key32[p % 32]
            prev = got
        nxt = 0
        for p in range(n - 1, -1, -1):
            got = buf[off + p]
            buf[off + p] = got ^ ((salt >> (p % 4)) & 0xFF) ^ nxt
            nxt = got
    return bytes(buf)


def block_key(plain):
    return bytes(plain[12:16]) * 8


def ipv4_well_formed(pkt):
    """A complete IPv4 packet: version 4, header length 20-60 within it,
    total length equal to the bytes given, header checksum right."""
    if len(pkt) < 20 or pkt[0] >> 4 != 4:
        return False
    ihl = (pkt[0] & 0x0F) * 4
    if ihl < 20 or ihl > len(pkt):
        return False
    if struct.unpack_from(">H", pkt, 2)[0] != len(pkt):
        return False
    total = 0
    for o in range(0, ihl, 2):
        total += (pkt[o] << 8) | pkt[o + 1]
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return total == 0xFFFF
