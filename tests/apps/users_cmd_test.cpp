// The "users" module's commands over the users store, and the saved web API
// binding.
#include "apps/users_cmd.h"

#include "apps/users_dc.h"
#include "apps/users_webapi.h"
#include "base/err_utl.h"
#include "common/cmd_tree.h"
#include "common/read_file.h"
#include "common/runner_fixture.h"
#include "common/users_store.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The save command writes this file and the replay feeds it back in. The path is relative, so it
// depends on the current directory.
constexpr const char *kSaved = "conf_dft/save/users/config.cfg";

// A stand-in for the web service application: services "web1" and "web2"
// exist, and the calls are logged.
struct FakeServices {
    // The calls are plain function pointers without a context argument, so what they record has to
    // be static. SetUp empties both lists before each test.
    static inline std::vector<std::string> log;
    static inline std::vector<std::string> claimed;
    // Logs before it decides, so a refused claim shows in the log too. An unknown name gives -2, a
    // name already claimed gives -23, and only a success adds to the claimed list.
    static int Lock(const char *n)
    {
        log.push_back(std::string("lock ") + n);
        if (std::string(n) != "web1" && std::string(n) != "web2") return -2;
        for (const std::string &c : claimed)
            if (c == n) return -23;
        claimed.push_back(n);
        return 0;
    }
    static int SetDeliver(const char *n, WsDeliverList *l)
    {
        // A null list is logged as "deliver web1 null", so the plain "deliver web1" expected below
        // also proves that a list was handed over.
        log.push_back(std::string("deliver ") + n + (l ? "" : " null"));
        return 0;
    }
    static int SetRoot(const char *n, const char *dir)
    {
        const std::string d(dir);
        // Cuts off what stands before conf_dft, so the log does not depend on where the directory
        // lies. A path without conf_dft makes substr throw, because find then returns npos.
        log.push_back(std::string("root ") + n + " " + d.substr(d.find("conf_dft")));
        return 0;
    }
    static int SetIndex(const char *n, const char *page)
    {
        log.push_back(std::string("index ") + n + " " + page);
        return 0;
    }
    static int Unlock(const char *n)
    {
        log.push_back(std::string("unlock ") + n);
        std::erase(claimed, std::string(n));
        return 0;
    }
    static const UsersServiceOps *Ops()
    {
        // Static, so the pointer stays valid after the return. The initialisers are positional and
        // must keep the order of the struct's fields.
        static const UsersServiceOps ops = {Lock, SetDeliver, SetRoot, SetIndex, Unlock};
        return &ops;
    }
};

class UsersCmdTest : public ScratchRunner {
protected:
    void SetUp() override
    {
        EnterScratch();
        // A failed assertion inside the lambda only leaves the lambda; the outer macro is what
        // stops SetUp when USERS_Init fails.
        ASSERT_NO_FATAL_FAILURE(CmdTree_SetUpOnce([] { ASSERT_EQ(USERS_Init(), 0); }));
        store_ = std::make_unique<ScratchUsersStore>();
        ASSERT_EQ(store_->open_result(), 0);
        FakeServices::log.clear();
        FakeServices::claimed.clear();
        USERS_WEBAPI_SetServiceOps(FakeServices::Ops());
        StartRunner();
        // Leaves the runner inside users-view, so the tests can give the module's commands
        // directly.
        ASSERT_EQ(Run("config-view\nusers-view\n"), 0);
    }
    void TearDown() override
    {
        // Unbinds while the fake calls are still installed, so that the service goes back through
        // them and no binding reaches the next test.
        Run("no webapi bind ws-service\n");
        USERS_WEBAPI_SetServiceOps(nullptr);
        store_.reset();
        ScratchRunner::TearDown();
    }
    std::unique_ptr<ScratchUsersStore> store_;
};

TEST_F(UsersCmdTest, AccountsAndFieldsThroughTheView)
{
    EXPECT_EQ(Shown("show users"), "");
    EXPECT_EQ(Shown("user alice password one"), "");
    // The same command on an existing account replaces its password: "one" must stop working and
    // "two" must start.
    EXPECT_EQ(Shown("user alice password two"), "");
    EXPECT_EQ(USERS_DC_CheckPassword("alice", "one"), 0);
    EXPECT_EQ(USERS_DC_CheckPassword("alice", "two"), 1);

    EXPECT_EQ(Shown("user 12345 password x"), "User name error\r\n");
    EXPECT_EQ(ERR_GetCode(), RC_ERROR);
    EXPECT_STREQ(ERR_GetFile(), "users_cmd.c");
    EXPECT_EQ(USERS_DC_HasUser("12345"), 0);
    EXPECT_EQ(Shown("user bad-name password x"), "User name error\r\n");

    // Blanks around the items and the tab inside one are dropped, so " ops , adm\tx " is stored as
    // "ops,admx".
    Run("user alice group \" ops , adm\tx \"\n");
    char buf[USERS_GROUP_SIZE];
    ASSERT_EQ(USERS_DC_GetGroup("alice", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ops,admx");
    Run("user alice group ops,adm\nuser alice level 100000\n");
    Run("user alice attr quota U32 4294967295\nuser alice attr note STRING \"hello there\"\n");
    uint32_t n = 0;
    ASSERT_EQ(USERS_DC_GetUint("alice", "quota", &n), 0);
    EXPECT_EQ(n, 4294967295u);
    ASSERT_EQ(USERS_DC_CopyString("alice", "note", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hello there");
    Run("user bob password pw\n");
    EXPECT_EQ(Shown("show users"), "Name:alice;Group:ops,adm;Level:100000\r\nName:bob;Group:;Level:0\r\n");

    // The "no" forms take the name third and the attribute fifth.
    Run("no user alice attr note\nno user alice group\n");
    // The result is still 0: the "no" form leaves the field readable as an empty string.
    ASSERT_EQ(USERS_DC_CopyString("alice", "note", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(USERS_DC_GetGroup("alice", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Shown("no user alice"), "");
    EXPECT_EQ(Shown("show users"), "Name:bob;Group:;Level:0\r\n");
    // Empties the capture, so that the next Take holds just the message of the command below. Run
    // is used there because its result code is checked as well.
    out.Take();
    EXPECT_EQ(Run("no user alice"), RC_NO_SUCH);
    EXPECT_EQ(out.Take(), " There is no user alice.\r\n");

    // Field commands on a missing account make nothing and print nothing.
    EXPECT_EQ(Shown("user ghost level 3"), "");
    EXPECT_EQ(Shown("user ghost attr x STRING y"), "");
    EXPECT_EQ(USERS_DC_HasUser("ghost"), 0);
    // A quoted value keeps its quotes of the other kind.
    Run("user bob attr note STRING 'say \"hi\"'\n");
    ASSERT_EQ(USERS_DC_CopyString("bob", "note", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "say \"hi\"");
}

// Calls the handlers directly, each with one word fewer than its full command has: "user alice
// password one" has four words, so USERS_CMD_SetUser gets three. Each must refuse by itself and
// record the error under its own source file.
TEST_F(UsersCmdTest, ShortArgumentListsAreRefused)
{
    struct Case {
        int (*fn)(int, char **, CmdCtx *);
        int argc;
    } cases[] = {
        {USERS_CMD_SetUser, 3},     {USERS_CMD_NoUser, 2},  {USERS_CMD_UserLevel, 3},  {USERS_CMD_UserGroup, 3},
        {USERS_CMD_NoUserGroup, 3}, {USERS_CMD_AttrU32, 5}, {USERS_CMD_AttrString, 5}, {USERS_CMD_NoAttrString, 4},
    };
    char w[] = "x";
    char *argv[] = {w, w, w, w, w, w};
    for (const Case &c : cases) {
        ERR_Clear();
        EXPECT_EQ(c.fn(c.argc, argv, nullptr), RC_ERROR);
        EXPECT_STREQ(ERR_GetFile(), "users_cmd.c");
    }
}

TEST_F(UsersCmdTest, BindingIsSavedAndReplayed)
{
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSaved), "");  // nothing to save while unbound

    EXPECT_EQ(Shown("webapi bind ws-service nosuch"), "bind ws service failed.\r\n");
    EXPECT_EQ(Shown("webapi bind ws-service web1"), "");
    // A refused lock ends the bind, so "nosuch" leaves one entry. For web1 the claim comes first
    // and the deliver list, root and index follow.
    EXPECT_EQ(FakeServices::log,
              (std::vector<std::string>{"lock nosuch", "lock web1", "deliver web1",
                                        "root web1 conf_dft/plug/users/web/", "index web1 /index.htm"}));
    ASSERT_EQ(Run("save"), 0);
    const std::string want = "config-view\r\n"
                             "    users-view\r\n"
                             "        webapi bind ws-service web1\r\n"
                             "        quit\r\n"
                             "    quit\r\n";
    EXPECT_EQ(ReadFile(kSaved), want);

    // Binding again claims the new service and then lets the old one go; a
    // failed bind keeps the old one.
    FakeServices::log.clear();
    Run("webapi bind ws-service web2\n");
    EXPECT_EQ(FakeServices::claimed, std::vector<std::string>{"web2"});
    EXPECT_EQ(Shown("webapi bind ws-service nosuch"), "bind ws service failed.\r\n");
    char bound[64];
    USERS_WEBAPI_GetBound(bound, sizeof bound);
    EXPECT_STREQ(bound, "web2");

    Run("no webapi bind ws-service\n");
    EXPECT_TRUE(FakeServices::claimed.empty());
    // The file was last saved while web1 was bound, before the change to web2, so the replay must
    // bring back web1. Saving again afterwards must give the same bytes.
    ASSERT_EQ(CMD_MNG_CmdRestoreByFile(0, kSaved), 0);
    USERS_WEBAPI_GetBound(bound, sizeof bound);
    EXPECT_STREQ(bound, "web1");
    ASSERT_EQ(Run("save"), 0);
    EXPECT_EQ(ReadFile(kSaved), want);
}

}  // namespace
