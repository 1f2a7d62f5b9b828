// The domain-acl rule type: ordered lists of rules over a connection's
// source address, destination port and requested domain name, each rule
// with an action and a hit counter, each list with a default action. No
// field flags, no work mode and no default-hit count, unlike the ip-acl
// type.
//
// The domain test is a byte suffix, case-sensitive and not aligned on
// labels: the rule text example.com matches badexample.com; *.example.com
// (the pattern .example.com) matches host1.example.com but not example.com.
//
// Matchers read without a lock inside a read section of the deferred-free
// engine; changes come from the command thread, and an update swaps a whole
// new rule into the ring, as the ip-acl type does.
#pragma once

#include "acl/list_rule.h"

#include <atomic>
#include <cstdint>

enum DomainAclCriteria : uint32_t {
    DOMAINACL_RULE_SRC_IP = 0x1,
    DOMAINACL_RULE_DST_PORT = 0x2,
    DOMAINACL_RULE_SRC_IP_GROUP = 0x4,
    DOMAINACL_RULE_DOMAIN = 0x8,
    DOMAINACL_RULE_DOMAIN_GROUP = 0x10,
    DOMAINACL_RULE_DST_PORT_GROUP = 0x20,
    DOMAINACL_RULE_PROTOCOL = 0x40,  // stored, shown and saved; never tested
};

inline constexpr uint32_t DOMAINACL_KEY_DOMAIN_MAX = 128;
inline constexpr uint32_t DOMAINACL_RULE_DOMAIN_MAX = 255;

struct DomainAclKey {
    uint32_t reserved;
    uint32_t src_ip;  // host order
    uint16_t dst_port;
    uint8_t reserved2;
    char domain[DOMAINACL_KEY_DOMAIN_MAX + 1];  // compared byte for byte
    uint32_t matched_id;                        // written only when a rule decided
};

struct DomainAclRuleBody {
    uint32_t action;  // ACL_DENY or ACL_PERMIT
    uint32_t criteria;
    // Groups the rule holds one reference on while it is in a list.
    ListRuleEntry *src_ip_group;
    ListRuleEntry *dst_port_group;
    ListRuleEntry *domain_group;
    uint32_t src_ip, src_mask;  // host order
    uint16_t dst_port_low, dst_port_high;
    // At most 255 characters; a leading '*' is the only '*' allowed.
    char domain[DOMAINACL_RULE_DOMAIN_MAX + 1];
    uint8_t protocol;
};

struct DomainAclRule {
    ListRuleNode node;  // rule id 1..10000000
    DomainAclRuleBody body;
    std::atomic<uint64_t> hits;
};

struct DomainAclSet {
    ListRule *rules;
    AclAllocOps ops;
};

using DomainAclRuleFn = int (*)(uint32_t rule_id, DomainAclRule *rule, void *user);

// The instance and its lists (the engine's operations on its ListRule).
DomainAclSet *DOMAINACL_Create(AclAllocOps ops);  // null on failure, nothing left behind
void DOMAINACL_Destroy(DomainAclSet *set);
void DOMAINACL_Clear(DomainAclSet *set);
ListRuleEntry *DOMAINACL_NewList(DomainAclSet *set, const char *name);
void DOMAINACL_FreeList(DomainAclSet *set, ListRuleEntry *entry);
uint32_t DOMAINACL_AddList(DomainAclSet *set, const char *name);  // id, or 0
void DOMAINACL_DelList(DomainAclSet *set, uint32_t id);
int DOMAINACL_ReplaceList(DomainAclSet *set, uint32_t id, ListRuleEntry *entry);  // 0, -20
int DOMAINACL_Ref(DomainAclSet *set, uint32_t id);                                // 0, -20
int DOMAINACL_UnRef(DomainAclSet *set, uint32_t id);                              // 0, -20
int32_t DOMAINACL_GetRefCount(DomainAclSet *set, uint32_t id);
uint32_t DOMAINACL_FindListID(DomainAclSet *set, const char *name);
uint32_t DOMAINACL_NextListID(DomainAclSet *set, uint32_t id);
ListRuleEntry *DOMAINACL_GetList(DomainAclSet *set, uint32_t id);
uint32_t DOMAINACL_GetDefaultAction(DomainAclSet *set, uint32_t id);
int DOMAINACL_SetDefaultAction(DomainAclSet *set, uint32_t id, uint32_t action);           // 0, -2
int DOMAINACL_MoveRule(DomainAclSet *set, uint32_t id, uint32_t old_id, uint32_t new_id);  // 0, -20
int DOMAINACL_RebaseRuleID(DomainAclSet *set, uint32_t id, uint32_t step);                 // 0, -20
uint32_t DOMAINACL_GetLastRuleID(DomainAclSet *set, uint32_t id);                          // 0 when none
uint32_t DOMAINACL_NextRuleID(DomainAclSet *set, uint32_t id, uint32_t rule_id);           // 0 when none
DomainAclRule *DOMAINACL_NextRule(DomainAclSet *set, uint32_t id, uint32_t rule_id);

// Rules. 0; -10 without memory, -2 no such list, -13 rule id 0 (nothing left
// behind, no reference changed).
int DOMAINACL_AddRule(DomainAclSet *set, uint32_t id, uint32_t rule_id, const DomainAclRuleBody *body);
int DOMAINACL_AddRuleToList(DomainAclSet *set, ListRuleEntry *entry, uint32_t rule_id, const DomainAclRuleBody *body);
// A new rule with the same id and hit count takes the old one's place in
// one store; the groups' counts follow. 0; -20 no such list or rule; -10
// without memory (the rule unchanged).
int DOMAINACL_UpdateRule(DomainAclSet *set, uint32_t id, uint32_t rule_id, const DomainAclRuleBody *body);
void DOMAINACL_DelRule(DomainAclSet *set, uint32_t id, uint32_t rule_id);  // nothing when absent
DomainAclRule *DOMAINACL_FindRule(DomainAclSet *set, uint32_t id, uint32_t rule_id);
// fn for each rule in id order while it returns non-zero.
void DOMAINACL_WalkRules(DomainAclSet *set, uint32_t id, DomainAclRuleFn fn, void *user);
// The verdict (AclResult): 0 for an absent list; the first matching rule in
// id order (hits counted, matched_id set), else the default action, nothing
// counted. Safe without a lock inside a read section.
uint32_t DOMAINACL_Match(DomainAclSet *set, uint32_t id, DomainAclKey *key);
// The free callback (user: the set).
void DOMAINACL_FreeRule(ListRuleNode *rule, void *set);
