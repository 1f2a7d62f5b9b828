// Domain groups: named sets of domain names. The groups are the lists of a
// ListRule (one per multi-instance context, made with RCU_GetOps()); each
// keeps its members in the list's ring, in the order they were added, for
// listing and saving, and a DomainGroup in the list's user word: a 16-way
// byte trie of the members reversed, so that "the query ends with a member"
// is one walk down the trie.
//
// The test is a byte suffix, case-sensitive and not aligned on labels:
// member example.com matches host1.example.com and badexample.com, member
// *.example.com matches host1.example.com but not example.com.
//
// Changes come from the command thread only; DomainGroup_Match may run on
// any thread. A deleted group's trie is freed after a grace period.
#pragma once

#include "acl/list_rule.h"
#include "acl/trie_utl.h"

#include <cstdint>

// The longest member and query text.
inline constexpr uint32_t DOMAIN_GROUP_TEXT_MAX = 255;

struct DomainGroup {
    RcuHead rcu;  // its deferred release
    // Keys are the members reversed without their leading '*', marked
    // terminal and wildcard; a key's value counts the members that give it
    // (a.com and *a.com share one).
    Trie *trie;
};

struct DomainGroupMember {
    ListRuleNode node;  // rule id always 0: members keep their order of adding
    char domain[DOMAIN_GROUP_TEXT_MAX + 1];
};

// The collection of domain groups (ListRule_Create).
ListRule *DomainGroup_Create(AclAllocOps ops);
// Deletes every group and the collection. Callers run it only when no group
// is referenced; a referenced group is refused (-35 recorded) but its data
// is still freed with the collection.
void DomainGroup_Destroy(ListRule *lr);
ListRuleEntry *DomainGroup_FindList(ListRule *lr, const char *name);  // null also for a null collection
// Makes a group of that name (callers check that the name is free): 0; -10
// (recorded) without memory; -1 (recorded) when the list could not be
// registered.
int DomainGroup_AddList(ListRule *lr, const char *name);
// 0 (also for an unknown name), or -35 (recorded) while it is referenced.
int DomainGroup_DelList(ListRule *lr, const char *name);
// The member of exactly this text, or null.
DomainGroupMember *DomainGroup_FindDomain(ListRuleEntry *group, const char *text);
// 0 (also for an existing member); -13 (recorded) for a text of 256
// characters or more, or with a '*' anywhere but first; -10 (recorded)
// without memory, and for the empty text and a lone '*' (nothing to store).
int DomainGroup_AddDomain(ListRuleEntry *group, const char *text);
// 0; removes the member when there is one. Its key stops matching only when
// no other member gives the same key.
int DomainGroup_DelDomain(ListRuleEntry *group, const char *text);
// 1 when the query ends with a member (see above), else 0. The query is
// reversed into a 256-byte buffer and cut at its last '*'; of a longer query
// only the last 255 characters count, which decide the answer anyway.
int DomainGroup_Match(ListRuleEntry *group, const char *query);
// Adds one member per line; lines of more than 511 characters are skipped,
// the line end (LF, CR LF) removed, empty lines skipped. 0 at the end of the
// file; -2 (no such file or a directory), -5 (cannot open), both recorded;
// or the first failing line's result, which ends the load. Members added
// before stay.
int DomainGroup_LoadCfgFromFile(ListRuleEntry *group, const char *path);
