/*
 * Runs the overlay client's control protocol without a network, a tunnel device or real time.
 * SetUp installs a hand-driven clock, a fixed random source and a send function that records
 * datagrams, then connects the link, peer table and control step to each other. A test pushes
 * datagrams in through the Feed methods, moves time with Advance and collects what was sent with
 * Take. The recorder, clock and salt are file-level state because the hooks are plain functions,
 * so two fixtures cannot be active at once.
 */
#include "ctrl_fixture.h"

#include "base/random_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_protocol.h"
#include "ovlyc/ovlyc_sproto.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "ovlyc/ovlyc_vht.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

namespace ctrltest {

namespace {

std::vector<Sent> g_sent;
std::atomic<uint64_t> g_now{0};  // read by "ovlyc_main" too
uint8_t g_salt[4] = {0x9a, 0x3c, 0xe1, 0x57};
const char kKeyHex[] = "6d6972766b2d746573742d6b31";  // 13 bytes

uint64_t _clock() { return g_now; }

// Repeats the four salt bytes over the buffer: a request for six gives bytes 0, 1, 2, 3, 0, 1 of
// g_salt. It reads g_salt on each call, so SetSalt takes effect without installing the source
// again.
void _salt(void *, uint8_t *buf, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) buf[i] = g_salt[i % 4];
}
const RandomSource kFixedSalt = {_salt, nullptr};

// Stands in for the socket send. It keeps the datagram as sent in wire and a readable copy in
// plain, then returns the full length as a successful send would. The bytes are copied because the
// buffer belongs to the caller.
int _record(uint32_t ip, uint16_t port, const void *data, uint32_t len)
{
    Sent s{ip, port, Bytes(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len), {}};
    s.plain = s.wire;
    if (s.plain.size() >= OVLYC_LINK_HDR_LEN) {
        uint8_t *d = s.plain.data();
        const uint32_t hl = OVLYC_LINK_HeaderBytes(d);
        // A header length below the minimum or beyond the datagram leaves plain equal to wire,
        // which also keeps the unscrambling inside the copy.
        if (hl >= OVLYC_LINK_HDR_LEN && hl <= len) {
            // The header has to be restored first, since the type in the low four bits of d[0] and
            // the payload flag in d[1] are read from it next. Payloads of other types than text
            // stay as they were sent.
            if (!(d[1] & OVLYC_LINK_F_PLAIN_HDR)) OVLYC_LINK_UnscrambleHeader(d, hl, OVLYC_CFG_GetScrambleKey());
            if ((d[0] & 0x0F) == OVLYC_LINK_T_TEXT && !(d[1] & OVLYC_LINK_F_PLAIN_PAYLOAD))
                OVLYC_LINK_UnscramblePayload(d, len, OVLYC_CFG_GetScrambleKey());
        }
    }
    g_sent.push_back(std::move(s));
    return static_cast<int>(len);
}

// Success for the int hooks; used as tun_is_open, the same 0 reports that the tunnel is not open.
int _r0() { return 0; }
int _tun_start(uint32_t, uint8_t) { return 0; }
void _tun_forward(int) {}

// Copies the datagram into a buffer with 256 spare bytes in front and 64 behind, so a 100-byte
// datagram gets offset 256, length 100 and capacity 420. Changes made during input stay in this
// block, which is freed when the call returns.
int _feed(Bytes &d, uint32_t addr, uint16_t port)
{
    VBuf vb{};
    std::vector<uint8_t> block(256 + d.size() + 64);
    std::memcpy(block.data() + 256, d.data(), d.size());
    vb.block = block.data();
    vb.capacity = block.size();
    vb.offset = 256;
    vb.length = d.size();
    return ovlyc_link_input(addr, port, &vb);
}

}  // namespace

std::string Sent::text() const
{
    if (plain.size() <= OVLYC_LINK_HDR_LEN) return "";
    const char *t = reinterpret_cast<const char *>(plain.data() + OVLYC_LINK_HDR_LEN);
    // strnlen stops at the terminator or at the end of the datagram, so a text without a
    // terminator is not read past its end.
    return std::string(t, strnlen(t, plain.size() - OVLYC_LINK_HDR_LEN));
}

std::string Sent::proto() const
{
    const std::string t = text();
    const size_t p = t.find("Proto:");
    if (p == std::string::npos) return "";
    // The 6 is the length of "Proto:". Without a closing line break, find gives npos and the huge
    // count is cut by substr to the rest of the text.
    return t.substr(p + 6, t.find("\r\n", p) - p - 6);
}

// The offset counts from the start of the datagram, header included. The value keeps the packet's
// byte order, and 0 is returned when four bytes do not fit, so a real zero looks the same.
uint32_t Sent::u32(uint32_t off) const
{
    uint32_t v = 0;
    if (off + 4 <= plain.size()) std::memcpy(&v, plain.data() + off, 4);
    return v;
}

// The result is in network byte order, the form in which the tunnel address is handed to the
// settings.
uint32_t Ip(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Reads two digits per byte, so "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
Bytes Hex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

void Ctrl::SetUp()
{
    // Static, so the RCU set-up runs once per process although SetUp runs before each test.
    static bool rcu_ready = false;
    if (!rcu_ready) {
        OVLYC_MAIN_RcuInit();
        rcu_ready = true;
    }
    g_sent.clear();
    SetSalt({0x9a, 0x3c, 0xe1, 0x57});
    // Starting at 1000 seconds puts a time stamp of zero well in the past instead of at the
    // present moment.
    g_now = 1000 * OVLYC_MAIN_PerSec();
    OVLYC_MAIN_SetClock(_clock);
    RANDOM_SetSource(&kFixedSalt);
    OVLYC_UDPPHY_SetSendFunc(_record);
    // The control step with its settings and the peer table; every other
    // part of the module stays at its default.
    OvlycLinkHooks lh{};
    lh.get_vid = OVLYC_CFG_GetVpcId;
    lh.get_tun_ip = OVLYC_CFG_GetTunIP;
    lh.get_check_token = OVLYC_CFG_GetCheckToken;
    lh.get_scramble_key = OVLYC_CFG_GetScrambleKey;
    lh.protocol_kick = ovlyc_protocol_kick;
    lh.protocol_input = ovlyc_protocol_input;
    lh.text_input = ovlyc_string_protocol_input;
    lh.tunip_request = OVLYC_SPROTO_TunIPReq;
    lh.vht_send = ovlyc_vht_send;
    lh.vht_learn = OVLYC_VHT_Input;
    lh.vht_check_answer = OVLYC_VHT_CheckAnswer;
    OVLYC_LINK_SetHooks(&lh);
    const OvlycVhtHooks vh{_ovlyc_vht_request_info, _ovlyc_protocol_send_detect_req, _ovlyc_protocol_send_check};
    OVLYC_VHT_SetHooks(&vh);
    OvlycCtrlProviders step{};
    step.reset = ovlyc_reset;
    step.kick = ovlyc_protocol_kick;
    step.neip_request = _ovlyc_protocol_send_neip_req;
    OVLYC_CTRL_SetProviders(&step);

    // Settings are made with the reset and the kick held back.
    QuietSettings();
    OVLYC_CFG_Clear();
    const Bytes key = Hex(kKeyHex);
    OVLYC_CFG_SetScrambleKey(key.data(), 0);
    OVLYC_CFG_SetRegUser(1);
    OVLYC_CFG_SetRegServer("198.51.100.1");
    // Kept in network byte order in the member too, so FeedServerText sends from the same port
    // that the settings hold.
    server_port_ = htons(16000);
    OVLYC_CFG_SetServerPort(server_port_);
    OVLYC_CFG_SetUser("alice");
    OVLYC_CFG_SetHPasswd("5f933566e6a228758725650790720349");
    OVLYC_CFG_SetStart(1);
    LiveSettings();

    // The settings outlive a test, and so do the protocol's stamps, versions and peer table;
    // clearing them here keeps an earlier test from changing what this one sends.
    OVLYC_SPROTO_ResetStamps();
    OVLYC_SPROTO_ClearVpcVer();
    OVLYC_PROTOCOL_ResetState();
    OVLYC_PNT_SetRelayServer(0, 0);
    OVLYC_ENCRYPT_SetKey(nullptr, 0);
    OVLYC_VHT_Destroy();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without a peer table.
    ASSERT_EQ(OVLYC_VHT_InitTable(), 0);
}

// Puts a stub behind each settings hook used here, so that changing or clearing settings starts no
// reset, kick or quit.
void Ctrl::QuietSettings()
{
    OvlycCfgHooks quiet{};
    quiet.reset = _r0;
    quiet.kick = _r0;
    quiet.vpc_quit = _r0;
    quiet.change_port = _r0;
    quiet.tun_start = _tun_start;
    quiet.tun_is_open = _r0;
    quiet.tun_forward = _tun_forward;
    OVLYC_CFG_SetHooks(&quiet);
}

// Connects reset, kick and quit to the real protocol, so a settings change can send datagrams. The
// tunnel and port hooks stay stubs, which keeps tests off real devices.
void Ctrl::LiveSettings()
{
    OvlycCfgHooks live{};
    live.reset = ovlyc_reset;
    live.kick = ovlyc_protocol_kick;
    live.vpc_quit = OVLYC_SPROTO_VpcQuit;
    live.tun_start = _tun_start;
    live.tun_is_open = _r0;
    live.tun_forward = _tun_forward;
    live.change_port = _r0;
    OVLYC_CFG_SetHooks(&live);
}

// Adds the public-node functions for tests that need them; SetUp alone leaves these entries null.
// The link hooks carry traffic to and from nodes, the providers let the control step look up and
// maintain the node list.
void Ctrl::WirePublicNodes()
{
    OvlycLinkHooks lh{};
    lh.pnt_send_to = OVLYC_PNT_SendTo;
    lh.pnt_is_alive = OVLYC_PNT_IsAlive;
    lh.pnt_decrypt_from = OVLYC_PNT_DecryptFrom;
    OVLYC_LINK_SetHooks(&lh);
    OvlycCtrlProviders p{};
    p.pn_count_alive = OVLYC_PNT_CountAlive;
    p.pn_walk = OVLYC_PNT_WalkNodes;
    p.pn_get_main = OVLYC_PNT_GetMainNode;
    p.pn_is_node = OVLYC_PNT_IsNode;
    p.pn_drop_stale = OVLYC_PNT_DropStale;
    p.pn_add_node = OVLYC_PNT_AddNode;
    p.pn_update = OVLYC_PNT_UpdateRef;
    p.pn_clear = OVLYC_PNT_Clear;
    OVLYC_CTRL_SetProviders(&p);
}

void Ctrl::TearDown()
{
    OVLYC_VHT_Destroy();
    // Has to come before the clear below, which would otherwise run with the live hooks and could
    // start protocol work during shutdown.
    QuietSettings();
    OVLYC_CFG_Clear();
    OVLYC_PNT_SetRelayServer(0, 0);
    OVLYC_ENCRYPT_SetKey(nullptr, 0);
    RANDOM_SetSource(nullptr);
    g_sent.clear();
}

// Takes at most four bytes. A shorter salt replaces just the leading ones, so two bytes leave the
// third and fourth as they were.
void Ctrl::SetSalt(const Bytes &salt)
{
    for (size_t i = 0; i < 4 && i < salt.size(); i++) g_salt[i] = salt[i];
}

// Swapping empties the record, so the next call returns just what was sent after this one.
std::vector<Sent> Ctrl::Take()
{
    std::vector<Sent> s;
    s.swap(g_sent);
    return s;
}

// Moves the clock and runs nothing by itself; a test has to call the step that should notice the
// new time. A fraction below one clock tick is cut off.
void Ctrl::Advance(double seconds)
{
    g_now += static_cast<uint64_t>(seconds * static_cast<double>(OVLYC_MAIN_PerSec()));
}

void Ctrl::Online()
{
    OVLYC_CFG_SetVpcId(htonl(1234567));
    OVLYC_CFG_SetDynamicTunIP(Ip("203.0.113.11"), 16);
    // The two settings above go through live hooks, so whatever they sent is dropped and the test
    // starts from an empty record.
    Take();
}

int Ctrl::FeedText(const std::string &text, uint32_t addr, uint16_t port)
{
    // The extra zeroed byte becomes the text's terminator: seven characters take the header length
    // plus eight bytes.
    Bytes d(OVLYC_LINK_HDR_LEN + text.size() + 1, 0);
    std::memcpy(d.data() + OVLYC_LINK_HDR_LEN, text.data(), text.size());
    ovlyc_link_build_ctrl_header(OVLYC_LINK_T_TEXT, 0, d.data());
    // The payload is scrambled with the key from the settings, matching what the receiving side
    // will use to undo it. The call gets the whole datagram, header included.
    OVLYC_LINK_ScramblePayload(d.data(), static_cast<uint32_t>(d.size()), OVLYC_CFG_GetScrambleKey());
    return _feed(d, addr, port);
}

int Ctrl::FeedServerText(const std::string &text) { return FeedText(text, server_, server_port_); }

// Unlike FeedText, this adds no terminator and leaves the fields unscrambled, so they must already
// be laid out as they stand on the wire after the header.
int Ctrl::FeedCtrl(uint8_t type, const Bytes &fields, uint32_t addr, uint16_t port)
{
    Bytes d(OVLYC_LINK_HDR_LEN + fields.size(), 0);
    std::memcpy(d.data() + OVLYC_LINK_HDR_LEN, fields.data(), fields.size());
    ovlyc_link_build_ctrl_header(type, 0, d.data());
    return _feed(d, addr, port);
}

}  // namespace ctrltest
