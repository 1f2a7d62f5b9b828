#include "ovlyc/ovlyc_rule.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_lib.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_pnt.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_selfpn.h"
#include "ovlyc/ovlyc_sproto.h"
#include "sys/ip46_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kFile = "ovlyc_rule.c";

struct RuleSet {
    Mutex mutex;
    OvlycPortRule r[OVLYC_RULE_MAX];
    bool pending[OVLYC_RULE_MAX];  // a lookup of the record's target is on its way
    const char *type;              // "tcp" or "udp"
};
constinit RuleSet g_sets[2] = {{MUTEX_INITIALIZER, {}, {}, "tcp"}, {MUTEX_INITIALIZER, {}, {}, "udp"}};

RuleSet &_set(int kind) { return g_sets[kind == OVLYC_RULE_UDP ? 1 : 0]; }

int _find_locked(RuleSet &s, const char *name)
{
    for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++)
        if (s.r[i].name[0] && std::strcmp(s.r[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

bool _host_ok(const char *host)
{
    if (!host || !host[0] || std::strlen(host) >= OVLYC_RULE_HOST) return false;
    for (const char *p = host; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == ',' || c == ';') return false;
    }
    return true;
}

void _resolved(const char *host, uint32_t ip, void *user);

int _set_rule(int kind, const char *name, const char *host, uint16_t port)
{
    if (!ovlyc_rule_name_ok(name, OVLYC_RULE_NAME - 1) || !_host_ok(host) || std::strchr(host, ':'))
        return ERR_FAIL(RC_BAD_PARAMS, name, kFile);
    uint32_t n = OVLYC_RULE_MAX;
    if (OVLYC_CFG_GetUserLevel() != 0) {
        const int limit = OVLYC_RuleLimitTcp();
        if (limit < static_cast<int>(n)) n = limit < 0 ? 0 : static_cast<uint32_t>(limit);
    }
    if (n == 0) return ERR_FAIL(RC_FULL, name, kFile);
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    int i = _find_locked(s, name);
    for (uint32_t k = 0; i < 0 && k < n; k++)
        if (!s.r[k].name[0]) i = static_cast<int>(k);
    if (i < 0) return ERR_FAIL(RC_FULL, name, kFile);
    OvlycPortRule &r = s.r[i];
    const bool same = r.name[0] != 0;
    const uint16_t public_port = same ? r.public_port : 0;
    const uint8_t flags = same ? r.flags : 0;
    const OvlycRuleTarget old = r.target;
    // A lookup of the same name already on its way answers for this record too.
    const bool waiting = same && s.pending[i] && strcasecmp(old.host, host) == 0;
    r = OvlycPortRule{};
    TXT_Strlcpy(r.name, name, sizeof(r.name));
    const bool ask = ovlyc_target_set(&r.target, host, same ? &old : nullptr);
    r.target_port = port;
    r.public_port = public_port;
    r.flags = flags;
    // A request the resolver cannot take now is asked again by the minute step.
    s.pending[i] = ask && (waiting || OVLYC_RES_Request(host, _resolved, &s) == 0);
    return 0;
}

int _set_enable(int kind, const char *name, int on)
{
    if (!name) return RC_NOT_FOUND;
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    const int i = _find_locked(s, name);
    if (i < 0) return RC_NOT_FOUND;
    s.r[i].flags = on ? static_cast<uint8_t>(s.r[i].flags | OVLYC_RULE_F_ENABLED)
                      : static_cast<uint8_t>(s.r[i].flags & ~OVLYC_RULE_F_ENABLED);
    return 0;
}

// 0, also for a name that is no rule (*found then false, when given).
int _delete(int kind, const char *name, bool *found = nullptr)
{
    if (found) *found = false;
    if (!name) return 0;
    RuleSet &s = _set(kind);
    {
        MutexGuard g(&s.mutex, kFile, __LINE__);
        const int i = _find_locked(s, name);
        if (i < 0) return 0;
        if (found) *found = true;
        s.r[i] = OvlycPortRule{};
        s.pending[i] = false;
    }
    (void)OVLYC_SPROTO_PortMappingDel(s.type, name);
    return 0;
}

int _set_public_port(int kind, const char *name, uint16_t port)
{
    if (!name) return RC_NOT_FOUND;
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    const int i = _find_locked(s, name);
    if (i < 0) return RC_NOT_FOUND;
    s.r[i].public_port = port;
    return 0;
}

int _find_by_port(int kind, uint16_t port_net, OvlycPortRule *out)
{
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    for (const OvlycPortRule &r : s.r) {
        if (!r.name[0] || !(r.flags & OVLYC_RULE_F_ENABLED) || r.public_port != ntohs(port_net)) continue;
        if (out) *out = r;
        return 0;
    }
    return RC_NOT_FOUND;
}

int _get(int kind, uint32_t index, OvlycPortRule *out)
{
    if (index >= OVLYC_RULE_MAX) return RC_NOT_FOUND;
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    if (!s.r[index].name[0]) return RC_NOT_FOUND;
    if (out) *out = s.r[index];
    return 0;
}

int _find_by_name(int kind, const char *name, OvlycPortRule *out)
{
    if (!name) return RC_NOT_FOUND;
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    const int i = _find_locked(s, name);
    if (i < 0) return RC_NOT_FOUND;
    if (out) *out = s.r[i];
    return 0;
}

// On "ovlyc_main": a target's answer, applied to every record of the set
// that still names that host.
void _resolved(const char *host, uint32_t ip, void *user)
{
    RuleSet &s = *static_cast<RuleSet *>(user);
    bool announce = false;
    {
        MutexGuard g(&s.mutex, kFile, __LINE__);
        for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++) {
            OvlycPortRule &r = s.r[i];
            if (!r.name[0] || !s.pending[i] || strcasecmp(r.target.host, host) != 0) continue;
            s.pending[i] = false;
            if (ovlyc_target_apply(&r.target, ip) == 2 && (r.flags & OVLYC_RULE_F_ENABLED)) announce = true;
        }
    }
    // A rule whose name has just resolved is announced now, not at the
    // next control step.
    if (announce) (void)OVLYC_SPROTO_PortMappingReq();
}

int _refresh(int kind)
{
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    int n = 0;
    for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++) {
        OvlycPortRule &r = s.r[i];
        if (!r.name[0] || s.pending[i]) continue;
        uint32_t ip = 0;
        if (ovlyc_target_literal(r.target.host, &ip)) {
            (void)ovlyc_target_apply(&r.target, ip);
            continue;
        }
        if (OVLYC_RES_Request(r.target.host, _resolved, &s) != 0) continue;
        s.pending[i] = true;
        n++;
    }
    return n;
}

int _tcp_minute() { return OVLYC_TCPRULE_Refresh(); }
int _udp_minute() { return OVLYC_UDPRULE_Refresh(); }

// ---- the rules as the port mapping request carries them -----------------------

// The slots PortMappingReq carries for a kind: the enabled rules with a
// target address, in slot order, up to the account's limit; the list stops
// after the entry that reaches it, so one entry always goes.
uint32_t _announced_mask(int kind)
{
    const int limit = kind == OVLYC_RULE_UDP ? OVLYC_RuleLimitUdp() : OVLYC_RuleLimitTcp();
    uint32_t mask = 0;
    int written = 0;
    for (int slot = 0; slot < static_cast<int>(OVLYC_RULE_MAX); slot++) {
        OvlycPortRuleView v{};
        if (OVLYC_RULE_PortView(kind, slot, &v) != 1) continue;
        mask |= 1u << slot;
        if (++written >= limit) break;
    }
    return mask;
}

// Whether an enabled rule with an address in the slot is left out of
// PortMappingReq: the enabled rules with addresses in the slots before it
// fill the account's limit (as _announced_mask counts them).
bool _beyond_limit(int kind, int slot)
{
    const int limit = kind == OVLYC_RULE_UDP ? OVLYC_RuleLimitUdp() : OVLYC_RuleLimitTcp();
    int before = 0;
    for (int k = 0; k < slot; k++) {
        OvlycPortRuleView v{};
        if (OVLYC_RULE_PortView(kind, k, &v) == 1) before++;
    }
    // The first one always goes, whatever the limit.
    return before >= (limit > 0 ? limit : 1);
}

// The options of a tcp or udp rule, as '?' lists them.
constexpr Getopt2Desc kRuleOptions[] = {
    {'o', 'e', "enable", 0, nullptr, "enable the rule", 0},
    {0, 0, nullptr, 0, nullptr, nullptr, 0},
};

void _install()
{
    CmdExp_RegOptionHelp(OVLYC_CMD_TSRule, kRuleOptions);
    CmdExp_RegOptionHelp(OVLYC_CMD_USRule, kRuleOptions);
}

// ---- commands ---------------------------------------------------------------------

int _slot_of(int kind, const char *name)
{
    RuleSet &s = _set(kind);
    MutexGuard g(&s.mutex, kFile, __LINE__);
    return _find_locked(s, name);
}

// A rule whose target has no local address is kept (the name may resolve
// later) but reaches no one: said when it is entered, as is a name that is
// still being looked up.
void _tell_target(int kind, const char *name)
{
    OvlycPortRule r;
    if (_find_by_name(kind, name, &r) != 0) return;
    char subject[8 + OVLYC_RULE_NAME];
    std::snprintf(subject, sizeof subject, "Rule %s", name);
    ovlyc_target_tell(subject, &r.target, "the rule is published");
}

int _cmd_rule(int kind, int argc, char **argv)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    if (argc > 4) {
        Getopt2Desc desc[sizeof(kRuleOptions) / sizeof(kRuleOptions[0])];
        std::memcpy(desc, kRuleOptions, sizeof(desc));
        const int rc = getopt2_ParseParam(argc - 4, argv + 4, desc);
        if (rc != 0) {
            getopt2_ShowUsage(desc, argc, argv, kind == OVLYC_RULE_UDP ? "public-service udp" : "public-service tcp");
            return ERR_FAIL(RC_ERROR, nullptr, kFile);
        }
    }
    const bool enable = argc > 4;
    const char *target = argv[3];
    const char *colon = std::strchr(target, ':');
    if (!colon || colon == target || static_cast<size_t>(colon - target) >= OVLYC_RULE_HOST) {
        EXEC_Print("target format error\r\n");
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    uint32_t port = 0;
    // A sign would be taken modulo 2^32: -4294901761 would become 65535.
    if (colon[1] == '-' || TXT_Atoui(colon + 1, &port) != 0) port = 0;
    // Only the low 16 bits would be kept: 99999 would become 34463.
    if (port == 0 || port > 65535) {
        EXEC_Print("target port error\r\n");
        EXEC_SayOutOfRange("Port", colon + 1, 1, 65535);
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    char host[OVLYC_RULE_HOST];
    std::memcpy(host, target, static_cast<size_t>(colon - target));
    host[colon - target] = 0;
    const int rc = _set_rule(kind, argv[2], host, static_cast<uint16_t>(port));
    if (rc == RC_BAD_PARAMS) EXEC_Print(" A rule name or host cannot hold ':', ',', ';', blanks or quotes.\r\n");
    if (rc != 0) return rc;
    (void)_set_enable(kind, argv[2], enable ? 1 : 0);
    (void)OVLYC_SPROTO_PortMappingReq();
    _tell_target(kind, argv[2]);
    // An account below level 2 has the node publish one rule of a kind;
    // the others are kept and saved but reach no one, which is said while
    // the level is known (logged in).
    // A target whose name is still being resolved is judged as it will be
    // once it has its address.
    const int slot = enable && OVLYC_CFG_GetVpcId() != 0 ? _slot_of(kind, argv[2]) : -1;
    if (slot >= 0 && OVLYC_CFG_GetUserLevel() < 2) {
        OvlycPortRuleView v{};
        OvlycPortRule r;
        const bool resolving =
            _get(kind, static_cast<uint32_t>(slot), &r) == 0 && r.target.state == OVLYC_TARGET_RESOLVING;
        if ((OVLYC_RULE_PortView(kind, slot, &v) == 1 || resolving) && _beyond_limit(kind, slot))
            EXEC_Printf(" Rule %s is kept but not announced: an account of level %u announces only its first "
                        "enabled %s rule.\r\n",
                        argv[2], static_cast<unsigned>(OVLYC_CFG_GetUserLevel()), _set(kind).type);
    }
    return 0;
}

int _cmd_no_rule(int kind, int argc, char **argv)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    bool found = false;
    const int rc = _delete(kind, argv[3], &found);
    // A mistyped name would leave the rule published while looking removed.
    if (!found) return EXEC_SayNoSuch("%s rule %s", _set(kind).type, argv[3]);
    return rc;
}

// Why an enabled rule is not announced, below its line.
void _tell_unannounced(int kind, const OvlycPortRule &r)
{
    if (const char *why = ovlyc_target_why(&r.target))
        EXEC_Printf("  not announced: target %s: %s\r\n", r.target.host, why);
    else
        EXEC_Printf("  not announced: an account of level %u announces only its first enabled %s rule\r\n",
                    static_cast<unsigned>(OVLYC_CFG_GetUserLevel()), _set(kind).type);
}

int _cmd_show(int kind)
{
    OvlycPnEntry main_pn;
    if (OVLYC_PNT_GetMain(&main_pn) != 0) return 0;
    const uint32_t announced = _announced_mask(kind);
    for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++) {
        OvlycPortRule r;
        if (_get(kind, i, &r) != 0) continue;
        char service[128];
        if (main_pn.desc.domain[0])
            (void)BS_Snprintf(service, sizeof(service), "%s:%u", main_pn.desc.domain, unsigned{r.public_port});
        else
            (void)BS_Snprintf(service, sizeof(service), "%pI4:%u", &main_pn.addr, unsigned{r.public_port});
        // Whether the rule reaches the node comes after the fixed fields.
        EXEC_Printf("Name:%s,Target:%s,Target_Port:%u,PublicService:%s,Enbale:%u,Announced:%u\r\n", r.name,
                    r.target.host, unsigned{r.target_port}, service,
                    static_cast<unsigned>(r.flags & OVLYC_RULE_F_ENABLED), (announced >> i) & 1u);
        if ((r.flags & OVLYC_RULE_F_ENABLED) && !((announced >> i) & 1u)) _tell_unannounced(kind, r);
    }
    return 0;
}

}  // namespace

void OVLYC_RULE_SetPublicPort(int kind, const char *name, uint32_t port)
{
    (void)_set_public_port(kind, name, static_cast<uint16_t>(port));
}

int OVLYC_RULE_PortView(int kind, int slot, OvlycPortRuleView *out)
{
    static thread_local char name[OVLYC_RULE_NAME];
    OvlycPortRule r;
    if (slot < 0 || _get(kind, static_cast<uint32_t>(slot), &r) != 0) return 0;
    if (!(r.flags & OVLYC_RULE_F_ENABLED) || r.target.addr == 0) return 0;
    TXT_Strlcpy(name, r.name, sizeof(name));
    out->name = name;
    out->target_ip = r.target.addr;
    out->target_port = r.target_port;
    return 1;
}

bool ovlyc_target_literal(const char *host, uint32_t *ip)
{
    if (strcasecmp(host, "localhost") == 0) {
        *ip = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (!IPv4_IsDottedQuad(host)) return false;
    *ip = inet_addr(host);
    return true;
}

bool ovlyc_rule_name_ok(const char *name, uint32_t max)
{
    if (!name || !name[0] || std::strlen(name) > max) return false;
    for (const char *p = name; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F || c == ':' || c == ',' || c == ';' || c == '"' || c == '\'') return false;
    }
    return CmdExp_SaveCheckValue(name) == 0;
}

const char *ovlyc_target_why(const OvlycRuleTarget *t)
{
    if (t->addr != 0) return nullptr;
    switch (t->state) {
    case OVLYC_TARGET_PUBLIC: return "it is not an address of the local network";
    case OVLYC_TARGET_RESOLVING: return "it is being resolved";
    default: return "it does not resolve";
    }
}

void ovlyc_target_tell(const char *subject, const OvlycRuleTarget *t, const char *effect)
{
    if (t->addr == 0 && t->state == OVLYC_TARGET_RESOLVING)
        EXEC_Printf(" %s waits for its target: %s is being resolved, and %s once it resolves to an address of the "
                    "local network.\r\n",
                    subject, t->host, effect);
    else if (const char *why = ovlyc_target_why(t))
        EXEC_Printf(" %s is kept but reaches no one: target %s: %s.\r\n", subject, t->host, why);
}

bool ovlyc_target_set(OvlycRuleTarget *t, const char *host, const OvlycRuleTarget *old)
{
    const bool same = old && strcasecmp(old->host, host) == 0;
    uint32_t ip = 0;
    if (same && old->addr != 0) {
        *t = *old;
    } else {
        *t = OvlycRuleTarget{};
        t->state = OVLYC_TARGET_RESOLVING;
    }
    TXT_Strlcpy(t->host, host, sizeof(t->host));
    if (!ovlyc_target_literal(t->host, &ip)) return true;
    (void)ovlyc_target_apply(t, ip);
    return false;
}

int ovlyc_target_apply(OvlycRuleTarget *t, uint32_t ip)
{
    if (ip == 0) {
        t->addr = 0;
        t->state = OVLYC_TARGET_FAILED;
        return 1;
    }
    if (t->state == OVLYC_TARGET_FAILED || t->state == OVLYC_TARGET_RESOLVING) t->state = OVLYC_TARGET_OK;
    if (ip == t->addr) return 0;
    if (IP46_IsPrivateIP(ip)) {
        t->addr = ip;
        t->state = OVLYC_TARGET_OK;
    } else {
        // Only the local network may be published: a public answer keeps
        // the rule unreachable.
        if (t->addr == 0 && t->state == OVLYC_TARGET_PUBLIC) return 0;
        t->addr = 0;
        t->state = OVLYC_TARGET_PUBLIC;
    }
    return 2;
}

extern "C" int OVLYC_ResolveTarget(OvlycRuleTarget *t)
{
    if (!t) return 1;
    t->host[sizeof(t->host) - 1] = 0;
    uint32_t ip = 0;
    return ovlyc_target_apply(t, ovlyc_target_literal(t->host, &ip) ? ip : OVLYC_RES_LookupNow(t->host));
}

extern "C" int OVLYC_TCPRULE_Init(void)
{
    static std::atomic<bool> timer{false};
    if (!timer.exchange(true)) (void)OVLYC_MAIN_RegTimer1m(_tcp_minute);
    _install();
    return 0;
}

extern "C" int OVLYC_UDPRULE_Init(void)
{
    static std::atomic<bool> timer{false};
    if (!timer.exchange(true)) (void)OVLYC_MAIN_RegTimer1m(_udp_minute);
    _install();
    return 0;
}

extern "C" int OVLYC_TCPRULE_Set(const char *n, const char *h, uint16_t p)
{
    return _set_rule(OVLYC_RULE_TCP, n, h, p);
}
extern "C" int OVLYC_UDPRULE_Set(const char *n, const char *h, uint16_t p)
{
    return _set_rule(OVLYC_RULE_UDP, n, h, p);
}
extern "C" int OVLYC_TCPRULE_SetEnable(const char *n, int on) { return _set_enable(OVLYC_RULE_TCP, n, on); }
extern "C" int OVLYC_UDPRULE_SetEnable(const char *n, int on) { return _set_enable(OVLYC_RULE_UDP, n, on); }
extern "C" int OVLYC_TCPRULE_Delete(const char *n) { return _delete(OVLYC_RULE_TCP, n); }
extern "C" int OVLYC_UDPRULE_Delete(const char *n) { return _delete(OVLYC_RULE_UDP, n); }
extern "C" int OVLYC_TCPRULE_SetPublicPort(const char *n, uint16_t p) { return _set_public_port(OVLYC_RULE_TCP, n, p); }
extern "C" int OVLYC_UDPRULE_SetPublicPort(const char *n, uint16_t p) { return _set_public_port(OVLYC_RULE_UDP, n, p); }
extern "C" int OVLYC_TCPRULE_FindByPublicPort(uint16_t p, OvlycPortRule *o)
{
    return _find_by_port(OVLYC_RULE_TCP, p, o);
}
extern "C" int OVLYC_UDPRULE_FindByPublicPort(uint16_t p, OvlycPortRule *o)
{
    return _find_by_port(OVLYC_RULE_UDP, p, o);
}
extern "C" int OVLYC_TCPRULE_Get(uint32_t i, OvlycPortRule *o) { return _get(OVLYC_RULE_TCP, i, o); }
extern "C" int OVLYC_UDPRULE_Get(uint32_t i, OvlycPortRule *o) { return _get(OVLYC_RULE_UDP, i, o); }
extern "C" int OVLYC_TCPRULE_FindByName(const char *n, OvlycPortRule *o) { return _find_by_name(OVLYC_RULE_TCP, n, o); }
extern "C" int OVLYC_UDPRULE_FindByName(const char *n, OvlycPortRule *o) { return _find_by_name(OVLYC_RULE_UDP, n, o); }
extern "C" int OVLYC_TCPRULE_Refresh(void) { return _refresh(OVLYC_RULE_TCP); }
extern "C" int OVLYC_UDPRULE_Refresh(void) { return _refresh(OVLYC_RULE_UDP); }

extern "C" void OVLYC_PORTRULE_Clear(void)
{
    for (RuleSet &s : g_sets) {
        MutexGuard g(&s.mutex, kFile, __LINE__);
        for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++) {
            s.r[i] = OvlycPortRule{};
            s.pending[i] = false;
        }
    }
}

extern "C" int OVLYC_CMD_TSRule(int argc, char **argv, CmdCtx *) { return _cmd_rule(OVLYC_RULE_TCP, argc, argv); }
extern "C" int OVLYC_CMD_USRule(int argc, char **argv, CmdCtx *) { return _cmd_rule(OVLYC_RULE_UDP, argc, argv); }
extern "C" int OVLYC_CMD_NoTSRule(int argc, char **argv, CmdCtx *) { return _cmd_no_rule(OVLYC_RULE_TCP, argc, argv); }
extern "C" int OVLYC_CMD_NoUSRule(int argc, char **argv, CmdCtx *) { return _cmd_no_rule(OVLYC_RULE_UDP, argc, argv); }
extern "C" int OVLYC_CMD_ShowTS(int, char **, CmdCtx *) { return _cmd_show(OVLYC_RULE_TCP); }
extern "C" int OVLYC_CMD_ShowUS(int, char **, CmdCtx *) { return _cmd_show(OVLYC_RULE_UDP); }

extern "C" void OVLYC_PORTRULE_Save(CmdSaveCtx *w)
{
    for (int kind : {OVLYC_RULE_TCP, OVLYC_RULE_UDP}) {
        for (uint32_t i = 0; i < OVLYC_RULE_MAX; i++) {
            OvlycPortRule r;
            if (_get(kind, i, &r) != 0) continue;
            CmdExp_SavePrint(w, "public-service %s %s %s:%u%s", _set(kind).type, r.name, r.target.host,
                             unsigned{r.target_port}, (r.flags & OVLYC_RULE_F_ENABLED) ? " -e" : "");
        }
    }
}
