// The ACL application: the module "acl" of the command language. It keeps
// one ACL context per multi-instance context, holding six collections made
// on first use (ip-acl lists, port groups, ip groups, url-acl lists,
// domain-acl lists, domain groups), writes them back as command text on
// save, stamps every rule change with the time, and gives other subsystems
// a small interface to find a list or ip group by name, hold a reference on
// it, match against it by id and release it.
//
// Commands run one at a time under the command interpreter's lock; so do
// all takers and droppers of references (command handlers of other
// modules), which is why reference counts need no lock of their own. The
// slots of a context are filled under SPLX_Lock and read without it;
// matchers run on other threads without a lock and rely on every collection
// freeing through the read-copy-update engine.
#pragma once

#include "acl/domain_acl.h"
#include "acl/ip_acl.h"
#include "acl/list_rule.h"
#include "base/rcu_utl.h"

#include <cstdint>

struct CmdCtx;
struct CmdSaveCtx;
struct MucListener;

// The ACL context of one multi-instance context (user-data slot 1).
struct AclMucCtx {
    RcuHead rcu;  // hands the record to RCU_Free when its context goes
    ListRule *ip_acl;
    ListRule *port_group;
    ListRule *ip_group;
    ListRule *url_acl;
    DomainAclSet *domain_acl;
    ListRule *domain_group;
};

enum AclListType : uint32_t { ACL_TYPE_IP = 0, ACL_TYPE_DOMAIN = 1, ACL_TYPE_URL = 2 };

enum { ACL_MUC_UD_SLOT = 1 };

// Module start: handler table, command text (save directory
// "conf_dft/save/acl", name "acl"), the context listener and context 0's
// context. 0.
extern "C" int AclApp_Init(void);
// The context of a multi-instance context, or null.
AclMucCtx *ACL_GetCtx(int muc);
// The context of the runner behind a handler (its multi-instance index).
AclMucCtx *AclApp_CtxOf(const CmdCtx *ctx);

// Collections on first use: the one in the slot, made (outside any lock)
// and installed under SPLX_Lock when the slot is empty; null when it could
// not be made. A creator that lost the race destroys its own (-3 recorded).
ListRule *AclApp_IpAclOf(AclMucCtx *c);
ListRule *AclApp_PortGroupsOf(AclMucCtx *c);
ListRule *AclApp_IpGroupsOf(AclMucCtx *c);
ListRule *AclApp_UrlAclOf(AclMucCtx *c);
DomainAclSet *AclApp_DomainAclOf(AclMucCtx *c);
ListRule *AclApp_DomainGroupsOf(AclMucCtx *c);
// Puts a fresh group collection in place of the current one (clear-all):
// the slot is swapped under SPLX_Lock. Returns the old one.
ListRule *AclApp_SwapGroups(ListRule **slot, ListRule *fresh);

// The change record: counter + 1 and time = now, after every successful
// rule, default-action, work-mode or member change.
void AclApp_NotifyChange();
uint64_t AclApp_GetChangeTime();  // seconds since the epoch; 0 before any change
uint32_t AclApp_GetChangeCount();

// The save callback of "acl-view".
extern "C" int AclApp_Save(CmdSaveCtx *writer);

// Writes a free text (description, rule information) in quotes that read
// back whole: double quotes, or single quotes when it holds '"'. -13 when no
// quoting can carry it (both quote kinds, a backslash at its end, a control
// character); setters refuse such texts before storing them.
int AclApp_QuoteText(const char *text, char *buf, uint32_t size);
// 0 when the text can be written by AclApp_QuoteText, else -13.
int AclApp_CheckText(const char *text);
// 0 when a list or group name can be saved as one word, else -13 (printed
// as "%s \r\n" with the code's text).
int AclApp_CheckName(const char *name);

// Values of rules and group members: refused with the reason, never cut
// into another value that a deny rule would then block instead. The reason
// is one line (with "\r\n") that a command prints after its own fixed text.
struct AclWhy {
    char text[160];
};
// A port or a range, "a", "a-b" or "a/b" (blanks around each number
// ignored; "a" gives a twice): 0 with both bounds; -13 with the reason for
// a text that is no port or range, a bound outside 1..65535, or, when
// `ordered`, a range that runs backwards. Not ordered, the smaller bound
// becomes the low one.
int AclApp_ParsePorts(const char *text, bool ordered, uint16_t *low, uint16_t *high, AclWhy *why);
// An IPv4 address with an optional prefix length, "a.b.c.d[/n]": 0 with the
// address (host order, bits past the length cleared) and the length (32
// without one); -13 with the reason for a text that is no IPv4 address or a
// length outside 0..32.
int AclApp_ParsePrefix(const char *text, uint32_t *address, uint32_t *length, AclWhy *why);
// A protocol number, 0 (none) to 255: 0, or -13 with the reason.
int AclApp_CheckProtocol(uint32_t protocol, AclWhy *why);

// The ACL interface. Matching runs inside a read section of the deferred-
// free engine of its own, so a list or rule that a command removes stays
// valid until the match is over.
//
// List id with its count raised by one; 0 for an unknown name, a missing
// context or collection, or a type outside 0..2.
uint32_t ACL_FindList(int muc, uint32_t type, const char *name);
// AclResult of the list for the key (IPAclKey, DomainAclKey, or the url
// key); 0 for an unknown id, a missing context or collection, or a type
// outside 0..2.
uint32_t ACL_Match(int muc, uint32_t type, uint32_t id, void *key);
// 0; -20 unknown name; -2 missing context or collection (recorded); -7 for
// a type outside 0..2 (recorded).
int ACL_UnRef(int muc, uint32_t type, const char *name);
int ACL_UnRefID(int muc, uint32_t type, uint32_t id);
// Ip groups: id with its count raised, 0 when unknown.
uint32_t ACL_FindIPGroup(int muc, const char *name);
// 1 when the address (host order) lies in the group, else 0.
int ACL_MatchIPGroup(int muc, uint32_t id, uint32_t address);
int ACL_UnRefIPGroup(int muc, const char *name);  // 0; -2 unknown or no collection
int ACL_UnRefIPGroupID(int muc, uint32_t id);     // 0; -20 unknown id; -2 no collection

// The per-type operations behind the interface, with the same results.
uint32_t AclAppIP_FindList(int muc, const char *name);
uint32_t AclAppIP_Match(int muc, uint32_t id, IPAclKey *key);
int AclAppIP_UnRef(int muc, const char *name);
int AclAppIP_UnRefID(int muc, uint32_t id);
uint32_t AclDomain_FindList(int muc, const char *name);
uint32_t AclDomain_Match(int muc, uint32_t id, DomainAclKey *key);
int AclDomain_UnRef(int muc, const char *name);
int AclDomain_UnRefID(int muc, uint32_t id);
uint32_t AclURL_FindList(int muc, const char *name);
uint32_t AclURL_Match(int muc, uint32_t id, const void *key);
int ACL_URL_UnRef(int muc, const char *name);
int ACL_URL_UnRefID(int muc, uint32_t id);
uint32_t AclIPGroup_FindRef(int muc, const char *name);
int AclIPGroup_MatchIp(int muc, uint32_t id, uint32_t address);
int AclIPGroup_UnRef(int muc, const char *name);
int AclIPGroup_UnRefID(int muc, uint32_t id);

// Group lookups of the command handlers, without a reference: the group's
// list entry, or null (also when the collection is missing).
ListRuleEntry *AclIPGroup_Find(AclMucCtx *c, const char *name);
ListRuleEntry *AclPortGroup_Find(AclMucCtx *c, const char *name);
ListRuleEntry *AclDomainGroup_Find(AclMucCtx *c, const char *name);

// The module's listener of context creation (event 1) and destruction
// (event 2); -10 (recorded) when a new context's record cannot be had.
int acl_muc_event_create(MucListener *listener, int muc, int event);
