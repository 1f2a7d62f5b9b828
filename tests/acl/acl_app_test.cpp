// The ACL application: its command families typed through a command buffer
// in the acl view, the rule parser, the load files, and the interface that
// other modules hold lists and groups through.
#include "acl/acl_app.h"
#include "acl/acl_app_ip.h"
#include "acl/acl_app_ipmini.h"
#include "acl/address_pool_utl.h"
#include "acl/url_acl.h"

#include "common/cmd_tree.h"
#include "common/temp_dir.h"

#include "base/err_utl.h"
#include "base/lookup3.h"
#include "framework/cmd_buf.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/muc_core.h"
#include "framework/rcu_engine.h"
#include "framework/vtimer_bs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One step of a table for RunTable. The rows of a table run in order against the same objects, so
// a row may depend on what earlier rows left behind: a rule shown late in a table was typed
// further up, and moving a row changes what the rows after it must expect.
struct Row {
    std::string line;
    std::string printed;  // exactly what the line prints
    // The code of the whole line, 0 when nothing in it failed.
    int result;
};

// Drives the application through one command buffer per test. The collections behind the commands
// belong to the process, not to the fixture, and outlive a test, which is why SetUp has to empty
// them.
class AclAppTest : public testing::Test {
protected:
    // An ASSERT inside a lambda only leaves that lambda; the surrounding ASSERT_NO_FATAL_FAILURE
    // is what turns a failed init into a failure of the suite setup. The context made here is
    // number 0, the one most of the direct ACL calls in the tests name as their first argument.
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(
            CmdTree_SetUpOnce([] { ASSERT_EQ(AclApp_Init(), 0); }, [] { ASSERT_EQ(MucCore_Create(0), 0); }));
    }

    // The clearing order matters. Rules hold references on the groups they name, and clear-all
    // refuses a group kind while one of its groups is referenced, so the three ACL kinds go first
    // and release their groups before the groups are cleared.
    void SetUp() override
    {
        buf_ = CmdBuf_Create();
        ASSERT_NE(buf_, nullptr);
        // Every test starts from empty collections.
        Exec("", "clear-all ip-acl;clear-all domain-acl;clear-all url-acl;clear-all ip-group;clear-all "
                 "port-group;clear-all domain-group");
        // A group reference that an earlier test took and did not give back shows up here, as a
        // failed setup of the next test, because clear-all then answers RC_REF_NOT_ZERO.
        ASSERT_EQ(buf_->result, 0) << CmdBuf_GetOutput(buf_);
    }
    void TearDown() override { CmdBuf_Destroy(buf_); }

    // Runs the line in acl-view, after the view lines when given; what the
    // whole text printed and its result (the last failure).
    std::pair<int, std::string> Exec(const std::string &views, const std::string &line)
    {
        // Each call enters the views again from the top, so no test depends on the view in which
        // the previous call ended.
        std::string text = "config-view\nacl-view\n";
        // With no view lines the command runs in acl-view itself, where the lists and groups are
        // shown, removed and cleared. A view line such as "ip-acl t1" also creates the list when
        // it does not exist yet.
        if (!views.empty()) text += views + "\n";
        text += line + "\n";
        const int rc = CmdBuf_RunCmd(buf_, text.c_str());
        // The output is copied into the returned string, so a result stays usable after the next
        // Exec has reused the buffer.
        return {rc, CmdBuf_GetOutput(buf_)};
    }

    // Uses EXPECT, so a wrong row does not stop the table. As later rows build on earlier ones,
    // the first mismatch reported is the one to look at; those after it may just be consequences.
    void RunTable(const std::string &views, const std::vector<Row> &rows)
    {
        for (const Row &row : rows) {
            auto [rc, printed] = Exec(views, row.line);
            EXPECT_EQ(rc, row.result) << row.line << "\n" << printed;
            EXPECT_EQ(printed, row.printed) << row.line;
        }
    }

    CmdBuf *buf_ = nullptr;
};

TEST_F(AclAppTest, IpAclCommandsPrintAndReturnWhatTheyShould)
{
    // Both groups must exist before the table runs, since a rule that names an unknown group is
    // refused with RC_NOT_FOUND.
    Exec("ip-group g1", "ip 10.0.0.0/8");
    Exec("port-group p1", "port 80/90");
    const std::string v = "ip-acl t1";
    const std::vector<Row> rows = {
        {"rule 10 permit", "", 0},
        {"rule 20 deny -s g1 -o p1 -t 6 -i \"a b, c\"", "", 0},
        {"rule 30 permit -s 10.1.2.3/16 -d 192.0.2.1 -p 200-100 -o 1 -t 17", "", 0},
        {"rule 40 permit --sip=10.0.0.0/8 --dport 65535", "", 0},
        // Values outside their range are refused with the value named, never
        // cut into another one that the rule would then match instead.
        {"rule 41 permit --dport 70000", " Port 70000 is out of range 1-65535.\r\n", RC_BAD_PARAMS},
        {"rule 41 permit -p 100/99999", " Port 99999 is out of range 1-65535.\r\n", RC_BAD_PARAMS},
        {"rule 41 permit -o 0", " Port 0 is out of range 1-65535.\r\n", RC_BAD_PARAMS},
        {"rule 41 permit -o 80-x", " Value 80-x is not a port or a port range such as 80 or 100/200.\r\n",
         RC_BAD_PARAMS},
        {"rule 41 permit -s 10.0.0.0/99", " Prefix length 99 is out of range 0-32.\r\n", RC_BAD_PARAMS},
        {"rule 41 permit -d 10.1.2.3.4", " 10.1.2.3.4 is not an IPv4 address.\r\n", RC_BAD_PARAMS},
        {"show rule 41", "ACL rule 41 not found \r\n", RC_NO_SUCH},
        {"rule 5 permit -s nosuch", "Acl sip-group not found.\r\n", RC_NOT_FOUND},
        {"rule 5 permit -d nosuch", "Acl dip-group not found.\r\n", RC_NOT_FOUND},
        {"rule 5 permit -p nosuch", "Acl sport-group not found.\r\n", RC_NOT_FOUND},
        {"rule 5 permit -o nosuch", "Acl dport-group not found.\r\n", RC_NOT_FOUND},
        {"rule 5 permit -t 300", " Protocol 300 is out of range 0-255.\r\n", RC_BAD_PARAMS},
        {"rule 5 permit -s 10.0.0.300", " 10.0.0.300 is not an IPv4 address.\r\n", RC_BAD_PARAMS},
        {"rule 5 permit -i 'a\"b'", "", 0},
        {"no rule 5", "", 0},
        {"no rule 5", " There is no rule 5.\r\n", RC_NO_SUCH},
        {"show rule 20", " action: deny\r\n protocol: 6\r\n sip: g1\r\n dport: p1\r\n information: a b, c\r\n", 0},
        {"show rule 30",
         " action: permit\r\n protocol: 17\r\n sip: 10.1.0.0/16\r\n dip: 192.0.2.1/32\r\n sport: 100-200\r\n"
         " dport: 1-1\r\n",
         0},
        {"show rule 40", " action: permit\r\n sip: 10.0.0.0/8\r\n dport: 65535-65535\r\n", 0},
        {"show rule 99", "ACL rule 99 not found \r\n", RC_NO_SUCH},
        {"test sip 10.1.1.1 dip 192.0.2.1 sport 5 dport 85 proto 6 count 3", "", 0},
        {"test sip 10.1.1 dip 192.0.2.1 sport 5 dport 85 proto 6", "", RC_BAD_PARAMS},
        {"show stats",
         " rule:10, action:permit, protocol:0, sip:, dip:, sport:, dport:, match:3, description:\r\n"
         " rule:20, action:deny, protocol:6, sip:g1, dip:, sport:, dport:p1, match:0, description:a b. c\r\n"
         " rule:30, action:permit, protocol:17, sip:10.1.0.0/16, dip:192.0.2.1/32, sport:100/200, dport:1/1, "
         "match:0, description:\r\n"
         " rule:40, action:permit, protocol:0, sip:10.0.0.0/8, dip:, sport:, dport:65535/65535, match:0, "
         "description:\r\n"
         " rule:default, action:deny, protocol:, sip:, dip:, sport:, dport:, match:0, description:\r\n",
         0},
        {"clear stats", "", 0},
        {"move rule 10 to 10", "", 0},
        {"move rule 7 to 8", "Not found \r\n", RC_NOT_FOUND},
        {"move rule 10 to 20", "Conflict \r\n", RC_CONFLICT},
        {"move rule 10 to 15", "", 0},
        {"default action permit", "", 0},
        {"no default action", "", 0},
        {"work-mode watch", "", 0},
        {"description \"x y\"", "", 0},
        {"description 'both\"and'", "", 0},
        {"show refered-count", "refered-count: 0\r\n", 0},
        {"rebase step 100", "", 0},
        {"load-file /nonexistent/ip_acl.cfg", "File is not exist \r\n", RC_NO_SUCH},
    };
    // Afterwards the list holds four rules. The one typed as 10 was moved to 15, still ahead of
    // 20, and "rebase step 100" then numbered them 100, 200, 300 and 400, which the check of the
    // first stats line below relies on.
    RunTable(v, rows);
    // A text that neither quote could carry back is refused.
    auto [rc, printed] = Exec(v, "description \"it's \\\"");
    EXPECT_EQ(rc, RC_BAD_PARAMS) << printed;
    // The description is still the last accepted one, so the refused text did not overwrite it.
    // The action is back to deny because "no default action" undid the permit set before it.
    EXPECT_EQ(Exec("", "show ip-acl").second, " name            dft-action mode   description\r\n"
                                              "-------------------------------------------------------------- \r\n"
                                              " t1              deny       watch  both\"and\r\n");
    EXPECT_EQ(Exec(v, "show stats").second.substr(0, 15), " rule:100, acti");
    // A bad option is named, the usage shown, and nothing changed.
    auto usage = Exec(v, "rule 7 permit -x 1");
    EXPECT_EQ(usage.first, RC_BAD_PARAMS);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // option list after it may change without breaking the test.
    EXPECT_EQ(usage.second.rfind(" Unknown option '-x'.\r\nCommand:", 0), 0u) << usage.second;
    EXPECT_NE(usage.second.find("--information"), std::string::npos) << usage.second;
    EXPECT_EQ(Exec(v, "show rule 7").first, RC_NO_SUCH);
    // The same option given twice is refused as well; neither value wins.
    EXPECT_EQ(Exec(v, "rule 7 permit -t 6 -t 7").first, RC_BAD_PARAMS);
    EXPECT_EQ(Exec(v, "show rule 7").first, RC_NO_SUCH);
    // "-h" alone asks for the options: no reason, no failure.
    auto help = Exec(v, "rule 7 permit -h");
    // The parser itself reports "-h" as RC_TRY_AGAIN, as the parser test below expects; the
    // command turns that into success after printing the usage.
    EXPECT_EQ(help.first, 0);
    EXPECT_EQ(help.second.rfind("Command:", 0), 0u) << help.second;
}

TEST_F(AclAppTest, IpAclListsAndTheirRemoval)
{
    // Entering the view is enough to create the list; "quit" merely gives the call a line to run.
    EXPECT_EQ(Exec("ip-acl a", "quit").first, 0);
    EXPECT_EQ(Exec("ip-acl b", "default action permit").first, 0);
    // A new list starts with deny as its default action and normal as its mode; the permit of b
    // comes from the line above.
    EXPECT_EQ(Exec("", "show ip-acl").second, " name            dft-action mode   description\r\n"
                                              "-------------------------------------------------------------- \r\n"
                                              " a               deny       normal \r\n"
                                              " b               permit     normal \r\n");
    // The cast makes the first member an int, the same type as in the pair that Exec returns,
    // whatever type the code constant has.
    EXPECT_EQ(Exec("", "no ip-acl nosuch"),
              std::make_pair(int(RC_NO_SUCH), std::string(" There is no ip-acl nosuch.\r\n")));
    EXPECT_EQ(Exec("", "no ip-acl a"), std::make_pair(0, std::string()));
    // A new list takes the lowest free id, so it is listed first.
    Exec("ip-acl c", "quit");
    const std::string listed = Exec("", "show ip-acl").second;
    // A list c missing from the output would give npos, the largest position, and so fail this
    // comparison too.
    EXPECT_LT(listed.find(" c "), listed.find(" b ")) << listed;
    // A rule command for an existing id keeps the hit count.
    Exec("ip-acl c", "rule 1 permit\ntest sip 1.1.1.1 dip 2.2.2.2 sport 1 dport 1 proto 6 count 2");
    // The rule is replaced in place: its body becomes a deny for protocol 17, while the two hits
    // collected as a permit for everything stay. A count can therefore include packets that the
    // present criteria would not match.
    Exec("ip-acl c", "rule 1 deny -t 17");
    EXPECT_EQ(Exec("ip-acl c", "show stats").second,
              " rule:1, action:deny, protocol:17, sip:, dip:, sport:, dport:, match:2, description:\r\n"
              " rule:default, action:deny, protocol:, sip:, dip:, sport:, dport:, match:0, description:\r\n");
    // No decision from a list (none here for a held id after clear-all) ends the test with -20.
    EXPECT_EQ(Exec("", "clear-all ip-acl").first, 0);
    EXPECT_EQ(Exec("", "show ip-acl").second, " name            dft-action mode   description\r\n"
                                              "-------------------------------------------------------------- \r\n");
}

TEST_F(AclAppTest, RuleParserBoundsPortsAndProtocol)
{
    // The words are handed to the parser as a command would deliver them, followed by the expected
    // code and the parsed fields. For a refused line the fields are not compared, so they are left
    // at 0 in the table.
    struct Case {
        std::vector<std::string> words;
        int result;
        uint32_t criteria;
        uint16_t sp_lo, sp_hi, dp_lo, dp_hi;
    };
    // Two successes hide a rule. "-t 0" is accepted but sets no criteria bit, so protocol 0 means
    // any protocol. A 40 character description is accepted because it is cut, while the one with a
    // backslash as its 31st character is refused. Rule ids run from 1 to 10000000, so 0 and
    // 10000001 both answer RC_NO_SUCH. Blanks around a port or the slash are ignored.
    const Case cases[] = {
        {{"rule", "1", "permit"}, 0, 0, 0, 0, 0, 0},
        {{"rule", "1", "deny", "-p", "200-100"}, 0, IPACL_RULE_SRC_PORT, 100, 200, 0, 0},
        {{"rule", "1", "deny", "-p", "100/200"}, 0, IPACL_RULE_SRC_PORT, 100, 200, 0, 0},
        {{"rule", "1", "deny", "-p", "1 / 65535 "}, 0, IPACL_RULE_SRC_PORT, 1, 65535, 0, 0},
        {{"rule", "1", "deny", "-p", "0 "}, RC_BAD_PARAMS, 0, 0, 0, 0, 0},
        {{"rule", "1", "deny", "-o", "70000"}, RC_BAD_PARAMS, 0, 0, 0, 0, 0},
        {{"rule", "1", "deny", "-o", "80-99999999999999999999999"}, RC_BAD_PARAMS, 0, 0, 0, 0, 0},
        {{"rule", "1", "deny", "-o", "80-x"}, RC_BAD_PARAMS, 0, 0, 0, 0, 0},
        {{"rule", "1", "deny", "-t", "0"}, 0, 0, 0, 0, 0, 0},
        {{"rule", "1", "deny", "-t", "255"}, 0, IPACL_RULE_PROTOCOL, 0, 0, 0, 0},
        {{"rule", "1", "deny", "-t", "256"}, RC_BAD_PARAMS, 0, 0, 0, 0, 0},
        {{"rule", "0", "permit"}, RC_NO_SUCH, 0, 0, 0, 0, 0},
        {{"rule", "10000001", "permit"}, RC_NO_SUCH, 0, 0, 0, 0, 0},
        {{"rule", "x", "permit"}, RC_NO_SUCH, 0, 0, 0, 0, 0},
        {{"rule", "1", "allow"}, RC_NO_SUCH, 0, 0, 0, 0, 0},
        {{"rule", "1", "permit", "--bogus", "1"}, RC_BAD_PARAMS, 0, 0, 0, 0, 0},
        {{"rule", "1", "permit", "-h"}, RC_TRY_AGAIN, 0, 0, 0, 0, 0},
        // Cut to 31 characters it would end with a backslash, which no
        // saved line could carry.
        {{"rule", "1", "permit", "-i", std::string(30, 'x') + "\\tail"}, RC_BAD_PARAMS, 0, 0, 0, 0, 0},
        {{"rule", "1", "permit", "-i", std::string(40, 'x')}, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The parser takes writable char pointers, so it gets a copy of the words. The pointers in
        // argv lead into these strings, so the vector must not grow or change between filling argv
        // and the call.
        std::vector<std::string> words = c.words;
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        uint32_t id = 0;
        IPAclRuleBody body;
        const int rc = _aclappip_ParseRule(0, static_cast<int>(argv.size()), argv.data(), &id, &body, 0);
        EXPECT_EQ(rc, c.result) << words.back();
        // The body is declared without a value, so its fields are read only after a successful
        // parse.
        if (rc != 0) continue;
        EXPECT_EQ(body.criteria, c.criteria) << words.back();
        EXPECT_EQ(body.src_port_low, c.sp_lo);
        EXPECT_EQ(body.src_port_high, c.sp_hi);
        EXPECT_EQ(body.dst_port_low, c.dp_lo);
        EXPECT_EQ(body.dst_port_high, c.dp_hi);
        EXPECT_EQ(body.valid, IPACL_RULE_VALID);
    }
    // Named strings keep the five argument pointers valid and writable for the whole call.
    std::string w[] = {"rule", "3", "permit", "-s", "10.1.2.3/8"};
    char *argv[] = {w[0].data(), w[1].data(), w[2].data(), w[3].data(), w[4].data()};
    uint32_t id = 0;
    IPAclRuleBody body;
    ASSERT_EQ(_aclappip_ParseRule(0, 5, argv, &id, &body, 0), 0);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(body.src_ip, 0x0A000000u);
    EXPECT_EQ(body.src_mask, 0xFF000000u);
}

TEST_F(AclAppTest, LoadFileReplacesTheRulesAllOrNothing)
{
    TempDir dir("aclload");
    Exec("ip-group g1", "ip 10.0.0.0/8");
    const std::string v = "ip-acl t1";
    // Sets everything a load could touch: a rule, the default action, the work mode and the
    // description. The checks below then show what a failed load leaves alone and what a
    // successful one replaces.
    Exec(v, "rule 1 permit -t 6\ndefault action permit\nwork-mode watch\ndescription \"kept\"");
    // Mixes line ends and includes an empty line and one of blanks; neither counts as a rule or as
    // an error.
    const std::string good =
        dir.Write("good.cfg", "rule 5 deny -s g1 -o 80\r\n\n   \nrule 6 permit -t 17 -i \"x, y\"\n");
    // In a file a rule needs at least one option, so "rule 6 permit" fails here although the same
    // text typed as a command is accepted. The valid line before it must not take effect either.
    const std::string short_line = dir.Write("short.cfg", "rule 5 deny -t 6\nrule 6 permit\n");
    // Fails on its third line, after two rules that are fine, so a load that applied lines as it
    // read them would be caught.
    const std::string bad_group = dir.Write("group.cfg", "rule 5 deny -t 6\nrule 6 deny -t 6\nrule 7 deny -s nosuch\n");
    // An id may occur once per file. Typed at the prompt, the second line would simply replace the
    // first rule.
    const std::string twice = dir.Write("twice.cfg", "rule 5 deny -t 6\nrule 5 permit -t 17\n");
    const std::string long_line = dir.Write("long.cfg", "rule 5 deny -i " + std::string(1100, 'x') + "\n");

    EXPECT_EQ(Exec(v, "load-file " + short_line), std::make_pair(int(RC_NO_SUCH), std::string("No such \r\n")));
    // Two messages appear: first the one naming the group that could not be found, then the
    // general text for the code with which the load ends.
    EXPECT_EQ(Exec(v, "load-file " + bad_group),
              std::make_pair(int(RC_NOT_FOUND), std::string("Acl sip-group not found.\r\nNot found \r\n")));
    EXPECT_EQ(Exec(v, "load-file " + long_line).first, RC_TOO_LONG);
    EXPECT_EQ(Exec(v, "load-file " + twice), std::make_pair(int(RC_CONFLICT), std::string("Conflict \r\n")));
    // A directory is refused with the same code as a file that does not exist.
    EXPECT_EQ(Exec(v, "load-file " + dir.path()).first, RC_NO_SUCH);
    // Failed loads left the old rule and the description.
    EXPECT_EQ(Exec(v, "show rule 1").second, " action: permit\r\n protocol: 6\r\n");
    EXPECT_NE(Exec("", "show ip-acl").second.find("kept"), std::string::npos);

    EXPECT_EQ(Exec(v, "load-file " + good), std::make_pair(0, std::string()));
    // The load replaces the rule set and does not merge into it, so rule 1, which the file does
    // not mention, is gone.
    EXPECT_EQ(Exec(v, "show rule 1").first, RC_NO_SUCH);
    EXPECT_EQ(Exec(v, "show rule 5").second, " action: deny\r\n sip: g1\r\n dport: 80-80\r\n");
    EXPECT_EQ(Exec(v, "show rule 6").second, " action: permit\r\n protocol: 17\r\n information: x, y\r\n");
    // Id, default action and work mode stay; the description goes.
    EXPECT_EQ(Exec("", "show ip-acl").second, " name            dft-action mode   description\r\n"
                                              "-------------------------------------------------------------- \r\n"
                                              " t1              permit     watch  \r\n");
    // The loaded rule holds its group.
    EXPECT_EQ(Exec("ip-group g1", "show refered-count").second, "refered-count: 1 \r\n");
}

TEST_F(AclAppTest, RebaseRefusesIdsPastTheLargest)
{
    const std::string v = "ip-acl t1";
    // The default step is 10, so rules 1 and 2 become 10 and 20, which the lookup of rule 20
    // confirms.
    Exec(v, "rule 1 permit;rule 2 permit");
    EXPECT_EQ(Exec(v, "rebase"), std::make_pair(0, std::string()));
    EXPECT_EQ(Exec(v, "show rule 20").first, 0);
    ListRule *lr = ACL_GetCtx(0)->ip_acl;
    const uint32_t id = IPACL_FindListID(lr, "t1");
    IPAclRuleBody body{};
    body.valid = IPACL_RULE_VALID;
    body.action = ACL_PERMIT;
    // 100001 rules with step 100 would need ids up to 10000100.
    for (uint32_t i = 3; i <= 100001; i++) ASSERT_EQ(IPACL_AddRule(lr, id, i * 10, &body), 0);
    EXPECT_EQ(Exec(v, "rebase step 100"), std::make_pair(int(RC_REACH_MAX), std::string("Rule id reatch max\r\n")));
    // One step less fits: 100001 * 99 is 9900099, below the limit of 10000000. The refused attempt
    // before it must have left the list usable.
    EXPECT_EQ(Exec(v, "rebase step 99"), std::make_pair(0, std::string()));

    const std::string d = "domain-acl d1";
    // A domain list has a second condition besides the renumbered ids: its largest present id plus
    // the step must not pass 10000000 either.
    Exec(d, "rule 9999000 permit");
    EXPECT_EQ(Exec(d, "rebase step 1000"), std::make_pair(0, std::string()));  // 9999000 + 1000 is the limit
    Exec(d, "rule 9999999 permit");
    // The two rules would end at ids 2 and 4, yet the rebase is refused because 9999999 + 2 is
    // 10000001.
    EXPECT_EQ(Exec(d, "rebase step 2"), std::make_pair(int(RC_REACH_MAX), std::string("Rule id reatch max\r\n")));
    // 200 rules with step 100000: the largest id is small, the renumbered
    // ids would pass 10000000 and could not be replayed.
    Exec(d, "no rule 9999999;no rule 1000");
    std::string lines;
    for (int i = 1; i <= 200; i++) lines += "rule " + std::to_string(i) + " permit;";
    Exec(d, lines);
    // Here 200 + 100000 is far from the limit, but the last new id would be 200 * 100000 =
    // 20000000.
    EXPECT_EQ(Exec(d, "rebase step 100000"), std::make_pair(int(RC_REACH_MAX), std::string("Rule id reatch max\r\n")));
    // 200 * 50000 is exactly 10000000, so the largest id itself is allowed.
    EXPECT_EQ(Exec(d, "rebase step 50000"), std::make_pair(0, std::string()));

    const std::string u = "url-acl u1";
    Exec(u, "rule 5 permit");
    EXPECT_EQ(Exec(u, "rebase step 100000"), std::make_pair(0, std::string()));
}

TEST_F(AclAppTest, DomainAclCommandsPrintAndReturnWhatTheyShould)
{
    Exec("ip-group g1", "ip 10.0.0.0/8");
    Exec("port-group p1", "port 80/90");
    Exec("domain-group dg", "domain example.com");
    const std::string v = "domain-acl d1";
    // Differs from the IP rules in places. A port range typed backwards is refused, not swapped.
    // Giving a value together with its group is a conflict found before the group is looked up, so
    // the unknown name "nosuch" still yields RC_CONFLICT. An overlong domain is quoted with its
    // first 40 characters only. A '*' is accepted just as the first character.
    const std::vector<Row> rows = {
        {"rule 1 permit --domain *.example.com", "", 0},
        {"rule 2 deny --domain a*b.com",
         "ACL rule domain invalid \r\n Domain a*b.com may hold '*' only as its first character.\r\n", RC_BAD_PARAMS},
        {"rule 2 deny --domain " + std::string(256, 'a'),
         "Acl domain too long(1-255).\r\nACL rule domain invalid \r\n Domain " + std::string(40, 'a') +
             "... is too long: 256 characters, at most 255.\r\n",
         RC_ERROR},
        {"rule 2 deny --src_ip 10.0.0.0/8 --src_ip_group nosuch",
         "Parameter conflict: src_ip and src_ip_group can only be configed one at same time.\r\n", RC_CONFLICT},
        {"rule 2 deny --dst_port 80 -O nosuch",
         "Parameter conflict: dst_port and dst_port_group can only be configed one at same time.\r\n", RC_CONFLICT},
        {"rule 2 deny --dst_port 100/80",
         "ACL rule dprot invalid \r\n Port range 100/80 runs backwards: 100 is above 80.\r\n", RC_BAD_PARAMS},
        {"rule 2 deny --dst_port 0", "ACL rule dprot invalid \r\n Port 0 is out of range 1-65535.\r\n", RC_BAD_PARAMS},
        {"rule 2 deny --dst_port 80-70000", "ACL rule dprot invalid \r\n Port 70000 is out of range 1-65535.\r\n",
         RC_BAD_PARAMS},
        {"rule 2 deny --src_ip 10.0.0.x", "ACL rule sip invalid \r\n 10.0.0.x is not an IPv4 address.\r\n",
         RC_BAD_PARAMS},
        {"rule 2 deny --src_ip 10.0.0.0/33", "ACL rule sip invalid \r\n Prefix length 33 is out of range 0-32.\r\n",
         RC_BAD_PARAMS},
        {"rule 2 deny -D nosuch", "Domain group not found.\r\n", RC_NOT_FOUND},
        {"rule 2 deny -S nosuch", "Acl src_ip_group not found.\r\n", RC_NOT_FOUND},
        {"rule 2 deny -O nosuch", "Acl dst_port_group not found.\r\n", RC_NOT_FOUND},
        {"rule 2 deny -t 256", "ACL rule protocol invalid \r\n Protocol 256 is out of range 0-255.\r\n", RC_BAD_PARAMS},
        {"rule 2 deny -S g1 -O p1 -D dg -t 6 -a x/y -A z", "", 0},
        {"rule 3 permit -s 10.1.0.0/16 -o 80", "", 0},
        {"show stats",
         "rule       match \r\n----------------------\r\n1          0          \r\n"
         "2          0          \r\n3          0          \r\n",
         0},
        {"move rule 1 to 1", "", 0},
        {"move rule 1 to 2", "New rule 2 is already exist\nConflict \r\n", RC_CONFLICT},
        {"move rule 7 to 8", "Not found rule 7\nNot found \r\n", RC_NOT_FOUND},
        {"move rule 3 to 4", "", 0},
        {"no rule 4", "", 0},
        {"no rule 4", " There is no rule 4.\r\n", RC_NO_SUCH},
        {"default action permit", "", 0},
        {"no default action", "", 0},
        {"show refered-count", "refered-count: 0\r\n", 0},
        {"clear stats", "", 0},
    };
    // The table leaves rules 1 and 2; rule 3 was moved to 4 and deleted. Rule 2 is the one that
    // names g1, p1 and dg, and its references are what the removals below run into.
    RunTable(v, rows);
    auto usage = Exec(v, "rule 9 permit --nosuch 1");
    EXPECT_EQ(usage.first, RC_BAD_PARAMS);
    EXPECT_EQ(usage.second.rfind(" Unknown option '--nosuch'.\r\nCommand:", 0), 0u) << usage.second;
    EXPECT_NE(usage.second.find("--domain_group"), std::string::npos) << usage.second;
    // The references the rule took keep its groups.
    EXPECT_EQ(Exec("", "no domain-group dg"), std::make_pair(int(RC_REF_NOT_ZERO), std::string("Ref not zero.\r\n")));
    EXPECT_EQ(Exec("", "no ip-group g1"), std::make_pair(int(RC_REF_NOT_ZERO), std::string("Ref not zero. \r\n")));
    EXPECT_EQ(Exec("", "no port-group p1"), std::make_pair(int(RC_REF_NOT_ZERO), std::string("Ref not zero.\r\n")));
    EXPECT_EQ(Exec("", "clear-all port-group"),
              std::make_pair(int(RC_REF_NOT_ZERO), std::string("port pool has been refered, can not be cleared.\r\n")));
    // Deleting the list releases the references of its rules. That is why p1, refused a few lines
    // above, can be deleted right after it.
    EXPECT_EQ(Exec("", "no domain-acl d1"), std::make_pair(0, std::string()));
    EXPECT_EQ(Exec("", "no domain-acl d1"),
              std::make_pair(int(RC_NO_SUCH), std::string(" There is no domain-acl d1.\r\n")));
    EXPECT_EQ(Exec("", "no port-group p1"), std::make_pair(0, std::string()));
    // Naming the list e creates it, so the stats show the header of a list without rules.
    EXPECT_EQ(Exec("domain-acl e", "show stats").second, "rule       match \r\n----------------------\r\n");
}

TEST_F(AclAppTest, UrlAclKeepsOneEmptyRule)
{
    const std::string v = "url-acl u1";
    // The id typed in a rule command is not kept: 5, 7 and 9 all write rule 1. So "move rule 3 to
    // 4" finds nothing, while "move rule 1 to 2" works. After "rule 9 permit" has filled id 1
    // again, the same move meets the rule now at 2 and conflicts. Removing rule 2 leaves rule 1,
    // and the stats print no line even for a rule that exists.
    const std::vector<Row> rows = {
        {"rule 5 permit", "", 0},
        // A url rule keeps no content: options are refused, not dropped.
        {"rule 7 deny -x whatever", " URL rules take no options: -x whatever\r\n", RC_BAD_PARAMS},
        {"rule 7 deny", "", 0},
        {"show stats", "rule       match \r\n----------------------\r\n", 0},
        {"move rule 1 to 1", "", 0},
        {"move rule 3 to 4", "Not found rule 3\nNot found \r\n", RC_NOT_FOUND},
        {"move rule 1 to 2", "", 0},
        {"rule 9 permit", "", 0},
        {"move rule 1 to 2", "New rule 2 is already exist\nConflict \r\n", RC_CONFLICT},
        {"no rule 2", "", 0},
        {"no rule 2", " There is no rule 2.\r\n", RC_NO_SUCH},
        {"default action deny", "", 0},
        {"show refered-count", "refered-count: 0\r\n", 0},
        {"clear stats", "", 0},
    };
    RunTable(v, rows);
    ListRule *lr = ACL_GetCtx(0)->url_acl;
    const uint32_t id = URLACL_FindListID(lr, "u1");
    // The walk starts with 0xFFFFFFFF, meaning before the first rule, and ends with 0, which is
    // not a valid rule id. It shows that rule 1 is the only one left.
    EXPECT_EQ(URLACL_NextRuleID(lr, id, 0xFFFFFFFFu), 1u);
    EXPECT_EQ(URLACL_NextRuleID(lr, id, 1), 0u);
    // Both lookups return the same id, but ACL_FindList also takes a reference on the list and
    // URLACL_FindListID does not. That one reference blocks the deletion on the next line until
    // ACL_UnRefID gives it back.
    EXPECT_EQ(ACL_FindList(0, ACL_TYPE_URL, "u1"), id);
    EXPECT_EQ(Exec("", "no url-acl u1"), std::make_pair(int(RC_REF_NOT_ZERO), std::string("Ref not zero \r\n")));
    // The remaining rule was typed as a permit, and the answer is still the deny of the default
    // action: the rule has no content that could match.
    EXPECT_EQ(ACL_Match(0, ACL_TYPE_URL, id, nullptr), ACL_DENY);
    EXPECT_EQ(ACL_UnRefID(0, ACL_TYPE_URL, id), 0);
    EXPECT_EQ(Exec("", "no url-acl u1"), std::make_pair(0, std::string()));
    EXPECT_EQ(Exec("", "no url-acl u1"), std::make_pair(int(RC_NO_SUCH), std::string(" There is no url-acl u1.\r\n")));
}

TEST_F(AclAppTest, GroupCommandsPrintAndReturnWhatTheyShould)
{
    TempDir dir("aclgroups");
    // In contrast to the load file of an IP list, a group file adds its entries to those already
    // there.
    const std::string ips = dir.Write("ips.cfg", "172.16.0.0/12\n192.0.2.7\n");
    const std::string ports = dir.Write("ports.cfg", "1000-1010\n");
    const std::string names = dir.Write("names.cfg", "a.example\r\nb.example\n");
    // Values the interactive commands refuse are refused in a file too, by
    // line, and the lines after them still load.
    const std::string bad_ips = dir.Write("bad_ips.cfg", "10.9.0.0/16\n10.1.2.3/40\n10.1.2.300\n10.8.0.0/16\n");
    const std::string bad_ports = dir.Write("bad_ports.cfg", "70000\n300-200\n2000\n");
    RunTable(
        "ip-group g1",
        {
            {"ip 10.1.2.3/8", "", 0},
            {"ip 10.1.2.3", "", 0},
            {"ip 10.1.2.x", "Bad params. \r\n 10.1.2.x is not an IPv4 address.\r\n", RC_BAD_PARAMS},
            {"ip 10.1.2.3/40", "Bad params. \r\n Prefix length 40 is out of range 0-32.\r\n", RC_BAD_PARAMS},
            {"test-ip 10.1.2.3", "Ip is in this ip pool. \r\n", 0},
            {"test-ip 11.0.0.1", "Ip is not found in this ip pool.\r\n", RC_NOT_FOUND},
            {"show rules", " rule\r\n----------------------\r\n 10.0.0.0/8\r\n 10.1.2.3/32\r\n", 0},
            {"no ip 10.1.2.3", "", 0},
            {"no ip 10.1.2.3", " There is no ip 10.1.2.3 in this group.\r\n", RC_NO_SUCH},
            {"load-file " + ips, "", 0},
            {"load-file /nonexistent",
             "Load ip config from file error.\r\n File /nonexistent does not exist or is a directory.\r\n", RC_NO_SUCH},
            {"load-file " + bad_ips,
             "Load ip config from file error.\r\n " + bad_ips +
                 " line 2 (10.1.2.3/40): Prefix length 40 is out of range 0-32.\r\n " + bad_ips +
                 " line 3 (10.1.2.300): 10.1.2.300 is not an IPv4 address.\r\n",
             RC_BAD_PARAMS},
            {"show rules",
             " rule\r\n----------------------\r\n 10.0.0.0/8\r\n 172.16.0.0/12\r\n 192.0.2.7/32\r\n 10.9.0.0/16\r\n "
             "10.8.0.0/16\r\n",
             0},
            {"show refered-count", "refered-count: 0 \r\n", 0},
        });
    // The codes are less uniform than for addresses. A typed backwards range gives RC_ERROR,
    // whereas the same mistake in a file is part of RC_BAD_PARAMS for the whole load. "test-port"
    // returns 0 whether or not the port is in the group, so a caller has to read the text. A
    // single port such as 2000 is listed as the range 2000/2000.
    RunTable("port-group p1",
             {
                 {"port 80/90", "", 0},
                 {"port 95", "", 0},
                 {"port 90/80", "Error. \r\n Port range 90/80 runs backwards: 90 is above 80.\r\n", RC_ERROR},
                 {"port 70000", "Bad params. \r\n Port 70000 is out of range 1-65535.\r\n", RC_BAD_PARAMS},
                 {"port 0-80", "Bad params. \r\n Port 0 is out of range 1-65535.\r\n", RC_BAD_PARAMS},
                 {"test-port 80", "Port is in this group. \r\n", 0},
                 {"test-port 79", "Port is not in this group. \r\n", 0},
                 {"no port 95", "", 0},
                 {"no port 95", " There is no port 95 in this group.\r\n", RC_NO_SUCH},
                 {"load-file " + ports, "", 0},
                 {"load-file " + bad_ports,
                  "Load port config from file error.\r\n " + bad_ports +
                      " line 1 (70000): Port 70000 is out of range 1-65535.\r\n " + bad_ports +
                      " line 2 (300-200): Port range 300-200 runs backwards: 300 is above 200.\r\n",
                  RC_BAD_PARAMS},
                 {"show rules", " rule\r\n----------------------\r\n 80/90\r\n 1000/1010\r\n 2000/2000\r\n", 0},
                 {"show refered-count", "refered-count: 0 \r\n", 0},
             });
    RunTable("domain-group dg",
             {
                 {"domain example.com", "", 0},
                 {"domain a*b.com", "Bad params.\r\n", RC_BAD_PARAMS},
                 {"test-domain example.com", "Domain is in this group.\r\n", 0},
                 {"test-domain www.example.com", "Domain is not in this group.\r\n", RC_NOT_FOUND},
                 {"load-file " + names, "", 0},
                 {"load-file /nonexistent", "Load ip config from file error.\r\n", RC_NO_SUCH},
                 {"no domain example.com", "", 0},
                 {"no domain example.com", " There is no domain example.com in this group.\r\n", RC_NO_SUCH},
                 {"test-domain example.com", "Domain is not in this group.\r\n", RC_NOT_FOUND},
                 {"show refered-count", "refered-count: 0 \r\n", 0},
             });
    Exec("ip-group g2", "quit");
    Exec("port-group p2", "quit");
    // The three listings differ in layout: port groups have a blank after the name, and domain
    // groups have no heading at all. An empty domain listing therefore prints nothing.
    EXPECT_EQ(Exec("", "show ip-group").second, " name\r\n----------------------\r\n g1\r\n g2\r\n");
    EXPECT_EQ(Exec("", "show port-group").second, " name\r\n----------------------\r\n p1 \r\n p2 \r\n");
    EXPECT_EQ(Exec("", "show domain-group").second, "dg \r\n");
    EXPECT_EQ(Exec("", "no ip-group nosuch"),
              std::make_pair(int(RC_NO_SUCH), std::string(" There is no ip-group nosuch.\r\n")));
    EXPECT_EQ(Exec("", "no port-group nosuch"),
              std::make_pair(int(RC_NO_SUCH), std::string(" There is no port-group nosuch.\r\n")));
    EXPECT_EQ(Exec("", "no domain-group nosuch"),
              std::make_pair(int(RC_NO_SUCH), std::string(" There is no domain-group nosuch.\r\n")));
    EXPECT_EQ(Exec("", "no ip-group g2"), std::make_pair(0, std::string()));
    // Held through the interface: neither deleted nor cleared.
    const uint32_t held = ACL_FindIPGroup(0, "g1");
    ASSERT_NE(held, 0u);
    EXPECT_EQ(ACL_MatchIPGroup(0, held, 0x0A010203), 1);
    EXPECT_EQ(ACL_MatchIPGroup(0, held, 0x0B000001), 0);
    EXPECT_EQ(Exec("", "clear-all ip-group"),
              std::make_pair(int(RC_REF_NOT_ZERO), std::string("group has been refered, can not be cleared. \r\n")));
    EXPECT_EQ(ACL_UnRefIPGroupID(0, held), 0);
    // The code depends on how the group was named: an unknown id gives RC_NOT_FOUND, an unknown
    // name RC_NO_SUCH.
    EXPECT_EQ(ACL_UnRefIPGroupID(0, 999), RC_NOT_FOUND);
    EXPECT_EQ(ACL_UnRefIPGroup(0, "nosuch"), RC_NO_SUCH);
    EXPECT_EQ(Exec("", "clear-all ip-group;clear-all port-group;clear-all domain-group"),
              std::make_pair(0, std::string()));
    EXPECT_EQ(Exec("", "show ip-group").second, " name\r\n----------------------\r\n");
    EXPECT_EQ(Exec("", "show port-group").second, " name\r\n----------------------\r\n");
    EXPECT_EQ(Exec("", "show domain-group").second, "");
}

TEST_F(AclAppTest, InterfaceHoldsListsByReference)
{
    const std::string v = "ip-acl held";
    Exec(v, "rule 1 deny -t 6");
    // Two lookups of the same name return one id but count as two references, and each needs its
    // own release.
    const uint32_t a = ACL_FindList(0, ACL_TYPE_IP, "held");
    const uint32_t b = ACL_FindList(0, ACL_TYPE_IP, "held");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Exec(v, "show refered-count").second, "refered-count: 2\r\n");
    EXPECT_EQ(Exec("", "no ip-acl held"), std::make_pair(int(RC_REF_NOT_ZERO), std::string("Ref not zero \r\n")));
    IPAclKey key{};
    key.fields = 31;
    key.protocol = 6;
    EXPECT_EQ(ACL_Match(0, ACL_TYPE_IP, a, &key), ACL_DENY);
    // The match also writes the id of the deciding rule into the key, so the caller can name it.
    EXPECT_EQ(key.matched_id, 1u);
    // 0 is what a failed lookup returns, so a caller that ignored the failure gets no decision
    // from it. A type that does not exist, 3 here, is answered in the same way.
    EXPECT_EQ(ACL_Match(0, ACL_TYPE_IP, 0, &key), ACL_UNDEF);
    EXPECT_EQ(ACL_Match(0, 3, a, &key), ACL_UNDEF);
    EXPECT_EQ(ACL_FindList(0, 3, "held"), 0u);
    EXPECT_EQ(ACL_FindList(0, ACL_TYPE_IP, "nosuch"), 0u);
    EXPECT_EQ(ACL_UnRef(0, 3, "held"), RC_NOT_SUPPORT);
    EXPECT_EQ(ACL_UnRefID(0, 3, a), RC_NOT_SUPPORT);
    EXPECT_EQ(ACL_UnRef(0, ACL_TYPE_IP, "nosuch"), RC_NOT_FOUND);
    // The collection of domain lists may not exist yet, depending on which tests ran before in the
    // same process. A missing collection gives RC_NO_SUCH and a missing list in an existing one
    // RC_NOT_FOUND, so the expected code is chosen at run time.
    EXPECT_EQ(ACL_UnRef(0, ACL_TYPE_DOMAIN, "nosuch"), ACL_GetCtx(0)->domain_acl ? RC_NOT_FOUND : RC_NO_SUCH);
    EXPECT_EQ(ACL_UnRef(5, ACL_TYPE_IP, "held"), RC_NO_SUCH);  // no context there

    // Clear-all deletes it anyway; the held id then matches nothing, and a
    // new list gets another id.
    EXPECT_EQ(Exec("", "clear-all ip-acl").first, 0);
    EXPECT_EQ(ACL_Match(0, ACL_TYPE_IP, a, &key), ACL_UNDEF);
    Exec("ip-acl fresh", "quit");
    // Looked up in the collection directly, which takes no reference; with ACL_FindList the count
    // of 0 expected below would be 1.
    const uint32_t fresh = IPACL_FindListID(ACL_GetCtx(0)->ip_acl, "fresh");
    // If the id were given out again, the holders of the deleted list would silently match against
    // the rules of the new one.
    EXPECT_NE(fresh, a);
    // The deleted list's id stays reserved for its holders, who release it.
    EXPECT_EQ(ACL_UnRefID(0, ACL_TYPE_IP, a), RC_NOT_FOUND);
    EXPECT_EQ(ACL_UnRefID(0, ACL_TYPE_IP, b), RC_NOT_FOUND);
    EXPECT_EQ(Exec("ip-acl fresh", "show refered-count").second, "refered-count: 0\r\n");
    (void)b;

    // Domain lists through the same interface.
    Exec("domain-acl dl", "rule 1 deny --domain .bad.example");
    const uint32_t d = ACL_FindList(0, ACL_TYPE_DOMAIN, "dl");
    ASSERT_NE(d, 0u);
    DomainAclKey dk{};
    std::snprintf(dk.domain, sizeof dk.domain, "%s", "www.bad.example");
    EXPECT_EQ(ACL_Match(0, ACL_TYPE_DOMAIN, d, &dk), ACL_DENY);
    EXPECT_EQ(Exec("", "no domain-acl dl"), std::make_pair(int(RC_REF_NOT_ZERO), std::string("Ref not zero \r\n")));
    // A reference taken through ACL_FindList can be released by name as well as by id.
    EXPECT_EQ(ACL_UnRef(0, ACL_TYPE_DOMAIN, "dl"), 0);
    EXPECT_EQ(Exec("", "no domain-acl dl"), std::make_pair(0, std::string()));
}

TEST_F(AclAppTest, ChangeStampFollowsRuleChangesOnly)
{
    // A counting step must raise the change count by exactly one, any other step by nothing.
    struct Step {
        std::string views, line;
        bool counts;
    };
    // The steps build on each other: rule 1 is moved to 2, the rebase with its default step turns
    // that into 10, and "no rule 10" then removes it. Changes of the description, the statistics
    // or the rule numbers through a rebase are not counted, and neither is a refused rule.
    const Step steps[] = {
        {"ip-acl c1", "quit", false},
        {"ip-acl c1", "rule 1 permit", true},
        {"ip-acl c1", "description d", false},
        {"ip-acl c1", "move rule 1 to 2", true},
        {"ip-acl c1", "default action permit", true},
        {"ip-acl c1", "work-mode watch", true},
        {"ip-acl c1", "rebase", false},
        {"ip-acl c1", "clear stats", false},
        {"ip-acl c1", "no rule 10", true},
        {"ip-acl c1", "rule 5 permit -t 300", false},
        {"ip-group g", "ip 10.0.0.0/8", true},
        {"ip-group g", "no ip 10.0.0.0/8", true},
        {"port-group p", "port 80", true},
        {"domain-group dg", "domain a.example", true},
        {"domain-acl d", "rule 1 permit", true},
        {"url-acl u", "rule 1 permit", true},
        {"", "clear-all ip-acl", false},
    };
    for (const Step &s : steps) {
        // The count is compared with its value just before the step, since it runs on across
        // tests. The unsigned subtraction stays right even if the counter wraps.
        const uint32_t before = AclApp_GetChangeCount();
        Exec(s.views, s.line);
        EXPECT_EQ(AclApp_GetChangeCount() - before, s.counts ? 1u : 0u) << s.line;
    }
    EXPECT_NE(AclApp_GetChangeTime(), 0u);
}

TEST_F(AclAppTest, NamesAndTextsThatCannotBeSavedAreRefused)
{
    // Both quote kinds and a blank: no saved line could carry the name.
    for (const char *kind : {"ip-acl", "ip-group", "port-group", "domain-group", "domain-acl", "url-acl"}) {
        // The name as typed is in double quotes and contains a single quote, an escaped double
        // quote and blanks, so it could be written back in neither kind of quote.
        auto [rc, printed] = Exec("", std::string(kind) + " \"a 'b\\\" c\"");
        EXPECT_EQ(rc, RC_BAD_PARAMS) << kind;
        EXPECT_EQ(printed, "Bad params \r\n") << kind;
    }
    char buf[64];
    // Double quotes are the first choice. A text that contains one is wrapped in single quotes,
    // and a text with both kinds is refused because there is no third form.
    EXPECT_EQ(AclApp_QuoteText("plain", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "\"plain\"");
    EXPECT_EQ(AclApp_QuoteText("say \"hi\"", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "'say \"hi\"'");
    EXPECT_EQ(AclApp_QuoteText("it's \"x\"", buf, sizeof buf), RC_BAD_PARAMS);
    // A final backslash would stand directly before the closing quote, so no quoted form is
    // produced for it.
    EXPECT_EQ(AclApp_QuoteText("end\\", buf, sizeof buf), RC_BAD_PARAMS);
    EXPECT_EQ(AclApp_QuoteText("tab\there", buf, sizeof buf), RC_BAD_PARAMS);
}

}  // namespace

// --- the IP flow statistics window ----------------------------------------------

namespace {

// An IPv4 packet of the protocol with a transport header of len bytes.
std::vector<uint8_t> _packet(uint8_t proto, uint32_t src, uint32_t dst, uint32_t transport_len)
{
    // Twenty bytes of IP header without options, then the transport part. Bytes not set below stay
    // 0, the header checksum among them.
    std::vector<uint8_t> p(20 + transport_len, 0);
    // Version 4 in the high half, and in the low half a header length of 5 words, which is 5 * 4 =
    // 20 bytes.
    p[0] = 0x45;
    const uint32_t total = static_cast<uint32_t>(p.size());
    // Total length in network order: a UDP packet of 20 + 8 = 28 bytes gives 0x00 and 0x1C.
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = proto;
    // Writes the addresses with the highest octet first, so 0x0A000001 becomes the bytes 10, 0, 0,
    // 1, source at offset 12 and destination at 16.
    for (int i = 0; i < 4; i++) {
        p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    return p;
}

std::vector<uint8_t> _l4(uint8_t proto, uint16_t sport, uint16_t dport, uint8_t tcp_flags = 0x02)
{
    const uint32_t len = proto == 6 ? 20 : 8;
    std::vector<uint8_t> p = _packet(proto, 0x0A000001, 0xC0000201, len);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    if (proto == 6) {
        // The TCP header length, 5 words in the high half of the byte; the flags are in the byte
        // after it.
        p[32] = 0x50;
        p[33] = tcp_flags;
    }
    return p;
}

// Type 8 is an echo request and type 0 an echo reply; the tests use both to tell opening packets
// from answers.
std::vector<uint8_t> _icmp(uint8_t type)
{
    std::vector<uint8_t> p = _packet(1, 0x0A000001, 0xC0000201, 8);
    p[20] = type;
    return p;
}

// Process timers that never fire, counting what is made on them.
struct FakeTimers {
    // These counters belong to the process and are not set back, so another test that uses them
    // should compare against a value read beforehand.
    static inline std::atomic<int> creates{0};
    static inline std::atomic<uint32_t> period{0};
    static inline std::atomic<uint32_t> vtimer{0};  // the VTimer id the last one carries
    static uint32_t create(uint32_t ms, uint32_t, TimerUtlFunc, const void *data)
    {
        uint32_t id = 0;
        // The timer data begins with the id of the VTimer it was made for. Copying the bytes
        // avoids any assumption about how the untyped pointer is aligned.
        std::memcpy(&id, data, sizeof(id));
        vtimer = id;
        period = ms;
        // Counts first and then returns the count, so the handles start at 1 and a success is
        // never reported as 0.
        return static_cast<uint32_t>(++creates);
    }
    static int one(uint32_t) { return 0; }
    static int two(uint32_t, uint32_t) { return 0; }
    static constexpr VTimerTimerOps kOps = {create, one, one, one, two};
};

}  // namespace

TEST(AclIpMini, FlowBitIsLookup3OverTheTwoWords)
{
    // The last tuple has equal ports, which cancel out to 0, and the first one is all zero, so
    // both words of the hash input are covered at 0.
    const uint32_t tuples[][4] = {
        {0, 0, 0, 0},
        {0x0A000001, 0xC0000201, 53, 40000},
        {0xFFFFFFFF, 0x01020304, 65535, 1},
        {0xCB007105, 0xC6336405, 443, 443},
    };
    for (const auto &t : tuples) {
        // Both words are an exclusive or of the two ends, so a packet and its reply lead to the
        // same bit. For the second tuple x is 0x0A000001 ^ 0xC0000201 = 0xCA000200 and y is 53 ^
        // 40000 = 0x9C75.
        const uint32_t x = t[0] ^ t[1];
        const uint32_t y = (t[2] ^ t[3]) & 0xFFFF;
        // Spelled out byte by byte, lowest first, so that the expected value does not depend on
        // the byte order of the machine. The second tuple gives 00 02 00 CA 75 9C 00 00.
        const uint8_t bytes[8] = {
            static_cast<uint8_t>(x),
            static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(x >> 16),
            static_cast<uint8_t>(x >> 24),
            static_cast<uint8_t>(y),
            static_cast<uint8_t>(y >> 8),
            0,
            0,
        };
        // The mask keeps 21 bits of the hash, so a flow maps to one of 2097152 positions and
        // different flows can share one.
        EXPECT_EQ(AclAppIPMini_FlowBit(t[0], t[1], static_cast<uint16_t>(t[2]), static_cast<uint16_t>(t[3])),
                  hashlittle(bytes, 8, 0) & 0x1FFFFF);
    }
}

TEST_F(AclAppTest, FlowWindowMatchesOpeningPacketsAndRemembersUdp)
{
    const std::string v = "ip-acl mini";
    // Nothing but these four cases is permitted; the default action denies the rest. The hit count
    // of a rule then tells whether a packet was really matched or passed without a lookup.
    Exec(v, "rule 1 permit -t 17 -o 53\nrule 2 permit -t 6 -o 80\nrule 3 permit -t 1\nrule 4 permit -t 17 -s 10.9.9.9");
    const uint32_t id = ACL_FindList(0, ACL_TYPE_IP, "mini");
    ASSERT_NE(id, 0u);
    ListRule *lr = ACL_GetCtx(0)->ip_acl;
    auto hits = [&](uint32_t rule) { return IPACL_FindRule(lr, id, rule)->hits.load(); };
    auto w = std::make_unique<IPAclMini>();
    // The window is set up by hand and not through AclAppIPMini_Init. With no rotation timer
    // involved, the test decides when the window rotates. The clearing has to come before the
    // mutex is initialised, or it would wipe it.
    std::memset(w.get(), 0, sizeof(IPAclMini));
    w->flags = IPACL_MINI_LOCKED;
    MUTEX_Init(&w->mutex);
    IPAclMini *self = w.get();
    uint8_t user[16] = {};
    // Rotate receives its user data as raw bytes and finds the window through the pointer stored
    // at their start, so the address is copied in, not the window itself.
    std::memcpy(user, &self, sizeof self);
    // A source address and port of 0 leave the values of the packet in place.
    auto check = [&](const std::vector<uint8_t> &p, uint32_t src = 0, uint16_t sport = 0) {
        return AclAppIPMini_Check(w.get(), p.data(), static_cast<uint32_t>(p.size()), id, src, sport);
    };

    // TCP: only a pure SYN is matched.
    EXPECT_EQ(check(_l4(6, 40000, 81, 0x12)), ACL_PERMIT);
    EXPECT_EQ(check(_l4(6, 40000, 80, 0x10)), ACL_PERMIT);
    EXPECT_EQ(hits(2), 0u);
    EXPECT_EQ(check(_l4(6, 40000, 80)), ACL_PERMIT);
    EXPECT_EQ(hits(2), 1u);
    const uint32_t syn_bit = AclAppIPMini_FlowBit(0x0A000001, 0xC0000201, 40000, 81);
    EXPECT_EQ(check(_l4(6, 40000, 81)), ACL_DENY);
    // A denied opening packet leaves no mark in either bitmap, so the next attempt is matched
    // again.
    EXPECT_EQ(AclAppIPMini_TestBit(w.get(), 0, syn_bit) | AclAppIPMini_TestBit(w.get(), 1, syn_bit), 0);
    // ICMP: only an echo request is matched.
    EXPECT_EQ(check(_icmp(0)), ACL_PERMIT);
    EXPECT_EQ(hits(3), 0u);
    EXPECT_EQ(check(_icmp(8)), ACL_PERMIT);
    EXPECT_EQ(hits(3), 1u);
    // Too short for the transport header: denied.
    auto cut = _l4(17, 5000, 53);
    // Leaves 4 of the 8 bytes a UDP header needs. The ports are still there and rule 1 would
    // permit them, so the denial can come only from the length.
    cut.resize(24);
    // The total length in the IP header is lowered to the same 24, which keeps the packet
    // consistent and makes the short transport header its one defect.
    cut[3] = 24;
    EXPECT_EQ(check(cut), ACL_DENY);
    EXPECT_EQ(check(_icmp(8)), ACL_PERMIT);

    // UDP: a permitted flow passes without a match while it is seen in a
    // window, and is matched again after two rotations without traffic.
    const auto dns = _l4(17, 5000, 53);
    const uint32_t bit = AclAppIPMini_FlowBit(0x0A000001, 0xC0000201, 5000, 53);
    EXPECT_EQ(check(dns), ACL_PERMIT);
    EXPECT_EQ(hits(1), 1u);
    // A permitted flow is entered in both bitmaps. Bitmap 0 is emptied by a rotation, and bitmap 1
    // carries the flow through one more period.
    EXPECT_EQ(AclAppIPMini_TestBit(w.get(), 1, bit), 1);
    EXPECT_EQ(AclAppIPMini_TestBit(w.get(), 0, bit), 1);
    AclAppIPMini_Rotate(0, user);
    EXPECT_EQ(AclAppIPMini_TestBit(w.get(), 1, bit), 1);
    EXPECT_EQ(AclAppIPMini_TestBit(w.get(), 0, bit), 0);
    // Passes on the bit remembered in bitmap 1: the hit count stays at 1. Seeing the flow also
    // marks it in bitmap 0 again, which renews it for the next rotation.
    EXPECT_EQ(check(dns), ACL_PERMIT);
    EXPECT_EQ(hits(1), 1u);
    EXPECT_EQ(AclAppIPMini_TestBit(w.get(), 0, bit), 1);
    AclAppIPMini_Rotate(0, user);
    // The first of these two rotations empties bitmap 0 and the second leaves bitmap 1 without the
    // flow too, so the next packet has to be matched by the list and raises the count to 2.
    AclAppIPMini_Rotate(0, user);
    EXPECT_EQ(AclAppIPMini_TestBit(w.get(), 1, bit), 0);
    EXPECT_EQ(check(dns), ACL_PERMIT);
    EXPECT_EQ(hits(1), 2u);

    // The source override (network order) replaces the packet's source.
    const auto other = _l4(17, 5000, 9999);
    EXPECT_EQ(check(other), ACL_DENY);
    EXPECT_EQ(check(other, htonl(0x0A090909)), ACL_PERMIT);
    EXPECT_EQ(hits(4), 1u);
    // Gives back the reference from ACL_FindList; without this the id would stay reserved for a
    // holder even after the list is cleared.
    EXPECT_EQ(ACL_UnRefID(0, ACL_TYPE_IP, id), 0);
}

// The rotation is a timer, and the timer service two threads: they start
// with the first flow written into an initialised window, never for an owner
// that only initialises one (the overlay, at every start).
TEST_F(AclAppTest, FlowWindowRotationStartsWithItsFirstFlow)
{
    // Has to be in place before the window is used, so that the timer behind the rotation is made
    // on the fake and can be counted.
    VTimer_SetTimerOps(&FakeTimers::kOps);
    Exec("ip-acl mini", "rule 1 permit -t 17 -o 53");
    const uint32_t id = ACL_FindList(0, ACL_TYPE_IP, "mini");
    ASSERT_NE(id, 0u);
    auto w = std::make_unique<IPAclMini>();
    std::memset(w.get(), 0, sizeof(IPAclMini));
    ASSERT_EQ(AclAppIPMini_Init(w.get(), 1), 0);
    auto check = [&](const std::vector<uint8_t> &p) {
        return AclAppIPMini_Check(w.get(), p.data(), static_cast<uint32_t>(p.size()), id, 0, 0);
    };
    EXPECT_EQ(FakeTimers::creates.load(), 0) << "a timer for a window nothing has checked";
    // A capacity of 0 means the timer service has not been started. This holds only as long as
    // nothing earlier in the process has started it.
    EXPECT_EQ(VTimer_GetCapacity(), 0u) << "the timer service runs for a window nothing has checked";
    // Checks that write no flow: a TCP segment past its SYN, a refused flow.
    EXPECT_EQ(check(_l4(6, 40000, 53, 0x10)), ACL_PERMIT);
    EXPECT_NE(check(_l4(17, 5000, 54)), ACL_PERMIT);
    EXPECT_EQ(FakeTimers::creates.load(), 0);
    // The first permitted UDP packet is the first flow written into the window, and so the moment
    // at which the timer appears.
    EXPECT_EQ(check(_l4(17, 5000, 53)), ACL_PERMIT);
    EXPECT_EQ(FakeTimers::creates.load(), 1);
    EXPECT_EQ(FakeTimers::period.load(), static_cast<uint32_t>(IPACL_MINI_PERIOD_MS));
    VTimerInfo info{};
    // The fake recorded which VTimer its timer was made for; looking that up shows that it is the
    // periodic rotation and not some other timer.
    ASSERT_EQ(VTimer_GetInfo(FakeTimers::vtimer.load(), &info), 0);
    EXPECT_EQ(info.callback, AclAppIPMini_Rotate);
    EXPECT_EQ(info.flags & VTIMER_FLAG_PERIODIC, VTIMER_FLAG_PERIODIC);
    // A second flow is written but finds the rotation already running.
    EXPECT_EQ(check(_l4(17, 5001, 53)), ACL_PERMIT);
    EXPECT_EQ(FakeTimers::creates.load(), 1) << "a second rotation";
    // Deleted while the fake operations are still installed and before the window is freed at the
    // end of the test, because the rotation works on the window through a stored pointer.
    ASSERT_EQ(VTimer_Delete(FakeTimers::vtimer.load()), 0);
    VTimer_SetTimerOps(nullptr);
    EXPECT_EQ(ACL_UnRefID(0, ACL_TYPE_IP, id), 0);
}

TEST_F(AclAppTest, AContextComesAndGoesWithItsMultiInstanceContext)
{
    // The ACL context is not created by a call of its own: it comes with the multi-instance
    // context and can be looked up right afterwards.
    ASSERT_EQ(MucCore_Create(7), 0);
    AclMucCtx *c = ACL_GetCtx(7);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, ACL_GetCtx(0));
    // The collection is made on the first request and the same one is returned from then on.
    ListRule *lr = AclApp_IpAclOf(c);
    ASSERT_NE(lr, nullptr);
    EXPECT_EQ(AclApp_IpAclOf(c), lr);  // made once
    ASSERT_NE(IPACL_AddList(lr, "seven"), 0u);
    // This call creates the group collection, so it must come before the next line, which reads
    // c->ip_group directly.
    ASSERT_NE(AclApp_IpGroupsOf(c), nullptr);
    ASSERT_EQ(AddressPool_AddIpList(c->ip_group, "g"), 0);
    // Context 0 does not see the lists of context 7.
    EXPECT_EQ(ACL_FindList(0, ACL_TYPE_IP, "seven"), 0u);
    EXPECT_EQ(ACL_FindIPGroup(7, "g") != 0, true);
    // Releases the reference that ACL_FindIPGroup took on the line above, this time by name.
    EXPECT_EQ(ACL_UnRefIPGroup(7, "g"), 0);
    ASSERT_EQ(MucCore_Destroy(7), 0);
    // The context can no longer be looked up as soon as the destroy call returns, even though its
    // memory is freed later. The pointers c and lr must not be used from here on.
    EXPECT_EQ(ACL_GetCtx(7), nullptr);
    EXPECT_EQ(ACL_FindList(7, ACL_TYPE_IP, "seven"), 0u);
    // Freed with its collections after the grace period (the leak check
    // at exit sees it).
    RCU_EngineSynchronize();
    RCU_EngineSynchronize();
}
