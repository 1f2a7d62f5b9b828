// The domain-acl commands of the acl view: lists in the domain-acl set of
// the runner's ACL context, edited in the templet view "domain-acl-list".
#pragma once

#include "acl/acl_app.h"
#include "acl/domain_acl.h"

struct CmdCtx;
struct CmdSaveCtx;

// Turns the words of a rule ("rule", id, action, options...) into a rule
// id and body, printing the refusal's message: 0; -2 bad id or action; -13
// bad options (usage printed), a bad port range or protocol, or a domain
// with '*' inside; -23 conflicting options; -20 unknown group; -1 a domain
// of 256 characters or more.
int _acldomain_ParseRule(AclMucCtx *c, int argc, char **argv, uint32_t *rule_id, DomainAclRuleBody *body);

// The save lines of every domain-acl list (inside the acl view).
void AclDomain_SaveLists(CmdSaveCtx *writer, DomainAclSet *set);

extern "C" {
int AclDomain_EnterListView(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdNoList(int argc, char **argv, CmdCtx *ctx);
int AclDomain_Clear(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdRule(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdNoRule(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdSet_DefaultAction(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdMoveRule(int argc, char **argv, CmdCtx *ctx);
// Refuses (-38) when the largest id plus the step, or step x rule count,
// passes the largest rule id.
int AclDomain_CmdRebaseRuleID(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdShowRefer(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdShowStats(int argc, char **argv, CmdCtx *ctx);
int AclDomain_CmdClearStats(int argc, char **argv, CmdCtx *ctx);
}
