// The ip-acl commands of the acl view: lists in the ip-acl collection of
// the runner's ACL context, edited in the templet view "ip-acl-list" whose
// argument is the list name, and the rule parser shared by the "rule"
// command and the lines of a rule file.
#pragma once

#include "acl/acl_app.h"
#include "acl/ip_acl.h"

struct CmdCtx;
struct CmdSaveCtx;

enum : uint32_t { ACL_RULE_ID_MAX = 10000000, ACL_LOAD_WORDS_MAX = 14, ACL_LOAD_LINE_MAX = 1023 };

// Turns the words of a rule ("rule", id, action, options...) into a rule
// id and body. 0; -2 bad id or action (message printed); -27 "-h" alone
// (the usage printed when interactive); -20 unknown group (message
// printed); -13 an option the parser refuses (named, and the usage printed
// when interactive), a protocol above 255, a port outside 1..65535, an
// address or prefix length that does not parse (the value named).
int _aclappip_ParseRule(int muc, int argc, char **argv, uint32_t *rule_id, IPAclRuleBody *body, int interactive);

// The save lines of every ip-acl list (inside the acl view).
void AclAppIP_SaveLists(CmdSaveCtx *writer, ListRule *lr);

extern "C" {
int AclAppIP_EnterListView(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdNoList(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_Clear(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_ShowList(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdRule(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdNoRule(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdSet_DefaultAction(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_Cmd_SetWorkMode(int argc, char **argv, CmdCtx *ctx);
// Refuses (-13) a text that no quoting could write back whole.
int AclAppIP_Cmd_SetDescription(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdMoveRule(int argc, char **argv, CmdCtx *ctx);
// Refuses (-38) when step x rule count would pass the largest rule id.
int AclAppIP_CmdRebaseRuleID(int argc, char **argv, CmdCtx *ctx);
// Replaces the list's rules by those of a file, all or nothing; a file
// naming one rule id twice is refused (-23).
int AclAppIP_Cmd_LoadFile(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdShowRefer(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdShowStats(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdShowRule(int argc, char **argv, CmdCtx *ctx);
int AclAppIP_CmdClearStats(int argc, char **argv, CmdCtx *ctx);
// Matches a made-up key count times; prints nothing, counts hits.
int AclAppIP_TestIpMatch(int argc, char **argv, CmdCtx *ctx);
}
