#include "acl/acl_app_url.h"

#include "acl/acl_app_ip.h"
#include "acl/url_acl.h"
#include "base/err_utl.h"
#include "base/txt_lib.h"
#include "framework/cmd_exp_run.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"
#include "sys/file_func.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char *kFile = "acl_app_url.c";

int _fail(int code, const char *function, int line)
{
    ERR_Set(code, nullptr, kFile, function, line);
    return code;
}

uint32_t _rule_id(const char *word)
{
    uint32_t v = 0;
    if (word == nullptr || TXT_Atoui(word, &v) != 0 || v > ACL_RULE_ID_MAX) return 0;
    return v;
}

struct ListRef {
    AclMucCtx *ctx = nullptr;
    ListRule *lr = nullptr;
    const char *name = "";
    uint32_t id = 0;
};

ListRef _list(CmdCtx *ctx)
{
    ListRef r;
    r.ctx = AclApp_CtxOf(ctx);
    r.lr = r.ctx ? r.ctx->url_acl : nullptr;
    const char *arg = ctx ? CmdExp_GetViewArg(ctx) : nullptr;
    r.name = arg ? arg : "";
    r.id = r.lr ? URLACL_FindListID(r.lr, r.name) : 0;
    return r;
}

int _no_list(const ListRef &r)
{
    EXEC_Printf("ACL list %s is not found \r\n", r.name);
    return RC_NO_SUCH;
}

}  // namespace

int AclURL_EnterListView(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    ListRule *lr = AclApp_UrlAclOf(c);
    if (lr == nullptr) {
        EXEC_Print("Can't get url acl instance \r\n");
        return RC_ERROR;
    }
    const char *name = CmdExp_GetViewArg(ctx);
    if (name == nullptr) return RC_ERROR;
    if (URLACL_FindListID(lr, name) != 0) return 0;
    if (AclApp_CheckName(name) != 0) return RC_BAD_PARAMS;
    if (URLACL_AddList(lr, name) == 0) {
        EXEC_Printf("%s \r\n", ERR_GetText(RC_NO_MEMORY));
        return RC_ERROR;
    }
    return 0;
}

int AclURL_CmdNoList(int argc, char **argv, CmdCtx *ctx)
{
    AclMucCtx *c = AclApp_CtxOf(ctx);
    ListRule *lr = c ? c->url_acl : nullptr;
    const uint32_t id = lr && argc > 2 ? URLACL_FindListID(lr, argv[2]) : 0;
    if (id == 0) return 0;
    if (URLACL_GetRefCount(lr, id) != 0) {
        EXEC_Printf("%s \r\n", ERR_GetText(RC_REF_NOT_ZERO));
        return RC_REF_NOT_ZERO;
    }
    URLACL_DelList(lr, id);
    return 0;
}

int AclURL_Clear(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    if (c && c->url_acl) URLACL_Clear(c->url_acl);
    return 0;
}

int AclURL_CmdRule(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRef r = _list(ctx);
    if (r.lr == nullptr) {
        EXEC_Print("Can't get ipacl instance \r\n");
        return RC_ERROR;
    }
    if (r.id == 0) {
        _no_list(r);
        return _fail(RC_NO_SUCH, "AclURL_CmdRule", __LINE__);
    }
    const UrlAclRuleBody empty{};
    if (UrlAclRule *rule = URLACL_FindRule(r.lr, r.id, 1)) {
        URLACL_UpdateRule(rule, &empty);
    } else {
        const int rc = URLACL_AddRule(r.lr, r.id, 1, &empty);
        if (rc != 0) return rc;
    }
    AclApp_NotifyChange();
    return 0;
}

int AclURL_CmdNoRule(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.lr == nullptr) {
        EXEC_Print("Can't get ipacl instance \r\n");
        return RC_ERROR;
    }
    const uint32_t rule_id = argc > 2 ? _rule_id(argv[2]) : 0;
    if (rule_id == 0) {
        EXEC_Print("ACL rule id invalid \r\n");
        return _fail(RC_BAD_PARAMS, "AclURL_CmdNoRule", __LINE__);
    }
    if (r.id) URLACL_DelRule(r.lr, r.id, rule_id);
    AclApp_NotifyChange();
    return 0;
}

int AclURL_CmdSet_DefaultAction(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.lr == nullptr) {
        EXEC_Print("Can't get urlacl instance \r\n");
        return RC_ERROR;
    }
    if (r.id == 0) return RC_NO_SUCH;
    uint32_t action = ACL_UNDEF;
    if (argc > 0 && std::strcmp(argv[0], "no") != 0) action = argc > 2 && argv[2][0] == 'p' ? ACL_PERMIT : ACL_DENY;
    const int rc = URLACL_SetDefaultAction(r.lr, r.id, action);
    if (rc < 0) return rc;
    AclApp_NotifyChange();
    return 0;
}

int AclURL_CmdMoveRule(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.lr == nullptr) {
        EXEC_Print("Can't get ipacl instance \r\n");
        return RC_ERROR;
    }
    const uint32_t from = argc > 2 ? _rule_id(argv[2]) : 0;
    const uint32_t to = argc > 4 ? _rule_id(argv[4]) : 0;
    if (from == 0 || to == 0) return RC_BAD_PARAMS;
    if (from == to) return 0;
    int rc;
    if (r.id == 0) {
        rc = RC_NO_SUCH;
    } else if (URLACL_FindRule(r.lr, r.id, to)) {
        EXEC_Printf("New rule %u is already exist\n", to);
        rc = RC_CONFLICT;
    } else {
        rc = URLACL_MoveRule(r.lr, r.id, from, to);
        if (rc == RC_NOT_FOUND) EXEC_Printf("Not found rule %u\n", from);
    }
    if (rc != 0) {
        EXEC_Printf("%s \r\n", ERR_GetText(rc));
        return rc;
    }
    AclApp_NotifyChange();
    return 0;
}

int AclURL_CmdRebaseRuleID(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.lr == nullptr) {
        EXEC_Print("Can't get urlacl instance \r\n");
        return RC_ERROR;
    }
    uint32_t step = 0;
    if (argc < 3 || TXT_Atoui(argv[2], &step) != 0 || step == 0) {
        EXEC_Print("Rebase step is invalid\r\n");
        return RC_BAD_PARAMS;
    }
    if (r.id == 0) return _no_list(r);
    const uint64_t last = IPACL_GetLastRuleID(r.lr, r.id);
    const uint64_t count = ListRule_GetRuleCount(r.lr, r.id);
    // The renumbered ids run up to step x count; above the largest id their
    // saved lines could not be replayed.
    if (last != 0 && (last + step > ACL_RULE_ID_MAX || count * step > ACL_RULE_ID_MAX)) {
        EXEC_Print("Rule id reatch max\r\n");
        return _fail(RC_REACH_MAX, "AclURL_CmdRebaseRuleID", __LINE__);
    }
    return URLACL_RebaseRuleID(r.lr, r.id, step);
}

int AclURL_CmdShowRefer(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRef r = _list(ctx);
    if (r.lr == nullptr) return _fail(RC_NO_SUCH, "AclURL_CmdShowRefer", __LINE__);
    if (r.id == 0) return _no_list(r);
    EXEC_Printf("refered-count: %u\r\n", static_cast<unsigned>(URLACL_GetRefCount(r.lr, r.id)));
    return 0;
}

int AclURL_CmdShowStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRef r = _list(ctx);
    if (r.lr == nullptr) return _fail(RC_NO_SUCH, "AclURL_CmdShowStats", __LINE__);
    if (r.id == 0) return _no_list(r);
    EXEC_Print("rule       match \r\n----------------------\r\n");
    return 0;
}

int AclURL_CmdClearStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRef r = _list(ctx);
    if (r.lr == nullptr) return 0;
    if (r.id == 0) return _no_list(r);
    return 0;
}

int AclURL_Cmd_LoadFile(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.lr == nullptr) return RC_ERROR;
    if (r.id == 0) return _no_list(r);
    const char *path = argc > 1 ? argv[1] : "";
    if (!FILE_IsFileExist(path)) {
        EXEC_Print("File is not exist \r\n");
        return RC_NO_SUCH;
    }
    if (FILE_GetFileSize(path) < 0) return RC_ERROR;
    ListRuleEntry *fresh = URLACL_NewList(r.lr, r.name);
    int rc = fresh ? 0 : RC_NO_MEMORY;
    FILE *fp = rc == 0 ? std::fopen(path, "rb") : nullptr;
    if (rc == 0 && fp == nullptr) rc = RC_CANNOT_OPEN;
    std::unique_ptr<char[]> line(rc == 0 ? new (std::nothrow) char[ACL_LOAD_LINE_MAX + 1] : nullptr);
    if (rc == 0 && !line) rc = RC_NO_MEMORY;
    bool have_rule = false;
    while (rc == 0 && std::fgets(line.get(), ACL_LOAD_LINE_MAX + 1, fp)) {
        size_t n = std::strlen(line.get());
        if (n == ACL_LOAD_LINE_MAX && line[n - 1] != '\n' && !std::feof(fp)) {
            rc = RC_TOO_LONG;
            break;
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        char *words[ACL_LOAD_WORDS_MAX + 1];
        const int count = cmdexp_Tokenize(line.get(), words, ACL_LOAD_WORDS_MAX);
        if (count == 0) continue;
        if (count < 4) {
            EXEC_Printf("ACL rule argc %u error \r\n", static_cast<unsigned>(count));
            rc = RC_NO_SUCH;
            break;
        }
        // Every line is rule 1 with an empty body: one rule, whatever the file.
        if (!have_rule) {
            const UrlAclRuleBody empty{};
            rc = URLACL_AddRuleToList(r.lr, fresh, 1, &empty);
            have_rule = rc == 0;
        }
    }
    if (fp) std::fclose(fp);
    if (rc == 0) rc = URLACL_ReplaceList(r.lr, r.id, fresh);
    if (rc != 0) {
        if (fresh) URLACL_FreeList(r.lr, fresh);
        EXEC_Printf("%s \r\n", ERR_GetText(rc));
        return rc;
    }
    return 0;
}
