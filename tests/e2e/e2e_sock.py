"""Reading answers off a socket, for the end-to-end tests' Python clients
(ovly_netns.bash puts this folder on PYTHONPATH)."""
import re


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
