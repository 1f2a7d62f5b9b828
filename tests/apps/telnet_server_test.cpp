// The telnet server's command filter: which client bytes reach the runner,
// across reads, and the quit that ends a session.
#include "apps/telnet_server.h"

#include "base/err_utl.h"
#include "framework/cmd_exp_run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_got;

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
        TelsvrFilter f{TELSVR_ST_DATA, runner};
        for (const std::string &r : reads)
            EXPECT_EQ(_telsvr_Filter(&f, reinterpret_cast<const uint8_t *>(r.data()), static_cast<int>(r.size())), 0);
        CmdExp_SetInputHook(runner, nullptr, nullptr);
        if (state) *state = f.state;
        return g_got;
    }
    CmdExp *runner = nullptr;
};

TEST_F(TelnetFilterTest, PassesOnlyDataBytes)
{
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
        g_got.clear();
        uint32_t state = 99;
        EXPECT_EQ(Feed({c.in}, &state), c.want);
        EXPECT_EQ(state, c.state);
    }
}

TEST_F(TelnetFilterTest, KeepsItsStateAcrossReads)
{
    // Every sequence cut at every byte gives what it gives whole.
    const std::string in("x\xff\xff\xff\xfb\x01y\xff\xfa\x18\x01\xff\xf0z\xff\xf1w", 17);
    for (size_t cut = 0; cut <= in.size(); cut++) {
        SCOPED_TRACE(cut);
        g_got.clear();
        EXPECT_EQ(Feed({in.substr(0, cut), in.substr(cut)}), std::string("x\xffyzw", 5));
    }
}

TEST_F(TelnetFilterTest, QuitInTheFirstViewEndsTheSession)
{
    TelsvrFilter f{TELSVR_ST_DATA, runner};
    const std::string line = "quit\r";
    EXPECT_EQ(_telsvr_Filter(&f, reinterpret_cast<const uint8_t *>(line.data()), static_cast<int>(line.size())),
              RC_QUIT_APP);
}

}  // namespace
