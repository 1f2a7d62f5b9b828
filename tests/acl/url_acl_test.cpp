/*
 * Checks URL rule lists, then the regular expression matcher that a rule can own. The list test
 * follows ownership: a rule takes over the matcher and pattern copy in its body and gives them up
 * on update or when its list is replaced or destroyed. The matcher tests go through create, add,
 * compile, match and free in that order. The last one uses an allocator with a budget to make
 * growth fail at a chosen step.
 */
#include "acl/url_acl.h"

#include "acl/re_match.h"
#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(UrlAcl, MatchIsTheDefaultActionAndListsFreeTheirRules)
{
    ListRule *lr = URLACL_Create(nullptr);
    ASSERT_NE(lr, nullptr);
    uint32_t id = URLACL_AddList(lr, "urls");
    ASSERT_EQ(id, 1u);
    UrlAclRuleBody zero{};
    ASSERT_EQ(URLACL_AddRule(lr, id, 10, &zero), 0);
    ASSERT_EQ(URLACL_AddRule(lr, id, 20, &zero), 0);
    EXPECT_EQ(URLACL_AddRule(lr, 7, 1, &zero), RC_NO_SUCH);
    EXPECT_EQ(URLACL_AddRule(lr, id, 0, &zero), RC_BAD_PARAMS);

    EXPECT_EQ(URLACL_Match(lr, id, "http://x/"), ACL_UNDEF);
    ASSERT_EQ(URLACL_SetDefaultAction(lr, id, ACL_DENY), 0);
    EXPECT_EQ(URLACL_Match(lr, id, "http://x/"), ACL_DENY);
    // An unknown list and a null context answer just like a list whose default action is not set,
    // so ACL_UNDEF alone does not tell them apart.
    EXPECT_EQ(URLACL_Match(lr, 2, nullptr), ACL_UNDEF);
    EXPECT_EQ(URLACL_Match(nullptr, id, nullptr), ACL_UNDEF);
    EXPECT_EQ(URLACL_NextRuleID(lr, id, 10), 20u);
    EXPECT_EQ(URLACL_FindRuleByText(URLACL_GetList(lr, id), ""), 10);
    EXPECT_EQ(URLACL_FindRuleByText(URLACL_GetList(lr, id), "x"), -1);

    // A rule that owns a matcher and a pattern copy gives both back when it
    // is replaced, deleted or its list goes (the sanitizer sees a leak).
    UrlAclRuleBody owned{};
    owned.kind = 1;
    std::strcpy(owned.pattern, "^/api/");
    // Seven bytes hold the six characters and the terminator.
    owned.pattern_copy = static_cast<char *>(MEM_Malloc(7, __FILE__, __LINE__));
    std::strcpy(owned.pattern_copy, "^/api/");
    owned.matcher = ReMatch_Create(nullptr);
    ASSERT_EQ(URLACL_AddRule(lr, id, 30, &owned), 0);
    EXPECT_EQ(URLACL_FindRuleByText(URLACL_GetList(lr, id), "^/api/"), 30);
    UrlAclRule *r = URLACL_FindRule(lr, id, 30);
    // This copies the pointers, not what they point to, so an update that freed the old body first
    // would leave the rule with dangling ones.
    UrlAclRuleBody again = r->body;
    URLACL_UpdateRule(r, &again);  // same owned pointers: nothing freed
    URLACL_UpdateRule(r, &zero);
    EXPECT_EQ(r->body.matcher, nullptr);
    // The update to the zero body released the first pair, and owned still holds those old
    // addresses, so both need new allocations before the next add.
    owned.pattern_copy = static_cast<char *>(MEM_Malloc(7, __FILE__, __LINE__));
    owned.matcher = ReMatch_Create(nullptr);
    ASSERT_EQ(URLACL_AddRule(lr, id, 40, &owned), 0);

    ListRuleEntry *fresh = URLACL_NewList(lr, "urls");
    ASSERT_EQ(URLACL_AddRuleToList(lr, fresh, 5, &zero), 0);
    // The new list takes over the id, and the default action carries over though it was never set
    // on fresh. Rules 10 to 40 go with the old list, which leaves a count of 1.
    ASSERT_EQ(URLACL_ReplaceList(lr, id, fresh), 0);
    EXPECT_EQ(ListRule_GetRuleCount(lr, id), 1u);
    EXPECT_EQ(URLACL_GetDefaultAction(lr, id), ACL_DENY);
    URLACL_Destroy(lr);
}

TEST(ReMatch, CompileMatchAndFree)
{
    ReMatch *m = ReMatch_Create(nullptr);
    ASSERT_NE(m, nullptr);
    // Enough patterns to grow the array more than once.
    for (uint32_t i = 0; i < 150; i++) ASSERT_EQ(ReMatch_Add(m, ("p" + std::to_string(i) + "x").c_str(), i, 0), 0);
    ASSERT_EQ(ReMatch_Add(m, "b(c+)", 500, 0), 0);
    ASSERT_EQ(ReMatch_Add(m, "([", 501, 0), 0);  // does not compile: reported, left empty
    EXPECT_EQ(m->count, 152u);
    // One slot beyond the last pattern stays free, so 152 patterns need room for 153.
    EXPECT_GE(m->capacity, 153u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ReMatch_Compile(m), 0);
    // The id printed is the array position, 151, not the caller's 501, and one bad pattern does
    // not fail the whole compile.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pcre pattern compile fail ([, id 151, compile (nil) \n");

    ReMatchResult res{};
    const char subject[] = "abccd p7x";
    res.subject = subject;
    res.subject_len = sizeof(subject) - 1;
    ASSERT_EQ(ReMatch_Match(m, nullptr, &res), 0);
    // p7x, then b(c+): the whole match and its group.
    ASSERT_EQ(res.count, 3u);
    EXPECT_EQ(res.hit[0].index, 7u);
    EXPECT_EQ(res.hit[0].start, 6u);
    EXPECT_EQ(res.hit[1].index, 150u);
    EXPECT_EQ(res.hit[1].start, 1u);
    EXPECT_EQ(res.hit[1].end, 4u);
    EXPECT_EQ(res.hit[2].start, 2u);

    // Static, because a lambda that captures nothing can still reach it.
    static uint32_t calls;
    calls = 0;
    ASSERT_EQ(
        ReMatch_Match(
            m,
            [](ReMatch *, uint32_t, uint32_t count, uint64_t lo, uint64_t hi, const ReMatchHit *, ReMatchResult *) {
                calls++;
                // The count runs on across patterns, 1 after p7x and 3 after b(c+), and the bounds
                // then span all hits: from 1, where "bcc" starts, to 9, where p7x ends.
                if (count == 3) {
                    EXPECT_EQ(lo, 1u);
                    EXPECT_EQ(hi, 9u);
                }
            },
            &res),
        0);
    EXPECT_EQ(calls, 2u);
    ReMatch_Free(m);

    ReMatchConfig stub{nullptr, REMATCH_KIND_STUB};
    ReMatch *s = ReMatch_Create(&stub);
    ASSERT_EQ(ReMatch_Add(s, "a", 1, 0), 0);
    EXPECT_EQ(ReMatch_Compile(s), 0);
    EXPECT_EQ(ReMatch_Match(s, nullptr, &res), 0);
    ReMatch_Free(s);
    ReMatch_Free(nullptr);
    ReMatchConfig other{nullptr, 7};
    ReMatch *o = ReMatch_Create(&other);
    EXPECT_EQ(ReMatch_Add(o, "a", 1, 0), -1);
    ReMatch_Free(o);
}

// An allocation that fails while the array grows leaves the matcher as it was.
TEST(ReMatch, FailedGrowthChangesNothing)
{
    static int budget;
    // Refused calls lower the budget too, so it goes negative and has to be set again before each
    // phase.
    AllocOps ops{[](uint32_t size, const char *, int) -> void * { return budget-- > 0 ? std::malloc(size) : nullptr; },
                 [](void *p) { std::free(p); }};
    budget = 100;
    ReMatchConfig cfg{&ops, REMATCH_KIND_PCRE};
    ReMatch *m = ReMatch_Create(&cfg);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 63; i++) ASSERT_EQ(ReMatch_Add(m, "a", i, 0), 0);
    ReMatchPattern *before = m->patterns;
    budget = 0;
    // With 63 patterns in 64 slots, the next add must grow the array first, and that allocation
    // fails.
    EXPECT_EQ(ReMatch_Add(m, "b", 63, 0), RC_NO_MEMORY);
    EXPECT_EQ(m->count, 63u);
    EXPECT_EQ(m->patterns, before);
    EXPECT_EQ(m->capacity, 64u);
    budget = 1;  // the array, then no copy
    EXPECT_EQ(ReMatch_Add(m, "b", 63, 0), RC_NO_MEMORY);
    EXPECT_EQ(m->count, 63u);
    // The larger array was allocated but the text copy failed, so the old array must still be in
    // place.
    EXPECT_EQ(m->patterns, before);
    budget = 100;
    EXPECT_EQ(ReMatch_Add(m, "b", 63, 0), 0);
    EXPECT_STREQ(m->patterns[63].text, "b");
    ReMatch_Free(m);
}

}  // namespace
