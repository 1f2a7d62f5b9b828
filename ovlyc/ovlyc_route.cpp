#include "ovlyc/ovlyc_route.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/smap_hash.h"
#include "base/sprintf_utl.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_link.h"
#include "sys/route_utl.h"

#include <arpa/inet.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <new>

namespace {

constexpr const char *kFile = "ovlyc_route.c";
constexpr unsigned kBuckets = 1024;

SMap *g_map = nullptr;
Mutex g_mutex;
// Records per prefix length, and the lengths in use as bits, so that a
// lookup tries only the lengths some record has (longest first), which
// finds what trying every length from 32 down to 0 finds.
uint32_t g_len_count[33];
uint64_t g_len_bits;
std::atomic<OvlycRouteRelearnFunc> g_relearn{nullptr};

struct Key {
    uint32_t network;
    uint32_t mask;
};
static_assert(offsetof(OvlycRoute, mask) == offsetof(OvlycRoute, network) + 4, "the key is {network, mask}");

class Guard {
public:
    explicit Guard(int line) { MUTEX_Lock(&g_mutex, kFile, line); }
    ~Guard() { MUTEX_Unlock(&g_mutex); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

uint32_t _mask_of(uint32_t len) { return len == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - len)); }

OvlycRoute *_find(uint32_t network, uint32_t mask)
{
    const Key k{network & mask, mask};
    return static_cast<OvlycRoute *>(g_map->ops->find(g_map, &k));
}

int _insert(uint32_t network, uint32_t mask, uint32_t next_hop, uint8_t flags, const char *function, int line)
{
    auto *r = new (std::nothrow) OvlycRoute{};
    if (!r) {
        ERR_Set(RC_NO_MEMORY, nullptr, kFile, function, line);
        return RC_NO_MEMORY;
    }
    r->network = network & mask;
    r->mask = mask;
    r->next_hop = next_hop;
    r->flags = flags;
    const int rc = g_map->ops->add(g_map, r, 0);
    if (rc != 0) {
        delete r;
        return rc;
    }
    const uint32_t len = OVLYC_RoutePrefixLen(mask);
    if (g_len_count[len]++ == 0) g_len_bits |= uint64_t{1} << len;
    return 0;
}

void _unlink(OvlycRoute *r)
{
    g_map->ops->del(g_map, r);
    const uint32_t len = OVLYC_RoutePrefixLen(r->mask);
    if (--g_len_count[len] == 0) g_len_bits &= ~(uint64_t{1} << len);
}

bool _ready() { return g_map != nullptr; }

void _free_record(void *record, void *) { delete static_cast<OvlycRoute *>(record); }

int _show_one(const OvlycRoute *r, void *)
{
    char prefix[32];
    BS_Snprintf(prefix, sizeof(prefix), "%pI4/%u", &r->network, OVLYC_RoutePrefixLen(r->mask));
    EXEC_Printf(" %-18s %-15pI4 %u \r\n", prefix, &r->next_hop, static_cast<unsigned>(r->flags & OVLYC_ROUTE_F_STATIC));
    return 0;
}

}  // namespace

extern "C" uint32_t OVLYC_RoutePrefixLen(uint32_t mask) { return static_cast<uint32_t>(std::countl_one(ntohl(mask))); }

extern "C" int OVLYC_RouteInit(void)
{
    // The link layer looks up through this table from now on.
    OvlycLinkHooks hooks{};
    hooks.route_lookup = OVLYC_RouteLookup;
    OVLYC_LINK_SetHooks(&hooks);
    if (g_map) return 0;
    MUTEX_Init(&g_mutex);
    SMap *m = smap_hash_create(kBuckets, sizeof(Key), offsetof(OvlycRoute, network));
    if (!m) {
        ERR_Set(RC_NO_MEMORY, "route table", kFile, "OVLYC_RouteInit", __LINE__);
        return RC_NO_MEMORY;
    }
    m->record_size = sizeof(OvlycRoute);
    g_map = m;
    return 0;
}

extern "C" int OVLYC_RouteAddStatic(uint32_t network, uint32_t mask, uint32_t next_hop)
{
    if (!_ready() && OVLYC_RouteInit() != 0) return RC_NO_MEMORY;
    {
        Guard g(__LINE__);
        if (OvlycRoute *r = _find(network, mask)) {
            r->next_hop = next_hop;
            r->flags |= OVLYC_ROUTE_F_STATIC;
            return 0;
        }
        const int rc = _insert(network, mask, next_hop, OVLYC_ROUTE_F_STATIC, "OVLYC_RouteAddStatic", __LINE__);
        if (rc != 0) return rc;
    }
    // The shell runs outside the mutex, so lookups never wait for it.
    (void)_os_routecmd_Add(network & mask, OVLYC_RoutePrefixLen(mask), next_hop);
    return 0;
}

extern "C" int OVLYC_RouteDelStatic(uint32_t network, uint32_t mask)
{
    if (!_ready()) return 0;
    OvlycRoute *found = nullptr;
    {
        Guard g(__LINE__);
        OvlycRoute *r = _find(network, mask);
        if (!r || !(r->flags & OVLYC_ROUTE_F_STATIC)) return 0;
        _unlink(r);
        found = r;
    }
    (void)_os_routecmd_Del(found->network, OVLYC_RoutePrefixLen(found->mask));
    delete found;
    if (OvlycRouteRelearnFunc fn = g_relearn.load(std::memory_order_acquire)) fn(network & mask, mask);
    return 0;
}

extern "C" int OVLYC_RouteAddLearned(uint32_t network, uint32_t mask, uint32_t next_hop)
{
    if (!_ready() && OVLYC_RouteInit() != 0) return RC_NO_MEMORY;
    Guard g(__LINE__);
    if (OvlycRoute *r = _find(network, mask)) {
        if (!(r->flags & OVLYC_ROUTE_F_STATIC)) r->next_hop = next_hop;
        return 0;
    }
    return _insert(network, mask, next_hop, 0, "OVLYC_RouteAddLearned", __LINE__);
}

extern "C" int OVLYC_RouteDelLearned(uint32_t network, uint32_t mask)
{
    if (!_ready()) return 0;
    OvlycRoute *found = nullptr;
    {
        Guard g(__LINE__);
        OvlycRoute *r = _find(network, mask);
        if (!r || (r->flags & OVLYC_ROUTE_F_STATIC)) return 0;
        _unlink(r);
        found = r;
    }
    delete found;
    return 0;
}

extern "C" uint32_t OVLYC_RouteLookup(uint32_t dst)
{
    if (!_ready()) return 0;
    Guard g(__LINE__);
    uint64_t bits = g_len_bits;
    while (bits) {
        const uint32_t len = 63u - static_cast<uint32_t>(std::countl_zero(bits));
        bits &= ~(uint64_t{1} << len);
        const uint32_t mask = _mask_of(len);
        const Key k{dst & mask, mask};
        if (auto *r = static_cast<OvlycRoute *>(g_map->ops->find(g_map, &k))) return r->next_hop;
    }
    return 0;
}

extern "C" int OVLYC_RouteWalk(OvlycRouteWalkFunc fn, void *arg)
{
    if (!_ready() || !fn) return 0;
    Guard g(__LINE__);
    SMapCursor c{};
    while (void *rec = g_map->ops->next(g_map, &c)) {
        const int rc = fn(static_cast<const OvlycRoute *>(rec), arg);
        if (rc < 0) return rc;
    }
    return 0;
}

extern "C" int OVLYC_RouteShow(int, char **, CmdCtx *)
{
    EXEC_Printf(" %-18s %-15s %s \r\n-------------------------------------------------- \r\n", "ipprefix", "nexthop",
                "static");
    return OVLYC_RouteWalk(_show_one, nullptr);
}

extern "C" void OVLYC_RouteClear(void)
{
    if (!_ready()) return;
    Guard g(__LINE__);
    g_map->ops->clear(g_map, _free_record, nullptr);
    for (uint32_t &n : g_len_count) n = 0;
    g_len_bits = 0;
}

void OVLYC_RouteSetRelearn(OvlycRouteRelearnFunc fn) { g_relearn.store(fn, std::memory_order_release); }
