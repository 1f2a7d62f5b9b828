#include "link_stub.h"

#include "ovlyc/ovlyc_encrypt.h"
#include "sys/ip46_utl.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace linkstub {
namespace {

State g_state;

// Copies the bytes, so a recorded call keeps what was passed even when the buffer is later changed
// in place or freed.
Bytes _view(const VBuf *vb) { return Bytes(VBUF_GetData(vb), VBUF_GetData(vb) + vb->length); }

void _log(Call c) { g_state.calls.push_back(std::move(c)); }

uint32_t _vid() { return g_state.vid; }
uint32_t _tun_ip() { return g_state.tun_ip; }
uint32_t _token() { return g_state.token; }
const uint8_t *_key() { return g_state.key; }

int _kick()
{
    _log({"kick"});
    return g_state.kick_rc;
}

int _tunip_request()
{
    _log({"tunip_request"});
    return 0;
}

int _filter(uint8_t *pkt, uint32_t len, uint32_t src_override, uint16_t sport_override, int direction)
{
    _log({"filter", 0, 0, src_override, sport_override, static_cast<uint32_t>(direction), Bytes(pkt, pkt + len)});
    return g_state.filter_rc;
}

uint32_t _route(uint32_t dst)
{
    _log({"route", dst});
    return g_state.route_hop;
}

// A rule works in both directions, and the first match in list order wins. With the rule
// {0x0A090005, 0xC0A80163}, looking up either address yields the other. Without a match *mapped is
// left untouched.
int _eip_lookup(uint32_t addr, uint32_t *mapped)
{
    _log({"eip_lookup", addr});
    for (auto &[a, b] : g_state.eip_rules) {
        if (a == addr) {
            *mapped = b;
            return 0;
        }
        if (b == addr) {
            *mapped = a;
            return 0;
        }
    }
    return -20;
}

void _eip_network(uint32_t *net, uint32_t *mask)
{
    *net = g_state.eip_net;
    *mask = g_state.eip_mask;
}

uint32_t _eip_base() { return g_state.eip_base; }

int _vht_send(uint32_t overlay, const uint8_t *data, uint32_t len)
{
    _log({"vht_send", overlay, 0, 0, 0, 0, Bytes(data, data + len)});
    return g_state.send_rc;
}

int _pnt_send_to(uint32_t addr, uint16_t port, uint32_t key_word, VBuf *vb)
{
    _log({"pnt_send_to", addr, port, 0, 0, key_word, _view(vb)});
    return g_state.send_rc;
}

int _pnt_alive(uint32_t addr, uint16_t port)
{
    // An alive_addr of 0 means no node is alive; without the first test, a query for address 0
    // could match it.
    return g_state.alive_addr && addr == g_state.alive_addr && port == g_state.alive_port;
}

// Stands in for the node's own cipher: the payload arrives plain.
int _pnt_decrypt(uint32_t addr, uint16_t port, VBuf *vb)
{
    // Logged ahead of the alive check, so a refused decryption still shows up in Names().
    _log({"pnt_decrypt", addr, port});
    if (!_pnt_alive(addr, port)) return -20;
    VBUF_GetData(vb)[1] |= 0x40;
    return 0;
}

int _learn(uint32_t overlay, uint32_t addr, uint16_t port, uint32_t salt, int learn)
{
    // A call with learn set to 0 leaves no record but gets the same result, so a "learn" entry
    // means learning was really requested.
    if (learn) _log({"learn", addr, port, overlay, 0, salt});
    return g_state.learn_rc;
}

int _neip_covers(uint32_t member, uint32_t addr)
{
    _log({"neip", member, 0, addr});
    // neip_net must have no bits outside neip_mask, or no address can match.
    return member == g_state.neip_hop && (addr & g_state.neip_mask) == g_state.neip_net;
}

int _blist(uint32_t addr)
{
    _log({"blist", 0, 0, addr});
    return g_state.blist_addr && addr == g_state.blist_addr;
}

int _wlist(uint32_t addr)
{
    _log({"wlist", 0, 0, addr});
    // With the list switched off every address passes, the reverse of _blist, where an unset
    // address matches nothing.
    return !g_state.wlist_on || addr == g_state.wlist_addr;
}

int _tun_output(VBuf *vb)
{
    _log({"tun_output", 0, 0, 0, 0, 0, _view(vb)});
    return static_cast<int>(vb->length);
}

int _protocol_input(uint32_t addr, uint16_t port, VBuf *vb)
{
    _log({"protocol_input", addr, port, 0, 0, 0, _view(vb)});
    return 0;
}

int _text_input(uint32_t addr, uint16_t port, VBuf *vb)
{
    _log({"text_input", addr, port, 0, 0, 0, _view(vb)});
    return 0;
}

int _kcp_input(uint32_t addr, uint16_t port, uint32_t first_addr, uint16_t first_port, VBuf *vb)
{
    _log({"kcp_input", addr, port, first_addr, first_port, 0, _view(vb)});
    return 0;
}

int _utcp_input(uint32_t addr, uint16_t port, uint8_t selector, VBuf *vb)
{
    _log({"utcp_input", addr, port, 0, 0, selector, _view(vb)});
    return 0;
}

int _ur_link(uint32_t addr, uint16_t port, uint32_t user_addr, uint16_t user_port, VBuf *vb)
{
    _log({"ur_input_link", addr, port, user_addr, user_port, 0, _view(vb)});
    return 0;
}

int _ur_inner(uint32_t addr, uint16_t port, VBuf *vb)
{
    _log({"ur_input_inner", addr, port, 0, 0, 0, _view(vb)});
    return 0;
}

}  // namespace

State &S() { return g_state; }

void Install()
{
    // Assigning in place keeps references from S() valid, but drops whatever a test set earlier.
    g_state = State{};
    OVLYC_LINK_ResetHooks();
    // Zeroed, so a hook not assigned below is null and not a stray pointer.
    OvlycLinkHooks h{};
    h.get_vid = _vid;
    h.get_tun_ip = _tun_ip;
    h.get_check_token = _token;
    h.get_scramble_key = _key;
    h.protocol_kick = _kick;
    h.tunip_request = _tunip_request;
    h.pkt_filter = _filter;
    h.route_lookup = _route;
    h.eip_lookup = _eip_lookup;
    h.eip_get_network = _eip_network;
    h.eip_get_base_ip = _eip_base;
    h.vht_send = _vht_send;
    h.pnt_send_to = _pnt_send_to;
    h.pnt_is_alive = _pnt_alive;
    h.pnt_decrypt_from = _pnt_decrypt;
    h.vht_learn = _learn;
    h.neip_covers = _neip_covers;
    h.blist_match = _blist;
    h.wlist_match = _wlist;
    h.tun_output = _tun_output;
    h.protocol_input = _protocol_input;
    h.text_input = _text_input;
    h.kcp_input = _kcp_input;
    h.utcp_input = _utcp_input;
    h.ur_input_link = _ur_link;
    h.ur_input_inner = _ur_inner;
    OVLYC_LINK_SetHooks(&h);
}

std::vector<std::string> Names()
{
    std::vector<std::string> n;
    for (auto &c : g_state.calls) n.push_back(c.what);
    return n;
}

// Returns copies, which stay usable after a test clears the call list.
std::vector<Call> CallsOf(const std::string &what)
{
    std::vector<Call> out;
    for (auto &c : g_state.calls)
        if (c.what == what) out.push_back(c);
    return out;
}

Buf::Buf(const Bytes &data, uint32_t headroom, uint32_t capacity)
{
    // Thrown before the allocation, because the destructor does not run for a constructor that
    // throws. An exact fit passes: 256 + 1792 = 2048.
    if (headroom + data.size() > capacity) throw std::length_error("Buf");
    vb.block = static_cast<uint8_t *>(std::malloc(capacity));
    vb.capacity = capacity;
    vb.offset = headroom;
    vb.length = data.size();
    // The data() of an empty vector may be null, which memcpy must not be given.
    if (!data.empty()) std::memcpy(vb.block + headroom, data.data(), data.size());
}

Buf::~Buf() { std::free(vb.block); }

Bytes Buf::Data() const { return _view(&vb); }

Bytes Hex(const std::string &hex)
{
    Bytes b;
    // Testing i + 1 avoids the wraparound of size() - 1 on an empty string; an odd last digit is
    // ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

std::string ToHex(const Bytes &b)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The result is in network byte order, ready to be copied into a header as it stands.
uint32_t Ip(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// len counts the 20 header bytes and must be at least 20; 84 gives length bytes 00 54 and 64 bytes
// of payload.
Bytes Ipv4(uint32_t src, uint32_t dst, uint32_t len, uint8_t proto)
{
    Bytes p(len, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], &src, 4);
    std::memcpy(&p[16], &dst, 4);
    for (uint32_t i = 20; i < len; i++) p[i] = static_cast<uint8_t>(i * 13);
    // Comes last because the checksum covers the header fields set above.
    IP46_SetIPv4CheckSum(p.data());
    return p;
}

Bytes Datagram(uint8_t type, uint8_t byte1, uint32_t src, uint32_t dst, const Bytes &payload, uint32_t opt_addr,
               uint16_t opt_port)
{
    // The low four bits count 32-bit words: 0x26 gives 6 * 4 = 24 bytes. A smaller count still
    // gets a 24-byte buffer, but is neither encrypted, checksummed nor scrambled, which yields
    // malformed headers for tests.
    const uint32_t hl = (byte1 & 0x0Fu) * 4;
    Bytes d(hl < 24 ? 24 : hl, 0);
    OvlycLinkHeader h{};
    h.type = type;
    h.hlen = byte1;
    h.salt = 0x80FFF001u;
    h.token = g_state.token;
    h.vid = g_state.vid;
    h.dst = dst;
    h.src = src;
    OVLYC_LINK_WriteHeader(d.data(), &h);
    // The option fills bytes 24 to 31, so it is silently left out unless the low four bits of
    // byte1 are at least 8.
    if (opt_addr && hl >= 32) {
        d[24] = 0;
        d[25] = 8;
        std::memcpy(&d[26], &opt_port, 2);
        std::memcpy(&d[28], &opt_addr, 4);
    }
    d.insert(d.end(), payload.begin(), payload.end());
    // A clear 0x40 bit asks for an encrypted payload. Encryption pads to whole 16-byte blocks, so
    // 5 bytes become 16, and Buf supplies the spare room that d lacks.
    if (!(byte1 & 0x40) && hl >= 24) {
        Buf b(d);
        if (OVLYC_ENCRYPT_Encrypt(&b.vb) != 0) throw std::runtime_error("encrypt");
        d = b.Data();
        d[1] = byte1;  // the flags as the test wants them on the wire
    }
    // Must follow the restoring of byte 1, which the sum covers, and precede scrambling, since a
    // receiver unscrambles before it checks.
    if (hl >= 24) OVLYC_LINK_SetChecksum(d.data(), hl);
    if (!(byte1 & 0x20) && hl >= 24) {
        OVLYC_LINK_ScrambleHeader(d.data(), hl, g_state.key);
        d[1] = byte1;
    }
    return d;
}

}  // namespace linkstub
