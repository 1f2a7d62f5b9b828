#include "ovlyc/ovlyc_sproto.h"

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/sprintf_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_eip.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_udp_phy.h"

#include <arpa/inet.h>

#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kFile = "ovlyc_sproto.c";
constexpr const char *kHead = "GET / HTTP/1.0\r\nProto:";

// Keys whose values are secrets: they cross the wire only inside the
// scrambled text and never reach a trace.
constexpr std::string_view kSecretKeys[] = {"hpwd",         "PwdFactor",   "PNAuthToken", "DomainSeed",
                                            "HostFwdToken", "encrypt_key", "Key",         "check_token"};

// A frame buffer from the heap: requests are sent from command threads and
// the TUN reader too, whose stacks are small.
struct Frame {
    explicit Frame(uint32_t text_room) : room(text_room)
    {
        buf = static_cast<uint8_t *>(MEM_Malloc(uint64_t{OVLYC_LINK_HDR_LEN} + text_room, kFile, __LINE__));
    }
    ~Frame()
    {
        if (buf) MEM_Free(buf, kFile, __LINE__);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    char *Text() { return reinterpret_cast<char *>(buf + OVLYC_LINK_HDR_LEN); }
    uint8_t *buf;
    uint32_t room;  // bytes for the text and its NUL
};

// Appends to the text of a frame. Each piece goes in whole or not at all;
// `reserve` bytes are kept free for what must still follow.
class Writer {
public:
    explicit Writer(Frame &f) : text_(f.Text()), room_(f.room) { text_[0] = 0; }
    bool Put(uint32_t reserve, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        if (len_ + reserve >= room_) return false;
        va_list ap;
        va_start(ap, fmt);
        const int n = BS_Vsnprintf(text_ + len_, room_ - reserve - len_, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<uint32_t>(n) >= room_ - reserve - len_) {
            text_[len_] = 0;
            return false;
        }
        len_ += static_cast<uint32_t>(n);
        return true;
    }
    uint32_t Len() const { return len_; }
    void Cut(uint32_t len)
    {
        len_ = len;
        text_[len_] = 0;
    }
    char Last() const { return len_ ? text_[len_ - 1] : 0; }

private:
    char *text_;
    uint32_t room_;
    uint32_t len_ = 0;
};

uint64_t _now() { return OVLYC_MAIN_Now(); }

// Pacing stamps: raw clock nanoseconds, 0 = never.
constinit std::atomic<uint64_t> g_stamp_keepalive{0};
constinit std::atomic<uint64_t> g_stamp_version{0};
constinit std::atomic<uint64_t> g_stamp_pnlist{0};
constinit std::atomic<uint64_t> g_stamp_pn_keepalive{0};

bool _due(const std::atomic<uint64_t> &stamp, uint32_t seconds)
{
    const uint64_t s = stamp.load(std::memory_order_relaxed);
    if (s == 0) return true;
    // One loop tick of slack: the 5-second step that sends these is itself
    // paced on the same clock, and a stamp taken a moment after the step
    // began must not push the next request a whole step later.
    const uint64_t per_sec = OVLYC_MAIN_PerSec();
    return _now() - s + per_sec / 100 >= uint64_t{seconds} * per_sec;
}

void _stamp(std::atomic<uint64_t> &stamp)
{
    const uint64_t now = _now();
    stamp.store(now ? now : 1, std::memory_order_relaxed);
}

// Frames the text written so far and sends it; a destination of 0 frames
// only.
int _send(Frame &f, uint32_t n, uint32_t addr, uint16_t port)
{
    ovlyc_text_frame(f.buf, n, 1);
    if (addr == 0 || port == 0) return 0;
    return OVLYC_UDPPHY_SendTo(addr, port, f.buf, n + 25);
}

int _send_server(Frame &f, uint32_t n) { return _send(f, n, OVLYC_CFG_GetServerAddr(), OVLYC_CFG_GetServerPort()); }

// A request of fixed fields, formatted whole into a server-sized frame.
int _server_request(const char *op, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int _server_request(const char *op, const char *fmt, ...)
{
    Frame f(OVLYC_SPROTO_SERVER_TEXT);
    if (!f.buf) {
        ERR_Set(RC_NO_MEMORY, nullptr, kFile, op, __LINE__);
        return RC_NO_MEMORY;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = BS_Vsnprintf(f.Text(), f.room, fmt, ap);
    va_end(ap);
    // The values are bounded settings; a text that cannot fit is a fault,
    // and a cut text is never sent.
    if (n < 0 || static_cast<uint32_t>(n) >= f.room) {
        ERR_Set(RC_TOO_LONG, nullptr, kFile, op, __LINE__);
        return RC_TOO_LONG;
    }
    return _send_server(f, static_cast<uint32_t>(n));
}

unsigned long long _hid() { return static_cast<unsigned long long>(OVLYC_INFO_GetHid()); }

// The stored dynamic_ip holds the address's bytes in network order read as
// a little-endian number.
uint32_t _dynamic_ip_net()
{
    const uint32_t v = OVLYC_INFO_GetDynamicIP();
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    uint32_t ip;
    std::memcpy(&ip, b, 4);
    return ip;
}

// Leading one bits of a host-order mask.
unsigned _prefix_len(uint32_t mask) { return static_cast<unsigned>(std::countl_one(mask)); }

// Ends a list: the trailing comma goes, "\r\n" follows (room was kept).
void _close_list(Writer &w)
{
    if (w.Last() == ',') w.Cut(w.Len() - 1);
    (void)w.Put(0, "\r\n");
}

// "Rules:" or "UdpRules:" with the qualifying rules of one kind: 1 when the
// list was written, 0 when it was left out with its key. Room for
// `reserve` more bytes after the list is kept.
int _port_rule_list(Writer &w, int kind, const char *key, uint32_t reserve)
{
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    const uint32_t start = w.Len();
    // The list's own closing "\r\n" comes on top of what follows it.
    const uint32_t keep = reserve + 2;
    if (!w.Put(keep, "%s:", key)) {
        w.Cut(start);
        return 0;
    }
    const int limit = p.rule_limit(kind);
    int written = 0;
    for (int slot = 0; slot < 32; slot++) {
        OvlycPortRuleView r{};
        if (p.port_rule(kind, slot, &r) != 1 || !r.name || r.target_ip == 0) continue;
        if (!w.Put(keep, "%u:%s:%pI4:%u,", static_cast<unsigned>(slot), r.name, &r.target_ip, r.target_port)) break;
        if (++written >= limit) break;
    }
    if (written == 0) {
        w.Cut(start);
        return 0;
    }
    _close_list(w);
    return 1;
}

struct PnSend {
    Frame *frame;
    uint32_t len;
    uint8_t level;
    int sent;
};

int _keepalive_one(uint32_t addr, uint16_t port, uint8_t level, void *user)
{
    auto *s = static_cast<PnSend *>(user);
    if (level > s->level || addr == 0 || port == 0) return 0;
    // Each node gets its own salt: the text is formatted once and framed
    // again from a plain copy for each.
    Frame f(s->len + 1);
    if (!f.buf) return 0;
    std::memcpy(f.Text(), s->frame->Text(), s->len + 1);
    ovlyc_text_frame(f.buf, s->len, s->sent == 0);
    if (OVLYC_UDPPHY_SendTo(addr, port, f.buf, s->len + 25) > 0) s->sent++;
    return 0;
}

}  // namespace

void ovlyc_sproto_mask(const char *text, uint32_t n, char *out, uint32_t size)
{
    if (size == 0) return;
    uint32_t o = 0;
    auto put = [&](const char *p, uint32_t len) {
        for (uint32_t i = 0; i < len && o + 1 < size; i++) out[o++] = p[i];
    };
    uint32_t i = 0;
    while (i < n && text[i]) {
        uint32_t end = i;
        while (end < n && text[end] && text[end] != '\n') end++;
        const std::string_view line(text + i, end - i);
        const size_t colon = line.find(':');
        bool secret = false;
        if (colon != std::string_view::npos)
            for (auto k : kSecretKeys)
                if (line.substr(0, colon) == k) secret = true;
        if (secret) {
            put(text + i, static_cast<uint32_t>(colon + 1));
            put("***", 3);
            if (line.ends_with('\r')) put("\r", 1);
        } else {
            put(text + i, end - i);
        }
        if (end < n && text[end] == '\n') {
            put("\n", 1);
            end++;
        }
        i = end;
    }
    out[o] = 0;
}

void ovlyc_text_frame(uint8_t *buf, uint32_t n, int trace)
{
    if (trace && DBG_IsOn(OVLYC_DBG_Table(), OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_PROCESS)) {
        const uint32_t size = n + 1 < 2048 ? n + 1 : 2048;
        auto *masked = static_cast<char *>(MEM_Malloc(size, kFile, __LINE__));
        if (masked) {
            ovlyc_sproto_mask(reinterpret_cast<const char *>(buf + OVLYC_LINK_HDR_LEN), n, masked, size);
            OVLYC_TRACE(OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_PROCESS, "Send pkt:\r\n%s", masked);
            MEM_Free(masked, kFile, __LINE__);
        }
    }
    buf[OVLYC_LINK_HDR_LEN + n] = 0;
    ovlyc_link_build_ctrl_header(OVLYC_LINK_T_TEXT, 0, buf);
    (void)OVLYC_LINK_ScramblePayload(buf, OVLYC_LINK_HDR_LEN + n + 1, OVLYC_CFG_GetScrambleKey());
}

extern "C" int OVLYC_SPROTO_VpcReq(void)
{
    OVLYC_CFG_SetLoginError(-1, "Please wait...");
    return _server_request("OVLYC_SPROTO_VpcReq",
                           "%sVpcReq\r\nvpc_id:%u\r\novlyc_hid:%llu\r\nuser:%s\r\nhpwd:%s\r\nreg_user:%u\r\n\r\n",
                           kHead, OVLYC_CFG_GetVidConfig(), _hid(), OVLYC_CFG_GetUser(), OVLYC_CFG_GetHCipher(),
                           OVLYC_CFG_GetRegUser() ? 1u : 0u);
}

extern "C" int OVLYC_SPROTO_TunIPReq(void)
{
    return _server_request("OVLYC_SPROTO_TunIPReq", "%sTunIPReq\r\novlyc_hid:%llu\r\nwant:%u\r\n\r\n", kHead, _hid(),
                           ntohl(_dynamic_ip_net()));
}

extern "C" int OVLYC_SPROTO_VpcQuit(void)
{
    return _server_request("OVLYC_SPROTO_VpcQuit", "%sVpcQuit\r\novlyc_hid:%llu\r\n\r\n", kHead, _hid());
}

extern "C" int OVLYC_SPROTO_KeepaliveServer(void)
{
    uint32_t net = 0, mask = 0;
    OVLYC_EipGetNetwork(&net, &mask);
    const uint32_t net_n = htonl(net);
    return _server_request(
        "OVLYC_SPROTO_KeepaliveServer",
        "%sKeepaliveC\r\nvport:%u\r\neip_network_ip:%pI4\r\neip_network_prefix:%u\r\nhostname:%s\r\nuser_level:%u\r\n"
        "ovlyc_hid:%llu\r\nCVer:%x\r\n\r\n",
        kHead, static_cast<unsigned>(ntohs(OVLYC_CFG_GetLocalVPort())), &net_n, _prefix_len(mask),
        OVLYC_CFG_GetHostname(), static_cast<unsigned>(OVLYC_CFG_GetUserLevel()), _hid(),
        static_cast<unsigned>(OVLYC_VERSION_CODE));
}

extern "C" int OVLYC_SPROTO_VerReq(void)
{
    return _server_request("OVLYC_SPROTO_VerReq", "%sVerReq\r\nCVer:%x\r\n\r\n", kHead,
                           static_cast<unsigned>(OVLYC_VERSION_CODE));
}

extern "C" int OVLYC_SPROTO_GetPnReq(void)
{
    return _server_request("OVLYC_SPROTO_GetPnReq", "%sGetPnReq\r\n\r\n", kHead);
}

extern "C" int OVLYC_SPROTO_NeighborReq(void)
{
    return _server_request("OVLYC_SPROTO_NeighborReq", "%sNeighborReq\r\n\r\n", kHead);
}

extern "C" int OVLYC_SPROTO_KeepalivePn(void)
{
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    Frame f(OVLYC_SPROTO_PN_TEXT);
    if (!f.buf) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    Writer w(f);
    char pwd_factor[2 * OVLYC_PASSWD_KEY_BYTES + 1];
    DH_Data2HexStr(OVLYC_CFG_GetPasswdKey(), OVLYC_PASSWD_KEY_BYTES, pwd_factor);
    constexpr uint32_t kTail = 4;  // the list's "\r\n" and the closing "\r\n"
    if (!w.Put(kTail,
               "%sKeepaliveC\r\nHID:%llu\r\nUser:%s\r\nPwdFactor:%s\r\nFeature:%llu\r\nUserLevel:%u\r\n"
               "EncryptMethod:1\r\nCN:%u\r\nHostFwdStatic:%s\r\nPNAuthToken:%s\r\nCVer:%x\r\nDomainSeed:%s\r\n"
               "Domains:",
               kHead, _hid(), OVLYC_CFG_GetUser(), pwd_factor, static_cast<unsigned long long>(OVLYC_CFG_GetFeature()),
               static_cast<unsigned>(OVLYC_CFG_GetUserLevel()), OVLYC_CFG_GetChinaMainland(), p.hostfwd_static(),
               OVLYC_CFG_GetPnAuthToken(), static_cast<unsigned>(OVLYC_VERSION_CODE), p.domain_seed())) {
        return ERR_FAIL(RC_TOO_LONG, nullptr, kFile);
    }
    for (int slot = 0; slot < 4; slot++) {
        const char *d = p.domain(slot);
        if (d && d[0] && !w.Put(kTail, "%s,", d)) break;
    }
    _close_list(w);
    (void)w.Put(0, "\r\n");
    PnSend s{&f, w.Len(), OVLYC_CFG_GetUserLevel(), 0};
    (void)p.pn_walk(_keepalive_one, &s);
    return s.sent;
}

extern "C" int OVLYC_SPROTO_PortMappingReq(void)
{
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    uint32_t addr = 0;
    uint16_t port = 0;
    if (p.pn_get_main(&addr, &port) != 0) return 0;
    Frame f(OVLYC_SPROTO_SERVER_TEXT);
    if (!f.buf) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    Writer w(f);
    (void)w.Put(2, "%sPortMappingReq\r\n", kHead);
    const int tcp = _port_rule_list(w, 0, "Rules", 2);
    const int udp = _port_rule_list(w, 1, "UdpRules", 2);
    if (!tcp && !udp) return 0;
    (void)w.Put(0, "\r\n");
    return _send(f, w.Len(), addr, port);
}

extern "C" int OVLYC_SPROTO_PortMappingDel(const char *type, const char *name)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    if (OVLYC_CTRL_Providers().pn_get_main(&addr, &port) != 0) return 0;
    Frame f(OVLYC_SPROTO_SERVER_TEXT);
    if (!f.buf) return RC_NO_MEMORY;
    Writer w(f);
    if (!w.Put(0, "%sPortMappingDel\r\nType:%s\r\nRule:%s\r\n\r\n", kHead, type ? type : "", name ? name : ""))
        return RC_TOO_LONG;
    return _send(f, w.Len(), addr, port);
}

extern "C" int OVLYC_SPROTO_UpdateCCfg(uint32_t addr, uint16_t port, uint32_t ccfg_ver)
{
    const OvlycCtrlProviders &p = OVLYC_CTRL_Providers();
    Frame f(OVLYC_SPROTO_PN_TEXT);
    if (!f.buf) {
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    Writer w(f);
    uint32_t net = 0, mask = 0;
    OVLYC_EipGetNetwork(&net, &mask);
    const uint32_t net_n = htonl(net);
    constexpr uint32_t kTail = 4;
    if (!w.Put(kTail,
               "%sUpdateCCfg\r\nCCfg_ver:%u\r\nHID:%llu\r\nEncryptMethod:1\r\nEip:%pI4\r\nEip_prefix:%u\r\n"
               "DevName:%s\r\nHostFwdService:%s\r\nHostFwdToken:%s\r\nWebRules:",
               kHead, ccfg_ver, _hid(), &net_n, _prefix_len(mask), OVLYC_CFG_GetHostname(), p.hostfwd_service(),
               p.hostfwd_token())) {
        return ERR_FAIL(RC_TOO_LONG, nullptr, kFile);
    }
    const int limit = p.rule_limit(2);
    int written = 0;
    for (int slot = 0; slot < 32; slot++) {
        OvlycWebRuleView r{};
        if (p.web_rule(slot, &r) != 1 || !r.name || !r.name[0]) continue;
        if (!w.Put(kTail, "%s:%u:%pI4:%u:%s:%s,", r.name, r.v2, &r.ip, r.v4, r.v5 ? r.v5 : "", r.v6 ? r.v6 : "")) break;
        if (++written >= limit) break;
    }
    _close_list(w);
    (void)w.Put(0, "\r\n");
    return _send(f, w.Len(), addr, port);
}

extern "C" int _ovlyc_string_protocol_timer(void)
{
    if (_due(g_stamp_keepalive, OVLYC_SPROTO_KEEPALIVE_SEC)) {
        _stamp(g_stamp_keepalive);
        (void)OVLYC_SPROTO_KeepaliveServer();
    }
    if (_due(g_stamp_version, OVLYC_SPROTO_VERSION_SEC)) {
        _stamp(g_stamp_version);
        (void)OVLYC_SPROTO_VerReq();
    }
    // Until a second node answers, the list is asked for on every step.
    if (OVLYC_CTRL_Providers().pn_count_alive() <= 1 || _due(g_stamp_pnlist, OVLYC_SPROTO_PNLIST_SEC)) {
        _stamp(g_stamp_pnlist);
        (void)OVLYC_SPROTO_GetPnReq();
    }
    if (_due(g_stamp_pn_keepalive, OVLYC_SPROTO_PN_KEEPALIVE_SEC)) {
        _stamp(g_stamp_pn_keepalive);
        (void)OVLYC_SPROTO_KeepalivePn();
    }
    return 0;
}

extern "C" void OVLYC_SPROTO_ResetStamps(void)
{
    g_stamp_keepalive = 0;
    g_stamp_version = 0;
    g_stamp_pnlist = 0;
    g_stamp_pn_keepalive = 0;
}
