/*
 * Keeps ordered rule lists over source address, destination port and domain name, and decides a
 * connection by the first rule that fits. A thin layer over the ListRule engine: list and id
 * operations pass straight through, while this code makes, tests and releases the rules. A body
 * given to add or update is copied into a new rule, which takes a reference on its groups;
 * DOMAINACL_FreeRule gives those references back, whether the engine calls it as a callback or
 * update and delete call it directly. Matching walks the list's ring and touches only relaxed
 * counters and the caller's key.
 */
#include "acl/domain_acl.h"

#include "acl/address_pool_utl.h"
#include "acl/domain_group_utl.h"
#include "acl/port_pool_utl.h"
#include "base/err_utl.h"

#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "domain_acl.c";

// The cast holds because node is the first member of DomainAclRule. A null node becomes a null
// rule, which the find and next functions hand on as "none".
DomainAclRule *_rule(ListRuleNode *n) { return reinterpret_cast<DomainAclRule *>(n); }

void _ref_group(ListRuleEntry *g, int32_t delta)
{
    if (g) g->ref_count.fetch_add(delta, std::memory_order_relaxed);
}

// Called with 1 when a rule enters a list and -1 when it is released, so the two must cover the
// same group fields. A new group field in the body has to be added here too.
void _ref_groups(const DomainAclRuleBody &b, int32_t delta)
{
    _ref_group(b.src_ip_group, delta);
    _ref_group(b.dst_port_group, delta);
    _ref_group(b.domain_group, delta);
}

// The body is copied whole, so the caller may reuse its own, but the group pointers are shared and
// no reference is taken yet: the caller does that once the rule is sure to be used. Hits start at
// 0.
DomainAclRule *_rule_new(DomainAclSet *set, const DomainAclRuleBody *body)
{
    void *mem = ACL_Alloc(set->ops, sizeof(DomainAclRule), kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    std::memset(mem, 0, sizeof(DomainAclRule));
    auto *r = new (mem) DomainAclRule{};
    r->body = *body;
    // The text is read with strlen by matchers: it always ends.
    r->body.domain[sizeof(r->body.domain) - 1] = '\0';
    return r;
}

bool _suffix_matches(const char *pattern_text, const char *domain, size_t domain_len)
{
    const char *pattern = pattern_text[0] == '*' ? pattern_text + 1 : pattern_text;
    size_t n = std::strlen(pattern);
    // The length test comes first because domain_len - n is unsigned and would wrap. With
    // *.example.com n is 12: host1.example.com (17) is compared from offset 5 and matches,
    // example.com (11) is too short. An empty pattern or a lone '*' gives n = 0 and matches any
    // domain.
    return domain_len >= n && std::memcmp(domain + domain_len - n, pattern, n) == 0;
}

// The criteria are joined by AND, and a rule with no tested bit set matches every key. An address
// and an address group may both be on; then both must hold.
bool _rule_matches(const DomainAclRuleBody &b, const DomainAclKey &k, size_t domain_len)
{
    uint32_t on = b.criteria;
    if ((on & DOMAINACL_RULE_SRC_IP) && ((k.src_ip ^ b.src_ip) & b.src_mask) != 0) return false;
    if ((on & DOMAINACL_RULE_SRC_IP_GROUP) && !AddressPool_Match(b.src_ip_group, k.src_ip)) return false;
    if ((on & DOMAINACL_RULE_DST_PORT) && !(b.dst_port_low <= k.dst_port && k.dst_port <= b.dst_port_high))
        return false;
    if ((on & DOMAINACL_RULE_DST_PORT_GROUP) && !PortPool_Match(b.dst_port_group, k.dst_port)) return false;
    if ((on & DOMAINACL_RULE_DOMAIN) && !_suffix_matches(b.domain, k.domain, domain_len)) return false;
    if ((on & DOMAINACL_RULE_DOMAIN_GROUP) && !DomainGroup_Match(b.domain_group, k.domain)) return false;
    return true;
}

struct MatchWalk {
    const DomainAclKey *key;
    size_t domain_len;
    DomainAclRule *found;
};

// Returns 1 to go on and 0 to stop, as RuleRing_WalkWhile expects, so the first rule that fits
// stays in found.
int _match_step(ListRuleNode *n, void *user)
{
    auto *w = static_cast<MatchWalk *>(user);
    if (!_rule_matches(_rule(n)->body, *w->key, w->domain_len)) return 1;
    w->found = _rule(n);
    return 0;
}

struct RuleWalk {
    DomainAclRuleFn fn;
    void *user;
};

int _walk_step(ListRuleNode *n, void *user)
{
    auto *w = static_cast<RuleWalk *>(user);
    return w->fn(n->id.load(std::memory_order_relaxed), _rule(n), w->user);
}

int _insert(DomainAclSet *set, ListRuleEntry *entry, uint32_t rule_id, const DomainAclRuleBody *body)
{
    if (rule_id == 0) return RC_BAD_PARAMS;
    if (entry == nullptr) return RC_NO_SUCH;
    DomainAclRule *r = _rule_new(set, body);
    if (r == nullptr) return RC_NO_MEMORY;
    // References are taken only after the insert succeeds. The failure path therefore frees the
    // bare memory with ACL_Free; DOMAINACL_FreeRule would drop references that were never taken.
    int rc = ListRule_InsertRule(entry, rule_id, &r->node);
    if (rc != 0) {
        ACL_Free(set->ops, r);
        return rc;
    }
    _ref_groups(r->body, 1);
    return 0;
}

// Turns a null set into a null collection, so the wrappers below need no test of their own before
// calling the engine.
ListRule *_lr(DomainAclSet *set) { return set ? set->rules : nullptr; }

}  // namespace

DomainAclSet *DOMAINACL_Create(AclAllocOps ops)
{
    void *mem = ACL_Alloc(ops, sizeof(DomainAclSet), kFile, __LINE__);
    if (mem == nullptr) return nullptr;
    auto *set = new (mem) DomainAclSet{nullptr, ops};
    set->rules = ListRule_Create(ops);
    if (set->rules == nullptr) {
        ACL_Free(ops, mem);
        return nullptr;
    }
    return set;
}

void DOMAINACL_Destroy(DomainAclSet *set)
{
    if (set == nullptr) return;
    // The set is the callback's user argument and supplies the ops that free the rules, so it must
    // outlive this call and is released last.
    ListRule_Destroy(set->rules, DOMAINACL_FreeRule, set);
    ACL_Free(set->ops, set);
}

void DOMAINACL_Clear(DomainAclSet *set) { ListRule_Clear(_lr(set), DOMAINACL_FreeRule, set); }
ListRuleEntry *DOMAINACL_NewList(DomainAclSet *set, const char *name) { return ListRule_NewList(_lr(set), name, 0); }

void DOMAINACL_FreeList(DomainAclSet *set, ListRuleEntry *entry)
{
    ListRule_FreeList(_lr(set), entry, DOMAINACL_FreeRule, set);
}

uint32_t DOMAINACL_AddList(DomainAclSet *set, const char *name) { return ListRule_AddList(_lr(set), name, 0); }
void DOMAINACL_DelList(DomainAclSet *set, uint32_t id) { ListRule_DelList(_lr(set), id, DOMAINACL_FreeRule, set); }

int DOMAINACL_ReplaceList(DomainAclSet *set, uint32_t id, ListRuleEntry *entry)
{
    return ListRule_ReplaceList(_lr(set), id, DOMAINACL_FreeRule, set, entry);
}

int DOMAINACL_Ref(DomainAclSet *set, uint32_t id) { return ListRule_Ref(_lr(set), id); }
int DOMAINACL_UnRef(DomainAclSet *set, uint32_t id) { return ListRule_UnRef(_lr(set), id); }
int32_t DOMAINACL_GetRefCount(DomainAclSet *set, uint32_t id) { return ListRule_GetRefCount(_lr(set), id); }
uint32_t DOMAINACL_FindListID(DomainAclSet *set, const char *name) { return ListRule_FindListID(_lr(set), name); }
uint32_t DOMAINACL_NextListID(DomainAclSet *set, uint32_t id) { return ListRule_NextListID(_lr(set), id); }
ListRuleEntry *DOMAINACL_GetList(DomainAclSet *set, uint32_t id) { return ListRule_GetList(_lr(set), id); }

uint32_t DOMAINACL_GetDefaultAction(DomainAclSet *set, uint32_t id) { return ListRule_GetDefaultAction(_lr(set), id); }

int DOMAINACL_SetDefaultAction(DomainAclSet *set, uint32_t id, uint32_t action)
{
    return ListRule_SetDefaultAction(_lr(set), id, action);
}

int DOMAINACL_MoveRule(DomainAclSet *set, uint32_t id, uint32_t old_id, uint32_t new_id)
{
    return ListRule_MoveRule(_lr(set), id, old_id, new_id);
}

int DOMAINACL_RebaseRuleID(DomainAclSet *set, uint32_t id, uint32_t step)
{
    return ListRule_RebaseRuleID(_lr(set), id, step);
}

uint32_t DOMAINACL_GetLastRuleID(DomainAclSet *set, uint32_t id)
{
    ListRuleNode *n = ListRule_GetLastRule(_lr(set), id);
    // 0 can stand for "none" because _insert refuses rule id 0.
    return n ? n->id.load(std::memory_order_relaxed) : 0;
}

uint32_t DOMAINACL_NextRuleID(DomainAclSet *set, uint32_t id, uint32_t rule_id)
{
    ListRuleNode *n = ListRule_NextRule(_lr(set), id, rule_id);
    return n ? n->id.load(std::memory_order_relaxed) : 0;
}

DomainAclRule *DOMAINACL_NextRule(DomainAclSet *set, uint32_t id, uint32_t rule_id)
{
    return _rule(ListRule_NextRule(_lr(set), id, rule_id));
}

int DOMAINACL_AddRule(DomainAclSet *set, uint32_t id, uint32_t rule_id, const DomainAclRuleBody *body)
{
    if (set == nullptr || body == nullptr) return RC_NULL_PARAM;
    ListRuleEntry *e = ListRule_GetList(set->rules, id);
    if (e == nullptr) return RC_NO_SUCH;
    return _insert(set, e, rule_id, body);
}

int DOMAINACL_AddRuleToList(DomainAclSet *set, ListRuleEntry *entry, uint32_t rule_id, const DomainAclRuleBody *body)
{
    if (set == nullptr || body == nullptr) return RC_NULL_PARAM;
    return _insert(set, entry, rule_id, body);
}

int DOMAINACL_UpdateRule(DomainAclSet *set, uint32_t id, uint32_t rule_id, const DomainAclRuleBody *body)
{
    if (set == nullptr || body == nullptr) return RC_NULL_PARAM;
    ListRuleEntry *e = ListRule_GetList(set->rules, id);
    ListRuleNode *old = e ? RuleRing_Find(&e->rules, rule_id) : nullptr;
    if (old == nullptr) return RC_NOT_FOUND;
    DomainAclRule *r = _rule_new(set, body);
    if (r == nullptr) return RC_NO_MEMORY;
    r->hits.store(_rule(old)->hits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The new rule's references are taken before the old one's are dropped. A group named by both
    // goes 1, 2, 1 and never shows 0 in between, which would let it be deleted.
    _ref_groups(r->body, 1);
    RuleRing_Replace(&e->rules, old, &r->node);
    DOMAINACL_FreeRule(old, set);
    return 0;
}

void DOMAINACL_DelRule(DomainAclSet *set, uint32_t id, uint32_t rule_id)
{
    // The rule is out of the ring before it is released, so a walk that starts later cannot reach
    // it.
    if (ListRuleNode *n = ListRule_TakeRule(_lr(set), id, rule_id)) DOMAINACL_FreeRule(n, set);
}

DomainAclRule *DOMAINACL_FindRule(DomainAclSet *set, uint32_t id, uint32_t rule_id)
{
    return _rule(ListRule_FindRule(_lr(set), id, rule_id));
}

void DOMAINACL_WalkRules(DomainAclSet *set, uint32_t id, DomainAclRuleFn fn, void *user)
{
    ListRuleEntry *e = ListRule_GetList(_lr(set), id);
    if (e == nullptr || fn == nullptr) return;
    RuleWalk w{fn, user};
    RuleRing_WalkWhile(&e->rules, _walk_step, &w);
}

uint32_t DOMAINACL_Match(DomainAclSet *set, uint32_t id, DomainAclKey *key)
{
    ListRuleEntry *e = ListRule_GetList(_lr(set), id);
    if (e == nullptr || key == nullptr) return ACL_UNDEF;
    // strnlen stops at the array's 129 bytes; a result of 129 means no NUL was found, and the copy
    // below is used instead.
    MatchWalk w{key, strnlen(key->domain, sizeof(key->domain)), nullptr};
    DomainAclKey copy;
    if (w.domain_len == sizeof(key->domain)) {
        // A text without its NUL is read as its first 128 characters.
        copy = *key;
        copy.domain[sizeof(copy.domain) - 1] = '\0';
        // Only the tests read the copy. The matched id is still written to the caller's key.
        w.key = &copy;
        w.domain_len = sizeof(copy.domain) - 1;
    }
    RuleRing_WalkWhile(&e->rules, _match_step, &w);
    // No rule decided: the low two bits of the list's flags are its default action. The key's
    // matched_id keeps whatever the caller put there.
    if (w.found == nullptr) return e->flags.load(std::memory_order_relaxed) & 3u;
    w.found->hits.fetch_add(1, std::memory_order_relaxed);
    key->matched_id = w.found->node.id.load(std::memory_order_relaxed);
    return w.found->body.action;
}

// Also the callback given to the engine when it clears, deletes or replaces lists. The references
// are dropped first, while the body may still be read. Without a set the memory goes back through
// default ops, so rules allocated with other ops need their set passed.
void DOMAINACL_FreeRule(ListRuleNode *rule, void *set)
{
    if (rule == nullptr) return;
    _ref_groups(_rule(rule)->body, -1);
    ACL_Free(set ? static_cast<DomainAclSet *>(set)->ops : AclAllocOps{}, rule);
}
