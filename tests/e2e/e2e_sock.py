"""Reading answers off a socket and checksumming raw packets, for the
end-to-end tests' Python clients (ovly_netns.bash puts this folder on
PYTHONPATH)."""
import re
import struct


def read_until(s, marker):
    """What s sends until marker has come or s closes."""
    buf = b""
    while marker not in buf:
        d = s.recv(4096)
        if not d:
            break
        buf += d
    return buf


def http_body(s):
    """The body of the next HTTP answer on s, by its Content-Length (none:
    empty); None when s closes first."""
    buf = read_until(s, b"\r\n\r\n")
    if b"\r\n\r\n" not in buf:
        return None
    head, body = buf.split(b"\r\n\r\n", 1)
    m = re.search(rb"(?im)^content-length: *(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        d = s.recv(4096)
        if not d:
            return None
        body += d
    return body[:length].decode()


def csum(b):
    """The Internet checksum of b (RFC 1071), as IP and TCP headers carry it."""
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
