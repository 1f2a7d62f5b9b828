// Overlay routes and the external-IP mapping: the tables, what reaches the
// shell, the commands and their saved lines.
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_eip.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_route.h"

#include "common/ovlyc_scratch.h"

#include "base/err_utl.h"
#include "base/vbuf_utl.h"
#include "framework/cmd_cfg.h"
#include "sys/ipcmd_utl.h"
#include "sys/passwd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests the overlay's route table, its external-IP mapping and the commands that fill both.
// OS_SetCmdRunner diverts shell commands to _record, which appends them to g_cmds, so a test reads
// there what would have changed the host's routes. RouteTable calls the route functions directly,
// Eip pushes a hand-built packet through the link layer's transmit path, and RouteEipCmd types
// commands and replays their saved lines. The tables outlive a single test, so each fixture clears
// them before and after. Routes and rules take addresses in network order, the external network
// and base address in host order.
std::vector<std::string> g_cmds;

// Returning 0 reports success, so the route code goes on as if the shell had run the command.
int _record(const char *cmd)
{
    g_cmds.emplace_back(cmd);
    return 0;
}

uint32_t A(const char *text) { return inet_addr(text); }
uint32_t H(const char *text) { return ntohl(inet_addr(text)); }

class RouteTable : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OVLYC_RouteInit(), 0);
        OVLYC_RouteClear();
        prev_ = OS_SetCmdRunner(_record);
        g_cmds.clear();
    }
    void TearDown() override
    {
        // The table is emptied while _record is still the runner, so a command the clearing might
        // issue cannot reach the shell.
        OVLYC_RouteClear();
        OS_SetCmdRunner(prev_);
    }
    OsCmdRunner prev_ = nullptr;
};

TEST_F(RouteTable, StaticAndLearnedRoutesForOnePrefix)
{
    // A static route installs its host route once.
    ASSERT_EQ(OVLYC_RouteAddStatic(A("10.8.0.0"), A("255.255.0.0"), A("203.0.113.9")), 0);
    EXPECT_EQ(g_cmds, std::vector<std::string>{"ip route add 10.8.0.0/16 via  203.0.113.9"});
    // A learned route never replaces it.
    ASSERT_EQ(OVLYC_RouteAddLearned(A("10.8.0.0"), A("255.255.0.0"), A("203.0.113.7")), 0);
    EXPECT_EQ(OVLYC_RouteLookup(A("10.8.1.1")), A("203.0.113.9"));
    // Deleting a learned route answers 0 even when the prefix is held by a static one, which
    // stays.
    EXPECT_EQ(OVLYC_RouteDelLearned(A("10.8.0.0"), A("255.255.0.0")), 0);
    EXPECT_EQ(OVLYC_RouteLookup(A("10.8.1.1")), A("203.0.113.9"));

    // Static over learned takes the next hop and runs no command.
    g_cmds.clear();
    ASSERT_EQ(OVLYC_RouteAddLearned(A("10.9.0.0"), A("255.255.0.0"), A("203.0.113.7")), 0);
    ASSERT_EQ(OVLYC_RouteAddStatic(A("10.9.0.0"), A("255.255.0.0"), A("203.0.113.8")), 0);
    // Neither the learned route nor the static one that takes it over produced a shell command: a
    // host route is added only when a static route creates the prefix.
    EXPECT_TRUE(g_cmds.empty());
    EXPECT_EQ(OVLYC_RouteLookup(A("10.9.3.3")), A("203.0.113.8"));

    // "no route" on a learned prefix does nothing.
    ASSERT_EQ(OVLYC_RouteAddLearned(A("10.10.0.0"), A("255.255.0.0"), A("203.0.113.7")), 0);
    EXPECT_EQ(OVLYC_RouteDelStatic(A("10.10.0.0"), A("255.255.0.0")), 0);
    EXPECT_EQ(OVLYC_RouteLookup(A("10.10.0.1")), A("203.0.113.7"));
    EXPECT_TRUE(g_cmds.empty());

    // Deleting a static route removes its host route and asks for the
    // prefix to be learned again.
    static uint32_t relearned = 0;
    // The hook is a plain function pointer, so the lambda cannot capture. It reaches the variable
    // because that is static.
    OVLYC_RouteSetRelearn([](uint32_t net, uint32_t) { relearned = net; });
    EXPECT_EQ(OVLYC_RouteDelStatic(A("10.8.0.0"), A("255.255.0.0")), 0);
    // Unset before the test ends, so deletions in later tests do not call into this one.
    OVLYC_RouteSetRelearn(nullptr);
    EXPECT_EQ(g_cmds, std::vector<std::string>{"ip route del 10.8.0.0/16"});
    EXPECT_EQ(relearned, A("10.8.0.0"));
    EXPECT_EQ(OVLYC_RouteLookup(A("10.8.1.1")), 0u);
}

TEST_F(RouteTable, LongestPrefixWins)
{
    EXPECT_EQ(OVLYC_RouteLookup(A("10.1.2.3")), 0u);
    // The prefixes go in as /8, /16, /32 and then /0, so neither the first nor the last match
    // found in order of entry would give the right answer for all rows.
    ASSERT_EQ(OVLYC_RouteAddLearned(A("10.0.0.0"), A("255.0.0.0"), A("203.0.113.8")), 0);
    ASSERT_EQ(OVLYC_RouteAddLearned(A("10.1.0.0"), A("255.255.0.0"), A("203.0.113.16")), 0);
    ASSERT_EQ(OVLYC_RouteAddLearned(A("10.1.2.3"), A("255.255.255.255"), A("203.0.113.32")), 0);
    ASSERT_EQ(OVLYC_RouteAddLearned(A("0.0.0.0"), A("0.0.0.0"), A("203.0.113.1")), 0);
    const struct {
        const char *dst, *hop;
    } rows[] = {
        {"10.1.2.3", "203.0.113.32"}, {"10.1.2.4", "203.0.113.16"},       {"10.2.0.1", "203.0.113.8"},
        {"192.0.2.1", "203.0.113.1"}, {"255.255.255.255", "203.0.113.1"},
    };
    for (const auto &r : rows) EXPECT_EQ(OVLYC_RouteLookup(A(r.dst)), A(r.hop)) << r.dst;
    // An unmasked network is stored masked.
    ASSERT_EQ(OVLYC_RouteAddLearned(A("10.3.9.9"), A("255.255.0.0"), A("203.0.113.3")), 0);
    EXPECT_EQ(OVLYC_RouteLookup(A("10.3.0.1")), A("203.0.113.3"));
}

// A packet with valid IP and UDP checksums from src to dst.
std::vector<uint8_t> Udp(const char *src, const char *dst)
{
    // 20 bytes of IPv4 header, 8 of UDP and 4 of payload. Both checksum fields stay zero here: Out
    // fills the IP one with SetIpChecksum, and a zero UDP checksum over IPv4 means that none was
    // computed.
    std::vector<uint8_t> p(28 + 4, 0);
    // Version 4 and a header of five 32-bit words, which is the 20 bytes the checksum helpers
    // assume.
    p[0] = 0x45;
    // Just the low byte of the total length is written, which holds for packets below 256 bytes.
    // This one has 32.
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    uint32_t s = A(src), d = A(dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    // Source port 0x3039 is 12345 and destination port 0x0035 is 53, high byte first.
    p[20] = 0x30;
    p[21] = 0x39;
    p[22] = 0x00;
    p[23] = 0x35;
    // The UDP length counts its own 8-byte header and the 4 payload bytes.
    p[25] = 12;
    p[28] = 'p';
    p[29] = 'i';
    p[30] = 'n';
    p[31] = 'g';
    return p;
}

// One's complement sum over big-endian 16-bit words, with an odd last byte taken as the high half.
// Carries are folded back in until none is left: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
uint16_t Sum(const uint8_t *d, size_t n, uint32_t acc = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t{d[i]} << 8 | d[i + 1];
    if (n & 1) acc += uint32_t{d[n - 1]} << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(acc);
}

// A header summed together with its own correct checksum gives 0xFFFF, so the field need not be
// cut out first.
bool IpChecksumOk(const std::vector<uint8_t> &p) { return Sum(p.data(), 20) == 0xFFFF; }

void SetIpChecksum(std::vector<uint8_t> &p)
{
    // The field is part of the summed header, so it must be zero while the new value is computed.
    p[10] = p[11] = 0;
    const uint16_t c = static_cast<uint16_t>(~Sum(p.data(), 20));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
}

// Offset 12 reads the source address of an IPv4 header, 16 the destination.
std::string Ip(const std::vector<uint8_t> &p, int at)
{
    char b[16];
    inet_ntop(AF_INET, &p[at], b, sizeof(b));
    return b;
}

class Eip : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OVLYC_EipInit(), 0);
        OVLYC_EipClear();
        static int raised, told;
        // The counters are static so that the captureless hooks can reach them. They keep their
        // values between tests and have to be reset here.
        raised = told = 0;
        raised_ = &raised;
        told_ = &told;
        // The comma expression counts the call and then returns 0 for success.
        OvlycEipHooks h{[] { ++raised; }, [] { return ++told, 0; }};
        OVLYC_EipSetHooks(&h);
        // The link layer's paths run through the real tables up to the
        // hooks around them.
        OvlycLinkHooks lh{};
        lh.eip_lookup = OVLYC_EipLookupHost;
        lh.eip_get_network = OVLYC_EipGetNetwork;
        lh.eip_get_base_ip = OVLYC_EipGetBaseIp;
        lh.get_vid = [] { return 1u; };
        lh.get_tun_ip = [] { return inet_addr("203.0.113.11"); };
        lh.vht_send = [](uint32_t, const uint8_t *, uint32_t) { return 0; };
        lh.tun_output = [](VBuf *vb) {
            last_.assign(VBUF_GetData(vb), VBUF_GetData(vb) + vb->length);
            return 0;
        };
        OVLYC_LINK_SetHooks(&lh);
    }
    void TearDown() override { OVLYC_EipClear(); }
    // The source the transmit path puts on a packet from src.
    std::vector<uint8_t> Out(const char *src, const char *dst)
    {
        auto p = Udp(src, dst);
        SetIpChecksum(p);
        std::vector<uint8_t> area(2048);
        // The packet starts 256 bytes into the buffer, which leaves room in front of it for
        // headers.
        std::memcpy(&area[256], p.data(), p.size());
        VBuf vb{2048, p.size(), 256, 0, area.data()};
        // The packet as the route lookup sees it, after the mapping and
        // before the encryption.
        static const uint8_t *at;
        // Static for the captureless hook below. The pointer leads into this call's buffer, so it
        // is good only until Out returns.
        static size_t len;
        at = &area[256];
        len = p.size();
        OvlycLinkHooks lh{};
        // The address mapping rewrites the packet in place, so copying the same bytes now shows
        // the mapped source. Returning 0 means no route.
        lh.route_lookup = [](uint32_t) {
            last_.assign(at, at + len);
            return 0u;
        };
        OVLYC_LINK_SetHooks(&lh);
        // Emptied first, so a packet that never reaches the route lookup does not return the
        // previous one.
        last_.clear();
        (void)_ovlyc_link_tun_pkt(&vb);
        return last_;
    }
    static inline std::vector<uint8_t> last_;
    int *raised_ = nullptr, *told_ = nullptr;
};

TEST_F(Eip, NetworkMustBeASixteenOrLongerPrefixOfTen)
{
    EXPECT_EQ(_ovlyc_eip_set_network(H("10.8.0.0"), H("255.240.0.0")), RC_NO_PERMIT);
    EXPECT_EQ(_ovlyc_eip_set_network(H("192.168.1.0"), H("255.255.255.0")), RC_NO_PERMIT);
    EXPECT_EQ(*raised_, 0);
    EXPECT_EQ(_ovlyc_eip_set_network(H("10.8.0.0"), H("255.255.0.0")), 0);
    EXPECT_EQ(_ovlyc_eip_set_network(H("10.8.0.0"), H("255.255.0.0")), 0);
    // The second, identical setting succeeded without calling the hooks again.
    EXPECT_EQ(*raised_, 1);
    EXPECT_EQ(*told_, 1);
    uint32_t n = 0, m = 0;
    OVLYC_EipGetNetwork(&n, &m);
    EXPECT_EQ(n, H("10.8.0.0"));
    EXPECT_EQ(m, H("255.255.0.0"));
    // Zero for both clears the network. It is accepted although it is no prefix of 10, and it
    // counts as a change.
    EXPECT_EQ(_ovlyc_eip_set_network(0, 0), 0);
    EXPECT_EQ(*raised_, 2);
}

TEST_F(Eip, RulesAndLookups)
{
    ASSERT_EQ(OVLYC_EipAddRule(A("10.8.0.20"), A("192.168.1.99")), 0);
    EXPECT_EQ(OVLYC_EipAddRule(A("10.8.0.20"), A("192.168.1.50")), RC_ALREADY_EXIST);
    uint32_t m = 0;
    ASSERT_EQ(OVLYC_EipLookup(A("10.8.0.20"), &m), 0);
    EXPECT_EQ(m, A("192.168.1.99"));
    // One rule answers in both directions, from external to real address and back.
    ASSERT_EQ(OVLYC_EipLookup(A("192.168.1.99"), &m), 0);
    EXPECT_EQ(m, A("10.8.0.20"));
    EXPECT_EQ(OVLYC_EipLookup(A("192.168.1.1"), &m), RC_NOT_FOUND);
    // Deleting by the real address removes both records; by the external
    // one too.
    EXPECT_EQ(OVLYC_EipDelRule(A("192.168.1.99")), 0);
    EXPECT_EQ(OVLYC_EipLookup(A("10.8.0.20"), &m), RC_NOT_FOUND);
    EXPECT_EQ(OVLYC_EipLookup(A("192.168.1.99"), &m), RC_NOT_FOUND);
    EXPECT_EQ(OVLYC_EipDelRule(A("192.168.1.99")), RC_NOT_FOUND);
    ASSERT_EQ(OVLYC_EipAddRule(A("10.8.0.21"), A("192.168.1.98")), 0);
    EXPECT_EQ(OVLYC_EipDelRule(A("10.8.0.21")), 0);
    EXPECT_EQ(OVLYC_EipLookup(A("192.168.1.98"), &m), RC_NOT_FOUND);
    // A real address that already belongs to a rule is refused, so no rule
    // loses its way back.
    ASSERT_EQ(OVLYC_EipAddRule(A("10.8.0.30"), A("192.168.1.30")), 0);
    EXPECT_EQ(OVLYC_EipAddRule(A("10.8.0.31"), A("192.168.1.30")), RC_ALREADY_EXIST);
    ASSERT_EQ(OVLYC_EipLookup(A("192.168.1.30"), &m), 0);
    EXPECT_EQ(m, A("10.8.0.30"));
}

TEST_F(Eip, BaseMappingAndRulesBothWays)
{
    ASSERT_EQ(_ovlyc_eip_set_network(H("10.8.0.0"), H("255.255.0.0")), 0);
    OVLYC_EipSetBaseIp(H("192.168.1.0"));
    // Outbound: 192.168.1.20 leaves as 10.8.0.20, checksums still valid.
    auto p = Out("192.168.1.20", "203.0.113.12");
    EXPECT_EQ(Ip(p, 12), "10.8.0.20");
    EXPECT_TRUE(IpChecksumOk(p));
    // Outside the base block: unchanged.
    EXPECT_EQ(Ip(Out("172.16.0.1", "203.0.113.12"), 12), "172.16.0.1");

    // An explicit rule wins, and the base no longer maps onto its address.
    ASSERT_EQ(OVLYC_EipAddRule(A("10.8.0.20"), A("192.168.1.99")), 0);
    p = Out("192.168.1.99", "203.0.113.12");
    EXPECT_EQ(Ip(p, 12), "10.8.0.20");
    EXPECT_TRUE(IpChecksumOk(p));
    EXPECT_EQ(Ip(Out("192.168.1.20", "203.0.113.12"), 12), "192.168.1.20");
}

class RouteEipCmd : public OvlycScratch {
protected:
    void SetUp() override
    {
        // Static, so the pointer handed to StartOvlycState stays good after SetUp returns.
        static const OvlycCfgHooks quiet = {[] { return 0; }, [] { return 0; }, [](uint32_t, uint8_t) { return 0; },
                                            nullptr,          nullptr,          [] { return 0; },
                                            nullptr,          nullptr};
        // A fatal failure inside the helper would just leave the helper. The macro makes it end
        // SetUp too.
        ASSERT_NO_FATAL_FAILURE(StartOvlycState(&quiet, false));
        ASSERT_EQ(OVLYC_RouteInit(), 0);
        ASSERT_EQ(OVLYC_EipInit(), 0);
        OVLYC_RouteClear();
        OVLYC_EipClear();
        OvlycEipHooks h{[] {}, [] { return 0; }};
        OVLYC_EipSetHooks(&h);
        prev_ = OS_SetCmdRunner(_record);
        g_cmds.clear();
        StartRunner();
        // Enters the view in which the route and eip commands of the test are typed.
        Run("config-view\novlyc-view\n");
    }
    void TearDown() override
    {
        OS_SetCmdRunner(prev_);
        OVLYC_RouteClear();
        OVLYC_EipClear();
        OVLYC_INFO_Close();
        ScratchRunner::TearDown();
    }
    // The route and eip lines of the saved text, in order.
    std::string Saved()
    {
        std::istringstream in(Shown("show this all"));
        std::string line, keep;
        while (std::getline(in, line)) {
            const size_t at = line.find_first_not_of(' ');
            if (at == std::string::npos) continue;
            line = line.substr(at);
            // getline splits at the line feed and leaves the carriage return, which would
            // otherwise become part of the compared text.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // rfind with position 0 tests the start of the line, so a line that merely contains
            // one of the words is not kept.
            if (line.rfind("route ", 0) == 0 || line.rfind("eip ", 0) == 0) keep += line + "\n";
        }
        return keep;
    }
    OsCmdRunner prev_ = nullptr;
};

TEST_F(RouteEipCmd, CommandsShowAndSavedLinesSurviveAReplay)
{
    Run("route 10.8.0.0/16 203.0.113.9\nroute 10.1.2.0/24 203.0.113.10\n");
    EXPECT_EQ(g_cmds, (std::vector<std::string>{"ip route add 10.8.0.0/16 via  203.0.113.9",
                                                "ip route add 10.1.2.0/24 via  203.0.113.10"}));
    OVLYC_RouteAddLearned(A("10.20.0.0"), A("255.255.0.0"), A("203.0.113.20"));
    const std::string shown = Shown("show route");
    EXPECT_EQ(shown.rfind(" ipprefix           nexthop         static \r\n----", 0), 0u) << shown;
    EXPECT_NE(shown.find(" 10.8.0.0/16        203.0.113.9     1 \r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" 10.20.0.0/16       203.0.113.20    0 \r\n"), std::string::npos) << shown;

    // A /12 is shorter than the /16 the mapping needs.
    Run("eip network 10.8.0.0/12\n");  // refused, nothing stored
    EXPECT_EQ(Shown("show eip network"), "");
    Run("eip network 10.9.0.0/16\neip mapping baseip 192.168.1.0\neip rule 10.9.0.20 192.168.1.99\n");
    EXPECT_EQ(Shown("show eip network"), " eip-network: 10.9.0.0/16\r\n baseip: 192.168.1.0\r\n");
    EXPECT_NE(Shown("show eip rule").find(" 10.9.0.20       192.168.1.99    \r\n"), std::string::npos);

    const std::string saved = Saved();
    // Learned routes are not saved.
    EXPECT_EQ(saved.find("10.20.0.0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("route 10.8.0.0/16 203.0.113.9\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("eip network 10.9.0.0/16\neip mapping baseip 192.168.1.0\neip rule 10.9.0.20 "
                         "192.168.1.99\n"),
              std::string::npos)
        << saved;

    // The saved lines typed again into fresh tables save the same text.
    OVLYC_RouteClear();
    OVLYC_EipClear();
    // The session is still in the overlay view, so the lines need no commands in front of them.
    Run(saved);
    EXPECT_EQ(Saved(), saved);

    // "no" forms.
    Run("no route 10.8.0.0/16\nno eip rule 192.168.1.99\nno eip baseip\nno eip network\n");
    // The rule was removed above by its real address, though the command that made it names the
    // external one first.
    EXPECT_EQ(OVLYC_RouteLookup(A("10.8.0.1")), 0u);
    EXPECT_EQ(Saved(), "route 10.1.2.0/24 203.0.113.10\n");
}

}  // namespace
