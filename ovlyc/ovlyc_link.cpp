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

#include <atomic>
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
int _d_learn(uint32_t, uint32_t, uint16_t, uint32_t, int) { return 0; }
int _d_answer(uint32_t, uint32_t, uint16_t, uint64_t) { return 0; }
int _d_neip_covers(uint32_t, uint32_t) { return 0; }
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
    X(vht_check_answer, _d_answer)      \
    X(neip_covers, _d_neip_covers)      \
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

constinit std::atomic<uint32_t> g_replays{0};
constinit std::atomic<uint32_t> g_spoofed{0};

// A member holds the network's one key, so its packets decrypt whatever
// source they name; the host must see only sources that member may use:
// its own address, a network our routes send to it, or its external
// network.
bool _member_may_send_from(uint32_t member, const uint8_t *pkt)
{
    const uint32_t from = IP46_GetRaw32(pkt + 12);
    if (member == 0) return false;
    if (from == member) return true;
    if (_hook(g_hooks.route_lookup)(from) == member) return true;
    return _hook(g_hooks.neip_covers)(member, from) == 1;
}

// The checks of a packet sealed under the session key, which any member
// can make: a copy of one already taken, or an inner source that is not
// the sender's, is dropped and counted.
int _check_member_packet(uint32_t addr, uint16_t port, const uint8_t *hdr, const uint8_t *pkt)
{
    const uint32_t src = IP46_GetRaw32(hdr + 20), dst = IP46_GetRaw32(hdr + 16);
    // A sender becomes a peer's endpoint only with a packet that carries
    // the very addresses its header claims; a routed or mapped packet still
    // goes to the device, its path is proved by detection.
    const bool learn =
        !(hdr[1] & OVLYC_LINK_F_NO_LEARN) && IP46_GetRaw32(pkt + 12) == src && IP46_GetRaw32(pkt + 16) == dst;
    if (src != 0 && _hook(g_hooks.vht_learn)(src, addr, port, IP46_GetRaw32(hdr + 2), learn) != 0) {
        g_replays.fetch_add(1, std::memory_order_relaxed);
        return RC_NO_PERMIT;
    }
    if (!_member_may_send_from(src, pkt)) {
        g_spoofed.fetch_add(1, std::memory_order_relaxed);
        return RC_NO_PERMIT;
    }
    return 0;
}

constexpr uint32_t kCheckIcmpLen = 8 + sizeof(uint64_t);  // echo header and the nonce

// An echo reply of exactly the size of a path check's, to our tunnel
// address: its nonce, for the peer table to match. 0 when it is not one.
uint64_t _check_answer_nonce(const uint8_t *pkt, uint32_t len)
{
    const uint32_t ihl = uint32_t{pkt[0] & 0x0Fu} * 4;
    if (pkt[9] != 1 || len != ihl + kCheckIcmpLen || pkt[ihl] != 0 || pkt[ihl + 1] != 0) return 0;
    if (IP46_GetRaw32(pkt + 16) != _hook(g_hooks.get_tun_ip)()) return 0;
    uint64_t nonce;
    std::memcpy(&nonce, pkt + ihl + 8, sizeof(nonce));
    return nonce;
}

int _input_packet(uint32_t addr, uint16_t port, uint32_t hl, VBuf *vb)
{
    uint8_t *d = VBUF_GetData(vb);
    const uint8_t flags = d[1];
    const uint32_t src = IP46_GetRaw32(d + 20);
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
    if (sealed && !by_node) {
        int rc = _check_member_packet(addr, port, d, pkt);
        if (rc != 0) return rc;
        const uint64_t nonce = _check_answer_nonce(pkt, len);
        if (nonce && _hook(g_hooks.vht_check_answer)(src, addr, port, nonce) == 1) return 0;
    }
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

int OVLYC_LINK_BuildCheck(uint32_t peer, uint64_t nonce, uint8_t *out, uint32_t cap)
{
    const uint32_t own = _hook(g_hooks.get_tun_ip)();
    if (_hook(g_hooks.get_vid)() == 0 || own == 0) return RC_NOT_READY;
    if (!out || cap < OVLYC_LINK_CHECK_LEN) return RC_BAD_PARAMS;
    constexpr uint32_t kIpLen = OVLYC_LINK_INNER_MIN + kCheckIcmpLen;
    uint8_t *ip = out + OVLYC_LINK_HDR_LEN;
    std::memset(ip, 0, kIpLen);
    ip[0] = 0x45;
    IP46_PutBe16(ip + 2, kIpLen);
    IP46_PutBe16(ip + 4, static_cast<uint16_t>(RANDOM_GetU32()));
    ip[8] = 64;
    ip[9] = 1;
    std::memcpy(ip + 12, &own, 4);
    std::memcpy(ip + 16, &peer, 4);
    const uint16_t ipsum = IP46_CheckSum(ip, OVLYC_LINK_INNER_MIN);
    std::memcpy(ip + 10, &ipsum, 2);
    uint8_t *icmp = ip + OVLYC_LINK_INNER_MIN;
    icmp[0] = 8;                       // echo request
    std::memcpy(icmp + 4, &nonce, 4);  // identifier and sequence: whatever the nonce's first bytes are
    std::memcpy(icmp + 8, &nonce, sizeof(nonce));
    const uint16_t icmpsum = IP46_CheckSum(icmp, kCheckIcmpLen);
    std::memcpy(icmp + 2, &icmpsum, 2);

    _fill_header(OVLYC_LINK_T_PACKET, peer, out);
    OVLYC_LINK_SetChecksum(out, OVLYC_LINK_HDR_LEN);
    VBuf vb{};
    vb.block = out;
    vb.capacity = cap;
    vb.length = OVLYC_LINK_HDR_LEN + kIpLen;
    if (OVLYC_ENCRYPT_Encrypt(&vb) != 0) return RC_ERROR;
    OVLYC_LINK_ScrambleHeader(out, OVLYC_LINK_HDR_LEN, _hook(g_hooks.get_scramble_key)());
    return static_cast<int>(vb.length);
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
uint32_t OVLYC_LINK_GetReplays() { return g_replays.load(std::memory_order_relaxed); }
uint32_t OVLYC_LINK_GetSpoofedSources() { return g_spoofed.load(std::memory_order_relaxed); }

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
