// The overlay commands typed into a runner, and their handlers called with
// words the command syntax would not let through.
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_cmd.h"
#include "ovlyc/ovlyc_debug.h"
#include "ovlyc/ovlyc_info.h"
#include "ovlyc/ovlyc_pnt.h"

#include "common/ovlyc_scratch.h"

#include "base/err_utl.h"
#include "framework/cmd_cfg.h"
#include "sys/passwd.h"
#include "sys/secrets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

// Stands in for the hooks that must report success, so that commands run without a login, a tunnel
// or a peer behind them.
int _nothing() { return 0; }
int _tun(uint32_t, uint8_t) { return 0; }

// Positional like the hook type itself. The null entries are the device-open, forwarding,
// port-change and clock hooks, and the ninth member, the rehash, is left out and therefore null as
// well. Setting a local port still succeeds in these tests without a port-change hook.
const OvlycCfgHooks kQuiet = {_nothing, _nothing, _tun, nullptr, nullptr, _nothing, nullptr, nullptr};

// Runs overlay commands in two ways: typed into the runner, where the command syntax filters the
// words first, or through Call, which goes straight to a handler and skips that filter.
class OvlycCmdTest : public OvlycScratch {
protected:
    void SetUp() override
    {
        // An ASSERT inside a helper leaves only the helper. The wrapper makes SetUp stop as well,
        // so the runner is not started on a half-built state.
        ASSERT_NO_FATAL_FAILURE(StartOvlycState(&kQuiet, false));
        StartRunner();
        // Enters the two nested views, so the commands of each test are typed in the overlay view.
        Run("config-view\novlyc-view\n");
    }
    void TearDown() override
    {
        OVLYC_INFO_Close();
        ScratchRunner::TearDown();
    }
    // Calls a handler with the words and gives its result and what it printed.
    std::pair<int, std::string> Call(CmdHandler h, std::vector<std::string> words)
    {
        // The handler gets pointers into the strings of words, which is a by-value copy. They stay
        // valid because the vector is not resized after they are taken.
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        // Drops whatever was printed earlier, so the returned text belongs to this call alone.
        out.Take();
        const int rc = h(static_cast<int>(argv.size()), argv.data(), nullptr);
        // Inside braces the elements are evaluated from left to right, and rc was already fixed in
        // the line above.
        return {rc, out.Take()};
    }
};

TEST_F(OvlycCmdTest, HandlersRefuseBadWordsWithTheirMessages)
{
    struct Row {
        CmdHandler handler;
        std::vector<std::string> words;
        int result;
        // An empty string is found in any text, so rows with "" check only the result and say
        // nothing about the output.
        std::string printed;  // a part of what is printed
    };
    const Row rows[] = {
        {OVLYC_CMD_SetRoute, {"route", "203.0.113.0/24", "gw"}, RC_ERROR, "nexthop error. \r\n"},
        {OVLYC_CMD_SetRoute, {"route", "203.0.113.0/24", "203.0.113..1"}, RC_ERROR, "nexthop error. \r\n"},
        {OVLYC_CMD_SetRoute, {"route", "203.0.113.x/24", "203.0.113.1"}, RC_ERROR, "ip address error. \r\n"},
        {OVLYC_CMD_SetRoute, {"route", "203.0.113.0/24"}, RC_ERROR, ""},
        {OVLYC_CMD_DelRoute, {"no", "route", "x"}, RC_ERROR, "ip address error. \r\n"},
        {OVLYC_CMD_EipNetwork, {"eip", "network", "10.x"}, RC_ERROR, "ip address error. \r\n"},
        {OVLYC_CMD_AddEip, {"eip", "rule", "10.1.1", "10.2.2.2"}, RC_ERROR, "eip error. \r\n"},
        {OVLYC_CMD_DelEip, {"no", "eip", "rule", "10..2"}, RC_ERROR, "ip error. \r\n"},
        {OVLYC_CMD_SetVID, {"vid"}, RC_ERROR, ""},
        {OVLYC_CMD_SetVID, {"vid", "0"}, RC_ERROR, ""},
        {OVLYC_CMD_SetTunIP, {"ip", "static"}, RC_ERROR, ""},
        {OVLYC_CMD_SetTunIP, {"ip", "static", "no.such.host.invalid"}, RC_ERROR, ""},
        {OVLYC_CMD_SetPassword, {"password", "simple", std::string(48, 'p')}, RC_OUT_OF_RANGE, ""},
        {OVLYC_CMD_SetHostname, {"hostname", "a-b"}, RC_ERROR, "must not contain '-'"},
        {OVLYC_CMD_SetUserName, {"user", "a b\"c'd"}, RC_BAD_PARAMS, "cannot be used or saved"},
        {OVLYC_CMD_SetPNAuthToken, {"pn", "auth"}, RC_ERROR, ""},
        {OVLYC_CMD_SetLocalPort, {"local", "port", "65536"}, RC_ERROR, ""},
    };
    // Kept so that the end of the test can show that the refused hostname left the current one
    // alone.
    const std::string host = OVLYC_CFG_GetHostname();
    for (const Row &row : rows) {
        auto [rc, printed] = Call(row.handler, row.words);
        EXPECT_EQ(rc, row.result) << row.words[0] << " " << row.words.back();
        EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
    }
    // The warning names this file, as every warning of the system does.
    EXPECT_NE(Call(OVLYC_CMD_SetRoute, {"route", "1.2.3.0/24", "gw"}).second.find("Warnning:ovlyc_cmd.c("),
              std::string::npos);
    EXPECT_STREQ(OVLYC_CFG_GetHostname(), host.c_str());
    // Both bad "vid" rows, the one without a number and the one with 0, must leave no vid
    // configured.
    EXPECT_EQ(OVLYC_CFG_GetVidConfig(), 0u);
}

TEST_F(OvlycCmdTest, TypedSettingsAndTheirShowLines)
{
    EXPECT_EQ(Shown("vid 1048576"), "");
    EXPECT_EQ(OVLYC_CFG_GetVidConfig(), 1048576u);
    EXPECT_EQ(Shown("no vid"), "");
    EXPECT_EQ(OVLYC_CFG_GetVidConfig(), 0u);
    Run("ip static 203.0.113.5 16\nlocal port 16001\npassword hcipher 0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(OVLYC_CFG_GetStaticIP(), inet_addr("203.0.113.5"));
    EXPECT_EQ(OVLYC_CFG_GetStaticPrefix(), 16);
    EXPECT_EQ(OVLYC_CFG_GetLocalPort(), htons(16001));
    EXPECT_EQ(Shown("show password"), " password cipher 0123456789abcdef0123456789abcdef \r\n");
    EXPECT_EQ(Shown("show pn auth token"), " auth_token:  \r\n");
    // Given twice on purpose: the same address and port must still show as a single line.
    OVLYC_PNT_SetRelayServer(inet_addr("198.51.100.3"), htons(16100));
    OVLYC_PNT_SetRelayServer(inet_addr("198.51.100.3"), htons(16100));
    EXPECT_EQ(Shown("show rnt"), " ip:198.51.100.3, port:16100, available:1 \r\n");
    OVLYC_PNT_SetRelayServer(0, 0);
    EXPECT_EQ(Shown("show eip network"), "");
    EXPECT_EQ(Shown("show eip rule"),
              " EIP             RIP             \r\n-------------------------------------------------- "
              "\r\n");
    // No relay session yet: nothing to list.
    EXPECT_EQ(Shown("show relay connection"), "");
    // The saved form on the terminal hides the cipher; "show this all" shows it.
    EXPECT_NE(Shown("show this").find("\r\npassword *\r\n"), std::string::npos);
    // The same setting appears in two forms: a star in the ordinary view and the full cipher in
    // the "all" view.
    EXPECT_NE(Shown("show this all").find("password hcipher 0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST_F(OvlycCmdTest, ScrambleKeyComesFromTheSettings)
{
    TempDir d;
    // 26 hex digits make the 13 key bytes compared below, from a0 to ac.
    const std::string config = d.Write("config.ini", "[secrets]\nscramble_key=a0a1a2a3a4a5a6a7a8a9aaabac\n");
    ASSERT_EQ(SECRETS_Load(config.c_str(), (d / "store.ini").c_str()), 0);
    // Init has to run again after the secrets are loaded, since that is when the settings pick up
    // the scramble key.
    ASSERT_EQ(OVLYC_CFG_Init(), 0);
    const uint8_t want[13] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};
    EXPECT_EQ(std::memcmp(OVLYC_CFG_GetScrambleKey(), want, 13), 0);
    EXPECT_TRUE(OVLYC_CFG_HasScrambleKey());
    EXPECT_FALSE(OVLYC_CFG_IsScrambleKeyGenerated());
    // Generated instead: known as such, and "start" says so.
    ASSERT_EQ(SECRETS_Load((d / "none.ini").c_str(), (d / "store.ini").c_str()), 0);
    ASSERT_EQ(OVLYC_CFG_Init(), 0);
    EXPECT_TRUE(OVLYC_CFG_IsScrambleKeyGenerated());
    EXPECT_NE(std::memcmp(OVLYC_CFG_GetScrambleKey(), want, 13), 0);
}

TEST_F(OvlycCmdTest, TraceSwitchesAreClearedByNoDebugAll)
{
    DbgSwitchTable *t = OVLYC_DBG_Table();
    // The result is the number of switches the words matched: 1 for a single pair, 3 for "all" on
    // link, and 4 for "error" across all the modules.
    EXPECT_EQ(OVLYC_TUN_DebugSet("udp-phy", "process", 1), 1);
    EXPECT_EQ(OVLYC_TUN_DebugSet("link", "all", 1), 3);
    EXPECT_EQ(OVLYC_TUN_DebugSet("all", "error", 1), 4);
    EXPECT_TRUE(DBG_IsOn(t, OVLYC_DBG_W_UDP_PHY, OVLYC_DBG_B_PROCESS));
    EXPECT_TRUE(DBG_IsOn(t, OVLYC_DBG_W_LINK, OVLYC_DBG_B_ACL));
    EXPECT_TRUE(DBG_IsOn(t, OVLYC_DBG_W_SPROTOCOL, OVLYC_DBG_B_ERROR));
    // "all error" turned on only the error switch of each module, so the process switch of acl
    // must still be off.
    EXPECT_FALSE(DBG_IsOn(t, OVLYC_DBG_W_ACL, OVLYC_DBG_B_PROCESS));
    // Switching off returns the same kind of count, and the other link switches are not part of
    // it.
    EXPECT_EQ(OVLYC_TUN_DebugSet("link", "acl", 0), 1);
    EXPECT_FALSE(DBG_IsOn(t, OVLYC_DBG_W_LINK, OVLYC_DBG_B_ACL));
    // "quit" leaves the overlay view first, because "no debug all" is typed one level up. The loop
    // then checks whole words, so a switch not named above would be noticed too.
    Run("quit\nno debug all\n");
    for (uint32_t w = 0; w < OVLYC_DBG_WORDS; w++) EXPECT_EQ(t->words[w], 0u) << w;
}

}  // namespace
