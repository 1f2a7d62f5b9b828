// The user-space TCP stack as a host behind a TUN device, for the tests that
// talk to it with the kernel's own TCP (curl, socat). Run it inside a network
// namespace made for the test: it creates "tun0" with 203.0.113.1/24 for the
// kernel and answers as 203.0.113.2 itself.
//
//   utcp_tun_peer [--mss N] [--seconds N] [--http PORT] [--sink PORT]
//                 [--source PORT BYTES] [--connect PORT BYTES] [--rst-probe]
//
// --http PORT          answers each request with a small page, then closes
// --sink PORT          reads each connection to its end: "sink BYTES SHA256"
// --source PORT BYTES  sends BYTES of a fixed pattern, then closes:
//                      "source BYTES SHA256" once all is queued
// --connect PORT BYTES connects to 203.0.113.1:PORT and sends as --source
// --rst-probe          a sink connection, 64 KiB in, is fed a reset below
//                      the window and one inside it off rcv_nxt
// It prints "ready" once the device is up, one line per SYN it sees
// ("syn 0x.. to port N"), per SYN-ACK or reset the stack sends ("synack
// 0x.. from port N", "rst 0x.. from port N"), in the order they pass, and per
// finished connection, and exits after --seconds (default 60) or on SIGTERM.
#include "tests/common/tun_pump.h"
#include "transport/utcp_internal.h"

#include "sys/ip46_utl.h"

#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void _on_term(int) { g_stop = 1; }

struct Options {
    uint16_t mss = 0;
    int seconds = 60;
    uint16_t http = 0, sink = 0, source = 0, connect = 0;
    uint64_t source_bytes = 0, connect_bytes = 0;
    bool rst_probe = false;
};
Options g_opt;
UtcpTunPump g_pump;
int g_failures = 0;

// The byte at position i of what --source and --connect send.
uint8_t _pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

std::string _hex(const uint8_t *d, unsigned n)
{
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

enum Role { kHttp, kSink, kSource };

struct Conn {
    Role role;
    EVP_MD_CTX *md = nullptr;
    uint64_t bytes = 0;  // received (sink), queued (source)
    uint64_t total = 0;  // to send
    std::string request;
    bool probed = false;
    bool done = false;
};

std::map<UtcpHandle *, Conn> g_conns;
UtcpHandle *g_probe = nullptr;
std::vector<UtcpHandle *> g_listeners;

void _finish(UtcpHandle *h, Conn &c, const char *what)
{
    if (c.done) return;
    c.done = true;
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(c.md, d, &n);
    printf("%s %llu %s\n", what, static_cast<unsigned long long>(c.bytes), _hex(d, n).c_str());
    EVP_MD_CTX_free(c.md);
    c.md = nullptr;
    UTCP_Close(h);
}

// Feeds the stack two crafted resets from the kernel's side of this
// connection and says whether it stayed up and what it answered.
void _rst_probe(UtcpHandle *h)
{
    struct Probe {
        const char *name;
        uint32_t seq;
    } probes[] = {{"rst-below", h->rcv_nxt - 1000}, {"rst-inwindow", h->rcv_nxt + 1}};
    for (const Probe &p : probes) {
        uint8_t pkt[40];
        uint32_t src, dst;
        std::memcpy(&src, h->peer_addr, 4);
        std::memcpy(&dst, h->local_addr, 4);
        IP46_BuildIPv4Header(pkt, 6, src, dst, 40);
        TCP_BuildHeader(pkt + 20, src, dst, h->peer_port, h->local_port, UTCP_RST, htonl(p.seq), 0);
        uint64_t before = g_pump.packets_out;
        uint32_t rcv_nxt = h->rcv_nxt;
        UTCP_Input(&g_pump.s, pkt, sizeof pkt, nullptr, 0, 0);
        printf("%s: %s, replies %llu, rcv_nxt %s\n", p.name, h->state == UTCP_ESTABLISHED ? "up" : "down",
               static_cast<unsigned long long>(g_pump.packets_out - before), h->rcv_nxt == rcv_nxt ? "kept" : "moved");
    }
}

void _pump_out(UtcpHandle *h, Conn &c)
{
    static uint8_t chunk[16384];
    while (c.bytes < c.total) {
        uint64_t left = c.total - c.bytes;
        uint32_t n = left < sizeof chunk ? static_cast<uint32_t>(left) : sizeof chunk;
        for (uint32_t i = 0; i < n; i++) chunk[i] = _pattern(c.bytes + i);
        int rc = UTCP_SendEx(h, chunk, n);
        if (rc < 0) return;  // full: the next writable event goes on
        EVP_DigestUpdate(c.md, chunk, n);
        c.bytes += n;
    }
    _finish(h, c, "source");
}

void _on_conn(UtcpHandle *h, int ev, int cause, void **)
{
    auto it = g_conns.find(h);
    if (it == g_conns.end()) return;
    Conn &c = it->second;
    if (c.done) return;
    if (ev & UTCP_READABLE) {
        char buf[8192];
        int n;
        while ((n = UTCP_RecvEx(h, buf, sizeof buf)) > 0) {
            if (c.role == kSink) {
                EVP_DigestUpdate(c.md, buf, static_cast<size_t>(n));
                c.bytes += static_cast<uint64_t>(n);
                if (g_opt.rst_probe && !c.probed && c.bytes >= 65536) {
                    // Input fed from inside this callback would wait until
                    // the stack is done with the current packet.
                    c.probed = true;
                    g_probe = h;
                }
            } else if (c.role == kHttp) {
                c.request.append(buf, static_cast<size_t>(n));
            }
        }
        if (c.role == kHttp && c.request.find("\r\n\r\n") != std::string::npos) {
            static const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
                "hello, world\n";
            UTCP_SendEx(h, reply, sizeof reply - 1);
            c.done = true;
            UTCP_Close(h);
            return;
        }
    }
    if ((ev & UTCP_WRITABLE) && c.role == kSource) _pump_out(h, c);
    if (ev & UTCP_ERROR) {
        if (h->state == UTCP_CLOSEWAIT && c.role == kSink) {
            _finish(h, c, "sink");
        } else if (h->state != UTCP_CLOSEWAIT) {
            printf("error cause %d in %s after %llu bytes\n", cause, _utcp_state_name(h->state),
                   static_cast<unsigned long long>(c.bytes));
            g_failures++;
            c.done = true;
            if (c.md) EVP_MD_CTX_free(c.md);
            c.md = nullptr;
            UTCP_Close(h);
        }
    }
}

Conn _new_conn(Role role, uint64_t total)
{
    Conn c;
    c.role = role;
    c.total = total;
    if (role != kHttp) {
        c.md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c.md, EVP_sha256(), nullptr);
    }
    return c;
}

void _adopt(UtcpHandle *h, Role role, uint64_t total)
{
    g_conns[h] = _new_conn(role, total);
    UTCP_SetCallback(h, _on_conn);
    UTCP_SetEvent(h, role == kSource ? UTCP_READABLE | UTCP_WRITABLE : UTCP_READABLE);
    if (role == kSource && h->state == UTCP_ESTABLISHED) _pump_out(h, g_conns[h]);
}

void _on_listener(UtcpHandle *l, int ev, int, void **)
{
    if (!(ev & UTCP_READABLE)) return;
    uint16_t port = ntohs(l->local_port);
    while (UtcpHandle *h = UTCP_Accept(l)) {
        if (port == g_opt.http) {
            _adopt(h, kHttp, 0);
        } else if (port == g_opt.sink) {
            _adopt(h, kSink, 0);
        } else {
            _adopt(h, kSource, g_opt.source_bytes);
        }
        // Data that came with the handshake is waiting already.
        _on_conn(h, UTCP_READABLE, 0, nullptr);
    }
}

int _listen(uint16_t port)
{
    UtcpHandle *l = UTCP_Socket(&g_pump.s, 2);
    UtcpAddr any{2, {}};
    if (!l || UTCP_Bind(l, &any, htons(port)) != 0 || UTCP_Listen(l, 64) != 0) return -1;
    // A buffer beyond 64 KiB makes the window scale option matter.
    uint32_t buf = 262144;
    UTCP_SetOption(l, UTCP_OPTION_BUFFER, 4, &buf);
    if (g_opt.mss) UTCP_SetOption(l, UTCP_OPTION_MSS, 2, &g_opt.mss);
    UTCP_Listen(l, 64);
    UTCP_SetCallback(l, _on_listener);
    UTCP_SetEvent(l, UTCP_READABLE);
    g_listeners.push_back(l);
    return 0;
}

// A TCP segment in an IPv4 packet without options (all the kernel and the
// stack send here).
bool _is_tcp(const uint8_t *p, uint32_t len) { return len >= 40 && (p[0] >> 4) == 4 && p[9] == 6 && (p[0] & 15) == 5; }

void _tap(UtcpTunPump *, const uint8_t *p, uint32_t len)
{
    if (_is_tcp(p, len) && (p[33] & 0x12) == 0x02) {
        printf("syn 0x%02x to port %u\n", p[33], IP46_GetBe16(p + 22));
    }
}

// What answers a SYN: the tests tell "answered the first time" from "after a
// retransmission" by the order of these lines, not by a clock.
void _out_tap(UtcpTunPump *, const uint8_t *p, uint32_t len)
{
    if (!_is_tcp(p, len)) return;
    if ((p[33] & 0x12) == 0x12) {
        printf("synack 0x%02x from port %u\n", p[33], IP46_GetBe16(p + 20));
    } else if (p[33] & 0x04) {
        printf("rst 0x%02x from port %u\n", p[33], IP46_GetBe16(p + 20));
    }
}

bool _arg(int &i, int argc, char **argv, uint64_t *v)
{
    if (i + 1 >= argc) return false;
    char *end = nullptr;
    *v = strtoull(argv[++i], &end, 10);
    return end && *end == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        uint64_t v = 0, w = 0;
        bool ok = true;
        if (a == "--mss") {
            ok = _arg(i, argc, argv, &v);
            g_opt.mss = static_cast<uint16_t>(v);
        } else if (a == "--seconds") {
            ok = _arg(i, argc, argv, &v);
            g_opt.seconds = static_cast<int>(v);
        } else if (a == "--http") {
            ok = _arg(i, argc, argv, &v);
            g_opt.http = static_cast<uint16_t>(v);
        } else if (a == "--sink") {
            ok = _arg(i, argc, argv, &v);
            g_opt.sink = static_cast<uint16_t>(v);
        } else if (a == "--source") {
            ok = _arg(i, argc, argv, &v) && _arg(i, argc, argv, &w);
            g_opt.source = static_cast<uint16_t>(v);
            g_opt.source_bytes = w;
        } else if (a == "--connect") {
            ok = _arg(i, argc, argv, &v) && _arg(i, argc, argv, &w);
            g_opt.connect = static_cast<uint16_t>(v);
            g_opt.connect_bytes = w;
        } else if (a == "--rst-probe") {
            g_opt.rst_probe = true;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "utcp_tun_peer: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    std::string why;
    int fd = TUNP_Open("tun0", &why);
    if (fd < 0 || !TUNP_Configure("tun0", "203.0.113.1", 24, 1500, &why)) {
        fprintf(stderr, "utcp_tun_peer: %s\n", why.c_str());
        return 77;
    }
    signal(SIGTERM, _on_term);
    signal(SIGINT, _on_term);
    if (g_pump.Init(fd, "203.0.113.2") != 0) return 1;
    g_pump.tap = _tap;
    g_pump.out_tap = _out_tap;
    for (uint16_t p : {g_opt.http, g_opt.sink, g_opt.source}) {
        if (p && _listen(p) != 0) {
            fprintf(stderr, "utcp_tun_peer: cannot listen on %u\n", p);
            return 1;
        }
    }
    printf("ready\n");
    uint64_t end = TUNP_NowNs() + static_cast<uint64_t>(g_opt.seconds) * 1000000000ull;
    bool connected = false;
    while (!g_stop && static_cast<int64_t>(end - TUNP_NowNs()) > 0) {
        if (g_opt.connect && !connected) {
            // The kernel's listener is started by the test after "ready";
            // a refused attempt is tried again.
            connected = true;
            UtcpHandle *h = UTCP_Socket(&g_pump.s, 2);
            if (g_opt.mss) UTCP_SetOption(h, UTCP_OPTION_MSS, 2, &g_opt.mss);
            _adopt(h, kSource, g_opt.connect_bytes);
            UtcpAddr peer{2, {203, 0, 113, 1}};
            if (UTCP_Connect(h, &peer, htons(g_opt.connect)) != 0) {
                fprintf(stderr, "utcp_tun_peer: connect failed\n");
                return 1;
            }
        }
        g_pump.Step(10);
        if (g_probe) {
            _rst_probe(g_probe);
            g_probe = nullptr;
        }
        fflush(stdout);
    }
    printf("end: in %llu, out %llu, write failures %llu, checksum errors %u, failures %d\n",
           static_cast<unsigned long long>(g_pump.packets_in), static_cast<unsigned long long>(g_pump.packets_out),
           static_cast<unsigned long long>(g_pump.write_failures), g_pump.s.counters.checksum_errors.load(),
           g_failures);
    for (auto &kv : g_conns) {
        if (kv.second.done) continue;
        if (kv.second.md) EVP_MD_CTX_free(kv.second.md);
        UTCP_Close(kv.first);
    }
    for (UtcpHandle *l : g_listeners) UTCP_Close(l);
    g_pump.Fini();
    close(fd);
    return g_failures ? 1 : 0;
}
