/*
 * Exercises the container that keeps numbered lists, each with a ring of rules sorted by rule id.
 * The rules are allocated by the test and embed the container's node; the container links them and
 * hands them back through a free callback, whose calls the tests can record. List ids are reused
 * from the lowest free one, except that an id still referenced is withheld until its last release.
 * The later tests check that unlinking and replacing leave a concurrent reader's path intact, and
 * that the container works with the deferred-free engine.
 */
#include "acl/list_rule.h"

#include "base/err_utl.h"
#include "framework/rcu_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The node has to stay the first member: the callbacks get a node pointer and cast it straight to
// the whole rule.
struct TestRule {
    ListRuleNode node;
    int tag;
};

// Collects the tags in the order the rules are freed.
struct FreeLog {
    std::vector<int> tags;
};

// The rules come from new in NewRule, so they must be released here with delete and not with the
// container's allocator. A null user pointer means free without recording.
void FreeRule(ListRuleNode *n, void *user)
{
    auto *r = reinterpret_cast<TestRule *>(n);
    if (user) static_cast<FreeLog *>(user)->tags.push_back(r->tag);
    delete r;
}

// The tag identifies a rule even after a move or a renumbering has changed its id.
TestRule *NewRule(int tag)
{
    auto *r = new TestRule{};
    r->tag = tag;
    return r;
}

// Passing null to RuleRing_Next starts at the first rule, and a null result ends the loop. The
// list must exist, because the entry is used unchecked.
std::vector<uint32_t> Ids(ListRule *lr, uint32_t id)
{
    std::vector<uint32_t> out;
    ListRuleEntry *e = ListRule_GetList(lr, id);
    for (ListRuleNode *n = RuleRing_Next(&e->rules, nullptr); n; n = RuleRing_Next(&e->rules, n))
        out.push_back(n->id.load());
    return out;
}

// Reads the same order as Ids but reports which rule stands at each place, so a swap between equal
// or renumbered ids shows up.
std::vector<int> Tags(ListRule *lr, uint32_t id)
{
    std::vector<int> out;
    ListRuleEntry *e = ListRule_GetList(lr, id);
    for (ListRuleNode *n = RuleRing_Next(&e->rules, nullptr); n; n = RuleRing_Next(&e->rules, n))
        out.push_back(reinterpret_cast<TestRule *>(n)->tag);
    return out;
}

class ListRuleTest : public ::testing::Test {
protected:
    void SetUp() override { lr = ListRule_Create(nullptr); }
    // Rules still linked when a test ends are freed through the callback; a test that takes a node
    // out must free it itself.
    void TearDown() override { ListRule_Destroy(lr, FreeRule, nullptr); }

    // Tags follow the order of the arguments and not the sorted order: for {20, 10, 30, 20} the
    // rule with id 10 carries tag 1.
    uint32_t ListWithRules(const char *name, std::initializer_list<uint32_t> ids)
    {
        uint32_t id = ListRule_AddList(lr, name, 0);
        int tag = 0;
        for (uint32_t rid : ids) EXPECT_EQ(ListRule_AddRule(lr, id, rid, &NewRule(tag++)->node), 0);
        return id;
    }

    ListRule *lr = nullptr;
};

TEST_F(ListRuleTest, IdsAreLowestFreeAndReused)
{
    ASSERT_NE(lr, nullptr);
    EXPECT_EQ(ListRule_AddList(lr, "a", 0), 1u);
    EXPECT_EQ(ListRule_AddList(lr, "b", 0), 2u);
    // Id 1 becomes free while 2 is in use, so the next list fills the hole and the one after it
    // gets 3.
    ListRule_DelList(lr, 1, FreeRule, nullptr);
    EXPECT_EQ(ListRule_GetList(lr, 1), nullptr);
    EXPECT_EQ(ListRule_AddList(lr, "c", 0), 1u);
    EXPECT_EQ(ListRule_AddList(lr, "d", 0), 3u);
    EXPECT_STREQ(ListRule_GetList(lr, 1)->name, "c");
    EXPECT_EQ(ListRule_GetList(lr, 1)->list_id, 1u);

    // Past the first slot table: ids keep counting up and a hole is refilled.
    for (uint32_t i = 4; i <= 40; i++) EXPECT_EQ(ListRule_AddList(lr, "x", 0), i);
    ListRule_DelList(lr, 17, FreeRule, nullptr);
    EXPECT_EQ(ListRule_AddList(lr, "y", 0), 17u);
    // Asking for the id after 0 gives the first list, and a result of 0 means there are no more.
    // This works because 0 is not used as a list id.
    EXPECT_EQ(ListRule_NextListID(lr, 0), 1u);
    EXPECT_EQ(ListRule_NextListID(lr, 39), 40u);
    EXPECT_EQ(ListRule_NextListID(lr, 40), 0u);

    ListRule_Clear(lr, FreeRule, nullptr);
    EXPECT_EQ(ListRule_NextListID(lr, 0), 0u);
    EXPECT_EQ(ListRule_AddList(lr, "z", 0), 1u);
}

TEST_F(ListRuleTest, NewListDefaultsAndTruncatedTexts)
{
    // The last argument is the size of the payload that follows the entry, here 4 bytes, which
    // start out as zero. The name keeps 15 characters.
    uint32_t id = ListRule_AddList(lr, "a-name-longer-than-15", 4);
    ListRuleEntry *e = ListRule_GetList(lr, id);
    EXPECT_STREQ(e->name, "a-name-longer-t");
    EXPECT_EQ(ListRule_GetDefaultAction(lr, id), 0u);
    EXPECT_EQ(ListRule_GetWorkMode(lr, id), 0u);
    EXPECT_EQ(RuleRing_Count(&e->rules), 0u);
    uint32_t payload;
    // Copied out byte by byte, so the check does not depend on how the payload is aligned.
    std::memcpy(&payload, ListRule_GetPayload(e), 4);
    EXPECT_EQ(payload, 0u);
    EXPECT_EQ(ListRule_SetDescription(lr, id, std::string(40, 'd').c_str()), 0);
    EXPECT_EQ(std::string(ListRule_GetDescription(lr, id)), std::string(31, 'd'));
    // 6 is binary 110; the low two bits are 10, so the stored action is 2.
    EXPECT_EQ(ListRule_SetDefaultAction(lr, id, 6), 0);  // low two bits
    EXPECT_EQ(ListRule_SetWorkMode(lr, id, 2), 0);
    EXPECT_EQ(ListRule_GetDefaultAction(lr, id), 2u);
    EXPECT_EQ(ListRule_GetWorkMode(lr, id), 2u);
    ListRule_CountDefaultHit(e);
    EXPECT_EQ(ListRule_GetDefaultHits(lr, id), 1u);
}

TEST_F(ListRuleTest, ValueNames)
{
    const struct {
        uint32_t v;
        // The value 3 fits in the two bits kept for the field but names nothing, so it must give
        // "unknown" and not run past the name table.
        const char *action, *mode;
    } cases[] = {{0, "undef", "normal"}, {1, "deny", "bypass"}, {2, "permit", "watch"}, {3, "unknown", "unknown"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(ListRule_ActionName(c.v), c.action);
        EXPECT_STREQ(ListRule_WorkModeName(c.v), c.mode);
    }
}

// Calls that change something report an error for a list id that does not exist, while the getters
// return a neutral value: zero, null or an empty string.
TEST_F(ListRuleTest, UnknownIdResults)
{
    ListRuleEntry *fresh = ListRule_NewList(lr, "n", 0);
    // Starts from an empty error record, so the file and function checked next come from the
    // failed replace.
    ERR_Clear();
    EXPECT_EQ(ListRule_ReplaceList(lr, 9, FreeRule, nullptr, fresh), RC_NOT_FOUND);
    EXPECT_STREQ(ERR_GetFile(), "list_rule.c");
    EXPECT_STREQ(ERR_GetRecord()->function, "ListRule_ReplaceList");
    // A failed replace does not take over the new list, so the caller still has to free it.
    ListRule_FreeList(lr, fresh, nullptr, nullptr);
    EXPECT_EQ(ListRule_Ref(lr, 9), RC_NOT_FOUND);
    EXPECT_EQ(ListRule_UnRef(lr, 9), RC_NOT_FOUND);
    EXPECT_EQ(ListRule_MoveRule(lr, 9, 1, 2), RC_NOT_FOUND);
    EXPECT_EQ(ListRule_RebaseRuleID(lr, 9, 5), RC_NOT_FOUND);
    EXPECT_EQ(ListRule_SetDescription(lr, 9, "x"), RC_NO_SUCH);
    EXPECT_STREQ(ERR_GetRecord()->function, "ListRule_SetDescription");
    EXPECT_EQ(ListRule_SetDefaultAction(lr, 9, 1), RC_NO_SUCH);
    EXPECT_EQ(ListRule_SetWorkMode(lr, 9, 1), RC_NO_SUCH);
    // This node is on the stack, which works only because each add below fails. Had one succeeded,
    // the teardown would call delete on it.
    TestRule r{};
    EXPECT_EQ(ListRule_AddRule(lr, 9, 1, &r.node), RC_NO_SUCH);
    EXPECT_EQ(ListRule_AddRule(lr, 0, 1, &r.node), RC_NO_SUCH);
    EXPECT_EQ(ListRule_GetList(lr, 0), nullptr);
    EXPECT_EQ(ListRule_GetRefCount(lr, 9), 0);
    EXPECT_STREQ(ListRule_GetDescription(lr, 9), "");
    EXPECT_EQ(ListRule_GetDefaultAction(lr, 9), 0u);
    EXPECT_EQ(ListRule_GetDefaultHits(lr, 9), 0u);
    EXPECT_EQ(ListRule_GetRuleCount(lr, 9), 0u);
    EXPECT_EQ(ListRule_GetLastRule(lr, 9), nullptr);
    EXPECT_EQ(ListRule_TakeRule(lr, 9, 1), nullptr);
    EXPECT_EQ(ListRule_NextRule(lr, 9, 0xFFFFFFFFu), nullptr);
    ListRule_DelList(lr, 9, FreeRule, nullptr);  // nothing
    uint32_t id = ListRule_AddList(lr, "l", 0);
    // Rule id 0 is refused on insertion even though the list exists.
    EXPECT_EQ(ListRule_InsertRule(ListRule_GetList(lr, id), 0, &r.node), RC_BAD_PARAMS);
    EXPECT_EQ(ListRule_GetRuleCount(lr, id), 0u);
}

TEST_F(ListRuleTest, InsertKeepsIdOrderAndEqualIdsGoAfter)
{
    uint32_t id = ListWithRules("l", {20, 10, 30, 20});
    EXPECT_EQ(Ids(lr, id), (std::vector<uint32_t>{10, 20, 20, 30}));
    EXPECT_EQ(Tags(lr, id), (std::vector<int>{1, 0, 3, 2}));  // the second 20 after the first
    EXPECT_EQ(ListRule_GetRuleCount(lr, id), 4u);
    EXPECT_EQ(ListRule_GetLastRule(lr, id)->id.load(), 30u);
    // 0xFFFFFFFF stands for the position before the first rule; after the last one the result is
    // null.
    EXPECT_EQ(ListRule_NextRule(lr, id, 0xFFFFFFFFu)->id.load(), 10u);
    EXPECT_EQ(ListRule_NextRule(lr, id, 10)->id.load(), 20u);
    EXPECT_EQ(ListRule_NextRule(lr, id, 30), nullptr);
    // With two rules numbered 20, the lookup returns the one inserted first.
    EXPECT_EQ(reinterpret_cast<TestRule *>(ListRule_FindRule(lr, id, 20))->tag, 0);
    EXPECT_EQ(ListRule_FindRule(lr, id, 15), nullptr);

    // Taking removes just one of the two equal ids and passes ownership to the caller. The cleared
    // ring pointer marks the node as no longer linked.
    ListRuleNode *t = ListRule_TakeRule(lr, id, 20);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ring, nullptr);
    EXPECT_EQ(reinterpret_cast<TestRule *>(t)->tag, 0);
    FreeRule(t, nullptr);
    EXPECT_EQ(Ids(lr, id), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(ListRule_GetRuleCount(lr, id), 3u);
}

TEST_F(ListRuleTest, RemovedNodeKeepsItsNextLink)
{
    uint32_t id = ListWithRules("l", {1, 2, 3});
    // Fetched before the removal, because afterwards the lookup no longer finds rule 2.
    ListRuleNode *two = ListRule_FindRule(lr, id, 2);
    ListRuleNode *three = ListRule_FindRule(lr, id, 3);
    ListRuleNode *t = ListRule_TakeRule(lr, id, 2);
    ASSERT_EQ(t, two);
    EXPECT_EQ(two->next.load(), three);  // a reader standing on it steps on
    FreeRule(t, nullptr);
}

// A matcher that found a list before it was replaced still walks every rule
// of it: freeing the old list hands the rules over without cutting links.
TEST(ListRuleReplace, ReplacedListStaysWholeForAReaderInsideIt)
{
    // Frees are only recorded here, as the deferred free waits for readers.
    static std::vector<void *> held;
    // Function pointers cannot capture, so the free hook reaches the record through a static
    // variable. Memory passed to it stays readable until the end of the test.
    AllocOps ops{[](uint32_t size, const char *, int) -> void * { return std::malloc(size); },
                 [](void *p) { held.push_back(p); }};
    ListRule *lr = ListRule_Create(&ops);
    ASSERT_NE(lr, nullptr);
    uint32_t id = ListRule_AddList(lr, "l", 0);
    for (uint32_t rid : {1u, 2u, 3u}) ASSERT_EQ(ListRule_AddRule(lr, id, rid, &NewRule(rid)->node), 0);
    // The ring head lies inside the list entry itself, so walking from it after the replace reads
    // an entry that has already been handed to the free hook.
    ListRuleNode *head = &ListRule_GetList(lr, id)->rules.head;
    std::vector<ListRuleNode *> handed;
    // The callback only stores the nodes. Deleting them here would destroy what the walk below
    // still has to visit.
    ASSERT_EQ(ListRule_ReplaceList(
                  lr, id, [](ListRuleNode *n, void *u) { static_cast<std::vector<ListRuleNode *> *>(u)->push_back(n); },
                  &handed, ListRule_NewList(lr, "l", 0)),
              0);
    std::vector<uint32_t> seen;
    // Follows the raw links as a reader would. The ring is circular, so the walk ends when it is
    // back at the head.
    for (ListRuleNode *n = head->next.load(); n != head; n = n->next.load()) seen.push_back(n->id.load());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(handed.size(), 3u);
    for (ListRuleNode *n : handed) {
        // Each node has been marked as unlinked through its ring pointer while its next link was
        // left in place.
        EXPECT_EQ(n->ring, nullptr);
        FreeRule(n, nullptr);
    }
    // Destroying comes first because it still uses memory that is in the record and adds more to
    // it.
    ListRule_Destroy(lr, FreeRule, nullptr);
    for (void *p : held) std::free(p);
    held.clear();
}

TEST_F(ListRuleTest, RebaseTable)
{
    // Ids become multiples of the step while the order stays the same. A step of 0 selects 5 here,
    // so 3, 7, 100 become 5, 10, 15.
    const struct {
        uint32_t step;
        std::vector<uint32_t> want;
    } cases[] = {{0, {5, 10, 15}}, {10, {10, 20, 30}}, {1, {1, 2, 3}}};
    for (const auto &c : cases) {
        uint32_t id = ListWithRules("l", {3, 7, 100});
        EXPECT_EQ(ListRule_RebaseRuleID(lr, id, c.step), 0);
        EXPECT_EQ(Ids(lr, id), c.want) << "step " << c.step;
        EXPECT_EQ(Tags(lr, id), (std::vector<int>{0, 1, 2}));
        ListRule_DelList(lr, id, FreeRule, nullptr);
    }
    RuleRing ring;
    RuleRing_Init(&ring);
    // Both nodes are on the stack, so the ring has to be cleared without a free callback.
    TestRule a{}, b{};
    RuleRing_Insert(&ring, 4, &a.node);
    RuleRing_Insert(&ring, 9, &b.node);
    // The default of 5 belongs to the list-level call; used directly with 0, the ring numbers
    // upward from 0, turning 4 and 9 into 0 and 1.
    RuleRing_Renumber(&ring, 0);
    EXPECT_EQ(a.node.id.load(), 0u);
    EXPECT_EQ(b.node.id.load(), 1u);
    RuleRing_Clear(&ring, nullptr, nullptr);
    EXPECT_EQ(RuleRing_Count(&ring), 0u);
    EXPECT_EQ(a.node.ring, nullptr);
}

TEST_F(ListRuleTest, MoveTable)
{
    // A move changes the id and also relinks the rule at its sorted place: 5 to 50 puts it last, 5
    // to 3 leaves it in the middle. Unlike an insert, a move accepts 0 as the target. Rule 6 does
    // not exist, so the last row fails and changes nothing.
    const struct {
        uint32_t from, to;
        int rc;
        std::vector<uint32_t> want;
    } cases[] = {
        {5, 50, 0, {1, 9, 50}}, {5, 3, 0, {1, 3, 9}},   {1, 100, 0, {5, 9, 100}},
        {9, 0, 0, {0, 1, 5}},   {6, 7, -20, {1, 5, 9}},
    };
    for (const auto &c : cases) {
        uint32_t id = ListWithRules("l", {1, 5, 9});
        EXPECT_EQ(ListRule_MoveRule(lr, id, c.from, c.to), c.rc);
        EXPECT_EQ(Ids(lr, id), c.want) << c.from << " -> " << c.to;
        // The rule is taken out and put back, and the count must come out the same.
        EXPECT_EQ(ListRule_GetRuleCount(lr, id), 3u);
        ListRule_DelList(lr, id, FreeRule, nullptr);
    }
    // Into an otherwise empty ring.
    uint32_t id = ListWithRules("l", {4});
    // The only rule is unlinked first, so it is inserted into a ring that has just become empty.
    EXPECT_EQ(ListRule_MoveRule(lr, id, 4, 2), 0);
    EXPECT_EQ(Ids(lr, id), (std::vector<uint32_t>{2}));
}

TEST_F(ListRuleTest, ReplaceCarriesCountActionModeOver)
{
    // A neighbouring list, checked at the end to show that the replace touched only its own slot.
    uint32_t keep = ListWithRules("first", {1});
    uint32_t id = ListWithRules("acl", {1, 2});
    // References are held by list id, so they must survive a change of the entry behind that id.
    ASSERT_EQ(ListRule_Ref(lr, id), 0);
    ASSERT_EQ(ListRule_Ref(lr, id), 0);
    ListRule_SetDefaultAction(lr, id, ACL_PERMIT);
    ListRule_SetWorkMode(lr, id, ACL_MODE_WATCH);
    ListRule_SetDescription(lr, id, "old text");
    ListRule_CountDefaultHit(ListRule_GetList(lr, id));

    ListRuleEntry *fresh = ListRule_NewList(lr, "acl", 0);
    TestRule *r = NewRule(7);
    // The new list is filled before it is registered; readers that look it up by id therefore see
    // it complete.
    ListRule_InsertRule(fresh, 30, &r->node);
    FreeLog log;
    ASSERT_EQ(ListRule_ReplaceList(lr, id, FreeRule, &log, fresh), 0);
    EXPECT_EQ(log.tags, (std::vector<int>{0, 1}));
    // The slot now holds the very entry that was passed in, so the container owns it from here on.
    EXPECT_EQ(ListRule_GetList(lr, id), fresh);
    EXPECT_EQ(fresh->list_id, id);
    EXPECT_EQ(ListRule_GetRefCount(lr, id), 2);
    EXPECT_EQ(ListRule_GetDefaultAction(lr, id), uint32_t{ACL_PERMIT});
    EXPECT_EQ(ListRule_GetWorkMode(lr, id), uint32_t{ACL_MODE_WATCH});
    // The hit counter and the description are not carried over; they start fresh with the new
    // entry.
    EXPECT_EQ(ListRule_GetDefaultHits(lr, id), 0u);
    EXPECT_STREQ(ListRule_GetDescription(lr, id), "");
    EXPECT_EQ(Ids(lr, id), (std::vector<uint32_t>{30}));
    EXPECT_EQ(ListRule_FindListID(lr, "first"), keep);
    ListRule_UnRef(lr, id);
    ListRule_UnRef(lr, id);
}

TEST_F(ListRuleTest, NameLookupIsExactAndFirstInIdOrder)
{
    ListRule_AddList(lr, "inside", 0);
    ListRule_AddList(lr, "dup", 0);
    ListRule_AddList(lr, "dup", 0);
    EXPECT_EQ(ListRule_FindList(lr, "Inside"), nullptr);
    // The comparison covers the whole name and respects case: "Inside" and "du" find nothing, and
    // a failed id lookup gives 0. Of two equal names the lower id is returned.
    EXPECT_EQ(ListRule_FindListID(lr, "inside"), 1u);
    EXPECT_EQ(ListRule_FindListID(lr, "dup"), 2u);
    EXPECT_EQ(ListRule_FindListID(lr, "du"), 0u);
    // With id 2 gone, the second "dup" at id 3 becomes the answer, and the walk lists ids 1 and 3
    // in that order.
    ListRule_DelList(lr, 2, FreeRule, nullptr);
    EXPECT_EQ(ListRule_FindListID(lr, "dup"), 3u);

    std::vector<std::string> names;
    ListRule_WalkLists(
        lr, [](ListRuleEntry *e, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(e->name); }, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"inside", "dup"}));
}

TEST_F(ListRuleTest, ReferenceCountsAndAnyReferenced)
{
    uint32_t a = ListRule_AddList(lr, "a", 0);
    // This looks over the container's lists together, so a single reference is enough to turn it
    // to 1.
    EXPECT_EQ(ListRule_AnyReferenced(lr), 0);
    EXPECT_EQ(ListRule_Ref(lr, a), 0);
    EXPECT_EQ(ListRule_GetRefCount(lr, a), 1);
    EXPECT_EQ(ListRule_AnyReferenced(lr), 1);
    EXPECT_EQ(ListRule_UnRef(lr, a), 0);
    EXPECT_EQ(ListRule_AnyReferenced(lr), 0);
}

// Clear-all of a list kind deletes referenced lists too; their ids must not
// go to the next lists created while a holder still keeps them, or the
// holder would match, and later release, an unrelated list.
TEST_F(ListRuleTest, ClearedReferencedListKeepsItsIdUntilReleased)
{
    uint32_t held = ListWithRules("held", {1, 2});
    uint32_t other = ListRule_AddList(lr, "other", 0);
    ASSERT_EQ(ListRule_Ref(lr, held), 0);
    ASSERT_EQ(ListRule_Ref(lr, held), 0);

    FreeLog log;
    ListRule_Clear(lr, FreeRule, &log);
    // The rules are freed at once; it is only the id that stays reserved.
    EXPECT_EQ(log.tags.size(), 2u);
    EXPECT_EQ(ListRule_GetList(lr, held), nullptr);
    EXPECT_EQ(ListRule_FindList(lr, "held"), nullptr);
    EXPECT_EQ(ListRule_NextListID(lr, 0), 0u);

    // The cleared lists had ids 1 and 2. Id 2 had no references and is given out again, while the
    // next list has to go past 1 and gets 3.
    uint32_t n1 = ListRule_AddList(lr, "new1", 0);
    uint32_t n2 = ListRule_AddList(lr, "new2", 0);
    EXPECT_EQ(n1, other);
    EXPECT_NE(n2, held);
    // A reserved id is not a list: no new reference can be taken on it and its count reads as 0.
    EXPECT_EQ(ListRule_Ref(lr, held), RC_NOT_FOUND);
    EXPECT_EQ(ListRule_GetRefCount(lr, held), 0);

    // The code says there is no such list, yet the release still counts. One of the two references
    // is left, so the id remains withheld from "new3".
    EXPECT_EQ(ListRule_UnRef(lr, held), RC_NOT_FOUND);
    EXPECT_NE(ListRule_AddList(lr, "new3", 0), held);
    EXPECT_EQ(ListRule_UnRef(lr, held), RC_NOT_FOUND);  // the last release frees the id
    EXPECT_EQ(ListRule_AddList(lr, "new4", 0), held);
    EXPECT_EQ(ListRule_GetRefCount(lr, held), 0);
    EXPECT_EQ(ListRule_UnRef(lr, n1), 0);  // a live list's count is the caller's
    // Makes up for the unmatched release just above and brings the count back to where it was.
    ListRule_Ref(lr, n1);
}

TEST_F(ListRuleTest, DeletedReferencedListKeepsItsIdToo)
{
    uint32_t a = ListRule_AddList(lr, "a", 0);
    ListRule_Ref(lr, a);
    ListRule_DelList(lr, a, FreeRule, nullptr);
    uint32_t b = ListRule_AddList(lr, "b", 0);
    EXPECT_NE(b, a);
    // A reserved id cannot be filled by a replace either, and list b stays registered as it was.
    EXPECT_EQ(ListRule_ReplaceList(lr, a, FreeRule, nullptr, ListRule_GetList(lr, b)), RC_NOT_FOUND);
    EXPECT_EQ(ListRule_UnRef(lr, a), RC_NOT_FOUND);
    EXPECT_EQ(ListRule_AddList(lr, "c", 0), a);
}

TEST_F(ListRuleTest, DetachLeavesEntryToCaller)
{
    uint32_t a = ListWithRules("a", {1});
    // Detaching takes the entry out of its slot but keeps its rules linked. The caller owns it
    // until it is registered again, which hands it the lowest free id, here the same one.
    ListRuleEntry *e = ListRule_DetachList(lr, a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->list_id, 0u);
    EXPECT_EQ(ListRule_GetList(lr, a), nullptr);
    EXPECT_EQ(ListRule_DetachList(lr, a), nullptr);
    EXPECT_EQ(ListRule_RegisterList(lr, e), a);
    EXPECT_EQ(Ids(lr, a), (std::vector<uint32_t>{1}));
}

TEST_F(ListRuleTest, WalksStopAndVisitAll)
{
    uint32_t a = ListWithRules("a", {1, 2, 3});
    ListWithRules("b", {4});
    std::vector<uint32_t> seen;
    // A nonzero result continues the walk. The callback returns 0 at rule 2, so that rule is still
    // visited but rule 3 is not.
    RuleRing_WalkWhile(
        &ListRule_GetList(lr, a)->rules,
        [](ListRuleNode *n, void *u) {
            static_cast<std::vector<uint32_t> *>(u)->push_back(n->id.load());
            return n->id.load() < 2 ? 1 : 0;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));

    std::string trace;
    // A list's own callback runs before those of its rules, which gives "a", then 1, 2, 3, then
    // "b" and 4.
    ListRule_WalkAll(
        lr, [](ListRuleEntry *e, void *u) { *static_cast<std::string *>(u) += e->name; },
        [](ListRuleEntry *, ListRuleNode *n, void *u) { *static_cast<std::string *>(u) += std::to_string(n->id); },
        &trace);
    EXPECT_EQ(trace, "a123b4");
    // This predicate works like a comparison: 0 means found, the reverse of the walk callback
    // above.
    EXPECT_EQ(
        RuleRing_FindIf(
            &ListRule_GetList(lr, a)->rules, [](void *, ListRuleNode *n) { return n->id.load() == 2 ? 0 : 1; }, nullptr)
            ->id.load(),
        2u);
}

// The ACL collections free through the deferred-free engine: lists, rules
// and slot tables must all go through it and be gone once it has run.
TEST(ListRuleRcu, FreesThroughDeferredEngine)
{
    ListRule *lr = ListRule_Create(RCU_GetOps());
    ASSERT_NE(lr, nullptr);
    // The container keeps the engine's operations, and the defer hook must be among them for frees
    // to be postponed.
    EXPECT_NE(lr->ops.defer, nullptr);
    // Forty lists outgrow the first slot table, so replaced tables go through the engine as well
    // as lists and rules.
    for (int i = 0; i < 40; i++) {
        uint32_t id = ListRule_AddList(lr, "l", 8);
        ASSERT_NE(id, 0u);
        ListRule_AddRule(lr, id, 1, &NewRule(i)->node);
    }
    ListRule_DelList(lr, 3, FreeRule, nullptr);
    ListRule_Destroy(lr, FreeRule, nullptr);
    // Waits for the engine, so that what the delete and the destroy postponed does not outlive the
    // test.
    RCU_EngineSynchronize();
}

}  // namespace
