// Text control requests and replies with a stand-in socket: frames byte for
// byte against the shared wire vectors, the request texts, the list rules,
// the login and keepalive replies and who may send them.
#include "ctrl_fixture.h"

#include "base/err_utl.h"
#include "common/wire_vectors.h"

#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_encrypt.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_sproto.h"
#include "sys/ip46_utl.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>

using namespace ctrltest;

namespace {

// The empty subclass gives these cases a suite name of their own; SprotoWorld below builds on the
// same fixture but installs a provider table over it.
class Sproto : public Ctrl {};

// The loop configures the client from a vector's own salt, network id, token and source address,
// sends the matching request and compares the frame with the recorded bytes. A change to any of
// these inputs or to the framing shows up as a wire difference.
TEST_F(Sproto, FramesMatchTheWireVectors)
{
    wirevec::JsonPtr doc = wirevec::Load();
    ASSERT_TRUE(doc);
    const Bytes key = Hex(wirevec::Str(doc.get(), "scramble_key"));
    OVLYC_CFG_SetScrambleKey(key.data(), 0);
    const cJSON *frames = cJSON_GetObjectItemCaseSensitive(doc.get(), "text_frames");
    int checked = 0;
    const cJSON *f;
    cJSON_ArrayForEach(f, frames)
    {
        const std::string name = wirevec::Str(f, "name");
        if (name != "GetPnReq" && name != "NeighborReq") continue;
        SetSalt(Hex(wirevec::Str(f, "salt")));
        // The configuration holds the network id in network byte order, so the number from the
        // vector file is converted first. The check after a login reply expects the same form.
        OVLYC_CFG_SetVpcId(htonl(wirevec::Num(f, "vid")));
        OVLYC_CFG_SetCheckToken(wirevec::Num(f, "token"));
        OVLYC_CFG_SetDynamicTunIP(Ip(wirevec::Str(f, "src").c_str()), 16);
        // Empties the list of sent frames after the configuration calls, so that the count of one
        // below covers the request alone.
        Take();
        if (name == "GetPnReq")
            EXPECT_EQ(OVLYC_SPROTO_GetPnReq(), 59);
        else
            EXPECT_EQ(OVLYC_SPROTO_NeighborReq(), 62);
        auto sent = Take();
        ASSERT_EQ(sent.size(), 1u) << name;
        EXPECT_EQ(sent[0].ip, server_);
        EXPECT_EQ(sent[0].port, server_port_);
        EXPECT_EQ(sent[0].wire, Hex(wirevec::Str(f, "wire"))) << name;
        EXPECT_EQ(sent[0].wire.size(), wirevec::Num(f, "length"));
        checked++;
    }
    // Without this count, a vector file with no matching names would let the loop pass without
    // comparing anything.
    EXPECT_EQ(checked, 2);
}

// A reply whose text came with its payload plain (bit 0x40) is taken as it is.
TEST_F(Sproto, PlainPayloadReplyFromTheVectors)
{
    wirevec::JsonPtr doc = wirevec::Load();
    ASSERT_TRUE(doc);
    const Bytes key = Hex(wirevec::Str(doc.get(), "scramble_key"));
    OVLYC_CFG_SetScrambleKey(key.data(), 0);
    OVLYC_CFG_SetVpcId(htonl(1234567));
    const cJSON *f;
    cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(doc.get(), "text_frames"))
    {
        if (wirevec::Str(f, "name") != "TunIPReply_plain_payload") continue;
        Bytes d = Hex(wirevec::Str(f, "wire"));
        // The datagram is laid 256 bytes into a larger block, and the VBuf describes that: total
        // capacity, datagram length, offset 256 and the block itself. The offset and the copy's
        // destination must change together, or the input would read the zeros in front.
        std::vector<uint8_t> block(256 + d.size());
        std::memcpy(block.data() + 256, d.data(), d.size());
        VBuf vb{block.size(), d.size(), 256, 0, block.data()};
        EXPECT_EQ(ovlyc_link_input(server_, server_port_, &vb), 0);
        EXPECT_EQ(OVLYC_CFG_GetTunIP(), Ip("203.0.113.2"));
        EXPECT_EQ(OVLYC_CFG_GetTunPrefix(), 24);
        // Leaves at the first matching vector, so the FAIL after the loop is reached when no entry
        // has that name.
        return;
    }
    FAIL() << "no TunIPReply_plain_payload vector";
}

// The four requests are sent first and checked together, so their order here must match the
// indexes used below. The zero ids in the texts are those of a client that has not logged in yet.
TEST_F(Sproto, ServerRequestTexts)
{
    EXPECT_GT(OVLYC_SPROTO_VpcReq(), 0);
    // Sending VpcReq itself puts the login state back to "in progress": code -1 and a waiting
    // text, which stay until a reply replaces them.
    EXPECT_EQ(OVLYC_CFG_GetLoginErrCode(), -1);
    EXPECT_STREQ(OVLYC_CFG_GetLoginErrInfo(), "Please wait...");
    EXPECT_GT(OVLYC_SPROTO_TunIPReq(), 0);
    EXPECT_GT(OVLYC_SPROTO_VpcQuit(), 0);
    EXPECT_GT(OVLYC_SPROTO_VerReq(), 0);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].text(), "GET / HTTP/1.0\r\nProto:VpcReq\r\nvpc_id:0\r\novlyc_hid:0\r\nuser:alice\r\n"
                              "hpwd:5f4dcc3b5aa765d61d8327deb882cf99\r\nreg_user:1\r\n\r\n");
    EXPECT_EQ(sent[1].text(), "GET / HTTP/1.0\r\nProto:TunIPReq\r\novlyc_hid:0\r\nwant:0\r\n\r\n");
    EXPECT_EQ(sent[2].text(), "GET / HTTP/1.0\r\nProto:VpcQuit\r\novlyc_hid:0\r\n\r\n");
    EXPECT_EQ(sent[3].text(), "GET / HTTP/1.0\r\nProto:VerReq\r\nCVer:1010005\r\n\r\n");
    for (const Sent &s : sent) {
        EXPECT_EQ(s.type(), OVLYC_LINK_T_TEXT);
        EXPECT_EQ(s.u32(16), 0u);  // destination 0
        // The 25 bytes beyond the text include its terminating zero, which the next check looks
        // for. For VpcQuit the text is 16 + 15 + 13 + 2 = 46 bytes, so the frame is 71.
        EXPECT_EQ(s.wire.size(), s.text().size() + 25);
        EXPECT_EQ(s.plain.back(), 0);
    }
    EXPECT_EQ(OVLYC_SPROTO_KeepaliveServer(), static_cast<int>(sent.size() ? 0 : 0) + OVLYC_SPROTO_KeepaliveServer());
    sent = Take();
    // Two requests are waiting because the comparison above calls KeepaliveServer once on each of
    // its sides.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text(),
              "GET / HTTP/1.0\r\nProto:KeepaliveC\r\nvport:0\r\neip_network_ip:0.0.0.0\r\neip_network_prefix:0\r\n"
              "hostname:\r\nuser_level:0\r\novlyc_hid:0\r\nCVer:1010005\r\n\r\n");
}

// An unknown server: the request is framed, nothing is sent.
TEST_F(Sproto, NothingSentWithoutAServerAddressOrPort)
{
    OVLYC_CFG_SetServerPort(0);  // back to 16000: still known
    Take();
    // The reset hook is replaced by one that does nothing, so that changing the registration
    // server does not set off a real reset that could add frames of its own.
    OvlycCfgHooks quiet{};
    quiet.reset = [] { return 0; };
    OVLYC_CFG_SetHooks(&quiet);
    OVLYC_CFG_SetRegServer("");
    // An unknown server is reported as 0 bytes sent rather than as a negative error code.
    EXPECT_EQ(OVLYC_SPROTO_GetPnReq(), 0);
    EXPECT_TRUE(Take().empty());
}

// Providers with two public nodes, rules and domains.
struct World {
    std::vector<std::pair<std::string, uint32_t>> tcp, udp;  // name, target port; all enabled
    int tcp_limit = 32, udp_limit = 32, web_limit = 32;
    std::vector<std::string> domains;
    // Indexed by rule kind, 0 for TCP and 1 for UDP; each map goes from rule name to the public
    // port a node assigned.
    std::map<std::string, uint32_t> public_ports[2];
    uint8_t node_flags = 0;
    // When false, _is_node answers no for every address and _update fails with -20.
    bool node_known = true;
};
// The state is global because the providers are plain functions and most of them get no context
// argument. SprotoWorld::SetUp replaces it, so nothing carries over from one case to the next.
World g_w;

int _limit(int kind) { return kind == 0 ? g_w.tcp_limit : kind == 1 ? g_w.udp_limit : g_w.web_limit; }
// Returns 1 with the view filled in, or 0 once the slot is past the end of the list. The name
// points into the string held by g_w, so a view must not be used after the list has been changed.
int _port_rule(int kind, int slot, OvlycPortRuleView *out)
{
    auto &list = kind == 0 ? g_w.tcp : g_w.udp;
    if (slot >= static_cast<int>(list.size())) return 0;
    out->name = list[slot].first.c_str();
    out->target_ip = Ip("192.168.1.10");
    out->target_port = list[slot].second;
    return 1;
}
// The port is handed over in network byte order, like the addresses. This is the node the port
// mapping requests are expected to go to.
int _get_main(uint32_t *a, uint16_t *p)
{
    *a = Ip("198.51.100.1");
    *p = htons(16002);
    return 0;
}
// A slot past the end gives the same empty string as a blank slot, so an empty answer means
// "nothing in this slot" and not "end of the list".
const char *_domain(int slot) { return slot < static_cast<int>(g_w.domains.size()) ? g_w.domains[slot].c_str() : ""; }
// Offers three nodes of which one may be contacted: the first has level 0, the second is refused
// for its level and the third for its zero address. The keepalive case relies on exactly this mix.
int _walk(OvlycPnWalkFunc fn, void *user)
{
    fn(Ip("198.51.100.1"), htons(16002), 0, user);
    fn(Ip("198.51.100.3"), htons(16002), 9, user);  // above the user level
    fn(0, 0, 0, user);                              // no address
    return 0;
}
// A second assignment for the same name overwrites the first. The kind indexes a two-element
// array, so 0 and 1 are the valid values.
void _set_port(int kind, const char *name, uint32_t port) { g_w.public_ports[kind][name] = port; }
// The address alone decides; the port is ignored here. The case with the real node table covers
// the port check.
int _is_node(uint32_t addr, uint16_t) { return g_w.node_known && addr == Ip("198.51.100.1") ? 1 : 0; }
// Echoes the address and port back and lends out a pointer to g_w.node_flags, so flags written
// through the reference land in the shared state. The node's description is ignored.
int _update(uint32_t addr, uint16_t port, const OvlycPnDesc *, OvlycPnRef *out)
{
    if (!g_w.node_known) return -20;
    out->addr = addr;
    out->port = port;
    out->flags = &g_w.node_flags;
    return 0;
}

// Fills a zeroed provider table with the functions above, so a provider that is not named stays
// null.
class SprotoWorld : public Ctrl {
protected:
    void SetUp() override
    {
        Ctrl::SetUp();
        // A fresh World restores limits of 32, empty lists and a known node before the providers
        // can be asked for anything.
        g_w = World{};
        OvlycCtrlProviders p{};
        p.rule_limit = _limit;
        p.port_rule = _port_rule;
        p.pn_get_main = _get_main;
        p.domain = _domain;
        p.pn_walk = _walk;
        p.rule_set_public_port = _set_port;
        p.pn_is_node = _is_node;
        p.pn_update = _update;
        OVLYC_CTRL_SetProviders(&p);
    }
};

// An entry is written as slot:name:address:port, and each list counts its slots from 0. A list
// without entries has no line at all, and with both lists empty no request leaves.
TEST_F(SprotoWorld, PortMappingLists)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, uint32_t>> tcp, udp;
        int tcp_limit;
        const char *text;  // null: nothing sent
    } cases[] = {
        {"no rules", {}, {}, 32, nullptr},
        {"only udp", {}, {{"dns", 53}}, 32, "Proto:PortMappingReq\r\nUdpRules:0:dns:192.168.1.10:53\r\n\r\n"},
        {"both",
         {{"web", 80}, {"ssh", 22}},
         {{"dns", 53}},
         32,
         "Proto:PortMappingReq\r\nRules:0:web:192.168.1.10:80,1:ssh:192.168.1.10:22\r\nUdpRules:0:dns:192.168.1.10:"
         "53\r\n\r\n"},
        // The limit is tested after each entry: a limit of 0 still writes one.
        {"limit 0", {{"web", 80}, {"ssh", 22}}, {}, 0, "Proto:PortMappingReq\r\nRules:0:web:192.168.1.10:80\r\n\r\n"},
        {"limit 1", {{"web", 80}, {"ssh", 22}}, {}, 1, "Proto:PortMappingReq\r\nRules:0:web:192.168.1.10:80\r\n\r\n"},
    };
    for (auto &c : cases) {
        g_w.tcp = c.tcp;
        g_w.udp = c.udp;
        // The TCP limit is the one varied; the UDP limit keeps its default of 32. With a limit of
        // 1, web is written, the count reaches 1 and ssh is left out.
        g_w.tcp_limit = c.tcp_limit;
        OVLYC_SPROTO_PortMappingReq();
        auto sent = Take();
        if (!c.text) {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].text(), std::string("GET / HTTP/1.0\r\n") + c.text) << c.name;
        // Port mappings go to the main public node named by _get_main, not to the registration
        // server.
        EXPECT_EQ(sent[0].ip, Ip("198.51.100.1"));
        EXPECT_EQ(sent[0].port, htons(16002));
    }
}

// Entries that would not fit in 2048 bytes end the list whole; the closing
// lines are still written.
TEST_F(SprotoWorld, AFullListDropsThePartialEntry)
{
    for (int i = 0; i < 32; i++) g_w.tcp.push_back({std::string(60, static_cast<char>('a' + i % 26)), 1000u + i});
    OVLYC_SPROTO_PortMappingReq();
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    const std::string t = sent[0].text();
    // The added 1 is the terminating zero, which has to fit in the 2048 bytes as well.
    EXPECT_LE(t.size() + 1, 2048u);
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t.substr(t.size() - 4), "\r\n\r\n");
    // Cuts off the closing line ends so that the string finishes with the last entry. That entry
    // lies beyond slot 9, so its slot has two digits and a whole entry measures 3 + 60 + 18 = 81
    // bytes.
    const std::string last = t.substr(0, t.size() - 4);
    EXPECT_NE(last.back(), ',');
    // Every entry present is whole: name, address and port.
    EXPECT_EQ(last.substr(last.rfind(',') + 1).size(),
              std::string("00:").size() + 60 + std::string(":192.168.1.10:1000").size());
}

TEST_F(SprotoWorld, NodeKeepaliveListsDomainsAndSkipsNodesAboveTheLevel)
{
    // The blank slot in the middle must be skipped without ending the list or leaving a double
    // comma, which gives "a,b".
    g_w.domains = {"a", "", "b"};
    OVLYC_CFG_SetPnAuthToken("tok");
    // The result counts the nodes a keepalive went to: one of the three that _walk offers.
    EXPECT_EQ(OVLYC_SPROTO_KeepalivePn(), 1);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ip, Ip("198.51.100.1"));
    const std::string t = sent[0].text();
    EXPECT_NE(t.find("\r\nDomains:a,b\r\n\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\r\nPwdFactor:1ecb85b1ea375fcf08eada438d672b1c\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\r\nPNAuthToken:tok\r\nCVer:1010005\r\nDomainSeed:\r\n"), std::string::npos) << t;
    // Comparing the position with 0 demands that the text starts with these lines, where the
    // checks above accept a match anywhere.
    EXPECT_EQ(t.find("GET / HTTP/1.0\r\nProto:KeepaliveC\r\nHID:0\r\nUser:alice\r\n"), 0u) << t;
}

// The entry "ssh" has no port and is passed over without spoiling the reply: web before it is
// stored and the result is still 0.
TEST_F(SprotoWorld, PortMappingReplyAssignsPublicPorts)
{
    EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:PortMappingReply\r\nRules:web:8080,ssh\r\nUdpRules:dns:5353\r\n\r\n",
                       Ip("198.51.100.1"), htons(16002)),
              0);
    EXPECT_EQ(g_w.public_ports[0].size(), 1u);
    EXPECT_EQ(g_w.public_ports[0]["web"], 8080u);
    EXPECT_EQ(g_w.public_ports[1]["dns"], 5353u);
    // Only a node of the table may assign ports.
    g_w.public_ports[0].clear();
    EXPECT_EQ(
        FeedText("GET / HTTP/1.0\r\nProto:PortMappingReply\r\nRules:web:1\r\n\r\n", Ip("198.51.100.4"), htons(16002)),
        -14);
    EXPECT_TRUE(g_w.public_ports[0].empty());
}

TEST_F(SprotoWorld, UpdataPnAnswersWithTheClientConfiguration)
{
    Online();
    // CCfg_ver 0: the node follows the version from now on and gets it.
    EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:UpdataPn\r\nName:pn1\r\nCCfg_ver:0\r\n\r\n", Ip("198.51.100.1"),
                       htons(16002)),
              0);
    // The node reported version 0 while the client's configuration is at 1, so one UpdateCCfg goes
    // back to the node's own port.
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].proto(), "UpdateCCfg");
    EXPECT_EQ(sent[0].port, htons(16002));
    EXPECT_NE(sent[0].text().find("\r\nCCfg_ver:1\r\n"), std::string::npos) << sent[0].text();
    EXPECT_NE(sent[0].text().find("\r\nWebRules:\r\n\r\n"), std::string::npos) << sent[0].text();
    // The node has the current version: nothing to send.
    EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:UpdataPn\r\nCCfg_ver:1\r\n\r\n", Ip("198.51.100.1"), htons(16002)), 0);
    EXPECT_TRUE(Take().empty());
}

// For each vector, a login reply carries the wrapped key, and the key the client then holds is
// compared with the expected one. The same reply also has to store the network id, feature, level
// and version.
TEST_F(Sproto, SessionKeyUnwrapAgreesWithTheVectors)
{
    wirevec::JsonPtr doc = wirevec::Load();
    ASSERT_TRUE(doc);
    const cJSON *v;
    int checked = 0;
    cJSON_ArrayForEach(v, cJSON_GetObjectItemCaseSensitive(doc.get(), "key_wrap"))
    {
        // With the reset hook doing nothing, changing the password and the id below does not start
        // a reset in the middle of the set-up.
        OvlycCfgHooks quiet{};
        quiet.reset = [] { return 0; };
        OVLYC_CFG_SetHooks(&quiet);
        OVLYC_CFG_SetHPasswd(wirevec::Str(v, "hpwd").c_str());
        // Clears the id left by the previous round; otherwise the check for 1234567 could pass on
        // the old value.
        OVLYC_CFG_SetVpcId(0);
        const std::string reply = "GET / HTTP/1.0\r\nProto:VpcReply\r\nvpc_id:1234567\r\nvpc_ver:v1\r\nfeature:8\r\n"
                                  "user_level:3\r\nencrypt_key:" +
                                  wirevec::Str(v, "encrypt_key") + "\r\n\r\n";
        EXPECT_EQ(FeedServerText(reply), 0);
        uint8_t got[32];
        OVLYC_ENCRYPT_GetKey(got);
        Bytes want = Hex(wirevec::Str(v, "session_key"));
        // The client's key buffer has 32 bytes, so a shorter session key from the vectors is
        // compared with zeros after it.
        want.resize(32, 0);
        EXPECT_EQ(Bytes(got, got + 32), want);
        EXPECT_EQ(OVLYC_CFG_GetVpcId(), htonl(1234567));
        EXPECT_EQ(OVLYC_CFG_GetFeature(), 8u);
        EXPECT_EQ(OVLYC_CFG_GetUserLevel(), 3);
        EXPECT_STREQ(OVLYC_SPROTO_GetVpcVer(), "v1");
        EXPECT_EQ(OVLYC_CFG_GetLoginErrCode(), 0);
        checked++;
    }
    EXPECT_EQ(checked, 2);
}

// Each reply is sound except for one field, and the network id must stay 0 although vpc_id:7 comes
// first in the text. A reply is therefore checked as a whole before anything of the login takes
// effect.
TEST_F(Sproto, VpcReplyRefusalsAndBadKeys)
{
    // This wrapped key is 64 hex digits, or 32 bytes. The cases bend it to 66 digits, to 63 and to
    // 32, which is only 16 bytes.
    const std::string good = "c72be8750e9b8525f6e3077baa39ad640dee97f4703ba350f411a987ba89c9ca";
    struct Case {
        const char *name;
        std::string keys;
        int rc;
    } cases[] = {
        {"66 hex digits", "vpc_id:7\r\nvpc_ver:v\r\nfeature:8\r\nencrypt_key:" + good + "00", -1},
        {"odd length", "vpc_id:7\r\nvpc_ver:v\r\nfeature:8\r\nencrypt_key:" + good.substr(1), -1},
        {"not hex", "vpc_id:7\r\nvpc_ver:v\r\nfeature:8\r\nencrypt_key:" + std::string(64, 'g'), -1},
        {"short key", "vpc_id:7\r\nvpc_ver:v\r\nfeature:8\r\nencrypt_key:" + good.substr(0, 32), -1},
        {"no vpc_ver", "vpc_id:7\r\nfeature:8\r\nencrypt_key:" + good, -1},
        {"empty feature", "vpc_id:7\r\nvpc_ver:v\r\nfeature:\r\nencrypt_key:" + good, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:VpcReply\r\n" + c.keys + "\r\n\r\n"), c.rc) << c.name;
        EXPECT_EQ(OVLYC_CFG_GetVpcId(), 0u) << c.name;
    }
    // A reply with an error code is a refusal, not a malformed text: it has its own result, and
    // the code and message are kept for the user.
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:VpcReply\r\nerr_code:5\r\nerr_info:bad user\r\n\r\n"),
              RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_CFG_GetLoginErrCode(), 5);
    EXPECT_STREQ(OVLYC_CFG_GetLoginErrInfo(), "bad user");
    EXPECT_EQ(OVLYC_CFG_GetVpcId(), 0u);
}

// The address arrives as a decimal number in host order and is stored in network order.
TEST_F(Sproto, TunIPReplyAppliesTheAddress)
{
    OVLYC_CFG_SetVpcId(htonl(1234567));
    // 203.0.113.11 = 3405803787; no prefix means 16.
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:TunIPReply\r\nip:3405803787\r\n\r\n"), 0);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), Ip("203.0.113.11"));
    EXPECT_EQ(OVLYC_CFG_GetTunPrefix(), 16);
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:TunIPReply\r\nip:\r\n\r\n"), -1);
    // An unknown Proto value and a text with no Proto line at all end in the same result.
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:Nonsense\r\n\r\n"), RC_NOT_FOUND);
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nNoProto:x\r\n\r\n"), RC_NOT_FOUND);
}

// Server replies count only from the server's address and port: a
// datagram from another address, or from the server's address at another
// port (anyone on that host or behind the same address), changes nothing.
TEST_F(Sproto, RepliesFromAnotherAddressOrPortChangeNothing)
{
    struct From {
        const char *name;
        uint32_t addr;
        uint16_t port;
    } senders[] = {{"another address", Ip("198.51.100.4"), htons(16000)},
                   {"the server's address, another port", Ip("198.51.100.1"), htons(16005)}};
    for (const From &f : senders) {
        SCOPED_TRACE(f.name);
        // Logs the client out, so the forged login refusal meets a client that could be waiting
        // for one. Online() below then supplies the session that the other three messages try to
        // disturb.
        OVLYC_CFG_SetVpcId(0);
        EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:VpcReply\r\nerr_code:5\r\nerr_info:x\r\n\r\n", f.addr, f.port),
                  -14);
        EXPECT_NE(OVLYC_CFG_GetLoginErrCode(), 5);
        Online();
        EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:Renegotiate\r\n\r\n", f.addr, f.port), RC_NO_PERMIT);
        EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:KeepaliveS\r\nvpc_ver:zz\r\n\r\n", f.addr, f.port), RC_NO_PERMIT);
        EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:TunIPReply\r\nip:1\r\n\r\n", f.addr, f.port), RC_NO_PERMIT);
        // These are the values Online() set. Together with the empty list of sent frames they show
        // that none of the refused messages changed the session or drew an answer.
        EXPECT_EQ(OVLYC_CFG_GetVpcId(), htonl(1234567));
        EXPECT_EQ(OVLYC_CFG_GetTunIP(), Ip("203.0.113.11"));
        EXPECT_TRUE(Take().empty());
    }
}

// With the real public-node table: a node list from the server's address at
// another port plants nothing, and a node describes itself (and so turns
// alive, which lets it send plain packets) only from the address and port
// the server listed for it.
TEST_F(Sproto, OnlyListedNodesAtTheirPortTurnAliveAndSendPlainPackets)
{
    Online();
    OVLYC_PNT_ClearAll();
    ASSERT_EQ(OVLYC_PNT_Init(), 0);
    WirePublicNodes();
    // The counter is static so that the hook, a lambda without captures, can reach it. A static is
    // initialised once, so the separate assignment resets it if the case runs again in the same
    // process.
    static int written;
    written = 0;
    OvlycLinkHooks tun{};
    // The hook returns the running count, so the first packet that gets through makes the link
    // input return 1, and a refused one leaves the counter alone.
    tun.tun_output = [](VBuf *) { return ++written; };
    OVLYC_LINK_SetHooks(&tun);
    const uint32_t host = Ip("198.51.100.1");  // the server's host
    const uint16_t other = htons(40001);
    // Builds a link header followed by a bare 20-byte IPv4 header, addressed to the client's own
    // tunnel address, and feeds it in from the server's host at the given port. Just the source
    // port differs between calls, so a different result comes from the port and the state of the
    // node table.
    auto plain_packet = [&](uint16_t port) {
        Bytes d(OVLYC_LINK_HDR_LEN + 20, 0);
        ovlyc_link_build_ctrl_header(OVLYC_LINK_T_PACKET, Ip("203.0.113.11"), d.data());
        d[1] |= OVLYC_LINK_F_PLAIN_PAYLOAD;  // outside the checksum and the scramble
        uint8_t *ip = d.data() + OVLYC_LINK_HDR_LEN;
        IP46_FillIPv4Header(ip, 17, Ip("100.71.0.9"), Ip("203.0.113.11"), 20);
        IP46_SetIPv4CheckSum(ip);
        std::vector<uint8_t> block(256 + d.size());
        std::memcpy(block.data() + 256, d.data(), d.size());
        VBuf vb{};
        vb.block = block.data();
        vb.capacity = block.size();
        vb.offset = 256;
        vb.length = d.size();
        return ovlyc_link_input(host, port, &vb);
    };
    const std::string updata = "GET / HTTP/1.0\r\nProto:UpdataPn\r\nName:pn1\r\nCCfg_ver:0\r\n\r\n";

    EXPECT_EQ(FeedText("GET / HTTP/1.0\r\nProto:GetPnReply\r\npn:198.51.100.1:40001\r\n\r\n", host, other),
              RC_NO_PERMIT);
    // The list above was refused, so the node is unknown: its description and its packet are
    // refused too, and no node counts as alive.
    EXPECT_EQ(FeedText(updata, host, other), RC_NO_PERMIT);
    EXPECT_EQ(plain_packet(other), RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 0);

    // Listed by the server at 16002: only that port speaks for the node.
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:GetPnReply\r\npn:198.51.100.1:16002\r\n\r\n"), 0);
    EXPECT_EQ(FeedText(updata, host, other), RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 0);
    EXPECT_EQ(plain_packet(other), RC_NO_PERMIT);
    // The same text that was refused from the other port is accepted from the listed one and turns
    // the node alive. Even then, a packet from the other port on that host stays refused.
    EXPECT_EQ(FeedText(updata, host, htons(16002)), 0);
    EXPECT_EQ(OVLYC_PNT_CountAlive(), 1);
    EXPECT_EQ(plain_packet(other), RC_NO_PERMIT);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(plain_packet(htons(16002)), 1);
    EXPECT_EQ(written, 1);
    // Empties the real node table, which is shared by the whole process, so the listed node does
    // not reach later cases.
    OVLYC_PNT_ClearAll();
}

TEST_F(Sproto, KeepaliveSKeepsTheSessionOrResets)
{
    Online();
    // Log in so that a vpc_ver is remembered.
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:VpcReply\r\nvpc_id:1234567\r\nvpc_ver:v1\r\nfeature:8\r\n"
                             "encrypt_key:c72be8750e9b8525f6e3077baa39ad640dee97f4703ba350f411a987ba89c9ca\r\n\r\n"),
              0);
    // Discards whatever the login itself sent, so the empty check after the first keepalive speaks
    // for that keepalive alone.
    Take();
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:KeepaliveS\r\nvpc_ver:v1\r\nvpc_info_ver:0\r\ncheck_token:77\r\n"
                             "ovlyr_ip:198.51.100.1\r\novlyr_port:16001\r\n\r\n"),
              0);
    EXPECT_EQ(OVLYC_CFG_GetCheckToken(), 77u);
    EXPECT_EQ(OVLYC_PNT_GetRelayServer().ip_net, Ip("198.51.100.1"));
    // The first keepalive that names the relay records its address but leaves it without the
    // usable flag. The flag is set after the second keepalive below, which names the same address
    // and port.
    EXPECT_EQ(OVLYC_PNT_GetRelayServer().flags, 0);
    EXPECT_TRUE(Take().empty());  // the versions are the current ones
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:KeepaliveS\r\nvpc_ver:v1\r\nvpc_info_ver:3\r\ncheck_token:78\r\n"
                             "ovlyr_ip:198.51.100.1\r\novlyr_port:16001\r\n\r\n"),
              0);
    EXPECT_EQ(OVLYC_PNT_GetRelayServer().flags, OVLYC_RELAY_SERVER_USABLE);
    auto sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    // The information version went from 0 to 3, so the client asks for the neighbours again;
    // vpc_ver is still v1, so the session stays.
    EXPECT_EQ(sent[0].proto(), "NeighborReq");
    EXPECT_EQ(sent[1].type(), OVLYC_LINK_T_CTRL);
    EXPECT_EQ(sent[1].opcode(), 12);
    EXPECT_EQ(sent[1].wire.size(), 32u);

    // Another network version: the client logs out and in again.
    EXPECT_EQ(
        FeedServerText("GET / HTTP/1.0\r\nProto:KeepaliveS\r\nvpc_ver:v2\r\nvpc_info_ver:3\r\ncheck_token:79\r\n\r\n"),
        0);
    sent = Take();
    ASSERT_GE(sent.size(), 2u);
    // The order matters: the old session is closed before the new login is requested. More frames
    // may follow, which is why the count above is a minimum.
    EXPECT_EQ(sent[0].proto(), "VpcQuit");
    EXPECT_EQ(sent[1].proto(), "VpcReq");
    EXPECT_EQ(OVLYC_CFG_GetVpcId(), 0u);
    EXPECT_EQ(OVLYC_CFG_GetTunIP(), 0u);
    // The remembered version is emptied and not set to v2; it is filled again by the next accepted
    // login reply.
    EXPECT_STREQ(OVLYC_SPROTO_GetVpcVer(), "");
    EXPECT_EQ(OVLYC_CFG_GetLoginErrCode(), -1);  // VpcReq says "Please wait..." again
}

TEST_F(Sproto, VerReplyStoresVersionAndNotice)
{
    EXPECT_EQ(FeedServerText("GET / HTTP/1.0\r\nProto:VerReply\r\nlast_ovlyc_ver:2.0.1\r\nnotice:hello\r\n\r\n"), 0);
    EXPECT_STREQ(OVLYC_CFG_GetLastVersion(), "2.0.1");
    EXPECT_STREQ(OVLYC_CFG_GetNotice(), "hello");
}

// Each secret value becomes three stars whatever its length, so the output does not reveal the
// length and can outgrow the input: here it is 2 bytes longer. Names such as user stay readable.
TEST(SprotoMask, SecretsNeverReachATrace)
{
    const std::string t = "GET / HTTP/1.0\r\nProto:VpcReq\r\nuser:alice\r\nhpwd:5f4d\r\nKey:00ff\r\nPwdFactor:ab\r\n"
                          "encrypt_key:12\r\ncheck_token:9\r\n\r\n";
    char out[512];
    ovlyc_sproto_mask(t.data(), static_cast<uint32_t>(t.size()), out, sizeof(out));
    EXPECT_STREQ(out, "GET / HTTP/1.0\r\nProto:VpcReq\r\nuser:alice\r\nhpwd:***\r\nKey:***\r\nPwdFactor:***\r\n"
                      "encrypt_key:***\r\ncheck_token:***\r\n\r\n");
    // With 8 bytes of room the text is cut to 7 characters and a terminating zero, so a short
    // buffer is neither overrun nor left unterminated.
    char small[8];
    ovlyc_sproto_mask(t.data(), static_cast<uint32_t>(t.size()), small, sizeof(small));
    EXPECT_STREQ(small, "GET / H");
}

}  // namespace
