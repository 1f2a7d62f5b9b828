// Intrusive circular doubly-linked lists.
//
// The head and every node begin with the same two links, so the head can
// stand in the ring between the last and the first node. Both records start
// with a ListLink (instead of mirroring its fields) so that walking the ring
// never reads one struct type through another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct ListHead;

struct ListLink {
    ListLink *prev;
    ListLink *next;
};

// Head: {last node, first node, count}; an empty head links to itself.
struct ListHead {
    ListLink ring;
    uint32_t count;
};

// Node: {previous, next, owner list}; owner is null while unlinked. Records
// kept in lists embed a ListNode, normally as their first member.
struct ListNode {
    ListLink ring;
    ListHead *owner;
};

static_assert(offsetof(ListHead, ring) == 0 && offsetof(ListNode, ring) == 0);
static_assert(offsetof(ListHead, count) == 2 * sizeof(void *));
static_assert(offsetof(ListNode, owner) == 2 * sizeof(void *));

// The record that embeds `member` at `node` (type may be const-qualified).
#define LIST_ENTRY(node, type, member) ((type *)((const char *)(node)-offsetof(std::remove_cv_t<type>, member)))

// Compare callbacks: < 0, 0, > 0 as for qsort.
typedef int (*ListCompareFunc)(const ListNode *node, const ListNode *other, void *user);
typedef int (*ListMatchFunc)(const ListNode *node, const void *argument, void *user);

void LIST_Init(ListHead *list);
inline uint32_t LIST_Count(const ListHead *list) { return list->count; }
inline bool LIST_IsEmpty(const ListHead *list) { return list->ring.next == &list->ring; }
inline ListLink *LIST_End(ListHead *list) { return &list->ring; }
inline ListNode *LIST_NodeOf(ListLink *link) { return reinterpret_cast<ListNode *>(link); }

// First/last node, or null when empty; neighbours of a linked node, or null at the ends.
ListNode *LIST_First(const ListHead *list);
ListNode *LIST_Last(const ListHead *list);
ListNode *LIST_Next(const ListNode *node);
ListNode *LIST_Prev(const ListNode *node);

void LIST_Append(ListHead *list, ListNode *node);
void LIST_Prepend(ListHead *list, ListNode *node);
// Links `node` in front of / behind `pos`, which must be linked.
void LIST_InsertBefore(ListNode *pos, ListNode *node);
void LIST_InsertAfter(ListNode *pos, ListNode *node);
// Unlinks a node from its owner; an unlinked node is left alone.
void LIST_Unlink(ListNode *node);
// Unlinks and returns the first node, or null when empty.
ListNode *LIST_PopFirst(ListHead *list);

// Inserts in front of the first node for which compare(node, current) <= 0,
// so a new node goes in front of the nodes equal to it.
void LIST_InsertSorted(ListHead *list, ListNode *node, ListCompareFunc compare, void *user);
// As above but a node comparing equal to one already there is refused with -1.
int LIST_InsertSortedUnique(ListHead *list, ListNode *node, ListCompareFunc compare, void *user);
// Moves every node of b, in order, to the end of a; b is left empty.
void LIST_Splice(ListHead *a, ListHead *b);
// Stable ascending sort.
void LIST_Sort(ListHead *list, ListCompareFunc compare, void *user);
// The first node for which match returns 0, or null.
ListNode *LIST_Find(const ListHead *list, ListMatchFunc match, const void *argument, void *user);

// Walks the nodes as ListNode *; the _SAFE form lets the body unlink `node`.
#define LIST_FOREACH(list, node) for (ListNode *node = LIST_First(list); node != nullptr; node = LIST_Next(node))
#define LIST_FOREACH_SAFE(list, node, tmp)                                                            \
    for (ListNode *node = LIST_First(list), *tmp = node ? LIST_Next(node) : nullptr; node != nullptr; \
         node = tmp, tmp = node ? LIST_Next(node) : nullptr)
