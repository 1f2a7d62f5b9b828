// Address pools: the data of the ip groups. The groups are the lists of a
// ListRule (one per multi-instance context, made with RCU_GetOps()); each
// keeps its members in the list's ring, in the order they were added, for
// listing and saving, and an AddressPool in the list's user word: a
// longest-prefix table holding value 1 for every member, so a lookup tells
// whether an address is in the group in at most seven steps, without a lock.
//
// Every group costs a fixed 2 MiB table, allocated when the group is made.
// Changes come from the command thread only; AddressPool_Match may run on
// any thread. A deleted group's table is freed after a grace period.
#pragma once

#include "acl/list_rule.h"
#include "acl/lpm_utl.h"

#include <cstdint>

struct AddressPool {
    RcuHead rcu;  // its deferred release
    LpmTable table;
};

struct AddressPoolMember {
    ListRuleNode node;  // rule id always 0: members keep their order of adding
    uint32_t address;   // host order, as passed in
    uint8_t length;     // 1..32
};

// The collection of ip groups (ListRule_Create).
ListRule *AddressPool_Create(AclAllocOps ops);
// Deletes every group and the collection. Callers run it only when no group
// is referenced; a referenced group is refused (-35 recorded) but its data
// is still freed with the collection.
void AddressPool_Destroy(ListRule *lr);
// Null or 0 also for a null collection.
ListRuleEntry *AddressPool_FindList(ListRule *lr, const char *name);
uint32_t AddressPool_FindListID(ListRule *lr, const char *name);
ListRuleEntry *AddressPool_GetList(ListRule *lr, uint32_t id);
// Makes a group of that name (callers check that the name is free): 0; -10
// (recorded) without memory for the pool or its table; -1 (recorded) when the
// list could not be registered.
int AddressPool_AddIpList(ListRule *lr, const char *name);
// 0 (also for an unknown name), or -35 (recorded) while it is referenced.
int AddressPool_DelList(ListRule *lr, const char *name);
// The member of exactly this pair, or null.
AddressPoolMember *AddressPool_FindIp(ListRuleEntry *group, uint32_t address, uint32_t length);
// 0 (also for an existing pair); -10 (recorded) without memory or when the
// table refuses the prefix (length 0 or above 32, no free child table).
int AddressPool_AddIp(ListRuleEntry *group, uint32_t address, uint32_t length);
// 0, also when the pair is not a member; afterwards the table answers for the
// deleted range as the remaining members say.
int AddressPool_DelIp(ListRuleEntry *group, uint32_t address, uint32_t length);
// 1 when a member holds the address (host order), else 0.
int AddressPool_Match(ListRuleEntry *group, uint32_t address);
// Adds one prefix per line ("10.0.0.0/8", "192.168.1.1"; blank lines
// skipped). A line that is no prefix (a length above 32 included) or longer
// than 63 characters is refused, told to the sink, and the load goes on; an
// add error is told and ends it. 0 when no line was refused, else the first
// refusal's code; -2 (no such file or a directory), -5 (cannot open), both
// recorded. Members added stay.
int AddressPool_LoadCfgFromFile(ListRuleEntry *group, const char *path, const ListRuleLineSink &sink = {});
