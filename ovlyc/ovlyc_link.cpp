#include "ovlyc/ovlyc_link.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "base/random_utl.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_main.h"
#include "sys/ip46_utl.h"
#include "sys/nat_func.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace {

bool _in_pn_range(uint32_t addr_net) { return (ntohl(addr_net) & OVLYC_PN_MASK) == OVLYC_PN_NET; }

// ---- Defaults of the neighbour services --------------------------------

// Until the module's start-up wires the real services in, the link layer
// runs on its own: not logged in, nothing to send to, and every input
// dropped. A test installs only the services it watches.
constexpr uint8_t kNoKey[OVLYC_SCRAMBLE_KEY_LEN] = {};

uint32_t _d_zero() { return 0; }
const uint8_t *_d_key() { return kNoKey; }
int _d_ok() { return 0; }
int _d_filter(uint8_t *, uint32_t, uint32_t, uint16_t, int) { return 0; }
uint32_t _d_route(uint32_t) { return 0; }
int _d_eip_lookup(uint32_t, uint32_t *) { return RC_NOT_FOUND; }
void _d_eip_network(uint32_t *net, uint32_t *mask)
{
    *net = 0;
    *mask = 0;
}
int _d_vht_send(uint32_t, const uint8_t *, uint32_t) { return RC_NOT_FOUND; }
int _d_pnt_send(uint32_t, uint16_t, uint32_t, VBuf *) { return RC_NOT_FOUND; }
int _d_pnt_alive(uint32_t, uint16_t) { return 0; }
int _d_pnt_decrypt(uint32_t, uint16_t, VBuf *) { return RC_NOT_FOUND; }
int _d_learn(uint32_t, uint32_t, uint16_t) { return 0; }
int _d_blist(uint32_t) { return 0; }
int _d_wlist(uint32_t) { return 1; }
int _d_drop(VBuf *) { return RC_NOT_SUPPORT; }
int _d_drop_in(uint32_t, uint16_t, VBuf *) { return RC_NOT_SUPPORT; }
int _d_drop_kcp(uint32_t, uint16_t, uint32_t, uint16_t, VBuf *) { return RC_NOT_SUPPORT; }
int _d_drop_utcp(uint32_t, uint16_t, uint8_t, VBuf *) { return RC_NOT_SUPPORT; }

// Each slot is read on the packet paths without a lock and installed from
// the start-up thread while "ovlyc_main" may already run.
#define OVLYC_LINK_HOOK_SLOTS(X)        \
    X(get_vid, _d_zero)                 \
    X(get_tun_ip, _d_zero)              \
    X(get_check_token, _d_zero)         \
    X(get_scramble_key, _d_key)         \
    X(protocol_kick, _d_ok)             \
    X(tunip_request, _d_ok)             \
    X(pkt_filter, _d_filter)            \
    X(route_lookup, _d_route)           \
    X(eip_lookup, _d_eip_lookup)        \
    X(eip_get_network, _d_eip_network)  \
    X(eip_get_base_ip, _d_zero)         \
    X(vht_send, _d_vht_send)            \
    X(pnt_send_to, _d_pnt_send)         \
    X(pnt_is_alive, _d_pnt_alive)       \
    X(pnt_decrypt_from, _d_pnt_decrypt) \
    X(vht_learn, _d_learn)              \
    X(blist_match, _d_blist)            \
    X(wlist_match, _d_wlist)            \
    X(tun_output, _d_drop)              \
    X(protocol_input, _d_drop_in)       \
    X(text_input, _d_drop_in)           \
    X(kcp_input, _d_drop_kcp)           \
    X(utcp_input, _d_drop_utcp)         \
    X(ur_input_link, _d_drop_kcp)       \
    X(ur_input_inner, _d_drop_in)

struct LinkHookSlots {
#define X(name, def) std::atomic<decltype(OvlycLinkHooks::name)> name{def};
    OVLYC_LINK_HOOK_SLOTS(X)
#undef X
};

constinit LinkHookSlots g_hooks;

template <typename F>
F _hook(const std::atomic<F> &slot)
{
    return slot.load(std::memory_order_acquire);
}

// ---- Datagram helpers --------------------------------------------------

void _vb_remove_head(VBuf *vb, uint32_t n)
{
    vb->offset += n;
    vb->length -= n;
}

// Fills a control header with the runtime values; the caller checksums and
// scrambles it once the type-specific fields are in.
void _fill_header(uint8_t type, uint32_t dst, uint8_t *hdr)
{
    OvlycLinkHeader h{};
    h.type = type;
    h.hlen = OVLYC_LINK_HDR_WORDS_MIN;
    h.salt = RANDOM_GetU32();
    h.token = _hook(g_hooks.get_check_token)();
    h.vid = _hook(g_hooks.get_vid)();
    h.dst = dst;
    h.src = _hook(g_hooks.get_tun_ip)();
    OVLYC_LINK_WriteHeader(hdr, &h);
}

// Steps shared by every sender before a header is built: without a network
// id the login is kicked, without a tunnel address one is requested. 1 lets
// the caller go on; otherwise *rc holds the caller's result.
bool _ready_to_send(int *rc)
{
    if (_hook(g_hooks.get_vid)() == 0) {
        *rc = _hook(g_hooks.protocol_kick)();
        return false;
    }
    if (_hook(g_hooks.get_tun_ip)() == 0) {
        _hook(g_hooks.tunip_request)();
        *rc = 0;
        return false;
    }
    return true;
}

// Outbound source mapping into the external network (host order inside).
void _map_source(uint8_t *pkt, uint32_t len)
{
    const uint32_t src = IP46_GetBe32(pkt + 12);
    uint32_t mapped = 0;
    if (_hook(g_hooks.eip_lookup)(src, &mapped) == 0) {
        // A rule without a real address maps nothing.
        if (mapped) NAT_ChangeIP(pkt, len, htonl(mapped), IP46_GetRaw32(pkt + 16));
        return;
    }
    uint32_t net = 0, mask = 0;
    _hook(g_hooks.eip_get_network)(&net, &mask);
    const uint32_t base = _hook(g_hooks.eip_get_base_ip)();
    if (!net || !base) return;
    const uint32_t m = src + (net - base);
    if ((m & mask) != net) return;
    uint32_t back = 0;
    if (_hook(g_hooks.eip_lookup)(m, &back) == 0 && back != src) return;
    NAT_ChangeIP(pkt, len, htonl(m), IP46_GetRaw32(pkt + 16));
}

// Inbound destination mapping back from the external network.
void _map_destination(uint8_t *pkt, uint32_t len)
{
    const uint32_t dst = IP46_GetBe32(pkt + 16);
    uint32_t mapped = 0;
    if (_hook(g_hooks.eip_lookup)(dst, &mapped) == 0) {
        if (mapped) NAT_ChangeIP(pkt, len, IP46_GetRaw32(pkt + 12), htonl(mapped));
        return;
    }
    uint32_t net = 0, mask = 0;
    _hook(g_hooks.eip_get_network)(&net, &mask);
    const uint32_t base = _hook(g_hooks.eip_get_base_ip)();
    if (!net || !base || (dst & mask) != net) return;
    NAT_ChangeIP(pkt, len, IP46_GetRaw32(pkt + 12), htonl((dst & ~mask) + base));
}

int _send_to_node(uint8_t type, uint32_t addr, uint16_t port, const uint8_t *fields, VBuf *vb)
{
    int rc = 0;
    if (!_ready_to_send(&rc)) return rc;
    if (VBUF_AddHeadLength(vb, OVLYC_LINK_HDR_LEN) != 0) return RC_NO_MEMORY;
    uint8_t *d = VBUF_GetData(vb);
    _fill_header(type, 0, d);
    if (fields) std::memcpy(d + 16, fields, 8);
    // The node's method is keyed with the network id as the node reads it
    // after unscrambling the header.
    const uint32_t vid = IP46_GetRaw32(d + 12);
    OVLYC_LINK_SetChecksum(d, OVLYC_LINK_HDR_LEN);
    OVLYC_LINK_ScrambleHeader(d, OVLYC_LINK_HDR_LEN, _hook(g_hooks.get_scramble_key)());
    OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_PROCESS, "Send %u bytes pkt type:%u to %u:%pI4:%u\r\n",
                static_cast<uint32_t>(vb->length), uint32_t{type}, ntohl(vid), &addr, uint32_t{ntohs(port)});
    return _hook(g_hooks.pnt_send_to)(addr, port, vid, vb);
}

// Datagrams whose payload did not open (a failed decryption, or one that
// did not give a well-formed packet). Anyone can send them at line rate,
// so they are counted for "show status" and traced a few times a second
// at most, never once each.
constinit std::atomic<uint32_t> g_bad_payloads{0};
constinit std::atomic<uint64_t> g_trace_second{0};
constinit std::atomic<uint32_t> g_traced_in_second{0};
constexpr uint32_t kBadPayloadTracesPerSec = 4;

bool _may_trace_bad_payload()
{
    const uint64_t per_sec = OVLYC_MAIN_PerSec();
    const uint64_t second = per_sec ? OVLYC_MAIN_Now() / per_sec : 0;
    if (g_trace_second.exchange(second, std::memory_order_relaxed) != second)
        g_traced_in_second.store(0, std::memory_order_relaxed);
    return g_traced_in_second.fetch_add(1, std::memory_order_relaxed) < kBadPayloadTracesPerSec;
}

void _count_bad_payload(const char *what, uint32_t length)
{
    const uint32_t n = g_bad_payloads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (DBG_IsOn(OVLYC_DBG_Table(), OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR) && _may_trace_bad_payload())
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "%s, length:%u (%u in all) \r\n", what, length, n);
}

// Undoes the payload protection of a datagram that arrived with bit 0x40
// clear: the sending node's own method for a public node, else the session
// key. A failure is the datagram's end.
int _decrypt(uint32_t addr, uint16_t port, bool by_node, VBuf *vb)
{
    int rc = by_node ? _hook(g_hooks.pnt_decrypt_from)(addr, port, vb) : OVLYC_ENCRYPT_Decrypt(vb);
    if (rc < 0) _count_bad_payload("Decrypt failed", static_cast<uint32_t>(vb->length));
    return rc < 0 ? rc : 0;
}

// A payload that decrypted under the session key is a packet of ours only
// when it is a whole, well-formed IPv4 packet: CBC padding alone lets about
// one random payload in 256 through, and the kernel must never get one.
bool _ipv4_well_formed(const uint8_t *pkt, uint32_t len)
{
    if (len < OVLYC_LINK_INNER_MIN || (pkt[0] >> 4) != 4) return false;
    const uint32_t ihl = uint32_t{pkt[0] & 0x0Fu} * 4;
    if (ihl < OVLYC_LINK_INNER_MIN || ihl > len) return false;
    if (IP46_GetBe16(pkt + 2) != len) return false;
    return IP46_CheckSum16(0, pkt, ihl) == 0xFFFF;
}

int _input_packet(uint32_t addr, uint16_t port, uint32_t hl, VBuf *vb)
{
    uint8_t *d = VBUF_GetData(vb);
    const uint8_t flags = d[1];
    const uint32_t src = IP46_GetRaw32(d + 20);
    const uint32_t dst = IP46_GetRaw32(d + 16);
    const OvlycLinkOption opt = OVLYC_LINK_ReadOption(d, hl);
    const bool by_node = _in_pn_range(src);
    const bool sealed = !(flags & OVLYC_LINK_F_PLAIN_PAYLOAD);
    if (sealed) {
        int rc = _decrypt(addr, port, by_node, vb);
        if (rc < 0) return rc;
    } else if (!_hook(g_hooks.pnt_is_alive)(addr, port)) {
        return RC_NO_PERMIT;
    }
    _vb_remove_head(vb, hl);
    uint8_t *pkt = VBUF_GetData(vb);
    const uint32_t len = static_cast<uint32_t>(vb->length);
    if (len < OVLYC_LINK_INNER_MIN) {
        _count_bad_payload("Recv packet length error", len);
        return RC_ERROR;
    }
    if (!_ipv4_well_formed(pkt, len)) {
        _count_bad_payload("Recv packet not IPv4", len);
        return RC_ERROR;
    }
    // A sender becomes a peer's endpoint only once its datagram proved
    // itself: sealed under the session key, a well-formed packet, and
    // carrying the very addresses its header claims. A routed or mapped
    // packet still goes to the device; its path is proved by detection.
    if (sealed && !by_node && src != 0 && !(flags & OVLYC_LINK_F_NO_LEARN) && IP46_GetRaw32(pkt + 12) == src &&
        IP46_GetRaw32(pkt + 16) == dst)
        _hook(g_hooks.vht_learn)(src, addr, port);
    const uint32_t who = (opt.present && opt.addr) ? opt.addr : IP46_GetRaw32(pkt + 12);
    if (_hook(g_hooks.blist_match)(ntohl(who)) == 1) return RC_NO_PERMIT;
    if (_hook(g_hooks.wlist_match)(ntohl(who)) == 0) return RC_NO_PERMIT;
    int rc =
        _hook(g_hooks.pkt_filter)(pkt, len, opt.present ? opt.addr : 0, opt.present ? opt.port : 0, OVLYC_DIR_INPUT);
    if (rc != 0) return rc;
    _map_destination(pkt, len);
    return _hook(g_hooks.tun_output)(vb);
}

int _input_kcp(uint32_t addr, uint16_t port, uint32_t hl, VBuf *vb)
{
    uint8_t *d = VBUF_GetData(vb);
    const uint32_t src = IP46_GetRaw32(d + 20);
    const OvlycLinkOption opt = OVLYC_LINK_ReadOption(d, hl);
    // Published connections come from public nodes; a peer may send them
    // only under the session key.
    const bool by_node = _in_pn_range(src);
    if (d[1] & OVLYC_LINK_F_PLAIN_PAYLOAD) {
        if (!_hook(g_hooks.pnt_is_alive)(addr, port)) return RC_NO_PERMIT;
    } else {
        if (by_node && !_hook(g_hooks.pnt_is_alive)(addr, port)) return RC_NO_PERMIT;
        int rc = _decrypt(addr, port, by_node, vb);
        if (rc < 0) return rc;
    }
    _vb_remove_head(vb, hl);
    return _hook(g_hooks.kcp_input)(addr, port, opt.present ? opt.addr : 0, opt.present ? opt.port : 0, vb);
}

int _input_inner(uint32_t addr, uint16_t port, uint32_t hl, VBuf *vb)
{
    if (!_hook(g_hooks.pnt_is_alive)(addr, port)) return RC_NO_PERMIT;
    uint8_t *d = VBUF_GetData(vb);
    if (!(d[1] & OVLYC_LINK_F_PLAIN_PAYLOAD)) {
        int rc = _decrypt(addr, port, true, vb);
        if (rc < 0) return rc;
    }
    const uint8_t selector = d[16];
    _vb_remove_head(vb, hl);
    if (vb->length < OVLYC_LINK_INNER_MIN) {
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Recv packet length error, length:%u \r\n",
                    static_cast<uint32_t>(vb->length));
        return RC_ERROR;
    }
    switch (VBUF_GetData(vb)[9]) {
    case 6: return _hook(g_hooks.utcp_input)(addr, port, selector, vb);
    case 17: return _hook(g_hooks.ur_input_inner)(addr, port, vb);
    default: return RC_NOT_SUPPORT;
    }
}

int _input_udp_relay(uint32_t addr, uint16_t port, uint32_t hl, VBuf *vb)
{
    uint8_t *d = VBUF_GetData(vb);
    const OvlycLinkOption opt = OVLYC_LINK_ReadOption(d, hl);
    if (!_hook(g_hooks.pnt_is_alive)(addr, port)) return RC_NO_PERMIT;
    if (!(d[1] & OVLYC_LINK_F_PLAIN_PAYLOAD)) {
        int rc = _decrypt(addr, port, true, vb);
        if (rc < 0) return rc;
    }
    return _hook(g_hooks.ur_input_link)(addr, port, opt.present ? opt.addr : 0, opt.present ? opt.port : 0, vb);
}

}  // namespace

// ---- Codec --------------------------------------------------------------

int OVLYC_LINK_ReadHeader(const uint8_t *data, uint32_t len, OvlycLinkHeader *out)
{
    if (!data || len < OVLYC_LINK_HDR_LEN) return RC_BAD_PARAMS;
    out->type = data[0];
    out->hlen = data[1];
    out->salt = IP46_GetLe32(data + 2);
    out->checksum = static_cast<uint16_t>(data[6] | data[7] << 8);
    out->token = IP46_GetLe32(data + 8);
    out->vid = IP46_GetRaw32(data + 12);
    out->dst = IP46_GetRaw32(data + 16);
    out->src = IP46_GetRaw32(data + 20);
    return 0;
}

void OVLYC_LINK_WriteHeader(uint8_t *data, const OvlycLinkHeader *h)
{
    data[0] = h->type;
    data[1] = h->hlen;
    IP46_PutLe32(data + 2, h->salt);
    data[6] = static_cast<uint8_t>(h->checksum);
    data[7] = static_cast<uint8_t>(h->checksum >> 8);
    IP46_PutLe32(data + 8, h->token);
    std::memcpy(data + 12, &h->vid, 4);
    std::memcpy(data + 16, &h->dst, 4);
    std::memcpy(data + 20, &h->src, 4);
}

OvlycLinkOption OVLYC_LINK_ReadOption(const uint8_t *data, uint32_t hdr_len)
{
    OvlycLinkOption o{};
    // Only a header that holds the option's address reads it; its length
    // byte is not trusted (a length of 0 reads the same).
    if (hdr_len < OVLYC_LINK_OPT_HDR_LEN || data[24] != 0) return o;
    o.port = IP46_GetRaw16(data + 26);
    o.addr = IP46_GetRaw32(data + 28);
    o.present = 1;
    return o;
}

// Sums native 32-bit loads and folds: one's complement addition does not
// care about the width of the pieces, and on a big-endian host the folded
// sum of native words is the byte swap of the little-endian one.
uint16_t OVLYC_LINK_Checksum(const uint8_t *data, uint32_t hdr_len)
{
    uint64_t sum = 0;
    uint32_t i = 8;
    for (; i + 4 <= hdr_len; i += 4) {
        uint32_t w;
        std::memcpy(&w, data + i, 4);
        sum += w;
    }
    for (; i + 2 <= hdr_len; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, 2);
        sum += w;
    }
    // A lone last byte is the low byte of its little-endian word.
    if (i < hdr_len) sum += std::endian::native == std::endian::little ? data[i] : uint32_t{data[i]} << 8;
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t folded = static_cast<uint16_t>(sum);
    if constexpr (std::endian::native == std::endian::big) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    return static_cast<uint16_t>(~folded);
}

void OVLYC_LINK_SetChecksum(uint8_t *data, uint32_t hdr_len)
{
    const uint16_t c = OVLYC_LINK_Checksum(data, hdr_len);
    data[6] = static_cast<uint8_t>(c);
    data[7] = static_cast<uint8_t>(c >> 8);
}

int OVLYC_LINK_CheckChecksum(const uint8_t *data, uint32_t hdr_len)
{
    if (hdr_len < 8) return 0;
    return (data[6] | data[7] << 8) == OVLYC_LINK_Checksum(data, hdr_len) ? 1 : 0;
}

void OVLYC_LINK_ScrambleBytes(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    uint8_t r = 0;
    for (uint32_t k = n; k-- > 0;) {
        p[k] = static_cast<uint8_t>(p[k] ^ static_cast<uint8_t>(salt >> (k & 3)) ^ r);
        r = p[k];
    }
    r = 0;
    for (uint32_t i = 0, j = 0; i < n; i++) {
        p[i] = static_cast<uint8_t>(p[i] ^ r ^ key[j]);
        r = p[i];
        if (++j == OVLYC_SCRAMBLE_KEY_LEN) j = 0;
    }
}

namespace {

// The general inverse: the forward pass is undone from the end, so each byte
// still sees the received byte before it; then the backward pass from the
// start, each byte still seeing the forward-undone byte after it.
void _unscramble_bytewise(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    uint32_t j = (n - 1) % OVLYC_SCRAMBLE_KEY_LEN;
    for (uint32_t i = n - 1; i > 0; i--) {
        p[i] = static_cast<uint8_t>(p[i] ^ p[i - 1] ^ key[j]);
        j = j ? j - 1 : OVLYC_SCRAMBLE_KEY_LEN - 1;
    }
    p[0] = static_cast<uint8_t>(p[0] ^ key[0]);
    for (uint32_t k = 0; k + 1 < n; k++)
        p[k] = static_cast<uint8_t>(p[k] ^ static_cast<uint8_t>(salt >> (k & 3)) ^ p[k + 1]);
    p[n - 1] = static_cast<uint8_t>(p[n - 1] ^ static_cast<uint8_t>(salt >> ((n - 1) & 3)));
}

constexpr uint32_t kWordMax = 64;  // longest run the word-wise inverse takes (a header is at most 54)

// The key's two streams for the word-wise inverse, K[k] ^ K[k+1] and K[k],
// made once per thread for the key in use: the key is an installation
// setting and hardly ever changes.
struct KeyStreams {
    uint8_t key[OVLYC_SCRAMBLE_KEY_LEN];
    uint8_t pair[kWordMax + 8];
    uint8_t single[kWordMax + 8];
    uint8_t header_pair[kWordMax + 8];  // pair moved to header offsets: [6 + k] = pair[k]
    bool made;
};

thread_local KeyStreams t_streams;

const KeyStreams &_streams(const uint8_t *key)
{
    KeyStreams &t = t_streams;
    // Compared as two overlapping words rather than through a call.
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, t.key, 8);
    std::memcpy(&a1, t.key + OVLYC_SCRAMBLE_KEY_LEN - 8, 8);
    std::memcpy(&b0, key, 8);
    std::memcpy(&b1, key + OVLYC_SCRAMBLE_KEY_LEN - 8, 8);
    if (!t.made || a0 != b0 || a1 != b1) {
        std::memcpy(t.key, key, OVLYC_SCRAMBLE_KEY_LEN);
        for (uint32_t k = 0; k < kWordMax + 8; k++) {
            t.single[k] = key[k % OVLYC_SCRAMBLE_KEY_LEN];
            t.pair[k] = static_cast<uint8_t>(t.single[k] ^ key[(k + 1) % OVLYC_SCRAMBLE_KEY_LEN]);
        }
        for (uint32_t d = 0; d < kWordMax + 8; d++) t.header_pair[d] = d >= 6 ? t.pair[d - 6] : 0;
        t.made = true;
    }
    return t;
}

// The shift that puts a byte at position i (memory order) of a word.
constexpr uint32_t _lane(uint32_t i) { return std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i); }

// Up to eight bytes from p in memory order, zero beyond count. A short run
// is put together in a register: a load through a buffer just filled byte
// by byte would wait for those stores.
uint64_t _load_word(const uint8_t *p, uint32_t count)
{
    uint64_t w = 0;
    if (count >= 8) {
        std::memcpy(&w, p, 8);
        return w;
    }
    for (uint32_t i = 0; i < count; i++) w |= uint64_t{p[i]} << _lane(i);
    return w;
}

void _store_word(uint8_t *p, uint64_t w, uint32_t count)
{
    if (count >= 8) {
        std::memcpy(p, &w, 8);
        return;
    }
    for (uint32_t i = 0; i < count; i++) p[i] = static_cast<uint8_t>(w >> _lane(i));
}

// Words whose bytes in memory order are those of w moved one place later
// (the first taken from the last of prev) or one place earlier (the last
// taken from the first of next).
uint64_t _shift_later(uint64_t w, uint64_t prev)
{
    if constexpr (std::endian::native == std::endian::little) return w << 8 | prev >> 56;
    return w >> 8 | prev << 56;
}

uint64_t _shift_earlier(uint64_t w, uint64_t next)
{
    if constexpr (std::endian::native == std::endian::little) return w >> 8 | next << 56;
    return w << 8 | next >> 56;
}

// A word whose last byte in memory order is b.
uint64_t _as_last_byte(uint8_t b)
{
    if constexpr (std::endian::native == std::endian::little) return uint64_t{b} << 56;
    return b;
}

// The same for a header, eight bytes at a time. Put together, the two
// inverses give plain[k] = c[k-1] ^ c[k+1] ^ K[k] ^ K[k+1] ^ s(k) over the
// received bytes c (c[-1] = c[n] = 0), except that the last byte has c[n-1]
// in place of c[n] and no K[n]. The words are stored at 8-byte aligned
// addresses, so the header fields read afterwards sit inside one store each;
// the bytes before the first aligned address are done one by one, after the
// words, from received bytes saved beforehand.
void _unscramble_words(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    const KeyStreams &ks = _streams(key);
    uint8_t s8[8];
    for (uint32_t j = 0; j < 8; j++) s8[j] = static_cast<uint8_t>(salt >> (j & 3));
    const uint32_t misalign = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 7);
    const uint32_t head = std::min(n, (8 - misalign) & 7);
    const uint8_t last = p[n - 1];
    const uint8_t after_head = head < n ? p[head] : 0;
    uint64_t sw;  // s(k) for k = head .. head + 7
    {
        uint8_t b[8];
        for (uint32_t j = 0; j < 8; j++) b[j] = s8[(head + j) & 3];
        std::memcpy(&sw, b, 8);
    }
    // The last byte's own correction, XORed in wherever it is stored.
    const uint8_t fix = static_cast<uint8_t>(last ^ ks.pair[n - 1] ^ ks.single[n - 1]);
    uint64_t prev = head ? _as_last_byte(p[head - 1]) : 0;
    uint64_t cur = head < n ? _load_word(p + head, n - head) : 0;
    for (uint32_t k = head; k < n; k += 8) {
        const uint64_t next = k + 8 < n ? _load_word(p + k + 8, n - k - 8) : 0;
        uint64_t kp;
        std::memcpy(&kp, ks.pair + k, 8);
        uint64_t x = _shift_later(cur, prev) ^ _shift_earlier(cur, next) ^ kp ^ sw;
        if (n - k <= 8) x ^= uint64_t{fix} << _lane(n - 1 - k);
        _store_word(p + k, x, n - k);
        prev = cur;
        cur = next;
    }
    // The head is put together in a register and goes back in as few stores
    // as its size allows, so that a later read of its bytes together (the
    // checksum field) is served by one store.
    uint64_t hw = 0;
    for (uint32_t k = 0; k < head; k++) {
        const uint8_t c_prev = k ? p[k - 1] : 0;
        const uint8_t c_next = k + 1 < head ? p[k + 1] : after_head;
        uint8_t x = static_cast<uint8_t>(c_prev ^ c_next ^ ks.pair[k] ^ s8[k & 3]);
        if (k == n - 1) x ^= fix;
        hw |= uint64_t{x} << _lane(k);
    }
    switch (head) {
    case 0: break;
    case 1: std::memcpy(p, &hw, 1); break;
    case 2: std::memcpy(p, &hw, 2); break;
    case 3: std::memcpy(p, &hw, 3); break;
    case 4: std::memcpy(p, &hw, 4); break;
    case 5: std::memcpy(p, &hw, 5); break;
    case 6: std::memcpy(p, &hw, 6); break;
    default: std::memcpy(p, &hw, 7); break;
    }
}

// One's complement sum of a native word, carries folded back in.
uint64_t _add_oc(uint64_t sum, uint64_t w)
{
    sum += w;
    return sum + (sum < w ? 1 : 0);
}

// Unscrambles a whole header (when scrambled) and tests its checksum in one
// pass over its words at datagram offsets 0, 8, 16, ...: the bytes before
// offset 6 are masked out and put back, the checksum is summed from the
// unscrambled words in registers, and each word is stored once. 1 when the
// checksum holds. hdr_len is 24 to 60, a multiple of 4.
int _open_header(uint8_t *d, uint32_t hl, const uint8_t *key, bool scrambled)
{
    constexpr bool kLittle = std::endian::native == std::endian::little;
    constexpr uint64_t kLow6 = kLittle ? 0x0000FFFFFFFFFFFFull : 0xFFFFFFFFFFFF0000ull;  // offsets 0-5
    const uint32_t words = (hl + 7) / 8;
    const uint32_t tail = hl - (words - 1) * 8;  // 4 or 8 bytes in the last word
    const uint64_t tail_mask = tail == 8 ? ~0ull : (kLittle ? 0xFFFFFFFFull : 0xFFFFFFFF00000000ull);
    uint64_t w[8];
    for (uint32_t i = 0; i + 1 < words; i++) std::memcpy(&w[i], d + 8 * i, 8);
    w[words - 1] = 0;
    std::memcpy(&w[words - 1], d + 8 * (words - 1), tail);
    if (scrambled) {
        const KeyStreams &ks = _streams(key);
        const uint32_t salt = IP46_GetLe32(d + 2);
        uint64_t sw = 0;  // lane j of a word is header offset 8i + j, scramble position 8i + j - 6
        for (uint32_t j = 0; j < 8; j++) sw |= uint64_t{static_cast<uint8_t>(salt >> ((j + 2) & 3))} << _lane(j);
        const uint32_t last_lane = (hl - 1) % 8;
        const uint8_t last = static_cast<uint8_t>(w[words - 1] >> _lane(last_lane));
        const uint64_t fix = uint64_t{static_cast<uint8_t>(last ^ ks.single[hl - 6])} << _lane(last_lane);
        const uint64_t keep = w[0] & kLow6;
        uint64_t prev = 0;
        uint64_t cur = w[0] & ~kLow6;
        for (uint32_t i = 0; i < words; i++) {
            const uint64_t next = i + 1 < words ? w[i + 1] : 0;
            uint64_t kp;
            std::memcpy(&kp, ks.header_pair + 8 * i, 8);
            w[i] = _shift_later(cur, prev) ^ _shift_earlier(cur, next) ^ kp ^ sw;
            prev = cur;
            cur = next;
        }
        w[words - 1] = (w[words - 1] ^ fix) & tail_mask;
        w[0] = (w[0] & ~kLow6) | keep;
        for (uint32_t i = 0; i + 1 < words; i++) std::memcpy(d + 8 * i, &w[i], 8);
        std::memcpy(d + 8 * (words - 1), &w[words - 1], tail);
    }
    uint64_t sum = 0;
    for (uint32_t i = 1; i < words; i++) sum = _add_oc(sum, w[i]);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t folded = static_cast<uint16_t>(sum);
    if constexpr (!kLittle) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    const uint8_t b6 = static_cast<uint8_t>(w[0] >> _lane(6));
    const uint8_t b7 = static_cast<uint8_t>(w[0] >> _lane(7));
    return static_cast<uint16_t>(~folded) == (b6 | b7 << 8) ? 1 : 0;
}

}  // namespace

void OVLYC_LINK_UnscrambleBytes(uint8_t *p, uint32_t n, uint32_t salt, const uint8_t *key)
{
    if (n == 0) return;
    if (n <= kWordMax)
        _unscramble_words(p, n, salt, key);
    else
        _unscramble_bytewise(p, n, salt, key);
}

void OVLYC_LINK_ScrambleHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key)
{
    if (hdr_len > 6) OVLYC_LINK_ScrambleBytes(data + 6, hdr_len - 6, IP46_GetLe32(data + 2), key);
    data[1] = static_cast<uint8_t>(data[1] & ~OVLYC_LINK_F_PLAIN_HDR);
}

void OVLYC_LINK_UnscrambleHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key)
{
    if (hdr_len >= OVLYC_LINK_HDR_LEN && hdr_len <= 60 && hdr_len % 4 == 0)
        _open_header(data, hdr_len, key, true);
    else if (hdr_len > 6)
        OVLYC_LINK_UnscrambleBytes(data + 6, hdr_len - 6, IP46_GetLe32(data + 2), key);
    data[1] = static_cast<uint8_t>(data[1] | OVLYC_LINK_F_PLAIN_HDR);
}

int OVLYC_LINK_OpenHeader(uint8_t *data, uint32_t hdr_len, const uint8_t *key)
{
    if (hdr_len < OVLYC_LINK_HDR_LEN || hdr_len > 60 || hdr_len % 4) return 0;
    const bool scrambled = !(data[1] & OVLYC_LINK_F_PLAIN_HDR);
    const int ok = _open_header(data, hdr_len, key, scrambled);
    data[1] = static_cast<uint8_t>(data[1] | OVLYC_LINK_F_PLAIN_HDR);
    return ok;
}

int OVLYC_LINK_ScramblePayload(uint8_t *data, uint32_t len, const uint8_t *key)
{
    if (!data || len < OVLYC_LINK_HDR_LEN) return RC_BAD_PARAMS;
    const uint32_t hl = OVLYC_LINK_HeaderBytes(data);
    if (hl < OVLYC_LINK_HDR_LEN || hl > len) return RC_BAD_PARAMS;
    OVLYC_LINK_ScrambleBytes(data + hl, len - hl, IP46_GetLe32(data + 2), key);
    return 0;
}

int OVLYC_LINK_UnscramblePayload(uint8_t *data, uint32_t len, const uint8_t *key)
{
    if (!data || len < OVLYC_LINK_HDR_LEN) return RC_BAD_PARAMS;
    const uint32_t hl = OVLYC_LINK_HeaderBytes(data);
    if (hl < OVLYC_LINK_HDR_LEN || hl > len) return RC_BAD_PARAMS;
    OVLYC_LINK_UnscrambleBytes(data + hl, len - hl, IP46_GetLe32(data + 2), key);
    data[1] = static_cast<uint8_t>(data[1] | OVLYC_LINK_F_PLAIN_PAYLOAD);
    return 0;
}

// ---- Hooks ----------------------------------------------------------------

void OVLYC_LINK_SetHooks(const OvlycLinkHooks *hooks)
{
    if (!hooks) return;
#define X(name, def) \
    if (hooks->name) g_hooks.name.store(hooks->name, std::memory_order_release);
    OVLYC_LINK_HOOK_SLOTS(X)
#undef X
}

void OVLYC_LINK_ResetHooks()
{
#define X(name, def) g_hooks.name.store(def, std::memory_order_release);
    OVLYC_LINK_HOOK_SLOTS(X)
#undef X
}

// ---- Senders --------------------------------------------------------------

void ovlyc_link_build_ctrl_header(uint8_t type, uint32_t dst, uint8_t *hdr)
{
    _fill_header(type, dst, hdr);
    OVLYC_LINK_SetChecksum(hdr, OVLYC_LINK_HDR_LEN);
    OVLYC_LINK_ScrambleHeader(hdr, OVLYC_LINK_HDR_LEN, _hook(g_hooks.get_scramble_key)());
}

int _ovlyc_link_tun_pkt(VBuf *vb)
{
    int rc = 0;
    if (!_ready_to_send(&rc)) return rc;
    uint8_t *pkt = VBUF_GetData(vb);
    if (!pkt || vb->length < OVLYC_LINK_INNER_MIN || vb->length > UINT32_MAX - OVLYC_LINK_HDR_LEN) return RC_ERROR;
    // The overlay carries IPv4 only; an IPv6 packet the kernel sends on the
    // device would be read as a garbage destination and make peer entries.
    if ((pkt[0] >> 4) != 4) {
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Packet version error, version:%u \r\n",
                    static_cast<unsigned>(pkt[0] >> 4));
        return RC_ERROR;
    }
    const uint32_t len = static_cast<uint32_t>(vb->length);
    rc = _hook(g_hooks.pkt_filter)(pkt, len, 0, 0, OVLYC_DIR_OUTPUT);
    if (rc != 0) return rc;
    const uint32_t dst = IP46_GetRaw32(pkt + 16);
    if (dst == 0) {
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Send packet dst ip invalid \r\n");
        return RC_ERROR;
    }
    _map_source(pkt, len);
    uint32_t hop = _hook(g_hooks.route_lookup)(dst);
    if (hop == 0) hop = dst;

    if (VBUF_AddHeadLength(vb, OVLYC_LINK_HDR_LEN) != 0) return RC_ERROR;
    uint8_t *d = VBUF_GetData(vb);
    _fill_header(OVLYC_LINK_T_PACKET, hop, d);
    OVLYC_LINK_SetChecksum(d, OVLYC_LINK_HDR_LEN);
    OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_PROCESS, "Send %u bytes pkt, type:%u, vni:%u, %pI4->%pI4\r\n",
                static_cast<uint32_t>(vb->length), uint32_t{d[0]}, IP46_GetBe32(d + 12), d + 20, d + 16);
    const bool to_node = _in_pn_range(hop);
    if (!to_node && OVLYC_ENCRYPT_Encrypt(vb) != 0) {
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Encrypt failed \r\n");
        return RC_ERROR;
    }
    OVLYC_LINK_ScrambleHeader(d, OVLYC_LINK_HDR_LEN, _hook(g_hooks.get_scramble_key)());
    if (to_node) return RC_NOT_SUPPORT;
    return _hook(g_hooks.vht_send)(hop, d, static_cast<uint32_t>(vb->length));
}

int OVLYC_LINK_SendKcp(uint32_t addr, uint16_t port, VBuf *vb)
{
    return _send_to_node(OVLYC_LINK_T_KCP, addr, port, nullptr, vb);
}

int OVLYC_LINK_SendInner(uint32_t addr, uint16_t port, VBuf *vb)
{
    return _send_to_node(OVLYC_LINK_T_INNER, addr, port, nullptr, vb);
}

int OVLYC_LINK_SendRelay(const OvlycLinkUdpRelayTarget *entry, VBuf *vb)
{
    uint8_t f[8];
    std::memcpy(f, &entry->key_addr, 4);
    std::memcpy(f + 4, &entry->key_port, 2);
    std::memcpy(f + 6, &entry->field, 2);
    return _send_to_node(OVLYC_LINK_T_UDP_RELAY, entry->pn_addr, entry->pn_port, f, vb);
}

// ---- Receive --------------------------------------------------------------

uint32_t OVLYC_LINK_GetBadPayloads() { return g_bad_payloads.load(std::memory_order_relaxed); }

int ovlyc_link_input(uint32_t addr, uint16_t port, VBuf *vb)
{
    uint8_t *d = vb ? VBUF_GetData(vb) : nullptr;
    if (!d || vb->length < OVLYC_LINK_HDR_LEN) {
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Recv packet length error, length:%u \r\n",
                    static_cast<uint32_t>(vb ? vb->length : 0));
        return RC_ERROR;
    }
    // The fixed fields need 6 words; a shorter claim is as malformed as one
    // beyond the datagram.
    const uint32_t hl = OVLYC_LINK_HeaderBytes(d);
    if (hl > vb->length || hl < OVLYC_LINK_HDR_LEN) {
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Link check error packet");
        return RC_ERROR;
    }
    if (!OVLYC_LINK_OpenHeader(d, hl, _hook(g_hooks.get_scramble_key)())) {
        OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_ERROR, "Link check error packet");
        return RC_ERROR;
    }
    const uint8_t type = d[0] & 0x0F;
    OVLYC_TRACE(OVLYC_DBG_W_LINK, OVLYC_DBG_B_PROCESS, "Recv packet from ip %pI4, bytes %u type %u\r\n", d + 20,
                static_cast<uint32_t>(vb->length), uint32_t{type});
    switch (type) {
    case OVLYC_LINK_T_PACKET: return _input_packet(addr, port, hl, vb);
    case OVLYC_LINK_T_CTRL:
    case OVLYC_LINK_T_DETECT: return _hook(g_hooks.protocol_input)(addr, port, vb);
    case OVLYC_LINK_T_TEXT: return _hook(g_hooks.text_input)(addr, port, vb);
    case OVLYC_LINK_T_KCP: return _input_kcp(addr, port, hl, vb);
    case OVLYC_LINK_T_INNER: return _input_inner(addr, port, hl, vb);
    case OVLYC_LINK_T_UDP_RELAY: return _input_udp_relay(addr, port, hl, vb);
    default: return RC_NOT_SUPPORT;
    }
}
