/*
 * Connects the web user store to the command line. USERS_Init registers the handler table and the
 * command text that refers to it by name, then initialises the store and the web API. Each command
 * handler checks its word count, picks its arguments by position, and passes them to a USERS_DC_
 * call. Results go back through _report or _report_field, which decide whether the operator sees
 * an error text.
 */
#include "apps/users_cmd.h"

#include "apps/users_dc.h"
#include "apps/users_webapi.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/txt_lib.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp.h"
#include "framework/exec_utl.h"

#include <cstring>

namespace {

constexpr const char *kFile = "users_cmd.c";

// A store failure the caller must hear of: the file is the only copy of
// the accounts.
int _report(int rc)
{
    if (rc < 0) EXEC_Printf("%s.\r\n", ERR_GetText(rc));
    return rc;
}

// The same for the field commands, which have always been silent about an
// account that does not exist: nothing was changed there.
int _report_field(int rc) { return rc == RC_NOT_FOUND ? rc : _report(rc); }

// The names must match the last field of the command lines in kText, which is how a typed command
// reaches its function. The null pair ends the table.
const CmdFuncEntry kFuncs[] = {
    {"USERS_Save", CMD_FUNC(USERS_Save)},
    {"USERS_CMD_SetUser", CMD_FUNC(USERS_CMD_SetUser)},
    {"USERS_CMD_NoUser", CMD_FUNC(USERS_CMD_NoUser)},
    {"USERS_CMD_AttrU32", CMD_FUNC(USERS_CMD_AttrU32)},
    {"USERS_CMD_AttrString", CMD_FUNC(USERS_CMD_AttrString)},
    {"USERS_CMD_NoAttrString", CMD_FUNC(USERS_CMD_NoAttrString)},
    {"USERS_CMD_UserLevel", CMD_FUNC(USERS_CMD_UserLevel)},
    {"USERS_CMD_UserGroup", CMD_FUNC(USERS_CMD_UserGroup)},
    {"USERS_CMD_NoUserGroup", CMD_FUNC(USERS_CMD_NoUserGroup)},
    {"USERS_WEBAPI_BindWsService", CMD_FUNC(USERS_WEBAPI_BindWsService)},
    {"USERS_WEBAPI_UnbindWsService", CMD_FUNC(USERS_WEBAPI_UnbindWsService)},
    {"USER_DC_ShowUsers", CMD_FUNC(USER_DC_ShowUsers)},
    {nullptr, nullptr},
};

// Each line of kText ends with UV, which the compiler joins on as the start of the next command. A
// line inserted without it would leave its successor with no type or view.
#define UV "cmd, users-view, "
constexpr const char kText[] =
    "# Web users\r\n"
    "view, config-view, users-view(Enter the users view), users-view, NULL\r\n"
    "save, users-view, USERS_Save\r\n" UV
    "user(Make or edit a web user) %STRING<1-31> password %STRING<1-47>, USERS_CMD_SetUser\r\n" UV
    "no user %STRING<1-31>, USERS_CMD_NoUser\r\n" UV
    "user %STRING<1-31> level %INT<0-100000>, USERS_CMD_UserLevel\r\n" UV
    "user %STRING<1-31> group %STRING<1-256>(user groups), USERS_CMD_UserGroup\r\n" UV
    "no user %STRING<1-31> group, USERS_CMD_NoUserGroup\r\n" UV
    "user %STRING<1-31> attr %STRING<1-31> U32 %INT<0-4294967295>, USERS_CMD_AttrU32\r\n" UV
    "user %STRING<1-31> attr %STRING<1-31> STRING %STRING<1-256>, USERS_CMD_AttrString\r\n" UV
    "no user %STRING<1-31> attr %STRING<1-31>, USERS_CMD_NoAttrString\r\n" UV
    "show users(The web users), USER_DC_ShowUsers\r\n" UV
    "webapi(Serve the users web API on a ws service) bind ws-service %STRING<1-63>(ws service), "
    "USERS_WEBAPI_BindWsService\r\n" UV "no webapi bind ws-service, USERS_WEBAPI_UnbindWsService\r\n";
#undef UV

}  // namespace

// A failed copy of the text does not stop the later steps. Codes are combined with OR, so any
// negative one keeps the result negative, but the value may match no single failure: -10 and -1
// give -1.
extern "C" int USERS_Init(void)
{
    CMD_CFG_RegFuncTable(kFuncs);
    int rc = 0;
    auto *copy = static_cast<char *>(MEM_Malloc(sizeof(kText), kFile, __LINE__));
    if (copy) {
        // The size counts the closing NUL, so the copy is a complete string. It is freed as soon
        // as registration returns.
        std::memcpy(copy, kText, sizeof(kText));
        CMD_CFG_RegCmdText(copy, nullptr, USERS_SAVE_DIR, USERS_PLUG_NAME);
        MEM_Free(copy, kFile, __LINE__);
    } else {
        ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        rc = RC_NO_MEMORY;
    }
    rc |= USERS_DC_Init();
    rc |= USERS_WEBAPI_Init();
    rc |= USERS_VLD_Init();
    return rc;
}

// Account changes are not written here: they go to the store when the command runs, and only the
// web API's part is saved with the configuration.
extern "C" int USERS_Save(CmdSaveCtx *writer) { return USERS_WEBAPI_Save(writer); }

// In "user bob password x" the words count from 0, so the name is argv[1] and the password
// argv[3].
extern "C" int USERS_CMD_SetUser(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    if (!USERS_DC_IsValidName(argv[1])) {
        EXEC_Print("User name error\r\n");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    return _report(USERS_DC_AddUser(argv[1], argv[3]));
}

extern "C" int USERS_CMD_NoUser(int argc, char **argv, CmdCtx *)
{
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // A mistyped name must not pass for a removal.
    if (USERS_DC_HasUser(argv[2]) != 1) return EXEC_SayNoSuch("user %s", argv[2]);
    return _report(USERS_DC_DelUser(argv[2]));
}

// The handler does not check the range itself; the 0 to 100000 bound stands in the command text.
extern "C" int USERS_CMD_UserLevel(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    return _report_field(USERS_DC_SetLevel(argv[1], TXT_AtouiValue(argv[3])));
}

extern "C" int USERS_CMD_UserGroup(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // Group items are compared whole, so blanks typed around the commas
    // would keep them from ever matching.
    char group[USERS_GROUP_SIZE + 1];
    size_t n = 0;
    // Blanks inside an item go too: "dev ops , admin" becomes "devops,admin". The bound keeps one
    // byte for the NUL, and anything past USERS_GROUP_SIZE kept characters is cut.
    for (const char *p = argv[3]; *p && n + 1 < sizeof group; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') group[n++] = *p;
    }
    group[n] = '\0';
    return _report_field(USERS_DC_SetGroup(argv[1], group));
}

// The leading "no" moves the name from argv[1] to argv[2].
extern "C" int USERS_CMD_NoUserGroup(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    return _report_field(USERS_DC_SetGroup(argv[2], ""));
}

// "user bob attr quota U32 5" has six words: the attribute name is argv[3] and the number argv[5],
// with the type word between them unused.
extern "C" int USERS_CMD_AttrU32(int argc, char **argv, CmdCtx *)
{
    if (argc < 6) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    return _report_field(USERS_DC_SetUint(argv[1], argv[3], TXT_AtouiValue(argv[5])));
}

extern "C" int USERS_CMD_AttrString(int argc, char **argv, CmdCtx *)
{
    if (argc < 6) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    return _report_field(USERS_DC_SetString(argv[1], argv[3], argv[5]));
}

// Uses the same setter as USERS_CMD_AttrString, with name and attribute one place later, at
// argv[2] and argv[4].
extern "C" int USERS_CMD_NoAttrString(int argc, char **argv, CmdCtx *)
{
    if (argc < 5) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    return _report_field(USERS_DC_SetString(argv[2], argv[4], ""));
}
