// Self public nodes: up to four public nodes of the user's own, configured
// by host name, kept in the public node table as self nodes on UDP port
// 16200 (which the main-node choice prefers); and the rule limits that the
// account level granted at login sets.
//
// Names are resolved off the event loop (ovlyc_resolve.h) when they are
// configured and again every minute; the answers are applied on
// "ovlyc_main", so a hanging resolver never stops the overlay.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_SELFPN_MAX = 4,
    OVLYC_SELFPN_NAME_MAX = 63,
    OVLYC_RULE_LIMIT = 32,  // rules of each kind from user level 2
};

struct OvlycSelfPubNode {
    char name[OVLYC_SELFPN_NAME_MAX + 1];  // "" when unused
    uint32_t addr;                         // network order, 0 while unresolved
};

extern "C" {
// The one-minute step and the rule limit for the control protocols: 0.
int OVLYC_SELFPN_Init(void);
// Adds a name (compared without regard to case; a known one changes
// nothing) and asks for its address: 0, -15 when four are configured, -13
// for a name that cannot be saved.
int OVLYC_SELFPN_Add(const char *name);
// Forgets the name; its node leaves the table on "ovlyc_main". 0.
int OVLYC_SELFPN_Remove(const char *name);
// A copy of slot index (0-3): 0, or -20 when it is unused.
int OVLYC_SELFPN_Get(uint32_t index, OvlycSelfPubNode *out);
// Asks for every configured name's address again (the one-minute step);
// a name whose lookup has not answered yet is not asked again. The count
// asked.
int OVLYC_SELFPN_Refresh(void);
// Every slot emptied (tests).
void OVLYC_SELFPN_Clear(void);

// 0 while the user level is below 2, else 32.
int OVLYC_RuleLimitWeb(void);
int OVLYC_RuleLimitTcp(void);
int OVLYC_RuleLimitUdp(void);

// "[no] self public node %STRING<1-63>" and "show self public node".
int OVLYC_CMD_SelfPubNode(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowSelfPubNode(int argc, char **argv, CmdCtx *ctx);
// "self public node %s" per used slot.
void OVLYC_SELFPN_Save(CmdSaveCtx *writer);
}

// The account's number of rules of a kind: 0 TCP, 1 UDP, others web.
int OVLYC_SELFPN_RuleLimit(int kind);
