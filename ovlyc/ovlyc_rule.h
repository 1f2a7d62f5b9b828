// TCP and UDP rules: local services published through the main public node.
//
// Connections or datagrams that outside users send to a public port of the
// main public node reach the rule's target host and port. Up to 32 TCP and
// 32 UDP rules; only enabled rules whose target resolved to a private
// address are announced ("PortMappingReq"), and the node's
// "PortMappingReply" gives each its public port.
//
// Commands write the records on their thread while "ovlyc_main" looks them
// up: every access holds the set's mutex and readers get copies, so a
// lookup never sees half a rule. Targets are resolved off the event loop
// and the command's thread when a rule is set (a literal address at once)
// and again every minute.
#pragma once

#include "ovlyc/ovlyc_ctrl.h"

#include "framework/cmd_exp.h"

#include <cstdint>

enum : uint32_t {
    OVLYC_RULE_MAX = 32,
    OVLYC_RULE_NAME = 16,         // bytes of a port rule's name with its NUL
    OVLYC_RULE_HOST = 64,         // bytes of a target host name with its NUL
    OVLYC_RULE_RESOLVE_SEC = 60,  // targets are looked up again this often
};

// Resolve states of a target; 3 while a name typed at a command waits for
// its first answer.
enum : uint32_t { OVLYC_TARGET_OK = 0, OVLYC_TARGET_FAILED = 1, OVLYC_TARGET_PUBLIC = 2, OVLYC_TARGET_RESOLVING = 3 };

// The target of a published rule.
struct OvlycRuleTarget {
    char host[OVLYC_RULE_HOST];
    uint32_t addr;   // network order; 0 unresolved or not private
    uint32_t state;  // OVLYC_TARGET_*
};
static_assert(sizeof(OvlycRuleTarget) == 72, "a target is 72 bytes");

enum : uint8_t { OVLYC_RULE_F_ENABLED = 1 };

struct OvlycPortRule {
    char name[OVLYC_RULE_NAME];  // "" when unused
    OvlycRuleTarget target;
    uint16_t target_port;  // host order
    uint16_t public_port;  // host order, 0 until the main node assigned one
    uint8_t flags;
    uint8_t pad[3];
};
static_assert(sizeof(OvlycPortRule) == 96, "a port rule is 96 bytes");

// Rule kinds as the control protocols number them.
enum : int { OVLYC_RULE_TCP = 0, OVLYC_RULE_UDP = 1 };

// Applies one lookup result (ip 0: failed) to a target: a failure stores
// address 0 and state 1; a private address is kept (state 0); a public one
// stores address 0 and state 2. 0 when the address did not change, 1 when
// the lookup failed, 2 when the address changed.
int ovlyc_target_apply(OvlycRuleTarget *t, uint32_t ip);
// Why a target reaches no one (its name not resolved yet included), or
// nullptr when it has an address.
const char *ovlyc_target_why(const OvlycRuleTarget *t);
// Sets a target to host without waiting, as a command does: a literal
// address ("localhost", a dotted quad) is applied at once; a name keeps the
// address of old when old names the same host and has one (a rule entered
// again stays reachable until the answer), else it waits with address 0 and
// state 3. true when the name is to be looked up (OVLYC_RES_Request): a
// lookup can take as long as the resolver's time-out, which no command may
// hold its console for.
bool ovlyc_target_set(OvlycRuleTarget *t, const char *host, const OvlycRuleTarget *old);
// Tells on the command's output that subject ("Rule web1") waits for its
// target's name, and that effect ("the rule is published") follows once it
// resolves; or why the target reaches no one; nothing for a target with an
// address.
void ovlyc_target_tell(const char *subject, const OvlycRuleTarget *t, const char *effect);
// A host that needs no lookup: "localhost" in any case, or a dotted quad.
// true with its address.
bool ovlyc_target_literal(const char *host, uint32_t *ip);
// A name that may stand in the published lists and the saved lines: 1 to
// max characters, none of ':', ',', ';', blanks, quotes or control
// characters.
bool ovlyc_rule_name_ok(const char *name, uint32_t max);

extern "C" {
// Resolves the target's host name now ("localhost" in any case is
// 127.0.0.1) and applies the answer (ovlyc_target_apply's result).
int OVLYC_ResolveTarget(OvlycRuleTarget *target);

// The one-minute step and the rules for the control protocols: 0.
int OVLYC_TCPRULE_Init(void);
int OVLYC_UDPRULE_Init(void);
// A rule of that name (compared with case) is overwritten in place, keeping
// its public port; else the first free record among the first 32 (or the
// rule limit while the user level is not 0) is taken. The target is
// set as ovlyc_target_set does, a name looked up off the calling thread and
// applied on "ovlyc_main". 0; -15 when no record is free or the limit is 0;
// -13 for a name or host that cannot be listed or saved.
int OVLYC_TCPRULE_Set(const char *name, const char *host, uint16_t port);
int OVLYC_UDPRULE_Set(const char *name, const char *host, uint16_t port);
int OVLYC_TCPRULE_SetEnable(const char *name, int enabled);
int OVLYC_UDPRULE_SetEnable(const char *name, int enabled);
// Clears the rule and tells the main node ("PortMappingDel"): 0, also for
// an unknown name.
int OVLYC_TCPRULE_Delete(const char *name);
int OVLYC_UDPRULE_Delete(const char *name);
int OVLYC_TCPRULE_SetPublicPort(const char *name, uint16_t port);
int OVLYC_UDPRULE_SetPublicPort(const char *name, uint16_t port);
// Copies of records: 0, or -20.
int OVLYC_TCPRULE_FindByPublicPort(uint16_t port_net, OvlycPortRule *out);  // enabled rules only
int OVLYC_UDPRULE_FindByPublicPort(uint16_t port_net, OvlycPortRule *out);
int OVLYC_TCPRULE_Get(uint32_t index, OvlycPortRule *out);
int OVLYC_UDPRULE_Get(uint32_t index, OvlycPortRule *out);
int OVLYC_TCPRULE_FindByName(const char *name, OvlycPortRule *out);
int OVLYC_UDPRULE_FindByName(const char *name, OvlycPortRule *out);
// Asks for every used rule's target again (the one-minute step); a target
// whose lookup has not answered is not asked again. The count asked.
int OVLYC_TCPRULE_Refresh(void);
int OVLYC_UDPRULE_Refresh(void);
void OVLYC_PORTRULE_Clear(void);  // both sets emptied (tests)

// "public-service tcp|udp %STRING<1-15> %STRING<1-63>(hostname:port)
// [%OPTION]", their "no" forms and "show public-service tcp|udp".
int OVLYC_CMD_TSRule(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_NoTSRule(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowTS(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_USRule(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_NoUSRule(int argc, char **argv, CmdCtx *ctx);
int OVLYC_CMD_ShowUS(int argc, char **argv, CmdCtx *ctx);
// "public-service tcp %s %s:%u[ -e]" and the udp lines.
void OVLYC_PORTRULE_Save(CmdSaveCtx *writer);
}

// Slot (0-31) of the TCP (kind 0) or UDP (1) rules as the port mapping
// request carries it: 1 when it holds an enabled rule with a target
// address, else 0. The name stays valid on this thread until the next call.
int OVLYC_RULE_PortView(int kind, int slot, OvlycPortRuleView *out);
// The public port the registration server gave the named rule.
void OVLYC_RULE_SetPublicPort(int kind, const char *name, uint32_t port);
