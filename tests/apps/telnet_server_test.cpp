// The telnet server's command filter: which client bytes reach the runner,
// across reads, and the quit that ends a session.
#include "apps/telnet_server.h"

#include "base/err_utl.h"
#include "common/err_site.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feed appends to this without clearing it, so a test that feeds more than once clears it before
// each round.
std::string g_got;

// Stands in for the runner's own handling of input: character events are logged and answered with
// RC_STOLEN, others get 0. The string also keeps NUL and 255 bytes, so nothing is lost in the log.
int _record(int event, void *data, void *, CmdCtx *)
{
    if (event != CMDEXP_HOOK_CHAR) return 0;
    g_got.push_back(*static_cast<char *>(data));
    return RC_STOLEN;
}

class TelnetFilterTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The tree is made once and shared by the tests of this fixture, while each test gets a
        // runner of its own.
        static CmdExpRoot *tree = cmdexp_CreateRoot();
        runner = CmdExp_CreateRunner(tree, CMDEXP_TYPE_TELNET);
        ASSERT_NE(runner, nullptr);
        g_got.clear();
    }
    void TearDown() override { CmdExp_DestroyRunner(runner); }
    // Feeds the pieces one read each; what the runner got.
    std::string Feed(std::initializer_list<std::string> reads, uint32_t *state = nullptr)
    {
        CmdExp_SetInputHook(runner, _record, nullptr);
        // One filter for all the reads, so a sequence begun in one read can end in the next.
        TelsvrFilter f{TELSVR_ST_DATA, runner};
        for (const std::string &r : reads)
            EXPECT_EQ(_telsvr_Filter(&f, reinterpret_cast<const uint8_t *>(r.data()), static_cast<int>(r.size())), 0);
        // Takes the hook off again, so that input sent later is not recorded.
        CmdExp_SetInputHook(runner, nullptr, nullptr);
        if (state) *state = f.state;
        return g_got;
    }
    CmdExp *runner = nullptr;
};

TEST_F(TelnetFilterTest, PassesOnlyDataBytes)
{
    // Lengths are given because some inputs hold a NUL, which would end a plain literal early.
    // Literals such as "\xff" "a" are split because a hex escape takes in each hex digit that
    // follows, and "\xffa" would be read as one too large character.
    struct Case {
        const char *name;
        std::string in;
        std::string want;
        uint32_t state;
    } cases[] = {
        {"IAC IAC is 255",
         std::string("\xff\xff"
                     "a",
                     3),
         std::string("\xff"
                     "a",
                     2),
         TELSVR_ST_DATA},
        {"IAC NOP",
         std::string("\xff\xf1"
                     "a",
                     3),
         "a", TELSVR_ST_DATA},
        {"subnegotiation", std::string("\xff\xfa\x18\x01\xff\xf0", 6), "", TELSVR_ST_DATA},
        {"WILL DO WONT DONT",
         std::string("\xff\xfb\x01\xff\xfd\x03\xff\xfc\x18\xff\xfe\x1f"
                     "b",
                     13),
         "b", TELSVR_ST_DATA},
        {"NUL dropped", std::string("c\0d", 3), "cd", TELSVR_ST_DATA},
        {"IAC inside subnegotiation",
         std::string("\xff\xfa\x18\xff\xff"
                     "e",
                     6),
         "e", TELSVR_ST_DATA},
        {"ends after IAC", std::string("f\xff", 2), "f", TELSVR_ST_IAC},
        {"ends inside subnegotiation", std::string("\xff\xfa\x18g", 4), "", TELSVR_ST_SB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the bytes of the case before would still stand in front of this one's.
        g_got.clear();
        uint32_t state = 99;
        EXPECT_EQ(Feed({c.in}, &state), c.want);
        // The state shows what the bytes alone cannot: "f" followed by a lone IAC yields just "f",
        // yet the filter must remember that a command has begun.
        EXPECT_EQ(state, c.state);
    }
}

TEST_F(TelnetFilterTest, KeepsItsStateAcrossReads)
{
    // Every sequence cut at every byte gives what it gives whole.
    const std::string in("x\xff\xff\xff\xfb\x01y\xff\xfa\x18\x01\xff\xf0z\xff\xf1w", 17);
    // Cuts 0 and 17 give one empty read and one whole one, 18 rounds in all. Passed on are x, 255
    // from the doubled IAC, y, z and w; the option, the subnegotiation and the two-byte command
    // between them are dropped wherever the cut falls.
    for (size_t cut = 0; cut <= in.size(); cut++) {
        SCOPED_TRACE(cut);
        g_got.clear();
        EXPECT_EQ(Feed({in.substr(0, cut), in.substr(cut)}), std::string("x\xffyzw", 5));
    }
}

TEST_F(TelnetFilterTest, QuitInTheFirstViewEndsTheSession)
{
    // No input hook here, so the runner itself gets the bytes and acts on the line once \r ends
    // it. The filter must hand the runner's code back, as that is how the caller learns of the
    // quit.
    TelsvrFilter f{TELSVR_ST_DATA, runner};
    const std::string line = "quit\r";
    EXPECT_EQ(_telsvr_Filter(&f, reinterpret_cast<const uint8_t *>(line.data()), static_cast<int>(line.size())),
              RC_QUIT_APP);
}

// A service command run outside a service's view, or with words it cannot take, is refused; the
// record names the command and the line that refused it.
TEST(TelnetCommands, EachRefusalIsRecordedWhereItHappens)
{
    using Cmd = int (*)(int, char **, CmdCtx *);
    // Two rows fail on their words and the rest on the view. Since the context is null in each
    // row, RC_NULL_PARAM and RC_BAD_PARAMS also show that the words are checked before the view.
    struct Case {
        const char *what;
        Cmd cmd;
        std::vector<std::string> words;
        int code;
        const char *function;
    } cases[] = {
        {"ip without an address", TELSVR_CmdSetIp, {"ip"}, RC_NULL_PARAM, "TELSVR_CmdSetIp"},
        {"ip outside a view", TELSVR_CmdSetIp, {"ip", "127.0.0.1"}, RC_NOT_FOUND, "TELSVR_CmdSetIp"},
        {"port range with a word",
         TELSVR_CmdSetPortRange,
         {"port", "range", "a", "9"},
         RC_BAD_PARAMS,
         "TELSVR_CmdSetPortRange"},
        {"port range outside a view",
         TELSVR_CmdSetPortRange,
         {"port", "range", "1", "9"},
         RC_NOT_FOUND,
         "TELSVR_CmdSetPortRange"},
        {"port", TELSVR_CmdSetPort, {"port", "23"}, RC_NOT_FOUND, "TELSVR_CmdSetPort"},
        {"port pid", TELSVR_CmdSetPortPID, {"port", "pid"}, RC_NOT_FOUND, "TELSVR_CmdSetPortPID"},
        {"port process-index",
         TELSVR_CmdSetPortProcessIndex,
         {"port", "process-index"},
         RC_NOT_FOUND,
         "TELSVR_CmdSetPortProcessIndex"},
        {"port any", TELSVR_CmdSetPortAny, {"port", "any"}, RC_NOT_FOUND, "TELSVR_CmdSetPortAny"},
        {"interactive", TELSVR_CmdInteractive, {"interactive"}, RC_NOT_FOUND, "TELSVR_CmdInteractive"},
        {"muc", TELSVR_CmdMuc, {"muc", "1"}, RC_NOT_FOUND, "TELSVR_CmdMuc"},
        {"server enable", TELSVR_CmdEnable, {"server", "enable"}, RC_NOT_FOUND, "TELSVR_CmdEnable"},
        {"no server enable", TELSVR_CmdDisable, {"no", "server", "enable"}, RC_NOT_FOUND, "TELSVR_CmdDisable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char *> argv;
        // A copy, because the table is const and the commands take writable words. It must outlive
        // argv, whose pointers lead into these strings.
        std::vector<std::string> words = c.words;
        for (std::string &w : words) argv.push_back(w.data());
        // Cleared first, so that the record read below comes from this command and not from an
        // earlier row.
        ERR_Clear();
        EXPECT_EQ(c.cmd(static_cast<int>(argv.size()), argv.data(), nullptr), c.code);
        EXPECT_STREQ(ERR_GetRecord()->function, c.function);
        EXPECT_TRUE(ErrRecordIsAtItsSite("apps/telnet_server.cpp"));
    }
}

}  // namespace
