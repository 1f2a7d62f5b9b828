#include "acl/acl_app_group.h"

#include "acl/address_pool_utl.h"
#include "acl/domain_group_utl.h"
#include "acl/port_pool_utl.h"
#include "base/err_utl.h"
#include "base/txt_lib.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/rcu_engine.h"
#include "sys/ip46_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr const char *kFile = "acl_app_group.c";

const char *_view_arg(CmdCtx *ctx)
{
    const char *arg = ctx ? CmdExp_GetViewArg(ctx) : nullptr;
    return arg ? arg : "";
}

// The value word of "[no] ip X" and its kin.
const char *_value(int argc, char **argv)
{
    const bool no = CmdExp_IsNoForm(argc, argv);
    const int i = no ? 2 : 1;
    return argc > i ? argv[i] : "";
}

using MakeFn = ListRule *(*)(AclAllocOps);
using DropFn = void (*)(ListRule *);

// Clear-all of a group kind: refused while any group is referenced,
// otherwise a fresh empty collection takes the old one's place, and the old
// one goes with its groups (their data after the grace period).
int _clear_groups(ListRule **slot, MakeFn make, DropFn drop, const char *refused, const char *function)
{
    ListRule *old = *slot;
    if (old == nullptr) return 0;
    if (ListRule_AnyReferenced(old)) {
        EXEC_Print(refused);
        return ERR_FAIL_AS(RC_REF_NOT_ZERO, nullptr, kFile, function);
    }
    ListRule *fresh = make(AclAllocOps(RCU_GetOps()));
    if (fresh == nullptr) return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, function);
    drop(AclApp_SwapGroups(slot, fresh));
    return 0;
}

using FindFn = ListRuleEntry *(*)(ListRule *, const char *);
using NameFn = int (*)(ListRule *, const char *);

// Enters the view of the named group, made when it is new.
int _enter_group(CmdCtx *ctx, ListRule *lr, FindFn find, NameFn add)
{
    const char *name = _view_arg(ctx);
    if (find(lr, name) == nullptr) {
        if (AclApp_CheckName(name) != 0) return RC_BAD_PARAMS;
        if (add(lr, name) != 0) {
            EXEC_Printf("%s.\r\n", ERR_GetText(RC_NO_MEMORY));
            return RC_NO_MEMORY;
        }
    }
    CmdExp_SetViewArg(ctx, name);
    return 0;
}

// The names of the groups under a heading, each row ending in `tail`.
void _show_names(ListRule *lr, const char *tail)
{
    EXEC_Print(" name\r\n");
    EXEC_Print("----------------------\r\n");
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e))
        EXEC_Printf(" %s%s", e->name, tail);
}

// "no <kind> NAME": the refusal of a referenced group printed with `tail`;
// a name that is no group (lr null: none of the kind yet) is said, so that
// a typo never passes for a removal.
int _delete_group(ListRule *lr, const char *kind, int argc, char **argv, FindFn find, NameFn del, const char *tail)
{
    const char *name = argc > 2 ? argv[2] : "";
    if (lr == nullptr || find(lr, name) == nullptr) return EXEC_SayNoSuch("%s %s", kind, name);
    const int rc = del(lr, name);
    if (rc == RC_REF_NOT_ZERO) EXEC_Printf("%s%s", ERR_GetText(rc), tail);
    return rc;
}

// Why "[no] ip X" and its kin refused a value: the line naming it, or
// `said` when the change printed its own reply.
struct MemberWhy {
    AclWhy why{};
    bool said = false;
};

// "[no] ip X" and its kin: change(group, value, no, why) adds or removes
// the value; its failure is printed with `tail` and the reason after it,
// its success recorded.
template <class Change>
int _set_member(ListRuleEntry *g, int argc, char **argv, const char *tail, Change change)
{
    if (g == nullptr) {
        EXEC_Print("Addresses is not exist.\r\n");
        return RC_NO_SUCH;
    }
    MemberWhy why;
    const int rc = change(g, _value(argc, argv), CmdExp_IsNoForm(argc, argv), &why);
    if (rc != 0) {
        if (!why.said) {
            EXEC_Printf("%s%s", ERR_GetText(rc), tail);
            EXEC_Print(why.why.text);
        }
        return rc;
    }
    AclApp_NotifyChange();
    return 0;
}

int _show_ref_count(const ListRuleEntry *g)
{
    if (g == nullptr) {
        EXEC_Print("Addresses is not exist.\r\n");
        return RC_NO_SUCH;
    }
    EXEC_Printf("refered-count: %d \r\n", static_cast<int>(g->ref_count.load()));
    return 0;
}

// The members of a group under a heading, one row each by `row`.
template <class Member, class Row>
int _show_members(ListRuleEntry *g, const char *missing, Row row)
{
    if (g == nullptr) {
        EXEC_Print(missing);
        return RC_NO_SUCH;
    }
    EXEC_Print(" rule\r\n");
    EXEC_Print("----------------------\r\n");
    for (ListRuleNode *n = RuleRing_Next(&g->rules, nullptr); n; n = RuleRing_Next(&g->rules, n))
        row(*reinterpret_cast<const Member *>(n));
    return 0;
}

// A member-file load tells the first refused lines after its fixed reply,
// each with the file, the line's number, its text and the reason, then how
// many more there were: a file of bad lines cannot flood the terminal.
constexpr uint32_t kToldLines = 20;
constexpr size_t kToldSize = 512;

using WhyFn = void (*)(const char *text, int rc, AclWhy *why);
using MemberLoadFn = int (*)(ListRuleEntry *, const char *, const ListRuleLineSink &);

struct LoadTold {
    const char *path;
    WhyFn why;
    uint32_t refused = 0;
    std::unique_ptr<char[]> lines;  // kToldLines texts of kToldSize bytes
};

void _tell_refused(void *user, uint32_t line, const char *text, int rc)
{
    auto *t = static_cast<LoadTold *>(user);
    if (t->refused++ >= kToldLines || !t->lines) return;
    AclWhy why{};
    if (rc == RC_TOO_LONG)
        std::snprintf(why.text, sizeof why.text, " The line is longer than %u characters.\r\n",
                      static_cast<unsigned>(LISTRULE_MEMBER_LINE_MAX));
    else
        t->why(text, rc, &why);
    // Each reason begins with a blank and ends its line.
    std::snprintf(&t->lines[(t->refused - 1) * kToldSize], kToldSize, " %s line %u (%s):%s", t->path,
                  static_cast<unsigned>(line), text, why.text);
}

// The reason a line of an ip group file is refused: the interactive
// command's, or the code's text where the line parsed but was not added.
void _prefix_why(const char *text, int rc, AclWhy *why)
{
    uint32_t address = 0, length = 0;
    if (AclApp_ParsePrefix(text, &address, &length, why) == 0)
        std::snprintf(why->text, sizeof why->text, " %s.\r\n", ERR_GetText(rc));
}

void _ports_why(const char *text, int rc, AclWhy *why)
{
    uint16_t lo = 0, hi = 0;
    if (AclApp_ParsePorts(text, true, &lo, &hi, why) != 0) return;
    if (rc == RC_ERROR || rc == RC_BAD_PARAMS)
        std::snprintf(why->text, sizeof why->text,
                      " Value %.64s is not a port or a port range such as 80 or 100/200.\r\n", text);
    else
        std::snprintf(why->text, sizeof why->text, " %s.\r\n", ERR_GetText(rc));
}

// "load-file PATH" of an ip or port group: the members of the file are
// added; a refused line does not keep the others out, and makes the result
// its code.
int _load_members(ListRuleEntry *g, int argc, char **argv, MemberLoadFn load, WhyFn why, const char *missing,
                  const char *failed)
{
    if (g == nullptr) {
        EXEC_Print(missing);
        return RC_NO_SUCH;
    }
    LoadTold t{argc > 1 ? argv[1] : "", why};
    t.lines.reset(new (std::nothrow) char[kToldLines * kToldSize]);
    const int rc = load(g, t.path, ListRuleLineSink{_tell_refused, &t});
    if (rc >= 0) return rc;
    EXEC_Print(failed);
    if (rc == RC_NO_SUCH)
        EXEC_Printf(" File %s does not exist or is a directory.\r\n", t.path);
    else if (rc == RC_CANNOT_OPEN)
        EXEC_Printf(" File %s cannot be opened.\r\n", t.path);
    const uint32_t shown = t.refused < kToldLines ? t.refused : kToldLines;
    for (uint32_t i = 0; t.lines && i < shown; i++) EXEC_Print(&t.lines[i * kToldSize]);
    if (t.refused > shown)
        EXEC_Printf(" %u more lines of %s are refused too.\r\n", static_cast<unsigned>(t.refused - shown), t.path);
    return rc;
}

}  // namespace

// --- ip groups -------------------------------------------------------------------

int AclIPGroup_EnterView(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRule *lr = AclApp_IpGroupsOf(AclApp_CtxOf(ctx));
    if (lr == nullptr) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    return _enter_group(ctx, lr, AddressPool_FindList, AddressPool_AddIpList);
}

int AclIPGroup_Show(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    if (c && c->ip_group) _show_names(c->ip_group, "\r\n");
    return 0;
}

int AclIPGroup_Delete(int argc, char **argv, CmdCtx *ctx)
{
    AclMucCtx *c = AclApp_CtxOf(ctx);
    return _delete_group(c ? c->ip_group : nullptr, "ip-group", argc, argv, AddressPool_FindList, AddressPool_DelList,
                         ". \r\n");
}

int AclIPGroup_Clear(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    if (c == nullptr) return 0;
    return _clear_groups(&c->ip_group, AddressPool_Create, AddressPool_Destroy,
                         "group has been refered, can not be cleared. \r\n", __func__);
}

int AclIPGroup_SetIp(int argc, char **argv, CmdCtx *ctx)
{
    ListRuleEntry *g = AclIPGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx));
    return _set_member(g, argc, argv, ". \r\n", [](ListRuleEntry *group, const char *text, bool no, MemberWhy *why) {
        // A length past 32 is refused, not taken as 32: the group would
        // hold another prefix than the one typed.
        uint32_t address = 0, length = 0;
        const int rc = AclApp_ParsePrefix(text, &address, &length, &why->why);
        if (rc != 0) return rc;
        if (!no) return AddressPool_AddIp(group, address, length);
        if (AddressPool_FindIp(group, address, length) == nullptr) {
            why->said = true;
            return EXEC_SayNoSuch("ip %s in this group", text);
        }
        return AddressPool_DelIp(group, address, length);
    });
}

int AclIPGroup_TestMatchIp(int argc, char **argv, CmdCtx *ctx)
{
    const char *text = argc > 1 ? argv[1] : "";
    if (!IPv4_IsDottedQuad(text)) {
        EXEC_Print("Ip address is wrong.\r\n");
        return RC_NOT_SUPPORT;
    }
    ListRuleEntry *g = AclIPGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx));
    if (g == nullptr) {
        EXEC_Print("Addresses is not exist.\r\n");
        return RC_NO_SUCH;
    }
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    if (AddressPool_Match(g, ntohl(a.s_addr))) {
        EXEC_Print("Ip is in this ip pool. \r\n");
        return 0;
    }
    EXEC_Print("Ip is not found in this ip pool.\r\n");
    return RC_NOT_FOUND;
}

int AclIPGroup_ShowRefCount(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return _show_ref_count(AclIPGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx)));
}

int AclIPGroup_ShowRules(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRuleEntry *g = AclIPGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx));
    return _show_members<AddressPoolMember>(g, "Addresses is not exist.\r\n", [](const AddressPoolMember &m) {
        const uint32_t net = htonl(m.address);
        EXEC_Printf(" %pI4/%u\r\n", &net, static_cast<unsigned>(m.length));
    });
}

int AclIPGroup_LoadFromFile(int argc, char **argv, CmdCtx *ctx)
{
    return _load_members(AclIPGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx)), argc, argv, AddressPool_LoadCfgFromFile,
                         _prefix_why, "Addresses file is not exist.\r\n", "Load ip config from file error.\r\n");
}

// --- port groups -------------------------------------------------------------------

int AclPortGroup_EnterView(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRule *lr = AclApp_PortGroupsOf(AclApp_CtxOf(ctx));
    if (lr == nullptr) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    return _enter_group(ctx, lr, PortPool_FindList, PortPool_AddList);
}

int AclPortGroup_Show(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    if (c && c->port_group) _show_names(c->port_group, " \r\n");
    return 0;
}

int AclPortGroup_Delete(int argc, char **argv, CmdCtx *ctx)
{
    AclMucCtx *c = AclApp_CtxOf(ctx);
    return _delete_group(c ? c->port_group : nullptr, "port-group", argc, argv, PortPool_FindList, PortPool_DelList,
                         ".\r\n");
}

int AclPortGroup_Clear(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    if (c == nullptr) return 0;
    return _clear_groups(&c->port_group, PortPool_Create, PortPool_Destroy,
                         "port pool has been refered, can not be cleared.\r\n", __func__);
}

int AclPortGroup_SetPortRange(int argc, char **argv, CmdCtx *ctx)
{
    ListRuleEntry *g = AclPortGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx));
    return _set_member(g, argc, argv, ". \r\n", [](ListRuleEntry *group, const char *text, bool no, MemberWhy *why) {
        uint32_t start = 0, end = 0;
        const int rc = PortPool_ParsePortRange(text, &start, &end);
        if (rc != 0) {
            // The fixed text says only the kind of fault; the reason names the value.
            uint16_t lo = 0, hi = 0;
            if (AclApp_ParsePorts(text, true, &lo, &hi, &why->why) == 0)
                std::snprintf(why->why.text, sizeof why->why.text,
                              " Value %.64s is not a port or a port range such as 80 or 100/200.\r\n", text);
            return rc;
        }
        if (!no) return PortPool_AddPortRange(group, start, end);
        if (PortPool_FindPortRange(group, start, end) == nullptr) {
            why->said = true;
            return EXEC_SayNoSuch("port %s in this group", text);
        }
        return PortPool_DelPortRange(group, start, end);
    });
}

int AclPortGroup_TestMatchPort(int argc, char **argv, CmdCtx *ctx)
{
    ListRuleEntry *g = AclPortGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx));
    if (g == nullptr) {
        EXEC_Print("Port group is not exist.\r\n");
        return RC_NO_SUCH;
    }
    const uint32_t port = argc > 1 ? TXT_AtouiValue(argv[1]) : 0;
    EXEC_Print(port <= 65535 && PortPool_Match(g, port) ? "Port is in this group. \r\n"
                                                        : "Port is not in this group. \r\n");
    return 0;
}

int AclPortGroup_ShowRefCount(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return _show_ref_count(AclPortGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx)));
}

int AclPortGroup_ShowRules(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRuleEntry *g = AclPortGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx));
    return _show_members<PortPoolMember>(g, "Port group is not exist.\r\n", [](const PortPoolMember &m) {
        EXEC_Printf(" %u/%u\r\n", static_cast<unsigned>(m.start), static_cast<unsigned>(m.end));
    });
}

int AclAddresses_LoadPortCfgFromFile(int argc, char **argv, CmdCtx *ctx)
{
    return _load_members(AclPortGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx)), argc, argv, PortPool_LoadCfgFromFile,
                         _ports_why, "Port file is not exist.\r\n", "Load port config from file error.\r\n");
}

// --- domain groups -------------------------------------------------------------------

namespace {

// The collection these commands make on first use; -10 (recorded, nothing
// printed) without an ACL context or memory.
ListRule *_domain_groups(CmdCtx *ctx, const char *function)
{
    ListRule *lr = AclApp_DomainGroupsOf(AclApp_CtxOf(ctx));
    if (lr == nullptr) ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, function);
    return lr;
}

}  // namespace

int AclDomainGroup_EnterView(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRule *lr = _domain_groups(ctx, __func__);
    if (lr == nullptr) return RC_NO_MEMORY;
    return _enter_group(ctx, lr, DomainGroup_FindList, DomainGroup_AddList);
}

int AclDomainGroup_ShowName(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRule *lr = _domain_groups(ctx, __func__);
    if (lr == nullptr) return RC_NO_MEMORY;
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e))
        EXEC_Printf("%s \r\n", e->name);
    return 0;
}

int AclDomainGroup_Delete(int argc, char **argv, CmdCtx *ctx)
{
    ListRule *lr = _domain_groups(ctx, __func__);
    if (lr == nullptr) return RC_NO_MEMORY;
    return _delete_group(lr, "domain-group", argc, argv, DomainGroup_FindList, DomainGroup_DelList, ".\r\n");
}

int AclDomainGroup_Clear(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    if (c == nullptr) return 0;
    return _clear_groups(&c->domain_group, DomainGroup_Create, DomainGroup_Destroy,
                         "domain group has been refered, can not be cleared \r\n", __func__);
}

int AclDomainGroup_SetDomain(int argc, char **argv, CmdCtx *ctx)
{
    ListRule *lr = _domain_groups(ctx, __func__);
    if (lr == nullptr) return RC_NO_MEMORY;
    ListRuleEntry *g = DomainGroup_FindList(lr, _view_arg(ctx));
    return _set_member(g, argc, argv, ".\r\n", [](ListRuleEntry *group, const char *text, bool no, MemberWhy *why) {
        if (no && DomainGroup_FindDomain(group, text) == nullptr) {
            why->said = true;
            return EXEC_SayNoSuch("domain %s in this group", text);
        }
        if (no) return DomainGroup_DelDomain(group, text);
        return CmdExp_SaveCheckValue(text) == 0 ? DomainGroup_AddDomain(group, text) : static_cast<int>(RC_BAD_PARAMS);
    });
}

int AclDomainGroup_ShowReferedCount(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRule *lr = _domain_groups(ctx, __func__);
    if (lr == nullptr) return RC_NO_MEMORY;
    return _show_ref_count(DomainGroup_FindList(lr, _view_arg(ctx)));
}

int AclDomainGroup_LoadCfgFromFile(int argc, char **argv, CmdCtx *ctx)
{
    ListRule *lr = _domain_groups(ctx, __func__);
    if (lr == nullptr) return RC_NO_MEMORY;
    ListRuleEntry *g = DomainGroup_FindList(lr, _view_arg(ctx));
    if (g == nullptr) {
        EXEC_Print("Addresses file is not exist.\r\n");
        return RC_NO_SUCH;
    }
    const int rc = DomainGroup_LoadCfgFromFile(g, argc > 1 ? argv[1] : "");
    if (rc != 0) EXEC_Print("Load ip config from file error.\r\n");
    return rc;
}

int AclDomainGroup_TestMatch(int argc, char **argv, CmdCtx *ctx)
{
    ListRuleEntry *g = AclDomainGroup_Find(AclApp_CtxOf(ctx), _view_arg(ctx));
    if (g == nullptr) {
        EXEC_Print("Domain group is not exist.\r\n");
        return RC_NO_SUCH;
    }
    if (DomainGroup_FindDomain(g, argc > 1 ? argv[1] : "")) {
        EXEC_Print("Domain is in this group.\r\n");
        return 0;
    }
    EXEC_Print("Domain is not in this group.\r\n");
    return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
}
