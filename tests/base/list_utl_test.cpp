/*
 * Checks an intrusive list, whose nodes sit inside the caller's items, with small fixed cases and
 * one long random run. An id tells items apart and a key orders them; list contents are compared
 * through _ids, which also checks the ring and the count as it reads. The items stay in the test's
 * own storage, so they must not move while linked.
 */
#include "base/list_utl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <vector>

namespace {

struct Item {
    ListNode node;
    int key;
    int id;
};

// Subtracting the two comparisons gives -1, 0 or 1 without the overflow that ka - kb could hit.
// Keys 5 and 9 give 0 - 1 = -1.
int _cmp_key(const ListNode *a, const ListNode *b, void *)
{
    int ka = LIST_ENTRY(a, const Item, node)->key;
    int kb = LIST_ENTRY(b, const Item, node)->key;
    return (ka > kb) - (ka < kb);
}

// Follows the comparison convention, so 0 means a hit and 1 means keep looking.
int _match_id(const ListNode *n, const void *arg, void *)
{
    return LIST_ENTRY(n, const Item, node)->id == *static_cast<const int *>(arg) ? 0 : 1;
}

std::vector<int> _ids(const ListHead *list)
{
    std::vector<int> out;
    LIST_FOREACH(list, n) out.push_back(LIST_ENTRY(n, Item, node)->id);
    // The ring must read the same backwards and agree with the count.
    std::vector<int> back;
    // The walk ends on the null that comes before the first item, although the ring itself closes
    // on the head.
    for (ListNode *n = LIST_Last(list); n; n = LIST_Prev(n)) back.push_back(LIST_ENTRY(n, Item, node)->id);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), LIST_Count(list));
    return out;
}

}  // namespace

TEST(List, EmptyHeadLinksToItself)
{
    ListHead l;
    LIST_Init(&l);
    EXPECT_TRUE(LIST_IsEmpty(&l));
    EXPECT_EQ(l.ring.next, &l.ring);
    EXPECT_EQ(l.ring.prev, &l.ring);
    EXPECT_EQ(LIST_First(&l), nullptr);
    EXPECT_EQ(LIST_PopFirst(&l), nullptr);
}

TEST(List, AppendUnlinkKeepsRingAndOwner)
{
    ListHead l;
    LIST_Init(&l);
    Item a{{}, 0, 1}, b{{}, 0, 2}, c{{}, 0, 3};
    LIST_Append(&l, &a.node);
    LIST_Append(&l, &b.node);
    LIST_Prepend(&l, &c.node);
    EXPECT_EQ(_ids(&l), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(b.node.owner, &l);
    EXPECT_EQ(l.ring.prev, &b.node.ring);  // last
    EXPECT_EQ(c.node.ring.prev, &l.ring);  // head stands before the first
    LIST_Unlink(&a.node);
    EXPECT_EQ(a.node.owner, nullptr);
    LIST_Unlink(&a.node);  // already unlinked: nothing happens
    EXPECT_EQ(_ids(&l), (std::vector<int>{3, 2}));
}

TEST(List, InsertSortedPutsEqualInFront)
{
    ListHead l;
    LIST_Init(&l);
    Item a{{}, 1, 1}, b{{}, 5, 2}, c{{}, 5, 3}, d{{}, 9, 4};
    // Keys arrive as 9, 1, 5, 5. The second 5 (id 3) lands in front of the first (id 2), which
    // gives ids 1, 3, 2, 4.
    LIST_InsertSorted(&l, &d.node, _cmp_key, nullptr);
    LIST_InsertSorted(&l, &a.node, _cmp_key, nullptr);
    LIST_InsertSorted(&l, &b.node, _cmp_key, nullptr);
    LIST_InsertSorted(&l, &c.node, _cmp_key, nullptr);
    EXPECT_EQ(_ids(&l), (std::vector<int>{1, 3, 2, 4}));

    Item e{{}, 5, 5}, f{{}, 7, 6}, g{{}, 10, 7};
    // Key 5 is already present, so the call returns -1 and the node must stay without an owner.
    EXPECT_EQ(LIST_InsertSortedUnique(&l, &e.node, _cmp_key, nullptr), -1);
    EXPECT_EQ(e.node.owner, nullptr);
    EXPECT_EQ(LIST_InsertSortedUnique(&l, &f.node, _cmp_key, nullptr), 0);
    EXPECT_EQ(LIST_InsertSortedUnique(&l, &g.node, _cmp_key, nullptr), 0);
    EXPECT_EQ(_ids(&l), (std::vector<int>{1, 3, 2, 6, 4, 7}));
}

TEST(List, SpliceMovesAllAndSetsOwner)
{
    ListHead a, b;
    LIST_Init(&a);
    LIST_Init(&b);
    Item x{{}, 0, 1}, y{{}, 0, 2}, z{{}, 0, 3};
    // Splicing one empty list into another must leave a head that still links to itself.
    LIST_Splice(&a, &b);
    EXPECT_TRUE(LIST_IsEmpty(&a));
    LIST_Append(&a, &x.node);
    LIST_Append(&b, &y.node);
    LIST_Append(&b, &z.node);
    LIST_Splice(&a, &b);
    EXPECT_EQ(_ids(&a), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(LIST_IsEmpty(&b));
    EXPECT_EQ(LIST_Count(&b), 0u);
    // Moving the links is not enough: a moved node must also name its new list, or a later unlink
    // would work on the wrong one.
    EXPECT_EQ(z.node.owner, &a);
    // Splicing into an empty list.
    LIST_Splice(&b, &a);
    EXPECT_EQ(_ids(&b), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(x.node.owner, &b);
}

TEST(List, SortIsStableAndFindWorks)
{
    ListHead l;
    LIST_Init(&l);
    std::vector<Item> items;
    const int keys[] = {3, 1, 3, 2, 1, 3, 0};
    items.reserve(7);
    for (int i = 0; i < 7; i++) items.push_back(Item{{}, keys[i], i});
    // Linking starts once the vector is full, because a reallocation would leave the ring pointing
    // into freed storage.
    for (auto &it : items) LIST_Append(&l, &it.node);
    LIST_Sort(&l, _cmp_key, nullptr);
    // Key 0 is id 6, key 1 ids 1 and 4, key 2 id 3, key 3 ids 0, 2 and 5; equal keys keep their
    // order of arrival.
    EXPECT_EQ(_ids(&l), (std::vector<int>{6, 1, 4, 3, 0, 2, 5}));
    int want = 4;
    EXPECT_EQ(LIST_Find(&l, _match_id, &want, nullptr), &items[4].node);
    want = 42;
    EXPECT_EQ(LIST_Find(&l, _match_id, &want, nullptr), nullptr);
}

// Random operations on the intrusive list and on a std::list of ids must agree.
TEST(List, RandomModel)
{
    std::mt19937 rng(12345);
    constexpr int kItems = 64;
    std::vector<Item> pool(kItems);
    for (int i = 0; i < kItems; i++) pool[i] = Item{{}, 0, i};
    ListHead l;
    LIST_Init(&l);
    std::list<int> model;
    for (int step = 0; step < 20000; step++) {
        Item &it = pool[rng() % kItems];
        // The owner field doubles as the linked flag and decides which operations are legal for
        // this item.
        bool linked = it.node.owner != nullptr;
        switch (rng() % 7) {
        case 0:
            if (!linked) {
                LIST_Append(&l, &it.node);
                model.push_back(it.id);
            }
            break;
        case 1:
            if (!linked) {
                LIST_Prepend(&l, &it.node);
                model.push_front(it.id);
            }
            break;
        case 2:
            if (linked) {
                LIST_Unlink(&it.node);
                model.remove(it.id);
            }
            break;
        case 3: {
            if (linked) {
                Item &n = pool[rng() % kItems];
                // The anchor is linked, so this test also rules out inserting an item next to
                // itself.
                if (!n.node.owner) {
                    LIST_InsertBefore(&it.node, &n.node);
                    model.insert(std::find(model.begin(), model.end(), it.id), n.id);
                }
            }
            break;
        }
        case 4: {
            if (linked) {
                Item &n = pool[rng() % kItems];
                if (!n.node.owner) {
                    LIST_InsertAfter(&it.node, &n.node);
                    // Stepping past the found item turns the model's insert-before into
                    // insert-after; behind the last item it becomes an append.
                    model.insert(std::next(std::find(model.begin(), model.end(), it.id)), n.id);
                }
            }
            break;
        }
        case 5: {
            ListNode *n = LIST_PopFirst(&l);
            if (model.empty()) {
                EXPECT_EQ(n, nullptr);
            } else {
                ASSERT_NE(n, nullptr);
                EXPECT_EQ(LIST_ENTRY(n, Item, node)->id, model.front());
                model.pop_front();
            }
            break;
        }
        case 6:
            if (rng() % 50 == 0) {
                // Eight key values over 64 items force many ties, so an unstable sort would soon
                // differ from the model. The ids equal the pool indices, which lets the model's
                // comparison look keys up.
                for (auto &p : pool) p.key = static_cast<int>(rng() % 8);
                LIST_Sort(&l, _cmp_key, nullptr);
                model.sort([&](int a, int b) { return pool[a].key < pool[b].key; });  // stable
            }
            break;
        }
        if (step % 97 == 0) {
            ASSERT_EQ(_ids(&l), std::vector<int>(model.begin(), model.end()));
        }
    }
    EXPECT_EQ(_ids(&l), std::vector<int>(model.begin(), model.end()));
}
