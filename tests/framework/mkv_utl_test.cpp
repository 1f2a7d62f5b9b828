/*
 * Exercises a tree of named marks that hold child marks and text keys, both kept in linked lists
 * whose order matters. Calls by path follow names down from a starting mark: setting a key builds
 * the missing marks on the way, while a deletion answers RC_NO_SUCH for one that is absent. Names
 * are looked up by first match, so duplicates make the place of insertion visible. The checks turn
 * the lists into vectors of strings to compare that order, and end with random steps against a
 * plain model.
 */
#include "framework/mkv_utl.h"

#include "base/err_utl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns everything under the root, which is a plain member: the destructor frees the marks and keys
// added by a test, also when an ASSERT leaves it early.
struct Tree {
    MkvMark root{};
    Tree() { MKV_InitMark(&root); }
    ~Tree() { MKV_Clear(&root); }
};

// Lets a test write a path as a list of names. The MkvPath points into the vector, and the vector
// holds bare pointers, so the texts must outlive the object, and a copied Path would still point
// at the first one's vector.
struct Path {
    std::vector<const char *> names;
    MkvPath path{};
    Path(std::initializer_list<const char *> n) : names(n)
    {
        path = {static_cast<uint32_t>(names.size()), names.data()};
    }
    // Overloaded so that a Path reads like an MkvPath at the call, even a temporary such as
    // &Path{"a"}, which lives until the statement ends.
    const MkvPath *operator&() const { return &path; }
};

std::vector<std::string> MarkNames(const MkvMark *mark)
{
    std::vector<std::string> out;
    LIST_FOREACH(&mark->marks, n) out.emplace_back(LIST_ENTRY(n, MkvMark, node)->name);
    return out;
}

std::vector<std::string> KeyLines(const MkvMark *mark)
{
    std::vector<std::string> out;
    LIST_FOREACH(&mark->keys, n)
    {
        auto *k = LIST_ENTRY(n, MkvKey, node);
        out.push_back(std::string(k->name) + "=" + k->value);
    }
    return out;
}

using Names = std::vector<std::string>;

TEST(Mkv, SetKeyCreatesPathWithCopiedNames)
{
    Tree t;
    char a[] = "a", b[] = "b";
    const char *names[] = {a, b};
    MkvPath p{2, names};
    // The final argument selects the order of the key list: 0 appends, 1 inserts by name.
    ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &p, "k", "v", 0));
    a[0] = 'x';  // the tree must not point at the caller's text
    b[0] = 'y';
    MkvMark *ma = MKV_FindMark(&t.root, "a");
    ASSERT_NE(nullptr, ma);
    EXPECT_EQ(1, ma->owns);
    Path q{"a", "b"};
    const char *v = nullptr;
    ASSERT_EQ(0, MKV_GetKeyValueAsString(&t.root, &q, "k", &v));
    EXPECT_STREQ("v", v);
    EXPECT_EQ(1u, MKV_GetMarkCount(&t.root, &Path{"a"}));
}

TEST(Mkv, ReplaceKeyMovesToEndUnsortedAndKeepsPlaceSorted)
{
    Tree t;
    Path p{"s"};
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &p, k, "1", 0));
    // The new key is appended and the old one removed, so a, b, c turns into b, c, a.
    ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &p, "a", "2", 0));
    EXPECT_EQ((Names{"b=1", "c=1", "a=2"}), KeyLines(MKV_GetMark(&t.root, &p)));

    Tree s;
    for (const char *k : {"c", "a", "b"}) ASSERT_EQ(0, MKV_SetKeyValueAsString(&s.root, &p, k, "1", 1));
    // Here the new b goes in after the old b and in front of c, and removing the old one keeps the
    // place.
    ASSERT_EQ(0, MKV_SetKeyValueAsString(&s.root, &p, "b", "2", 1));
    EXPECT_EQ((Names{"a=1", "b=2", "c=1"}), KeyLines(MKV_GetMark(&s.root, &p)));
}

TEST(Mkv, SortedMarkGoesBeforeEqualAndSortedKeyAfterEqual)
{
    Tree t;
    MkvMark *first = MKV_AppendMark(&t.root, "m", MKV_NO_COPY);
    MKV_AppendMark(&t.root, "z", MKV_NO_COPY);
    // A sorted mark goes in front of an equal name and from then on hides it from the first-match
    // lookup.
    MkvMark *second = MKV_InsertMarkSorted(&t.root, "m", MKV_COPY);
    EXPECT_EQ((Names{"m", "m", "z"}), MarkNames(&t.root));
    EXPECT_EQ(second, MKV_FindMark(&t.root, "m"));
    EXPECT_NE(first, second);
    MKV_InsertMarkSorted(&t.root, "a", MKV_COPY);
    EXPECT_EQ((Names{"a", "m", "m", "z"}), MarkNames(&t.root));

    MkvKey *k1 = MKV_AddKey(first, "k", "1", MKV_COPY, 1);
    MKV_AddKey(first, "z", "1", MKV_COPY, 1);
    // Keys do the opposite: the new k lands behind the old one, which the lookup keeps finding.
    MKV_AddKey(first, "k", "2", MKV_COPY, 1);
    EXPECT_EQ((Names{"k=1", "k=2", "z=1"}), KeyLines(first));
    EXPECT_EQ(k1, MKV_FindKey(first, "k"));
}

TEST(Mkv, NextKeyOverUnsortedKeysSkipsSmallerOnes)
{
    Tree t;
    for (const char *k : {"b", "a", "c"}) MKV_AddKey(&t.root, k, "", MKV_NO_COPY, 0);
    // Null asks for the first key in the list; each call then replaces the name by a larger one,
    // so after b the a is passed over and c comes next.
    const char *name = nullptr;
    std::vector<std::string> seen;
    while (MKV_GetNextKeyInMark(&t.root, &name) == 0) seen.emplace_back(name);
    EXPECT_EQ((Names{"b", "c"}), seen);
    EXPECT_STREQ("c", name);  // untouched at the end
    EXPECT_EQ(RC_NO_SUCH, ERR_GetCode());

    Tree empty;
    name = "x";
    EXPECT_EQ(RC_NO_SUCH, MKV_GetNextKeyInMark(&empty.root, &name));
    EXPECT_EQ(RC_NO_SUCH, MKV_GetNextKey(&t.root, &Path{"nope"}, &name));
}

TEST(Mkv, NextMarkAndNameByIndex)
{
    Tree t;
    for (const char *m : {"a", "b", "a"}) MKV_AppendMark(&t.root, m, MKV_COPY);
    Path root{};
    EXPECT_STREQ("a", MKV_GetNextMark(&t.root, &root, nullptr));
    EXPECT_STREQ("a", MKV_GetNextMark(&t.root, &root, ""));
    // The place is found again by name, at the first match. Stepping on through a, b, a would
    // therefore go round between a and b and never reach an end.
    EXPECT_STREQ("b", MKV_GetNextMark(&t.root, &root, "a"));
    EXPECT_STREQ("a", MKV_GetNextMark(&t.root, &root, "b"));
    EXPECT_EQ(nullptr, MKV_GetNextMark(&t.root, &root, "unknown"));
    Tree u;
    MKV_AppendMark(&u.root, "x", MKV_COPY);
    MKV_AppendMark(&u.root, "last", MKV_COPY);
    EXPECT_EQ(nullptr, MKV_GetNextMarkInMark(&u.root, "last"));

    EXPECT_STREQ("b", MKV_GetMarkName(&t.root, &root, 1));
    EXPECT_EQ(nullptr, MKV_GetMarkName(&t.root, &root, 3));
    EXPECT_EQ(nullptr, MKV_GetMarkName(&t.root, &Path{"nope"}, 0));
    EXPECT_STREQ("a", MKV_FindDupMark(&t.root, &root));
    EXPECT_EQ(nullptr, MKV_FindDupMark(&u.root, &root));
}

TEST(Mkv, NumberGetters)
{
    Tree t;
    Path p{"s"};
    struct Case {
        const char *text;
        int rc_u;
        uint32_t u;
        int rc_i;
        int i;
        uint64_t u64;
    };
    // Leading blanks and a sign are accepted, parsing stops at the first character that is no
    // digit, and values out of range are clamped: 4294967296 gives 4294967295 and INT32_MAX. A
    // minus sign wraps in the unsigned results, so -99999999999 is 2^64 - 99999999999 in 64 bits
    // and 4294967295 in 32.
    const Case cases[] = {
        {"42", 0, 42, 0, 42, 42},
        {"12ab", 0, 12, 0, 12, 12},
        {"  7", 0, 7, 0, 7, 7},
        {"+9", 0, 9, 0, 9, 9},
        {"-1", 0, 4294967295u, 0, -1, UINT64_MAX},
        {"abc", RC_NOT_SUPPORT, 0, RC_NOT_SUPPORT, 0, 0},
        {"", RC_NOT_SUPPORT, 0, RC_NOT_SUPPORT, 0, 0},
        {"4294967296", 0, 4294967295u, 0, INT32_MAX, 4294967296ull},
        {"99999999999999999999999", 0, 4294967295u, 0, INT32_MAX, UINT64_MAX},
        {"-99999999999", 0, 4294967295u, 0, INT32_MIN, 0ull - 99999999999ull},
        {"18446744073709551615", 0, 4294967295u, 0, INT32_MAX, UINT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &p, "k", c.text, 0));
        uint32_t u = 0;
        int i = 0;
        // Starts at 1 to show that the 64-bit getter writes 0 for text without digits; unlike the
        // two narrower ones it also returns 0 there.
        uint64_t u64 = 1;
        EXPECT_EQ(c.rc_u, MKV_GetKeyValueAsUint(&t.root, &p, "k", &u));
        EXPECT_EQ(c.u, u);
        EXPECT_EQ(c.rc_i, MKV_GetKeyValueAsInt(&t.root, &p, "k", &i));
        EXPECT_EQ(c.i, i);
        EXPECT_EQ(0, MKV_GetKeyValueAsUint64(&t.root, &p, "k", &u64));
        EXPECT_EQ(c.u64, u64);
    }
    uint32_t u = 5;
    EXPECT_EQ(RC_NO_SUCH, MKV_GetKeyValueAsUint(&t.root, &p, "missing", &u));
    EXPECT_EQ(5u, u);
    EXPECT_EQ(RC_NULL_PARAM, MKV_GetKeyValueAsUint(&t.root, &p, "k", nullptr));
    EXPECT_EQ(RC_NULL_PARAM, MKV_SetKeyValueAsUint(&t.root, nullptr, "k", 1, 0));
    EXPECT_EQ(RC_NULL_PARAM, MKV_SetKeyValueAsUint64(&t.root, &p, nullptr, 1, 0));

    ASSERT_EQ(0, MKV_SetKeyValueAsUint(&t.root, &p, "n", 4000000000u, 0));
    ASSERT_EQ(0, MKV_SetKeyValueAsUint64(&t.root, &p, "m", 18446744073709551615ull, 0));
    const char *v;
    MKV_GetKeyValueAsString(&t.root, &p, "n", &v);
    EXPECT_STREQ("4000000000", v);
    MKV_GetKeyValueAsString(&t.root, &p, "m", &v);
    EXPECT_STREQ("18446744073709551615", v);
}

TEST(Mkv, DeleteMarkFreesSubtreeAndKeys)
{
    Tree t;
    ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &Path{"a", "b", "c"}, "k", "v", 0));
    ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &Path{"a", "b"}, "k", "v", 0));
    ASSERT_EQ(0, MKV_AddMark(&t.root, &Path{"a", "d"}, 0));
    // Counts direct children only: b and d, but not c under b.
    EXPECT_EQ(2u, MKV_GetMarkCount(&t.root, &Path{"a"}));
    EXPECT_EQ(0, MKV_DelMark(&t.root, &Path{"a", "b"}));
    EXPECT_EQ(1u, MKV_GetMarkCount(&t.root, &Path{"a"}));
    EXPECT_EQ(0, MKV_HasMark(&t.root, &Path{"a", "b"}));
    EXPECT_EQ(RC_NO_SUCH, MKV_DelMark(&t.root, &Path{"a", "b"}));
    EXPECT_EQ(RC_NO_SUCH, MKV_DelMark(&t.root, &Path{"x", "b"}));
    // The empty path names the root itself, which cannot be deleted this way; adding it succeeds
    // with nothing to create.
    EXPECT_EQ(RC_NO_SUCH, MKV_DelMark(&t.root, &Path{}));
    EXPECT_EQ(0, MKV_AddMark(&t.root, &Path{}, 0));

    ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &Path{"a"}, "k1", "v", 0));
    ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &Path{"a"}, "k2", "v", 0));
    EXPECT_EQ(0, MKV_DelKey(&t.root, &Path{"a"}, "k1"));
    EXPECT_EQ(RC_NO_SUCH, MKV_DelKey(&t.root, &Path{"a"}, "k1"));
    EXPECT_EQ(1, MKV_HasKey(&t.root, &Path{"a"}, "k2"));
    EXPECT_EQ(0, MKV_DelAllKeyOfMark(&t.root, &Path{"a"}));
    EXPECT_EQ(0u, MKV_GetKeyCountInMark(MKV_GetMark(&t.root, &Path{"a"})));
    EXPECT_EQ(1u, MKV_GetMarkCount(&t.root, &Path{"a"}));  // child marks stay
    EXPECT_EQ(RC_NO_SUCH, MKV_DelAllKeyOfMark(&t.root, &Path{"q"}));
}

TEST(Mkv, WalkMayDeleteTheVisitedChild)
{
    Tree t;
    for (const char *m : {"a", "del", "b", "del", "c"}) MKV_AppendMark(&t.root, m, MKV_COPY);
    std::vector<std::string> seen;
    // Frees the mark it is called for. The walk must have taken the next sibling before the call,
    // or it would read the freed node; the name is copied for the same reason.
    auto fn = [](MkvMark *mark, MkvMark *child, void *user) {
        static_cast<std::vector<std::string> *>(user)->emplace_back(child->name);
        if (std::string(child->name) == "del") MKV_FreeMark(mark, child);
        return 0;
    };
    EXPECT_EQ(0, MKV_WalkMarks(&t.root, fn, &seen));
    EXPECT_EQ((Names{"a", "del", "b", "del", "c"}), seen);
    EXPECT_EQ((Names{"a", "b", "c"}), MarkNames(&t.root));

    int calls = 0;
    // A result other than 0 ends the walk and becomes its result: the second call gives -5 and the
    // third mark is not visited.
    auto stop = [](MkvMark *, MkvMark *, void *user) { return ++*static_cast<int *>(user) == 2 ? -5 : 0; };
    EXPECT_EQ(-5, MKV_WalkMarks(&t.root, stop, &calls));
    EXPECT_EQ(2, calls);

    MKV_AddKey(&t.root, "x", "1", MKV_COPY, 0);
    MKV_AddKey(&t.root, "y", "2", MKV_COPY, 0);
    // The result of the free is also the walk's signal to go on, so it has to be 0 for y to be
    // reached.
    auto drop = [](MkvMark *mark, MkvKey *key, void *) { return MKV_FreeKey(mark, key); };
    EXPECT_EQ(0, MKV_WalkKeys(&t.root, drop, nullptr));
    EXPECT_EQ(0u, MKV_GetKeyCountInMark(&t.root));
}

TEST(Mkv, SortMarksAtEveryLevelKeepsEqualNamesInOrder)
{
    Tree t;
    MkvMark *c = MKV_AppendMark(&t.root, "c", MKV_COPY);
    MkvMark *b1 = MKV_AppendMark(&t.root, "b", MKV_COPY);
    // Two equal names, told apart by pointer, show whether the sort is stable.
    MkvMark *b2 = MKV_AppendMark(&t.root, "b", MKV_COPY);
    MKV_AppendMark(&t.root, "a", MKV_COPY);
    for (const char *m : {"z", "y", "x"}) MKV_AppendMark(c, m, MKV_COPY);
    MkvMark *deep = MKV_AppendMark(MKV_FindMark(c, "y"), "q", MKV_COPY);
    MKV_AppendMark(deep, "2", MKV_COPY);
    MKV_AppendMark(deep, "1", MKV_COPY);
    MKV_AddKey(b1, "k", "1", MKV_COPY, 0);
    MKV_AddKey(b1, "a", "1", MKV_COPY, 0);
    MKV_SortMarks(&t.root);
    EXPECT_EQ((Names{"a", "b", "b", "c"}), MarkNames(&t.root));
    EXPECT_EQ(b1, MKV_FindMark(&t.root, "b"));
    EXPECT_EQ(&b2->node, LIST_Next(&b1->node));
    EXPECT_EQ((Names{"x", "y", "z"}), MarkNames(c));
    EXPECT_EQ((Names{"1", "2"}), MarkNames(deep));
    EXPECT_EQ((Names{"k=1", "a=1"}), KeyLines(b1));  // keys untouched
}

TEST(Mkv, LastMarkAtDepthAndDispatch)
{
    Tree t;
    MkvMark *a = MKV_AppendMark(&t.root, "a", MKV_COPY);
    MkvMark *b = MKV_AppendMark(&t.root, "b", MKV_COPY);
    // Added before a2 yet last at depth 2, because the position in the tree counts and not the
    // time of insertion.
    MkvMark *b2 = MKV_AppendMark(b, "b2", MKV_COPY);
    MKV_AppendMark(a, "a2", MKV_COPY);
    EXPECT_EQ(&t.root, MKV_GetLastMarkAtDepth(&t.root, 0));
    EXPECT_EQ(b, MKV_GetLastMarkAtDepth(&t.root, 1));
    EXPECT_EQ(b2, MKV_GetLastMarkAtDepth(&t.root, 2));
    EXPECT_EQ(nullptr, MKV_GetLastMarkAtDepth(&t.root, 3));
    EXPECT_EQ(nullptr, MKV_GetLastMarkAtDepth(&t.root, UINT32_MAX));

    int hits = 0;
    // Returns 10 on its first call. Mark a has no entry and is passed by; with an empty table
    // neither mark has a handler and the call returns 2.
    MkvDispatch table[] = {{"b", [](MkvMark *, void *arg) { return ++*static_cast<int *>(arg) * 10; }}};
    EXPECT_EQ(10, MKV_DispatchMarks(&t.root, table, 1, &hits));
    EXPECT_EQ(1, hits);
    EXPECT_EQ(2, MKV_DispatchMarks(&t.root, table, 0, &hits));
}

// Deep nesting must be freed, sorted and walked without recursion.
TEST(Mkv, DeepTreeDoesNotRecurse)
{
    Tree t;
    MkvMark *cur = &t.root;
    for (int i = 0; i < 100000; ++i) {
        // Each mark is the child of the one before, 100000 levels down; a recursive function would
        // need as many stack frames. The literals outlive the tree, so no copies are needed.
        cur = MKV_AppendMark(cur, "n", MKV_NO_COPY);
        ASSERT_NE(nullptr, cur);
        MKV_AddKey(cur, "k", "v", MKV_NO_COPY, 0);
    }
    MKV_SortMarks(&t.root);
    // The freeing is tested after this line, by the destructor of Tree.
    EXPECT_EQ(cur, MKV_GetLastMarkAtDepth(&t.root, 100000));
}

// Random adds, replaces and deletes against a model of ordered key lists.
TEST(Mkv, ModelOfKeysUnsortedAndSorted)
{
    for (uint8_t sorted : {0, 1}) {
        std::mt19937 rng(sorted + 7);
        Tree t;
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> model;
        const char *marks[] = {"m1", "m2", "m3"};
        const char *keys[] = {"a", "b", "c", "d", "e"};
        for (int step = 0; step < 1500; ++step) {
            std::string m = marks[rng() % 3];
            std::string k = keys[rng() % 5];
            std::string v = std::to_string(rng() % 100);
            // Points at the text of m; k and v also end with this step, so what the tree keeps
            // must be copied.
            Path p{m.c_str()};
            auto &list = model[m];
            switch (rng() % 3) {
            case 0: {  // set: the new key goes in, then the first old one of the name goes
                ASSERT_EQ(0, MKV_SetKeyValueAsString(&t.root, &p, k.c_str(), v.c_str(), sorted));
                auto old = std::find_if(list.begin(), list.end(), [&](auto &e) { return e.first == k; });
                // Kept as an index because the insert below may move the vector's storage.
                size_t old_pos = old - list.begin();
                bool had_old = old != list.end();
                auto pos = list.end();
                if (sorted) pos = std::find_if(list.begin(), list.end(), [&](auto &e) { return e.first > k; });
                size_t new_pos = pos - list.begin();
                list.insert(pos, {k, v});
                // For sorted a, b, c and a new b, the old one is at 1 and the insert at 2, so 1 is
                // erased. An insert in front would push the old one back by one.
                if (had_old) list.erase(list.begin() + (old_pos >= new_pos ? old_pos + 1 : old_pos));
                break;
            }
            case 1: {  // delete first of the name
                int r = MKV_DelKey(&t.root, &p, k.c_str());
                auto old = std::find_if(list.begin(), list.end(), [&](auto &e) { return e.first == k; });
                // Also the case of a mark that was not made yet, whose model list is empty.
                if (old == list.end()) {
                    EXPECT_EQ(RC_NO_SUCH, r);
                } else {
                    EXPECT_EQ(0, r);
                    list.erase(old);
                }
                break;
            }
            default: {  // plain add, duplicates allowed
                MkvMark *mark = MKV_GetMark(&t.root, &p);
                // A plain add creates no mark, so it is skipped until a set has made this one.
                if (!mark) break;
                ASSERT_NE(nullptr, MKV_AddKey(mark, k.c_str(), v.c_str(), MKV_COPY, sorted));
                auto pos = list.end();
                if (sorted) pos = std::find_if(list.begin(), list.end(), [&](auto &e) { return e.first > k; });
                list.insert(pos, {k, v});
                break;
            }
            }
            Names want;
            for (auto &e : list) want.push_back(e.first + "=" + e.second);
            MkvMark *mark = MKV_GetMark(&t.root, &p);
            ASSERT_EQ(want, mark ? KeyLines(mark) : Names{}) << "step " << step;
        }
    }
}

}  // namespace
