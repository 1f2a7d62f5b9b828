/*
 * Runs port groups through adding, deleting, loading and destroying ranges, then asks which ports
 * still match. A group keeps its member ranges in a rule ring and a counter for each port beside
 * it, so the tests check both: ports through the match call, members through the ring count. The
 * fixture gives each of its tests a new pool without RCU operations, while the parser test needs
 * no pool and the RCU test builds its own. Two tests push a counter to its limit by hand and set
 * it back to zero before they end.
 */
#include "acl/port_pool_utl.h"

#include "base/err_utl.h"
#include "common/line_refusals.h"
#include "common/temp_dir.h"
#include "framework/rcu_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class PortPoolTest : public ::testing::Test {
protected:
    // The group g belongs to lr, so TearDown destroys only lr. A failed assertion here skips the
    // test body, but TearDown still runs.
    void SetUp() override
    {
        lr = PortPool_Create(nullptr);
        ASSERT_NE(lr, nullptr);
        ASSERT_EQ(PortPool_AddList(lr, "p"), 0);
        g = PortPool_FindList(lr, "p");
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override { PortPool_Destroy(lr); }

    // Only a result of exactly 1 is a hit; an error code would read as no match.
    bool In(uint32_t port) { return PortPool_Match(g, port) == 1; }

    ListRule *lr = nullptr;
    ListRuleEntry *g = nullptr;
};

TEST_F(PortPoolTest, OverlappingRangesCount)
{
    ASSERT_EQ(PortPool_AddPortRange(g, 80, 90), 0);
    ASSERT_EQ(PortPool_AddPortRange(g, 85, 100), 0);
    EXPECT_TRUE(In(87));
    EXPECT_TRUE(In(80));
    EXPECT_TRUE(In(100));
    EXPECT_FALSE(In(101));
    // Port 87 lies in both ranges, so its counter goes from 2 to 1 and it still matches; 82 was
    // held by 80-90 alone and drops to 0.
    EXPECT_EQ(PortPool_DelPortRange(g, 80, 90), 0);
    EXPECT_TRUE(In(87));
    EXPECT_FALSE(In(82));
    // Had this second delete lowered the counters again, port 85, now held only by 85-100, would
    // fall from 1 to 0.
    EXPECT_EQ(PortPool_DelPortRange(g, 80, 90), 0);  // no longer a member
    EXPECT_TRUE(In(85));
}

TEST_F(PortPoolTest, DuplicateAddIsOneMember)
{
    ASSERT_EQ(PortPool_AddPortRange(g, 80, 90), 0);
    ASSERT_EQ(PortPool_AddPortRange(g, 80, 90), 0);
    EXPECT_EQ(RuleRing_Count(&g->rules), 1u);
    EXPECT_EQ(PortPool_DelPortRange(g, 80, 90), 0);
    // If the repeated add had raised the counters to 2, one delete would leave them at 1 and these
    // ports would still match.
    for (uint32_t p = 80; p <= 90; p++) EXPECT_FALSE(In(p)) << p;
    EXPECT_EQ(PortPool_FindPortRange(g, 80, 90), nullptr);
}

TEST_F(PortPoolTest, EdgePorts)
{
    ASSERT_EQ(PortPool_AddPortRange(g, 1, 1), 0);
    ASSERT_EQ(PortPool_AddPortRange(g, 65535, 65535), 0);
    EXPECT_TRUE(In(1));
    EXPECT_TRUE(In(65535));
    EXPECT_FALSE(In(0));
    EXPECT_FALSE(In(2));
    EXPECT_FALSE(In(65536));
    // Out-of-range ranges from a caller never reach the counters.
    EXPECT_EQ(PortPool_AddPortRange(g, 0, 10), RC_BAD_PARAMS);
    EXPECT_EQ(PortPool_AddPortRange(g, 10, 70000), RC_BAD_PARAMS);
    EXPECT_EQ(PortPool_AddPortRange(g, 10, 5), RC_BAD_PARAMS);
    EXPECT_FALSE(In(0));
    // Two members, the single-port ranges, show that the refused adds left nothing in the ring.
    EXPECT_EQ(RuleRing_Count(&g->rules), 2u);
}

TEST_F(PortPoolTest, CounterNeverWraps)
{
    auto *pool = static_cast<PortPool *>(g->user.load());
    pool->counter[5] = 0xFFFF;
    ERR_Clear();
    // The add is all or nothing: port 5 is full, so port 4, which comes before it in the range,
    // must not stay counted either. Port 5 matches only through the value written by hand.
    EXPECT_EQ(PortPool_AddPortRange(g, 1, 10), RC_FULL);
    EXPECT_STREQ(ERR_GetFile(), "port_pool_utl.c");
    EXPECT_FALSE(In(4));
    EXPECT_TRUE(In(5));
    EXPECT_EQ(RuleRing_Count(&g->rules), 0u);
    pool->counter[5] = 0;
}

TEST(PortPoolParse, RangeTexts)
{
    // Code -13 means a number outside 1 to 65535, and -1 means text that is no range or one that
    // runs backwards: "0-10" gives -13, "10-5" gives -1.
    const struct {
        const char *text;
        int rc;
        uint32_t start, end;
    } cases[] = {
        {"80", 0, 80, 80},      {"100/200", 0, 100, 200}, {"1-65535", 0, 1, 65535}, {" 8 - 9 \r\n", 0, 8, 9},
        {"443\n", 0, 443, 443}, {"0-10", -13, 0, 0},      {"1-65536", -13, 0, 0},   {"0", -13, 0, 0},
        {"70000", -13, 0, 0},   {"10-5", -1, 0, 0},       {"bad", -1, 0, 0},        {"", -1, 0, 0},
        {"5-x", -1, 0, 0},      {"-5", -1, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t s = 0, e = 0;
        ERR_Clear();
        EXPECT_EQ(PortPool_ParsePortRange(c.text, &s, &e), c.rc) << '"' << c.text << '"';
        if (c.rc == 0) {
            EXPECT_EQ(s, c.start) << c.text;
            EXPECT_EQ(e, c.end) << c.text;
        } else if (c.rc == -13) {
            EXPECT_STREQ(ERR_GetRecord()->function, "PortPool_ParsePortRange");
        }
    }
}

// A line that does not parse is refused and told, the lines after it
// still load, and the result is the first refusal's code; only an add error
// ends the load.
TEST_F(PortPoolTest, LoaderRefusesBadLinesAndLoadsTheRest)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const struct {
        const char *text;
        int rc;
        std::initializer_list<uint32_t> in;
        std::vector<std::string> refused;
    } cases[] = {
        {"80\nbad\n443\n", -1, {80, 443}, {"2:bad:-1"}},
        {"81\nbad\n", -1, {81}, {"2:bad:-1"}},
        {"82\n0-10\n84\n", -13, {82, 84}, {"2:0-10:-13"}},
        {"70000\n300-200\n85\n", -13, {85}, {"1:70000:-13", "2:300-200:-1"}},
        {"83", 0, {83}, {}},
        {"", 0, {}, {}},
        {"\n  \n86\n", 0, {86}, {}},  // blank lines are no members
        {"1000-1010\n2000/2001\r\n", 0, {1000, 1010, 2000, 2001}, {}},
    };
    // The rows load into the same group without clearing it, so each uses ports of its own;
    // otherwise a hit could stem from an earlier row.
    for (const auto &c : cases) {
        std::string p = dir.Write("ports", c.text);
        LineRefusals r;
        EXPECT_EQ(PortPool_LoadCfgFromFile(g, p.c_str(), r.Sink()), c.rc) << c.text;
        EXPECT_EQ(r.lines, c.refused) << c.text;
        for (uint32_t port : c.in) EXPECT_TRUE(In(port)) << c.text << " port " << port;
    }
    EXPECT_FALSE(In(1011));
    // 200 and 300 stood in the refused "300-200", so a reversed range is not swapped into a valid
    // one.
    EXPECT_FALSE(In(200));
    EXPECT_FALSE(In(300));

    // A line longer than 63 characters is refused whole, never by a part.
    std::string longline = std::string(62, ' ') + "9\n";
    // 62 blanks and the 9 make 63 characters; the line feed makes 64 and takes the line over the
    // limit.
    std::string p = dir.Write("long", longline + "7\n");
    LineRefusals r;
    EXPECT_EQ(PortPool_LoadCfgFromFile(g, p.c_str(), r.Sink()), RC_TOO_LONG);
    EXPECT_EQ(r.lines, std::vector<std::string>{"1:9:-24"});
    EXPECT_FALSE(In(9));
    EXPECT_TRUE(In(7));

    // An add error ends the load.
    auto *pool = static_cast<PortPool *>(g->user.load());
    pool->counter[3000] = 0xFFFF;
    p = dir.Write("full", "2999\n3000\n3001\n");
    // There is no rollback: 2999 was added before the full port and stays, while 3001 is never
    // reached.
    EXPECT_EQ(PortPool_LoadCfgFromFile(g, p.c_str()), RC_FULL);
    EXPECT_TRUE(In(2999));
    EXPECT_FALSE(In(3001));
    pool->counter[3000] = 0;

    EXPECT_EQ(PortPool_LoadCfgFromFile(g, dir.File("missing").c_str()), RC_NO_SUCH);
    // On Linux a directory can be opened for reading and fails only at the read, so it must not
    // pass for an empty file.
    EXPECT_EQ(PortPool_LoadCfgFromFile(g, dir.path().c_str()), RC_NO_SUCH);
}

TEST_F(PortPoolTest, GroupLifecycle)
{
    EXPECT_EQ(PortPool_FindList(nullptr, "p"), nullptr);
    ASSERT_EQ(PortPool_AddList(lr, "q"), 0);
    ListRuleEntry *q = PortPool_FindList(lr, "q");
    ASSERT_EQ(PortPool_AddPortRange(q, 1, 100), 0);
    ListRule_Ref(lr, q->list_id);
    ERR_Clear();
    EXPECT_EQ(PortPool_DelList(lr, "q"), RC_REF_NOT_ZERO);
    EXPECT_STREQ(ERR_GetRecord()->function, "_port_pool_del_list");
    EXPECT_EQ(PortPool_FindList(lr, "q"), q);
    EXPECT_EQ(PortPool_DelList(lr, "none"), 0);
    ListRule_UnRef(lr, q->list_id);
    EXPECT_EQ(PortPool_DelList(lr, "q"), 0);
    EXPECT_EQ(PortPool_FindList(lr, "q"), nullptr);
    // Destroyed with a referenced group still in it: it ends and frees all.
    ASSERT_EQ(PortPool_AddPortRange(g, 5, 6), 0);
    ListRule_Ref(lr, g->list_id);
}

TEST(PortPoolRcu, CountersGoAfterGracePeriod)
{
    ListRule *lr = PortPool_Create(RCU_GetOps());
    ASSERT_EQ(PortPool_AddList(lr, "a"), 0);
    ListRuleEntry *a = PortPool_FindList(lr, "a");
    ASSERT_EQ(PortPool_AddPortRange(a, 22, 22), 0);
    // Entered before the delete, this section holds off the end of the grace period, so the group
    // stays readable through a although its list is gone. After the unlock a must not be used.
    unsigned section = RCU_EngineReadLock();
    ASSERT_EQ(PortPool_DelList(lr, "a"), 0);
    EXPECT_EQ(PortPool_Match(a, 22), 1);
    RCU_EngineReadUnlock(section);
    PortPool_Destroy(lr);
    RCU_EngineSynchronize();
}

}  // namespace
