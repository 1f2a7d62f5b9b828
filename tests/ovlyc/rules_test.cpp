// TCP and UDP rules, the door and host forwarding, and web rules typed as
// commands: their tables, show and saved lines, and what they announce.
#include "fake_names.h"

#include "base/err_utl.h"
#include "ovlyc/ovlyc.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_door.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_link.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_sproto.h"
#include "ovlyc/ovlyc_udp_phy.h"
#include "ovlyc/ovlyc_webrule.h"

#include "common/ovlyc_scratch.h"

#include "framework/cmd_cfg.h"
#include "framework/dm_mng.h"
#include "sys/passwd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Types rule, door, host-forwarding and web-rule commands and checks the tables, the printed and
// saved text and the datagrams that follow. Run hands a line to the command code, which fills a
// table. A target given by name is looked up through fakenames::Lookup, and its answer takes
// effect when a test calls Deliver. Announcements leave through _record, which unscrambles them
// into g_sent, where Protos reads their kinds. Tables and settings are shared by the whole
// process, so the Rules fixture clears the tables around each test. Time moves only when a test
// changes g_now or g_wall.
uint32_t A(const char *t) { return inet_addr(t); }

int _nothing() { return 0; }
int _tun(uint32_t, uint8_t) { return 0; }
// Hooks that do nothing and report success, so that changing a setting does not act on the machine
// running the tests.
const OvlycCfgHooks kQuiet = {_nothing, _nothing, _tun, nullptr, nullptr, _nothing, nullptr, nullptr};

using fakenames::Deliver;
using fakenames::SetName;

// Every text datagram sent: its "Proto" and text, opened again.
struct SentText {
    // The destination in network order, to be compared with A().
    uint32_t addr;
    std::string text;
};
std::vector<SentText> g_sent;

// Takes the place of the UDP send function. It keeps text datagrams alone, and answers with the
// full length for all, as a complete send would.
int _record(uint32_t addr, uint16_t, const void *data, uint32_t len)
{
    // Unscrambling works in place, so it is done on a copy and the sender's buffer stays as it
    // was.
    std::vector<uint8_t> d(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    // A text datagram has 3 in the low four bits of its first byte and something after its 24-byte
    // header. Others are dropped without a record.
    if (d.size() > 24 && (d[0] & 0x0F) == 3) {
        OVLYC_LINK_UnscrambleHeader(d.data(), 24, OVLYC_CFG_GetScrambleKey());
        OVLYC_LINK_UnscramblePayload(d.data(), static_cast<uint32_t>(d.size()), OVLYC_CFG_GetScrambleKey());
        // The text is taken up to its first zero byte.
        g_sent.push_back({addr, std::string(reinterpret_cast<const char *>(d.data() + 24))});
    }
    return static_cast<int>(len);
}

// Returns one entry per recorded datagram in sending order, with an empty string where there is no
// "Proto:", so positions match those in g_sent.
std::vector<std::string> Protos()
{
    std::vector<std::string> v;
    for (const auto &s : g_sent) {
        const size_t p = s.text.find("Proto:");
        // Skips the six characters of "Proto:" and stops before the carriage return. In
        // "Proto:KeepaliveC" the return stands at 16, and 16 - 0 - 6 gives the 10 characters of
        // the value.
        v.push_back(p == std::string::npos ? "" : s.text.substr(p + 6, s.text.find('\r', p) - p - 6));
    }
    return v;
}

class Rules : public OvlycScratch {
protected:
    void SetUp() override
    {
        // The module wired as at start-up, the settings' calls held back.
        OVLYC_InstallTables();
        ASSERT_NO_FATAL_FAILURE(StartOvlycState(&kQuiet, true));
        const uint8_t skey[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        // _record asks the configuration for this key again when it opens a datagram, so sender
        // and recorder agree whatever its bytes are.
        OVLYC_CFG_SetScrambleKey(skey, 0);
        OVLYC_CFG_SetStart(1);
        // Level 1 refuses port and web rules, so the tests start above it and lower the level
        // where limits matter.
        OVLYC_CFG_SetUserLevel(3);
        OVLYC_RES_SetLookup(fakenames::Lookup);
        OVLYC_UDPPHY_SetSendFunc(_record);
        ASSERT_EQ(OVLYC_PNT_Init(), 0);
        ASSERT_EQ(OVLYC_TCPRULE_Init(), 0);
        ASSERT_EQ(OVLYC_UDPRULE_Init(), 0);
        ASSERT_EQ(OVLYC_WEBRULE_Init(), 0);
        ASSERT_EQ(OVLYC_KnockDoor_Init(), 0);
        // The clock counts ticks, so seconds are multiplied by the ticks per second. It starts at
        // second 1000.
        g_now = 1000 * OVLYC_MAIN_PerSec();
        OVLYC_MAIN_SetClock([] { return g_now.load(); });
        Clear();
        g_sent.clear();
        StartRunner();
        Run("config-view\novlyc-view\n");
    }
    void TearDown() override
    {
        // Lookup answers still under way are taken in before the tables are cleared and the fake
        // lookup is removed. Coming later, they could reach into the next test.
        Deliver();
        Clear();
        OVLYC_RES_SetLookup(nullptr);
        OVLYC_INFO_Close();
        ScratchRunner::TearDown();
    }
    static void Clear()
    {
        OVLYC_PORTRULE_Clear();
        OVLYC_WEBRULE_Clear();
        OVLYC_HOSTFWD_Reset();
        OVLYC_KnockDoor_Clear();
        OVLYC_PNT_ClearAll();
    }
    // An alive main node at 198.51.100.21:16002 named "north".
    static void MainNode(const char *domain = "pn.example.net")
    {
        // Address and port are both in network order. The failing assertions in here leave just
        // this helper, not the test that called it.
        ASSERT_EQ(OVLYC_PNT_AddNode(A("198.51.100.21"), htons(16002)), 0);
        // Zeroed first, so fields other than the name and domain go in empty. With an empty domain
        // the show commands print the node's address instead.
        OvlycPnDesc d{};
        std::strcpy(d.name, "north");
        std::strcpy(d.domain, domain);
        ASSERT_EQ(OVLYC_PNT_Update(A("198.51.100.21"), htons(16002), &d, nullptr), 0);
    }
    // The lines of the overlay view's saved text holding one of the words.
    std::string Saved(std::initializer_list<const char *> words)
    {
        std::istringstream in(Shown("show this all"));
        std::string line, text;
        while (std::getline(in, line))
            for (const char *k : words)
                if (line.find(k) != std::string::npos) {
                    // The carriage return is still on the line, so expected texts end in both
                    // characters.
                    text += line + "\n";
                    // A line holding two of the words is taken once.
                    break;
                }
        return text;
    }
    // Lines go in one at a time, as from a saved file, and their results are not checked. The
    // caller compares a new save instead.
    void Replay(const std::string &lines)
    {
        std::istringstream in(lines);
        std::string line;
        while (std::getline(in, line)) Run(line);
    }
    static inline std::atomic<uint64_t> g_now{0};  // read by "ovlyc_main" too
};

// ---- TCP and UDP rules ---------------------------------------------------------------

TEST_F(Rules, PortRuleCommands)
{
    SetName("nas.lan", "192.168.1.20");
    SetName("dns.google", "8.8.8.8");
    struct Row {
        const char *line;
        const char *printed;
        int result;
    };
    // Malformed targets, ports and options give -1, a name with a comma gives -13. Port 65536 has
    // to be refused as a number, since in 16 bits it would turn into 0.
    const Row rows[] = {
        {"public-service tcp web 192.168.1.10:8080 -e", "", 0},
        {"public-service tcp ssh nas.lan:22", "", 0},
        {"public-service tcp bad nas.lan", "target format error\r\n", -1},
        {"public-service tcp bad :22", "target format error\r\n", -1},
        {"public-service tcp bad nas.lan:0", "target port error\r\n Port 0 is out of range 1-65535.\r\n", -1},
        {"public-service tcp bad nas.lan:65536", "target port error\r\n Port 65536 is out of range 1-65535.\r\n", -1},
        {"public-service tcp bad nas.lan:22 -x", "", -1},
        {"public-service tcp a,b nas.lan:22", "", -13},
        {"public-service udp dns dns.google:53 -e", "", 0},
        {"public-service udp game LOCALHOST:27015 --enable", "", 0},
    };
    for (const Row &x : rows) {
        // Drops text left by the previous row, so the next Take holds this command's output alone.
        out.Take();
        const int rc = Run(x.line);
        const std::string printed = out.Take();
        EXPECT_EQ(rc, x.result) << x.line;
        // An empty expectation means the text is not compared, not that nothing was printed. Rows
        // with a named target may print that they are waiting.
        if (x.printed[0]) {
            EXPECT_EQ(printed, x.printed) << x.line;
        }
    }
    // Names are looked up off the command's thread; their answers come on
    // the loop's next tick.
    Deliver();
    OvlycPortRule x;
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("web", &x), 0);
    EXPECT_EQ(x.target.addr, A("192.168.1.10"));
    EXPECT_EQ(x.target_port, 8080);
    EXPECT_EQ(x.flags & OVLYC_RULE_F_ENABLED, 1);
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("ssh", &x), 0);
    EXPECT_EQ(x.target.addr, A("192.168.1.20"));
    EXPECT_EQ(x.flags & OVLYC_RULE_F_ENABLED, 0);
    // The refused lines left no rule behind, not even a partial one.
    EXPECT_EQ(OVLYC_TCPRULE_FindByName("bad", &x), RC_NOT_FOUND);
    EXPECT_EQ(OVLYC_TCPRULE_FindByName("a,b", &x), RC_NOT_FOUND);
    // A public answer is never published: address 0, state 2.
    ASSERT_EQ(OVLYC_UDPRULE_FindByName("dns", &x), 0);
    EXPECT_EQ(x.target.addr, 0u);
    EXPECT_EQ(x.target.state, OVLYC_TARGET_PUBLIC);
    ASSERT_EQ(OVLYC_UDPRULE_FindByName("game", &x), 0);
    // The name is matched without regard to case, while the saved line further down keeps the
    // spelling as typed.
    EXPECT_EQ(x.target.addr, A("127.0.0.1"));

    // The same name again keeps its slot and public port, takes the new
    // target and enabled state.
    ASSERT_EQ(OVLYC_TCPRULE_SetPublicPort("web", 30001), 0);
    // Entered without -e, so the rule that was enabled becomes disabled.
    Run("public-service tcp web nas.lan:80");
    // Slot 0 is the one the rule got when first entered.
    ASSERT_EQ(OVLYC_TCPRULE_Get(0, &x), 0);
    EXPECT_STREQ(x.name, "web");
    EXPECT_EQ(x.public_port, 30001);
    EXPECT_EQ(x.target_port, 80);
    EXPECT_EQ(x.flags & OVLYC_RULE_F_ENABLED, 0);
    // SetPublicPort took 30001 in host order, while this lookup wants network order, as in a
    // received packet. A disabled rule is not found by its port even though it keeps it.
    EXPECT_EQ(OVLYC_TCPRULE_FindByPublicPort(htons(30001), &x), RC_NOT_FOUND) << "not enabled";
    Run("public-service tcp web nas.lan:80 -e");
    EXPECT_EQ(OVLYC_TCPRULE_FindByPublicPort(htons(30001), &x), 0);
    // Takes in the lookups that the two re-entries started, so that the show below reports the
    // rule as announced.
    Deliver();

    // Show needs a main node.
    EXPECT_EQ(Shown("show public-service tcp"), "");
    MainNode();
    // ssh has an address but is not enabled, so it is not announced. Its public port is still 0.
    EXPECT_EQ(Shown("show public-service tcp"),
              "Name:web,Target:nas.lan,Target_Port:80,PublicService:pn.example.net:30001,Enbale:1,Announced:1\r\n"
              "Name:ssh,Target:nas.lan,Target_Port:22,PublicService:pn.example.net:0,Enbale:0,Announced:0\r\n");
    OVLYC_PNT_ClearAll();
    MainNode("");
    // This node has no domain, so its address stands in that column. dns is enabled, yet its
    // public target keeps it unannounced, and a line below it says why.
    EXPECT_EQ(Shown("show public-service udp"),
              "Name:dns,Target:dns.google,Target_Port:53,PublicService:198.51.100.21:0,Enbale:1,Announced:0\r\n"
              "  not announced: target dns.google: it is not an address of the local network\r\n"
              "Name:game,Target:LOCALHOST,Target_Port:27015,PublicService:198.51.100.21:0,Enbale:1,Announced:1\r\n");

    // Save, replay, save.
    const std::string first = Saved({"public-service tcp", "public-service udp"});
    // Both -e and --enable are saved as -e. The public port is not saved, as it comes from the
    // main node.
    EXPECT_EQ(first, "public-service tcp web nas.lan:80 -e\r\npublic-service tcp ssh nas.lan:22\r\n"
                     "public-service udp dns dns.google:53 -e\r\npublic-service udp game LOCALHOST:27015 -e\r\n");
    // Emptied first, so the second save can only come from the replayed lines.
    OVLYC_PORTRULE_Clear();
    Replay(first);
    EXPECT_EQ(Saved({"public-service tcp", "public-service udp"}), first);

    // A delete tells the main node.
    g_sent.clear();
    Run("no public-service udp dns");
    // A name that is no rule is said and fails: a typo must not pass for a
    // removal while the rule stays published.
    out.Take();
    EXPECT_EQ(Run("no public-service udp nothing"), RC_NO_SUCH);
    EXPECT_EQ(out.Take(), " There is no udp rule nothing.\r\n");
    out.Take();
    // web1 differs from the existing rule web by one character. The check after it shows that web
    // was not removed in its place.
    EXPECT_EQ(Run("no public-service tcp web1"), RC_NO_SUCH);
    EXPECT_EQ(out.Take(), " There is no tcp rule web1.\r\n");
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("web", nullptr), 0);
    // Exactly one datagram: the two failed deletes announced nothing.
    ASSERT_EQ(Protos(), (std::vector<std::string>{"PortMappingDel"}));
    EXPECT_NE(g_sent[0].text.find("Type:udp\r\nRule:dns\r\n"), std::string::npos);
    EXPECT_EQ(g_sent[0].addr, A("198.51.100.21"));
}

TEST_F(Rules, PortRuleLimitsFollowTheLevel)
{
    OVLYC_CFG_SetUserLevel(1);
    // At this level the typed command prints nothing about the refusal. The calls below show it as
    // RC_FULL.
    EXPECT_EQ(Shown("public-service tcp web 10.0.0.1:80"), "") << "no text";
    EXPECT_EQ(OVLYC_TCPRULE_Set("web", "10.0.0.1", 80), RC_FULL);
    EXPECT_EQ(OVLYC_UDPRULE_Set("web", "10.0.0.1", 80), RC_FULL);
    // Levels 0 and 2 both allow 32 rules: r0 to r31 fit and r32 is refused. The table is emptied
    // between the levels so each count starts at zero.
    for (uint8_t level : {0, 2}) {
        OVLYC_CFG_SetUserLevel(level);
        OVLYC_PORTRULE_Clear();
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(OVLYC_UDPRULE_Set(("r" + std::to_string(i)).c_str(), "10.0.0.1", 80), 0) << int(level);
        EXPECT_EQ(OVLYC_UDPRULE_Set("r32", "10.0.0.1", 80), RC_FULL) << int(level);
    }
}

TEST_F(Rules, PortMappingRequestCarriesEnabledResolvedRules)
{
    MainNode();
    // No rule: nothing is sent.
    EXPECT_EQ(OVLYC_SPROTO_PortMappingReq(), 0);
    EXPECT_TRUE(g_sent.empty());
    // Only UDP rules: only "UdpRules:".
    Run("public-service udp dns 10.0.0.53:53 -e");
    // Typing the rule may itself have sent an announcement, so the record is emptied before the
    // request under test.
    g_sent.clear();
    ASSERT_GT(OVLYC_SPROTO_PortMappingReq(), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    // "Rules:" is also the end of "UdpRules:", three characters in. That the first match falls
    // there proves that no TCP list stands before it.
    EXPECT_EQ(g_sent[0].text.find("Rules:"), g_sent[0].text.find("UdpRules:") + 3);
    EXPECT_NE(g_sent[0].text.find("UdpRules:0:dns:10.0.0.53:53\r\n"), std::string::npos);
    // A disabled rule and one whose target is public are left out.
    SetName("far.example", "8.8.4.4");
    Run("public-service tcp web 10.0.0.1:8080 -e\npublic-service tcp off 10.0.0.2:80\n"
        "public-service tcp far far.example:80 -e\n");
    g_sent.clear();
    ASSERT_GT(OVLYC_SPROTO_PortMappingReq(), 0);
    // The UDP list follows directly after web, so neither off nor far was added between them.
    EXPECT_NE(g_sent[0].text.find("Rules:0:web:10.0.0.1:8080\r\nUdpRules:0:dns:10.0.0.53:53\r\n"), std::string::npos)
        << g_sent[0].text;
    // The node's reply gives the public ports: "web:8080,ssh" skips ssh.
    OVLYC_CTRL_Providers().rule_set_public_port(OVLYC_RULE_TCP, "web", 8080);
    OvlycPortRule x;
    // The port arrived in host order and is looked up in network order.
    ASSERT_EQ(OVLYC_TCPRULE_FindByPublicPort(htons(8080), &x), 0);
    EXPECT_STREQ(x.name, "web");
}

TEST_F(Rules, TargetsAreResolvedAgainEveryMinuteOffTheLoop)
{
    SetName("nas.lan", "192.168.1.20");
    Run("public-service tcp nas nas.lan:445 -e");
    Deliver();
    SetName("nas.lan", "192.168.1.21");
    // Refresh returns the number of lookups it started.
    EXPECT_EQ(OVLYC_TCPRULE_Refresh(), 1);
    // The first answer has not been delivered yet, so the same target is not asked for again.
    EXPECT_EQ(OVLYC_TCPRULE_Refresh(), 0) << "one lookup per target at a time";
    Deliver();
    OvlycPortRule x;
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("nas", &x), 0);
    EXPECT_EQ(x.target.addr, A("192.168.1.21"));
    SetName("nas.lan", "203.0.113.9");
    OVLYC_TCPRULE_Refresh();
    Deliver();
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("nas", &x), 0);
    EXPECT_EQ(x.target.addr, 0u);
    EXPECT_EQ(x.target.state, OVLYC_TARGET_PUBLIC);
    // With a null address the fake lookup fails for this name, which has to end in a state of its
    // own, apart from a public answer.
    SetName("nas.lan", nullptr);
    OVLYC_TCPRULE_Refresh();
    Deliver();
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("nas", &x), 0);
    EXPECT_EQ(x.target.state, OVLYC_TARGET_FAILED);
}

OvlycWebRule Rule(const char *name);  // the web rule of that name, or an empty record

// A name is looked up off the command's thread: the command comes back at
// once and says so, every show tells it meanwhile, and the answer is
// applied (and announced) when it comes. A rule entered again with the
// same name stays reachable while it is looked up again.
TEST_F(Rules, NamedTargetsDoNotHoldTheCommand)
{
    MainNode();
    SetName("slow.lan", "192.168.1.30");
    struct Release {
        // A failed ASSERT returns from the test at once. Without this destructor the lookups would
        // go on hanging and hold up the teardown's Deliver.
        ~Release() { fakenames::g_hang = false; }  // also when an assertion ends the test
    } release;
    fakenames::g_hang = true;  // every lookup waits until it is cleared
    out.Take();
    // The command succeeds while its lookup hangs, so waiting for a name does not count as an
    // error.
    EXPECT_EQ(Run("public-service tcp slow slow.lan:80 -e"), 0);
    EXPECT_EQ(out.Take(), " Rule slow waits for its target: slow.lan is being resolved, and the rule is published "
                          "once it resolves to an address of the local network.\r\n");
    EXPECT_NE(Shown("show public-service tcp").find("  not announced: target slow.lan: it is being resolved\r\n"),
              std::string::npos);
    EXPECT_EQ(Run("public-service web rule w -h slow.lan -H"), 0);
    EXPECT_NE(Shown("show public-service web rule").find("  not reachable: target slow.lan: it is being resolved\r\n"),
              std::string::npos);
    out.Take();
    EXPECT_EQ(Run("public-service hostfwd target slow.lan"), 0);
    EXPECT_EQ(out.Take(), " Host forwarding waits for its target: slow.lan is being resolved, and connections are "
                          "forwarded to it once it resolves to an address of the local network.\r\n");
    EXPECT_NE(Shown("show public-service hostfwd").find("  not reachable: target slow.lan: it is being resolved\r\n"),
              std::string::npos);
    // Emptied before the lookups are released, so an announcement found afterwards was caused by
    // the answer and not by the command.
    g_sent.clear();
    fakenames::g_hang = false;
    Deliver();
    OvlycPortRule x;
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("slow", &x), 0);
    EXPECT_EQ(x.target.addr, A("192.168.1.30"));
    EXPECT_EQ(x.target.state, OVLYC_TARGET_OK);
    // One Deliver brings the answer to the port rule, the web rule and host forwarding alike.
    EXPECT_EQ(Rule("w").target.addr, A("192.168.1.30"));
    EXPECT_EQ(OVLYC_HOSTFWD_GetTarget(), A("192.168.1.30"));
    const std::vector<std::string> protos = Protos();
    // Searched for and not compared as a whole list, since other datagrams may go out at the same
    // time.
    EXPECT_NE(std::find(protos.begin(), protos.end(), "PortMappingReq"), protos.end()) << "announced on the answer";

    fakenames::g_hang = true;
    out.Take();
    EXPECT_EQ(Run("public-service tcp slow slow.lan:81 -e"), 0);
    // No waiting message this time: the rule already has an address for this name and remains
    // usable.
    EXPECT_EQ(out.Take(), "");
    ASSERT_EQ(OVLYC_TCPRULE_FindByName("slow", &x), 0);
    EXPECT_EQ(x.target.addr, A("192.168.1.30")) << "kept while looked up again";
    // The port needs no lookup and applies at once, before the answer comes.
    EXPECT_EQ(x.target_port, 81);
    fakenames::g_hang = false;
    // Lets the last lookup finish while the rule it belongs to still exists.
    Deliver();
}

// ---- door, knock table, host forwarding ------------------------------------------------

TEST_F(Rules, DoorLettersShowAndSave)
{
    // Only capital P, W and M count, and they are shown in that fixed order. MxW loses the x and
    // comes out as WM, TI and the lower-case pwm as nothing.
    const std::pair<const char *, const char *> rows[] = {
        {"TIPWM", " act_on: PWM\r\n"}, {"TI", " act_on: \r\n"}, {"MxW", " act_on: WM\r\n"}, {"pwm", " act_on: \r\n"}};
    Run("public-service door s3cret");
    for (auto [letters, shown] : rows) {
        Run(std::string("public-service door-on ") + letters);
        // The screen tells that a door is set, never its password.
        EXPECT_EQ(Shown("show public-service door"), std::string(" door: *\r\n") + shown) << letters;
    }
    Run("public-service door-on TIPWM");
    const uint32_t before = OVLYC_CFG_GetCCfgVer();
    Run("public-service door-on WMP");
    // WMP and the earlier TIPWM give the same three flags. The flags are compared, not the typed
    // text, so nothing has to be announced.
    EXPECT_EQ(OVLYC_CFG_GetCCfgVer(), before) << "the same flags change nothing";
    Run("public-service door other");
    EXPECT_NE(OVLYC_CFG_GetCCfgVer(), before);
    // Saved reads "show this all", which holds the password in clear, because a replay needs it.
    // "show this" below masks it.
    const std::string first = Saved({"public-service door"});
    EXPECT_EQ(first, "public-service door other\r\npublic-service door-on PWM\r\n");
    const std::string masked = Shown("show this");
    EXPECT_NE(masked.find("public-service door *\r\n"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("other"), std::string::npos) << masked;
    Run("no public-service door\nno public-service door-on\n");
    // With both settings removed, no line is left to save.
    EXPECT_EQ(Saved({"public-service door"}), "");
    Replay(first);
    EXPECT_EQ(Saved({"public-service door"}), first);
}

TEST_F(Rules, KnockOpensForAnHourAfterTheLastOpening)
{
    const uint32_t caller = A("198.51.100.50");
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 1) << "no door: everyone passes";
    // Without a door any token is accepted, and no entry is made.
    EXPECT_EQ(OVLYC_KnockDoor_Open(caller, "x"), 0);
    ASSERT_EQ(OVLYC_DOOR_SetPassword("s3cret"), 0);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 0) << "nothing was stored without a door";
    EXPECT_EQ(OVLYC_KnockDoor_Open(caller, "wrong"), RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 0);
    EXPECT_EQ(OVLYC_KnockDoor_Open(caller, "s3cret"), 0);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 1);
    const uint64_t per = OVLYC_MAIN_PerSec();
    g_now += 3000 * per;
    // 3000 seconds after the first opening. The next step brings it to 6000, past the hour, but
    // just 3000 after this one, so the entry must survive.
    EXPECT_EQ(OVLYC_KnockDoor_Open(caller, "s3cret"), 0);  // opened again: the hour restarts
    g_now += 3000 * per;
    EXPECT_EQ(OVLYC_KnockDoor_Expire(), 0);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 1);
    // 3000 + 601 = 3601 seconds since the last opening, one more than the hour.
    g_now += 601 * per;
    // Expire returns the number of entries it removed.
    EXPECT_EQ(OVLYC_KnockDoor_Expire(), 1);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 0);
    // An opening stamped more than an hour ahead (another run's clock) goes.
    ASSERT_EQ(OVLYC_KnockDoor_Open(caller, "s3cret"), 0);
    // Setting the clock back by 3601 seconds puts the new entry that far into the future. If its
    // age were just subtracted unsigned, it would not be a sensible number. The clock stood at
    // second 7601, so it stays positive.
    g_now -= 3601 * per;
    EXPECT_EQ(OVLYC_KnockDoor_Expire(), 1);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 0);
    // Puts the clock back to where it was for the steps that follow.
    g_now += 3601 * per;
    // Close with the right token only.
    ASSERT_EQ(OVLYC_KnockDoor_Open(caller, "s3cret"), 0);
    EXPECT_EQ(OVLYC_KnockDoor_Close(caller, "bad"), RC_NO_PERMIT);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 1);
    EXPECT_EQ(OVLYC_KnockDoor_Close(caller, "s3cret"), 0);
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 0);
    // Clearing the password lets everyone through at once.
    ASSERT_EQ(OVLYC_DOOR_SetPassword(""), 0);
    // This caller was closed out just above, so it passes because there is no door, not because of
    // an entry.
    EXPECT_EQ(OVLYC_KnockDoor_Check(caller), 1);
}

TEST_F(Rules, AFullKnockTableRefusesTheOpening)
{
    ASSERT_EQ(OVLYC_DOOR_SetPassword("s3cret"), 0);
    for (uint32_t i = 0; i < OVLYC_KNOCK_MAX; i++) ASSERT_EQ(OVLYC_KnockDoor_Open(htonl(0x0A000000u + i), "s3cret"), 0);
    const uint32_t late = A("198.51.100.99");
    EXPECT_EQ(OVLYC_KnockDoor_Open(late, "s3cret"), RC_FULL);
    EXPECT_EQ(OVLYC_KnockDoor_Check(late), 0);
    EXPECT_EQ(OVLYC_KnockDoor_Open(htonl(0x0A000005u), "s3cret"), 0) << "a known address still opens";
}

TEST_F(Rules, HostForwardingSettings)
{
    struct Row {
        const char *list;
        int result;
        const char *sip;
    };
    const Row rows[] = {
        {"10.0.0.1,10.0.0.2", 0, "10.0.0.1,10.0.0.2"},
        {"10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8,10.0.0.9,10.0.0.10", 0,
         "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,10.0.0.8"},
        {"10.0.0.1,10.0.0.2,10.0.0.1,10.0.0.3", 0, "10.0.0.1,10.0.0.2,10.0.0.3"},
        {"10.0.0.9,nas.lan", -13, "10.0.0.1,10.0.0.2,10.0.0.3"},
        {"10.0.0.9,,10.0.0.8", -13, "10.0.0.1,10.0.0.2,10.0.0.3"},
        {"10.0.0.9", 0, "10.0.0.9"},
    };
    for (const Row &x : rows) {
        EXPECT_EQ(OVLYC_HOSTFWD_SetStatic(x.list), x.result) << x.list;
        const std::string shown = Shown("show public-service hostfwd");
        // The label in front and the line end behind are part of the match, so a list with extra
        // addresses would not pass.
        EXPECT_NE(shown.find(std::string(" sip: ") + x.sip + " \r\n"), std::string::npos) << x.list << shown;
    }
    // There is no token line while no token is set.
    EXPECT_EQ(Shown("show public-service hostfwd"),
              " target: localhost \r\n target_ip: 127.0.0.1 \r\n ip: false \r\n ip_static: false \r\n"
              " sip: 10.0.0.9 \r\n");
    SetName("files.lan", "192.168.5.5");
    SetName("outside.example", "8.8.8.8");
    Run("public-service hostfwd target files.lan\npublic-service hostfwd token tok1\n"
        "public-service hostfwd ip enable\npublic-service hostfwd static enable\n");
    Deliver();
    EXPECT_EQ(OVLYC_HOSTFWD_GetTarget(), A("192.168.5.5"));
    EXPECT_EQ(Shown("show public-service hostfwd"),
              " target: files.lan \r\n target_ip: 192.168.5.5 \r\n token: * \r\n ip: true \r\n ip_static: true \r\n"
              " sip: 10.0.0.9 \r\n");
    // The token is a secret: the terminal tells only that one is set.
    const std::string masked = Shown("show this");
    EXPECT_NE(masked.find("public-service hostfwd token *\r\n"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("tok1"), std::string::npos) << masked;
    // The announced texts follow the account's feature bits.
    char buf[256];
    OVLYC_CFG_SetFeature(0);
    EXPECT_STREQ(OVLYC_HOSTFWD_ServiceText(buf), "");
    EXPECT_STREQ(OVLYC_HOSTFWD_StaticText(buf, sizeof(buf)), "");
    // The same settings gave empty texts with the bits off: the account decides what is announced,
    // not just the switches.
    OVLYC_CFG_SetFeature(0x24);
    EXPECT_STREQ(OVLYC_HOSTFWD_ServiceText(buf), "I");
    EXPECT_STREQ(OVLYC_HOSTFWD_StaticText(buf, sizeof(buf)), "10.0.0.9");
    const std::string first = Saved({"hostfwd"});
    // The token is in clear here, since the saved line has to restore it.
    EXPECT_EQ(first, "public-service hostfwd target files.lan\r\npublic-service hostfwd token tok1\r\n"
                     "public-service hostfwd ip enable\r\npublic-service hostfwd static enable\r\n"
                     "public-service hostfwd ip static 10.0.0.9\r\n");
    OVLYC_HOSTFWD_Reset();
    Replay(first);
    EXPECT_EQ(Saved({"hostfwd"}), first);
    // A public target is not forwarded to; "no" restores localhost.
    Run("public-service hostfwd target outside.example");
    Deliver();
    EXPECT_EQ(OVLYC_HOSTFWD_GetTarget(), 0u);
    Run("no public-service hostfwd target");
    // No Deliver is needed, as localhost does not wait for a lookup.
    EXPECT_EQ(OVLYC_HOSTFWD_GetTarget(), A("127.0.0.1"));
    // Which changes raise the configuration version.
    struct Change {
        const char *line;
        bool raises;
    };
    const Change changes[] = {
        {"public-service hostfwd token tok2", true},          {"public-service hostfwd token tok2", false},
        {"no public-service hostfwd ip enable", true},        {"no public-service hostfwd ip enable", false},
        {"public-service hostfwd ip static 10.0.0.1", false},
    };
    for (const Change &c : changes) {
        const uint32_t v = OVLYC_CFG_GetCCfgVer();
        Run(c.line);
        EXPECT_EQ(OVLYC_CFG_GetCCfgVer() != v, c.raises) << c.line;
    }
}

// ---- web rules ------------------------------------------------------------------------------

OvlycWebRule Rule(const char *name)
{
    // Walks the slots and skips those for which Get reports no rule. The result is a copy, so it
    // does not follow later changes.
    for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX; i++) {
        OvlycWebRule w;
        if (OVLYC_WEBRULE_Get(i, &w) == 0 && std::string(w.name) == name) return w;
    }
    // Zeroed, so name[0] is 0. Tests use that to show that a refused command stored nothing.
    return OvlycWebRule{};
}

TEST_F(Rules, WebRuleOptions)
{
    struct Row {
        const char *options;
        uint8_t type;
        uint16_t port;
        uint8_t flags;
    };
    // The rows enter the same rule again and again, and options left out go back to their
    // defaults: after -p 8443, a plain mstsc rule has 3389. The decrypt position sits in the low
    // bits of flags, and mstsc drops -H and -S.
    const Row rows[] = {
        {"", 0, 80, 0},
        {" -H -S", 0, 80, OVLYC_WEBRULE_F_HTTP},  // http without -D loses SSL
        {" -H -S -D 1", 0, 80, OVLYC_WEBRULE_F_HTTP | OVLYC_WEBRULE_F_SSL | 1},
        {" -t https -S -p 8443", 1, 8443, OVLYC_WEBRULE_F_SSL},
        {" -t mstsc -H -S", 2, 3389, OVLYC_WEBRULE_F_MSTSC},
        {" -t MSTSC -p 3390 -R", 2, 3390, OVLYC_WEBRULE_F_MSTSC | OVLYC_WEBRULE_F_REWRITE},
    };
    for (const Row &x : rows) {
        Run(std::string("public-service web rule w") + x.options);
        const OvlycWebRule w = Rule("w");
        EXPECT_EQ(w.type, x.type) << x.options;
        EXPECT_EQ(w.target_port, x.port) << x.options;
        EXPECT_EQ(w.flags, x.flags) << x.options;
    }
    // Numbers that only their low bits would keep are refused, named.
    EXPECT_EQ(Shown("public-service web rule w -D 7"), " Decrypt position 7 is out of range 0-2.\r\n");
    // 65558 is 65536 + 22, so cut to 16 bits it would quietly become port 22.
    EXPECT_EQ(Shown("public-service web rule w -p 65558"), " Port 65558 is out of range 1-65535.\r\n");
    // The refused commands left the rule as the last row of the table made it.
    EXPECT_EQ(Rule("w").target_port, 3390);
    EXPECT_EQ(Shown("public-service web rule x -t ftp"),
              "Type ftp not support\r\n Web rule types are http, https and mstsc.\r\n");
    EXPECT_EQ(Rule("x").name[0], 0);
    EXPECT_NE(Shown("public-service web rule x -g a,b").find("--group"), std::string::npos) << "the usage";
    EXPECT_EQ(Rule("x").name[0], 0);
    EXPECT_NE(Shown("public-service web rule a:b").find("cannot hold"), std::string::npos);
    EXPECT_EQ(Rule("a:b").name[0], 0);
    EXPECT_NE(Shown("public-service web rule x -s a,b.example").find("cannot hold"), std::string::npos);
    EXPECT_EQ(Rule("x").name[0], 0);
    // ';' ends a typed command; the check refuses it where a caller passes it.
    for (const char *bad : {"a;b", "a,b", "a:b", "a b", "a\tb", "\"a\"", ""})
        EXPECT_FALSE(ovlyc_rule_name_ok(bad, 63)) << bad;
    // The star has to be allowed, because self domains may be wildcards.
    EXPECT_TRUE(ovlyc_rule_name_ok("*.example.net", 63));

    // HTTP auth: a name alone gets ':' and seven random characters.
    Run("public-service web rule a -a alice");
    OvlycWebRule w = Rule("a");
    // Five characters of name, the colon and seven random ones make 13.
    ASSERT_EQ(std::strlen(w.http_auth), 13u) << w.http_auth;
    EXPECT_EQ(std::string(w.http_auth, 6), "alice:");
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // have.
    for (const char *p = w.http_auth + 6; *p; p++) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(*p)));
    Run("public-service web rule b -a bob:pw");
    w = Rule("b");
    EXPECT_STREQ(w.http_auth, "bob:pw");
    EXPECT_STREQ(w.cred, "Ym9iOnB3");
    Run("public-service web rule c -a abcdefghijklmnopqrstuvw");  // 23 characters: room for 7 more
    // 23 + 1 + 7 = 31, the longest text seen to fit.
    EXPECT_EQ(std::strlen(Rule("c").http_auth), 31u);
    Run("public-service web rule d -a abcdefghijklmnopqrstuvwxy");  // 25: fewer than 9 bytes remain
    // After 25 characters just 6 are left for the colon and the random part, so the random part
    // gets shorter and the name is not cut.
    EXPECT_EQ(std::strlen(Rule("d").http_auth), 31u);
}

TEST_F(Rules, WebRuleNamesHostsAndSlots)
{
    Run("public-service web rule wild -s *.example.net\npublic-service web rule shop -s shop.example.net\n"
        "public-service web rule other -s other.test\n");
    OvlycWebRule w;
    ASSERT_EQ(OVLYC_WEBRULE_FindByHost("shop.example.net", &w), 0);
    // The wildcard rule was entered first and matches this host too, so the order of entry does
    // not decide.
    EXPECT_STREQ(w.name, "shop") << "the exact self domain wins";
    ASSERT_EQ(OVLYC_WEBRULE_FindByHost("www.Example.NET", &w), 0);
    EXPECT_STREQ(w.name, "wild");
    // The star covers more than one label, here "a.b". The bare domain below is not covered.
    ASSERT_EQ(OVLYC_WEBRULE_FindByHost("a.b.example.net", &w), 0);
    EXPECT_STREQ(w.name, "wild");
    EXPECT_EQ(OVLYC_WEBRULE_FindByHost("example.net", &w), RC_NOT_FOUND);
    EXPECT_EQ(OVLYC_WEBRULE_FindByHost("shop.example.org", &w), RC_NOT_FOUND);

    // Keys: the random name, or the rule name with feature bit 1.
    const OvlycWebRule shop = Rule("shop");
    ASSERT_EQ(std::strlen(shop.rand_name), 6u);
    // The alphabet has no l and no o. The loop ends before the terminating zero, which strchr
    // would also find.
    for (const char *p = shop.rand_name; *p; p++)
        EXPECT_NE(std::strchr("abcdefghijkmnpqrstuvwxyz0123456789", *p), nullptr);
    std::string upper = shop.rand_name;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Keys are compared without regard to case, as host names are.
    ASSERT_EQ(OVLYC_WEBRULE_FindByKey(upper.c_str(), &w), 0);
    EXPECT_STREQ(w.name, "shop");
    EXPECT_EQ(OVLYC_WEBRULE_FindByKey("shop", &w), RC_NOT_FOUND);
    OVLYC_CFG_SetFeature(1);
    ASSERT_EQ(OVLYC_WEBRULE_FindByKey("SHOP", &w), 0);
    // The feature bit switches from one key to the other: with it set, the random name no longer
    // finds the rule.
    EXPECT_EQ(OVLYC_WEBRULE_FindByKey(shop.rand_name, &w), RC_NOT_FOUND);
    OVLYC_CFG_SetFeature(0);

    // Entering a rule again keeps its slot and draws a new random name.
    std::set<std::string> names;
    for (int i = 0; i < 5; i++) {
        Run("public-service web rule shop -s shop.example.net -p 8080");
        // Slot 1, since the wildcard rule took slot 0.
        ASSERT_EQ(OVLYC_WEBRULE_Get(1, &w), 0);
        EXPECT_STREQ(w.name, "shop");
        EXPECT_EQ(w.target_port, 8080);
        names.insert(w.rand_name);
    }
    // Names are random, so one chance repetition among five is tolerated.
    EXPECT_GE(names.size(), 4u);

    // Level 1 has no web rules; level 2 has 32.
    OVLYC_CFG_SetUserLevel(1);
    EXPECT_EQ(Shown("public-service web rule n1"), "Full\r\n");
    OVLYC_CFG_SetUserLevel(2);
    // The rules wild, shop and other fill three slots, and n3 to n31 add 29, which makes 32.
    for (int i = 3; i < 32; i++) EXPECT_EQ(Shown("public-service web rule n" + std::to_string(i)), "");
    EXPECT_EQ(Shown("public-service web rule n32"), "Full\r\n");
    // A delete frees the slot.
    Run("no public-service web rule n5");
    // n32 was refused just before and fits now, in the place n5 left.
    EXPECT_EQ(Shown("public-service web rule n32"), "");
    out.Take();
    EXPECT_EQ(Run("no public-service web rule n5"), RC_NO_SUCH);
    EXPECT_EQ(out.Take(), " There is no web rule n5.\r\n");
}

// Wall time and hour are set independently, so a test can move the hour without its matching the
// seconds.
int64_t g_wall = 0;
int g_hour = 0;
int64_t _wall(int *hour)
{
    *hour = g_hour;
    return g_wall;
}

TEST_F(Rules, DailyRenamingBetweenOneAndFourAtNight)
{
    OVLYC_WEBRULE_SetClock(_wall);
    Run("public-service web rule a\npublic-service web rule b\n");
    // Joins both random names, so one comparison covers the two rules.
    auto names = [] { return std::string(Rule("a").rand_name) + "/" + Rule("b").rand_name; };
    g_wall = 100000;
    g_hour = 12;
    std::string now = names();
    EXPECT_EQ(OVLYC_WEBRULE_Minute(), 0) << "midday";
    EXPECT_EQ(names(), now);
    g_hour = 2;
    const uint32_t v = OVLYC_CFG_GetCCfgVer();
    // The return value 1 tells that a renaming took place.
    EXPECT_EQ(OVLYC_WEBRULE_Minute(), 1);
    EXPECT_NE(names(), now);
    // The random names are keys by which rules are reached, so new ones have to raise the version.
    EXPECT_NE(OVLYC_CFG_GetCCfgVer(), v);
    now = names();
    // One second short of the 86400 that make a day, with the hour still allowed.
    g_wall += 86399;
    EXPECT_EQ(OVLYC_WEBRULE_Minute(), 0) << "not a day since";
    g_wall += 1;
    g_hour = 4;
    // A full day has now passed, so it is the hour alone that holds the renaming back. The next
    // step allows it by moving the hour to 1.
    EXPECT_EQ(OVLYC_WEBRULE_Minute(), 0) << "past 03:59";
    g_hour = 1;
    EXPECT_EQ(OVLYC_WEBRULE_Minute(), 1);
    EXPECT_NE(names(), now);
    now = names();
    OVLYC_CFG_SetFeature(1);
    // More than a day on and still at hour 1, so the feature bit is the only thing that stops the
    // renaming.
    g_wall += 100000;
    EXPECT_EQ(OVLYC_WEBRULE_Minute(), 0) << "accounts named by rule name keep their names";
    EXPECT_EQ(names(), now);
}

TEST_F(Rules, WebRuleShowSaveAndAnnouncement)
{
    SetName("nas.lan", "192.168.1.20");
    Run("public-service web rule shop -t https -h nas.lan -p 8443 -s shop.example.net -a bob:pw -g staff -D 2 -H -S -R "
        "-d \"my shop\"\npublic-service web rule rdp -t mstsc -h 10.0.0.7\n");
    const OvlycWebRule shop = Rule("shop");
    const std::string shown = Shown("show public-service web rule");
    // Compares the first line with its line end. The random name differs from run to run and is
    // therefore taken from the rule, and the password shows as a star.
    EXPECT_EQ(shown.substr(0, shown.find("\r\n") + 2),
              std::string(" Name:shop,RandName:") + shop.rand_name +
                  ",HttpAuth:bob:*,Group:staff,Type:https,TargetHostname:nas.lan,TargetPort:8443,DecPos:2,"
                  "SelfDomain:shop.example.net,HTTP:1,SSL:1,PermitSSL:0,Mstsc:0,Rewrite:1,Description:my shop\r\n");
    const std::string first = Saved({"web rule"});
    // rdp is saved without -p, because 3389 is what mstsc gets by default. The description keeps
    // its quotes, without which its space would split it on replay.
    EXPECT_EQ(first,
              "public-service web rule shop -t https -h nas.lan -p 8443 -s shop.example.net -a bob:pw -g staff -D 2 -H "
              "-S -R -d \"my shop\"\r\npublic-service web rule rdp -t mstsc -h 10.0.0.7\r\n");
    // Only the saved file and "show this all" carry the Basic password.
    const std::string masked = Shown("show this");
    EXPECT_NE(masked.find(" -a bob:* -g staff "), std::string::npos) << masked;
    EXPECT_EQ(masked.find("bob:pw"), std::string::npos) << masked;
    OVLYC_WEBRULE_Clear();
    Replay(first);
    EXPECT_EQ(Saved({"web rule"}), first);
    EXPECT_STREQ(Rule("shop").description, "my shop");
    // The replayed rule looks up nas.lan anew, and the address is needed for the view below.
    Deliver();

    // The six values "UpdateCCfg" lists.
    OVLYC_CFG_SetFeature(0x10);
    OvlycWebRuleView v{};
    ASSERT_EQ(OVLYC_CTRL_Providers().web_rule(0, &v), 1);
    // Read from the table again, because the replay created the rule anew and the earlier copy may
    // hold an old random name.
    EXPECT_STREQ(v.name, Rule("shop").rand_name);
    // 1 is the https type, as in the options test.
    EXPECT_EQ(v.v2, 1u);
    EXPECT_EQ(v.ip, A("192.168.1.20"));
    EXPECT_EQ(v.v4, 8443u);
    EXPECT_STREQ(v.v5, "shop.example.net");
    EXPECT_STREQ(v.v6, "HS");
    ASSERT_EQ(OVLYC_CTRL_Providers().web_rule(1, &v), 1);
    EXPECT_STREQ(v.v6, "M");
    // 0 marks a slot without a rule, which ends the list.
    EXPECT_EQ(OVLYC_CTRL_Providers().web_rule(2, &v), 0);
    OVLYC_CFG_SetFeature(0);

    // A change brings KeepaliveC to the public nodes with a higher version.
    MainNode();
    g_sent.clear();
    const uint32_t ver = OVLYC_CFG_GetCCfgVer();
    Run("no public-service web rule rdp");
    EXPECT_GT(OVLYC_CFG_GetCCfgVer(), ver);
    // The whole list is compared, so deleting a web rule sends one KeepaliveC and nothing else.
    EXPECT_EQ(Protos(), (std::vector<std::string>{"KeepaliveC"}));
}

TEST_F(Rules, LookupsNeverSeeHalfARule)
{
    // A command thread rewrites one rule between two whole forms while the
    // loop's side looks it up: every copy is one form or the other.
    ASSERT_EQ(OVLYC_TCPRULE_Set("flip", "10.0.0.1", 1111), 0);
    ASSERT_EQ(OVLYC_TCPRULE_SetEnable("flip", 1), 0);
    ASSERT_EQ(OVLYC_TCPRULE_SetPublicPort("flip", 30000), 0);
    // Set from both sides: by the writer when it is done, and by the reader when it finds a mixed
    // copy.
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::string half;  // a copy that was neither form
    // The writer goes on until the reader has had its turn too, however
    // busy the machine.
    std::thread writer([&] {
        // At least 2000 rewrites, and more until the reader has checked one copy, unless the
        // reader has stopped the test.
        for (int i = 0; (i < 2000 || seen.load() == 0) && !stop; i++) {
            const bool odd = i & 1;
            (void)OVLYC_TCPRULE_Set("flip", odd ? "10.0.0.2" : "10.0.0.1", odd ? 2222 : 1111);
        }
        stop = true;
    });
    while (!stop) {
        OvlycPortRule x;
        // A lookup that finds nothing is skipped. The test is about torn copies.
        if (OVLYC_TCPRULE_FindByPublicPort(htons(30000), &x) != 0) continue;
        const bool one =
            x.target.addr == A("10.0.0.1") && x.target_port == 1111 && std::string(x.target.host) == "10.0.0.1";
        const bool two =
            x.target.addr == A("10.0.0.2") && x.target_port == 2222 && std::string(x.target.host) == "10.0.0.2";
        if (!(one || two)) {
            half = std::string(x.target.host) + " " + std::to_string(x.target_port);
            // Also ends the writer, which would otherwise finish its rounds before the join
            // returns.
            stop = true;
            break;
        }
        seen++;
    }
    // The writer uses this function's locals by reference, so it must end before they do. No
    // ASSERT may stand between its start and this line: an early return would destroy a thread not
    // yet joined, which ends the program.
    writer.join();
    EXPECT_EQ(half, "");
    // Without at least one checked copy, the empty text above would prove nothing.
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
