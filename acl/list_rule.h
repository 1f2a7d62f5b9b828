// The rule-list engine: one collection (ListRule) of named lists, each list
// addressed by a small list id and owning a ring of rules kept in ascending
// rule-id order. Every access-control list and every group is such a list;
// the engine knows nothing of what a rule tests. A rule (or group member) is
// a caller record that begins with a ListRuleNode.
//
// No lock is taken here. Writers (command handlers, file loads) run one at a
// time; matchers read slots, entries and rings on other threads without a
// lock. Writers keep them safe by the order of their stores (a node is
// complete before it is linked in, an unlinked node keeps its next link, a
// replaced list is swapped with one store) and by freeing lists, rules and
// slot tables only through the collection's allocator, which for the ACL
// collections is the read-copy-update engine (RCU_GetOps()): its free waits
// for the readers that may still hold the memory.
//
// List ids are the lowest free positive integers, reused after deletion; 0
// means no list. A list deleted while holders still reference it keeps its
// id reserved: the id finds nothing, and the next list created gets another
// id, until the last holder releases it with ListRule_UnRef.
#pragma once

#include "base/mem_alloc.h"
#include "base/rcu_utl.h"
#include "framework/rcu_engine.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The memory operations of a collection: the allocate and free slots of an
// AllocOps, plus the deferred call of the read-copy-update engine when the
// collection was made with RCU_GetOps(). Null (or a null slot) means
// MEM_Malloc / MEM_Free, and a deferred call that runs at once.
struct AclAllocOps {
    void *(*alloc)(uint32_t size, const char *file, int line) = nullptr;
    void (*free)(void *block) = nullptr;
    void (*defer)(RcuHead *link, RcuCallback callback) = nullptr;

    constexpr AclAllocOps() = default;
    constexpr AclAllocOps(std::nullptr_t) {}
    constexpr AclAllocOps(const AllocOps *ops) : alloc(ops ? ops->alloc : nullptr), free(ops ? ops->free : nullptr) {}
    constexpr AclAllocOps(const RcuOps *ops)
        : alloc(ops ? ops->alloc : nullptr), free(ops ? ops->free : nullptr), defer(ops ? ops->defer : nullptr)
    {}
};

void *ACL_Alloc(const AclAllocOps &ops, uint32_t size, const char *file, int line);
void ACL_Free(const AclAllocOps &ops, void *block);
// Runs callback(link) after a grace period, or at once without a deferred call.
void ACL_DeferCall(const AclAllocOps &ops, RcuHead *link, RcuCallback callback);

// Default actions (AclResult) and work modes (AclWorkMode) of a list.
enum AclResult : uint8_t { ACL_UNDEF = 0, ACL_DENY = 1, ACL_PERMIT = 2 };
// Bypass: always permit, nothing evaluated or counted; watch: evaluate and
// count, always permit.
enum AclWorkMode : uint8_t { ACL_MODE_NORMAL = 0, ACL_MODE_BYPASS = 1, ACL_MODE_WATCH = 2 };

struct RuleRing;

// The head of every rule and group member. The links are read by matchers
// without a lock; the id too (rebase and move rewrite it while they walk).
struct ListRuleNode {
    std::atomic<ListRuleNode *> prev;
    std::atomic<ListRuleNode *> next;
    RuleRing *ring;  // null once unlinked
    std::atomic<uint32_t> id;
};

// A ring of nodes in ascending id order. The head takes part in the circle:
// head.prev is the last node, head.next the first; an empty ring links the
// head to itself.
struct RuleRing {
    ListRuleNode head;
    uint32_t count;
};

// One list. The payload the creator asked for follows the record
// (ListRule_GetPayload).
struct ListRuleEntry {
    char name[16];         // at most 15 characters; not unique by itself
    char description[32];  // at most 31 characters
    // bits 0-1 default action, bits 2-3 work mode; read by the matchers.
    std::atomic<uint8_t> flags;
    uint32_t list_id;
    std::atomic<int32_t> ref_count;
    std::atomic<uint64_t> default_hits;
    RuleRing rules;
    std::atomic<void *> user;  // group data (AddressPool, PortPool, ...)
};

struct ListRuleSlot;

// The slot table; replaced by a larger copy when it fills up.
struct ListRuleSlots {
    uint32_t size;
    ListRuleSlot *slot;
};

struct ListRule {
    std::atomic<ListRuleSlots *> slots;
    uint32_t count;  // lists in slots
    AclAllocOps ops;
};

using ListRuleFreeFn = void (*)(ListRuleNode *rule, void *user);
using ListRuleListFn = void (*)(ListRuleEntry *entry, void *user);
using ListRuleRuleFn = void (*)(ListRuleEntry *entry, ListRuleNode *rule, void *user);

// Collection.
// 0, or -10 (recorded, "list_rule.c") when the slot table cannot be made.
int ListRule_Init(ListRule *lr, AclAllocOps ops);
// A zeroed, initialised collection allocated through ops; null on failure.
ListRule *ListRule_Create(AclAllocOps ops);
// Frees every list (each rule through fn, reserved ids included), the slot
// table and the collection. Null is ignored.
void ListRule_Destroy(ListRule *lr, ListRuleFreeFn fn, void *user);
// Frees every list; the collection stays usable, ids start again at the
// lowest id that no holder still reserves.
void ListRule_Clear(ListRule *lr, ListRuleFreeFn fn, void *user);

// Lists.
// A detached, zeroed list: action undef, mode normal, empty ring, payload
// bytes zeroed. Null when memory runs out.
ListRuleEntry *ListRule_NewList(ListRule *lr, const char *name, uint32_t payload);
// Stores a detached entry in the lowest free slot: its new id, or 0.
uint32_t ListRule_RegisterList(ListRule *lr, ListRuleEntry *entry);
// NewList + RegisterList; 0 on failure (nothing left behind).
uint32_t ListRule_AddList(ListRule *lr, const char *name, uint32_t payload);
// Frees the entry with its rules: each rule goes to fn with the ring's links
// left in place for a matcher still walking the list (fn frees through the
// collection's allocator, whose free waits for it); without fn the rules are
// only unlinked. Null is ignored.
void ListRule_FreeList(ListRule *lr, ListRuleEntry *entry, ListRuleFreeFn fn, void *user);
// Frees the list and gives its slot back; nothing for an unknown id. The
// reference count is not checked (callers refuse where they must), but a
// referenced list's id stays reserved until its holders release it.
void ListRule_DelList(ListRule *lr, uint32_t id, ListRuleFreeFn fn, void *user);
void ListRule_DelListEntry(ListRule *lr, ListRuleEntry *entry, ListRuleFreeFn fn, void *user);
// Puts the detached entry in the place of list id: it takes over the old
// list's reference count, default action and work mode, replaces it with one
// store, and the old list is freed with its rules through fn. 0, or -20
// (recorded) for an unknown id.
int ListRule_ReplaceList(ListRule *lr, uint32_t id, ListRuleFreeFn fn, void *user, ListRuleEntry *entry);
// Takes the entry out of its slot without freeing it (its id field zeroed);
// null when unknown.
ListRuleEntry *ListRule_DetachList(ListRule *lr, uint32_t id);
// Null, 0 or "" for an unknown id; safe without a lock.
ListRuleEntry *ListRule_GetList(ListRule *lr, uint32_t id);
// First list in id order whose name is exactly the text (case-sensitive).
uint32_t ListRule_FindListID(ListRule *lr, const char *name);
ListRuleEntry *ListRule_FindList(ListRule *lr, const char *name);
// Lists in ascending id order: the first for null, null after the last.
ListRuleEntry *ListRule_NextList(ListRule *lr, const ListRuleEntry *entry);
// The next list id above id (the first for 0), 0 at the end.
uint32_t ListRule_NextListID(ListRule *lr, uint32_t id);
int ListRule_AnyReferenced(ListRule *lr);  // 1 when some list's count is not 0
void ListRule_WalkLists(ListRule *lr, ListRuleListFn fn, void *user);
void *ListRule_GetPayload(ListRuleEntry *entry);

// Reference counts. Ref: 0 or -20. UnRef: 0; -20 for an unknown id, also
// for a reserved id, whose last release frees it.
int ListRule_Ref(ListRule *lr, uint32_t id);
int ListRule_UnRef(ListRule *lr, uint32_t id);
int32_t ListRule_GetRefCount(ListRule *lr, uint32_t id);

// Settings. Setters: 0, or -2 for an unknown id (the description one
// recorded); action and mode keep the low two bits of the value.
int ListRule_SetDescription(ListRule *lr, uint32_t id, const char *text);
const char *ListRule_GetDescription(ListRule *lr, uint32_t id);
int ListRule_SetDefaultAction(ListRule *lr, uint32_t id, uint32_t action);
int ListRule_SetWorkMode(ListRule *lr, uint32_t id, uint32_t mode);
uint32_t ListRule_GetDefaultAction(ListRule *lr, uint32_t id);
uint32_t ListRule_GetWorkMode(ListRule *lr, uint32_t id);
const char *ListRule_ActionName(uint32_t action);  // "undef", "deny", "permit", "unknown"
const char *ListRule_WorkModeName(uint32_t mode);  // "normal", "bypass", "watch", "unknown"
uint64_t ListRule_GetDefaultHits(ListRule *lr, uint32_t id);
// The matchers' count of default-action hits (64-bit atomic add).
void ListRule_CountDefaultHit(ListRuleEntry *entry);

// Rules of a list. No check for an existing rule of the id: callers do.
// 0, or -13 for rule id 0.
int ListRule_InsertRule(ListRuleEntry *entry, uint32_t rule_id, ListRuleNode *rule);
// As InsertRule on list id; -2 for an unknown list.
int ListRule_AddRule(ListRule *lr, uint32_t id, uint32_t rule_id, ListRuleNode *rule);
// The rule unlinked and left to the caller; null when absent.
ListRuleNode *ListRule_TakeRule(ListRule *lr, uint32_t id, uint32_t rule_id);
ListRuleNode *ListRule_FindRule(ListRule *lr, uint32_t id, uint32_t rule_id);
// First rule whose id is larger than rule_id; 0xFFFFFFFF gives the first.
ListRuleNode *ListRule_NextRule(ListRule *lr, uint32_t id, uint32_t rule_id);
uint32_t ListRule_GetRuleCount(ListRule *lr, uint32_t id);
ListRuleNode *ListRule_GetLastRule(ListRule *lr, uint32_t id);
// 0; -20 when the list or the rule of old_id is absent.
int ListRule_MoveRule(ListRule *lr, uint32_t id, uint32_t old_id, uint32_t new_id);
// Renumbers step, 2 x step, ... (step 0 means 5): 0, or -20 for an unknown list.
int ListRule_RebaseRuleID(ListRule *lr, uint32_t id, uint32_t step);
void ListRule_WalkRules(ListRuleEntry *entry, ListRuleRuleFn fn, void *user);
// Every list with its rules; either callback may be null.
void ListRule_WalkAll(ListRule *lr, ListRuleListFn list_fn, ListRuleRuleFn rule_fn, void *user);

// The ring, also used directly by the pools.
using RuleRingFn = void (*)(ListRuleNode *node, void *user);
using RuleRingWhileFn = int (*)(ListRuleNode *node, void *user);  // 0 stops the walk
using RuleRingIfFn = int (*)(void *user, ListRuleNode *node);     // 0 selects the node

void RuleRing_Init(RuleRing *ring);
// Sets the node's id and places it after every node of an equal or smaller id.
void RuleRing_Insert(RuleRing *ring, uint32_t id, ListRuleNode *node);
// Unlinks; the node keeps its next link for a reader standing on it.
void RuleRing_Remove(RuleRing *ring, ListRuleNode *node);
// Puts a complete, unlinked node in the place of a linked one, with its id,
// in one store that a reader sees whole; the old node keeps its next link.
void RuleRing_Replace(RuleRing *ring, ListRuleNode *old_node, ListRuleNode *node);
ListRuleNode *RuleRing_Take(RuleRing *ring, uint32_t id);
ListRuleNode *RuleRing_Find(RuleRing *ring, uint32_t id);
int RuleRing_Move(RuleRing *ring, uint32_t old_id, uint32_t new_id);  // 0 or -20
void RuleRing_Rebase(RuleRing *ring, uint32_t step);                  // step, 2 x step, ...; 0 means 5
void RuleRing_Renumber(RuleRing *ring, uint32_t step);                // 0, step, 2 x step, ...; 0 means 1
// Unlinks every node from the first on and hands it to fn (if any).
void RuleRing_Clear(RuleRing *ring, RuleRingFn fn, void *user);

// fn(node) from the first node on while it returns non-zero; safe without a lock.
void RuleRing_WalkWhile(RuleRing *ring, RuleRingWhileFn fn, void *user);
// The node after node (the first for null); null at the end.
ListRuleNode *RuleRing_Next(RuleRing *ring, ListRuleNode *node);
ListRuleNode *RuleRing_NextAfter(RuleRing *ring, uint32_t id);  // 0xFFFFFFFF gives the first
uint32_t RuleRing_Count(const RuleRing *ring);
ListRuleNode *RuleRing_Last(RuleRing *ring);
ListRuleNode *RuleRing_FindIf(RuleRing *ring, RuleRingIfFn fn, void *user);

// Groups (ip, port and domain groups) share one life cycle. A group is a
// list whose user word holds its matcher data (a prefix table, port
// counters, a trie), a record that begins with the RcuHead of its release;
// its members are MEM_Malloc'd records in the list's ring. Members are freed
// at once when the group goes (only commands read them), the matcher data
// once the matchers that may be inside it are gone.
struct ListRuleGroupKind {
    const char *file;     // the kind's error records and member frees
    const char *add_fn;   // named when a group cannot be registered
    const char *del_fn;   // named when a referenced group is refused
    RcuCallback release;  // frees the matcher data
};
// Makes the list of the name (4 payload bytes, unused) holding data, which
// is in place before the list can be found: 0; -1 (recorded under add_fn)
// when the list cannot be made or registered, data then released at once.
int ListRule_AddGroup(ListRule *lr, const char *name, RcuHead *data, const ListRuleGroupKind &kind);
// The group's matcher data (null for a null group); safe without a lock.
void *ListRule_GroupData(ListRuleEntry *group);
// 0 with the group gone, or -35 (recorded under del_fn) while it is
// referenced.
int ListRule_DelGroup(ListRule *lr, ListRuleEntry *group, const ListRuleGroupKind &kind);
// The same for the group of that name; 0 for an unknown name or collection.
int ListRule_DelGroupNamed(ListRule *lr, const char *name, const ListRuleGroupKind &kind);
// Deletes every group as ListRule_DelGroup does, still referenced ones too
// (recorded, then deleted all the same), and destroys the collection. Null
// is ignored.
void ListRule_DestroyGroups(ListRule *lr, const ListRuleGroupKind &kind);
// The first member of a group (a record beginning with its ListRuleNode)
// for which is(member) holds, or null; null for a null group.
template <class Member, class Is>
Member *ListRule_FindMember(ListRuleEntry *group, Is is)
{
    if (group == nullptr) return nullptr;
    for (ListRuleNode *n = RuleRing_Next(&group->rules, nullptr); n; n = RuleRing_Next(&group->rules, n)) {
        auto *m = reinterpret_cast<Member *>(n);
        if (is(*m)) return m;
    }
    return nullptr;
}

// Group member files: one member per line (ip and port groups).
enum : uint32_t { LISTRULE_MEMBER_LINE_MAX = 63 };  // characters of a line, its end included
// A line a member-file loader refuses, for its caller to tell: the line's
// number in the file (from 1), its text without the line end and the blanks
// around it (the first 63 characters of a longer line), and the code.
typedef void (*ListRuleLineRefused)(void *user, uint32_t line, const char *text, int rc);
// What a member-file loader tells a refused line to (refused may be null).
struct ListRuleLineSink {
    ListRuleLineRefused refused = nullptr;
    void *user = nullptr;
};
// Each line of fp with more than blanks goes to take(ctx, text): 0 when it
// is taken; otherwise the line is refused with that code and the next line
// read, unless take set *stop (an add error that ends the load). A line of
// more than 63 characters is refused with -24 unread. Every refusal goes to
// the sink. 0 when no line was refused, else the first refusal's code.
int ListRule_ReadMemberLines(FILE *fp, int (*take)(void *ctx, const char *text, bool *stop), void *ctx,
                             const ListRuleLineSink &sink);
