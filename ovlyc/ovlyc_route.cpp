#include "ovlyc/ovlyc_route.h"

#include "base/err_utl.h"
#include "base/mutex_utl.h"
#include "base/smap_hash.h"
#include "base/sprintf_utl.h"
#include "framework/exec_utl.h"
#include "ovlyc/ovlyc_link.h"
#include "base/txt_utl.h"
#include "sys/ipcmd_utl.h"
#include "sys/route_utl.h"

#include <arpa/inet.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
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

// The kernel's state of each static route below the table, so that the
// table never claims what the kernel does not hold without saying so.
int _show_kernel(const OvlycRoute *r, void *)
{
    if (!(r->flags & OVLYC_ROUTE_F_STATIC) || (r->flags & OVLYC_ROUTE_F_KERNEL)) return 0;
    EXEC_Printf(" %pI4/%u is not in the kernel: %s\r\n", &r->network, OVLYC_RoutePrefixLen(r->mask),
                r->reason[0] ? r->reason : "the tunnel is not up");
    return 0;
}

// Why the last route command failed, from its own output without the
// tool's prefixes ("Error: ", "RTNETLINK answers: ") and final period.
void _reason(char *out, size_t size)
{
    const char *t = OS_LastCmdOutput();
    for (const char *prefix : {"Error: ", "RTNETLINK answers: "}) {
        const size_t n = std::strlen(prefix);
        if (std::strncmp(t, prefix, n) == 0) t += n;
    }
    if (!t[0]) t = "the ip command failed";
    TXT_Strlcpy(out, t, size);
    const size_t n = std::strlen(out);
    if (n > 0 && out[n - 1] == '.') out[n - 1] = '\0';
}

// Runs the host route command for a record and keeps its outcome in the
// record (found again under the mutex: it may have gone meanwhile). The
// reason is also given back for the caller's message.
bool _kernel_add(uint32_t network, uint32_t mask, uint32_t next_hop, char *why, size_t size)
{
    const bool ok = _os_routecmd_Add(network & mask, OVLYC_RoutePrefixLen(mask), next_hop) == 0;
    why[0] = '\0';
    if (!ok) _reason(why, size);
    Guard g(__LINE__);
    if (OvlycRoute *r = _find(network, mask); r && r->next_hop == next_hop) {
        if (ok)
            r->flags |= OVLYC_ROUTE_F_KERNEL;
        else
            r->flags &= static_cast<uint8_t>(~OVLYC_ROUTE_F_KERNEL);
        TXT_Strlcpy(r->reason, why, sizeof(r->reason));
    }
    return ok;
}

}  // namespace

extern "C" uint32_t OVLYC_RoutePrefixLen(uint32_t mask) { return static_cast<uint32_t>(std::countl_one(ntohl(mask))); }

extern "C" int OVLYC_RouteInit(void)
{
    if (g_map) return 0;
    MUTEX_Init(&g_mutex);
    SMap *m = smap_hash_create(kBuckets, sizeof(Key), offsetof(OvlycRoute, network));
    if (!m) {
        return ERR_FAIL(RC_NO_MEMORY, "route table", kFile);
    }
    m->record_size = sizeof(OvlycRoute);
    g_map = m;
    return 0;
}

extern "C" int OVLYC_RouteAddStatic(uint32_t network, uint32_t mask, uint32_t next_hop)
{
    if (!_ready() && OVLYC_RouteInit() != 0) return RC_NO_MEMORY;
    bool moved = false;
    {
        Guard g(__LINE__);
        if (OvlycRoute *r = _find(network, mask)) {
            // A host route the kernel holds would go on through the old
            // next hop: it follows the table.
            moved = (r->flags & OVLYC_ROUTE_F_KERNEL) && r->next_hop != next_hop;
            r->next_hop = next_hop;
            r->flags |= OVLYC_ROUTE_F_STATIC;
            if (!moved) return 0;
        } else {
            const int rc = _insert(network, mask, next_hop, OVLYC_ROUTE_F_STATIC, "OVLYC_RouteAddStatic", __LINE__);
            if (rc != 0) return rc;
        }
    }
    // The shell runs outside the mutex, so lookups never wait for it.
    if (moved) (void)_os_routecmd_Del(network & mask, OVLYC_RoutePrefixLen(mask));
    char why[OVLYC_ROUTE_REASON_SIZE];
    if (!_kernel_add(network, mask, next_hop, why, sizeof(why))) {
        const uint32_t net = network & mask;
        EXEC_Printf(" Route %pI4/%u via %pI4 is kept but not in the kernel: %s. It is installed again when the "
                    "tunnel address is set.\r\n",
                    &net, OVLYC_RoutePrefixLen(mask), &next_hop, why);
    }
    return 0;
}

extern "C" int OVLYC_RouteIsStatic(uint32_t network, uint32_t mask)
{
    if (!_ready()) return 0;
    Guard g(__LINE__);
    const OvlycRoute *r = _find(network, mask);
    return r && (r->flags & OVLYC_ROUTE_F_STATIC) ? 1 : 0;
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
    // A route the kernel no longer has (its device went away) is gone
    // already; any other refusal leaves the kernel holding what the table
    // has dropped, which is said.
    if (_os_routecmd_Del(found->network, OVLYC_RoutePrefixLen(found->mask)) != 0 &&
        !std::strstr(OS_LastCmdOutput(), "No such process")) {
        char why[OVLYC_ROUTE_REASON_SIZE];
        _reason(why, sizeof(why));
        EXEC_Printf(" Route %pI4/%u is removed here but the kernel still holds it: %s.\r\n", &found->network,
                    OVLYC_RoutePrefixLen(found->mask), why);
    }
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

extern "C" void OVLYC_RouteInstallAll(void)
{
    if (!_ready()) return;
    // Copied first: the commands run outside the mutex.
    struct Item {
        uint32_t network, mask, next_hop;
    };
    Item *items = nullptr;
    uint32_t count = 0;
    {
        Guard g(__LINE__);
        uint32_t n = 0;
        for (uint32_t c : g_len_count) n += c;
        items = new (std::nothrow) Item[n ? n : 1];
        if (!items) return;
        SMapCursor c{};
        while (void *rec = g_map->ops->next(g_map, &c)) {
            if (count == n) break;
            const auto *r = static_cast<const OvlycRoute *>(rec);
            items[count++] = Item{r->network, r->mask, r->next_hop};
        }
    }
    char why[OVLYC_ROUTE_REASON_SIZE];
    for (uint32_t i = 0; i < count; ++i)
        (void)_kernel_add(items[i].network, items[i].mask, items[i].next_hop, why, sizeof(why));
    delete[] items;
}

extern "C" void OVLYC_RouteForgetKernel(void)
{
    if (!_ready()) return;
    Guard g(__LINE__);
    SMapCursor c{};
    while (void *rec = g_map->ops->next(g_map, &c)) {
        auto *r = static_cast<OvlycRoute *>(rec);
        r->flags &= static_cast<uint8_t>(~OVLYC_ROUTE_F_KERNEL);
        r->reason[0] = '\0';
    }
}

extern "C" int OVLYC_RouteShow(int, char **, CmdCtx *)
{
    EXEC_Printf(" %-18s %-15s %s \r\n-------------------------------------------------- \r\n", "ipprefix", "nexthop",
                "static");
    const int rc = OVLYC_RouteWalk(_show_one, nullptr);
    (void)OVLYC_RouteWalk(_show_kernel, nullptr);
    return rc;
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
