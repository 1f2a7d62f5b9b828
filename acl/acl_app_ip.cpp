/*
 * Parses, edits, shows and saves IPv4 access lists from command-line words. A handler finds the
 * runner's set and, where it works on an existing list, that list; it then checks its arguments
 * and calls the IPACL_ functions on the set. Rule text goes through _aclappip_ParseRule, both for
 * a typed rule and for a line of a loaded file, and ends as an IPAclRuleBody whose criteria bits
 * tell which fields count. _save_rule turns that body back into the same options, so parser and
 * writer must change together. Handlers that edit rules, default action or work mode call
 * AclApp_NotifyChange after success.
 */
#include "acl/acl_app_ip.h"

#include "acl/acl_app_list.h"
#include "base/err_utl.h"
#include "base/txt_lib.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"
#include "sys/file_func.h"
#include "sys/ip46_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Declared ahead of its body because IpKind takes its address as a constant member.
int _save_rule(uint32_t rule_id, IPAclRule *rule, void *writer);

// Binds the shared list templates (AclListRef, AclList_Of, AclList_Clear, AclList_SaveLists) to ip
// lists: the templates reach the set through Slot and the operations through these constants, so a
// signature here has to fit what they call.
struct IpKind {
    using Set = ListRule;
    // Passed to ERR_FAIL as the file name of an error, so it is text in a report and not a path
    // that gets opened.
    static constexpr const char *kFile = "acl_app_ip.c";
    // Returns the set pointer held in the context, which may be null; handlers test for that
    // before they use a list.
    static ListRule *Slot(AclMucCtx *c) { return c->ip_acl; }
    static constexpr auto Clear = IPACL_Clear;
    static constexpr auto FindListID = IPACL_FindListID;
    static constexpr auto NextListID = IPACL_NextListID;
    static constexpr auto GetList = IPACL_GetList;
    static constexpr auto GetDefaultAction = IPACL_GetDefaultAction;
    static constexpr auto WalkRules = IPACL_WalkRules;
    static constexpr auto SaveRule = _save_rule;
};

using ListRef = AclListRef<IpKind>;

void _print_code(int code) { EXEC_Printf("%s \r\n", ERR_GetText(code)); }

// Counts the leading one bits, which is the prefix length for a contiguous mask: 0xFFFFFF00 gives
// 24, 0 gives 0 and 0xFFFFFFFF gives 32.
uint32_t _prefix_len(uint32_t mask) { return static_cast<uint32_t>(std::countl_one(mask)); }

// Resolves the set, the list name and the list id of the current view in one step. A null set
// means no instance and id 0 means the named list does not exist; handlers test the set first.
ListRef _list(CmdCtx *ctx) { return AclList_Of<IpKind>(ctx); }

int _no_list(const ListRef &r) { return AclList_NoList(r); }

// Shared exit for handlers whose context has no ip set; the returned code ends the command before
// any list is touched.
int _no_instance()
{
    EXEC_Print("Can't get ipacl instance \r\n");
    return RC_ERROR;
}

// The reason a value is refused, on its own line.
int _refuse(int code, const AclWhy &why)
{
    // Prints the explanation the check left in why, then hands the code back unchanged so a caller
    // can return the result directly.
    EXEC_Print(why.text);
    return code;
}

// An address side: "a.b.c.d[/n]" or an ip-group name.
int _parse_side(AclMucCtx *c, const char *text, bool source, IPAclRuleBody *body)
{
    if (text[0] >= '0' && text[0] <= '9') {
        uint32_t address = 0, length = 0;
        AclWhy why;
        const int rc = AclApp_ParsePrefix(text, &address, &length, &why);
        if (rc != 0) return _refuse(rc, why);
        // Length 0 needs its own case because shifting a 32-bit value by 32 is undefined. Length 8
        // shifts by 24 and gives 0xFF000000; length 32 shifts by 0 and keeps all bits.
        const uint32_t mask = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
        if (source) {
            body->src_ip = address;
            body->src_mask = mask;
            // The criteria bit is what makes the field count. Without it the stored address is
            // ignored by the code that shows and saves the rule, and a zero address could not be
            // told from an absent one.
            body->criteria |= IPACL_RULE_SRC_IP;
        } else {
            body->dst_ip = address;
            body->dst_mask = mask;
            body->criteria |= IPACL_RULE_DST_IP;
        }
        return 0;
    }
    // The body stores the pointer to the group entry and not its name, so later output prints
    // whatever name the entry holds.
    ListRuleEntry *g = AclIPGroup_Find(c, text);
    if (g == nullptr) {
        EXEC_Print(source ? "Acl sip-group not found.\r\n" : "Acl dip-group not found.\r\n");
        return RC_NOT_FOUND;
    }
    if (source) {
        body->src_ip_group = g;
        body->criteria |= IPACL_RULE_SRC_IP_GROUP;
    } else {
        body->dst_ip_group = g;
        body->criteria |= IPACL_RULE_DST_IP_GROUP;
    }
    return 0;
}

// Works as _parse_side does, with a digit for a range and anything else for a port group. One call
// sets either the range bit or the group bit for its side, never both.
int _parse_port_side(AclMucCtx *c, const char *text, bool source, IPAclRuleBody *body)
{
    if (text[0] >= '0' && text[0] <= '9') {
        // A range written high to low is taken as meant; a bound outside
        // 1..65535 is refused, as a clamped one would block another port.
        uint16_t lo = 0, hi = 0;
        AclWhy why;
        const int rc = AclApp_ParsePorts(text, false, &lo, &hi, &why);
        if (rc != 0) return _refuse(rc, why);
        if (source) {
            body->src_port_low = lo;
            body->src_port_high = hi;
            body->criteria |= IPACL_RULE_SRC_PORT;
        } else {
            body->dst_port_low = lo;
            body->dst_port_high = hi;
            body->criteria |= IPACL_RULE_DST_PORT;
        }
        return 0;
    }
    ListRuleEntry *g = AclPortGroup_Find(c, text);
    if (g == nullptr) {
        EXEC_Print(source ? "Acl sport-group not found.\r\n" : "Acl dport-group not found.\r\n");
        return RC_NOT_FOUND;
    }
    if (source) {
        body->src_port_group = g;
        body->criteria |= IPACL_RULE_SRC_PORT_GROUP;
    } else {
        body->dst_port_group = g;
        body->criteria |= IPACL_RULE_DST_PORT_GROUP;
    }
    return 0;
}

// Texts of a rule's sides as "show stats" and the saved line give them.
void _side_text(const IPAclRuleBody &b, bool source, char *out, size_t size)
{
    // Picks the source or destination half once, so one body serves both sides. An empty result
    // means that the side has no criterion, and _save_rule relies on this to leave the option out.
    const uint32_t flag = source ? IPACL_RULE_SRC_IP : IPACL_RULE_DST_IP;
    const uint32_t group = source ? IPACL_RULE_SRC_IP_GROUP : IPACL_RULE_DST_IP_GROUP;
    out[0] = '\0';
    if (b.criteria & flag) {
        const IpMask m{source ? b.src_ip : b.dst_ip, source ? b.src_mask : b.dst_mask};
        IP46_FormatIpPrefix(&m, static_cast<uint32_t>(size), out);
    } else if (b.criteria & group) {
        const ListRuleEntry *g = source ? b.src_ip_group : b.dst_ip_group;
        std::snprintf(out, size, "%s", g ? g->name : "");
    }
}

// Writes a range with a slash, the form the option parser reads: a rule on port 80 alone, with
// both bounds 80, gives "80/80". Like _side_text it leaves the text empty when the side has no
// criterion.
void _port_text(const IPAclRuleBody &b, bool source, char *out, size_t size)
{
    const uint32_t flag = source ? IPACL_RULE_SRC_PORT : IPACL_RULE_DST_PORT;
    const uint32_t group = source ? IPACL_RULE_SRC_PORT_GROUP : IPACL_RULE_DST_PORT_GROUP;
    out[0] = '\0';
    if (b.criteria & flag) {
        std::snprintf(out, size, "%hu/%hu", source ? b.src_port_low : b.dst_port_low,
                      source ? b.src_port_high : b.dst_port_high);
    } else if (b.criteria & group) {
        const ListRuleEntry *g = source ? b.src_port_group : b.dst_port_group;
        std::snprintf(out, size, "%s", g ? g->name : "");
    }
}

// A group name in a saved line: one word that reads back whole.
const char *_saved_name(const char *name, char *buf, uint32_t size)
{
    const char *q = CmdExp_SaveQuote(name, buf, size);
    return q ? q : name;
}

// Rebuilds the command line of one rule from its criteria. Each option brings its own leading
// space, so the pieces can be joined after the action: protocol 6 with destination ports 80 to 90
// gives " -t 6 -o 80/90".
int _save_rule(uint32_t rule_id, IPAclRule *rule, void *user)
{
    auto *writer = static_cast<CmdSaveCtx *>(user);
    const IPAclRuleBody &b = rule->body;
    char opts[512] = "";
    char part[160];
    char side[48];
    char quoted[40];
    // The bound is the room left minus one for the terminator, so text that does not fit is cut
    // and cannot run past opts.
    auto add = [&](const char *text) { std::strncat(opts, text, sizeof opts - std::strlen(opts) - 1); };
    if (b.criteria & IPACL_RULE_PROTOCOL) {
        std::snprintf(part, sizeof part, " -t %u", static_cast<unsigned>(b.protocol));
        add(part);
    }
    // The order matters: entries 0 and 1 are addresses, 2 and 3 are ports, and even entries are
    // the source side. The loop derives both choices from i, so i = 3 means the destination port,
    // option -o.
    const char *letters[4] = {" -s ", " -d ", " -p ", " -o "};
    for (int i = 0; i < 4; i++) {
        const bool source = (i % 2) == 0;
        if (i < 2)
            _side_text(b, source, side, sizeof side);
        else
            _port_text(b, source, side, sizeof side);
        if (side[0] == '\0') continue;
        add(letters[i]);
        add(_saved_name(side, quoted, sizeof quoted));
    }
    if (b.info[0]) {
        // The extra bytes leave room for quoting around the text. If quoting fails, the
        // information is left out and the rest of the rule is still saved.
        char text[sizeof b.info + 3];
        if (AclApp_QuoteText(b.info, text, sizeof text) == 0) {
            add(" -i ");
            add(text);
        }
    }
    CmdExp_SavePrint(writer, "rule %u %s%s", rule_id, b.action == ACL_PERMIT ? " permit" : " deny", opts);
    return 1;
}

}  // namespace

// --- the rule parser -------------------------------------------------------------

int _aclappip_ParseRule(int muc, int argc, char **argv, uint32_t *rule_id, IPAclRuleBody *body, int interactive)
{
    // Groups are looked up in this runner's context. Both callers have already found a set for the
    // same runner before they get here.
    AclMucCtx *c = ACL_GetCtx(muc);
    // Clearing first matters because the side parsers only add bits to criteria; a stale bit would
    // give the rule a condition nobody asked for.
    std::memset(body, 0, sizeof(*body));
    // The words are laid out as command, id, action, options. AclApp_RuleId yields 0 for an id
    // that cannot be used, so 0 doubles as the error mark.
    const uint32_t id = argc > 1 ? AclApp_RuleId(argv[1]) : 0;
    if (id == 0) {
        EXEC_Print("ACL rule id invalid \r\n");
        return RC_NO_SUCH;
    }
    // Only the first letter is compared, so "permit" and "p" mean the same. A missing action
    // becomes a null character and is refused with the rest.
    const char a = argc > 2 ? argv[2][0] : '\0';
    if (a != 'p' && a != 'd') {
        EXEC_Print("ACL rule action invalid \r\n");
        return RC_NO_SUCH;
    }
    const char *sip = nullptr, *dip = nullptr, *sport = nullptr, *dport = nullptr, *info = nullptr;
    uint32_t proto = 0;
    if (argc > 3) {
        Getopt2Desc desc[] = {
            {'o', 's', "sip", GETOPT2_STRING, &sip, "source ip/prefix or ip group name, eg 10.10.10.10 or 10.0.0.0/8",
             0},
            {'o', 'd', "dip", GETOPT2_STRING, &dip,
             "destination ip/prefix or ip group name, eg 10.10.10.10 or 10.0.0.0/8", 0},
            {'o', 'p', "sport", GETOPT2_STRING, &sport, "source port range or port group name, eg 80 or 100/200", 0},
            {'o', 'o', "dport", GETOPT2_STRING, &dport, "destination port range or port group name, eg 80 or 100/200",
             0},
            {'o', 't', "protocol", GETOPT2_U32, &proto, "protocal num, eg 17", 0},
            {'o', 'i', "information", GETOPT2_STRING, &info, "rule information", 0},
            {0, 0, nullptr, 0, nullptr, nullptr, 0},
        };
        // "-h" alone asks for the options; anything else the option parser
        // refuses is named, so the rule is never taken as something else.
        const bool help = argc == 4 && (std::strcmp(argv[3], "-h") == 0 || std::strcmp(argv[3], "--help") == 0);
        // The first three words are skipped so the option parser sees options only. A help request
        // returns RC_TRY_AGAIN, which AclAppIP_CmdRule turns into success without adding a rule.
        if (getopt2_ParseParam(argc - 3, argv + 3, desc) != 0) {
            if (!help && ERR_GetCode() != 0) EXEC_Printf(" %s.\r\n", ERR_GetInfo());
            if (interactive) getopt2_ShowUsage(desc, argc, argv, "rule <id> {permit|deny}");
            return help ? RC_TRY_AGAIN : RC_BAD_PARAMS;
        }
    }
    int rc;
    // The first side that fails ends the parse and its code goes to the caller. The body may then
    // be half filled, so it must not be used unless the result is 0.
    if (sip && (rc = _parse_side(c, sip, true, body)) != 0) return rc;
    if (dip && (rc = _parse_side(c, dip, false, body)) != 0) return rc;
    if (sport && (rc = _parse_port_side(c, sport, true, body)) != 0) return rc;
    if (dport && (rc = _parse_port_side(c, dport, false, body)) != 0) return rc;
    AclWhy why;
    if ((rc = AclApp_CheckProtocol(proto, &why)) != 0) return _refuse(rc, why);
    // Protocol 0 stands for "not given": no bit is set and the rule is not limited to a protocol.
    // Giving -t 0 therefore has the same effect as leaving the option out.
    if (proto != 0) {
        body->protocol = static_cast<uint8_t>(proto);
        body->criteria |= IPACL_RULE_PROTOCOL;
    }
    if (info) {
        // Kept (its first 31 characters) only when it can be saved and read
        // back whole.
        std::snprintf(body->info, sizeof body->info, "%s", info);
        if (AclApp_CheckText(body->info) != 0) return RC_BAD_PARAMS;
    }
    // The body is marked valid, and the id handed out, only after the checks above have passed.
    body->valid = IPACL_RULE_VALID;
    body->action = a == 'p' ? ACL_PERMIT : ACL_DENY;
    *rule_id = id;
    return 0;
}

// --- saving ------------------------------------------------------------------------

void AclAppIP_SaveLists(CmdSaveCtx *writer, ListRule *lr)
{
    // The callback adds the settings of a list that are not rules. Normal mode and an empty
    // description write no line, so a saved list without these lines has neither.
    AclList_SaveLists<IpKind>(writer, lr, "ip-acl", [&](ListRuleEntry *e, uint32_t id) {
        const uint32_t mode = IPACL_GetWorkMode(lr, id);
        if (mode == ACL_MODE_BYPASS || mode == ACL_MODE_WATCH)
            CmdExp_SavePrint(writer, "work-mode %s", ListRule_WorkModeName(mode));
        // Plain when it reads back whole as one word, as the reference shows it.
        char text[sizeof e->description + 3];
        // A null result covers both an empty description and one that SaveQuote cannot write;
        // either way the line is skipped.
        const char *saved = e->description[0] ? CmdExp_SaveQuote(e->description, text, sizeof text) : nullptr;
        if (saved) CmdExp_SavePrint(writer, "description %s", saved);
    });
}

// --- handlers ------------------------------------------------------------------------

int AclAppIP_EnterListView(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    ListRule *lr = AclApp_IpAclOf(c);
    if (lr == nullptr) return RC_ERROR;
    const char *name = CmdExp_GetViewArg(ctx);
    if (name == nullptr) return RC_ERROR;
    // Entering the view of an existing list changes nothing. The name is checked only when a list
    // has to be created, and the new list starts with deny as its default action.
    if (IPACL_FindListID(lr, name) != 0) return 0;
    if (AclApp_CheckName(name) != 0) return RC_BAD_PARAMS;
    const uint32_t id = IPACL_AddList(lr, name);
    if (id == 0) return RC_ERROR;
    IPACL_SetDefaultAction(lr, id, ACL_DENY);
    return 0;
}

// The list name is the third word. A missing set and an unknown name both leave id at 0 and get
// the same answer, and a list with references is kept.
int AclAppIP_CmdNoList(int argc, char **argv, CmdCtx *ctx)
{
    AclMucCtx *c = AclApp_CtxOf(ctx);
    ListRule *lr = c ? c->ip_acl : nullptr;
    const char *name = argc > 2 ? argv[2] : "";
    const uint32_t id = lr ? IPACL_FindListID(lr, name) : 0;
    // A mistyped name must not pass for a removal.
    if (id == 0) return EXEC_SayNoSuch("ip-acl %s", name);
    if (IPACL_GetRefCount(lr, id) != 0) {
        _print_code(RC_REF_NOT_ZERO);
        return RC_REF_NOT_ZERO;
    }
    IPACL_DelList(lr, id);
    return 0;
}

int AclAppIP_Clear(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    return AclList_Clear<IpKind>(ctx);
}

int AclAppIP_ShowList(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    AclMucCtx *c = AclApp_CtxOf(ctx);
    ListRule *lr = c ? c->ip_acl : nullptr;
    if (lr == nullptr) return 0;
    EXEC_Printf(" %-15s %-10s %-6s %s\r\n", "name", "dft-action", "mode", "description");
    EXEC_Print("-------------------------------------------------------------- \r\n");
    // Ids are walked by asking for the next one after the last, starting from 0; the returned 0
    // ends the loop, which is why 0 cannot be a list id.
    for (uint32_t id = IPACL_NextListID(lr, 0); id; id = IPACL_NextListID(lr, id)) {
        ListRuleEntry *e = IPACL_GetList(lr, id);
        if (e == nullptr) continue;
        EXEC_Printf(" %-15s %-10s %-6s %s\r\n", e->name, ListRule_ActionName(IPACL_GetDefaultAction(lr, id)),
                    ListRule_WorkModeName(IPACL_GetWorkMode(lr, id)), e->description);
    }
    return 0;
}

// One command both creates and changes a rule: an id already in the list gets the new body, any
// other id is added. An update uses the whole new body, so an option left out this time is no
// longer a condition.
int AclAppIP_CmdRule(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    uint32_t rule_id = 0;
    IPAclRuleBody body;
    int rc = _aclappip_ParseRule(CmdExp_GetMucIndex(ctx), argc, argv, &rule_id, &body, 1);
    if (rc == RC_TRY_AGAIN) return 0;  // "-h": the options were asked for
    if (rc != 0) return rc;
    if (IPACL_FindRule(r.set, r.id, rule_id))
        rc = IPACL_UpdateRule(r.set, r.id, rule_id, &body);
    else
        rc = IPACL_AddRule(r.set, r.id, rule_id, &body);
    if (rc != 0) return rc;
    // Reached only when the set has accepted the rule, so a refused command announces no change.
    AclApp_NotifyChange();
    return 0;
}

int AclAppIP_CmdNoRule(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    const uint32_t rule_id = argc > 2 ? AclApp_RuleId(argv[2]) : 0;
    if (rule_id == 0) {
        EXEC_Print("ACL rule id invalid \r\n");
        return RC_BAD_PARAMS;
    }
    // A missing list and a missing rule give the same answer. The test comes before the delete, so
    // an unknown id is reported and no change is announced for it.
    if (r.id == 0 || !IPACL_FindRule(r.set, r.id, rule_id)) return EXEC_SayNoSuch("rule %u", rule_id);
    IPACL_DelRule(r.set, r.id, rule_id);
    AclApp_NotifyChange();
    return 0;
}

int AclAppIP_CmdSet_DefaultAction(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    // Deny is the starting value, and permit needs a third word beginning with "p" in a command
    // that does not start with "no". The "no" form thus returns the list to deny whatever follows.
    uint32_t action = ACL_DENY;
    if (argc > 2 && std::strcmp(argv[0], "no") != 0 && argv[2][0] == 'p') action = ACL_PERMIT;
    const int rc = IPACL_SetDefaultAction(r.set, r.id, action);
    if (rc != 0) return rc;
    AclApp_NotifyChange();
    return 0;
}

int AclAppIP_Cmd_SetWorkMode(int argc, char **argv, CmdCtx *ctx)
{
    if (argc < 2) return ERR_FAIL(RC_ERROR, nullptr, IpKind::kFile);
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    const char m = argv[1][0];
    // Only the first letter of the second word counts: "b" selects bypass, "w" selects watch, and
    // any other letter selects normal.
    const uint32_t mode = m == 'b' ? ACL_MODE_BYPASS : (m == 'w' ? ACL_MODE_WATCH : ACL_MODE_NORMAL);
    const int rc = IPACL_SetWorkMode(r.set, r.id, mode);
    if (rc != 0) return rc;
    AclApp_NotifyChange();
    return 0;
}

int AclAppIP_Cmd_SetDescription(int argc, char **argv, CmdCtx *ctx)
{
    if (argc < 2) return ERR_FAIL(RC_ERROR, nullptr, IpKind::kFile);
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    // The "no" form stores an empty text, which AclAppIP_SaveLists then leaves out of the saved
    // configuration.
    const char *text = std::strcmp(argv[0], "no") == 0 ? "" : argv[1];
    if (AclApp_CheckText(text) != 0) {
        _print_code(RC_BAD_PARAMS);
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, IpKind::kFile);
    }
    return ListRule_SetDescription(r.set, r.id, text);
}

// Gives a rule a new id. The old id is the third word and the new one the fifth; an id already
// taken is a conflict, so a move never overwrites another rule. Equal ids succeed at once, without
// checking that the rule exists.
int AclAppIP_CmdMoveRule(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    const uint32_t from = argc > 2 ? AclApp_RuleId(argv[2]) : 0;
    const uint32_t to = argc > 4 ? AclApp_RuleId(argv[4]) : 0;
    if (from == 0 || to == 0) return RC_BAD_PARAMS;
    if (from == to) return 0;
    int rc;
    if (r.id == 0)
        rc = RC_NO_SUCH;
    else if (IPACL_FindRule(r.set, r.id, to))
        rc = RC_CONFLICT;
    else
        rc = IPACL_MoveRule(r.set, r.id, from, to);
    if (rc != 0) {
        _print_code(rc);
        return rc;
    }
    AclApp_NotifyChange();
    return 0;
}

// Renumbers the rules of the list by a fixed step. The step is 10 when none is given or the word
// is unreadable or 0, and a value above 100 is cut to 100.
int AclAppIP_CmdRebaseRuleID(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    uint32_t step = 10;
    if (argc > 2) {
        uint32_t v = 0;
        if (TXT_Atoui(argv[2], &v) != 0 || v == 0) v = 10;
        step = v > 100 ? 100 : v;
    }
    if (r.id == 0) return _no_list(r);
    // The count is 64 bits wide, so the product is not cut to 32 bits before the comparison. With
    // 200 rules and step 100, 20000 must not exceed ACL_RULE_ID_MAX; a product equal to the
    // maximum is still allowed.
    const uint64_t count = ListRule_GetRuleCount(r.set, r.id);
    if (count * step > ACL_RULE_ID_MAX) {
        EXEC_Print("Rule id reatch max\r\n");
        return ERR_FAIL(RC_REACH_MAX, nullptr, IpKind::kFile);
    }
    return IPACL_RebaseRuleID(r.set, r.id, step);
}

int AclAppIP_Cmd_LoadFile(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    const char *path = argc > 1 ? argv[1] : "";
    if (!FILE_IsFileExist(path)) {
        EXEC_Print("File is not exist \r\n");
        return RC_NO_SUCH;
    }
    if (FILE_GetFileSize(path) < 0) {
        EXEC_Printf("Can't get file %s size \r\n", path);
        return RC_ERROR;
    }
    // The file is read into a separate list, and the live one is replaced only when the whole read
    // succeeds. A failure part way therefore leaves the rules in force as they were.
    ListRuleEntry *fresh = IPACL_NewList(r.set, r.name);
    const int muc = CmdExp_GetMucIndex(ctx);
    auto add_line = [&](int count, char **words) -> int {
        // The words are those of a typed rule, so four means command, id, action and at least one
        // option word. Parsing is not interactive, so an error prints no usage text.
        if (count < 4) return RC_NO_SUCH;
        uint32_t rule_id = 0;
        IPAclRuleBody body;
        int rc = _aclappip_ParseRule(muc, count, words, &rule_id, &body, 0);
        // Two rules of one id could not both be saved and replayed.
        if (rc == 0 && RuleRing_Find(&fresh->rules, rule_id)) rc = RC_CONFLICT;
        // Rules go into the new list, and the duplicate test looks there too; an id that also
        // exists in the live list is no conflict.
        if (rc == 0) rc = IPACL_AddRuleToList(r.set, fresh, rule_id, &body);
        return rc;
    };
    int rc = fresh ? AclList_ReadRuleFile(path, add_line) : RC_NO_MEMORY;
    if (rc == 0) rc = IPACL_ReplaceList(r.set, r.id, fresh);
    if (rc != 0) {
        // The new list belongs to this function until IPACL_ReplaceList succeeds, so it has to be
        // freed on each failure after it was made, a failed replace included. Freeing it after a
        // successful replace would destroy the list in use.
        if (fresh) IPACL_FreeList(r.set, fresh);
        _print_code(rc);
        return rc;
    }
    return 0;
}

int AclAppIP_CmdShowRefer(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    // This is the same count that makes AclAppIP_CmdNoList refuse a removal when it is not 0.
    EXEC_Printf("refered-count: %u\r\n", static_cast<unsigned>(IPACL_GetRefCount(r.set, r.id)));
    return 0;
}

namespace {

// Prints one rule on one line of comma-separated fields. A side without a criterion shows as empty
// and an unset protocol as 0, so the number of fields stays the same.
int _show_stat(uint32_t rule_id, IPAclRule *rule, void *)
{
    const IPAclRuleBody &b = rule->body;
    char sip[48], dip[48], sport[24], dport[24];
    _side_text(b, true, sip, sizeof sip);
    _side_text(b, false, dip, sizeof dip);
    _port_text(b, true, sport, sizeof sport);
    _port_text(b, false, dport, sizeof dport);
    char info[sizeof b.info];
    std::memcpy(info, b.info, sizeof info);
    info[sizeof info - 1] = '\0';
    // Commas in the information would look like field separators, so "web,mail" is shown as
    // "web.mail". The change is made in a local copy and the rule keeps its own text.
    for (char *p = info; *p; p++)
        if (*p == ',') *p = '.';
    EXEC_Printf(" rule:%u, action:%s, protocol:%u, sip:%s, dip:%s, sport:%s, dport:%s, match:%llu, description:%s\r\n",
                rule_id, b.action == ACL_DENY ? "deny" : "permit",
                static_cast<unsigned>((b.criteria & IPACL_RULE_PROTOCOL) ? b.protocol : 0), sip, dip, sport, dport,
                static_cast<unsigned long long>(rule->hits.load(std::memory_order_relaxed)), info);
    return 1;
}

// A relaxed store is enough, since the counter is a number on its own and no other data depends on
// when the reset becomes visible.
int _clear_stat(uint32_t, IPAclRule *rule, void *)
{
    rule->hits.store(0, std::memory_order_relaxed);
    return 1;
}

}  // namespace

int AclAppIP_CmdShowStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    IPACL_WalkRules(r.set, r.id, _show_stat, nullptr);
    // The default action is not a rule and the walk does not reach it, so it gets its own line,
    // with the same fields and its own hit count.
    EXEC_Printf(" rule:default, action:%s, protocol:, sip:, dip:, sport:, dport:, match:%llu, description:\r\n",
                IPACL_GetDefaultAction(r.set, r.id) == ACL_DENY ? "deny" : "permit",
                static_cast<unsigned long long>(IPACL_GetDefaultHits(r.set, r.id)));
    return 0;
}

int AclAppIP_CmdShowRule(int argc, char **argv, CmdCtx *ctx)
{
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) {
        EXEC_Printf("ACL list %s not found \r\n", r.name);
        return RC_NO_SUCH;
    }
    const uint32_t rule_id = argc > 2 ? AclApp_RuleId(argv[2]) : 0;
    // An unreadable or missing id is 0 and skips the lookup; it is then reported as not found, as
    // an unknown id is.
    IPAclRule *rule = rule_id ? IPACL_FindRule(r.set, r.id, rule_id) : nullptr;
    if (rule == nullptr) {
        EXEC_Printf("ACL rule %u not found \r\n", rule_id);
        return RC_NO_SUCH;
    }
    const IPAclRuleBody &b = rule->body;
    EXEC_Printf(" action: %s\r\n", ListRule_ActionName(b.action));
    if (b.criteria & IPACL_RULE_PROTOCOL) EXEC_Printf(" protocol: %u\r\n", static_cast<unsigned>(b.protocol));
    for (int i = 0; i < 2; i++) {
        const bool source = i == 0;
        const char *label = source ? "sip" : "dip";
        if (b.criteria & (source ? IPACL_RULE_SRC_IP : IPACL_RULE_DST_IP)) {
            const uint32_t net = htonl(source ? b.src_ip : b.dst_ip);
            EXEC_Printf(" %s: %pI4/%u\r\n", label, &net, _prefix_len(source ? b.src_mask : b.dst_mask));
        } else if (b.criteria & (source ? IPACL_RULE_SRC_IP_GROUP : IPACL_RULE_DST_IP_GROUP)) {
            const ListRuleEntry *g = source ? b.src_ip_group : b.dst_ip_group;
            EXEC_Printf(" %s: %s\r\n", label, g ? g->name : "");
        }
    }
    for (int i = 0; i < 2; i++) {
        const bool source = i == 0;
        const char *label = source ? "sport" : "dport";
        if (b.criteria & (source ? IPACL_RULE_SRC_PORT : IPACL_RULE_DST_PORT)) {
            // Ranges are shown here with a dash, "80-80" for a single port, while the saved line
            // and the statistics use a slash.
            EXEC_Printf(" %s: %u-%u\r\n", label, static_cast<unsigned>(source ? b.src_port_low : b.dst_port_low),
                        static_cast<unsigned>(source ? b.src_port_high : b.dst_port_high));
        } else if (b.criteria & (source ? IPACL_RULE_SRC_PORT_GROUP : IPACL_RULE_DST_PORT_GROUP)) {
            const ListRuleEntry *g = source ? b.src_port_group : b.dst_port_group;
            EXEC_Printf(" %s: %s\r\n", label, g ? g->name : "");
        }
    }
    if (b.info[0]) EXEC_Printf(" information: %.31s\r\n", b.info);
    return 0;
}

int AclAppIP_CmdClearStats(int argc, char **argv, CmdCtx *ctx)
{
    (void)argc;
    (void)argv;
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) return _no_list(r);
    // Uses the same walk as the statistics display with a visitor that only zeroes the counter;
    // the rules themselves stay as they are.
    IPACL_WalkRules(r.set, r.id, _clear_stat, nullptr);
    return 0;
}

// Runs a made-up packet through the list. The values are words 2, 4, 6, 8 and 10, counted from 0,
// for source address, destination address, source port, destination port and protocol; word 12 is
// an optional repeat count.
int AclAppIP_TestIpMatch(int argc, char **argv, CmdCtx *ctx)
{
    if (argc < 11 || !IPv4_IsDottedQuad(argv[2]) || !IPv4_IsDottedQuad(argv[4])) return RC_BAD_PARAMS;
    ListRef r = _list(ctx);
    if (r.set == nullptr) return _no_instance();
    if (r.id == 0) {
        EXEC_Printf("ACL list %s is not found \r\n", r.name);
        return RC_NOT_FOUND;
    }
    IPAclKey key{};
    key.fields = 511;
    in_addr a{};
    inet_pton(AF_INET, argv[2], &a);
    // The key is put in host order, as the rule bodies are. The results of inet_pton are not
    // tested because both texts passed the dotted-quad check at the top.
    key.src_ip = ntohl(a.s_addr);
    inet_pton(AF_INET, argv[4], &a);
    key.dst_ip = ntohl(a.s_addr);
    key.src_port = static_cast<uint16_t>(TXT_AtouiValue(argv[6]));
    key.dst_port = static_cast<uint16_t>(TXT_AtouiValue(argv[8]));
    key.protocol = static_cast<uint8_t>(TXT_AtouiValue(argv[10]));
    uint32_t count = 1;
    if (argc > 12) count = TXT_AtouiValue(argv[12]);
    const int muc = CmdExp_GetMucIndex(ctx);
    // Repeats the same lookup count times and stops at the first one without a verdict. A count of
    // 0 makes no lookup and returns success.
    for (uint32_t i = 0; i < count; i++) {
        if (AclAppIP_Match(muc, r.id, &key) == ACL_UNDEF) return RC_NOT_FOUND;
    }
    return 0;
}
