// The group commands of the acl view: ip groups (view "ip-group-list"),
// port groups ("port-group-list") and domain groups ("domain-group") in the
// collections of the runner's ACL context. A group named by a rule or held
// through the ACL interface cannot be deleted, nor its collection cleared.
#pragma once

#include "acl/acl_app.h"

struct CmdCtx;

extern "C" {
int AclIPGroup_EnterView(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_Show(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_Delete(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_Clear(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_SetIp(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_TestMatchIp(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_ShowRefCount(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_ShowRules(int argc, char **argv, CmdCtx *ctx);
int AclIPGroup_LoadFromFile(int argc, char **argv, CmdCtx *ctx);

int AclPortGroup_EnterView(int argc, char **argv, CmdCtx *ctx);
int AclPortGroup_Show(int argc, char **argv, CmdCtx *ctx);
int AclPortGroup_Delete(int argc, char **argv, CmdCtx *ctx);
int AclPortGroup_Clear(int argc, char **argv, CmdCtx *ctx);
int AclPortGroup_SetPortRange(int argc, char **argv, CmdCtx *ctx);
int AclPortGroup_TestMatchPort(int argc, char **argv, CmdCtx *ctx);
int AclPortGroup_ShowRefCount(int argc, char **argv, CmdCtx *ctx);
int AclPortGroup_ShowRules(int argc, char **argv, CmdCtx *ctx);
int AclAddresses_LoadPortCfgFromFile(int argc, char **argv, CmdCtx *ctx);

int AclDomainGroup_EnterView(int argc, char **argv, CmdCtx *ctx);
int AclDomainGroup_ShowName(int argc, char **argv, CmdCtx *ctx);
// -35 for a referenced group, as for the ip and port groups.
int AclDomainGroup_Delete(int argc, char **argv, CmdCtx *ctx);
int AclDomainGroup_Clear(int argc, char **argv, CmdCtx *ctx);
// Refuses (-13) a name that no saved line could carry whole.
int AclDomainGroup_SetDomain(int argc, char **argv, CmdCtx *ctx);
int AclDomainGroup_ShowReferedCount(int argc, char **argv, CmdCtx *ctx);
int AclDomainGroup_LoadCfgFromFile(int argc, char **argv, CmdCtx *ctx);
int AclDomainGroup_TestMatch(int argc, char **argv, CmdCtx *ctx);
}
