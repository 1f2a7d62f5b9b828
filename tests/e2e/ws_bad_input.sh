# The web server against clients that send what it must refuse, from raw
# sockets in a network namespace of the test's own: heads framed loosely (a
# bare CR or LF, a blank before a colon, a NUL, folding, no or two Host
# fields, a request line split by a tab or two spaces) and bodies whose
# length cannot be trusted get "400 Bad Request" and the end of the
# connection (what followed is never answered as a request), a head over
# 2048 bytes is answered 400 (414 when its line never ended) however it
# arrives, HTTP/2.0 is answered 505 while HTTP/1.2 is served as HTTP/1.1, a
# coding under chunked is 501, a body to a missing target is answered 404 at
# once without being read, a pipelined request is dropped and the connection
# ends after the first reply, and a FIFO in the document root answers 404
# without stopping the server. Each refusal's status line arrives whole
# before the close. Then how each kind of request keeps or ends its
# connection: HTTP/1.0 with keep-alive is told so, HTTP/1.0 without it and
# HTTP/1.1 with "Connection: close" are closed after the reply.
source "$(dirname "$0")/common.bash"

in_own_netns python3

WS_CFG=$SCRATCH/bin/conf_dft/save/ws/config.cfg
mkdir -p "$(dirname "$WS_CFG")" "$SCRATCH/bin/web"
printf 'hello' >"$SCRATCH/bin/web/a.txt"
printf 'other' >"$SCRATCH/bin/web/other.htm"
mkfifo "$SCRATCH/bin/web/fifo.txt" || fail "mkfifo"
printf 'config-view\r\n    ws-view\r\n        gateway plain\r\n            type tcp\r\n            ip address 127.0.0.1\r\n            port 18080\r\n            service enable\r\n            quit\r\n        service site\r\n            bind gateway plain\r\n            quit\r\n        quit\r\n    quit\r\n' >"$WS_CFG"

(cd "$LAUNCH" && exec "$BIN" -f >"$SCRATCH/daemon.out" 2>"$SCRATCH/daemon.err") &
CHILD=$!
wait_listen 18080

python3 - <<'PY' || fail "bad input cases failed"
import socket, sys

# Each wait below ends with the server's answer or its close; the bound
# only keeps a broken server from hanging the test.
BOUND = 30

def exchange(pieces):
    """Sends the pieces (each its own write) and reads until the server
    closes: (replies as (status line, fields, body), how it closed: "fin",
    "reset" or "open"). A server that closes with a request's bytes unread
    resets the connection, and a reset may destroy the answer unread: it
    must end its side and let the client close."""
    s = socket.create_connection(("127.0.0.1", 18080))
    s.settimeout(BOUND)
    try:
        for p in pieces:
            s.sendall(p)
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused before the last piece
    data = b""
    closed = "open"
    try:
        while True:
            d = s.recv(65536)
            if not d:
                closed = "fin"
                break
            data += d
    except ConnectionResetError:
        closed = "reset"
    except socket.timeout:
        pass
    s.close()
    replies = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            replies.append((head.split(b"\r\n")[0], {}, b""))
            break
        lines = head.split(b"\r\n")
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            fields[k.strip().lower()] = v.strip()
        n = int(fields.get(b"content-length", b"0"))
        replies.append((lines[0], fields, rest[:n]))
        data = rest[n:]
    return replies, closed

def req(line, fields=b"", body=b""):
    return line + b"\r\nHost: t\r\n" + fields + b"\r\n" + body

get = req(b"GET /a.txt HTTP/1.1")
nothere = req(b"GET /nothere.htm HTTP/1.1")
other = req(b"GET /other.htm HTTP/1.1")
pad = lambda n: b"X-Pad: " + b"p" * n + b"\r\n"
long_head = req(b"GET /a.txt HTTP/1.1", pad(3000))

# name, pieces sent, statuses expected in order; the connection must end
# after them and nothing else may be answered
cases = [
    ("length not a number", [req(b"POST /a.txt HTTP/1.1", b"Content-Length: abc\r\n") + nothere], [b"400"]),
    ("negative length", [req(b"POST /a.txt HTTP/1.1", b"Content-Length: -39\r\n") + nothere], [b"400"]),
    ("two different lengths", [req(b"POST /a.txt HTTP/1.1", b"Content-Length: 3\r\nContent-Length: 4\r\n", b"abc") + nothere], [b"400"]),
    ("a list of lengths", [req(b"POST /a.txt HTTP/1.1", b"Content-Length: 3, 4\r\n", b"abc") + nothere], [b"400"]),
    # A file takes no body, whatever its coding: one that came whole with
    # the head is dropped, one still to come is refused without being read.
    ("whole chunked body to a file", [req(b"POST /a.txt HTTP/1.1", b"Transfer-Encoding: chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n") + nothere], [b"200"]),
    ("chunked body to come to a file", [req(b"POST /a.txt HTTP/1.1", b"Transfer-Encoding: chunked\r\n", b"3\r\nabc\r\n")], [b"413"]),
    ("length beside chunked", [req(b"POST /a.txt HTTP/1.1", b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", b"abc") + nothere], [b"400"]),
    ("chunked twice", [req(b"POST /a.txt HTTP/1.1", b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n") + nothere], [b"400"]),
    ("gzip alone", [req(b"POST /a.txt HTTP/1.1", b"Transfer-Encoding: gzip\r\n", b"abc") + nothere], [b"400"]),
    ("gzip under chunked", [req(b"POST /a.txt HTTP/1.1", b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n") + nothere], [b"501"]),
    ("chunked in HTTP/1.0", [req(b"POST /a.txt HTTP/1.0", b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n") + nothere], [b"400"]),
    ("length of 4 GiB", [req(b"POST /a.txt HTTP/1.1", b"Content-Length: 4294967296\r\n", b"abc") + nothere], [b"413"]),
    # A line ended by a bare CR or LF hides a length from a program that
    # ends lines only at CRLF, or shows it to one that ends them there too:
    # the "body" after it must never be answered as a request of its own.
    ("length behind a bare CR", [req(b"GET /a.txt HTTP/1.1", b"X: a\rContent-Length: 36\r\n"), other], [b"400"]),
    ("length behind a bare LF", [req(b"GET /a.txt HTTP/1.1", b"X: a\nContent-Length: 36\r\n"), other], [b"400"]),
    ("blank before the colon", [req(b"POST /a.txt HTTP/1.1", b"Content-Length : 36\r\n") + other], [b"400"]),
    ("NUL in a value", [req(b"GET /a.txt HTTP/1.1", b"X: a\0b\r\n"), other], [b"400"]),
    ("folded field", [req(b"GET /a.txt HTTP/1.1", b"X: a\r\n Content-Length: 36\r\n"), other], [b"400"]),
    ("blank before the first field", [b"GET /a.txt HTTP/1.1\r\n Content-Length: 36\r\nHost: t\r\n\r\n", other], [b"400"]),
    ("line without a colon", [req(b"GET /a.txt HTTP/1.1", b"Content-Length 36\r\n"), other], [b"400"]),
    ("two Host fields", [req(b"GET /a.txt HTTP/1.1", b"Host: u\r\n"), other], [b"400"]),
    ("no Host in HTTP/1.1", [b"GET /a.txt HTTP/1.1\r\n\r\n", other], [b"400"]),
    ("head over 2048 in one write", [long_head], [b"400"]),
    ("head over 2048 in 100-byte writes", [long_head[i:i + 100] for i in range(0, len(long_head), 100)], [b"400"]),
    ("request line over 2048", [b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\nHost: t\r\n\r\n"], [b"414"]),
    # One space between the parts of a request line (RFC 9112 3): a reader
    # that splits at other blanks sees another target than we would.
    ("tab in the request line", [b"GET\t/a.txt HTTP/1.1\r\nHost: t\r\n\r\n", other], [b"400"]),
    ("two spaces in the request line", [b"GET  /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", other], [b"400"]),
    ("blank after the version", [b"GET /a.txt HTTP/1.1 \r\nHost: t\r\n\r\n", other], [b"400"]),
    ("version without its minor", [b"GET /a.txt HTTP/1\r\nHost: t\r\n\r\n", other], [b"400"]),
    ("HTTP/2.0 in a request line", [b"GET /a.txt HTTP/2.0\r\nHost: t\r\n\r\n", other], [b"505"]),
    # Answered once the head is known, not after a body nobody reads; the
    # body's rest is not read, so the connection ends.
    ("body to a missing target", [req(b"POST /nothere.htm HTTP/1.1", b"Content-Length: 100000\r\n", b"x" * 10)], [b"404"]),
    ("big body to a missing target", [req(b"POST /nothere.htm HTTP/1.1", b"Content-Length: 1000000\r\n", b"x" * 1000000)], [b"404"]),
    ("pipelined second request", [get + nothere], [b"200"]),
    # The FIFO is not a file to serve, and the server is not stuck opening it.
    ("FIFO in the root", [req(b"GET /fifo.txt HTTP/1.1", b"Connection: close\r\n")], [b"404"]),
]
bad = []
for name, pieces, want in cases:
    replies, closed = exchange(pieces)
    statuses = [r[0].split(b" ")[1] if len(r[0].split(b" ")) > 1 else r[0] for r in replies]
    if statuses != want or closed != "fin":
        bad.append("%s: replies %r, closed %s" % (name, statuses, closed))
    for status, fields, _ in replies:
        if fields.get(b"connection", b"").lower() != b"close":
            bad.append("%s: %r without Connection: close" % (name, status))
# Sane requests are still served and kept: a head just under the limit,
# equal lengths, and the file beside the FIFO after it was asked for.
for name, pieces in [("head just under 2048", [req(b"GET /a.txt HTTP/1.1", pad(1900))]),
                     ("equal lengths", [req(b"POST /a.txt HTTP/1.1", b"Content-Length: 3\r\nContent-Length: 3\r\n", b"abc")]),
                     ("HTTP/1.0 without Host", [b"GET /a.txt HTTP/1.0\r\n\r\n"]),
                     # A higher minor version is the highest this server speaks (RFC 9110 2.5).
                     ("HTTP/1.2 as HTTP/1.1", [b"GET /a.txt HTTP/1.2\r\nHost: t\r\n\r\n"]),
                     ("a tab in a value", [req(b"GET /a.txt HTTP/1.1", b"X: a\tb\r\n")]),
                     ("file after the FIFO", [get])]:
    s = socket.create_connection(("127.0.0.1", 18080))
    s.settimeout(BOUND)
    for p in pieces:
        s.sendall(p)
    got = b""
    try:
        while b"\r\n\r\nhello" not in got:
            d = s.recv(4096)
            if not d:
                break
            got += d
    except socket.timeout:
        pass
    s.close()
    if not got.startswith(b"HTTP/1.1 200 OK\r\n") or not got.endswith(b"hello"):
        bad.append("%s: got %r" % (name, got[:80]))

# How each kind of request keeps its connection: the Connection field of
# the reply (None: none), and whether a second request is then served on
# the same connection or the server closes after the first reply.
def one_reply(s):
    """Reads one reply: (status line, Connection field or None), or None
    when the server closes before a whole reply."""
    got = b""
    while b"\r\n\r\n" not in got:
        d = s.recv(4096)
        if not d:
            return None
        got += d
    head, _, rest = got.partition(b"\r\n\r\n")
    fields = dict((k.strip().lower(), v.strip()) for k, _, v in (l.partition(b":") for l in head.split(b"\r\n")[1:]))
    n = int(fields.get(b"content-length", b"0"))
    while len(rest) < n:
        d = s.recv(4096)
        if not d:
            return None
        rest += d
    c = fields.get(b"connection")
    return head.split(b"\r\n")[0], c.lower() if c is not None else None

for name, request, want_field, kept in [
        ("HTTP/1.0 keep-alive", b"GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", b"keep-alive", True),
        ("HTTP/1.0", b"GET /a.txt HTTP/1.0\r\n\r\n", b"close", False),
        ("HTTP/1.1 close", b"GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", b"close", False),
        ("HTTP/1.1", b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", None, True)]:
    s = socket.create_connection(("127.0.0.1", 18080))
    s.settimeout(BOUND)
    try:
        s.sendall(request)
        first = one_reply(s)
        if not first or not first[0].startswith(b"HTTP/1.1 200 ") or first[1] != want_field:
            bad.append("%s: first reply %r, want Connection %r" % (name, first, want_field))
        if kept:
            s.sendall(request)
            second = one_reply(s)
            if not second or not second[0].startswith(b"HTTP/1.1 200 "):
                bad.append("%s: second request on the connection got %r" % (name, second))
        elif s.recv(4096) != b"":
            bad.append("%s: the connection stayed open after the reply" % name)
    except (socket.timeout, ConnectionResetError) as e:
        bad.append("%s: %r" % (name, e))
    s.close()

for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
kill -0 "$CHILD" || fail "the daemon ended: $(tail -5 "$SCRATCH/daemon.out")"
exit 0
