/*
 * Tests a trie on its own and then domain groups, whose members match the end of a name. The trie
 * test goes through the lookup modes, merging, removal and the destroy callback on a small set of
 * keys. The group tests use a fixture with one group, asking it about names and walking its ring
 * of member texts, so that what matches and what is stored are checked apart. A random run
 * compares the group with a simple suffix search, and the rest covers file loading and references.
 */
#include "acl/domain_group_utl.h"

#include "acl/trie_utl.h"
#include "common/temp_dir.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Takes the length from the terminator, so it suits text keys; the raw byte keys below pass their
// length themselves.
TrieNode *Look(Trie *t, const char *key, uint32_t mode) { return Trie_Lookup(t, key, std::strlen(key), mode); }

TEST(Trie, ModesOverPrefixes)
{
    // Of the two types used here, the simple one cannot be created.
    EXPECT_EQ(Trie_Create(TRIE_TYPE_SIMPLE), nullptr);
    Trie *t = Trie_Create(TRIE_TYPE_4BITS);
    ASSERT_NE(t, nullptr);
    TrieNode *ab = Trie_Insert(t, "ab", 2, 0, 1);
    TrieNode *abcd = Trie_Insert(t, "abcd", 4, TRIE_FLAG_WILDCARD, 2);
    TrieNode *ex = Trie_Insert(t, "ex", 2, 0, 3);
    ASSERT_TRUE(ab && abcd && ex);
    // An empty key is refused, so no value can sit at the root.
    EXPECT_EQ(Trie_Insert(t, "", 0, 0, 1), nullptr);

    // Prefix mode returns the longest stored key that begins the query: "abcde" gives abcd, "abc"
    // falls back to ab. Wildcard mode passes over nodes without the flag, so "abc" finds nothing
    // although ab is there. Label mode wants a dot after the stored key, which "ex.y" has and
    // "exy" lacks.
    struct Case {
        const char *key;
        uint32_t mode;
        TrieNode *want;
    } cases[] = {
        {"abcde", TRIE_MODE_PREFIX, abcd},    {"abc", TRIE_MODE_PREFIX, ab},     {"a", TRIE_MODE_PREFIX, nullptr},
        {"ab", TRIE_MODE_EXACT, ab},          {"abc", TRIE_MODE_EXACT, nullptr}, {"abcde", TRIE_MODE_WILDCARD, abcd},
        {"abc", TRIE_MODE_WILDCARD, nullptr}, {"ex.y", TRIE_MODE_LABEL, ex},     {"exy", TRIE_MODE_LABEL, nullptr},
        {"", TRIE_MODE_PREFIX, nullptr},
    };
    for (const Case &c : cases) EXPECT_EQ(Look(t, c.key, c.mode), c.want) << c.key << " mode " << c.mode;

    // Bytes that differ only in one half reach different nodes.
    const uint8_t k1[] = {0x12}, k2[] = {0x21}, k3[] = {0x13};
    ASSERT_NE(Trie_Insert(t, k1, 1, 0, 9), nullptr);
    EXPECT_EQ(Trie_Lookup(t, k2, 1, TRIE_MODE_EXACT), nullptr);
    EXPECT_EQ(Trie_Lookup(t, k3, 1, TRIE_MODE_EXACT), nullptr);

    // The merge sees the old value; removal clears value and flags.
    TrieNode *n = Trie_InsertMerge(
        t, "ab", 2, 0, [](uint32_t o, uint32_t v) { return o + v; }, 5);
    EXPECT_EQ(n, ab);
    EXPECT_EQ(ab->value.load(), 6u);
    EXPECT_EQ(Trie_Remove(t, "ab", 2), 6u);
    EXPECT_EQ(ab->flags.load(), 0u);
    EXPECT_EQ(Look(t, "abc", TRIE_MODE_PREFIX), nullptr);
    // Removing an absent key returns 0.
    EXPECT_EQ(Trie_Remove(t, "zz", 2), 0u);
    // Static so that the lambda can reach it without a capture and still serve as a plain
    // function; set to 0 separately because it keeps its value if the test runs again.
    static int destroyed;
    destroyed = 0;
    Trie_Destroy(t, [](uint32_t) { destroyed++; });
    // ab was removed before, so its value is not handed to the callback.
    EXPECT_EQ(destroyed, 3);  // abcd, ex and 0x12
}

class DomainGroupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lr = DomainGroup_Create(nullptr);
        ASSERT_NE(lr, nullptr);
        ASSERT_EQ(DomainGroup_AddList(lr, "g"), 0);
        g = DomainGroup_FindList(lr, "g");
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override { DomainGroup_Destroy(lr); }
    bool In(const char *q) { return DomainGroup_Match(g, q) == 1; }
    std::vector<std::string> Members()
    {
        std::vector<std::string> out;
        // The cast relies on the ring node lying at the start of each member. The texts come out
        // in ring order, which the tests compare as the order of adding.
        for (ListRuleNode *n = RuleRing_Next(&g->rules, nullptr); n; n = RuleRing_Next(&g->rules, n))
            out.emplace_back(reinterpret_cast<DomainGroupMember *>(n)->domain);
        return out;
    }

    ListRule *lr = nullptr;
    ListRuleEntry *g = nullptr;
};

TEST_F(DomainGroupTest, SuffixAndWildcardMembers)
{
    ASSERT_EQ(DomainGroup_AddDomain(g, "example.com"), 0);
    ASSERT_EQ(DomainGroup_AddDomain(g, "*.test.org"), 0);
    // A star is special just at the start of a member. In a query it is an ordinary byte, so
    // "*.test.org" matches because it ends with ".test.org", and "example.com*" fails because of
    // its last byte.
    struct Case {
        const char *query;
        bool in;
    } cases[] = {
        {"example.com", true},
        {"host1.example.com", true},
        {"myexample.com", true},
        {"badexample.com", true},
        {"example.co", false},
        {"EXAMPLE.COM", false},
        {"test.org", false},
        {"a.test.org", true},
        {"*.test.org", true},
        {"*", false},
        {"", false},
        {"x*example.com", true},
        {"example.com*", false},
    };
    for (const Case &c : cases) EXPECT_EQ(In(c.query), c.in) << c.query;
    EXPECT_NE(DomainGroup_FindDomain(g, "*.test.org"), nullptr);
    // The search compares the member text as it was added, star included, not the suffix it stands
    // for.
    EXPECT_EQ(DomainGroup_FindDomain(g, "test.org"), nullptr);
}

TEST_F(DomainGroupTest, RefusedTextsAndDuplicates)
{
    std::string long256(256, 'a'), long255(255, 'a');
    // The limit is 255 characters. A star anywhere but first is refused, which also rules out
    // "**". "*" and the empty text leave no suffix to store and get a different code. A repeated
    // text succeeds but is kept once.
    struct Case {
        std::string text;
        int rc;
    } cases[] = {
        {"ex*ample.com", -13}, {"example.com*", -13}, {"**", -13},        {long256, -13}, {"*", -10}, {"", -10},
        {long255, 0},          {"example.com", 0},    {"example.com", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(DomainGroup_AddDomain(g, c.text.c_str()), c.rc) << c.text.size();
    EXPECT_EQ(Members(), (std::vector<std::string>{long255, "example.com"}));
    // A query may be longer than the longest member: this one has 256 characters and still ends
    // with it.
    EXPECT_TRUE(In(("x" + long255).c_str()));
}

// a.com and *a.com give one key: each member holds it, so it stays while
// either is a member.
TEST_F(DomainGroupTest, SharedKeyStaysUntilItsLastMemberGoes)
{
    ASSERT_EQ(DomainGroup_AddDomain(g, "a.com"), 0);
    ASSERT_EQ(DomainGroup_AddDomain(g, "*a.com"), 0);
    ASSERT_EQ(DomainGroup_DelDomain(g, "a.com"), 0);
    EXPECT_TRUE(In("a.com"));
    EXPECT_TRUE(In("xa.com"));
    // The second round deletes in the other order, so neither spelling is the sole owner of the
    // key.
    ASSERT_EQ(DomainGroup_AddDomain(g, "a.com"), 0);
    ASSERT_EQ(DomainGroup_DelDomain(g, "*a.com"), 0);
    EXPECT_TRUE(In("a.com"));
    ASSERT_EQ(DomainGroup_DelDomain(g, "a.com"), 0);
    EXPECT_FALSE(In("a.com"));
    // Deleting a text that is no longer a member still reports success.
    EXPECT_EQ(DomainGroup_DelDomain(g, "a.com"), 0);
    EXPECT_TRUE(Members().empty());
}

// Random adds and deletes against a set of member texts.
TEST_F(DomainGroupTest, ModelCheck)
{
    // Holds pairs with a common key, such as "com" and "*com", along with suffixes nested in one
    // another, so deletes often hit a key that another member still needs.
    const char *pool[] = {"a.com", "*a.com", "*.a.com", "b.a.com", "ba.com", "com", "*com", "x.org", "*.org"};
    std::set<std::string> model;
    std::mt19937 rng(3);
    const char *queries[] = {"a.com", "xa.com", "x.a.com", "b.a.com", "com", "zcom", "x.org", "y.org", "org"};
    for (int step = 0; step < 2000; step++) {
        const char *text = pool[rng() % std::size(pool)];
        if (rng() % 2) {
            ASSERT_EQ(DomainGroup_AddDomain(g, text), 0);
            model.insert(text);
        } else {
            // The text may be absent; the delete then succeeds and the erase does nothing, so both
            // sides stay level.
            ASSERT_EQ(DomainGroup_DelDomain(g, text), 0);
            model.erase(text);
        }
        for (const char *q : queries) {
            std::string query = q;
            bool want = false;
            for (const std::string &m : model) {
                // Dropping the leading star leaves the suffix to compare: "*.a.com" becomes
                // ".a.com", which the query "x.a.com" holds from position 1 on. The sizes are
                // compared first because the unsigned subtraction would wrap for a shorter query.
                std::string pat = m[0] == '*' ? m.substr(1) : m;
                want = want ||
                       (query.size() >= pat.size() && query.compare(query.size() - pat.size(), pat.size(), pat) == 0);
            }
            ASSERT_EQ(In(q), want) << "step " << step << " query " << q;
        }
    }
}

TEST_F(DomainGroupTest, LoadFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("crlf", "a.com\r\n\r\nb.org\r\n");
    EXPECT_EQ(DomainGroup_LoadCfgFromFile(g, path.c_str()), 0);
    // Neither the carriage returns nor the empty line end up in a member.
    EXPECT_EQ(Members(), (std::vector<std::string>{"a.com", "b.org"}));
    EXPECT_TRUE(In("x.a.com"));
    EXPECT_TRUE(In("b.org"));

    // A line over 511 characters is skipped; the first failure ends the load.
    path = dir.Write("mixed", std::string(600, 'z') + "\nc.net\nbad*name\nd.net");
    EXPECT_EQ(DomainGroup_LoadCfgFromFile(g, path.c_str()), RC_BAD_PARAMS);
    // The members of the first file are still there, since a load adds to the group. d.net is
    // missing because it follows the refused name.
    EXPECT_EQ(Members(), (std::vector<std::string>{"a.com", "b.org", "c.net"}));

    // The last line needs no line end to be loaded.
    path = dir.Write("last", "e.net");
    EXPECT_EQ(DomainGroup_LoadCfgFromFile(g, path.c_str()), 0);
    EXPECT_TRUE(In("e.net"));

    EXPECT_EQ(DomainGroup_LoadCfgFromFile(g, dir.File("none").c_str()), RC_NO_SUCH);
    EXPECT_EQ(DomainGroup_LoadCfgFromFile(g, dir.path().c_str()), RC_NO_SUCH);
    // Root can open the file despite its mode, so the check is skipped there.
    if (geteuid() != 0) {
        std::string locked = dir.Write("locked", "f.net\n");
        chmod(locked.c_str(), 0);
        EXPECT_EQ(DomainGroup_LoadCfgFromFile(g, locked.c_str()), RC_CANNOT_OPEN);
    }
}

TEST_F(DomainGroupTest, ReferencedGroupIsKept)
{
    ASSERT_EQ(DomainGroup_AddDomain(g, "a.com"), 0);
    // Takes the reference by hand, as a rule would, so the refusal is tested without any ACL.
    g->ref_count.fetch_add(1);
    EXPECT_EQ(DomainGroup_DelList(lr, "g"), RC_REF_NOT_ZERO);
    EXPECT_TRUE(In("a.com"));
    g->ref_count.fetch_sub(1);
    // With the count back at zero the group goes, and g must not be used from here on.
    EXPECT_EQ(DomainGroup_DelList(lr, "g"), 0);
    EXPECT_EQ(DomainGroup_FindList(lr, "g"), nullptr);
    EXPECT_EQ(DomainGroup_DelList(lr, "g"), 0);
}

}  // namespace
