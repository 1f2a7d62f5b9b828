"""Reliable UDP as the public nodes speak it to the overlay client.

The published KCP ARQ algorithm over 40-byte segment headers with 64-bit
conversation ids (all fields big-endian), with a connection layer on top:
SYN/SYNACK/ACK handshake towards listeners at fixed ids, keep-alives after
2.56 s of silence, death after about 20 s without a datagram, resets for
strangers, and a graceful close that drains the send queue. A `Context`
owns the ids and hands every datagram to one output function; its owner
feeds it received datagrams and calls `update()` every 10 ms.

Nothing here touches a socket or a clock: callers pass the time in
milliseconds, so tests drive two contexts against each other.
"""

import os
import struct

HEADER = struct.Struct(">QQBBHIIII4x")
HEADER_LEN = HEADER.size  # 40

PUSH, ACK, WASK, WINS = 81, 82, 83, 84
SYN, SYNACK, CACK, KEEPALIVE, RST = 85, 86, 87, 88, 89

# Connection states.
DEAD, LISTEN, SYN_SENT, SYN_RCVD, ESTABLISHED, CLOSING = 0, 1, 2, 3, 4, 5

ASK_SEND, ASK_TELL = 1, 2
RTO_MAX = 60000
PROBE_INIT, PROBE_LIMIT = 7000, 120000
DYNAMIC_FIRST = 65537  # low half of the first dynamic id
CONNECT_DATA_MAX = 255


def _diff(later, earlier):
    """Signed distance of two 32-bit counters."""
    d = (later - earlier) & 0xFFFFFFFF
    return d - 0x100000000 if d & 0x80000000 else d


class Segment:
    __slots__ = ("own", "peer", "cmd", "frg", "wnd", "ts", "sn", "una", "data",
                 "resendts", "rto", "fastack", "xmit")

    def __init__(self, data=b""):
        self.own = self.peer = 0
        self.cmd = self.frg = self.wnd = self.ts = self.sn = self.una = 0
        self.data = bytes(data)
        self.resendts = self.rto = self.fastack = self.xmit = 0

    def encode(self):
        """Header (dst_conv = the peer's id, src_conv = ours) and payload."""
        return HEADER.pack(self.peer, self.own, self.cmd, self.frg, self.wnd & 0xFFFF,
                           self.ts & 0xFFFFFFFF, self.sn & 0xFFFFFFFF, self.una & 0xFFFFFFFF,
                           len(self.data)) + self.data


def pack_header(dst, src, cmd, frg=0, wnd=0, ts=0, sn=0, una=0, length=0):
    return HEADER.pack(dst, src, cmd, frg, wnd, ts, sn, una, length)


def unpack_header(buf, off=0):
    """(dst, src, cmd, frg, wnd, ts, sn, una, len) of the header at off."""
    return HEADER.unpack_from(buf, off)


def pkt_dst_conv(datagram):
    return struct.unpack_from(">Q", datagram, 0)[0]


def pkt_src_conv(datagram):
    return struct.unpack_from(">Q", datagram, 8)[0]


def connect_data_target(ip, port):
    """Connect data naming a direct TCP target: 00 06, two zero words, the
    port at 6-7 and the address at 8-11 (network order)."""
    return b"\x00\x06" + bytes(4) + struct.pack(">H", port) + ip.to_bytes(4, "big")


class Arq:
    """The published KCP control block without its conversation id (the
    connection carries it). Times are milliseconds."""

    def __init__(self, conn, output):
        self.conn = conn
        self.output_fn = output  # fn(datagram bytes)
        self.mtu = 1400
        self.mss = self.mtu - HEADER_LEN
        self.state = 0
        self.snd_una = self.snd_nxt = self.rcv_nxt = 0
        self.ssthresh = 2
        self.rx_rttval = self.rx_srtt = 0
        self.rx_rto = 200
        self.rx_minrto = 100
        self.snd_wnd, self.rcv_wnd, self.rmt_wnd = 32, 128, 128
        self.cwnd = 0
        self.probe = 0
        self.current = 0
        self.interval = 100
        self.ts_flush = 100
        self.xmit = 0
        self.nodelay = 0
        self.updated = False
        self.ts_probe = self.probe_wait = 0
        self.dead_link = 20
        self.incr = 0
        self.snd_queue, self.rcv_queue, self.snd_buf, self.rcv_buf = [], [], [], []
        self.acklist = []
        self.fastresend = 0
        self.fastlimit = 5
        self.nocwnd = False
        self.stream = False

    # ---- settings ---------------------------------------------------------

    def set_nodelay(self, nodelay, interval, resend, nc):
        if nodelay >= 0:
            self.nodelay = nodelay
            self.rx_minrto = 30 if nodelay else 100
        if interval >= 0:
            self.interval = min(max(interval, 10), 5000)
        if resend >= 0:
            self.fastresend = resend
        if nc >= 0:
            self.nocwnd = bool(nc)

    def set_wndsize(self, snd, rcv):
        if snd > 0:
            self.snd_wnd = snd
        if rcv > 0:
            self.rcv_wnd = max(rcv, 128)

    def set_mtu(self, mtu):
        if mtu < 50:
            return -1
        self.mtu = mtu
        self.mss = mtu - HEADER_LEN
        return 0

    def waitsnd(self):
        return len(self.snd_buf) + len(self.snd_queue)

    # ---- user side ----------------------------------------------------------

    def send(self, data):
        """Queues a message (stream bytes in stream mode): bytes queued, -2
        when it needs as many fragments as the send window or more."""
        data = bytes(data)
        sent = 0
        if self.stream and self.snd_queue:
            last = self.snd_queue[-1]
            room = self.mss - len(last.data)
            if room > 0:
                take = data[:room]
                last.data += take
                data = data[len(take):]
                sent = len(take)
            if not data:
                return sent
        count = 1 if len(data) <= self.mss else (len(data) + self.mss - 1) // self.mss
        if count >= self.snd_wnd:
            return sent if self.stream and sent > 0 else -2
        for i in range(count):
            seg = Segment(data[i * self.mss:(i + 1) * self.mss])
            seg.frg = 0 if self.stream else count - i - 1
            self.snd_queue.append(seg)
        return sent + len(data)

    def peeksize(self):
        if not self.rcv_queue:
            return -1
        seg = self.rcv_queue[0]
        if seg.frg == 0:
            return len(seg.data)
        if len(self.rcv_queue) < seg.frg + 1:
            return -1
        size = 0
        for s in self.rcv_queue:
            size += len(s.data)
            if s.frg == 0:
                break
        return size

    def recv(self, limit=1 << 20):
        """Next complete message (in stream mode: up to limit bytes of
        whole segments, at least one); b"" when there is none."""
        if self.peeksize() < 0:
            return b""
        recover = len(self.rcv_queue) >= self.rcv_wnd
        out = []
        size = 0
        while self.rcv_queue:
            seg = self.rcv_queue[0]
            if self.stream and out and size + len(seg.data) > limit:
                break
            self.rcv_queue.pop(0)
            out.append(seg.data)
            size += len(seg.data)
            if not self.stream and seg.frg == 0:
                break
        self._move_rcv_buf()
        if len(self.rcv_queue) < self.rcv_wnd and recover:
            self.probe |= ASK_TELL
        return b"".join(out)

    def _move_rcv_buf(self):
        while self.rcv_buf:
            seg = self.rcv_buf[0]
            if seg.sn == self.rcv_nxt and len(self.rcv_queue) < self.rcv_wnd:
                self.rcv_buf.pop(0)
                self.rcv_queue.append(seg)
                self.rcv_nxt += 1
            else:
                break

    # ---- input --------------------------------------------------------------

    def _update_ack(self, rtt):
        if self.rx_srtt == 0:
            self.rx_srtt = rtt
            self.rx_rttval = rtt // 2
        else:
            delta = abs(rtt - self.rx_srtt)
            self.rx_rttval = (3 * self.rx_rttval + delta) // 4
            self.rx_srtt = max((7 * self.rx_srtt + rtt) // 8, 1)
        rto = self.rx_srtt + max(self.interval, 4 * self.rx_rttval)
        self.rx_rto = min(max(self.rx_minrto, rto), RTO_MAX)

    def _shrink_buf(self):
        self.snd_una = self.snd_buf[0].sn if self.snd_buf else self.snd_nxt

    def _parse_ack(self, sn):
        if _diff(sn, self.snd_una) < 0 or _diff(sn, self.snd_nxt) >= 0:
            return
        for i, seg in enumerate(self.snd_buf):
            if sn == seg.sn:
                del self.snd_buf[i]
                break
            if _diff(sn, seg.sn) < 0:
                break

    def _parse_una(self, una):
        while self.snd_buf and _diff(una, self.snd_buf[0].sn) > 0:
            self.snd_buf.pop(0)

    def _parse_fastack(self, sn, ts):
        if _diff(sn, self.snd_una) < 0 or _diff(sn, self.snd_nxt) >= 0:
            return
        for seg in self.snd_buf:
            if _diff(sn, seg.sn) < 0:
                break
            if sn != seg.sn and _diff(ts, seg.ts) >= 0:
                seg.fastack += 1

    def _parse_data(self, newseg):
        sn = newseg.sn
        if _diff(sn, self.rcv_nxt + self.rcv_wnd) >= 0 or _diff(sn, self.rcv_nxt) < 0:
            return
        pos = len(self.rcv_buf)
        while pos > 0:
            seg = self.rcv_buf[pos - 1]
            if seg.sn == sn:
                return  # repeat
            if _diff(sn, seg.sn) > 0:
                break
            pos -= 1
        self.rcv_buf.insert(pos, newseg)
        self._move_rcv_buf()

    def input(self, data):
        """One datagram of segments: 0, or -1 (short, wrong or zero id), -2
        (len overruns), -3 (unknown command); earlier segments stay taken."""
        if data is None or len(data) < HEADER_LEN:
            return -1
        prev_una = self.snd_una
        flag = False
        maxack = latest_ts = 0
        off = 0
        while len(data) - off >= HEADER_LEN:
            dst, src, cmd, frg, wnd, ts, sn, una, length = unpack_header(data, off)
            off += HEADER_LEN
            if dst != self.conn.own_id or src == 0:
                return -1
            if length > len(data) - off:
                return -2
            if cmd < PUSH or cmd > WINS:
                return -3
            self.rmt_wnd = wnd
            self._parse_una(una)
            self._shrink_buf()
            if cmd == ACK:
                rtt = _diff(self.current, ts)
                if rtt >= 0:
                    self._update_ack(rtt)
                self._parse_ack(sn)
                self._shrink_buf()
                if not flag:
                    flag = True
                    maxack, latest_ts = sn, ts
                elif _diff(sn, maxack) > 0 and _diff(ts, latest_ts) > 0:
                    maxack, latest_ts = sn, ts
            elif cmd == PUSH:
                if _diff(sn, self.rcv_nxt + self.rcv_wnd) < 0:
                    self.acklist.append((sn, ts))
                    if _diff(sn, self.rcv_nxt) >= 0:
                        seg = Segment(data[off:off + length])
                        seg.own, seg.peer = dst, src
                        seg.cmd, seg.frg, seg.wnd, seg.ts, seg.sn, seg.una = cmd, frg, wnd, ts, sn, una
                        self._parse_data(seg)
            elif cmd == WASK:
                self.probe |= ASK_TELL
            off += length
        if flag:
            self._parse_fastack(maxack, latest_ts)
        if _diff(self.snd_una, prev_una) > 0 and self.cwnd < self.rmt_wnd:
            mss = self.mss
            if self.cwnd < self.ssthresh:
                self.cwnd += 1
                self.incr += mss
            else:
                self.incr = max(self.incr, mss)
                self.incr += (mss * mss) // self.incr + mss // 16
                if (self.cwnd + 1) * mss <= self.incr:
                    self.cwnd = (self.incr + mss - 1) // mss
            if self.cwnd > self.rmt_wnd:
                self.cwnd = self.rmt_wnd
                self.incr = self.rmt_wnd * mss
        return 0

    # ---- output -------------------------------------------------------------

    def _wnd_unused(self):
        return max(self.rcv_wnd - len(self.rcv_queue), 0)

    def flush(self):
        if not self.updated:
            return
        current = self.current
        buf = bytearray()
        own, peer = self.conn.own_id, self.conn.remote_id
        wnd = self._wnd_unused()

        def put(raw):
            if len(buf) + len(raw) > self.mtu and buf:
                self.output_fn(bytes(buf))
                buf.clear()
            buf.extend(raw)

        for sn, ts in self.acklist:
            put(pack_header(peer, own, ACK, 0, wnd, ts, sn, self.rcv_nxt))
        self.acklist = []

        if self.rmt_wnd == 0:
            if self.probe_wait == 0:
                self.probe_wait = PROBE_INIT
                self.ts_probe = current + self.probe_wait
            elif _diff(current, self.ts_probe) >= 0:
                self.probe_wait = max(self.probe_wait, PROBE_INIT)
                self.probe_wait = min(self.probe_wait + self.probe_wait // 2, PROBE_LIMIT)
                self.ts_probe = current + self.probe_wait
                self.probe |= ASK_SEND
        else:
            self.ts_probe = self.probe_wait = 0
        if self.probe & ASK_SEND:
            put(pack_header(peer, own, WASK, 0, wnd, 0, 0, self.rcv_nxt))
        if self.probe & ASK_TELL:
            put(pack_header(peer, own, WINS, 0, wnd, 0, 0, self.rcv_nxt))
        self.probe = 0

        cwnd = min(self.snd_wnd, self.rmt_wnd)
        if not self.nocwnd:
            cwnd = min(self.cwnd, cwnd)
        while _diff(self.snd_nxt, self.snd_una + cwnd) < 0 and self.snd_queue:
            seg = self.snd_queue.pop(0)
            seg.own, seg.peer = own, peer
            seg.cmd = PUSH
            seg.ts = current
            seg.sn = self.snd_nxt
            self.snd_nxt += 1
            seg.resendts = current
            seg.rto = self.rx_rto
            seg.fastack = seg.xmit = 0
            self.snd_buf.append(seg)

        resent = self.fastresend if self.fastresend > 0 else 0xFFFFFFFF
        rtomin = 0 if self.nodelay else self.rx_rto >> 3
        change = lost = False
        dead = False
        for seg in self.snd_buf:
            needsend = False
            if seg.xmit == 0:
                needsend = True
                seg.xmit += 1
                seg.rto = self.rx_rto
                seg.resendts = current + seg.rto + rtomin
            elif _diff(current, seg.resendts) >= 0:
                needsend = True
                seg.xmit += 1
                self.xmit += 1
                if self.nodelay == 0:
                    seg.rto += max(seg.rto, self.rx_rto)
                else:
                    step = seg.rto if self.nodelay < 2 else self.rx_rto
                    seg.rto += step // 2
                seg.resendts = current + seg.rto
                lost = True
            elif seg.fastack >= resent:
                if seg.xmit <= self.fastlimit or self.fastlimit <= 0:
                    needsend = True
                    seg.xmit += 1
                    seg.fastack = 0
                    seg.resendts = current + seg.rto
                    change = True
            if needsend:
                seg.ts = current
                seg.wnd = wnd
                seg.una = self.rcv_nxt
                seg.own, seg.peer = own, peer
                put(seg.encode())
                if seg.xmit >= self.dead_link:
                    dead = True
        if buf:
            self.output_fn(bytes(buf))

        if change:
            inflight = self.snd_nxt - self.snd_una
            self.ssthresh = max(inflight // 2, 2)
            self.cwnd = self.ssthresh + resent
            self.incr = self.cwnd * self.mss
        if lost:
            self.ssthresh = max(cwnd // 2, 2)
            self.cwnd = 1
            self.incr = self.mss
        if self.cwnd < 1:
            self.cwnd = 1
            self.incr = self.mss
        if dead:
            self.state = -1
            self.conn.on_dead_link()

    def update(self, current):
        self.current = current & 0xFFFFFFFF
        if not self.updated:
            self.updated = True
            self.ts_flush = self.current
        slap = _diff(self.current, self.ts_flush)
        if slap >= 10000 or slap < -10000:
            self.ts_flush = self.current
            slap = 0
        if slap >= 0:
            self.ts_flush += self.interval
            if _diff(self.current, self.ts_flush) >= 0:
                self.ts_flush = self.current + self.interval
            self.flush()


class Conn:
    """One reliable-UDP connection: handshake, liveness and close around
    its ARQ state. The owner polls `events()` and reads with `recv()`."""

    def __init__(self, ctx, own_id):
        self.ctx = ctx
        self.own_id = own_id
        self.remote_id = 0
        self.target_id = 0
        self.state = DEAD
        self.peer = None  # (ip text, port) datagrams go to
        self.origin = None  # (ip text, port) reported for an accepted one
        self.idle = 0
        self.connect_data = b""
        self.accept_data = None  # connect data the peer sent with its SYN
        self.released = False
        self.user = None
        self.arq = Arq(self, lambda d: ctx.output(d, self, self.peer))

    # ---- settings the relay gives published connections ------------------

    def tune_relay(self):
        """Windows 1024, stream mode, nodelay 1 at a 10 ms interval, fast
        resend after 2 acks, no congestion window."""
        self.arq.set_wndsize(1024, 1024)
        self.arq.stream = True
        self.arq.set_nodelay(1, 10, 2, 1)

    # ---- owner side ---------------------------------------------------------

    def connect(self, target, connect_data=b""):
        if self.state != DEAD:
            return -3
        if len(connect_data) > CONNECT_DATA_MAX:
            raise ValueError("connect data is at most 255 bytes")
        self.connect_data = bytes(connect_data)
        self.state = SYN_SENT
        self.target_id = target
        if self.idle % 64 == 0:
            self._send_syn()
        return 0

    def send(self, data):
        return self.arq.send(data)

    def recv(self, limit=1 << 20):
        return self.arq.recv(limit)

    def waitsnd(self):
        return self.arq.waitsnd()

    def is_dead(self):
        return self.arq.state == -1 or self.released

    def readable(self):
        return self.state == ESTABLISHED and self.arq.peeksize() > 0

    def writable(self):
        return self.state == ESTABLISHED and len(self.arq.snd_queue) < self.arq.snd_wnd

    def shutdown(self):
        """Graceful close: the tick releases the id once every queued byte
        has been acknowledged."""
        if self.released:
            return
        if self.state in (DEAD, LISTEN, SYN_SENT, SYN_RCVD) or self.arq.state == -1:
            self.ctx.release(self)
            return
        self.state = CLOSING

    def abort(self):
        self.ctx.release(self)

    # ---- messages -----------------------------------------------------------

    def _ctrl(self, cmd, dst, extra=b""):
        self.ctx.output(pack_header(dst, self.own_id, cmd, length=len(extra)) + extra, self, self.peer)

    def _send_syn(self):
        self._ctrl(SYN, self.target_id, self.connect_data)

    def _die(self):
        self.arq.state = -1
        self.state = DEAD

    def on_dead_link(self):
        if self.state == CLOSING:
            self.ctx.release(self)
        else:
            self.state = DEAD

    def input(self, sender, datagram, origin=None):
        if self.state == DEAD:
            return -1
        dst, src, cmd = unpack_header(datagram)[:3]
        if self.state == LISTEN:
            if cmd == SYN:
                self.ctx.accept_syn(self, sender, datagram, origin)
            return 0
        if self.remote_id and src != self.remote_id:
            self.ctx.reset(sender, datagram)
            return 0
        if cmd == SYNACK:
            if self.arq.state == -1 or self.state not in (SYN_SENT, ESTABLISHED):
                return -1
            if not self.remote_id:
                self.remote_id = src
            self.state = ESTABLISHED
            self.arq.xmit = 0
            self._ctrl(CACK, self.remote_id)
            return 0
        if cmd == RST:
            if self.arq.state == -1 or not self.remote_id:
                return 0
            if self.state == SYN_RCVD or self.state == CLOSING:
                self.ctx.release(self)
            else:
                self._die()
            return 0
        self.idle = 0
        if cmd == KEEPALIVE:
            if self.state == ESTABLISHED and self.arq.state != -1:
                self._ctrl(CACK, self.remote_id)
                return 0
            return -1
        if self.state == SYN_RCVD:
            self.state = ESTABLISHED
            self.arq.xmit = 0
            self.ctx.accepted.append(self)
        if cmd == CACK:
            return 0
        return self.arq.input(datagram)

    def tick(self, now_ms):
        if self.state == LISTEN or self.released:
            return
        if self.state == SYN_SENT and self.idle % 64 == 0:
            self._send_syn()
        elif self.state == SYN_RCVD and self.idle % 64 == 0:
            self._ctrl(SYNACK, self.remote_id)
        if self.state == CLOSING and not self.arq.snd_queue and not self.arq.snd_buf:
            self.ctx.release(self)
            return
        if self.state in (ESTABLISHED, CLOSING) and self.arq.state != -1:
            self.arq.update(now_ms)
            if self.released:
                return
        self.idle += 1
        if self.state in (ESTABLISHED, CLOSING) and self.idle % 256 == 0:
            self._ctrl(KEEPALIVE, self.remote_id)
        if self.idle >= 2001:
            if self.state == CLOSING:
                self.ctx.release(self)
            elif self.state == SYN_RCVD:
                self.ctx.release(self)
            else:
                self._die()


class Context:
    """Conversation ids and the connections bound to them. output(datagram,
    conn or None, (ip, port)) carries every datagram; for a reset the
    connection is None and the address is the offending sender's."""

    def __init__(self, output):
        self.output = output
        self.conns = {}  # id -> Conn
        self.slots = {}  # low half -> generation last used
        self.accepted = []  # children that became established, for the owner

    def _alloc(self):
        low = DYNAMIC_FIRST
        used = {cid & 0xFFFFFFFF for cid in self.conns}
        while low in used:
            low += 1
        if low > 0x7FFFFFFF:
            return 0
        gen = self.slots.get(low)
        gen = int.from_bytes(os.urandom(4), "big") or 1 if gen is None else (gen % 0xFFFFFFFF) + 1
        self.slots[low] = gen
        return (gen << 32) | low

    def create(self):
        cid = self._alloc()
        if not cid:
            return None
        conn = Conn(self, cid)
        self.conns[cid] = conn
        return conn

    def listen(self, cid):
        if cid in self.conns or not 0 < cid < 65536:
            return None
        conn = Conn(self, cid)
        conn.state = LISTEN
        conn.target_id = cid
        self.conns[cid] = conn
        return conn

    def release(self, conn):
        conn.released = True
        conn.state = DEAD
        self.conns.pop(conn.own_id, None)

    def reset(self, sender, datagram):
        """An RST with the offending datagram's ids swapped; never for an RST."""
        dst, src, cmd = unpack_header(datagram)[:3]
        if cmd != RST:
            self.output(pack_header(src, dst, RST), None, sender)

    def accept_syn(self, listener, sender, datagram, origin):
        for c in self.conns.values():
            if c.state == SYN_RCVD and c.target_id == listener.own_id and c.peer == sender:
                return
        child = self.create()
        if child is None:
            return
        length = unpack_header(datagram)[8]
        child.state = SYN_RCVD
        child.target_id = listener.own_id
        child.remote_id = pkt_src_conv(datagram)
        child.peer = sender
        child.origin = origin
        child.accept_data = bytes(datagram[HEADER_LEN:HEADER_LEN + min(length, CONNECT_DATA_MAX)])
        child.user = listener.user
        child._ctrl(SYNACK, child.remote_id)

    def input(self, sender, datagram, origin=None):
        """sender: (ip, port) the datagram came from. -1 short or zero
        destination, -2 no such connection (answered with an RST), else the
        connection's result."""
        if len(datagram) < HEADER_LEN:
            return -1
        dst = pkt_dst_conv(datagram)
        if dst == 0:
            return -1
        conn = self.conns.get(dst)
        if conn is None:
            self.reset(sender, datagram)
            return -2
        return conn.input(sender, datagram, origin)

    def update(self, now_ms):
        for cid in sorted(self.conns, key=lambda c: c & 0xFFFFFFFF):
            conn = self.conns.get(cid)
            if conn is not None:
                conn.tick(now_ms)
