// What the list commands of the acl view (ip-acl, url-acl, domain-acl) do
// alike, written once over a list kind. A kind is a struct of static
// members: its collection type `Set`, the slot holding it (`Slot`), its list
// operations and, for the handlers that print or record, its texts and its
// error-record file name (`kFile`). Each command keeps its own extern "C"
// handler and passes its name for the error records.
#pragma once

#include "acl/acl_app.h"
#include "acl/acl_app_ip.h"
#include "base/err_utl.h"
#include "base/txt_lib.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// 0 for a word that is not a rule id (0, not a number, above the largest).
inline uint32_t AclApp_RuleId(const char *word)
{
    uint32_t v = 0;
    if (word == nullptr || TXT_Atoui(word, &v) != 0 || v > ACL_RULE_ID_MAX) return 0;
    return v;
}

// The runner's collection of a kind and the list named by the view's
// argument (id 0 when there is none).
template <class Kind>
struct AclListRef {
    AclMucCtx *ctx = nullptr;
    typename Kind::Set *set = nullptr;
    const char *name = "";
    uint32_t id = 0;
};

template <class Kind>
AclListRef<Kind> AclList_Of(CmdCtx *ctx)
{
    AclListRef<Kind> r;
    r.ctx = AclApp_CtxOf(ctx);
    r.set = r.ctx ? Kind::Slot(r.ctx) : nullptr;
    const char *arg = ctx ? CmdExp_GetViewArg(ctx) : nullptr;
    r.name = arg ? arg : "";
    r.id = r.set ? Kind::FindListID(r.set, r.name) : 0;
    return r;
}

// "ACL list %s is not found \r\n" and -2.
template <class Kind>
int AclList_NoList(const AclListRef<Kind> &r)
{
    EXEC_Printf("ACL list %s is not found \r\n", r.name);
    return RC_NO_SUCH;
}

// Reads a rule file line by line, each line split into words; blank lines
// are passed over. fn(count, words) returns 0 to go on, else the code that
// ends the reading. 0; -5 the file cannot be opened; -10; -24 a line too
// long to hold; fn's code.
template <class Fn>
int AclList_ReadRuleFile(const char *path, Fn fn)
{
    FILE *fp = std::fopen(path, "rb");
    if (fp == nullptr) return RC_CANNOT_OPEN;
    // One line and its words; heap, not stack, on small targets.
    std::unique_ptr<char[]> line(new (std::nothrow) char[ACL_LOAD_LINE_MAX + 1]);
    int rc = line ? 0 : RC_NO_MEMORY;
    while (rc == 0 && std::fgets(line.get(), ACL_LOAD_LINE_MAX + 1, fp)) {
        size_t n = std::strlen(line.get());
        // A longer line would come back in pieces that each look like a rule.
        if (n == ACL_LOAD_LINE_MAX && line[n - 1] != '\n' && !std::feof(fp)) {
            rc = RC_TOO_LONG;
            break;
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        char *words[ACL_LOAD_WORDS_MAX + 1];
        const int count = cmdexp_Tokenize(line.get(), words, ACL_LOAD_WORDS_MAX);
        if (count != 0) rc = fn(count, words);
    }
    std::fclose(fp);
    return rc;
}

// The save lines of every list of a kind, each in its view "<view> <name>":
// its rules one by one (Kind::SaveRule, given the writer), its default
// action when one is set, then what more(entry, id) adds.
template <class Kind, class More>
void AclList_SaveLists(CmdSaveCtx *writer, typename Kind::Set *set, const char *view, More more)
{
    char name[40];
    for (uint32_t id = Kind::NextListID(set, 0); id; id = Kind::NextListID(set, id)) {
        ListRuleEntry *e = Kind::GetList(set, id);
        if (!e || !CmdExp_SaveQuote(e->name, name, sizeof name)) continue;
        if (CmdExp_SaveEnterView(writer, "%s %s", view, name) == 0) {
            Kind::WalkRules(set, id, Kind::SaveRule, writer);
            const uint32_t action = Kind::GetDefaultAction(set, id);
            if (action == ACL_DENY || action == ACL_PERMIT)
                CmdExp_SavePrint(writer, "default action %s", ListRule_ActionName(action));
            more(e, id);
        }
        CmdExp_SaveLeaveView(writer);
    }
}

template <class Kind>
int AclList_Clear(CmdCtx *ctx)
{
    AclMucCtx *c = AclApp_CtxOf(ctx);
    if (c && Kind::Slot(c)) Kind::Clear(Kind::Slot(c));
    return 0;
}

// --- the handlers the url-acl and domain-acl views share -----------------------
//
// These kinds also give: `Make` (the collection made on first use),
// `kNoCollection` (printed when entering a list finds none) and
// `kNoInstance` (printed by default action and rebase), and the operations
// each handler names.

template <class Kind>
int AclList_EnterView(CmdCtx *ctx)
{
    typename Kind::Set *set = Kind::Make(AclApp_CtxOf(ctx));
    if (set == nullptr) {
        EXEC_Print(Kind::kNoCollection);
        return RC_ERROR;
    }
    const char *name = CmdExp_GetViewArg(ctx);
    if (name == nullptr) return RC_ERROR;
    if (Kind::FindListID(set, name) != 0) return 0;
    if (AclApp_CheckName(name) != 0) return RC_BAD_PARAMS;
    if (Kind::AddList(set, name) == 0) {
        EXEC_Printf("%s \r\n", ERR_GetText(RC_NO_MEMORY));
        return RC_ERROR;
    }
    return 0;
}

template <class Kind>
int AclList_NoListCmd(int argc, char **argv, CmdCtx *ctx)
{
    AclMucCtx *c = AclApp_CtxOf(ctx);
    typename Kind::Set *set = c ? Kind::Slot(c) : nullptr;
    const char *name = argc > 2 ? argv[2] : "";
    const uint32_t id = set ? Kind::FindListID(set, name) : 0;
    // A mistyped name must not pass for a removal.
    if (id == 0) return EXEC_SayNoSuch("%s %s", Kind::kView, name);
    if (Kind::GetRefCount(set, id) != 0) {
        EXEC_Printf("%s \r\n", ERR_GetText(RC_REF_NOT_ZERO));
        return RC_REF_NOT_ZERO;
    }
    Kind::DelList(set, id);
    return 0;
}

// The list a "rule" command edits: 0 with r filled; -1 without a
// collection, -2 (recorded) without the list, each with its message.
template <class Kind>
int AclList_RuleTarget(CmdCtx *ctx, const char *function, AclListRef<Kind> *r)
{
    *r = AclList_Of<Kind>(ctx);
    if (r->set == nullptr) {
        EXEC_Print("Can't get ipacl instance \r\n");
        return RC_ERROR;
    }
    if (r->id == 0) {
        AclList_NoList(*r);
        return ERR_FAIL_AS(RC_NO_SUCH, nullptr, Kind::kFile, function);
    }
    return 0;
}

template <class Kind>
int AclList_NoRule(int argc, char **argv, CmdCtx *ctx, const char *function)
{
    const AclListRef<Kind> r = AclList_Of<Kind>(ctx);
    if (r.set == nullptr) {
        EXEC_Print("Can't get ipacl instance \r\n");
        return RC_ERROR;
    }
    const uint32_t rule_id = argc > 2 ? AclApp_RuleId(argv[2]) : 0;
    if (rule_id == 0) {
        EXEC_Print("ACL rule id invalid \r\n");
        return ERR_FAIL_AS(RC_BAD_PARAMS, nullptr, Kind::kFile, function);
    }
    if (r.id == 0 || !Kind::FindRule(r.set, r.id, rule_id)) return EXEC_SayNoSuch("rule %u", rule_id);
    Kind::DelRule(r.set, r.id, rule_id);
    AclApp_NotifyChange();
    return 0;
}

template <class Kind>
int AclList_SetDefaultAction(int argc, char **argv, CmdCtx *ctx)
{
    const AclListRef<Kind> r = AclList_Of<Kind>(ctx);
    if (r.set == nullptr) {
        EXEC_Print(Kind::kNoInstance);
        return RC_ERROR;
    }
    if (r.id == 0) return RC_NO_SUCH;
    uint32_t action = ACL_UNDEF;
    if (argc > 0 && std::strcmp(argv[0], "no") != 0) action = argc > 2 && argv[2][0] == 'p' ? ACL_PERMIT : ACL_DENY;
    const int rc = Kind::SetDefaultAction(r.set, r.id, action);
    if (rc < 0) return rc;
    AclApp_NotifyChange();
    return 0;
}

template <class Kind>
int AclList_MoveRule(int argc, char **argv, CmdCtx *ctx)
{
    const AclListRef<Kind> r = AclList_Of<Kind>(ctx);
    if (r.set == nullptr) {
        EXEC_Print("Can't get ipacl instance \r\n");
        return RC_ERROR;
    }
    const uint32_t from = argc > 2 ? AclApp_RuleId(argv[2]) : 0;
    const uint32_t to = argc > 4 ? AclApp_RuleId(argv[4]) : 0;
    if (from == 0 || to == 0) return RC_BAD_PARAMS;
    if (from == to) return 0;
    int rc;
    if (r.id == 0) {
        rc = RC_NO_SUCH;
    } else if (Kind::FindRule(r.set, r.id, to)) {
        EXEC_Printf("New rule %u is already exist\n", to);
        rc = RC_CONFLICT;
    } else {
        rc = Kind::MoveRule(r.set, r.id, from, to);
        if (rc == RC_NOT_FOUND) EXEC_Printf("Not found rule %u\n", from);
    }
    if (rc != 0) {
        EXEC_Printf("%s \r\n", ERR_GetText(rc));
        return rc;
    }
    AclApp_NotifyChange();
    return 0;
}

template <class Kind>
int AclList_RebaseRuleID(int argc, char **argv, CmdCtx *ctx, const char *function)
{
    const AclListRef<Kind> r = AclList_Of<Kind>(ctx);
    if (r.set == nullptr) {
        EXEC_Print(Kind::kNoInstance);
        return RC_ERROR;
    }
    uint32_t step = 0;
    if (argc < 3 || TXT_Atoui(argv[2], &step) != 0 || step == 0) {
        EXEC_Print("Rebase step is invalid\r\n");
        return RC_BAD_PARAMS;
    }
    if (r.id == 0) return AclList_NoList(r);
    const uint64_t last = Kind::LastRuleID(r.set, r.id);
    const uint64_t count = Kind::RuleCount(r.set, r.id);
    // The renumbered ids run up to step x count; above the largest id their
    // saved lines could not be replayed.
    if (last != 0 && (last + step > ACL_RULE_ID_MAX || count * step > ACL_RULE_ID_MAX)) {
        EXEC_Print("Rule id reatch max\r\n");
        return ERR_FAIL_AS(RC_REACH_MAX, nullptr, Kind::kFile, function);
    }
    return Kind::RebaseRuleID(r.set, r.id, step);
}

template <class Kind>
int AclList_ShowRefer(CmdCtx *ctx, const char *function)
{
    const AclListRef<Kind> r = AclList_Of<Kind>(ctx);
    if (r.set == nullptr) return ERR_FAIL_AS(RC_NO_SUCH, nullptr, Kind::kFile, function);
    if (r.id == 0) return AclList_NoList(r);
    EXEC_Printf("refered-count: %u\r\n", static_cast<unsigned>(Kind::GetRefCount(r.set, r.id)));
    return 0;
}

// The header, then Kind::ShowStats prints the rules' rows.
template <class Kind>
int AclList_ShowStats(CmdCtx *ctx, const char *function)
{
    const AclListRef<Kind> r = AclList_Of<Kind>(ctx);
    if (r.set == nullptr) return ERR_FAIL_AS(RC_NO_SUCH, nullptr, Kind::kFile, function);
    if (r.id == 0) return AclList_NoList(r);
    EXEC_Print("rule       match \r\n----------------------\r\n");
    Kind::ShowStats(r.set, r.id);
    return 0;
}

template <class Kind>
int AclList_ClearStats(CmdCtx *ctx)
{
    const AclListRef<Kind> r = AclList_Of<Kind>(ctx);
    if (r.set == nullptr) return 0;
    if (r.id == 0) return AclList_NoList(r);
    Kind::ClearStats(r.set, r.id);
    return 0;
}
