/*
 * Checks the access-list calls by building rules and packet keys by hand and comparing the
 * verdict, the matched rule id and the hit counters. The fixture makes one container holding a
 * single list, plus an address pool and a port pool whose lists the rules can name as groups. A
 * match tries the rules in id order, and the first one whose tests hold decides; otherwise the
 * list's default answers and is counted. The work mode can override that verdict. Rules hold a
 * reference on each group they name, so the tests also follow those counts through add, update,
 * replace and delete.
 */
#include "acl/ip_acl.h"

#include "acl/address_pool_utl.h"
#include "acl/port_pool_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace {

uint32_t Ip(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// Length 32 needs its own branch because shifting a 32-bit value by 32 is undefined. Mask(8) is
// ~0x00FFFFFF, that is 0xFF000000.
uint32_t Mask(uint32_t len) { return len == 0 ? 0 : len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len); }

// Everything but the valid bit and the action is zero. With no criteria set, the rule has nothing
// to test and matches whatever key reaches it.
IPAclRuleBody Body(uint32_t action)
{
    IPAclRuleBody b{};
    b.valid = IPACL_RULE_VALID;
    b.action = action;
    return b;
}

// The fields argument says which of the five values the caller really supplies: 1 is the source
// address, 8 the destination port, 16 the protocol, and 31 is all five. A value whose bit is
// missing is still stored but must not influence the match.
IPAclKey Key(uint32_t fields, const char *src, const char *dst, uint16_t sport, uint16_t dport, uint8_t proto)
{
    IPAclKey k{};
    k.fields = fields;
    k.src_ip = Ip(src);
    k.dst_ip = Ip(dst);
    k.src_port = sport;
    k.dst_port = dport;
    k.protocol = proto;
    k.matched_id = 77;  // the caller's value, kept when the default decides
    return k;
}

// The access lists are destroyed before the pools, because rule bodies point at lists that live
// inside the pools.
class IpAclTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lr = IPACL_Create(nullptr);
        ips = AddressPool_Create(nullptr);
        ports = PortPool_Create(nullptr);
        ASSERT_TRUE(lr && ips && ports);
        id = IPACL_AddList(lr, "mirvak.input");
        ASSERT_EQ(id, 1u);
    }
    void TearDown() override
    {
        IPACL_Destroy(lr);
        AddressPool_Destroy(ips);
        PortPool_Destroy(ports);
    }
    // The rule must exist, since the result of the lookup is dereferenced unchecked.
    uint64_t Hits(uint32_t rule_id) { return IPACL_FindRule(lr, id, rule_id)->hits.load(); }

    ListRule *lr = nullptr;
    ListRule *ips = nullptr;
    ListRule *ports = nullptr;
    uint32_t id = 0;
};

TEST_F(IpAclTest, FirstMatchingRuleDecidesOnlyOverFieldsBothSidesName)
{
    // Rule 10 tests the source address only, and rule 20 tests nothing, so a key that misses rule
    // 10 ends at rule 20 and not at the default.
    IPAclRuleBody deny10 = Body(ACL_DENY);
    deny10.criteria = IPACL_RULE_SRC_IP;
    deny10.src_ip = Ip("10.0.0.0");
    deny10.src_mask = Mask(8);
    ASSERT_EQ(IPACL_AddRule(lr, id, 10, &deny10), 0);
    IPAclRuleBody all = Body(ACL_PERMIT);
    ASSERT_EQ(IPACL_AddRule(lr, id, 20, &all), 0);

    struct Case {
        uint32_t fields;
        const char *src;
        uint32_t verdict;
        uint32_t matched;
    } cases[] = {
        {31, "10.9.9.9", ACL_DENY, 10},
        {31, "11.0.0.1", ACL_PERMIT, 20},
        // No source given: rule 10's only test does not apply.
        {30, "11.0.0.1", ACL_DENY, 10},
        // Bits beyond the five are ignored (the test command passes 511).
        {511, "11.0.0.1", ACL_PERMIT, 20},
    };
    for (const Case &c : cases) {
        IPAclKey k = Key(c.fields, c.src, "1.2.3.4", 1, 2, 6);
        EXPECT_EQ(IPACL_Match(lr, id, &k), c.verdict) << c.fields << " " << c.src;
        EXPECT_EQ(k.matched_id, c.matched) << c.fields << " " << c.src;
    }
    // The first and third cases land on rule 10, the second and fourth on rule 20, and none gets
    // as far as the default.
    EXPECT_EQ(Hits(10), 2u);
    EXPECT_EQ(Hits(20), 2u);
    EXPECT_EQ(IPACL_GetDefaultHits(lr, id), 0u);
}

// Port ranges include both ends: 100..200 accepts 100 and 200 and refuses 99 and 201. The rows
// with a value "not given" use a key whose value would fail the test, so a match there can only
// come from the missing field bit.
TEST_F(IpAclTest, EveryCriterionAtItsEdges)
{
    struct Case {
        const char *name;
        uint32_t criteria;
        // A plain function pointer is enough because the setters capture nothing.
        void (*set)(IPAclRuleBody &);
        IPAclKey key;
        bool match;
    };
    auto dport = [](IPAclRuleBody &b) {
        b.dst_port_low = 100;
        b.dst_port_high = 200;
    };
    auto sport = [](IPAclRuleBody &b) {
        b.src_port_low = 1;
        b.src_port_high = 1;
    };
    auto proto = [](IPAclRuleBody &b) { b.protocol = 17; };
    auto dst = [](IPAclRuleBody &b) {
        b.dst_ip = Ip("192.168.1.1");
        b.dst_mask = Mask(32);
    };
    Case cases[] = {
        {"dport 99", IPACL_RULE_DST_PORT, dport, Key(31, "1.1.1.1", "2.2.2.2", 5, 99, 6), false},
        {"dport 100", IPACL_RULE_DST_PORT, dport, Key(31, "1.1.1.1", "2.2.2.2", 5, 100, 6), true},
        {"dport 200", IPACL_RULE_DST_PORT, dport, Key(31, "1.1.1.1", "2.2.2.2", 5, 200, 6), true},
        {"dport 201", IPACL_RULE_DST_PORT, dport, Key(31, "1.1.1.1", "2.2.2.2", 5, 201, 6), false},
        {"dport not given", IPACL_RULE_DST_PORT, dport, Key(7 | 16, "1.1.1.1", "2.2.2.2", 5, 201, 6), true},
        {"sport 1", IPACL_RULE_SRC_PORT, sport, Key(31, "1.1.1.1", "2.2.2.2", 1, 0, 6), true},
        {"sport 2", IPACL_RULE_SRC_PORT, sport, Key(31, "1.1.1.1", "2.2.2.2", 2, 0, 6), false},
        {"proto 17", IPACL_RULE_PROTOCOL, proto, Key(31, "1.1.1.1", "2.2.2.2", 1, 0, 17), true},
        {"proto 6", IPACL_RULE_PROTOCOL, proto, Key(31, "1.1.1.1", "2.2.2.2", 1, 0, 6), false},
        // A web gateway gives no protocol.
        {"proto not given", IPACL_RULE_PROTOCOL, proto, Key(15, "1.1.1.1", "2.2.2.2", 1, 0, 6), true},
        {"dst /32 equal", IPACL_RULE_DST_IP, dst, Key(31, "1.1.1.1", "192.168.1.1", 1, 0, 6), true},
        {"dst /32 other", IPACL_RULE_DST_IP, dst, Key(31, "1.1.1.1", "192.168.1.2", 1, 0, 6), false},
    };
    // Each row gets a container of its own, so the default counter starts at zero and no earlier
    // rule can answer.
    for (Case &c : cases) {
        ListRule *l = IPACL_Create(nullptr);
        uint32_t lid = IPACL_AddList(l, "t");
        IPAclRuleBody b = Body(ACL_PERMIT);
        b.criteria = c.criteria;
        c.set(b);
        ASSERT_EQ(IPACL_AddRule(l, lid, 5, &b), 0);
        // The new list still has its undefined default, so a miss is told apart from the rule's
        // permit.
        EXPECT_EQ(IPACL_Match(l, lid, &c.key), c.match ? ACL_PERMIT : ACL_UNDEF) << c.name;
        EXPECT_EQ(IPACL_GetDefaultHits(l, lid), c.match ? 0u : 1u) << c.name;
        IPACL_Destroy(l);
    }
}

TEST_F(IpAclTest, WorkModesAndTheDefault)
{
    IPAclRuleBody deny = Body(ACL_DENY);
    deny.criteria = IPACL_RULE_SRC_IP;
    deny.src_ip = Ip("10.0.0.0");
    deny.src_mask = Mask(8);
    ASSERT_EQ(IPACL_AddRule(lr, id, 10, &deny), 0);
    IPAclKey in = Key(31, "10.1.1.1", "1.1.1.1", 1, 1, 6);
    IPAclKey out = Key(31, "11.1.1.1", "1.1.1.1", 1, 1, 6);

    // Undefined default: 0, counted, the key's id untouched.
    EXPECT_EQ(IPACL_Match(lr, id, &out), ACL_UNDEF);
    EXPECT_EQ(out.matched_id, 77u);
    EXPECT_EQ(IPACL_GetDefaultHits(lr, id), 1u);

    // With the default set to deny as well, a permit below can come only from the work mode.
    ASSERT_EQ(IPACL_SetDefaultAction(lr, id, ACL_DENY), 0);
    // Bypass permits without evaluating anything: neither counter moves and the key keeps its 77.
    ASSERT_EQ(IPACL_SetWorkMode(lr, id, ACL_MODE_BYPASS), 0);
    EXPECT_EQ(IPACL_Match(lr, id, &in), ACL_PERMIT);
    EXPECT_EQ(IPACL_Match(lr, id, &out), ACL_PERMIT);
    EXPECT_EQ(Hits(10), 0u);
    EXPECT_EQ(IPACL_GetDefaultHits(lr, id), 1u);
    EXPECT_EQ(in.matched_id, 77u);

    // Watch evaluates, counts and reports the matched id as usual, but replaces the verdict with
    // permit. The default counter goes from 1 to 2 here.
    ASSERT_EQ(IPACL_SetWorkMode(lr, id, ACL_MODE_WATCH), 0);
    EXPECT_EQ(IPACL_Match(lr, id, &in), ACL_PERMIT);
    EXPECT_EQ(in.matched_id, 10u);
    EXPECT_EQ(Hits(10), 1u);
    EXPECT_EQ(IPACL_Match(lr, id, &out), ACL_PERMIT);
    EXPECT_EQ(IPACL_GetDefaultHits(lr, id), 2u);

    ASSERT_EQ(IPACL_SetWorkMode(lr, id, ACL_MODE_NORMAL), 0);
    EXPECT_EQ(IPACL_Match(lr, id, &in), ACL_DENY);
    EXPECT_EQ(IPACL_Match(lr, id, &out), ACL_DENY);

    // An absent list, and a rule without the valid bit.
    EXPECT_EQ(IPACL_Match(lr, 9, &in), ACL_UNDEF);
    // Id 1 sorts ahead of rule 10 and has no criteria, so it would permit this key if it took
    // part. The deny from rule 10 shows that the match steps over it, although the add accepted
    // it.
    IPAclRuleBody invalid = Body(ACL_PERMIT);
    invalid.valid = 0;
    ASSERT_EQ(IPACL_AddRule(lr, id, 1, &invalid), 0);
    EXPECT_EQ(IPACL_Match(lr, id, &in), ACL_DENY);
    EXPECT_EQ(in.matched_id, 10u);
}

TEST_F(IpAclTest, GroupsAreMatchedAndReferencedWhileNamed)
{
    ASSERT_EQ(AddressPool_AddIpList(ips, "lan"), 0);
    ASSERT_EQ(PortPool_AddList(ports, "web"), 0);
    ListRuleEntry *lan = AddressPool_FindList(ips, "lan");
    ListRuleEntry *web = PortPool_FindList(ports, "web");
    ASSERT_EQ(AddressPool_AddIp(lan, Ip("192.168.0.0"), 16), 0);
    ASSERT_EQ(PortPool_AddPortRange(web, 80, 80), 0);

    // Both tests must hold: the source address inside the "lan" list and the destination port
    // inside the "web" list.
    IPAclRuleBody b = Body(ACL_PERMIT);
    b.criteria = IPACL_RULE_SRC_IP_GROUP | IPACL_RULE_DST_PORT_GROUP;
    b.src_ip_group = lan;
    b.dst_port_group = web;
    ASSERT_EQ(IPACL_AddRule(lr, id, 10, &b), 0);
    // Adding the rule took one reference on each group, and that makes the pool refuse to delete
    // the list.
    EXPECT_EQ(lan->ref_count.load(), 1);
    EXPECT_EQ(web->ref_count.load(), 1);
    EXPECT_EQ(AddressPool_DelList(ips, "lan"), RC_REF_NOT_ZERO);

    IPAclKey k = Key(31, "192.168.3.4", "1.1.1.1", 1000, 80, 6);
    EXPECT_EQ(IPACL_Match(lr, id, &k), ACL_PERMIT);
    k = Key(31, "192.169.3.4", "1.1.1.1", 1000, 80, 6);
    EXPECT_EQ(IPACL_Match(lr, id, &k), ACL_UNDEF);
    k = Key(31, "192.168.3.4", "1.1.1.1", 1000, 81, 6);
    EXPECT_EQ(IPACL_Match(lr, id, &k), ACL_UNDEF);
    // The destination-group side is the destination address's test.
    k = Key(1 | 8, "192.168.3.4", "0.0.0.0", 0, 80, 0);
    // Only the source address and destination port are marked as given, which are the two values
    // this rule looks at.
    EXPECT_EQ(IPACL_Match(lr, id, &k), ACL_PERMIT);

    // An update moves the references to the new body's groups.
    IPAclRuleBody plain = Body(ACL_DENY);
    ASSERT_EQ(IPACL_UpdateRule(lr, id, 10, &plain), 0);
    EXPECT_EQ(lan->ref_count.load(), 0);
    EXPECT_EQ(web->ref_count.load(), 0);
    // Going back to the body with groups takes the references again, so an update has to handle
    // both the old and the new body.
    ASSERT_EQ(IPACL_UpdateRule(lr, id, 10, &b), 0);
    EXPECT_EQ(lan->ref_count.load(), 1);

    IPACL_DelRule(lr, id, 10);
    EXPECT_EQ(lan->ref_count.load(), 0);
    EXPECT_EQ(web->ref_count.load(), 0);

    // Freeing a list (delete, replace, clear) releases its rules' groups.
    ASSERT_EQ(IPACL_AddRule(lr, id, 10, &b), 0);
    // The new list is not yet registered, but its rule already holds its own reference, which
    // gives two on "lan". Replacing frees the old list's rule and leaves one; deleting the list
    // leaves none, and only then does the pool let "lan" go.
    ListRuleEntry *fresh = IPACL_NewList(lr, "mirvak.input");
    ASSERT_EQ(IPACL_AddRuleToList(lr, fresh, 10, &b), 0);
    EXPECT_EQ(lan->ref_count.load(), 2);
    ASSERT_EQ(IPACL_ReplaceList(lr, id, fresh), 0);
    EXPECT_EQ(lan->ref_count.load(), 1);
    IPACL_DelList(lr, id);
    EXPECT_EQ(lan->ref_count.load(), 0);
    EXPECT_EQ(AddressPool_DelList(ips, "lan"), 0);
}

TEST_F(IpAclTest, UpdateKeepsIdAndHitsAndRefusals)
{
    IPAclRuleBody b = Body(ACL_DENY);
    ASSERT_EQ(IPACL_AddRule(lr, id, 10, &b), 0);
    ASSERT_EQ(IPACL_AddRule(lr, id, 30, &b), 0);
    IPAclKey k = Key(31, "1.1.1.1", "1.1.1.1", 1, 1, 6);
    IPACL_Match(lr, id, &k);
    IPACL_Match(lr, id, &k);
    // Kept only for comparing addresses. The update puts a new rule object in place of this one,
    // so a pointer fetched earlier must not be read afterwards.
    IPAclRule *before = IPACL_FindRule(lr, id, 10);
    IPAclRuleBody p = Body(ACL_PERMIT);
    std::strcpy(p.info, "now permit");
    ASSERT_EQ(IPACL_UpdateRule(lr, id, 10, &p), 0);
    IPAclRule *after = IPACL_FindRule(lr, id, 10);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->hits.load(), 2u);
    EXPECT_STREQ(after->body.info, "now permit");
    // 0xFFFFFFFF asks for the first rule; any other value asks for the one after it.
    EXPECT_EQ(IPACL_NextRuleID(lr, id, 0xFFFFFFFFu), 10u);
    EXPECT_EQ(IPACL_NextRuleID(lr, id, 10), 30u);
    EXPECT_EQ(IPACL_GetLastRuleID(lr, id), 30u);
    EXPECT_EQ(IPACL_Match(lr, id, &k), ACL_PERMIT);

    // A missing rule and a missing list give the same code on update, while adding to a missing
    // list gives a different one. Rule id 0 is refused on add.
    EXPECT_EQ(IPACL_UpdateRule(lr, id, 11, &p), RC_NOT_FOUND);
    EXPECT_EQ(IPACL_UpdateRule(lr, 5, 10, &p), RC_NOT_FOUND);
    EXPECT_EQ(IPACL_AddRule(lr, 5, 1, &p), RC_NO_SUCH);
    EXPECT_EQ(IPACL_AddRule(lr, id, 0, &p), RC_BAD_PARAMS);
    EXPECT_EQ(ListRule_GetRuleCount(lr, id), 2u);

    // The walk stops when its callback says so.
    int seen = 0;
    // Returning 0 ends the walk. The list holds rules 10 and 30, so a walk that ignored the result
    // would count 2.
    IPACL_WalkRules(
        lr, id,
        [](uint32_t, IPAclRule *, void *u) {
            ++*static_cast<int *>(u);
            return 0;
        },
        &seen);
    EXPECT_EQ(seen, 1);
}

}  // namespace
