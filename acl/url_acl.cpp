/*
 * Adapts the generic rule lists to URL rules. The list calls mostly forward to ListRule, handing
 * over URLACL_FreeRule with the collection itself as its user argument wherever rules may have to
 * be freed. The rule calls convert between the generic node and the URL rule around it, and copy
 * bodies as whole blocks, so ownership of the matcher and the pattern copy moves by pointer. Rule
 * memory comes from the collection's allocator operations and must go back through the same ones.
 * Matching reads only the list's flags.
 */
#include "acl/url_acl.h"

#include "base/err_utl.h"

#include <cstring>
#include <new>

namespace {

constexpr const char kFile[] = "url_acl.c";

// The node is the rule's first member, so the cast is valid in both directions and a null node
// stays null, which URLACL_FindRule relies on.
UrlAclRule *_rule(ListRuleNode *n) { return reinterpret_cast<UrlAclRule *>(n); }

// Frees what the body owns except pointers that keep also holds. If both bodies share a matcher
// but have different pattern copies, only the old copy is freed.
void _body_release(UrlAclRuleBody *b, const UrlAclRuleBody *keep)
{
    if (b->matcher && (keep == nullptr || keep->matcher != b->matcher)) ReMatch_Free(b->matcher);
    if (b->pattern_copy && (keep == nullptr || keep->pattern_copy != b->pattern_copy))
        MEM_Free(b->pattern_copy, kFile, __LINE__);
    b->matcher = nullptr;
    b->pattern_copy = nullptr;
}

int _insert(ListRule *lr, ListRuleEntry *entry, uint32_t rule_id, const UrlAclRuleBody *body)
{
    // Id 0 is reserved: URLACL_NextRuleID returns it to say that no rule follows.
    if (rule_id == 0) return RC_BAD_PARAMS;
    if (entry == nullptr) return RC_NO_SUCH;
    // Allocated with the collection's operations because URLACL_FreeRule returns the block through
    // them.
    void *mem = ACL_Alloc(lr->ops, sizeof(UrlAclRule), kFile, __LINE__);
    if (mem == nullptr) return RC_NO_MEMORY;
    std::memset(mem, 0, sizeof(UrlAclRule));
    auto *r = new (mem) UrlAclRule{};
    // A shallow copy: the matcher and pattern copy now belong to the rule, so after a successful
    // insertion the caller must not free them.
    r->body = *body;
    // The array has 256 bytes, so index 255 is forced to zero and the text holds at most 255
    // characters. Later string comparisons depend on this terminator.
    r->body.pattern[sizeof(r->body.pattern) - 1] = '\0';
    return ListRule_InsertRule(entry, rule_id, &r->node);
}

struct RuleWalk {
    UrlAclRuleFn fn;
    void *user;
};

int _walk_step(ListRuleNode *n, void *user)
{
    auto *w = static_cast<RuleWalk *>(user);
    // Turns the generic node into the id and rule the caller's function expects, and passes its
    // return value back to the ring walk unchanged.
    return w->fn(n->id.load(std::memory_order_relaxed), _rule(n), w->user);
}

}  // namespace

ListRule *URLACL_Create(AclAllocOps ops) { return ListRule_Create(ops); }
// The collection goes along as the callback's user argument so that URLACL_FreeRule can find the
// allocator operations.
void URLACL_Destroy(ListRule *lr) { ListRule_Destroy(lr, URLACL_FreeRule, lr); }
void URLACL_Clear(ListRule *lr) { ListRule_Clear(lr, URLACL_FreeRule, lr); }
ListRuleEntry *URLACL_NewList(ListRule *lr, const char *name) { return ListRule_NewList(lr, name, 0); }
void URLACL_FreeList(ListRule *lr, ListRuleEntry *entry) { ListRule_FreeList(lr, entry, URLACL_FreeRule, lr); }
uint32_t URLACL_AddList(ListRule *lr, const char *name) { return ListRule_AddList(lr, name, 0); }
void URLACL_DelList(ListRule *lr, uint32_t id) { ListRule_DelList(lr, id, URLACL_FreeRule, lr); }

int URLACL_ReplaceList(ListRule *lr, uint32_t id, ListRuleEntry *entry)
{
    return ListRule_ReplaceList(lr, id, URLACL_FreeRule, lr, entry);
}

int URLACL_Ref(ListRule *lr, uint32_t id) { return ListRule_Ref(lr, id); }
int URLACL_UnRef(ListRule *lr, uint32_t id) { return ListRule_UnRef(lr, id); }
int32_t URLACL_GetRefCount(ListRule *lr, uint32_t id) { return ListRule_GetRefCount(lr, id); }
uint32_t URLACL_FindListID(ListRule *lr, const char *name) { return ListRule_FindListID(lr, name); }
uint32_t URLACL_NextListID(ListRule *lr, uint32_t id) { return ListRule_NextListID(lr, id); }
ListRuleEntry *URLACL_GetList(ListRule *lr, uint32_t id) { return ListRule_GetList(lr, id); }
uint32_t URLACL_GetDefaultAction(ListRule *lr, uint32_t id) { return ListRule_GetDefaultAction(lr, id); }

int URLACL_SetDefaultAction(ListRule *lr, uint32_t id, uint32_t action)
{
    return ListRule_SetDefaultAction(lr, id, action);
}

int URLACL_MoveRule(ListRule *lr, uint32_t id, uint32_t old_id, uint32_t new_id)
{
    return ListRule_MoveRule(lr, id, old_id, new_id);
}

int URLACL_RebaseRuleID(ListRule *lr, uint32_t id, uint32_t step) { return ListRule_RebaseRuleID(lr, id, step); }

uint32_t URLACL_NextRuleID(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    ListRuleNode *n = ListRule_NextRule(lr, id, rule_id);
    // Passing each returned id back in steps through the list until 0 comes out.
    return n ? n->id.load(std::memory_order_relaxed) : 0;
}

int URLACL_AddRule(ListRule *lr, uint32_t id, uint32_t rule_id, const UrlAclRuleBody *body)
{
    if (lr == nullptr || body == nullptr) return RC_NULL_PARAM;
    ListRuleEntry *e = ListRule_GetList(lr, id);
    if (e == nullptr) return RC_NO_SUCH;
    return _insert(lr, e, rule_id, body);
}

int URLACL_AddRuleToList(ListRule *lr, ListRuleEntry *entry, uint32_t rule_id, const UrlAclRuleBody *body)
{
    // A null entry is not tested here; _insert answers it with RC_NO_SUCH, after it has checked
    // the rule id.
    if (lr == nullptr || body == nullptr) return RC_NULL_PARAM;
    return _insert(lr, entry, rule_id, body);
}

void URLACL_UpdateRule(UrlAclRule *rule, const UrlAclRuleBody *body)
{
    if (rule == nullptr || body == nullptr) return;
    // Must run before the copy, which overwrites the only pointers the rule has to its old matcher
    // and pattern copy. Those shared with the new body survive.
    _body_release(&rule->body, body);
    rule->body = *body;
    rule->body.pattern[sizeof(rule->body.pattern) - 1] = '\0';
}

void URLACL_DelRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    // The rule is freed only if a node was handed back, so an unknown list or rule id changes
    // nothing.
    if (ListRuleNode *n = ListRule_TakeRule(lr, id, rule_id)) URLACL_FreeRule(n, lr);
}

UrlAclRule *URLACL_FindRule(ListRule *lr, uint32_t id, uint32_t rule_id)
{
    return _rule(ListRule_FindRule(lr, id, rule_id));
}

int64_t URLACL_FindRuleByText(ListRuleEntry *entry, const char *text)
{
    if (entry == nullptr || text == nullptr) return -1;
    for (ListRuleNode *n = RuleRing_Next(&entry->rules, nullptr); n; n = RuleRing_Next(&entry->rules, n)) {
        // Compares the whole text, case included; a regular expression is compared as written, not
        // run. The 64-bit result leaves room for -1 beside every 32-bit id.
        if (std::strcmp(_rule(n)->body.pattern, text) == 0) return n->id.load(std::memory_order_relaxed);
    }
    return -1;
}

void URLACL_WalkRules(ListRule *lr, uint32_t id, UrlAclRuleFn fn, void *user)
{
    ListRuleEntry *e = ListRule_GetList(lr, id);
    if (e == nullptr || fn == nullptr) return;
    // Lives on this stack frame, so it is valid only for the duration of the walk.
    RuleWalk w{fn, user};
    RuleRing_WalkWhile(&e->rules, _walk_step, &w);
}

uint32_t URLACL_Match(ListRule *lr, uint32_t id, const void *)
{
    ListRuleEntry *e = ListRule_GetList(lr, id);
    // The two low bits of the flags give the answer, a number from 0 to 3: flags of 6 give 2. A
    // result of 0 can mean either an absent list or an action of 0.
    return e ? e->flags.load(std::memory_order_relaxed) & 3u : 0;
}

void URLACL_FreeRule(ListRuleNode *rule, void *lr)
{
    if (rule == nullptr) return;
    // Comes before the block is freed, because the owned pointers are stored inside it. With
    // nothing to keep, both are released.
    _body_release(&_rule(rule)->body, nullptr);
    // Without a collection, a value-initialised set of operations is passed instead, so a rule
    // made with other operations needs its collection here.
    ACL_Free(lr ? static_cast<ListRule *>(lr)->ops : AclAllocOps{}, rule);
}
