/*
 * Keeps the table of services, each with named groups of backend server slots, and chooses the
 * server for a session. A selection first asks the service's optional hook, then its selector,
 * which by default finds a host name in the first bytes and matches it against the group patterns;
 * a round robin inside the group picks the slot, and its data is copied to the caller's target. A
 * result of 1 on this path means that more bytes are needed. The VS_ functions for servers and
 * patterns take the service's lock, while the RSGROUP_ functions take none and rely on their
 * caller. Services are counted by reference, and the table holds one.
 */
#include "transport/vs_utl.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/mem_utl.h"
#include "sys/tls_hello.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The index is the type number: VS_TypeByName returns it and RSGROUP_Select compares it with the
// VS_TYPE_ constants, so the order must match theirs.
constexpr const char *kTypeNames[] = {"tcp", "udp", "http", "https", "ssl", "kcp"};

const char *_group_name(const char *group) { return group ? group : "default"; }

// A null group name means "default". The callers hold the service's lock.
RsGroup *_group(Vs *vs, const char *group) { return RSGROUP_Find(&vs->groups, _group_name(group)); }

bool _same(const Rs &rs, uint8_t type, uint32_t ip, uint16_t port)
{
    // The used flag has to be tested, because a deleted slot keeps its old type and address.
    return (rs.flags & RS_F_USED) && rs.type == type && rs.ip == ip && rs.port == port;
}

// The value of the first Host field of a complete header block: 0 with the
// name, 1 when the block is not complete yet, -1 without a Host field.
int _http_host(const char *p, uint32_t len, const char **name, uint32_t *name_len)
{
    // Becomes the offset just past the newline of the last field line, so the search below never
    // leaves the header block. Both bare newlines and CR LF are accepted as line ends.
    uint32_t end = 0;
    bool complete = false;
    // The block ends at the first empty line.
    for (uint32_t i = 0; i + 1 < len; i++) {
        if (p[i] != '\n') continue;
        if (p[i + 1] == '\n') {
            end = i + 1;
            complete = true;
            break;
        }
        if (p[i + 1] == '\r' && i + 2 < len && p[i + 2] == '\n') {
            end = i + 1;
            complete = true;
            break;
        }
    }
    if (!complete) return 1;
    // Skip the request line, then look at each field line.
    uint32_t i = 0;
    while (i < end && p[i] != '\n') i++;
    i++;
    while (i < end) {
        uint32_t line_end = i;
        while (line_end < end && p[line_end] != '\n') line_end++;
        uint32_t stop = line_end;
        // The carriage return is not part of the value. Blanks are trimmed on both sides below, so
        // "Host:  a.com " yields the five bytes "a.com", pointing into the caller's buffer.
        if (stop > i && p[stop - 1] == '\r') stop--;
        if (stop - i >= 5 && strncasecmp(p + i, "host:", 5) == 0) {
            uint32_t v = i + 5;
            while (v < stop && (p[v] == ' ' || p[v] == '\t')) v++;
            uint32_t ve = stop;
            while (ve > v && (p[ve - 1] == ' ' || p[ve - 1] == '\t')) ve--;
            *name = p + v;
            *name_len = ve - v;
            return 0;
        }
        i = line_end + 1;
    }
    return -1;
}

// The server name of a complete first TLS record holding a ClientHello.
int _tls_sni(const uint8_t *p, int len, const char **name, uint32_t *name_len)
{
    if (!TLSHello_IsRecordComplete(p, len)) return 1;
    TLSHelloInfo info{};
    if (TLSHello_Parse(p, len, &info) != 0) return -1;
    TLSHelloSni sni{};
    // An empty server name is treated like a missing one.
    if (!TLSHello_FindSni(info.extensions, info.extensions_len, &sni) || sni.len == 0) return -1;
    *name = reinterpret_cast<const char *>(sni.name);
    *name_len = sni.len;
    return 0;
}

// Finds the group whose pattern scores highest for the name. For a name of 11 bytes a score of 11
// ends the search at once; otherwise 7 beats 4, and on a tie the group nearer the head of the list
// stays. Groups without a pattern are passed over, so the default group catches nothing unless it
// has been given one.
int _match_groups(Vs *vs, const char *name, uint32_t len, RsGroup **out)
{
    RsGroup *best = nullptr;
    int best_score = -1;
    LIST_FOREACH(&vs->groups, n)
    {
        RsGroup *g = LIST_ENTRY(n, RsGroup, link);
        if (!g->pattern[0]) continue;
        int score = HOST_MatchPattern(g->pattern, static_cast<uint32_t>(std::strlen(g->pattern)), name, len);
        if (score < 0) continue;
        if (static_cast<uint32_t>(score) == len) {
            *out = g;
            return 0;
        }
        if (score > best_score) {
            best_score = score;
            best = g;
        }
    }
    if (!best) return -1;
    *out = best;
    return 0;
}

}  // namespace

void VS_InitTable(VsTable *table, uint32_t max)
{
    table->max = max;
    table->count = 0;
    LIST_Init(&table->list);
}

Vs *VS_Add(VsTable *table, const char *name, uint8_t type)
{
    if (!table || !name) return nullptr;
    // A maximum of 0 means no limit.
    if (table->max && table->count >= table->max) return nullptr;
    auto *vs = new (std::nothrow) Vs{};
    if (!vs) return nullptr;
    std::snprintf(vs->name, sizeof(vs->name), "%s", name);
    vs->type = type;
    vs->listener = -1;
    // This first reference belongs to the table, and VS_Del gives it back.
    vs->refs = 1;
    vs->selector = RSGROUP_Select;
    LIST_Init(&vs->groups);
    MUTEX_Init(&vs->lock);
    // Done before the service is linked, so a failure here can free it without touching the table.
    if (!RSGROUP_Add(&vs->groups, "default")) {
        ERR_SET(RC_ERROR, "no default group");
        MUTEX_Destroy(&vs->lock);
        delete vs;
        return nullptr;
    }
    // Names are not checked for duplicates. As new services go to the head, VS_Find returns the
    // latest of two with the same name.
    LIST_Prepend(&table->list, &vs->link);
    table->count++;
    return vs;
}

// Takes no reference: a caller that keeps the service beyond the table's hold on it needs VS_Get.
Vs *VS_Find(VsTable *table, const char *name)
{
    if (!table || !name) return nullptr;
    LIST_FOREACH(&table->list, n)
    {
        Vs *vs = LIST_ENTRY(n, Vs, link);
        if (std::strcmp(vs->name, name) == 0) return vs;
    }
    return nullptr;
}

// Takes the service out of the table at once, but its memory lasts until the last holder calls
// VS_Put.
void VS_Del(VsTable *table, Vs *vs)
{
    if (!table || !vs) return;
    LIST_Unlink(&vs->link);
    if (table->count) table->count--;
    VS_Put(vs);
}

void VS_Get(Vs *vs)
{
    // Relaxed order is enough, since the caller must already own a reference or be covered by the
    // table's.
    if (vs) vs->refs.fetch_add(1, std::memory_order_relaxed);
}

void VS_Put(Vs *vs)
{
    // fetch_sub returns the old value, so 1 marks the last reference. The acquire and release
    // order makes the other holders' writes visible before the service is torn down.
    if (!vs || vs->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    RSGROUP_FreeAll(&vs->groups);
    if (vs->tls) SSL_CTX_free(vs->tls);
    MUTEX_Destroy(&vs->lock);
    delete vs;
}

void VS_SetListenAddr(Vs *vs, uint32_t ip, uint16_t port)
{
    vs->listen_ip = ip;
    vs->port = port;
}

void VS_SetAnyPortFallback(Vs *vs, int on)
{
    if (on) {
        vs->flags |= VS_F_ANY_PORT;
    } else {
        vs->flags &= static_cast<uint8_t>(~VS_F_ANY_PORT);
    }
}

void VS_SetUser(Vs *vs, uint32_t user) { vs->user = user; }
uint32_t VS_GetUser(const Vs *vs) { return vs->user; }
void VS_SetRelayCallback(Vs *vs, VsRelayFn fn) { vs->relay = fn; }
void VS_SetPreSelectHook(Vs *vs, VsPreSelectFn fn) { vs->pre_select = fn; }
// Null puts the default selector back instead of leaving none.
void VS_SetSelector(Vs *vs, VsSelectorFn fn) { vs->selector = fn ? fn : RSGROUP_Select; }

// Returns 0 when no callback is set, which a callback can return as well.
int VS_CallRelayCallback(Vs *vs, NerelaySession *session, int event, void *data)
{
    if (!vs || !vs->relay) return 0;
    return vs->relay(session, event, data);
}

// This is the same lock that VS_AddRs, VS_SelectRs and their like take for themselves.
void VS_Lock(Vs *vs) { MUTEX_Lock(&vs->lock, __FILE_NAME__, __LINE__); }
void VS_Unlock(Vs *vs) { MUTEX_Unlock(&vs->lock); }

// A service string without its two parts is filed under the splitting step's name.
constexpr const char *kParseOp = "_vs_parse_vs_string";

int VS_ParseVsString(const char *text, uint8_t *type, uint16_t *port)
{
    // The split writes a terminator over the colon, so it works on a copy. Null is read as an
    // empty string and fails below.
    char copy[VS_STRING_MAX + 1];
    std::snprintf(copy, sizeof(copy), "%s", text ? text : "");
    char *colon = std::strchr(copy, ':');
    // Both parts must be there: "tcp", ":80" and "tcp:" are all refused. "https:443" passes and
    // gives type 3 and port 443. The outputs are written only on success.
    if (!colon || colon == copy || colon[1] == '\0') {
        return ERR_FAIL_AS(RC_ERROR, "service string needs type:port", __FILE_NAME__, kParseOp);
    }
    *colon = '\0';
    int t = VS_TypeByName(copy);
    if (t < 0) {
        ERR_SET(RC_BAD_PARAMS, "unknown service type");
        return RC_BAD_PARAMS;
    }
    *type = static_cast<uint8_t>(t);
    *port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10));
    return 0;
}

const char *VS_TypeName(uint8_t type)
{
    return type < sizeof(kTypeNames) / sizeof(kTypeNames[0]) ? kTypeNames[type] : nullptr;
}

int VS_TypeByName(const char *name)
{
    if (!name) return -1;
    for (unsigned i = 0; i < sizeof(kTypeNames) / sizeof(kTypeNames[0]); i++)
        if (strcasecmp(kTypeNames[i], name) == 0) return static_cast<int>(i);
    return -1;
}

Rs *VS_AddRs(Vs *vs, const char *group, uint8_t type, uint32_t ip, uint16_t port)
{
    MutexGuard g(&vs->lock, __FILE_NAME__, __LINE__);
    RsGroup *grp = _group(vs, group);
    // The pointer aims into the group's slot array and is used after the lock is released. Once
    // the slot is deleted, a later add may give it to another server.
    return grp ? RSGROUP_AddRs(grp, type, ip, port) : nullptr;
}

Rs *VS_FindRs(Vs *vs, const char *group, uint8_t type, uint32_t ip, uint16_t port)
{
    MutexGuard g(&vs->lock, __FILE_NAME__, __LINE__);
    RsGroup *grp = _group(vs, group);
    return grp ? RSGROUP_FindRs(grp, type, ip, port) : nullptr;
}

Rs *VS_NextRs(Vs *vs, const char *group, Rs *after)
{
    MutexGuard g(&vs->lock, __FILE_NAME__, __LINE__);
    RsGroup *grp = _group(vs, group);
    // The lock covers one step, not the whole walk, so servers may come and go between calls.
    return grp ? RSGROUP_NextRs(grp, after) : nullptr;
}

void VS_DelRs(Vs *vs, const char *group, Rs *rs)
{
    MutexGuard g(&vs->lock, __FILE_NAME__, __LINE__);
    RsGroup *grp = _group(vs, group);
    if (grp) RSGROUP_DelRs(grp, rs);
}

void VS_ClearRs(Vs *vs, const char *group)
{
    MutexGuard g(&vs->lock, __FILE_NAME__, __LINE__);
    RsGroup *grp = _group(vs, group);
    if (grp) RSGROUP_ClearRs(grp);
}

int VS_SetGroupPattern(Vs *vs, const char *group, const char *pattern)
{
    // A pattern that does not fit is refused rather than cut, as a shortened one would match other
    // names. Null or an empty string clears the pattern and takes the group out of name matching.
    if (pattern && std::strlen(pattern) >= RSGROUP_PATTERN_SIZE) return RC_TOO_LONG;
    MutexGuard g(&vs->lock, __FILE_NAME__, __LINE__);
    RsGroup *grp = _group(vs, group);
    if (!grp) return RC_NO_SUCH;
    std::snprintf(grp->pattern, sizeof(grp->pattern), "%s", pattern ? pattern : "");
    return 0;
}

RsGroup *RSGROUP_Add(ListHead *list, const char *name)
{
    if (!name || std::strlen(name) >= RSGROUP_NAME_SIZE) return nullptr;
    // Adding an existing name returns the group already there, with its servers.
    if (RsGroup *g = RSGROUP_Find(list, name)) return g;
    auto *g = static_cast<RsGroup *>(MEM_MALLOC(sizeof(RsGroup)));
    if (!g) return nullptr;
    // Zeroed memory is what makes each slot free and the pattern empty.
    std::memset(g, 0, sizeof(*g));
    std::snprintf(g->name, sizeof(g->name), "%s", name);
    LIST_Prepend(list, &g->link);
    return g;
}

RsGroup *RSGROUP_Find(ListHead *list, const char *name)
{
    if (!name) return nullptr;
    LIST_FOREACH(list, n)
    {
        RsGroup *g = LIST_ENTRY(n, RsGroup, link);
        if (std::strcmp(g->name, name) == 0) return g;
    }
    return nullptr;
}

RsGroup *RSGROUP_Next(ListHead *list, RsGroup *after)
{
    ListNode *n = after ? LIST_Next(&after->link) : LIST_First(list);
    return n ? LIST_ENTRY(n, RsGroup, link) : nullptr;
}

void RSGROUP_FreeAll(ListHead *list)
{
    while (ListNode *n = LIST_PopFirst(list)) MEM_FREE(LIST_ENTRY(n, RsGroup, link));
}

void RSGROUP_EnableRs(Rs *rs, int on)
{
    if (!rs) return;
    if (on) {
        rs->flags |= RS_F_ENABLED;
    } else {
        rs->flags &= static_cast<uint8_t>(~RS_F_ENABLED);
    }
}

void RSGROUP_SetKcpConv(Rs *rs, uint16_t conv)
{
    if (rs) rs->kcp_conv = conv;
}

Rs *RSGROUP_AddRs(RsGroup *g, uint8_t type, uint32_t ip, uint16_t port)
{
    Rs *free_slot = nullptr;
    for (Rs &rs : g->rs) {
        // The scan goes on past the first free slot, because the same server may sit further back;
        // it is then returned unchanged. Null means that the group is full.
        if (_same(rs, type, ip, port)) return &rs;
        if (!free_slot && !(rs.flags & RS_F_USED)) free_slot = &rs;
    }
    if (!free_slot) return nullptr;
    std::memset(free_slot, 0, sizeof(*free_slot));
    // A new server is used but not enabled, so RSGROUP_PickRs passes it over until
    // RSGROUP_EnableRs is called.
    free_slot->flags = RS_F_USED;
    free_slot->type = type;
    free_slot->ip = ip;
    free_slot->port = port;
    return free_slot;
}

Rs *RSGROUP_FindRs(RsGroup *g, uint8_t type, uint32_t ip, uint16_t port)
{
    for (Rs &rs : g->rs)
        if (_same(rs, type, ip, port)) return &rs;
    return nullptr;
}

Rs *RSGROUP_NextRs(RsGroup *g, Rs *after)
{
    // Continues by position, not by content: after slot 2 the search starts at 3, even if slot 2
    // was deleted meanwhile. The pointer must belong to this group.
    uint32_t i = after ? static_cast<uint32_t>(after - g->rs) + 1 : 0;
    for (; i < RSGROUP_SLOTS; i++)
        if (g->rs[i].flags & RS_F_USED) return &g->rs[i];
    return nullptr;
}

void RSGROUP_DelRs(RsGroup *g, Rs *rs)
{
    // A pointer outside this group's array is ignored. Only the flag is cleared; the rest of the
    // slot stays until it is reused.
    if (rs && rs >= g->rs && rs < g->rs + RSGROUP_SLOTS) rs->flags &= static_cast<uint8_t>(~RS_F_USED);
}

void RSGROUP_ClearRs(RsGroup *g)
{
    for (Rs &rs : g->rs) rs.flags &= static_cast<uint8_t>(~RS_F_USED);
}

Rs *RSGROUP_PickRs(RsGroup *g)
{
    // Starts after the last slot picked and ends on that slot itself, so a lone server is chosen
    // again each time. With four slots and the cursor at 2 the order is 3, 0, 1, 2. The cursor is
    // changed, so callers need the lock.
    for (uint32_t step = 1; step <= RSGROUP_SLOTS; step++) {
        uint32_t i = (g->cursor + step) % RSGROUP_SLOTS;
        Rs &rs = g->rs[i];
        if ((rs.flags & (RS_F_USED | RS_F_ENABLED)) == (RS_F_USED | RS_F_ENABLED)) {
            g->cursor = i;
            return &rs;
        }
    }
    return nullptr;
}

int RSGROUP_Select(Vs *vs, const void *data, int len, RsGroup **out)
{
    const char *name = nullptr;
    uint32_t name_len = 0;
    int r;
    switch (vs->type) {
    case VS_TYPE_HTTP:
    // HTTPS is read for a Host field just like HTTP, so its data must already be decrypted here;
    // only the SSL type looks into the TLS handshake.
    case VS_TYPE_HTTPS:
        if (!data || len <= 0) return 1;
        r = _http_host(static_cast<const char *>(data), static_cast<uint32_t>(len), &name, &name_len);
        break;
    case VS_TYPE_SSL:
        if (!data || len <= 0) return 1;
        r = _tls_sni(static_cast<const uint8_t *>(data), len, &name, &name_len);
        break;
    default: {
        // The other types carry no name to match and take the group at the head of the list.
        ListNode *n = LIST_First(&vs->groups);
        if (!n) return RC_NO_SUCH;
        *out = LIST_ENTRY(n, RsGroup, link);
        return 0;
    }
    }
    if (r != 0) return r;
    return _match_groups(vs, name, name_len, out);
}

namespace {

// The hook sees the session's data, the selector sees sel, and the two may differ. With final set,
// a selector that asks for more bytes is an error, as no more will come.
int _select(Vs *vs, NerelaySession *session, const void *data, int len, const void *sel, int sel_len, bool final,
            RsTarget *target)
{
    if (!vs || !target) return RC_ERROR;
    if (vs->pre_select) {
        // The hook runs without the service's lock. It returns 0 when it has filled the target, 1
        // to wait for more data and 2 to leave the choice to the selector; anything else fails.
        int r = vs->pre_select(vs, session, data, len, target);
        if (r < 0) return RC_ERROR;
        if (r == 0 || r == 1) return r;
        if (r != 2) return RC_ERROR;
    }
    MutexGuard g(&vs->lock, __FILE_NAME__, __LINE__);
    RsGroup *grp = nullptr;
    int r = vs->selector ? vs->selector(vs, sel, sel_len, &grp) : RSGROUP_Select(vs, sel, sel_len, &grp);
    if (r < 0 || (r != 1 && !grp)) return RC_ERROR;
    if (r == 1) return final ? RC_ERROR : 1;
    Rs *rs = RSGROUP_PickRs(grp);
    // The group was found but has no server that is both used and enabled, which callers can tell
    // apart from a failed match.
    if (!rs) return RC_EMPTY;
    // Copied under the lock, so the target stays valid when the slot is later changed or reused.
    target->server_user = rs->user;
    target->ip = rs->ip;
    target->port = rs->port;
    target->kcp_conv = rs->kcp_conv;
    target->type = rs->type;
    target->flags = (rs->flags & RS_F_PROXY) ? RS_TARGET_F_PROXY : 0;
    return 0;
}

}  // namespace

// Hook and selector get the same bytes. On 1 the caller comes back with more data.
int VS_SelectRs(Vs *vs, NerelaySession *session, const void *data, int len, RsTarget *target)
{
    return _select(vs, session, data, len, data, len, false, target);
}

// Selects by a separate hello that is taken as complete. The hook's own 1 is still passed on,
// since final affects only the selector.
int VS_SelectRsHello(Vs *vs, NerelaySession *session, const void *data, int len, const void *hello, int hello_len,
                     RsTarget *target)
{
    return _select(vs, session, data, len, hello, hello_len, true, target);
}
