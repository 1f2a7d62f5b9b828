// Port pools: the data of the port groups. The groups are the lists of a
// ListRule (one per multi-instance context, made with RCU_GetOps()); each
// keeps its ranges in the list's ring, in the order they were added, and a
// PortPool in the list's user word: one coverage counter per port, so a
// match is one array read, without a lock.
//
// Every group costs a fixed 128 KiB of counters. Changes come from the
// command thread only; a deleted group's counters are freed after a grace
// period.
#pragma once

#include "acl/list_rule.h"

#include <cstdint>

struct PortPool {
    RcuHead rcu;  // its deferred release
    // How many member ranges cover each port; port p is in the group when
    // counter[p] is not 0. Read by matchers through std::atomic_ref.
    uint16_t counter[65536];
};

struct PortPoolMember {
    ListRuleNode node;  // rule id always 0: members keep their order of adding
    uint16_t start;     // 1..end
    uint16_t end;
};

// The collection of port groups (ListRule_Create).
ListRule *PortPool_Create(AclAllocOps ops);
// Deletes every group and the collection; a referenced group is refused
// (-35 recorded) but its data is still freed with the collection.
void PortPool_Destroy(ListRule *lr);
ListRuleEntry *PortPool_FindList(ListRule *lr, const char *name);  // null also for a null collection
// Makes a group of that name (callers check that the name is free): 0; -10
// (recorded) without memory; -1 (recorded) when the list could not be
// registered.
int PortPool_AddList(ListRule *lr, const char *name);
// 0 (also for an unknown name), or -35 (recorded) while it is referenced.
int PortPool_DelList(ListRule *lr, const char *name);
PortPoolMember *PortPool_FindPortRange(ListRuleEntry *group, uint32_t start, uint32_t end);
// 0 (also for an existing pair); -10 (recorded) without memory; -13 for a
// range outside 1..65535 or ending below its start; -15 (recorded) when a
// port of the range is already covered by 65535 ranges.
int PortPool_AddPortRange(ListRuleEntry *group, uint32_t start, uint32_t end);
// 0; removes the range when it is a member.
int PortPool_DelPortRange(ListRuleEntry *group, uint32_t start, uint32_t end);
int PortPool_Match(ListRuleEntry *group, uint32_t port);  // 1 or 0
// "a", "a-b" or "a/b" (a range, not a mask), blanks around each number
// ignored: 0; -1 (recorded) when it does not parse or b < a; -13 (recorded)
// when a is 0 or b above 65535.
int PortPool_ParsePortRange(const char *text, uint32_t *start, uint32_t *end);
// Adds one range per line (blank lines skipped). A line that does not
// parse or is longer than 63 characters is refused, told to the sink, and
// the load goes on; an add error is told and ends it. 0 when no line was
// refused, else the first refusal's code; -2 for no such file or a
// directory; -5 (recorded) when it cannot be opened. Ranges added stay.
int PortPool_LoadCfgFromFile(ListRuleEntry *group, const char *path, const ListRuleLineSink &sink = {});
