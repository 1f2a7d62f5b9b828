// Text control replies from the registration server and the public nodes.
#include "ovlyc/ovlyc_sproto.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mutex_utl.h"
#include "base/str_slice.h"
#include "base/txt_lib.h"
#include "base/vbuf_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_pnt.h"
#include "sys/aes_enc.h"
#include "sys/http_head_raw.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

namespace {

// Turns one received text datagram into changes of the client's state. The entry point near the
// end unscrambles the payload, parses it as an HTTP-like head, finds "Proto" in a table, checks
// the sender that row demands and calls the row's handler. Handlers read their fields from the
// parsed head and pass the values to the configuration, the session key or the control module's
// provider callbacks, and some send a follow-up request. The state kept here is the login's
// "vpc_ver": a login stores it, and a server keepalive that does not repeat it causes a reset.
constexpr const char *kFile = "ovlyc_sproto.c";

// The "vpc_ver" of the last login: written on "ovlyc_main", cleared by a
// reset on a command thread.
struct VpcVer {
    // Held while a login copies the version in, a keepalive compares it and a clear empties it.
    Mutex mutex;
    char text[OVLYC_SPROTO_VPC_VER_MAX + 1];
};
constinit VpcVer g_vpc_ver{MUTEX_INITIALIZER, {}};

using Handler = int (*)(uint32_t addr, uint16_t port, VBuf *vb, HttpRawHead *head);

const StrSlice *_field(HttpRawHead *head, const char *key) { return HTTP_RAW_GetField(head, key); }
// A key that is there with an empty value counts as missing.
bool _present(const StrSlice *s) { return s && s->ptr && s->len > 0; }
// A missing field reads as 0, so optional numbers need no check of their own; a caller that must
// tell missing from 0 tests _present first.
uint64_t _num(const StrSlice *s) { return s ? SLICE_ToUint64(*s, 10) : 0; }
// Borrows the characters without copying, so the view must not outlive the text behind the slice.
std::string_view _sv(const StrSlice *s) { return s && s->ptr ? std::string_view(s->ptr, s->len) : std::string_view(); }

// Copies a value into a fixed field of size bytes (at most size - 1
// characters); a missing value gives "".
void _copy(const StrSlice *s, char *out, size_t size)
{
    if (s && s->ptr)
        SLICE_ToStr(*s, size, out);
    else
        out[0] = 0;
}

bool _has_control(std::string_view v)
{
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be taken for control characters.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// An empty text passes, so a missing domain simply stays "".
bool _is_domain(std::string_view v)
{
    for (unsigned char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

// Checks the digits only; an empty text passes, and the length is the caller's concern.
bool _is_hex(std::string_view v)
{
    for (unsigned char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// A dotted quad of a slice (net order), 0 when it is not one.
uint32_t _addr(std::string_view v)
{
    char buf[32];
    // Leaves room for the NUL added below, since a slice has no terminator of its own.
    if (v.empty() || v.size() >= sizeof(buf)) return 0;
    std::memcpy(buf, v.data(), v.size());
    buf[v.size()] = 0;
    const uint32_t ip = IPv4_InetAddr(buf);
    // All ones is how a failed conversion shows, so the broadcast address is refused too; callers
    // read 0 as "no address".
    return ip == 0xFFFFFFFFu ? 0 : ip;
}

// ---- handlers ------------------------------------------------------------

// Unwraps the session key: the hex "encrypt_key" zero-filled to 32 bytes,
// decrypted under the password key followed by 16 zero bytes, IV zero.
int _unwrap_key(std::string_view hex, uint8_t *out, uint32_t *out_len)
{
    // 64 digits fill the 32-byte block exactly; more would write past it, and an odd count would
    // leave half a byte.
    if (hex.size() > 64 || hex.size() % 2 != 0 || !_is_hex(hex)) return RC_ERROR;
    // A value of 32 digits fills bytes 0 to 15 and leaves 16 to 31 zero; the full 32 bytes are
    // decrypted either way.
    uint8_t block[32] = {};
    if (DH_Hex2Data(hex.data(), static_cast<uint32_t>(hex.size()), block) != 0) return RC_ERROR;
    uint8_t key[32] = {};
    std::memcpy(key, OVLYC_CFG_GetPasswdKey(), OVLYC_PASSWD_KEY_BYTES);
    const uint8_t iv[16] = {};
    const int n = AesEnc_Cbc256(key, iv, block, sizeof(block), out, 0);
    // The password key should not linger on the stack after use.
    std::memset(key, 0, sizeof(key));
    if (n < 0) return RC_ERROR;
    *out_len = static_cast<uint32_t>(n);
    return 0;
}

// The presence of "vpc_id" separates a granted login from a refused one. A refusal records the
// server's code and text and returns; a grant installs the session key first and then the values
// that go with it.
int _vpc_reply(uint32_t, uint16_t, VBuf *, HttpRawHead *h)
{
    const StrSlice *vid = _field(h, "vpc_id");
    if (!_present(vid)) {
        char info[OVLYC_LOGIN_INFO_MAX + 1];
        _copy(_field(h, "err_info"), info, sizeof(info));
        // One control character drops the whole text; an empty text is then passed on as null.
        if (_has_control(info)) info[0] = 0;
        OVLYC_CFG_SetLoginError(static_cast<int>(_num(_field(h, "err_code"))), info[0] ? info : nullptr);
        return RC_NO_PERMIT;
    }
    OVLYC_CFG_SetLoginError(0, nullptr);
    OVLYC_CFG_SetChinaMainland(static_cast<uint32_t>(_num(_field(h, "china_mainland"))));
    const StrSlice *ver = _field(h, "vpc_ver");
    const StrSlice *ek = _field(h, "encrypt_key");
    const StrSlice *feature = _field(h, "feature");
    // All three must be there before the key, feature, level or network id is touched.
    if (!_present(ver) || !_present(ek) || !_present(feature)) return RC_ERROR;
    uint8_t session[32];
    uint32_t session_len = 0;
    // A key that cannot be unwrapped ends the login here, so the current session key and the
    // remembered version stay as they were.
    if (_unwrap_key(_sv(ek), session, &session_len) != 0) {
        OVLYC_TRACE(OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_ERROR, "Bad encrypt_key in VpcReply \r\n");
        return RC_ERROR;
    }
    OVLYC_ENCRYPT_SetKey(session, session_len);
    std::memset(session, 0, sizeof(session));
    OVLYC_CFG_SetFeature(_num(feature));
    OVLYC_CFG_SetUserLevel(static_cast<uint8_t>(_num(_field(h, "user_level"))));
    // The id arrives as a decimal number and is kept in network order: "258" becomes the bytes 00
    // 00 01 02.
    OVLYC_CFG_SetVpcId(htonl(static_cast<uint32_t>(_num(vid))));
    (void)OVLYC_CFG_SetTunDisable(static_cast<uint8_t>(_num(_field(h, "must_dynamic_ip"))));
    {
        // Stored only after the key and the other values are in place. The inner scope releases
        // the lock before the provider is called.
        MutexGuard guard(&g_vpc_ver.mutex, kFile, __LINE__);
        _copy(ver, g_vpc_ver.text, sizeof(g_vpc_ver.text));
    }
    (void)OVLYC_CTRL_Providers().kick();
    return 0;
}

int _ver_reply(uint32_t, uint16_t, VBuf *, HttpRawHead *h)
{
    const StrSlice *last = _field(h, "last_ovlyc_ver");
    if (_present(last)) {
        char v[OVLYC_VERSION_TEXT_MAX + 1];
        _copy(last, v, sizeof(v));
        if (!_has_control(v)) OVLYC_CFG_SetLastVersion(v);
    }
    const StrSlice *notice = _field(h, "notice");
    // Tests for the key, not for a value: an empty notice replaces the old one with "", while a
    // reply without the key leaves it alone.
    if (notice) {
        char n[OVLYC_NOTICE_MAX + 1];
        _copy(notice, n, sizeof(n));
        if (!_has_control(n)) OVLYC_CFG_SetNotice(n);
    }
    return 0;
}

// The message name is the whole instruction; no field is read.
int _renegotiate(uint32_t, uint16_t, VBuf *, HttpRawHead *)
{
    (void)OVLYC_CTRL_Providers().reset();
    return 0;
}

int _tunip_reply(uint32_t, uint16_t, VBuf *, HttpRawHead *h)
{
    const StrSlice *ip = _field(h, "ip");
    if (!_present(ip)) return RC_ERROR;
    const uint32_t addr = htonl(static_cast<uint32_t>(_num(ip)));
    uint8_t prefix = static_cast<uint8_t>(_num(_field(h, "prefix")));
    // A missing prefix reads as 0 and gets the default of 16.
    if (prefix == 0) prefix = 16;
    // dynamic_ip keeps the address's bytes read as a little-endian number.
    uint8_t b[4];
    std::memcpy(b, &addr, 4);
    // Built with shifts, so the result is the same on a host of either byte order. For "167772161"
    // (0x0A000001) the bytes are 0A 00 00 01 and stored is 0x0100000A.
    const uint32_t stored = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    // Stored only when it differs from the value already held; the tunnel address below is set on
    // each reply.
    if (stored != OVLYC_INFO_GetDynamicIP()) (void)OVLYC_INFO_SetDynamicIP(stored);
    (void)OVLYC_CFG_SetDynamicTunIP(addr, prefix);
    return 0;
}

// Reads a list of the form "address:port;address:port", adds its nodes to the table and then sends
// the keepalives to the public nodes.
int _getpn_reply(uint32_t, uint16_t, VBuf *, HttpRawHead *h)
{
    const StrSlice *pn = _field(h, "pn");
    // Without a list the function leaves before the stale nodes are dropped, so an empty reply
    // does not touch the table.
    if (!_present(pn)) return 0;
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    // Must come before the loop, so that it acts on the table as it was before this reply's nodes
    // are added.
    p.pn_drop_stale();
    std::string_view rest = _sv(pn);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string_view item = rest.substr(0, semi);
        // With no semicolon left, item was the whole remainder and the empty view ends the loop; a
        // trailing semicolon therefore adds no extra item.
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        const uint32_t addr = _addr(item.substr(0, colon));
        const StrSlice port_s{item.data() + colon + 1, static_cast<uint32_t>(item.size() - colon - 1)};
        const uint16_t port = static_cast<uint16_t>(SLICE_ToUint64(port_s, 10));
        // Entries without a usable address or port are skipped and the rest of the list still
        // counts.
        if (addr && port) (void)p.pn_add_node(addr, htons(port));
    }
    (void)OVLYC_SPROTO_KeepalivePn();
    return 0;
}

// Replaces the neighbour table with the received list. Entries are separated by semicolons and
// their parts by commas; the second part is the name, and the first and third are addresses.
int _neighbor_reply(uint32_t, uint16_t, VBuf *, HttpRawHead *h)
{
    const StrSlice *ver = _field(h, "vpc_info_ver");
    // Checked before the clear, so a reply without a version leaves the present table standing.
    if (!_present(ver)) return RC_ERROR;
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    p.neighbor_clear();
    const StrSlice *list = _field(h, "neighbors");
    std::string_view rest = _sv(list);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        std::string_view entry = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        std::string_view part[4];
        int parts = 0;
        while (parts < 4) {
            // The fourth part takes the remainder, commas included: "a,b,c,d,e" splits into a, b,
            // c and "d,e".
            const size_t comma = parts < 3 ? entry.find(',') : std::string_view::npos;
            part[parts++] = entry.substr(0, comma);
            if (comma == std::string_view::npos) break;
            entry = entry.substr(comma + 1);
        }
        // Skips the gap of a doubled semicolon; an entry with an empty address but a name has two
        // parts and is still passed on.
        if (parts == 1 && part[0].empty()) continue;
        // The neighbour list decides which names may reach the hosts file;
        // one too long to be usable is passed on empty.
        char name[64] = "";
        if (parts >= 2 && part[1].size() < sizeof(name)) {
            std::memcpy(name, part[1].data(), part[1].size());
            name[part[1].size()] = 0;
        }
        (void)p.neighbor_add(parts >= 3 ? _addr(part[2]) : 0, _addr(part[0]), name);
    }
    // _keepalive_s compares this number with the server's and requests the list again while they
    // differ, so it is set only once the entries are in.
    p.neighbor_set_info_ver(static_cast<uint32_t>(_num(ver)));
    // Runs last because it needs the complete table.
    p.neighbor_update_hosts();
    return 0;
}

// Records a public node's description of itself, then compares configuration versions with it and
// sends "UpdateCCfg" when they do not agree.
int _updata_pn(uint32_t addr, uint16_t port, VBuf *vb, HttpRawHead *h)
{
    OvlycPnDesc d{};
    d.level = static_cast<uint8_t>(_num(_field(h, "PnLevel")));
    d.method = static_cast<uint8_t>(_num(_field(h, "UtpEncryptMethod")));
    // Only the lowest bit of each number counts: CN goes to bit 0 and DataLimit to bit 1, so CN 0
    // with DataLimit 1 gives 2.
    d.nflags = static_cast<uint8_t>((_num(_field(h, "CN")) & 1) | ((_num(_field(h, "DataLimit")) & 1) << 1));
    _copy(_field(h, "Name"), d.name, sizeof(d.name));
    _copy(_field(h, "Pos"), d.pos, sizeof(d.pos));
    _copy(_field(h, "DomainName"), d.domain, sizeof(d.domain));
    // Texts from the network reach "show pnt": none with control characters,
    // and the domain is a host name.
    if (_has_control(d.name)) d.name[0] = 0;
    if (_has_control(d.pos)) d.pos[0] = 0;
    if (!_is_domain(d.domain)) d.domain[0] = 0;
    d.bandwidth = static_cast<uint32_t>(_num(_field(h, "Bandwidth")));
    const std::string_view key = _sv(_field(h, "Key"));
    // A missing key, or one of more than 64 digits, leaves d.key all zero and skips the XOR as
    // well.
    if (!key.empty() && key.size() <= 64) {
        (void)DH_Hex2Data(key.data(), static_cast<uint32_t>(key.size()), d.key);
        const uint8_t *vid = VBUF_GetData(vb) + 12;  // the network id as received
        // The four id bytes repeat along the key: key byte 5 is combined with vid[1], as 5 & 3 is
        // 1.
        for (uint32_t i = 0; i < sizeof(d.key); i++) d.key[i] ^= vid[i & 3];
    }
    OvlycPnRef ref{};
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    // ref gives access to the table's own flags byte and the address to answer; without that byte
    // there is nothing to compare.
    if (p.pn_update(addr, port, &d, &ref) != 0 || !ref.flags) return 0;
    const uint32_t c = static_cast<uint32_t>(_num(_field(h, "CCfg_ver")));
    // A node that reports version 0 is marked, and the mark stays in the table for its later
    // messages.
    if (c == 0) *ref.flags = static_cast<uint8_t>(*ref.flags | OVLYC_PN_F_CCFG);
    const bool follows = (*ref.flags & OVLYC_PN_F_CCFG) != 0;
    // With own version 7, a marked node that reports 7 needs nothing, while one that reports 0 or
    // 5 is sent an update announcing 7. An unmarked node is sent one announcing 0, whatever it
    // reports.
    if (follows && c == OVLYC_CFG_GetCCfgVer()) return 0;
    (void)OVLYC_SPROTO_UpdateCCfg(ref.addr, ref.port, follows ? OVLYC_CFG_GetCCfgVer() : 0);
    return 0;
}

// Applies a list "name:port,name:port" to the rules of one kind. It splits everything first,
// because the treatment of an empty port depends on how many items there are.
void _port_mapping_list(int kind, const StrSlice *value)
{
    if (!_present(value)) return;
    std::string_view items[128];
    int count = 0;
    std::string_view rest = _sv(value);
    // The bound protects the fixed array; items after the 128th are ignored.
    while (count < 128) {
        const size_t comma = rest.find(',');
        items[count++] = rest.substr(0, comma);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    for (int i = 0; i < count; i++) {
        const size_t colon = items[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = items[i].substr(0, colon);
        std::string_view port = items[i].substr(colon + 1);
        const size_t more = port.find(':');
        // Anything after a second colon is cut off: "web:8080:x" sets port 8080 for "web".
        if (more != std::string_view::npos) port = port.substr(0, more);
        // In a list of several, an item without a port is skipped; a lone "name:" goes through and
        // sets port 0.
        if (port.empty() && count > 1) continue;
        // 31 characters and the NUL fill n exactly.
        if (name.empty() || name.size() > 31 || _has_control(name)) continue;
        char n[32];
        std::memcpy(n, name.data(), name.size());
        n[name.size()] = 0;
        const StrSlice ps{port.data(), static_cast<uint32_t>(port.size())};
        OVLYC_CTRL_Providers().rule_set_public_port(kind, n, static_cast<uint32_t>(SLICE_ToUint64(ps, 10)));
    }
}

int _port_mapping_reply(uint32_t, uint16_t, VBuf *, HttpRawHead *h)
{
    // A missing key leaves the rules of that kind unchanged.
    _port_mapping_list(0, _field(h, "Rules"));
    _port_mapping_list(1, _field(h, "UdpRules"));
    return 0;
}

// Confirms that the server still knows this login. If so, it fetches whatever lists have changed
// and takes over the check token and the relay address.
int _keepalive_s(uint32_t, uint16_t, VBuf *, HttpRawHead *h)
{
    const StrSlice *ver = _field(h, "vpc_ver");
    const StrSlice *info = _field(h, "vpc_info_ver");
    const StrSlice *token = _field(h, "check_token");
    bool same = false;
    if (_present(ver)) {
        MutexGuard guard(&g_vpc_ver.mutex, kFile, __LINE__);
        // Only the comparison runs under the lock, because OVLYC_SPROTO_ClearVpcVer takes the same
        // mutex. Before a login the stored text is "", which cannot equal a present version.
        same = _sv(ver) == std::string_view(g_vpc_ver.text);
    }
    if (!same || !_present(info) || !_present(token)) {
        (void)OVLYC_CTRL_Providers().reset();
        return 0;
    }
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    const uint32_t v = static_cast<uint32_t>(_num(info));
    // The neighbour table and the neip data each keep their own version, so one that is behind is
    // requested without the other.
    if (v != p.neighbor_get_info_ver()) (void)OVLYC_SPROTO_NeighborReq();
    if (v != p.neip_get_version()) (void)p.neip_request();
    OVLYC_CFG_SetCheckToken(static_cast<uint32_t>(_num(token)));
    const uint32_t relay = _addr(_sv(_field(h, "ovlyr_ip")));
    const uint16_t relay_port = static_cast<uint16_t>(_num(_field(h, "ovlyr_port")));
    // Both parts are needed; a keepalive that lacks either one removes the relay set earlier.
    if (relay && relay_port)
        OVLYC_PNT_SetRelayServer(relay, htons(relay_port));
    else
        OVLYC_PNT_SetRelayServer(0, 0);
    return 0;
}

// Who may send a reply: the registration server for its own answers, from
// its address (as last resolved; nothing is looked up here) and port, and a
// node of the public-node table, at the address and port recorded for it,
// for the port mapping and for the node's own description.
enum Sender { kFromServer, kFromNode };

// One row per reply: its exact, case-sensitive "Proto" value, its handler and who may send it.
struct Reply {
    std::string_view proto;
    Handler fn;
    Sender from;
};

// The names are string literals and so NUL-ended, which the "%s" of the drop trace relies on.
constexpr Reply kReplies[] = {
    {"VpcReply", _vpc_reply, kFromServer},      {"VerReply", _ver_reply, kFromServer},
    {"Renegotiate", _renegotiate, kFromServer}, {"TunIPReply", _tunip_reply, kFromServer},
    {"GetPnReply", _getpn_reply, kFromServer},  {"NeighborReply", _neighbor_reply, kFromServer},
    {"UpdataPn", _updata_pn, kFromNode},        {"PortMappingReply", _port_mapping_reply, kFromNode},
    {"KeepaliveS", _keepalive_s, kFromServer},
};

bool _sender_ok(Sender from, uint32_t addr, uint16_t port)
{
    switch (from) {
    case kFromServer: {
        // Its address alone is not enough: anyone on the server's host, or
        // behind the same address, sends from another port.
        const uint32_t server = OVLYC_CFG_GetServerAddrKnown();
        // The test for 0 keeps an unresolved server from matching a datagram whose address is 0.
        return server != 0 && server == addr && port == OVLYC_CFG_GetServerPort();
    }
    case kFromNode: return OVLYC_CTRL_Providers().pn_is_node(addr, port) == 1;
    }
    // Refuses a value outside the enum.
    return false;
}

// The received text for the trace: NUL-ended, secrets masked.
void _trace_text(const char *text, uint32_t len)
{
    // Tested first, so nothing is allocated or masked while the trace is off.
    if (!DBG_IsOn(OVLYC_DBG_Table(), OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_PROCESS)) return;
    // Room for the text and its NUL, capped at 2048 bytes; a text of 3000 characters is traced
    // only in part.
    const uint32_t size = len + 1 < 2048 ? len + 1 : 2048;
    auto *masked = static_cast<char *>(MEM_Malloc(size, kFile, __LINE__));
    // Without memory only the trace is lost; the message is still handled.
    if (!masked) return;
    ovlyc_sproto_mask(text, len, masked, size);
    OVLYC_TRACE(OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_PROCESS, "Recv pkt:\r\n%s", masked);
    MEM_Free(masked, kFile, __LINE__);
}

}  // namespace

extern "C" int ovlyc_string_protocol_input(uint32_t addr, uint16_t port, VBuf *vb)
{
    uint8_t *d = vb ? VBUF_GetData(vb) : nullptr;
    // The upper bound makes the narrowing to 32 bits below exact.
    if (!d || vb->length < OVLYC_LINK_HDR_LEN || vb->length > UINT32_MAX) return RC_ERROR;
    const uint32_t len = static_cast<uint32_t>(vb->length);
    const uint32_t hl = OVLYC_LINK_HeaderBytes(d);
    // The header states its own length, so it must cover the fixed header and end within the
    // datagram; otherwise n below would wrap around.
    if (hl < OVLYC_LINK_HDR_LEN || hl > len) return RC_ERROR;
    // Works in place and must come before the trace and the parser, which both read the plain
    // text; a payload flagged as plain is left as it is.
    if (!(d[1] & OVLYC_LINK_F_PLAIN_PAYLOAD)) (void)OVLYC_LINK_UnscramblePayload(d, len, OVLYC_CFG_GetScrambleKey());
    const char *text = reinterpret_cast<const char *>(d + hl);
    const uint32_t n = len - hl;
    _trace_text(text, n);

    HttpRawHead head;
    HTTP_RAW_Init(&head);
    int rc = HTTP_RAW_Parse(&head, text, n);
    if (rc != 0) {
        HTTP_RAW_Clear(&head);
        return rc;
    }
    const std::string_view proto = _sv(HTTP_RAW_GetField(&head, "Proto"));
    // Stays the result when no row matches, which covers a missing "Proto" too: it gives an empty
    // view, and no row has an empty name.
    rc = RC_NOT_FOUND;
    for (const Reply &r : kReplies) {
        if (r.proto != proto) continue;
        // Checked before the handler runs, so a message from the wrong sender changes no state.
        if (!_sender_ok(r.from, addr, port)) {
            OVLYC_TRACE(OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_ERROR, "Drop %s from %pI4:%u \r\n", r.proto.data(), &addr,
                        static_cast<unsigned>(ntohs(port)));
            rc = RC_NO_PERMIT;
            break;
        }
        rc = r.fn(addr, port, vb, &head);
        break;
    }
    // Only after the handler, which still reads its fields from head.
    HTTP_RAW_Clear(&head);
    return rc;
}

// Hands out the static buffer itself, so a later login or clear changes what the caller sees.
extern "C" const char *OVLYC_SPROTO_GetVpcVer(void) { return g_vpc_ver.text; }

extern "C" void OVLYC_SPROTO_ClearVpcVer(void)
{
    MutexGuard guard(&g_vpc_ver.mutex, kFile, __LINE__);
    // With "" stored, the next server keepalive cannot match and leads to a reset until a login
    // stores a version again.
    g_vpc_ver.text[0] = 0;
}
