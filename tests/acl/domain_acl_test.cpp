/*
 * Tests rule lists that judge a key made of source address, destination port and domain. A rule is
 * filled as a body, added to a list under an id, and then met by keys; a match returns the rule's
 * action, writes its id into the key and counts a hit, while a miss returns the list's default.
 * Rules may also point at domain, address or port groups, whose reference counts must follow each
 * add, update and delete. The fixture holds one list in a rule set and a separate home for domain
 * groups.
 */
#include "acl/domain_acl.h"

#include "acl/address_pool_utl.h"
#include "acl/domain_group_utl.h"
#include "acl/port_pool_utl.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

DomainAclRuleBody Body(uint32_t action, uint32_t criteria, const char *domain = "")
{
    DomainAclRuleBody b{};
    b.action = action;
    b.criteria = criteria;
    // The body starts zeroed and the copy stops one byte short, so the text always keeps its
    // terminator; a longer one is cut.
    std::strncpy(b.domain, domain, sizeof(b.domain) - 1);
    return b;
}

DomainAclKey Key(const char *domain, uint32_t src = 0x0A000001, uint16_t port = 443)
{
    DomainAclKey k{};
    k.src_ip = src;
    k.dst_port = port;
    std::strncpy(k.domain, domain, sizeof(k.domain) - 1);
    // A marker that no rule here uses as its id: if it is still there after a match, no rule wrote
    // to the key.
    k.matched_id = 77;
    return k;
}

class DomainAclTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set = DOMAINACL_Create(nullptr);
        groups = DomainGroup_Create(nullptr);
        ASSERT_TRUE(set && groups);
        id = DOMAINACL_AddList(set, "names");
        ASSERT_EQ(id, 1u);
    }
    void TearDown() override
    {
        // Rules can hold references to groups, so the set goes first and the groups after it.
        DOMAINACL_Destroy(set);
        DomainGroup_Destroy(groups);
    }
    uint32_t Match(const char *domain, uint32_t *matched = nullptr)
    {
        DomainAclKey k = Key(domain);
        uint32_t v = DOMAINACL_Match(set, id, &k);
        if (matched) *matched = k.matched_id;
        return v;
    }

    DomainAclSet *set = nullptr;
    ListRule *groups = nullptr;
    uint32_t id = 0;
};

// The test is a byte suffix, case-sensitive, not aligned on labels.
TEST_F(DomainAclTest, SuffixTable)
{
    // "*.example.com" tests for ".example.com", which plain "example.com" does not end with. "*"
    // and the empty text both leave an empty suffix, and every name ends with that.
    struct Case {
        const char *rule;
        const char *query;
        bool match;
    } cases[] = {
        {"*.example.com", "mail.example.com", true},
        {"*.example.com", "example.com", false},
        {"example.com", "example.com", true},
        {"example.com", "host1.example.com", true},
        {"example.com", "myexample.com", true},
        {"example.com", "badexample.com", true},
        {"example.com", "example.co", false},
        {"example.com", "HOST1.EXAMPLE.COM", false},
        {"*", "anything", true},
        {"", "", true},
    };
    for (const Case &c : cases) {
        DomainAclSet *s = DOMAINACL_Create(nullptr);
        uint32_t lid = DOMAINACL_AddList(s, "t");
        DomainAclRuleBody b = Body(ACL_DENY, DOMAINACL_RULE_DOMAIN, c.rule);
        ASSERT_EQ(DOMAINACL_AddRule(s, lid, 10, &b), 0);
        // With a permitting default and a denying rule, the verdict alone tells a hit from a miss.
        ASSERT_EQ(DOMAINACL_SetDefaultAction(s, lid, ACL_PERMIT), 0);
        DomainAclKey k = Key(c.query);
        EXPECT_EQ(DOMAINACL_Match(s, lid, &k), c.match ? ACL_DENY : ACL_PERMIT) << c.rule << " / " << c.query;
        EXPECT_EQ(k.matched_id, c.match ? 10u : 77u) << c.rule << " / " << c.query;
        DOMAINACL_Destroy(s);
    }
}

TEST_F(DomainAclTest, CriteriaOrderDefaultAndCounts)
{
    // Every criterion of a rule must hold. This one needs a source that gives 0x0A000000 under the
    // mask and a port from 100 to 200, both ends included.
    DomainAclRuleBody net = Body(ACL_DENY, DOMAINACL_RULE_SRC_IP | DOMAINACL_RULE_DST_PORT);
    net.src_ip = 0x0A000000;
    net.src_mask = 0xFF000000;
    net.dst_port_low = 100;
    net.dst_port_high = 200;
    ASSERT_EQ(DOMAINACL_AddRule(set, id, 10, &net), 0);
    // Protocol alone is stored, never tested: it matches every key.
    DomainAclRuleBody proto = Body(ACL_PERMIT, DOMAINACL_RULE_PROTOCOL);
    proto.protocol = 17;
    ASSERT_EQ(DOMAINACL_AddRule(set, id, 20, &proto), 0);

    // Ports 99 and 201 fall just outside the range, and the last source is outside the network
    // though its port fits. These three go on to rule 20; the first two satisfy both rules, and
    // rule 10 answers.
    struct Case {
        uint32_t src;
        uint16_t port;
        uint32_t verdict;
        uint32_t matched;
    } cases[] = {
        {0x0A010203, 100, ACL_DENY, 10},   {0x0A010203, 200, ACL_DENY, 10},   {0x0A010203, 99, ACL_PERMIT, 20},
        {0x0A010203, 201, ACL_PERMIT, 20}, {0x0B000001, 150, ACL_PERMIT, 20},
    };
    for (const Case &c : cases) {
        DomainAclKey k = Key("x.org", c.src, c.port);
        EXPECT_EQ(DOMAINACL_Match(set, id, &k), c.verdict) << c.src << ":" << c.port;
        EXPECT_EQ(k.matched_id, c.matched);
    }
    // The five keys above split into two hits and three: a hit is counted for the rule that
    // answers, not for later ones that would match too.
    EXPECT_EQ(DOMAINACL_FindRule(set, id, 10)->hits.load(), 2u);
    EXPECT_EQ(DOMAINACL_FindRule(set, id, 20)->hits.load(), 3u);

    // No rule matches: the default, nothing counted (undef is 0).
    DOMAINACL_DelRule(set, id, 20);
    uint32_t matched = 0;
    // The key's source fits rule 10, but its port 443 does not.
    EXPECT_EQ(Match("x.org", &matched), ACL_UNDEF);
    EXPECT_EQ(matched, 77u);
    EXPECT_EQ(ListRule_GetDefaultHits(set->rules, id), 0u);
    // A null key is passed because an unknown list is answered without reading the key.
    EXPECT_EQ(DOMAINACL_Match(set, 9, nullptr), ACL_UNDEF);

    EXPECT_EQ(DOMAINACL_AddRule(set, 9, 1, &proto), RC_NO_SUCH);
    // Id 0 is refused for a rule, even on a list that exists.
    EXPECT_EQ(DOMAINACL_AddRule(set, id, 0, &proto), RC_BAD_PARAMS);
}

TEST_F(DomainAclTest, GroupsCountFromZeroToOneAndBack)
{
    ASSERT_EQ(DomainGroup_AddList(groups, "bad"), 0);
    ListRuleEntry *bad = DomainGroup_FindList(groups, "bad");
    ASSERT_EQ(DomainGroup_AddDomain(bad, "*.ads.net"), 0);
    DomainAclRuleBody b = Body(ACL_DENY, DOMAINACL_RULE_DOMAIN_GROUP);
    // Storing the pointer in the body takes no reference; adding the rule does, as the counts
    // around the add show.
    b.domain_group = bad;

    EXPECT_EQ(bad->ref_count.load(), 0);
    ASSERT_EQ(DOMAINACL_AddRule(set, id, 10, &b), 0);
    EXPECT_EQ(bad->ref_count.load(), 1);
    EXPECT_EQ(DomainGroup_DelList(groups, "bad"), RC_REF_NOT_ZERO);
    EXPECT_EQ(Match("x.ads.net"), ACL_DENY);
    // The member begins with a dot after its star, so the bare name is outside the group.
    EXPECT_EQ(Match("ads.net"), ACL_UNDEF);

    // An update swaps the rule whole: id and hits stay, the references move.
    DomainAclRuleBody text = Body(ACL_PERMIT, DOMAINACL_RULE_DOMAIN, "ads.net");
    ASSERT_EQ(DOMAINACL_UpdateRule(set, id, 10, &text), 0);
    EXPECT_EQ(bad->ref_count.load(), 0);
    // The single hit is that of x.ads.net under the old body; the lookup of ads.net missed and
    // counted nothing.
    EXPECT_EQ(DOMAINACL_FindRule(set, id, 10)->hits.load(), 1u);
    EXPECT_EQ(Match("ads.net"), ACL_PERMIT);
    // A missing rule gives another code than a missing list does.
    EXPECT_EQ(DOMAINACL_UpdateRule(set, id, 11, &text), RC_NOT_FOUND);

    // Swapping back shows that an update also takes references, not just drops them.
    ASSERT_EQ(DOMAINACL_UpdateRule(set, id, 10, &b), 0);
    EXPECT_EQ(bad->ref_count.load(), 1);
    DOMAINACL_DelRule(set, id, 10);
    EXPECT_EQ(bad->ref_count.load(), 0);
    EXPECT_EQ(DomainGroup_DelList(groups, "bad"), 0);
}

TEST_F(DomainAclTest, IpAndPortGroupsAndAKeyWithoutItsEnd)
{
    ListRule *ips = AddressPool_Create(nullptr);
    ListRule *ports = PortPool_Create(nullptr);
    ASSERT_EQ(AddressPool_AddIpList(ips, "lan"), 0);
    ASSERT_EQ(PortPool_AddList(ports, "tls"), 0);
    ListRuleEntry *lan = AddressPool_FindList(ips, "lan");
    ListRuleEntry *tls = PortPool_FindList(ports, "tls");
    ASSERT_EQ(AddressPool_AddIp(lan, 0x0A000000, 8), 0);
    ASSERT_EQ(PortPool_AddPortRange(tls, 443, 443), 0);
    // Both groups must contain the key. The three keys below try a full match, then a wrong port,
    // then a wrong source.
    DomainAclRuleBody b = Body(ACL_DENY, DOMAINACL_RULE_SRC_IP_GROUP | DOMAINACL_RULE_DST_PORT_GROUP);
    b.src_ip_group = lan;
    b.dst_port_group = tls;
    ASSERT_EQ(DOMAINACL_AddRule(set, id, 10, &b), 0);
    DomainAclKey k = Key("a", 0x0A000001, 443);
    EXPECT_EQ(DOMAINACL_Match(set, id, &k), ACL_DENY);
    k = Key("a", 0x0A000001, 80);
    EXPECT_EQ(DOMAINACL_Match(set, id, &k), ACL_UNDEF);
    k = Key("a", 0x0B000001, 443);
    EXPECT_EQ(DOMAINACL_Match(set, id, &k), ACL_UNDEF);
    // Deleting the list releases the groups of its rules without a delete for each rule.
    DOMAINACL_DelList(set, id);
    EXPECT_EQ(lan->ref_count.load(), 0);
    EXPECT_EQ(tls->ref_count.load(), 0);

    // A domain field filled to its last byte is read as its first 128.
    id = DOMAINACL_AddList(set, "n");
    DomainAclRuleBody suffix = Body(ACL_DENY, DOMAINACL_RULE_DOMAIN, "xy");
    ASSERT_EQ(DOMAINACL_AddRule(set, id, 1, &suffix), 0);
    k = Key("");
    std::memset(k.domain, 'x', sizeof(k.domain));
    // Now 127 bytes of x and a final y fill the field with no terminator. The suffix "xy" sits in
    // bytes 126 and 127, so the match succeeds only if the last byte is read too.
    k.domain[127] = 'y';
    EXPECT_EQ(DOMAINACL_Match(set, id, &k), ACL_DENY);
    // The rule that pointed into these pools went with its list above, so they can go before
    // TearDown destroys the set.
    AddressPool_Destroy(ips);
    PortPool_Destroy(ports);
}

}  // namespace
