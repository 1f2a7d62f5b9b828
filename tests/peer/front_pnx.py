"""Outside users of published services, for the stand-in public node.

Loaded with `ovlypeer.py --plugin front_pnx.py`. Two fronts carry what
outside users send to the logged-in client and bring its answers back:

- A TUN device (default "pnx") in the peer's own network namespace. Kernel
  TCP and UDP that a program of that namespace sends to an address routed
  into the device (default 203.0.113.200) travel to the client as link
  type 6, the selector in the first byte of the destination word: 3 when
  the TCP destination port is a public port the node gave one of the
  client's TCP rules, else the host-forwarding selector (0-2). Type-6
  answers from the client are written back into the device, where the
  kernel hands them to the waiting socket.
- UDP fronts: one UDP socket per public port the node gave a UDP rule (and
  any opened with the "udp_front" control command). A datagram arriving at
  one goes to the client as link type 7: bytes 16-19 and 20-21 name the
  local destination (the rule's target), 22-23 hold the public port, and a
  first-sender option names the user. The client's type-7 answers name the
  user in 16-21 and the public port in 22-23, and leave through that port's
  socket towards the user.

Settings (--plugin-opt KEY=VALUE): pnx (device name, "" for none),
pnx_addr (the device's own address, the outside user's source; default
203.0.113.1), pnx_route (comma-separated destinations routed into the
device; default 203.0.113.200/32), pnx_mtu (default 1380), pnx_selector
(host-forwarding selector, default 0), udp_front (address the UDP fronts
listen on; default the public node's address).

Control commands: pnx {selector?: 0-255 or null} (every TCP and UDP packet
then carries that selector; null returns to the automatic choice), answers
the counters and fronts; udp_front {port, target: "ip:port", to?: "ip:port"}
opens a front whose datagrams name that target (rule or not).
"""

import fcntl
import ipaddress
import os
import socket
import struct
import subprocess

import ovlywire as w

# <linux/if_tun.h>: _IOW('T', 202, int) on the build hosts the peer runs on.
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
IPPROTO_TCP = 6
IPPROTO_UDP = 17
SELECTOR_TCP_RULE = 3


def _hostport(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise ValueError("want address:port, not %r" % text)
    return host, int(port)


class Front:
    def __init__(self, peer):
        self.peer = peer
        opts = peer.plugin_opts
        self.counters = {"tun_in": 0, "tun_out": 0, "udp_in": 0, "udp_out": 0, "dropped": {}}
        self.forced_selector = None
        self.hostfwd_selector = int(opts.get("pnx_selector", "0"))
        if not 0 <= self.hostfwd_selector <= 2:
            raise ValueError("pnx_selector must be 0, 1 or 2")
        self.tcp_rules = {}  # public port -> client endpoint that owns the rule
        self.fronts = {}  # public port -> {"sock", "target", "client"}
        self.front_host = opts.get("udp_front") or (peer.address("pn")[0] if "pn" in peer.socks else "0.0.0.0")
        self.tun = None
        name = opts.get("pnx", "pnx")
        if name:
            routes = [r for r in opts.get("pnx_route", "203.0.113.200/32").split(",") if r]
            self._open_tun(name, opts.get("pnx_addr", "203.0.113.1"), routes, int(opts.get("pnx_mtu", "1380")))

        peer.inner_handlers[w.T_INNER] = self.from_client_inner
        peer.inner_handlers[w.T_URELAY] = self.from_client_relay
        self._reply_port_mapping = peer.reply_port_mapping
        peer.reply_port_mapping = self.on_port_mapping
        self._control = peer.control
        peer.control = self.control
        self._close = peer.close
        peer.close = self.close

    def close(self):
        for f in self.fronts.values():
            f["sock"].close()
        self.fronts.clear()
        if self.tun is not None:
            os.close(self.tun)
            self.tun = None
        self._close()

    def drop(self, why):
        d = self.counters["dropped"]
        d[why] = d.get(why, 0) + 1
        self.peer.log(event="front_drop", reason=why)

    def client(self, preferred=None):
        """The public-node client to carry a user's traffic: the given one
        while it is known, else the one that sent the latest keepalive."""
        if preferred in self.peer.pn_clients:
            return preferred
        eps = list(self.peer.pn_clients)
        return eps[-1] if eps else None

    # ---- TUN -------------------------------------------------------------

    def _open_tun(self, name, addr, routes, mtu):
        ipaddress.IPv4Address(addr)
        for r in routes:
            ipaddress.IPv4Network(r)
        fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
        try:
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
            ip = ["ip"]
            subprocess.run(ip + ["addr", "add", addr + "/32", "dev", name], check=True)
            subprocess.run(ip + ["link", "set", name, "mtu", str(mtu), "up"], check=True)
            for r in routes:
                subprocess.run(ip + ["route", "add", r, "dev", name, "src", addr], check=True)
        except (OSError, subprocess.CalledProcessError):
            os.close(fd)
            raise
        self.tun = fd
        self.peer.add_reader(fd, self.from_tun)

    def selector_for(self, pkt):
        if self.forced_selector is not None:
            return self.forced_selector, self.client()
        ihl = (pkt[0] & 0x0F) * 4
        if pkt[9] == IPPROTO_TCP and len(pkt) >= ihl + 4:
            dport = struct.unpack_from(">H", pkt, ihl + 2)[0]
            if dport in self.tcp_rules:
                return SELECTOR_TCP_RULE, self.client(self.tcp_rules[dport])
        return self.hostfwd_selector, self.client()

    def from_tun(self, peer, fd):
        while True:
            try:
                pkt = os.read(fd, 65535)
            except BlockingIOError:
                return
            # The kernel also sends IPv6 solicitations and ICMP; only IPv4
            # TCP and UDP are what a public node forwards.
            if len(pkt) < 20 or pkt[0] >> 4 != 4 or pkt[9] not in (IPPROTO_TCP, IPPROTO_UDP):
                continue
            selector, ep = self.selector_for(pkt)
            if ep is None:
                self.drop("no client")
                continue
            try:
                peer.pn_send(ep, w.T_INNER, pkt, dst=selector << 24)
            except ValueError:
                self.drop("no client")
                continue
            self.counters["tun_in"] += 1

    def from_client_inner(self, peer, ep, h, payload):
        if self.tun is None:
            self.drop("no tun")
            return None
        if not w.ipv4_well_formed(payload):
            self.drop("inner not ipv4")
            return None
        try:
            os.write(self.tun, payload)
        except OSError as exc:
            self.drop("tun write: %s" % exc.strerror)
            return None
        self.counters["tun_out"] += 1
        return None

    # ---- UDP fronts --------------------------------------------------------

    def open_front(self, port, target, client):
        """The front on that port (0: a free one), now for target and
        client; returns its port."""
        f = self.fronts.get(port) if port else None
        if f is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((self.front_host, port))
            s.setblocking(False)
            port = s.getsockname()[1]
            f = self.fronts[port] = {"sock": s}
            self.peer.add_reader(s, self.from_user)
        f["target"] = target
        f["client"] = client
        return port

    def on_port_mapping(self, ep, h, keys):
        # The fronts open before the reply leaves, so a user may send as
        # soon as the client knows its public port.
        for field in ("Rules", "UdpRules"):
            for entry in filter(None, keys.get(field, "").split(",")):
                parts = entry.split(":")
                if len(parts) != 4:
                    continue
                port = self.peer.pn_port(field, parts[1])
                if field == "Rules":
                    self.tcp_rules[port] = ep
                else:
                    try:
                        self.open_front(port, (parts[2], int(parts[3])), ep)
                    except (OSError, ValueError) as exc:
                        self.drop("front for port %d: %s" % (port, exc))
        self._reply_port_mapping(ep, h, keys)

    def from_user(self, peer, sock):
        port = sock.getsockname()[1]
        f = self.fronts.get(port)
        while f:
            try:
                data, (uaddr, uport) = sock.recvfrom(65535)
            except BlockingIOError:
                return
            ep = self.client(f["client"])
            if ep is None:
                self.drop("no client")
                continue
            taddr, tport = f["target"]
            option = struct.pack(">BBHI", 0, 8, uport, w.ip2int(uaddr))
            try:
                peer.pn_send(ep, w.T_URELAY, data, dst=w.ip2int(taddr), src=(tport << 16) | port, option=option)
            except ValueError:
                self.drop("no client")
                continue
            self.counters["udp_in"] += 1

    def from_client_relay(self, peer, ep, h, payload):
        uaddr = w.int2ip(h.dst)
        uport, port = h.src >> 16, h.src & 0xFFFF
        f = self.fronts.get(port)
        if f is None:
            self.drop("type 7 for no front")
            return None
        try:
            f["sock"].sendto(payload, (uaddr, uport))
        except OSError as exc:
            self.drop("front send: %s" % exc.strerror)
            return None
        self.counters["udp_out"] += 1
        return None

    # ---- control -------------------------------------------------------------

    def control(self, req):
        cmd = req.get("cmd")
        if cmd == "pnx":
            if "selector" in req:
                sel = req["selector"]
                if sel is not None and not 0 <= int(sel) <= 255:
                    raise ValueError("selector must be 0-255 or null")
                self.forced_selector = None if sel is None else int(sel)
            return {"ok": True, **self.counters, "tun": self.tun is not None,
                    "tcp_rules": sorted(self.tcp_rules),
                    "fronts": {str(p): "%s:%d" % f["target"] for p, f in self.fronts.items()}}
        if cmd == "udp_front":
            port = int(req["port"])
            taddr, tport = _hostport(req["target"])
            ipaddress.IPv4Address(taddr)
            to = _hostport(req["to"]) if "to" in req else None
            return {"ok": True, "port": self.open_front(port, (taddr, tport), to)}
        return self._control(req)


def install(peer):
    peer.front_pnx = Front(peer)
