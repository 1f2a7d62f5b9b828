#include "ovlyc/ovlyc_eip.h"

#include "base/err_utl.h"
#include "base/hash_utl_create.h"
#include "base/mutex_utl.h"
#include "base/smap_hash.h"

#include <arpa/inet.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <new>

namespace {

constexpr const char *kFile = "ovlyc_eip.c";
constexpr unsigned kBuckets = 1024;

struct OvlycEipRule {
    HashNode node;
    uint32_t key;  // net order
    uint32_t flags;
    uint32_t mapped;  // net order
};

SMap *g_map = nullptr;
Mutex g_mutex;
std::atomic<uint32_t> g_network{0}, g_mask{0}, g_base{0};

// What a change of the network sets off, wired in by the module's start-up;
// until then nothing.
void _d_raise() {}
int _d_keepalive() { return 0; }
std::atomic<void (*)(void)> g_raise{_d_raise};
std::atomic<int (*)(void)> g_keepalive{_d_keepalive};

class Guard {
public:
    explicit Guard(int line) { MUTEX_Lock(&g_mutex, kFile, line); }
    ~Guard() { MUTEX_Unlock(&g_mutex); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

OvlycEipRule *_find(uint32_t key) { return static_cast<OvlycEipRule *>(g_map->ops->find(g_map, &key)); }

void _free_record(void *record, void *) { delete static_cast<OvlycEipRule *>(record); }

}  // namespace

extern "C" int OVLYC_EipInit(void)
{
    if (g_map) return 0;
    MUTEX_Init(&g_mutex);
    SMap *m = smap_hash_create(kBuckets, sizeof(uint32_t), offsetof(OvlycEipRule, key));
    if (!m) return ERR_FAIL(RC_NO_MEMORY, "eip table", kFile);
    m->record_size = sizeof(OvlycEipRule);
    g_map = m;
    return 0;
}

extern "C" int _ovlyc_eip_set_network(uint32_t network, uint32_t mask)
{
    if (network != 0 && (std::countl_one(mask) < 16 || (network & 0xFF000000u) != 0x0A000000u))
        return ERR_FAIL(RC_NO_PERMIT, "eip network must belong to 10.0.0.0/8", kFile);
    if (network == 0) mask = 0;
    if (g_network.load() == network && g_mask.load() == mask) return 0;
    // The packet paths read the pair without a lock: the network is taken
    // away while the mask changes, and a reader that sees the network move
    // reads again, so no packet maps with a mixed pair.
    g_network.store(0);
    g_mask.store(mask);
    g_network.store(network);
    g_raise.load()();
    (void)g_keepalive.load()();
    return 0;
}

extern "C" void OVLYC_EipGetNetwork(uint32_t *network, uint32_t *mask)
{
    uint32_t n, m;
    do {
        n = g_network.load();
        m = g_mask.load();
    } while (g_network.load() != n);
    if (network) *network = n;
    if (mask) *mask = n ? m : 0;
}

extern "C" void OVLYC_EipSetBaseIp(uint32_t ip_host) { g_base.store(ip_host, std::memory_order_release); }

extern "C" uint32_t OVLYC_EipGetBaseIp(void) { return g_base.load(std::memory_order_acquire); }

extern "C" int OVLYC_EipAddRule(uint32_t external, uint32_t real)
{
    if (!g_map && OVLYC_EipInit() != 0) return RC_NO_MEMORY;
    Guard g(__LINE__);
    // A real address that already keys a record would leave a reverse
    // record that could never be added, and its deletion would remove
    // another rule's record.
    if (_find(external) || (real && _find(real))) return ERR_FAIL(RC_ALREADY_EXIST, "Already exist", kFile);
    auto *fwd = new (std::nothrow) OvlycEipRule{{}, external, 0, real};
    // A rule onto itself needs no way back.
    const bool two = real != 0 && real != external;
    auto *rev = two ? new (std::nothrow) OvlycEipRule{{}, real, OVLYC_EIP_F_REVERSE, external} : nullptr;
    if (!fwd || (two && !rev)) {
        delete fwd;
        delete rev;
        return ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
    }
    (void)g_map->ops->add(g_map, fwd, 0);
    if (rev) (void)g_map->ops->add(g_map, rev, 0);
    return 0;
}

extern "C" int OVLYC_EipDelRule(uint32_t ip)
{
    if (!g_map) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
    OvlycEipRule *a = nullptr, *b = nullptr;
    {
        Guard g(__LINE__);
        a = _find(ip);
        if (!a) return ERR_FAIL(RC_NOT_FOUND, nullptr, kFile);
        g_map->ops->del(g_map, a);
        if (a->mapped && a->mapped != ip) {
            b = _find(a->mapped);
            // Only the other half of the same rule goes.
            if (b && b->mapped == ip)
                g_map->ops->del(g_map, b);
            else
                b = nullptr;
        }
    }
    delete a;
    delete b;
    return 0;
}

extern "C" int OVLYC_EipLookup(uint32_t addr, uint32_t *mapped)
{
    if (!g_map) return RC_NOT_FOUND;
    Guard g(__LINE__);
    const OvlycEipRule *r = _find(addr);
    if (!r) return RC_NOT_FOUND;
    if (mapped) *mapped = r->mapped;
    return 0;
}

extern "C" int OVLYC_EipLookupHost(uint32_t addr_host, uint32_t *mapped_host)
{
    uint32_t m = 0;
    const int rc = OVLYC_EipLookup(htonl(addr_host), &m);
    if (rc == 0 && mapped_host) *mapped_host = ntohl(m);
    return rc;
}

extern "C" int OVLYC_EipWalk(OvlycEipWalkFunc fn, void *arg)
{
    if (!g_map || !fn) return 0;
    Guard g(__LINE__);
    SMapCursor c{};
    while (void *rec = g_map->ops->next(g_map, &c)) {
        auto *r = static_cast<const OvlycEipRule *>(rec);
        const int rc = fn(r->key, r->flags, r->mapped, arg);
        if (rc != 0) return rc;
    }
    return 0;
}

extern "C" void OVLYC_EipClear(void)
{
    g_network.store(0);
    g_mask.store(0);
    g_base.store(0);
    if (!g_map) return;
    Guard g(__LINE__);
    g_map->ops->clear(g_map, _free_record, nullptr);
}

void OVLYC_EipSetHooks(const OvlycEipHooks *hooks)
{
    g_raise.store(hooks && hooks->raise_ccfg_ver ? hooks->raise_ccfg_ver : _d_raise);
    g_keepalive.store(hooks && hooks->keepalive_pn ? hooks->keepalive_pn : _d_keepalive);
}
