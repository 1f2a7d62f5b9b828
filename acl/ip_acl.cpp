/*
 * Decides packets by ordered rule lists over protocol, addresses and ports, and keeps the rules'
 * memory and group references in order. The ListRule itself is the instance: it is passed to the
 * engine as the collection and again as the free callback's argument, because its ops release the
 * rules. Commands change a list by linking, swapping or unlinking whole rules and leave a linked
 * body as it is. IPACL_Match walks the same ring without a lock, and the list's flags byte
 * supplies its work mode and default action.
 */
#include "acl/ip_acl.h"

#include "acl/address_pool_utl.h"
#include "acl/port_pool_utl.h"
#include "base/err_utl.h"

#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "ip_acl.c";

// Valid only while node stays the first member of IPAclRule. Null stays null, which IPACL_FindRule
// and IPACL_NextRule pass on to their callers.
IPAclRule *_rule(ListRuleNode *n) { return reinterpret_cast<IPAclRule *>(n); }

void _ref_group(ListRuleEntry *g, int32_t delta)
{
    if (g) g->ref_count.fetch_add(delta, std::memory_order_relaxed);
}

// Adding and releasing a rule both go through here, with 1 and -1, so the counts balance only
// while a linked rule's group pointers stay unchanged.
void _ref_groups(const IPAclRuleBody &b, int32_t delta)
{
    _ref_group(b.src_ip_group, delta);
    _ref_group(b.dst_ip_group, delta);
    _ref_group(b.src_port_group, delta);
    _ref_group(b.dst_port_group, delta);
}

// Copies the caller's body but takes no group reference. _insert and IPACL_UpdateRule do that when
// the rule can no longer fail to be used.
IPAclRule *_rule_new(ListRule *lr, const IPAclRuleBody *body)
{
    void *mem = ACL_Alloc(lr->ops, sizeof(IPAclRule), kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    std::memset(mem, 0, sizeof(IPAclRule));
    auto *r = new (mem) IPAclRule{};
    r->body = *body;
    return r;
}

// Both ends belong to the range: 80..80 matches only port 80, and a low above its high matches
// nothing.
bool _in_range(uint32_t v, uint16_t low, uint16_t high) { return low <= v && v <= high; }

// The tests in their order; one applies only when the key gives the field
// and the rule names it.
bool _rule_matches(const IPAclRuleBody &b, const IPAclKey &k)
{
    // A rule without this bit keeps its place and id in the list but is passed over in matching.
    if (!(b.valid & IPACL_RULE_VALID)) return false;
    uint32_t on = b.criteria;
    uint32_t f = k.fields;
    // A field the key does not give counts as a match. A key giving only the protocol fits a rule
    // for that protocol and destination port 80, since the port is not tested; callers must set
    // the field bits for all they want checked.
    if ((f & IPACL_FIELD_PROTOCOL) && (on & IPACL_RULE_PROTOCOL) && k.protocol != b.protocol) return false;
    if ((f & IPACL_FIELD_SRC_IP) && (on & IPACL_RULE_SRC_IP) && ((k.src_ip ^ b.src_ip) & b.src_mask) != 0) return false;
    if ((f & IPACL_FIELD_DST_IP) && (on & IPACL_RULE_DST_IP) && ((k.dst_ip ^ b.dst_ip) & b.dst_mask) != 0) return false;
    if ((f & IPACL_FIELD_SRC_PORT) && (on & IPACL_RULE_SRC_PORT) &&
        !_in_range(k.src_port, b.src_port_low, b.src_port_high))
        return false;
    if ((f & IPACL_FIELD_DST_PORT) && (on & IPACL_RULE_DST_PORT) &&
        !_in_range(k.dst_port, b.dst_port_low, b.dst_port_high))
        return false;
    // The group lookups follow the direct compares, so a rule that already failed costs no table
    // lookup. A rule naming both an address and an address group needs both to hold.
    if ((f & IPACL_FIELD_SRC_IP) && (on & IPACL_RULE_SRC_IP_GROUP) && !AddressPool_Match(b.src_ip_group, k.src_ip))
        return false;
    if ((f & IPACL_FIELD_DST_IP) && (on & IPACL_RULE_DST_IP_GROUP) && !AddressPool_Match(b.dst_ip_group, k.dst_ip))
        return false;
    if ((f & IPACL_FIELD_SRC_PORT) && (on & IPACL_RULE_SRC_PORT_GROUP) && !PortPool_Match(b.src_port_group, k.src_port))
        return false;
    if ((f & IPACL_FIELD_DST_PORT) && (on & IPACL_RULE_DST_PORT_GROUP) && !PortPool_Match(b.dst_port_group, k.dst_port))
        return false;
    return true;
}

struct RuleWalk {
    IPAclRuleFn fn;
    void *user;
};

// The callback's own return value steers the walk: 0 ends it, anything else goes on to the next
// rule.
int _walk_step(ListRuleNode *n, void *user)
{
    auto *w = static_cast<RuleWalk *>(user);
    return w->fn(n->id.load(std::memory_order_relaxed), _rule(n), w->user);
}

int _insert(ListRule *lr, ListRuleEntry *entry, uint32_t rule_id, const IPAclRuleBody *body)
{
    if (rule_id == 0) return RC_BAD_PARAMS;
    if (entry == nullptr) return RC_NO_SUCH;
    IPAclRule *r = _rule_new(lr, body);
    if (r == nullptr) return RC_NO_MEMORY;
    // Until this succeeds the rule holds no references, so the error path must free plain memory
    // and not call IPACL_FreeRule, which would lower the groups' counts.
    int rc = ListRule_InsertRule(entry, rule_id, &r->node);
    if (rc != 0) {
        ACL_Free(lr->ops, r);
        return rc;
    }
    _ref_groups(r->body, 1);
    return 0;
}

}  // namespace

ListRule *IPACL_Create(AclAllocOps ops) { return ListRule_Create(ops); }
// The second lr is the argument that IPACL_FreeRule receives, from which it takes the ops the
// rules were allocated with.
void IPACL_Destroy(ListRule *lr) { ListRule_Destroy(lr, IPACL_FreeRule, lr); }
void IPACL_Clear(ListRule *lr) { ListRule_Clear(lr, IPACL_FreeRule, lr); }
ListRuleEntry *IPACL_NewList(ListRule *lr, const char *name) { return ListRule_NewList(lr, name, 0); }
void IPACL_FreeList(ListRule *lr, ListRuleEntry *entry) { ListRule_FreeList(lr, entry, IPACL_FreeRule, lr); }
uint32_t IPACL_AddList(ListRule *lr, const char *name) { return ListRule_AddList(lr, name, 0); }
void IPACL_DelList(ListRule *lr, uint32_t id) { ListRule_DelList(lr, id, IPACL_FreeRule, lr); }

int IPACL_ReplaceList(ListRule *lr, uint32_t id, ListRuleEntry *entry)
{
    return ListRule_ReplaceList(lr, id, IPACL_FreeRule, lr, entry);
}

int IPACL_Ref(ListRule *lr, uint32_t id) { return ListRule_Ref(lr, id); }
int IPACL_UnRef(ListRule *lr, uint32_t id) { return ListRule_UnRef(lr, id); }
int32_t IPACL_GetRefCount(ListRule *lr, uint32_t id) { return ListRule_GetRefCount(lr, id); }
uint32_t IPACL_FindListID(ListRule *lr, const char *name) { return ListRule_FindListID(lr, name); }
uint32_t IPACL_NextListID(ListRule *lr, uint32_t id) { return ListRule_NextListID(lr, id); }
ListRuleEntry *IPACL_GetList(ListRule *lr, uint32_t id) { return ListRule_GetList(lr, id); }
uint32_t IPACL_GetDefaultAction(ListRule *lr, uint32_t id) { return ListRule_GetDefaultAction(lr, id); }

int IPACL_SetDefaultAction(ListRule *lr, uint32_t id, uint32_t action)
{
    return ListRule_SetDefaultAction(lr, id, action);
}

uint32_t IPACL_GetWorkMode(ListRule *lr, uint32_t id) { return ListRule_GetWorkMode(lr, id); }
int IPACL_SetWorkMode(ListRule *lr, uint32_t id, uint32_t mode) { return ListRule_SetWorkMode(lr, id, mode); }

int IPACL_MoveRule(ListRule *lr, uint32_t id, uint32_t old_id, uint32_t new_id)
{
    return ListRule_MoveRule(lr, id, old_id, new_id);
}

int IPACL_RebaseRuleID(ListRule *lr, uint32_t id, uint32_t step) { return ListRule_RebaseRuleID(lr, id, step); }
uint64_t IPACL_GetDefaultHits(ListRule *lr, uint32_t id) { return ListRule_GetDefaultHits(lr, id); }

int IPACL_AddRule(ListRule *lr, uint32_t id, uint32_t rule_id, const IPAclRuleBody *body)
{
    if (lr == nullptr || body == nullptr) return RC_NULL_PARAM;
    ListRuleEntry *e = ListRule_GetList(lr, id);
    if (e == nullptr) return RC_NO_SUCH;
    return _insert(lr, e, rule_id, body);
}

// Takes the list by pointer and not by id, so no lookup is made here. A null entry is refused in
// _insert with RC_NO_SUCH, after the check for rule id 0.
int IPACL_AddRuleToList(ListRule *lr, ListRuleEntry *entry, uint32_t rule_id, const IPAclRuleBody *body)
{
    if (lr == nullptr || body == nullptr) return RC_NULL_PARAM;
    return _insert(lr, entry, rule_id, body);
}

int IPACL_UpdateRule(ListRule *lr, uint32_t id, uint32_t rule_id, const IPAclRuleBody *body)
{
    if (lr == nullptr || body == nullptr) return RC_NULL_PARAM;
    ListRuleEntry *e = ListRule_GetList(lr, id);
    ListRuleNode *old = e ? RuleRing_Find(&e->rules, rule_id) : nullptr;
    if (old == nullptr) return RC_NOT_FOUND;
    IPAclRule *r = _rule_new(lr, body);
    // Up to this point nothing has changed, so running out of memory leaves the old rule in force.
    if (r == nullptr) return RC_NO_MEMORY;
    r->hits.store(_rule(old)->hits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Counting the new rule's groups before the old rule is released keeps a group used by both
    // above 0 throughout: 1, then 2, then 1.
    _ref_groups(r->body, 1);
    RuleRing_Replace(&e->rules, old, &r->node);
    IPACL_FreeRule(old, lr);
    return 0;
}

void IPACL_DelRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    if (ListRuleNode *n = ListRule_TakeRule(lr, id, rule_id)) IPACL_FreeRule(n, lr);
}

IPAclRule *IPACL_FindRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    return _rule(ListRule_FindRule(lr, id, rule_id));
}

uint32_t IPACL_NextRuleID(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    ListRuleNode *n = ListRule_NextRule(lr, id, rule_id);
    // Returning 0 at the end is unambiguous, since no rule can be added with id 0.
    return n ? n->id.load(std::memory_order_relaxed) : 0;
}

IPAclRule *IPACL_NextRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    return _rule(ListRule_NextRule(lr, id, rule_id));
}

uint32_t IPACL_GetLastRuleID(ListRule *lr, uint32_t id)
{
    ListRuleNode *n = ListRule_GetLastRule(lr, id);
    return n ? n->id.load(std::memory_order_relaxed) : 0;
}

void IPACL_WalkRules(ListRule *lr, uint32_t id, IPAclRuleFn fn, void *user)
{
    ListRuleEntry *e = ListRule_GetList(lr, id);
    if (e == nullptr || fn == nullptr) return;
    RuleWalk w{fn, user};
    RuleRing_WalkWhile(&e->rules, _walk_step, &w);
}

uint32_t IPACL_Match(ListRule *lr, uint32_t id, IPAclKey *key)
{
    ListRuleEntry *e = ListRule_GetList(lr, id);
    if (e == nullptr || key == nullptr) return ACL_UNDEF;
    // The flags are read once, so mode and default action belong to the same moment even if a
    // command changes them during the walk. Bits 0-1 are the action and bits 2-3 the mode: a value
    // of 6 is action 2 and mode 1.
    uint8_t flags = e->flags.load(std::memory_order_relaxed);
    uint32_t mode = (flags >> 2) & 3u;
    // Bypass returns before the walk, so no rule hit or default hit is counted and matched_id is
    // not written.
    if (mode == ACL_MODE_BYPASS) return ACL_PERMIT;
    // The ring walk of RuleRing_WalkWhile, with the test inlined: this is
    // the per-packet path.
    IPAclRule *found = nullptr;
    ListRuleNode *head = &e->rules.head;
    // The ring closes on its head, which is no rule: an empty list has head->next equal to head
    // and the loop does not run. The acquire loads let a matcher that reaches a newly linked rule
    // see its contents filled in.
    for (ListRuleNode *n = head->next.load(std::memory_order_acquire); n != head;
         n = n->next.load(std::memory_order_acquire)) {
        if (_rule_matches(_rule(n)->body, *key)) {
            found = _rule(n);
            break;
        }
    }
    uint32_t verdict;
    if (found) {
        // Relaxed order is enough for a counter on which no other data depends; the atomic add
        // keeps hits from several threads from being lost.
        found->hits.fetch_add(1, std::memory_order_relaxed);
        key->matched_id = found->node.id.load(std::memory_order_relaxed);
        verdict = found->body.action;
    } else {
        ListRule_CountDefaultHit(e);
        verdict = flags & 3u;
    }
    // In watch mode hits and matched_id have been recorded as usual by now; only the answer is
    // replaced by permit.
    return mode == ACL_MODE_WATCH ? static_cast<uint32_t>(ACL_PERMIT) : verdict;
}

// Serves as the engine's callback and is called directly by update and delete. The body is read
// for its groups before the memory is handed back. With a null lr default ops are used, so pass
// the collection for rules allocated through its ops.
void IPACL_FreeRule(ListRuleNode *rule, void *lr)
{
    if (rule == nullptr) return;
    _ref_groups(_rule(rule)->body, -1);
    ACL_Free(lr ? static_cast<ListRule *>(lr)->ops : AclAllocOps{}, rule);
}
