/*
 * Small commands that print fixed text are put into the command tree once per process, and
 * requests are then run against them to compare the JSON reply with the expected one. A request is
 * a list of name and value pairs: `_do` picks the operation and `cmd` gives the command line, or
 * the rule name for `cmd.kv`. The fixture gives each test a new reply and an empty run log.
 * Commands whose arguments or runner matter write what they saw to the globals, which the tests
 * read after the run.
 */
#include "apps/lumox_cmdbuf.h"

#include "base/err_utl.h"
#include "common/temp_dir.h"
#include "framework/cmd_exp.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"
#include "sys/mime_utl.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_runs;  // what lx-set received
// Written by lx-who and not reset between tests, so it is to be read straight after a run of that
// command.
uint8_t g_type_seen = 0xFF;
uint32_t g_session_seen = 0;

int _print(const char *text)
{
    EXEC_Print(text);
    return 0;
}
int _showkv(int, char **, CmdCtx *) { return _print("Name: eth0\r\nRx-Bytes: 10\r\n"); }
// The last row has one word for two columns; cmd.list is expected to give it an empty NAME and to
// leave out the dash line.
int _table(int, char **, CmdCtx *) { return _print("ID NAME\r\n-- ----\r\n1 a\r\n2\r\n"); }
int _kvlist(int, char **, CmdCtx *) { return _print("a:1,,b:2\r\n"); }
// Five lines that become three objects: the two blank ones give none, "plain" has no colon and
// gives {}, and "k:" gives an empty value. Spaces around x and 1 are trimmed, and y-z becomes y_z.
int _kvlist2(int, char **, CmdCtx *) { return _print("\r\n x : 1 ;y-z:2\r\n\r\nplain\r\nk:\r\n"); }
int _notjson(int, char **, CmdCtx *) { return _print("{not json"); }
// Prints and also fails, which tells the operations apart: cmd.run answers with the printed text
// as the error, cmd.show and cmd.list with a plain "failed".
int _fails(int, char **, CmdCtx *)
{
    EXEC_Print(" it failed\r\n");
    return RC_BAD_PARAMS;
}
int _who(int, char **, CmdCtx *ctx)
{
    g_type_seen = CmdExp_GetType(CmdExp_GetRunner(ctx));
    g_session_seen = CmdExp_GetSession(CmdExp_GetRunner(ctx));
    return 0;
}
int _set(int argc, char **argv, CmdCtx *)
{
    // The last word is kept, so a value split into more words would show up here as a different
    // string.
    g_runs.push_back(argc > 1 ? argv[argc - 1] : "");
    return 0;
}

void _setup()
{
    // gtest calls SetUp before each test, while the commands are to be registered once for the
    // process.
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(CMD_EXP_Init(), 0);
    CMD_EXP_AddCmd("user-view", "lx-showkv", _showkv, 0);
    CMD_EXP_AddCmd("user-view", "lx-table", _table, 0);
    CMD_EXP_AddCmd("user-view", "lx-kvlist", _kvlist, 0);
    CMD_EXP_AddCmd("user-view", "lx-kvlist2", _kvlist2, 0);
    CMD_EXP_AddCmd("user-view", "lx-notjson", _notjson, 0);
    CMD_EXP_AddCmd("user-view", "lx-fails", _fails, 0);
    CMD_EXP_AddCmd("user-view", "lx-who", _who, 0);
    CMD_EXP_AddCmd("user-view", "lx-set %STRING<1-64>", _set, 0);
    ASSERT_EQ(LUMOX_Init(), 0);
}

class Lumox : public testing::Test {
protected:
    LumoxReply reply{};
    void SetUp() override
    {
        _setup();
        ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
        g_runs.clear();
    }
    void TearDown() override { LUMOX_ReplyFree(&reply); }

    // Runs the request as a web runner and gives the reply text.
    std::string Run(const std::vector<std::pair<std::string, std::string>> &params, int want = 0)
    {
        MimeList *list = MIME_Create();
        for (auto &[n, v] : params) MIME_SetValue(list, n.c_str(), v.c_str());
        // EXPECT rather than ASSERT: the function returns a value, and the list must still be
        // destroyed after a mismatch.
        EXPECT_EQ(LUMOX_Run(list, &reply, CMDEXP_TYPE_WEB, 0), want);
        MIME_Destroy(list);
        const char *text = LUMOX_ReplySerialize(&reply);
        // Built from reply.len, so a wrong length shows up as wrong text. "<null>" is not JSON, so
        // ExpectJson rejects it as well.
        return text ? std::string(text, reply.len) : "<null>";
    }
    // Expects 0 from the run even where the command fails: a known operation reports that failure
    // in the reply, not in its return code.
    std::string Do(const char *op, const char *cmd) { return Run({{"_do", op}, {"cmd", cmd}}); }

    // Parsed JSON compared with the expected text, parsed too.
    static void ExpectJson(const std::string &got, const char *want)
    {
        cJSON *a = cJSON_Parse(got.c_str());
        cJSON *b = cJSON_Parse(want);
        ASSERT_NE(a, nullptr) << got;
        ASSERT_NE(b, nullptr) << want;
        // Member order and spacing do not matter here, but the final 1 makes key names
        // case-sensitive.
        EXPECT_TRUE(cJSON_Compare(a, b, 1)) << got << "\nwant " << want;
        cJSON_Delete(a);
        cJSON_Delete(b);
    }
};

TEST_F(Lumox, OutputTransforms)
{
    struct Case {
        const char *op, *cmd, *want;
    };
    const Case cases[] = {
        {"cmd.showkv", "lx-showkv", R"({"data":{"Name":"eth0","Rx_Bytes":"10"},"result":"Success"})"},
        {"cmd.list", "lx-table", R"({"data":[{"ID":"1","NAME":"a"},{"ID":"2","NAME":""}],"result":"Success"})"},
        {"cmd.kvlist", "lx-kvlist", R"({"data":[{"a":"1","b":"2"}],"result":"Success"})"},
        {"cmd.kvlist2", "lx-kvlist2", R"({"data":[{"x":"1","y_z":"2"},{},{"k":""}],"result":"Success"})"},
        {"cmd.show", "lx-kvlist", R"({"data":"a:1,,b:2\r\n","result":"Success"})"},
        {"cmd.run", "lx-kvlist", R"({"result":"Success"})"},
        {"cmd.run", "lx-fails", R"({"error":" it failed\r\n"})"},
        {"cmd.run", "no-such-command", R"({"error":" Command not found. \r\n"})"},
        {"cmd.show", "lx-fails", R"({"error":"failed"})"},
        {"cmd.list", "lx-fails", R"({"error":"failed"})"},
        {"cmd.show", "", R"({"error":"Empty cmd"})"},
        {"cmd.kv", "lx-kvlist", R"({"error":"failed"})"},  // no rule table
    };
    for (const Case &c : cases) {
        // A new reply for each case, so that its JSON holds what this one request added.
        LUMOX_ReplyFree(&reply);
        ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
        ExpectJson(Do(c.op, c.cmd), c.want);
    }
    // The printed form is cJSON's formatted one.
    LUMOX_ReplyFree(&reply);
    ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
    // Compared as raw text, since ExpectJson would not notice a change in tabs or line breaks.
    EXPECT_EQ(Do("cmd.run", "lx-kvlist"), "{\n\t\"result\":\t\"Success\"\n}");
}

TEST_F(Lumox, MissingCmdAndJshowRaw)
{
    EXPECT_EQ(Run({{"_do", "cmd.show"}}), "{\n\t\"error\":\t\"Empty cmd\"\n}");
    LUMOX_ReplyFree(&reply);
    ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
    // cmd.jshow hands the output on as it is, with no result member and no check that it parses.
    EXPECT_EQ(Do("cmd.jshow", "lx-notjson"), "{not json");
}

TEST_F(Lumox, UnknownOperationAddsNothing)
{
    // One reply serves all three requests, which works because a refused operation leaves the
    // object empty.
    EXPECT_EQ(Run({{"_do", "cmd.nothing"}, {"cmd", "lx-showkv"}}, -1), "{\n}");
    EXPECT_EQ(Run({{"cmd", "lx-showkv"}}, -1), "{\n}");
    EXPECT_EQ(Run({{"_do", "CMD.SHOW"}, {"cmd", "lx-showkv"}}, -1), "{\n}");
}

TEST_F(Lumox, RunnerTypeAndSession)
{
    // Built by hand because Run fixes the type to web and the session to 0.
    MimeList *list = MIME_Create();
    MIME_SetValue(list, "_do", "cmd.run");
    MIME_SetValue(list, "cmd", "lx-who");
    ASSERT_EQ(LUMOX_Run(list, &reply, CMDEXP_TYPE_WEB, 77), 0);
    EXPECT_EQ(g_type_seen, CMDEXP_TYPE_WEB);
    EXPECT_EQ(g_session_seen, 77u);
    // The same list runs again with session 0, which shows that 77 does not stick from the run
    // before.
    ASSERT_EQ(LUMOX_Run(list, &reply, CMDEXP_TYPE_TELNET, 0), 0);
    EXPECT_EQ(g_type_seen, CMDEXP_TYPE_TELNET);
    EXPECT_EQ(g_session_seen, 0u);
    MIME_Destroy(list);
    // The text forms parse '&' pairs (or the given separator).
    EXPECT_EQ(LUMOX_RunString("_do=cmd.run&cmd=lx-who", &reply, CMDEXP_TYPE_PIPE, 5), 0);
    EXPECT_EQ(g_type_seen, CMDEXP_TYPE_PIPE);
    EXPECT_EQ(LUMOX_RunStringSep("_do=cmd.run;cmd=lx-who", &reply, ';', CMDEXP_TYPE_WEB, 0), 0);
    EXPECT_EQ(g_type_seen, CMDEXP_TYPE_WEB);
    EXPECT_EQ(LUMOX_RunString("_do=nope", &reply, CMDEXP_TYPE_WEB, 0), -1);
}

TEST_F(Lumox, KvRules)
{
    TempDir dir("lumox");
    ASSERT_TRUE(dir.ok());
    // Locals are destroyed in reverse order, so this goes before the directory whose path it was
    // given.
    InDir in(dir.path());
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(LUMOX_KV_Init(), 0);  // the rule file is absent: an empty table
    EXPECT_EQ(LUMOX_RegHandler(nullptr, nullptr, 0), -11);
    {
        // The inner block closes the stream, so the rules are on disk before they are loaded.
        std::ofstream f(dir.path() + "/rules.txt");
        // The long line tests reading in pieces: cut after 2047 characters, its rest would be 953
        // x's and ":lx-set long", which looks like a rule. The lookup of 953 x's below must fail.
        f << "setname:lx-set <name>\n"
          << "noline\n"
          << std::string(3000, 'x') << ":lx-set long\n"
          << "twice:lx-set first\n"
          << "twice:lx-set second\n";
    }
    EXPECT_EQ(lumoxkv_load_file((dir.path() + "/rules.txt").c_str()), 0);
    // A failed load keeps the rules already read, as the requests below still use them.
    EXPECT_EQ(lumoxkv_load_file((dir.path() + "/none.txt").c_str()), RC_CANNOT_OPEN);

    // The request's name value replaces <name> in the rule, so "lx-set <name>" runs as "lx-set
    // bob".
    ExpectJson(Run({{"_do", "cmd.kv"}, {"cmd", "setname"}, {"name", "bob"}}), R"({"result":"Success"})");
    EXPECT_EQ(g_runs, (std::vector<std::string>{"bob"}));
    // A value that would add a command or change the words runs nothing.
    for (const char *bad : {"x;lx-set evil", "x&lx-set evil", "a\"b", "a'b", "a\rb", "a\nlx-set evil"}) {
        LUMOX_ReplyFree(&reply);
        ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
        ExpectJson(Run({{"_do", "cmd.kv"}, {"cmd", "setname"}, {"name", bad}}), R"({"error":"failed"})");
    }
    // Still just "bob": none of the six values reached lx-set, not even with its first part.
    EXPECT_EQ(g_runs.size(), 1u);
    LUMOX_ReplyFree(&reply);
    ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
    // For a repeated rule name the later line wins.
    ExpectJson(Run({{"_do", "cmd.kv"}, {"cmd", "twice"}}), R"({"result":"Success"})");
    EXPECT_EQ(g_runs.back(), "second");
    LUMOX_ReplyFree(&reply);
    ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
    // The tail of an over-long line is no rule either.
    ExpectJson(Run({{"_do", "cmd.kv"}, {"cmd", std::string(3000 - 2047, 'x')}}), R"({"error":"failed"})");
    LUMOX_ReplyFree(&reply);
    ASSERT_EQ(LUMOX_ReplyInit(&reply), 0);
    ExpectJson(Run({{"_do", "cmd.kv"}, {"cmd", "noline"}}), R"({"error":"failed"})");
    EXPECT_EQ(g_runs.size(), 2u);
    LUMOX_KV_Fini();
}

}  // namespace
