/*
 * Command handlers for url-acl lists. Most of them hand their arguments to the shared AclList_
 * templates, with UrlKind telling these which collection, texts and URLACL operations to use.
 * Entering a list view makes the collection and the list when they are missing, while the other
 * handlers only look them up. The rule command and the file loader have bodies of their own,
 * because both write rule 1 with an empty body.
 */
#include "acl/acl_app_url.h"

#include "acl/acl_app_ip.h"
#include "acl/acl_app_list.h"
#include "acl/url_acl.h"
#include "base/err_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"
#include "sys/file_func.h"

namespace {

// The templates resolve these names at compile time, so a member that is missing or has the wrong
// signature fails the build in the handler that uses it.
struct UrlKind {
    using Set = ListRule;
    static constexpr const char *kFile = "acl_app_url.c";
    static constexpr const char *kView = "url-acl";  // the word naming a list of the kind
    static constexpr const char *kNoCollection = "Can't get url acl instance \r\n";
    static constexpr const char *kNoInstance = "Can't get urlacl instance \r\n";
    // Reads the slot without making a collection, so the result can be null. The context must not
    // be null; the templates test it first.
    static ListRule *Slot(AclMucCtx *c) { return c->url_acl; }
    static constexpr auto Make = AclApp_UrlAclOf;
    static constexpr auto Clear = URLACL_Clear;
    static constexpr auto FindListID = URLACL_FindListID;
    static constexpr auto AddList = URLACL_AddList;
    static constexpr auto DelList = URLACL_DelList;
    static constexpr auto GetRefCount = URLACL_GetRefCount;
    static constexpr auto FindRule = URLACL_FindRule;
    static constexpr auto DelRule = URLACL_DelRule;
    static constexpr auto MoveRule = URLACL_MoveRule;
    static constexpr auto SetDefaultAction = URLACL_SetDefaultAction;
    static constexpr auto RebaseRuleID = URLACL_RebaseRuleID;
    static constexpr auto LastRuleID = IPACL_GetLastRuleID;
    static constexpr auto RuleCount = ListRule_GetRuleCount;
    // Url rules keep no counts that the commands show or reset.
    static void ShowStats(ListRule *, uint32_t) {}
    static void ClearStats(ListRule *, uint32_t) {}
};

using ListRef = AclListRef<UrlKind>;

}  // namespace

int AclURL_EnterListView(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_EnterView<UrlKind>(ctx);
}

int AclURL_CmdNoList(int argc, char **argv, CmdCtx *ctx) { return AclList_NoListCmd<UrlKind>(argc, argv, ctx); }

int AclURL_Clear(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_Clear<UrlKind>(ctx);
}

// The id typed by the user is not used: "rule 5 permit" writes rule 1, and "rule 5 permit x" is
// refused with x named.
int AclURL_CmdRule(int argc, char **argv, CmdCtx *ctx)
{
    // A url rule has no content the list keeps; options given here would be
    // dropped without a word, so they are refused instead of accepted.
    if (argc > 3 && argv && argv[3]) {
        EXEC_Print(" URL rules take no options:");
        for (int i = 3; i < argc && argv[i]; ++i) EXEC_Printf(" %s", argv[i]);
        EXEC_Print("\r\n");
        return ERR_FAIL(RC_BAD_PARAMS, argv[3], UrlKind::kFile);
    }
    ListRef r;
    if (const int rc = AclList_RuleTarget(ctx, "AclURL_CmdRule", &r); rc != 0) return rc;
    const UrlAclRuleBody empty{};
    // A rule 1 that exists is updated in place, so repeating the command leaves one rule 1 and
    // does not fail as a duplicate.
    if (UrlAclRule *rule = URLACL_FindRule(r.set, r.id, 1)) {
        URLACL_UpdateRule(rule, &empty);
    } else {
        const int rc = URLACL_AddRule(r.set, r.id, 1, &empty);
        if (rc != 0) return rc;
    }
    AclApp_NotifyChange();
    return 0;
}

int AclURL_CmdNoRule(int argc, char **argv, CmdCtx *ctx) { return AclList_NoRule<UrlKind>(argc, argv, ctx, __func__); }

// A first word "no" sets the action back to ACL_UNDEF. Otherwise a third word starting with p
// means permit, and anything else means deny.
int AclURL_CmdSet_DefaultAction(int argc, char **argv, CmdCtx *ctx)
{
    return AclList_SetDefaultAction<UrlKind>(argc, argv, ctx);
}

// Once rule 1 has been moved to 5, the next rule command finds no rule 1 and adds one, so a list
// can hold more than one rule.
int AclURL_CmdMoveRule(int argc, char **argv, CmdCtx *ctx) { return AclList_MoveRule<UrlKind>(argc, argv, ctx); }

// The largest id counts as well as the number of rules: a single rule 9999995 with step 10 is
// refused, since 10000005 passes the limit of 10000000.
int AclURL_CmdRebaseRuleID(int argc, char **argv, CmdCtx *ctx)
{
    return AclList_RebaseRuleID<UrlKind>(argc, argv, ctx, __func__);
}

int AclURL_CmdShowRefer(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_ShowRefer<UrlKind>(ctx, __func__);
}

// Prints the table header without rows, because UrlKind::ShowStats is empty.
int AclURL_CmdShowStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_ShowStats<UrlKind>(ctx, __func__);
}

int AclURL_CmdClearStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_ClearStats<UrlKind>(ctx);
}

int AclURL_Cmd_LoadFile(int argc, char **argv, CmdCtx *ctx)
{
    const ListRef r = AclList_Of<UrlKind>(ctx);
    if (r.set == nullptr) return RC_ERROR;
    if (r.id == 0) return AclList_NoList(r);
    const char *path = argc > 1 ? argv[1] : "";
    if (!FILE_IsFileExist(path)) {
        EXEC_Print("File is not exist \r\n");
        return RC_NO_SUCH;
    }
    if (FILE_GetFileSize(path) < 0) return RC_ERROR;
    // The new list is filled apart from the collection, so an error in the file leaves the old
    // rules in place. Until URLACL_ReplaceList succeeds, this function has to free it.
    ListRuleEntry *fresh = URLACL_NewList(r.set, r.name);
    bool have_rule = false;
    auto add_line = [&](int count, char **) -> int {
        // Checked before have_rule, so a short line late in the file still fails the whole load.
        if (count < 4) {
            EXEC_Printf("ACL rule argc %u error \r\n", static_cast<unsigned>(count));
            return RC_NO_SUCH;
        }
        // Every line is rule 1 with an empty body: one rule, whatever the file.
        if (have_rule) return 0;
        const UrlAclRuleBody empty{};
        const int added = URLACL_AddRuleToList(r.set, fresh, 1, &empty);
        have_rule = added == 0;
        return added;
    };
    int rc = fresh ? AclList_ReadRuleFile(path, add_line) : RC_NO_MEMORY;
    // A file with no lines, or only blank ones, also gets here with 0, and the list is then
    // replaced by one without rules.
    if (rc == 0) rc = URLACL_ReplaceList(r.set, r.id, fresh);
    if (rc != 0) {
        if (fresh) URLACL_FreeList(r.set, fresh);
        EXEC_Printf("%s \r\n", ERR_GetText(rc));
        return rc;
    }
    return 0;
}
