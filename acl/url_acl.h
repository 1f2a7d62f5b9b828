// The url-acl rule type: named lists of numbered rules over URLs, with a
// default action and reference counting, in a ListRule made with
// RCU_GetOps(). The list side is complete; the rule side only stores
// bodies: no command fills a rule's pattern and no caller passes a URL, so
// URLACL_Match answers with the list's default action and consults no rule.
#pragma once

#include "acl/list_rule.h"
#include "acl/re_match.h"

#include <cstdint>

inline constexpr uint32_t URLACL_PATTERN_MAX = 255;

// Copied as one block by the rule operations; the commands fill it with
// zeros.
struct UrlAclRuleBody {
    uint32_t reserved;
    uint32_t kind;  // 0 plain text, otherwise regular expression
    char pattern[URLACL_PATTERN_MAX + 1];
    char *pattern_copy;  // owned (MEM_Malloc), or null
    ReMatch *matcher;    // owned, or null
};

struct UrlAclRule {
    ListRuleNode node;
    uint32_t reserved;
    UrlAclRuleBody body;
    uint64_t hits;
};

using UrlAclRuleFn = int (*)(uint32_t rule_id, UrlAclRule *rule, void *user);

ListRule *URLACL_Create(AclAllocOps ops);  // null on failure
void URLACL_Destroy(ListRule *lr);
void URLACL_Clear(ListRule *lr);
ListRuleEntry *URLACL_NewList(ListRule *lr, const char *name);
void URLACL_FreeList(ListRule *lr, ListRuleEntry *entry);
uint32_t URLACL_AddList(ListRule *lr, const char *name);  // id, or 0
void URLACL_DelList(ListRule *lr, uint32_t id);
int URLACL_ReplaceList(ListRule *lr, uint32_t id, ListRuleEntry *entry);  // 0, -20
int URLACL_Ref(ListRule *lr, uint32_t id);                                // 0, -20
int URLACL_UnRef(ListRule *lr, uint32_t id);                              // 0, -20
int32_t URLACL_GetRefCount(ListRule *lr, uint32_t id);
uint32_t URLACL_FindListID(ListRule *lr, const char *name);
uint32_t URLACL_NextListID(ListRule *lr, uint32_t id);
ListRuleEntry *URLACL_GetList(ListRule *lr, uint32_t id);
uint32_t URLACL_GetDefaultAction(ListRule *lr, uint32_t id);
int URLACL_SetDefaultAction(ListRule *lr, uint32_t id, uint32_t action);           // 0, -2
int URLACL_MoveRule(ListRule *lr, uint32_t id, uint32_t old_id, uint32_t new_id);  // 0, -20
int URLACL_RebaseRuleID(ListRule *lr, uint32_t id, uint32_t step);                 // 0, -20
uint32_t URLACL_NextRuleID(ListRule *lr, uint32_t id, uint32_t rule_id);           // 0 when none

// Rules. 0; -10 without memory, -2 no such list, -13 rule id 0. The rule
// takes over what the body owns.
int URLACL_AddRule(ListRule *lr, uint32_t id, uint32_t rule_id, const UrlAclRuleBody *body);
int URLACL_AddRuleToList(ListRule *lr, ListRuleEntry *entry, uint32_t rule_id, const UrlAclRuleBody *body);
// Copies the body over the rule's; what the old body owned and the new one
// does not is freed.
void URLACL_UpdateRule(UrlAclRule *rule, const UrlAclRuleBody *body);
void URLACL_DelRule(ListRule *lr, uint32_t id, uint32_t rule_id);  // nothing when absent
UrlAclRule *URLACL_FindRule(ListRule *lr, uint32_t id, uint32_t rule_id);
// Id of the first rule whose pattern text is the text, -1 when none.
int64_t URLACL_FindRuleByText(ListRuleEntry *entry, const char *text);
void URLACL_WalkRules(ListRule *lr, uint32_t id, UrlAclRuleFn fn, void *user);
// 0 for a null collection or an absent list, else the list's default
// action; no rule is consulted, nothing counted. The key is not read.
uint32_t URLACL_Match(ListRule *lr, uint32_t id, const void *key);
// The free callback (user: the collection): frees the matcher, the pattern
// copy and the rule.
void URLACL_FreeRule(ListRuleNode *rule, void *lr);
