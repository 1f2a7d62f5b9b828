/*
 * Keeps the table of published web rules under one mutex, with the commands that add, delete, show
 * and save them. A target host is looked up in the background: the add command or the minute step
 * sends a request and marks the slot as pending, and _resolved later gives the answer to the rules
 * waiting for that host. The minute step also hands out new random names in the early morning,
 * unless the account uses plain names. Added, deleted and renamed rules are announced after the
 * mutex is released, and readers get copies.
 */
#include "ovlyc/ovlyc_webrule.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/random_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_exp_run.h"
#include "framework/cmd_mng.h"
#include "framework/exec_utl.h"
#include "framework/getopt2_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_selfpn.h"
#include "ovlyc/ovlyc_sproto.h"
#include "sys/base64.h"
#include "sys/time_utl.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char *kFile = "ovlyc_webrule.c";
constexpr char kRandChars[] = "abcdefghijkmnpqrstuvwxyz0123456789";

// Feature bits of the account.
constexpr uint64_t kFeatureByName = 1;
constexpr uint64_t kFeatureSsl = 0x10;

// Entries r[i] and pending[i] belong together, and an empty name marks slot i as free. While
// pending[i] is true a lookup for the rule's host is out, and the minute step sends no other.
// Since renamed_at starts at 0, the first minute step inside the renaming hours renames.
struct WebRules {
    Mutex mutex;
    OvlycWebRule r[OVLYC_WEBRULE_MAX];
    bool pending[OVLYC_WEBRULE_MAX];
    int64_t renamed_at;  // wall seconds of the last daily renaming
};
constinit WebRules g_w{MUTEX_INITIALIZER, {}, {}, 0};

int64_t _system_clock(int *hour)
{
    const int64_t now = TM_GetUtc();
    struct tm t {};
    TM_Utc2LocalTm(now, &t);
    *hour = t.tm_hour;
    return now;
}

constinit std::atomic<OvlycWallClockFunc> g_clock{nullptr};

const char *_type_name(uint8_t type)
{
    switch (type) {
    case OVLYC_WEBRULE_HTTPS: return "https";
    case OVLYC_WEBRULE_MSTSC: return "mstsc";
    default: return "http";
    }
}

uint16_t _default_port(uint8_t type)
{
    switch (type) {
    case OVLYC_WEBRULE_HTTPS: return 443;
    case OVLYC_WEBRULE_MSTSC: return 3389;
    default: return 80;
    }
}

// Compares without regard to case, so "Web" and "web" are one rule. The index holds good only
// while the caller keeps the mutex.
int _find_locked(const char *name)
{
    for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX; i++)
        if (g_w.r[i].name[0] && strcasecmp(g_w.r[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

// A random name that no record carries; under the mutex.
void _new_rand_name_locked(OvlycWebRule &rule)
{
    // Draws until the name is free. The 34 characters leave out l and o. The scan includes the
    // rule's own record, so a renaming cannot draw the present name again, nor one that another
    // rule still carries.
    for (;;) {
        char n[OVLYC_WEBRULE_RAND_LEN + 1];
        for (uint32_t i = 0; i < OVLYC_WEBRULE_RAND_LEN; i++)
            n[i] = kRandChars[RANDOM_GetBelow(sizeof(kRandChars) - 1)];
        n[OVLYC_WEBRULE_RAND_LEN] = 0;
        bool used = false;
        for (const OvlycWebRule &o : g_w.r) used = used || (o.rand_name[0] && strcasecmp(o.rand_name, n) == 0);
        if (used) continue;
        TXT_Strlcpy(rule.rand_name, n, sizeof(rule.rand_name));
        return;
    }
}

// Each caller has released the table mutex by now, so code reached from here can read the rules
// through the functions that lock it.
void _announce()
{
    OVLYC_CFG_RaiseCCfgVer();
    (void)OVLYC_SPROTO_KeepalivePn();
}

// A text that stands in the saved line as one word (empty allowed).
// One that begins with '-' would read back as an option.
bool _saveable(const char *v) { return !v || !v[0] || (v[0] != '-' && CmdExp_SaveCheckValue(v) == 0); }

void _resolved(const char *host, uint32_t ip, void *)
{
    bool changed = false;
    {
        MutexGuard g(&g_w.mutex, kFile, __LINE__);
        // The answer names just the host, so it goes to each slot waiting for that host, and two
        // rules can share one lookup. A slot that was cleared or given another host in the
        // meantime fails the test and is left alone.
        for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX; i++) {
            OvlycWebRule &r = g_w.r[i];
            if (!r.name[0] || !g_w.pending[i] || strcasecmp(r.target.host, host) != 0) continue;
            g_w.pending[i] = false;
            // The call stands to the left of || so that it runs for each rule even when changed is
            // already true; the other way round, later rules would miss the new address. Result 2
            // is the one that calls for an announcement.
            changed = ovlyc_target_apply(&r.target, ip) == 2 || changed;
        }
    }
    if (changed) _announce();
}

int _minute_step() { return OVLYC_WEBRULE_Minute(); }

const char *_key(const OvlycWebRule &r) { return (OVLYC_CFG_GetFeature() & kFeatureByName) ? r.name : r.rand_name; }

struct Options {
    const char *description = nullptr;
    const char *auth = nullptr;
    const char *type = "http";
    const char *host = "localhost";
    uint32_t port = 0;
    const char *self_domain = nullptr;
    const char *group = nullptr;
    uint32_t decpos = 0;
};

// An HTTP auth as the terminal shows it: the user name and "*" for the
// password, which only the saved file keeps.
const char *_masked_auth(const char *auth, char *out, size_t size)
{
    // "bob:secret" gives "bob:*". Without a colon nothing tells a user name from a password, so
    // the whole text becomes "*". Callers pass two bytes more than the stored auth has, which
    // leaves room for the mask even when the colon is its last character.
    const char *colon = std::strchr(auth, ':');
    if (!auth[0])
        out[0] = '\0';
    else if (!colon)
        std::snprintf(out, size, "*");
    else
        std::snprintf(out, size, "%.*s:*", static_cast<int>(colon - auth), auth);
    return out;
}

// Only the low bits of a port or decrypt position would be kept: -p 65558
// would publish port 22. Both are refused with the value named. Without -p
// the port is the type's own; a typed -p 0 is refused as a TCP rule's is,
// not taken as that default.
bool _numbers_ok(const Options &o, bool port_typed)
{
    if (o.port > 65535 || (port_typed && o.port == 0)) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%u", static_cast<unsigned>(o.port));
        EXEC_SayOutOfRange("Port", shown, 1, 65535);
        return false;
    }
    if (o.decpos > 2) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%u", static_cast<unsigned>(o.decpos));
        EXEC_SayOutOfRange("Decrypt position", shown, 0, 2);
        return false;
    }
    return true;
}

// The add command's options, in the order their values are taken.
constexpr Getopt2Desc kOptions[] = {
    {'o', 'd', "description", GETOPT2_STRING, nullptr, "description", 0},
    {'o', 'a', "http-auth", GETOPT2_STRING, nullptr, "http auth username:password, random if password empty", 0},
    {'o', 't', "type", GETOPT2_STRING, nullptr, "web type, http/https/mstsc, default:http", 0},
    {'o', 'h', "hostname", GETOPT2_STRING, nullptr, "target hostname", 0},
    {'o', 'p', "port", GETOPT2_U32, nullptr, "target port", 0},
    {'o', 's', "self-domain", GETOPT2_STRING, nullptr, "self domain name", 0},
    {'o', 'g', "group", GETOPT2_STRING, nullptr, "user group", 0},
    {'o', 'R', "rewrite", 0, nullptr, "rewite to target hostname", 0},
    {'o', 'D', "decrypt-position", GETOPT2_U32, nullptr, "decrypt position, 0:none,1:public,2:local", 0},
    {'o', 'H', "HTTP", 0, nullptr, "Support http visit", 0},
    {'o', 'S', "SSL", 0, nullptr, "Support ssl visit", 0},
    {0, 0, nullptr, 0, nullptr, nullptr, 0},
};

}  // namespace

int OVLYC_WEBRULE_View(int slot, OvlycWebRuleView *out)
{
    // The view gets pointers into these two, so they have to outlive the call; its strings stay
    // good until the next View on the same thread. Three letters and the NUL fill the 4 bytes.
    static thread_local OvlycWebRule r;
    static thread_local char letters[4];
    if (slot < 0 || OVLYC_WEBRULE_Get(static_cast<uint32_t>(slot), &r) != 0) return 0;
    out->name = _key(r);
    out->v2 = r.type;
    out->ip = r.target.addr;
    out->v4 = r.target_port;
    out->v5 = r.self_domain;
    out->v6 = OVLYC_WEBRULE_FlagLetters(&r, letters);
    return 1;
}

void OVLYC_WEBRULE_SetClock(OvlycWallClockFunc fn) { g_clock.store(fn, std::memory_order_release); }

extern "C" int OVLYC_WEBRULE_Init(void)
{
    static std::atomic<bool> timer{false};
    // The exchange lets only the first Init register the timer; a second registration would run
    // the minute step twice as often.
    if (!timer.exchange(true)) (void)OVLYC_MAIN_RegTimer1m(_minute_step);
    CmdExp_RegOptionHelp(OVLYC_CMD_AddWebRule, kOptions);
    return 0;
}

extern "C" int OVLYC_WEBRULE_Get(uint32_t index, OvlycWebRule *out)
{
    if (index >= OVLYC_WEBRULE_MAX) return RC_NOT_FOUND;
    MutexGuard g(&g_w.mutex, kFile, __LINE__);
    if (!g_w.r[index].name[0]) return RC_NOT_FOUND;
    if (out) *out = g_w.r[index];
    return 0;
}

extern "C" const char *OVLYC_WEBRULE_FlagLetters(const OvlycWebRule *rule, char *out)
{
    int n = 0;
    if (rule->flags & OVLYC_WEBRULE_F_HTTP) out[n++] = 'H';
    // S needs the account's feature bit as well as the rule's flag: a rule with HTTP and SSL gives
    // "HS" with the bit and "H" without it.
    if ((rule->flags & OVLYC_WEBRULE_F_SSL) && (OVLYC_CFG_GetFeature() & kFeatureSsl)) out[n++] = 'S';
    if (rule->flags & OVLYC_WEBRULE_F_MSTSC) out[n++] = 'M';
    out[n] = 0;
    return out;
}

extern "C" int OVLYC_WEBRULE_FindByKey(const char *key, OvlycWebRule *out)
{
    if (!key || !key[0]) return RC_NOT_FOUND;
    // One kind of key counts at a time. While random names are in force the rule's own name is not
    // compared, and a random name from before the last renaming no longer matches.
    const bool by_name = (OVLYC_CFG_GetFeature() & kFeatureByName) != 0;
    MutexGuard g(&g_w.mutex, kFile, __LINE__);
    for (const OvlycWebRule &r : g_w.r) {
        if (!r.name[0] || strcasecmp(by_name ? r.name : r.rand_name, key) != 0) continue;
        if (out) *out = r;
        return 0;
    }
    return RC_NOT_FOUND;
}

extern "C" int OVLYC_WEBRULE_FindByHost(const char *host, OvlycWebRule *out)
{
    if (!host || !host[0]) return RC_NOT_FOUND;
    MutexGuard g(&g_w.mutex, kFile, __LINE__);
    for (const OvlycWebRule &r : g_w.r) {
        if (!r.name[0] || strcasecmp(r.self_domain, host) != 0) continue;
        if (out) *out = r;
        return 0;
    }
    // Exact domains have been tried by now; wildcards follow from the longest suffix down. For
    // a.b.example.com these are *.b.example.com, *.example.com and *.com. The host example.com
    // does not match *.example.com, because the search starts behind its first dot. Among equal
    // entries the lowest slot wins.
    for (const char *dot = std::strchr(host, '.'); dot; dot = std::strchr(dot + 1, '.')) {
        char wild[64] = "*.";
        TXT_Strlcpy(wild + 2, dot + 1, 62);  // the suffix cut to 61 characters
        for (const OvlycWebRule &r : g_w.r) {
            if (!r.name[0] || strcasecmp(r.self_domain, wild) != 0) continue;
            if (out) *out = r;
            return 0;
        }
    }
    return RC_NOT_FOUND;
}

extern "C" int OVLYC_WEBRULE_Minute(void)
{
    {
        MutexGuard g(&g_w.mutex, kFile, __LINE__);
        for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX; i++) {
            OvlycWebRule &r = g_w.r[i];
            if (!r.name[0] || g_w.pending[i]) continue;
            uint32_t ip = 0;
            if (ovlyc_target_literal(r.target.host, &ip)) {
                (void)ovlyc_target_apply(&r.target, ip);
                continue;
            }
            // The mutex is held here and _resolved takes it too, so the answer must come from
            // outside this call. A request that is not accepted leaves pending false, and the next
            // minute step asks again.
            if (OVLYC_RES_Request(r.target.host, _resolved, nullptr) == 0) g_w.pending[i] = true;
        }
    }
    if (OVLYC_CFG_GetFeature() & kFeatureByName) return 0;
    int hour = 0;
    OvlycWallClockFunc clock = g_clock.load(std::memory_order_acquire);
    const int64_t now = (clock ? clock : _system_clock)(&hour);
    {
        MutexGuard g(&g_w.mutex, kFile, __LINE__);
        // Hours 1 to 3 cover 01:00 to 03:59 on the clock. Testing and setting renamed_at under one
        // lock means that of two steps running at once just one does the renaming.
        if (now - g_w.renamed_at <= OVLYC_WEBRULE_RENAME_SEC || hour < 1 || hour > 3) return 0;
        g_w.renamed_at = now;
        for (OvlycWebRule &r : g_w.r)
            if (r.name[0]) _new_rand_name_locked(r);
    }
    _announce();
    return 1;
}

extern "C" void OVLYC_WEBRULE_Clear(void)
{
    // Empties the table without announcing it. An answer still on its way finds pending false and
    // changes nothing, and renamed_at 0 allows a renaming in the next early morning.
    MutexGuard g(&g_w.mutex, kFile, __LINE__);
    for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX; i++) {
        g_w.r[i] = OvlycWebRule{};
        g_w.pending[i] = false;
    }
    g_w.renamed_at = 0;
}

extern "C" int OVLYC_CMD_AddWebRule(int argc, char **argv, CmdCtx *)
{
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const char *name = argv[3];
    Options o;
    // The options as '?' lists them, with where each value goes.
    Getopt2Desc desc[sizeof(kOptions) / sizeof(kOptions[0])];
    std::memcpy(desc, kOptions, sizeof(desc));
    // The order must follow kOptions, since the loop pairs them by index: the null at index 7
    // stands for rewrite, which takes no value. The last two switches lie beyond this array and
    // keep the table's null. For the same reason desc[4] below is the port.
    void *outs[] = {&o.description, &o.auth, &o.type, &o.host, &o.port, &o.self_domain, &o.group, nullptr, &o.decpos};
    for (size_t i = 0; i < sizeof(outs) / sizeof(outs[0]); ++i) desc[i].out = outs[i];
    uint8_t flags = 0;
    if (argc > 4) {
        if (getopt2_ParseParam(argc - 4, argv + 4, desc) != 0 || (o.group && std::strchr(o.group, ','))) {
            // The parser's reason names the option and its value.
            if (ERR_GetCode() != 0) EXEC_Printf(" %s.\r\n", ERR_GetInfo());
            getopt2_ShowUsage(desc, argc, argv, "public-service web rule <name>");
            return ERR_FAIL(RC_ERROR, nullptr, kFile);
        }
        const bool port_typed = desc[4].flags & GETOPT2_FLAG_SEEN;
        if (!_numbers_ok(o, port_typed)) return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, kFile);
        flags = static_cast<uint8_t>(o.decpos & OVLYC_WEBRULE_F_DECPOS);
        if (getopt2_IsSet(desc, 'H', nullptr)) flags |= OVLYC_WEBRULE_F_HTTP;
        if (getopt2_IsSet(desc, 'S', nullptr)) flags |= OVLYC_WEBRULE_F_SSL;
        if (getopt2_IsSet(desc, 'R', nullptr)) flags |= OVLYC_WEBRULE_F_REWRITE;
    }
    uint8_t type;
    if (strcasecmp(o.type, "http") == 0) {
        type = OVLYC_WEBRULE_HTTP;
    } else if (strcasecmp(o.type, "https") == 0) {
        type = OVLYC_WEBRULE_HTTPS;
    } else if (strcasecmp(o.type, "mstsc") == 0) {
        type = OVLYC_WEBRULE_MSTSC;
    } else {
        EXEC_Printf("Type %s not support\r\n Web rule types are http, https and mstsc.\r\n", o.type);
        return ERR_FAIL(RC_ERROR, nullptr, kFile);
    }
    // Names and self domains travel in the ':'- and ','-separated
    // "WebRules:" list; every value is saved as one word of a command.
    if (!ovlyc_rule_name_ok(name, 15) ||
        (o.self_domain && o.self_domain[0] && !ovlyc_rule_name_ok(o.self_domain, 63)) || !_saveable(o.description) ||
        !_saveable(o.auth) || !_saveable(o.group) || !ovlyc_rule_name_ok(o.host, OVLYC_RULE_HOST - 1)) {
        EXEC_Print(" A name or self domain cannot hold ':', ',', ';', blanks, quotes or control characters, and every "
                   "value must be savable as one word.\r\n");
        return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    }
    // Built complete before the lock is taken. Adding an existing name replaces the rule, so an
    // option left out this time returns to its default and does not keep the old value.
    OvlycWebRule img{};
    TXT_Strlcpy(img.description, o.description ? o.description : "", sizeof(img.description));
    TXT_Strlcpy(img.http_auth, o.auth ? o.auth : "", sizeof(img.http_auth));
    TXT_Strlcpy(img.target.host, o.host, sizeof(img.target.host));
    TXT_Strlcpy(img.self_domain, o.self_domain ? o.self_domain : "", sizeof(img.self_domain));
    TXT_Strlcpy(img.group, o.group ? o.group : "", sizeof(img.group));
    size_t alen = std::strlen(img.http_auth);
    // "bob" becomes "bob:" and, with room for it, gets 7 random characters, while "bob:pw" stays
    // as typed. Adding the rule again with just the user name draws a new password. The encoding
    // comes last so that cred holds the final user:password text, in the Base64 form that HTTP
    // Basic authentication uses.
    if (alen > 0) {
        if (alen < 31 && !std::strchr(img.http_auth, ':')) img.http_auth[alen++] = ':';
        img.http_auth[alen] = 0;
        if (img.http_auth[alen - 1] == ':') {
            // No password given: a random one, kept by the saved line.
            const size_t room = sizeof(img.http_auth) - alen;
            // One byte is kept for the NUL: with 9 or more bytes left the password has 7
            // characters, with 5 left it has 4.
            const size_t n = room >= 9 ? 7 : room - 1;
            if (n > 0) TXT_RandAlnum(img.http_auth + alen, n + 1);
        }
        (void)BASE64_Encode(reinterpret_cast<const uint8_t *>(img.http_auth),
                            static_cast<int>(std::strlen(img.http_auth)), img.cred);
    }
    // The type overrides the switches. For http, -S is dropped without a decrypt position but kept
    // with -D 1; https keeps both switches; mstsc drops HTTP and SSL and sets its own flag, which
    // no option sets directly.
    switch (type) {
    case OVLYC_WEBRULE_HTTP:
        flags = static_cast<uint8_t>(flags & ~OVLYC_WEBRULE_F_MSTSC);
        if (!(flags & OVLYC_WEBRULE_F_DECPOS)) flags = static_cast<uint8_t>(flags & ~OVLYC_WEBRULE_F_SSL);
        break;
    case OVLYC_WEBRULE_HTTPS: flags = static_cast<uint8_t>(flags & ~OVLYC_WEBRULE_F_MSTSC); break;
    default:
        flags = static_cast<uint8_t>((flags & ~(OVLYC_WEBRULE_F_HTTP | OVLYC_WEBRULE_F_SSL)) | OVLYC_WEBRULE_F_MSTSC);
        break;
    }
    img.type = type;
    img.flags = flags;
    img.target_port = o.port ? static_cast<uint16_t>(o.port) : _default_port(type);
    OvlycRuleTarget target;
    {
        MutexGuard g(&g_w.mutex, kFile, __LINE__);
        int i = _find_locked(name);
        const bool same = i >= 0;
        // Copied before img overwrites the slot, as both the waiting test and ovlyc_target_set
        // need the former target.
        const OvlycRuleTarget old = same ? g_w.r[i].target : OvlycRuleTarget{};
        // A lookup of the same name already on its way answers for this rule too.
        const bool waiting = same && g_w.pending[i] && strcasecmp(old.host, o.host) == 0;
        if (i < 0) {
            uint32_t n = OVLYC_WEBRULE_MAX;
            const int limit = OVLYC_RuleLimitWeb();
            // The limit bounds slot numbers: with limit 3 a new rule takes the first free one of
            // slots 0 to 2, even if higher ones are free. User level 0 has the whole table, a
            // negative limit leaves no slot, and changing an existing rule is not held to the
            // limit.
            if (OVLYC_CFG_GetUserLevel() != 0 && limit < static_cast<int>(n)) n = limit < 0 ? 0 : limit;
            for (uint32_t k = 0; k < n && i < 0; k++)
                if (!g_w.r[k].name[0]) i = static_cast<int>(k);
            if (i < 0) {
                EXEC_Print("Full\r\n");
                return ERR_FAIL(RC_FULL, nullptr, kFile);
            }
            TXT_Strlcpy(img.name, name, sizeof(img.name));
        } else {
            // The spelling from the first add stays: typing "web" for "Web" changes the rule but
            // not its name.
            std::memcpy(img.name, g_w.r[i].name, sizeof(img.name));
        }
        g_w.r[i] = img;
        // The name is looked up off this thread: the command does not wait
        // for the resolver. A request it cannot take now is asked again by
        // the minute step.
        const bool ask = ovlyc_target_set(&g_w.r[i].target, o.host, same ? &old : nullptr);
        // The waiting test comes first, so a lookup already out is not sent twice. The flag is
        // written in either case, which ends a wait for a host the rule no longer has.
        g_w.pending[i] = ask && (waiting || OVLYC_RES_Request(o.host, _resolved, nullptr) == 0);
        target = g_w.r[i].target;
        // The new image carries no random name, so an edited rule gets a fresh one too, and links
        // with its former random key stop matching.
        _new_rand_name_locked(g_w.r[i]);
    }
    // Kept, since a name may resolve later, but said now.
    char subject[8 + sizeof(OvlycWebRule::name)];
    std::snprintf(subject, sizeof subject, "Rule %s", name);
    ovlyc_target_tell(subject, &target, "the rule is published");
    _announce();
    return 0;
}

extern "C" int OVLYC_CMD_DelWebRule(int argc, char **argv, CmdCtx *)
{
    if (argc < 5) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    {
        MutexGuard g(&g_w.mutex, kFile, __LINE__);
        const int i = _find_locked(argv[4]);
        // A mistyped name would leave the rule published while looking removed.
        if (i < 0) return EXEC_SayNoSuch("web rule %s", argv[4]);
        // The empty name frees the slot, and clearing pending with it keeps a late answer from
        // touching a cleared rule.
        g_w.r[i] = OvlycWebRule{};
        g_w.pending[i] = false;
    }
    _announce();
    return 0;
}

extern "C" int OVLYC_CMD_ShowWebRule(int, char **, CmdCtx *)
{
    const bool by_name = (OVLYC_CFG_GetFeature() & kFeatureByName) != 0;
    // PermitSSL is the account's right and SSL the rule's own flag. "SSL:1,PermitSSL:0" is a rule
    // that asks for SSL without the account allowing it; OVLYC_WEBRULE_FlagLetters leaves out its
    // S.
    const unsigned permit_ssl = (OVLYC_CFG_GetFeature() & kFeatureSsl) ? 1 : 0;
    for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX; i++) {
        OvlycWebRule r;
        if (OVLYC_WEBRULE_Get(i, &r) != 0) continue;
        char auth[sizeof(r.http_auth) + 2];
        EXEC_Printf(" Name:%s,RandName:%s,HttpAuth:%s,Group:%s,Type:%s,TargetHostname:%s,TargetPort:%u,DecPos:%u,"
                    "SelfDomain:%s,HTTP:%u,SSL:%u,PermitSSL:%u,Mstsc:%u,Rewrite:%u,Description:%s\r\n",
                    r.name, by_name ? "" : r.rand_name, _masked_auth(r.http_auth, auth, sizeof(auth)), r.group,
                    _type_name(r.type), r.target.host, unsigned{r.target_port},
                    static_cast<unsigned>(r.flags & OVLYC_WEBRULE_F_DECPOS), r.self_domain,
                    (r.flags & OVLYC_WEBRULE_F_HTTP) ? 1u : 0u, (r.flags & OVLYC_WEBRULE_F_SSL) ? 1u : 0u, permit_ssl,
                    (r.flags & OVLYC_WEBRULE_F_MSTSC) ? 1u : 0u, (r.flags & OVLYC_WEBRULE_F_REWRITE) ? 1u : 0u,
                    r.description);
        if (const char *why = ovlyc_target_why(&r.target))
            EXEC_Printf("  not reachable: target %s: %s\r\n", r.target.host, why);
    }
    return 0;
}

extern "C" void OVLYC_WEBRULE_Save(CmdSaveCtx *w)
{
    // The password is hidden just on a terminal that did not ask for everything. A saved file
    // needs the real one, or reading it back would set the password to "*".
    const bool masked = CmdExp_SaveToTerminal(w) && !CmdExp_SaveShowAll(w);
    for (uint32_t i = 0; i < OVLYC_WEBRULE_MAX; i++) {
        OvlycWebRule r;
        if (OVLYC_WEBRULE_Get(i, &r) != 0) continue;
        char line[512];
        size_t len = 0;
        auto raw = [&](const char *text) {
            const int n = std::snprintf(line + len, sizeof(line) - len, "%s", text);
            if (n > 0 && static_cast<size_t>(n) < sizeof(line) - len) len += static_cast<size_t>(n);
        };
        // An option and its value, quoted where it needs to be to read back.
        auto put = [&](const char *option, const char *v) {
            char q[300];
            const char *qv = CmdExp_SaveQuote(v, q, sizeof(q));
            raw(option);
            raw(qv ? qv : v);
        };
        raw(r.name);
        // Writes what differs from the add command's defaults, so the two must agree on them. An
        // http rule for localhost port 80 is saved as its name alone; an https rule for localhost
        // port 8443 adds "-t https -p 8443".
        if (r.type != OVLYC_WEBRULE_HTTP) put(" -t ", _type_name(r.type));
        if (strcasecmp(r.target.host, "localhost") != 0) put(" -h ", r.target.host);
        if (r.target_port != _default_port(r.type)) {
            char port[8];
            std::snprintf(port, sizeof(port), "%u", unsigned{r.target_port});
            put(" -p ", port);
        }
        if (r.self_domain[0]) put(" -s ", r.self_domain);
        if (r.http_auth[0]) {
            char auth[sizeof(r.http_auth) + 2];
            put(" -a ", masked ? _masked_auth(r.http_auth, auth, sizeof(auth)) : r.http_auth);
        }
        if (r.group[0]) put(" -g ", r.group);
        if (r.flags & OVLYC_WEBRULE_F_DECPOS) {
            char d[4];
            std::snprintf(d, sizeof(d), "%u", static_cast<unsigned>(r.flags & OVLYC_WEBRULE_F_DECPOS));
            put(" -D ", d);
        }
        // The mstsc flag has no option of its own: reading "-t mstsc" back sets it again.
        if (r.flags & OVLYC_WEBRULE_F_HTTP) raw(" -H");
        if (r.flags & OVLYC_WEBRULE_F_SSL) raw(" -S");
        if (r.flags & OVLYC_WEBRULE_F_REWRITE) raw(" -R");
        // The description last, so that it comes back at the restart.
        if (r.description[0]) put(" -d ", r.description);
        CmdExp_SavePrint(w, "public-service web rule %s", line);
    }
}
