// The "users" module: commands of "users-view" over the users store, and
// the binding of the users web API to a web service. Accounts live in the
// store file; the module's saved configuration holds only the binding.
#pragma once

struct CmdCtx;
struct CmdSaveCtx;

#define USERS_SAVE_DIR "conf_dft/save/users"
#define USERS_PLUG_NAME "users"

// Registers the commands, opens the store, sets up the web API and the
// validation codes: 0, or negative when any step failed.
extern "C" int USERS_Init(void);
// Saves "webapi bind ws-service %s" while the web API is bound.
extern "C" int USERS_Save(CmdSaveCtx *writer);

// Handlers; each returns -1 (recorded) when given fewer words than its
// syntax has. Field commands return the store's result and print nothing.
extern "C" {
int USERS_CMD_SetUser(int argc, char **argv, CmdCtx *ctx);
int USERS_CMD_NoUser(int argc, char **argv, CmdCtx *ctx);
int USERS_CMD_AttrU32(int argc, char **argv, CmdCtx *ctx);
int USERS_CMD_AttrString(int argc, char **argv, CmdCtx *ctx);
int USERS_CMD_NoAttrString(int argc, char **argv, CmdCtx *ctx);
int USERS_CMD_UserLevel(int argc, char **argv, CmdCtx *ctx);
int USERS_CMD_UserGroup(int argc, char **argv, CmdCtx *ctx);
int USERS_CMD_NoUserGroup(int argc, char **argv, CmdCtx *ctx);
}
