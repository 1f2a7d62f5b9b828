/*
 * Turns typed domain-acl commands into calls on a DomainAclSet and writes its rules back out as
 * command lines. Most commands are thin wrappers that hand DomainKind, a table of the set's
 * functions and messages, to the shared AclList templates. Adding or editing a rule has its own
 * path: the list is resolved, _acldomain_ParseRule builds a complete rule body, and only then is
 * the set changed and the change announced. The criteria bits of the body link both directions,
 * since the parsers set a bit for each condition given and _save_rule prints just the conditions
 * whose bit is set.
 */
#include "acl/acl_app_domain.h"

#include "acl/acl_app_ip.h"
#include "acl/acl_app_list.h"
#include "base/err_utl.h"
#include "base/txt_lib.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"
#include "sys/ip46_utl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rebuilds the command that would create this rule, using the option names _acldomain_ParseRule
// accepts. An option added to the parser needs its counterpart here, or it is lost from the saved
// configuration. A permit rule 10 for port 80 comes out as "rule 10 permit --dst_port 80/80".
int _save_rule(uint32_t rule_id, DomainAclRule *rule, void *user)
{
    auto *writer = static_cast<CmdSaveCtx *>(user);
    const DomainAclRuleBody &b = rule->body;
    char opts[768] = "";
    // Holds one option at a time. The longest domain option is 10 characters of " --domain " plus
    // up to 257 of quoted text, which fits with its ending NUL.
    char part[320];
    // Room for the longest domain, two added characters and the ending NUL.
    char quoted[DOMAINACL_RULE_DOMAIN_MAX + 3];
    // The bound is the space left less one for the NUL, so an append cannot run past opts; text
    // that does not fit would be cut.
    auto add = [&](const char *text) { std::strncat(opts, text, sizeof opts - std::strlen(opts) - 1); };
    // The result may point into the shared buffer quoted, so it holds only until the next quoting.
    // Each use below formats it into part at once. A null group gives an empty word.
    auto name = [&](const ListRuleEntry *g) {
        const char *q = g ? CmdExp_SaveQuote(g->name, quoted, sizeof quoted) : nullptr;
        return q ? q : "";
    };
    if (b.criteria & DOMAINACL_RULE_SRC_IP) {
        char prefix[24];
        const IpMask m{b.src_ip, b.src_mask};
        IP46_FormatIpPrefix(&m, sizeof prefix, prefix);
        std::snprintf(part, sizeof part, " --src_ip %s", prefix);
        add(part);
    }
    if (b.criteria & DOMAINACL_RULE_DST_PORT) {
        std::snprintf(part, sizeof part, " --dst_port %hu/%hu", b.dst_port_low, b.dst_port_high);
        add(part);
    }
    if (b.criteria & DOMAINACL_RULE_SRC_IP_GROUP) {
        std::snprintf(part, sizeof part, " --src_ip_group %s", name(b.src_ip_group));
        add(part);
    }
    if (b.criteria & DOMAINACL_RULE_DST_PORT_GROUP) {
        std::snprintf(part, sizeof part, " --dst_port_group %s", name(b.dst_port_group));
        add(part);
    }
    if (b.criteria & DOMAINACL_RULE_DOMAIN) {
        const char *q = CmdExp_SaveQuote(b.domain, quoted, sizeof quoted);
        // When quoting yields null the raw domain is printed, so the option still has its value.
        std::snprintf(part, sizeof part, " --domain %s", q ? q : b.domain);
        add(part);
    }
    if (b.criteria & DOMAINACL_RULE_DOMAIN_GROUP) {
        std::snprintf(part, sizeof part, " --domain_group %s", name(b.domain_group));
        add(part);
    }
    if (b.criteria & DOMAINACL_RULE_PROTOCOL) {
        std::snprintf(part, sizeof part, " --protocol %u", static_cast<unsigned>(b.protocol));
        add(part);
    }
    CmdExp_SavePrint(writer, "rule %u%s%s", rule_id, b.action == ACL_PERMIT ? " permit" : " deny", opts);
    return 1;
}

// The load is atomic but not ordered with other memory, so the figure is a snapshot while counting
// may go on.
int _show_stat(uint32_t rule_id, DomainAclRule *rule, void *)
{
    EXEC_Printf("%-10u %-10llu \r\n", rule_id,
                static_cast<unsigned long long>(rule->hits.load(std::memory_order_relaxed)));
    return 1;
}

int _clear_stat(uint32_t, DomainAclRule *rule, void *)
{
    rule->hits.store(0, std::memory_order_relaxed);
    return 1;
}

// Rules in id order, counted one by one: the set keeps no count.
uint32_t _rule_count(DomainAclSet *set, uint32_t id)
{
    uint32_t count = 0;
    // 0xFFFFFFFF stands in for the previous id to start from the first rule, and 0 ends the walk,
    // which is why 0 cannot serve as a rule id. Rules 5 and 9 give the steps 5, 9, 0 and a count
    // of 2.
    for (uint32_t rule = DOMAINACL_NextRuleID(set, id, 0xFFFFFFFFu); rule; rule = DOMAINACL_NextRuleID(set, id, rule))
        count++;
    return count;
}

// Compile-time description of this list kind, passed as a template argument and holding no state
// of its own. The templates find these members by name, so renaming one or changing its signature
// breaks their instantiation.
struct DomainKind {
    using Set = DomainAclSet;
    static constexpr const char *kFile = "acl_app_domain.c";
    static constexpr const char *kView = "domain-acl";  // the word naming a list of the kind
    static constexpr const char *kNoCollection = "Can't get domain acl instance \r\n";
    static constexpr const char *kNoInstance = "Can't get domainacl instance \r\n";
    // Reads the pointer without making a set, so the result may be null; the context itself must
    // not be null.
    static DomainAclSet *Slot(AclMucCtx *c) { return c->domain_acl; }
    static constexpr auto Make = AclApp_DomainAclOf;
    static constexpr auto Clear = DOMAINACL_Clear;
    static constexpr auto NextListID = DOMAINACL_NextListID;
    static constexpr auto GetList = DOMAINACL_GetList;
    static constexpr auto GetDefaultAction = DOMAINACL_GetDefaultAction;
    static constexpr auto WalkRules = DOMAINACL_WalkRules;
    static constexpr auto SaveRule = _save_rule;
    static constexpr auto FindListID = DOMAINACL_FindListID;
    static constexpr auto AddList = DOMAINACL_AddList;
    static constexpr auto DelList = DOMAINACL_DelList;
    static constexpr auto GetRefCount = DOMAINACL_GetRefCount;
    static constexpr auto FindRule = DOMAINACL_FindRule;
    static constexpr auto DelRule = DOMAINACL_DelRule;
    static constexpr auto MoveRule = DOMAINACL_MoveRule;
    static constexpr auto SetDefaultAction = DOMAINACL_SetDefaultAction;
    static constexpr auto RebaseRuleID = DOMAINACL_RebaseRuleID;
    static constexpr auto LastRuleID = DOMAINACL_GetLastRuleID;
    static constexpr auto RuleCount = _rule_count;
    // Both statistics functions use the same rule walk with a different visitor. The visitors
    // ignore the user pointer, hence null.
    static void ShowStats(DomainAclSet *set, uint32_t id) { DOMAINACL_WalkRules(set, id, _show_stat, nullptr); }
    static void ClearStats(DomainAclSet *set, uint32_t id) { DOMAINACL_WalkRules(set, id, _clear_stat, nullptr); }
};

// --- the rule parser's parts: each prints why a text is refused ---------------------

// An address and a group of addresses (or a port range and a port group)
// cannot both be given.
int _check_one_of(const char *value, const char *group, const char *value_name, const char *group_name)
{
    // Presence is judged by the pointer, not the text, so an option given with an empty value
    // still counts as given.
    if (!value || !group) return 0;
    EXEC_Printf("Parameter conflict: %s and %s can only be configed one at same time.\r\n", value_name, group_name);
    return RC_CONFLICT;
}

// Passes on the prefix parser's own code, unlike the port and protocol parsers, which turn a
// failure into RC_BAD_PARAMS. The body is touched only after the text has parsed.
int _parse_src_ip(const char *text, DomainAclRuleBody *body)
{
    uint32_t address = 0, length = 0;
    AclWhy why;
    const int rc = AclApp_ParsePrefix(text, &address, &length, &why);
    if (rc != 0) {
        EXEC_Print("ACL rule sip invalid \r\n");
        EXEC_Print(why.text);
        return rc;
    }
    body->src_ip = address;
    // Length 0 needs its own case because shifting a 32-bit value by 32 is undefined in C++.
    // Length 24 shifts by 8 and gives 0xFFFFFF00; length 32 shifts by 0 and keeps all bits.
    body->src_mask = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
    body->criteria |= DOMAINACL_RULE_SRC_IP;
    return 0;
}

int _parse_dst_port(const char *text, DomainAclRuleBody *body)
{
    AclWhy why;
    if (AclApp_ParsePorts(text, true, &body->dst_port_low, &body->dst_port_high, &why) != 0) {
        EXEC_Print("ACL rule dprot invalid \r\n");
        EXEC_Print(why.text);
        return RC_BAD_PARAMS;
    }
    // The bit, not the port values, says that the rule has this condition: a zeroed body already
    // holds ports 0/0. It is set only after success.
    body->criteria |= DOMAINACL_RULE_DST_PORT;
    return 0;
}

// Checks the length first, then the place of '*', then whether the text can be saved, and copies
// the domain into the body only when all three pass.
int _parse_domain(const char *text, DomainAclRuleBody *body)
{
    const size_t len = std::strlen(text);
    if (len > DOMAINACL_RULE_DOMAIN_MAX) {
        EXEC_Print("Acl domain too long(1-255).\r\n");
        EXEC_Print("ACL rule domain invalid \r\n");
        // Only the first 40 characters are echoed, so an overlong argument does not fill the
        // terminal.
        EXEC_Printf(" Domain %.40s... is too long: %u characters, at most %u.\r\n", text, static_cast<unsigned>(len),
                    static_cast<unsigned>(DOMAINACL_RULE_DOMAIN_MAX));
        return RC_ERROR;
    }
    if (std::strchr(text + (text[0] ? 1 : 0), '*')) {
        EXEC_Print("ACL rule domain invalid \r\n");
        EXEC_Printf(" Domain %s may hold '*' only as its first character.\r\n", text);
        return RC_BAD_PARAMS;
    }
    // A value the saved line could not carry whole is refused as well.
    if (CmdExp_SaveCheckValue(text) != 0) {
        EXEC_Print("ACL rule domain invalid \r\n");
        EXEC_Printf(" Domain %s cannot be saved as one word.\r\n", text);
        return RC_BAD_PARAMS;
    }
    std::snprintf(body->domain, sizeof body->domain, "%s", text);
    body->criteria |= DOMAINACL_RULE_DOMAIN;
    return 0;
}

// A group the rule names, as found by name (null: it does not exist).
int _take_group(ListRuleEntry *found, const char *missing, ListRuleEntry **slot, uint32_t flag, DomainAclRuleBody *body)
{
    if (found == nullptr) {
        EXEC_Print(missing);
        return RC_NOT_FOUND;
    }
    *slot = found;
    body->criteria |= flag;
    return 0;
}

int _parse_protocol(uint32_t proto, DomainAclRuleBody *body)
{
    AclWhy why;
    if (AclApp_CheckProtocol(proto, &why) != 0) {
        EXEC_Print("ACL rule protocol invalid \r\n");
        EXEC_Print(why.text);
        return RC_BAD_PARAMS;
    }
    // Protocol 0 means no protocol condition, so "--protocol 0" equals leaving the option out. The
    // narrowing to 8 bits relies on the check above: 256 would otherwise become 0.
    if (proto != 0) {
        body->protocol = static_cast<uint8_t>(proto);
        body->criteria |= DOMAINACL_RULE_PROTOCOL;
    }
    return 0;
}

}  // namespace

int _acldomain_ParseRule(AclMucCtx *c, int argc, char **argv, uint32_t *rule_id, DomainAclRuleBody *body)
{
    // The part parsers only add bits to criteria, so it has to start at zero; a caller may pass an
    // uninitialised body.
    std::memset(body, 0, sizeof(*body));
    // A missing id and one AclApp_RuleId turns down both arrive as 0 and are refused together.
    const uint32_t id = argc > 1 ? AclApp_RuleId(argv[1]) : 0;
    if (id == 0) {
        EXEC_Print("ACL rule id invalid \r\n");
        return ERR_FAIL(RC_NO_SUCH, nullptr, DomainKind::kFile);
    }
    // Only the first letter decides, so "p" works like "permit". A missing or empty word gives NUL
    // and is refused.
    const char a = argc > 2 ? argv[2][0] : '\0';
    if (a != 'p' && a != 'd') {
        EXEC_Print("ACL rule action invalid \r\n");
        return ERR_FAIL(RC_NO_SUCH, nullptr, DomainKind::kFile);
    }
    const char *sip = nullptr, *dport = nullptr, *sip_group = nullptr, *dport_group = nullptr;
    const char *domain = nullptr, *domain_group = nullptr, *app_group = nullptr, *app_set = nullptr;
    uint32_t proto = 0;
    // A rule without options is valid: criteria stays 0 and only the action is set.
    if (argc > 3) {
        Getopt2Desc desc[] = {
            {'o', 's', "src_ip", GETOPT2_STRING, &sip, "source ip/prefix, eg 10.10.10.10 or 10.0.0.0/8", 0},
            {'o', 'o', "dst_port", GETOPT2_STRING, &dport, "destination port range,  eg 80 or 100/200", 0},
            {'o', 'S', "src_ip_group", GETOPT2_STRING, &sip_group, "source ip addresses group name, eg sip-pool", 0},
            {'o', 'O', "dst_port_group", GETOPT2_STRING, &dport_group, "destination port group name, eg dport-pool", 0},
            {'o', 'd', "domain", GETOPT2_STRING, &domain, "Domain string", 0},
            {'o', 'D', "domain_group", GETOPT2_STRING, &domain_group, "Domain group name", 0},
            {'o', 't', "protocol", GETOPT2_U32, &proto, "protocal num, eg 17", 0},
            {'o', 'a', "application_group", GETOPT2_STRING, &app_group, "Application_group name, eg:google/Search", 0},
            {'o', 'A', "application_set", GETOPT2_STRING, &app_set, "Application or group set", 0},
            {0, 0, nullptr, 0, nullptr, nullptr, 0},
        };
        // Parsing starts after "rule", the id and the action, so argv[3] is the first option word.
        if (getopt2_ParseParam(argc - 3, argv + 3, desc) != 0) {
            // The option or value refused is named before the list of
            // options, unless the list was what "-h" asked for.
            const bool help = argc == 4 && (std::strcmp(argv[3], "-h") == 0 || std::strcmp(argv[3], "--help") == 0);
            if (!help && ERR_GetCode() != 0) EXEC_Printf(" %s.\r\n", ERR_GetInfo());
            getopt2_ShowUsage(desc, argc, argv, "rule <id> {permit|deny}");
            return ERR_FAIL(RC_BAD_PARAMS, nullptr, DomainKind::kFile);
        }
    }
    // From here the first failure skips the remaining steps, so one reason is printed. Conflicts
    // come first and are reported even when one of the values is malformed too.
    int rc = _check_one_of(sip, sip_group, "src_ip", "src_ip_group");
    if (rc == 0) rc = _check_one_of(dport, dport_group, "dst_port", "dst_port_group");
    if (rc == 0 && sip) rc = _parse_src_ip(sip, body);
    if (rc == 0 && dport) rc = _parse_dst_port(dport, body);
    if (rc == 0 && domain) rc = _parse_domain(domain, body);
    if (rc == 0 && domain_group)
        rc = _take_group(AclDomainGroup_Find(c, domain_group), "Domain group not found.\r\n", &body->domain_group,
                         DOMAINACL_RULE_DOMAIN_GROUP, body);
    if (rc == 0 && sip_group)
        rc = _take_group(AclIPGroup_Find(c, sip_group), "Acl src_ip_group not found.\r\n", &body->src_ip_group,
                         DOMAINACL_RULE_SRC_IP_GROUP, body);
    if (rc == 0 && dport_group)
        rc = _take_group(AclPortGroup_Find(c, dport_group), "Acl dst_port_group not found.\r\n", &body->dst_port_group,
                         DOMAINACL_RULE_DST_PORT_GROUP, body);
    if (rc == 0) rc = _parse_protocol(proto, body);
    if (rc != 0) return ERR_FAIL(rc, nullptr, DomainKind::kFile);
    // Reached only when every part was accepted. After a refusal the caller's rule_id is
    // unchanged, but body may be partly filled and must not be used.
    body->action = a == 'p' ? ACL_PERMIT : ACL_DENY;
    *rule_id = id;
    return 0;
}

void AclDomain_SaveLists(CmdSaveCtx *writer, DomainAclSet *set)
{
    // The callback is empty because this kind has nothing of its own to add for a list.
    AclList_SaveLists<DomainKind>(writer, set, "domain-acl", [](ListRuleEntry *, uint32_t) {});
}

int AclDomain_EnterListView(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_EnterView<DomainKind>(ctx);
}

int AclDomain_CmdNoList(int argc, char **argv, CmdCtx *ctx) { return AclList_NoListCmd<DomainKind>(argc, argv, ctx); }

int AclDomain_Clear(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_Clear<DomainKind>(ctx);
}

// Creates a rule or edits an existing one, depending on whether the id is in use. The whole line
// is parsed before the set is touched, so a refused command leaves the list as it was.
int AclDomain_CmdRule(int argc, char **argv, CmdCtx *ctx)
{
    AclListRef<DomainKind> r;
    int rc = AclList_RuleTarget(ctx, "AclDomain_CmdRule", &r);
    if (rc != 0) return rc;
    uint32_t rule_id = 0;
    DomainAclRuleBody body;
    rc = _acldomain_ParseRule(r.ctx, argc, argv, &rule_id, &body);
    if (rc != 0) return rc;
    // An update gets a body built only from this command line, so conditions of the old rule that
    // were not typed again are absent from it.
    if (DOMAINACL_FindRule(r.set, r.id, rule_id))
        rc = DOMAINACL_UpdateRule(r.set, r.id, rule_id, &body);
    else
        rc = DOMAINACL_AddRule(r.set, r.id, rule_id, &body);
    if (rc != 0) return ERR_FAIL(rc, nullptr, DomainKind::kFile);
    // Announced only after the set accepted the rule; both failure paths return earlier.
    AclApp_NotifyChange();
    return 0;
}

// Passes its own __func__ because inside the shared template that name would be the template's,
// not this command's. The rebase, refer and show-statistics commands do the same.
int AclDomain_CmdNoRule(int argc, char **argv, CmdCtx *ctx)
{
    return AclList_NoRule<DomainKind>(argc, argv, ctx, __func__);
}

int AclDomain_CmdSet_DefaultAction(int argc, char **argv, CmdCtx *ctx)
{
    return AclList_SetDefaultAction<DomainKind>(argc, argv, ctx);
}

int AclDomain_CmdMoveRule(int argc, char **argv, CmdCtx *ctx) { return AclList_MoveRule<DomainKind>(argc, argv, ctx); }

int AclDomain_CmdRebaseRuleID(int argc, char **argv, CmdCtx *ctx)
{
    return AclList_RebaseRuleID<DomainKind>(argc, argv, ctx, __func__);
}

int AclDomain_CmdShowRefer(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_ShowRefer<DomainKind>(ctx, __func__);
}

int AclDomain_CmdShowStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_ShowStats<DomainKind>(ctx, __func__);
}

int AclDomain_CmdClearStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_ClearStats<DomainKind>(ctx);
}
