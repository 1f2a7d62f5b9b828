#!/usr/bin/env python3
"""Stand-in registration server, relay server and public node of the overlay.

One process, one thread, three UDP sockets (plus an optional fourth on a
second address of the registration server's host, used only to send), a
JSON-lines log of every datagram, and a UNIX control socket that takes one
JSON object per line and answers with one JSON object per line.

    ovlypeer.py --client-ini config.ini --reg 198.51.100.1:16000 \
        --relay 198.51.100.1:16001 --pn 198.51.100.1:16002 \
        --second 198.51.100.2 --control /tmp/x/peer.sock --log /tmp/x/peer.log

The scramble key comes from the clients' config.ini ([secrets] scramble_key)
or from --key. Control commands: see Peer.control().
"""

import argparse
import ipaddress
import json
import os
import selectors
import signal
import socket
import struct
import sys
import time

import ovlywire as w

# The most a client reads of one datagram.
CLIENT_READ = 1792
SECRET_KEYS = {"hpwd", "encrypt_key", "Key", "PwdFactor", "PNAuthToken", "HostFwdToken"}


def hostport(text, default_port=0):
    host, sep, port = text.rpartition(":")
    if not sep:
        return text, default_port
    return host, int(port)


class Client:
    """What the registration server knows of one client (by host identity)."""

    def __init__(self, hid):
        self.hid = hid
        self.user = ""
        self.vid = 0
        self.endpoint = None
        self.tunnel_ip = 0
        self.token = 0
        self.hostname = ""
        self.logged_in = False
        self.quits = 0
        self.logins = 0

    def as_dict(self):
        return {
            "hid": self.hid,
            "user": self.user,
            "vid": self.vid,
            "endpoint": "%s:%d" % self.endpoint if self.endpoint else None,
            "tunnel_ip": w.int2ip(self.tunnel_ip) if self.tunnel_ip else None,
            "token": self.token,
            "hostname": self.hostname,
            "logged_in": self.logged_in,
            "logins": self.logins,
            "quits": self.quits,
        }


class Network:
    """One network id: its session key, versions and neighbour networks."""

    def __init__(self, vid, key_len):
        self.vid = vid
        self.session_key = os.urandom(key_len)
        self.vpc_ver = "1"
        self.info_ver = 1
        self.neip = []  # (network int, prefix, next hop int)
        self.neighbors = None  # a "neighbors" value to answer instead of the clients


class Peer:
    def __init__(self, opts):
        self.opts = opts
        self.plugin_opts = getattr(opts, "plugin_opts", {})
        self.key = opts.scramble_key
        self.sel = selectors.DefaultSelector()
        self.socks = {}
        self.running = True
        self.log_file = open(opts.log, "a", buffering=1, encoding="utf-8") if opts.log else None

        self.clients = {}  # hid -> Client
        self.networks = {}  # vid -> Network
        self.pool = ipaddress.ip_network(opts.pool)
        self.login_mode = "accept"
        self.refusal = (5, "bad user")
        self.detect_on = True
        self.vpc_ver_override = None  # None: the network's; {"value": str|None}
        self.relay_report = True
        self.counters = {"relay": {}, "reg_forward": {}, "decrypt_ok": 0, "decrypt_fail": 0,
                         "unroutable": 0, "dropped": 0, "in": {}, "out": {}}
        self.relay_map = {}  # (vid, overlay ip) -> endpoint, learned from opcode 0

        self.pn_clients = {}  # endpoint -> dict (vid bytes, HID, last keepalive keys)
        self.pn_method = opts.pn_method
        self.pn_answer = True
        self.pn_records = {"ccfg": [], "port_mapping": [], "port_mapping_del": [], "inner": []}
        self.pn_ports = {}  # rule name -> assigned public port
        self.pn_ports_fixed = {}  # (field, name) -> the port to give whenever asked
        self.pn_ccfg_ver = {}  # endpoint -> last CCfg_ver received
        # Link types 5, 6, 7 reaching the public node: type -> fn(peer, endpoint,
        # header, payload) returning None or (type, payload) to send back.
        self.inner_handlers = {}
        # Plugins' own descriptors and periodic jobs (add_reader, add_ticker).
        self.tickers = []

        self._open("reg", opts.reg)
        if opts.relay:
            self._open("relay", opts.relay)
        if opts.pn:
            self._open("pn", opts.pn)
        if opts.second:
            self._open("second", (opts.second, self.socks["reg"].getsockname()[1]))
        self.ctl = None
        if opts.control:
            if os.path.exists(opts.control):
                os.unlink(opts.control)
            self.ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.ctl.bind(opts.control)
            self.ctl.listen(8)
            self.ctl.setblocking(False)
            self.sel.register(self.ctl, selectors.EVENT_READ, ("accept", None))
        self.ctl_bufs = {}

    # ---- plumbing --------------------------------------------------------

    def _open(self, name, addr):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(addr)
        s.setblocking(False)
        self.socks[name] = s
        self.sel.register(s, selectors.EVENT_READ, ("udp", name))

    def address(self, name):
        return self.socks[name].getsockname()

    def log(self, **rec):
        rec["ts"] = round(time.time(), 3)
        if self.log_file:
            self.log_file.write(json.dumps(rec, sort_keys=True) + "\n")

    def _describe(self, data):
        """Log fields of a datagram, read from a copy."""
        out = {"len": len(data)}
        try:
            h, plain = w.open_datagram(data, self.key)
        except w.WireError as exc:
            out["error"] = str(exc)
            return out
        out.update(type=h.type, flags=data[1], vid=h.vid, src=w.int2ip(h.src), dst=w.int2ip(h.dst))
        if h.type in (w.T_CTRL, w.T_DETECT):
            try:
                out["opcode"] = w.ctrl_opcode(plain)
            except w.WireError:
                pass
        elif h.type == w.T_TEXT:
            proto, keys = w.read_text(plain, self.key)
            out["proto"] = proto
            out["keys"] = {k: ("<%d chars>" % len(v) if k in SECRET_KEYS else v)
                           for k, v in keys.items() if k != "Proto"}
        return out

    def send(self, sock_name, endpoint, data):
        self.counters["out"][sock_name] = self.counters["out"].get(sock_name, 0) + 1
        self.log(dir="out", sock=sock_name, peer="%s:%d" % endpoint, **self._describe(data))
        try:
            self.socks[sock_name].sendto(data, endpoint)
        except OSError as exc:
            self.log(dir="out", sock=sock_name, error="send: %s" % exc)

    def network(self, vid):
        net = self.networks.get(vid)
        if net is None:
            net = self.networks[vid] = Network(vid, self.opts.session_key_len)
        return net

    def client_by_ip(self, vid, ip):
        for c in self.clients.values():
            if c.vid == vid and c.tunnel_ip == ip and c.logged_in:
                return c
        return None

    def find_client(self, ref):
        """A client by hid (number or text) or "ip:port" endpoint."""
        if ref is None:
            return None
        if isinstance(ref, str) and ":" in ref:
            ep = hostport(ref)
            for c in self.clients.values():
                if c.endpoint == ep:
                    return c
            return None
        return self.clients.get(int(ref))

    # ---- main loop -------------------------------------------------------

    def add_reader(self, fileobj, fn):
        """Calls fn(peer, fileobj) from the main loop whenever fileobj is readable."""
        self.sel.register(fileobj, selectors.EVENT_READ, ("fn", fn))

    def remove_reader(self, fileobj):
        self.sel.unregister(fileobj)

    def add_ticker(self, fn):
        """Calls fn(peer, now) about every 10 ms (now: time.monotonic())."""
        self.tickers.append(fn)

    def serve(self, stop=None):
        while self.running and not (stop and stop.is_set()):
            for sk, _ in self.sel.select(timeout=0.01 if self.tickers else 0.2):
                kind, name = sk.data
                if kind == "udp":
                    self._recv(name)
                elif kind == "accept":
                    self._accept()
                elif kind == "fn":
                    name(self, sk.fileobj)
                else:
                    self._ctl_read(sk.fileobj)
            if self.tickers:
                now = time.monotonic()
                for fn in list(self.tickers):
                    fn(self, now)
        self.close()

    def close(self):
        for s in list(self.socks.values()):
            s.close()
        for s in list(self.ctl_bufs):
            s.close()
        if self.ctl:
            self.ctl.close()
            if os.path.exists(self.opts.control):
                os.unlink(self.opts.control)
        if self.log_file:
            self.log_file.close()

    def _recv(self, name):
        try:
            data, ep = self.socks[name].recvfrom(65535)
        except BlockingIOError:
            return
        except OSError as exc:
            self.log(dir="in", sock=name, error="recv: %s" % exc)
            return
        self.counters["in"][name] = self.counters["in"].get(name, 0) + 1
        self.log(dir="in", sock=name, peer="%s:%d" % ep, **self._describe(data))
        try:
            h, plain = w.open_datagram(data, self.key)
        except w.WireError:
            self.counters["dropped"] += 1
            return
        try:
            if name in ("reg", "second"):
                self.on_reg(ep, data, h, plain)
            elif name == "relay":
                self.on_relay(ep, data, h, plain)
            elif name == "pn":
                self.on_pn(ep, data, h, plain)
        except (w.WireError, ValueError, struct.error) as exc:
            self.counters["dropped"] += 1
            self.log(dir="in", sock=name, peer="%s:%d" % ep, error="handler: %s" % exc)

    # ---- registration server ---------------------------------------------

    def reply_header(self, client, vid=None):
        """Header of a message to a client: its token, network and address."""
        if vid is None:
            vid = client.vid if client else 0
        return w.Header(type=w.T_TEXT, token=client.token if client else 0, vid=vid,
                        dst=client.tunnel_ip if client else 0)

    def send_text(self, sock_name, endpoint, header, proto, pairs, plain_payload=False, plain_header=False):
        if plain_payload:
            header.byte1 |= w.F_PAYLOAD_PLAIN
        if plain_header:
            header.byte1 |= w.F_HDR_PLAIN
        self.send(sock_name, endpoint, w.build_text(header, proto, pairs, self.key))

    def on_reg(self, ep, data, h, plain):
        if h.type == w.T_TEXT:
            proto, keys = w.read_text(plain, self.key)
            handler = getattr(self, "reg_" + (proto or ""), None)
            if handler:
                handler(ep, h, keys)
        elif h.type == w.T_CTRL:
            op = w.ctrl_opcode(plain)
            if op == 6:
                self.reg_detect(ep, h, plain)
            elif op == 12:
                self.reg_neip(ep, h)
        if h.type in (w.T_DATA, w.T_DETECT):
            # Without a usable relay a client sends peer traffic here.
            self.forward("reg", data, h, plain, self.reg_endpoint_of)
        elif h.vid and h.src:
            c = self.client_by_ip(h.vid, h.src)
            if c:
                c.endpoint = ep

    def reg_endpoint_of(self, vid, ip):
        c = self.client_by_ip(vid, ip)
        return c.endpoint if c else None

    def _client_for(self, ep, keys):
        hid = int(keys.get("ovlyc_hid", "0") or 0)
        c = self.clients.get(hid)
        if c is None:
            c = self.clients[hid] = Client(hid)
        c.endpoint = ep
        return c

    def reg_VpcReq(self, ep, h, keys):
        if self.login_mode == "ignore":
            return
        c = self._client_for(ep, keys)
        c.user = keys.get("user", "")
        hdr = self.reply_header(c, vid=0)
        if self.login_mode == "refuse":
            c.logged_in = False
            self.send_text("reg", ep, hdr, "VpcReply",
                           [("err_code", self.refusal[0]), ("err_info", self.refusal[1])])
            return
        wanted = int(keys.get("vpc_id", "0") or 0) if keys.get("vpc_id", "0").isdigit() else 0
        vid = wanted or self.opts.vid
        net = self.network(vid)
        if c.vid != vid:
            c.tunnel_ip = 0
        c.vid = vid
        c.logged_in = True
        c.logins += 1
        c.token = int.from_bytes(os.urandom(4), "little")
        hdr = self.reply_header(c)
        self.send_text("reg", ep, hdr, "VpcReply", [
            ("vpc_id", vid),
            ("vpc_ver", net.vpc_ver),
            ("encrypt_key", w.wrap_session_key(keys.get("hpwd", ""), net.session_key)),
            ("feature", self.opts.feature),
            ("user_level", self.opts.user_level),
            ("must_dynamic_ip", self.opts.must_dynamic_ip),
            ("china_mainland", self.opts.china_mainland),
        ])

    def _assign_ip(self, c, want):
        used = {o.tunnel_ip for o in self.clients.values() if o is not c and o.vid == c.vid and o.logged_in}
        hosts = [int(a) for a in self.pool.hosts()]
        if want in hosts and want not in used:
            return want
        if c.tunnel_ip and c.tunnel_ip not in used:
            return c.tunnel_ip
        for a in hosts[1:]:  # the first host stays free for tests to use
            if a not in used:
                return a
        return 0

    def reg_TunIPReq(self, ep, h, keys):
        c = self._client_for(ep, keys)
        if not c.logged_in:
            return
        want = int(keys.get("want", "0") or 0) if keys.get("want", "0").isdigit() else 0
        old = c.tunnel_ip
        c.tunnel_ip = self._assign_ip(c, want)
        if c.tunnel_ip != old:
            self.network(c.vid).info_ver += 1
        self.send_text("reg", ep, self.reply_header(c), "TunIPReply",
                       [("ip", c.tunnel_ip), ("prefix", self.pool.prefixlen)])

    def reg_VpcQuit(self, ep, h, keys):
        c = self.clients.get(int(keys.get("ovlyc_hid", "0") or 0))
        if c:
            c.quits += 1
            if c.logged_in and c.tunnel_ip:
                self.network(c.vid).info_ver += 1
            c.logged_in = False

    def reg_KeepaliveC(self, ep, h, keys):
        c = self._client_for(ep, keys)
        if not c.logged_in:
            # A session this server does not know (it restarted, or the
            # client quit): a KeepaliveS without vpc_ver makes it log in anew.
            self.send_text("reg", ep, self.reply_header(c, vid=h.vid), "KeepaliveS",
                           [("vpc_info_ver", 0), ("check_token", 0)])
            return
        name = keys.get("hostname", "")
        if name != c.hostname:
            c.hostname = name
            self.network(c.vid).info_ver += 1
        self.send_keepalive_s(c)

    def send_keepalive_s(self, c, sock_name="reg"):
        net = self.network(c.vid)
        pairs = []
        ver = net.vpc_ver if self.vpc_ver_override is None else self.vpc_ver_override.get("value")
        if ver is not None:
            pairs.append(("vpc_ver", ver))
        pairs.append(("vpc_info_ver", net.info_ver))
        pairs.append(("check_token", c.token))
        if self.relay_report and "relay" in self.socks:
            rip, rport = self.opts.relay_public or self.address("relay")
            pairs += [("ovlyr_ip", rip), ("ovlyr_port", rport)]
        else:
            pairs += [("ovlyr_ip", "0.0.0.0"), ("ovlyr_port", 0)]
        self.send_text(sock_name, c.endpoint, self.reply_header(c), "KeepaliveS", pairs)

    def reg_VerReq(self, ep, h, keys):
        c = self.find_client("%s:%d" % ep)
        self.send_text("reg", ep, self.reply_header(c, vid=h.vid), "VerReply",
                       [("last_ovlyc_ver", self.opts.last_ver), ("notice", self.opts.notice)])

    def reg_GetPnReq(self, ep, h, keys):
        c = self.find_client("%s:%d" % ep)
        nodes = self.opts.pn_list or (["%s:%d" % (self.opts.pn_public or self.address("pn"))] if "pn" in self.socks else [])
        self.send_text("reg", ep, self.reply_header(c, vid=h.vid), "GetPnReply", [("pn", ";".join(nodes))])

    def reg_NeighborReq(self, ep, h, keys):
        c = self.find_client("%s:%d" % ep)
        vid = c.vid if c else h.vid
        entries = []
        for o in self.clients.values():
            if o is c or o.vid != vid or not o.logged_in or not o.tunnel_ip:
                continue
            entries.append("%s,%s,%s" % (w.int2ip(o.tunnel_ip), o.hostname, o.endpoint[0] if o.endpoint else "0.0.0.0"))
        net = self.network(vid)
        listed = ";".join(entries) if net.neighbors is None else net.neighbors
        header = self.reply_header(c, vid=vid)
        # A client reads at most CLIENT_READ bytes of a datagram and every
        # NeighborReply replaces its whole list, so the reply keeps the whole
        # entries that fit instead of leaving the client a cut one.
        room = CLIENT_READ - header.length - 1
        while len(w.format_text("NeighborReply", [("vpc_info_ver", net.info_ver), ("neighbors", listed)])) > room:
            listed = listed.rpartition(";")[0]
        self.send_text("reg", ep, header, "NeighborReply",
                       [("vpc_info_ver", net.info_ver), ("neighbors", listed)])

    def reg_detect(self, ep, h, plain):
        """Opcode 6: tell the requester the peer's endpoint (opcode 7) and
        the peer the requester's, so both start a detection."""
        if not self.detect_on or len(plain) < 36:
            return
        target = struct.unpack_from(">I", plain, 32)[0]
        me = self.client_by_ip(h.vid, h.src)
        other = self.client_by_ip(h.vid, target)
        if not me or not other or not other.endpoint:
            return
        me.endpoint = ep
        self.send_op7(me, other)
        self.send_op7(other, me)

    def send_op7(self, to, about, sock_name="reg", endpoint=None):
        ip, port = endpoint or about.endpoint
        hdr = w.Header(type=w.T_CTRL, token=to.token, vid=to.vid, dst=to.tunnel_ip)
        self.send(sock_name, to.endpoint, w.build_ctrl(hdr, 7, {
            26: struct.pack(">H", port), 28: struct.pack(">I", w.ip2int(ip)),
            32: struct.pack(">I", about.tunnel_ip)}, self.key, 36))

    def reg_neip(self, ep, h):
        c = self.client_by_ip(h.vid, h.src) or self.find_client("%s:%d" % ep)
        if not c:
            return
        net = self.network(c.vid)
        self.send_op13(c, net.info_ver, net.neip)

    def send_op13(self, c, version, entries, count=None, sock_name="reg"):
        body = b"".join(struct.pack(">IB3xI", n, p, hop) for n, p, hop in entries)
        hdr = w.Header(type=w.T_CTRL, token=c.token, vid=c.vid, dst=c.tunnel_ip)
        fields = {26: struct.pack(">H", len(entries) if count is None else count),
                  28: struct.pack(">I", version), 32: body}
        self.send(sock_name, c.endpoint, w.build_ctrl(hdr, 13, fields, self.key, 32 + len(body)))

    # ---- relay -------------------------------------------------------------

    def on_relay(self, ep, data, h, plain):
        if h.type == w.T_CTRL and w.ctrl_opcode(plain) == 0:
            if h.vid and h.src:
                self.relay_map[(h.vid, h.src)] = ep
            return
        if h.type in (w.T_DATA, w.T_DETECT):
            self.forward("relay", data, h, plain, lambda vid, ip: self.relay_map.get((vid, ip)))

    def forward(self, sock_name, data, h, plain, lookup):
        """Types 0 and 2: unchanged to the destination's endpoint in the same
        network, with 0x10 set so the receiver does not learn the relay."""
        dest = lookup(h.vid, h.dst)
        table = self.counters["relay" if sock_name == "relay" else "reg_forward"]
        if dest is None:
            self.counters["unroutable"] += 1
            return
        if h.type == w.T_DATA:
            self._decrypt_check(h, plain)
        direction = "%s>%s" % (w.int2ip(h.src), w.int2ip(h.dst))
        table[direction] = table.get(direction, 0) + 1
        out = bytearray(data)
        out[1] |= w.F_NO_LEARN
        self.send(sock_name, dest, bytes(out))

    def _decrypt_check(self, h, plain):
        hlen = h.length
        payload = bytes(plain[hlen:])
        ok = False
        try:
            if not plain[1] & w.F_PAYLOAD_PLAIN:
                net = self.networks.get(h.vid)
                if net is None:
                    raise w.WireError("unknown network")
                payload = w.aes_decrypt(w.session_key32(net.session_key), w.session_iv(plain), payload)
            ok = w.ipv4_well_formed(payload)
        except w.WireError:
            ok = False
        self.counters["decrypt_ok" if ok else "decrypt_fail"] += 1

    # ---- public node -------------------------------------------------------

    def pn_header(self, pc, type_):
        return w.Header(type=type_, token=0, vid=int.from_bytes(pc["vid_bytes"], "big"),
                        dst=pc["src"], src=w.ip2int(self.opts.pn_overlay))

    def on_pn(self, ep, data, h, plain):
        if h.type == w.T_TEXT:
            proto, keys = w.read_text(plain, self.key)
            if proto == "KeepaliveC":
                pc = self.pn_clients.setdefault(ep, {})
                pc.update(vid_bytes=bytes(plain[12:16]), src=h.src, keys=keys)
                if self.pn_answer:
                    self.send_updata_pn(ep)
            elif proto == "UpdateCCfg":
                self.pn_records["ccfg"].append(dict(keys, _from="%s:%d" % ep))
                try:
                    self.pn_ccfg_ver[ep] = int(keys.get("CCfg_ver", "0"))
                except ValueError:
                    self.pn_ccfg_ver[ep] = 0
            elif proto == "PortMappingReq":
                self.pn_records["port_mapping"].append(dict(keys, _from="%s:%d" % ep))
                self.reply_port_mapping(ep, h, keys)
            elif proto == "PortMappingDel":
                self.pn_records["port_mapping_del"].append(dict(keys, _from="%s:%d" % ep))
            return
        if h.type in (w.T_KCP, w.T_INNER, w.T_URELAY):
            payload = self.pn_open(ep, h, plain)
            self.pn_records["inner"].append({"type": h.type, "len": len(payload), "from": "%s:%d" % ep})
            fn = self.inner_handlers.get(h.type)
            if fn:
                answer = fn(self, ep, h, payload)
                if answer:
                    self.pn_send(ep, answer[0], answer[1])

    def send_updata_pn(self, ep):
        pc = self.pn_clients[ep]
        o = self.opts
        self.send_text("pn", ep, self.pn_header(pc, w.T_TEXT), "UpdataPn", [
            ("PnLevel", o.pn_level), ("DomainName", o.pn_domain), ("Name", o.pn_name),
            ("Pos", o.pn_pos), ("Bandwidth", o.pn_bandwidth), ("Key", o.pn_key),
            ("CCfg_ver", self.pn_ccfg_ver.get(ep, 0)), ("UtpEncryptMethod", self.pn_method),
            ("CN", o.pn_cn), ("DataLimit", o.pn_data_limit)])

    def pn_port(self, field, name):
        """The public port of a rule ("Rules" or "UdpRules", name), given
        out in order of first request."""
        tag = (field, name)
        if tag in self.pn_ports_fixed:
            return self.pn_ports_fixed[tag]
        if tag not in self.pn_ports:
            self.pn_ports[tag] = self.opts.pn_port_base + len(self.pn_ports)
        return self.pn_ports[tag]

    def reply_port_mapping(self, ep, h, keys):
        pairs = []
        for field in ("Rules", "UdpRules"):
            items = []
            for entry in filter(None, keys.get(field, "").split(",")):
                parts = entry.split(":")
                if len(parts) < 2:
                    continue
                items.append("%s:%d" % (parts[1], self.pn_port(field, parts[1])))
            if items:
                pairs.append((field, ",".join(items)))
        pc = self.pn_clients.get(ep, {"vid_bytes": plain_vid(h), "src": h.src})
        self.send_text("pn", ep, self.pn_header(pc, w.T_TEXT), "PortMappingReply", pairs)

    def _node_key(self, vid_bytes):
        return w.node_key(self.opts.pn_key, vid_bytes)

    def pn_open(self, ep, h, plain):
        """Payload of a type 5/6/7 datagram with the node's method undone."""
        payload = bytes(plain[h.length:])
        if plain[1] & w.F_PAYLOAD_PLAIN:
            return payload
        if h.type != w.T_INNER or self.pn_method == 1:
            return w.aes_decrypt(self._node_key(plain[12:16]), w.node_iv(plain), payload)
        if self.pn_method == 2:
            return w.block_unscramble(payload, w.salt_value(plain), w.block_key(plain))
        return payload

    def pn_send(self, ep, type_, payload, dst=None, option=b"", src=None):
        """Sends a type 5/6/7 (or 0) datagram to a client, protected with
        the node's method. dst and src replace the address words (type 7
        carries its relay fields there)."""
        pc = self.pn_clients.get(ep)
        if pc is None:
            raise ValueError("no public-node client at %s:%d" % ep)
        h = self.pn_header(pc, type_)
        if dst is not None:
            h.dst = dst
        if src is not None:
            h.src = src
        if option:
            h.option = option
            h.byte1 = 6 + len(option) // 4
        if type_ == w.T_INNER and self.pn_method != 1:
            if self.pn_method == 2:
                plain = h.pack()
                payload = w.block_scramble(payload, w.salt_value(plain), w.block_key(plain))
            else:
                h.byte1 |= w.F_PAYLOAD_PLAIN
        else:
            plain = h.pack()
            payload = w.aes_encrypt(self._node_key(plain[12:16]), w.node_iv(plain), payload)
        self.send("pn", ep, w.build(h, payload, self.key))

    # ---- control socket ------------------------------------------------------

    def _accept(self):
        try:
            conn, _ = self.ctl.accept()
        except BlockingIOError:
            return
        conn.setblocking(False)
        self.ctl_bufs[conn] = b""
        self.sel.register(conn, selectors.EVENT_READ, ("ctl", None))

    def _ctl_read(self, conn):
        try:
            chunk = conn.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.sel.unregister(conn)
            conn.close()
            del self.ctl_bufs[conn]
            return
        buf = self.ctl_bufs[conn] + chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            try:
                req = json.loads(line)
                res = self.control(req)
            except Exception as exc:  # a bad request must not end the peer
                res = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
            conn.setblocking(True)
            conn.sendall(json.dumps(res).encode() + b"\n")
            conn.setblocking(False)
        self.ctl_bufs[conn] = buf

    def _target(self, req):
        c = self.find_client(req.get("to"))
        if c is None:
            raise ValueError("no such client: %r" % req.get("to"))
        return c

    def control(self, req):
        """One control request (a dict with "cmd") -> reply dict.

        ping; addresses; clients; counters; pn (records of the public node);
        login {mode: accept|refuse|ignore, err_code, err_info};
        detect {on}; relay_report {on}; pn_answer {on}; pn_method {method};
        pn_port {field: Rules|UdpRules, name, port} (the public port every
            later PortMappingReply gives that rule);
        vpc_ver {value: text|null}  (KeepaliveS with another or no vpc_ver;
            {"reset": true} returns to the network's own);
        renegotiate {to?}; keepalive_s {to, from?};
        op7 {to, about?, ip, port, overlay, from?};
        op13 {to, version?, count?, entries: [[net, prefix, hop], ...], from?};
        neip {vid?, entries} (the network's list, raises its version);
        neighbors {vid?, value: text|null} ("NeighborReply" answers this
            "neighbors" value instead of the logged-in clients; null returns
            to them; raises the version);
        op1026 {to, target_ip, target_port, extra_hex?, from?};
        text {to, proto, keys: [[k, v], ...], from?, plain_payload?, plain_header?};
        raw {to (client or "ip:port"), hex, from?};
        pn_send {to: "ip:port", type, hex, dst?};
        stop.
        "from" names the sending socket: reg (default), second, relay, pn.
        """
        cmd = req.get("cmd")
        src = req.get("from", "reg")
        if cmd == "ping":
            return {"ok": True}
        if cmd == "addresses":
            return {"ok": True, **{n: "%s:%d" % s.getsockname() for n, s in self.socks.items()}}
        if cmd == "clients":
            return {"ok": True, "clients": [c.as_dict() for c in self.clients.values()]}
        if cmd == "counters":
            return {"ok": True, **self.counters}
        if cmd == "pn":
            return {"ok": True, **self.pn_records,
                    "clients": ["%s:%d" % ep for ep in self.pn_clients]}
        if cmd == "pn_port":
            if req.get("field") not in ("Rules", "UdpRules"):
                raise ValueError("field must be Rules or UdpRules")
            self.pn_ports_fixed[(req["field"], str(req["name"]))] = int(req["port"])
            return {"ok": True}
        if cmd == "login":
            if req.get("mode") not in ("accept", "refuse", "ignore"):
                raise ValueError("mode must be accept, refuse or ignore")
            self.login_mode = req["mode"]
            self.refusal = (req.get("err_code", 5), req.get("err_info", "bad user"))
            return {"ok": True}
        if cmd in ("detect", "relay_report", "pn_answer"):
            setattr(self, {"detect": "detect_on", "relay_report": "relay_report",
                           "pn_answer": "pn_answer"}[cmd], bool(req.get("on")))
            return {"ok": True}
        if cmd == "pn_method":
            self.pn_method = int(req["method"])
            return {"ok": True}
        if cmd == "vpc_ver":
            self.vpc_ver_override = None if req.get("reset") else {"value": req.get("value")}
            return {"ok": True}
        if cmd == "renegotiate":
            targets = [self._target(req)] if "to" in req else [c for c in self.clients.values() if c.logged_in]
            for c in targets:
                self.send_text(src, c.endpoint, self.reply_header(c), "Renegotiate", [])
            return {"ok": True, "sent": len(targets)}
        if cmd == "keepalive_s":
            self.send_keepalive_s(self._target(req), src)
            return {"ok": True}
        if cmd == "op7":
            c = self._target(req)
            about = Client(0)
            about.tunnel_ip = w.ip2int(req["overlay"])
            self.send_op7(c, about, src, (req["ip"], int(req["port"])))
            return {"ok": True}
        if cmd == "op13":
            c = self._target(req)
            entries = [(w.ip2int(n), int(p), w.ip2int(hop)) for n, p, hop in req.get("entries", [])]
            self.send_op13(c, int(req.get("version", self.network(c.vid).info_ver)), entries,
                           req.get("count"), src)
            return {"ok": True}
        if cmd == "neighbors":
            net = self.network(int(req.get("vid", self.opts.vid)))
            net.neighbors = req.get("value")
            net.info_ver += 1
            return {"ok": True, "version": net.info_ver}
        if cmd == "neip":
            net = self.network(int(req.get("vid", self.opts.vid)))
            net.neip = [(w.ip2int(n), int(p), w.ip2int(hop)) for n, p, hop in req.get("entries", [])]
            net.info_ver += 1
            return {"ok": True, "version": net.info_ver}
        if cmd == "op1026":
            c = self._target(req)
            hdr = w.Header(type=w.T_CTRL, token=c.token, vid=c.vid, dst=c.tunnel_ip)
            extra = bytes.fromhex(req.get("extra_hex", ""))
            self.send(src, c.endpoint, w.build_ctrl(hdr, 1026, {
                26: struct.pack(">H", int(req["target_port"])),
                28: struct.pack(">I", w.ip2int(req["target_ip"])), 32: extra}, self.key, 32 + len(extra)))
            return {"ok": True}
        if cmd == "text":
            c = self._target(req)
            self.send_text(src, c.endpoint, self.reply_header(c), req["proto"],
                           [tuple(kv) for kv in req.get("keys", [])],
                           req.get("plain_payload", False), req.get("plain_header", False))
            return {"ok": True}
        if cmd == "raw":
            to = req["to"]
            c = self.find_client(to)
            ep = c.endpoint if c else hostport(to)
            self.send(src, ep, bytes.fromhex(req["hex"]))
            return {"ok": True}
        if cmd == "pn_send":
            dst = w.ip2int(req["dst"]) if "dst" in req else None
            self.pn_send(hostport(req["to"]), int(req["type"]), bytes.fromhex(req["hex"]), dst)
            return {"ok": True}
        if cmd == "stop":
            self.running = False
            return {"ok": True}
        raise ValueError("unknown command %r" % cmd)


def plain_vid(h):
    return struct.pack(">I", h.vid)


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--key", help="scramble key, 26 hex digits")
    g.add_argument("--client-ini", help="a client's config.ini holding [secrets] scramble_key")
    p.add_argument("--reg", default="0.0.0.0:16000", help="registration server address:port")
    p.add_argument("--relay", help="relay server address:port")
    p.add_argument("--pn", help="public node address:port")
    p.add_argument("--second", help="a second local address to send from")
    p.add_argument("--relay-public", help="relay address:port announced in KeepaliveS")
    p.add_argument("--pn-public", help="public node address:port announced in GetPnReply")
    p.add_argument("--pn-list", action="append", help="announce this address:port instead (repeatable)")
    p.add_argument("--control", help="UNIX control socket path")
    p.add_argument("--log", help="JSON-lines datagram log")
    p.add_argument("--vid", type=int, default=1234567, help="network id when the client asks for none")
    p.add_argument("--pool", default="203.0.113.0/24", help="tunnel address pool")
    p.add_argument("--session-key-len", type=int, default=16, choices=range(16, 32))
    p.add_argument("--feature", type=int, default=8)
    p.add_argument("--user-level", type=int, default=3)
    p.add_argument("--must-dynamic-ip", type=int, default=0)
    p.add_argument("--china-mainland", type=int, default=0)
    p.add_argument("--last-ver", default="1.0.0")
    p.add_argument("--notice", default="")
    p.add_argument("--pn-overlay", default="100.71.0.1")
    p.add_argument("--pn-key", default=os.urandom(32).hex())
    p.add_argument("--pn-method", type=int, default=1)
    p.add_argument("--pn-name", default="pn-test")
    p.add_argument("--pn-pos", default="lab")
    p.add_argument("--pn-domain", default="pn.ovly.test")
    p.add_argument("--pn-level", type=int, default=0)
    p.add_argument("--pn-bandwidth", type=int, default=100)
    p.add_argument("--pn-cn", type=int, default=0)
    p.add_argument("--pn-data-limit", type=int, default=0)
    p.add_argument("--pn-port-base", type=int, default=30000)
    p.add_argument("--plugin", action="append", help="a Python file whose install(peer) adds handlers")
    p.add_argument("--plugin-opt", action="append", default=[], metavar="KEY=VALUE",
                   help="a setting for the plugins, in peer.plugin_opts (repeatable)")
    o = p.parse_args(argv)
    if o.key:
        o.scramble_key = w.parse_key(o.key)
    else:
        o.scramble_key, _ = w.read_client_ini(o.client_ini)
    if not ipaddress.ip_address(o.pn_overlay) in w.PN_RANGE:
        p.error("--pn-overlay must lie in %s" % w.PN_RANGE)
    if len(o.pn_key) != 64:
        p.error("--pn-key must be 64 hex digits")
    bytes.fromhex(o.pn_key)
    o.reg = hostport(o.reg, 16000)
    o.relay = hostport(o.relay) if o.relay else None
    o.pn = hostport(o.pn) if o.pn else None
    o.relay_public = hostport(o.relay_public) if o.relay_public else None
    o.pn_public = hostport(o.pn_public) if o.pn_public else None
    o.plugin_opts = {}
    for kv in o.plugin_opt:
        k, sep, v = kv.partition("=")
        if not sep or not k:
            p.error("--plugin-opt takes KEY=VALUE, not %r" % kv)
        o.plugin_opts[k] = v
    return o


def load_plugins(peer, paths):
    """Each file's install(peer) adds handlers (inner_handlers, or methods)."""
    import importlib.util

    for i, path in enumerate(paths or []):
        spec = importlib.util.spec_from_file_location("ovlypeer_plugin%d" % i, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        mod.install(peer)


def main(argv=None):
    opts = options(argv)
    peer = Peer(opts)
    load_plugins(peer, opts.plugin)
    signal.signal(signal.SIGTERM, lambda *_: setattr(peer, "running", False))
    signal.signal(signal.SIGINT, lambda *_: setattr(peer, "running", False))
    peer.log(event="ready", **{n: "%s:%d" % s.getsockname() for n, s in peer.socks.items()})
    peer.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
