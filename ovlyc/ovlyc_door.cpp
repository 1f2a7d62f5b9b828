/*
 * Keeps the door password, door flags and host forwarding settings in one record behind a mutex,
 * and the addresses that have knocked in a separate hash map. Setters store a value under the
 * mutex and, apart from the target host, tell the public nodes after releasing it; a target name
 * goes to the resolver, whose callback fills in the address. With a password set, an address
 * passes while it is in the map: the right token puts it there, and a close or the minute timer
 * takes it out. OVLYC_KnockDoor_Init must run before an opening can be stored.
 */
#include "ovlyc/ovlyc_door.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "framework/cmd_mng.h"
#include "framework/dm_mng.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_cfg.h"
#include "ovlyc/ovlyc_ctrl.h"
#include "ovlyc/ovlyc_main.h"
#include "ovlyc/ovlyc_resolve.h"
#include "ovlyc/ovlyc_rule.h"
#include "ovlyc/ovlyc_sproto.h"
#include "sys/ip46_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr const char *kFile = "ovlyc_door.c";
constexpr const char *kKnockMap = "ovlyc.knock";

// Feature bits of the account.
constexpr uint64_t kFeatureStatic = 4;
// Both bits are tested when the texts are built, not when the settings are stored, so a setting
// made without the feature is kept and takes effect once the account has it.
constexpr uint64_t kFeatureHostFwd = 0x20;

struct KnockEntry {
    DataMapRecordHeader hdr;
    uint32_t addr;  // network order; the key
    uint32_t pad;
    uint64_t last;  // raw monotonic ns of the last opening
};

// Settings written by commands and read by the relays and the control
// protocols: every access holds the mutex.
struct Settings {
    // Guards this record only; the knock map has its own locking. Code here releases it before
    // announcing, since the getters take it again.
    Mutex mutex;
    // Empty means there is no door: each address then passes the check, and opening or closing
    // changes nothing.
    char password[OVLYC_DOOR_PASSWORD];
    uint32_t door_flags;
    OvlycRuleTarget target;
    // True while a lookup for target.host is awaited. It prevents a second request for the same
    // name and tells the callback whether an answer is still wanted.
    bool target_pending;
    char token[OVLYC_HOSTFWD_TOKEN];
    uint8_t fwd_flags;
    // Network order; 0 marks an unused entry and may stand between used ones.
    uint32_t statics[OVLYC_HOSTFWD_STATIC_MAX];
};
// The target address starts as 0, and OVLYC_KnockDoor_Init fills in the loopback address for
// "localhost".
constinit Settings g_s{MUTEX_INITIALIZER, {}, 0, {"localhost", 0, 0}, false, {}, 0, {}};

// Null until OVLYC_KnockDoor_Init has built the map, so each user loads it and handles null.
constinit std::atomic<DataMap *> g_knock{nullptr};

uint64_t _now()
{
    // A clock reading of 0 becomes 1, so a stored opening time is never 0.
    const uint64_t t = OVLYC_MAIN_Now();
    return t ? t : 1;
}

// The public nodes learn of a change at once.
void _announce()
{
    // Must run without g_s.mutex held, as the getters that supply these settings take it.
    OVLYC_CFG_RaiseCCfgVer();
    (void)OVLYC_SPROTO_KeepalivePn();
}

// Only the first letter is tested. That is enough because the plain forms begin with
// "public-service" and the negated ones with "no".
bool _is_no(int argc, char **argv) { return argc > 0 && argv && argv[0] && argv[0][0] == 'n'; }

bool _text_ok(const char *v, size_t size)
{
    // The length must stay below size to leave room for the terminator, so the copies made after
    // this check never cut the text.
    if (!v || std::strlen(v) >= size) return false;
    for (const char *p = v; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return false;
    }
    // Empty text is accepted without asking the save code, since it means "not set" and the save
    // functions write no line for it.
    return !v[0] || CmdExp_SaveCheckValue(v) == 0;
}

// "a,b" of the non-zero addresses, cut before an address that does not fit.
void _list_text(const uint32_t *list, char *buf, uint32_t size)
{
    uint32_t len = 0;
    buf[0] = 0;
    for (uint32_t i = 0; i < OVLYC_HOSTFWD_STATIC_MAX; i++) {
        if (!list[i]) continue;
        char item[20];
        const int n = BS_Snprintf(item, sizeof(item), "%pI4,", &list[i]);
        if (n <= 0 || len + static_cast<uint32_t>(n) >= size) break;
        std::memcpy(buf + len, item, static_cast<size_t>(n) + 1);
        len += static_cast<uint32_t>(n);
    }
    // Each item brought a comma, so the last one is cut off here; an empty list has none to cut.
    if (len > 0) buf[len - 1] = 0;
}

// out needs 4 bytes for three letters and the terminator. The order is always P, W, M, whatever
// order the user typed.
void _door_letters(uint32_t flags, char *out)
{
    int n = 0;
    if (flags & OVLYC_DOOR_P) out[n++] = 'P';
    if (flags & OVLYC_DOOR_W) out[n++] = 'W';
    if (flags & OVLYC_DOOR_M) out[n++] = 'M';
    out[n] = 0;
}

// Callers ask _door_set first, because an empty password would equal an empty token. A null token
// never matches.
bool _token_matches(const char *token)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    return token && std::strcmp(token, g_s.password) == 0;
}

bool _door_set()
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    return g_s.password[0] != 0;
}

void _target_resolved(const char *host, uint32_t ip, void *)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    // Drops an answer nobody waits for any more. If the target changes from a to b while a is
    // being looked up, the late answer for a fails the name test and b stays pending.
    if (!g_s.target_pending || strcasecmp(host, g_s.target.host) != 0) return;
    g_s.target_pending = false;
    (void)ovlyc_target_apply(&g_s.target, ip);
}

int _knock_minute() { return OVLYC_KnockDoor_Expire(); }
int _hostfwd_minute() { return OVLYC_HOSTFWD_Refresh(); }

// The input and output of one walk: now and span decide what is old, addrs collects the keys, and
// n counts them. addrs must have room for OVLYC_KNOCK_MAX entries.
struct Expired {
    uint64_t now;
    uint64_t span;
    uint32_t *addrs;
    uint32_t n;
};

// Picks out old openings without deleting them. With now 1000 and span 100, a last of 850 is old
// (150) and 950 is kept (50); ahead of now, 1050 is kept (50) and 1200 is old (200). Comparing
// first keeps the unsigned subtraction from wrapping.
int _collect_expired(void *rec, void *user)
{
    auto *e = static_cast<Expired *>(user);
    const auto *k = static_cast<const KnockEntry *>(rec);
    uint64_t last;
    std::memcpy(&last, &k->last, sizeof(last));
    // An opening stamped far later than now came from another run's clock
    // (a map loaded from its file): it is not trusted to be recent. One a
    // moment later is an opening made while the walk ran.
    const bool old = last > e->now ? last - e->now > e->span : e->now - last > e->span;
    // The bound on n keeps the walk inside addrs. An old entry that does not fit stays in the map
    // for a later sweep.
    if (old && e->n < OVLYC_KNOCK_MAX) e->addrs[e->n++] = k->addr;
    return 0;
}

}  // namespace

const char *OVLYC_HOSTFWD_TokenView()
{
    // One buffer per thread: the next call on the same thread overwrites the text, so two results
    // cannot be held at once.
    static thread_local char buf[OVLYC_HOSTFWD_TOKEN];
    return OVLYC_HOSTFWD_GetToken(buf);
}

const char *OVLYC_HOSTFWD_ServiceView()
{
    // Holds "I" or "" with the terminator; reused by the next call on this thread.
    static thread_local char buf[2];
    return OVLYC_HOSTFWD_ServiceText(buf);
}

const char *OVLYC_HOSTFWD_StaticView()
{
    // Reused by the next call on this thread, so a caller that needs the list longer must copy it.
    static thread_local char buf[OVLYC_HOSTFWD_TEXT];
    return OVLYC_HOSTFWD_StaticText(buf, sizeof(buf));
}

// Can be called again: the map and the timers are each set up once. If creating the map fails, it
// returns before the timers are registered, so a later call can do both.
extern "C" int OVLYC_KnockDoor_Init(void)
{
    static std::atomic<bool> timers{false};
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        if (strcasecmp(g_s.target.host, "localhost") == 0) g_s.target.addr = htonl(INADDR_LOOPBACK);
    }
    if (!g_knock.load(std::memory_order_acquire)) {
        DataMap *dm =
            DM_CreateHash(kKnockMap, 1024, sizeof(KnockEntry), OVLYC_KNOCK_MAX, 4, offsetof(KnockEntry, addr));
        if (!dm) return ERR_FAIL(RC_ERROR, nullptr, kFile);
        // The locking flag and the RCU domain are set before the map is published. The release
        // store pairs with the acquire loads, so a thread that sees the pointer also sees the
        // finished map.
        dm->flags |= DM_FLAG_LOCKED;
        DM_SetRcu(dm, OVLYC_MAIN_GetRcu());
        g_knock.store(dm, std::memory_order_release);
    }
    // exchange returns the previous value, so just one caller registers the timers, even if two
    // arrive together.
    if (!timers.exchange(true)) {
        (void)OVLYC_MAIN_RegTimer1m(_knock_minute);
        (void)OVLYC_MAIN_RegTimer1m(_hostfwd_minute);
    }
    return 0;
}

// ---- door ------------------------------------------------------------------

extern "C" const char *OVLYC_DOOR_GetPassword(char *buf)
{
    // buf must hold OVLYC_DOOR_PASSWORD bytes; the copy is made under the mutex so that a change
    // cannot mix two passwords.
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    TXT_Strlcpy(buf, g_s.password, OVLYC_DOOR_PASSWORD);
    return buf;
}

extern "C" uint32_t OVLYC_DOOR_GetFlags(void)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    return g_s.door_flags;
}

// Null and "" both remove the door. The text is checked before the lock is taken, and a refused
// one leaves the old password in place.
extern "C" int OVLYC_DOOR_SetPassword(const char *password)
{
    if (!password) password = "";
    if (!_text_ok(password, OVLYC_DOOR_PASSWORD)) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        // An unchanged password returns here, so repeating the command does not raise the version
        // or send a keepalive.
        if (std::strcmp(g_s.password, password) == 0) return 0;
        TXT_Strlcpy(g_s.password, password, sizeof(g_s.password));
    }
    _announce();
    return 0;
}

extern "C" void OVLYC_DOOR_SetFlags(uint32_t flags)
{
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        if (g_s.door_flags == flags) return;
        g_s.door_flags = flags;
    }
    _announce();
}

// Letters other than capital P, W and M are skipped, so "PxM" gives P and M while "p" gives 0.
// Null also gives 0.
extern "C" uint32_t OVLYC_DOOR_ParseFlags(const char *text)
{
    uint32_t f = 0;
    for (const char *p = text; p && *p; p++) {
        if (*p == 'P') f |= OVLYC_DOOR_P;
        if (*p == 'W') f |= OVLYC_DOOR_W;
        if (*p == 'M') f |= OVLYC_DOOR_M;
    }
    return f;
}

// ---- knock table -------------------------------------------------------------

extern "C" int OVLYC_KnockDoor_Check(uint32_t addr)
{
    // Without a password the answer is 1 even before the map exists; with one, a missing map
    // refuses the address.
    if (!_door_set()) return 1;
    DataMap *dm = g_knock.load(std::memory_order_acquire);
    if (!dm) return 0;
    const int epoch = DM_ReadLock(dm);
    // Only the presence of the entry counts, not its age: an opening past its span still passes
    // until the minute timer removes it. The record itself is not used after the read lock ends.
    const bool found = DM_Find(dm, &addr) != nullptr;
    DM_ReadUnlock(dm, epoch);
    return found ? 1 : 0;
}

// An address already in the map gets a new time, which extends its stay; otherwise a new record is
// added. Returns 0 without storing anything when there is no door.
extern "C" int OVLYC_KnockDoor_Open(uint32_t addr, const char *token)
{
    if (!_door_set()) return 0;
    if (!_token_matches(token)) return RC_NO_PERMIT;
    DataMap *dm = g_knock.load(std::memory_order_acquire);
    if (!dm) return ERR_FAIL(RC_NOT_INIT, nullptr, kFile);
    const uint64_t now = _now();
    // The lock covers both the lookup and the write, so the record cannot be deleted between them.
    DM_Lock(dm);
    if (auto *k = static_cast<KnockEntry *>(DM_Find(dm, &addr))) {
        std::memcpy(&k->last, &now, sizeof(now));
        DM_Unlock(dm);
        return 0;
    }
    DM_Unlock(dm);
    // The lock was released above, so another thread may add the same address before DM_Add runs;
    // that is why RC_ALREADY_EXIST is a success below.
    auto *k = static_cast<KnockEntry *>(DM_NewRecord(dm));
    if (!k) return ERR_FAIL(RC_FULL, nullptr, kFile);
    k->addr = addr;
    k->last = now;
    const int rc = DM_Add(dm, k);
    if (rc == RC_ALREADY_EXIST) {
        // Another opening of the same address came first: its time stands.
        DM_FreeRecord(dm, k);
        return 0;
    }
    if (rc != 0) {
        // A full table stores nothing: the caller must not think it got in.
        DM_FreeRecord(dm, k);
        return ERR_FAIL(RC_FULL, nullptr, kFile);
    }
    return 0;
}

// Closing needs the token just as opening does. An address that is not in the map also gives 0.
extern "C" int OVLYC_KnockDoor_Close(uint32_t addr, const char *token)
{
    if (!_door_set()) return 0;
    if (!_token_matches(token)) return RC_NO_PERMIT;
    if (DataMap *dm = g_knock.load(std::memory_order_acquire)) DM_DelByKey(dm, &addr);
    return 0;
}

// Works in two steps: the walk collects old addresses under the read lock, and the deletions
// follow once it is released, so the map is not changed from inside its own walk. Returns how many
// addresses were collected.
extern "C" int OVLYC_KnockDoor_Expire(void)
{
    DataMap *dm = g_knock.load(std::memory_order_acquire);
    if (!dm) return 0;
    auto *addrs = new (std::nothrow) uint32_t[OVLYC_KNOCK_MAX];
    if (!addrs) return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    // The span is turned from seconds into clock units here, in 64 bits, because the openings are
    // stored as raw clock readings.
    Expired e{OVLYC_MAIN_Now(), uint64_t{OVLYC_KNOCK_SEC} * OVLYC_MAIN_PerSec(), addrs, 0};
    const int epoch = DM_ReadLock(dm);
    (void)DM_Walk(dm, _collect_expired, &e);
    DM_ReadUnlock(dm, epoch);
    for (uint32_t i = 0; i < e.n; i++) DM_DelByKey(dm, &addrs[i]);
    delete[] addrs;
    return static_cast<int>(e.n);
}

// Uses the same two steps as the expiry. If the list cannot be allocated, the map is left as it
// was.
extern "C" void OVLYC_KnockDoor_Clear(void)
{
    DataMap *dm = g_knock.load(std::memory_order_acquire);
    if (!dm) return;
    auto *addrs = new (std::nothrow) uint32_t[OVLYC_KNOCK_MAX];
    if (!addrs) return;
    // From the end of time with a span of 0, every opening is old.
    Expired e{UINT64_MAX, 0, addrs, 0};
    const int epoch = DM_ReadLock(dm);
    (void)DM_Walk(dm, _collect_expired, &e);
    DM_ReadUnlock(dm, epoch);
    for (uint32_t i = 0; i < e.n; i++) DM_DelByKey(dm, &addrs[i]);
    delete[] addrs;
}

// ---- host forwarding ----------------------------------------------------------

extern "C" uint32_t OVLYC_HOSTFWD_GetTarget(void)
{
    // Returns the address held now, in network order, and does not start or wait for a lookup.
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    return g_s.target.addr;
}

extern "C" int OVLYC_HOSTFWD_SetTargetHost(const char *host)
{
    if (!host || !host[0]) host = "localhost";
    // Spaces are refused here in addition to the common text check, so a host is a single word.
    if (!_text_ok(host, OVLYC_RULE_HOST) || std::strchr(host, ' ')) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    // A copy is needed because ovlyc_target_set writes to g_s.target while the previous target is
    // still read from old.
    const OvlycRuleTarget old = g_s.target;
    // A lookup of the same name already on its way answers for it; the
    // command never waits for the resolver.
    const bool waiting = g_s.target_pending && strcasecmp(old.host, host) == 0;
    const bool ask = ovlyc_target_set(&g_s.target, host, &old);
    // Pending only if a lookup is needed and one is under way. When waiting is true no second
    // request is made; when a request fails the flag stays false, so the minute timer tries again.
    g_s.target_pending = ask && (waiting || OVLYC_RES_Request(host, _target_resolved, nullptr) == 0);
    return 0;
}

extern "C" const char *OVLYC_HOSTFWD_GetTargetHost(char *buf)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    TXT_Strlcpy(buf, g_s.target.host, OVLYC_RULE_HOST);
    return buf;
}

// Run by the minute timer so that a name whose address changes is followed. Returns 1 only when it
// has started a lookup.
extern "C" int OVLYC_HOSTFWD_Refresh(void)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    if (g_s.target_pending || !g_s.target.host[0]) return 0;
    uint32_t ip = 0;
    // An address written as a literal needs no resolver and is applied at once.
    if (ovlyc_target_literal(g_s.target.host, &ip)) {
        (void)ovlyc_target_apply(&g_s.target, ip);
        return 0;
    }
    if (OVLYC_RES_Request(g_s.target.host, _target_resolved, nullptr) != 0) return 0;
    // Set before the mutex is released: an answer arriving on another thread waits for the mutex
    // and then finds the flag true instead of being dropped.
    g_s.target_pending = true;
    return 1;
}

extern "C" const char *OVLYC_HOSTFWD_GetToken(char *buf)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    TXT_Strlcpy(buf, g_s.token, OVLYC_HOSTFWD_TOKEN);
    return buf;
}

extern "C" int OVLYC_HOSTFWD_SetToken(const char *token)
{
    if (!token) token = "";
    // The token travels as one line of the client configuration.
    if (!_text_ok(token, OVLYC_HOSTFWD_TOKEN)) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        // The same token again is not announced.
        if (std::strcmp(g_s.token, token) == 0) return 0;
        TXT_Strlcpy(g_s.token, token, sizeof(g_s.token));
    }
    _announce();
    return 0;
}

extern "C" uint8_t OVLYC_HOSTFWD_GetFlags(void)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    return g_s.fwd_flags;
}

extern "C" void OVLYC_HOSTFWD_SetFlag(uint8_t flag, int on)
{
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        // With flags at 1, switching flag 2 on gives 3 and switching it off again gives 1. The
        // casts are needed because the operators work on int.
        const uint8_t f = on ? static_cast<uint8_t>(g_s.fwd_flags | flag) : static_cast<uint8_t>(g_s.fwd_flags & ~flag);
        if (f == g_s.fwd_flags) return;
        g_s.fwd_flags = f;
    }
    _announce();
}

// Parses into a local array first, so a bad item anywhere in the part that is read leaves the
// stored list untouched. Null or "" clears the list.
extern "C" int OVLYC_HOSTFWD_SetStatic(const char *list)
{
    uint32_t a[OVLYC_HOSTFWD_STATIC_MAX] = {};
    const char *p = list ? list : "";
    for (uint32_t n = 0; *p && n < OVLYC_HOSTFWD_STATIC_MAX; n++) {
        const char *comma = std::strchr(p, ',');
        const size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        char item[20];
        if (len == 0 || len >= sizeof(item)) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
        std::memcpy(item, p, len);
        item[len] = 0;
        if (!IPv4_IsDottedQuad(item)) return ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
        a[n] = inet_addr(item);
        for (uint32_t k = 0; k < n; k++)
            if (a[k] == a[n]) a[n] = 0;
        p = comma ? comma + 1 : p + len;
    }
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        std::memcpy(g_s.statics, a, sizeof(a));
    }
    (void)OVLYC_SPROTO_KeepalivePn();
    return 0;
}

extern "C" const char *OVLYC_HOSTFWD_ServiceText(char *buf)
{
    // Needs both the account's feature and the user's switch; with either missing the text is "".
    const bool on = (OVLYC_CFG_GetFeature() & kFeatureHostFwd) && (OVLYC_HOSTFWD_GetFlags() & OVLYC_HOSTFWD_IP);
    TXT_Strlcpy(buf, on ? "I" : "", 2);
    return buf;
}

extern "C" const char *OVLYC_HOSTFWD_StaticText(char *buf, uint32_t size)
{
    if (!buf || size == 0) return "";
    buf[0] = 0;
    if (!(OVLYC_CFG_GetFeature() & kFeatureStatic)) return buf;
    uint32_t list[OVLYC_HOSTFWD_STATIC_MAX];
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        if (!(g_s.fwd_flags & OVLYC_HOSTFWD_STATIC)) return buf;
        // The list is copied so that formatting happens without the mutex.
        std::memcpy(list, g_s.statics, sizeof(list));
    }
    _list_text(list, buf, size);
    return buf;
}

// Puts back the starting values without telling the public nodes, and leaves the knock map alone.
extern "C" void OVLYC_HOSTFWD_Reset(void)
{
    MutexGuard g(&g_s.mutex, kFile, __LINE__);
    g_s.password[0] = 0;
    g_s.door_flags = 0;
    g_s.target = OvlycRuleTarget{"localhost", htonl(INADDR_LOOPBACK), 0};
    // With the flag cleared, a lookup still on its way can no longer change the target.
    g_s.target_pending = false;
    g_s.token[0] = 0;
    g_s.fwd_flags = 0;
    std::memset(g_s.statics, 0, sizeof(g_s.statics));
}

// ---- commands -------------------------------------------------------------------

extern "C" int OVLYC_CMD_SetDevDoor(int argc, char **argv, CmdCtx *)
{
    // The "no" form needs no value, so it is handled before the argument count is checked.
    if (_is_no(argc, argv)) return OVLYC_DOOR_SetPassword("");
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const int rc = OVLYC_DOOR_SetPassword(argv[2]);
    if (rc == RC_BAD_PARAMS) EXEC_Print(" The value cannot be used or saved as one word.\r\n");
    return rc;
}

extern "C" int OVLYC_CMD_DoorOn(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) {
        OVLYC_DOOR_SetFlags(0);
        return 0;
    }
    if (argc < 3) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    // Replaces the whole set instead of adding to it: "P" after "PW" leaves only P. A text with
    // none of the known letters clears the flags.
    OVLYC_DOOR_SetFlags(OVLYC_DOOR_ParseFlags(argv[2]));
    return 0;
}

extern "C" int OVLYC_CMD_ShowDevDoor(int, char **, CmdCtx *)
{
    char pw[OVLYC_DOOR_PASSWORD], letters[4];
    _door_letters(OVLYC_DOOR_GetFlags(), letters);
    // Whether a door is set, not the password: only the saved file keeps it.
    EXEC_Printf(" door: %s\r\n", OVLYC_DOOR_GetPassword(pw)[0] ? "*" : "");
    EXEC_Printf(" act_on: %s\r\n", letters);
    return 0;
}

extern "C" int OVLYC_CMD_DevmapTarget(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) return OVLYC_HOSTFWD_SetTargetHost("localhost");
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const int rc = OVLYC_HOSTFWD_SetTargetHost(argv[3]);
    if (rc == RC_BAD_PARAMS) EXEC_Print(" The value cannot be used or saved as one word.\r\n");
    if (rc != 0) return rc;
    OvlycRuleTarget t;
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        // Copied under the mutex, so the report to the user is made without holding it. A lookup
        // may still be pending at this point.
        t = g_s.target;
    }
    ovlyc_target_tell("Host forwarding", &t, "connections are forwarded to it");
    return 0;
}

extern "C" int OVLYC_CMD_HostFwdToken(int argc, char **argv, CmdCtx *)
{
    if (_is_no(argc, argv)) return OVLYC_HOSTFWD_SetToken("");
    if (argc < 4) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const int rc = OVLYC_HOSTFWD_SetToken(argv[3]);
    if (rc == RC_BAD_PARAMS) EXEC_Print(" The value cannot be used or saved as one word.\r\n");
    return rc;
}

extern "C" int OVLYC_CMD_HostFwdIPEnable(int argc, char **argv, CmdCtx *)
{
    OVLYC_HOSTFWD_SetFlag(OVLYC_HOSTFWD_IP, _is_no(argc, argv) ? 0 : 1);
    return 0;
}

extern "C" int OVLYC_CMD_HostFwdIPStaticEnable(int argc, char **argv, CmdCtx *)
{
    OVLYC_HOSTFWD_SetFlag(OVLYC_HOSTFWD_STATIC, _is_no(argc, argv) ? 0 : 1);
    return 0;
}

extern "C" int OVLYC_CMD_HostFwdIPStatic(int argc, char **argv, CmdCtx *)
{
    if (argc < 5) return ERR_FAIL(RC_ERROR, nullptr, kFile);
    const int rc = OVLYC_HOSTFWD_SetStatic(argv[4]);
    if (rc == RC_BAD_PARAMS) EXEC_Print(" ip list error: give up to 8 addresses like 10.0.0.1,10.0.0.2\r\n");
    return rc;
}

extern "C" int OVLYC_CMD_ShowHostFwd(int, char **, CmdCtx *)
{
    // All settings are copied under one lock, so the lines printed below belong to the same moment
    // and no output is made with the mutex held.
    struct {
        OvlycRuleTarget target;
        char token[OVLYC_HOSTFWD_TOKEN];
        uint8_t fwd_flags;
        uint32_t statics[OVLYC_HOSTFWD_STATIC_MAX];
    } s;
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        s.target = g_s.target;
        std::memcpy(s.token, g_s.token, sizeof(s.token));
        s.fwd_flags = g_s.fwd_flags;
        std::memcpy(s.statics, g_s.statics, sizeof(s.statics));
    }
    char list[OVLYC_HOSTFWD_TEXT];
    // Shows the stored addresses even when the static switch is off or the account lacks the
    // feature, unlike OVLYC_HOSTFWD_StaticText.
    _list_text(s.statics, list, sizeof(list));
    EXEC_Printf(" target: %s \r\n", s.target.host);
    EXEC_Printf(" target_ip: %pI4 \r\n", &s.target.addr);
    if (const char *why = ovlyc_target_why(&s.target))
        EXEC_Printf("  not reachable: target %s: %s\r\n", s.target.host, why);
    // Whether a token is set, not the token: only the saved file keeps it.
    if (s.token[0]) EXEC_Print(" token: * \r\n");
    EXEC_Printf(" ip: %s \r\n", (s.fwd_flags & OVLYC_HOSTFWD_IP) ? "true" : "false");
    EXEC_Printf(" ip_static: %s \r\n", (s.fwd_flags & OVLYC_HOSTFWD_STATIC) ? "true" : "false");
    EXEC_Printf(" sip: %s \r\n", list);
    return 0;
}

extern "C" void OVLYC_DOOR_Save(CmdSaveCtx *w)
{
    char pw[OVLYC_DOOR_PASSWORD], letters[4], q[2 * OVLYC_DOOR_PASSWORD + 8];
    OVLYC_DOOR_GetPassword(pw);
    _door_letters(OVLYC_DOOR_GetFlags(), letters);
    // On a terminal the password is replaced by "*" unless everything is to be shown. Other output
    // gets the real value, since a saved file has to restore it.
    if (pw[0] && CmdExp_SaveToTerminal(w) && !CmdExp_SaveShowAll(w)) {
        CmdExp_SavePrint(w, "public-service door *");
    } else if (pw[0]) {
        // Quoting lets a value with special characters be read back as one word; if it yields no
        // text, the plain value is written.
        const char *v = CmdExp_SaveQuote(pw, q, sizeof(q));
        CmdExp_SavePrint(w, "public-service door %s", v ? v : pw);
    }
    if (letters[0]) CmdExp_SavePrint(w, "public-service door-on %s", letters);
}

extern "C" void OVLYC_HOSTFWD_Save(CmdSaveCtx *w)
{
    char host[OVLYC_RULE_HOST], token[OVLYC_HOSTFWD_TOKEN], q[2 * OVLYC_RULE_HOST + 8];
    OVLYC_HOSTFWD_GetTargetHost(host);
    OVLYC_HOSTFWD_GetToken(token);
    const uint8_t flags = OVLYC_HOSTFWD_GetFlags();
    uint32_t list[OVLYC_HOSTFWD_STATIC_MAX];
    {
        MutexGuard g(&g_s.mutex, kFile, __LINE__);
        std::memcpy(list, g_s.statics, sizeof(list));
    }
    // The default target needs no line: a replay starts from it.
    if (host[0] && strcasecmp(host, "localhost") != 0) {
        const char *v = CmdExp_SaveQuote(host, q, sizeof(q));
        CmdExp_SavePrint(w, "public-service hostfwd target %s", v ? v : host);
    }
    if (token[0] && CmdExp_SaveToTerminal(w) && !CmdExp_SaveShowAll(w)) {
        CmdExp_SavePrint(w, "public-service hostfwd token *");
    } else if (token[0]) {
        const char *v = CmdExp_SaveQuote(token, q, sizeof(q));
        CmdExp_SavePrint(w, "public-service hostfwd token %s", v ? v : token);
    }
    if (flags & OVLYC_HOSTFWD_IP) CmdExp_SavePrint(w, "public-service hostfwd ip enable");
    if (flags & OVLYC_HOSTFWD_STATIC) CmdExp_SavePrint(w, "public-service hostfwd static enable");
    char text[OVLYC_HOSTFWD_TEXT];
    _list_text(list, text, sizeof(text));
    // The list is saved whether or not the static switch is on, so switching it on after a restart
    // finds the same addresses. Gaps left by duplicates are not written.
    if (text[0]) CmdExp_SavePrint(w, "public-service hostfwd ip static %s", text);
}
