/*
 * Exercises IPv4 address groups: adding, deleting, matching and loading prefixes, and creating and
 * removing the groups themselves. The fixture tests share one rule list made without RCU
 * operations and one group in it, and pass addresses as dotted text that is turned into host-order
 * numbers. Membership is read both by matching an address and by walking the ring of members, so a
 * wrong lookup table and a wrong member list show up separately. A count of free tables tells
 * whether deletes give back what adds took. The last test works on its own list with the engine's
 * RCU operations.
 */
#include "acl/address_pool_utl.h"

#include "base/err_utl.h"
#include "common/line_refusals.h"
#include "common/temp_dir.h"
#include "framework/rcu_engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

uint32_t Ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

uint32_t Mask(uint32_t a, uint32_t len) { return len == 0 ? 0 : len >= 32 ? a : a & ~(0xFFFFFFFFu >> len); }

class AddressPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lr = AddressPool_Create(nullptr);
        ASSERT_NE(lr, nullptr);
        ASSERT_EQ(AddressPool_AddIpList(lr, "g"), 0);
        g = AddressPool_FindList(lr, "g");
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override { AddressPool_Destroy(lr); }

    bool In(const char *ip) { return AddressPool_Match(g, Ip(ip)) == 1; }
    int Add(const char *ip, uint32_t len) { return AddressPool_AddIp(g, Ip(ip), len); }
    int Del(const char *ip, uint32_t len) { return AddressPool_DelIp(g, Ip(ip), len); }
    // The lookup table hangs off the group's atomic user pointer, so the count is that of this
    // group's table alone.
    uint32_t FreeTables() { return LPM_CountFreeTables(&static_cast<AddressPool *>(g->user.load())->table); }
    std::vector<std::pair<uint32_t, uint32_t>> Members()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // The walk starts from null and ends when the ring returns null. The cast in the loop
        // relies on the ring node lying at the start of each member.
        for (ListRuleNode *n = RuleRing_Next(&g->rules, nullptr); n; n = RuleRing_Next(&g->rules, n)) {
            auto *m = reinterpret_cast<AddressPoolMember *>(n);
            out.emplace_back(m->address, m->length);
        }
        return out;
    }

    ListRule *lr = nullptr;
    // Belongs to lr and goes with it, so TearDown destroys the list and nothing else.
    ListRuleEntry *g = nullptr;
};

TEST_F(AddressPoolTest, CoveringMemberKeepsAddressesIn)
{
    ASSERT_EQ(Add("10.0.0.0", 8), 0);
    ASSERT_EQ(Add("10.1.0.0", 16), 0);
    EXPECT_TRUE(In("10.1.2.3"));
    EXPECT_TRUE(In("10.9.9.9"));
    EXPECT_FALSE(In("11.0.0.0"));
    EXPECT_EQ(Del("10.1.0.0", 16), 0);
    EXPECT_TRUE(In("10.1.2.3"));
    EXPECT_EQ(Del("10.0.0.0", 8), 0);
    EXPECT_FALSE(In("10.1.2.3"));
    EXPECT_FALSE(In("10.9.9.9"));
    // The free count expected of a group without members; a lower figure would mean that a delete
    // kept a table. The random test ends on the same number.
    EXPECT_EQ(FreeTables(), 32752u);
}

// The reverse case: the longer prefix goes in first and must survive both the add and the delete
// of the shorter one around it.
TEST_F(AddressPoolTest, DeletingShorterMemberKeepsLongerOne)
{
    ASSERT_EQ(Add("10.1.0.0", 16), 0);
    ASSERT_EQ(Add("10.0.0.0", 8), 0);
    EXPECT_EQ(Del("10.0.0.0", 8), 0);
    EXPECT_TRUE(In("10.1.2.3"));
    EXPECT_FALSE(In("10.2.0.1"));
    // Deleting a pair that was never added succeeds and changes nothing.
    EXPECT_EQ(Del("10.9.0.0", 16), 0);  // not a member
    EXPECT_TRUE(In("10.1.2.3"));
}

TEST_F(AddressPoolTest, PairsAreUniqueAndKeepTheirOrder)
{
    EXPECT_EQ(Add("10.0.0.0", 8), 0);
    // A repeated pair reports success but is stored once, as the member list below shows.
    EXPECT_EQ(Add("10.0.0.0", 8), 0);
    EXPECT_EQ(Add("192.168.1.1", 32), 0);
    EXPECT_EQ(Add("172.16.0.0", 12), 0);
    EXPECT_EQ(Members(), (std::vector<std::pair<uint32_t, uint32_t>>{
                             {Ip("10.0.0.0"), 8}, {Ip("192.168.1.1"), 32}, {Ip("172.16.0.0"), 12}}));
    EXPECT_NE(AddressPool_FindIp(g, Ip("172.16.0.0"), 12), nullptr);
    // Address and length must both agree, so the same address with another length is not found.
    EXPECT_EQ(AddressPool_FindIp(g, Ip("172.16.0.0"), 16), nullptr);
}

// Members are stored as passed in: two pairs may stand for one prefix, and
// deleting one must leave the other's range in the group.
TEST_F(AddressPoolTest, SamePrefixFromTwoPairs)
{
    ASSERT_EQ(Add("10.1.2.3", 8), 0);
    ASSERT_EQ(Add("10.0.0.0", 8), 0);
    EXPECT_EQ(Members().size(), 2u);
    EXPECT_EQ(Del("10.0.0.0", 8), 0);
    EXPECT_TRUE(In("10.200.0.1"));
    EXPECT_EQ(Del("10.1.2.3", 8), 0);
    EXPECT_FALSE(In("10.200.0.1"));
}

// Lengths below 1 or above 32 are refused with the same code as a failed allocation, and leave
// neither a member nor a matching range behind.
TEST_F(AddressPoolTest, RefusedPrefixes)
{
    const struct {
        const char *ip;
        uint32_t len;
    } cases[] = {{"0.0.0.0", 0}, {"10.0.0.0", 33}, {"10.0.0.0", 255}};
    for (const auto &c : cases) {
        // Clearing first makes sure that the record read below comes from this add and not from an
        // earlier case.
        ERR_Clear();
        EXPECT_EQ(Add(c.ip, c.len), RC_NO_MEMORY) << c.ip << "/" << c.len;
        EXPECT_STREQ(ERR_GetFile(), "address_pool_utl.c");
        EXPECT_STREQ(ERR_GetRecord()->function, "AddressPool_AddIp");
    }
    EXPECT_TRUE(Members().empty());
    EXPECT_FALSE(In("10.0.0.1"));
}

TEST_F(AddressPoolTest, GroupLifecycle)
{
    EXPECT_EQ(AddressPool_FindList(nullptr, "g"), nullptr);
    // Ids start at 1, which leaves 0 free to mean that no group was found.
    EXPECT_EQ(AddressPool_FindListID(nullptr, "g"), 0u);
    EXPECT_EQ(AddressPool_GetList(nullptr, 1), nullptr);
    EXPECT_EQ(AddressPool_FindListID(lr, "g"), 1u);
    EXPECT_EQ(AddressPool_GetList(lr, 1), g);
    ASSERT_EQ(AddressPool_AddIpList(lr, "h"), 0);
    EXPECT_EQ(AddressPool_FindListID(lr, "h"), 2u);
    // Deleting an unknown name counts as success.
    EXPECT_EQ(AddressPool_DelList(lr, "nope"), 0);

    // Stands in for a rule that uses group 2. While the count is above zero the delete must fail
    // and leave the group under its id.
    ListRule_Ref(lr, 2);
    ERR_Clear();
    EXPECT_EQ(AddressPool_DelList(lr, "h"), RC_REF_NOT_ZERO);
    EXPECT_STREQ(ERR_GetFile(), "address_pool_utl.c");
    EXPECT_STREQ(ERR_GetRecord()->function, "_address_pool_del_ip_list");
    EXPECT_EQ(AddressPool_FindListID(lr, "h"), 2u);
    ListRule_UnRef(lr, 2);
    ASSERT_EQ(AddressPool_AddIp(AddressPool_GetList(lr, 2), Ip("1.2.3.0"), 24), 0);
    EXPECT_EQ(AddressPool_DelList(lr, "h"), 0);
    EXPECT_EQ(AddressPool_FindList(lr, "h"), nullptr);

    // The destruction ends, and frees the data of a group still referenced.
    ASSERT_EQ(Add("10.0.0.0", 8), 0);
    // This reference is left in place on purpose, so that TearDown destroys the list with the
    // count still raised.
    ListRule_Ref(lr, 1);
}

// A bad line is refused and told, never cut into another prefix, and the
// lines after it still load; only an add error ends the load.
TEST_F(AddressPoolTest, LoaderRefusesBadLinesAndLoadsTheRest)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // 60 blanks and seven characters make 67; the first 63 hold the blanks and "9.9", which is the
    // text reported below.
    std::string longline = std::string(60, ' ') + "9.9.9.9\n";
    std::string path = dir.Write("ips", "10.0.0.0/8\r\n" + longline + " 192.168.1.1 \nbad\n\n172.16.0.0/12\n");
    LineRefusals r;
    EXPECT_EQ(AddressPool_LoadCfgFromFile(g, path.c_str(), r.Sink()), RC_TOO_LONG);
    EXPECT_TRUE(In("10.2.3.4"));
    EXPECT_TRUE(In("192.168.1.1"));
    EXPECT_FALSE(In("192.168.1.2"));
    EXPECT_FALSE(In("9.9.9.9"));  // refused as too long: its end is gone
    EXPECT_TRUE(In("172.16.0.1"));
    // The long line is told by its first 63 characters, blanks cut.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"2:9.9:-24", "4:bad:-13"}));

    const struct {
        const char *text;
        int rc;
        const char *in;
        const char *out;
        std::vector<std::string> refused;
    } cases[] = {
        {"", 0, nullptr, nullptr, {}},
        {"1.1.1.0/24", 0, "1.1.1.77", nullptr, {}},                                     // no line end
        {"2.2.2.2/40\n2.2.3.0/24\n", -13, "2.2.3.1", "2.2.2.2", {"1:2.2.2.2/40:-13"}},  // never taken as /32
        {"6.6.6.6/3x\n6.6.7.7/ 32 \n", -13, "6.6.7.7", "6.6.6.6", {"1:6.6.6.6/3x:-13"}},
        {"3.3.3.3/16\n0.0.0.0/0\n4.4.4.4\n", -10, "3.3.0.1", "4.4.4.4", {"2:0.0.0.0/0:-10"}},  // /0 ends the load
    };
    for (const auto &c : cases) {
        std::string p = dir.Write("case", c.text);
        LineRefusals cr;
        EXPECT_EQ(AddressPool_LoadCfgFromFile(g, p.c_str(), cr.Sink()), c.rc) << c.text;
        EXPECT_EQ(cr.lines, c.refused) << c.text;
        if (c.in) {
            EXPECT_TRUE(In(c.in)) << c.text;
        }
        if (c.out) {
            EXPECT_FALSE(In(c.out)) << c.text;
        }
    }

    ERR_Clear();
    EXPECT_EQ(AddressPool_LoadCfgFromFile(g, dir.File("missing").c_str()), RC_NO_SUCH);
    EXPECT_STREQ(ERR_GetRecord()->function, "AddressPool_LoadCfgFromFile");
    // A directory is answered like a missing path.
    EXPECT_EQ(AddressPool_LoadCfgFromFile(g, dir.path().c_str()), RC_NO_SUCH);
    // Root can open a file whatever its mode bits say, so the check would fail there.
    if (geteuid() != 0) {
        std::string locked = dir.Write("locked", "5.5.5.5\n");
        chmod(locked.c_str(), 0);
        EXPECT_EQ(AddressPool_LoadCfgFromFile(g, locked.c_str()), RC_CANNOT_OPEN);
    }
}

// Random adds, deletes and lookups on an ip group against a plain set of
// prefixes; once every member is gone, every child table is back.
TEST_F(AddressPoolTest, ModelAgreesWithPlainSet)
{
    // Fixed seeds let a failure be replayed from the seed and step in its message.
    for (uint32_t seed : {3u, 11u, 99u, 31337u}) {
        std::mt19937 rng(seed);
        std::set<std::pair<uint32_t, uint32_t>> model;
        std::vector<uint32_t> bases;
        for (int i = 0; i < 10; i++) bases.push_back(rng());
        // Flips low bits of a base. The shift runs from 6 to 31, so the top six bits stay and
        // addresses cluster enough for prefixes to nest and lookups to hit.
        auto near = [&] { return bases[rng() % bases.size()] ^ (rng() >> (6 + rng() % 26)); };
        auto in_model = [&](uint32_t a) {
            for (const auto &p : model)
                if (Mask(a, p.second) == Mask(p.first, p.second)) return true;
            return false;
        };
        for (int step = 0; step < 10000; step++) {
            uint32_t op = rng() % 10;
            // Rolls 0 to 2 add, 3 and 4 delete, the rest look up. At 300 members an add roll
            // becomes a delete, and with no members a delete roll becomes a lookup.
            if (op < 3 && model.size() < 300) {
                // One length in five spans 1 to 32, the others 8 to 32; 0 never occurs because the
                // pool refuses it.
                uint32_t len = rng() % 5 == 0 ? 1 + rng() % 32 : 8 + rng() % 25;
                uint32_t a = near();
                if (rng() % 2) a = Mask(a, len);  // the pool also takes host bits
                ASSERT_EQ(AddressPool_AddIp(g, a, len), 0);
                model.insert({a, len});
            } else if (op < 5 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                // The pool is updated before the erase, which invalidates the iterator.
                ASSERT_EQ(AddressPool_DelIp(g, it->first, it->second), 0);
                model.erase(it);
            } else {
                uint32_t a = rng() % 8 == 0 ? rng() : near();
                ASSERT_EQ(AddressPool_Match(g, a), in_model(a) ? 1 : 0) << "seed " << seed << " step " << step;
            }
        }
        EXPECT_EQ(Members().size(), model.size());
        // The group outlives the seed while the model does not, so it has to be emptied here for
        // the next round to start level.
        for (const auto &p : model) AddressPool_DelIp(g, p.first, p.second);
        EXPECT_TRUE(Members().empty());
        EXPECT_EQ(FreeTables(), 32752u) << "seed " << seed;
    }
}

TEST(AddressPoolRcu, DeletedGroupTableGoesAfterGracePeriod)
{
    ListRule *lr = AddressPool_Create(RCU_GetOps());
    ASSERT_NE(lr, nullptr);
    ASSERT_EQ(AddressPool_AddIpList(lr, "a"), 0);
    ASSERT_EQ(AddressPool_AddIpList(lr, "b"), 0);
    ListRuleEntry *a = AddressPool_FindList(lr, "a");
    ASSERT_EQ(AddressPool_AddIp(a, Ip("10.0.0.0"), 8), 0);
    // The read section opens before the delete, so the group's memory has to last until the
    // unlock; a must not be used after that.
    unsigned section = RCU_EngineReadLock();
    ASSERT_EQ(AddressPool_DelList(lr, "a"), 0);
    // A matcher that found the group before it went still reads its table.
    EXPECT_EQ(AddressPool_Match(a, Ip("10.1.1.1")), 1);
    RCU_EngineReadUnlock(section);
    AddressPool_Destroy(lr);
    // Waits for a grace period after both the delete and the destroy, so that no reader from
    // before them remains.
    RCU_EngineSynchronize();
}

}  // namespace
