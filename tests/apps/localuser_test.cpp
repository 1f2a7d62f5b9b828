// Local users: the check, the login prompt on entering "config-view", the
// commands and their saved text.
#include "apps/localuser_core.h"
#include "base/err_utl.h"

#include "common/cmd_tree.h"
#include "common/read_file.h"
#include "common/runner_fixture.h"

#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "sys/bcrypt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char *kSaved = "conf_dft/save/localuser/config.cfg";

class LocalUserTest : public ScratchRunner {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CmdTree_SetUpOnce([] { ASSERT_EQ(LocalUser_Init(), 0); }));
        // The real cost takes a second per hash under the sanitizers; the
        // cost itself is checked once below.
        LocalUser_SetHashCost(4);
        LocalUser_SetSyncStartupCheck(1);
        LocalUser_SetInitialPassword("first-pw");
        LocalUser_Reset();
        EnterScratch();
        StartRunner();
    }
    void TearDown() override
    {
        LocalUser_SetHashCost(0);
        LocalUser_Reset();
        ScratchRunner::TearDown();
    }
    // Makes an account from the localuser view and returns to user-view.
    void Account(const std::string &name, const std::string &lines)
    {
        ASSERT_EQ(Run("config-view\nlocaluser-view\nlocal-user " + name + "\n" + lines + "\nquit\nquit\nquit\n"), 0);
        ASSERT_EQ(CmdExp_GetModeDepth(r), 1u);
    }
    std::string Hash(const std::string &name)
    {
        Run("config-view\nlocaluser-view\nlocal-user " + name + "\n");
        std::string shown = Shown("show password");
        Run("quit\nquit\nquit\n");
        const std::string head = "password cipher ";
        if (shown.rfind(head, 0) != 0 || shown.size() < head.size() + 3) return "";
        return shown.substr(head.size(), shown.size() - head.size() - 3);
    }
    std::string Mode() { return CmdExp_GetModeAt(r, 0)->name; }
};

TEST_F(LocalUserTest, CheckResults)
{
    // The first check on an empty store makes "admin", which has no type
    // letters yet and so is refused everywhere.
    EXPECT_EQ(LocalUser_Check(CMDEXP_TYPE_CONSOLE, "admin", "first-pw"), LOCALUSER_NO_USER);
    Run("config-view\nlocaluser-view\n");
    EXPECT_EQ(Shown("show user"), "User:admin,Type:,Description:\r\n");
    Run("quit\nquit\n");
    const std::string admin = Hash("admin");
    EXPECT_TRUE(BCRYPT_CheckPassword("first-pw", admin.c_str())) << admin;

    Account("admin", "type cmd");
    Account("web", "password simple w3b\ntype web");
    // Only a replayed file can still give a type without a password.
    ASSERT_EQ(CmdExp_DoCmdGlobal("config-view\nlocaluser-view\nlocal-user nopw\ntype telnet cmd\n"), 0);
    struct Row {
        uint8_t type;
        const char *user, *password;
        int result;
    } rows[] = {
        {CMDEXP_TYPE_CONSOLE, "admin", "first-pw", LOCALUSER_OK},
        {CMDEXP_TYPE_CONSOLE, "admin", "first-pX", LOCALUSER_BAD_PASSWORD},
        {CMDEXP_TYPE_CONSOLE, "admin", "", LOCALUSER_BAD_PASSWORD},
        {CMDEXP_TYPE_TELNET, "admin", "first-pw", LOCALUSER_NO_USER},
        {CMDEXP_TYPE_WEB, "web", "w3b", LOCALUSER_OK},
        {CMDEXP_TYPE_WEB | CMDEXP_TYPE_CONSOLE, "web", "w3b", LOCALUSER_OK},
        {CMDEXP_TYPE_CONSOLE, "web", "w3b", LOCALUSER_NO_USER},
        {CMDEXP_TYPE_TELNET, "nopw", "x", LOCALUSER_NO_PASSWORD},
        {CMDEXP_TYPE_WEB, "nosuch", "x", LOCALUSER_NO_USER},
        {CMDEXP_TYPE_WEB, "Web", "w3b", LOCALUSER_NO_USER},
    };
    for (const auto &row : rows)
        EXPECT_EQ(LocalUser_Check(row.type, row.user, row.password), row.result) << row.user << "/" << row.password;
    EXPECT_EQ(LocalUser_Check(CMDEXP_TYPE_WEB, nullptr, "x"), LOCALUSER_NO_USER);
    EXPECT_EQ(LocalUser_AnyAllows(CMDEXP_TYPE_WEB), 1);
    EXPECT_EQ(LocalUser_AnyAllows(CMDEXP_TYPE_PIPE), 0);
}

TEST_F(LocalUserTest, HashesAtCostTwelveByDefault)
{
    LocalUser_SetHashCost(0);
    Account("u", "password simple secret");
    const std::string h = Hash("u");
    EXPECT_EQ(h.substr(0, 7), "$2b$12$");
    EXPECT_EQ(h.size(), 60u);
    EXPECT_TRUE(BCRYPT_CheckPassword("secret", h.c_str()));
}

TEST_F(LocalUserTest, NoPromptWithoutAnAccountForTheRunner)
{
    LocalUser_StartupDone();
    EXPECT_EQ(Shown("config-view"), "");
    EXPECT_EQ(Mode(), "config-view");
    Run("quit\n");
    // A telnet account leaves the console free.
    Account("tel", "password simple pw\ntype telnet");
    EXPECT_EQ(Shown("config-view"), "");
    EXPECT_EQ(Mode(), "config-view");
    Run("quit\n");

    CmdExp *tel = CMD_EXP_CreateRunner(CMDEXP_TYPE_TELNET);
    ASSERT_NE(tel, nullptr);
    out.Take();
    CmdExp_InputString(tel, "config-view");
    EXPECT_EQ(out.Take(), "User: ");
    CmdExp_InputString(tel, "tel");
    CmdExp_InputString(tel, "pw");
    EXPECT_STREQ(CmdExp_GetModeAt(tel, 0)->name, "config-view");
    CmdExp_DestroyRunner(tel);
}

// A telnet session comes from the network: without an account it may log
// in with, it is refused, and told how to make one at the console; before
// the accounts are replayed it is refused too. The console stays free.
TEST_F(LocalUserTest, TelnetNeverConfiguresWithoutALogin)
{
    CmdExp *tel = CMD_EXP_CreateRunner(CMDEXP_TYPE_TELNET);
    ASSERT_NE(tel, nullptr);
    struct Case {
        const char *account;  // lines for an account "c" made first, or null
        bool started;
        const char *said;
    };
    const Case cases[] = {
        {nullptr, false, " Login is not possible now.\r\n"},
        {nullptr, true,
         " No local user may log in over telnet. At the console, create one: config-view, localuser-view, "
         "local-user NAME, password simple PASSWORD, type telnet.\r\n"},
        {"password simple pw\ntype cmd web", true,
         " No local user may log in over telnet. At the console, create one: config-view, localuser-view, "
         "local-user NAME, password simple PASSWORD, type telnet.\r\n"},
    };
    for (const Case &c : cases) {
        LocalUser_Reset();
        if (c.account) Account("c", c.account);
        if (c.started) LocalUser_StartupDone();
        out.Take();
        EXPECT_LT(CmdExp_InputString(tel, "config-view"), 0) << c.said;
        EXPECT_EQ(out.Take(), c.said);
        EXPECT_STREQ(CmdExp_GetModeAt(tel, 0)->name, "user-view") << c.said;
        EXPECT_EQ(tel->hook, nullptr);
    }
    LocalUser_Reset();
    LocalUser_StartupDone();
    EXPECT_EQ(Shown("config-view"), "");
    EXPECT_EQ(Mode(), "config-view");
    Run("quit\n");
    CmdExp_DestroyRunner(tel);
}

TEST_F(LocalUserTest, PromptLogsInOrLeavesTheView)
{
    Account("op", "password simple right\ntype cmd");
    // During the replay of saved configuration nothing is asked.
    EXPECT_EQ(Shown("config-view"), "");
    Run("quit\n");
    LocalUser_StartupDone();

    CmdExp_SetInteractive(r, 1);
    CmdExp_SetNoEcho(r, 1);
    const uint8_t before = r->flags;
    EXPECT_EQ(Shown("config-view"), "User: ");
    EXPECT_NE(r->hook, nullptr);
    // An empty line asks again; a name asks for the password, without echo.
    EXPECT_EQ(Shown(""), "\r\nUser: ");
    EXPECT_EQ(Shown("  op \t"), "\r\nPassword: ");
    EXPECT_EQ(r->flags & CMDEXP_FLAG_INTERACTIVE, 0);
    EXPECT_EQ(Shown("wrong"), "\r\n Auth failed.\r\nuser-view>");
    EXPECT_EQ(Mode(), "user-view");
    EXPECT_EQ(r->hook, nullptr);
    EXPECT_EQ(r->flags, before);

    // One attempt per entering; the right password keeps the view, and the
    // password never runs as a command or lands in the history.
    EXPECT_EQ(Shown("config-view"), "User: ");
    Shown("op");
    EXPECT_EQ(Shown("right"), "\r\nconfig-view>");
    EXPECT_EQ(Mode(), "config-view");
    EXPECT_EQ(r->flags, before);
    for (uint32_t i = 0; i < r->history.count; ++i) {
        EXPECT_STRNE(r->history.entries[i], "right");
        EXPECT_STRNE(r->history.entries[i], "op");
    }
    Run("quit\n");

    // An unknown user gets the same prompts and the same refusal.
    Shown("config-view");
    EXPECT_EQ(Shown("ghost"), "\r\nPassword: ");
    EXPECT_EQ(Shown("right"), "\r\n Auth failed.\r\nuser-view>");
}

TEST_F(LocalUserTest, RunnerClosedDuringThePromptFreesIt)
{
    Account("op", "password simple right\ntype telnet");
    LocalUser_StartupDone();
    CmdExp *tel = CMD_EXP_CreateRunner(CMDEXP_TYPE_TELNET);
    ASSERT_NE(tel, nullptr);
    CmdExp_InputString(tel, "config-view");
    CmdExp_InputString(tel, "op");
    // The sanitizer sees the prompt's state freed with the runner.
    EXPECT_EQ(CmdExp_DestroyRunner(tel), 0);
}

TEST_F(LocalUserTest, WebRunnersNeedTheRequestsLogin)
{
    LocalUser_StartupDone();
    CmdExp *web = CMD_EXP_CreateRunner(CMDEXP_TYPE_WEB);
    ASSERT_NE(web, nullptr);
    // No account with the web type: the view is entered.
    EXPECT_EQ(CmdExp_InputString(web, "config-view"), 0);
    EXPECT_STREQ(CmdExp_GetModeAt(web, 0)->name, "config-view");
    CmdExp_InputString(web, "quit");
    Account("w", "password simple pw\ntype web");

    // Never a prompt inside the buffer: without a login the view is left and
    // the line fails.
    out.Take();
    EXPECT_LT(CmdExp_InputString(web, "config-view"), 0);
    EXPECT_EQ(out.Take(), " Log in through the web center first.\r\n");
    EXPECT_STREQ(CmdExp_GetModeAt(web, 0)->name, "user-view");
    EXPECT_EQ(web->hook, nullptr);

    CmdExp_SetSession(web, 0x10001);
    EXPECT_EQ(CmdExp_InputString(web, "config-view"), 0);
    EXPECT_STREQ(CmdExp_GetModeAt(web, 0)->name, "config-view");
    CmdExp_DestroyRunner(web);
}

TEST_F(LocalUserTest, SavedTextReplaysToTheSameAccounts)
{
    Account("ops", "password simple s3cret\ndescription \"night shift\"\ntype web cmd");
    Account("bare", "");
    const std::string hash = Hash("ops");
    ASSERT_EQ(hash.substr(0, 4), "$2b$");
    ASSERT_EQ(Run("save"), 0);
    const std::string want = "config-view\r\n"
                             "    localuser-view\r\n"
                             "        local-user ops\r\n"
                             "            password cipher " +
                             hash +
                             "\r\n"
                             "            description \"night shift\" \r\n"
                             "            type cmd web  \r\n"
                             "            quit\r\n"
                             "        local-user bare\r\n"
                             "            quit\r\n"
                             "        quit\r\n"
                             "    quit\r\n";
    EXPECT_EQ(ReadFile(kSaved), want);

    // The terminal shows the password masked unless asked for everything.
    Run("config-view\nlocaluser-view\n");
    const std::string shown = Shown("show this");
    EXPECT_NE(shown.find("password *\r\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(hash), std::string::npos);
    EXPECT_NE(Shown("show this all").find("password cipher " + hash), std::string::npos);
    EXPECT_EQ(Shown("show user"), "User:ops,Type:cw,Description:night shift\r\nUser:bare,Type:,Description:\r\n");
    Run("quit\nquit\n");
    // Outside "config-view" no login has been passed: "all" masks as well.
    const std::string all = Shown("show this all");
    EXPECT_NE(all.find("password *\r\n"), std::string::npos) << all;
    EXPECT_EQ(all.find(hash), std::string::npos) << all;

    LocalUser_Reset();
    ASSERT_EQ(CMD_MNG_CmdRestoreByFile(0, kSaved), 0);
    EXPECT_EQ(Hash("ops"), hash);
    EXPECT_EQ(LocalUser_Check(CMDEXP_TYPE_WEB, "ops", "s3cret"), LOCALUSER_OK);
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSaved), want);
}

TEST_F(LocalUserTest, CommandsRefuseWhatCannotBeSavedOrFound)
{
    Run("config-view\nlocaluser-view\n");
    // A name that cannot be written back as one word is refused, and the
    // templet view is not entered.
    EXPECT_EQ(Shown("local-user a__OPT_S"), "Bad params.\r\n");
    EXPECT_EQ(Mode(), "localuser-view");
    Run("local-user gone\n");
    EXPECT_EQ(Mode(), "localuser-templet-gone");
    EXPECT_EQ(Shown("description 'say \"hi\"'"), "");
    EXPECT_EQ(Shown("description x__OPT_H"), "Bad params.\r\n");
    EXPECT_EQ(Shown("password cipher x__OPT_H"), "Bad params.\r\n");
    // The account goes while a runner stands in its view.
    CmdExp *other = CMD_EXP_CreateRunner(CMDEXP_TYPE_CONSOLE);
    ASSERT_NE(other, nullptr);
    CmdExp_InputString(other, "config-view\nlocaluser-view\nno local-user gone\n");
    CmdExp_DestroyRunner(other);
    EXPECT_EQ(Shown("type cmd"), "Not found.\r\n");
    EXPECT_EQ(Shown("password cipher $2b$04$abc"), "Not found.\r\n");
    EXPECT_EQ(Shown("show password"), "Not found.\r\n");
    Run("quit\n");
    EXPECT_EQ(Shown("show user"), "");
    // "no local-user" of an absent account changes nothing and says so,
    // so that a mistyped name never passes for a removal.
    out.Take();
    EXPECT_EQ(Run("no local-user nobody"), RC_NO_SUCH);
    EXPECT_EQ(out.Take(), " There is no local-user nobody.\r\n");
}

TEST_F(LocalUserTest, WarnsWhileALoginAccountKeepsTheInitialPassword)
{
    // Replayed lines do not warn; the start-up's check does, once.
    EXPECT_EQ(LocalUser_Check(CMDEXP_TYPE_CONSOLE, "admin", "first-pw"), LOCALUSER_NO_USER);
    out.Take();
    Account("admin", "type cmd");
    EXPECT_EQ(out.Take().find("initial password"), std::string::npos);
    EXPECT_EQ(LocalUser_Check(CMDEXP_TYPE_CONSOLE, "admin", "first-pw"), LOCALUSER_OK);
    testing::internal::CaptureStdout();
    LocalUser_StartupDone();
    const std::string warned = testing::internal::GetCapturedStdout();
    EXPECT_NE(warned.find("Warnning:"), std::string::npos) << warned;
    EXPECT_NE(warned.find("admin still has the initial password"), std::string::npos) << warned;
    EXPECT_EQ(warned.find("first-pw"), std::string::npos);

    // After the start-up, a type or password change that keeps it warns on
    // the command's channel; a new password ends it.
    Run("config-view\n");
    Shown("admin");
    Shown("first-pw");
    Run("localuser-view\nlocal-user admin\n");
    EXPECT_NE(Shown("type cmd web").find("admin still has the initial password"), std::string::npos);
    EXPECT_NE(Shown("password simple first-pw").find("still has the initial password"), std::string::npos);
    EXPECT_EQ(Shown("password simple other-pw"), "");
    EXPECT_EQ(Shown("type web"), "");
}

TEST_F(LocalUserTest, TypeWordsInAnyOrderKeepTheirFixedOrder)
{
    struct Row {
        const char *line, *letters;
    } rows[] = {
        {"type web cmd", "cw"},
        {"type pipecmd telnet web cmd", "ctpw"},
        {"type web web", "w"},
        {"type telnet", "t"},
    };
    Run("config-view\nlocaluser-view\nlocal-user t\npassword simple pw\n");
    for (const auto &row : rows) {
        Run(row.line);
        Run("quit\n");
        EXPECT_EQ(Shown("show user"), std::string("User:t,Type:") + row.letters + ",Description:\r\n") << row.line;
        Run("local-user t\n");
    }
}

}  // namespace
