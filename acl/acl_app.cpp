/*
 * Ties the ACL collections of each multi-instance context to the command language and to the
 * modules that match against them. AclApp_Init registers the handlers, the command text and a
 * context listener, which puts a zeroed record in the context's user-data slot. Handlers reach a
 * collection through the AclApp_...Of functions, which make it when its slot is empty, while
 * saving and the find, match and release interface load the slot and take null as nothing there.
 * One template per operation serves the list kinds and ip groups. A record being destroyed leaves
 * its slot first and is freed through the read-copy-update engine, so running matches can finish.
 */
#include "acl/acl_app.h"

#include "acl/acl_app_domain.h"
#include "acl/acl_app_group.h"
#include "acl/acl_app_ip.h"
#include "acl/acl_app_list.h"
#include "acl/acl_app_url.h"
#include "acl/address_pool_utl.h"
#include "acl/domain_group_utl.h"
#include "acl/port_pool_utl.h"
#include "acl/url_acl.h"
#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/muc_core.h"
#include "framework/rcu_engine.h"
#include "framework/sysinfo.h"
#include "sys/socket_utl.h"
#include "sys/time_utl.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Handed to the allocation, lock and error calls as the place they record.
constexpr const char *kFile = "acl_app.c";
// A context that cannot be made is filed under the MUC listener that asks for it.
constexpr const char *kMucEventOp = "acl_muc_event_create";

// The change record, written by command handlers and read by the packet
// threads without a lock.
std::atomic<uint32_t> g_change_count{0};
// Stored after the counter is raised; its release and acquire pair orders the two for readers.
std::atomic<uint64_t> g_change_time{0};

// The listener callback returns nothing, so a failed creation shows only in the error record and
// in the slot that stays empty.
void _muc_listen(MucListener *listener, int muc, int event) { (void)acl_muc_event_create(listener, muc, event); }

MucListener g_listener{{}, _muc_listen};

// Runs as the RCU_Free callback of the destroy event, once the record has left its slot. A
// collection that was not used reaches its destroy call as null.
void _ctx_release(RcuHead *head)
{
    // The cast holds only while rcu is the first member of AclMucCtx; moving that field breaks the
    // release.
    auto *c = reinterpret_cast<AclMucCtx *>(head);
    // Lists first: their rules hold references on the groups.
    IPACL_Destroy(c->ip_acl);
    URLACL_Destroy(c->url_acl);
    DOMAINACL_Destroy(c->domain_acl);
    AddressPool_Destroy(c->ip_group);
    PortPool_Destroy(c->port_group);
    DomainGroup_Destroy(c->domain_group);
    MEM_Free(c, kFile, __LINE__);
}

// Context 0's record, made at module start: creating the multi-instance
// context afterwards resets its slots, and the record goes back in.
AclMucCtx *g_ctx0 = nullptr;

// Gives a context its record and may be called again for the same one: a filled slot is left
// alone. Context 0 gets here both from AclApp_Init and from the create event.
int _ctx_create(int muc)
{
    // Replacing a record that is already there would leak it together with its collections.
    if (MUC_GetUD(muc, ACL_MUC_UD_SLOT)) return 0;
    if (muc == 0 && g_ctx0) {
        // The earlier record returns with the collections it already holds; a new one would lose
        // what was configured before the event.
        MUC_SetUD(0, ACL_MUC_UD_SLOT, g_ctx0);
        return 0;
    }
    auto *c = static_cast<AclMucCtx *>(MEM_Malloc(sizeof(AclMucCtx), kFile, __LINE__));
    if (c == nullptr) {
        // The slot stays empty, so ACL_GetCtx gives null and finds and matches answer as for a
        // missing context.
        return ERR_FAIL_AS(RC_NO_MEMORY, nullptr, kFile, kMucEventOp);
    }
    // Zeroed slots are what _first_use and _load take for a collection not made yet, so this has
    // to come before the record is put in its slot.
    std::memset(c, 0, sizeof(*c));
    MUC_SetUD(muc, ACL_MUC_UD_SLOT, c);
    if (muc == 0) g_ctx0 = c;
    return 0;
}

// Made outside the lock, installed under it; the loser of a race destroys
// its own and goes on with the stored one.
template <typename T, typename Make, typename Drop>
T *_first_use(T **slot, Make make, Drop drop)
{
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished collection behind it. This path takes no lock.
    T *have = std::atomic_ref<T *>(*slot).load(std::memory_order_acquire);
    if (have) return have;
    // The collection gets allocation operations built on the engine's own, so that what it frees
    // later waits for readers that still hold it.
    T *fresh = make(AclAllocOps(RCU_GetOps()));
    if (fresh == nullptr) return nullptr;
    // The slot is read again under the lock, since another thread may have filled it while this
    // one was making its collection. Relaxed order will do for that read because the lock already
    // orders it after an earlier holder's store.
    SPLX_Lock(kFile, __LINE__);
    have = std::atomic_ref<T *>(*slot).load(std::memory_order_relaxed);
    if (have == nullptr) std::atomic_ref<T *>(*slot).store(fresh, std::memory_order_release);
    SPLX_Unlock();
    if (have) {
        // Only a record of the lost race; the caller still gets a usable collection.
        ERR_FAIL(RC_ALREADY_EXIST, nullptr, kFile);
        // No other thread has seen this collection, so it can be destroyed at once and outside the
        // lock.
        drop(fresh);
        return have;
    }
    return fresh;
}

// Reads a slot without filling it, so saving, matching or looking up a name does not bring a
// collection into being. Null means that it has not been used yet.
template <typename T>
T *_load(T *const *slot)
{
    return std::atomic_ref<T *const>(*slot).load(std::memory_order_acquire);
}

// --- saving ------------------------------------------------------------------

void _save_ip_groups(CmdSaveCtx *w, ListRule *lr)
{
    // The commands take names of at most 15 characters, so the quoted form has ample room.
    char name[40];
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e)) {
        // A name that cannot be quoted leaves its whole group out of the saved text, and the walk
        // goes on with the next one.
        if (!CmdExp_SaveQuote(e->name, name, sizeof name)) continue;
        // The members are written only when entering returned 0, but the view is left in both
        // cases.
        if (CmdExp_SaveEnterView(w, "ip-group %s", name) == 0) {
            for (ListRuleNode *n = RuleRing_Next(&e->rules, nullptr); n; n = RuleRing_Next(&e->rules, n)) {
                // The ring links ListRuleNode, so this cast needs the node to be the first part of
                // the member. The port and domain savers depend on the same layout.
                const auto *m = reinterpret_cast<const AddressPoolMember *>(n);
                const uint32_t net = htonl(m->address);
                CmdExp_SavePrint(w, "ip %pI4/%d", &net, static_cast<int>(m->length));
            }
        }
        CmdExp_SaveLeaveView(w);
    }
}

void _save_port_groups(CmdSaveCtx *w, ListRule *lr)
{
    char name[40];
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e)) {
        if (!CmdExp_SaveQuote(e->name, name, sizeof name)) continue;
        if (CmdExp_SaveEnterView(w, "port-group %s", name) == 0) {
            for (ListRuleNode *n = RuleRing_Next(&e->rules, nullptr); n; n = RuleRing_Next(&e->rules, n)) {
                const auto *m = reinterpret_cast<const PortPoolMember *>(n);
                // A single port is written as a range of itself, such as "port 80/80", a form that
                // AclApp_ParsePorts reads back to the same bounds.
                CmdExp_SavePrint(w, "port %u/%u", static_cast<unsigned>(m->start), static_cast<unsigned>(m->end));
            }
        }
        CmdExp_SaveLeaveView(w);
    }
}

void _save_domain_groups(CmdSaveCtx *w, ListRule *lr)
{
    char name[40];
    // The three extra bytes are for the two quotes and the terminating zero.
    char domain[DOMAIN_GROUP_TEXT_MAX + 3];
    for (ListRuleEntry *e = ListRule_NextList(lr, nullptr); e; e = ListRule_NextList(lr, e)) {
        if (!CmdExp_SaveQuote(e->name, name, sizeof name)) continue;
        if (CmdExp_SaveEnterView(w, "domain-group %s", name) == 0) {
            for (ListRuleNode *n = RuleRing_Next(&e->rules, nullptr); n; n = RuleRing_Next(&e->rules, n)) {
                const auto *m = reinterpret_cast<const DomainGroupMember *>(n);
                // A domain that cannot be quoted drops out alone; the group and its other members
                // are still written.
                if (CmdExp_SaveQuote(m->domain, domain, sizeof domain)) CmdExp_SavePrint(w, "domain %s", domain);
            }
        }
        CmdExp_SaveLeaveView(w);
    }
}

void _save_url_lists(CmdSaveCtx *w, ListRule *lr)
{
    char name[40];
    // The walk goes by id, and 0 both starts and ends it, which is why 0 cannot be the id of a
    // list.
    for (uint32_t id = URLACL_NextListID(lr, 0); id; id = URLACL_NextListID(lr, id)) {
        ListRuleEntry *e = URLACL_GetList(lr, id);
        if (!e || !CmdExp_SaveQuote(e->name, name, sizeof name)) continue;
        if (CmdExp_SaveEnterView(w, "url-acl %s", name) == 0) {
            // A line is written only for an explicit deny or permit. With another value nothing is
            // written, which reads back as a list without a default action.
            const uint32_t action = URLACL_GetDefaultAction(lr, id);
            if (action == ACL_DENY || action == ACL_PERMIT)
                CmdExp_SavePrint(w, "default action %s", ListRule_ActionName(action));
        }
        CmdExp_SaveLeaveView(w);
    }
}

// --- the interface's kinds ------------------------------------------------------
//
// What other modules call (find with a reference, match, release) is the
// same for every list and group kind; a kind names its slot in the context
// and its collection's operations, as the command kinds of acl_app_list.h
// do. The error records name this file.

template <class S, S *AclMucCtx::*kSlot, auto FindListIDFn, auto RefFn, auto UnRefFn, auto MatchFn>
struct IfaceKind {
    using Set = S;
    static constexpr const char *kFile = "acl_app.c";
    // Turns the member pointer into the address of the slot, so that the templates below can load
    // it atomically whichever collection it holds.
    static S *const *Slot(const AclMucCtx *c) { return &(c->*kSlot); }
    static constexpr auto FindListID = FindListIDFn;
    static constexpr auto Ref = RefFn;
    static constexpr auto UnRef = UnRefFn;
    static constexpr auto Match = MatchFn;
};

// A missing key matches nothing; a url list gives its action without one.
uint32_t _ip_match(ListRule *lr, uint32_t id, IPAclKey *key)
{
    return key ? IPACL_Match(lr, id, key) : uint32_t{ACL_UNDEF};
}
uint32_t _domain_match(DomainAclSet *set, uint32_t id, DomainAclKey *key)
{
    return key ? DOMAINACL_Match(set, id, key) : uint32_t{ACL_UNDEF};
}
// Gives a group the signature of a list match, with the address as its key. An id without a group
// answers 0, the same as an address outside it.
uint32_t _group_match(ListRule *lr, uint32_t id, uint32_t address)
{
    ListRuleEntry *group = ListRule_GetList(lr, id);
    return group ? static_cast<uint32_t>(AddressPool_Match(group, address)) : 0;
}

using IpAclKind = IfaceKind<ListRule, &AclMucCtx::ip_acl, IPACL_FindListID, IPACL_Ref, IPACL_UnRef, _ip_match>;
using DomainAclKind = IfaceKind<DomainAclSet, &AclMucCtx::domain_acl, DOMAINACL_FindListID, DOMAINACL_Ref,
                                DOMAINACL_UnRef, _domain_match>;
using UrlAclKind = IfaceKind<ListRule, &AclMucCtx::url_acl, URLACL_FindListID, URLACL_Ref, URLACL_UnRef, URLACL_Match>;
using IpGroupKind =
    IfaceKind<ListRule, &AclMucCtx::ip_group, ListRule_FindListID, ListRule_Ref, ListRule_UnRef, _group_match>;

// Null stands both for a missing context and for a collection not made yet; the callers treat the
// two alike.
template <class Kind>
typename Kind::Set *_collection(int muc)
{
    AclMucCtx *c = ACL_GetCtx(muc);
    return c ? _load(Kind::Slot(c)) : nullptr;
}

// The id of the list of that name with a reference taken, or 0.
template <class Kind>
uint32_t _find_ref(int muc, const char *name)
{
    typename Kind::Set *set = _collection<Kind>(muc);
    // A null name ends as id 0 here, just like an unknown one.
    const uint32_t id = set && name ? Kind::FindListID(set, name) : 0;
    // When the reference cannot be taken the id is withheld, so a caller holding a non-zero id
    // owes exactly one release and a caller holding 0 owes none.
    if (id == 0 || Kind::Ref(set, id) != 0) return 0;
    return id;
}

// Matches by id without taking a reference; the read section alone keeps the list alive for the
// length of the call.
template <class Kind, class Key>
uint32_t _match(int muc, uint32_t id, Key key)
{
    // The section covers the context and collection too: a context goes
    // through the same engine when its multi-instance context is destroyed.
    RcuEngineReadSection rs;
    // Has to be loaded inside the section. A pointer fetched before it could belong to a
    // collection that is freed before the match starts.
    typename Kind::Set *set = _collection<Kind>(muc);
    // Id 0 is what a failed find returns, so a caller may pass it straight on and get ACL_UNDEF.
    if (set == nullptr || id == 0) return ACL_UNDEF;
    return Kind::Match(set, id, key);
}

// 0; -2 (recorded) without the collection; -20 for an id not referenced.
template <class Kind>
int _unref_id(int muc, uint32_t id, const char *function)
{
    typename Kind::Set *set = _collection<Kind>(muc);
    // The record carries the public function's name passed in by the caller, since this template's
    // own name would not tell which interface call failed.
    if (set == nullptr) return ERR_FAIL_AS(RC_NO_SUCH, nullptr, Kind::kFile, function);
    // Whatever code the collection gives for a failure, the caller sees RC_NOT_FOUND.
    return Kind::UnRef(set, id) == 0 ? 0 : RC_NOT_FOUND;
}

// The same by name; an unknown name is -20, not recorded.
template <class Kind>
int _unref(int muc, const char *name, const char *function)
{
    typename Kind::Set *set = _collection<Kind>(muc);
    if (set == nullptr) return ERR_FAIL_AS(RC_NO_SUCH, nullptr, Kind::kFile, function);
    // Taking the name to an id first lets a null name and an unknown one share the same answer.
    const uint32_t id = name ? Kind::FindListID(set, name) : 0;
    if (id == 0) return RC_NOT_FOUND;
    return Kind::UnRef(set, id) == 0 ? 0 : RC_NOT_FOUND;
}

// --- registration ------------------------------------------------------------

#define ROW(f)          \
    {                   \
#f, CMD_FUNC(f) \
    }

// Binds the handler names used in kAclText to functions. ROW makes the string from the identifier
// itself, so renaming a handler here means renaming it in the text as well. The null pair ends the
// table.
const CmdFuncEntry kAclFuncs[] = {
    ROW(AclApp_Save),
    // ip-acl
    ROW(AclAppIP_EnterListView),
    ROW(AclAppIP_CmdNoList),
    ROW(AclAppIP_Clear),
    ROW(AclAppIP_ShowList),
    ROW(AclAppIP_CmdRule),
    ROW(AclAppIP_CmdNoRule),
    ROW(AclAppIP_CmdSet_DefaultAction),
    ROW(AclAppIP_Cmd_SetWorkMode),
    ROW(AclAppIP_Cmd_SetDescription),
    ROW(AclAppIP_CmdMoveRule),
    ROW(AclAppIP_CmdRebaseRuleID),
    ROW(AclAppIP_Cmd_LoadFile),
    ROW(AclAppIP_CmdShowRefer),
    ROW(AclAppIP_CmdShowStats),
    ROW(AclAppIP_CmdShowRule),
    ROW(AclAppIP_CmdClearStats),
    ROW(AclAppIP_TestIpMatch),
    // domain-acl
    ROW(AclDomain_EnterListView),
    ROW(AclDomain_CmdNoList),
    ROW(AclDomain_Clear),
    ROW(AclDomain_CmdRule),
    ROW(AclDomain_CmdNoRule),
    ROW(AclDomain_CmdSet_DefaultAction),
    ROW(AclDomain_CmdMoveRule),
    ROW(AclDomain_CmdRebaseRuleID),
    ROW(AclDomain_CmdShowRefer),
    ROW(AclDomain_CmdShowStats),
    ROW(AclDomain_CmdClearStats),
    // url-acl
    ROW(AclURL_EnterListView),
    ROW(AclURL_CmdNoList),
    ROW(AclURL_Clear),
    ROW(AclURL_CmdRule),
    ROW(AclURL_CmdNoRule),
    ROW(AclURL_CmdSet_DefaultAction),
    ROW(AclURL_CmdMoveRule),
    ROW(AclURL_CmdRebaseRuleID),
    ROW(AclURL_CmdShowRefer),
    ROW(AclURL_CmdShowStats),
    ROW(AclURL_CmdClearStats),
    ROW(AclURL_Cmd_LoadFile),
    // ip groups
    ROW(AclIPGroup_EnterView),
    ROW(AclIPGroup_Show),
    ROW(AclIPGroup_Delete),
    ROW(AclIPGroup_Clear),
    ROW(AclIPGroup_SetIp),
    ROW(AclIPGroup_TestMatchIp),
    ROW(AclIPGroup_ShowRefCount),
    ROW(AclIPGroup_ShowRules),
    ROW(AclIPGroup_LoadFromFile),
    // port groups
    ROW(AclPortGroup_EnterView),
    ROW(AclPortGroup_Show),
    ROW(AclPortGroup_Delete),
    ROW(AclPortGroup_Clear),
    ROW(AclPortGroup_SetPortRange),
    ROW(AclPortGroup_TestMatchPort),
    ROW(AclPortGroup_ShowRefCount),
    ROW(AclPortGroup_ShowRules),
    ROW(AclAddresses_LoadPortCfgFromFile),
    // domain groups
    ROW(AclDomainGroup_EnterView),
    ROW(AclDomainGroup_ShowName),
    ROW(AclDomainGroup_Delete),
    ROW(AclDomainGroup_Clear),
    ROW(AclDomainGroup_SetDomain),
    ROW(AclDomainGroup_ShowReferedCount),
    ROW(AclDomainGroup_LoadCfgFromFile),
    ROW(AclDomainGroup_TestMatch),
    {nullptr, nullptr},
};

#undef ROW

// The definition text; its fields are separated by commas, so no help text
// holds one.
#define IPL "cmd|level:10, ip-acl-list, "
// These prefixes stand at the end of a source line, after its "\r\n", and literal joining makes
// them the start of the next command. A line added at the end of a block therefore needs its
// prefix placed on the line above.
#define DAL "cmd, domain-acl-list, "
#define UAL "cmd, url-acl-list, "
#define IPG "cmd|level:10, ip-group-list, "
#define PTG "cmd|level:10, port-group-list, "
// The second field has to equal the view name that the matching "view" line opens. Here that is
// "domain-group", without the "-list" ending of the others.
#define DMG "cmd, domain-group, "

// A "cmd" line holds its kind and flags, the view it belongs to, the command words and the
// handler; a "view" line names the view it opens before the handler. Some forms share one handler,
// such as "default action" and "no default action", or "[no] ip", so that handler has to tell from
// the words typed which one was meant.
constexpr const char kAclText[] =
    "# acl view\r\n"
    "view|level:10, config-view, acl-view(Enter the acl view), acl-view, NULL\r\n"
    "save|level:10, acl-view, AclApp_Save\r\n"
    // ip-acl
    "view|level:10|templet, acl-view, ip-acl(Make or edit an ip acl list) %STRING<1-15>(list name), ip-acl-list, "
    "AclAppIP_EnterListView\r\n"
    "cmd|level:10, acl-view, no ip-acl %STRING<1-15>, AclAppIP_CmdNoList\r\n"
    "cmd|level:10, acl-view, clear-all(Delete every list or group of a kind) ip-acl, AclAppIP_Clear\r\n"
    "cmd|level:10, acl-view, show ip-acl(The ip acl lists), AclAppIP_ShowList\r\n" IPL
    "rule %INT<1-10000000> {permit|deny} [%OPTION], AclAppIP_CmdRule\r\n" IPL
    "no rule %INT<1-10000000>, AclAppIP_CmdNoRule\r\n" IPL
    "default action {permit|deny}, AclAppIP_CmdSet_DefaultAction\r\n" IPL
    "no default action, AclAppIP_CmdSet_DefaultAction\r\n" IPL
    "work-mode {normal|bypass|watch}, AclAppIP_Cmd_SetWorkMode\r\n" IPL
    "no description, AclAppIP_Cmd_SetDescription\r\n" IPL
    "description %STRING<1-31>, AclAppIP_Cmd_SetDescription\r\n" IPL
    "move rule %INT<1-10000000> to %INT<1-10000000>, AclAppIP_CmdMoveRule\r\n" IPL
    "rebase [step %INT<1-100>], AclAppIP_CmdRebaseRuleID\r\n" IPL
    "load-file(file path example /tmp/ip_acl.cfg) %STRING<1-255>, AclAppIP_Cmd_LoadFile\r\n" IPL
    "show refered-count, AclAppIP_CmdShowRefer\r\n" IPL "show stats, AclAppIP_CmdShowStats\r\n" IPL
    "show rule %INT<1-10000000>, AclAppIP_CmdShowRule\r\n" IPL "clear stats, AclAppIP_CmdClearStats\r\n" IPL
    "test sip(source ip) %STRING<1-15> dip(destination ip) %STRING<1-15> sport(source port) %INT<1-65535> "
    "dport(desination port) %INT<1-65535> proto(protocol) %INT<1-255> [count %INT<1-1000000>], "
    "AclAppIP_TestIpMatch\r\n"
    // domain-acl
    "view|templet, acl-view, domain-acl(Make or edit a domain acl list) %STRING<1-15>(list name), domain-acl-list, "
    "AclDomain_EnterListView\r\n"
    "cmd, acl-view, no domain-acl %STRING<1-15>, AclDomain_CmdNoList\r\n"
    "cmd, acl-view, clear-all domain-acl, AclDomain_Clear\r\n" DAL
    "rule %INT<1-10000000> {permit|deny} [%OPTION], AclDomain_CmdRule\r\n" DAL
    "no rule %INT<1-10000000>, AclDomain_CmdNoRule\r\n" DAL
    "default action {permit|deny}, AclDomain_CmdSet_DefaultAction\r\n" DAL
    "no default action, AclDomain_CmdSet_DefaultAction\r\n" DAL
    "move rule %INT<1-10000000> to %INT<1-10000000>, AclDomain_CmdMoveRule\r\n" DAL
    "rebase step %INT<1-100000>, AclDomain_CmdRebaseRuleID\r\n" DAL "show refered-count, AclDomain_CmdShowRefer\r\n" DAL
    "show stats, AclDomain_CmdShowStats\r\n" DAL "clear stats, AclDomain_CmdClearStats\r\n"
    // url-acl
    "view|templet, acl-view, url-acl(Make or edit a url acl list) %STRING<1-15>(list name), url-acl-list, "
    "AclURL_EnterListView\r\n"
    "cmd, acl-view, no url-acl %STRING<1-15>, AclURL_CmdNoList\r\n"
    "cmd, acl-view, clear-all url-acl, AclURL_Clear\r\n" UAL
    "rule %INT<1-10000000> {permit|deny} [%OPTION], AclURL_CmdRule\r\n" UAL
    "no rule %INT<1-10000000>, AclURL_CmdNoRule\r\n" UAL
    "default action {permit|deny}, AclURL_CmdSet_DefaultAction\r\n" UAL
    "no default action, AclURL_CmdSet_DefaultAction\r\n" UAL
    "move rule %INT<1-10000000> to %INT<1-10000000>, AclURL_CmdMoveRule\r\n" UAL
    "rebase step %INT<1-100000>, AclURL_CmdRebaseRuleID\r\n" UAL "show refered-count, AclURL_CmdShowRefer\r\n" UAL
    "show stats, AclURL_CmdShowStats\r\n" UAL "clear stats, AclURL_CmdClearStats\r\n"
    // ip groups
    "view|level:10|templet, acl-view, ip-group(Enter ip group view) %STRING<1-15>(ip group name), ip-group-list, "
    "AclIPGroup_EnterView\r\n"
    "cmd|level:10, acl-view, show ip-group(The ip groups), AclIPGroup_Show\r\n"
    "cmd|level:10, acl-view, no ip-group %STRING<1-15>, AclIPGroup_Delete\r\n"
    "cmd|level:10, acl-view, clear-all ip-group, AclIPGroup_Clear\r\n" IPG
    "[no] ip %STRING<1-18>(example 10.10.10.10/32), AclIPGroup_SetIp\r\n" IPG
    "test-ip %IP<1-15>(example 10.10.10.10), AclIPGroup_TestMatchIp\r\n" IPG
    "show refered-count, AclIPGroup_ShowRefCount\r\n" IPG "show rules, AclIPGroup_ShowRules\r\n" IPG
    "load-file(file path example /tmp/acl_ip.cfg) %STRING<1-255>, AclIPGroup_LoadFromFile\r\n"
    // port groups
    "view|level:10|templet, acl-view, port-group(Enter port group view) %STRING<1-15>(port group name), "
    "port-group-list, AclPortGroup_EnterView\r\n"
    "cmd|level:10, acl-view, show port-group(The port groups), AclPortGroup_Show\r\n"
    "cmd|level:10, acl-view, no port-group %STRING<1-15>, AclPortGroup_Delete\r\n"
    "cmd|level:10, acl-view, clear-all port-group, AclPortGroup_Clear\r\n" PTG
    "[no] port %STRING<1-11>(example 200/300), AclPortGroup_SetPortRange\r\n" PTG
    "test-port %INT<1-65535>, AclPortGroup_TestMatchPort\r\n" PTG
    "show refered-count, AclPortGroup_ShowRefCount\r\n" PTG "show rules, AclPortGroup_ShowRules\r\n" PTG
    "load-file(file path example /tmp/acl_port.cfg) %STRING<1-255>, AclAddresses_LoadPortCfgFromFile\r\n"
    // domain groups
    "view|templet, acl-view, domain-group(Enter domain group view) %STRING<1-15>, domain-group, "
    "AclDomainGroup_EnterView\r\n"
    "cmd, acl-view, show domain-group(The domain groups), AclDomainGroup_ShowName\r\n"
    "cmd, acl-view, no domain-group %STRING<1-15>, AclDomainGroup_Delete\r\n"
    "cmd, acl-view, clear-all domain-group, AclDomainGroup_Clear\r\n" DMG
    "[no] domain(domain name. example www.example.com) %STRING<1-255>, AclDomainGroup_SetDomain\r\n" DMG
    "show refered-count, AclDomainGroup_ShowReferedCount\r\n" DMG
    "load-file(file path example /tmp/domain_group.cfg) %STRING<1-255>, AclDomainGroup_LoadCfgFromFile\r\n" DMG
    "test-domain %STRING<1-255>, AclDomainGroup_TestMatch\r\n";

#undef IPL
#undef DAL
#undef UAL
#undef IPG
#undef PTG
#undef DMG

}  // namespace

// --- contexts and collections ------------------------------------------------

int acl_muc_event_create(MucListener *listener, int muc, int event)
{
    (void)listener;
    // Events other than create and destroy fall through to the final 0 and change nothing.
    if (event == MUC_EVENT_CREATE) return _ctx_create(muc);
    if (event == MUC_EVENT_DESTROY) {
        auto *c = static_cast<AclMucCtx *>(MUC_GetUD(muc, ACL_MUC_UD_SLOT));
        if (c) {
            // Otherwise a later creation of context 0 would put a record back that is already on
            // its way to being freed.
            if (c == g_ctx0) g_ctx0 = nullptr;
            // Emptying the slot first stops new readers from finding the record; those that
            // already have it are covered by the deferred free that follows.
            MUC_SetUD(muc, ACL_MUC_UD_SLOT, nullptr);
            RCU_Free(&c->rcu, _ctx_release);
        }
    }
    return 0;
}

// Takes no reference. A matcher must call this and use the result within one read section, as
// _match does, because a destroy event may free the record after that.
AclMucCtx *ACL_GetCtx(int muc) { return static_cast<AclMucCtx *>(MUC_GetUD(muc, ACL_MUC_UD_SLOT)); }

// Without a command context the answer is context 0's record.
AclMucCtx *AclApp_CtxOf(const CmdCtx *ctx) { return ACL_GetCtx(ctx ? CmdExp_GetMucIndex(ctx) : 0); }

// The create and destroy functions have to belong to the same kind as the slot, because a creator
// that loses the race destroys its own collection with the second. A null context gives null, so a
// handler can pass on the result of AclApp_CtxOf unchecked.
ListRule *AclApp_IpAclOf(AclMucCtx *c) { return c ? _first_use(&c->ip_acl, IPACL_Create, IPACL_Destroy) : nullptr; }
ListRule *AclApp_PortGroupsOf(AclMucCtx *c)
{
    return c ? _first_use(&c->port_group, PortPool_Create, PortPool_Destroy) : nullptr;
}
ListRule *AclApp_IpGroupsOf(AclMucCtx *c)
{
    return c ? _first_use(&c->ip_group, AddressPool_Create, AddressPool_Destroy) : nullptr;
}
ListRule *AclApp_UrlAclOf(AclMucCtx *c) { return c ? _first_use(&c->url_acl, URLACL_Create, URLACL_Destroy) : nullptr; }
DomainAclSet *AclApp_DomainAclOf(AclMucCtx *c)
{
    return c ? _first_use(&c->domain_acl, DOMAINACL_Create, DOMAINACL_Destroy) : nullptr;
}
ListRule *AclApp_DomainGroupsOf(AclMucCtx *c)
{
    return c ? _first_use(&c->domain_group, DomainGroup_Create, DomainGroup_Destroy) : nullptr;
}

// The caller gets the old collection and has to dispose of it; null means that the slot was empty.
ListRule *AclApp_SwapGroups(ListRule **slot, ListRule *fresh)
{
    // _first_use checks and fills a slot under this same lock. Without it here, a swap could land
    // between that check and the store, and the fresh collection would be overwritten and lost.
    SPLX_Lock(kFile, __LINE__);
    // The release half publishes the fresh collection to lock-free readers, and the acquire half
    // lets the caller look into the old one.
    ListRule *old = std::atomic_ref<ListRule *>(*slot).exchange(fresh, std::memory_order_acq_rel);
    SPLX_Unlock();
    return old;
}

// --- change record -----------------------------------------------------------

void AclApp_NotifyChange()
{
    // The counter goes first and the time is stored with release, so a reader that loads this new
    // time and then the counter finds the change already counted. Two changes within one second
    // share a time but still differ in the count.
    g_change_count.fetch_add(1, std::memory_order_relaxed);
    g_change_time.store(static_cast<uint64_t>(TM_GetUtc()), std::memory_order_release);
}

// To compare both values, read the time before the count; the acquire here gives the order only in
// that direction.
uint64_t AclApp_GetChangeTime() { return g_change_time.load(std::memory_order_acquire); }
uint32_t AclApp_GetChangeCount() { return g_change_count.load(std::memory_order_relaxed); }

// --- texts -------------------------------------------------------------------

int AclApp_QuoteText(const char *text, char *buf, uint32_t size)
{
    // Refuses what it cannot carry rather than escaping it. The text it's becomes "it's" in double
    // quotes, and one holding a double quote goes into single quotes.
    if (text == nullptr || buf == nullptr) return RC_NULL_PARAM;
    bool dquote = false;
    bool squote = false;
    for (const char *p = text; *p; ++p) {
        // As a signed char, a byte from 0x80 up would be negative and fall under the control
        // character test; unsigned, such bytes, as in UTF-8 text, are let through.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return RC_BAD_PARAMS;
        dquote |= c == '"';
        squote |= c == '\'';
    }
    const size_t len = std::strlen(text);
    // A last backslash would protect the closing quote; an option marker
    // would keep the whole line out of the file.
    if ((dquote && squote) || (len > 0 && text[len - 1] == '\\') || std::strstr(text, "__OPT_")) return RC_BAD_PARAMS;
    // Two quotes and the terminating zero come on top of the text, so 5 characters need a buffer
    // of 8. An empty text is allowed and gives just the two quotes.
    if (len + 3 > size) return RC_TOO_LONG;
    const char quote = dquote ? '\'' : '"';
    buf[0] = quote;
    std::memcpy(buf + 1, text, len);
    buf[len + 1] = quote;
    buf[len + 2] = '\0';
    return 0;
}

// Tries the quoting on a buffer of line size, so a text too long for a saved line is refused as
// well: the longest one accepted is CMD_SAVE_LINE_MAX - 2 characters. The different failures come
// back as the one code.
int AclApp_CheckText(const char *text)
{
    char buf[CMD_SAVE_LINE_MAX + 1];
    return AclApp_QuoteText(text, buf, sizeof buf) == 0 ? 0 : RC_BAD_PARAMS;
}

namespace {

// The attribute has the compiler check the arguments against the format. A reason longer than the
// AclWhy buffer is cut and still terminated.
void _why(AclWhy *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
void _why(AclWhy *why, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(why->text, sizeof why->text, format, args);
    va_end(args);
}

bool _blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One number of a port range, blanks around it dropped: its digits in
// `digits` and 0, or -13 when it is not a plain decimal number.
int _port_word(const char *begin, const char *end, char *digits, size_t size, uint32_t *value)
{
    while (begin < end && _blank(*begin)) begin++;
    while (end > begin && _blank(end[-1])) end--;
    const size_t n = static_cast<size_t>(end - begin);
    // The digits need a terminating zero, so a 24-byte buffer takes 23 of them. An empty word, as
    // on the right of "80/", is refused here too.
    if (n == 0 || n >= size) return RC_BAD_PARAMS;
    for (const char *p = begin; p < end; p++)
        if (*p < '0' || *p > '9') return RC_BAD_PARAMS;
    // The digits are kept as typed for the messages, because the value may be clipped: 70000 is
    // reported as 70000 although its value becomes 65536.
    std::memcpy(digits, begin, n);
    digits[n] = '\0';
    // Past 65535 is all the range check needs to know.
    uint64_t v = 0;
    // Stops once the value passes 65535, so it cannot exceed 655359 however many digits follow,
    // and nothing overflows. Leading zeros do no harm.
    for (const char *p = digits; *p && v <= 65535; p++) v = v * 10 + static_cast<uint64_t>(*p - '0');
    *value = v > 65535 ? 65536 : static_cast<uint32_t>(v);
    return 0;
}

}  // namespace

// Expects non-null pointers. The bounds are written only on success, and the reason is empty then.
int AclApp_ParsePorts(const char *text, bool ordered, uint16_t *low, uint16_t *high, AclWhy *why)
{
    why->text[0] = '\0';
    const char *end = text + std::strlen(text);
    // Cuts at the first separator only. In "1-2-3" the second word is "2-3", which fails the digit
    // test, so the text is refused.
    const char *cut = std::strpbrk(text, "/-");
    char digits[2][24];
    uint32_t v[2] = {0, 0};
    // Without a separator both calls read the whole text, which is how "80" comes out as 80 to 80.
    const bool parsed = _port_word(text, cut ? cut : end, digits[0], sizeof digits[0], &v[0]) == 0 &&
                        _port_word(cut ? cut + 1 : text, end, digits[1], sizeof digits[1], &v[1]) == 0;
    if (!parsed) {
        _why(why, " Value %.64s is not a port or a port range such as 80 or 100/200.\r\n", text);
        return RC_BAD_PARAMS;
    }
    for (int i = 0; i < 2; i++) {
        // Catches 0 and the 65536 that stands for anything larger. The lower index is tested
        // first, so with both bounds wrong the message names the one typed first.
        if (v[i] < 1 || v[i] > 65535) {
            EXEC_FormatOutOfRange(why->text, sizeof why->text, "Port", digits[i], 1, 65535);
            return RC_BAD_PARAMS;
        }
    }
    // With `ordered` set, "200/100" is refused; without it the same text gives low 100 and high
    // 200. Equal bounds pass either way.
    if (ordered && v[1] < v[0]) {
        // The limit on the quoted text keeps the line whole: 42 fixed characters, 64 of text and
        // twice 23 digits make 152, within the 160 bytes of the reason.
        _why(why, " Port range %.64s runs backwards: %s is above %s.\r\n", text, digits[0], digits[1]);
        return RC_BAD_PARAMS;
    }
    *low = static_cast<uint16_t>(v[0] < v[1] ? v[0] : v[1]);
    *high = static_cast<uint16_t>(v[0] < v[1] ? v[1] : v[0]);
    return 0;
}

// Expects non-null pointers, and writes the address and length only on success.
int AclApp_ParsePrefix(const char *text, uint32_t *address, uint32_t *length, AclWhy *why)
{
    why->text[0] = '\0';
    const char *slash = std::strchr(text, '/');
    const size_t alen = slash ? static_cast<size_t>(slash - text) : std::strlen(text);
    char addr[16];
    if (alen == 0 || alen >= sizeof addr) {
        _why(why, " %.64s is not an IPv4 address.\r\n", text);
        return RC_BAD_PARAMS;
    }
    std::memcpy(addr, text, alen);
    addr[alen] = '\0';
    if (!IPv4_IsDottedQuad(addr)) {
        _why(why, " %.64s is not an IPv4 address.\r\n", addr);
        return RC_BAD_PARAMS;
    }
    // An address without a slash stands for that one host.
    uint32_t n = 32;
    if (slash) {
        const char *len = slash + 1;
        bool digits = len[0] != '\0' && std::strlen(len) <= 2;
        for (const char *p = len; *p; p++)
            if (*p < '0' || *p > '9') digits = false;
        // 33 marks a length that is not a number, so that it takes the same out-of-range path as a
        // real 33.
        n = digits ? static_cast<uint32_t>(std::atoi(len)) : 33;
        if (n > 32) {
            char shown[24];
            std::snprintf(shown, sizeof shown, "%.20s", len);
            EXEC_FormatOutOfRange(why->text, sizeof why->text, "Prefix length", shown, 0, 32);
            return RC_BAD_PARAMS;
        }
    }
    const uint32_t mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
    *address = IPv4_TextToHost(addr) & mask;
    *length = n;
    return 0;
}

int AclApp_CheckProtocol(uint32_t protocol, AclWhy *why)
{
    why->text[0] = '\0';
    if (protocol <= 255) return 0;
    // The largest 32-bit value has ten digits, so the number fits uncut.
    char shown[16];
    std::snprintf(shown, sizeof shown, "%u", protocol);
    EXEC_FormatOutOfRange(why->text, sizeof why->text, "Protocol", shown, 0, 255);
    return RC_BAD_PARAMS;
}

// Meant to run before a list or group is made, since the savers here pass over a name they cannot
// quote. The refusal is both printed for the user and recorded with the name.
int AclApp_CheckName(const char *name)
{
    if (CmdExp_SaveCheckValue(name) == 0) return 0;
    EXEC_Printf("%s \r\n", ERR_GetText(RC_BAD_PARAMS));
    return ERR_FAIL(RC_BAD_PARAMS, name, kFile);
}

// --- saving ------------------------------------------------------------------

int AclApp_Save(CmdSaveCtx *writer)
{
    // The ip and port groups are written before the ip-acl lists, and the domain groups before the
    // domain-acl lists. Rules hold references on groups, and the saved text is read back from the
    // top, so a group has to exist before a rule that names it. Keep this order when adding a
    // collection.
    AclMucCtx *c = ACL_GetCtx(CmdExp_SaveGetMucIndex(writer));
    // A context without a record has nothing to save, which is not a failure.
    if (c == nullptr) return 0;
    if (ListRule *lr = _load(&c->ip_group)) _save_ip_groups(writer, lr);
    if (ListRule *lr = _load(&c->port_group)) _save_port_groups(writer, lr);
    if (ListRule *lr = _load(&c->ip_acl)) AclAppIP_SaveLists(writer, lr);
    if (ListRule *lr = _load(&c->url_acl)) _save_url_lists(writer, lr);
    if (ListRule *lr = _load(&c->domain_group)) _save_domain_groups(writer, lr);
    if (DomainAclSet *set = _load(&c->domain_acl)) AclDomain_SaveLists(writer, set);
    return 0;
}

// --- the interface -------------------------------------------------------------

uint32_t AclAppIP_FindList(int muc, const char *name) { return _find_ref<IpAclKind>(muc, name); }
// Takes no reference of its own: the caller should hold the one from AclAppIP_FindList so that the
// id goes on meaning the same list.
uint32_t AclAppIP_Match(int muc, uint32_t id, IPAclKey *key) { return _match<IpAclKind>(muc, id, key); }
// The string goes into the error record, so it has to follow the function when that is renamed.
int AclAppIP_UnRefID(int muc, uint32_t id) { return _unref_id<IpAclKind>(muc, id, "AclAppIP_UnRefID"); }
int AclAppIP_UnRef(int muc, const char *name) { return _unref<IpAclKind>(muc, name, "AclAppIP_UnRef"); }

uint32_t AclDomain_FindList(int muc, const char *name) { return _find_ref<DomainAclKind>(muc, name); }
uint32_t AclDomain_Match(int muc, uint32_t id, DomainAclKey *key) { return _match<DomainAclKind>(muc, id, key); }
int AclDomain_UnRefID(int muc, uint32_t id) { return _unref_id<DomainAclKind>(muc, id, "AclDomain_UnRefID"); }
int AclDomain_UnRef(int muc, const char *name) { return _unref<DomainAclKind>(muc, name, "AclDomain_UnRef"); }

uint32_t AclURL_FindList(int muc, const char *name) { return _find_ref<UrlAclKind>(muc, name); }
// Unlike the ip and domain matches, a null key is passed on to the collection here.
uint32_t AclURL_Match(int muc, uint32_t id, const void *key) { return _match<UrlAclKind>(muc, id, key); }
int ACL_URL_UnRefID(int muc, uint32_t id) { return _unref_id<UrlAclKind>(muc, id, "ACL_URL_UnRefID"); }
int ACL_URL_UnRef(int muc, const char *name) { return _unref<UrlAclKind>(muc, name, "ACL_URL_UnRef"); }

// The type picks the collection, and ids belong to that collection. An id found here has to be
// matched and released with the same type.
uint32_t ACL_FindList(int muc, uint32_t type, const char *name)
{
    switch (type) {
    case ACL_TYPE_IP: return AclAppIP_FindList(muc, name);
    case ACL_TYPE_DOMAIN: return AclDomain_FindList(muc, name);
    case ACL_TYPE_URL: return AclURL_FindList(muc, name);
    default: return 0;
    }
}

// The key's real type must agree with `type`: the casts cannot check it, and a wrong pair would
// read one key's memory as another's.
uint32_t ACL_Match(int muc, uint32_t type, uint32_t id, void *key)
{
    switch (type) {
    case ACL_TYPE_IP: return AclAppIP_Match(muc, id, static_cast<IPAclKey *>(key));
    case ACL_TYPE_DOMAIN: return AclDomain_Match(muc, id, static_cast<DomainAclKey *>(key));
    case ACL_TYPE_URL: return AclURL_Match(muc, id, key);
    default: return ACL_UNDEF;
    }
}

int ACL_UnRef(int muc, uint32_t type, const char *name)
{
    switch (type) {
    case ACL_TYPE_IP: return AclAppIP_UnRef(muc, name);
    case ACL_TYPE_DOMAIN: return AclDomain_UnRef(muc, name);
    case ACL_TYPE_URL: return ACL_URL_UnRef(muc, name);
    // Recorded, unlike an unknown name, and returned as a constant so the answer does not rest on
    // what ERR_FAIL gives back.
    default: ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile); return RC_NOT_SUPPORT;
    }
}

// Releases the reference by the id that ACL_FindList gave, which spares the caller from keeping
// the name.
int ACL_UnRefID(int muc, uint32_t type, uint32_t id)
{
    switch (type) {
    case ACL_TYPE_IP: return AclAppIP_UnRefID(muc, id);
    case ACL_TYPE_DOMAIN: return AclDomain_UnRefID(muc, id);
    case ACL_TYPE_URL: return ACL_URL_UnRefID(muc, id);
    default: ERR_FAIL(RC_NOT_SUPPORT, nullptr, kFile); return RC_NOT_SUPPORT;
    }
}

uint32_t AclIPGroup_FindRef(int muc, const char *name) { return _find_ref<IpGroupKind>(muc, name); }
// The outcome is 0 or 1 rather than an AclResult. A missing collection gives ACL_UNDEF, so the
// promised 0 rests on that constant being 0.
int AclIPGroup_MatchIp(int muc, uint32_t id, uint32_t address)
{
    return static_cast<int>(_match<IpGroupKind>(muc, id, address));
}
int AclIPGroup_UnRefID(int muc, uint32_t id) { return _unref_id<IpGroupKind>(muc, id, "AclIPGroup_UnRefID"); }

// Unlike the lists, an unknown name is recorded, with the name.
int AclIPGroup_UnRef(int muc, const char *name)
{
    ListRule *lr = _collection<IpGroupKind>(muc);
    const uint32_t id = lr && name ? ListRule_FindListID(lr, name) : 0;
    // A missing collection, a null name and an unknown name all end here with the same code.
    if (id == 0) {
        return ERR_FAIL(RC_NO_SUCH, name, kFile);
    }
    return AclIPGroup_UnRefID(muc, id);
}

// The four ACL_...IPGroup functions only pass on to the AclIPGroup ones, so the behaviour and the
// error records are theirs.
uint32_t ACL_FindIPGroup(int muc, const char *name) { return AclIPGroup_FindRef(muc, name); }
int ACL_MatchIPGroup(int muc, uint32_t id, uint32_t address) { return AclIPGroup_MatchIp(muc, id, address); }
int ACL_UnRefIPGroup(int muc, const char *name) { return AclIPGroup_UnRef(muc, name); }
int ACL_UnRefIPGroupID(int muc, uint32_t id) { return AclIPGroup_UnRefID(muc, id); }

// The entry comes without a reference, so a handler may use it only while its command runs; a
// later command can delete the group.
ListRuleEntry *AclIPGroup_Find(AclMucCtx *c, const char *name)
{
    return c ? AddressPool_FindList(_load(&c->ip_group), name) : nullptr;
}
ListRuleEntry *AclPortGroup_Find(AclMucCtx *c, const char *name)
{
    return c ? PortPool_FindList(_load(&c->port_group), name) : nullptr;
}
ListRuleEntry *AclDomainGroup_Find(AclMucCtx *c, const char *name)
{
    return c ? DomainGroup_FindList(_load(&c->domain_group), name) : nullptr;
}

// --- module start ----------------------------------------------------------------

int AclApp_Init(void)
{
    // Registered ahead of the text, whose lines refer to these handlers by name.
    CMD_CFG_RegFuncTable(kAclFuncs);
    // The registration cuts the text in place.
    static char text[sizeof kAclText];
    // Copied on each call, because the registration before it has left the static buffer cut up;
    // kAclText itself stays whole. The buffer is static so that it outlives this function.
    std::memcpy(text, kAclText, sizeof kAclText);
    CMD_CFG_RegCmdText(text, nullptr, "conf_dft/save/acl", "acl");
    // Keeps a second call from registering the same listener object again, which would have it
    // told of each event twice.
    static bool listening = false;
    if (!listening) {
        listening = true;
        // Done before context 0's record is made below. If the create event for context 0 comes
        // later, _ctx_create puts that record back in its slot.
        MUC_RegListener(&g_listener);
    }
    (void)_ctx_create(0);
    // The per-collection steps (ip-acl, url-acl, ip, port and domain
    // groups) have nothing to set up: collections appear on first use.
    return 0;
}
