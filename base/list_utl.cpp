/*
 * Keeps intrusive rings in which the head sits as a link between the last and the first node, so
 * linking and unlinking need no special case at the ends. The insert functions pick two
 * neighbouring links and hand them to _list_link_between, which changes links, owner and count
 * together; LIST_Unlink undoes all three. Walks compare against the owner's ring to know where to
 * stop. Nothing is allocated or freed here: nodes stay the caller's.
 */
#include "base/list_utl.h"

namespace {

// before and after must be adjacent in the list's ring; for an empty list both are the head's own
// link. The node must be unlinked, because its old links are overwritten without closing the ring
// they came from.
void _list_link_between(ListHead *list, ListNode *node, ListLink *before, ListLink *after)
{
    node->ring.prev = before;
    node->ring.next = after;
    before->next = &node->ring;
    after->prev = &node->ring;
    node->owner = list;
    list->count++;
}

}  // namespace

void LIST_Init(ListHead *list)
{
    list->ring.prev = &list->ring;
    list->ring.next = &list->ring;
    list->count = 0;
}

ListNode *LIST_First(const ListHead *list)
{
    if (list->ring.next == &list->ring) return nullptr;
    return LIST_NodeOf(list->ring.next);
}

ListNode *LIST_Last(const ListHead *list)
{
    if (list->ring.prev == &list->ring) return nullptr;
    return LIST_NodeOf(list->ring.prev);
}

ListNode *LIST_Next(const ListNode *node)
{
    if (!node->owner || node->ring.next == &node->owner->ring) return nullptr;
    return LIST_NodeOf(node->ring.next);
}

ListNode *LIST_Prev(const ListNode *node)
{
    if (!node->owner || node->ring.prev == &node->owner->ring) return nullptr;
    return LIST_NodeOf(node->ring.prev);
}

void LIST_Append(ListHead *list, ListNode *node) { _list_link_between(list, node, list->ring.prev, &list->ring); }

void LIST_Prepend(ListHead *list, ListNode *node) { _list_link_between(list, node, &list->ring, list->ring.next); }

void LIST_InsertBefore(ListNode *pos, ListNode *node)
{
    _list_link_between(pos->owner, node, pos->ring.prev, &pos->ring);
}

void LIST_InsertAfter(ListNode *pos, ListNode *node)
{
    _list_link_between(pos->owner, node, &pos->ring, pos->ring.next);
}

void LIST_Unlink(ListNode *node)
{
    ListHead *list = node->owner;
    // A null owner marks an unlinked node, whose links are null and must not be followed.
    if (!list) return;
    node->ring.prev->next = node->ring.next;
    node->ring.next->prev = node->ring.prev;
    node->ring.prev = nullptr;
    node->ring.next = nullptr;
    node->owner = nullptr;
    list->count--;
}

ListNode *LIST_PopFirst(ListHead *list)
{
    ListNode *node = LIST_First(list);
    if (node) LIST_Unlink(node);
    return node;
}

void LIST_InsertSorted(ListHead *list, ListNode *node, ListCompareFunc compare, void *user)
{
    LIST_FOREACH(list, cur)
    {
        if (compare(node, cur, user) <= 0) {
            LIST_InsertBefore(cur, node);
            return;
        }
    }
    LIST_Append(list, node);
}

int LIST_InsertSortedUnique(ListHead *list, ListNode *node, ListCompareFunc compare, void *user)
{
    LIST_FOREACH(list, cur)
    {
        int c = compare(node, cur, user);
        // Refusal comes before any link changes, so the node is still unlinked and remains with
        // the caller.
        if (c == 0) return -1;
        if (c < 0) {
            LIST_InsertBefore(cur, node);
            return 0;
        }
    }
    LIST_Append(list, node);
    return 0;
}

void LIST_Splice(ListHead *a, ListHead *b)
{
    // With b empty, first and last below would be b's own head, which would end up inside a's
    // ring.
    if (a == b || LIST_IsEmpty(b)) return;
    // Owners are rewritten while b's ring is still closed, since the loop ends at b's head.
    for (ListLink *l = b->ring.next; l != &b->ring; l = l->next) LIST_NodeOf(l)->owner = a;
    ListLink *first = b->ring.next;
    ListLink *last = b->ring.prev;
    first->prev = a->ring.prev;
    a->ring.prev->next = first;
    last->next = &a->ring;
    a->ring.prev = last;
    a->count += b->count;
    LIST_Init(b);
}

void LIST_Sort(ListHead *list, ListCompareFunc compare, void *user)
{
    // Insertion behind every equal node, taking nodes in their old order,
    // keeps equal nodes in place; the lists sorted here are short.
    ListHead tmp;
    LIST_Init(&tmp);
    LIST_Splice(&tmp, list);
    while (ListNode *taken = LIST_PopFirst(&tmp)) {
        // Input that is already in order appends without a walk.
        ListNode *last = LIST_Last(list);
        // Equal nodes append here, and the walk below stops only at a strictly greater node; both
        // are needed for stability. For 3, 1, 2: 3 is appended, 1 goes before 3, then 2 passes 1
        // and stops at 3.
        if (!last || compare(taken, last, user) >= 0) {
            LIST_Append(list, taken);
            continue;
        }
        ListNode *pos = nullptr;
        LIST_FOREACH(list, cur)
        {
            if (compare(taken, cur, user) < 0) {
                pos = cur;
                break;
            }
        }
        if (pos)
            LIST_InsertBefore(pos, taken);
        else
            LIST_Append(list, taken);
    }
}

ListNode *LIST_Find(const ListHead *list, ListMatchFunc match, const void *argument, void *user)
{
    LIST_FOREACH(list, cur)
    {
        if (match(cur, argument, user) == 0) return cur;
    }
    return nullptr;
}
