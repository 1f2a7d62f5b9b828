// The url-acl commands of the acl view: lists in the url-acl collection of
// the runner's ACL context, edited in the templet view "url-acl-list". The
// rule command records one rule, id 1, with an empty body, whatever it is
// given; rules are neither shown nor saved.
#pragma once

#include "acl/acl_app.h"

struct CmdCtx;

extern "C" {
int AclURL_EnterListView(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdNoList(int argc, char **argv, CmdCtx *ctx);
int AclURL_Clear(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdRule(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdNoRule(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdSet_DefaultAction(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdMoveRule(int argc, char **argv, CmdCtx *ctx);
// Refuses (-38) when the largest id plus the step, or step x rule count,
// passes the largest rule id.
int AclURL_CmdRebaseRuleID(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdShowRefer(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdShowStats(int argc, char **argv, CmdCtx *ctx);
int AclURL_CmdClearStats(int argc, char **argv, CmdCtx *ctx);
// In the handler table only; no command line leads to it.
int AclURL_Cmd_LoadFile(int argc, char **argv, CmdCtx *ctx);
}
