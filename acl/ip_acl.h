// The ip-acl rule type: ordered lists of rules over a packet's addresses,
// ports and protocol, each rule with an action (deny or permit) and a hit
// counter, each list with a default action and a work mode. The lists live
// in a ListRule made with RCU_GetOps(); the ACL application parses commands
// and files into rule bodies and matches through IPACL_Match.
//
// Matchers run on other threads without a lock, inside a read section of
// the deferred-free engine; changes come from the command thread only. A
// rule body never changes in place once the rule is in a list: an update
// builds a new rule and swaps it into the ring with one store, so a matcher
// sees either the old body or the new one, whole.
#pragma once

#include "acl/list_rule.h"

#include <atomic>
#include <cstdint>

// The key's field flags: which fields the caller gives. The overlay filter
// passes all five (31), a web gateway 15 (no protocol).
enum IPAclField : uint32_t {
    IPACL_FIELD_SRC_IP = 0x1,
    IPACL_FIELD_DST_IP = 0x2,
    IPACL_FIELD_SRC_PORT = 0x4,
    IPACL_FIELD_DST_PORT = 0x8,
    IPACL_FIELD_PROTOCOL = 0x10,
};

// A rule's criteria flags. One side names either an address or an ip group,
// either a port range or a port group.
enum IPAclCriteria : uint32_t {
    IPACL_RULE_SRC_IP = 0x1,
    IPACL_RULE_DST_IP = 0x2,
    IPACL_RULE_SRC_PORT = 0x4,
    IPACL_RULE_DST_PORT = 0x8,
    IPACL_RULE_PROTOCOL = 0x10,
    IPACL_RULE_SRC_IP_GROUP = 0x20,
    IPACL_RULE_DST_IP_GROUP = 0x40,
    IPACL_RULE_SRC_PORT_GROUP = 0x80,
    IPACL_RULE_DST_PORT_GROUP = 0x100,
};

// Set on every rule made from a command or a file line; the match passes
// over a rule without it.
inline constexpr uint8_t IPACL_RULE_VALID = 0x1;

// What a caller matches; addresses and ports in host order.
struct IPAclKey {
    uint32_t fields;  // IPAclField bits; others are ignored
    uint32_t src_ip;
    uint32_t dst_ip;
    uint16_t src_port;
    uint16_t dst_port;
    uint8_t protocol;
    uint32_t matched_id;  // written only when a rule decided
};

// The part of a rule that the parser fills and the rule operations copy.
struct IPAclRuleBody {
    uint8_t valid;    // IPACL_RULE_VALID
    uint32_t action;  // ACL_DENY or ACL_PERMIT
    uint32_t criteria;
    // Groups (lists of the ip-group and port-group collections); the rule
    // holds one reference on each while it is in a list.
    ListRuleEntry *src_ip_group;
    ListRuleEntry *dst_ip_group;
    ListRuleEntry *src_port_group;
    ListRuleEntry *dst_port_group;
    uint32_t src_ip, src_mask;  // host order; a prefix of n bits is the mask of the n high bits
    uint32_t dst_ip, dst_mask;
    uint16_t src_port_low, src_port_high;
    uint16_t dst_port_low, dst_port_high;
    uint8_t protocol;  // 1..255
    char info[32];     // shown and saved, never matched
};

struct IPAclRule {
    ListRuleNode node;  // rule id 1..10000000
    IPAclRuleBody body;
    std::atomic<uint64_t> hits;
};

// Rule callback of the walk: non-zero goes on.
using IPAclRuleFn = int (*)(uint32_t rule_id, IPAclRule *rule, void *user);

// The collection and its lists (the engine's operations with the rule free
// callback filled in).
ListRule *IPACL_Create(AclAllocOps ops);  // null on failure
void IPACL_Destroy(ListRule *lr);
void IPACL_Clear(ListRule *lr);
ListRuleEntry *IPACL_NewList(ListRule *lr, const char *name);  // detached, or null
void IPACL_FreeList(ListRule *lr, ListRuleEntry *entry);
uint32_t IPACL_AddList(ListRule *lr, const char *name);  // id, or 0
void IPACL_DelList(ListRule *lr, uint32_t id);
int IPACL_ReplaceList(ListRule *lr, uint32_t id, ListRuleEntry *entry);  // 0, -20
int IPACL_Ref(ListRule *lr, uint32_t id);                                // 0, -20
int IPACL_UnRef(ListRule *lr, uint32_t id);                              // 0, -20
int32_t IPACL_GetRefCount(ListRule *lr, uint32_t id);
uint32_t IPACL_FindListID(ListRule *lr, const char *name);
uint32_t IPACL_NextListID(ListRule *lr, uint32_t id);
ListRuleEntry *IPACL_GetList(ListRule *lr, uint32_t id);
uint32_t IPACL_GetDefaultAction(ListRule *lr, uint32_t id);
int IPACL_SetDefaultAction(ListRule *lr, uint32_t id, uint32_t action);  // 0, -2
uint32_t IPACL_GetWorkMode(ListRule *lr, uint32_t id);
int IPACL_SetWorkMode(ListRule *lr, uint32_t id, uint32_t mode);                  // 0, -2
int IPACL_MoveRule(ListRule *lr, uint32_t id, uint32_t old_id, uint32_t new_id);  // 0, -20
int IPACL_RebaseRuleID(ListRule *lr, uint32_t id, uint32_t step);                 // 0, -20
uint64_t IPACL_GetDefaultHits(ListRule *lr, uint32_t id);

// Rules. The body is copied.
// 0; -10 without memory, -2 no such list, -13 rule id 0 (nothing left
// behind, no reference changed). No check for an existing rule of the id.
int IPACL_AddRule(ListRule *lr, uint32_t id, uint32_t rule_id, const IPAclRuleBody *body);
// The same into a detached list from IPACL_NewList (-2 for a null entry).
int IPACL_AddRuleToList(ListRule *lr, ListRuleEntry *entry, uint32_t rule_id, const IPAclRuleBody *body);
// Gives rule rule_id of list id the new body: a new rule with the same id
// and hit count takes the old one's place in one store, the groups' counts
// follow, and the old rule is freed after a grace period. 0; -20 when the
// list or rule is absent; -10 without memory (the rule unchanged).
int IPACL_UpdateRule(ListRule *lr, uint32_t id, uint32_t rule_id, const IPAclRuleBody *body);
// Takes the rule out, releases its groups and frees it; nothing when absent.
void IPACL_DelRule(ListRule *lr, uint32_t id, uint32_t rule_id);
IPAclRule *IPACL_FindRule(ListRule *lr, uint32_t id, uint32_t rule_id);
// Id (0 when none) and rule (null when none) of the first rule above rule_id
// (0xFFFFFFFF gives the first).
uint32_t IPACL_NextRuleID(ListRule *lr, uint32_t id, uint32_t rule_id);
IPAclRule *IPACL_NextRule(ListRule *lr, uint32_t id, uint32_t rule_id);
// The largest rule id, 0 when empty or absent; works on a list of any kind.
uint32_t IPACL_GetLastRuleID(ListRule *lr, uint32_t id);
// fn for each rule in id order while it returns non-zero.
void IPACL_WalkRules(ListRule *lr, uint32_t id, IPAclRuleFn fn, void *user);
// The verdict (AclResult) of list id for the key: 0 for an absent list;
// bypass gives 2 untouched; otherwise the first matching rule in id order
// (its hits counted, the key's matched_id set) or the default action (the
// default hits counted); watch then gives 2 whatever was found. Safe without
// a lock inside a read section.
uint32_t IPACL_Match(ListRule *lr, uint32_t id, IPAclKey *key);
// The free callback (user: the collection): releases the rule's groups and
// frees it through the collection's allocator.
void IPACL_FreeRule(ListRuleNode *rule, void *lr);
