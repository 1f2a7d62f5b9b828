/*
 * Keeps numbered lists in a growable slot table, each list holding a ring of nodes in id order,
 * and builds reference-counted groups on the same lists. Readers go from the table to a slot, a
 * list and its ring through acquire loads, while changes publish finished objects with release
 * stores and hand replaced memory to the allocator hooks. A list is made detached, filled, then
 * registered or swapped into a slot, and it leaves its slot before it is freed. References still
 * held on a deleted list keep its id out of use until they are given back.
 */
#include "acl/list_rule.h"

#include "base/err_utl.h"
#include "base/txt_utl.h"
#include "sys/file_func.h"

#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "list_rule.c";
constexpr uint32_t kFirstSlots = 16;
// Growth doubles from 16, so a size below this limit doubles to at most 2^30 and cannot wrap 32
// bits.
constexpr uint32_t kMaxSlots = 0x40000000u;

}  // namespace

// A slot holds a list, or nothing; reserved is the number of references
// still held on a list that was deleted from this slot (the slot is then
// free for nothing until it drops to 0). Only writers read reserved.
struct ListRuleSlot {
    std::atomic<ListRuleEntry *> entry;
    int32_t reserved;
};

// Each hook is tested on its own, so alloc and free have to be set as a pair: otherwise a block
// from one allocator would go to the other's free.
void *ACL_Alloc(const AclAllocOps &ops, uint32_t size, const char *file, int line)
{
    if (ops.alloc) return ops.alloc(size, file, line);
    return MEM_Malloc(size, file, line);
}

void ACL_Free(const AclAllocOps &ops, void *block)
{
    if (block == nullptr) return;
    if (ops.free) {
        ops.free(block);
        return;
    }
    MEM_Free(block, __FILE_NAME__, __LINE__);
}

// Without a defer hook the callback runs before this returns, so the caller must be finished with
// the object that holds link.
void ACL_DeferCall(const AclAllocOps &ops, RcuHead *link, RcuCallback callback)
{
    if (ops.defer) {
        ops.defer(link, callback);
        return;
    }
    callback(link);
}

namespace {

// Header and slots share one block, so a single ACL_Free releases both.
ListRuleSlots *_lr_slots_new(const AclAllocOps &ops, uint32_t size)
{
    // Summed in 64 bits because the allocator takes a 32-bit size. With 16-byte slots, 0x10000000
    // of them would need 2^32 bytes plus the header, which is refused here instead of wrapping to
    // a tiny block.
    uint64_t bytes = sizeof(ListRuleSlots) + uint64_t{size} * sizeof(ListRuleSlot);
    if (bytes > 0xFFFFFFFFu) return nullptr;
    void *mem = ACL_Alloc(ops, static_cast<uint32_t>(bytes), kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    auto *t = new (mem) ListRuleSlots{};
    t->size = size;
    t->slot = reinterpret_cast<ListRuleSlot *>(static_cast<unsigned char *>(mem) + sizeof(ListRuleSlots));
    for (uint32_t i = 0; i < size; i++) new (&t->slot[i]) ListRuleSlot{{nullptr}, 0};
    return t;
}

ListRuleSlots *_lr_table(ListRule *lr) { return lr->slots.load(std::memory_order_acquire); }

// Ids are slot index plus one: in a table of 16, id 16 is slot[15], while 0 and 17 give null. A
// null collection or a missing table also gives null, which the callers treat as an absent list.
ListRuleSlot *_lr_slot(ListRule *lr, uint32_t id)
{
    if (lr == nullptr || id == 0) return nullptr;
    ListRuleSlots *t = _lr_table(lr);
    if (t == nullptr || id > t->size) return nullptr;
    return &t->slot[id - 1];
}

// The acquire load pairs with the release store that put the list in its slot, so a reader that
// gets the pointer also sees the list's contents as they were at that store.
ListRuleEntry *_lr_entry(ListRule *lr, uint32_t id)
{
    ListRuleSlot *s = _lr_slot(lr, id);
    return s ? s->entry.load(std::memory_order_acquire) : nullptr;
}

// Empties the slot of a list that leaves the collection; a list that still
// has holders keeps the id reserved for them.
void _lr_vacate(ListRule *lr, ListRuleSlot *s, ListRuleEntry *e)
{
    int32_t refs = e->ref_count.load(std::memory_order_relaxed);
    s->reserved = refs > 0 ? refs : 0;
    s->entry.store(nullptr, std::memory_order_release);
    lr->count--;
}

// Slots move to a larger table; the old one stays readable for the readers
// that loaded it until the allocator's grace period ends.
bool _lr_grow(ListRule *lr)
{
    ListRuleSlots *old = _lr_table(lr);
    uint32_t size = old ? old->size : 0;
    if (size >= kMaxSlots) return false;
    uint32_t nsize = size ? size * 2 : kFirstSlots;
    ListRuleSlots *t = _lr_slots_new(lr->ops, nsize);
    if (t == nullptr) return false;
    for (uint32_t i = 0; i < size; i++) {
        // Relaxed is enough for the copy: slots change on the writer's side only, and the release
        // store of the new table below publishes them together. Each list keeps its index and so
        // its id.
        t->slot[i].entry.store(old->slot[i].entry.load(std::memory_order_relaxed), std::memory_order_relaxed);
        // Left behind, this count would let a new list take an id that holders of the deleted one
        // still refer to.
        t->slot[i].reserved = old->slot[i].reserved;
    }
    lr->slots.store(t, std::memory_order_release);
    ACL_Free(lr->ops, old);
    return true;
}

// Empties every slot but keeps the table. Each list leaves its slot before it is freed, so a new
// lookup cannot reach one on its way out. With keep_reserved the ids of lists that still had
// holders stay blocked; without it the counts are dropped, as the table goes next.
void _lr_free_all(ListRule *lr, ListRuleFreeFn fn, void *user, bool keep_reserved)
{
    ListRuleSlots *t = _lr_table(lr);
    if (t == nullptr) return;
    for (uint32_t i = 0; i < t->size; i++) {
        ListRuleSlot *s = &t->slot[i];
        ListRuleEntry *e = s->entry.load(std::memory_order_relaxed);
        if (e) {
            _lr_vacate(lr, s, e);
            ListRule_FreeList(lr, e, fn, user);
        }
        if (!keep_reserved) s->reserved = 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Collection

int ListRule_Init(ListRule *lr, AclAllocOps ops)
{
    lr->ops = ops;
    lr->count = 0;
    ListRuleSlots *t = _lr_slots_new(ops, kFirstSlots);
    if (t == nullptr) {
        // A null table reads as an empty collection, and ListRule_RegisterList would try again to
        // make one through _lr_grow.
        lr->slots.store(nullptr, std::memory_order_relaxed);
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    lr->slots.store(t, std::memory_order_release);
    return 0;
}

ListRule *ListRule_Create(AclAllocOps ops)
{
    void *mem = ACL_Alloc(ops, sizeof(ListRule), kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    auto *lr = new (mem) ListRule{};
    if (ListRule_Init(lr, ops) != 0) {
        ACL_Free(ops, mem);
        return nullptr;
    }
    return lr;
}

void ListRule_Destroy(ListRule *lr, ListRuleFreeFn fn, void *user)
{
    if (lr == nullptr) return;
    _lr_free_all(lr, fn, user, false);
    // Copied because ACL_Free takes the operations by reference and the last block freed is lr,
    // which contains them. Since lr goes through the same operations, it has to come from that
    // allocator, as one from ListRule_Create does.
    AclAllocOps ops = lr->ops;
    ACL_Free(ops, _lr_table(lr));
    lr->slots.store(nullptr, std::memory_order_release);
    ACL_Free(ops, lr);
}

// The collection stays usable. Ids of lists that were still referenced are not given out again
// until their holders call ListRule_UnRef.
void ListRule_Clear(ListRule *lr, ListRuleFreeFn fn, void *user)
{
    if (lr == nullptr) return;
    _lr_free_all(lr, fn, user, true);
}

// ---------------------------------------------------------------------------
// Lists

ListRuleEntry *ListRule_NewList(ListRule *lr, const char *name, uint32_t payload)
{
    // The bound keeps the sum below from wrapping: the largest size that passes is 0xFFFF0000.
    if (lr == nullptr || payload > 0xFFFF0000u - sizeof(ListRuleEntry)) return nullptr;
    uint32_t size = static_cast<uint32_t>(sizeof(ListRuleEntry)) + payload;
    void *mem = ACL_Alloc(lr->ops, size, kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    // Clears the payload too, which the constructor below does not touch.
    std::memset(mem, 0, size);
    auto *e = new (mem) ListRuleEntry{};
    TXT_Strlcpy(e->name, name ? name : "", sizeof(e->name));
    // The empty ring's head points at itself, so it needs the entry's final address; an entry must
    // not be copied or moved in memory afterwards.
    RuleRing_Init(&e->rules);
    return e;
}

// Gives the list the lowest free id, passing over slots reserved for holders of a deleted list. If
// the first 16 are taken, the table grows to 32 and the next scan returns 17. On 0 the entry still
// belongs to the caller; on success it belongs to the collection.
uint32_t ListRule_RegisterList(ListRule *lr, ListRuleEntry *entry)
{
    if (lr == nullptr || entry == nullptr) return 0;
    for (;;) {
        ListRuleSlots *t = _lr_table(lr);
        uint32_t size = t ? t->size : 0;
        for (uint32_t i = 0; i < size; i++) {
            ListRuleSlot *s = &t->slot[i];
            if (s->reserved != 0 || s->entry.load(std::memory_order_relaxed) != nullptr) continue;
            // Set before the release store below, so a reader that finds the list sees its id as
            // well.
            entry->list_id = i + 1;
            s->entry.store(entry, std::memory_order_release);
            lr->count++;
            return i + 1;
        }
        if (!_lr_grow(lr)) return 0;
    }
}

uint32_t ListRule_AddList(ListRule *lr, const char *name, uint32_t payload)
{
    ListRuleEntry *e = ListRule_NewList(lr, name, payload);
    if (e == nullptr) return 0;
    uint32_t id = ListRule_RegisterList(lr, e);
    if (id == 0) ListRule_FreeList(lr, e, nullptr, nullptr);
    return id;
}

// Frees a list that is in no slot, or no longer in one; a slot still pointing at it would be left
// with a freed list. With a null fn the rules are only unlinked and remain the caller's to free.
// Otherwise fn takes over each rule.
void ListRule_FreeList(ListRule *lr, ListRuleEntry *entry, ListRuleFreeFn fn, void *user)
{
    if (lr == nullptr || entry == nullptr) return;
    if (fn == nullptr) {
        RuleRing_Clear(&entry->rules, nullptr, user);
    } else {
        // A matcher that found this list before it was replaced or deleted
        // may still be walking it: the links stay as they are, so it sees
        // the whole list, and every rule's memory waits for it through the
        // allocator's free.
        ListRuleNode *head = &entry->rules.head;
        ListRuleNode *n = head->next.load(std::memory_order_relaxed);
        while (n != head) {
            // Read before fn runs, since fn may free the node.
            ListRuleNode *next = n->next.load(std::memory_order_relaxed);
            // With no ring set, a later RuleRing_Remove or RuleRing_Replace on this node does
            // nothing, although its links are still in place.
            n->ring = nullptr;
            fn(n, user);
            n = next;
        }
        entry->rules.count = 0;
    }
    ACL_Free(lr->ops, entry);
}

void ListRule_DelList(ListRule *lr, uint32_t id, ListRuleFreeFn fn, void *user)
{
    ListRuleSlot *s = _lr_slot(lr, id);
    if (s == nullptr) return;
    ListRuleEntry *e = s->entry.load(std::memory_order_relaxed);
    if (e == nullptr) return;
    _lr_vacate(lr, s, e);
    ListRule_FreeList(lr, e, fn, user);
}

// Acts only if the slot of the entry's id still holds this very entry. A detached list has id 0
// and so is left alone, as is one whose slot has since been given to another list.
void ListRule_DelListEntry(ListRule *lr, ListRuleEntry *entry, ListRuleFreeFn fn, void *user)
{
    if (entry == nullptr || _lr_entry(lr, entry->list_id) != entry) return;
    ListRule_DelList(lr, entry->list_id, fn, user);
}

// Swaps a filled, detached list into the slot of id, so matchers go from the old rules to the new
// ones in one store. References and settings carry over because they belong to the id; name,
// description and default hits come from the new entry. On failure the entry stays with the
// caller.
int ListRule_ReplaceList(ListRule *lr, uint32_t id, ListRuleFreeFn fn, void *user, ListRuleEntry *entry)
{
    ListRuleSlot *s = _lr_slot(lr, id);
    ListRuleEntry *old = s ? s->entry.load(std::memory_order_relaxed) : nullptr;
    if (old == nullptr || entry == nullptr) {
        return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    }
    entry->list_id = id;
    entry->ref_count.store(old->ref_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The low four bits hold default action and work mode; the high four stay the new entry's own.
    // Old flags 0x06 and new flags 0x31 give 0x36. This is done before the store below, so no
    // matcher meets the new list with the wrong settings.
    uint8_t kept = old->flags.load(std::memory_order_relaxed) & 0x0F;
    entry->flags.store(static_cast<uint8_t>((entry->flags.load(std::memory_order_relaxed) & 0xF0) | kept),
                       std::memory_order_relaxed);
    s->entry.store(entry, std::memory_order_release);
    ListRule_FreeList(lr, old, fn, user);
    return 0;
}

// Hands the list with its rules to the caller, who then has to free it. Its holders' references
// move to the slot's reserved count, as in a deletion.
ListRuleEntry *ListRule_DetachList(ListRule *lr, uint32_t id)
{
    ListRuleSlot *s = _lr_slot(lr, id);
    if (s == nullptr) return nullptr;
    ListRuleEntry *e = s->entry.load(std::memory_order_relaxed);
    if (e == nullptr) return nullptr;
    _lr_vacate(lr, s, e);
    // Id 0 marks it as detached, so ListRule_DelListEntry will not act on whatever list takes the
    // old id later.
    e->list_id = 0;
    return e;
}

ListRuleEntry *ListRule_GetList(ListRule *lr, uint32_t id) { return _lr_entry(lr, id); }

// Looks in id order, so of several lists with the same name the one with the lowest id is found.
ListRuleEntry *ListRule_FindList(ListRule *lr, const char *name)
{
    if (lr == nullptr || name == nullptr) return nullptr;
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e)) {
        if (std::strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

uint32_t ListRule_FindListID(ListRule *lr, const char *name)
{
    ListRuleEntry *e = ListRule_FindList(lr, name);
    return e ? e->list_id : 0;
}

ListRuleEntry *ListRule_NextList(ListRule *lr, const ListRuleEntry *entry)
{
    uint32_t id = ListRule_NextListID(lr, entry ? entry->list_id : 0);
    return id ? _lr_entry(lr, id) : nullptr;
}

// The id doubles as the index of the slot after its own. With lists 1 and 4, an id of 0 gives 1, 1
// gives 4 and 4 gives 0. The given id need not exist, so a walk by id can go on after its list was
// deleted.
uint32_t ListRule_NextListID(ListRule *lr, uint32_t id)
{
    if (lr == nullptr) return 0;
    ListRuleSlots *t = _lr_table(lr);
    if (t == nullptr) return 0;
    for (uint32_t i = id; i < t->size; i++) {
        if (t->slot[i].entry.load(std::memory_order_acquire) != nullptr) return i + 1;
    }
    return 0;
}

int ListRule_AnyReferenced(ListRule *lr)
{
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e)) {
        if (e->ref_count.load(std::memory_order_relaxed) != 0) return 1;
    }
    return 0;
}

void ListRule_WalkLists(ListRule *lr, ListRuleListFn fn, void *user)
{
    if (fn == nullptr) return;
    // The next list is found from e's id after fn returns, so fn must not free or detach the list
    // it is given.
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e)) fn(e, user);
}

void *ListRule_GetPayload(ListRuleEntry *entry)
{
    return entry ? reinterpret_cast<unsigned char *>(entry) + sizeof(ListRuleEntry) : nullptr;
}

// ---------------------------------------------------------------------------
// Reference counts

int ListRule_Ref(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    if (e == nullptr) return RC_NOT_FOUND;
    e->ref_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int ListRule_UnRef(ListRule *lr, uint32_t id)
{
    ListRuleSlot *s = _lr_slot(lr, id);
    if (s == nullptr) return RC_NOT_FOUND;
    ListRuleEntry *e = s->entry.load(std::memory_order_relaxed);
    if (e) {
        e->ref_count.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }
    // The holder of a deleted list gives its reference back: the list is
    // gone all the same, and the last one frees the id.
    if (s->reserved > 0) s->reserved--;
    return RC_NOT_FOUND;
}

int32_t ListRule_GetRefCount(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? e->ref_count.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------
// Settings

namespace {

// Changes the bits under mask and keeps the others. Load and store are separate steps, so this
// relies on a single thread making changes; a matcher reads either the old byte or the new one.
int _lr_set_flags(ListRule *lr, uint32_t id, uint8_t mask, uint8_t bits)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    if (e == nullptr) return RC_NO_SUCH;
    uint8_t f = e->flags.load(std::memory_order_relaxed);
    e->flags.store(static_cast<uint8_t>((f & ~mask) | (bits & mask)), std::memory_order_relaxed);
    return 0;
}

}  // namespace

int ListRule_SetDescription(ListRule *lr, uint32_t id, const char *text)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    if (e == nullptr) {
        return ERR_FAIL(RC_NO_SUCH, nullptr, kFile);
    }
    TXT_Strlcpy(e->description, text ? text : "", sizeof(e->description));
    return 0;
}

const char *ListRule_GetDescription(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? e->description : "";
}

// The action takes bits 0 and 1; only the low two bits of the argument are kept.
int ListRule_SetDefaultAction(ListRule *lr, uint32_t id, uint32_t action)
{
    return _lr_set_flags(lr, id, 0x03, static_cast<uint8_t>(action & 3));
}

// The mode takes bits 2 and 3, so mode 2 is stored as 0x08 and the action bits below stay as they
// were.
int ListRule_SetWorkMode(ListRule *lr, uint32_t id, uint32_t mode)
{
    return _lr_set_flags(lr, id, 0x0C, static_cast<uint8_t>((mode & 3) << 2));
}

// The 0 for an absent list is also what a list with both action bits clear gives; a caller that
// needs to tell them apart has to look the list up.
uint32_t ListRule_GetDefaultAction(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? e->flags.load(std::memory_order_relaxed) & 3u : 0;
}

uint32_t ListRule_GetWorkMode(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? (e->flags.load(std::memory_order_relaxed) >> 2) & 3u : 0;
}

const char *ListRule_ActionName(uint32_t action)
{
    switch (action) {
    case ACL_UNDEF: return "undef";
    case ACL_DENY: return "deny";
    case ACL_PERMIT: return "permit";
    default: return "unknown";
    }
}

const char *ListRule_WorkModeName(uint32_t mode)
{
    switch (mode) {
    case ACL_MODE_NORMAL: return "normal";
    case ACL_MODE_BYPASS: return "bypass";
    case ACL_MODE_WATCH: return "watch";
    default: return "unknown";
    }
}

uint64_t ListRule_GetDefaultHits(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? e->default_hits.load(std::memory_order_relaxed) : 0;
}

// Matchers on several threads may count at once, so the increment is one atomic step and loses no
// hit. The entry must not be null.
void ListRule_CountDefaultHit(ListRuleEntry *entry) { entry->default_hits.fetch_add(1, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Rules of a list

int ListRule_InsertRule(ListRuleEntry *entry, uint32_t rule_id, ListRuleNode *rule)
{
    if (rule_id == 0) return RC_BAD_PARAMS;
    RuleRing_Insert(&entry->rules, rule_id, rule);
    return 0;
}

int ListRule_AddRule(ListRule *lr, uint32_t id, uint32_t rule_id, ListRuleNode *rule)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    if (e == nullptr) return RC_NO_SUCH;
    return ListRule_InsertRule(e, rule_id, rule);
}

// The rule passes to the caller. A matcher may still be standing on it, so its memory has to
// outlive the readers, for example by going through the deferred free.
ListRuleNode *ListRule_TakeRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? RuleRing_Take(&e->rules, rule_id) : nullptr;
}

ListRuleNode *ListRule_FindRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? RuleRing_Find(&e->rules, rule_id) : nullptr;
}

ListRuleNode *ListRule_NextRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? RuleRing_NextAfter(&e->rules, rule_id) : nullptr;
}

uint32_t ListRule_GetRuleCount(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? RuleRing_Count(&e->rules) : 0;
}

ListRuleNode *ListRule_GetLastRule(ListRule *lr, uint32_t id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    return e ? RuleRing_Last(&e->rules) : nullptr;
}

// A new id that is already taken is not refused: the moved rule lands behind the rules that have
// it.
int ListRule_MoveRule(ListRule *lr, uint32_t id, uint32_t old_id, uint32_t new_id)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    if (e == nullptr) return RC_NOT_FOUND;
    return RuleRing_Move(&e->rules, old_id, new_id);
}

int ListRule_RebaseRuleID(ListRule *lr, uint32_t id, uint32_t step)
{
    ListRuleEntry *e = _lr_entry(lr, id);
    if (e == nullptr) return RC_NOT_FOUND;
    RuleRing_Rebase(&e->rules, step);
    return 0;
}

void ListRule_WalkRules(ListRuleEntry *entry, ListRuleRuleFn fn, void *user)
{
    if (entry == nullptr || fn == nullptr) return;
    // The next node is read from n after fn returns, so fn must not free the rule it is given.
    for (ListRuleNode *n = RuleRing_Next(&entry->rules, nullptr); n; n = RuleRing_Next(&entry->rules, n))
        fn(entry, n, user);
}

void ListRule_WalkAll(ListRule *lr, ListRuleListFn list_fn, ListRuleRuleFn rule_fn, void *user)
{
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e)) {
        if (list_fn) list_fn(e, user);
        if (rule_fn) ListRule_WalkRules(e, rule_fn, user);
    }
}

// ---------------------------------------------------------------------------
// Ring

namespace {

// The ring is circular with its head as a sentinel: a head that points at itself means empty.
ListRuleNode *_ring_first(RuleRing *ring)
{
    ListRuleNode *n = ring->head.next.load(std::memory_order_acquire);
    return n == &ring->head ? nullptr : n;
}

uint32_t _node_id(const ListRuleNode *n) { return n->id.load(std::memory_order_relaxed); }

// Links node between pred and succ: the node is complete before a reader
// can reach it through pred.
void _ring_link(RuleRing *ring, ListRuleNode *pred, ListRuleNode *node, ListRuleNode *succ)
{
    node->ring = ring;
    node->prev.store(pred, std::memory_order_relaxed);
    // A moved node is still visible to a matcher standing on it, which then
    // follows this link at once: publish what the successor holds with it.
    node->next.store(succ, std::memory_order_release);
    // The store that makes the node reachable going forward. It comes after the node's own fields
    // are set, and its release order pairs with the acquire loads in RuleRing_Next and
    // RuleRing_WalkWhile.
    pred->next.store(node, std::memory_order_release);
    succ->prev.store(node, std::memory_order_release);
    ring->count++;
}

}  // namespace

void RuleRing_Init(RuleRing *ring)
{
    ring->head.prev.store(&ring->head, std::memory_order_relaxed);
    ring->head.next.store(&ring->head, std::memory_order_relaxed);
    ring->head.ring = ring;
    ring->head.id.store(0, std::memory_order_relaxed);
    ring->count = 0;
}

// Keeps ids ascending, with equal ids in order of insertion. Into 5, 10, 20 a new 10 goes between
// the old 10 and 20, and a 25 is appended without a scan. The node must not be in a ring at the
// time.
void RuleRing_Insert(RuleRing *ring, uint32_t id, ListRuleNode *node)
{
    node->id.store(id, std::memory_order_relaxed);
    ListRuleNode *head = &ring->head;
    ListRuleNode *last = head->prev.load(std::memory_order_relaxed);
    // No node is larger than a last node of an equal id either: the scan
    // below would append too, after reading the whole ring (group members
    // all have id 0).
    if (last == head || _node_id(last) <= id) {
        _ring_link(ring, last, node, head);
        return;
    }
    for (ListRuleNode *n = head->next.load(std::memory_order_relaxed); n != head;
         n = n->next.load(std::memory_order_relaxed)) {
        if (_node_id(n) > id) {
            _ring_link(ring, n->prev.load(std::memory_order_relaxed), node, n);
            return;
        }
    }
    _ring_link(ring, head->prev.load(std::memory_order_relaxed), node, head);
}

// The node keeps its own next and prev, so a matcher standing on it still finds its way to the
// rest of the ring. A node of another ring, or one already removed, is left alone and the count
// stays right.
void RuleRing_Remove(RuleRing *ring, ListRuleNode *node)
{
    if (ring == nullptr || node == nullptr || node->ring != ring) return;
    ListRuleNode *pred = node->prev.load(std::memory_order_relaxed);
    ListRuleNode *succ = node->next.load(std::memory_order_relaxed);
    pred->next.store(succ, std::memory_order_release);
    succ->prev.store(pred, std::memory_order_release);
    node->ring = nullptr;
    ring->count--;
}

// The new node takes over the id and both neighbours before it is published, so the order holds
// and the count does not change. The old node keeps its links for matchers on it and passes to the
// caller to free.
void RuleRing_Replace(RuleRing *ring, ListRuleNode *old_node, ListRuleNode *node)
{
    if (ring == nullptr || old_node == nullptr || node == nullptr || old_node->ring != ring) return;
    ListRuleNode *pred = old_node->prev.load(std::memory_order_relaxed);
    ListRuleNode *succ = old_node->next.load(std::memory_order_relaxed);
    node->id.store(old_node->id.load(std::memory_order_relaxed), std::memory_order_relaxed);
    node->ring = ring;
    node->prev.store(pred, std::memory_order_relaxed);
    node->next.store(succ, std::memory_order_release);
    // From this store on, a walk coming from pred meets the new node instead of the old one; at no
    // moment is the place empty.
    pred->next.store(node, std::memory_order_release);
    succ->prev.store(node, std::memory_order_release);
    old_node->ring = nullptr;
}

// Unlinks and returns the first node with the id. When none is found, RuleRing_Remove ignores the
// null and null is returned.
ListRuleNode *RuleRing_Take(RuleRing *ring, uint32_t id)
{
    ListRuleNode *found = nullptr;
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        if (found == nullptr && _node_id(n) == id) found = n;
    }
    RuleRing_Remove(ring, found);
    return found;
}

ListRuleNode *RuleRing_Find(RuleRing *ring, uint32_t id)
{
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        uint32_t nid = _node_id(n);
        if (nid == id) return n;
        // Ids ascend, so nothing after a larger one can match.
        if (nid > id) break;
    }
    return nullptr;
}

// The same node is unlinked and linked in again, so no memory is needed and the only failure is an
// absent old_id.
int RuleRing_Move(RuleRing *ring, uint32_t old_id, uint32_t new_id)
{
    ListRuleNode *n = RuleRing_Take(ring, old_id);
    if (n == nullptr) return RC_NOT_FOUND;
    RuleRing_Insert(ring, new_id, n);
    return 0;
}

// Numbers the nodes in their present order, starting at step: 3, 7, 8 with step 10 become 10, 20,
// 30, and with step 0 they become 5, 10, 15. The order stays the same, so no link has to change.
void RuleRing_Rebase(RuleRing *ring, uint32_t step)
{
    if (step == 0) step = 5;
    uint32_t id = step;
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        n->id.store(id, std::memory_order_relaxed);
        id += step;
    }
}

// Unlike RuleRing_Rebase, this starts at 0: with step 0 or 1 the ids become 0, 1, 2.
void RuleRing_Renumber(RuleRing *ring, uint32_t step)
{
    if (step == 0) step = 1;
    uint32_t id = 0;
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        n->id.store(id, std::memory_order_relaxed);
        id += step;
    }
}

void RuleRing_Clear(RuleRing *ring, RuleRingFn fn, void *user)
{
    // Each round starts again from the head, and the node is unlinked before fn gets it, so fn may
    // free it.
    for (ListRuleNode *n = _ring_first(ring); n; n = _ring_first(ring)) {
        RuleRing_Remove(ring, n);
        if (fn) fn(n, user);
    }
}

void RuleRing_WalkWhile(RuleRing *ring, RuleRingWhileFn fn, void *user)
{
    if (ring == nullptr || fn == nullptr) return;
    ListRuleNode *head = &ring->head;
    for (ListRuleNode *n = head->next.load(std::memory_order_acquire); n != head;
         n = n->next.load(std::memory_order_acquire)) {
        if (fn(n, user) == 0) return;
    }
}

ListRuleNode *RuleRing_Next(RuleRing *ring, ListRuleNode *node)
{
    if (ring == nullptr) return nullptr;
    ListRuleNode *n = (node ? node : &ring->head)->next.load(std::memory_order_acquire);
    return n == &ring->head ? nullptr : n;
}

// For ids 5 and 10, asking with 5 gives 10 and with 10 gives null. The special value is needed to
// start a walk because 0 would pass over nodes whose id is 0.
ListRuleNode *RuleRing_NextAfter(RuleRing *ring, uint32_t id)
{
    if (id == 0xFFFFFFFFu) return RuleRing_Next(ring, nullptr);
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        if (_node_id(n) > id) return n;
    }
    return nullptr;
}

uint32_t RuleRing_Count(const RuleRing *ring) { return ring ? ring->count : 0; }

ListRuleNode *RuleRing_Last(RuleRing *ring)
{
    if (ring == nullptr) return nullptr;
    ListRuleNode *n = ring->head.prev.load(std::memory_order_acquire);
    return n == &ring->head ? nullptr : n;
}

ListRuleNode *RuleRing_FindIf(RuleRing *ring, RuleRingIfFn fn, void *user)
{
    if (fn == nullptr) return nullptr;
    for (ListRuleNode *n = RuleRing_Next(ring, nullptr); n; n = RuleRing_Next(ring, n)) {
        // Here 0 means found, as with a comparison function, and user comes before the node.
        if (fn(user, n) == 0) return n;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Groups

namespace {

constexpr uint32_t kGroupPayload = 4;

// Members go straight to MEM_Free, not through the collection's operations, so they have to come
// from that allocator. The user pointer carries the file name reported with the free.
void _group_member_free(ListRuleNode *node, void *file) { MEM_Free(node, static_cast<const char *>(file), __LINE__); }

void _group_free(ListRule *lr, ListRuleEntry *group, const ListRuleGroupKind &kind)
{
    // Read first, because the entry that holds the pointer is freed before the data is released.
    auto *data = static_cast<RcuHead *>(ListRule_GroupData(group));
    RuleRing_Clear(&group->rules, _group_member_free, const_cast<char *>(kind.file));
    ListRule_DelListEntry(lr, group, nullptr, nullptr);
    // Deferred until after the list has left its slot: a matcher that already fetched the data may
    // use it until the grace period ends, and no new lookup can reach it.
    if (data) ACL_DeferCall(lr->ops, data, kind.release);
}

}  // namespace

// Takes over data whatever the outcome: it ends up in the group or is released here, so the caller
// must not release it after a failure.
int ListRule_AddGroup(ListRule *lr, const char *name, RcuHead *data, const ListRuleGroupKind &kind)
{
    ListRuleEntry *group = ListRule_NewList(lr, name, kGroupPayload);
    // Stored before the list is registered, so a group that can be found by a reader already has
    // its data.
    if (group) group->user.store(data, std::memory_order_release);
    if (group == nullptr || ListRule_RegisterList(lr, group) == 0) {
        ListRule_FreeList(lr, group, nullptr, nullptr);
        // Never found by a matcher: nothing to wait for.
        kind.release(data);
        return ERR_FAIL_AS(RC_ERROR, nullptr, kind.file, kind.add_fn);
    }
    return 0;
}

void *ListRule_GroupData(ListRuleEntry *group) { return group ? group->user.load(std::memory_order_acquire) : nullptr; }

// A group that is still referenced is refused and left untouched, members and data included.
int ListRule_DelGroup(ListRule *lr, ListRuleEntry *group, const ListRuleGroupKind &kind)
{
    if (group->ref_count.load(std::memory_order_relaxed) != 0) {
        return ERR_FAIL_AS(RC_REF_NOT_ZERO, nullptr, kind.file, kind.del_fn);
    }
    _group_free(lr, group, kind);
    return 0;
}

// A name that is not there counts as success, so deleting twice is no error.
int ListRule_DelGroupNamed(ListRule *lr, const char *name, const ListRuleGroupKind &kind)
{
    ListRuleEntry *group = lr ? ListRule_FindList(lr, name) : nullptr;
    return group ? ListRule_DelGroup(lr, group, kind) : 0;
}

void ListRule_DestroyGroups(ListRule *lr, const ListRuleGroupKind &kind)
{
    if (lr == nullptr) return;
    while (ListRuleEntry *group = ListRule_NextList(lr, nullptr)) {
        // A group still in use is refused by ListRule_DelGroup and then freed regardless. Either
        // way the first list leaves its slot, which is what ends the loop.
        if (ListRule_DelGroup(lr, group, kind) != 0) _group_free(lr, group, kind);
    }
    ListRule_Destroy(lr, nullptr, nullptr);
}

// Feeds the trimmed, non-empty lines to take until the file ends or take sets stop. A refused line
// does not end the reading: it is reported to the sink, later lines are still taken, and the first
// error is the result. The file is left open for the caller.
int ListRule_ReadMemberLines(FILE *fp, int (*take)(void *ctx, const char *text, bool *stop), void *ctx,
                             const ListRuleLineSink &sink)
{
    char line[LISTRULE_MEMBER_LINE_MAX + 1];
    int first = 0;
    uint32_t number = 0;
    for (bool stop = false; !stop;) {
        const int n = FILE_ReadLine(fp, line, sizeof line, '\n');
        if (n <= 0) break;
        // Counted before blank lines are skipped, so the number given to the sink matches the
        // line's place in what was read.
        number++;
        // Blanks and the line end around the member are no part of it.
        char *text = line;
        while (*text == ' ' || *text == '\t') text++;
        size_t len = std::strlen(text);
        while (len > 0 && std::strchr(" \t\r\n", text[len - 1])) text[--len] = '\0';
        int rc = 0;
        if (n > static_cast<int>(LISTRULE_MEMBER_LINE_MAX))
            rc = RC_TOO_LONG;  // its rest is gone: taking the first part would add another member
        else if (len == 0)
            continue;
        else
            rc = take(ctx, text, &stop);
        if (rc == 0) continue;
        if (first == 0) first = rc;
        if (sink.refused) sink.refused(sink.user, number, text, rc);
    }
    return first;
}
